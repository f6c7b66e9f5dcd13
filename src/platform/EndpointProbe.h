#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace pelk::platform {

// What an MQTT endpoint does with a connection of its own: asked once after a
// connect that ended without a CONNACK, so that a broker or proxy that refuses
// the login (an HTTP error at the WebSocket upgrade, or a close after it) can
// be told from an outage.  The MQTT library reports both the same way.
struct EndpointAnswer {
  enum class Kind {
    // No connection: nothing listening, no route, an unknown name, a reset,
    // a TLS failure, no answer in time, or the question was called off.
    unreachable,
    // tcp:// endpoints: the connection was taken.
    connected,
    // ws/wss: the upgrade was taken (HTTP 101).
    upgraded,
    // ws/wss: the upgrade was answered with another HTTP status.
    httpStatus,
  };
  Kind kind = Kind::unreachable;
  int status = 0;  // the HTTP status, for `httpStatus`
};

struct EndpointQuestion {
  // "ws://", "wss://" or "tcp://" URI, as the MQTT client takes it.
  std::string serverUri;
  // Sent with the upgrade, as the MQTT client sends them.
  std::vector<std::pair<std::string, std::string>> httpHeaders;
  std::string caFile;  // wss: as MqttClientOptions::caFile
  std::chrono::milliseconds limit{3000};
  // Polled while waiting (about once a second at the least): true ends the
  // question at once, answered `unreachable`.
  std::function<bool()> calledOff;
};

// Blocks the calling thread for up to `limit`.  Only the status line of the
// answer is read; the connection is closed right after it.
EndpointAnswer askEndpoint(const EndpointQuestion& question);

}  // namespace pelk::platform
