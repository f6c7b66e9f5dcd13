/*
 * Builds what the MQTT connection needs from the stored settings: connection constants, login
 * credentials, the WebSocket URI of an endpoint, topic and shadow names, and the list of followed
 * users. The endpoint, authorizer, signature, salt and user prefix are computed once under one
 * mutex and kept until resetForTesting() clears them. Topic builders instead read the account,
 * project and user ids from TokenManager at each call, and the checked variants test every id with
 * isValidTopicId first. Shadow documents are read from "state" then "desired", and only entries of
 * the expected type are stored, so a missing or mistyped key leaves its stored switch as it was.
 */
#include "messaging/MQTTUtilis.h"

#include <algorithm>

#include "device/AppUtili.h"
#include "foundation/AppDefaults.h"
#include "foundation/SharedUtil.h"
#include "foundation/StringExtensions.h"
#include "foundation/TokenManager.h"
#include "network/Endpoints.h"
#include "pelk_build_config.h"
#include "platform/Console.h"
#include "platform/MqttClient.h"
#include "platform/ThreadSafety.h"

namespace pelk {
namespace {

// Settings key under which the followed user ids are stored as an array.
constexpr const char* kSaveUserSubscribe = "saveUserSubscribe";
// Deepest array or object nesting parseMessageObject accepts; a deeper payload is refused before
// the JSON parser sees it.
constexpr int kMaxMessageDepth = 64;

// Values fixed at their first use in the process.
struct Latched {
  // Lock order: before the settings (platform/LockOrder.h).
  platform::Mutex mutex;
  std::optional<std::string> endpoint PELK_GUARDED_BY(mutex), authorizer PELK_GUARDED_BY(mutex),
      signature PELK_GUARDED_BY(mutex), salt PELK_GUARDED_BY(mutex), userPrefix PELK_GUARDED_BY(mutex);
};
// Allocated once and never deleted, so no destructor runs at process exit and every reference
// handed out keeps pointing at live storage.
Latched& latched() {
  static auto* l = new Latched();
  return *l;
}

// The check and the store both happen under the mutex, so callers racing on the first use compute
// the value once and all get the same string back.
const std::string& latch(std::optional<std::string> Latched::*member, const auto& compute) {
  auto& l = latched();
  platform::LockGuard lock(l.mutex);
  // The analysis does not follow `l.*member`; the lock above guards it.
  if (!(l.*member)) l.*member = compute();
  return *(l.*member);
}

// Read at each call, unlike the latched values: topics and shadow names follow the environment in
// force at the moment they are built.
bool isTest() { return GetBaseUrl::isTestEnvironment(); }
std::string envPrefix() { return isTest() ? "test_" : ""; }

// rfind starting at position 0 can only match at index 0, so this is a prefix test that does not
// scan the rest of the text.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Maximum nesting of arrays and objects in a JSON text, strings skipped.
int nestingDepth(const std::string& text) {
  // Counts brackets in one linear pass without recursion. `{"a":"[[["}` gives 1 because the
  // brackets sit inside a string, and `[{"b":[1]}]` gives 3. A stray closing bracket can drive
  // depth below zero, but only the maximum reached is returned.
  int depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      // A backslash inside a string makes the next character inert, so an escaped quote does not
      // end the string.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    else if (c == ']' || c == '}') --depth;
  }
  return deepest;
}

}  // namespace

const std::string& IOT_ENDPOINT() {
  return latch(&Latched::endpoint, [] {
    return std::string("https://") + (isTest() ? build::kTestMqttHost : build::kProductionMqttHost) + "/";
  });
}

const std::string& custom_authorizer_name() {
  return latch(&Latched::authorizer,
               [] { return std::string(isTest() ? "test-iot-authorizer-ios" : "iot-authorizer-ios"); });
}

const std::string& token_name() { return custom_authorizer_name(); }

// Kept by a function-local static rather than latch(), so resetForTesting() does not clear it.
const std::string& token_value() {
  static const auto* value = new std::string(build::kMqttTokenValue);
  return *value;
}

