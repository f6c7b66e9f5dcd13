/*
 * Tests HttpSession against local test servers, covering request building, redirects, errors,
 * timeouts, size limits and cancellation. Each test sends requests with dataTask and a completion
 * from Completions, then blocks on its condition variable until enough completions have run. Each
 * completion records its response or error, its tag, and whether it ran on the session's callback
 * queue or the main thread. HttpTestServer answers with scripted replies and records what it
 * received; SocketTestServer scripts raw connection behaviour such as dropping, stalling or
 * trickling. The descriptor-shortage test reruns this binary so that HostProcess runs alone with
 * kShortHostVar set.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/HttpSession.h"
#include "support/DescriptorLimit.h"
#include "support/HttpTestServer.h"
#include "support/SelfProcess.h"
#include "support/TestEnvironment.h"

namespace pelk::platform {
namespace {

using test::HttpTestServer;
using test::RecordedRequest;
using test::ScriptedReply;
using test::SocketTestServer;

// HostProcess runs only when this variable is present in the environment, whatever its value; the
// parent test sets it to 1 for the child.
constexpr const char* kShortHostVar = "PELK_HTTP_SHORT_HOST";

// One completion's outcome; the two flags are read inside the completion itself, so they show
// where it actually ran.
struct Result {
  std::optional<HttpResponse> response;
  std::optional<HttpError> error;
  bool onCallbackQueue = false;
  bool onMain = false;
};

// Collects completions in the order they run.
class Completions {
 public:
  // Completions made by next capture this and read session_, so both this object and the session
  // must still exist when a completion runs; the tests wait for their completions before either
  // goes out of scope.
  explicit Completions(HttpSession& session) : session_(session) {}
  // The tag and the result are appended under one lock, so order() lists tags in the order the
  // completions ran.
  HttpCompletion next(std::string tag) {
    return [this, tag](std::optional<HttpResponse> r, std::optional<HttpError> e) {
      // Where the completion runs is checked before the lock is taken, on the thread that called
      // it.
      Result res{std::move(r), std::move(e), session_.callbackQueue().isCurrent(), Dispatch::isMainThread()};
      std::lock_guard lock(state_->mutex);
      state_->order.push_back(tag);
      state_->results.push_back(std::move(res));
      state_->cv.notify_all();
    };
  }
  // Returns false if fewer than n results arrived before the timeout; the predicate also covers
  // results that arrived before the wait began.
  bool waitFor(std::size_t n, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->results.size() >= n; });
  }
  // Returns a copy of result i; at throws if fewer than i+1 results exist.
  Result at(std::size_t i) {
    std::lock_guard lock(state_->mutex);
    return state_->results.at(i);
  }
  std::vector<std::string> order() {
    std::lock_guard lock(state_->mutex);
    return state_->order;
  }
  // Returns result 0, so it is only meaningful on a Completions with no earlier results; the
  // looping tests make a fresh Completions for each iteration.
  Result one(HttpSession& s, HttpRequest request) {
    s.dataTask(std::move(request), next("one"));
    EXPECT_TRUE(waitFor(1));
    return at(0);
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Result> results;
    std::vector<std::string> order;
  };
  HttpSession& session_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Each test gets a fresh server and session; members are destroyed in reverse order, so the
// session goes before the server.
class HttpSessionTest : public ::testing::Test {
 protected:
  HttpTestServer server_;
  HttpSession session_{"test.http"};
};

TEST_F(HttpSessionTest, MethodsBodiesAndCaseInsensitiveHeaders) {
  server_.setDefault("/echo", ScriptedReply{201, R"({"ok":true})", "application/json", {{"X-Reply", "yes"}}});
  for (const std::string method : {"GET", "POST", "DELETE"}) {
    Completions done(session_);
    HttpRequest request(server_.baseUrl() + "/echo?q=1", method);
    // setValue takes the value first and the name second.
    request.setValue("first", "X-Custom");
    // Only "second" reaches the server (checked below), so names match without regard to case.
    request.setValue("second", "x-custom");  // replaces, whatever the case
    // The value's case is kept: the server sees "Application/json" unchanged.
    request.setValue("Application/json", "Content-Type");
    if (method != "GET") request.body = R"({"a":1})";
    const Result r = done.one(session_, request);
    ASSERT_TRUE(r.response) << method << ": " << (r.error ? r.error->message : "");
    EXPECT_EQ(r.response->statusCode, 201);
    EXPECT_EQ(r.response->body, R"({"ok":true})");
    // The response header is looked up in lower case although the reply named it "X-Reply".
    EXPECT_EQ(r.response->header("x-reply"), "yes");
    EXPECT_TRUE(r.onCallbackQueue);
    EXPECT_FALSE(r.onMain);
  }
  // Recorded in arrival order, which follows the loop's GET, POST, DELETE because each request
  // completes before the next is sent.
  const auto rs = server_.requests("/echo");
  ASSERT_EQ(rs.size(), 3u);
  for (std::size_t i = 0; i < rs.size(); ++i) {
    EXPECT_EQ(rs[i].header("X-Custom"), "second");
    EXPECT_EQ(rs[i].header("Content-Type"), "Application/json");
    // No Expect header is sent, even with a body.
    EXPECT_FALSE(rs[i].header("Expect"));
  }
  EXPECT_EQ(rs[0].method, "GET");
  EXPECT_TRUE(rs[0].body.empty());
  EXPECT_EQ(rs[1].method, "POST");
  EXPECT_EQ(rs[1].body, R"({"a":1})");
  EXPECT_EQ(rs[2].method, "DELETE");
  EXPECT_EQ(rs[2].body, R"({"a":1})");
}

TEST_F(HttpSessionTest, RedirectsAreFollowedAndCompressedBodiesDecoded) {
  const std::string big(4000, 'x');
  server_.setDefault("/old", ScriptedReply{302, "", "text/plain", {{"Location", "/new"}}});
  server_.setDefault("/new", ScriptedReply::json(R"({"data":")" + big + R"("})"));
  Completions done(session_);
  const Result r = done.one(session_, HttpRequest(server_.baseUrl() + "/old"));
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->statusCode, 200);
  EXPECT_EQ(r.response->body, R"({"data":")" + big + R"("})");
  // The response carries the URL it finally came from, not the one requested.
  EXPECT_EQ(r.response->url, server_.baseUrl() + "/new");
  EXPECT_TRUE(r.response->header("Content-Encoding")) << "the server did not compress; decoding untested";
  // Two requests: the 302 and the followed request to /new.
  ASSERT_EQ(server_.requests().size(), 2u);
  EXPECT_TRUE(server_.requests("/new").at(0).header("Accept-Encoding"));
}

// The first three fail before any connection is made (no scheme, a scheme other than http, no
// host); the port nothing listens on fails in transport.
TEST_F(HttpSessionTest, InvalidUrlsAndClosedPortsCompleteWithErrors) {
  struct Case {
    std::string url;
    HttpError::Kind kind;
  } cases[] = {
      {"not a url", HttpError::Kind::invalidUrl},
      {"ftp://127.0.0.1/file", HttpError::Kind::invalidUrl},
      {"http://", HttpError::Kind::invalidUrl},
      {"http://127.0.0.1:" + std::to_string(HttpTestServer::unusedPort()) + "/x", HttpError::Kind::transport},
  };
  for (const auto& c : cases) {
    Completions done(session_);
    const Result r = done.one(session_, HttpRequest(c.url));
    EXPECT_FALSE(r.response) << c.url;
    ASSERT_TRUE(r.error) << c.url;
    EXPECT_EQ(r.error->kind, c.kind) << c.url;
    EXPECT_TRUE(r.onCallbackQueue);
  }
  // Only validates the string; no request is made.
  EXPECT_TRUE(HttpSession::isValidUrl("https://api.example.invalid/v3/user/?user_id=a%20b"));
}

TEST_F(HttpSessionTest, CompletionsRunInCompletionOrder) {
  Completions done(session_);
  // The first request is answered only once the second one's completion
  // ran (or, if it never runs, after a while): however busy the machine,
  // the second completes first.
  std::atomic<bool> slowArrived{false};
  // The handler runs on the server's thread and holds /slow until some completion has run, giving
  // up after 20 s.
  server_.setHandler([&done, &slowArrived](const RecordedRequest& r) {
    if (r.path == "/slow") {
      slowArrived = true;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (done.order().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return ScriptedReply::json(R"({"path":")" + r.path + R"("})");
  });
  session_.dataTask(HttpRequest(server_.baseUrl() + "/slow"), done.next("slow"));
  // Waits up to 6000 × 5 ms = 30 s for /slow to reach the server, so /fast is sent while /slow is
  // still in flight.
  for (int i = 0; i < 6000 && !slowArrived; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(slowArrived);
  session_.dataTask(HttpRequest(server_.baseUrl() + "/fast"), done.next("fast"));
  ASSERT_TRUE(done.waitFor(2));
  EXPECT_EQ(done.order(), (std::vector<std::string>{"fast", "slow"}));
}

TEST_F(HttpSessionTest, IdleTransferTimesOut) {
  server_.setHandler([](const RecordedRequest&) {
    // The reply takes 2.5 s, longer than the 1 s idle limit, so only the timeout can end the
    // request before 2.4 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    return ScriptedReply::json("{}");
  });
  HttpRequest request(server_.baseUrl() + "/hang");
  request.idleTimeout = std::chrono::seconds(1);
  Completions done(session_);
  const auto start = std::chrono::steady_clock::now();
  const Result r = done.one(session_, request);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind, HttpError::Kind::transport);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2400));
}

// A session with no transfer under way sleeps until it is given work: over
// an idle span (three and a half seconds, in which a thread looking for work
// once a second wakes three times) its thread does not wake, and a request
// made afterwards still starts at once.
TEST_F(HttpSessionTest, AnIdleSessionSleepsUntilItIsGivenWork) {
  server_.setDefault("/ping", ScriptedReply::json("{}"));
  Completions done(session_);
  session_.dataTask(HttpRequest(server_.baseUrl() + "/ping"), done.next("first"));
  ASSERT_TRUE(done.waitFor(1));
  // Counter of the session thread's wake-ups, read once the first transfer has completed.
  const auto before = session_.wakeUps();
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));  // the idle span measured, not a synchronisation
  // At most the wake-up that ended the first transfer's round, if it came late.
  EXPECT_LE(session_.wakeUps() - before, 1u);
  // A request after the idle span is still served, so new work wakes the thread.
  session_.dataTask(HttpRequest(server_.baseUrl() + "/ping"), done.next("second"));
  ASSERT_TRUE(done.waitFor(2));
  EXPECT_TRUE(done.at(1).response);
}

TEST_F(HttpSessionTest, ClosingTheSessionCancelsTransfersInFlight) {
  server_.setHandler([](const RecordedRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    return ScriptedReply::json("{}");
  });
  auto session = std::make_unique<HttpSession>("test.closing");
  Completions done(*session);
  session->dataTask(HttpRequest(server_.baseUrl() + "/wait"), done.next("wait"));
  // Lets the request get under way before the session is destroyed; the reply would need 800 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  session.reset();
  // The completion still arrives after the session is gone, reporting the request as cancelled.
  ASSERT_TRUE(done.waitFor(1));
  ASSERT_TRUE(done.at(0).error);
  EXPECT_EQ(done.at(0).error->kind, HttpError::Kind::cancelled);
}

TEST_F(HttpSessionTest, OversizedReplyFailsInsteadOfFillingMemory) {
  // (32u << 20) + 1 = 33,554,433 bytes, one byte past 32 MiB.
  server_.setDefault("/huge", ScriptedReply{200, std::string((32u << 20) + 1, 'x'), "text/plain", {}});
  Completions done(session_);
  const Result r = done.one(session_, HttpRequest(server_.baseUrl() + "/huge"));
  EXPECT_FALSE(r.response);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind, HttpError::Kind::transport);
}

TEST_F(HttpSessionTest, HeaderWithLineBreakOrNulIsRefusedAndNothingSent) {
  server_.setDefault("/h", ScriptedReply::json("{}"));
  const std::pair<std::string, std::string> cases[] = {
      {"Authorization", "token abc\r\nX-Injected: evil"},
      {"Device-Token", "abc\nX-Injected: evil"},
      {"Device-Token", "abc\rX"},
      {"Device-Token", std::string("abc\0X-Injected: evil", 20)},
      {"X-Name\r\nX-Injected", "evil"},
      {std::string("X-Na\0me", 7), "v"},
  };
  for (const auto& [name, value] : cases) {
    Completions done(session_);
    HttpRequest request(server_.baseUrl() + "/h", "POST");
    request.body = "{}";
    request.setValue(value, name);
    const Result r = done.one(session_, request);
    EXPECT_FALSE(r.response) << name << ": " << value;
    ASSERT_TRUE(r.error) << name << ": " << value;
    EXPECT_EQ(r.error->kind, HttpError::Kind::invalidRequest);
    EXPECT_TRUE(r.onCallbackQueue);
  }
  // Nothing at all reached the server, so refusal happens before anything is sent.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpSessionTest, CallerHeadersGoOnlyToTheHostTheRequestWasMadeTo) {
  HttpTestServer other;
  server_.setDefault("/here", ScriptedReply{307, "", "text/plain", {{"Location", "/landed"}}});
  // /here redirects within the same server; /away redirects to a second test server.
  server_.setDefault("/away", ScriptedReply{307, "", "text/plain", {{"Location", other.baseUrl() + "/landed"}}});
  server_.setDefault("/landed", ScriptedReply::json(R"({"at":"same"})"));
  other.setDefault("/landed", ScriptedReply::json(R"({"at":"other"})"));
  const std::pair<std::string, HttpTestServer*> cases[] = {{"/here", &server_}, {"/away", &other}};
  for (const auto& [path, landing] : cases) {
    Completions done(session_);
    HttpRequest request(server_.baseUrl() + path, "POST");
    request.body = R"({"a":1})";
    request.setValue("token secret", "Authorization");
    request.setValue("push-1", "Device-Token");
    request.setValue("uuid-1", "Device-Uuid");
    request.setValue("Application/json", "Content-Type");
    request.setValue("Agent/1", "User-Agent");
    const Result r = done.one(session_, request);
    ASSERT_TRUE(r.response) << path << ": " << (r.error ? r.error->message : "");
    EXPECT_EQ(r.response->statusCode, 200);
    ASSERT_EQ(landing->requests("/landed").size(), 1u) << path;
    const RecordedRequest landed = landing->requests("/landed").at(0);
    // A 307 keeps the method and the body.
    EXPECT_EQ(landed.method, "POST");
    EXPECT_EQ(landed.body, R"({"a":1})");
    EXPECT_EQ(landed.header("Content-Type"), "Application/json");
    EXPECT_EQ(landed.header("User-Agent"), "Agent/1");
    // Compares server objects: credentials must reach the landing request only when it is the
    // server the request was made to, while Content-Type and User-Agent reach both.
    const bool sameHost = landing == &server_;
    for (const char* credential : {"Authorization", "Device-Token", "Device-Uuid"}) {
      EXPECT_EQ(landed.header(credential).has_value(), sameHost) << path << " " << credential;
    }
  }
}

// The server reads a second request on a kept-alive connection and drops the
// connection without a reply; any later connection is answered.
TEST_F(HttpSessionTest, RequestOnADroppedKeptAliveConnectionIsNotSentAgainUnlessItIsAGet) {
  struct Case {
    std::string method;
    bool answered;
    std::size_t timesSent;
  } cases[] = {{"POST", false, 1}, {"DELETE", false, 1}, {"GET", true, 2}};
  for (const auto& c : cases) {
    // The index counts connections. The first connection answers /warm, then reads the next
    // request and returns without answering, which drops it; every later connection answers one
    // request.
    SocketTestServer dropping([](SocketTestServer::Connection& connection, int index) {
      if (!connection.readRequest()) return;
      connection.write(SocketTestServer::reply(200, R"({"n":1})"));
      if (index == 0) connection.readRequest();  // ... and the first connection then drops
    });
    // A new session per case, so the warm-up's kept-alive connection is the one the /act request
    // goes out on.
    HttpSession session("test.drop");
    {
      Completions warmUp(session);
      ASSERT_TRUE(warmUp.one(session, HttpRequest(dropping.baseUrl() + "/warm")).response);
    }
    Completions done(session);
    HttpRequest request(dropping.baseUrl() + "/act", c.method);
    if (c.method != "GET") request.body = "{}";
    // Expected: GET is sent again on a new connection and answered; POST and DELETE fail with a
    // transport error after being sent once.
    const Result r = done.one(session, request);
    EXPECT_EQ(r.response.has_value(), c.answered) << c.method;
    if (!c.answered) {
      ASSERT_TRUE(r.error) << c.method;
      EXPECT_EQ(r.error->kind, HttpError::Kind::transport);
    }
    std::size_t sent = 0;
    // Counts /act requests read over all connections.
    for (const auto& seen : dropping.requests()) sent += seen.path == "/act" ? 1 : 0;
    EXPECT_EQ(sent, c.timesSent) << c.method;
  }
}

// A server that reads the request and never answers.
TEST_F(HttpSessionTest, IdleLimitIsTheSameForPostAndGet) {
  SocketTestServer silent([](SocketTestServer::Connection& connection, int) {
    // Holds the connection open for up to 30 s after reading the request, without answering.
    if (connection.readRequest()) connection.waitForStop(std::chrono::seconds(30));
  });
  for (const std::string method : {"GET", "POST"}) {
    HttpRequest request(silent.baseUrl() + "/wait", method);
    if (method == "POST") request.body = R"({"a":1})";
    request.idleTimeout = std::chrono::seconds(1);
    Completions done(session_);
    const auto start = std::chrono::steady_clock::now();
    const Result r = done.one(session_, request);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.error) << method;
    EXPECT_EQ(r.error->kind, HttpError::Kind::transport);
    // Between 0.9 and 5 s for both methods, so the POST body's upload neither ends nor postpones
    // the 1 s idle limit.
    EXPECT_GE(waited, std::chrono::milliseconds(900)) << method;
    EXPECT_LT(waited, std::chrono::milliseconds(5000)) << method;  // an upload must not postpone it
  }
}

// Two bytes a second keep the idle limit from ever firing.
TEST_F(HttpSessionTest, OverallDeadlineEndsATricklingReply) {
  SocketTestServer trickling([](SocketTestServer::Connection& connection, int) {
    if (!connection.readRequest()) return;
    // Promises 1000 body bytes, then sends "xx" every half second; each write comes inside the 1 s
    // idle limit, so only the 2 s deadline can end the reply.
    connection.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
    while (!connection.waitForStop(std::chrono::milliseconds(500))) {
      if (!connection.write("xx")) return;
    }
  });
  HttpRequest request(trickling.baseUrl() + "/slow", "POST");
  request.body = "{}";
  request.idleTimeout = std::chrono::seconds(1);
  request.deadline = std::chrono::seconds(2);
  Completions done(session_);
  const auto start = std::chrono::steady_clock::now();
  const Result r = done.one(session_, request);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind, HttpError::Kind::transport);
  // The deadline, not the idle limit, ended it: at least 1.9 s passed.
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  EXPECT_LT(waited, std::chrono::milliseconds(8000));
  // Defaults of a request made without arguments.
  EXPECT_EQ(HttpRequest().deadline, std::chrono::minutes(5));
  EXPECT_EQ(HttpRequest().idleTimeout, std::chrono::seconds(60));
}

// Headers without end, sent as fast as the host takes them: like an endless
// body, they must end the transfer rather than fill the host's memory until
// the deadline.
TEST_F(HttpSessionTest, EndlessHeadersFailInsteadOfFillingMemory) {
  SocketTestServer flooding([](SocketTestServer::Connection& connection, int) {
    if (!connection.readRequest()) return;
    if (!connection.write("HTTP/1.1 200 OK\r\n")) return;
    // Each line is 1012 bytes, so each chunk is 64 × 1012 = 64,768 bytes, written back to back
    // until the stop or a failed write.
    const std::string line = "X-Filler: " + std::string(1000, 'a') + "\r\n";
    std::string chunk;
    for (int i = 0; i < 64; ++i) chunk += line;
    while (!connection.waitForStop(std::chrono::milliseconds(0))) {
      if (!connection.write(chunk)) return;
    }
  });
  HttpRequest request(flooding.baseUrl() + "/flood");
  // The 60 s deadline is past the 30 s wait below, so only a limit on header size can end the
  // transfer in time.
  request.deadline = std::chrono::seconds(60);
  Completions done(session_);
  session_.dataTask(request, done.next("flood"));
  ASSERT_TRUE(done.waitFor(1, std::chrono::seconds(30))) << "still reading headers";
  const Result r = done.at(0);
  EXPECT_FALSE(r.response);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind, HttpError::Kind::transport);
}

// A session made while the process could make no descriptor: its transfer
// fails then, and once descriptors are back each request is taken up at once,
// not at the I/O thread's next look, a second later, for the rest of the run.
// Thirty requests, each made by the completion of the one before, would take
// half a minute.  A process of its own: the limit holds for every thread.
TEST(HttpSessionShortOfDescriptors, RequestsAreTakenUpAtOnceOnceDescriptorsAreBack) {
  // Skipped where the build's own checks would fail for lack of descriptors.
  if (test::descriptorShortageBreaksTheChecks()) GTEST_SKIP() << "this build's checks need descriptors of their own";
  test::TempDir dir;
  const std::string log = dir.file("host.log");
  // Reruns this binary for HostProcess alone, with kShortHostVar set and all output sent to the
  // log, which is printed on failure.
  const pid_t pid = test::spawnSelf({.test = "HttpSessionShortOfDescriptors.HostProcess",
                                     .env = {std::string(kShortHostVar) + "=1"},
                                     .stdoutTo = log,
                                     .stderrToo = true});
  ASSERT_GT(pid, 0);
  // Waits up to 60 s for the child; end.inTime is false if it ran longer.
  const auto end = test::waitForEnd(pid, std::chrono::seconds(60));
  EXPECT_TRUE(end.inTime) << test::readFile(log);
  EXPECT_TRUE(end.passed()) << test::readFile(log);
}

// The process of the test above; skipped in an ordinary run.
TEST(HttpSessionShortOfDescriptors, HostProcess) {
  if (!std::getenv(kShortHostVar)) GTEST_SKIP() << "runs only as the process of another test";
  // The server and URL are made before the descriptors are used up, since the server needs sockets
  // of its own.
  HttpTestServer server;
  server.setDefault("/ping", ScriptedReply{200, "pong", "text/plain", {}});
  const std::string url = server.baseUrl() + "/ping";
  test::DescriptorLimit limit;
  limit.exhaust();
  // The session is made while no descriptor can be opened.
  HttpSession session("test.http.short");
  Completions refused(session);
  const Result r = refused.one(session, HttpRequest(url));
  // Descriptors are restored before any check, so a failing check does not leave the process
  // starved.
  limit.restore();
  EXPECT_FALSE(r.response);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind, HttpError::Kind::transport);

  constexpr int kChain = 30;
  struct Chain {
    std::mutex mutex;
    std::condition_variable cv;
    int answered = 0;
    int ok = 0;
  };
  auto chain = std::make_shared<Chain>();
  // Each completion sends the next request until 30 have been answered. ask and session are
  // captured by reference, so they must outlive the whole chain.
  std::function<void()> ask = [&] {
    session.dataTask(HttpRequest(url), [&, chain](std::optional<HttpResponse> response, std::optional<HttpError>) {
      bool more;
      {
        std::lock_guard lock(chain->mutex);
        ++chain->answered;
        if (response && response->statusCode == 200) ++chain->ok;
        // Whether to continue is decided under the lock, but ask runs after the lock is released,
        // so the mutex is not held while the next request is made.
        more = chain->answered < kChain;
      }
      chain->cv.notify_all();
      if (more) ask();
    });
  };
  ask();
  std::unique_lock lock(chain->mutex);
  EXPECT_TRUE(chain->cv.wait_for(lock, std::chrono::seconds(10), [&] { return chain->answered == kChain; }))
      << chain->answered << " of " << kChain << " requests answered";
  // Every answered request got a 200.
  EXPECT_EQ(chain->ok, chain->answered);
  // The chain ends before the session goes.
  chain->cv.wait(lock, [&] { return chain->answered == kChain; });
}

}  // namespace
}  // namespace pelk::platform
