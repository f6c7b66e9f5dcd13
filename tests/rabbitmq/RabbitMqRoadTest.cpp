// The kit's road on a clustered-class broker: a private RabbitMQ node with
// Web MQTT, whose logins an HTTP auth backend checks as the service does.
// One node serves every test of this program; each test uses client ids of
// its own so that no session or queue of an earlier test reaches it.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "manager/RoadFixture.h"
#include "messaging/MQTTManager.h"
#include "messaging/MQTTUtilis.h"
#include "platform/Console.h"
#include "platform/MqttClient.h"
#include "support/HandlerGate.h"
#include "support/KitLog.h"
#include "support/RabbitMqNode.h"
#include "support/SignUpReplies.h"

namespace pelk::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

std::unique_ptr<RabbitMqNode> sharedNode;

class NodeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { sharedNode = std::make_unique<RabbitMqNode>(); }
  void TearDown() override { sharedNode.reset(); }
};
[[maybe_unused]] const auto* const kNodeEnvironment = ::testing::AddGlobalTestEnvironment(new NodeEnvironment);

// A plain MQTT client of the service side, logged in with the service's login.
std::shared_ptr<platform::MqttClient> serviceClient(const std::string& clientId, bool cleanSession = true) {
  platform::MqttClientOptions o;
  o.serverUri = "tcp://127.0.0.1:" + std::to_string(sharedNode->mqttPort());
  o.clientId = clientId;
  o.username = sharedNode->options().serviceUser;
  o.password = sharedNode->options().servicePassword;
  o.cleanSession = cleanSession;
  o.firstRetryDelay = 50ms;
  o.maxRetryDelay = 200ms;
  auto client = platform::MqttClient::create(o);
  client->connect();
  EXPECT_TRUE(waitFor([&] { return client->isConnected(); }, 20s)) << sharedNode->log();
  return client;
}

// A position of another user as the service publishes it.
std::string positionOf(const std::string& user) {
  return json{{"user_id", user},
              {"activity", "M"},
              {"location_id", user + "-loc"},
              {"recorded_at", "2026-12-10T04:00:00.000Z"},
              {"coordinates", {{"type", "Point"}, {"coordinates", {13.4, 52.51}}}}}
      .dump();
}

// Every location id the service side received on a topic, live (one object)
// and replayed (an array).  Its session outlives a restart of the node.
class TopicWatcher {
 public:
  // Its session is its own: the node outlives a test (and a repeat of the
  // tests), and another watcher's queue would bring that test's positions.
  TopicWatcher(const std::string& clientId, const std::string& topic)
      : client_(serviceClient(clientId + "-" + std::to_string(++made), false)) {
    client_->subscribe(topic, 1, gate_.wrap([this](const std::string& arrivedOn, const std::string& payload) {
      const auto j = json::parse(payload, nullptr, false);
      std::lock_guard lock(mutex_);
      topics_.insert(arrivedOn);
      for (const auto& row : j.is_array() ? j : json::array({j})) {
        if (!row.is_object()) continue;
        ids_.insert(row.value("location_id", ""));
        if (row.contains("latitude") && row["latitude"].is_number()) latitudes_.push_back(row["latitude"]);
      }
    }));
  }
  std::multiset<std::string> ids() const {
    std::lock_guard lock(mutex_);
    return ids_;
  }
  // The latitudes of the kit's positions, in the order they arrived (a
  // replayed page's in the page's order).
  std::vector<double> latitudes() const {
    std::lock_guard lock(mutex_);
    return latitudes_;
  }
  // The topics the messages arrived under.
  std::set<std::string> topics() const {
    std::lock_guard lock(mutex_);
    return topics_;
  }
  // Leaves with its acknowledgements settled, keeping its session; comes back
  // to what was queued for it meanwhile.
  void leave() {
    client_->disconnect();
    EXPECT_TRUE(waitFor([&] { return !client_->isConnected(); }));
  }
  void comeBack() {
    client_->connect();
    EXPECT_TRUE(waitFor([&] { return client_->isConnected(); }, 20s));
  }

 private:
  static inline int made = 0;
  std::shared_ptr<platform::MqttClient> client_;
  mutable std::mutex mutex_;
  std::multiset<std::string> ids_;
  std::vector<double> latitudes_;
  std::set<std::string> topics_;
  HandlerGate gate_;  // last: no handler runs once the members it touches go
};

