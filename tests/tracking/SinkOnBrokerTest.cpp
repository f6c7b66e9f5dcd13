// The location sink on the kit's own MQTT connection and a local broker:
// positions published live, buffered while the broker is away, replayed when
// it is back, none lost; kept as they were when taken, and only while the
// account allows publishing.

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>

#include "foundation/DateExtensions.h"
#include "foundation/LoggerManager.h"
#include "messaging/LocationSending.h"
#include "messaging/MessagingFixture.h"
#include "network/Reachability.h"
#include "platform/Console.h"
#include "platform/Reachability.h"
#include "support/KitLog.h"
#include "support/ScriptedEndpoint.h"
#include "tracking/LocationDataManager.h"
#include "tracking/TrackingLinks.h"

namespace pelk {
// Failures show the code and the text.
static void PrintTo(const PelkError& e, std::ostream* os) { *os << e.code() << " \"" << e.message() << "\""; }
}  // namespace pelk

namespace pelk::test {
namespace {

constexpr const char* kOwnTopic = "locations/a1/p1/u1";

class SinkOnBrokerTest : public MessagingTest {
 protected:
  SinkOnBrokerTest() {
    platform::Reachability::useTestFlags(platform::ReachabilityFlags::reachable);
    // The buffer the connection replays from.
    sending::links::offlineBuffer.set([buffer = buffer_] { return buffer; });
    tracking::links::updateLocation.set([this](const platform::Location& fix, const std::string&) {
      std::lock_guard lock(mutex_);
      ++delivered_;
      handedAt_[fix.coordinate.latitude] = platform::Clock::now();
    });
  }
  ~SinkOnBrokerTest() override {
    platform::resetAllLinks();
    platform::Reachability::useSystemFlags();
  }
  void send(const std::string& id, double lat) {
    platform::Location fix;
    fix.coordinate = {lat, 13.4};
    fix.horizontalAccuracy = 10;
    fix.timestamp = platform::Clock::now();
    LocationDataManager::sharedInstance().sendDataServer({fix, kMoving, false, 5, id});
  }
  // Publishing on, `observer` collecting the own topic, and the kit connected
  // to `broker`.
  void publishWatched(MosquittoBroker& broker, Observer& observer) {
    TokenManager::setPubSubState(true);
    SharedUtil::setDefaultBoolean(true, KLocationPublisher);
    ASSERT_TRUE(observer.waitConnected());
    observer.answer(kOwnTopic, [this](const std::string& payload) { collect(payload); });
    ASSERT_TRUE(waitFor([&] { return broker.log().find("observer") != std::string::npos; }));
    ASSERT_TRUE(connectTo(broker));
  }
  // Location ids seen on the own topic, from live messages and replayed pages.
  void collect(const std::string& payload) {
    const auto j = nlohmann::json::parse(payload, nullptr, false);
    std::lock_guard lock(mutex_);
    if (j.is_array()) {
      for (const auto& row : j) {
        ids_.insert(row.value("location_id", ""));
        arrived_.push_back(row.value("location_id", ""));
        replayed_[row.value("location_id", "")] = row;
      }
    } else if (j.is_object()) {
      ids_.insert(j.value("location_id", ""));
      arrived_.push_back(j.value("location_id", ""));
    }
  }
  // Every location id received, in the order it arrived.
  std::vector<std::string> arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }
  std::map<std::string, nlohmann::json> replayed() {
    std::lock_guard lock(mutex_);
    return replayed_;
  }
  platform::TimePoint handedAt(double latitude) {
    std::lock_guard lock(mutex_);
    return handedAt_.at(latitude);
  }
  std::set<std::string> ids() {
    std::lock_guard lock(mutex_);
    return ids_;
  }

