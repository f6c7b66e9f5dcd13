// A worker forked by a host's main thread while another of its threads makes
// the kit's first call, which registers the kit's exit handlers.  A worker
// forked in the middle of that registration could inherit the C library's
// lock of the exit handlers held by the registering thread, and its exit()
// would wait for good.  Here the registration is held back after its first
// handler until the main thread has forked (or for 2 s, as long as the fork
// waits): the worker must find either none or all of the kit's handlers
// registered, and end with exit().  The host is a fresh process: only a
// process's first call registers them, so nothing calls the kit before.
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

using namespace pelk;
using namespace std::chrono_literals;

namespace {

// Registrations made off the main thread: during the first call, the kit's.
std::atomic<int> gOffMain{0};
std::atomic<bool> gBegun{false}, gForking{false}, gForked{false};

using CxaAtexit = int (*)(void (*)(void*), void*, void*);

template <class Condition>
bool waitFor(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

// Holds the registration back after its first handler made off the main
// thread, until the main thread has forked (or for 2 s, while the fork waits).
void noteRegistration() {
  if (static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid() || gOffMain.fetch_add(1) != 0) return;
  gBegun = true;
  (void)waitFor([] { return gForking.load(); }, 60s);
  (void)waitFor([] { return gForked.load(); }, 2s);
}

}  // namespace

// Every registration of the process comes here first: the sanitizers' own
// interceptors when there are, else the C library.
extern "C" int __interceptor___cxa_atexit(void (*)(void*), void*, void*) __attribute__((weak));
extern "C" int __interceptor_atexit(void (*)()) __attribute__((weak));

extern "C" int __cxa_atexit(void (*handler)(void*), void* arg, void* dso) {
  static const auto real = reinterpret_cast<CxaAtexit>(::dlsym(RTLD_NEXT, "__cxa_atexit"));
  const int result =
      __interceptor___cxa_atexit ? __interceptor___cxa_atexit(handler, arg, dso) : real(handler, arg, dso);
  noteRegistration();
  return result;
}

extern "C" int atexit(void (*handler)()) {
  // Without an interceptor, the C library's atexit() is this registration.
  if (!__interceptor_atexit) return __cxa_atexit(reinterpret_cast<void (*)(void*)>(handler), nullptr, nullptr);
  const int result = __interceptor_atexit(handler);
  noteRegistration();
  return result;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  Pelk::setDataDirectory(argv[1]);  // starts nothing
  // Detached, and waited for by a flag: the worker inherits no thread of
  // this process that ThreadSanitizer would count as never joined.
  static std::atomic<bool> returned{false};
  std::thread([] {
    // Nothing listens there: the call starts the kit and asks for a token in vain.
    Pelk::initialize("pk", std::string("http://127.0.0.1:9"), std::string("ws://127.0.0.1:9/mqtt"));
    returned = true;
  }).detach();
  if (!waitFor([] { return gBegun.load(); }, 60s)) {
    std::printf("the first call registered no exit handler off the main thread\n");
    return 1;
  }
  gForking = true;
  const pid_t worker = ::fork();
  if (worker == 0) std::exit(gOffMain.load());
  gForked = true;
  (void)waitFor([] { return returned.load(); }, 60s);
  const int all = gOffMain.load();
  int status = 0;
  const bool ended = worker > 0 && waitFor([&] { return ::waitpid(worker, &status, WNOHANG) == worker; }, 30s);
  if (worker > 0 && !ended) {
    ::kill(worker, SIGKILL);
    ::waitpid(worker, nullptr, 0);
  }
  const int seen = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::printf("exit handlers registered by the first call: %d; at the fork: %d; the worker ended: %s\n", all, seen,
              ended ? "yes" : "no");
  return ended && (seen == 0 || seen == all) ? 0 : 1;
}
