#include <atomic>
#include <memory>
#include <set>

#include "ManagerFixture.h"
#include "RoadFixture.h"
#include "device/AppUtili.h"
#include "messaging/LocationPublishParameter.h"
#include "messaging/LocationSending.h"
#include "messaging/LocationUtils.h"
#include "messaging/MQTTManager.h"
#include "messaging/MqttTestSetup.h"
#include "messaging/MQTTUtilis.h"
#include "network/Endpoints.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "platform/MqttClient.h"
#include "storage/MQTTDataStorageManager.h"
#include "storage/PelkCoreDataStack.h"
#include "support/HandlerGate.h"
#include "support/KitLog.h"
#include "support/MosquittoBroker.h"
#include "support/SignUpReplies.h"
#include "tracking/BaseCLManager.h"
#include "tracking/LocationCounters.h"
#include "tracking/PelkActiveTracking.h"

namespace pelk::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Every location id the service side received on the own topic, from live
// messages (one object) and replayed pages (an array).
class TopicWatcher {
 public:
  TopicWatcher(const MosquittoBroker& broker, const std::string& topic) {
    platform::MqttClientOptions o;
    o.serverUri = "tcp://127.0.0.1:" + std::to_string(broker.tcpPort());
    o.clientId = "service-side";
    o.cleanSession = false;  // what is published while it is away is kept for it
    o.firstRetryDelay = 50ms;
    o.maxRetryDelay = 200ms;
    client_ = platform::MqttClient::create(o);
    client_->connect();
    EXPECT_TRUE(waitFor([&] { return client_->isConnected(); }));
    client_->subscribe(topic, 1, gate_.wrap([this](const std::string&, const std::string& payload) {
      const auto j = json::parse(payload, nullptr, false);
      std::lock_guard lock(mutex_);
      messages_.push_back(j);
      if (j.is_array()) {
        for (const auto& row : j) ids_.insert(row.value("location_id", ""));
      } else if (j.is_object()) {
        ids_.insert(j.value("location_id", ""));
      }
    }));
  }
  std::multiset<std::string> ids() const {
    std::lock_guard lock(mutex_);
    return ids_;
  }
  std::vector<json> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  std::shared_ptr<platform::MqttClient> client_;
  mutable std::mutex mutex_;
  std::multiset<std::string> ids_;
  std::vector<json> messages_;
  HandlerGate gate_;  // last: no handler runs once the members it touches go
};

class MainRoadTest : public RoadTest {
 protected:
  void deliver(double lat) { deliverFixAt(lat); }
  std::set<std::string> bufferedIds() {
    std::set<std::string> ids;
    for (const auto& r : buffer_->fetchDeviceData(0)) ids.insert(r.location_id.value_or(""));
    return ids;
  }
};

