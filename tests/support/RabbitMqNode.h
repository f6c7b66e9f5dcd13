#pragma once

#include <string>
#include <sys/types.h>
#include <utility>

#include "support/TestEnvironment.h"

namespace pelk::test {

// A private RabbitMQ node on loopback with its MQTT and Web MQTT plugins,
// set up as examples/rabbitmq/ shows an operator: started by the example's
// run-node.sh, with the example's rabbitmq.conf (its ports and the auth
// backend's URLs replaced by the test's, nothing else) and enabled_plugins,
// its logins checked by the example's auth_backend.py.  The node and the
// backend are the test's children, stopped by process id; the node has its
// own node name and its own epmd (started here, on a port of its own), its
// data and log in a temporary folder, no system service touched.  A node
// takes seconds to boot, so a test program starts one and its tests share it.
//
// The backend takes the kit's login (client id "<user id>_<uuid>", user name
// "sdk_<time>", password the hex SHA-512 of user id, time and publishable
// key) and the service login below (the test's own plain clients); anything
// else is refused.
class RabbitMqNode {
 public:
  struct Options {
    std::string publishableKey = "pk-1";
    std::string serviceUser = "service";
    std::string servicePassword = "service-secret";
  };

  RabbitMqNode();
  explicit RabbitMqNode(Options options);
  ~RabbitMqNode();
  RabbitMqNode(const RabbitMqNode&) = delete;
  RabbitMqNode& operator=(const RabbitMqNode&) = delete;

  // Starts the node again on the same ports; true once it says it started and
  // both MQTT listeners take connections.
  bool start();
  // Stops the node (SIGTERM to its start script, which stops the VM) and
  // waits for it; its epmd and auth backend stay for the next start.
  void stop();
  bool running() const { return serverPid_ > 0; }

  int mqttPort() const { return mqttPort_; }
  int wsPort() const { return wsPort_; }
  // The Web MQTT path of the example's configuration.
  std::string wsUrl() const { return "ws://127.0.0.1:" + std::to_string(wsPort_) + wsPath_; }
  std::string log() const;

  const Options& options() const { return options_; }
  // Every login is refused while set, the kit's included: the backend runs
  // with another publishable key and no service account meanwhile, so that
  // it answers each login, and says so, as an operator's backend does.
  // Throws when the backend does not start again.
  void refuseLogins(bool refuse);
  // Stops the auth backend (by its process id) while the node runs: the
  // node's next question to it, a login or a permission check, fails.
  // startBackend() starts it again on the same port, taking logins; it
  // throws when the backend does not start.
  void stopBackend();
  void startBackend();
  // Logins the auth backend answered, by user id (the service's under its
  // user name), accepted or not: counted from the backend's lines.
  int loginsAccepted(const std::string& userId) const;
  int loginsRefused() const;

 private:
  void writeConfig();
  bool startEpmd();
  void stopEpmd();
  bool startAuthBackend(bool refusing);
  void stopAuthBackend();

  Options options_;
  TempDir dir_;
  int mqttPort_ = 0;
  int wsPort_ = 0;
  int epmdPort_ = 0;
  int distPort_ = 0;
  int amqpPort_ = 0;
  int authPort_ = 0;
  std::string wsPath_;
  std::string nodeName_;
  pid_t serverPid_ = -1;
  pid_t epmdPid_ = -1;
  pid_t authPid_ = -1;
};

}  // namespace pelk::test
