#pragma once

#include <cstddef>

#include "platform/ThreadSafety.h"

namespace pelk::platform {

// The leaf locks a fork waits for.  A host's calls that start nothing (naming
// the app id or the data directory, reading it, the delegate, the console)
// leave the process no forked child of the kit's (platform/ProcessOwner.h), so
// the kit is used in a process forked from it: a lock of such a call held by
// another thread at the fork would stay held there for good, and the child's
// first call would wait for it.  The leaves: the app info, the paths' test
// root, the console, the delegate slot and the links (one lock serves them
// all; the delegate's first call in a process installs them).  The folders' fork
// handler (platform/Paths.cpp) takes each lock added here before the fork,
// after the settlement's lock and before the exit handlers' registration
// (platform/LockOrder.h), and releases them in both processes.  Each is held
// for a few instructions, never across file work or a call out, so a fork
// waits for memory only.
class AtFork {
 public:
  // Adds a leaf lock that lives for the rest of the process, once.  At most
  // kMaxLeaves: one more is a fault of the kit's own, and ends the process.
  static void holdLeaf(Mutex& leaf);
  static constexpr std::size_t kMaxLeaves = 8;

  // In the forking thread, with the settlement's lock held (the folders' fork
  // handler): takes the leaves added so far, and releases those it took, in
  // the parent and in the child.
  static void takeLeaves();
  static void releaseLeaves();
};

}  // namespace pelk::platform
