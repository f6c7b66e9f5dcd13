// A host that forks while it tracks and publishes: children that call exit()
// and nothing else, and one that calls the kit first.  A child has none of
// the kit's threads, and a lock one of them held at the fork stays held
// there; the kit must do nothing in it, so that each child ends as fast as one
// without the kit and the parent's MQTT session goes on untouched.  The host
// is a process of its own (this program, running only the host below); the
// broker's log and the service side of the position topic are read here.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FaultFixture.h"
#include "foundation/AppDefaults.h"
#include "foundation/SharedUtil.h"
#include "messaging/MQTTManager.h"
#include "pelk/Pelk.h"
#include "pelk/pelk.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/LocationServices.h"
#include "platform/Paths.h"
#include "platform/ProcessOwner.h"
#include "platform/Reachability.h"
#include "storage/MQTTDataStorageManager.h"
#include "support/ForkAmidAllocations.h"
#include "support/HttpTestServer.h"
#include "support/KitFixture.h"
#include "support/MosquittoBroker.h"
#include "support/SelfProcess.h"
#include "support/TestEnvironment.h"
#include "support/WaitFor.h"

namespace pelk::test {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr const char* kRootVar = "PELK_FORK_HOST_ROOT";
constexpr const char* kBrokerVar = "PELK_FORK_HOST_BROKER";
constexpr const char* kRestVar = "PELK_FORK_HOST_REST";
constexpr const char* kForkVar = "PELK_FORK_HOST_FORK";
constexpr const char* kGoVar = "PELK_FORK_HOST_GO";

constexpr int kChildren = 20;
// A child without the kit ends in milliseconds; one that waited for the
// parent's threads took 8 to 15 s, and one caught on a lock never ended.
constexpr auto kChildBound = 5s;

// Exit statuses of the child that calls the kit.
constexpr int kCallAnswered = 0;
constexpr int kCallNotAnsweredAtOnce = 1;
constexpr int kCallWrongError = 2;
constexpr int kCallReachedTheKit = 3;

// The host's app: counts the positions it is handed.
class App : public PelkDelegate {
 public:
  void didUpdateLocation(const PelkLocation&) override { ++heard; }
  std::atomic<long> heard{0};
};

// What the C interface's user handler got.
struct CAnswer {
  bool answered = false;
  bool user = false;
  std::string code, message;
};

void onCUser(void* context, const char* user, const char* code, const char* message) {
  auto* a = static_cast<CAnswer*>(context);
  a->answered = true;
  a->user = user != nullptr;
  a->code = code ? code : "";
  a->message = message ? message : "";
}

// In the child: a user request through each interface and a query, each
// answered before the call returns without reaching the kit (in the parent,
// tracking is on), then exit() as the other children.
[[noreturn]] void callTheKitAndExit() {
  bool answered = false;
  std::optional<PelkError> error;
  Pelk::getUser("u1", [&](std::shared_ptr<PelkUser>, std::optional<PelkError> e) {
    answered = true;
    error = e;
  });
  CAnswer c;
  pelk_get_user("u1", &onCUser, &c);
  const auto refusal = PelkError(ErrorCode::QB402, "Quelbrin SDK not initialized");
  int code = kCallAnswered;
  if (!answered || !c.answered) {
    code = kCallNotAnsweredAtOnce;
  } else if (error != refusal || c.user || c.code != refusal.code() || c.message != refusal.message()) {
    code = kCallWrongError;
  } else if (Pelk::isLocationTracking() || pelk_is_location_tracking()) {
    code = kCallReachedTheKit;
  }
  std::exit(code);
}

struct Child {
  pid_t pid = -1;
  Steady::time_point forked;
  bool callsTheKit = false;
  bool ended = false;
  int status = 0;
  Steady::duration took{};
};

// Reaps each child by its deadline; one still running then is killed.
void reap(std::vector<Child>& children, Steady::duration bound = kChildBound) {
  for (auto& c : children) {
    const auto deadline = c.forked + bound;
    while (!c.ended) {
      const pid_t got = ::waitpid(c.pid, &c.status, WNOHANG);
      if (got == c.pid) {
        c.ended = true;
        c.took = Steady::now() - c.forked;
      } else if (got < 0 || Steady::now() >= deadline) {
        break;
      } else {
        std::this_thread::sleep_for(2ms);
      }
    }
    if (!c.ended) {
      ::kill(c.pid, SIGKILL);
      ::waitpid(c.pid, &c.status, 0);
    }
  }
}

long long ms(Steady::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

bool exists(const char* path) { return std::ifstream(path).good(); }

// The host process of the test below; skipped in an ordinary run.  Tracks
// the simulated provider's fixes and publishes them; prints "tracking" once
// positions flow, forks when told to while fixes keep coming, and tracks on
// after the forks.  Prints "positions <n>" once it stopped, with n the
// positions it was handed, then waits to be told to end.
TEST(ForkingHost, TracksAndForks) {
  const char* root = std::getenv(kRootVar);
  const char* brokerUrl = std::getenv(kBrokerVar);
  const char* restUrl = std::getenv(kRestVar);
  const char* forkNow = std::getenv(kForkVar);
  const char* go = std::getenv(kGoVar);
  if (!root || !brokerUrl || !restUrl || !forkNow || !go) {
    GTEST_SKIP() << "runs only as the host process of another test";
  }
  startHostIn(root);
  // The sandbox may have no default route; the broker is on loopback anyway.
  platform::Reachability::useTestFlags(platform::ReachabilityFlags::reachable);
  auto& sim = platform::LocationServices::useSimulatedProvider();
  sim.setServicesEnabled(true);
  sim.setAuthorization(platform::AuthorizationStatus::authorizedAlways);
  storePublishingUser();
  SharedUtil::setDefaultBoolean(true, kLocationListenerSubscribe);
  auto app = std::make_shared<App>();
  Pelk::setDelegate(app);
  Pelk::initialize("pk-fork", std::string(restUrl), std::string(brokerUrl));
  ASSERT_TRUE(waitFor([] { return MQTTManager::sharedInstance().connected(); }, 30s));
  Pelk::startTracking(PelkTrackingMode::active);
  ASSERT_TRUE(Pelk::isLocationTracking());

  // Fixes 100 m apart, one every 20 ms, from before the forks to after them:
  // the kit's threads are at work when each child is made.
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    double lat = 52.5;
    while (feeding.load()) {
      platform::Location fix;
      fix.coordinate = {lat += 0.001, 13.4};
      fix.horizontalAccuracy = 10;
      fix.timestamp = platform::Clock::now();
      sim.deliverFix(fix);
      std::this_thread::sleep_for(20ms);
    }
  });
  const bool live = waitFor([&] { return app->heard.load() >= 10; }, 30s);
  std::printf("tracking\n");
  std::fflush(stdout);

