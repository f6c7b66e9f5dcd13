#include "support/RabbitMqNode.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/HttpTestServer.h"
#include "support/ServerProcess.h"

namespace pelk::test {
namespace {

// What an operator copies: the node's configuration and plugins, its start
// script and the auth backend.
std::string example(const std::string& file) { return std::string(PELK_SOURCE_DIR) + "/examples/rabbitmq/" + file; }

// `value` ("127.0.0.1:1883", "15675" or "http://127.0.0.1:8000/auth/user")
// with its port replaced.
std::string withPort(const std::string& value, int port) {
  const std::size_t scheme = value.find("://");
  const std::size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t hostEnd = std::min(value.find('/', hostStart), value.size());
  const std::size_t colon = value.rfind(':', hostEnd);
  if (colon != std::string::npos && colon >= hostStart) {
    return value.substr(0, colon + 1) + std::to_string(port) + value.substr(hostEnd);
  }
  // A URL without a port, or a port alone.
  if (scheme != std::string::npos) return value.substr(0, hostEnd) + ":" + std::to_string(port) + value.substr(hostEnd);
  return std::to_string(port);
}

}  // namespace

RabbitMqNode::RabbitMqNode() : RabbitMqNode(Options{}) {}

RabbitMqNode::RabbitMqNode(Options options) : options_(std::move(options)) {
  nodeName_ = "pelk-test-" + std::to_string(::getpid()) + "@localhost";
  // A free port is free only when it is picked: up to three sets are tried.
  for (int attempt = 1;; ++attempt) {
    std::vector<int> ports;
    while (ports.size() < 6) {
      const int port = HttpTestServer::unusedPort();
      if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
    }
    mqttPort_ = ports[0];
    wsPort_ = ports[1];
    epmdPort_ = ports[2];
    distPort_ = ports[3];
    amqpPort_ = ports[4];
    authPort_ = ports[5];
    writeConfig();
    if (startAuthBackend(false) && startEpmd() && start()) return;
    stop();
    stopEpmd();
    stopAuthBackend();
    if (attempt == 3) throw std::runtime_error("RabbitMQ did not start: " + log());
  }
}

RabbitMqNode::~RabbitMqNode() {
  // Nothing of the node is kept: its VM is ended at once rather than given
  // the seconds an orderly stop takes.
  if (serverPid_ > 0) {
    const int vmPid = std::atoi(readFile(dir_.file("rabbitmq.pid")).c_str());
    if (vmPid > 0) ::kill(vmPid, SIGKILL);
  }
  stop();
  stopEpmd();
  stopAuthBackend();
}

void RabbitMqNode::writeConfig() {
  // The example's lines as they are, but for the values of these keys.
  const std::map<std::string, int> ports = {
      {"listeners.tcp.default", amqpPort_}, {"mqtt.listeners.tcp.default", mqttPort_},
      {"web_mqtt.tcp.port", wsPort_},       {"auth_http.user_path", authPort_},
      {"auth_http.vhost_path", authPort_},  {"auth_http.resource_path", authPort_},
      {"auth_http.topic_path", authPort_},
  };
  std::map<std::string, int> replaced;
  wsPath_ = "/ws";  // the plugin's own default
  std::istringstream lines(readFile(example("rabbitmq.conf")));
  std::string conf;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t eq = line.find(" = ");
    const std::string key = line.rfind('#', 0) == 0 || eq == std::string::npos ? "" : line.substr(0, eq);
    if (const auto it = ports.find(key); it != ports.end()) {
      line = key + " = " + withPort(line.substr(eq + 3), it->second);
      ++replaced[key];
    }
    if (key == "web_mqtt.ws_path") wsPath_ = line.substr(eq + 3);
    conf += line + "\n";
  }
  // A key gone from the example would leave a port of the host in the node.
  for (const auto& [key, port] : ports) {
    if (replaced[key] != 1) throw std::runtime_error("examples/rabbitmq/rabbitmq.conf: no single " + key + " line");
  }
  writeFile(dir_.file("rabbitmq.conf"), conf);
  writeFile(dir_.file("enabled_plugins"), readFile(example("enabled_plugins")));
}

bool RabbitMqNode::startEpmd() {
  // In the foreground (no -daemon), so that it stays this process's child.
  epmdPid_ = startServer({.args = {"epmd", "-port", std::to_string(epmdPort_), "-address", "127.0.0.1"},
                          .logFile = dir_.file("epmd.log")});
  if (epmdPid_ <= 0) return false;
  return waitServerReady(
      epmdPid_, [&] { return waitForListener(epmdPort_, std::chrono::milliseconds(100)); }, std::chrono::seconds(10),
      std::chrono::milliseconds(0));
}