  std::mutex mutex_;
  std::set<std::string> ids_;
  std::vector<std::string> arrived_;
  std::vector<PelkError> errors_;                   // what the host's onError was handed
  std::map<std::string, nlohmann::json> replayed_;  // by location id
  std::map<double, platform::TimePoint> handedAt_;  // by latitude: when the app was handed the position
  int delivered_ = 0;
};

TEST_F(SinkOnBrokerTest, PositionsArePublishedBufferedWhileTheBrokerIsAwayAndReplayed) {
  SharedUtil::setDefaultBoolean(true, kLoggingEnabled);  // it says when a position is acknowledged
  MosquittoBroker broker({.users = {}, .persistence = true});
  Observer observer(broker, /*persistent=*/true);
  ASSERT_NO_FATAL_FAILURE(publishWatched(broker, observer));

  const std::set<std::string> live = {"aaaaaaaaaaaaaaaaaaaaaa01", "aaaaaaaaaaaaaaaaaaaaaa02"};
  send("aaaaaaaaaaaaaaaaaaaaaa01", 52.50);
  send("aaaaaaaaaaaaaaaaaaaaaa02", 52.51);
  ASSERT_TRUE(waitFor([&] { return ids() == live; })) << ids().size();
  // Both acknowledged (an acknowledgement the broker's stop cut would keep
  // its position to go again), and nothing stays behind: a position whose
  // acknowledgement came late (a busy machine) was kept meanwhile and leaves
  // the buffer once acknowledged.
  ASSERT_TRUE(waitFor([&] { return kitLogLines(kPositionAcknowledgedLine) == 2; }));
  EXPECT_TRUE(waitFor([&] { return buffer_->getOfflineLocationCount() == 0; })) << buffer_->getOfflineLocationCount();

  broker.stop();
  ASSERT_TRUE(waitFor([&] { return !manager().connected(); }));
  send("bbbbbbbbbbbbbbbbbbbbbb01", 52.52);
  send("bbbbbbbbbbbbbbbbbbbbbb02", 52.53);
  EXPECT_TRUE(waitFor([&] { return buffer_->getOfflineLocationCount() == 2; }));

  ASSERT_TRUE(broker.start());
  ASSERT_TRUE(waitFor([&] { return buffer_->getOfflineLocationCount() == 0; }, std::chrono::seconds(20)))
      << broker.log();
  std::set<std::string> all = live;
  all.insert({"bbbbbbbbbbbbbbbbbbbbbb01", "bbbbbbbbbbbbbbbbbbbbbb02"});
  EXPECT_TRUE(waitFor([&] { return ids() == all; })) << ids().size();
  std::lock_guard lock(mutex_);
  EXPECT_EQ(delivered_, 4);
}

// A broker that keeps the connection and answers pings but stops taking
// publishes (RabbitMQ closes its publishing channel when its login backend is
// away at a publish check): the positions handed meanwhile go into the buffer
// once their acknowledgement is late, the connection is ended once it is
// overdue and made again, one line says so, and once the broker takes
// publishes again every position arrives, those of the stall in the order
// they were taken.
TEST_F(SinkOnBrokerTest, PositionsABrokerStopsAcknowledgingAreKeptAndDeliveredOnceItTakesPublishesAgain) {
  MosquittoBroker broker;
  ScriptedEndpoint endpoint(broker.wsPort());
  Observer observer(broker);
  TokenManager::setPubSubState(true);
  SharedUtil::setDefaultBoolean(true, KLocationPublisher);
  ASSERT_TRUE(observer.waitConnected());
  observer.answer(kOwnTopic, [this](const std::string& payload) { collect(payload); });
  ASSERT_TRUE(waitFor([&] { return broker.log().find("observer") != std::string::npos; }));
  ASSERT_TRUE(MQTTUtilis::saveMqttEndpoint(endpoint.wsUrl()));
  manager().connect();
  ASSERT_TRUE(waitFor([&] { return manager().connected(); }));
  const std::string before = "dddddddddddddddddddddd00";
  send(before, 52.70);
  ASSERT_TRUE(waitFor([&] { return ids().count(before) == 1; }));

  platform::Console::Capture console;
  const int connectionsBefore = endpoint.connections();
  endpoint.dropPublishes(true);
  std::vector<std::string> stalled;
  for (int i = 1; i <= 4; ++i) {
    stalled.push_back("dddddddddddddddddddddd0" + std::to_string(i));
    send(stalled.back(), 52.70 + i * 0.01);
  }
  // Written down while their acknowledgement waits, before the connection is
  // given up (the acknowledgement's limit is 3 s here).
  ASSERT_TRUE(waitFor([&] { return buffer_->getOfflineLocationCount() == 4; })) << buffer_->getOfflineLocationCount();
  // Given up and made again, while the broker still takes no publish.
  ASSERT_TRUE(waitFor([&] { return endpoint.connections() > connectionsBefore && manager().connected(); }, 30s));
  EXPECT_GE(endpoint.publishesDropped(), 4);
  EXPECT_EQ(ids().count(stalled.front()), 0u);

  // The replay of the next connection (or of this one, when the stall was
  // over before its page went) delivers them.
  endpoint.dropPublishes(false);
  ASSERT_TRUE(waitFor([&] { return buffer_->getOfflineLocationCount() == 0; }, 30s))
      << buffer_->getOfflineLocationCount() << " left";
  ASSERT_TRUE(waitFor([&] {
    const auto got = ids();
    return std::all_of(stalled.begin(), stalled.end(), [&](const auto& id) { return got.count(id) > 0; });
  }));
  std::vector<std::string> order;
  for (const auto& id : arrived()) {
    if (std::find(stalled.begin(), stalled.end(), id) != stalled.end() &&
        std::find(order.begin(), order.end(), id) == order.end()) {
      order.push_back(id);
    }
  }
  EXPECT_EQ(order, stalled);
  const auto warnings = console.lines(platform::Console::Level::Warning);
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [](const auto& line) { return line.find("acknowledged no publish") != std::string::npos; }),
            1)
      << ::testing::PrintToString(warnings);
}

