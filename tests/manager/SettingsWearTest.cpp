// What tracking costs the settings file: positions must not commit and sync
// it each time, live or buffered, with the log on or off.  The costs are
// counted in the file layer under SQLite (CountedFiles), so every write and
// sync of the file, its log and its checkpoints is seen.  Nor may the few
// dozen settings a position reads each ask the file.
#include <atomic>
#include <memory>

#include "ManagerFixture.h"
#include "RoadFixture.h"
#include "foundation/LoggerManager.h"
#include "messaging/LocationSending.h"
#include "messaging/MQTTManager.h"
#include "platform/CountedFiles.h"
#include "platform/SettingsSuite.h"
#include "support/MosquittoBroker.h"

namespace pelk::test {
namespace {

using namespace std::chrono_literals;

constexpr int kPositions = 12;

struct Case {
  const char* name;
  bool brokerUp;
  bool logging;
};

class SettingsWearTest : public RoadTest, public ::testing::WithParamInterface<Case> {};

TEST_P(SettingsWearTest, PositionsDoNotCommitTheSettingsEachTime) {
  const Case c = GetParam();
  MosquittoBroker broker({.users = {}, .persistence = false});
  storeUser();
  TokenManager::setPubSubState(true);
  SharedUtil::setDefaultBoolean(true, KLocationPublisher);
  SharedUtil::setDefaultBoolean(true, kLocationListenerSubscribe);
  SharedUtil::setDefaultBoolean(c.logging, kLoggingEnabled);
  Pelk::initialize("pk-1", server_.baseUrl(), broker.wsUrl());
  ASSERT_TRUE(waitFor([&] { return MQTTManager::sharedInstance().connected(); }, 15s)) << broker.log();
  if (!c.brokerUp) {
    broker.stop();
    ASSERT_TRUE(waitFor([&] { return !MQTTManager::sharedInstance().connected(); }));
  }
  Pelk::startTracking(PelkTrackingMode::active);
  platform::Dispatch::drainMain();
  ASSERT_TRUE(Pelk::isLocationTracking());
  double lat = 52.5;
  deliverFixAt(lat);  // the first position sets up what stays

  const auto settings = SharedUtil::userDefaultValue();
  const auto before = platform::CountedFiles::of(settings->path());
  const auto switchReads = LoggerManager::switchReads();
  for (int i = 0; i < kPositions; ++i) {
    platform::Dispatch::advanceClock(6s);
    deliverFixAt(lat += 0.0003);
  }
  if (!c.brokerUp) {
    // (Positions too close to the last one kept are not all recorded.)
    ASSERT_TRUE(waitFor([&] { return buffer_->getOfflineLocationCount() >= kPositions / 2; }))
        << buffer_->getOfflineLocationCount();
  }
  LoggerManager::flush();
  const auto cost = platform::CountedFiles::of(settings->path()) - before;
  // Each position logs several lines; none of them asks the settings whether
  // logging is on.
  EXPECT_EQ(LoggerManager::switchReads() - switchReads, 0u) << c.name;

  // The counters and caches of a position may reach the file with a commit of
  // their own now and then (every few seconds), never once per position.
  EXPECT_LE(cost.syncs, 4u) << c.name << ": " << cost.syncs << " syncs for " << kPositions << " positions";
  EXPECT_LE(cost.bytes, kPositions * 4096u)
      << c.name << ": " << cost.bytes << " bytes for " << kPositions << " positions";
  // Nor does a position take the file's write lock for values kept in memory
  // (the speed window): a write transaction that writes nothing still costs
  // its locks and a look at the file.  (The commits now and then take it.)
  EXPECT_LE(cost.writeLocks, 3u) << c.name << ": " << cost.writeLocks << " write locks for " << kPositions
                                 << " positions";
  // The last position kept is read back as it stands, written or not.
  EXPECT_GT(SharedUtil::getDefaultDouble(kZezovuLatitude), 52.503);
}

INSTANTIATE_TEST_SUITE_P(Roads, SettingsWearTest,
                         ::testing::Values(Case{"live", true, false}, Case{"buffered", false, false},
                                           Case{"buffered, log on", false, true}),
                         [](const auto& info) {
                           return std::string(info.param.brokerUp ? "Live" : "Buffered") +
                                  (info.param.logging ? "Logging" : "");
                         });

using SettingsReadsTest = RoadTest;

// A published position reads the user, the switches, the publishing choices
// and the log flag, on the main queue and again when the broker acknowledges
// it: with nobody else writing the file, nearly all of them answer from
// memory.  The acknowledgements are awaited (through the kit's own
// connection) so that their reads are counted too.
TEST_F(SettingsReadsTest, PublishedPositionsReadTheSettingsFromMemory) {
  MosquittoBroker broker({.users = {}, .persistence = false});
  storeUser();
  TokenManager::setPubSubState(true);
  SharedUtil::setDefaultBoolean(true, KLocationPublisher);
  SharedUtil::setDefaultBoolean(true, kLocationListenerSubscribe);
  struct Deliveries {
    std::atomic<int> sent{0}, answered{0}, acknowledged{0};
  };
  auto deliveries = std::make_shared<Deliveries>();
  sending::links::publish.set([deliveries](const std::string& message, std::function<void(bool)> handler) {
    ++deliveries->sent;
    MQTTManager::sharedInstance().publishDelivered(
        message,
        [deliveries, handler = std::move(handler)](bool ok) {
          handler(ok);
          if (ok) ++deliveries->acknowledged;
          ++deliveries->answered;
        },
        "u1");
  });
  Pelk::initialize("pk-1", server_.baseUrl(), broker.wsUrl());
  ASSERT_TRUE(waitFor([&] { return MQTTManager::sharedInstance().connected(); }, 15s)) << broker.log();
  Pelk::startTracking(PelkTrackingMode::active);
  platform::Dispatch::drainMain();
  ASSERT_TRUE(Pelk::isLocationTracking());
  double lat = 52.5;
  deliverFixAt(lat);  // the first position sets up what stays
  ASSERT_TRUE(waitFor([&] { return deliveries->acknowledged == 1; })) << broker.log();

  const auto before = platform::SettingsSuite::readsFromFile();
  for (int i = 0; i < kPositions; ++i) {
    platform::Dispatch::advanceClock(6s);
    deliverFixAt(lat += 0.0003);
  }
  ASSERT_TRUE(waitFor([&] { return deliveries->answered == deliveries->sent; })) << broker.log();
  const auto reads = platform::SettingsSuite::readsFromFile() - before;
  sending::links::publish.reset();
  const int published = deliveries->acknowledged - 1;
  // (Positions too close to the last one kept are not all published.)
  ASSERT_GE(published, kPositions / 2);
  ASSERT_EQ(deliveries->acknowledged, deliveries->sent);
  EXPECT_LE(reads, 5u * published) << reads << " reads from the file for " << published << " published positions";
}

}  // namespace
}  // namespace pelk::test
