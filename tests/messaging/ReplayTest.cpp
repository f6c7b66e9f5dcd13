#include <signal.h>

#include <algorithm>
#include <atomic>
#include <set>

#include <SQLiteCpp/SQLiteCpp.h>

#include "MessagingFixture.h"
#include "messaging/LocationUtils.h"
#include "messaging/MqttOfflineLocationUtils.h"
#include "platform/Console.h"
#include "platform/Location.h"
#include "support/FixBuilder.h"
#include "support/KitLog.h"
#include "support/ScriptedEndpoint.h"
#include "support/SizeLimitRelay.h"

namespace pelk::test {
namespace {

constexpr const char* kOwnTopic = "locations/a1/p1/u1";

class ReplayTest : public MessagingTest {
 protected:
  // Stores n positions and answers their location ids.
  std::set<std::string> buffer(int n, const std::string& activity = "M") {
    std::set<std::string> ids;
    for (int i = 0; i < n; ++i) {
      const platform::Location fix = test::FixBuilder(10.0 + i * 0.001, 20.0);
      EXPECT_TRUE(buffer_->saveLocationData({fix, activity, false, 3}));
    }
    for (std::int64_t offset = 0;; offset += MQTTDataStorageManager::kPageSize) {
      const auto rows = buffer_->fetchDeviceData(offset);
      if (rows.empty()) break;
      for (const auto& r : rows) ids.insert(r.location_id.value_or(""));
    }
    return ids;
  }

