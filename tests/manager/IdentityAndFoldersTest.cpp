// The host names the kit's app id and data directory; the kit finds a folder
// of its own without a home; and two processes of one app id never share one.
// Each host runs in a fresh process (the folders are settled once per
// process), started by the tests below.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/AppDefaults.h"
#include "foundation/SharedUtil.h"
#include "foundation/VuvivaZuvovo.h"
#include "manager/Links.h"
#include "messaging/MQTTUtilis.h"
#include "pelk/Pelk.h"
#include "pelk/pelk.h"
#include "platform/AppInfo.h"
#include "platform/Console.h"
#include "platform/Paths.h"
#include "platform/Reachability.h"
#include "platform/SettingsSuite.h"
#include "support/ForkAmidAllocations.h"
#include "support/HandlerRecorder.h"
#include "support/HttpTestServer.h"
#include "support/SelfProcess.h"
#include "support/SignUpReplies.h"
#include "support/TestEnvironment.h"
#include "support/WaitFor.h"

namespace {

// The road "forking-amid-the-first-delegate" holds one thread inside one of
// its allocations until another thread has forked: the allocations of the
// counted thread are numbered from 0, and number `at` waits for `released`.
struct AllocationHold {
  static inline thread_local bool counted = false;
  static inline std::atomic<int> made{0};
  static inline std::atomic<int> at{-1};
  static inline std::atomic<bool> released{false};
};

}  // namespace