// Positions handed faster than the store writes while the broker takes no
// publish: when the connection is ended, those still waiting are kept before
// any that finds it gone, so the buffer holds them in the order they were
// handed, none missing.
TEST_F(SinkOnBrokerTest, PositionsHandedFastDuringAStallAreKeptInTheOrderTheyWereHanded) {
  MosquittoBroker broker;
  ScriptedEndpoint endpoint(broker.wsPort());
  TokenManager::setPubSubState(true);
  SharedUtil::setDefaultBoolean(true, KLocationPublisher);
  ASSERT_TRUE(MQTTUtilis::saveMqttEndpoint(endpoint.wsUrl()));
  manager().connect();
  ASSERT_TRUE(waitFor([&] { return manager().connected(); }));
  endpoint.dropPublishes(true);
  const int connectionsBefore = endpoint.connections();
  std::vector<std::string> handed;
  // Until the connection was ended and made again (the limit is 3 s here),
  // and a little after.
  for (int n = 0; endpoint.connections() == connectionsBefore || n % 200 != 0; ++n) {
    char id[32];
    std::snprintf(id, sizeof id, "%024d", n);
    handed.push_back(id);
    send(id, 52.0 + n * 1e-5);
    platform::Dispatch::drainMain();
    std::this_thread::sleep_for(1ms);  // the pace of the positions
    ASSERT_LT(n, 100000) << "the connection was never ended";
  }
  ASSERT_TRUE(waitFor([&] { return buffer_->getOfflineLocationCount() == static_cast<std::int64_t>(handed.size()); }))
      << buffer_->getOfflineLocationCount() << " of " << handed.size();
  std::vector<std::string> stored;
  for (std::int64_t offset = 0;; offset += MQTTDataStorageManager::kPageSize) {
    const auto rows = buffer_->fetchDeviceData(offset);
    if (rows.empty()) break;
    for (const auto& r : rows) stored.push_back(r.location_id.value_or(""));
  }
  EXPECT_TRUE(stored == handed) << stored.size() << " stored, " << handed.size() << " handed; first out of place at "
                                << (std::mismatch(stored.begin(), stored.end(), handed.begin(), handed.end()).first -
                                    stored.begin());
}

