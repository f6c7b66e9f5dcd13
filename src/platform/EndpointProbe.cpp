#include "platform/EndpointProbe.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "platform/HttpSession.h"

namespace pelk::platform {
namespace {

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

struct Probing {
  const EndpointProbe* probe = nullptr;
  int status = 0;  // 0 until a status line was read
};

// The first header line is the status line; nothing after it is read.
size_t onHeader(char* data, size_t size, size_t count, void* context) {
  auto* probing = static_cast<Probing*>(context);
  const std::string line(data, size * count);
  int major = 0, minor = 0, status = 0;
  if (std::sscanf(line.c_str(), "HTTP/%d.%d %d", &major, &minor, &status) == 3 && status > 0) {
    probing->status = status;
  }
  return 0;  // ends the transfer
}

int onProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* probing = static_cast<Probing*>(context);
  return probing->probe->calledOff && probing->probe->calledOff() ? 1 : 0;
}

// Base64, padded.
std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    unsigned v = 0;
    for (std::size_t k = 0; k < 3; ++k) v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 0x3f] : '=';
  }
  return out;
}

// A fresh Sec-WebSocket-Key: 16 random bytes, base64.
std::string webSocketKey() {
  std::random_device device;
  std::string bytes(16, '\0');
  for (char& byte : bytes) byte = static_cast<char>(device());
  return base64(bytes);
}

// The user and password part of a proxy setting as the library sends them:
// "%XX" (two hex digits) stands for that byte.  False when a '%' is followed
// by anything else (the library never ends reading such a setting).
bool decodeCredentials(const std::string& text, std::string& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      return false;
    }
    out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
    i += 2;
  }
  return true;
}

// What stood in the way of a probe that got no answer.
EndpointAnswer::Failure failureOf(CURLcode result, bool proxied) {
  using Failure = EndpointAnswer::Failure;
  switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return Failure::nameNotResolved;
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Failure::proxyNameNotResolved;
    case CURLE_COULDNT_CONNECT:
      // Behind a proxy the only connection made is the proxy's.
      return proxied ? Failure::proxyNotReachable : Failure::nothingListening;
    case CURLE_OPERATION_TIMEDOUT:
      return Failure::timedOut;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return Failure::tls;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return Failure::closed;
    default:
      return Failure::unknown;
  }
}

}  // namespace

ProxyRoad mqttLibraryProxy(bool secure, const char* setting) {
  ProxyRoad road;
  if (setting == nullptr) return road;
  ProxyRoad unusable;
  unusable.usable = false;
  std::string source = setting;
  // The library skips its own scheme wherever it finds it, counting from the
  // start: found anywhere else, what it reads is not the setting.
  const std::string scheme = secure ? "https://" : "http://";
  if (const auto at = source.find(scheme); at != std::string::npos) {
    if (at != 0) return unusable;
    source.erase(0, scheme.size());
  }
  std::string hostPort = source;
  if (const auto at = source.find('@'); at != std::string::npos) {
    hostPort = source.substr(at + 1);
    if (at > 0) {
      std::string credentials;
      if (!decodeCredentials(source.substr(0, at), credentials)) return unusable;
      // The library sends them as they are: a user without a password goes
      // without the ':' that any other client puts in, and the probe
      // sends it so too (a proxy refuses it as it refuses a wrong password).
      const auto colon = credentials.find(':');
      road.user = credentials.substr(0, colon);
      if (colon != std::string::npos) road.password = credentials.substr(colon + 1);
      road.userOnly = colon == std::string::npos;
      road.credentials = true;
    }
  }
  // Host and port as the library splits them: at the last ':' (not one
  // inside an IPv6 address's brackets); else up to a '/', port 8080.
  auto colon = hostPort.rfind(':');
  if (!hostPort.empty() && hostPort[0] == '[' && colon != std::string::npos && colon < hostPort.rfind(']')) {
    colon = std::string::npos;
  }
  std::string host;
  long port = 8080;
  if (colon != std::string::npos) {
    host = hostPort.substr(0, colon);
    port = std::atol(hostPort.c_str() + colon + 1);
  } else {
    host = hostPort.substr(0, hostPort.find('/'));
  }
  // Another scheme ("http://" in https_proxy) or a path is read as part of
  // the host name, which resolves to nothing: the attempt never connects.
  if (host.empty() || host.find_first_of("/@ \t") != std::string::npos || port <= 0 || port > 65535) {
    return unusable;
  }
  road.url = "http://" + host + ":" + std::to_string(port);
  return road;
}