TEST_F(MainRoadTest, PositionsReachTheAppAndTheBrokerAndSurviveABrokerOutage) {
  SharedUtil::setDefaultBoolean(true, kLoggingEnabled);  // it says when a position is acknowledged
  MosquittoBroker broker({.users = {}, .persistence = true});
  answerSignUp(server_);
  TopicWatcher service(broker, "locations/acc-1/prj-1/u-1");
  ASSERT_TRUE(waitFor([&] { return broker.log().find("service-side") != std::string::npos; }));
  auto app = std::make_shared<RecordingDelegate>();
  Pelk::setDelegate(app);

  // Start-up against the local server: the token, then the user.
  Pelk::initialize("pk-1", server_.baseUrl(), broker.wsUrl());
  ASSERT_TRUE(
      waitFor([&] { return !TokenManager::getSDKToken().empty() && SharedUtil::getDefaultBoolean(kOfflineTracking); }));
  std::atomic<bool> created{false};
  Pelk::createUser("runner",
                   [&](std::shared_ptr<PelkUser> user, std::optional<PelkError>) { created = user != nullptr; });
  ASSERT_TRUE(waitFor([&] { return created.load(); }));
  ASSERT_TRUE(waitFor([&] { return MQTTManager::sharedInstance().connected(); }, 15s)) << broker.log();
  // The app publishes its positions and listens to them (publishing choices come with their own operations).
  SharedUtil::setDefaultBoolean(true, KLocationPublisher);
  SharedUtil::setDefaultBoolean(true, kLocationListenerSubscribe);
  // The account's shadow lets this account publish (no shadow service runs here).
  TokenManager::setPubSubState(true);

  Pelk::startTracking(PelkTrackingMode::active);
  platform::Dispatch::drainMain();
  ASSERT_TRUE(Pelk::isLocationTracking());
  double lat = 52.5;
  for (int i = 0; i < 3; ++i) deliver(lat += 0.0003);
  ASSERT_EQ(app->locationCount(), 3u);
  ASSERT_TRUE(waitFor([&] { return service.ids().size() == 3; }))
      << service.ids().size() << " buffered " << buffer_->getOfflineLocationCount() << " topic "
      << MQTTUtilis::toTopicSubscribe() << "\n"
      << broker.log();
  // Each acknowledged, and none kept: one whose acknowledgement came late (a
  // busy machine) was kept meanwhile, and leaves the buffer once acknowledged.
  ASSERT_TRUE(waitFor([&] { return kitLogLines(kPositionAcknowledgedLine) == 3; }));
  EXPECT_TRUE(waitFor([&] { return buffer_->getOfflineLocationCount() == 0; })) << buffer_->getOfflineLocationCount();

  // The broker goes away: positions still reach the app and are buffered.
  broker.stop();
  ASSERT_TRUE(waitFor([&] { return !MQTTManager::sharedInstance().connected(); }));
  for (int i = 0; i < 3; ++i) deliver(lat += 0.0003);
  EXPECT_EQ(app->locationCount(), 6u);
  ASSERT_TRUE(waitFor([&] { return buffer_->getOfflineLocationCount() == 3; })) << buffer_->getOfflineLocationCount();
  const auto buffered = bufferedIds();

  // It returns: the buffer is replayed and emptied; nothing is lost or doubled.
  ASSERT_TRUE(broker.start());
  ASSERT_TRUE(waitFor([&] { return buffer_->getOfflineLocationCount() == 0; }, 20s)) << broker.log();
  ASSERT_TRUE(waitFor([&] { return service.ids().size() >= 6; }, 20s)) << service.ids().size();
  const auto seen = service.ids();
  const std::set<std::string> distinct(seen.begin(), seen.end());
  EXPECT_EQ(distinct.size(), 6u);
  // The kit had each live position acknowledged before the broker stopped and
  // sends none twice; the watcher's own session may be handed one again after
  // the restart (its acknowledgement to the broker cut by the stop).
  EXPECT_LE(seen.size() - distinct.size(), 1u);
  for (const auto& id : buffered) EXPECT_GE(seen.count(id), 1u) << id;
  EXPECT_EQ(app->locations.size(), 6u);
}

