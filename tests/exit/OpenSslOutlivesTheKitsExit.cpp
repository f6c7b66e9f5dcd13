// A host that used the kit returns from main.  The kit's exit steps end its
// threads, and some of them may be using OpenSSL then (a TLS probe of the
// broker's endpoint, a REST request, the MQTT library's threads): the steps
// must run while OpenSSL is whole, whatever started OpenSSL first in the
// process.  OpenSSL's exit clean-up runs in the reverse order of the
// registrations, so it must have been registered before the kit's steps.
// Here the process returns while the MQTT client's probe of an endpoint
// that failed its attempts is under way on a thread of the kit, inside
// OpenSSL's handshake: this program's endpoint closes each of the MQTT
// library's attempts once it has said hello, which fails it at once, and
// holds the probe's connection without an answer.  The probe is told
// by the protocol its hello offers for the connection (HTTP/1.1), which the
// library's own attempts do not offer.  The premise, that OpenSSL's clean-up
// is registered at all, is checked too: a start of OpenSSL that registers
// none (the kit's own at load, Crypto.cpp, when its unit is linked in) leaves
// OpenSSL whole at any step and this test with nothing to show; the clean-up
// says that it ran, and after the kit's steps.

#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/ExitWork.h"
#include "platform/MqttClient.h"
#include "support/WaitFor.h"

using namespace pelk;
using namespace std::chrono_literals;

namespace {

int gListener = -1;
std::atomic<int> gProbe{-1};  // the probe's connection, held
std::atomic<int> gAttemptsClosed{0};
std::atomic<bool> gKitStepsRan{false};

// The client's first TLS record (its hello), or less when it stops sending.
std::string readHello(int fd) {
  std::string hello;
  char buffer[4096];
  while (true) {
    if (hello.size() >= 5) {
      const std::size_t length = 5 + (static_cast<unsigned char>(hello[3]) << 8 | static_cast<unsigned char>(hello[4]));
      if (hello.size() >= length) return hello;
    }
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 10000) <= 0) return hello;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return hello;
    hello.append(buffer, static_cast<std::size_t>(n));
  }
}

void serve() {
  // The protocol list of the hello carries each name after its length.
  constexpr std::string_view kOffersHttp11("\x08http/1.1", 9);
  while (true) {
    const int fd = ::accept4(gListener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (gProbe.load() < 0 && readHello(fd).find(kOffersHttp11) != std::string::npos) {
      gProbe = fd;
      continue;
    }
    ::close(fd);
    ++gAttemptsClosed;
  }
}

// Whether the probe still waits on its connection (has not closed it).
bool probeWaiting() {
  pollfd ready{gProbe.load(), POLLIN, 0};
  if (::poll(&ready, 1, 0) == 0) return true;
  char c = 0;
  return ::recv(ready.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// Runs in OpenSSL's clean-up, before it frees anything: never when nothing
// registered that clean-up.
void atOpenSslCleanUp() {
  std::printf("OpenSSL's clean-up ran, after the kit's exit steps: %s\n", gKitStepsRan.load() ? "yes" : "no");
  std::fflush(stdout);
}

}  // namespace

int main() {
  OPENSSL_atexit(atOpenSslCleanUp);
  gListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (gListener < 0 || ::bind(gListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(gListener, 16) != 0 || ::getsockname(gListener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::printf("no loopback endpoint\n");
    return 1;
  }
  // Detached: it serves until the process ends.
  std::thread(serve).detach();

  platform::MqttClientOptions options;
  options.serverUri = "wss://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/mqtt";
  options.clientId = "openssl-outlives";
  options.firstRetryDelay = 100ms;
  options.maxRetryDelay = 200ms;
  static auto* client = new std::shared_ptr<platform::MqttClient>(platform::MqttClient::create(options));
  (*client)->connect();
  if (!test::pollUntil([] { return gProbe.load() >= 0; }, 60s)) {
    std::printf("the endpoint was not probed; attempts closed: %d\n", gAttemptsClosed.load());
    return 1;
  }
  // The first step of the kit's exit, which this host leaves unused (it
  // holds no positions): it says whether OpenSSL was cleaned up before the
  // steps, and whether the probe is still under way as they begin.
  platform::ExitWork::at(platform::ExitWork::Step::heldPositions, [] {
    const bool whole = OPENSSL_init_crypto(0, nullptr) == 1;  // 0 once cleaned up
    std::printf("OpenSSL whole at the kit's exit steps: %s, the endpoint's probe under way: %s\n", whole ? "yes" : "no",
                probeWaiting() ? "yes" : "no");
    std::fflush(stdout);
    gKitStepsRan = true;
  });
  std::printf("the endpoint probed after %d attempts closed\n", gAttemptsClosed.load());
  return 0;
}