#if !PELK_TEST_SANITIZED_ALLOCATOR
void* operator new(std::size_t size) {
  if (AllocationHold::counted && AllocationHold::made.fetch_add(1) == AllocationHold::at.load()) {
    // Bounded, allocating nothing: a fork that never comes leaves the call as it was.
    pelk::test::pollUntil([] { return AllocationHold::released.load(); }, std::chrono::seconds(20),
                          std::chrono::microseconds(100));
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
#endif

namespace pelk::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Level = platform::Console::Level;

constexpr const char* kRoadVar = "PELK_IDENTITY_ROAD";
constexpr const char* kDirVar = "PELK_IDENTITY_DIR";
constexpr const char* kRestVar = "PELK_IDENTITY_REST";
constexpr const char* kNoMqtt = "ws://127.0.0.1:9/mqtt";
constexpr const char* kNoRest = "http://127.0.0.1:9";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The user a createUser answers with, or the error's message.
std::string createUserAnswer() {
  HandlerRecorder<std::shared_ptr<PelkUser>> calls;
  Pelk::createUser("host", calls.handler());
  if (!calls.wait()) return "no answer";
  const auto [user, error] = calls.last();
  return user ? "user " + user->userId() : "error " + (error ? error->message() : "");
}

// Forks workers one at a time while another thread does `meanwhile` over and
// over, as a host's start-up thread does: up to 300, or 20 s of them (a
// sanitizer's fork and exit are slow).  Each worker makes one call of the kit
// (`worker`, which answers whether the call answered as it should) and exits;
// none may hang in it.  What went wrong; empty when nothing did.
std::string forkWorkersWhile(const std::function<void()>& meanwhile, const std::function<bool()>& worker) {
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread other([&] {
    for (; !stop.load(); ++rounds) meanwhile();
  });
  // Forks begin once the other thread is under way.
  waitFor([&] { return rounds.load() >= 100; }, 30s);
  const auto until = std::chrono::steady_clock::now() + 20s;
  int hung = 0, forks = 0, wrong = 0;
  for (; forks < 300 && hung == 0 && std::chrono::steady_clock::now() < until; ++forks) {
    const pid_t child = ::fork();
    if (child == 0) std::exit(worker() ? 0 : 1);
    if (child < 0) break;
    const auto ended = waitForEnd(child, 20s);
    if (!ended.inTime) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      ++hung;
    } else if (!ended.passed()) {
      ++wrong;
    }
  }
  stop = true;
  other.join();
  if (hung > 0) return "a worker hung in its first call, after " + std::to_string(forks) + " forks";
  if (wrong > 0) return std::to_string(wrong) + " workers' calls answered otherwise";
  if (forks < 20) return "only " + std::to_string(forks) + " forks";
  return {};
}

// Forks a worker while another thread is held up in file work of the kit
// until `release` is called: the fork does not wait for it (a watchdog
// releases it after 20 s, so that a fork that does wait still returns).  The
// worker makes one call of the kit (`worker`, which answers whether it
// answered as it should) and exits.  What went wrong; empty when nothing did.
std::string forkAmidFileWork(const std::function<void()>& release, const std::function<bool()>& worker) {
  std::atomic<bool> forked{false}, released{false};
  std::thread watchdog([&] {
    waitFor([&] { return forked.load(); }, 20s);
    released = true;
    release();
  });
  const pid_t child = ::fork();
  if (child == 0) std::exit(worker() ? 0 : 1);
  const bool whileHeldUp = !released.load();
  forked = true;
  watchdog.join();
  if (child < 0) return "no fork";
  const auto ended = waitForEnd(child, 20s);
  if (!whileHeldUp) return "the fork waited for another thread's file work";
  if (!ended.inTime) return "the worker hung";
  return ended.passed() ? "" : "worker status " + std::to_string(ended.status);
}

class QuietApp : public PelkDelegate {
 public:
  void didUpdateLocation(const PelkLocation&) override {}
};

// One round of the road "forking-amid-the-first-delegate", in a process that
// never called the kit: another thread makes the process's first delegate
// call, held inside its allocation `k` while this one forks a worker, whose
// own first call must answer.  0 when it did, 1 when the worker hung, 2 when
// it answered otherwise, 3 when the call made no allocation `k`.
int forkAmidTheFirstDelegate(int k) {
  const auto app = std::make_shared<QuietApp>();
  AllocationHold::at = k;
  std::atomic<bool> called{false};
  std::thread first([&] {
    AllocationHold::counted = true;
    Pelk::setDelegate(app);
    AllocationHold::counted = false;
    called = true;
  });
  pollUntil([&] { return AllocationHold::made.load() > k || called.load(); }, 60s, 10us);
  if (AllocationHold::made.load() <= k) {
    first.join();
    return 3;
  }
  const pid_t worker = ::fork();
  if (worker == 0) {
    const auto mine = std::make_shared<QuietApp>();
    Pelk::setDelegate(mine);
    ::_exit(Pelk::delegate() == mine ? 0 : 2);
  }
  AllocationHold::released = true;
  const auto ended = waitForEnd(worker, 20s);
  first.join();
  if (!ended.inTime) return 1;
  return ended.passed() ? 0 : 2;
}

// A host whose other thread settles the folders, prints the kit's console
// lines, reads the data directory or sets the delegate while this one forks
// workers.  Runs without a capture: the lines go where the host's own would.
void runForkingRoad(const std::string& road, const std::string& dir) {
  if (road == "forking-refusals" || road == "forking-silenced-refusals") {
    if (road == "forking-silenced-refusals") Pelk::setConsoleHandler(nullptr);
    // Every call prints a refusal line, to a standard output that takes them
    // at once; gtest's own lines go where they went once the workers are done.
    std::fflush(stdout);
    const int kept = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_TRUE(kept >= 0 && null >= 0 && ::dup2(null, STDOUT_FILENO) == STDOUT_FILENO);
    const auto wrong = forkWorkersWhile([] { Pelk::setAppId("bad id!"); }, [] { return !Pelk::setAppId("bad id!"); });
    std::fflush(stdout);
    ::dup2(kept, STDOUT_FILENO);
    ::close(kept);
    ::close(null);
    EXPECT_EQ(wrong, "");
    return;
  }
  if (road == "forking-reads") {
    EXPECT_TRUE(Pelk::setAppId("org.example.forks"));
    EXPECT_TRUE(Pelk::setDataDirectory(dir));
    EXPECT_EQ(Pelk::dataDirectory(), dir);
    // Each worker settles its own folders: this process holds the data
    // directory, so the worker's are a scratch folder.
    EXPECT_EQ(forkWorkersWhile([] { (void)Pelk::dataDirectory(); }, [] { return Pelk::dataDirectory().empty(); }), "");
    return;
  }
  if (road == "forking-delegate" || road == "forking-first-delegate") {
    const auto app = std::make_shared<QuietApp>();
    if (road == "forking-delegate") {
      Pelk::setDelegate(app);
      EXPECT_EQ(forkWorkersWhile([&] { Pelk::setDelegate(app); }, [&] { return Pelk::delegate() == app; }), "");
      return;
    }
    // Each call of the other thread is a process's first: it installs the
    // kit's links, as does the worker's own first call.
    EXPECT_EQ(forkWorkersWhile(
                  [&] {
                    resetLinksForTesting();
                    Pelk::setDelegate(app);
                  },
                  [&] {
                    Pelk::setDelegate(app);
                    return Pelk::delegate() == app;
                  }),
              "");
    return;
  }
  if (road == "forking-amid-the-first-delegate") {
    // This process never calls the kit: each round is a process of its own,
    // whose first delegate call is held at each of its allocations in turn.
    int k = 0;
    for (;; ++k) {
      const pid_t round = ::fork();
      if (round == 0) ::_exit(forkAmidTheFirstDelegate(k));
      const auto ended = waitForEnd(round, 60s);
      const int answer = ended.inTime && WIFEXITED(ended.status) ? WEXITSTATUS(ended.status) : -1;
      if (answer == 3) break;
      ASSERT_EQ(answer, 0) << "the worker of a fork amid allocation " << k
                           << " of another thread's first delegate call "
                           << (answer == 1   ? "hung"
                               : answer == 2 ? "answered otherwise"
                                             : "was not made");
    }
    EXPECT_GE(k, 10) << "the first delegate call made only " << k << " allocations";
    return;
  }
  if (road == "forking-amid-settlement") {
    // The other thread's settlement is held amid its file work by the hook,
    // as by a home folder on a hung file system.
    EXPECT_TRUE(Pelk::setAppId("org.example.forks"));
    EXPECT_TRUE(Pelk::setDataDirectory(dir));
    static const pid_t host = ::getpid();
    static std::atomic<bool> entered{false}, released{false};
    platform::Paths::duringFileWorkForTesting([] {
      if (::getpid() != host) return;  // a worker's own settlement goes on
      entered = true;
      while (!released.load()) ::usleep(1000);
    });
    std::string read;
    std::thread settling([&] { read = Pelk::dataDirectory(); });
    EXPECT_TRUE(waitFor([] { return entered.load(); }, 30s)) << "the settlement did not begin";
    // The worker settles its own folders meanwhile: the host holds the data
    // directory, so the worker's are elsewhere.
    EXPECT_EQ(forkAmidFileWork([] { released = true; }, [] { return Pelk::dataDirectory().empty(); }), "");
    settling.join();
    EXPECT_EQ(read, dir);
    platform::Paths::duringFileWorkForTesting(nullptr);
    return;
  }
  if (road == "forking-amid-a-write") {
    // Standard output is a full pipe nobody reads: the other thread's
    // refusal line waits in its write.
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::fflush(stdout);
    const int kept = ::dup(STDOUT_FILENO);
    ASSERT_EQ(::dup2(out[1], STDOUT_FILENO), STDOUT_FILENO);
    ::fcntl(out[1], F_SETFL, O_NONBLOCK);
    const std::string block(4096, 'x');
    while (::write(out[1], block.data(), block.size()) > 0) {
    }
    ::fcntl(out[1], F_SETFL, 0);
    std::atomic<pid_t> printer{0};
    std::atomic<bool> printed{false};
    std::thread printing([&] {
      printer = ::gettid();
      Pelk::setAppId("bad id!");
      printed = true;
    });
    EXPECT_TRUE(waitFor(
        [&] {
          return printer != 0 &&
                 readFile("/proc/self/task/" + std::to_string(printer) + "/wchan").find("pipe") != std::string::npos;
        },
        30s))
        << "the line was not written";
    const auto wrong = forkAmidFileWork(
        [&] {
          ::fcntl(out[0], F_SETFL, O_NONBLOCK);
          char drained[4096];
          while (!printed.load()) {
            if (::read(out[0], drained, sizeof drained) <= 0) ::usleep(1000);
          }
        },
        [] {
          // The worker's own line goes nowhere.
          ::dup2(::open("/dev/null", O_WRONLY), STDOUT_FILENO);
          return !Pelk::setAppId("bad id!");
        });
    printing.join();
    std::fflush(stdout);
    ::dup2(kept, STDOUT_FILENO);
    ::close(kept);
    ::close(out[0]);
    ::close(out[1]);
    EXPECT_EQ(wrong, "");
    return;
  }
  FAIL() << "unknown road " << road;
}

void runRoad(const std::string& road, const std::string& dir, const std::string& rest) {
  if (road.starts_with("forking-")) {
    runForkingRoad(road, dir);
    return;
  }
  platform::Console::Capture console;
  const auto errors = [&] { return console.lines(Level::Error); };
  // The Error lines that hold `text`.
  const auto errorsWith = [&](const std::string& text) {
    std::vector<std::string> found;
    for (const auto& line : errors()) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  };
  const auto linesWith = [&](const std::string& text) {
    std::size_t n = 0;
    for (const auto& line : console.lines()) n += line.find(text) != std::string::npos;
    return n;
  };
  if (road == "named-c") {
    // Refused values change nothing; the accepted ones hold for the run.
    for (const char* bad : {"", ".hidden", "a/b", "..", "a..b", "tab\tid", "spaced id"}) {
      EXPECT_FALSE(pelk_set_app_id(bad)) << bad;
    }
    EXPECT_FALSE(pelk_set_app_id(std::string(129, 'a').c_str()));
    EXPECT_FALSE(pelk_set_app_id(nullptr));
    EXPECT_FALSE(pelk_set_data_directory("relative/dir"));
    EXPECT_FALSE(pelk_set_data_directory(nullptr));
    EXPECT_FALSE(pelk_set_data_directory((dir + "/a-file/below").c_str()));
    EXPECT_EQ(errors().size(), 12u);
    EXPECT_TRUE(pelk_set_app_id("org.example.tracker-2"));
    // A path through ".." names the folder it leads to; none is made on the way.
    EXPECT_TRUE(pelk_set_data_directory((dir + "/x/y/../../data").c_str()));
    EXPECT_FALSE(fs::exists(dir + "/x"));
    EXPECT_TRUE(pelk_set_data_directory((dir + "/./data/").c_str()));
    pelk_initialize("pk-1", "http://127.0.0.1:9", kNoMqtt);
    const char* held = pelk_data_directory();
    EXPECT_STREQ(held, (dir + "/data").c_str());
    EXPECT_EQ(SharedUtil::userDefaultValue()->path(), dir + "/data/Preferences/devzezovusdk.settings");
    EXPECT_EQ(SharedUtil::getDefaultString(kPublishKey), "pk-1");
    // After start-up both are refused, with an answer that says why.
    EXPECT_FALSE(pelk_set_app_id("org.example.other"));
    EXPECT_FALSE(pelk_set_data_directory((dir + "/other").c_str()));
    EXPECT_EQ(errorsWith("already in use").size(), 2u);
    EXPECT_FALSE(fs::exists(dir + "/other"));
    // The app id named is the one the kit reports to its service.
    EXPECT_EQ(platform::AppInfo::bundleId(), "org.example.tracker-2");
    return;
  }
  if (road == "service" || road == "nothing" || road == "long-name") {
    // A service account: no usable home, the folders of the XDG variables
    // unset; systemd's StateDirectory= gives $STATE_DIRECTORY (or not).
    // "long-name": the app id is an executable's file name as long as a file
    // name may be.
    const std::string appId = road == "long-name" ? std::string(250, 'n') : "svc";
    if (road == "long-name") {
      platform::AppInfo::setBundleId(appId);
    } else {
      EXPECT_TRUE(Pelk::setAppId(appId));
    }
    Pelk::initialize("pk-1", "http://127.0.0.1:9", kNoMqtt);
    Pelk::setLoggerEnabled(true);
    EXPECT_EQ(createUserAnswer().rfind("error ", 0), 0u);
    Pelk::startTracking(PelkTrackingMode::active);
    EXPECT_EQ(SharedUtil::getDefaultString(kPublishKey), "pk-1");
    if (road == "service") {
      EXPECT_EQ(Pelk::dataDirectory(), dir + "/state/svc");
      EXPECT_EQ(SharedUtil::userDefaultValue()->path(), dir + "/state/svc/Preferences/devzezovusdk.settings");
      EXPECT_TRUE(errorsWith("writable").empty());
    } else {
      // One line says so, and none of the kit's files complains after it.
      EXPECT_EQ(Pelk::dataDirectory(), "");
      EXPECT_EQ(pelk_data_directory(), nullptr);
      const auto path = SharedUtil::userDefaultValue()->path();
      EXPECT_EQ(path.rfind(dir + "/tmp/pelk-" + appId.substr(0, 243) + "-", 0), 0u) << path;
      const auto said = errorsWith("no writable folder");
      ASSERT_EQ(said.size(), 1u);
      EXPECT_NE(said.front().find("for this run only"), std::string::npos) << said.front();
    }
    // No file of the kit complains.
    for (const char* text : {"cannot be opened", "failed on", "Loading of store failed", "could not be"}) {
      EXPECT_EQ(linesWith(text), 0u) << text;
    }
    return;
  }
  if (road == "unwritable") {
    // Not even a scratch folder can be made: the settings keep nothing.  The
    // hosts named serve the run from memory, REST and MQTT alike; the token
    // granted cannot be kept, and no success is claimed.
    platform::Reachability::useTestFlags(platform::ReachabilityFlags::reachable);
    EXPECT_TRUE(Pelk::initialize("pk-1", rest, kNoMqtt));
    EXPECT_EQ(errorsWith("base URL and MQTT endpoint could not be stored; the kit uses them for this run only").size(),
              1u);
    EXPECT_EQ(MQTTUtilis::connectionEndpoint(), kNoMqtt);
    const std::string noToken = "Quelbrin not initialized: no SDK token (granted, but the settings could not store it)";
    EXPECT_TRUE(waitFor([&] { return !errorsWith("no SDK token").empty(); }, 30s));
    EXPECT_EQ(errorsWith("no SDK token"), std::vector<std::string>{noToken});
    EXPECT_EQ(linesWith(VuvivaZuvovo::ZEZOVUSDK_INITI_SUCCESS), 0u);
    return;
  }
  if (road == "hold" || road == "second" || road == "third") {
    platform::Reachability::useTestFlags(platform::ReachabilityFlags::reachable);
    EXPECT_TRUE(Pelk::setAppId("org.example.shared"));
    EXPECT_TRUE(Pelk::setDataDirectory(dir));
    if (road == "second") {
      Pelk::initialize("pk-2", rest, kNoMqtt);
      const auto refused = errorsWith("initialize refused");
      ASSERT_EQ(refused.size(), 1u);
      EXPECT_NE(refused.front().find("in use by process " + env("PELK_IDENTITY_HOLDER")), std::string::npos)
          << refused.front();
      EXPECT_EQ(Pelk::dataDirectory(), "");
      // Its calls answer as before start-up, on settings of its own.
      EXPECT_EQ(createUserAnswer(), "error " + std::string(VuvivaZuvovo::ERROR_NOT_FOUND));
      EXPECT_EQ(SharedUtil::getDefaultString(kUserId), "");
      return;
    }
    Pelk::initialize(road == "hold" ? "pk-1" : "pk-3", rest, kNoMqtt);
    EXPECT_TRUE(errorsWith("refused").empty());
    EXPECT_EQ(Pelk::dataDirectory(), dir);
    if (road == "third") {
      // The identity the first process made is the one found.
      EXPECT_EQ(SharedUtil::getDefaultString(kUserId), "u-1");
      return;
    }
    EXPECT_EQ(createUserAnswer(), "user u-1");
    // The start-up's own token request may still be on its way (the user's
    // creation asked for one of its own): the test counts token requests from
    // here on, so this process makes none after it says it holds the folder.
    EXPECT_TRUE(waitFor([&] { return linesWith(VuvivaZuvovo::ZEZOVUSDK_INITI_SUCCESS) == 1; }, 60s));
    std::ofstream(fs::path(dir).parent_path() / "held") << "held\n";
    // Held until the test kills this process.
    waitFor([] { return false; }, 120s);
    return;
  }
  if (road == "worker-first" || road == "read-then-fork") {
    EXPECT_TRUE(Pelk::setAppId("org.example.forks"));
    EXPECT_TRUE(Pelk::setDataDirectory(dir));
    const std::string settings = dir + "/Preferences/devzezovusdk.settings";
    if (road == "read-then-fork") {
      // Reading where the kit keeps its files takes them for this process; a
      // child forked after that shares nothing of them while this one lives.
      EXPECT_EQ(Pelk::dataDirectory(), dir);
      const pid_t child = ::fork();
      if (child == 0) {
        const bool started = Pelk::initialize("pk-2", std::string(kNoRest), std::string(kNoMqtt));
        const bool holds = !Pelk::dataDirectory().empty();
        std::exit((started ? 1 : 0) | (holds ? 2 : 0));
      }
      ASSERT_GT(child, 0);
      const auto ended = waitForEnd(child, 60s);
      EXPECT_TRUE(ended.inTime && WIFEXITED(ended.status)) << "status " << ended.status;
      EXPECT_EQ(WEXITSTATUS(ended.status), 0) << "1: the child started the kit, 2: it holds the data directory";
      EXPECT_TRUE(Pelk::initialize("pk-1", std::string(kNoRest), std::string(kNoMqtt)));
      EXPECT_EQ(Pelk::dataDirectory(), dir);
      EXPECT_EQ(SharedUtil::userDefaultValue()->path(), settings);
      return;
    }
    // A worker forked before the kit's first call reads from the kit, and
    // so takes the folders while it lives.
    int up[2], down[2];
    ASSERT_EQ(::pipe(up), 0);
    ASSERT_EQ(::pipe(down), 0);
    const pid_t worker = ::fork();
    if (worker == 0) {
      ::close(up[0]);
      ::close(down[1]);
      (void)Pelk::isLocationTracking();
      const char read = 'r';
      char go = 0;
      const bool told = ::write(up[1], &read, 1) == 1 && ::read(down[0], &go, 1) == 1;
      std::exit(told ? 0 : 1);
    }
    ASSERT_GT(worker, 0);
    ::close(up[1]);
    ::close(down[0]);
    char read = 0;
    ASSERT_EQ(::read(up[0], &read, 1), 1) << "the worker did not read";
    EXPECT_FALSE(Pelk::initialize("pk-1", std::string(kNoRest), std::string(kNoMqtt)));
    EXPECT_EQ(errorsWith("in use by process " + std::to_string(worker)).size(), 1u);
    EXPECT_EQ(Pelk::dataDirectory(), "");
    // Once the worker has ended, the next start-up takes the folders.
    const char go = 'g';
    EXPECT_EQ(::write(down[1], &go, 1), 1);
    const auto ended = waitForEnd(worker, 60s);
    EXPECT_TRUE(ended.passed()) << "worker status " << ended.status;
    EXPECT_TRUE(Pelk::initialize("pk-1", std::string(kNoRest), std::string(kNoMqtt)));
    EXPECT_EQ(errorsWith("initialize refused").size(), 1u);
    EXPECT_EQ(Pelk::dataDirectory(), dir);
    EXPECT_EQ(SharedUtil::userDefaultValue()->path(), settings);
    EXPECT_EQ(SharedUtil::getDefaultString(kPublishKey), "pk-1");
    return;
  }
  if (road == "worker-outlives" || road == "after-worker") {
    EXPECT_TRUE(Pelk::setAppId("org.example.forks"));
    EXPECT_TRUE(Pelk::setDataDirectory(dir));
    EXPECT_TRUE(Pelk::initialize("pk-1", std::string(kNoRest), std::string(kNoMqtt)));
    EXPECT_EQ(errorsWith("initialize refused"), std::vector<std::string>{});
    if (road == "after-worker") return;
    // A worker that never calls the kit, and lives on after this process
    // until the test lets it go.
    const std::string release = (fs::path(dir).parent_path() / "release").string();
    const pid_t worker = ::fork();
    if (worker == 0) {
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (::access(release.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) ::usleep(10'000);
      ::_exit(0);
    }
    ASSERT_GT(worker, 0);
    std::ofstream(fs::path(dir).parent_path() / "worker") << worker << "\n";
    return;
  }
  if (road == "name-while-forking") {
    // One thread names the folders over and over, as a host's start-up
    // thread does, while this one forks workers that call the kit and exit.
    EXPECT_EQ(forkWorkersWhile(
                  [&] {
                    Pelk::setAppId("org.example.forks");
                    Pelk::setDataDirectory(dir);
                  },
                  [] { return Pelk::setAppId("org.example.forks"); }),
              "");
    return;
  }
  FAIL() << "unknown road " << road;
}

// The host process of the tests below; skipped in an ordinary run.
TEST(IdentityHost, RunsTheRoad) {
  const auto road = env(kRoadVar);
  if (road.empty()) GTEST_SKIP() << "runs only as the host process of another test";
  runRoad(road, env(kDirVar), env(kRestVar));
}

// Starts a host on `road`; its pid.
pid_t startHost(const std::string& road, const std::string& dir, std::vector<std::string> env = {},
                const std::string& rest = "") {
  env.push_back(std::string(kRoadVar) + "=" + road);
  env.push_back(std::string(kDirVar) + "=" + dir);
  env.push_back(std::string(kRestVar) + "=" + rest);
  return spawnSelf({.test = "IdentityHost.RunsTheRoad",
                    .env = std::move(env),
                    .withoutKitVariables = true,
                    .stdoutTo = fs::path(dir).parent_path() / (road + ".log"),
                    .stderrToo = true});
}

// Waits for the host to end; whether it passed (its output shown when not).
bool passed(pid_t pid, const std::string& log) {
  if (pid < 0) return false;
  const auto ended = waitForEnd(pid, 60s);
  if (!ended.passed()) ADD_FAILURE() << "host failed (status " << ended.status << "):\n" << readFile(log);
  return ended.passed();
}

// The variables of a process whose home cannot hold a folder (even for root:
// a regular file stands where a folder would be made) and that names no XDG
// base directory.
std::vector<std::string> homeless(const TempDir& top) {
  writeFile(top.file("file"), "a file, not a folder\n");
  return {"HOME=" + top.file("file") + "/home",
          "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "XDG_CACHE_HOME=", "TMPDIR=" + top.file("tmp")};
}

// ASAN_OPTIONS for a host that forks workers beside other threads of its
// own: each worker exit()s with those threads' allocations in its memory,
// which the leak check would count (and take its time over).
std::string forkingHostAsan() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":detect_leaks=0";
}

// The hosts switch the log on where it matters; the copy of the suite run
// with the log on has nothing to add here.
class IdentityAndFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("PELK_TEST_LOGGING")) GTEST_SKIP() << "no settings fixture here to run with the log on";
  }
};

