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
  // OpenSSL's own exit clean-up, where one is registered, must run after the
  // steps below, which end the kit's threads that may still use it.  The
  // kit's own start at load (Crypto.cpp) registers none; a host or library
  // that started OpenSSL before the kit registered its clean-up before these
  // steps, so it runs after them.  Started here too, before the steps, so
  // that the order holds for any start that came neither way; once started,
  // the call returns at once.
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
