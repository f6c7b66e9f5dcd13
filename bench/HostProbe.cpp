// A host with MQTT up, for what it costs the machine: its peak resident set,
// and its wake-ups and CPU time over a window of SECONDS.
//   pelk_bench_host kit track|idle FOLDER BASE_URL WS_URL GPSD_PORT SECONDS
//     the kit as the demo host drives it: start-up against the REST service,
//     a new user, publishing on; `track`: active tracking of gpsd's fixes
//     (positions are those the app was handed), `idle`: no tracking
//   pelk_bench_host_bare bare track|idle FOLDER BASE_URL WS_URL GPSD_PORT SECONDS
//     the same job without the kit: `track`: gpsd's fixes read with libgps
//     and published as JSON with the Paho client (QoS 1, acknowledged), as
//     often as the kit publishes: a fix is published only while the bytes
//     that came on stdin (one per position the kit published, relayed by the
//     bench) outnumber the fixes published; `idle`: the Paho client
//     connected, nothing else (BASE_URL and GPSD_PORT are not used)
// The window opens once the host is at work: when tracking, after the first
// position (handed to the app, or published by the bare host); when idle,
// kIdleSettle after the broker connection came up.  Prints one line:
//   <peak kB> <positions> <own resident kB> <window start ns> <window end ns>
//   <context switches> <of them voluntary> <CPU us> <settings reads from file>
// the window's ends on the steady clock (CLOCK_MONOTONIC, the same in every
// process), the rest counted within the window; the switches and CPU time are
// of every thread of the process, those that ended included.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#ifdef PELK_BENCH_BARE
#include <gps.h>

#include <nlohmann/json.hpp>

#include "BarePaho.h"
#else
#include "KitSetup.h"
#include "foundation/AppDefaults.h"
#include "foundation/SharedUtil.h"
#include "foundation/TokenManager.h"
#include "messaging/MQTTManager.h"
#include "pelk/Pelk.h"
#include "platform/LocationServices.h"
#endif

#ifdef PELK_BENCH_BARE
constexpr const char* kMode = "bare";
constexpr const char* kTopic = "locations/a1/p1/bare-host";
#else
constexpr const char* kMode = "kit";
#endif

