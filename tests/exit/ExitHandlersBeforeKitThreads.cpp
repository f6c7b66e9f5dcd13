// A host that forks workers while the kit runs: each worker ends with exit().
// A thread registering an exit handler holds the C library's lock of the exit
// handlers, and a child forked at that moment finds it held for good: its
// exit() never returns.  The kit must therefore register every exit handler
// (its own, those of its function statics, OpenSSL's) during the call that
// starts it, before it has a thread, and none later.  Every registration of
// the process is watched here (this program's __cxa_atexit stands before the
// C library's); the host starts the kit, forks a worker at once, tracks
// offline with the log on for a while (the settings' lazy values, the log,
// the location provider, the buffer and the REST client all at work; the
// buffer refuses every position, as on a full disk, so they are held in
// memory), tries
// an MQTT connection (a bare client's, then the kit's own), forks another, and says what it saw.  The exit status is 0 when no handler was
// registered once the kit had started and both workers ended.

#include <dlfcn.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "foundation/AppDefaults.h"
#include "foundation/SharedUtil.h"
#include "foundation/TokenManager.h"
#include "messaging/MQTTManager.h"
#include "pelk/Pelk.h"
#include "platform/Clock.h"
#include "platform/LocationServices.h"
#include "platform/MqttClient.h"
#include "platform/Reachability.h"
#include "storage/MQTTDataStorageManager.h"
#include "support/WaitFor.h"

#include <SQLiteCpp/SQLiteCpp.h>

using namespace pelk;
using namespace std::chrono_literals;
using test::pollUntil;

namespace {

struct Registration {
  void (*handler)(void*) = nullptr;
  pid_t thread = 0;
  char threadName[16] = {};
};

std::atomic<bool> gKitStarted{false};
std::array<Registration, 64> gLate;
std::atomic<int> gLateCount{0};

using CxaAtexit = int (*)(void (*)(void*), void*, void*);

}  // namespace

// The sanitizers' own interceptor when there is one, else the C library's.
extern "C" int __interceptor___cxa_atexit(void (*)(void*), void*, void*) __attribute__((weak));

extern "C" int __cxa_atexit(void (*handler)(void*), void* arg, void* dso) {
  const pid_t thread = static_cast<pid_t>(::syscall(SYS_gettid));
  if (gKitStarted.load() || thread != ::getpid()) {
    const int at = gLateCount.fetch_add(1);
    if (at < static_cast<int>(gLate.size())) {
      gLate[at].handler = handler;
      gLate[at].thread = thread;
      ::pthread_getname_np(::pthread_self(), gLate[at].threadName, sizeof gLate[at].threadName);
    }
  }
  if (__interceptor___cxa_atexit) return __interceptor___cxa_atexit(handler, arg, dso);
  static const auto real = reinterpret_cast<CxaAtexit>(::dlsym(RTLD_NEXT, "__cxa_atexit"));
  return real(handler, arg, dso);
}

namespace {

std::atomic<long> gHeard{0};
std::atomic<bool> gMqttFailed{false};

class App : public PelkDelegate {
 public:
  void didUpdateLocation(const PelkLocation&) override { ++gHeard; }
};

// Forks a worker that ends with exit(); whether it ended within the bound (a
// worker caught on the lock never does, and is killed).
bool workerEnds() {
  const pid_t pid = ::fork();
  if (pid == 0) std::exit(0);
  if (pid < 0) return false;
  int status = 0;
  const bool ended = pollUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30s);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "exit-handlers-root";
  // Every run starts from an empty folder: a user and token kept from an
  // earlier run would make the kit connect within its start-up, and the
  // roads after it would not be the ones watched here.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  // Naming the folders and the delegate starts nothing.
  Pelk::setAppId("net.example.exit-handlers");
  Pelk::setDataDirectory(dir);
  auto& sim = platform::LocationServices::useSimulatedProvider();
  sim.setServicesEnabled(true);
  sim.setAuthorization(platform::AuthorizationStatus::authorizedAlways);
  Pelk::setDelegate(std::make_shared<App>());

