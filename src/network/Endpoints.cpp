/*
 * Maps the BaseUrls and MethodUrls enumerations to their texts and back, keeps the hosts named at
 * start-up behind a mutex, and resolves the REST base URL and MQTT host in force. Each table is a
 * heap array indexed by the enumerator's ordinal, so its order must follow the enum's declaration
 * order. Both resolvers ask RunHosts::kept() first, then the stored setting, then a
 * build-configured default. The MQTT fallback depends on the REST one through isTestEnvironment().
 */
#include "network/Endpoints.h"

#include <array>

#include "foundation/AppDefaults.h"
#include "foundation/SharedUtil.h"
#include "platform/ThreadSafety.h"
#include "pelk_build_config.h"

namespace pelk {
namespace {

// The tables here are never destroyed: kit threads may still read them while
// the process exits.
const std::array<std::string, 2>& baseUrlTexts() {
  // Index 0 is development and index 1 production, the declaration order of BaseUrls, because
  // rawValue casts the enumerator straight to an index.
  static const auto* texts = new std::array<std::string, 2>{pelk::build::kTestBaseUrl, pelk::build::kProductionBaseUrl};
  return *texts;
}

// One text per MethodUrls enumerator, in declaration order; a new enumerator needs its text at the
// same position and a larger array size.
const std::array<std::string, 13>& methodUrlTexts() {
  static const auto* texts = new std::array<std::string, 13>{
      "/v3/user/token/",      "/v3/user/",         "/v3/user/?user_id=",    "/v3/user/logout/",
      "/v3/trips/active/v2/", "/v3/trips/",        "/v3/location/",         "/v3/user/ctr/?campaign_log_id=",
      "/v3/trips/v2/create/", "/v3/trips/v2/get/", "/v3/trips/v2/summary/", "/v3/trips/v2/sync/",
      "/v3/location/update/",
  };
  return *texts;
}

// Lock order: a leaf (platform/LockOrder.h).
platform::Mutex gRunHostsMutex;

// Reached only under gRunHostsMutex; kept() returns a copy, so callers use the hosts after the
// lock is released.
std::optional<RunHosts>& runHosts() PELK_REQUIRES(gRunHostsMutex) {
  // Never destroyed: kit threads may still ask for the hosts at exit.
  static auto* hosts = new std::optional<RunHosts>();
  return *hosts;
}

}  // namespace

std::optional<RunHosts> RunHosts::kept() {
  platform::LockGuard lock(gRunHostsMutex);
  return runHosts();
}

void RunHosts::keep(std::optional<RunHosts> hosts) {
  platform::LockGuard lock(gRunHostsMutex);
  runHosts() = std::move(hosts);
}

const std::string& rawValue(BaseUrls url) { return baseUrlTexts()[static_cast<std::size_t>(url)]; }

// Linear scan for an exact match: any other text, even one differing only by a trailing slash,
// gives nothing.
std::optional<BaseUrls> baseUrlsFromRawValue(std::string_view raw) {
  const auto& texts = baseUrlTexts();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == raw) return static_cast<BaseUrls>(i);
  }
  return std::nullopt;
}

const std::string& rawValue(MethodUrls url) { return methodUrlTexts()[static_cast<std::size_t>(url)]; }

std::optional<MethodUrls> methodUrlsFromRawValue(std::string_view raw) {
  const auto& texts = methodUrlTexts();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == raw) return static_cast<MethodUrls>(i);
  }
  return std::nullopt;
}

const HTTPMethod& HTTPMethod::get() {
  static const auto* m = new HTTPMethod{"GET"};
  return *m;
}
const HTTPMethod& HTTPMethod::post() {
  static const auto* m = new HTTPMethod{"POST"};
  return *m;
}
const HTTPMethod& HTTPMethod::delete_() {
  static const auto* m = new HTTPMethod{"DELETE"};
  return *m;
}

// Example: with no kept hosts and an empty stored "UserBaseUrl", the production text is returned.
std::string GetBaseUrl::getBaseUr() {
  if (auto hosts = RunHosts::kept()) return hosts->baseUrl;
  std::string stored = SharedUtil::getDefaultString(KUserBaseUrl);
  if (stored.empty()) return rawValue(BaseUrls::production);
  return stored;
}

// An exact string comparison, so the answer can change between calls if the settings change.
bool GetBaseUrl::isTestEnvironment() { return getBaseUr() == rawValue(BaseUrls::development); }

std::string GetMQTTHost::getHostbaseUr() {
  if (auto hosts = RunHosts::kept()) return hosts->endpoint;
  std::string stored = SharedUtil::getDefaultString(kAWSIOTEndPoint);
  if (!stored.empty()) return stored;
  // The broker host follows the REST environment, which reads the settings once more.
  return GetBaseUrl::isTestEnvironment() ? pelk::build::kTestMqttHost : pelk::build::kProductionMqttHost;
}

}  // namespace pelk