class RabbitMqRoadTest : public RoadTest {
 protected:
  RabbitMqNode& node() { return *sharedNode; }

  // Start-up against the local REST server and the node, signing up user u-1
  // of account acc-1; answers once the kit's MQTT connection is up.
  void signUpAndConnect() {
    answerSignUp(server_);
    Pelk::initialize(node().options().publishableKey, server_.baseUrl(), node().wsUrl());
    // The start-up's own grant writes the app's default switches: it comes
    // before the test sets its own.
    ASSERT_TRUE(waitFor(
        [&] { return !TokenManager::getSDKToken().empty() && SharedUtil::getDefaultBoolean(kOfflineTracking); }));
    std::atomic<bool> created{false};
    Pelk::createUser("runner",
                     [&](std::shared_ptr<PelkUser> user, std::optional<PelkError>) { created = user != nullptr; });
    ASSERT_TRUE(waitFor([&] { return created.load(); }));
    ASSERT_TRUE(waitFor([&] { return MQTTManager::sharedInstance().connected(); }, 20s)) << node().log();
  }
  void deliver(double lat) { deliverFixAt(lat); }
  // The app publishes its positions and listens to them.
  static void publishAndTrack() {
    SharedUtil::setDefaultBoolean(true, KLocationPublisher);
    SharedUtil::setDefaultBoolean(true, kLocationListenerSubscribe);
    Pelk::startTracking(PelkTrackingMode::active);
    platform::Dispatch::drainMain();
  }
};

// The kit logs in through the auth backend, publishing waits for the
// account's shadow, and the shadow's answer lets out what was kept and every
// live position after it.
TEST_F(RabbitMqRoadTest, PositionsWaitForTheShadowThenGoOutLive) {
  TopicWatcher service("watcher-shadow", "locations/acc-1/prj-1/u-1");
  signUpAndConnect();
  EXPECT_GE(node().loginsAccepted("u-1"), 1);
  publishAndTrack();
  double lat = 52.5;
  for (int i = 0; i < 3; ++i) deliver(lat += 0.003);
  ASSERT_TRUE(waitFor([&] { return buffer_->getOfflineLocationCount() == 3; })) << buffer_->getOfflineLocationCount();
  EXPECT_TRUE(service.ids().empty());

  // The shadow service answers until the kit heard it (its subscription is in
  // place only once the node handled it).
  auto shadow = serviceClient("shadow-service");
  ASSERT_TRUE(waitFor(
      [&] {
        shadow->publish("$aws/things/account_acc-1/shadow/get/accepted",
                        R"({"state":{"desired":{"pub/sub":true,"location_tracking":true}}})", 1);
        return waitFor([&] { return service.ids().size() >= 3; }, 200ms);
      },
      20s))
      << service.ids().size() << "\n"
      << node().log();
  for (int i = 0; i < 20; ++i) deliver(lat += 0.003);
  ASSERT_TRUE(waitFor([&] { return service.ids().size() >= 23; }, 20s)) << service.ids().size();
  const auto seen = service.ids();
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 23u);
  EXPECT_EQ(seen.size(), 23u);
  // The replay deletes the page's rows once it has the PUBACK, on a thread of
  // its own: on a busy machine the live positions after the page may all have
  // reached the watcher first.
  EXPECT_TRUE(waitFor([&] { return buffer_->getOfflineLocationCount() == 0; })) << buffer_->getOfflineLocationCount();
}

// Another user's positions, published on the node by the service side, reach
// the app of a user who follows them.
TEST_F(RabbitMqRoadTest, AnotherUsersPositionsReachTheApp) {
  storeUser();
  TokenManager::setPubSubState(true);
  auto app = std::make_shared<RecordingDelegate>();
  Pelk::setDelegate(app);
  Pelk::initialize(node().options().publishableKey, server_.baseUrl(), node().wsUrl());
  Pelk::subscribe(PelkSubscribe::location, "v1");
  ASSERT_TRUE(waitFor([] { return MQTTManager::sharedInstance().connected(); }, 20s)) << node().log();
  EXPECT_GE(node().loginsAccepted("u1"), 1);

  auto others = serviceClient("other-users");
  const auto arrived = [&] {
    std::lock_guard lock(app->mutex);
    return std::count(app->userLocations.begin(), app->userLocations.end(), "v1");
  };
  const std::string position = positionOf("v1");
  EXPECT_TRUE(waitFor(
      [&] {
        others->publish("users/v1/locations", position, 1);
        return waitFor([&] { return arrived() > 0; }, 200ms);
      },
      20s))
      << node().log();
  Pelk::setDelegate(nullptr);
}

