/*
 * Implements the kit's public static C++ calls as thin forwards to the shared PelkManager, each
 * guarded first by a check that refuses the call in a process forked from the one the kit belongs
 * to. Calls that start work use refusedInForkedChild, which also claims the process; setup and
 * read-back calls (app id, data directory, delegate, console) use the variant that claims nothing.
 * User and trip operations wrap their handlers in a PublicCall of their lane before reaching the
 * manager. The two setup calls validate their input, change app info or paths only through
 * Paths::unlessSettled, and log a refusal through the console otherwise.
 */
#include "pelk/Pelk.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "manager/AnswerLanes.h"
#include "manager/ForkedChild.h"
#include "manager/Links.h"
#include "manager/PelkLocationDelegate.h"
#include "manager/PelkManager.h"
#include "platform/AppInfo.h"
#include "platform/Console.h"
#include "platform/Paths.h"
#include "platform/ProcessOwner.h"
#include "platform/ThreadSafety.h"

namespace pelk {

namespace {
// The one manager every forward in this file reaches, so all public calls act on the same state.
PelkManager& manager() { return PelkManager::sharedInstance(); }

// The answers of the user operations, and those of the trip operations, each
// go out one at a time in the order they came (see AnswerLanes.h).
PublicCall userCall() { return PublicCall(AnswerLane::Kind::user); }
PublicCall tripCall() { return PublicCall(AnswerLane::Kind::trips); }
}  // namespace

namespace {

// Appends the decimal digits of `n` (async-signal-safe, unlike the formatting
// functions of the C library).
char* appendNumber(char* at, long n) {
  // 24 places are more than any decimal long needs (at most 19 digits), and the loop condition
  // count < 24 keeps writes inside the array as well.
  char digits[24];
  int count = 0;
  // Digits come out least significant first: for n = 407 the array holds '7', '0', '4', and the
  // loop below copies them back as "407". The do-while form writes a single "0" for n = 0.
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0 && count < 24);
  while (count > 0) *at++ = digits[--count];
  // Returns the position just past the last digit so calls can be chained; no terminating zero is
  // written.
  return at;
}

// Copies text without its terminating zero and returns the new end, chaining as appendNumber does;
// the caller must leave room in the buffer.
char* appendText(char* at, const char* text) {
  while (*text) *at++ = *text++;
  return at;
}

}  // namespace

// Returns true, refusing the call, only when ProcessOwner reports this process as a forked child.
// It never claims the process, so setup and read-back calls can run without making this process
// the owner.
bool refusedInForkedChildStartingNothing() {
  if (!platform::ProcessOwner::isForkedChild()) return false;
  // One flag for the whole process: exchange lets only the first refused caller see false, so the
  // message is written at most once even when several threads are refused at the same moment.
  static std::atomic<bool> told{false};
  if (!told.exchange(true)) {
    // The line is built by hand and sent with write(2) rather than through the console, so nothing
    // here allocates or formats; the three fixed texts and two numbers come to well under 256
    // bytes.
    char line[256];
    char* at = appendText(line, "pelk: process ");
    at = appendNumber(at, static_cast<long>(::getpid()));
    at = appendText(at, " was forked from process ");
    at = appendNumber(at, static_cast<long>(platform::ProcessOwner::owner()));
    at = appendText(at, ", which the kit belongs to: the kit's calls are refused in this process\n");
    // A short or failed write is ignored: the call is refused either way.
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line, static_cast<std::size_t>(at - line));
  }
  return true;
}

// The guard for calls that start work: once the same check passes, it calls ProcessOwner::claim(),
// which the StartingNothing variant never does.
bool refusedInForkedChild() {
  if (refusedInForkedChildStartingNothing()) return true;
  platform::ProcessOwner::claim();
  return false;
}