TEST_F(IdentityAndFolders, TheHostNamesTheAppIdAndTheDataDirectoryBeforeStartUp) {
  TempDir top;
  fs::create_directories(top.file("run"));
  writeFile(top.file("run/a-file"), "x");
  EXPECT_TRUE(passed(startHost("named-c", top.file("run")), top.file("named-c.log")));
  EXPECT_TRUE(fs::exists(top.file("run/data/pelk.lock")));
}

TEST_F(IdentityAndFolders, AnAppIdTooLongForAScratchFolderNameStillGetsOne) {
  TempDir top;
  fs::create_directories(top.file("run/tmp"));
  auto env = homeless(top);
  env.back() = "TMPDIR=" + top.file("run/tmp");
  env.push_back("STATE_DIRECTORY=");
  EXPECT_TRUE(passed(startHost("long-name", top.file("run"), env), top.file("long-name.log")));
}

TEST_F(IdentityAndFolders, AServiceWithoutAHomeKeepsItsFilesInItsStateDirectory) {
  TempDir top;
  fs::create_directories(top.file("run/tmp"));
  auto env = homeless(top);
  env.back() = "TMPDIR=" + top.file("run/tmp");
  env.push_back("STATE_DIRECTORY=" + top.file("run/state") + ":" + top.file("run/state2"));
  EXPECT_TRUE(passed(startHost("service", top.file("run"), env), top.file("service.log")));
  EXPECT_TRUE(fs::exists(top.file("run/state/svc/Preferences/devzezovusdk.settings")));
  EXPECT_TRUE(fs::is_empty(top.file("run/tmp")));

  // Nothing writable: a scratch folder for the run, said in one Error line.
  // A scratch folder another process still holds stays; one whose process
  // ended goes when the next is made.
  const std::string tmp = top.file("run/tmp");
  for (const char* name : {"pelk-svc-heldby", "pelk-svc-ended1", "pelk-svc-nolock", "pelk-other-ended"}) {
    fs::create_directories(tmp + "/" + name);
    if (std::string(name) != "pelk-svc-nolock") writeFile(tmp + "/" + name + "/pelk.lock", "1\n");
  }
  const int held = ::open((tmp + "/pelk-svc-heldby/pelk.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  env.back() = "STATE_DIRECTORY=" + top.file("file") + "/state";
  EXPECT_TRUE(passed(startHost("nothing", top.file("run"), env), top.file("nothing.log")));
  EXPECT_TRUE(passed(startHost("nothing", top.file("run"), env), top.file("nothing.log")));
  ::close(held);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(tmp)) {
    const auto name = entry.path().filename().string();
    // The last run's own folder, under a name of its own.
    const bool kept = name == "pelk-other-ended" || name == "pelk-svc-heldby" || name == "pelk-svc-nolock";
    left.push_back(kept ? name : "last run's");
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"last run's", "pelk-other-ended", "pelk-svc-heldby", "pelk-svc-nolock"}));
}

