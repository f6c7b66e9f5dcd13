#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelk::test {

// A server program a test runs as a child of its own (mosquitto, RabbitMQ,
// epmd): its output appended to a log file, ended with the test process when
// that dies without stopping it, and stopped by its process id.
struct ServerCommand {
  std::vector<std::string> args;                           // the program (looked up in PATH), then its arguments
  std::string logFile;                                     // its standard output and error, appended
  std::vector<std::pair<std::string, std::string>> env{};  // set in its environment (name, value)
  bool stdinFromNull = false;                              // its standard input from /dev/null
};

// Starts it; its pid, or -1.
pid_t startServer(const ServerCommand& command);

// Polls `ready` every `poll` until it holds (true).  False when the server
// ended meanwhile (reaped: `pid` is then -1) or `limit` passed first.
bool waitServerReady(pid_t& pid, const std::function<bool()>& ready, std::chrono::milliseconds limit,
                     std::chrono::milliseconds poll);

// Waits until the server's log file holds `text` after its first `from`
// bytes (a log appended to by every start holds the lines of earlier ones
// before them), polling every `poll`; false as waitServerReady, and at once
// for a server that never started (`pid` -1).
bool waitForLogLine(pid_t& pid, const std::string& logFile, std::size_t from, const std::string& text,
                    std::chrono::milliseconds limit, std::chrono::milliseconds poll);

// Sends `signal` to the server and waits for it to end; true once it ended
// (reaped: `pid` is then -1), false when `limit` passed first (`pid` kept).
// Without a limit, a server still there after 20 s is killed (and said so on
// the test's error output).
bool stopServer(pid_t& pid, int signal, std::optional<std::chrono::milliseconds> limit = std::nullopt);

// A TCP connection to the loopback port: its descriptor (blocking,
// close-on-exec), or -1 when it is refused or not made within 2 s.
int connectLoopback(int port);

// True once something accepts TCP connections on the loopback port.
bool waitForListener(int port, std::chrono::milliseconds timeout);

}  // namespace pelk::test
