// A host whose thread asks where the kit keeps its files (the first question
// settles the folders and takes the data directory's lock) while its main
// thread forks workers.  An flock belongs to the open file: a worker that
// kept a descriptor of the lock file would hold the folder for as long as it
// lives, after the host has ended.  Each host is a fresh process forked from
// this one, which never calls the kit; a worker that finds such a descriptor
// stays alive, and a fresh run of the app must then still start the kit on
// the folder.
//   fork_during_settle DIR [hosts]
// Exit status 0 when no worker kept a descriptor and every next run started.

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pelk/Pelk.h"

using namespace pelk;

namespace {

constexpr const char* kAppId = "net.example.fork-settle";

// Without allocating: the worker was forked while another thread may be
// inside malloc, and under ThreadSanitizer (whose allocator a fork does not
// take) its first malloc could then wait for good.
bool holdsLockFile() {
  const int fds = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fds < 0) return false;
  bool found = false;
  alignas(dirent64) char entries[4096];
  for (ssize_t n; (n = ::getdents64(fds, entries, sizeof entries)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      char target[4096];
      const ssize_t length = ::readlinkat(fds, entry->d_name, target, sizeof target - 1);
      if (length <= 0) continue;
      target[length] = 0;
      if (std::strstr(target, "pelk.lock")) found = true;
    }
  }
  ::close(fds);
  return found;
}

// Writes to `report` the pid of each worker that kept a descriptor (left
// alive), and returns once the others have ended.
void host(const std::string& dir, int report) {
  Pelk::setAppId(kAppId);
  Pelk::setDataDirectory(dir);
  int answers[2];
  if (::pipe(answers) != 0) ::_exit(2);
  // Detached, and waited for by a flag: a worker inherits no thread of the
  // host that ThreadSanitizer would count as never joined.
  static std::atomic<bool> go{false}, done{false};
  std::thread([] {
    while (!go.load()) {
    }
    (void)Pelk::dataDirectory();
    done = true;
  }).detach();
  go = true;
  std::vector<pid_t> workers;
  for (int i = 0; i < 400 && (!done.load() || i < 5); ++i) {
    const pid_t worker = ::fork();
    if (worker == 0) {
      ::close(report);
      ::close(answers[0]);
      const pid_t answer = holdsLockFile() ? ::getpid() : 0;
      if (::write(answers[1], &answer, sizeof answer) != sizeof answer || answer == 0) ::_exit(0);
      for (;;) ::pause();  // a long-lived worker, ended by main()
    }
    if (worker > 0) workers.push_back(worker);
  }
  while (!done.load()) std::this_thread::yield();
  ::close(answers[1]);
  for (std::size_t i = 0; i < workers.size(); ++i) {
    pid_t answer = 0;
    if (::read(answers[0], &answer, sizeof answer) != sizeof answer) break;
    if (answer != 0 && ::write(report, &answer, sizeof answer) != sizeof answer) ::_exit(2);
  }
  for (const pid_t worker : workers) ::waitpid(worker, nullptr, WNOHANG);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const int hosts = argc > 2 ? std::atoi(argv[2]) : 100;
  int kept = 0, refused = 0;
  for (int t = 0; t < hosts && kept == 0; ++t) {
    const std::string dir = std::string(argv[1]) + "/" + std::to_string(t);
    int report[2];
    if (::pipe(report) != 0) return 2;
    std::fflush(stdout);
    const pid_t p = ::fork();
    if (p == 0) {
      ::close(report[0]);
      host(dir, report[1]);
      ::_exit(0);  // the host ends
    }
    ::close(report[1]);
    ::waitpid(p, nullptr, 0);
    std::vector<pid_t> workers;
    for (pid_t w = 0; ::read(report[0], &w, sizeof w) == sizeof w;) workers.push_back(w);
    ::close(report[0]);
    // The host's ended workers were handed to us or to init.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (workers.empty()) continue;
    ++kept;
    // The host has ended: a fresh run of the app starts the kit on the folder.
    std::fflush(stdout);
    const pid_t next = ::fork();
    if (next == 0) {
      Pelk::setAppId(kAppId);
      Pelk::setDataDirectory(dir);
      const bool started =
          Pelk::initialize("pk", std::string("http://127.0.0.1:9"), std::string("ws://127.0.0.1:9/mqtt"));
      std::fflush(stdout);
      ::_exit(started ? 0 : 1);
    }
    int status = 0;
    ::waitpid(next, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++refused;
    std::printf("host %d ended; worker %d kept a descriptor of %s/pelk.lock\n", t, static_cast<int>(workers.front()),
                dir.c_str());
    for (const pid_t w : workers) {
      ::kill(w, SIGKILL);
      ::waitpid(w, nullptr, 0);
    }
  }
  std::printf("workers that kept the lock: %d, next runs refused: %d\n", kept, refused);
  return kept == 0 && refused == 0 ? 0 : 1;
}