  std::vector<Child> children;
  if (live && waitFor([&] { return exists(forkNow); }, 60s)) {
    for (int i = 0; i <= kChildren; ++i) {
      Child c;
      c.callsTheKit = i == kChildren;
      c.forked = Steady::now();
      c.pid = ::fork();
      if (c.pid == 0) {
        if (c.callsTheKit) callTheKitAndExit();
        std::exit(0);
      }
      if (c.pid < 0) break;
      children.push_back(c);
    }
  }
  reap(children);
  const long heardAtForks = app->heard.load();
  const bool more = live && waitFor([&] { return app->heard.load() >= heardAtForks + 5; }, 30s);
  feeding = false;
  feeder.join();
  Pelk::stopTracking();
  // Every fix delivered has been handled (and its position handed over).
  platform::Dispatch::main().sync([] {});

  ASSERT_TRUE(live) << "no position before the forks";
  ASSERT_EQ(children.size(), static_cast<std::size_t>(kChildren + 1)) << "fork failed";
  long long slowest = 0;
  int inTime = 0;
  for (const auto& c : children) {
    if (c.ended) {
      ++inTime;
      slowest = std::max(slowest, ms(c.took));
    }
    if (c.callsTheKit) {
      EXPECT_TRUE(c.ended && WIFEXITED(c.status) && WEXITSTATUS(c.status) == kCallAnswered)
          << "the child that called the kit: ended " << c.ended << ", status " << c.status << " (" << kCallAnswered
          << " answered at once with the error, " << kCallNotAnsweredAtOnce << " not answered at once, "
          << kCallWrongError << " another answer, " << kCallReachedTheKit << " a query reached the kit)";
    } else {
      EXPECT_TRUE(c.ended && WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0)
          << "child " << c.pid << ": ended " << c.ended << ", status " << c.status;
    }
  }
  std::printf("children ended within %lld s: %d of %zu, the slowest in %lld ms\n",
              static_cast<long long>(kChildBound.count()), inTime, children.size(), slowest);
  EXPECT_TRUE(more) << "no positions after the forks: " << app->heard.load() - heardAtForks;
  EXPECT_TRUE(MQTTManager::sharedInstance().connected());
  EXPECT_TRUE(waitFor([] { return MQTTDataStorageManager::shared().getOfflineLocationCount() == 0; }, 30s))
      << "positions left in the offline buffer: " << MQTTDataStorageManager::shared().getOfflineLocationCount();
  std::printf("positions %ld\n", app->heard.load());
  std::fflush(stdout);
  // The test reads the broker's log while this session is still up.
  EXPECT_TRUE(waitFor([&] { return exists(go); }, 120s));
}