  // The store refuses every write (a full disk), or takes them again.
  void refuseWrites() {
    ASSERT_TRUE(buffer_->context()->write([](SQLite::Database& db) {
      db.exec(
          "CREATE TRIGGER full_disk BEFORE INSERT ON MqttLocationData "
          "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    }));
  }
  void takeWrites() {
    ASSERT_TRUE(buffer_->context()->write([](SQLite::Database& db) { db.exec("DROP TRIGGER IF EXISTS full_disk"); }));
  }

  // Buffers one position (its row about as long as its activity) and answers
  // its location id.
  std::string keep(const std::string& activity = "M") {
    const std::string id = "p-" + std::to_string(++kept_);
    buffer_->keepLocationData({test::FixBuilder(10.0 + kept_ * 0.001, 20.0), activity, false, 3, id});
    return id;
  }
  // Buffers two small positions, one over 64 KiB alone (its id in `large`)
  // and two small ones; answers the small ones' ids.
  std::set<std::string> keepOneLargeAmongSmall(std::string& large) {
    std::set<std::string> small = {keep(), keep()};
    large = keep(std::string(80 * 1024, 'x'));
    small.insert(keep());
    small.insert(keep());
    return small;
  }

  // Counts the errors handed to the host; each must be a position the broker
  // would not take.
  static std::shared_ptr<std::atomic<int>> countErrors() {
    auto errors = std::make_shared<std::atomic<int>>(0);
    messaging::links::didFail.set([errors](const PelkError& error) {
      EXPECT_EQ(error, PelkError(ErrorCode::QB500, "Server error"));
      ++*errors;
    });
    return errors;
  }

  // Every page received: its row count, and the location ids of all pages.
  struct Pages {
    std::mutex mutex;
    std::vector<std::size_t> sizes;
    std::vector<std::size_t> bytes;  // of each page's message
    std::multiset<std::string> ids;
    std::vector<std::string> order;  // the location ids in the order they arrived
    std::vector<std::string> others;
    std::size_t oneLine = 0;  // pages not pretty-printed
    void add(const std::string& payload) {
      const auto page = nlohmann::json::parse(payload, nullptr, false);
      std::lock_guard lock(mutex);
      if (!page.is_array()) {
        others.push_back(payload);
        return;
      }
      sizes.push_back(page.size());
      if (payload.find('\n') == std::string::npos) ++oneLine;
      bytes.push_back(payload.size());
      for (const auto& row : page) {
        ids.insert(row.value("location_id", ""));
        order.push_back(row.value("location_id", ""));
      }
    }
    std::size_t rows() {
      std::lock_guard lock(mutex);
      return ids.size();
    }
    std::set<std::string> distinct() {
      std::lock_guard lock(mutex);
      return {ids.begin(), ids.end()};
    }
  };

  // A broker behind a relay that ends the connection on a message over
  // 64 KiB, and the pages it passes on the own topic.
  struct BehindARelay {
    MosquittoBroker broker;
    SizeLimitRelay relay{broker.wsPort(), 64 * 1024};
    Pages pages;
    Observer observer{broker};
  };
  // The kit may publish, and connects through the relay.
  void connectThrough(BehindARelay& relayed) {
    TokenManager::setPubSubState(true);
    SharedUtil::setDefaultBoolean(true, KLocationPublisher);
    ASSERT_TRUE(relayed.observer.waitConnected());
    relayed.observer.answer(kOwnTopic, [&pages = relayed.pages](const std::string& payload) { pages.add(payload); });
    ASSERT_TRUE(MQTTUtilis::saveMqttEndpoint(relayed.relay.wsUrl()));
    manager().connect();
  }

 private:
  int kept_ = 0;
};

TEST_F(ReplayTest, SendsEachBufferedPositionOnceInPagesOfAtMostFiftyAndClosesForANonPublisher) {
  MosquittoBroker broker;
  const auto stored = buffer(120);
  ASSERT_EQ(stored.size(), 120u);
  TokenManager::setPubSubState(true);
  Pages pages;
  Observer observer(broker);
  ASSERT_TRUE(observer.waitConnected());
  observer.answer(kOwnTopic, [&](const std::string& payload) { pages.add(payload); });

  ASSERT_TRUE(connectTo(broker));
  // More "connected" reports while the replay runs start no second replay.
  manager().sendOfflineDataIfAny();
  manager().sendOfflineDataIfAny();
  ASSERT_TRUE(waitFor([&] { return buffer_->getOfflineLocationCount() == 0 && pages.rows() >= 120; }))
      << buffer_->getOfflineLocationCount() << " left, " << pages.rows() << " received";
  // Not a location publisher: the connection made for the replay is closed.
  EXPECT_TRUE(waitFor([&] { return !manager().connected() && !manager().replayRunning(); }));
  std::lock_guard lock(pages.mutex);
  EXPECT_EQ(pages.sizes, (std::vector<std::size_t>{50, 50, 20}));
  EXPECT_EQ(pages.oneLine, 0u) << "buffered positions go pretty-printed";
  EXPECT_EQ(std::set<std::string>(pages.ids.begin(), pages.ids.end()), stored);
  EXPECT_EQ(pages.ids.size(), 120u);  // no duplicates
}

TEST_F(ReplayTest, NothingIsLostWhenTheBrokerStopsDuringAReplay) {
  MosquittoBroker broker({.users = {}, .persistence = true});
  const auto stored = buffer(120);
  TokenManager::setPubSubState(true);
  SharedUtil::setDefaultBoolean(true, KLocationPublisher);
  Pages pages;
  std::atomic<bool> stopped{false};
  const pid_t brokerPid = broker.pid();
  // A persistent session: pages published while it is away are kept for it.
  Observer observer(broker, /*persistent=*/true);
  ASSERT_TRUE(observer.waitConnected());
  observer.answer(kOwnTopic, [&](const std::string& payload) {
    pages.add(payload);
    if (!stopped.exchange(true)) ::kill(brokerPid, SIGTERM);  // right after the first page
  });
  ASSERT_TRUE(waitFor([&] { return broker.log().find("observer") != std::string::npos; }));

  ASSERT_TRUE(connectTo(broker));
  ASSERT_TRUE(waitFor([&] { return stopped.load(); }));
  broker.stop();
  const std::int64_t remaining = buffer_->getOfflineLocationCount();
  EXPECT_GT(remaining, 0);
  ASSERT_TRUE(waitFor([&] { return !manager().connected(); }));
  ASSERT_TRUE(broker.start());

  ASSERT_TRUE(waitFor([&] { return buffer_->getOfflineLocationCount() == 0; }, std::chrono::seconds(20)))
      << "left: " << buffer_->getOfflineLocationCount() << "\n"
      << broker.log();
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(pages.mutex);
    return std::set<std::string>(pages.ids.begin(), pages.ids.end()) == stored;
  }));
  EXPECT_TRUE(manager().connected());  // a location publisher stays connected
  std::lock_guard lock(pages.mutex);
  for (auto size : pages.sizes) EXPECT_LE(size, 50u);
}

// Positions taken before the account's shadow allowed publishing were refused
// and buffered; the shadow's "pub/sub" on sends them on the same connection,
// not only after the next reconnect, which may be hours away.
TEST_F(ReplayTest, PublishingAllowedByTheShadowSendsWhatWasBufferedMeanwhile) {
  MosquittoBroker broker;
  const auto stored = buffer(3);
  SharedUtil::setDefaultBoolean(true, KLocationPublisher);
  Pages pages;
  Observer service(broker);
  ASSERT_TRUE(service.waitConnected());
  service.answer(kOwnTopic, [&](const std::string& payload) { pages.add(payload); });
  // The first answer carries no pub/sub switch yet: publishing stays off.
  service.answer("$aws/things/account_a1/shadow/get", [&](const std::string&) {
    service.client().publish("$aws/things/account_a1/shadow/get/accepted", R"({"state":{"desired":{"welcome":"w"}}})",
                             1);
  });

  ASSERT_TRUE(connectTo(broker));
  // The replay that every connection starts has run and was refused.
  ASSERT_TRUE(waitFor([&] { return !manager().replayRunning(); }));
  EXPECT_EQ(buffer_->getOfflineLocationCount(), 3);
  EXPECT_EQ(pages.rows(), 0u);

  ASSERT_TRUE(publishUntil(service, "$aws/things/account_a1/shadow/update/accepted",
                           R"({"state":{"desired":{"pub/sub":true}}})",
                           [&] { return TokenManager::getPubSubState(); }));
  ASSERT_TRUE(waitFor([&] { return buffer_->getOfflineLocationCount() == 0 && pages.rows() >= 3; }))
      << buffer_->getOfflineLocationCount() << " left, " << pages.rows() << " received";
  EXPECT_TRUE(manager().connected());
  std::lock_guard lock(pages.mutex);
  EXPECT_EQ(std::set<std::string>(pages.ids.begin(), pages.ids.end()), stored);
  EXPECT_EQ(pages.ids.size(), 3u);
}

TEST_F(ReplayTest, PagesNotAcknowledgedStayBufferedAndRowsThatCanNeverGoAreSetAside) {
  MosquittoBroker broker;
  Pages pages;
  Observer observer(broker);
  ASSERT_TRUE(observer.waitConnected());
  observer.answer(kOwnTopic, [&](const std::string& payload) { pages.add(payload); });
  EXPECT_EQ(MqttOfflineLocationUtils::sharedInstance().locationDataBatch({}).looked, 0u);

  // Pub/sub off: nothing is handed over, the rows stay.
  buffer(30);
  SharedUtil::setDefaultBoolean(true, KLocationPublisher);
  TokenManager::setPubSubState(false);
  ASSERT_TRUE(connectTo(broker));
  ASSERT_TRUE(waitFor([&] { return !manager().replayRunning(); }));
  EXPECT_EQ(buffer_->getOfflineLocationCount(), 30);

  // A row that cannot be written as JSON (invalid UTF-8), and one taken for
  // another user, can never go: each is removed with a console line, and the
  // rows of their page go without them.
  ASSERT_TRUE(buffer_->deleteAllRecords());
  const auto good = buffer(2);
  buffer(1, "\xff\xfe");
  TokenManager::setUserId("u0");
  buffer(1);
  TokenManager::setUserId("u1");
  ASSERT_EQ(buffer_->getOfflineLocationCount(), 4);
  TokenManager::setPubSubState(true);
  platform::Console::Capture console;
  manager().sendOfflineDataIfAny();
  ASSERT_TRUE(waitFor([&] { return !manager().replayRunning() && pages.rows() == 2; }))
      << pages.rows() << " received, " << buffer_->getOfflineLocationCount() << " left";
  EXPECT_EQ(buffer_->getOfflineLocationCount(), 0);
  {
    std::lock_guard lock(pages.mutex);
    EXPECT_EQ(std::set<std::string>(pages.ids.begin(), pages.ids.end()), good);
    EXPECT_EQ(pages.sizes, std::vector<std::size_t>{2});
  }
  std::vector<std::string> removed;
  for (const auto& line : console.lines()) {
    if (line.find("removed unsent") != std::string::npos) removed.push_back(line);
  }
  ASSERT_EQ(removed.size(), 2u) << ::testing::PrintToString(console.lines());
  EXPECT_NE(removed[0].find("another user"), std::string::npos) << removed[0];
  EXPECT_NE(removed[1].find("JSON"), std::string::npos) << removed[1];
}

// A page the broker does not acknowledge (it took the connection's publishes
// no more for a moment) is sent again before any newer one: the service
// would take an older position for the newest.  The connection is ended for
// it and made again, and the pages go in the order of their rows.
TEST_F(ReplayTest, APageNotAcknowledgedGoesAgainBeforeAnyNewerPage) {
  MosquittoBroker broker;
  ScriptedEndpoint endpoint(broker.wsPort());
  const auto stored = buffer(120);
  std::vector<std::string> inOrder;
  for (std::int64_t offset = 0;; offset += MQTTDataStorageManager::kPageSize) {
    const auto rows = buffer_->fetchDeviceData(offset);
    if (rows.empty()) break;
    for (const auto& r : rows) inOrder.push_back(r.location_id.value_or(""));
  }
  TokenManager::setPubSubState(true);
  SharedUtil::setDefaultBoolean(true, KLocationPublisher);
  Pages pages;
  Observer observer(broker);
  ASSERT_TRUE(observer.waitConnected());
  observer.answer(kOwnTopic, [&](const std::string& payload) { pages.add(payload); });
  ASSERT_TRUE(waitFor([&] { return broker.log().find("observer") != std::string::npos; }));

  // The first page is dropped on its way (after the account shadow's
  // request, which the connection sends first); the broker takes what
  // follows.
  endpoint.dropPublishes(true);
  ASSERT_TRUE(MQTTUtilis::saveMqttEndpoint(endpoint.wsUrl()));
  manager().connect();
  ASSERT_TRUE(waitFor([&] { return endpoint.publishesDropped() >= 2; }));
  endpoint.dropPublishes(false);
  ASSERT_TRUE(waitFor([&] { return buffer_->getOfflineLocationCount() == 0 && pages.rows() >= 120; }, 30s))
      << buffer_->getOfflineLocationCount() << " left, " << pages.rows() << " received";
  std::lock_guard lock(pages.mutex);
  EXPECT_EQ(pages.order, inOrder);
  EXPECT_GE(endpoint.connections(), 2);
}

// The store refuses every write (a full disk): the positions held in memory
// go from there, paged as the stored ones are.  Those that can never go (of
// another user, not writable as JSON) leave memory with a console line each;
// those over a page's size alone stay held, passed over, each said once; the
// others arrive once each, in their order, those behind more than a page of
// positions passed over too.
TEST_F(ReplayTest, HeldPositionsThatCannotGoAreSetAsideAndTheRestGoInOrder) {
  MosquittoBroker broker;
  Pages pages;
  Observer observer(broker);
  ASSERT_TRUE(observer.waitConnected());
  observer.answer(kOwnTopic, [&](const std::string& payload) { pages.add(payload); });
  refuseWrites();
  struct Held {
    std::string activity;
    std::string user;
    const char* said;       // null: it goes; else its Error line says this
    bool stays = false;     // passed over
    std::size_t times = 1;  // held so many times in a row
  };
  const std::vector<Held> held = {
      {"M", "u1", nullptr},
      {"M", "u0", "removed unsent: it was taken for another user"},
      {"M", "u1", nullptr},
      {"\xff\xfe", "u1", "removed unsent: it cannot be written as JSON"},
      {"M", "u1", nullptr},
      {std::string(MqttOfflineLocationUtils::kMaxPageBytes + 1000, 'x'), "u1", "not sent: its message is over", true,
       MQTTDataStorageManager::kPageSize + 1},
      {"M", "u1", nullptr},
  };
  std::vector<std::string> goes;
  std::vector<std::string> lines;
  std::size_t stays = 0;
  std::size_t n = 0;
  for (const auto& h : held) {
    for (std::size_t t = 0; t < h.times; ++t, ++n) {
      const std::string id = "held-" + std::to_string(n);
      TokenManager::setUserId(h.user);
      buffer_->keepLocationData({test::FixBuilder(10.0 + n * 0.001, 20.0), h.activity, false, 3, id});
      if (h.said) {
        lines.push_back("pelk: held position " + id + " " + h.said);
      } else {
        goes.push_back(id);
      }
      if (h.stays) ++stays;
    }
  }
  TokenManager::setUserId("u1");
  ASSERT_EQ(buffer_->heldCount(), n);
  TokenManager::setPubSubState(true);
  SharedUtil::setDefaultBoolean(true, KLocationPublisher);
  platform::Console::Capture console;

  ASSERT_TRUE(connectTo(broker));
  // Each position over a page's size alone takes a page of its own, and each
  // such page reads a page of those large rows: seconds under a sanitizer on
  // a busy machine.
  ASSERT_TRUE(waitFor(
      [&] { return !manager().replayRunning() && buffer_->heldCount() == stays && pages.rows() >= goes.size(); }, 90s))
      << buffer_->heldCount() << " held, " << pages.rows() << " received";
  EXPECT_EQ(buffer_->getOfflineLocationCount(), 0);
  {
    std::lock_guard lock(pages.mutex);
    EXPECT_EQ(pages.order, goes);
  }
  std::vector<std::string> said;
  for (const auto& line : console.lines(platform::Console::Level::Error)) {
    if (line.find("pelk: held position held-") != std::string::npos) said.push_back(line);
  }
  ASSERT_EQ(said.size(), lines.size()) << ::testing::PrintToString(console.lines());
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_NE(said[i].find(lines[i]), std::string::npos) << said[i];
}

// The road a buffered position takes: into the store, or into memory while
// the store refuses every write (a full disk).  Pages are paced alike on both.
enum class Road { stored, held };
void PrintTo(Road road, std::ostream* os) { *os << (road == Road::held ? "held" : "stored"); }

class PacingTest : public ReplayTest, public ::testing::WithParamInterface<Road> {
 protected:
  void SetUp() override {
    ReplayTest::SetUp();
    if (GetParam() == Road::held) refuseWrites();
  }

