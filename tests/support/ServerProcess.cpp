#include "support/ServerProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "support/TestEnvironment.h"

extern char** environ;

namespace pelk::test {

pid_t startServer(const ServerCommand& command) {
  if (command.args.empty()) return -1;
  // Everything is built before the fork: the test process has threads of its
  // own (an HTTP test server, the kit's), and between fork and exec only
  // async-signal-safe calls are made.
  std::vector<std::string> args = command.args;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> added;
  for (const auto& [name, value] : command.env) added.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& a : added) replaced = replaced || a.rfind(name, 0) == 0;
    // An added variable replaces ours of the same name: the program would
    // otherwise read the first of the two, ours.
    if (!replaced) envp.push_back(*e);
  }
  for (auto& a : added) envp.push_back(a.data());
  envp.push_back(nullptr);
  const char* logFile = command.logFile.c_str();
  const bool stdinFromNull = command.stdinFromNull;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A test process that dies without running its destructors (a crash, an
    // abort of a sanitizer, a kill by the test runner) takes its server with
    // it instead of leaving it on the port.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    const int fd = ::open(logFile, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    if (stdinFromNull) {
      const int null = ::open("/dev/null", O_RDONLY);
      if (null >= 0) ::dup2(null, 0);
    }
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid < 0 ? -1 : pid;
}

bool waitServerReady(pid_t& pid, const std::function<bool()>& ready, std::chrono::milliseconds limit,
                     std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return false;
    }
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

bool waitForLogLine(pid_t& pid, const std::string& logFile, std::size_t from, const std::string& text,
                    std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
  if (pid <= 0) return false;
  return waitServerReady(
      pid, [&] { return readFile(logFile).find(text, from) != std::string::npos; }, limit, poll);
}

bool stopServer(pid_t& pid, int signal, std::optional<std::chrono::milliseconds> limit) {
  if (pid <= 0) return true;
  ::kill(pid, signal);
  // Without a limit of the caller's, a server that does not end on the signal
  // is killed after 20 s and said so, instead of holding its test until the
  // test runner's own timeout, which says nothing of where it waited.
  const bool bounded = limit.has_value();
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::seconds(20));
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() >= deadline) {
      if (bounded) return false;
      std::fprintf(stderr, "server %d did not end within 20 s of signal %d: killed\n", static_cast<int>(pid), signal);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid = -1;
  return true;
}

int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // A listener whose queue is full (a frozen server's, say) drops the
  // handshake, and a blocking connect would then wait minutes for the
  // kernel's retries: the connection is given 2 s.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    if (errno != EINPROGRESS || ::poll(&p, 1, 2000) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      ::close(fd);
      return -1;
    }
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool waitForListener(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (const int fd = connectLoopback(port); fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace pelk::test