// RabbitMQ turns a "." of a topic level into a level separator on the way
// out: a followed user whose id holds one is delivered under another topic.
// Nothing reaches the app, and the console says so once, not per message.
TEST_F(RabbitMqRoadTest, AFollowedIdThatTheBrokerRewritesIsSaidOnce) {
  storeUser();
  TokenManager::setPubSubState(true);
  platform::Console::Capture console;
  auto app = std::make_shared<RecordingDelegate>();
  Pelk::setDelegate(app);
  Pelk::initialize(node().options().publishableKey, server_.baseUrl(), node().wsUrl());
  Pelk::subscribe(PelkSubscribe::location, "peer.two");
  ASSERT_TRUE(waitFor([] { return MQTTManager::sharedInstance().connected(); }, 20s)) << node().log();

  auto others = serviceClient("other-users-rewritten");
  const auto said = [&] {
    const auto lines = console.lines(platform::Console::Level::Warning);
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("MQTT message on topic \"users/peer/two/locations\" dropped") != std::string::npos;
    });
  };
  ASSERT_TRUE(waitFor(
      [&] {
        others->publish("users/peer.two/locations", positionOf("peer.two"), 1);
        return waitFor([&] { return said() > 0; }, 200ms);
      },
      20s));
  for (int i = 0; i < 5; ++i) others->publish("users/peer.two/locations", positionOf("peer.two"), 1);
  // Another user's position after them arrives once those were dropped.
  Pelk::subscribe(PelkSubscribe::location, "v3");
  const auto arrived = [&] {
    std::lock_guard lock(app->mutex);
    return app->userLocations;
  };
  ASSERT_TRUE(waitFor(
      [&] {
        others->publish("users/v3/locations", positionOf("v3"), 1);
        return waitFor([&] { return !arrived().empty(); }, 200ms);
      },
      20s));
  EXPECT_EQ(said(), 1);
  for (const auto& user : arrived()) EXPECT_EQ(user, "v3");
  Pelk::setDelegate(nullptr);
}

// How the node carries the kit's own ids when they hold a character that its
// routing keys give a meaning: "." separates levels (it comes back as "/"),
// "*" comes back as "+".
struct RewrittenId {
  std::string id;
  std::string asDelivered;
  friend void PrintTo(const RewrittenId& r, std::ostream* os) { *os << r.id << " as " << r.asDelivered; }
};
class RabbitMqOwnIdTest : public RabbitMqRoadTest, public ::testing::WithParamInterface<RewrittenId> {};
INSTANTIATE_TEST_SUITE_P(DotAndStar, RabbitMqOwnIdTest,
                         ::testing::Values(RewrittenId{"x.2", "x/2"}, RewrittenId{"x*2", "x+2"}),
                         [](const auto& info) { return info.index == 0 ? "Dot" : "Star"; });

// A user id holding one publishes all the same, under the topic as the node
// rewrites it: the service's client, subscribed to the topic as the kit
// names it, gets the positions under the other (and, taking exact topics as
// the kit's client does, drops them and says the topic they came under).
TEST_P(RabbitMqOwnIdTest, AUserIdPublishesUnderTheTopicAsTheNodeRewritesIt) {
  storeUser();
  TokenManager::setUserId(GetParam().id);
  TokenManager::setPubSubState(true);
  platform::Console::Capture console;
  TopicWatcher service("watcher-user-id", "locations/a1/p1/" + GetParam().id);
  Pelk::initialize(node().options().publishableKey, server_.baseUrl(), node().wsUrl());
  // Publishing only: the kit itself does not follow its positions here, so
  // the service's is the only subscription they can reach.
  SharedUtil::setDefaultBoolean(true, KLocationPublisher);
  Pelk::startTracking(PelkTrackingMode::active);
  platform::Dispatch::drainMain();
  ASSERT_TRUE(waitFor([] { return MQTTManager::sharedInstance().connected(); }, 20s)) << node().log();
  EXPECT_GE(node().loginsAccepted(GetParam().id), 1);
  double lat = 52.5;
  for (int i = 0; i < 3; ++i) deliver(lat += 0.003);
  const std::string arrived = "MQTT message on topic \"locations/a1/p1/" + GetParam().asDelivered + "\" dropped";
  EXPECT_TRUE(waitFor(
      [&] {
        const auto lines = console.lines(platform::Console::Level::Warning);
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(arrived) != std::string::npos; });
      },
      20s))
      << testing::PrintToString(console.lines());
  // Each position went out and was acknowledged: none is kept.
  EXPECT_TRUE(waitFor([&] { return buffer_->getOfflineLocationCount() == 0; })) << buffer_->getOfflineLocationCount();
  EXPECT_TRUE(service.ids().empty());
}