void RabbitMqNode::stopEpmd() { stopServer(epmdPid_, SIGTERM); }

bool RabbitMqNode::startAuthBackend(bool refusing) {
  const std::string logFile = dir_.file("auth-backend.log");
  const std::size_t logBefore = readFile(logFile).size();
  // Refusing: a key no login is made with, and no service account.
  authPid_ = startServer({.args = {"python3", example("auth_backend.py"), "--port", std::to_string(authPort_)},
                          .logFile = logFile,
                          .env = {{"PUBLISHABLE_KEY", refusing ? "refuse-every-login" : options_.publishableKey},
                                  {"SERVICE_USER", refusing ? "" : options_.serviceUser},
                                  {"SERVICE_PASSWORD", refusing ? "" : options_.servicePassword}},
                          .stdinFromNull = true});
  return waitForLogLine(authPid_, logFile, logBefore,
                        "auth backend listening on 127.0.0.1:" + std::to_string(authPort_) + "\n",
                        std::chrono::seconds(20), std::chrono::milliseconds(20));
}

void RabbitMqNode::stopAuthBackend() { stopServer(authPid_, SIGTERM); }

void RabbitMqNode::refuseLogins(bool refuse) {
  stopAuthBackend();
  // The same port, which the node's configuration names.
  if (!startAuthBackend(refuse)) {
    throw std::runtime_error("the auth backend did not start: " + readFile(dir_.file("auth-backend.log")));
  }
}

void RabbitMqNode::stopBackend() { stopAuthBackend(); }

void RabbitMqNode::startBackend() { refuseLogins(false); }

bool RabbitMqNode::start() {
  if (serverPid_ > 0) return true;
  const std::string logFile = dir_.file("rabbitmq.log");
  const std::size_t logBefore = readFile(logFile).size();
  // A test process that dies without its destructors takes the node with it:
  // the start script stops the VM on SIGTERM.
  serverPid_ = startServer({.args = {"sh", example("run-node.sh"), dir_.path()},
                            .logFile = logFile,
                            .env =
                                {
                                    {"HOME", dir_.path()},  // the Erlang cookie
                                    {"RABBITMQ_NODENAME", nodeName_},
                                    {"RABBITMQ_DIST_PORT", std::to_string(distPort_)},
                                    {"ERL_EPMD_PORT", std::to_string(epmdPort_)},
                                },
                            .stdinFromNull = true});
  // Ready once it says so, not when something answers on the ports: another
  // process may hold one of them.
  return waitForLogLine(serverPid_, logFile, logBefore, "Server startup complete", std::chrono::seconds(60),
                        std::chrono::milliseconds(50)) &&
         waitForListener(mqttPort_, std::chrono::seconds(10)) && waitForListener(wsPort_, std::chrono::seconds(10));
}

void RabbitMqNode::stop() {
  if (serverPid_ <= 0) return;
  // The script stops the VM and waits for it; a VM that hangs is ended.
  if (!stopServer(serverPid_, SIGTERM, std::chrono::seconds(30))) {
    const std::string vm = readFile(dir_.file("rabbitmq.pid"));
    if (const int vmPid = std::atoi(vm.c_str()); vmPid > 0) ::kill(vmPid, SIGKILL);
    stopServer(serverPid_, SIGKILL);
  }
}

std::string RabbitMqNode::log() const { return readFile(dir_.file("rabbitmq.log")); }

namespace {

// Lines of the backend's log that `counts`: the backend writes one per answer
// ("user allow kit user_id=\"u-1\" client_id=\"u-1_...\"").
int backendLines(const std::string& logFile, const std::function<bool(const std::string&)>& counts) {
  int count = 0;
  std::istringstream lines(readFile(logFile));
  for (std::string line; std::getline(lines, line);) count += counts(line) ? 1 : 0;
  return count;
}

}  // namespace

int RabbitMqNode::loginsAccepted(const std::string& userId) const {
  const std::string quoted = nlohmann::json(userId).dump();
  return backendLines(dir_.file("auth-backend.log"), [&](const std::string& line) {
    return line.rfind("user allow kit user_id=" + quoted + " ", 0) == 0 ||
           line == "user allow service username=" + quoted;
  });
}

int RabbitMqNode::loginsRefused() const {
  return backendLines(dir_.file("auth-backend.log"),
                      [](const std::string& line) { return line.rfind("user deny ", 0) == 0; });
}

}  // namespace pelk::test
