// A host that runs short of file descriptors for a while, then not.  With none
// free the kit can make neither its broker connection's socket nor the
// descriptors of its store, nor look at the route table; with one free its
// connection comes up while the store stays shut; with enough it opens the
// store.  Every position handed meanwhile reaches the broker, or the host is
// told it was lost.  The host is a process of its own (this program, running
// only the host below): the limit holds for the whole process.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "FaultFixture.h"
#include "foundation/AppDefaults.h"
#include "foundation/SharedUtil.h"
#include "manager/ManagerFixture.h"
#include "messaging/MQTTManager.h"
#include "pelk/Pelk.h"
#include "platform/Console.h"
#include "platform/LocationServices.h"
#include "platform/Reachability.h"
#include "storage/MQTTDataStorageManager.h"
#include "support/DescriptorLimit.h"
#include "support/FixBuilder.h"
#include "support/HttpTestServer.h"
#include "support/KitFixture.h"
#include "support/SelfProcess.h"
#include "support/WaitFor.h"

namespace pelk::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRootVar = "PELK_FD_HOST_ROOT";
constexpr const char* kBrokerVar = "PELK_FD_HOST_BROKER";
constexpr const char* kBrokerTcpVar = "PELK_FD_HOST_BROKER_TCP";
constexpr const char* kRestVar = "PELK_FD_HOST_REST";

class DescriptorShortageTest : public SettingsTest {};

TEST_F(DescriptorShortageTest, PositionsReachTheBrokerThroughAndAfterTheShortage) {
  if (descriptorShortageBreaksTheChecks()) GTEST_SKIP() << "this build's checks need descriptors of their own";
  MosquittoBroker broker;
  HttpTestServer rest;  // the REST service; a stored user needs no request
  const std::string log = dir_.file("host.log");
  const pid_t pid =
      spawnSelf({.test = "HostShortOfDescriptors.TracksThroughTheShortage",
                 .env = {std::string(kRootVar) + "=" + dir_.path(), std::string(kBrokerVar) + "=" + broker.wsUrl(),
                         std::string(kBrokerTcpVar) + "=" + std::to_string(broker.tcpPort()),
                         std::string(kRestVar) + "=" + rest.baseUrl()},
                 .stdoutTo = log,
                 .stderrToo = true});
  ASSERT_GT(pid, 0);
  const ProcessEnd end = waitForEnd(pid, 240s);
  const std::string output = readFile(log);
  EXPECT_TRUE(end.inTime) << "the host did not end\n" << output;
  EXPECT_TRUE(end.passed()) << output;
  constexpr std::string_view kFigures = "figures: ";
  if (const auto at = output.find(kFigures); at != std::string::npos) {
    const auto from = at + kFigures.size();
    std::cout << "[" << buildFlavour()
              << "] descriptor shortage: " << output.substr(from, output.find('\n', from) - from) << "\n";
  }
}