// A plain broker with nothing answering the account's shadow: positions are
// kept, not published, and the console says why once, not per position; an
// answer that allows publishing sends what was kept and what follows.
TEST_F(MainRoadTest, PublishingWaitsForTheShadowAndSaysSoOnce) {
  MosquittoBroker broker({.users = {}, .persistence = false});
  answerSignUp(server_);
  TopicWatcher service(broker, "locations/acc-1/prj-1/u-1");
  platform::Console::Capture console;
  const std::string waitLine =
      "pelk: publishing waits for the account shadow: positions are kept until "
      "$aws/things/account_acc-1/shadow/get is answered";

  Pelk::initialize("pk-1", server_.baseUrl(), broker.wsUrl());
  std::atomic<bool> created{false};
  Pelk::createUser("runner",
                   [&](std::shared_ptr<PelkUser> user, std::optional<PelkError>) { created = user != nullptr; });
  ASSERT_TRUE(waitFor([&] { return created.load(); }));
  ASSERT_TRUE(waitFor([&] { return MQTTManager::sharedInstance().connected(); }, 15s)) << broker.log();
  Pelk::publishSave();
  Pelk::startTracking(PelkTrackingMode::active);
  platform::Dispatch::drainMain();
  double lat = 52.5;
  for (int i = 0; i < 3; ++i) deliver(lat += 0.0003);
  ASSERT_TRUE(waitFor([&] { return buffer_->getOfflineLocationCount() == 3; })) << buffer_->getOfflineLocationCount();
  EXPECT_TRUE(service.ids().empty());
  const auto said = [&] {
    const auto lines = console.lines(platform::Console::Level::Info);
    return std::count(lines.begin(), lines.end(), waitLine);
  };
  EXPECT_EQ(said(), 1);

  // The service answers as tools/demo/TrackWatcher does.
  platform::MqttClientOptions o;
  o.serverUri = "tcp://127.0.0.1:" + std::to_string(broker.tcpPort());
  o.clientId = "shadow-service";
  auto shadow = platform::MqttClient::create(o);
  shadow->connect();
  ASSERT_TRUE(waitFor([&] { return shadow->isConnected(); }));
  shadow->publish("$aws/things/account_acc-1/shadow/get/accepted",
                  R"({"state":{"desired":{"pub/sub":true,"location_tracking":true}}})", 1);
  ASSERT_TRUE(waitFor([&] { return service.ids().size() == 3; }, 15s)) << service.ids().size();
  deliver(lat += 0.0003);
  ASSERT_TRUE(waitFor([&] { return service.ids().size() == 4; })) << service.ids().size();
  // The kept rows leave the buffer once the broker's acknowledgement reached
  // the replay, which the service may hear after the live position.
  EXPECT_TRUE(waitFor([&] { return buffer_->getOfflineLocationCount() == 0; })) << buffer_->getOfflineLocationCount();
  EXPECT_EQ(said(), 1);
}

TEST_F(MainRoadTest, StartUpWithAStoredUserReplaysTheBufferedPositions) {
  MosquittoBroker broker({.users = {}, .persistence = false});
  TopicWatcher service(broker, "locations/a1/p1/u1");
  storeUser();
  TokenManager::setPubSubState(true);
  // Positions kept from an earlier run; the app is not the publisher, so only
  // the buffer makes the start-up connect.
  std::set<std::string> kept;
  for (int i = 0; i < 3; ++i) {
    const platform::Location l = fixAt(52.5 + 0.001 * i);
    const std::string id = "kept-" + std::to_string(i);
    ASSERT_TRUE(buffer_->saveLocationData({l, "M", false, 0, id}));
    kept.insert(id);
  }

  Pelk::initialize("pk-1", server_.baseUrl(), broker.wsUrl());
  ASSERT_TRUE(waitFor([&] { return MQTTManager::sharedInstance().connected(); }, 15s)) << broker.log();
  ASSERT_TRUE(waitFor([&] { return buffer_->getOfflineLocationCount() == 0; }, 20s)) << broker.log();
  ASSERT_TRUE(waitFor([&] { return service.ids().size() >= kept.size(); }, 20s)) << service.ids().size();
  const auto seen = service.ids();
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), kept);
  EXPECT_EQ(seen.size(), kept.size());
  EXPECT_TRUE(server_.requests().empty());  // the stored token is used as it is
}

