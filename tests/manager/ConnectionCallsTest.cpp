#include <chrono>
#include <string>

#include "ManagerFixture.h"
#include "messaging/MQTTManager.h"
#include "messaging/MqttTestSetup.h"
#include "network/NetworkLinks.h"
#include "pelk/pelk.h"
#include "support/MosquittoBroker.h"

namespace pelk::test {
namespace {

using namespace std::chrono_literals;

class ConnectionCallsTest : public ManagerTest {
 protected:
  MQTTManager& mqtt() { return MQTTManager::sharedInstance(); }
};

// Following a user right after a stop of publishing, with no gap: the close
// the stop posted must not end the connection the subscription asks for (it
// used to ask only when the kit was not connected, and the kit still was).
TEST_F(ConnectionCallsTest, FollowingAUserRightAfterAStopOfPublishingKeepsAConnection) {
  MosquittoBroker broker;
  resetMqttForTest();
  storeUser();
  TokenManager::setPubSubState(true);
  SharedUtil::setDefaultBoolean(true, KLocationPublisher);
  Pelk::initialize("pk-1", server_.baseUrl(), broker.wsUrl());
  ASSERT_TRUE(waitFor([&] { return mqtt().connected(); }, 15s)) << broker.log();
  Pelk::stopPublishing();
  Pelk::subscribe(PelkSubscribe::location, "v1");
  EXPECT_TRUE(waitFor([&] { return mqtt().connected() && mqtt().client()->isConnected(); })) << broker.log();
  EXPECT_FALSE(TokenManager::getLocationPublisher());
}

// A refused SDK token (a host polling with a revoked key) closes the broker
// connection through the same link at every reply.  A connection that is
// down waiting out the broker's own refusal is left to that wait: each reply
// must not cost the broker another login.
TEST_F(ConnectionCallsTest, RefusedTokenRepliesDoNotCutTheBrokersRefusalWait) {
  MosquittoBroker broker({.users = {{"nobody", "nothing"}}, .logPackets = true});
  resetMqttForTest();
  MQTTManager::Tuning tuning = mqtt().tuning();
  tuning.refusedRetryDelay = 60s;
  tuning.maxRefusedRetryDelay = 60s;
  mqtt().setTuning(tuning);
  storeUser();
  TokenManager::setPubSubState(true);
  SharedUtil::setDefaultBoolean(true, KLocationPublisher);
  Pelk::initialize("pk-1", server_.baseUrl(), broker.wsUrl());
  const auto logins = [&] {
    const std::string log = broker.log();
    std::size_t n = 0;
    for (auto at = log.find("Sending CONNACK"); at != std::string::npos; at = log.find("Sending CONNACK", at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(
      waitFor([&] { return mqtt().connectState() == static_cast<int>(platform::MqttStatus::connectionRefused); }, 15s))
      << broker.log();
  const std::size_t before = logins();
  for (int reply = 0; reply < 10; ++reply) {
    network::links::mqttDisconnect();
    platform::Dispatch::drainMain();
    waitFor([] { return false; }, 200ms);
  }
  EXPECT_EQ(logins(), before) << broker.log();
  EXPECT_TRUE(mqtt().connecting());
}

}  // namespace
}  // namespace pelk::test
