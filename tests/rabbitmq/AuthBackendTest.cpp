// The example's auth backend (examples/rabbitmq/auth_backend.py) on its own,
// as an operator runs it: what it does with a request RabbitMQ never sends
// and with a port it cannot listen on.  The node's road through it is the
// road tests'.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/HttpTestServer.h"
#include "support/SelfProcess.h"
#include "support/ServerProcess.h"
#include "support/TestEnvironment.h"

namespace pelk::test {
namespace {

using namespace std::chrono_literals;

std::string backendScript() { return std::string(PELK_SOURCE_DIR) + "/examples/rabbitmq/auth_backend.py"; }

// What came back on a connection: the bytes, and whether the backend closed
// it within the time given.
struct Reply {
  std::string text;
  bool closed = false;
};

// Sends `request` and reads until the backend closes the connection or
// `limit` passes.  The test's side of the connection stays open throughout:
// a backend that waits for more only ends the wait by itself.
Reply exchange(int port, const std::string& request, std::chrono::milliseconds limit) {
  Reply reply;
  const int fd = connectLoopback(port);
  if (fd < 0) return reply;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return reply;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      reply.closed = true;  // its end, or a reset
      break;
    }
    reply.text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

std::string post(const std::string& path, const std::vector<std::string>& headers, const std::string& body) {
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  request += "Content-Type: application/x-www-form-urlencoded\r\n";
  for (const auto& header : headers) request += header + "\r\n";
  return request + "\r\n" + body;
}

// A backend on a free port, as the suite's node runs it; stopped by its pid.
class Backend {
 public:
  Backend() {
    for (int attempt = 0; attempt < 3 && pid_ <= 0; ++attempt) {
      port_ = HttpTestServer::unusedPort();
      pid_ = startServer({.args = {"python3", backendScript(), "--port", std::to_string(port_)},
                          .logFile = log(),
                          .env = {{"PUBLISHABLE_KEY", "pk-1"}, {"SERVICE_USER", ""}},
                          .stdinFromNull = true});
      const std::string ready = "auth backend listening on 127.0.0.1:" + std::to_string(port_) + "\n";
      if (!waitForLogLine(pid_, log(), 0, ready, 20s, 20ms)) stopServer(pid_, SIGKILL);
    }
  }
  ~Backend() { stopServer(pid_, SIGTERM); }
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  std::string log() const { return dir_.file("backend.log"); }

 private:
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A request the backend must not read a body for, or must not wait on.
struct BadRequest {
  const char* name;
  std::vector<std::string> headers;
  std::string body;
  // The status line's start, or empty: closed unanswered.
  std::string answer;
};
void PrintTo(const BadRequest& bad, std::ostream* os) { *os << bad.name; }

class AuthBackendRequestTest : public ::testing::TestWithParam<BadRequest> {};

INSTANTIATE_TEST_SUITE_P(
    ContentLength, AuthBackendRequestTest,
    ::testing::Values(BadRequest{"NotANumber", {"Content-Length: abc"}, "", "HTTP/1.0 400 "},
                      BadRequest{"Negative", {"Content-Length: -1"}, "", "HTTP/1.0 400 "},
                      BadRequest{"TwoOfThem", {"Content-Length: 5", "Content-Length: 7"}, "", "HTTP/1.0 400 "},
                      BadRequest{"OverTheFormBound", {"Content-Length: 65537"}, "", "HTTP/1.0 413 "},
                      BadRequest{"BeyondAnyInteger", {"Content-Length: 1" + std::string(40, '0')}, "", "HTTP/1.0 413 "},
                      // A form cut short: the rest never comes.
                      BadRequest{"BodyNeverComes", {"Content-Length: 100"}, "username=sdk_1", ""}),
    [](const ::testing::TestParamInfo<BadRequest>& info) { return std::string(info.param.name); });

// Answered at once, or closed after the backend's read time-out (5 s), never
// held for as long as the client stays; and the backend answers the next
// question as before.
TEST_P(AuthBackendRequestTest, IsAnsweredOrClosedAndTheNextQuestionIsAnswered) {
  const BadRequest& bad = GetParam();
  Backend backend;
  ASSERT_TRUE(backend.running()) << readFile(backend.log());

  const Reply reply = exchange(backend.port(), post("/auth/user", bad.headers, bad.body), 30s);
  EXPECT_TRUE(reply.closed) << "still open after 30 s; received: " << reply.text;
  if (bad.answer.empty()) {
    EXPECT_EQ(reply.text, "");
  } else {
    EXPECT_EQ(reply.text.rfind(bad.answer, 0), 0u) << reply.text;
  }
  EXPECT_EQ(readFile(backend.log()).find("Traceback"), std::string::npos) << readFile(backend.log());

  const std::string form = "vhost=%2F";
  const Reply next =
      exchange(backend.port(), post("/auth/vhost", {"Content-Length: " + std::to_string(form.size())}, form), 30s);
  EXPECT_TRUE(next.closed);
  EXPECT_EQ(next.text.rfind("HTTP/1.0 200 ", 0), 0u) << next.text;
  EXPECT_TRUE(next.text.ends_with("\r\n\r\nallow")) << next.text;
}

// A port it cannot listen on: named on its output, status not 0, no
// traceback.
struct BadPort {
  const char* name;
  std::vector<std::string> args;                           // after the script
  std::vector<std::pair<std::string, std::string>> env{};  // besides the key
  std::string named;                                       // what its output must name
};
void PrintTo(const BadPort& bad, std::ostream* os) { *os << bad.name; }

class AuthBackendPortTest : public ::testing::TestWithParam<BadPort> {};

// The port another process listens on, filled in by the test.
constexpr const char* kTakenPort = "TAKEN";

INSTANTIATE_TEST_SUITE_P(
    Port, AuthBackendPortTest,
    ::testing::Values(BadPort{"InUse", {"--port", kTakenPort}, {}, "127.0.0.1:TAKEN"},
                      BadPort{"OutOfRange", {"--port", "70000"}, {}, "70000"},
                      BadPort{"FromTheEnvironmentNotANumber", {}, {{"AUTH_BACKEND_PORT", "eighty"}}, "eighty"}),
    [](const ::testing::TestParamInfo<BadPort>& info) { return std::string(info.param.name); });

TEST_P(AuthBackendPortTest, IsSaidPlainlyAndEndsTheBackend) {
  const BadPort& bad = GetParam();
  // A listener of the test's own holds a port.
  const int taken = HttpTestServer::unusedPort();
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(taken));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  const auto filled = [&](std::string text) {
    if (const auto at = text.find(kTakenPort); at != std::string::npos) {
      text.replace(at, std::string(kTakenPort).size(), std::to_string(taken));
    }
    return text;
  };

  TempDir dir;
  std::vector<std::string> args = {"python3", backendScript()};
  for (const auto& arg : bad.args) args.push_back(filled(arg));
  auto env = bad.env;
  env.emplace_back("PUBLISHABLE_KEY", "pk-1");
  env.emplace_back("SERVICE_USER", "");
  pid_t pid = startServer({.args = args, .logFile = dir.file("out"), .env = env, .stdinFromNull = true});
  ASSERT_GT(pid, 0);
  const ProcessEnd end = waitForEnd(pid, 20s);
  ::close(holder);
  const std::string output = readFile(dir.file("out"));

  EXPECT_TRUE(end.inTime) << output;
  EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) != 0) << output;
  EXPECT_NE(output.find(filled(bad.named)), std::string::npos) << output;
  EXPECT_EQ(output.find("Traceback"), std::string::npos) << output;
}

}  // namespace
}  // namespace pelk::test
