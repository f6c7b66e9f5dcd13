// A host that used the kit returns from main.  The kit's exit steps end its
// threads, and some of them may be using OpenSSL then (a TLS question to the
// broker's endpoint, a REST request, the MQTT library's threads): the steps
// must run while OpenSSL is whole, whatever started OpenSSL first in the
// process.  OpenSSL's exit clean-up runs in the reverse order of the
// registrations, so it must have been registered before the kit's steps.
// Here the first to start OpenSSL for good is the MQTT client's question to
// an endpoint that failed the attempt, on a thread of the kit.

#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "platform/ExitWork.h"
#include "platform/MqttClient.h"

using namespace pelk;
using namespace std::chrono_literals;

int main() {
  platform::MqttClientOptions options;
  options.serverUri = "wss://127.0.0.1:9/mqtt";  // nothing listens there
  options.clientId = "openssl-outlives";
  static std::atomic<bool> failed{false};
  static auto* client = new std::shared_ptr<platform::MqttClient>(platform::MqttClient::create(options));
  (*client)->setStatusHandler([](platform::MqttStatus status) {
    if (status == platform::MqttStatus::connectionError) failed = true;
  });
  (*client)->connect();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!failed.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // A step of the kit's exit that this host leaves unused (it reads no gpsd):
  // it says whether OpenSSL was cleaned up before it.
  platform::ExitWork::at(platform::ExitWork::Step::locationProvider, [] {
    const bool whole = OPENSSL_init_crypto(0, nullptr) == 1;  // 0 once cleaned up
    std::printf("OpenSSL whole at the kit's exit steps: %s\n", whole ? "yes" : "no");
    std::fflush(stdout);
  });
  std::printf("attempt failed: %s\n", failed.load() ? "yes" : "no");
  return 0;
}
