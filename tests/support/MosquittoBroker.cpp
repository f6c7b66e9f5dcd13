#include "support/MosquittoBroker.h"

#include <chrono>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "support/HttpTestServer.h"

namespace pelk::test {

MosquittoBroker::MosquittoBroker() : MosquittoBroker(Options{}) {}

MosquittoBroker::MosquittoBroker(Options options) : options_(std::move(options)) {
  // A free port is free only when it is picked: another test's server may
  // take it before mosquitto binds it, and mosquitto then ends at once.  Up
  // to three pairs of ports are tried.
  for (int attempt = 1;; ++attempt) {
    tcpPort_ = HttpTestServer::unusedPort();
    do {
      wsPort_ = HttpTestServer::unusedPort();
    } while (wsPort_ == tcpPort_);
    writeConfig();
    if (start()) return;
    stop();
    if (attempt == 3) throw std::runtime_error("mosquitto did not start: " + log());
  }
}

void MosquittoBroker::writeConfig() {
  std::string conf = "per_listener_settings false\n";
  // Run as root, mosquitto would switch to its own user, which cannot read
  // the test's private directory.
  if (::geteuid() == 0) conf += "user root\n";
  if (options_.users.empty()) {
    conf += "allow_anonymous true\n";
  } else {
    const std::string passwords = dir_.file("passwords");
    writeFile(passwords, "");
    for (const auto& [user, password] : options_.users) {
      const std::string cmd =
          "mosquitto_passwd -b '" + passwords + "' '" + user + "' '" + password + "' >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("mosquitto_passwd failed");
    }
    conf += "allow_anonymous false\npassword_file " + passwords + "\n";
  }
  if (options_.logPackets) conf += "log_type all\n";
  if (options_.messageSizeLimit > 0) conf += "message_size_limit " + std::to_string(options_.messageSizeLimit) + "\n";
  if (options_.persistence) {
    conf += "persistence true\npersistence_location " + dir_.path() + "/\nautosave_interval 1\n";
  }
  conf += "listener " + std::to_string(tcpPort_) + " 127.0.0.1\n";
  conf += "listener " + std::to_string(wsPort_) + " 127.0.0.1\nprotocol websockets\n";
  if (options_.tls) {
    const std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
        dir_.file("key.pem") + "' -out '" + caFile() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
    conf += "certfile " + caFile() + "\nkeyfile " + dir_.file("key.pem") + "\n";
  }
  writeFile(dir_.file("mosquitto.conf"), conf);
}

MosquittoBroker::~MosquittoBroker() { stop(); }

bool MosquittoBroker::start() {
  if (pid_ > 0) return true;
  const std::string logFile = dir_.file("mosquitto.log");
  // While the broker was away, one of its ports may have been taken for a
  // while on a busy machine (an outgoing connection's local port, or a server
  // of another test given it as a free port): mosquitto then ends on "Address
  // already in use", and is started again until the port is free, for 30 s.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    // The log is appended to by every start; this start's lines follow these.
    const std::size_t logBefore = readFile(logFile).size();
    pid_ = startServer({.args = {"mosquitto", "-c", dir_.file("mosquitto.conf")}, .logFile = logFile});
    // Something answering on the ports is not enough: another process may hold
    // one of them, while mosquitto ends on "Address already in use".  It says
    // it runs once it holds every listener.
    if (waitForLogLine(pid_, logFile, logBefore, " running", std::chrono::seconds(10), std::chrono::milliseconds(10))) {
      return waitForListener(tcpPort_, std::chrono::seconds(10)) && waitForListener(wsPort_, std::chrono::seconds(10));
    }
    const bool portTaken = readFile(logFile).find("Address already in use", logBefore) != std::string::npos;
    if (pid_ > 0 || !portTaken || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

void MosquittoBroker::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);  // a frozen process runs again, to take the SIGTERM
  stopServer(pid_, SIGTERM);
}

void MosquittoBroker::freeze() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void MosquittoBroker::thaw() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

void MosquittoBroker::kill() { stopServer(pid_, SIGKILL); }

std::string MosquittoBroker::log() const { return readFile(dir_.file("mosquitto.log")); }

}  // namespace pelk::test
