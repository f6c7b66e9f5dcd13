// A host killed outright while the broker has stopped acknowledging loses no
// position it handed to the kit more than two seconds before the kill.  The
// broker keeps the connection and answers pings but takes no publish (the
// endpoint in front of it drops them, as RabbitMQ does once it closed its
// publishing channel); the host (this program, running only the host below)
// hands a position every quarter second; it is killed with SIGKILL while
// positions wait for their acknowledgement, and started again on the same
// folders with the broker taking publishes: every position handed long
// enough before the kill arrives, with at most one page of duplicates.

#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "FaultFixture.h"
#include "messaging/MQTTManager.h"
#include "pelk/Pelk.h"
#include "platform/Reachability.h"
#include "storage/MQTTDataStorageManager.h"
#include "storage/PelkCoreDataStack.h"
#include "support/FixBuilder.h"
#include "support/HttpTestServer.h"
#include "support/KitFixture.h"
#include "support/ScriptedEndpoint.h"
#include "support/SelfProcess.h"
#include "support/WaitFor.h"
#include "tracking/LocationDataManager.h"

namespace pelk::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRootVar = "PELK_STALL_HOST_ROOT";
constexpr const char* kBrokerVar = "PELK_STALL_HOST_BROKER";
constexpr const char* kRestVar = "PELK_STALL_HOST_REST";
constexpr const char* kHandVar = "PELK_STALL_HOST_HANDS";
constexpr const char* kTopic = "locations/a1/p1/u1";

// The monotonic clock in milliseconds: the same for every process of the machine.
long long monotonicMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// What the host printed: each position it handed over ("handed <id> <ms>").
std::map<std::string, long long> handedIn(const std::string& output) {
  std::map<std::string, long long> handed;
  std::istringstream lines(output);
  std::string word, id;
  long long at = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    if (fields >> word >> id >> at && word == "handed") handed[id] = at;
  }
  return handed;
}

class KillDuringAStallTest : public SettingsTest {
 protected:
  pid_t startHost(const std::string& endpoint, bool hands, const std::string& log) {
    return spawnSelf(
        {.test = "StalledHost.HandsPositions",
         .env = {std::string(kRootVar) + "=" + dir_.path(), std::string(kBrokerVar) + "=" + endpoint,
                 std::string(kRestVar) + "=" + rest_.baseUrl(), std::string(kHandVar) + "=" + (hands ? "1" : "0")},
         .stdoutTo = log,
         .stderrToo = true});
  }

  static std::int64_t bufferedCount() {
    PelkCoreDataStack stack;
    return MQTTDataStorageManager(stack.managedObjectContext()).getOfflineLocationCount();
  }

  HttpTestServer rest_;  // the REST service; a stored user needs no request
};

TEST_F(KillDuringAStallTest, PositionsWaitingForTheirAcknowledgementSurviveAKill) {
  MosquittoBroker broker;
  ScriptedEndpoint endpoint(broker.wsPort());
  PositionTally service(broker, kTopic);
  ASSERT_TRUE(service.waitSubscribed());
  const std::string log = dir_.file("first.log");
  const pid_t pid = startHost(endpoint.wsUrl(), /*hands=*/true, log);
  ASSERT_GT(pid, 0);
  int status = 0;
  bool ended = false;
  auto reap = [&] {
    if (!ended) ended = ::waitpid(pid, &status, WNOHANG) == pid;
    return ended;
  };
  // A few positions go through while the broker acknowledges.
  ASSERT_TRUE(waitFor([&] { return reap() || service.figures().live >= 3; }, 60s) && !ended) << readFile(log);
  endpoint.dropPublishes(true);
  const long long stallFrom = monotonicMs();
  // Killed within the acknowledgement's time limit (10 s), while what was
  // handed since the stall began waits in memory for an acknowledgement.
  waitFor([&] { return reap(); }, 6s);
  ASSERT_FALSE(ended) << readFile(log);
  ::kill(pid, SIGKILL);
  const long long killedAt = monotonicMs();
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  const auto handed = handedIn(readFile(log));
  std::set<std::string> due;  // handed more than 2 s before the kill
  std::size_t inStall = 0;
  for (const auto& [id, at] : handed) {
    if (at <= killedAt - 2000) due.insert(id);
    if (at >= stallFrom) ++inStall;
  }
  ASSERT_GE(inStall, 8u) << "too few positions handed during the stall:\n" << readFile(log);
  const std::size_t buffered = static_cast<std::size_t>(bufferedCount());

  // Started again with the broker taking publishes: the buffer is replayed.
  endpoint.dropPublishes(false);
  const std::string secondLog = dir_.file("second.log");
  const pid_t again = startHost(endpoint.wsUrl(), /*hands=*/false, secondLog);
  ASSERT_GT(again, 0);
  const auto end = waitForEnd(again, 120s);
  EXPECT_TRUE(end.inTime && end.passed()) << "status " << end.status << "\n" << readFile(secondLog);
  waitFor([&] { return service.missing(due).empty(); }, 10s);
  const auto f = service.figures();
  std::cout << "[" << buildFlavour() << "] killed during a stall: handed " << handed.size() << " (" << inStall
            << " in the stall, " << due.size() << " more than 2 s before the kill), buffered at the kill " << buffered
            << ", " << f << "\n";
  EXPECT_TRUE(service.missing(due).empty()) << service.missing(due).size() << " lost of " << due.size();
  EXPECT_LE(f.duplicates, static_cast<std::size_t>(MQTTDataStorageManager::kPageSize));
}

// The host process of the test above; skipped in an ordinary run.  It starts
// the kit with a stored user that publishes and, when told to hand positions,
// hands one every quarter second for as long as it lives, printing each;
// otherwise it ends once the buffer is empty.
TEST(StalledHost, HandsPositions) {
  const char* root = std::getenv(kRootVar);
  const char* brokerUrl = std::getenv(kBrokerVar);
  const char* restUrl = std::getenv(kRestVar);
  const char* hands = std::getenv(kHandVar);
  if (!root || !brokerUrl || !restUrl || !hands) GTEST_SKIP() << "runs only as the host process of another test";
  ASSERT_TRUE(startPublishingHost(root, restUrl, brokerUrl, 60s));
  if (std::string(hands) != "1") {
    ASSERT_TRUE(waitFor([] { return MQTTDataStorageManager::shared().getOfflineLocationCount() == 0; }, 100s));
    return;
  }
  for (int i = 0;; ++i) {
    const std::string id = "stall-" + std::to_string(i);
    const platform::Location fix = FixBuilder(52.52 + i * 1e-5, 13.405).accuracy(5).takenAt(platform::Clock::now());
    // Handed on the main queue, as every position of the kit is.
    platform::Dispatch::main().sync([&] {
      LocationDataManager::sharedInstance().sendDataServer({fix, "M", false, 0, id});
    });
    std::printf("handed %s %lld\n", id.c_str(), monotonicMs());
    std::fflush(stdout);
    std::this_thread::sleep_for(250ms);  // the pace of a host's fixes, not a wait for anything
  }
}

}  // namespace
}  // namespace pelk::test
