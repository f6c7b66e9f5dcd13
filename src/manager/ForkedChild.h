#pragma once

#include <optional>

#include "foundation/VuvivaZuvovo.h"
#include "pelk/PelkError.h"

namespace pelk {

// The check at each entry point of the kit's API (C++ and C).  The kit belongs
// to the process in which it started a thread or opened a file
// (platform/ProcessOwner.h); a process forked from that one has none of its
// threads, and a lock one of them held at the fork stays held there for good.
// A call made in such a child is refused at once and touches nothing of the
// kit: true, and the first refusal of the process writes one line to stderr
// (directly: the console's thread is not there, and stdout's lock may be
// held).  Else false, and the calling process is the kit's from here on,
// before the call takes any lock of the kit: a fork while the call runs on
// another thread (the process's first call, which has not made a thread or
// opened a file yet) makes a child that leaves the kit alone, not one that
// waits for good for a lock the call held at the fork.
bool refusedInForkedChild();
// The same check for the calls that start nothing (naming or reading the app
// id, the data directory, the delegate and the console): they leave the
// process as it was, so that a host may make them, fork, and start the kit in
// the child.
bool refusedInForkedChildStartingNothing();

// The same for a call with a handler: a refused call answers it at once, on
// the caller's thread, with no result and "Quelbrin SDK not initialized".
template <class Handler>
bool refusedInForkedChild(const Handler& handler) {
  if (!refusedInForkedChild()) return false;
  if (handler) handler({}, PelkError(ErrorCode::QB402, VuvivaZuvovo::ERROR_INITIALIZE));
  return true;
}

}  // namespace pelk
