#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelk::test {

// A loopback endpoint in the place of a broker's WebSocket listener that
// answers each new connection the way it is told to, playing a broker or a
// proxy in front of one: refusing the upgrade with an HTTP status, taking the
// upgrade and closing before any CONNACK (RabbitMQ refusing a login over
// WebSocket), resetting the connection, or passing it through to a real
// broker.  It can also play an HTTP proxy: tunnelling a CONNECT to a loopback
// port, or refusing every request with a status.  The way can change between
// connections.  A broker passed through to can be made to stop taking
// publishes while it keeps the connection (dropPublishes).
class ScriptedEndpoint {
 public:
  enum class Way {
    // Answers the upgrade request with `status` and closes.
    httpStatus,
    // Answers 101 Switching Protocols, reads what comes (the CONNECT) and closes.
    closeAfterUpgrade,
    // Takes the connection and resets it at once.
    reset,
    // Passes the connection through to the broker at `brokerPort`.
    passThrough,
    // A balancer taking turns between a backend that closes after the
    // upgrade and one that passes through: odd connections (the first, the
    // third, ...) close, even ones pass.
    takingTurns,
    // A proxy: a "CONNECT 127.0.0.1:<port>" is answered "200 Connection
    // established" and tunnelled to that loopback port; any other request
    // is answered 405.
    tunnel,
  };

  // `brokerPort`: the broker's WebSocket port for `passThrough`.
  explicit ScriptedEndpoint(int brokerPort = 0);
  ~ScriptedEndpoint();
  ScriptedEndpoint(const ScriptedEndpoint&) = delete;
  ScriptedEndpoint& operator=(const ScriptedEndpoint&) = delete;

  void answer(Way way, int status = 0);
  // The next connections, one each, take these ways in turn (with the
  // status last given); those after them take the way `answer` gave.
  void answerInTurn(std::vector<Way> ways);
  int port() const { return port_; }
  std::string wsUrl() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/mqtt"; }
  // Connections taken so far.
  int connections() const { return connections_.load(); }
  // While on, connections passed through to the broker (open ones included)
  // drop every PUBLISH the client sends, so the broker never acknowledges
  // it, and pass every other packet (pings, subscriptions, acknowledgements):
  // a broker that closed its publishing channel but keeps the connection.
  // Off, publishes pass again.  The client's packets then reach the broker
  // one to a masked binary frame, control frames as they came.
  void dropPublishes(bool on) { dropPublishes_ = on; }
  // PUBLISH packets dropped so far.
  int publishesDropped() const { return publishesDropped_.load(); }

 private:
  void run();
  void serve(int fd, Way way, int status);
  // `followClient`: the client's side is WebSocket frames, re-framed one
  // packet to a frame so that publishes can be dropped.
  void relay(int fd, int other, bool followClient);
  int connectBroker(int port);  // registered in open_

  int brokerPort_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> dropPublishes_{false};
  std::atomic<int> publishesDropped_{0};
  std::mutex mutex_;
  Way way_ = Way::passThrough;
  int status_ = 0;
  std::vector<Way> inTurn_;  // reversed: the next one last
  std::vector<int> open_;    // every descriptor a connection still holds
  std::vector<std::thread> served_;
  std::thread thread_;
};

}  // namespace pelk::test
