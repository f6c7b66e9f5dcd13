#include <chrono>
#include <string>

#include "ManagerFixture.h"
#include "messaging/MQTTManager.h"
#include "messaging/MqttTestSetup.h"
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

}  // namespace
}  // namespace pelk::test