// A broker that freezes a moment and then takes everything: the positions
// kept while their acknowledgement was late leave the buffer (or memory,
// when the store refuses them) once acknowledged after all, and each arrives
// once.
TEST_F(SinkOnBrokerTest, PositionsAcknowledgedAfterAllLeaveTheBufferAndArriveOnce) {
  SharedUtil::setDefaultBoolean(true, kLoggingEnabled);  // it says when a position is acknowledged
  // The freeze is only a moment, however slow the machine: not a loss.
  auto tuning = manager().tuning();
  tuning.acknowledgementTimeout = std::chrono::minutes(10);
  for (const bool storeRefuses : {false, true}) {
    SCOPED_TRACE(storeRefuses ? "the store refuses" : "the store takes them");
    manager().setTuning(tuning);
    MosquittoBroker broker;
    Observer observer(broker);
    ASSERT_NO_FATAL_FAILURE(publishWatched(broker, observer));
    const std::string first = storeRefuses ? "eeeeeeeeeeeeeeeeeeeeee00" : "ffffffffffffffffffffff00";
    const auto acknowledged = kitLogLines(kPositionAcknowledgedLine);
    send(first, 52.80);
    ASSERT_TRUE(waitFor([&] { return ids().count(first) == 1; }));
    // Acknowledged before the freeze: one still waiting would be kept as well.
    ASSERT_TRUE(waitFor([&] { return kitLogLines(kPositionAcknowledgedLine) == acknowledged + 1; }));
    if (storeRefuses) {
      ASSERT_TRUE(buffer_->context()->write([](SQLite::Database& db) {
        db.exec(
            "CREATE TRIGGER full_disk BEFORE INSERT ON MqttLocationData "
            "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
      }));
    }
    const auto keptNow = [&] {
      return storeRefuses ? static_cast<std::int64_t>(buffer_->heldCount()) : buffer_->getOfflineLocationCount();
    };
    broker.freeze();
    for (int i = 1; i <= 5; ++i) send(first.substr(0, 22) + "0" + std::to_string(i), 52.80 + i * 1e-3);
    ASSERT_TRUE(waitFor([&] { return keptNow() == 5; })) << keptNow();
    broker.thaw();
    ASSERT_TRUE(waitFor([&] { return keptNow() == 0 && !manager().replayRunning(); })) << keptNow();
    // Whatever the kit sent before this marker reached the broker before it.
    const std::string marker = R"({"location_id":"marker"})";
    ASSERT_TRUE(publishUntil(observer, kOwnTopic, marker, [&] { return ids().count("marker") > 0; }));
    const auto got = arrived();
    EXPECT_EQ(
        std::count_if(got.begin(), got.end(), [&](const auto& id) { return id.rfind(first.substr(0, 22), 0) == 0; }), 6)
        << ::testing::PrintToString(got);
    if (storeRefuses) {
      ASSERT_TRUE(buffer_->context()->write([](SQLite::Database& db) { db.exec("DROP TRIGGER full_disk"); }));
    }
    manager().resetForTesting();
  }
}

// A full disk while the broker is away: the store refuses every position.
// None is lost: each is held, the host hears of it once per episode, and once
// the store takes writes again the held ones go in behind the earlier rows
// and reach the broker each once, in the order they were taken.
TEST_F(SinkOnBrokerTest, PositionsTheStoreRefusesAreHeldToldOnceAndReplayedInOrder) {
  MosquittoBroker broker({.users = {}, .persistence = true});
  Observer observer(broker, /*persistent=*/true);
  ASSERT_NO_FATAL_FAILURE(publishWatched(broker, observer));
  tracking::links::didFail.set([this](const PelkError& error) {
    std::lock_guard lock(mutex_);
    errors_.push_back(error);
  });
  const auto errors = [this] {
    std::lock_guard lock(mutex_);
    return errors_;
  };
  broker.stop();
  ASSERT_TRUE(waitFor([&] { return !manager().connected(); }));

  // Every insert is refused, with the reason a full disk gives, until the
  // trigger goes.
  const auto refuse = [&](bool on) {
    ASSERT_TRUE(buffer_->context()->write([on](SQLite::Database& db) {
      db.exec(on ? "CREATE TRIGGER full_disk BEFORE INSERT ON MqttLocationData "
                   "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"
                 : "DROP TRIGGER full_disk");
    }));
  };
  std::vector<std::string> taken;
  const auto take = [&](int n) {
    const std::string id = "ffffffffffffffffffffff" + std::string(n < 10 ? "0" : "") + std::to_string(n);
    send(id, 52.90 + n * 0.001);
    taken.push_back(id);
  };
  const PelkError storeError(ErrorCode::QB402, "Unknown error");
  platform::Console::Capture console;
  ASSERT_NO_FATAL_FAILURE(refuse(true));
  for (int n = 1; n <= 5; ++n) take(n);
  EXPECT_EQ(buffer_->getOfflineLocationCount(), 0);
  EXPECT_EQ(errors(), std::vector<PelkError>{storeError});
  std::size_t insertLines = 0;
  for (const auto& line : console.lines(platform::Console::Level::Error)) {
    insertLines += line.find("insert into the offline buffer") != std::string::npos &&
                   line.find("database or disk is full") != std::string::npos;
  }
  EXPECT_EQ(insertLines, 1u);  // when the episode starts, not for each position

  // Writes are taken again: the next position goes in behind the held ones,
  // and the episode's end says how many were refused.
  ASSERT_NO_FATAL_FAILURE(refuse(false));
  take(6);
  EXPECT_EQ(buffer_->getOfflineLocationCount(), 6);
  const auto lines = console.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("takes writes again after refusing 5 positions") != std::string::npos;
                          }),
            1);
  // A second episode, over before the broker is back; its positions wait
  // in memory for the next connection.
  ASSERT_NO_FATAL_FAILURE(refuse(true));
  take(7);
  take(8);
  ASSERT_NO_FATAL_FAILURE(refuse(false));
  EXPECT_EQ(errors(), std::vector<PelkError>(2, storeError));

  ASSERT_TRUE(broker.start());
  ASSERT_TRUE(waitFor([&] { return arrived().size() >= taken.size() && buffer_->getOfflineLocationCount() == 0; },
                      std::chrono::seconds(20)))
      << arrived().size() << " arrived, " << buffer_->getOfflineLocationCount() << " buffered\n"
      << broker.log();
  EXPECT_EQ(arrived(), taken);
  EXPECT_EQ(errors().size(), 2u);
}