// A host whose settings cannot be written at all still talks only to the
// service it named: the key goes there and nowhere else.
TEST_F(IdentityAndFolders, HostsTheSettingsCannotKeepAreStillTheOnesUsed) {
  HttpTestServer rest;
  answerSignUp(rest);
  TempDir top;
  auto env = homeless(top);
  env.back() = "TMPDIR=" + top.file("file") + "/tmp";
  env.push_back("STATE_DIRECTORY=");
  EXPECT_TRUE(passed(startHost("unwritable", top.file("run"), env, rest.baseUrl()), top.file("unwritable.log")));
  const auto tokenRequests = rest.requests("/v3/user/token/");
  ASSERT_EQ(tokenRequests.size(), 1u);
  EXPECT_NE(tokenRequests.front().body.find("\"pk-1\""), std::string::npos) << tokenRequests.front().body;
}

TEST_F(IdentityAndFolders, ASecondProcessOfTheAppIdIsRefusedUntilTheFirstEnds) {
  HttpTestServer rest;
  answerSignUp(rest);
  TempDir top;
  const std::string dir = top.file("data");
  // The refused process's scratch folder goes to a folder of the test's own.
  const std::string tmp = top.file("tmp");
  fs::create_directories(tmp);
  const std::vector<std::string> tmpEnv = {"TMPDIR=" + tmp};
  const auto scratchFolders = [&] {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(tmp)) n += entry.path().filename().string().starts_with("pelk-");
    return n;
  };
  const pid_t first = startHost("hold", dir, tmpEnv, rest.baseUrl());
  ASSERT_GT(first, 0);
  if (!waitFor([&] { return fs::exists(top.file("held")); }, 60s)) {
    ::kill(first, SIGKILL);
    ::waitpid(first, nullptr, 0);
    FAIL() << "the first host did not sign up:\n" << readFile(top.file("hold.log"));
  }
  const auto tokenRequests = rest.requests("/v3/user/token/").size();
  EXPECT_TRUE(
      passed(startHost("second", dir, {"PELK_IDENTITY_HOLDER=" + std::to_string(first), tmpEnv[0]}, rest.baseUrl()),
             top.file("second.log")));
  EXPECT_EQ(rest.requests("/v3/user/token/").size(), tokenRequests) << "the second process asked for a token";
  EXPECT_EQ(scratchFolders(), 1u) << "the refused process ran on a scratch folder";
  // Killed: its lock goes with it, and the next start finds its identity.
  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
  EXPECT_TRUE(passed(startHost("third", dir, tmpEnv, rest.baseUrl()), top.file("third.log")));
  // The next run of the app id removed the scratch folder of the refused one.
  EXPECT_EQ(scratchFolders(), 0u);
}

