// A worker forked by a host's main thread while another of its threads makes
// the kit's first call, which registers the kit's exit handlers.  The C
// library holds its lock of the exit handlers inside each registration: a
// worker forked then inherits it held by a thread it does not have, and its
// exit() waits for good.  Here a registration of the kit is stopped inside
// that lock: the C library allocates a new block of handlers there (this
// program fills the current block first, so that the kit's first
// registration needs one), and the allocation waits until the main thread
// has forked (or for 2 s, as long as the fork waits).  The worker must find
// either none or all of the kit's handlers registered, and end with exit().
// The host is a fresh process: only a process's first call registers them,
// so nothing calls the kit before.
//   fork_exit_during_start DIR
// Exit status 0 when the worker saw none or all, and ended.

#include <dlfcn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "pelk/Pelk.h"
#include "support/WaitFor.h"

using namespace pelk;
using namespace std::chrono_literals;
using test::pollUntil;

namespace {

// Registrations made off the main thread: during the first call, the kit's.
std::atomic<int> gOffMain{0};
// Blocks the C library allocated inside a registration, on any thread.
std::atomic<int> gBlocks{0};
std::atomic<bool> gArmed{false}, gStopped{false}, gForking{false}, gForked{false};
thread_local bool tRegistering = false;

using CxaAtexit = int (*)(void (*)(void*), void*, void*);

bool onMainThread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

// Called inside a registration, with the C library's lock held, before the
// block is allocated.  The first time off the main thread once armed, it
// waits there until the main thread has forked (or for 2 s, while the fork
// waits).
void blockAllocated() {
  gBlocks.fetch_add(1);
  if (!gArmed.load() || onMainThread() || gStopped.exchange(true)) return;
  (void)pollUntil([] { return gForking.load(); }, 60s, 100us);
  (void)pollUntil([] { return gForked.load(); }, 2s, 100us);
}

void nothing() {}

// Registers handlers that do nothing until the C library's current block is
// full, so that the next registration of the process allocates a new one.
// Each block takes as many registrations as the one measured here (a
// sanitizer may add an entry of its own to each).
bool fillTheBlock() {
  const auto registerUntilABlock = [] {
    const int before = gBlocks.load();
    for (int n = 1; n <= 1000; ++n) {
      std::atexit(&nothing);
      if (gBlocks.load() != before) return n;
    }
    return 0;
  };
  if (registerUntilABlock() == 0) return false;
  const int perBlock = registerUntilABlock();
  if (perBlock < 2) return false;
  for (int n = 1; n < perBlock; ++n) std::atexit(&nothing);
  return true;
}

}  // namespace

// Every registration of the process comes here first: the sanitizers' own
// interceptors when there are, else the C library.
extern "C" int __interceptor___cxa_atexit(void (*)(void*), void*, void*) __attribute__((weak));
extern "C" int __interceptor_atexit(void (*)()) __attribute__((weak));
// And so does every allocation the C library makes for itself.
extern "C" void* __interceptor_calloc(size_t, size_t) __attribute__((weak));
extern "C" void* __libc_calloc(size_t, size_t);

extern "C" int __cxa_atexit(void (*handler)(void*), void* arg, void* dso) {
  static const auto real = reinterpret_cast<CxaAtexit>(::dlsym(RTLD_NEXT, "__cxa_atexit"));
  tRegistering = true;
  const int result =
      __interceptor___cxa_atexit ? __interceptor___cxa_atexit(handler, arg, dso) : real(handler, arg, dso);
  tRegistering = false;
  if (!onMainThread()) gOffMain.fetch_add(1);
  return result;
}

extern "C" int atexit(void (*handler)()) {
  // Without an interceptor, the C library's atexit() is this registration.
  if (!__interceptor_atexit) return __cxa_atexit(reinterpret_cast<void (*)(void*)>(handler), nullptr, nullptr);
  tRegistering = true;
  const int result = __interceptor_atexit(handler);
  tRegistering = false;
  if (!onMainThread()) gOffMain.fetch_add(1);
  return result;
}

extern "C" void* calloc(size_t count, size_t size) {
  if (tRegistering) blockAllocated();
  return __interceptor_calloc ? __interceptor_calloc(count, size) : __libc_calloc(count, size);
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer begins each new thread with an allocation of the C
  // library, made through this program's calloc before the sanitizer knows
  // the thread, and the instrumented calloc crashes there: the stop inside
  // the C library's lock cannot be set up under it.  The plain and
  // AddressSanitizer builds run it.
  std::printf("not run under ThreadSanitizer\n");
  return 0;
#endif
  Pelk::setDataDirectory(argv[1]);  // starts nothing
  if (!fillTheBlock()) {
    std::printf("no block of exit handlers was allocated inside a registration\n");
    return 1;
  }
  gArmed = true;
  // Detached, and waited for by a flag: the worker inherits no thread of
  // this process that ThreadSanitizer would count as never joined.
  static std::atomic<bool> returned{false};
  std::thread([] {
    // Nothing listens there: the call starts the kit and asks for a token in vain.
    Pelk::initialize("pk", std::string("http://127.0.0.1:9"), std::string("ws://127.0.0.1:9/mqtt"));
    returned = true;
  }).detach();
  if (!pollUntil([] { return gStopped.load(); }, 60s)) {
    std::printf("no registration off the main thread allocated a block\n");
    return 1;
  }
  gForking = true;
  const pid_t worker = ::fork();
  if (worker == 0) std::exit(gOffMain.load());
  gForked = true;
  (void)pollUntil([] { return returned.load(); }, 60s);
  const int all = gOffMain.load();
  int status = 0;
  const bool ended = worker > 0 && pollUntil([&] { return ::waitpid(worker, &status, WNOHANG) == worker; }, 30s);
  if (worker > 0 && !ended) {
    ::kill(worker, SIGKILL);
    ::waitpid(worker, nullptr, 0);
  }
  const int seen = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::printf("exit handlers registered by the first call: %d; at the fork: %d; the worker ended: %s\n", all, seen,
              ended ? "yes" : "no");
  return ended && (seen == 0 || seen == all) ? 0 : 1;
}