namespace {

using namespace std::chrono_literals;

// How long an idle host is left alone after connecting before the window
// opens: its start-up's own traffic is not what idling costs.
constexpr auto kIdleSettle = 5s;

// A figure of /proc/self/status in kB ("VmHWM:" the peak resident set,
// "RssAnon:" the resident memory of the program's own, not of mapped files).
long statusKb(const std::string& field) {
  // The peak of this program's own memory: getrusage() would also count the
  // peak of the process that started it, which the exec does not reset.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  }
  return -1;
}

// What the process has spent so far.  RUSAGE_SELF sums every thread, also
// those that ended; /proc/self/status would show the main thread's switches.
struct Spent {
  std::int64_t ns = 0;  // steady clock
  long switches = 0;
  long voluntary = 0;
  std::int64_t cpuUs = 0;
  std::uint64_t settingsReads = 0;
};

Spent spentSoFar() {
  Spent s;
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  s.ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  s.voluntary = u.ru_nvcsw;
  s.switches = u.ru_nvcsw + u.ru_nivcsw;
  s.cpuUs = (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * std::int64_t{1000000} + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
#ifndef PELK_BENCH_BARE
  s.settingsReads = pelk::bench::settingsReadsFromFile();
#endif
  return s;
}

void printFigures(long positions, const Spent& from, const Spent& to) {
  std::printf("%ld %ld %ld %lld %lld %ld %ld %lld %llu\n", statusKb("VmHWM:"), positions, statusKb("RssAnon:"),
              static_cast<long long>(from.ns), static_cast<long long>(to.ns), to.switches - from.switches,
              to.voluntary - from.voluntary, static_cast<long long>(to.cpuUs - from.cpuUs),
              static_cast<unsigned long long>(to.settingsReads - from.settingsReads));
  std::fflush(stdout);
}

template <class F>
bool waitUntil(F done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

#ifndef PELK_BENCH_BARE
class CountingDelegate : public pelk::PelkDelegate {
 public:
  void didUpdateLocation(const pelk::PelkLocation&) override { count.fetch_add(1); }
  void onError(const pelk::PelkError& e) override { std::fprintf(stderr, "kit error: %s\n", e.message().c_str()); }
  std::atomic<long> count{0};
};

int run(bool tracking, const std::string& folder, const std::string& baseUrl, const std::string& wsUrl,
        const std::string& port, int seconds) {
  using namespace pelk;
  bench::pointKitAt(folder);
  platform::LocationServices::useGpsdProvider({"127.0.0.1", port, 100ms, 1s});
  auto app = std::make_shared<CountingDelegate>();
  Pelk::setDelegate(app);
  Pelk::initialize("pk-bench", baseUrl, wsUrl);
  if (!waitUntil([] { return !TokenManager::getSDKToken().empty(); }, 15s)) {
    std::fprintf(stderr, "no SDK token from %s\n", baseUrl.c_str());
    return 1;
  }
  std::atomic<int> created{-1};
  Pelk::createUser("bench host",
                   [&](std::shared_ptr<PelkUser> user, std::optional<PelkError>) { created.store(user ? 1 : 0); });
  if (!waitUntil([&] { return created.load() >= 0; }, 15s) || created.load() != 1) {
    std::fprintf(stderr, "no user created\n");
    return 1;
  }
  // The app listens to its own positions and publishes them; the account's
  // shadow, which would allow publishing, has no service here.
  SharedUtil::setDefaultBoolean(true, kLocationListenerSubscribe);
  TokenManager::setPubSubState(true);
  Pelk::publishSave();
  if (!waitUntil([] { return MQTTManager::sharedInstance().connected(); }, 15s)) {
    std::fprintf(stderr, "not connected to %s\n", wsUrl.c_str());
    return 1;
  }
  if (tracking) {
    Pelk::startTracking(PelkTrackingMode::active);
    if (!waitUntil([&] { return app->count.load() > 0; }, 30s)) {
      std::fprintf(stderr, "no position from gpsd on port %s\n", port.c_str());
      return 1;
    }
  } else {
    std::this_thread::sleep_for(kIdleSettle);
  }
  const Spent from = spentSoFar();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const Spent to = spentSoFar();
  printFigures(app->count.load(), from, to);
  // The kit's threads end with the process; nothing of it is torn down here.
  std::_Exit(0);
}
#else
int idle(const std::string& wsUrl, int seconds) {
  pelk::bench::BarePaho mqtt(wsUrl, "bare-idle");
  std::this_thread::sleep_for(kIdleSettle);
  const Spent from = spentSoFar();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const Spent to = spentSoFar();
  printFigures(0, from, to);
  return 0;
}

int run(bool tracking, const std::string&, const std::string&, const std::string& wsUrl, const std::string& port,
        int seconds) {
  if (!tracking) return idle(wsUrl, seconds);
  pelk::bench::BarePaho mqtt(wsUrl, "bare-host");
  gps_data_t gps{};
  if (gps_open("127.0.0.1", port.c_str(), &gps) != 0) {
    std::fprintf(stderr, "no gpsd on port %s\n", port.c_str());
    return 1;
  }
  gps_stream(&gps, WATCH_ENABLE | WATCH_JSON, nullptr);
  // The kit's positions so far, read as they come without waiting for them:
  // the host wakes for gpsd alone.
  ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK);
  long allowed = 0;
  auto kitPositions = [&allowed] {
    char buf[64];
    for (ssize_t n; (n = ::read(0, buf, sizeof buf)) > 0;) allowed += n;
    return allowed;
  };
  long published = 0;
  double lastTime = NAN;
  Spent from;
  // Until the first position is out (after the kit's first), then for the window.
  auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    // Woken by gpsd's reports; the timeout only bounds the wait past the end.
    if (!gps_waiting(&gps, 1000000)) continue;
    if (gps_read(&gps, nullptr, 0) <= 0) continue;
    if (gps.fix.mode < MODE_2D || !std::isfinite(gps.fix.latitude) || !std::isfinite(gps.fix.longitude)) continue;
    const double t = static_cast<double>(gps.fix.time.tv_sec) + gps.fix.time.tv_nsec * 1e-9;
    if (t == lastTime) continue;  // one message per fix, not per sentence
    lastTime = t;
    if (kitPositions() <= published) continue;
    nlohmann::json m{{"latitude", gps.fix.latitude},
                     {"longitude", gps.fix.longitude},
                     {"altitude", std::isfinite(gps.fix.altMSL) ? gps.fix.altMSL : 0.0},
                     {"speed", std::isfinite(gps.fix.speed) ? gps.fix.speed * 3.6 : 0.0},
                     {"course", std::isfinite(gps.fix.track) ? gps.fix.track : 0.0},
                     {"horizontal_accuracy", std::isfinite(gps.fix.eph) ? gps.fix.eph : 0.0},
                     {"recorded_at", std::to_string(gps.fix.time.tv_sec)}};
    if (mqtt.publishAcknowledged(kTopic, m.dump()) && ++published == 1) {
      from = spentSoFar();
      end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    }
  }
  const Spent to = spentSoFar();
  gps_stream(&gps, WATCH_DISABLE, nullptr);
  gps_close(&gps);
  if (published == 0) {
    std::fprintf(stderr, "no position from gpsd on port %s\n", port.c_str());
    return 1;
  }
  printFigures(published, from, to);
  return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const std::string load = argc > 2 ? argv[2] : "";
  if (argc != 8 || std::string(argv[1]) != kMode || (load != "track" && load != "idle")) {
    std::fprintf(stderr, "usage: %s %s track|idle FOLDER BASE_URL WS_URL GPSD_PORT SECONDS\n", argv[0], kMode);
    return 2;
  }
  try {
    return run(load == "track", argv[3], argv[4], argv[5], argv[6], std::atoi(argv[7]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