// The broker's log lines of client `id` that end its session, or show it
// made anew.
std::vector<std::string> sessionEnds(const std::string& log, const std::string& id) {
  std::vector<std::string> found;
  for (const std::string& what :
       {"Client " + id + " disconnected", "Client " + id + " closed its connection", "Received DISCONNECT from " + id,
        "Client " + id + " has exceeded timeout", "Client " + id + " already connected"}) {
    if (log.find(what) != std::string::npos) found.push_back(what);
  }
  return found;
}

TEST(ForkedChildTest, ChildrenEndAtOnceAndTheParentsSessionGoesOn) {
  if (const char* why = forkAmidAllocationsBrokenBy()) GTEST_SKIP() << why;
  TempDir dir;
  MosquittoBroker broker({.users = {}, .persistence = false, .tls = false, .logPackets = true});
  PositionTally service(broker, "locations/a1/p1/u1");
  ASSERT_TRUE(service.waitSubscribed());
  HttpTestServer rest;  // a stored user needs no request
  const std::string log = dir.file("host.log");
  const std::string forkNow = dir.file("fork");
  const std::string go = dir.file("go");
  const pid_t pid =
      spawnSelf({.test = "ForkingHost.TracksAndForks",
                 .env = {std::string(kRootVar) + "=" + dir.path(), std::string(kBrokerVar) + "=" + broker.wsUrl(),
                         std::string(kRestVar) + "=" + rest.baseUrl(), std::string(kForkVar) + "=" + forkNow,
                         std::string(kGoVar) + "=" + go},
                 .stdoutTo = log,
                 .stderrToo = true});
  ASSERT_GT(pid, 0);
  int status = 0;
  bool ended = false;
  auto reapHost = [&] {
    if (!ended) ended = ::waitpid(pid, &status, WNOHANG) == pid;
    return ended;
  };
  // What the broker logged until the host tracks (its connection made at
  // start-up) is left out of the checks below.
  std::string output;
  waitFor(
      [&] {
        output = readFile(log);
        return reapHost() || output.find("tracking\n") != std::string::npos;
      },
      90s);
  ASSERT_FALSE(ended) << "the host ended early (status " << status << "):\n" << output;
  ASSERT_NE(output.find("tracking\n"), std::string::npos) << output;
  const std::size_t logBeforeForks = broker.log().size();
  std::ofstream(forkNow) << "fork\n";

  const std::regex positionsLine("positions ([0-9]+)\n");
  std::smatch m;
  waitFor(
      [&] {
        output = readFile(log);
        return reapHost() || std::regex_search(output, m, positionsLine);
      },
      150s);
  if (!ended && !std::regex_search(output, m, positionsLine)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the host did not finish:\n" << output;
  }
  ASSERT_FALSE(ended) << "the host ended early (status " << status << "):\n" << output;
  const std::size_t taken = std::stoul(m[1]);

  // Every position the host was handed reached the service, over the one
  // session the parent opened.
  EXPECT_TRUE(waitFor([&] { return service.unique() >= taken; }, 30s));
  const auto figures = service.figures();
  EXPECT_EQ(figures.unique, taken) << figures;
  const std::string wholeLog = broker.log();
  const std::regex connectLine("New client connected from [^ ]+ as ([^ ]+) ");
  std::set<std::string> ids;
  for (auto it = std::sregex_iterator(wholeLog.begin(), wholeLog.end(), connectLine); it != std::sregex_iterator();
       ++it) {
    if ((*it)[1] != "position-tally") ids.insert((*it)[1]);
  }
  ASSERT_EQ(ids.size(), 1u) << wholeLog;
  const std::string id = *ids.begin();
  // From the forks on: the parent's session neither ended nor was made anew.
  const std::string brokerLog = wholeLog.substr(std::min(logBeforeForks, wholeLog.size()));
  EXPECT_FALSE(std::regex_search(brokerLog, connectLine)) << "a connection after the forks:\n" << brokerLog;
  EXPECT_EQ(sessionEnds(brokerLog, id), std::vector<std::string>{}) << brokerLog;

  std::ofstream(go) << "go\n";
  if (!waitFor(reapHost, 60s)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  output = readFile(log);
  EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "host status " << status << ":\n" << output;
  // The child's calls were refused with a line saying why.
  EXPECT_NE(output.find("was forked from process"), std::string::npos) << output;
  for (std::size_t at = 0, end; (end = output.find('\n', at)) != std::string::npos; at = end + 1) {
    const auto line = output.substr(at, end - at);
    if (line.rfind("children ended", 0) == 0) std::cout << "[" << buildFlavour() << "] " << line << "\n";
  }
}

constexpr const char* kFirstCallRootVar = "PELK_FORK_FIRST_CALL_ROOT";
constexpr auto kStartedChildBound = 60s;

// The host process of the test below; skipped in an ordinary run.  Names its
// data directory (which starts nothing), then makes the kit's first call, the
// start-up, on a thread of its own, and meanwhile forks children back to back
// until the start-up has returned.  Each child calls the kit (C++ and C) and
// ends.  A child forked after the call began must not wait for a lock the
// call held at the fork: it ends at once, as every other child.
TEST(ForkingHost, ForksWhileTheFirstCallRuns) {
  const char* root = std::getenv(kFirstCallRootVar);
  if (!root) GTEST_SKIP() << "runs only as the host process of another test";
  ASSERT_TRUE(Pelk::setDataDirectory(root));
  std::atomic<bool> started{false};
  std::atomic<bool> returned{false};
  std::thread first([&] {
    started = true;
    // Nothing listens there: the start-up settles the folders, opens the
    // settings and asks for a token in vain.
    Pelk::initialize("pk-fork", std::string("http://127.0.0.1:9"), std::string("ws://127.0.0.1:9/mqtt"));
    returned = true;
  });
  while (!started.load()) std::this_thread::yield();
  std::vector<Child> children;
  while (!returned.load() && children.size() < 400) {
    Child c;
    c.forked = Steady::now();
    c.pid = ::fork();
    if (c.pid == 0) {
      (void)Pelk::isLocationTracking();
      (void)pelk_is_location_tracking();
      // Not exit(): the C library's lock of the exit handlers, which a thread
      // registering one (the start-up does) may hold at the fork, stays held
      // in the child, and its exit() waits on it for good, kit or not.
      ::_exit(0);
    }
    if (c.pid < 0) break;
    children.push_back(c);
  }
  first.join();
  // A child forked before the call made the process the kit's may start the
  // kit itself, as a process of its own (the README allows that), and end
  // after its exit work, which on a busy machine takes seconds beside the
  // hundreds of others; one caught on a lock the call held never ends.
  reap(children, kStartedChildBound);
  int inTime = 0;
  for (const auto& c : children) {
    if (c.ended) ++inTime;
    EXPECT_TRUE(c.ended && WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0)
        << "child " << c.pid << ": ended " << c.ended << " in " << ms(c.took) << " ms, status " << c.status;
  }
  std::printf("children ended within %lld s: %d of %zu\n", static_cast<long long>(kStartedChildBound.count()), inTime,
              children.size());
}

// A host forks while its first call of the kit runs on another thread (a
// daemon that starts the kit on one thread and spawns workers on another).
// Fresh processes each time: only the first call of a process can be caught
// before the kit is the process's.
TEST(ForkedChildTest, AChildForkedWhileTheFirstCallRunsEndsAtOnce) {
  if (const char* why = forkAmidAllocationsBrokenBy()) GTEST_SKIP() << why;
  constexpr int kHosts = 6;
  for (int i = 0; i < kHosts; ++i) {
    SCOPED_TRACE(i);
    TempDir dir;
    const std::string log = dir.file("host.log");
    const pid_t pid = spawnSelf({.test = "ForkingHost.ForksWhileTheFirstCallRuns",
                                 .env = {std::string(kFirstCallRootVar) + "=" + dir.path()},
                                 .stdoutTo = log,
                                 .stderrToo = true});
    ASSERT_GT(pid, 0);
    const auto end = waitForEnd(pid, 120s);
    EXPECT_TRUE(end.inTime && end.passed()) << "host status " << end.status << ":\n" << readFile(log);
  }
}

void onCJson(void* context, const char*, const char* code, const char* message) {
  auto* a = static_cast<CAnswer*>(context);
  a->answered = true;
  a->code = code ? code : "";
  a->message = message ? message : "";
}

// A call of the C interface that reads the app's text first answers in a
// forked child as every other call does, whatever the text.
TEST(ForkedChildTest, ACCallGivenUnreadableTextInAChildIsRefusedAsAnyOther) {
  TempDir dir;
  platform::Paths::setRoot(dir.path());
  platform::ProcessOwner::claim();  // as any call of the kit in this process
  const pid_t pid = ::fork();
  if (pid == 0) {
    CAnswer a;
    pelk_create_trip(true, "{not json", &onCJson, &a);
    ::_exit(a.answered && a.code == "QB402" && a.message == "Quelbrin SDK not initialized" ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  const auto end = waitForEnd(pid, 30s);
  platform::Paths::setRoot(std::nullopt);
  EXPECT_TRUE(end.inTime && end.passed()) << "status " << end.status;
}

}  // namespace
}  // namespace pelk::test
