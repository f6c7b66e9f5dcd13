#include "platform/EndpointProbe.h"

#include <curl/curl.h>

#include <array>
#include <cstdio>
#include <random>

#include "platform/HttpSession.h"

namespace pelk::platform {
namespace {

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

struct Asking {
  const EndpointQuestion* question = nullptr;
  int status = 0;  // 0 until a status line was read
};

// The first header line is the status line; nothing after it is read.
size_t onHeader(char* data, size_t size, size_t count, void* context) {
  auto* asking = static_cast<Asking*>(context);
  const std::string line(data, size * count);
  int major = 0, minor = 0, status = 0;
  if (std::sscanf(line.c_str(), "HTTP/%d.%d %d", &major, &minor, &status) == 3 && status > 0) {
    asking->status = status;
  }
  return 0;  // ends the transfer
}

int onProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* asking = static_cast<Asking*>(context);
  return asking->question->calledOff && asking->question->calledOff() ? 1 : 0;
}

// A fresh Sec-WebSocket-Key: 16 random bytes, base64.
std::string webSocketKey() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::random_device device;
  std::array<unsigned char, 18> bytes{};  // 16 used; padded to a multiple of 3
  for (std::size_t i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(device());
  std::string key;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) key += kAlphabet[(v >> shift) & 0x3f];
  }
  key.resize(22);
  return key + "==";
}

}  // namespace

EndpointAnswer askEndpoint(const EndpointQuestion& question) {
  EndpointAnswer answer;
  const std::string& uri = question.serverUri;
  const bool plain = startsWith(uri, "tcp://");
  std::string url;
  if (startsWith(uri, "ws://")) {
    url = "http://" + uri.substr(5);
  } else if (startsWith(uri, "wss://")) {
    url = "https://" + uri.substr(6);
  } else if (plain) {
    url = "http://" + uri.substr(6);
  } else {
    return answer;
  }
  // The MQTT library asks for "/mqtt" when the URI names no path, and sends
  // an Origin of the scheme, host and port (the scheme's port when none).
  const auto hostStart = url.find("://") + 3;
  if (url.find('/', hostStart) == std::string::npos) url += "/mqtt";
  std::string hostPort = url.substr(hostStart, url.find('/', hostStart) - hostStart);
  const bool secure = startsWith(url, "https://");
  if (hostPort.find(':', hostPort.rfind(']') == std::string::npos ? 0 : hostPort.rfind(']')) == std::string::npos) {
    hostPort += secure ? ":443" : ":80";
  }
  const std::string origin = std::string("Origin: ") + (secure ? "https://" : "http://") + hostPort;

  ensureCurlStarted();
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return answer;
  Asking asking{&question, 0};
  curl_slist* headers = nullptr;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(question.limit.count()));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(question.limit.count()));
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &asking);
  if (plain) {
    // The MQTT library dials a tcp:// broker itself, never through a proxy.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    // A WebSocket upgrade is HTTP/1.1 (HTTP/2 has none), as the library sends it.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!question.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, question.caFile.c_str());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &asking);
    // The upgrade the MQTT library sends, with the same headers.
    const std::string key = "Sec-WebSocket-Key: " + webSocketKey();
    for (const char* line : {"Upgrade: websocket", "Connection: Upgrade", origin.c_str(), key.c_str(),
                             "Sec-WebSocket-Version: 13", "Sec-WebSocket-Protocol: mqtt", "Expect:", "Accept:"}) {
      headers = curl_slist_append(headers, line);
    }
    for (const auto& [name, value] : question.httpHeaders) {
      headers = curl_slist_append(headers, (name + ": " + value).c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  }
  const CURLcode result = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);

  if (plain) {
    if (result == CURLE_OK) answer.kind = EndpointAnswer::Kind::connected;
  } else if (asking.status == 101) {
    answer.kind = EndpointAnswer::Kind::upgraded;
  } else if (asking.status > 0) {
    answer.kind = EndpointAnswer::Kind::httpStatus;
    answer.status = asking.status;
  }
  return answer;
}

}  // namespace pelk::platform