const std::string& token_signature() {
  return latch(&Latched::signature, [] {
    return std::string(isTest() ? build::kTestMqttTokenSignature : build::kProductionMqttTokenSignature);
  });
}

// Does not use latch() because an empty key must not be fixed. While no key is stored, every call
// reads TokenManager again.
std::string MQTT_salt() {
  auto& l = latched();
  platform::LockGuard lock(l.mutex);
  if (l.salt) return *l.salt;
  std::string key = TokenManager::getPublishKey();
  if (!key.empty()) l.salt = key;  // an empty key is never fixed as the salt
  return key;
}

// Any level that is missing or not an object yields a state with all three fields empty.
PelkShadowState PelkShadowState::fromDictionary(const nlohmann::json& document) {
  PelkShadowState s;
  if (!document.is_object()) return s;
  auto state = document.find("state");
  if (state == document.end() || !state->is_object()) return s;
  auto desired = state->find("desired");
  if (desired == state->end() || !desired->is_object()) return s;
  if (auto it = desired->find("welcome"); it != desired->end() && it->is_string()) s.welcome = it->get<std::string>();
  if (auto it = desired->find("location_tracking"); it != desired->end() && it->is_boolean()) {
    s.location_tracking = it->get<bool>();
  }
  if (auto it = desired->find("pub/sub"); it != desired->end() && it->is_boolean()) s.pub_sub = it->get<bool>();
  return s;
}

std::string MQTTUtilis::generate_client() { return TokenManager::getUserId() + "_" + AppUtilis::getUUID(); }

std::string MQTTUtilis::generate_username(const std::string& timeStamp) {
  return whiteSpacesRemoved("sdk_" + timeStamp);
}

std::string MQTTUtilis::generate_password(const std::string& timeStamp) {
  return generate_password(timeStamp, TokenManager::getUserId());
}

// The parts are joined with no separator: user id "u1", time stamp "42" and salt s hash the text
// "u142" followed by s.
std::string MQTTUtilis::generate_password(const std::string& timeStamp, const std::string& userId) {
  return whiteSpacesRemoved(AppUtilis::sha512Hex(userId + timeStamp + MQTT_salt()));
}

// Order of precedence: the endpoint kept for the run, then the stored one, then the environment's
// fixed default.
std::string MQTTUtilis::connectionEndpoint() {
  if (auto hosts = RunHosts::kept()) return hosts->endpoint;
  std::string stored = SharedUtil::getDefaultString(kAWSIOTEndPoint);
  return stored.empty() ? IOT_ENDPOINT() : stored;
}

std::optional<std::string> MQTTUtilis::connectionUri(const std::string& endpoint) {
  std::string uri;
  if (startsWith(endpoint, "ws://") || startsWith(endpoint, "wss://")) {
    // The find cannot fail here, because the prefix test above already matched "://".
    const std::size_t hostStart = endpoint.find("://") + 3;
    uri = endpoint.find('/', hostStart) == std::string::npos ? endpoint + "/mqtt" : endpoint;
  } else {
    const std::string rest = startsWith(endpoint, "https://") ? endpoint.substr(8) : endpoint;
    if (rest.find("://") != std::string::npos) return std::nullopt;
    const std::string host = rest.substr(0, rest.find('/'));
    // A colon counts as a port separator only after the last ']', so the colons of a bracketed
    // IPv6 address are not mistaken for a port.
    const std::size_t bracket = host.rfind(']');
    const std::size_t colon = host.rfind(':');
    const bool hasPort = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
    uri = "wss://" + host + (hasPort ? "" : ":443") + "/mqtt";
  }
  // Only a URI the MQTT library reads as the kit does: a port it would wrap
  // or read as another, an empty host or a user part would send the
  // connection elsewhere than the app named.
  if (!platform::MqttClient::validServerUri(uri)) return std::nullopt;
  return uri;
}

