#include "platform/ExitWork.h"

#include <openssl/crypto.h>

#include <array>
#include <atomic>
#include <cstdlib>

#include "platform/ThreadSafety.h"

namespace pelk::platform {
namespace {

constexpr std::size_t kSteps = static_cast<std::size_t>(ExitWork::Step::console) + 1;

std::array<std::atomic<void (*)()>, kSteps> gWork{};

template <ExitWork::Step step>
void run() {
  if (auto* work = gWork[static_cast<std::size_t>(step)].load(std::memory_order_acquire)) work();
}

// Lock order: the registration of the exit handlers, last of all
// (platform/LockOrder.h): taken by ProcessOwner::claim() under any lock of the
// kit, and under it only OpenSSL's start and the C library's registrations
// run.  The C library's own lock of the exit handlers is held inside each
// registration: a child forked by another thread meanwhile would inherit it
// held for good and hang in its exit().  A fork waits for the whole
// registration instead, and both processes go on with the lock free.
Mutex gRegisterMutex;
bool gRegistered PELK_GUARDED_BY(gRegisterMutex) = false;
std::atomic<bool> gRegisteredFast{false};

}  // namespace

void ExitWork::holdRegistrationForFork() PELK_NO_THREAD_SAFETY_ANALYSIS { gRegisterMutex.lock(); }
// In the parent and in the child (where only the forking thread lives on,
// and it took the lock).
void ExitWork::releaseRegistrationAfterFork() PELK_NO_THREAD_SAFETY_ANALYSIS { gRegisterMutex.unlock(); }

void ExitWork::at(Step step, void (*work)()) {
  gWork[static_cast<std::size_t>(step)].store(work, std::memory_order_release);
}

void ExitWork::registerHandlers() {
  if (gRegisteredFast.load(std::memory_order_acquire)) return;
  LockGuard lock(gRegisterMutex);
  if (gRegistered) return;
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
  gRegistered = true;
  gRegisteredFast.store(true, std::memory_order_release);
}

}  // namespace pelk::platform