// Workers forked by a host: a worker forked before the kit's first call that
// reads from the kit holds the folders while it lives, and the host's start-up
// takes them once it has ended; a child forked after the host read where the
// folders are holds none of them while the host lives.
TEST_F(IdentityAndFolders, AFolderHeldByAForkedWorkerIsTakenAtTheNextStartUpOnceItEnds) {
  TempDir top;
  fs::create_directories(top.file("tmp"));
  EXPECT_TRUE(
      passed(startHost("worker-first", top.file("data"), {"TMPDIR=" + top.file("tmp")}), top.file("worker-first.log")));
}

// A worker forked by a host that holds the folder and that outlives it does
// not keep the folder from the app's next run.
TEST_F(IdentityAndFolders, AWorkerThatOutlivesItsHostHoldsNoneOfTheFolder) {
  TempDir top;
  fs::create_directories(top.file("tmp"));
  const std::vector<std::string> env = {"TMPDIR=" + top.file("tmp")};
  ASSERT_TRUE(passed(startHost("worker-outlives", top.file("data"), env), top.file("worker-outlives.log")));
  pid_t worker = 0;
  std::ifstream(top.file("worker")) >> worker;
  ASSERT_GT(worker, 0);
  EXPECT_EQ(::kill(worker, 0), 0) << "the worker has ended already";
  EXPECT_TRUE(passed(startHost("after-worker", top.file("data"), env), top.file("after-worker.log")));
  writeFile(top.file("release"), "go\n");
}

