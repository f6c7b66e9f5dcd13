#include "support/RabbitMqNode.h"

#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "support/ServerProcess.h"

namespace pelk::test {
namespace {

std::string sha512Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha512(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 0x0f]);
  }
  return hex;
}

// The auth backend's form body: "username=...&password=...&client_id=...".
std::map<std::string, std::string> formFields(const std::string& body) {
  const auto decode = [](const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '+') {
        out.push_back(' ');
      } else if (text[i] == '%' && i + 2 < text.size()) {
        out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(text[i]);
      }
    }
    return out;
  };
  std::map<std::string, std::string> fields;
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    const std::string pair = body.substr(start, end - start);
    const std::size_t eq = pair.find('=');
    if (eq != std::string::npos) fields[decode(pair.substr(0, eq))] = decode(pair.substr(eq + 1));
    start = end + 1;
  }
  return fields;
}

// The Debian package's start script that runs as the calling user
// (/usr/sbin/rabbitmq-server switches to the rabbitmq user when run as root).
std::string serverScript() {
  const std::string debian = "/usr/lib/rabbitmq/bin/rabbitmq-server";
  return ::access(debian.c_str(), X_OK) == 0 ? debian : "rabbitmq-server";
}

}  // namespace

RabbitMqNode::RabbitMqNode() : RabbitMqNode(Options{}) {}

RabbitMqNode::RabbitMqNode(Options options) : options_(std::move(options)) {
  auth_.setHandler([this](const RecordedRequest& request) { return answer(request); });
  nodeName_ = "pelk-test-" + std::to_string(::getpid()) + "@localhost";
  // A free port is free only when it is picked: up to three sets are tried.
  for (int attempt = 1;; ++attempt) {
    std::vector<int> ports;
    while (ports.size() < 5) {
      const int port = HttpTestServer::unusedPort();
      if (port != auth_.port() && std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
    }
    mqttPort_ = ports[0];
    wsPort_ = ports[1];
    epmdPort_ = ports[2];
    distPort_ = ports[3];
    amqpPort_ = ports[4];
    writeConfig();
    if (startEpmd() && start()) return;
    stop();
    stopEpmd();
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
}

void RabbitMqNode::writeConfig() {
  const std::string authUrl = auth_.baseUrl() + "/auth/";
  std::string conf;
  conf += "listeners.tcp.default = 127.0.0.1:" + std::to_string(amqpPort_) + "\n";
  conf += "mqtt.listeners.tcp.default = 127.0.0.1:" + std::to_string(mqttPort_) + "\n";
  conf += "web_mqtt.tcp.port = " + std::to_string(wsPort_) + "\n";
  conf += "web_mqtt.tcp.ip = 127.0.0.1\n";
  conf += "mqtt.allow_anonymous = false\n";
  conf += "auth_backends.1 = http\n";
  conf += "auth_http.http_method = post\n";
  for (const char* kind : {"user", "vhost", "resource", "topic"}) {
    conf += std::string("auth_http.") + kind + "_path = " + authUrl + kind + "\n";
  }
  // The log goes to the start script's output, which is the log file here.
  conf += "log.console = true\nlog.console.level = info\nlog.file = false\n";
  writeFile(dir_.file("rabbitmq.conf"), conf);
  writeFile(dir_.file("enabled_plugins"), "[rabbitmq_mqtt,rabbitmq_web_mqtt,rabbitmq_auth_backend_http].\n");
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

bool RabbitMqNode::start() {
  if (serverPid_ > 0) return true;
  const std::string logFile = dir_.file("rabbitmq.log");
  const std::size_t logBefore = readFile(logFile).size();
  // A test process that dies without its destructors takes the node with it:
  // the start script stops the VM on SIGTERM.
  serverPid_ = startServer({.args = {serverScript()},
                            .logFile = logFile,
                            .env =
                                {
                                    {"HOME", dir_.path()},  // the Erlang cookie
                                    {"RABBITMQ_NODENAME", nodeName_},
                                    {"RABBITMQ_NODE_IP_ADDRESS", "127.0.0.1"},
                                    {"RABBITMQ_NODE_PORT", std::to_string(amqpPort_)},
                                    {"RABBITMQ_DIST_PORT", std::to_string(distPort_)},
                                    {"ERL_EPMD_PORT", std::to_string(epmdPort_)},
                                    {"ERL_EPMD_ADDRESS", "127.0.0.1"},
                                    {"RABBITMQ_CONFIG_FILE", dir_.file("rabbitmq.conf")},
                                    {"RABBITMQ_ADVANCED_CONFIG_FILE", dir_.file("advanced.config")},
                                    {"RABBITMQ_CONF_ENV_FILE", dir_.file("rabbitmq-env.conf")},
                                    {"RABBITMQ_ENABLED_PLUGINS_FILE", dir_.file("enabled_plugins")},
                                    {"RABBITMQ_PLUGINS_EXPAND_DIR", dir_.file("plugins-expand")},
                                    {"RABBITMQ_MNESIA_BASE", dir_.file("mnesia")},
                                    {"RABBITMQ_LOG_BASE", dir_.file("log")},
                                    {"RABBITMQ_PID_FILE", dir_.file("rabbitmq.pid")},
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

int RabbitMqNode::loginsAccepted(const std::string& userId) const {
  std::lock_guard lock(mutex_);
  auto it = accepted_.find(userId);
  return it == accepted_.end() ? 0 : it->second;
}

int RabbitMqNode::loginsRefused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

ScriptedReply RabbitMqNode::answer(const RecordedRequest& request) {
  const auto reply = [](bool allow) { return ScriptedReply{200, allow ? "allow" : "deny", "text/plain", {}}; };
  // Only logins are checked; what a logged-in client may do is not.
  if (request.path != "/auth/user") return reply(true);
  auto fields = formFields(request.body);
  const std::string& user = fields["username"];
  const std::string& password = fields["password"];
  const std::string& clientId = fields["client_id"];
  std::string who;
  if (user == options_.serviceUser && password == options_.servicePassword) {
    who = user;
  } else if (user.rfind("sdk_", 0) == 0 && clientId.rfind('_') != std::string::npos) {
    const std::string userId = clientId.substr(0, clientId.rfind('_'));
    const std::string time = user.substr(4);
    if (!userId.empty() && password == sha512Hex(userId + time + options_.publishableKey)) who = userId;
  }
  std::lock_guard lock(mutex_);
  if (who.empty() || refuseAll_.load()) {
    ++refused_;
    return reply(false);
  }
  ++accepted_[who];
  return reply(true);
}

}  // namespace pelk::test
