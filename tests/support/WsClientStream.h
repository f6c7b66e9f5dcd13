#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace pelk::test {

// Follows the client's side of an MQTT connection over WebSocket, byte by
// byte as it comes: the HTTP upgrade request, then WebSocket frames (masked or
// not) whose data frames, unmasked and joined, are a stream of MQTT packets.
// A packet may be split across frames and a frame may hold several packets.
// Each hook is optional.
class WsClientStream {
 public:
  struct Hooks {
    // Bytes of the upgrade request, as they came.
    std::function<void(const char* data, std::size_t size)> upgrade = {};
    // A packet's fixed header is whole: its type (PUBLISH is 3) and remaining
    // length.  Answering true stops the feed at once.
    std::function<bool(int type, std::uint64_t remaining)> packetHead = {};
    // A whole packet, fixed header included.  Packets are only kept while
    // this hook is set.
    std::function<void(std::string packet)> packet = {};
    // A whole control frame (close, ping, pong), as it came.
    std::function<void(std::string frame)> control = {};
  };

  explicit WsClientStream(Hooks hooks) : hooks_(std::move(hooks)) {}

  // Follows these bytes; true when the packetHead hook stopped it.
  bool feed(const char* data, std::size_t size);

  // A binary frame holding `payload`, as a client sends it: masked, with a
  // zero key (which leaves the payload as it is).
  static std::string clientFrame(const std::string& payload);

 private:
  enum class Ws { upgrade, head, length, mask, payload };
  enum class Mqtt { type, length, body };

  bool feedByte(std::uint8_t byte);
  void afterLength();
  void afterMask();
  void frameDone();
  bool mqtt(std::uint8_t byte);
  void packetDone();

  Hooks hooks_;
  Ws ws_ = Ws::upgrade;
  std::string request_;  // the end of the upgrade request seen so far
  int headBytes_ = 0;
  int opcode_ = 0;
  bool masked_ = false;
  std::uint64_t payload_ = 0;
  int lengthBytes_ = 0;
  std::array<std::uint8_t, 4> mask_{};
  int maskBytes_ = 0;
  std::uint64_t offset_ = 0;
  std::string control_;  // the control frame under way, as it came
  Mqtt mqtt_ = Mqtt::type;
  int type_ = 0;
  std::uint64_t remaining_ = 0;
  int shift_ = 0;
  std::string packet_;  // the packet under way, unmasked
};

}  // namespace pelk::test
