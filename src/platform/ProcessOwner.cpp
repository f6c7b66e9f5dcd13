#include "platform/ProcessOwner.h"

#include "platform/ExitWork.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace pelk::platform {
namespace {

std::atomic<pid_t> gOwner{0};
// Set in every process forked once an owner was recorded, and inherited by
// its own children: a grandchild that happens to get the owner's old pid is
// still a forked child.
std::atomic<bool> gForked{false};

// Runs in the child right after fork(), where any lock may be held for good:
// it only sets a flag.
void markForkedChild() {
  if (gOwner.load(std::memory_order_relaxed) != 0) gForked.store(true, std::memory_order_relaxed);
}

// Registered when the library is loaded, so that every fork after the first
// claim is seen.
[[maybe_unused]] const int gAtFork = ::pthread_atfork(nullptr, nullptr, &markForkedChild);

}  // namespace

void ProcessOwner::claim() {
  if (gOwner.load(std::memory_order_acquire) == 0) {
    pid_t none = 0;
    gOwner.compare_exchange_strong(none, ::getpid(), std::memory_order_acq_rel);
  }
  // After the owner is recorded: a fork while the handlers are being
  // registered makes a forked child.  Every claim waits until they are, so
  // that no thread of the kit starts before.
  ExitWork::registerHandlers();
}

bool ProcessOwner::isForkedChild() {
  if (gForked.load(std::memory_order_relaxed)) return true;
  // A child made without the fork handlers (a raw clone) is told by its pid.
  const pid_t owner = gOwner.load(std::memory_order_acquire);
  return owner != 0 && owner != ::getpid();
}

pid_t ProcessOwner::owner() { return gOwner.load(std::memory_order_acquire); }

}  // namespace pelk::platform
