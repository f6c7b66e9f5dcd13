#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <utility>

#include "support/HttpTestServer.h"
#include "support/TestEnvironment.h"

namespace pelk::test {

// A private RabbitMQ node on loopback with its MQTT and Web MQTT plugins,
// started by the test and stopped by process id: its own node name, its own
// epmd (started here, on a port of its own), its data and log in a temporary
// folder, no system service touched.  A node takes seconds to boot, so a test
// program starts one and its tests share it.
//
// Logins are checked by an HTTP auth backend in this process, as the service
// checks the kit's: the client id is "<user id>_<uuid>", the user name
// "sdk_<time>" and the password the hex SHA-512 of user id, time and
// publishable key.  The service login below is taken too (the test's own
// plain clients); anything else is refused.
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
  // waits for it; its epmd stays for the next start.
  void stop();
  bool running() const { return serverPid_ > 0; }

  int mqttPort() const { return mqttPort_; }
  int wsPort() const { return wsPort_; }
  // The Web MQTT plugin's default path.
  std::string wsUrl() const { return "ws://127.0.0.1:" + std::to_string(wsPort_) + "/ws"; }
  std::string log() const;

  const Options& options() const { return options_; }
  // Every login is refused while set, the kit's included.
  void refuseLogins(bool refuse) { refuseAll_.store(refuse); }
  // Logins the auth backend answered, by user id (the service's under its
  // user name), accepted or not.
  int loginsAccepted(const std::string& userId) const;
  int loginsRefused() const;

 private:
  void writeConfig();
  bool startEpmd();
  void stopEpmd();
  ScriptedReply answer(const RecordedRequest& request);

  Options options_;
  TempDir dir_;
  int mqttPort_ = 0;
  int wsPort_ = 0;
  int epmdPort_ = 0;
  int distPort_ = 0;
  int amqpPort_ = 0;
  std::string nodeName_;
  pid_t serverPid_ = -1;
  pid_t epmdPid_ = -1;
  std::atomic<bool> refuseAll_{false};
  mutable std::mutex mutex_;
  std::map<std::string, int> accepted_;
  int refused_ = 0;
  // Last: it answers on its own threads until it is gone.
  HttpTestServer auth_;
};

}  // namespace pelk::test