RoadShown mqttLibraryRoad(const std::string& serverUri) {
  const bool secure = startsWith(serverUri, "wss://");
  const char* variable = secure ? "https_proxy" : "http_proxy";
  const char* setting = std::getenv(variable);
  RoadShown road;
  if (setting == nullptr) {
    road.words = "direct";
    return road;
  }
  road.proxied = true;
  const ProxyRoad proxy = mqttLibraryProxy(secure, setting);
  if (proxy.usable) {
    road.words = "through the proxy " + proxy.url + " (" + variable + ")";
  } else {
    // Shown as set, less anything up to the last '@' (a user and password,
    // which may hold "://" or '@' themselves); a scheme the setting starts
    // with stays.
    std::string shown = setting;
    if (const auto at = shown.rfind('@'); at != std::string::npos) {
      const auto schemeEnd = shown.find("://");
      const bool leadingScheme =
          schemeEnd != std::string::npos && schemeEnd < at &&
          shown.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+.-") == schemeEnd;
      const auto hostStart = leadingScheme ? schemeEnd + 3 : 0;
      shown.erase(hostStart, at + 1 - hostStart);
    }
    road.words = std::string("through ") + variable + " \"" + shown +
                 "\", a setting the MQTT library cannot take as a proxy (it reads " + variable + " as [" +
                 (secure ? "https" : "http") + "://][user:password@]host[:port])";
  }
  // Exempting the endpoint changes nothing for the MQTT library.
  if (std::getenv("no_proxy") != nullptr || std::getenv("NO_PROXY") != nullptr) {
    road.words += ", no_proxy not read for MQTT";
  }
  return road;
}

EndpointAnswer probeEndpoint(const EndpointProbe& probe) {
  const auto started = std::chrono::steady_clock::now();
  EndpointAnswer answer;
  const auto answered = [&] {
    answer.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    return answer;
  };
  const std::string& uri = probe.serverUri;
  const bool plain = startsWith(uri, "tcp://");
  std::string url;
  if (startsWith(uri, "ws://")) {
    url = "http://" + uri.substr(5);
  } else if (startsWith(uri, "wss://")) {
    url = "https://" + uri.substr(6);
  } else if (plain) {
    url = "http://" + uri.substr(6);
  } else {
    return answered();
  }
  // The library reads the environment at each attempt; so does the probe.
  const bool secureScheme = startsWith(uri, "wss://");
  const ProxyRoad road = mqttLibraryProxy(secureScheme, std::getenv(secureScheme ? "https_proxy" : "http_proxy"));
  if (!road.usable) {
    answer.kind = EndpointAnswer::Kind::notProbed;
    return answered();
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
  if (easy == nullptr) return answered();
  Probing probing{&probe, 0};
  curl_slist* headers = nullptr;
  curl_slist* proxyHeaders = nullptr;
  std::string proxyAuthorization;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(probe.limit.count()));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(probe.limit.count()));
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &probing);
  if (road.url.empty()) {
    // None of libcurl's own variables (HTTPS_PROXY, ALL_PROXY, ...) applies.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
  } else {
    // The library's proxy, as it takes it: plain HTTP to the proxy, a tunnel
    // for every scheme, no host exempted (no_proxy is not read), Basic
    // credentials sent at once.  The tunnel's own answer is not the
    // endpoint's status.
    curl_easy_setopt(easy, CURLOPT_PROXY, road.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (road.credentials) {
      // The library's own Basic credentials, byte for byte (a user without
      // a password as "user", which libcurl would send as "user:").
      proxyAuthorization =
          "Proxy-Authorization: Basic " + base64(road.userOnly ? road.user : road.user + ":" + road.password);
      proxyHeaders = curl_slist_append(proxyHeaders, proxyAuthorization.c_str());
      curl_easy_setopt(easy, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
      curl_easy_setopt(easy, CURLOPT_PROXYHEADER, proxyHeaders);
    }
  }
  if (plain) {
    curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    // A WebSocket upgrade is HTTP/1.1 (HTTP/2 has none), as the library sends it.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!probe.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, probe.caFile.c_str());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &probing);
    // The upgrade the MQTT library sends, with the same headers.
    const std::string key = "Sec-WebSocket-Key: " + webSocketKey();
    for (const char* line : {"Upgrade: websocket", "Connection: Upgrade", origin.c_str(), key.c_str(),
                             "Sec-WebSocket-Version: 13", "Sec-WebSocket-Protocol: mqtt", "Expect:", "Accept:"}) {
      headers = curl_slist_append(headers, line);
    }
    for (const auto& [name, value] : probe.httpHeaders) {
      headers = curl_slist_append(headers, (name + ": " + value).c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  }
  const CURLcode result = curl_easy_perform(easy);
  long tunnel = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &tunnel);
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  curl_slist_free_all(proxyHeaders);

  if (!road.url.empty() && tunnel >= 300) {
    // The proxy would not open the tunnel (the library's attempt, which takes
    // only a 200, failed the same way).
    answer.kind = EndpointAnswer::Kind::httpStatus;
    answer.status = static_cast<int>(tunnel);
    answer.fromProxy = true;
  } else if (plain) {
    if (result == CURLE_OK) answer.kind = EndpointAnswer::Kind::connected;
  } else if (probing.status == 101) {
    answer.kind = EndpointAnswer::Kind::upgraded;
  } else if (probing.status > 0) {
    answer.kind = EndpointAnswer::Kind::httpStatus;
    answer.status = probing.status;
  } else {
    answer.failure = failureOf(result, !road.url.empty());
  }
  return answered();
}

}  // namespace pelk::platform