  // The positions waiting on this road.
  std::int64_t left() {
    return GetParam() == Road::held ? static_cast<std::int64_t>(buffer_->heldCount())
                                    : buffer_->getOfflineLocationCount();
  }
  // The store takes writes (again), and a connection starts a replay: those
  // held go into the store, behind the rows there.  Answers the location ids
  // of the rows the store keeps then.
  std::vector<std::string> storeTakesWrites() {
    takeWrites();
    manager().sendOfflineDataIfAny();
    EXPECT_TRUE(waitFor([&] { return !manager().replayRunning(); }));
    EXPECT_EQ(buffer_->heldCount(), 0u);
    std::vector<std::string> ids;
    for (const auto& row : buffer_->fetchDeviceData(0)) ids.push_back(row.location_id.value_or(""));
    return ids;
  }
};

INSTANTIATE_TEST_SUITE_P(Roads, PacingTest, ::testing::Values(Road::stored, Road::held),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

// A broker that acknowledges and drops a message over its size limit cannot
// be told from one that delivered it: pages of large positions are kept
// within the size a broker must take, so that none is dropped so, and a
// position over that size alone stays buffered, said once, also after the
// store took it from memory.
TEST_P(PacingTest, PagesOfLargePositionsStayWithinWhatTheBrokerTakes) {
  constexpr std::size_t kLimit = MqttOfflineLocationUtils::kMaxPageBytes;
  MosquittoBroker broker(
      {.users = {}, .persistence = false, .tls = false, .logPackets = false, .messageSizeLimit = kLimit});
  std::set<std::string> stored;
  for (int i = 0; i < 25; ++i) stored.insert(keep(std::string(10000, 'x')));
  const std::string tooLarge = keep(std::string(kLimit + 1000, 'x'));
  for (int i = 0; i < 25; ++i) stored.insert(keep(std::string(10000, 'x')));
  ASSERT_EQ(left(), 51);
  TokenManager::setPubSubState(true);
  SharedUtil::setDefaultBoolean(true, KLocationPublisher);
  // Pages of 128 KiB may take a while on a busy machine; one that is not
  // acknowledged in time would wait for the next connection.
  auto tuning = manager().tuning();
  tuning.acknowledgementTimeout = 60s;
  manager().setTuning(tuning);
  Pages pages;
  Observer observer(broker);
  ASSERT_TRUE(observer.waitConnected());
  observer.answer(kOwnTopic, [&](const std::string& payload) { pages.add(payload); });
  const auto errors = countErrors();
  platform::Console::Capture console;
  auto said = [&] {
    const auto lines = console.lines(platform::Console::Level::Error);
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.find(tooLarge) != std::string::npos; });
  };