bool Pelk::initialize(const std::string& publishKey, const std::optional<std::string>& baseUrl,
                      const std::optional<std::string>& mqttEndpoint) {
  if (refusedInForkedChild()) return false;
  return manager().intialize(publishKey, baseUrl, mqttEndpoint);
}
void Pelk::setLoggerEnabled(bool logger) {
  if (refusedInForkedChild()) return;
  manager().setLoggerEnabled(logger);
}

// One store, the one the kit reports to: what the app reads back is always
// the delegate that hears the kit, also while two threads set it at once.
std::shared_ptr<PelkDelegate> Pelk::delegate() {
  // Uses the non-claiming check; in a forked child the answer is nullptr, which pelk_has_delegate
  // in the C layer reads as no delegate.
  if (refusedInForkedChildStartingNothing()) return nullptr;
  linkKit();
  return PelkLocationDelegate::sharedInstance().delegate();
}
void Pelk::setDelegate(std::shared_ptr<PelkDelegate> delegate) {
  // Like delegate(), this uses the non-claiming check, so setting a delegate does not by itself
  // claim the process.
  if (refusedInForkedChildStartingNothing()) return;
  // The delegate may be the app's first touch of the kit: from here on what
  // the layers report reaches it.
  linkKit();
  PelkLocationDelegate::sharedInstance().setDelegate(std::move(delegate));
}

void Pelk::createUser(const std::string& description, UserHandler handler) {
  // The overload taking the handler is used here; when it reports a refusal, the call returns
  // without reaching the manager.
  if (refusedInForkedChild(handler)) return;
  // The PublicCall of the user lane is made before the manager call and wraps the handler, so this
  // answer keeps its place among the user lane's answers.
  const auto call = userCall();
  manager().createUser(description, call.handler(std::move(handler)));
}
void Pelk::getUser(const std::string& userId, UserHandler handler) {
  if (refusedInForkedChild(handler)) return;
  const auto call = userCall();
  manager().getUser(userId, call.handler(std::move(handler)));
}
void Pelk::setDescription(const std::string& description) {
  if (refusedInForkedChild()) return;
  manager().setDescription(description);
}
void Pelk::logoutUser(TextHandler handler) {
  if (refusedInForkedChild(handler)) return;
  const auto call = userCall();
  manager().logoutUser(call.handler(std::move(handler)));
}
void Pelk::setDeviceToken(const std::vector<std::uint8_t>& deviceToken) {
  if (refusedInForkedChild()) return;
  manager().setDeviceToken(deviceToken);
}

void Pelk::startTracking(PelkTrackingMode mode, const std::optional<PelkTrackingCustomMethods>& options) {
  if (refusedInForkedChild()) return;
  manager().startTracking(mode, options);
}
void Pelk::stopTracking() {
  if (refusedInForkedChild()) return;
  manager().stopTracking();
}
void Pelk::startSelfTracking(PelkTrackingMode mode, const std::optional<PelkTrackingCustomMethods>& options) {
  if (refusedInForkedChild()) return;
  manager().startSelfTracking(mode, options);
}
void Pelk::stopSelfTracking() {
  if (refusedInForkedChild()) return;
  manager().stopSelfTracking();
}
void Pelk::requestLocation() {
  if (refusedInForkedChild()) return;
  manager().requestLocation();
}
void Pelk::getCurrentLocation(std::int64_t accuracy, LocationHandler handler) {
  if (refusedInForkedChild(handler)) return;
  // The location handler is handed over as is, outside either lane, so its answer is not ordered
  // with the user or trip answers.
  manager().getCurrentLocation(accuracy, std::move(handler));
}
void Pelk::updateCurrentLocation(std::int64_t accuracy) {
  if (refusedInForkedChild()) return;
  manager().updateCurrentLocation(accuracy);
}
bool Pelk::isLocationEnabled() {
  // A refused query reads as false, the same as a real false from the manager.
  if (refusedInForkedChild()) return false;
  return manager().isLocationEnabled();
}
bool Pelk::isLocationTracking() {
  if (refusedInForkedChild()) return false;
  return manager().isLocationTracking();
}
void Pelk::setTrackingInAppState(PelkTrackingState state) {
  if (refusedInForkedChild()) return;
  manager().setTrackingInAppState(state);
}
void Pelk::offlineLocationTracking(bool enabled) {
  if (refusedInForkedChild()) return;
  manager().offlineLocationTracking(enabled);
}
void Pelk::enableAccuracyEngine() {
  if (refusedInForkedChild()) return;
  // The forms without an argument map to the manager's accuracy filter; the one taking a number
  // maps to its accuracy engine.
  manager().enableAccuracyFilter();
}
void Pelk::disableAccuracyEngine() {
  if (refusedInForkedChild()) return;
  manager().disableAccuracyFilter();
}
void Pelk::enableAccuracyEngine(std::int64_t accuracy) {
  if (refusedInForkedChild()) return;
  manager().enableAccuracyEngine(accuracy);
}
bool Pelk::setGpsdAddress(const std::string& host, std::int64_t port) {
  if (refusedInForkedChild()) return false;
  // Also false when refused in a forked child, before the manager sees host or port.
  return manager().setGpsdAddress(host, port);
}

