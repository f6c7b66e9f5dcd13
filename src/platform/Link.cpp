#include "platform/Link.h"

#include "platform/AtFork.h"

namespace pelk::platform {
namespace {

// Constant-initialised, as is the list's end below: no thread can be amid
// their making at a fork, as one could be amid a function-local static's.
constinit Mutex gMutex;
[[maybe_unused]] const bool gHeldAtFork = (AtFork::holdLeaf(gMutex), true);
// The slot enrolled last; each slot names the one enrolled before it.
constinit detail::LinkSlotBase* gLast PELK_GUARDED_BY(detail::linkMutex()) = nullptr;

}  // namespace

Mutex& detail::linkMutex() { return gMutex; }

void detail::enroll(LinkSlotBase* slot) {
  LockGuard lock(linkMutex());
  slot->next_ = gLast;
  gLast = slot;
}

void resetAllLinks() {
  detail::LinkSlotBase* slot = nullptr;
  {
    LockGuard lock(detail::linkMutex());
    slot = gLast;
  }
  // Each slot empties itself under the lock and drops its function after it.
  while (slot) {
    slot->reset();
    LockGuard lock(detail::linkMutex());
    slot = slot->next_;
  }
}

}  // namespace pelk::platform
