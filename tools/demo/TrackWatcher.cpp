// The service side of the demo: subscribes to the demo user's position topic
// on the local broker, prints each position as it arrives, answers the
// account shadow's "get" with a document that lets the account publish, and
// at the end writes the delivered track as GeoJSON and prints a summary.
//
//   pelk_track_watcher --broker tcp://127.0.0.1:PORT --topic TOPIC --account-id ID
//                      --ready-file FILE --geojson FILE --gpsd-log FILE
//                      [--host-positions FILE] [--drain-seconds N] [--username NAME]
//
// --username logs in with that name and the password in SERVICE_PASSWORD (a
// broker that takes no anonymous login, such as the RabbitMQ node of
// examples/rabbitmq/ with its backend's service account); without it the
// watcher logs in with neither.
//
// --ready-file is written once the broker has granted both subscriptions
// (the position topic and the account shadow's "get"); until then a broker
// that is not there is tried again every second.  A login the broker
// refuses (CONNACK code 1, 2, 4 or 5) before that ends the watcher with
// status 4, a line on stderr naming the code, and no ready file.  Once
// subscribed, a lost connection is made again every second, and a refused
// login then is said on a line once and tried again.
//
// Its session is persistent (clean session off, QoS 1), so what the kit
// publishes while the watcher reconnects after a broker restart waits for it.
// SIGUSR1: the route is over; wait until every position the host reported has
// arrived (at most --drain-seconds), then finish.  A host that reports none
// (no --host-positions) cannot be compared with: the watcher then waits for a
// quiet spell on the topic instead, and its summary says only what arrived.
// SIGINT or SIGTERM: finish at once with what arrived.
#include <MQTTAsync.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

struct Received {
  json position;
  bool replayed = false;
};

struct Watcher {
  std::string topic;
  std::string accountShadowGet;
  std::mutex mutex;
  std::vector<Received> positions;          // every arrival, duplicates included
  std::map<std::string, int> arrivalsById;  // location id -> arrivals
  std::set<std::string> liveKeys, replayedKeys;
  std::size_t pages = 0;
  std::size_t otherMessages = 0;
  std::chrono::steady_clock::time_point lastArrival;
  MQTTAsync client = nullptr;
  bool subscribed = false;    // both subscriptions granted, once
  int refusedCode = 0;        // a login refused before that (CONNACK code)
  bool connectAgain = false;  // the connection lost, or an attempt failed
  bool refusalSaid = false;   // a refused login said since the last connection
};

std::string keyOf(double lat, double lon) {
  char text[64];
  std::snprintf(text, sizeof text, "%.9f,%.9f", lat, lon);
  return text;
}

