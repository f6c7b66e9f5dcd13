#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

namespace pelk::test {

// A loopback TCP relay in front of a broker's WebSocket listener that plays a
// broker or proxy with a message size limit which closes the connection on
// an oversized message: it reads the client's WebSocket frames, unmasks them
// and follows the MQTT packets inside; a PUBLISH whose remaining length (topic,
// packet id and payload) is over the limit ends the connection at once, before
// any byte of that read reaches the broker.  Everything else is passed on as
// it comes, both ways.
class SizeLimitRelay {
 public:
  SizeLimitRelay(int brokerPort, std::size_t limit);
  ~SizeLimitRelay();
  SizeLimitRelay(const SizeLimitRelay&) = delete;
  SizeLimitRelay& operator=(const SizeLimitRelay&) = delete;

  int port() const { return port_; }
  std::string wsUrl() const;
  // Connections closed on an oversized PUBLISH so far.
  int drops() const { return drops_.load(); }
  // Connections accepted so far.
  int connections() const { return connections_.load(); }
  // Closes every open connection (a network that went for a moment); returns
  // once the relay has done so.
  void cutAll();

 private:
  void run();

  int brokerPort_;
  std::size_t limit_;
  int listenFd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<int> drops_{0};
  std::atomic<int> connections_{0};
  std::atomic<int> cutsAsked_{0};
  std::atomic<int> cutsDone_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace pelk::test