// The disk stays full when the broker comes back: the positions the store
// refused go to the broker from memory, each once and in the order they were
// taken, ahead of the live ones that follow, with the store still refusing.
TEST_F(SinkOnBrokerTest, HeldPositionsGoFromMemoryWhileTheStoreStillRefuses) {
  MosquittoBroker broker({.users = {}, .persistence = true});
  Observer observer(broker, /*persistent=*/true);
  ASSERT_NO_FATAL_FAILURE(publishWatched(broker, observer));
  broker.stop();
  ASSERT_TRUE(waitFor([&] { return !manager().connected(); }));
  ASSERT_TRUE(buffer_->context()->write([](SQLite::Database& db) {
    db.exec(
        "CREATE TRIGGER full_disk BEFORE INSERT ON MqttLocationData "
        "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  }));
  std::vector<std::string> taken;
  const auto take = [&](int n) {
    const std::string id = "eeeeeeeeeeeeeeeeeeeeee" + std::string(n < 10 ? "0" : "") + std::to_string(n);
    send(id, 52.80 + n * 0.001);
    taken.push_back(id);
  };
  for (int n = 1; n <= 4; ++n) take(n);
  ASSERT_EQ(buffer_->heldCount(), 4u);

  ASSERT_TRUE(broker.start());
  EXPECT_TRUE(waitFor([&] { return arrived().size() >= taken.size() && buffer_->heldCount() == 0; }, 20s))
      << arrived().size() << " arrived, " << buffer_->heldCount() << " held\n"
      << broker.log();
  ASSERT_TRUE(manager().connected());
  take(5);
  take(6);
  EXPECT_TRUE(waitFor([&] { return arrived().size() >= taken.size(); }, 20s)) << arrived().size() << " arrived";
  EXPECT_EQ(arrived(), taken);
  EXPECT_TRUE(waitFor([&] { return buffer_->getOfflineLocationCount() == 0; })) << buffer_->getOfflineLocationCount();
}

// A link that goes silent: the broker freezes while positions go out, so
// none is acknowledged, and its failure is noticed only a minute later.  The
// rows replayed then hold what each message held when it was built: its time,
// id, user and readings, not those of the moment of the failure.
TEST_F(SinkOnBrokerTest, APublishThatFailsLateIsKeptAsItsMessageWas) {
  // Nothing is kept before the failure, however slow the machine: not for an
  // acknowledgement that is only late, nor for a wait taken for a loss.
  auto tuning = manager().tuning();
  tuning.acknowledgementLateAfter = std::chrono::minutes(10);
  tuning.acknowledgementTimeout = std::chrono::minutes(10);
  manager().setTuning(tuning);
  MosquittoBroker broker({.users = {}, .persistence = true});
  Observer observer(broker, /*persistent=*/true);
  ASSERT_NO_FATAL_FAILURE(publishWatched(broker, observer));
  // The broker is killed below, with no chance to write its store: the
  // observer's session (its subscription) must be on disk before, or the
  // broker started again has forgotten it and the replay reaches no one.
  const auto saves = [&] {
    const auto log = broker.log();
    std::size_t n = 0;
    for (auto at = log.find("Saving in-memory database"); at != std::string::npos;
         at = log.find("Saving in-memory database", at + 1)) {
      ++n;
    }
    return n;
  };
  // The broker logs a save before it writes the store and renames it into
  // place, one save at a time: the second save begun after this point shows
  // that the first, which holds the session, is on disk.
  const auto savedBefore = saves();
  ASSERT_TRUE(waitFor([&] { return saves() > savedBefore + 1; })) << broker.log();

  broker.freeze();
  const std::map<std::string, double> sent = {
      {"cccccccccccccccccccccc00", 52.60}, {"cccccccccccccccccccccc10", 52.61}, {"cccccccccccccccccccccc20", 52.62}};
  for (const auto& [id, lat] : sent) {  // in id order: 12:00:00, :10, :20
    send(id, lat);
    platform::Clock::advance(std::chrono::seconds(10));
  }
  EXPECT_EQ(buffer_->getOfflineLocationCount(), 0);  // handed over, not failed yet
  // By the time the failure is noticed the app is in the background.
  platform::Clock::advance(std::chrono::seconds(30));
  SharedUtil::setDefaultString(kAppStateBackground, KcurrentAppState);
  broker.kill();
  ASSERT_TRUE(waitFor([&] { return buffer_->getOfflineLocationCount() == 3; })) << buffer_->getOfflineLocationCount();

  ASSERT_TRUE(broker.start());
  ASSERT_TRUE(waitFor([&] { return replayed().size() == 3 && buffer_->getOfflineLocationCount() == 0; }, 20s))
      << replayed().size() << " replayed\n"
      << broker.log();
  for (const auto& [id, row] : replayed()) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(sent.count(id));
    const auto recorded = parseIso8601(row.value("recorded_at", ""));
    ASSERT_TRUE(recorded) << row.dump();
    const auto handed = handedAt(sent.at(id));
    EXPECT_LE(std::chrono::abs(*recorded - handed), std::chrono::seconds(2))
        << row.value("recorded_at", "") << " for a position handed at " << iso8601(handed);
    EXPECT_EQ(row.value("app_context", ""), kAppStateForeground);
    EXPECT_EQ(row.value("user_id", ""), "u1");
  }
}

// The account's shadow says publishing is off: positions are neither sent nor
// kept, one console line says so, and no buffered page is read or converted
// while it stays off.  Before the shadow has answered, positions are kept.
TEST_F(SinkOnBrokerTest, WhileTheAccountHasPublishingOffPositionsAreNeitherSentNorKept) {
  MosquittoBroker broker;
  SharedUtil::setDefaultBoolean(true, KLocationPublisher);
  SharedUtil::setDefaultBoolean(true, kLoggingEnabled);
  for (int i = 0; i < 60; ++i) {  // two pages from earlier
    platform::Location fix;
    fix.coordinate = {40.0 + i * 0.001, 10.0};
    ASSERT_TRUE(buffer_->saveLocationData({fix, kMoving, false, 3}));
  }
  std::atomic<bool> asked{false};
  Observer service(broker);
  ASSERT_TRUE(service.waitConnected());
  service.answer(kOwnTopic, [this](const std::string& payload) { collect(payload); });
  service.answer("$aws/things/account_a1/shadow/get", [&](const std::string&) { asked = true; });
  platform::Console::Capture console;
  ASSERT_TRUE(connectTo(broker));
  ASSERT_TRUE(waitFor([&] { return asked.load() && !manager().replayRunning(); }));

  // No answer yet: the position is kept.
  send("dddddddddddddddddddddd01", 52.70);
  EXPECT_EQ(buffer_->getOfflineLocationCount(), 61);
  const std::size_t statusLines = kitLogLines("location updated status");
  service.client().publish("$aws/things/account_a1/shadow/get/accepted",
                           R"({"state":{"desired":{"location_tracking":true,"pub/sub":false}}})", 1);
  ASSERT_TRUE(waitFor([&] { return SharedUtil::userDefaultValue()->contains(kPubSubState); }));
  manager().sendOfflineDataIfAny();  // as on a new connection
  ASSERT_TRUE(waitFor([&] { return !manager().replayRunning(); }));
  send("dddddddddddddddddddddd02", 52.71);
  send("dddddddddddddddddddddd03", 52.72);
  EXPECT_EQ(buffer_->getOfflineLocationCount(), 61);
  EXPECT_EQ(kitLogLines("Location Batch update"), 0u);
  EXPECT_EQ(kitLogLines("location updated status"), statusLines);  // nothing reported as sent or failed
  std::size_t offLines = 0;
  for (const auto& line : console.lines()) offLines += line.find("publishing off") != std::string::npos ? 1 : 0;
  EXPECT_EQ(offLines, 1u);

  // Allowed again: what was kept goes out on this connection, and what is
  // taken now goes live.
  ASSERT_TRUE(publishUntil(service, "$aws/things/account_a1/shadow/update/accepted",
                           R"({"state":{"desired":{"pub/sub":true}}})",
                           [&] { return TokenManager::getPubSubState(); }));
  ASSERT_TRUE(waitFor([&] { return buffer_->getOfflineLocationCount() == 0 && ids().size() == 61; }))
      << buffer_->getOfflineLocationCount() << " left, " << ids().size() << " received";
  send("dddddddddddddddddddddd04", 52.73);
  ASSERT_TRUE(waitFor([&] { return ids().count("dddddddddddddddddddddd04") == 1; }));
  EXPECT_EQ(ids().count("dddddddddddddddddddddd01"), 1u);
  EXPECT_EQ(ids().count("dddddddddddddddddddddd02"), 0u);
  EXPECT_TRUE(waitFor([&] { return buffer_->getOfflineLocationCount() == 0; })) << buffer_->getOfflineLocationCount();
}

// The answer "publishing off" drops positions only on the connection it was
// given on: after a reconnect, positions taken before the shadow answers
// again are kept, and go out once the new answer allows publishing.
TEST_F(SinkOnBrokerTest, AfterAReconnectPositionsWaitForTheShadowsNewAnswer) {
  constexpr const char* kAnswer = "$aws/things/account_a1/shadow/get/accepted";
  MosquittoBroker broker;
  SharedUtil::setDefaultBoolean(true, KLocationPublisher);
  std::atomic<int> asked{0};
  Observer service(broker);
  ASSERT_TRUE(service.waitConnected());
  service.answer(kOwnTopic, [this](const std::string& payload) { collect(payload); });
  service.answer("$aws/things/account_a1/shadow/get", [&](const std::string&) { ++asked; });
  platform::Console::Capture console;
  ASSERT_TRUE(connectTo(broker));
  ASSERT_TRUE(waitFor([&] { return asked.load() == 1 && !manager().replayRunning(); }));
  service.client().publish(kAnswer, R"({"state":{"desired":{"pub/sub":false}}})", 1);
  ASSERT_TRUE(waitFor(
      [&] { return console.contains("pelk: publishing off for the account; positions are neither sent nor kept"); }));
  send("eeeeeeeeeeeeeeeeeeeeee01", 52.80);
  EXPECT_EQ(buffer_->getOfflineLocationCount(), 0);

  // A new connection; the shadow has not answered on it yet.
  manager().disconnect();
  ASSERT_TRUE(waitFor([&] { return asked.load() == 2 && manager().connected(); }));
  send("eeeeeeeeeeeeeeeeeeeeee02", 52.81);
  EXPECT_EQ(buffer_->getOfflineLocationCount(), 1);

  service.client().publish(kAnswer, R"({"state":{"desired":{"pub/sub":true}}})", 1);
  ASSERT_TRUE(waitFor([&] { return ids().count("eeeeeeeeeeeeeeeeeeeeee02") == 1; }))
      << buffer_->getOfflineLocationCount() << " buffered";
  EXPECT_TRUE(waitFor([&] { return buffer_->getOfflineLocationCount() == 0; }));
  EXPECT_EQ(ids().count("eeeeeeeeeeeeeeeeeeeeee01"), 0u);
}

}  // namespace
}  // namespace pelk::test