// An account id holding one never hears the account shadow's answer, which
// arrives under a topic the kit did not subscribe to: publishing never
// starts and the positions stay in the buffer.
TEST_P(RabbitMqOwnIdTest, AnAccountIdNeverHearsTheShadowSoNothingIsPublished) {
  storeUser();
  TokenManager::setAccountId(GetParam().id);
  platform::Console::Capture console;
  TopicWatcher service("watcher-account-id", "locations/" + GetParam().id + "/p1/u1");
  Pelk::initialize(node().options().publishableKey, server_.baseUrl(), node().wsUrl());
  publishAndTrack();
  ASSERT_TRUE(waitFor([] { return MQTTManager::sharedInstance().connected(); }, 20s)) << node().log();
  double lat = 52.5;
  for (int i = 0; i < 3; ++i) deliver(lat += 0.003);
  ASSERT_TRUE(waitFor([&] { return buffer_->getOfflineLocationCount() == 3; })) << buffer_->getOfflineLocationCount();

  auto shadow = serviceClient("shadow-service-account-id");
  const std::string dropped =
      "MQTT message on topic \"$aws/things/account_" + GetParam().asDelivered + "/shadow/get/accepted\" dropped";
  const auto said = [&] {
    const auto lines = console.lines(platform::Console::Level::Warning);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(dropped) != std::string::npos; });
  };
  ASSERT_TRUE(waitFor(
      [&] {
        shadow->publish("$aws/things/account_" + GetParam().id + "/shadow/get/accepted",
                        R"({"state":{"desired":{"pub/sub":true,"location_tracking":true}}})", 1);
        return waitFor(said, 200ms);
      },
      20s))
      << testing::PrintToString(console.lines());
  deliver(lat += 0.003);
  ASSERT_TRUE(waitFor([&] { return buffer_->getOfflineLocationCount() == 4; })) << buffer_->getOfflineLocationCount();
  EXPECT_TRUE(service.ids().empty());
}

// RabbitMQ refuses a login over WebSocket by closing the connection before
// any CONNACK.  The kit takes that for a refusal (its wait, one console line
// naming the node's endpoint), and connects once the login is taken again.
TEST_F(RabbitMqRoadTest, ALoginTheNodeRefusesIsWaitedOutAndSaidOnce) {
  node().refuseLogins(true);
  const int refusedBefore = node().loginsRefused();
  platform::Console::Capture console;
  answerSignUp(server_);
  Pelk::initialize(node().options().publishableKey, server_.baseUrl(), node().wsUrl());
  Pelk::createUser("runner", [](std::shared_ptr<PelkUser>, std::optional<PelkError>) {});
  const std::string line = "MQTT connection refused by " + node().wsUrl() +
                           " (closed before any CONNACK on every attempt for 1 s); positions wait in the buffer";
  const auto said = [&] {
    const auto errors = console.lines(platform::Console::Level::Error);
    return std::count(errors.begin(), errors.end(), line);
  };
  ASSERT_TRUE(waitFor([&] { return said() == 1; }, 30s)) << testing::PrintToString(console.lines());
  ASSERT_TRUE(waitFor([&] { return node().loginsRefused() >= refusedBefore + 5; }, 30s));
  EXPECT_EQ(said(), 1);
  EXPECT_FALSE(MQTTManager::sharedInstance().connected());

  node().refuseLogins(false);
  EXPECT_TRUE(waitFor([&] { return MQTTManager::sharedInstance().connected(); }, 20s)) << node().log();
  EXPECT_EQ(said(), 1);
}