  Pelk::initialize("pk", std::string("http://127.0.0.1:9"), std::string("ws://127.0.0.1:9/mqtt"));
  gKitStarted = true;
  int ended = workerEnds() ? 1 : 0;

  platform::Reachability::useTestFlags(0u);  // offline: every position goes to the buffer
  TokenManager::setSdkToken("tok");
  TokenManager::setUserId("u1");
  SharedUtil::setDefaultBoolean(true, kOfflineTracking);
  SharedUtil::setDefaultBoolean(true, KLocationPublisher);
  SharedUtil::setDefaultBoolean(true, kLocationListenerSubscribe);
  Pelk::setLoggerEnabled(true);
  // The buffer refuses every position, as a full disk does.
  const bool refusing = MQTTDataStorageManager::shared()
                            .context()
                            ->write([](SQLite::Database& db) {
                              db.exec(
                                  "CREATE TRIGGER IF NOT EXISTS full_disk BEFORE INSERT ON MqttLocationData "
                                  "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
                            })
                            .ok;
  Pelk::startTracking(PelkTrackingMode::active);
  double lat = 52.5;
  const bool heard = pollUntil(
      [&] {
        platform::Location fix;
        fix.coordinate = {lat += 0.001, 13.4};
        fix.horizontalAccuracy = 10;
        fix.timestamp = platform::Clock::now();
        sim.deliverFix(fix);
        return gHeard.load() >= 10;
      },
      60s);
  // The MQTT client makes its library's handle on its own queue at the first
  // attempt; nothing listens there, so the attempt fails.
  platform::MqttClientOptions options;
  options.serverUri = "ws://127.0.0.1:9/mqtt";
  options.clientId = "exit-handlers";
  static auto* client = new std::shared_ptr<platform::MqttClient>(platform::MqttClient::create(options));
  (*client)->setStatusHandler([](platform::MqttStatus status) {
    if (status != platform::MqttStatus::connecting) gMqttFailed = true;
  });
  (*client)->connect();
  const bool attempted = pollUntil([] { return gMqttFailed.load(); }, 60s);
  (*client)->disconnect();
  // The kit's own connection too: the login's headers are made on the road
  // of its first attempt, which may come on any of the kit's threads.
  MQTTManager::sharedInstance().connect();
  const bool kitAttempted = pollUntil(
      [] {
        const auto state = MQTTManager::sharedInstance().connectState();
        return state && *state != static_cast<int>(platform::MqttStatus::connecting);
      },
      60s);
  MQTTManager::sharedInstance().disconnect();
  ended += workerEnds() ? 1 : 0;

  const int late = gLateCount.load();
  for (int i = 0; i < late && i < static_cast<int>(gLate.size()); ++i) {
    Dl_info info{};
    const bool named = ::dladdr(reinterpret_cast<void*>(gLate[i].handler), &info) != 0;
    std::printf("registered late: %s (%s) on thread %d \"%s\"\n", named && info.dli_sname ? info.dli_sname : "?",
                named && info.dli_fname ? info.dli_fname : "?", static_cast<int>(gLate[i].thread), gLate[i].threadName);
  }
  const std::size_t held = MQTTDataStorageManager::shared().heldCount();
  std::printf("positions heard: %ld, held by the refusing buffer: %zu, MQTT attempts failed: %s, the kit's: %s\n",
              gHeard.load(), held, attempted ? "yes" : "no", kitAttempted ? "yes" : "no");
  std::printf("exit handlers registered once the kit had started: %d\n", late);
  std::printf("workers that ended with exit(): %d of 2\n", ended);
  std::fflush(stdout);
  return heard && refusing && held > 0 && attempted && kitAttempted && late == 0 && ended == 2 ? 0 : 1;
}