// ---- events, listeners and subscriptions
void Pelk::toggleEvents(bool Geofence, bool Trip, bool Location, bool MovingGeofence, UserHandler handler) {
  if (refusedInForkedChild(handler)) return;
  const auto call = userCall();
  manager().toggleEvents(Geofence, Trip, Location, MovingGeofence, call.handler(std::move(handler)));
}
void Pelk::toggleListener(bool Events, bool Locations, UserHandler handler) {
  if (refusedInForkedChild(handler)) return;
  const auto call = userCall();
  manager().toggleListener(Events, Locations, call.handler(std::move(handler)));
}
void Pelk::getEventsStatus(UserHandler handler) {
  if (refusedInForkedChild(handler)) return;
  const auto call = userCall();
  manager().getEventsStatus(call.handler(std::move(handler)));
}
void Pelk::getListenerStatus(UserHandler handler) {
  if (refusedInForkedChild(handler)) return;
  const auto call = userCall();
  manager().getEventsStatus(call.handler(std::move(handler)));
}
void Pelk::subscribe(PelkSubscribe kind, const std::string& userId) {
  if (refusedInForkedChild()) return;
  manager().subscribe(kind, userId);
}
void Pelk::unsubscribe(PelkSubscribe kind, const std::string& userId) {
  if (refusedInForkedChild()) return;
  manager().unsubscribe(kind, userId);
}
void Pelk::publishSave(const std::optional<PelkPublish>& publish) {
  if (refusedInForkedChild()) return;
  // An empty optional becomes nullptr; otherwise the manager gets a pointer into the caller's
  // optional, which lives only as long as this call.
  manager().publishSave(publish ? &*publish : nullptr);
}
void Pelk::publishOnly(const std::optional<PelkPublish>& publish) {
  if (refusedInForkedChild()) return;
  manager().publishOnly(publish ? &*publish : nullptr);
}
void Pelk::stopPublishing() {
  if (refusedInForkedChild()) return;
  manager().stopPublishing();
}
void Pelk::notificationOpenedHandler(const PelkOpenedNotification& notification) {
  if (refusedInForkedChild()) return;
  manager().notificationOpenedHandler(notification);
}
std::int64_t Pelk::locationPermissionStatus() {
  // Refused in a forked child, the status reads as 0.
  if (refusedInForkedChild()) return 0;
  return manager().locationPermissionStatus();
}
bool Pelk::setLocationPermissionStatus(std::int64_t status) {
  if (refusedInForkedChild()) return false;
  return manager().setLocationPermissionStatus(status);
}

// ---- the host app's lifecycle
void Pelk::reportForeground() {
  if (refusedInForkedChild()) return;
  manager().reportForeground();
}
void Pelk::reportBackground() {
  if (refusedInForkedChild()) return;
  manager().reportBackground();
}
void Pelk::reportTerminate() {
  if (refusedInForkedChild()) return;
  manager().reportTerminate();
}

