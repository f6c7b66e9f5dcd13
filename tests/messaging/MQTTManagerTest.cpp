#include "messaging/MQTTManager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "device/AppUtili.h"
#include "messaging/LocationPublishParameter.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "MessagingFixture.h"

namespace pelk::test {
namespace {

using platform::MqttStatus;

// How many sessions the broker has seen of user u1's client.
std::size_t sessionsOfU1(const MosquittoBroker& broker) {
  const std::string log = broker.log();
  std::size_t n = 0;
  for (auto at = log.find(" as u1_"); at != std::string::npos; at = log.find(" as u1_", at + 1)) ++n;
  return n;
}

// Polls without running the main queue, where the kit hears of its status.
bool untilWithoutTheMainQueue(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST_F(MessagingTest, ConnectsWithTheDerivedCredentialsAndIsRefusedWithAWrongKey) {
  // The virtual clock stands still: the set-up takes this very time stamp.
  const std::string timeStamp = AppUtilis::getCurrentTimeStamp();
  MosquittoBroker broker(
      {.users = {{MQTTUtilis::generate_username(timeStamp), MQTTUtilis::generate_password(timeStamp)}}});
  MQTTUtilis::resetForTesting();
  struct Case {
    const char* key;
    MqttStatus expected;
  };
  for (const Case& c : {Case{"wrong-key", MqttStatus::connectionRefused}, Case{"pk_test", MqttStatus::connected}}) {
    SCOPED_TRACE(c.key);
    manager().resetForTesting();
    MQTTUtilis::resetForTesting();
    TokenManager::setPublishKey(c.key);
    ASSERT_TRUE(MQTTUtilis::saveMqttEndpoint(broker.wsUrl()));
    manager().connect();
    // The status reaches the state at once and the main queue's view of the
    // connection after it: both are waited for.
    EXPECT_TRUE(waitFor([&] {
      return manager().connectState() == static_cast<int>(c.expected) &&
             manager().connected() == (c.expected == MqttStatus::connected);
    })) << broker.log();
    EXPECT_EQ(manager().connected(), c.expected == MqttStatus::connected);
  }
  const auto& options = manager().client()->options();
  EXPECT_EQ(options.serverUri, broker.wsUrl());  // the app's endpoint, not the environment's
  EXPECT_EQ(options.clientId, "u1_" + AppUtilis::getUUID());
  EXPECT_TRUE(options.cleanSession);
}

// Each set-up (here: a connect after another endpoint was stored) takes new
// credentials of its own time.
TEST_F(MessagingTest, SetUpSendsTheAuthorizerHeadersAndNewCredentialsEachTime) {
  ASSERT_TRUE(MQTTUtilis::saveMqttEndpoint("ws://127.0.0.1:9/mqtt"));
  manager().connect();
  platform::Dispatch::drainMain();
  const auto first = manager().client();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->options().httpHeaders,
            (std::vector<std::pair<std::string, std::string>>{{kAuthorizerNameHeader, custom_authorizer_name()},
                                                              {token_name(), token_value()},
                                                              {kAuthorizerSignatureHeader, token_signature()}}));
  platform::Dispatch::advanceClock(std::chrono::milliseconds(1500));
  ASSERT_TRUE(MQTTUtilis::saveMqttEndpoint("ws://127.0.0.1:9/other"));
  manager().connect();
  platform::Dispatch::drainMain();
  const auto second = manager().client();
  EXPECT_NE(second, first);
  EXPECT_NE(second->options().username, first->options().username);
  EXPECT_NE(second->options().password, first->options().password);
}

TEST_F(MessagingTest, WithoutAUserNothingConnectsAndLogoutDropsTheClient) {
  MosquittoBroker broker;
  ASSERT_TRUE(connectTo(broker)) << broker.log();
  AppUtilis::resetDefaults();  // what the logout reply does first
  manager().disconnect();
  EXPECT_TRUE(waitFor([&] { return manager().client() == nullptr && !manager().connected(); }));
  manager().connect();
  EXPECT_EQ(manager().client(), nullptr);

  // A connection still being attempted is given up too.
  TokenManager::setUserId("u2");
  broker.stop();
  ASSERT_TRUE(MQTTUtilis::saveMqttEndpoint(broker.wsUrl()));
  manager().connect();
  ASSERT_TRUE(waitFor([&] { return manager().connectState() == static_cast<int>(MqttStatus::connectionError); }));
  AppUtilis::resetDefaults();
  manager().disconnect();
  EXPECT_TRUE(waitFor([&] { return manager().client() == nullptr; }));
}

TEST_F(MessagingTest, DisconnectReconnectsOnlyALocationPublisher) {
  struct Case {
    bool publisher;
    std::size_t sessions;
  };
  for (const Case& c : {Case{false, 1}, Case{true, 2}}) {
    SCOPED_TRACE(c.publisher);
    MosquittoBroker broker;
    auto sessions = [&] {
      const std::string log = broker.log();
      std::size_t n = 0;
      for (auto at = log.find(" as u1_"); at != std::string::npos; at = log.find(" as u1_", at + 1)) ++n;
      return n;
    };
    SharedUtil::setDefaultBoolean(c.publisher, KLocationPublisher);
    manager().resetForTesting();
    ASSERT_TRUE(connectTo(broker));
    const auto client = manager().client();
    manager().disconnect();
    ASSERT_TRUE(waitFor([&] { return broker.log().find("Client u1_") != std::string::npos; }));
    EXPECT_TRUE(waitFor([&] { return sessions() == c.sessions && manager().connected() == c.publisher; }))
        << broker.log();
    EXPECT_EQ(manager().client(), client);  // the reconnect reuses the registered client
  }
  // Not connected: nothing happens, publisher or not.
  ASSERT_TRUE(waitFor([&] { return !manager().connected(); }));
  manager().disconnect();
  EXPECT_TRUE(manager().client() != nullptr);
}

// A connect asked for while the connection is being attempted, or is up but
// not yet known so on the main queue, joins it: a second connection of the
// same client id would take the first over at the broker.  An endpoint
// changed while the connection is up is used once it is down.
TEST_F(MessagingTest, AConnectJoinsTheConnectionUnderWayOrUpAndAChangedEndpointServesTheNext) {
  TokenManager::setPubSubState(true);
  struct Case {
    const char* when;
    std::function<bool()> reached;
  };
  const Case cases[] = {
      {"attempt under way", [&] { return manager().connectState() == static_cast<int>(MqttStatus::connecting); }},
      {"up", [&] { return manager().client() && manager().client()->isConnected(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    MosquittoBroker broker;
    manager().resetForTesting();
    ASSERT_TRUE(MQTTUtilis::saveMqttEndpoint(broker.wsUrl()));
    manager().connect();
    platform::Dispatch::drainMain();  // the main queue decides: a client connects
    ASSERT_TRUE(untilWithoutTheMainQueue(c.reached));
    manager().connect();
    ASSERT_TRUE(waitFor([&] { return manager().connected(); })) << broker.log();
    // Acknowledged on the connection: every connection made has reached the broker.
    ASSERT_TRUE(waitFor([&] {
      return manager().publishAcknowledged("{}", "u1") == MQTTManager::Acknowledgement::acknowledged;
    })) << broker.log();
    EXPECT_EQ(sessionsOfU1(broker), 1u) << broker.log();
    EXPECT_EQ(broker.log().find("already connected"), std::string::npos) << broker.log();
  }

  MosquittoBroker first, second;
  manager().resetForTesting();
  ASSERT_TRUE(connectTo(first));
  const auto client = manager().client();
  ASSERT_TRUE(MQTTUtilis::saveMqttEndpoint(second.wsUrl()));
  manager().connect();
  EXPECT_EQ(manager().client(), client);
  first.stop();
  ASSERT_TRUE(waitFor([&] { return !manager().connected(); }));
  manager().connect();
  ASSERT_TRUE(waitFor([&] { return manager().connected(); })) << second.log();
  EXPECT_EQ(manager().client()->options().serverUri, second.wsUrl());
  EXPECT_EQ(sessionsOfU1(second), 1u) << second.log();
}

// A stop of publishing while the broker is down ends the retries: the broker
// that comes back is not connected to.
TEST_F(MessagingTest, StoppingPublishingDuringAnOutageLeavesNoConnectionForTheBrokersReturn) {
  MosquittoBroker broker;
  broker.stop();
  ASSERT_TRUE(MQTTUtilis::saveMqttEndpoint(broker.wsUrl()));
  // Retries far apart: the stop finds the connection waiting for its retry,
  // with no attempt under way that could still reach the broker.
  MQTTManager::Tuning tuning;
  tuning.firstRetryDelay = 10min;
  tuning.maxRetryDelay = 10min;
  manager().setTuning(tuning);
  LocationPublishParameter::startPublishing(true, nullptr);
  ASSERT_TRUE(waitFor([&] { return manager().connectState() == static_cast<int>(MqttStatus::connectionError); }));
  EXPECT_TRUE(manager().connecting());

  LocationPublishParameter::stopPublishing();
  EXPECT_TRUE(waitFor([&] { return manager().connectState() == static_cast<int>(MqttStatus::disconnected); }));
  EXPECT_FALSE(manager().connecting());
  ASSERT_TRUE(broker.start());
  // The network coming back asks a waiting connection to try at once.
  manager().retryNow();
  Observer observer(broker);
  ASSERT_TRUE(observer.waitConnected());
  EXPECT_FALSE(manager().connected());
  EXPECT_EQ(broker.log().find(" as u1_"), std::string::npos) << broker.log();
}

// The last of the host's calls wins: a start of publishing right after a stop
// leaves the kit connected again and publishing, whether the closing of the
// connection has begun or not and before the main queue has heard of it.
TEST_F(MessagingTest, PublishingStartedRightAfterAStopConnectsAgain) {
  TokenManager::setPubSubState(true);
  struct Case {
    const char* gap;
    bool stopDecided;  // the main queue has closed the connection
    std::function<bool()> waited;
  };
  const Case cases[] = {
      {"none", false, [] { return true; }},
      {"the connection closed, the main queue not told of it", true,
       [&] { return manager().client() && !manager().client()->isConnected(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gap);
    MosquittoBroker broker;
    manager().resetForTesting();
    SharedUtil::setDefaultBoolean(true, KLocationPublisher);
    ASSERT_TRUE(connectTo(broker)) << broker.log();
    LocationPublishParameter::stopPublishing();
    if (c.stopDecided) platform::Dispatch::drainMain();
    ASSERT_TRUE(untilWithoutTheMainQueue(c.waited));
    LocationPublishParameter::startPublishing(true, nullptr);
    // The first session ended, a second one is up and takes positions.
    ASSERT_TRUE(waitFor([&] { return broker.log().find("Client u1_") != std::string::npos; })) << broker.log();
    EXPECT_TRUE(waitFor([&] {
      return sessionsOfU1(broker) == 2 && manager().connected() &&
             manager().publishAcknowledged("{}", "u1") == MQTTManager::Acknowledgement::acknowledged;
    })) << broker.log();
    EXPECT_TRUE(TokenManager::getLocationPublisher());
  }
}

// And the other way round: two host threads each start and stop publishing in
// quick pairs, the stop last.  Once the calls are done the kit winds down to
// no connection and no attempt: a close on the global queue that read the
// switch while a start had it on, and reconnected after a stop had looked and
// found nothing to stop, left the kit connected with the switch off.
TEST_F(MessagingTest, AStopOfPublishingMadeLastLeavesNoConnectionWhateverCameBefore) {
  TokenManager::setPubSubState(true);
  MosquittoBroker broker;
  manager().resetForTesting();
  SharedUtil::setDefaultBoolean(true, KLocationPublisher);
  ASSERT_TRUE(connectTo(broker)) << broker.log();
  const auto count = [&](const std::string& what) {
    const std::string log = broker.log();
    std::size_t n = 0;
    for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(waitFor([&] { return manager().connected(); })) << broker.log();
    auto pairs = [] {
      for (int i = 0; i < 5; ++i) {
        LocationPublishParameter::startPublishing(true, nullptr);
        LocationPublishParameter::stopPublishing();
      }
    };
    std::thread a(pairs), b(pairs);
    a.join();
    b.join();
    ASSERT_FALSE(TokenManager::getLocationPublisher());
    // Nothing wanted, and every session the broker saw begin has ended.
    ASSERT_TRUE(waitFor([&] {
      return !manager().connected() && !manager().connecting() && count(" as u1_") == count("Client u1_");
    })) << "connected "
        << manager().connected() << ", connecting " << manager().connecting() << "\n"
        << broker.log();
    LocationPublishParameter::startPublishing(true, nullptr);
  }
}

// A stop that closes a connection whose word "connected" has not reached the
// main queue yet: that word, heard after a start of publishing that followed,
// is the closed session's.  Taken in, it would make the kit think it is
// connected while the next session is still being attempted (the shadow's
// request and the replay would start on a connection that is not up).  The
// words of the kit's client are held back and told in the order that shows
// it, every time.
TEST_F(MessagingTest, AStartAfterAStopIsNotTakenInByTheClosedSessionsLateWord) {
  TokenManager::setPubSubState(true);
  MosquittoBroker broker;
  struct Held {
    std::mutex mutex;
    bool open = false;
    std::vector<std::pair<MqttStatus, std::function<void()>>> words;
  };
  auto held = std::make_shared<Held>();
  // Told under the lock: a word that comes while the held ones are told
  // waits for them, so the main queue hears each session's words in order.
  const auto tell = [held](std::size_t count) {
    std::lock_guard lock(held->mutex);
    count = std::min(count, held->words.size());
    for (std::size_t i = 0; i < count; ++i) held->words[i].second();
    held->words.erase(held->words.begin(), held->words.begin() + static_cast<std::ptrdiff_t>(count));
  };
  const auto heldConnected = [held] {
    std::lock_guard lock(held->mutex);
    for (std::size_t i = 0; i < held->words.size(); ++i) {
      if (held->words[i].first == MqttStatus::connected) return i + 1;
    }
    return std::size_t{0};
  };
  MQTTManager::Tuning tuning;
  tuning.holdStatusForTesting = [held](MqttStatus status, std::function<void()> tell) {
    std::lock_guard lock(held->mutex);
    if (held->open) {
      tell();
    } else {
      held->words.emplace_back(status, std::move(tell));
    }
  };
  manager().setTuning(tuning);
  ASSERT_TRUE(MQTTUtilis::saveMqttEndpoint(broker.wsUrl()));
  LocationPublishParameter::startPublishing(true, nullptr);
  platform::Dispatch::drainMain();
  // The first session is up at the client; its words wait.
  std::size_t firstWords = 0;
  ASSERT_TRUE(untilWithoutTheMainQueue([&] { return (firstWords = heldConnected()) > 0; })) << broker.log();

  LocationPublishParameter::stopPublishing();
  platform::Dispatch::drainMain();  // closes the first session
  LocationPublishParameter::startPublishing(true, nullptr);
  platform::Dispatch::drainMain();  // attempts a second one
  tell(firstWords);                 // the first session's "connected", late
  platform::Dispatch::drainMain();
  EXPECT_FALSE(manager().connected()) << "the closed session's word was taken in";

  {
    std::lock_guard lock(held->mutex);
    held->open = true;
  }
  tell(SIZE_MAX);
  EXPECT_TRUE(waitFor([&] {
    return manager().connected() && manager().client()->isConnected() &&
           manager().publishAcknowledged("{}", "u1") == MQTTManager::Acknowledgement::acknowledged;
  })) << "switch "
      << TokenManager::getLocationPublisher() << ", connecting " << manager().connecting() << "\n"
      << broker.log();
  EXPECT_EQ(sessionsOfU1(broker), 2u) << broker.log();
}

// A refused login's wait is cut only by a call that closes the session: a stop
// of publishing followed at once by a start (no gap: the main queue decides
// the stop with the switch already on again) sets up afresh and tries at
// once, as it does with a gap.  The network coming back (a retry now and a
// renewal of the session) does not cut it: a network change mends no login.
TEST_F(MessagingTest, OnlyAStopAndAStartCutARefusedLoginsWait) {
  TokenManager::setPubSubState(true);
  struct Case {
    const char* calls;
    std::function<void()> make;
    bool triesAtOnce;
  };
  const Case cases[] = {
      {"stop then start, no gap",
       [] {
         LocationPublishParameter::stopPublishing();
         LocationPublishParameter::startPublishing(true, nullptr);
       },
       true},
      {"stop, decided, then start",
       [] {
         LocationPublishParameter::stopPublishing();
         platform::Dispatch::drainMain();
         LocationPublishParameter::startPublishing(true, nullptr);
       },
       true},
      {"the network back",
       [this] {
         manager().retryNow();
         manager().renewSession();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.calls);
    MosquittoBroker broker({.users = {{"nobody", "nothing"}}, .logPackets = true});
    manager().resetForTesting();
    MQTTManager::Tuning tuning;
    tuning.refusedRetryDelay = 60s;
    tuning.maxRefusedRetryDelay = 60s;
    manager().setTuning(tuning);
    ASSERT_TRUE(MQTTUtilis::saveMqttEndpoint(broker.wsUrl()));
    LocationPublishParameter::startPublishing(true, nullptr);
    const auto refusals = [&] {
      const std::string log = broker.log();
      std::size_t n = 0;
      for (auto at = log.find("Sending CONNACK"); at != std::string::npos; at = log.find("Sending CONNACK", at + 1))
        ++n;
      return n;
    };
    ASSERT_TRUE(waitFor([&] { return refusals() == 1 && manager().connecting() && !manager().connected(); }))
        << broker.log();
    c.make();
    EXPECT_EQ(waitFor([&] { return refusals() > 1; }, 4s), c.triesAtOnce) << broker.log();
  }
}

// A wait for the broker's acknowledgement that the kit itself ends (a stop
// and a start of publishing close the session and open the next with the same
// client) is not a connection the broker lost: the replay would take it for a
// page the broker refuses for its size, halve it and in the end pass a
// position over with an error to the host.
TEST_F(MessagingTest, AnAcknowledgementWaitEndedByTheKitsOwnCloseIsNotALostConnection) {
  TokenManager::setPubSubState(true);
  MosquittoBroker broker;
  SharedUtil::setDefaultBoolean(true, KLocationPublisher);
  ASSERT_TRUE(connectTo(broker)) << broker.log();
  broker.freeze();  // the message goes out and is not acknowledged
  std::promise<MQTTManager::Acknowledgement> answer;
  auto answered = answer.get_future();
  std::thread waiter([&] { answer.set_value(manager().publishAcknowledged("[]", "u1")); });
  ASSERT_TRUE(untilWithoutTheMainQueue([&] { return manager().client()->status() == MqttStatus::connected; }));
  std::this_thread::sleep_for(200ms);  // the wait has begun
  LocationPublishParameter::stopPublishing();
  LocationPublishParameter::startPublishing(true, nullptr);
  ASSERT_TRUE(waitFor([&] { return answered.wait_for(0s) == std::future_status::ready; }));
  waiter.join();
  EXPECT_EQ(answered.get(), MQTTManager::Acknowledgement::notSent);
  broker.thaw();
  EXPECT_TRUE(waitFor([&] { return manager().connected(); })) << broker.log();
}

// What a followed user's topic brings is for the user who followed: after a
// logout it is dropped at once, also while the main queue, which closes the
// connection, is held by a host's handler.
TEST_F(MessagingTest, AFollowedUsersPositionsStopAtTheLogoutEvenWithTheMainQueueHeld) {
  platform::Dispatch::useThreadedMainQueue();
  MosquittoBroker broker;
  TokenManager::setPubSubState(true);
  SharedUtil::setDefaultBoolean(true, KLocationPublisher);
  ASSERT_TRUE(MQTTUtilis::saveMqttEndpoint(broker.wsUrl()));
  manager().connect();
  ASSERT_TRUE(waitFor([&] { return manager().connected(); })) << broker.log();
  Observer observer(broker);
  ASSERT_TRUE(observer.waitConnected());
  manager().subscribeUserLocation({"v1"});
  const std::string topic = MQTTUtilis::userlocation("v1");
  const std::string position =
      R"({"user_id":"v1","location_id":"x","activity":"M","recorded_at":"2026-12-10T04:00:00.000Z",)"
      R"("coordinates":{"type":"Point","coordinates":[13.4,52.5]}})";
  ASSERT_TRUE(publishUntil(observer, topic, position, [&] { return hooks_->userLocationCount() > 0; }));
  std::atomic<bool> release{false};
  std::atomic<bool> held{false};
  platform::Dispatch::main().async([&] {
    held = true;
    while (!release.load()) std::this_thread::sleep_for(5ms);
  });
  ASSERT_TRUE(waitFor([&] { return held.load(); }));
  AppUtilis::resetDefaults();  // what the logout reply does first
  manager().disconnect();
  const auto before = hooks_->userLocationCount();
  for (int i = 0; i < 10; ++i) {
    observer.client().publish(topic, position, 1);
    std::this_thread::sleep_for(50ms);
  }
  // The connection is still up: the messages did arrive.
  EXPECT_TRUE(manager().client() && manager().client()->isConnected());
  EXPECT_EQ(hooks_->userLocationCount(), before);
  release = true;
  EXPECT_TRUE(waitFor([&] { return manager().client() == nullptr; }));
}

// A refused login is tried again (after its own wait) with credentials of the
// attempt's time, not of the client's set-up.
TEST_F(MessagingTest, ARefusedLoginIsTriedAgainWithCredentialsOfItsOwnTime) {
  const auto setUp = platform::Clock::now();
  const auto later = setUp + 5s;
  platform::Clock::setVirtualNow(later);
  const std::string laterStamp = AppUtilis::getCurrentTimeStamp();
  platform::Clock::setVirtualNow(setUp);
  MosquittoBroker broker(
      {.users = {{MQTTUtilis::generate_username(laterStamp), MQTTUtilis::generate_password(laterStamp)}}});
  MQTTManager::Tuning tuning;
  tuning.refusedRetryDelay = 50ms;
  tuning.maxRefusedRetryDelay = 200ms;
  manager().setTuning(tuning);
  ASSERT_TRUE(MQTTUtilis::saveMqttEndpoint(broker.wsUrl()));
  manager().connect();
  ASSERT_TRUE(waitFor([&] { return manager().connectState() == static_cast<int>(MqttStatus::connectionRefused); }))
      << broker.log();

  platform::Clock::setVirtualNow(later);
  EXPECT_TRUE(waitFor([&] { return manager().connected(); })) << broker.log();
}

TEST_F(MessagingTest, TopicsWithUnusableIdsAreRefusedWithAConsoleLine) {
  platform::Console::Capture console;
  TokenManager::setAccountId("a#");
  TokenManager::setUserId("u+1");
  struct Case {
    std::function<void()> call;
    const char* line;
  };
  const Case cases[] = {
      {[&] { manager().subscribeEventListenerTopic(); }, "Event topic not subscribed: an id is not usable in a topic"},
      {[&] { manager().subscribeAccountShadow("get"); },
       "Account shadow not requested: the account id is not usable in a topic"},
      {[&] { manager().subscribeUserShadow("get"); },
       "User shadow not requested: the user id is not usable in a topic"},
      {[&] { manager().subscribeUserLocation({"v/1"}); },
       "User location not subscribed: the user id is not usable in a topic"},
  };
  for (const auto& c : cases) {
    c.call();
    EXPECT_TRUE(console.contains(c.line)) << c.line;
  }
}

TEST_F(MessagingTest, PublishAlwaysReportsItsOutcome) {
  MosquittoBroker broker;
  Observer observer(broker.wsUrl());
  ASSERT_TRUE(observer.waitConnected());
  observer.record("locations/a1/p1/u1", 1);
  struct Case {
    const char* name;
    bool connect;
    bool pubSub;
    const char* accountId;
    bool expected;
  };
  const Case cases[] = {
      {"not connected", false, true, "a1", false},
      {"pub/sub off", true, false, "a1", false},
      {"unusable account id", true, true, "a/1", false},
      {"connected, pub/sub on", true, true, "a1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenManager::setAccountId(c.accountId);
    TokenManager::setPubSubState(c.pubSub);
    if (c.connect) {
      ASSERT_TRUE(connectTo(broker));
    }
    std::vector<bool> outcomes;
    manager().publish(std::string("{\"case\":\"") + c.name + "\"}", [&](bool ok) { outcomes.push_back(ok); });
    EXPECT_EQ(outcomes, std::vector<bool>{c.expected});
  }
  ASSERT_TRUE(waitFor([&] { return !observer.payloads("locations/a1/p1/u1").empty(); }));
  EXPECT_EQ(observer.payloads("locations/a1/p1/u1"), std::vector<std::string>{"{\"case\":\"connected, pub/sub on\"}"});
}

TEST_F(MessagingTest, FollowedTopicsAreSubscribedAfterEveryConnectAndReachTheLinks) {
  MosquittoBroker broker;
  SharedUtil::setDefaultBoolean(true, kEventListenerSubscribe);
  SharedUtil::setDefaultBoolean(true, kLocationUserSubscribe);
  ASSERT_TRUE(MQTTUtilis::saveUserSubscribe("v1"));
  ASSERT_TRUE(MQTTUtilis::saveUserSubscribe("v2"));
  Observer observer(broker.wsUrl());
  ASSERT_TRUE(observer.waitConnected());
  ASSERT_TRUE(connectTo(broker));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::size_t events = hooks_->eventCount(), users = hooks_->userLocationCount();
    ASSERT_TRUE(publishUntil(observer, "events/a1/p1/u1", R"({"events":[{"n":1}]})",
                             [&] { return hooks_->eventCount() > events; }));
    ASSERT_TRUE(publishUntil(observer, "users/v1/locations", R"({"user_id":"v1"})",
                             [&] { return hooks_->userLocationCount() > users; }));
    ASSERT_TRUE(publishUntil(observer, "users/v2/locations", R"({"user_id":"v2"})", [&] {
      std::lock_guard lock(hooks_->mutex);
      return std::any_of(hooks_->userLocations.begin() + static_cast<long>(users), hooks_->userLocations.end(),
                         [](const auto& m) { return m.value("user_id", "") == "v2"; });
    }));
    // The broker forgets subscriptions with the connection (clean session).
    broker.stop();
    ASSERT_TRUE(waitFor([&] { return !manager().connected(); }));
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(observer.waitConnected());
    ASSERT_TRUE(waitFor([&] { return manager().connected(); }));
  }

  // A payload that is not a JSON object never reaches the links.
  const std::size_t events = hooks_->eventCount();
  ASSERT_TRUE(
      publishUntil(observer, "events/a1/p1/u1", R"({"events":[]})", [&] { return hooks_->eventCount() > events; }));
  const std::size_t before = hooks_->eventCount();
  for (const char* bad : {"not json", "[1,2]", "\"text\""}) observer.client().publish("events/a1/p1/u1", bad, 1);
  ASSERT_TRUE(publishUntil(observer, "events/a1/p1/u1", R"({"events":[{"last":true}]})",
                           [&] { return hooks_->eventCount() > before; }));
  std::lock_guard lock(hooks_->mutex);
  for (const auto& m : hooks_->events) EXPECT_TRUE(m.is_object());
}

TEST_F(MessagingTest, UnsubscribingWhileConnectedStopsMessagesAtOnce) {
  MosquittoBroker broker;
  Observer observer(broker.wsUrl());
  ASSERT_TRUE(observer.waitConnected());
  ASSERT_TRUE(connectTo(broker));
  manager().subscribeUserLocation({"v1", "v2", "bad/id"});
  ASSERT_TRUE(publishUntil(observer, "users/v1/locations", R"({"user_id":"v1"})",
                           [&] { return hooks_->userLocationCount() > 0; }));
  manager().unsubscribeUserLocation({"v1"});
  // Messages of one publisher arrive in order: once v2's arrived, v1's would have.
  const std::size_t before = hooks_->userLocationCount();
  observer.client().publish("users/v1/locations", R"({"user_id":"v1","late":true})", 1);
  ASSERT_TRUE(publishUntil(observer, "users/v2/locations", R"({"user_id":"v2"})",
                           [&] { return hooks_->userLocationCount() > before; }));
  std::lock_guard lock(hooks_->mutex);
  for (std::size_t i = before; i < hooks_->userLocations.size(); ++i) {
    EXPECT_EQ(hooks_->userLocations[i].value("user_id", ""), "v2");
  }
}

// The observer plays the shadow service: it answers each "get" request with
// the next document for that shadow.
TEST_F(MessagingTest, AccountShadowSwitchesTrackingAndSubscriptions) {
  MosquittoBroker broker;
  const std::string accountAnswer = "$aws/things/account_a1/shadow/get/accepted";
  Observer service(broker.wsUrl());
  ASSERT_TRUE(service.waitConnected());
  SharedUtil::setDefaultBoolean(true, kIsLocationTracking);
  SaveUtilis::saveTrackingOptions(PelkTrackingMode::active);
  const std::string accountUpdate = "$aws/things/account_a1/shadow/update/accepted";
  auto& client = service.client();
  service.answer("$aws/things/account_a1/shadow/get", [&](const std::string&) {
    client.publish(accountAnswer, R"({"state":{"desired":{"location_tracking":false,"pub/sub":false,"welcome":"w"}}})",
                   1);
  });
  service.answer("$aws/things/user_u1/shadow/get", [&](const std::string&) {
    client.publish("$aws/things/user_u1/shadow/get/accepted",
                   R"({"state":{"desired":{"event_listener":true,"location_listener":true}}})", 1);
  });
  ASSERT_TRUE(connectTo(broker));

  // The account answer stops tracking and the subscriptions; its arrival
  // moves on to the user shadow.
  ASSERT_TRUE(waitFor([&] { return TokenManager::getEventListener() && TokenManager::getLocationListener(); }));
  EXPECT_EQ(hooks_->count("stopTracking"), 1u);
  EXPECT_EQ(hooks_->count("unsubscribeEvents"), 1u);
  EXPECT_EQ(hooks_->count("unsubscribeLocation"), 1u);
  EXPECT_FALSE(TokenManager::getPubSubState());
  EXPECT_TRUE(SharedUtil::getDefaultBoolean(kLocationTrackingUpdatedByShadow));
  EXPECT_TRUE(SharedUtil::getDefaultBoolean(kPubSubStateUpdatedByShadow));

  // An update turns both on again: the stored mode restarts on the main queue.
  ASSERT_TRUE(
      publishUntil(service, accountUpdate, R"({"state":{"desired":{"location_tracking":true,"pub/sub":true}}})", [&] {
        return hooks_->count("startTrackingMode 3") == 1 && hooks_->count("subscribeEvents") >= 1 &&
               hooks_->count("subscribeLocation") >= 1 && !SharedUtil::getDefaultBoolean(kPubSubStateUpdatedByShadow);
      }));
  // The restart and the two subscriptions are separate steps of the update:
  // all three are waited for, each exactly once, and so is the pub/sub mark,
  // which goes only after both subscriptions have returned.
  EXPECT_EQ(hooks_->count("subscribeEvents"), 1u);
  EXPECT_EQ(hooks_->count("subscribeLocation"), 1u);
  EXPECT_FALSE(SharedUtil::getDefaultBoolean(kLocationTrackingUpdatedByShadow));

  // The app stops tracking itself: later documents neither restart it nor
  // resubscribe; a document without the switches changes nothing.
  SharedUtil::setDefaultBoolean(false, kIsLocationTracking);
  for (const char* doc : {R"({"state":{"desired":{"location_tracking":true,"pub/sub":true}}})",
                          R"({"state":{"desired":{"welcome":"only"}}})", "not json"}) {
    client.publish(accountUpdate, doc, 1);
  }
  const std::size_t stopsBefore = hooks_->count("stopTracking");
  ASSERT_TRUE(publishUntil(service, accountUpdate, R"({"state":{"desired":{"pub/sub":false}}})",
                           [&] { return hooks_->count("unsubscribeEvents") >= 2; }));
  platform::Dispatch::drainMain();
  EXPECT_EQ(hooks_->count("startTrackingMode 3"), 1u);
  EXPECT_EQ(hooks_->count("subscribeEvents"), 1u);
  EXPECT_EQ(hooks_->count("stopTracking"), stopsBefore);
  EXPECT_TRUE(TokenManager::getLocationTrackingState());
  EXPECT_FALSE(SharedUtil::getDefaultBoolean(kIsLocationTracking));
}

// The account shadow answers "get" with both switches off and the app
// tracking in the active mode; the answer's stop and unsubscriptions are
// awaited.
class ShadowSwitchesTest : public MessagingTest {
 protected:
  static constexpr const char* kAccountUpdate = "$aws/things/account_a1/shadow/update/accepted";

  void connectWithBothSwitchesOff() {
    SharedUtil::setDefaultBoolean(true, kIsLocationTracking);
    SaveUtilis::saveTrackingOptions(PelkTrackingMode::active);
    auto& client = service_.client();
    ASSERT_TRUE(service_.waitConnected());
    service_.answer("$aws/things/account_a1/shadow/get", [&client](const std::string&) {
      client.publish("$aws/things/account_a1/shadow/get/accepted",
                     R"({"state":{"desired":{"location_tracking":false,"pub/sub":false}}})", 1);
    });
    ASSERT_TRUE(connectTo(broker_));
    // Each mark is written once its hook has returned.
    ASSERT_TRUE(waitFor([&] {
      return hooks_->count("stopTracking") == 1 && hooks_->count("unsubscribeEvents") == 1 &&
             SharedUtil::getDefaultBoolean(kLocationTrackingUpdatedByShadow) &&
             SharedUtil::getDefaultBoolean(kPubSubStateUpdatedByShadow);
    }));
  }
  void publish(const std::string& document) { service_.client().publish(kAccountUpdate, document, 1); }

  MosquittoBroker broker_;
  Observer service_{broker_.wsUrl()};
};

// The pub/sub mark stays until the subscriptions it asks for are back: a
// document that allows publishing while they cannot be made (offline, say)
// leaves it, and the next such document asks again.
TEST_F(ShadowSwitchesTest, PubSubMarkStaysUntilTheSubscriptionsAreBack) {
  connectWithBothSwitchesOff();
  hooks_->subscriptionsMade = false;
  ASSERT_TRUE(publishUntil(service_, kAccountUpdate, R"({"state":{"desired":{"pub/sub":true}}})",
                           [&] { return hooks_->count("subscribeLocation") >= 1; }));
  EXPECT_TRUE(SharedUtil::getDefaultBoolean(kPubSubStateUpdatedByShadow));
  hooks_->subscriptionsMade = true;
  const std::size_t asked = hooks_->count("subscribeLocation");
  publish(R"({"state":{"desired":{"pub/sub":true}}})");
  // The mark goes once both requests have returned done.
  ASSERT_TRUE(waitFor([&] {
    return hooks_->count("subscribeLocation") == asked + 1 &&
           !SharedUtil::getDefaultBoolean(kPubSubStateUpdatedByShadow);
  }));
  EXPECT_EQ(hooks_->count("subscribeEvents"), asked + 1);
}

// Polls without running the main queue (waitFor drains it).
bool seenWithoutDraining(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The same within `limit`.
bool seenWithin(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A link that holds its first call until the test releases it (30 s at most).
struct HeldLink {
  std::shared_ptr<std::atomic<bool>> entered = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);

  // What the link runs: the first call waits, later ones pass.
  std::function<void()> hold() const {
    return [entered = entered, release = release] {
      if (entered->exchange(true)) return;
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (!release->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    };
  }
  // Sends again until the link is held (a repeat waits, and the next
  // document takes its place).
  bool heldAfter(const std::function<void()>& send) const {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    do {
      send();
    } while (!seenWithin([&] { return entered->load(); }, 1s) && std::chrono::steady_clock::now() < deadline);
    return entered->load();
  }
};

// Tracking allowed, then refused again before the restart the first document
// queued has run: the restart does not start tracking, and the mark waits for
// the next document that allows it.
TEST_F(ShadowSwitchesTest, AQueuedRestartWaitsWhenANewerDocumentRefusesTracking) {
  connectWithBothSwitchesOff();
  // The second document's pub/sub "on" asks for the subscriptions back: seen
  // without running the main queue, it shows both documents were handled.
  ASSERT_TRUE(publishUntil(service_, kAccountUpdate, R"({"state":{"desired":{"pub/sub":false}}})",
                           [&] { return hooks_->count("unsubscribeEvents") >= 2; }));
  publish(R"({"state":{"desired":{"location_tracking":true,"pub/sub":false}}})");
  publish(R"({"state":{"desired":{"location_tracking":false,"pub/sub":true}}})");
  ASSERT_TRUE(seenWithoutDraining([&] { return hooks_->count("subscribeEvents") == 1; }));
  platform::Dispatch::drainMain();
  EXPECT_EQ(hooks_->count("startTrackingMode 3"), 0u);
  EXPECT_FALSE(SharedUtil::getDefaultBoolean(kIsLocationTracking));
  EXPECT_TRUE(SharedUtil::getDefaultBoolean(kLocationTrackingUpdatedByShadow));

  ASSERT_TRUE(publishUntil(service_, kAccountUpdate, R"({"state":{"desired":{"location_tracking":true}}})",
                           [&] { return hooks_->count("startTrackingMode 3") == 1; }));
  EXPECT_FALSE(SharedUtil::getDefaultBoolean(kLocationTrackingUpdatedByShadow));
}

// A burst of documents that alternate publishing, then a final one that also
// allows tracking.  The first document applied is held in its link until the
// kit has received the whole burst (a message sent after it on another topic
// arrived); the documents that came meanwhile are never applied one by one:
// the final one is applied next, and nothing stale follows it.
TEST_F(ShadowSwitchesTest, ABurstOfDocumentsLeavesOnlyTheNewestToApply) {
  connectWithBothSwitchesOff();
  const std::string marker = "events/a1/p1/u1";
  manager().subscribeEventListenerTopic();
  ASSERT_TRUE(publishUntil(service_, marker, R"({"events":[]})", [&] { return hooks_->eventCount() > 0; }));
  const std::size_t eventsBefore = hooks_->eventCount();
  // The first link a burst document calls waits for the marker (on a thread
  // of the kit: polled without running the main queue).
  auto held = std::make_shared<std::atomic<bool>>(false);
  auto holdFirst = [log = hooks_, held, eventsBefore] {
    if (held->exchange(true)) return;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (log->eventCount() == eventsBefore && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
  };
  messaging::links::subscribeEvents.set([log = hooks_, holdFirst] {
    log->add("subscribeEvents");
    holdFirst();
    return log->subscriptionsMade.load();
  });
  messaging::links::unsubscribeEvents.set([log = hooks_, holdFirst] {
    log->add("unsubscribeEvents");
    holdFirst();
  });
  auto linkCalls = [&] { return hooks_->count("subscribeEvents") + hooks_->count("unsubscribeEvents"); };
  const std::size_t callsBefore = linkCalls();

  // The service's client takes a hundred messages at a time: each is handed
  // over as soon as it takes it.
  auto send = [&](const std::string& topic, const std::string& payload) {
    return waitFor([&] { return service_.client().publish(topic, payload, 1); });
  };
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(send(kAccountUpdate, i % 2 == 0
                                         ? R"({"state":{"desired":{"location_tracking":false,"pub/sub":true}}})"
                                         : R"({"state":{"desired":{"location_tracking":false,"pub/sub":false}}})"));
  }
  ASSERT_TRUE(send(kAccountUpdate, R"({"state":{"desired":{"location_tracking":true,"pub/sub":true}}})"));
  ASSERT_TRUE(send(marker, R"({"events":[{"after":"burst"}]})"));

  ASSERT_TRUE(waitFor(
      [&] {
        return hooks_->count("startTrackingMode 3") == 1 && manager().pubSubAnswerOnThisConnection() == true &&
               TokenManager::getPubSubState();
      },
      60s));
  EXPECT_TRUE(held->load());
  // The held document and the final one.
  EXPECT_LE(linkCalls() - callsBefore, 2u);

  // Positions taken now are handed over and acknowledged: no earlier
  // document turns publishing off again.
  const std::size_t callsInForce = linkCalls();
  auto acknowledged = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 5; ++i) {
    manager().publishDelivered("{\"n\":" + std::to_string(i) + "}", [acknowledged](bool ok) {
      if (ok) ++*acknowledged;
    });
  }
  EXPECT_TRUE(waitFor([&] { return acknowledged->load() == 5; }));
  EXPECT_EQ(linkCalls(), callsInForce);
  EXPECT_EQ(manager().pubSubAnswerOnThisConnection(), true);
  EXPECT_EQ(hooks_->count("startTrackingMode 3"), 1u);
}

// A document that came while an earlier one was being applied, and still
// waits at a logout, is not applied: the emptied settings get no switch of
// the account that left, whether the main queue has dropped the connection
// it came on by then or is still held.  The earlier document is held in its
// link until the logout is done.
class WaitingShadowAtALogoutTest : public ShadowSwitchesTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WaitingShadowAtALogoutTest, ADocumentWaitingAtALogoutIsNotApplied) {
  const bool mainQueueRuns = GetParam();
  connectWithBothSwitchesOff();
  const std::string marker = "events/a1/p1/u1";
  manager().subscribeEventListenerTopic();
  ASSERT_TRUE(publishUntil(service_, marker, R"({"events":[]})", [&] { return hooks_->eventCount() > 0; }));
  const HeldLink held;
  messaging::links::subscribeEvents.set([log = hooks_, hold = held.hold()] {
    log->add("subscribeEvents");
    hold();
    return log->subscriptionsMade.load();
  });
  messaging::links::unsubscribeEvents.set([log = hooks_] { log->add("unsubscribeEvents"); });
  ASSERT_TRUE(held.heldAfter([&] { publish(R"({"state":{"desired":{"pub/sub":true}}})"); }));
  // The next document waits; the event after it shows it was received.
  const std::size_t eventsBefore = hooks_->eventCount();
  publish(R"({"state":{"desired":{"pub/sub":false}}})");
  service_.client().publish(marker, R"({"events":[{"after":"document"}]})", 1);
  ASSERT_TRUE(seenWithoutDraining([&] { return hooks_->eventCount() > eventsBefore; }));

  AppUtilis::resetDefaults();  // what the logout reply does first
  manager().disconnect();
  if (mainQueueRuns) {
    platform::Dispatch::drainMain();  // the main queue decides: the client is dropped
    ASSERT_TRUE(seenWithoutDraining([&] { return manager().client() == nullptr; }));
  }
  held.release->store(true);
  // Waits until the held document's work has ended.
  manager().resetForTesting();
  EXPECT_EQ(MQTTUtilis::pubSubAnswer(), std::nullopt);
  EXPECT_EQ(hooks_->count("unsubscribeEvents"), 1u);  // the one of the connection's first document
}

INSTANTIATE_TEST_SUITE_P(MainQueue, WaitingShadowAtALogoutTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Runs" : "Held"; });

// Every setting as it is stored.
std::map<std::string, nlohmann::json> storedSettings() {
  auto suite = SharedUtil::userDefaultValue();
  std::map<std::string, nlohmann::json> out;
  for (const auto& key : suite->keys()) {
    if (auto value = suite->value(key)) out[key] = value->toJson();
  }
  return out;
}

// A shadow document of the user who has just signed out, delivered while the
// logout's close of the connection still waits on the main queue, writes
// nothing: the settings stay as the logout left them.  The same document just
// before the logout is applied.
TEST_F(MessagingTest, AShadowDocumentOfTheDepartedUserLeavesTheLogoutsSettings) {
  MosquittoBroker broker;
  Observer service(broker);
  ASSERT_TRUE(service.waitConnected());
  struct Case {
    const char* shadow;
    std::function<void()> subscribe;
    std::string (*topic)(const std::string& operation);
    const char* document;
    std::function<bool()> applied;
  };
  const Case cases[] = {
      {"user", [&] { manager().subscribeUserShadow("update"); }, &MQTTUtilis::shadowSubscribeUser,
       R"({"state":{"desired":{"event_listener":true,"location_listener":true}}})",
       [] { return TokenManager::getEventListener() && TokenManager::getLocationListener(); }},
      {"account", [&] { manager().subscribeAccountShadow("update"); }, &MQTTUtilis::shadowSubscribeAccount,
       R"({"state":{"desired":{"location_tracking":false,"pub/sub":false}}})",
       [] { return MQTTUtilis::pubSubAnswer() == false && !TokenManager::getLocationTrackingState(); }},
  };
  const std::string marker = "test/marker";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shadow);
    manager().resetForTesting();
    TokenManager::setUserId("u1");
    TokenManager::setAccountId("a1");
    TokenManager::setProjectId("p1");
    ASSERT_TRUE(connectTo(broker)) << broker.log();
    c.subscribe();
    const std::string topic = c.topic("update");
    ASSERT_TRUE(publishUntil(service, topic, c.document, c.applied));
    // A topic of the test on the kit's connection: what the broker sends
    // after the document arrives after it.
    auto markers = std::make_shared<std::atomic<int>>(0);
    manager().client()->subscribe(marker, 0, [markers](const std::string&, const std::string&) { ++*markers; });
    ASSERT_TRUE(publishUntil(service, marker, "{}", [&] { return markers->load() > 0; }));

    AppUtilis::resetDefaults();  // what the logout reply does first
    manager().disconnect();      // waits on the main queue, which is not run
    const auto emptied = storedSettings();
    const int seen = markers->load();
    service.client().publish(topic, c.document, 1);
    service.client().publish(marker, "{}", 1);
    ASSERT_TRUE(untilWithoutTheMainQueue([&] { return markers->load() > seen; }));
    EXPECT_TRUE(manager().client()->isConnected());  // the document did arrive
    // Waits until a document kept to be applied has been applied.
    manager().resetForTesting();
    EXPECT_EQ(storedSettings(), emptied);
  }
}

// A document being applied when the logout comes (a link it calls still
// runs while the logout's reset empties the settings) writes nothing after
// the reset: neither its mark nor anything else of the account that left.
struct LinkHeldAtALogout {
  const char* name;
  const char* document;
  // Puts `hold` into the link the document calls before writing its mark.
  void (*install)(std::function<void()> hold);
};
void PrintTo(const LinkHeldAtALogout& row, std::ostream* out) { *out << row.name; }

class ShadowAppliedAtALogoutTest : public ShadowSwitchesTest,
                                   public ::testing::WithParamInterface<LinkHeldAtALogout> {};

TEST_P(ShadowAppliedAtALogoutTest, WritesNothingAfterTheLogoutsReset) {
  connectWithBothSwitchesOff();
  SharedUtil::setDefaultBoolean(true, kIsLocationTracking);  // a refusal of tracking has one to stop
  const HeldLink held;
  GetParam().install(held.hold());
  ASSERT_TRUE(held.heldAfter([&] { publish(GetParam().document); }));

  AppUtilis::resetDefaults();  // what the logout reply does first
  manager().disconnect();
  const auto emptied = storedSettings();
  held.release->store(true);
  manager().resetForTesting();  // waits until the document's work has ended
  EXPECT_EQ(storedSettings(), emptied);
}

INSTANTIATE_TEST_SUITE_P(
    Links, ShadowAppliedAtALogoutTest,
    ::testing::Values(
        LinkHeldAtALogout{"StopTracking", R"({"state":{"desired":{"location_tracking":false}}})",
                          [](std::function<void()> hold) { messaging::links::stopTracking.set(std::move(hold)); }},
        LinkHeldAtALogout{"UnsubscribeEvents", R"({"state":{"desired":{"pub/sub":false}}})",
                          [](std::function<void()> hold) { messaging::links::unsubscribeEvents.set(std::move(hold)); }},
        LinkHeldAtALogout{"SubscribeEvents", R"({"state":{"desired":{"pub/sub":true}}})",
                          [](std::function<void()> hold) {
                            messaging::links::subscribeEvents.set([hold = std::move(hold)] {
                              hold();
                              return true;
                            });
                          }}),
    [](const auto& info) { return std::string(info.param.name); });

// Connects asked from several threads at once (the REST client, the app and
// a reachability change) end in one working connection.
TEST_F(MessagingTest, RacingConnectsEndInOneConnection) {
  MosquittoBroker broker;
  ASSERT_TRUE(MQTTUtilis::saveMqttEndpoint(broker.wsUrl()));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) manager().connect();
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(waitFor([&] { return manager().connected(); })) << broker.log();
  Observer observer(broker);
  ASSERT_TRUE(observer.waitConnected());
  observer.record("locations/a1/p1/u1", 1);
  TokenManager::setPubSubState(true);
  // The registered client is the one that carries the position.
  ASSERT_TRUE(waitFor([&] {
    manager().publish("{\"n\":1}", nullptr);
    return waitFor([&] { return !observer.payloads("locations/a1/p1/u1").empty(); }, 100ms);
  })) << broker.log();
  EXPECT_TRUE(manager().client()->isConnected());
}

// Deep, huge, non-UTF-8 and non-object payloads are dropped and the
// connection carries on.
TEST_F(MessagingTest, HostilePayloadsAreDroppedAndTheConnectionStays) {
  MosquittoBroker broker;
  SharedUtil::setDefaultBoolean(true, kEventListenerSubscribe);
  Observer observer(broker);
  ASSERT_TRUE(observer.waitConnected());
  ASSERT_TRUE(connectTo(broker));
  ASSERT_TRUE(publishUntil(observer, "events/a1/p1/u1", R"({"events":[]})", [&] { return hooks_->eventCount() > 0; }));
  const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  const std::string huge = "{\"pad\":\"" + std::string(300000, 'x') + "\"}";
  for (const std::string& bad : {deep, huge, std::string("{\"a\":\"\xff\xfe\"}"), std::string("[{}]"),
                                 std::string("42"), std::string("null"), std::string("")}) {
    observer.client().publish("events/a1/p1/u1", bad, 1);
  }
  const std::size_t before = hooks_->eventCount();
  ASSERT_TRUE(publishUntil(observer, "events/a1/p1/u1", R"({"events":[{"last":true}]})",
                           [&] { return hooks_->eventCount() > before; }));
  EXPECT_TRUE(manager().connected());
  std::lock_guard lock(hooks_->mutex);
  for (const auto& m : hooks_->events) EXPECT_FALSE(m.contains("a")) << m.dump().substr(0, 80);
}

// The suites' observer, let go while its handler runs, returns only once that
// handler ended: a message it took late (a marker published twice on a slow
// machine) no longer writes into a test that is ending.  (That its gate then
// turns later handlers away is not shown here: the client drops the messages
// of a client let go before they reach one.)
TEST_F(MessagingTest, AnObserverLetGoWaitsForTheHandlerItIsRunning) {
  MosquittoBroker broker;
  struct Seen {
    std::atomic<int> calls{0};
    std::atomic<bool> inside{false};
  };
  const auto seen = std::make_shared<Seen>();  // outlives a late call on the tree before
  auto observer = std::make_unique<Observer>(broker);
  ASSERT_TRUE(observer->waitConnected());
  observer->answer("t", [seen](const std::string& payload) {
    seen->inside = true;
    ++seen->calls;
    if (payload == "slow") std::this_thread::sleep_for(300ms);
    seen->inside = false;
  });
  ASSERT_TRUE(publishUntil(*observer, "t", "ready", [&] { return seen->calls > 0; }));
  observer->client().publish("t", "slow", 1);
  ASSERT_TRUE(waitFor([&] { return seen->inside.load(); }));
  observer.reset();
  EXPECT_FALSE(seen->inside) << "a handler still ran when the observer was gone";
}

}  // namespace
}  // namespace pelk::test