TEST_F(MainRoadTest, GpsStatusKeptWhileDisconnectedGoesOutWithTheLocalData) {
  MosquittoBroker broker({.users = {}, .persistence = false});
  TopicWatcher service(broker, "locations/a1/p1/u1");
  storeUser();
  TokenManager::setPubSubState(true);
  SharedUtil::setDefaultBoolean(true, KLocationPublisher);

  // Not connected yet: the record is kept.
  PelkLocationGpsData::sharedInstance().gpsChange(true);
  const auto record = SharedUtil::getDefaultDictionary(kGPSStatus);
  ASSERT_FALSE(record.empty());
  manager().sendLocalDataToServer();  // still not connected: it stays
  EXPECT_EQ(SharedUtil::getDefaultDictionary(kGPSStatus), record);

  Pelk::initialize("pk-1", server_.baseUrl(), broker.wsUrl());
  ASSERT_TRUE(waitFor([&] { return MQTTManager::sharedInstance().connected(); }, 15s)) << broker.log();
  manager().sendLocalDataToServer();
  ASSERT_TRUE(waitFor([&] { return SharedUtil::getDefaultDictionary(kGPSStatus).empty(); }, 10s));
  ASSERT_TRUE(waitFor([&] {
    for (const auto& m : service.messages()) {
      if (m == record) return true;
    }
    return false;
  })) << service.messages().size();
}

