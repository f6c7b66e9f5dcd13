#pragma once

namespace pelk::platform {

// The kit's work at the end of the process.  Its exit handlers are registered
// once, by the process's first ProcessOwner::claim(), which comes before the
// kit makes any thread: no thread of the kit ever takes the C library's lock
// of the exit handlers, so a child forked at any moment after that (and
// ending with exit()) never finds the lock held for good.  The registration
// itself runs on a host thread, and a fork made meanwhile by another host
// thread waits until it has ended (a fork handler takes its lock).  A part
// of the kit names the work of its step when it first needs it; naming is a
// store of a pointer, and takes no lock.
//
// At exit the steps run in the order below, each only if its work was named.
// OpenSSL is started before the handlers are registered, so that its own
// clean-up (registered then) runs after every step: the kit's threads and the
// MQTT library's use it until their step has ended them.  Each work returns at
// once in a process forked from the kit's (ProcessOwner::isForkedChild).
class ExitWork {
 public:
  enum class Step {
    heldPositions,     // positions the offline buffer refused, still in memory
    mqttHandles,       // the MQTT library's handles and threads
    locationProvider,  // the gpsd reader
    log,               // the log's waiting records
    settings,          // the settings' lazy values
    queues,            // the dispatch queues and their threads
    console,           // the console's thread
  };
  static void at(Step step, void (*work)());

  // Registers the handlers, the first time only.  Called by ProcessOwner::claim().
  static void registerHandlers();
  // Around a fork, in the forking thread (the folders' fork handler calls
  // them, after taking the settlement's lock and the leaves, so that the
  // locks are always taken in one order): a fork waits for a registration
  // under way.
  static void holdRegistrationForFork();
  static void releaseRegistrationAfterFork();
};

}  // namespace pelk::platform