// A text field, or "" when the message holds none (or something else there).
std::string text(const json& p, const char* key) {
  const auto it = p.find(key);
  return it != p.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string clockTime(const json& p) {
  const auto at = text(p, "recorded_at");
  const auto t = at.find('T');
  return t == std::string::npos || at.size() < t + 9 ? "--:--:--" : at.substr(t + 1, 8);
}

std::string number(const json& p, const char* key, const char* format) {
  if (!p.contains(key) || !p[key].is_number()) return "n/a";
  char text[32];
  std::snprintf(text, sizeof text, format, p[key].get<double>());
  return text;
}

void print(const std::string& line) {
  std::printf("[service] %s\n", line.c_str());
  std::fflush(stdout);
}

bool isPosition(const json& p) {
  return p.is_object() && p.contains("latitude") && p["latitude"].is_number() && p.contains("longitude") &&
         p["longitude"].is_number();
}

void take(Watcher& w, const json& p, bool replayed, std::size_t pageSize) {
  const std::string key = keyOf(p["latitude"].get<double>(), p["longitude"].get<double>());
  const std::string id = text(p, "location_id").empty() ? key : text(p, "location_id");
  int arrivals;
  {
    std::lock_guard lock(w.mutex);
    w.positions.push_back({p, replayed});
    arrivals = ++w.arrivalsById[id];
    (replayed ? w.replayedKeys : w.liveKeys).insert(key);
    w.lastArrival = std::chrono::steady_clock::now();
  }
  // A host without a battery reports 0 % with the status "unknown".
  const std::string battery = number(p, "battery_remaining", "%.0f%%") + " " + text(p, "battery_status");
  char line[256];
  std::snprintf(line, sizeof line, "%-8s %s  %10.6f, %10.6f  %4s km/h  battery %s%s", replayed ? "replayed" : "live",
                clockTime(p).c_str(), p["latitude"].get<double>(), p["longitude"].get<double>(),
                number(p, "speed", "%.0f").c_str(), battery.c_str(), arrivals > 1 ? "  (DUPLICATE)" : "");
  std::string text = line;
  if (replayed) text += "  [page of " + std::to_string(pageSize) + "]";
  print(text);
}

int onMessage(void* context, char* topicName, int topicLen, MQTTAsync_message* m) {
  auto& w = *static_cast<Watcher*>(context);
  const std::string topic = topicLen > 0 ? std::string(topicName, static_cast<std::size_t>(topicLen)) : topicName;
  const std::string payload(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
  MQTTAsync_freeMessage(&m);
  MQTTAsync_free(topicName);

  if (topic == w.accountShadowGet) {
    // The account may publish and track: what the cloud's shadow says for a
    // working account.
    const std::string document = R"({"state":{"desired":{"pub/sub":true,"location_tracking":true}}})";
    MQTTAsync_message reply = MQTTAsync_message_initializer;
    reply.payload = const_cast<char*>(document.data());
    reply.payloadlen = static_cast<int>(document.size());
    reply.qos = 1;
    MQTTAsync_sendMessage(w.client, (topic + "/accepted").c_str(), &reply, nullptr);
    print("shadow   answered " + topic + ": publishing allowed");
    return 1;
  }
  const auto j = json::parse(payload, nullptr, false);
  if (j.is_array()) {
    {
      std::lock_guard lock(w.mutex);
      ++w.pages;
    }
    for (const auto& p : j) {
      if (isPosition(p)) take(w, p, true, j.size());
    }
  } else if (isPosition(j)) {
    take(w, j, false, 1);
  } else {
    std::lock_guard lock(w.mutex);
    ++w.otherMessages;
  }
  return 1;
}

const char* connackMeaning(int code) {
  switch (code) {
    case 1:
      return "unacceptable protocol version";
    case 2:
      return "client id rejected";
    case 3:
      return "server unavailable";
    case 4:
      return "bad user name or password";
    case 5:
      return "not authorized";
    default:
      return "no MQTT 3.1.1 code";
  }
}

// The broker refused this client's login; code 3 (server unavailable) and the
// library's own failures (negative) are a broker away or busy instead.
bool refusesLogin(int code) { return code == 1 || code == 2 || code == 4 || code == 5; }

void onConnectFailure(void* context, MQTTAsync_failureData* response) {
  auto& w = *static_cast<Watcher*>(context);
  const int code = response ? response->code : MQTTASYNC_FAILURE;
  bool say = false;
  {
    std::lock_guard lock(w.mutex);
    if (!w.subscribed && refusesLogin(code)) {
      w.refusedCode = code;  // main() ends the watcher
      return;
    }
    if (refusesLogin(code) && !w.refusalSaid) say = w.refusalSaid = true;
    w.connectAgain = true;
  }
  if (say) {
    print("the broker refused the login (CONNACK code " + std::to_string(code) + ", " + connackMeaning(code) +
          "); trying again every second");
  }
}

void onSubscribed(void* context, MQTTAsync_successData* response) {
  auto& w = *static_cast<Watcher*>(context);
  // With two topics the library hands the granted QoS of each; 0x80 is a
  // subscription the broker refused.
  if (response && response->alt.qosList) {
    for (int i = 0; i < 2; ++i) {
      if (response->alt.qosList[i] == 0x80) {
        print("the broker refused the subscription to " + (i == 0 ? w.topic : w.accountShadowGet));
        return;
      }
    }
  }
  bool first;
  {
    std::lock_guard lock(w.mutex);
    first = !w.subscribed;
    w.subscribed = true;
  }
  print(first ? "connected to the broker, subscribed to " + w.topic : "connected again to the broker");
}

void onSubscribeFailed(void* context, MQTTAsync_failureData* response) {
  auto& w = *static_cast<Watcher*>(context);
  print("subscribing to " + w.topic + " failed (code " + std::to_string(response ? response->code : 0) +
        "); again at the next connection");
}

// Subscribes on every connection (the first and each reconnection); ready, or
// connected again, once the broker grants the subscriptions.
void onConnected(void* context, MQTTAsync_successData*) {
  auto& w = *static_cast<Watcher*>(context);
  {
    std::lock_guard lock(w.mutex);
    w.refusalSaid = false;
  }
  char* topics[2] = {const_cast<char*>(w.topic.c_str()), const_cast<char*>(w.accountShadowGet.c_str())};
  int qos[2] = {1, 1};
  MQTTAsync_responseOptions response = MQTTAsync_responseOptions_initializer;
  response.onSuccess = onSubscribed;
  response.onFailure = onSubscribeFailed;
  response.context = &w;
  MQTTAsync_subscribeMany(w.client, 2, topics, qos, &response);
}

void onConnectionLost(void* context, char*) {
  auto& w = *static_cast<Watcher*>(context);
  {
    std::lock_guard lock(w.mutex);
    w.connectAgain = true;
  }
  print("lost the broker; reconnecting");
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Positions the host was handed by the kit, by coordinate, in order.
std::vector<std::string> hostPositions(const std::string& path) {
  std::vector<std::string> keys;
  for (const auto& line : readLines(path)) {
    const auto j = json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("lat") && j["lat"].is_number() && j.contains("lon") && j["lon"].is_number()) {
      keys.push_back(keyOf(j["lat"].get<double>(), j["lon"].get<double>()));
    }
  }
  return keys;
}

// gpsd may report one fix in several TPV reports as the sentences of a
// cycle arrive (2D, then 3D): a fix is one time stamp.
std::size_t gpsdFixes(const std::string& path) {
  std::set<std::string> times;
  for (const auto& line : readLines(path)) {
    const auto j = json::parse(line, nullptr, false);
    if (j.is_object() && text(j, "class") == "TPV" && j.contains("mode") && j["mode"].is_number() &&
        j["mode"].get<double>() >= 2 && j.contains("lat")) {
      times.insert(text(j, "time"));
    }
  }
  return times.size();
}

bool allArrived(Watcher& w, const std::vector<std::string>& expected) {
  std::lock_guard lock(w.mutex);
  for (const auto& k : expected) {
    if (!w.liveKeys.count(k) && !w.replayedKeys.count(k)) return false;
  }
  return true;
}

// Nothing has arrived for kQuiet since `since` (the end of the route) or since
// the last arrival after it: what the kit held back has been replayed.
bool quietSince(Watcher& w, std::chrono::steady_clock::time_point since) {
  constexpr auto kQuiet = std::chrono::seconds(5);
  std::lock_guard lock(w.mutex);
  return std::chrono::steady_clock::now() - std::max(since, w.lastArrival) >= kQuiet;
}

void writeGeoJson(const std::string& path, std::vector<Received> positions) {
  // One point per position, first arrival only, in the order they were taken.
  std::set<std::string> seen;
  std::vector<Received> track;
  for (auto& r : positions) {
    if (seen.insert(text(r.position, "location_id")).second) track.push_back(std::move(r));
  }
  std::stable_sort(track.begin(), track.end(), [](const Received& a, const Received& b) {
    return text(a.position, "recorded_at") < text(b.position, "recorded_at");
  });
  json line = json::array();
  json features = json::array();
  for (const auto& r : track) {
    const json coordinate = {r.position["longitude"], r.position["latitude"]};
    line.push_back(coordinate);
    json properties = {{"delivery", r.replayed ? "replayed" : "live"}};
    for (const char* key : {"recorded_at", "speed", "battery_remaining", "location_id"}) {
      if (r.position.contains(key)) properties[key] = r.position[key];
    }
    features.push_back({{"type", "Feature"},
                        {"geometry", {{"type", "Point"}, {"coordinates", coordinate}}},
                        {"properties", properties}});
  }
  features.insert(features.begin(), json{{"type", "Feature"},
                                         {"geometry", {{"type", "LineString"}, {"coordinates", line}}},
                                         {"properties", {{"name", "delivered track"}}}});
  std::ofstream out(path);
  out << json{{"type", "FeatureCollection"}, {"features", features}}.dump(1) << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  for (const char* required : {"--broker", "--topic", "--account-id", "--ready-file", "--geojson", "--gpsd-log"}) {
    if (!args.count(required)) {
      std::fprintf(stderr, "%s: %s is missing\n", argv[0], required);
      return 2;
    }
  }
  const int drainSeconds = args.count("--drain-seconds") ? std::stoi(args["--drain-seconds"]) : 30;

  // Signals are taken by sigwait below, never by the client's threads.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Watcher w;
  w.topic = args["--topic"];
  w.accountShadowGet = "$aws/things/account_" + args["--account-id"] + "/shadow/get";
  if (MQTTAsync_create(&w.client, args["--broker"].c_str(), "demo-service-side", MQTTCLIENT_PERSISTENCE_NONE,
                       nullptr) != MQTTASYNC_SUCCESS) {
    std::fprintf(stderr, "watcher: cannot create the MQTT client\n");
    return 1;
  }
  MQTTAsync_setCallbacks(w.client, &w, onConnectionLost, onMessage, nullptr);
  MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer;
  const char* password = std::getenv("SERVICE_PASSWORD");
  if (args.count("--username")) {
    options.username = args["--username"].c_str();
    options.password = password ? password : "";
  }
  options.keepAliveInterval = 10;
  options.cleansession = 0;
  // Reconnection is the watcher's own (the library's would report no refused
  // login): a second after a failed attempt or a lost connection.
  options.automaticReconnect = 0;
  options.onSuccess = onConnected;
  options.onFailure = onConnectFailure;
  options.context = &w;
  if (MQTTAsync_connect(w.client, &options) != MQTTASYNC_SUCCESS) {
    std::fprintf(stderr, "watcher: cannot connect\n");
    return 1;
  }
  std::optional<std::chrono::steady_clock::time_point> connectAt;
  // Called every 100 ms: a connection to make again is made a second later.
  const auto keepConnected = [&] {
    {
      std::lock_guard lock(w.mutex);
      if (w.connectAgain && !connectAt) connectAt = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      w.connectAgain = false;
    }
    if (connectAt && std::chrono::steady_clock::now() >= *connectAt) {
      connectAt.reset();
      if (MQTTAsync_connect(w.client, &options) != MQTTASYNC_SUCCESS) {
        std::lock_guard lock(w.mutex);
        w.connectAgain = true;
      }
    }
  };
  // A signal, waited for up to 100 ms; 0 when none came.
  const auto signalWithin100ms = [&] {
    const timespec tick{0, 100'000'000};
    const int s = sigtimedwait(&signals, nullptr, &tick);
    return s > 0 ? s : 0;
  };
  // Ready once subscribed: the script starts the host only then.
  int signal = 0;
  for (;;) {
    int refused = 0;
    {
      std::lock_guard lock(w.mutex);
      if (w.subscribed) break;
      refused = w.refusedCode;
    }
    if (refused) {
      std::fprintf(stderr, "watcher: %s refused the login (CONNACK code %d, %s): %s\n", args["--broker"].c_str(),
                   refused, connackMeaning(refused),
                   args.count("--username") ? "check --username and SERVICE_PASSWORD"
                                            : "a broker that takes no anonymous login needs --username and "
                                              "SERVICE_PASSWORD");
      MQTTAsync_destroy(&w.client);
      return 4;
    }
    keepConnected();
    if ((signal = signalWithin100ms()) != 0) break;
  }
  if (signal == 0) {
    std::ofstream(args["--ready-file"]) << "ready\n";
    while ((signal = signalWithin100ms()) == 0) keepConnected();
  }
  const bool hostReports = args.count("--host-positions") > 0;
  const auto expected = [&] {
    return hostReports ? hostPositions(args["--host-positions"]) : std::vector<std::string>();
  };
  if (signal == SIGUSR1) {
    const auto routeOver = std::chrono::steady_clock::now();
    const auto deadline = routeOver + std::chrono::seconds(drainSeconds);
    const auto drained = [&] { return hostReports ? allArrived(w, expected()) : quietSince(w, routeOver); };
    while (!drained() && std::chrono::steady_clock::now() < deadline) {
      keepConnected();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  MQTTAsync_disconnectOptions disconnect = MQTTAsync_disconnectOptions_initializer;
  disconnect.timeout = 1000;
  MQTTAsync_disconnect(w.client, &disconnect);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  MQTTAsync_destroy(&w.client);

  const auto hostKeys = expected();
  std::vector<Received> positions;
  std::size_t live = 0, replayed = 0, lost = 0, duplicates = 0, pages = 0, other = 0, notFromHost = 0;
  {
    std::lock_guard lock(w.mutex);
    positions = w.positions;
    pages = w.pages;
    other = w.otherMessages;
    if (hostReports) {
      std::set<std::string> hostSet(hostKeys.begin(), hostKeys.end());
      for (const auto& k : hostKeys) {
        if (w.liveKeys.count(k)) {
          ++live;
        } else if (w.replayedKeys.count(k)) {
          ++replayed;
        } else {
          ++lost;
        }
      }
      for (const auto& k : w.liveKeys) notFromHost += hostSet.count(k) ? 0 : 1;
      for (const auto& k : w.replayedKeys) notFromHost += hostSet.count(k) || w.liveKeys.count(k) ? 0 : 1;
    } else {
      // What arrived, each position once: live if it ever came live.
      live = w.liveKeys.size();
      for (const auto& k : w.replayedKeys) replayed += w.liveKeys.count(k) ? 0 : 1;
    }
    for (const auto& [id, n] : w.arrivalsById) duplicates += static_cast<std::size_t>(n - 1);
  }
  const std::string geojson = args["--geojson"];
  writeGeoJson(geojson, positions);

  std::printf("\n");
  std::printf("summary\n");
  std::printf("  fixes read (gpsd reports with a fix)          %zu\n", gpsdFixes(args["--gpsd-log"]));
  if (hostReports) {
    std::printf("  positions the kit took (active tracking)      %zu\n", hostKeys.size());
  } else {
    std::printf("  positions received                            %zu\n", live + replayed);
  }
  std::printf("  published live                                %zu\n", live);
  if (hostReports) std::printf("  buffered by the kit (not published live)      %zu\n", hostKeys.size() - live);
  std::printf("  replayed from the buffer                      %zu  (in %zu page%s)\n", replayed, pages,
              pages == 1 ? "" : "s");
  if (!hostReports) {
    // Nothing to compare with: a position the kit took and never sent does
    // not show here.
    std::printf("  lost                                          not known (the host lists no positions)\n");
  } else if (signal == SIGUSR1) {
    std::printf("  lost                                          %zu\n", lost);
  } else {
    // Stopped early: what the kit still holds in its buffer is not lost, only
    // not delivered yet.
    std::printf("  not delivered before the stop                 %zu\n", lost);
  }
  std::printf("  duplicates                                    %zu\n", duplicates);
  if (notFromHost) std::printf("  received but never handed to the host         %zu\n", notFromHost);
  if (other) std::printf("  other messages on the topic                   %zu\n", other);
  std::printf("  track (GeoJSON)  %s\n", geojson.c_str());
  std::fflush(stdout);
  if (signal != SIGUSR1) return 130;
  if (!hostReports) return live + replayed > 0 ? 0 : 3;
  return lost == 0 ? 0 : 3;
}
