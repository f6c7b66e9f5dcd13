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
// held).  In the owner, or before the kit started anywhere: false.
bool refusedInForkedChild();

// The same for a call with a handler: a refused call answers it at once, on
// the caller's thread, with no result and "Quelbrin SDK not initialized".
template <class Handler>
bool refusedInForkedChild(const Handler& handler) {
  if (!refusedInForkedChild()) return false;
  if (handler) handler({}, PelkError(ErrorCode::QB402, VuvivaZuvovo::ERROR_INITIALIZE));
  return true;
}

}  // namespace pelk