// ---- trips
void Pelk::createTrip(bool offline, const std::optional<nlohmann::json>& coordinates, CreateTripHandler handler) {
  if (refusedInForkedChild(handler)) return;
  const auto call = tripCall();
  // The manager takes coordinates before offline, the reverse of the public order.
  manager().createTrip(coordinates, offline, call.handler(std::move(handler)));
}
void Pelk::startTrip(const std::string& tripId, const std::optional<std::string>& description, TextHandler handler) {
  if (refusedInForkedChild(handler)) return;
  const auto call = tripCall();
  manager().startTrip(tripId, description, call.handler(std::move(handler)));
}
void Pelk::stopTrip(const std::string& tripId, TextHandler handler) {
  if (refusedInForkedChild(handler)) return;
  const auto call = tripCall();
  manager().stopTrip(tripId, call.handler(std::move(handler)));
}
void Pelk::pauseTrip(const std::string& tripId, TextHandler handler) {
  if (refusedInForkedChild(handler)) return;
  const auto call = tripCall();
  manager().pauseTrip(tripId, call.handler(std::move(handler)));
}
void Pelk::resumeTrip(const std::string& tripId, TextHandler handler) {
  if (refusedInForkedChild(handler)) return;
  const auto call = tripCall();
  manager().resumeTrip(tripId, call.handler(std::move(handler)));
}
void Pelk::forceEndTrip(const std::string& tripId, TextHandler handler) {
  if (refusedInForkedChild(handler)) return;
  const auto call = tripCall();
  manager().forceEndTrip(tripId, call.handler(std::move(handler)));
}
void Pelk::deleteTrip(const std::string& tripId, TextHandler handler) {
  if (refusedInForkedChild(handler)) return;
  const auto call = tripCall();
  manager().deleteTrip(tripId, call.handler(std::move(handler)));
}
void Pelk::syncTrip(const std::string& tripId, TextHandler handler) {
  if (refusedInForkedChild(handler)) return;
  const auto call = tripCall();
  manager().syncTrip(tripId, call.handler(std::move(handler)));
}
void Pelk::activeTrips(bool offline, TripsHandler handler) {
  if (refusedInForkedChild(handler)) return;
  const auto call = tripCall();
  manager().activeTrips(offline, call.handler(std::move(handler)));
}
void Pelk::getTripDetails(const std::string& tripId, TripDetailsHandler handler) {
  if (refusedInForkedChild(handler)) return;
  const auto call = tripCall();
  // Trip details come from the manager's getTrips, the summary from tripSummary and the status
  // from tripListener, all through the trip lane.
  manager().getTrips(tripId, call.handler(std::move(handler)));
}
void Pelk::getTripSummary(const std::string& tripId, TripSummaryHandler handler) {
  if (refusedInForkedChild(handler)) return;
  const auto call = tripCall();
  manager().tripSummary(tripId, call.handler(std::move(handler)));
}
void Pelk::getTripStatus(const std::string& tripId, TripStatusHandler handler) {
  if (refusedInForkedChild(handler)) return;
  const auto call = tripCall();
  manager().tripListener(tripId, call.handler(std::move(handler)));
}
void Pelk::isTripSynced(const std::string& tripId, SyncedHandler handler) {
  if (refusedInForkedChild(handler)) return;
  const auto call = tripCall();
  manager().istripSynced(tripId, call.handler(std::move(handler)));
}
void Pelk::subscribeTripStatus(const std::string& tripId) {
  if (refusedInForkedChild()) return;
  manager().subscribeTripStatus(tripId);
}
void Pelk::unsubscribeTripStatus(const std::string& tripId) {
  if (refusedInForkedChild()) return;
  manager().unsubscribeTripStatus(tripId);
}

