/*
 * Sends JSON requests over the shared HTTP session to a cached base URL and hands the caller
 * either the reply as a JSON object or an error text with QB500. The post, get and delete helpers
 * turn their bodies into compact JSON (or pass text as it is), and all of them go through send.
 * send sets the headers, timeouts and deadline, then reads the reply through readReply. The base
 * URL is fetched once and cached under a mutex until it is dropped, and a test override of the
 * deadline is kept in an atomic. ERROR_NETWORK means no body could be written or no response came,
 * and ERROR_SERVER means the reply was not an acceptable object.
 */
#include "network/APIClient.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "device/UserAgentsBuilder.h"
#include "foundation/StringExtensions.h"
#include "foundation/VuvivaZuvovo.h"
#include "network/Endpoints.h"
#include "pelk/PelkEnums.h"
#include "platform/HttpSession.h"
#include "platform/ThreadSafety.h"

namespace pelk {
namespace {

// Lock order: before the settings (platform/LockOrder.h).
platform::Mutex gBaseUrlMutex;
// Empty until the first baseUrl() call fetches it; dropBaseUrlChosenBeforeStartUp and
// resetBaseUrlForTesting empty it again, so the next call fetches afresh.
std::optional<std::string> gBaseUrl PELK_GUARDED_BY(gBaseUrlMutex);

// Compact JSON, or nothing when the value cannot be written (text that is not
// UTF-8, a number that is not finite).
std::optional<std::string> compactJson(const nlohmann::json& value) {
  // Checked first, so dump is not asked to write text or numbers JSON cannot hold; the catch still
  // covers anything dump throws.
  if (!isWritableJson(value)) return std::nullopt;
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// The whole request's deadline; a test override in milliseconds replaces it while it is above
// zero.
constexpr std::chrono::milliseconds kRequestDeadline = std::chrono::minutes(5);
std::atomic<std::int64_t> gDeadlineOverrideMs{0};

// Whether the JSON text nests arrays and objects deeper than `limit`.  The
// parser itself copes with any depth, but copying and writing a document
// recurse, so a hostile reply is refused before it becomes one.  Text that is
// not JSON at all is left to the parser to refuse.
bool nestsDeeperThan(const std::string& text, int limit) {
  // Counts depth only outside string literals, and tracks backslashes so an escaped quote does not
  // end a string. With limit 2, "[[[1]]]" returns true at the third '[', while ["[[["] reaches
  // depth 1 only, because its brackets are inside a string.
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

// The depth is checked before parsing. Parsing with exceptions off turns bad text into a discarded
// value, which is not an object, so bad text, arrays and scalars all give nullopt.
std::optional<nlohmann::json> APIClient::readReply(const std::string& body) {
  if (nestsDeeperThan(body, kMaxReplyDepth)) return std::nullopt;
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  return parsed;
}

std::chrono::milliseconds APIClient::requestDeadline() {
  const auto overrideMs = gDeadlineOverrideMs.load();
  return overrideMs > 0 ? std::chrono::milliseconds(overrideMs) : kRequestDeadline;
}

void APIClient::setRequestDeadlineForTesting(std::optional<std::chrono::milliseconds> deadline) {
  // nullopt stores 0, which means the five-minute default again. A deadline of zero or below is
  // raised to 1 ms, so it still counts as an override: 0 ms becomes 1 ms.
  gDeadlineOverrideMs.store(deadline ? std::max<std::int64_t>(1, deadline->count()) : 0);
}

APIClient& APIClient::sharedInstance() {
  static auto* instance = new APIClient();
  return *instance;
}

std::string APIClient::baseUrl() {
  platform::LockGuard lock(gBaseUrlMutex);
  // Fetched under the mutex, so concurrent first calls fetch only once; later calls return the
  // cached text.
  if (!gBaseUrl) gBaseUrl = GetBaseUrl::getBaseUr();
  return *gBaseUrl;
}

// Never fetches: nullopt while no URL has been chosen yet.
std::optional<std::string> APIClient::baseUrlInUse() {
  platform::LockGuard lock(gBaseUrlMutex);
  return gBaseUrl;
}

void APIClient::dropBaseUrlChosenBeforeStartUp() {
  platform::LockGuard lock(gBaseUrlMutex);
  gBaseUrl.reset();
}

void APIClient::resetBaseUrlForTesting() {
  platform::LockGuard lock(gBaseUrlMutex);
  gBaseUrl.reset();
}

void APIClient::postMethod(const std::string& path, const nlohmann::json& body, std::optional<HeaderMap> headers,
                           Success success, Failure failure) {
  // A body that is not an object becomes nullopt, which send reports as a network error without
  // making any request.
  send(HTTPMethod::post().rawValue, path, body.is_object() ? compactJson(body) : std::nullopt, headers,
       std::move(success), std::move(failure));
}

void APIClient::getMethod(const std::string& path, const HeaderMap& headers, Success success, Failure failure) {
  // An empty string passes send's body check, and send leaves the body off a GET request.
  send(HTTPMethod::get().rawValue, path, std::string(), headers, std::move(success), std::move(failure));
}

void APIClient::deleteMethod(const std::string& path, const nlohmann::json& body, std::optional<HeaderMap> headers,
                             Success success, Failure failure) {
  send(HTTPMethod::delete_().rawValue, path, body.is_object() ? compactJson(body) : std::nullopt, headers,
       std::move(success), std::move(failure));
}

void APIClient::postLocationMethod(const std::string& path, const nlohmann::json& list,
                                   std::optional<HeaderMap> headers, Success success, Failure failure) {
  // A location list must be an array, or it fails the same way as a non-object post body.
  send(HTTPMethod::post().rawValue, path, list.is_array() ? compactJson(list) : std::nullopt, headers,
       std::move(success), std::move(failure));
}

void APIClient::postMethodString(const std::string& path, const std::string& body, std::optional<HeaderMap> headers,
                                 Success success, Failure failure) {
  // The text is posted as given, without any JSON check.
  send(HTTPMethod::post().rawValue, path, body, headers, std::move(success), std::move(failure));
}

void APIClient::send(const std::string& method, const std::string& path, std::optional<std::string> body,
                     const std::optional<HeaderMap>& headers, Success success, Failure failure) {
  auto& session = platform::HttpSession::shared();
  // Holds its own copy of failure, so it still works after failure has been moved into the task's
  // callback.
  auto networkError = [failure] {
    if (failure) failure(VuvivaZuvovo::ERROR_NETWORK, rawValue(ErrorCode::QB500));
  };
  // A body that cannot be written is reported like a request that never got
  // an answer, on the same queue as every other answer.
  if (!body) {
    session.callbackQueue().async(networkError);
    return;
  }

  platform::HttpRequest request(baseUrl() + path, method);
  if (headers) {
    for (const auto& [field, value] : *headers) {
      // A header with an empty name or an empty value is skipped.
      if (!field.empty() && !value.empty()) request.setValue(value, field);
    }
  }
  request.setValue("Application/json", "Content-Type");
  request.setValue(UAString(), "User-Agent");
  if (method != HTTPMethod::get().rawValue) request.body = std::move(body);
  // The idle timeout covers 60 seconds without data; the deadline bounds the whole request.
  request.idleTimeout = std::chrono::seconds(60);
  request.deadline = requestDeadline();

  session.dataTask(std::move(request),
                   [success = std::move(success), failure = std::move(failure), networkError](
                       std::optional<platform::HttpResponse> response, std::optional<platform::HttpError>) {
                     // Any missing response counts as a network error; the error value itself is
                     // not looked at.
                     if (!response) {
                       networkError();
                       return;
                     }
                     // The HTTP status is not looked at: any reply body that reads as an object
                     // goes to success.
                     auto parsed = readReply(response->body);
                     if (!parsed) {
                       // A body that nests too deeply, does not parse, or is not an object is
                       // reported as a server error.
                       if (failure) failure(VuvivaZuvovo::ERROR_SERVER, rawValue(ErrorCode::QB500));
                       return;
                     }
                     if (success) success(*parsed);
                   });
}

}  // namespace pelk