// An endpoint is stored only after connectionUri accepted it, so a stored endpoint was usable when
// it was saved.
bool MQTTUtilis::saveMqttEndpoint(const std::string& endpoint) {
  if (endpoint.empty()) return false;
  if (!connectionUri(endpoint)) {
    platform::Console::print("MQTT endpoint not usable: " + endpoint);
    return false;
  }
  SharedUtil::setDefaultString(endpoint, kAWSIOTEndPoint);
  return true;
}

bool MQTTUtilis::isValidTopicId(const std::string& id) {
  // The explicit length 4 puts NUL into the set; built from the literal alone, the string would
  // end at the NUL.
  return !id.empty() && id.find_first_of(std::string("+#/\0", 4)) == std::string::npos && isUtf8(id);
}

std::string MQTTUtilis::toTopicSubscribe() {
  return envPrefix() + "locations/" + TokenManager::getAccountId() + "/" + TokenManager::getProjectId() + "/" +
         TokenManager::getUserId();
}

std::string MQTTUtilis::eventSubscribe() {
  return envPrefix() + "events" + "/" + TokenManager::getAccountId() + "/" + TokenManager::getProjectId() + "/" +
         TokenManager::getUserId();
}

const std::string& MQTTUtilis::toSubscribeUser() {
  return latch(&Latched::userPrefix, [] { return envPrefix() + "users/"; });
}

std::string MQTTUtilis::userlocation(const std::string& userId) { return toSubscribeUser() + userId + "/locations"; }
std::string MQTTUtilis::userEvent(const std::string& userId) { return toSubscribeUser() + userId + "/events"; }

std::string MQTTUtilis::shadowSubscribeAccount(const std::string& operation) {
  return "$aws/things/" + envPrefix() + "account_" + TokenManager::getAccountId() + "/shadow/" + operation +
         "/accepted";
}

std::string MQTTUtilis::shadowSubscribeUser(const std::string& operation) {
  return "$aws/things/" + envPrefix() + "user_" + TokenManager::getUserId() + "/shadow/" + operation + "/accepted";
}

std::string MQTTUtilis::shadowPublishAccountMessage() {
  return "$aws/things/" + envPrefix() + "account_" + TokenManager::getAccountId() + "/shadow/get";
}

std::string MQTTUtilis::shadowPublishUserMessage() {
  return "$aws/things/" + envPrefix() + "user_" + TokenManager::getUserId() + "/shadow/get";
}

bool MQTTUtilis::ownTopicIdsValid() {
  return isValidTopicId(TokenManager::getAccountId()) && isValidTopicId(TokenManager::getProjectId()) &&
         isValidTopicId(TokenManager::getUserId());
}
// Each id is fetched once into a local, so the topic is built from exactly the values that passed
// the check.
std::optional<std::string> MQTTUtilis::ownPositionTopic() {
  const std::string account = TokenManager::getAccountId();
  const std::string project = TokenManager::getProjectId();
  const std::string user = TokenManager::getUserId();
  if (!isValidTopicId(account) || !isValidTopicId(project) || !isValidTopicId(user)) return std::nullopt;
  return envPrefix() + "locations/" + account + "/" + project + "/" + user;
}
std::optional<std::string> MQTTUtilis::ownPositionTopicFor(const std::string& userId) {
  const std::string account = TokenManager::getAccountId();
  const std::string project = TokenManager::getProjectId();
  // Compared with the signed-in user before the ids are checked. An empty userId that matches an
  // empty signed-in id still fails isValidTopicId.
  if (TokenManager::getUserId() != userId) return std::nullopt;
  if (!isValidTopicId(account) || !isValidTopicId(project) || !isValidTopicId(userId)) return std::nullopt;
  return envPrefix() + "locations/" + account + "/" + project + "/" + userId;
}
bool MQTTUtilis::accountIdValid() { return isValidTopicId(TokenManager::getAccountId()); }
bool MQTTUtilis::userIdValid() { return isValidTopicId(TokenManager::getUserId()); }

