/*
 * Turns what a location manager reports (fixes, region exits, visits and authorization changes)
 * into positions sent to the server for one geofenced tracking mode. GeofencedMode creates its
 * manager on first need under mutex_, and startContinuousUpdates configures and starts it on the
 * main queue. Each update yields its newest fix, which passes an accuracy gate before
 * updateLocation re-centres the geofence, sends the fix and saves it. The first callback after
 * construction or reset sends the manager's last location as stationary instead. A queued stop
 * runs later on the main queue, and only while its ticket is still due.
 */
#include "tracking/TrackingModeSupport.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "device/AppUtili.h"
#include "foundation/AppDefaults.h"
#include "foundation/LoggerManager.h"
#include "foundation/SharedUtil.h"
#include "foundation/TokenManager.h"
#include "messaging/LocationUtils.h"
#include "network/Reachability.h"
#include "platform/Console.h"
#include "platform/Dispatch.h"
#include "tracking/BaseCLManager.h"
#include "tracking/LocationCounters.h"
#include "tracking/LocationDataManager.h"
#include "tracking/SentFixes.h"

namespace pelk::trackingmode {
namespace {

// The accuracy asked of the one-shot fix that replaces a refused one.
constexpr std::int64_t kImproveAccuracy = 50;

void log(const std::string& text) { LoggerManager::sharedInstance().writeLocationToFile(text); }

}  // namespace

// Null for an empty list; on equal timestamps the earlier entry stays, since only a strictly later
// one replaces it. The pointer is into fixes and lives only as long as they do.
const platform::Location* newestFix(const std::vector<platform::Location>& fixes) {
  const platform::Location* best = nullptr;
  for (const auto& fix : fixes) {
    if (!best || fix.timestamp > best->timestamp) best = &fix;
  }
  return best;
}

// One decimal place, e.g. 12.34 gives "12.3"; snprintf cuts the text to fit the 64-byte buffer.
std::string decimalText(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// NaN and infinities give 0; finite values are truncated toward zero, so 12.9 km/h gives 12.
std::int64_t wholeSpeed(double kmh) {
  if (!std::isfinite(kmh)) return 0;
  return static_cast<std::int64_t>(kmh);
}

// The fix's own speed wins when finite and non-negative (5 m/s gives 18 km/h); otherwise distance
// over elapsed time, e.g. 100 m in 10 s gives 36 km/h, and 0 when there is no usable previous fix.
double ownSpeedKmh(const platform::Location& fix, const std::optional<platform::Location>& previous) {
  if (std::isfinite(fix.speed) && fix.speed >= 0) return fix.speed * 3.6;
  if (!previous || !previous->hasFiniteCoordinate() || !fix.hasFiniteCoordinate()) return 0;
  const double elapsed = std::chrono::duration<double>(fix.timestamp - previous->timestamp).count();
  // The negated test also turns a NaN elapsed time into 0, not just zero or negative gaps.
  if (!(elapsed > 0)) return 0;
  const double kmh = previous->distance(fix) / elapsed * 3.6;
  return std::isfinite(kmh) ? kmh : 0;
}

bool accuracyAccepted(const platform::Location& fix, double unfilteredLimit) {
  // A NaN compares as within any limit, so it is refused before the filter.
  const double accuracy = fix.horizontalAccuracy;
  if (!std::isfinite(accuracy) || accuracy < 0) return false;
  // With the filter off the limit is inclusive: with a limit of 100, an accuracy of 100 passes and
  // 100.5 is refused.
  if (!SharedUtil::getDefaultBoolean(kAccuracyFilter)) return accuracy <= unfilteredLimit;
  return LocationUtils::filterAndAddLocation(fix);
}

bool passesAccuracyGate(const platform::Location& fix, double unfilteredLimit) {
  if (accuracyAccepted(fix, unfilteredLimit)) return true;
  // Only the filter asks for a better fix; without it a bad fix is dropped.
  const double accuracy = fix.horizontalAccuracy;
  if (!std::isfinite(accuracy) || accuracy < 0 || !SharedUtil::getDefaultBoolean(kAccuracyFilter)) return false;
  // Asked again for every refused fix while the filter is on.
  BaseCLManager::sharedInstance().updateCurrentLocationImproveAccuracy(kImproveAccuracy);
  if (LoggerManager::enabled()) log("location accuracy did not pass:" + decimalText(accuracy));
  return false;
}

void sendPosition(const platform::Location& fix, const std::string& activity, double speedKmh) {
  // Nothing is sent when claim refuses the fix.
  if (!SentFixes::shared().claim(fix)) return;
  LocationDataManager::sharedInstance().sendDataServer(
      {.fix = fix, .activity = activity, .speed = wholeSpeed(speedKmh), .locationId = AppUtilis::getLocationId()});
}

void sendVisit(platform::LocationManager& manager) {
  auto last = manager.location();
  if (!last || !AppUtilis::checkCoordinate(*last)) return;
  // The claim's result is ignored: a visit with a valid coordinate is sent even if its fix was
  // claimed before, with speed left at its default.
  SentFixes::shared().claim(*last);
  LocationDataManager::sharedInstance().sendDataServer(
      {.fix = *last, .activity = kStationary, .locationId = AppUtilis::getLocationId()});
}

void clearKitGeofences(platform::LocationManager& manager) {
  const std::string prefix = KGeofenceRegionIdentifier;
  for (const auto& region : manager.monitoredRegions()) {
    // rfind at position 0 is a prefix test, so only the kit's regions are stopped and any other
    // region stays monitored.
    if (region.identifier.rfind(prefix, 0) == 0) manager.stopMonitoring(region.identifier);
  }
}

// Exit-only circle whose identifier is the bare prefix, so clearKitGeofences removes it too.
platform::CircularRegion grantRegion(const platform::Coordinate& center) {
  platform::CircularRegion region;
  region.identifier = KGeofenceRegionIdentifier;
  region.center = center;
  region.radius = static_cast<double>(KGeofenceRegionRadius);
  region.notifyOnExit = true;
  return region;
}

// Returns whether the status is authorized. A grant switches isLocationTracking on; any other
// status switches it off and reports a GPS change with the current network state.
bool applyAuthorizationChange(const std::string& mode, platform::AuthorizationStatus status) {
  log(mode + " location permission:" + std::to_string(static_cast<int>(status)));
  if (platform::isAuthorized(status)) {
    SharedUtil::setDefaultBoolean(true, kIsLocationTracking);
    return true;
  }
  SharedUtil::setDefaultBoolean(false, kIsLocationTracking);
  PelkLocationGpsData::sharedInstance().gpsChange(ReachabilityCheck::isConnectedToNetwork());
  return false;
}

void reportLocationFailure(const std::string& mode, const platform::LocationError& error) {
  platform::Console::print(error.localizedDescription(), platform::Console::Level::Error);
  log(mode + " location failed:" + error.localizedDescription());
}

GeofencedMode::GeofencedMode(PelkTrackingModeLocal mode, std::string name, double unfilteredLimit)
    : name_(std::move(name)), mode_(mode), unfilteredLimit_(unfilteredLimit) {}

// A mode that is no longer the stored tracking option stops itself rather than record anything.
void GeofencedMode::updateLocation(const platform::Location& fix, const std::string& activity) {
  if (SaveUtilis::getTrackingOptions() != mode_) {
    stopTracking();
    return;
  }
  if (!AppUtilis::checkCoordinate(fix)) {
    unusableCoordinate();
    return;
  }
  {
    platform::LockGuard lock(mutex_);
    // Stored before sending, so that a region exit reporting this same fix is ignored in
    // didExitRegion.
    lastRoadFix_ = fix;
  }
  const auto radius = LocationFilter::getPassiveRadius(fix);
  const auto speed = LocationUtils::speedCalculate(fix);
  createGeofence(fix, radius);
  sendPosition(fix, activity, speed);
  updateLocationManager(radius);
  LocationUtils::saveLocation(fix);
}

// Both hooks do nothing in GeofencedMode itself.
void GeofencedMode::updateLocationManager(std::int64_t) {}

void GeofencedMode::unusableCoordinate() {}

void GeofencedMode::log(const std::string& text) const { LoggerManager::sharedInstance().writeLocationToFile(text); }

void GeofencedMode::setDelegate() {
  std::shared_ptr<platform::LocationManager> m;
  {
    platform::LockGuard lock(mutex_);
    if (!locationManager_) locationManager_ = platform::LocationManager::create();
    m = locationManager_;
  }
  // The delegate is set outside the lock and only when the manager has none, so an existing
  // delegate is kept here.
  if (!m->hasDelegate()) m->setDelegate(shared_from_this());
}

void GeofencedMode::startContinuousUpdates(double distanceFilter, bool showsBackgroundIndicator) {
  PELK_ASSERT_ON_MAIN();
  noteStart();
  setDelegate();
  auto m = locationManager();
  m->requestAlwaysAuthorization();
  // Unlike setDelegate, this always makes this mode the delegate, replacing any other.
  m->setDelegate(shared_from_this());
  m->setDesiredAccuracy(platform::DesiredAccuracy::hundredMeters);
  m->setDistanceFilter(distanceFilter);
  if (showsBackgroundIndicator) m->setShowsBackgroundLocationIndicator(true);
  m->setAllowsBackgroundLocationUpdates(true);
  m->setPausesLocationUpdatesAutomatically(true);
  m->startMonitoringVisits();
  m->startUpdatingLocation();
  log(name_ + " Tracking ");
}

void GeofencedMode::clearGeofence() {
  if (auto m = locationManager()) clearKitGeofences(*m);
}

void GeofencedMode::queueStop(bool dropManager, std::function<void(platform::LocationManager&)> first) {
  // The ticket is taken when the stop is queued. When the block runs, it does nothing if
  // stopTicket_ no longer reports that ticket as due. this is captured raw, so the mode must
  // outlive the queued block.
  platform::Dispatch::main().async([this, dropManager, first = std::move(first), ticket = stopTicket_.take()] {
    auto m = locationManager();
    if (!m || !stopTicket_.stillDue(ticket)) return;
    // first runs before geofences are cleared and updates stopped, so it sees the manager still
    // running.
    if (first) first(*m);
    clearKitGeofences(*m);
    m->stopUpdatingLocation();
    m->stopMonitoringVisits();
    m->stopMonitoringSignificantLocationChanges();
    m->clearDelegate();
    if (!dropManager) return;
    platform::LockGuard lock(mutex_);
    // A manager created after this stop was queued is not the one stopped and is kept.
    if (locationManager_ == m) locationManager_.reset();
  });
}

// Reading and clearing happen in one locked step, so of concurrent callers only one sees true per
// reset.
bool GeofencedMode::takeFirstCall() {
  platform::LockGuard lock(mutex_);
  const bool first = firstTimeCalled_;
  firstTimeCalled_ = false;
  return first;
}

void GeofencedMode::didUpdateLocations(platform::LocationManager& manager,
                                       const std::vector<platform::Location>& fixes) {
  PELK_ASSERT_ON_MAIN();
  // The first callback ignores the delivered fixes and the accuracy gate and records the manager's
  // last location as stationary.
  if (takeFirstCall()) {
    // Without a last position there is nothing to record; tracking goes on.
    if (auto last = manager.location()) updateLocation(*last, kStationary);
    return;
  }
  const auto* fix = newestFix(fixes);
  if (!fix) return;
  if (LoggerManager::enabled()) log(name_ + " location update:" + decimalText(fix->horizontalAccuracy));
  // A refused fix is dropped; with the filter on, the gate has already asked for a better one.
  if (passesAccuracyGate(*fix, unfilteredLimit_)) updateLocation(*fix, kMoving);
}

void GeofencedMode::didExitRegion(platform::LocationManager& manager, const platform::CircularRegion&) {
  PELK_ASSERT_ON_MAIN();
  // Taken before the location check, so an exit with no last location still uses up the first-call
  // flag.
  const bool first = takeFirstCall();
  auto last = manager.location();
  if (!last) return;
  if (SaveUtilis::getTrackingOptions() != mode_) {
    stopTracking();
    return;
  }
  {
    platform::LockGuard lock(mutex_);
    // Nothing is recorded when the exit reports the very fix last recorded.
    if (lastRoadFix_ == *last) return;
  }
  if (first) {
    updateLocation(*last, kStationary);
    return;
  }
  // accuracyAccepted, not passesAccuracyGate: a refused exit fix asks for no better one.
  if (accuracyAccepted(*last, unfilteredLimit_)) updateLocation(*last, kMoving);
}

// Sent without the tracking-mode check and without touching the first-call flag.
void GeofencedMode::didVisit(platform::LocationManager& manager, const platform::Visit&) { sendVisit(manager); }

void GeofencedMode::didFailWithError(platform::LocationManager&, const platform::LocationError& error) {
  PELK_ASSERT_ON_MAIN();
  reportLocationFailure(name_, error);
}

void GeofencedMode::didChangeAuthorization(platform::LocationManager& manager, platform::AuthorizationStatus status) {
  PELK_ASSERT_ON_MAIN();
  if (!applyAuthorizationChange(name_, status)) return;
  // A denial stops nothing here; a grant with a known location starts monitoring a kit region
  // around it.
  if (auto last = manager.location()) permissionGranted(manager, *last);
}

void GeofencedMode::permissionGranted(platform::LocationManager& manager, const platform::Location& last) {
  if (AppUtilis::checkCoordinate(last)) manager.startMonitoring(grantRegion(last.coordinate));
}

std::shared_ptr<platform::LocationManager> GeofencedMode::locationManager() const {
  platform::LockGuard lock(mutex_);
  return locationManager_;
}

bool GeofencedMode::firstTimeCalled() const {
  platform::LockGuard lock(mutex_);
  return firstTimeCalled_;
}

// The next location or exit callback is then treated as the first again.
void GeofencedMode::resetFirstCallForTesting() {
  platform::LockGuard lock(mutex_);
  firstTimeCalled_ = true;
}

}  // namespace pelk::trackingmode