namespace {
// The reason shared by both setup calls when Paths::unlessSettled reports that the folders are
// already in use.
constexpr const char* kSettled =
    "the kit's folders are already in use (name it before initialize and before any other call of the kit)";
// Logs at error level as "pelk: <what> refused: <why>".
void refused(const std::string& what, const std::string& why) {
  platform::Console::print("pelk: " + what + " refused: " + why, platform::Console::Level::Error);
}
}  // namespace

bool Pelk::setAppId(const std::string& appId) {
  // Setup calls claim nothing, so the app can name itself before the first call that claims the
  // process.
  if (refusedInForkedChildStartingNothing()) return false;
  // invalidAppId returns the reason as text, empty when the id is accepted; a reason is logged and
  // nothing changes.
  if (const auto why = platform::AppInfo::invalidAppId(appId); !why.empty()) {
    refused("app id", why);
    return false;
  }
  // The bundle id is set only inside unlessSettled; a false result means the lambda did not run
  // because the folders are settled.
  if (!platform::Paths::unlessSettled([&] { platform::AppInfo::setBundleId(appId); })) {
    refused("app id " + appId, kSettled);
    return false;
  }
  return true;
}

bool Pelk::setDataDirectory(const std::string& path) {
  if (refusedInForkedChildStartingNothing()) return false;
  // Collects the reason from inside the lambda; it stays empty on success.
  std::string why;
  const bool open = platform::Paths::unlessSettled([&] {
    // The folder the kit will use is the one tried and made: a path through
    // ".." makes no folder on the way.
    std::string normal = std::filesystem::path(path).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    // An absolute path is checked in normal form: "/srv//pelk/../data/" becomes "/srv/data" after
    // lexically_normal and dropping the trailing slash, while a lone "/" is kept. An empty or
    // relative path is checked exactly as given.
    why = platform::Paths::unusableDirectory(path.empty() || path.front() != '/' ? path : normal);
    if (!why.empty()) return;
    // Only the normalized path is stored, and only when the check found no reason.
    platform::Paths::setHostDirectory(normal);
  });
  // When the lambda did not run, why is still empty, so the settled reason is filled in here.
  if (!open) why = kSettled;
  if (why.empty()) return true;
  // A path with control characters is not echoed.
  refused(why.starts_with("holds") ? std::string("data directory") : "data directory " + path, why);
  return false;
}

std::string Pelk::dataDirectory() {
  // In a forked child the answer is an empty string, which pelk_data_directory turns into NULL.
  if (refusedInForkedChildStartingNothing()) return {};
  return platform::Paths::place().dataDirectory;
}

// The public levels are the console's own, number for number (the C API hands
// the numbers over as they are).
static_assert(static_cast<int>(platform::Console::Level::Debug) == static_cast<int>(Pelk::ConsoleLevel::debug) &&
              static_cast<int>(platform::Console::Level::Info) == static_cast<int>(Pelk::ConsoleLevel::info) &&
              static_cast<int>(platform::Console::Level::Warning) == static_cast<int>(Pelk::ConsoleLevel::warning) &&
              static_cast<int>(platform::Console::Level::Error) == static_cast<int>(Pelk::ConsoleLevel::error));

void Pelk::setConsoleHandler(ConsoleHandler handler) {
  if (refusedInForkedChildStartingNothing()) return;
  // A null handler silences the console rather than installing an empty one.
  if (!handler) {
    platform::Console::silence();
    return;
  }
  platform::Console::setHandler(
      [handler = std::move(handler)](platform::Console::Level level, const std::string& line) {
        // The level passes by its number, which the static_assert above keeps matched between the
        // two enums.
        handler(static_cast<ConsoleLevel>(static_cast<int>(level)), line);
      });
}
void Pelk::useStdoutConsole() {
  // Like setConsoleHandler, this uses the non-claiming check, so choosing the console does not
  // claim the process.
  if (refusedInForkedChildStartingNothing()) return;
  platform::Console::useStdout();
}

}  // namespace pelk
