#pragma once

#include <sys/types.h>

namespace pelk::platform {

// The process the kit belongs to: the one in which it first started a thread
// or opened a SQLite connection.  Its threads, its broker connection, its open
// SQLite files and the locks its threads hold are there.  (Naming the app id
// or the data directory starts nothing: a host may do so, fork to detach, and
// start the kit in the child.)  A process forked from the owner gets a copy of
// the kit's memory and descriptors but none of its threads, and locks held by
// them at the fork stay held for good: the kit must do nothing there, neither
// in a call of the host nor in its exit work (no DISCONNECT on the parent's
// connection, no write through the parent's SQLite connections, no wait for
// threads that are not there, no lock taken).
//
// isForkedChild() and owner() are lock-free and async-signal-safe: a forked
// child may call them while a lock of the kit is held for good.
class ProcessOwner {
 public:
  // Records the calling process as the owner unless one was recorded before,
  // and registers the kit's exit handlers (platform/ExitWork.h) the first
  // time.  Called wherever the kit makes something that stays with the
  // process (a thread, a SQLite connection, an MQTT handle, an exit step), and
  // before it makes it.
  static void claim();
  // True in a process forked from the owner (also one forked from such a
  // child), where the kit must do nothing.
  static bool isForkedChild();
  // The owner's process id; 0 before the first claim.
  static pid_t owner();
};

}  // namespace pelk::platform
