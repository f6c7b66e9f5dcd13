#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace pelk::platform {

// The endpoint's probe: what an MQTT endpoint does with a connection of its
// own, found once after a connect that ended without a CONNACK, so that a
// broker or proxy that refuses the login (an HTTP error at the WebSocket
// upgrade, or a close after it) can be told from an outage.  The MQTT library
// reports both the same way.  The probe takes the road the library's attempt
// takes: the same proxy, read from the environment as the library reads it,
// or none.
struct EndpointAnswer {
  enum class Kind {
    // No connection: nothing listening, no route, an unknown name, a reset,
    // a TLS failure, no answer in time, or the probe was called off.
    unreachable,
    // tcp:// endpoints: the connection was taken.
    connected,
    // ws/wss: the upgrade was taken (HTTP 101).
    upgraded,
    // ws/wss: the upgrade was answered with another HTTP status; or the
    // proxy answered its CONNECT with one other than 2xx (`fromProxy`).
    httpStatus,
    // Not probed: the proxy setting is one the probe cannot take as the
    // library takes it (mqttLibraryProxy).
    notProbed,
  };
  // `unreachable`: what stood in the way, as far as the probe saw it.
  enum class Failure {
    unknown,
    nameNotResolved,       // the endpoint's host name
    proxyNameNotResolved,  // the proxy's
    nothingListening,      // at the endpoint (no proxy): refused, no route
    proxyNotReachable,     // no connection to the proxy
    timedOut,
    tls,     // the TLS handshake or the certificate failed
    closed,  // the connection was closed or reset before any answer
  };
  Kind kind = Kind::unreachable;
  Failure failure = Failure::unknown;
  int status = 0;                     // the HTTP status, for `httpStatus`
  bool fromProxy = false;             // the status is the proxy's answer to its CONNECT
  std::chrono::milliseconds took{0};  // how long the probe took
};

// The proxy the MQTT library (Paho C 1.3) takes to an endpoint, from the one
// environment variable it reads for that scheme: `http_proxy` for ws:// and
// tcp://, `https_proxy` for wss:// (no upper-case name, no `no_proxy`, no
// `all_proxy`).  It takes "[scheme://][user:password@]host[:port][/]", where
// only the scheme of the variable's own name is skipped, the port is 8080 when
// none is named, and it always speaks plain HTTP to the proxy and tunnels with
// CONNECT (ws:// and tcp:// too).  What stands before the '@' ("%XX" decoded)
// goes as it is into Basic credentials: "user" without ":password" too.
struct ProxyRoad {
  bool usable = true;  // false: the probe cannot take the library's road
  std::string url;     // "http://host:port"; empty for no proxy
  std::string user;    // with `password`: Basic credentials for the proxy
  std::string password;
  bool credentials = false;
  // The credentials name no password: sent without the ':' (as "user").
  bool userOnly = false;
};
// `setting`: the variable's value; null when it is not set.
ProxyRoad mqttLibraryProxy(bool secure, const char* setting);

// The road the MQTT library's attempts to `serverUri` take now, as a console
// line names it: "direct", or the proxy the environment names for it, without
// any user and password.
struct RoadShown {
  bool proxied = false;
  std::string words;
};
RoadShown mqttLibraryRoad(const std::string& serverUri);

// One probe: where to, with what, and how long it may take.
struct EndpointProbe {
  // "ws://", "wss://" or "tcp://" URI, as the MQTT client takes it.
  std::string serverUri;
  // Sent with the upgrade, as the MQTT client sends them.
  std::vector<std::pair<std::string, std::string>> httpHeaders;
  std::string caFile;  // wss: as MqttClientOptions::caFile
  std::chrono::milliseconds limit{3000};
  // Polled while waiting (about once a second at the least): true ends the
  // probe at once, answered `unreachable`.
  std::function<bool()> calledOff;
};

// Blocks the calling thread for up to `limit`.  Only the status line of the
// answer is read; the connection is closed right after it.  Behind a proxy the
// status read is the endpoint's (or the proxy's refusal of the tunnel), never
// the proxy's "200 Connection established".
EndpointAnswer probeEndpoint(const EndpointProbe& probe);

}  // namespace pelk::platform