std::vector<std::string> MQTTUtilis::getUserSubscribe() { return SharedUtil::getDefaultArray(kSaveUserSubscribe); }

// Refuses an unusable id before touching storage. It appends only when the id is absent, so the
// stored list keeps its order and gains no duplicates through this path.
bool MQTTUtilis::saveUserSubscribe(const std::string& userId) {
  if (!isValidTopicId(userId)) {
    platform::Console::print("User id not usable in a topic; not subscribed");
    return false;
  }
  auto users = getUserSubscribe();
  if (std::find(users.begin(), users.end(), userId) == users.end()) {
    users.push_back(userId);
    SharedUtil::setDefaultArray(users, kSaveUserSubscribe);
  }
  return true;
}

// Removes only the first match and writes the list back only when something was removed.
bool MQTTUtilis::removeUserSubscribe(const std::string& userId) {
  auto users = getUserSubscribe();
  auto it = std::find(users.begin(), users.end(), userId);
  if (it == users.end()) return false;
  users.erase(it);
  SharedUtil::setDefaultArray(users, kSaveUserSubscribe);
  return true;
}

// Besides parsing, stores whichever account switches the document carried.
PelkShadowState MQTTUtilis::pubsubState(const nlohmann::json& document) {
  PelkShadowState state = PelkShadowState::fromDictionary(document);
  saveShadowSwitches(state);
  return state;
}

void MQTTUtilis::saveShadowSwitches(const PelkShadowState& state) {
  // Only what the document holds is stored: a missing switch keeps its value.
  if (state.location_tracking) TokenManager::setLocationTrackingState(state.location_tracking);
  if (state.pub_sub) TokenManager::setPubSubState(state.pub_sub);
}

// Reads the raw stored value, so a key never written gives nothing instead of false.
std::optional<bool> MQTTUtilis::pubSubAnswer() {
  const auto value = SharedUtil::userDefaultValue()->value(kPubSubState);
  if (!value) return std::nullopt;
  return value->boolValue();
}

// Reads the same "state" then "desired" path as the account shadow. Each of the seven user
// switches is stored only when it is present as a boolean.
void MQTTUtilis::saveUserShadow(const nlohmann::json& document) {
  if (!document.is_object()) return;
  auto state = document.find("state");
  if (state == document.end() || !state->is_object()) return;
  auto desired = state->find("desired");
  if (desired == state->end() || !desired->is_object()) return;
  auto flag = [&](const char* key) -> std::optional<bool> {
    auto it = desired->find(key);
    if (it == desired->end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };
  if (auto v = flag("event_listener")) TokenManager::setEventListener(v);
  if (auto v = flag("geofence_events")) TokenManager::setGeofenceEvent(v);
  if (auto v = flag("location_events")) TokenManager::setLocationEvent(v);
  if (auto v = flag("location_listener")) TokenManager::setLocationListener(v);
  if (auto v = flag("nearby_events")) TokenManager::setNearbyEvent(v);
  if (auto v = flag("trips_events")) TokenManager::setTripEvent(v);
  if (auto v = flag("is_deleted")) TokenManager::setIsUserDelete(v);
}

std::optional<nlohmann::json> MQTTUtilis::parseMessageObject(const std::string& payload) {
  if (nestingDepth(payload) > kMaxMessageDepth) return std::nullopt;
  // The parse runs without exceptions: invalid JSON comes back discarded. Valid JSON that is not
  // an object, such as an array or a number, is also refused.
  auto parsed = nlohmann::json::parse(payload, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

// Clearing the salt makes the next MQTT_salt() read the stored key again; token_value() keeps its
// value.
void MQTTUtilis::resetForTesting() {
  auto& l = latched();
  platform::LockGuard lock(l.mutex);
  l.endpoint.reset();
  l.authorizer.reset();
  l.signature.reset();
  l.salt.reset();
  l.userPrefix.reset();
}

}  // namespace pelk