// The whole node goes away while positions are taken and comes back: the
// kit reconnects within seconds and replays its buffer; nothing is lost and
// nothing arrives twice but a live position whose PUBACK the stop cut.
TEST_F(RabbitMqRoadTest, ANodeOutageIsReplayedWithNothingLostOrDoubled) {
  SharedUtil::setDefaultBoolean(true, kLoggingEnabled);  // it says when a position is acknowledged
  TopicWatcher service("watcher-outage", "locations/acc-1/prj-1/u-1");
  signUpAndConnect();
  auto& mqtt = MQTTManager::sharedInstance();
  TokenManager::setPubSubState(true);
  publishAndTrack();
  double lat = 52.5;
  for (int i = 0; i < 5; ++i) deliver(lat += 0.003);
  ASSERT_TRUE(waitFor([&] { return service.ids().size() == 5; }, 20s)) << service.ids().size();
  // A position that went out is not kept as well (one whose acknowledgement
  // came late on a busy machine is kept meanwhile, and leaves once
  // acknowledged): each acknowledged before the node stops.
  ASSERT_TRUE(waitFor([&] { return kitLogLines(kPositionAcknowledgedLine) == 5; }));
  EXPECT_TRUE(waitFor([&] { return buffer_->getOfflineLocationCount() == 0; })) << buffer_->getOfflineLocationCount();

  // The service side leaves first: a node stopped while a subscriber's
  // acknowledgements are not yet written delivers those messages again after
  // its restart, which says nothing of the kit.
  service.leave();
  node().stop();
  ASSERT_TRUE(waitFor([&] { return !mqtt.connected(); }));
  // A live position the node took but whose PUBACK the stop cut is kept in
  // the buffer when the connection is lost, before the kit says it is
  // disconnected, and replayed: at least once, so it may arrive twice.  Such
  // positions are the only rows here now; with none, the count is exact.
  const std::int64_t cutBeforePuback = buffer_->getOfflineLocationCount();
  for (int i = 0; i < 5; ++i) deliver(lat += 0.003);
  ASSERT_TRUE(waitFor([&] { return buffer_->getOfflineLocationCount() == cutBeforePuback + 5; }))
      << buffer_->getOfflineLocationCount() << " rows, " << cutBeforePuback << " of them cut before their PUBACK";

  ASSERT_TRUE(node().start()) << node().log();
  // The road's promise: the broker back means the kit connected within 5 s.
  EXPECT_TRUE(waitFor([&] { return mqtt.connected(); }, 5s));
  service.comeBack();
  ASSERT_TRUE(waitFor([&] { return buffer_->getOfflineLocationCount() == 0; }, 30s)) << node().log();
  // Each page the replay sent was acknowledged, so it is in the watcher's
  // queue ahead of a last message of the service's own: once that arrived,
  // nothing more of the kit's can.
  auto closer = serviceClient("outage-closer");
  closer->publish("locations/acc-1/prj-1/u-1", json{{"location_id", "closer"}}.dump(), 1);
  ASSERT_TRUE(waitFor([&] { return service.ids().count("closer") == 1; }, 30s)) << service.ids().size();
  auto seen = service.ids();
  seen.erase("closer");
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 10u);
  EXPECT_LE(seen.size(), 10u + static_cast<std::size_t>(cutBeforePuback)) << [&] {
    std::string all;
    for (const auto& id : seen) all += id + " ";
    return all + "(" + std::to_string(cutBeforePuback) + " cut before their PUBACK)";
  }();
}

// What of `text` says `word`, counted.
std::size_t occurrences(const std::string& text, const std::string& word) {
  std::size_t count = 0;
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++count;
  return count;
}

