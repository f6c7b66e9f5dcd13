/*
 * Checks the MQTT helpers through the results they return: login credentials, topic names in the
 * production and test environments, authorizer settings, id checks and the stored list of watched
 * users, the mapping of endpoints to WebSocket URLs, how shadow documents are stored, and which
 * payloads are accepted as JSON objects. Some values are fixed at their first use: the password
 * salt, the per-user topic prefix and the authorizer settings. The fixture resets MQTTUtilis
 * before and after each test, so every test starts with these unfixed. Several tests depend on
 * that order: they use a value once, switch the environment, and call reset to see the new form.
 */
#include "messaging/MQTTUtilis.h"

#include <gtest/gtest.h>

#include "device/AppUtili.h"
#include "foundation/AppDefaults.h"
#include "foundation/SharedUtil.h"
#include "foundation/TokenManager.h"
#include "network/Endpoints.h"
#include "pelk_build_config.h"
#include "support/KitFixture.h"

namespace pelk {
namespace {

class MqttUtilisTest : public test::SettingsTest {
 protected:
  // Resetting in both the constructor and the destructor keeps a value fixed during one test from
  // carrying over into the next test or out of the suite.
  MqttUtilisTest() { MQTTUtilis::resetForTesting(); }
  ~MqttUtilisTest() override { MQTTUtilis::resetForTesting(); }
  // Storing the development base URL under KUserBaseUrl selects the test environment. Values
  // already fixed keep their production form until the next reset.
  static void useTestEnvironment() { SharedUtil::setDefaultString(rawValue(BaseUrls::development), KUserBaseUrl); }
  // Single-letter ids keep the expected topics short, for example locations/a/p/u.
  static void storeIds() {
    TokenManager::setAccountId("a");
    TokenManager::setProjectId("p");
    TokenManager::setUserId("u");
  }
};

TEST_F(MqttUtilisTest, CredentialsComeFromUserTimeStampAndKey) {
  TokenManager::setUserId("user-7");
  TokenManager::setPublishKey("pk_live");
  // The client id is the user id, an underscore and the device UUID. The username is "sdk_"
  // followed by the time stamp text, unchanged.
  EXPECT_EQ(MQTTUtilis::generate_client(), "user-7_" + AppUtilis::getUUID());
  EXPECT_EQ(MQTTUtilis::generate_username("1700000000.25"), "sdk_1700000000.25");
  // The password is the SHA-512 hex digest of user id, time stamp and publish key joined in that
  // order, here "user-7" + "1700000000.25" + "pk_live". Its 128 hex characters are 512 bits at 4
  // bits each.
  EXPECT_EQ(MQTTUtilis::generate_password("1700000000.25"), AppUtilis::sha512Hex("user-71700000000.25pk_live"));
  EXPECT_EQ(MQTTUtilis::generate_password("1700000000.25").size(), 128u);
}

// Only a non-empty key fixes the salt. With no key, the password hashes only the user id and the
// time stamp, and the next key that is set still becomes the salt.
TEST_F(MqttUtilisTest, SaltIsTheFirstNonEmptyKeyOfTheProcess) {
  TokenManager::setUserId("u");
  // No key yet: this password has no salt, and none is fixed.
  EXPECT_EQ(MQTTUtilis::generate_password("1.0"), AppUtilis::sha512Hex("u1.0"));
  TokenManager::setPublishKey("first");
  EXPECT_EQ(MQTTUtilis::generate_password("1.0"), AppUtilis::sha512Hex("u1.0first"));
  TokenManager::setPublishKey("second");
  // A key set after the salt is fixed changes nothing.
  EXPECT_EQ(MQTTUtilis::generate_password("1.0"), AppUtilis::sha512Hex("u1.0first"));
}

TEST_F(MqttUtilisTest, TopicsInBothEnvironments) {
  storeIds();
  struct Case {
    std::string (*build)();
    const char* production;
    const char* test;
  };
  // Each case holds a plain function pointer. The lambdas capture nothing, so they convert to that
  // pointer type.
  const Case cases[] = {
      {&MQTTUtilis::toTopicSubscribe, "locations/a/p/u", "test_locations/a/p/u"},
      {[] { return MQTTUtilis::ownPositionTopic().value_or("none"); }, "locations/a/p/u", "test_locations/a/p/u"},
      {&MQTTUtilis::eventSubscribe, "events/a/p/u", "test_events/a/p/u"},
      {&MQTTUtilis::shadowPublishAccountMessage, "$aws/things/account_a/shadow/get",
       "$aws/things/test_account_a/shadow/get"},
      {&MQTTUtilis::shadowPublishUserMessage, "$aws/things/user_u/shadow/get", "$aws/things/test_user_u/shadow/get"},
      {[] { return MQTTUtilis::shadowSubscribeAccount("update"); }, "$aws/things/account_a/shadow/update/accepted",
       "$aws/things/test_account_a/shadow/update/accepted"},
      {[] { return MQTTUtilis::shadowSubscribeUser("get"); }, "$aws/things/user_u/shadow/get/accepted",
       "$aws/things/test_user_u/shadow/get/accepted"},
  };
  // With no base URL stored, every topic has its production form.
  for (const auto& c : cases) EXPECT_EQ(c.build(), c.production);
  // This call fixes the per-user prefix in its production form.
  EXPECT_EQ(MQTTUtilis::userlocation("v"), "users/v/locations");
  useTestEnvironment();
  // These topics switch to their test_ form right away, without a reset.
  for (const auto& c : cases) EXPECT_EQ(c.build(), c.test);
  // The per-user prefix was fixed at its first use.
  EXPECT_EQ(MQTTUtilis::userEvent("v"), "users/v/events");
  MQTTUtilis::resetForTesting();
  // After the reset, the per-user prefix is fixed again, this time in the test environment.
  EXPECT_EQ(MQTTUtilis::userlocation("v"), "test_users/v/locations");
}

// The authorizer name, token name, signature and endpoint are all read in production first. After
// switching the environment, the name stays in its production form until the reset. The token
// value is the same in both environments.
TEST_F(MqttUtilisTest, AuthorizerSettingsFollowTheEnvironmentOfTheirFirstUse) {
  EXPECT_EQ(custom_authorizer_name(), "iot-authorizer-ios");
  EXPECT_EQ(token_name(), "iot-authorizer-ios");
  EXPECT_EQ(token_signature(), build::kProductionMqttTokenSignature);
  EXPECT_EQ(IOT_ENDPOINT(), std::string("https://") + build::kProductionMqttHost + "/");
  useTestEnvironment();
  EXPECT_EQ(custom_authorizer_name(), "iot-authorizer-ios");
  MQTTUtilis::resetForTesting();
  EXPECT_EQ(custom_authorizer_name(), "test-iot-authorizer-ios");
  EXPECT_EQ(token_signature(), build::kTestMqttTokenSignature);
  EXPECT_EQ(IOT_ENDPOINT(), std::string("https://") + build::kTestMqttHost + "/");
  EXPECT_EQ(token_value(), build::kMqttTokenValue);
}

TEST_F(MqttUtilisTest, UnusableIdsAreNeitherStoredNorUsable) {
  // These ids are rejected: the empty id, ids holding the MQTT wildcards + or #, the level
  // separator /, or an embedded NUL. The (pointer, length) constructor keeps the NUL inside the
  // string.
  const std::string unusable[] = {"", "a+b", "a#", "a/b", std::string("a\0b", 3), "+", "#"};
  for (const auto& id : unusable) {
    EXPECT_FALSE(MQTTUtilis::isValidTopicId(id)) << id;
    EXPECT_FALSE(MQTTUtilis::saveUserSubscribe(id)) << id;
  }
  // Rejected ids are never stored, so the list is still empty.
  EXPECT_TRUE(MQTTUtilis::getUserSubscribe().empty());
  EXPECT_TRUE(MQTTUtilis::saveUserSubscribe("v1"));
  EXPECT_TRUE(MQTTUtilis::saveUserSubscribe("v2"));
  // Saving an id that is already stored returns true and adds no second copy. The list keeps the
  // order of first saving.
  EXPECT_TRUE(MQTTUtilis::saveUserSubscribe("v1"));
  EXPECT_EQ(MQTTUtilis::getUserSubscribe(), (std::vector<std::string>{"v1", "v2"}));
  EXPECT_TRUE(MQTTUtilis::removeUserSubscribe("v1"));
  EXPECT_EQ(MQTTUtilis::getUserSubscribe(), (std::vector<std::string>{"v2"}));

  TokenManager::setAccountId("a/b");
  TokenManager::setProjectId("p");
  TokenManager::setUserId("u");
  // One unusable id, here the account id, makes the own ids invalid. Each id is still checked on
  // its own.
  EXPECT_FALSE(MQTTUtilis::ownTopicIdsValid());
  EXPECT_FALSE(MQTTUtilis::accountIdValid());
  EXPECT_TRUE(MQTTUtilis::userIdValid());

  // No position topic while any of its ids is unusable.
  for (auto* set : {&TokenManager::setAccountId, &TokenManager::setProjectId, &TokenManager::setUserId}) {
    // Each setter in turn gets each unusable id, while the other two ids are reset to usable
    // values first.
    for (const auto& id : unusable) {
      TokenManager::setAccountId("a");
      TokenManager::setProjectId("p");
      TokenManager::setUserId("u");
      set(id);
      EXPECT_EQ(MQTTUtilis::ownPositionTopic(), std::nullopt) << id;
    }
  }
}

// Expected mapping. ws and wss URLs are kept, and /mqtt is added when there is no path. https and
// bare hosts become wss, with port 443 by default, and the path is replaced by /mqtt. IPv6
// brackets are kept. Rejected: http, tcp, an empty host, whitespace or CR LF, port 0 or anything
// above 65535, an empty port, user info, and a colon in the path.
TEST_F(MqttUtilisTest, EndpointsMapToWebSocketUrls) {
  struct Case {
    std::string endpoint;
    std::optional<std::string> uri;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:1883/mqtt", "ws://127.0.0.1:1883/mqtt"},
      {"ws://127.0.0.1:1883", "ws://127.0.0.1:1883/mqtt"},
      {"wss://broker.example:8443/custom", "wss://broker.example:8443/custom"},
      {"https://broker.example", "wss://broker.example:443/mqtt"},
      {"https://broker.example/", "wss://broker.example:443/mqtt"},
      {"https://broker.example:8443/x", "wss://broker.example:8443/mqtt"},
      {"broker.example", "wss://broker.example:443/mqtt"},
      {"http://broker.example", std::nullopt},
      {"tcp://broker.example:1883", std::nullopt},
      {"", std::nullopt},
      {"ws://", std::nullopt},
      {"https://", std::nullopt},
      {"https://broker.example\r\nX-Injected: 1", std::nullopt},
      {"wss://broker example/mqtt", std::nullopt},
      {"ws://[::1]:1883", "ws://[::1]:1883/mqtt"},
      {"https://[::1]", "wss://[::1]:443/mqtt"},
      {"[::1]:8443", "wss://[::1]:8443/mqtt"},
      // The mapped URL too must be read by the MQTT library as the kit reads it.
      {"ws://127.0.0.1:65536", std::nullopt},
      {"https://broker.example:0", std::nullopt},
      {"broker.example:65536", std::nullopt},
      {"https://broker.example:", std::nullopt},
      {"https://:8443", std::nullopt},
      {"https://user@broker.example", std::nullopt},
      {"ws://127.0.0.1:1883/a:b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(MQTTUtilis::connectionUri(c.endpoint), c.uri) << c.endpoint;
}

// Until a usable endpoint is saved, connectionEndpoint falls back to IOT_ENDPOINT(). Saving an
// unusable endpoint returns false and leaves the stored value alone.
TEST_F(MqttUtilisTest, TheAppsEndpointIsUsedWhenGiven) {
  EXPECT_EQ(MQTTUtilis::connectionEndpoint(), IOT_ENDPOINT());
  EXPECT_FALSE(MQTTUtilis::saveMqttEndpoint(""));
  EXPECT_FALSE(MQTTUtilis::saveMqttEndpoint("tcp://x:1"));
  EXPECT_EQ(MQTTUtilis::connectionEndpoint(), IOT_ENDPOINT());
  EXPECT_TRUE(MQTTUtilis::saveMqttEndpoint("https://broker.example"));
  EXPECT_EQ(MQTTUtilis::connectionEndpoint(), "https://broker.example");
  // Start-up without an endpoint leaves the stored one.
  EXPECT_FALSE(MQTTUtilis::saveMqttEndpoint(""));
  EXPECT_EQ(MQTTUtilis::connectionEndpoint(), "https://broker.example");
}

TEST_F(MqttUtilisTest, ShadowDocumentsStoreOnlyTheSwitchesTheyHold) {
  TokenManager::setLocationTrackingState(false);
  TokenManager::setPubSubState(false);
  struct Case {
    const char* document;
    bool tracking;
    bool pubSub;
  };
  // pubsubState takes only boolean values under state.desired. Anything else leaves the stored
  // switch as it was. The cases run in order and build on each other: pub/sub set to true in one
  // case stays true in the next case, which does not hold it.
  const Case cases[] = {
      {R"({"state":{"desired":{"welcome":"hi"}}})", false, false},
      {R"({"state":{"desired":{"location_tracking":"yes","pub/sub":1}}})", false, false},
      {R"({"state":{}})", false, false},
      {R"({"desired":{"location_tracking":true,"pub/sub":true}})", false, false},
      {R"({"state":{"desired":{"pub/sub":true}}})", false, true},
      {R"({"state":{"desired":{"location_tracking":true}}})", true, true},
      {R"({"state":{"desired":{"location_tracking":false,"pub/sub":false}}})", false, false},
  };
  for (const auto& c : cases) {
    MQTTUtilis::pubsubState(nlohmann::json::parse(c.document));
    EXPECT_EQ(TokenManager::getLocationTrackingState(), c.tracking) << c.document;
    EXPECT_EQ(TokenManager::getPubSubState(), c.pubSub) << c.document;
  }
  // A shadow state read from a document without location_tracking has that field false.
  const auto state =
      PelkShadowState::fromDictionary(nlohmann::json::parse(R"({"state":{"desired":{"welcome":"hi"}}})"));
  EXPECT_EQ(state.welcome, "hi");
  EXPECT_FALSE(state.location_tracking);
}

TEST_F(MqttUtilisTest, UserShadowStoresTheBooleansItHolds) {
  TokenManager::setEventListener(true);
  TokenManager::setTripEvent(true);
  // saveUserShadow follows the same rule: each boolean under state.desired is stored, and the
  // string "no" for trips_events leaves the true set above.
  MQTTUtilis::saveUserShadow(nlohmann::json::parse(
      R"({"state":{"desired":{"event_listener":false,"geofence_events":true,"location_events":true,
          "location_listener":true,"nearby_events":true,"trips_events":"no","is_deleted":false}}})"));
  EXPECT_FALSE(TokenManager::getEventListener());
  EXPECT_TRUE(TokenManager::getGeofenceEvents());
  EXPECT_TRUE(TokenManager::getLocationEvent());
  EXPECT_TRUE(TokenManager::getLocationListener());
  EXPECT_TRUE(TokenManager::getNearEvents());
  EXPECT_TRUE(TokenManager::getTripEvents());  // not a boolean: kept
  EXPECT_FALSE(TokenManager::getUserDelete());
}

TEST_F(MqttUtilisTest, OnlyJsonObjectsOfSaneDepthAreAccepted) {
  // The payload nests arrays 100000 levels deep and must be refused. In the last case, brackets
  // inside a string do not count as nesting.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    std::string payload;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"events":[{"a":1}]})", true},
      {"{}", true},
      {"[1,2]", false},
      {"\"text\"", false},
      {"not json", false},
      {"", false},
      {"{\"a\":\"\xff\"}", false},
      {"{\"a\":" + deep + "}", false},
      {R"({"s":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})", true},
  };
  for (const auto& c : cases) {
    // Only the first 40 characters go into a failure message, so the deep payload does not flood
    // the output.
    EXPECT_EQ(MQTTUtilis::parseMessageObject(c.payload).has_value(), c.accepted) << c.payload.substr(0, 40);
  }
}

}  // namespace
}  // namespace pelk