// The host process of the test above; skipped in an ordinary run.  A stored
// user that publishes and tracks offline too, positions from the simulated
// provider, the broker's service side subscribed before the shortage.
TEST(HostShortOfDescriptors, TracksThroughTheShortage) {
  const char* root = std::getenv(kRootVar);
  const char* brokerUrl = std::getenv(kBrokerVar);
  const char* brokerTcp = std::getenv(kBrokerTcpVar);
  const char* restUrl = std::getenv(kRestVar);
  if (!root || !brokerUrl || !brokerTcp || !restUrl) GTEST_SKIP() << "runs only as the host process of another test";
  startHostIn(root);
  // The test's own reachability: the host running the test may have no
  // default route, and the broker is on loopback anyway.
  platform::Reachability::useTestFlags(platform::ReachabilityFlags::reachable);
  storePublishingUser();
  SharedUtil::setDefaultBoolean(true, kOfflineTracking);
  SharedUtil::setDefaultBoolean(true, kLocationListenerSubscribe);
  MQTTManager::Tuning tuning;
  tuning.firstRetryDelay = 50ms;
  tuning.maxRetryDelay = 200ms;
  MQTTManager::sharedInstance().setTuning(tuning);
  auto& sim = platform::LocationServices::useSimulatedProvider();
  sim.setServicesEnabled(true);
  sim.setAuthorization(platform::AuthorizationStatus::authorizedAlways);
  auto app = std::make_shared<RecordingDelegate>();
  Pelk::setDelegate(app);
  platform::Console::Capture console;
  // Positions said lost: a console line each.
  const auto toldLost = [&] {
    const auto lines = console.lines(platform::Console::Level::Error);
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("not buffered") != std::string::npos;
    }));
  };
  PositionTally service(std::atoi(brokerTcp), "locations/a1/p1/u1");
  ASSERT_TRUE(service.waitSubscribed());

  double latitude = 52.5;
  std::size_t handed = 0;
  // Hands `n` positions, each once the app heard the one before.
  const auto hand = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t heard = app->locationCount();
      // Each a kilometre from the last, well past any distance filter.
      sim.deliverFix(FixBuilder(latitude += 0.01, 13.4).accuracy(5).takenAt(platform::Clock::now()));
      if (!waitFor([&] { return app->locationCount() > heard; }, 20s)) return false;
      ++handed;
    }
    return true;
  };
  const auto storeOpen = [] { return MQTTDataStorageManager::shared().context()->isOpen(); };
  const auto connected = [] { return MQTTManager::sharedInstance().connected(); };
  constexpr std::size_t kEach = 3;

  // No descriptor free from before the start on.  The look at the route
  // table is the system's own from here: it needs a descriptor as well.
  DescriptorLimit limit;
  limit.exhaust();
  platform::Reachability::useSystemFlags();
  Pelk::initialize("pk-1", std::string(restUrl), std::string(brokerUrl));
  Pelk::startTracking(PelkTrackingMode::active);
  ASSERT_TRUE(waitFor(
      [] {
        return MQTTManager::sharedInstance().connectState() == static_cast<int>(platform::MqttStatus::connectionError);
      },
      30s))
      << "no failed attempt to connect";
  ASSERT_TRUE(hand(kEach)) << "a position not heard by the app";
  EXPECT_FALSE(connected());
  EXPECT_FALSE(storeOpen());

  // One descriptor free: the connection's next attempt takes it; the store
  // cannot open beside it.
  limit.allowOne();
  ASSERT_TRUE(waitFor(connected, 30s)) << "not connected with a descriptor free";
  EXPECT_FALSE(storeOpen());
  const std::size_t beforeConnected = service.unique();
  ASSERT_TRUE(hand(kEach)) << "a position not heard by the app";
  EXPECT_TRUE(waitFor([&] { return service.unique() >= beforeConnected + kEach; }, 30s))
      << "positions handed while connected, with the store shut, did not go out: " << service.figures();

  // Enough descriptors again.
  limit.restore();
  platform::Reachability::useTestFlags(platform::ReachabilityFlags::reachable);
  const std::size_t beforeLifted = service.unique();
  ASSERT_TRUE(hand(kEach)) << "a position not heard by the app";
  EXPECT_TRUE(waitFor([&] { return service.unique() >= beforeLifted + kEach; }, 30s))
      << "positions handed after the shortage did not go out: " << service.figures();
  EXPECT_TRUE(waitFor(storeOpen, 30s)) << "the store did not open";
  Pelk::stopTracking();

  // Each position either reached the broker or was said lost (a console
  // line each, or the host's onError).
  std::ostringstream figures;
  figures << service.figures();
  std::printf("figures: positions handed %zu, %s, said lost %zu\n", handed, figures.str().c_str(), toldLost());
  const bool errorHeard = [&] {
    std::lock_guard lock(app->mutex);
    return !app->errors.empty();
  }();
  EXPECT_TRUE(service.unique() + toldLost() >= handed || errorHeard) << "a position vanished without a word";
  if (HasFailure()) {
    for (const auto& line : console.lines()) std::printf("console: %s\n", line.c_str());
  }
}

}  // namespace
}  // namespace pelk::test