// RabbitMQ asks its auth backend about a publish only when the publishing
// channel's permission cache is empty, as it is once the channel hibernated
// after a few idle seconds.  With the backend away at that check, the node
// refuses the publish (access_refused), closes the kit's publishing channel
// and keeps the connection: pings are answered, no publish is acknowledged.
// The kit ends that connection once an acknowledgement is overdue (said
// once), keeps what waited, connects again once the backend is back, and
// every position of the stall reaches the service side, in order.
TEST_F(RabbitMqRoadTest, APublishingChannelTheNodeClosedIsLeftAndItsPositionsArrive) {
  TopicWatcher service("watcher-stall", "locations/acc-1/prj-1/u-1");
  platform::Console::Capture console;
  signUpAndConnect();
  auto& mqtt = MQTTManager::sharedInstance();
  TokenManager::setPubSubState(true);
  // Publishing only, as a host that does not follow its own positions.
  SharedUtil::setDefaultBoolean(true, KLocationPublisher);
  Pelk::startTracking(PelkTrackingMode::active);
  platform::Dispatch::drainMain();
  double lat = 52.5;
  for (int i = 0; i < 3; ++i) deliver(lat += 0.003);
  ASSERT_TRUE(waitFor([&] { return service.ids().size() == 3; }, 20s)) << service.ids().size();

  // The kit publishes nothing for a while, so that its channel hibernates,
  // and the backend goes; then a position.  A channel that had not yet
  // hibernated (a busy node) takes it on its cached permission: the kit is
  // left idle again, the backend still away, until the node refuses one.
  const auto refusals = [&] { return occurrences(node().log(), "access_refused"); };
  const std::size_t refusedBefore = refusals();
  std::vector<double> handed;  // since the backend went
  std::size_t stallFrom = 0;   // the first of them the node refused
  for (int attempt = 1;; ++attempt) {
    waitFor([] { return false; }, 7s);  // idle: the node's hibernation is timed
    if (attempt == 1) node().stopBackend();
    stallFrom = handed.size();
    handed.push_back(lat += 0.003);
    deliver(lat);
    const auto arrived = [&] {
      const auto seen = service.latitudes();
      return std::any_of(seen.begin(), seen.end(), [&](double l) { return std::abs(l - handed.back()) < 1e-7; });
    };
    ASSERT_TRUE(waitFor([&] { return refusals() > refusedBefore || arrived(); }, 20s)) << node().log();
    if (refusals() > refusedBefore) break;
    ASSERT_LT(attempt, 4) << "the node never asked the backend about a publish";
  }
  // Two more while the connection stays up unacknowledged, and two once the
  // kit ended it.
  for (int i = 0; i < 2; ++i) {
    handed.push_back(lat += 0.003);
    deliver(lat);
  }
  ASSERT_TRUE(waitFor([&] { return !mqtt.connected(); }, 20s)) << node().log();
  for (int i = 0; i < 2; ++i) {
    handed.push_back(lat += 0.003);
    deliver(lat);
  }
  // Each position of the stall waits in the buffer, those whose
  // acknowledgement was late included.
  const auto stalled = static_cast<std::int64_t>(handed.size() - stallFrom);
  ASSERT_TRUE(waitFor([&] { return buffer_->getOfflineLocationCount() == stalled; }))
      << buffer_->getOfflineLocationCount() << " of " << stalled;

  // Logins fail while the backend is away; it comes back within seconds.
  node().startBackend();
  ASSERT_TRUE(waitFor([&] { return mqtt.connected(); }, 20s)) << node().log();
  // Every position handed since the backend went arrives, in the order
  // handed (its first arrival counts; a page may come twice).
  const auto inOrder = [&] {
    std::vector<double> order;
    for (const double l : service.latitudes()) {
      const auto it = std::find_if(handed.begin(), handed.end(), [&](double h) { return std::abs(h - l) < 1e-7; });
      if (it != handed.end() && std::find(order.begin(), order.end(), *it) == order.end()) order.push_back(*it);
    }
    return order;
  };
  ASSERT_TRUE(waitFor([&] { return inOrder().size() == handed.size(); }, 30s))
      << inOrder().size() << " of " << handed.size() << " arrived\n"
      << node().log();
  EXPECT_EQ(inOrder(), handed);
  EXPECT_TRUE(waitFor([&] { return buffer_->getOfflineLocationCount() == 0; })) << buffer_->getOfflineLocationCount();
  const auto warnings = console.lines(platform::Console::Level::Warning);
  EXPECT_EQ(std::count_if(
                warnings.begin(), warnings.end(),
                [](const std::string& line) { return line.find("acknowledged no publish for") != std::string::npos; }),
            1)
      << testing::PrintToString(console.lines());
}

}  // namespace
}  // namespace pelk::test