// The logout empties the buffer and then closes the connection, which fails
// a publish the broker never acknowledged: that position belonged to the user
// who left and must not wait in the buffer for the next one's topic.
TEST_F(MainRoadTest, APositionInFlightAtLogoutIsNotKeptForTheNextUser) {
  MosquittoBroker broker({.users = {}, .persistence = false});
  server_.setDefault("/v3/user/logout/", ScriptedReply::json(json{{"code", 200}, {"msg", "Logged out"}}.dump()));
  // The position is still in flight when the logout closes the connection,
  // however slow the machine: neither kept for a late acknowledgement nor
  // given up as lost before.
  auto tuning = MQTTManager::sharedInstance().tuning();
  tuning.acknowledgementLateAfter = 10min;
  tuning.acknowledgementTimeout = 10min;
  MQTTManager::sharedInstance().setTuning(tuning);
  storeUser();
  TokenManager::setPubSubState(true);
  SharedUtil::setDefaultBoolean(true, KLocationPublisher);
  SharedUtil::setDefaultBoolean(true, kLocationListenerSubscribe);  // the app hears of each position
  auto app = std::make_shared<RecordingDelegate>();
  Pelk::setDelegate(app);
  Pelk::initialize("pk-1", server_.baseUrl(), broker.wsUrl());
  ASSERT_TRUE(waitFor([&] { return MQTTManager::sharedInstance().connected(); }, 15s)) << broker.log();
  Pelk::startTracking(PelkTrackingMode::active);
  platform::Dispatch::drainMain();
  ASSERT_TRUE(Pelk::isLocationTracking());

  broker.freeze();  // the position goes out and is never acknowledged
  platform::Console::Capture console;
  deliver(52.5);
  ASSERT_EQ(app->locationCount(), 1u);
  EXPECT_EQ(buffer_->getOfflineLocationCount(), 0);
  std::atomic<bool> loggedOut{false};
  Pelk::logoutUser([&](std::optional<std::string>, std::optional<PelkError> e) { loggedOut = !e; });
  ASSERT_TRUE(waitFor([&] { return loggedOut.load(); }));
  // The closing connection answers the publish: dropped, with a line saying so.
  const auto dropped = [&] {
    for (const auto& line : console.lines()) {
      if (line.find("not kept") != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(waitFor([&] { return dropped() || buffer_->getOfflineLocationCount() > 0; }, 15s));
  EXPECT_EQ(buffer_->getOfflineLocationCount(), 0) << "the position waits for the next user's topic";
  broker.thaw();
}

// The same for a GPS status: the logout empties the settings, then the closing
// connection fails the status's publish.  The status was the leaving user's:
// it is not kept, so the next user's upload of stored data has nothing of the
// last user's to send on the new user's topic.
TEST_F(MainRoadTest, AGpsStatusInFlightAtLogoutIsNotKeptForTheNextUser) {
  MosquittoBroker broker({.users = {}, .persistence = false});
  server_.setDefault("/v3/user/logout/", ScriptedReply::json(json{{"code", 200}, {"msg", "Logged out"}}.dump()));
  answerSignUp(server_);  // the next user: u-1
  TopicWatcher next(broker, "locations/acc-1/prj-1/u-1");
  storeUser();
  TokenManager::setPubSubState(true);
  SharedUtil::setDefaultBoolean(true, KLocationPublisher);
  Pelk::initialize("pk-1", server_.baseUrl(), broker.wsUrl());
  ASSERT_TRUE(waitFor([&] { return MQTTManager::sharedInstance().connected(); }, 15s)) << broker.log();

  broker.freeze();  // the status goes out and is never acknowledged
  const auto status = PelkLocationGpsData::sharedInstance().gpsDictionary(true);
  ASSERT_EQ(status.value("user_id", ""), "u1");
  auto settled = std::make_shared<std::atomic<int>>(-1);
  LocationUtils::sendGpsStatus(status, false, [settled](bool sent) { settled->store(sent ? 1 : 0); });
  EXPECT_EQ(settled->load(), -1) << "not handed to the connection";
  std::atomic<bool> loggedOut{false};
  Pelk::logoutUser([&](std::optional<std::string>, std::optional<PelkError> e) { loggedOut = !e; });
  ASSERT_TRUE(waitFor([&] { return loggedOut.load(); }));
  ASSERT_TRUE(waitFor([&] { return settled->load() >= 0; }, 15s));
  EXPECT_EQ(settled->load(), 0);
  EXPECT_EQ(SharedUtil::getDefaultDictionary(kGPSStatus), json::object()) << "kept for the next user";
  broker.thaw();

  // The next user, on a kit started again: its
  // upload of stored data, then a status of its own, which arrives after
  // anything the upload sent.
  Pelk::initialize("pk-1", server_.baseUrl(), broker.wsUrl());
  std::atomic<bool> created{false};
  Pelk::createUser("next",
                   [&](std::shared_ptr<PelkUser> user, std::optional<PelkError>) { created = user != nullptr; });
  ASSERT_TRUE(waitFor([&] { return created.load(); }));
  TokenManager::setPubSubState(true);
  ASSERT_TRUE(waitFor([&] { return MQTTManager::sharedInstance().connected(); }, 15s)) << broker.log();
  manager().sendLocalDataToServer();
  LocationUtils::sendGpsStatus(PelkLocationGpsData::sharedInstance().gpsDictionary(true), false);
  const auto users = [&] {
    std::vector<std::string> seen;
    for (const auto& m : next.messages()) seen.push_back(m.is_object() ? m.value("user_id", "") : m.dump());
    return seen;
  };
  ASSERT_TRUE(waitFor([&] { return !users().empty(); }, 15s)) << broker.log();
  EXPECT_EQ(users(), std::vector<std::string>{"u-1"});
}

// A user signed up while the previous one's connection is up: when that
// connection is lost, the client's reconnect logs in as the user of its client
// id, with a login of its own time, not with one user's id and the other's
// login (which the broker refuses, leaving positions in the buffer).
TEST_F(MainRoadTest, AReconnectAfterANewUserSignedUpKeepsItsClientsUser) {
  storeUser();  // u1
  TokenManager::setPubSubState(true);
  const auto loginOf = [](const std::string& user, const std::string& stamp) {
    const auto was = TokenManager::getUserId();
    TokenManager::setUserId(user);
    std::pair<std::string, std::string> login{MQTTUtilis::generate_username(stamp),
                                              MQTTUtilis::generate_password(stamp)};
    TokenManager::setUserId(was);
    return login;
  };
  // The virtual clock stands still but for the step below: one login time
  // for the first connection, one for the reconnect.
  const std::string first = AppUtilis::getCurrentTimeStamp();
  platform::Clock::setVirtualNow(platform::Clock::now() + 5s);
  const std::string second = AppUtilis::getCurrentTimeStamp();
  platform::Clock::setVirtualNow(platform::Clock::now() - 5s);
  MosquittoBroker broker({.users = {loginOf("u1", first), loginOf("u1", second)}});
  answerSignUp(server_);  // the next user: u-1
  ASSERT_TRUE(MQTTUtilis::saveMqttEndpoint(broker.wsUrl()));
  auto& mqtt = MQTTManager::sharedInstance();
  LocationPublishParameter::startPublishing(true, nullptr);
  ASSERT_TRUE(waitFor([&] { return mqtt.connected(); }, 15s)) << broker.log();

  std::atomic<bool> created{false};
  Pelk::createUser("next",
                   [&](std::shared_ptr<PelkUser> user, std::optional<PelkError>) { created = user != nullptr; });
  ASSERT_TRUE(waitFor([&] { return created.load(); }));
  ASSERT_EQ(TokenManager::getUserId(), "u-1");

  platform::Clock::setVirtualNow(platform::Clock::now() + 5s);
  broker.kill();
  ASSERT_TRUE(waitFor([&] { return !mqtt.connected(); }, 15s));
  ASSERT_TRUE(broker.start());
  EXPECT_TRUE(waitFor([&] { return mqtt.connected(); }, 15s)) << broker.log();
}

// The hosts the app named at start-up are the app's, not its user's: after a
// logout the next user of the run talks to them too, over REST and MQTT,
// never to the build's own service.
TEST_F(MainRoadTest, TheNextUserAfterALogoutTalksToTheHostsTheAppNamed) {
  MosquittoBroker broker({.users = {}, .persistence = false});
  answerSignUp(server_);
  server_.setDefault("/v3/user/logout/", ScriptedReply::json(json{{"code", 200}, {"msg", "Logged out"}}.dump()));
  const auto sessions = [&] {
    const std::string log = broker.log();
    std::size_t n = 0;
    for (auto at = log.find(" as u-1_"); at != std::string::npos; at = log.find(" as u-1_", at + 1)) ++n;
    return n;
  };
  const auto signUp = [&] {
    std::atomic<bool> created{false};
    Pelk::createUser("runner",
                     [&](std::shared_ptr<PelkUser> user, std::optional<PelkError>) { created = user != nullptr; });
    return waitFor([&] { return created.load(); });
  };
  ASSERT_TRUE(Pelk::initialize("pk-1", server_.baseUrl(), broker.wsUrl()));
  ASSERT_TRUE(waitFor([&] { return !TokenManager::getSDKToken().empty(); }));
  ASSERT_TRUE(signUp());
  ASSERT_TRUE(waitFor([&] { return sessions() == 1 && MQTTManager::sharedInstance().connected(); }, 15s))
      << broker.log();

  std::atomic<bool> loggedOut{false};
  Pelk::logoutUser([&](std::optional<std::string>, std::optional<PelkError> e) { loggedOut = !e; });
  ASSERT_TRUE(waitFor([&] { return loggedOut.load() && !MQTTManager::sharedInstance().connected(); }));
  // Checked before the next user connects: any other endpoint would be looked
  // up off this machine.
  ASSERT_EQ(MQTTUtilis::connectionEndpoint(), broker.wsUrl());
  EXPECT_EQ(GetBaseUrl::getBaseUr(), server_.baseUrl());

  const auto tokenRequests = server_.requests("/v3/user/token/").size();
  ASSERT_TRUE(signUp());
  EXPECT_EQ(server_.requests("/v3/user/token/").size(), tokenRequests + 1);
  EXPECT_TRUE(waitFor([&] { return sessions() == 2 && MQTTManager::sharedInstance().connected(); }, 15s))
      << broker.log();
}

}  // namespace
}  // namespace pelk::test
