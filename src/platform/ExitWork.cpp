#include "platform/ExitWork.h"

#include <openssl/crypto.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>

namespace pelk::platform {
namespace {

constexpr std::size_t kSteps = static_cast<std::size_t>(ExitWork::Step::console) + 1;

std::array<std::atomic<void (*)()>, kSteps> gWork{};

template <ExitWork::Step step>
void run() {
  if (auto* work = gWork[static_cast<std::size_t>(step)].load(std::memory_order_acquire)) work();
}

}  // namespace

void ExitWork::at(Step step, void (*work)()) {
  gWork[static_cast<std::size_t>(step)].store(work, std::memory_order_release);
}

void ExitWork::registerHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // OpenSSL registers its own exit clean-up at its first start, and it must
    // run after the steps below, which end the kit's threads that may still
    // use it: it is started here, before they are registered.  With no
    // option asked for, OpenSSL 3 returns at once and starts nothing; the
    // error strings are loaded by every TLS user anyway.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    // The last registered runs first.
    std::atexit(&run<Step::console>);
    std::atexit(&run<Step::queues>);
    std::atexit(&run<Step::settings>);
    std::atexit(&run<Step::log>);
    std::atexit(&run<Step::locationProvider>);
    std::atexit(&run<Step::mqttHandles>);
    std::atexit(&run<Step::heldPositions>);
  });
}

}  // namespace pelk::platform