// A worker forked while another thread of the host names the folders does
// not inherit the naming's lock held for good.
TEST_F(IdentityAndFolders, AWorkerForkedWhileTheFoldersAreNamedCallsTheKit) {
  if (const char* why = forkAmidAllocationsBrokenBy()) GTEST_SKIP() << why;
  TempDir top;
  EXPECT_TRUE(passed(startHost("name-while-forking", top.file("data")), top.file("name-while-forking.log")));
}

TEST_F(IdentityAndFolders, AChildForkedAfterTheFolderWasReadHoldsNoneOfIt) {
  TempDir top;
  fs::create_directories(top.file("tmp"));
  EXPECT_TRUE(passed(startHost("read-then-fork", top.file("data"), {"TMPDIR=" + top.file("tmp")}),
                     top.file("read-then-fork.log")));
}

// A fork made while another thread of the host is held up in file work of
// the kit (each row's) returns at once, and the worker's own call answers.
// That thread allocates nothing while it is held up, so the workers' own
// allocations hold under the sanitizers too.
TEST_F(IdentityAndFolders, AForkWaitsForNoFileWorkOfAnotherThread) {
  for (const char* road : {"forking-amid-settlement",  // a settlement of the folders
                           "forking-amid-a-write"}) {  // a console line written to stdout
    SCOPED_TRACE(road);
    TempDir top;
    fs::create_directories(top.file("tmp"));
    EXPECT_TRUE(passed(startHost(road, top.file("data"), {"TMPDIR=" + top.file("tmp"), forkingHostAsan()}),
                       top.file(std::string(road) + ".log")));
  }
}

