#include "platform/AtFork.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace pelk::platform {
namespace {

std::array<std::atomic<Mutex*>, AtFork::kMaxLeaves> gLeaves{};
// The leaves the forking thread took, for it to release.  Only a forking
// thread touches it, with the settlement's lock held from before the fork
// until after it, so two forks never share it.
std::array<Mutex*, AtFork::kMaxLeaves> gTaken{};

}  // namespace

void AtFork::holdLeaf(Mutex& leaf) {
  for (auto& slot : gLeaves) {
    Mutex* none = nullptr;
    if (slot.compare_exchange_strong(none, &leaf, std::memory_order_acq_rel)) return;
  }
  std::fprintf(stderr, "pelk: more than %zu locks held at a fork\n", kMaxLeaves);
  std::abort();
}

void AtFork::takeLeaves() PELK_NO_THREAD_SAFETY_ANALYSIS {
  for (std::size_t i = 0; i < kMaxLeaves; ++i) {
    gTaken[i] = gLeaves[i].load(std::memory_order_acquire);
    if (gTaken[i]) gTaken[i]->lock();
  }
}

void AtFork::releaseLeaves() PELK_NO_THREAD_SAFETY_ANALYSIS {
  for (Mutex* leaf : gTaken) {
    if (leaf) leaf->unlock();
  }
}

}  // namespace pelk::platform