  ASSERT_TRUE(connectTo(broker));
  ASSERT_TRUE(waitFor([&] { return !manager().replayRunning() && left() == 1; }, 120s)) << left() << " left";
  ASSERT_TRUE(waitFor([&] { return pages.rows() >= 50 && *errors == 1; }))
      << pages.rows() << " received, " << *errors << " errors";
  EXPECT_EQ(said(), 1) << ::testing::PrintToString(console.lines(platform::Console::Level::Error));
  {
    std::lock_guard lock(pages.mutex);
    EXPECT_EQ(std::set<std::string>(pages.ids.begin(), pages.ids.end()), stored);
    EXPECT_EQ(pages.ids.size(), 50u);
    for (auto bytes : pages.bytes) EXPECT_LE(bytes, kLimit);
    // Not one row a page: as many as fit.
    EXPECT_LE(pages.sizes.size(), 8u) << ::testing::PrintToString(pages.sizes);
  }

  // A position passed over in memory stays so in the store: neither sent
  // nor said again.
  EXPECT_EQ(storeTakesWrites(), std::vector<std::string>{tooLarge});
  EXPECT_EQ(pages.rows(), 50u);
  EXPECT_EQ(said(), 1);
  platform::Dispatch::drainMain();
  EXPECT_EQ(*errors, 1);
}

// A broker or proxy that closes the connection on a message over its limit:
// the page goes in halves down to the one position that is too large alone,
// which stays buffered, is said once and not sent again in this run, while
// every other position, live ones included, goes.
TEST_P(PacingTest, APositionTheBrokerWillNotTakeStaysBufferedAndTheRestGoes) {
  BehindARelay relayed;
  auto& relay = relayed.relay;
  auto& pages = relayed.pages;
  std::string large;
  const auto small = keepOneLargeAmongSmall(large);
  ASSERT_EQ(left(), 5);
  const auto errors = countErrors();
  platform::Console::Capture console;
  auto said = [&] {
    std::size_t n = 0;
    for (const auto& line : console.lines(platform::Console::Level::Error)) {
      if (line.find(large) != std::string::npos) ++n;
    }
    return n;
  };

  ASSERT_NO_FATAL_FAILURE(connectThrough(relayed));
  ASSERT_TRUE(waitFor([&] { return pages.distinct() == small; }, std::chrono::seconds(60)))
      << pages.rows() << " received, " << left() << " left, " << relay.drops() << " connections dropped";
  ASSERT_TRUE(waitFor([&] { return !manager().replayRunning() && left() == 1 && said() == 1 && *errors == 1; }))
      << left() << " left, " << said() << " lines, " << *errors << " errors";
  EXPECT_GE(relay.drops(), 2);

  // Delivery goes on: a live position, and another after a new connection,
  // which does not send the large one again.
  auto live = [&](const std::string& id) {
    auto outcome = std::make_shared<std::atomic<int>>(-1);
    MqttLocationUtils::publishLivePosition(
        {test::FixBuilder(12.0, 22.0), "M", false, 5, id, std::nullopt},
        [outcome](bool published, std::optional<MqttLocationData>) { outcome->store(published ? 1 : 0); });
    return waitFor([&] { return outcome->load() >= 0; }) && outcome->load() == 1 && waitFor([&] {
             std::lock_guard lock(pages.mutex);
             return std::any_of(pages.others.begin(), pages.others.end(),
                                [&](const std::string& p) { return p.find(id) != std::string::npos; });
           });
  };
  EXPECT_TRUE(live("live-1"));
  const int drops = relay.drops();
  const int connections = relay.connections();
  relay.cutAll();
  ASSERT_TRUE(waitFor(
      [&] { return relay.connections() > connections && manager().connected() && !manager().replayRunning(); }));
  EXPECT_TRUE(live("live-2"));
  EXPECT_EQ(relay.drops(), drops);
  EXPECT_EQ(left(), 1);
  EXPECT_EQ(storeTakesWrites(), std::vector<std::string>{large});
  EXPECT_EQ(relay.drops(), drops);
  EXPECT_EQ(said(), 1u);
  platform::Dispatch::drainMain();
  EXPECT_EQ(*errors, 1);
}

// A full disk refuses deletes as well: a stored row stays, and goes ahead of
// the held positions at every connection.  The held ones still go in halves,
// down to the one the relay will not take alone, and the rest arrive.
TEST_F(ReplayTest, HeldPositionsGoInHalvesBehindAStoredRowThatStays) {
  BehindARelay relayed;
  ASSERT_TRUE(buffer_->saveLocationData({test::FixBuilder(9.0, 20.0), "M", false, 3, "stays"}));
  refuseWrites();
  ASSERT_TRUE(buffer_->context()->write([](SQLite::Database& db) {
    db.exec(
        "CREATE TRIGGER no_delete BEFORE DELETE ON MqttLocationData "
        "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  }));
  std::string large;
  const auto small = keepOneLargeAmongSmall(large);
  ASSERT_EQ(buffer_->heldCount(), 5u);

  ASSERT_NO_FATAL_FAILURE(connectThrough(relayed));
  const auto arrived = [&] {
    const auto got = relayed.pages.distinct();
    return std::includes(got.begin(), got.end(), small.begin(), small.end());
  };
  EXPECT_TRUE(waitFor(arrived, 90s)) << relayed.relay.drops() << " connections dropped, " << buffer_->heldCount()
                                     << " held, received " << ::testing::PrintToString(relayed.pages.distinct());
  EXPECT_TRUE(waitFor([&] { return !manager().replayRunning() && buffer_->heldCount() == 1; }))
      << buffer_->heldCount() << " held";
}

// While nobody is signed in (a logout under way, or settings that cannot say
// who) there is no topic to send on and no other user either: every row
// waits, none is set aside.
TEST_F(ReplayTest, RowsWaitWhileNobodyIsSignedIn) {
  MosquittoBroker broker;
  TokenManager::setPubSubState(true);
  SharedUtil::setDefaultBoolean(true, KLocationPublisher);
  ASSERT_TRUE(connectTo(broker));
  ASSERT_TRUE(waitFor([&] { return !manager().replayRunning(); }));
  const auto stored = buffer(60);
  TokenManager::setUserId("");
  platform::Console::Capture console;
  manager().sendOfflineDataIfAny();
  ASSERT_TRUE(waitFor([&] { return !manager().replayRunning(); }));
  EXPECT_EQ(buffer_->getOfflineLocationCount(), 60) << ::testing::PrintToString(console.lines());

  // Signed in again as the user they were taken for, they go.
  Pages pages;
  Observer observer(broker);
  ASSERT_TRUE(observer.waitConnected());
  observer.answer(kOwnTopic, [&](const std::string& payload) { pages.add(payload); });
  TokenManager::setUserId("u1");
  manager().sendOfflineDataIfAny();
  ASSERT_TRUE(waitFor([&] { return buffer_->getOfflineLocationCount() == 0 && pages.rows() >= 60; }))
      << buffer_->getOfflineLocationCount() << " left, " << pages.rows() << " received";
  std::lock_guard lock(pages.mutex);
  EXPECT_EQ(std::set<std::string>(pages.ids.begin(), pages.ids.end()), stored);
}

// A logout while pages go out: the replay ends, the client goes, and every
// row not acknowledged stays buffered.
TEST_F(ReplayTest, LogoutDuringAReplayStopsItAndKeepsTheUnsentRows) {
  SharedUtil::setDefaultBoolean(true, kLoggingEnabled);  // it says which pages were acknowledged
  MosquittoBroker broker;
  buffer(120);
  TokenManager::setPubSubState(true);
  SharedUtil::setDefaultBoolean(true, KLocationPublisher);
  Pages pages;
  std::atomic<bool> loggedOut{false};
  Observer observer(broker);
  ASSERT_TRUE(observer.waitConnected());
  observer.answer(kOwnTopic, [&](const std::string& payload) {
    pages.add(payload);
    if (!loggedOut.exchange(true)) {
      TokenManager::setUserId("");
      MQTTManager::sharedInstance().disconnect();
    }
  });
  ASSERT_TRUE(connectTo(broker));
  ASSERT_TRUE(waitFor([&] { return loggedOut.load(); }));
  ASSERT_TRUE(waitFor([&] { return !manager().replayRunning() && manager().client() == nullptr; }));
  EXPECT_FALSE(manager().connected());
  // The rows of each acknowledged page left the buffer; every other row stayed.
  const auto acknowledgedPages = static_cast<std::int64_t>(kitLogLines("Location Batch update Status true"));
  EXPECT_EQ(buffer_->getOfflineLocationCount(), 120 - MQTTDataStorageManager::kPageSize * acknowledgedPages);
  // Each row arrived or is still buffered.  A page the broker took but whose
  // acknowledgement the close overtook (a busy machine) is both: it goes
  // again, at least once being the promise.
  const auto accounted = [&] {
    const auto left = buffer_->getOfflineLocationCount();
    return left + static_cast<std::int64_t>(pages.rows());
  };
  ASSERT_TRUE(waitFor([&] { return accounted() >= 120; }))
      << buffer_->getOfflineLocationCount() << " left, " << pages.rows() << " received";
  EXPECT_LE(accounted(), 120 + MQTTDataStorageManager::kPageSize)
      << buffer_->getOfflineLocationCount() << " left, " << pages.rows() << " received";
  EXPECT_LE(pages.rows(), 100u);
}

// A buffer that signs another user in when it removes rows set aside, once
// armed: after the replay looked at the user, before the page goes.
class SigningInBuffer : public MQTTDataStorageManager {
 public:
  using MQTTDataStorageManager::MQTTDataStorageManager;
  bool deleteBatchEntity(const std::vector<MqttLocationData>& rows) override {
    if (armed.exchange(false)) TokenManager::setUserId("u2");
    return MQTTDataStorageManager::deleteBatchEntity(rows);
  }
  std::atomic<bool> armed{false};
};

// A page goes on the topic of the user its rows were checked against, or
// not at all: another user signed in meanwhile gets none of them.
TEST_F(ReplayTest, APageNeverGoesOnTheTopicOfAUserWhoSignedInAfterItWasChecked) {
  constexpr const char* kOther = "locations/a1/p1/u2";
  MosquittoBroker broker;
  auto signingIn = std::make_shared<SigningInBuffer>(buffer_->context());
  buffer_ = signingIn;
  manager().setOfflineBuffer(signingIn);
  Pages own, other;
  Observer observer(broker);
  ASSERT_TRUE(observer.waitConnected());
  observer.answer(kOwnTopic, [&](const std::string& payload) { own.add(payload); });
  observer.answer(kOther, [&](const std::string& payload) { other.add(payload); });

  const auto good = buffer(3);
  TokenManager::setUserId("u0");
  buffer(1);  // set aside, which signs u2 in
  TokenManager::setUserId("u1");
  TokenManager::setPubSubState(true);
  SharedUtil::setDefaultBoolean(true, KLocationPublisher);
  signingIn->armed = true;
  ASSERT_TRUE(connectTo(broker));
  ASSERT_TRUE(waitFor([&] { return !signingIn->armed.load() && !manager().replayRunning(); }));
  EXPECT_EQ(buffer_->getOfflineLocationCount(), 3);

  // Signed in again, the rows go on the own topic; a page sent on the other
  // topic before them would have arrived by then.
  TokenManager::setUserId("u1");
  manager().sendOfflineDataIfAny();
  ASSERT_TRUE(waitFor([&] { return own.rows() == 3; })) << buffer_->getOfflineLocationCount() << " left";
  EXPECT_EQ(other.rows(), 0u);
  std::lock_guard lock(own.mutex);
  EXPECT_EQ(std::set<std::string>(own.ids.begin(), own.ids.end()), good);
}

}  // namespace
}  // namespace pelk::test