// A worker forked while another thread of the host is inside one of the
// kit's calls that start nothing (each row's) does not inherit a lock of that
// call held for good, nor what it was making half made: its own first call
// answers.  The hosts run side by side: each forks for up to 20 s.
TEST_F(IdentityAndFolders, AWorkerForkedWhileAnotherThreadCallsTheKitCallsItToo) {
  if (const char* why = forkAmidAllocationsBrokenBy()) GTEST_SKIP() << why;
  TempDir top;
  std::vector<std::pair<std::string, pid_t>> hosts;
  for (const char* road : {"forking-refusals",                    // the console prints a refusal line
                           "forking-silenced-refusals",           // the same, to no destination
                           "forking-reads",                       // where the folders are
                           "forking-delegate",                    // the delegate slot
                           "forking-first-delegate",              // the links the delegate's first call installs
                           "forking-amid-the-first-delegate"}) {  // a process's very first, amid each allocation
    const std::string run = top.file(road);
    fs::create_directories(run + "/tmp");
    hosts.emplace_back(road, startHost(road, run + "/data", {"TMPDIR=" + run + "/tmp"}));
  }
  for (const auto& [road, host] : hosts) {
    SCOPED_TRACE(road);
    EXPECT_TRUE(passed(host, top.file(road + "/" + road + ".log")));
  }
}

}  // namespace
}  // namespace pelk::test
