/*
 * Runs the custom tracking mode in one of two ways: interval tracking handed to
 * PelkTimeBasedLocationManager when the options carry a positive interval, or continuous updates
 * from a platform LocationManager set up from PelkTrackingCustomMethods. Fixes reach the delegate
 * callbacks on the main queue. There they pass either the custom accuracy gate or, with the filter
 * off, the unusable-fix check. updateLocation then measures speed against this mode's own previous
 * fix, refreshes the geofence, claims the fix in SentFixes and hands it to LocationDataManager.
 * The manager, the options, the last fix and the first-call flag are shared state, read and
 * written under mutex_. The options are also kept in the settings under their own keys for
 * getCustomOptions.
 */
#include "tracking/PelkCustomTracking.h"

#include <cmath>
#include <cstdio>
#include <utility>

#include "device/AppUtili.h"
#include "foundation/AppDefaults.h"
#include "foundation/LoggerManager.h"
#include "foundation/SharedUtil.h"
#include "foundation/TokenManager.h"
#include "pelk/PelkEnums.h"
#include "messaging/LocationUtils.h"
#include "platform/Console.h"
#include "platform/SettingValue.h"
#include "tracking/BaseCLManager.h"
#include "tracking/CustomAccuracyGate.h"
#include "tracking/LocationDataManager.h"
#include "tracking/PelkTimeBasedLocationManager.h"
#include "tracking/SentFixes.h"
#include "tracking/TrackingModeSupport.h"
#include "platform/Dispatch.h"

namespace pelk {
namespace {

using platform::SettingValue;

// Metres asked of BaseCLManager's accuracy retry when a fix fails the custom accuracy gate in
// didUpdateLocations.
constexpr std::int64_t kCustomImproveAccuracy = 50;

// Settings keys under which saveCustomOptions stores each option and getCustomOptions reads it
// back; kCustomOptionSet records that a set was saved at all.
constexpr const char* kCustomAccuracy = "customaccuracy";
constexpr const char* kCustomActivityType = "customactivityType";
constexpr const char* kCustomUseVisits = "customuseVisits";
constexpr const char* kCustomShowBlueBar = "customshowBlueBar";
constexpr const char* kCustomDistanceFilter = "customdistanceFilter";
constexpr const char* kCustomUseSignificant = "customuseSignificant";
constexpr const char* kCustomUseRegionMonitoring = "customuseRegionMonitoring";
constexpr const char* kCustomUseDynamicGeofencRadius = "customuseDynamicGeofencRadius";
constexpr const char* kCustomGeofenceRadius = "customgeofenceRadius";
constexpr const char* kCustomAllowBackground = "customallowBackgroundLocationUpdates";
constexpr const char* kCustomPauses = "custompausesLocationUpdatesAutomatically";
constexpr const char* kCustomUseStandard = "customuseStandardLocationServices";
constexpr const char* kCustomUpdateInterval = "customUpdateInterval";
constexpr const char* kCustomOptionSet = "customoptionset";

// One decimal for log lines: 12.345 becomes "12.3".
std::string decimal(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// NaN, infinities and magnitudes above 9e18 give 0, which keeps the cast inside the int64 range
// (about 9.22e18); otherwise it truncates toward zero, so 3.7 gives 3 and -3.7 gives -3.
std::int64_t toInt(double value) {
  if (!std::isfinite(value) || std::fabs(value) > 9.0e18) return 0;
  return static_cast<std::int64_t>(value);
}

// Latest timestamp wins; on equal timestamps the strict comparison keeps the earlier entry, and an
// empty batch gives nullptr. The pointer points into `fixes` and lives only as long as that
// vector.
const platform::Location* newest(const std::vector<platform::Location>& fixes) {
  const platform::Location* best = nullptr;
  for (const auto& fix : fixes) {
    if (!best || fix.timestamp > best->timestamp) best = &fix;
  }
  return best;
}

// Interval tracking only for a positive interval: a negative one has no
// meaning as a period and is read like 0, continuous updates.
bool usesInterval(const PelkTrackingCustomMethods& o) { return o.updateInterval && *o.updateInterval > 0; }

// An absent option counts as off.
bool on(const std::optional<bool>& option) { return option.value_or(false); }

// Only a present value is written, so an absent option leaves whatever an earlier save stored
// under that key.
template <class T>
void store(const std::optional<T>& value, const char* key) {
  if (value) SharedUtil::userDefaultValue()->set(key, SettingValue(*value));
}

// A key holding another kind reads as absent rather than being converted.
std::optional<bool> readBool(const char* key) {
  auto v = SharedUtil::userDefaultValue()->value(key);
  if (!v || v->kind() != SettingValue::Kind::Bool) return std::nullopt;
  return *v->get<bool>();
}

// Integer-stored values are accepted too and read as doubles; a non-finite value reads as absent.
std::optional<double> readDouble(const char* key) {
  auto v = SharedUtil::userDefaultValue()->value(key);
  if (!v || (v->kind() != SettingValue::Kind::Double && v->kind() != SettingValue::Kind::Integer)) return std::nullopt;
  const auto d = v->doubleValue();
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

// Only the integer kind counts: a value stored as a double reads as absent.
std::optional<std::int64_t> readInteger(const char* key) {
  auto v = SharedUtil::userDefaultValue()->value(key);
  if (!v || v->kind() != SettingValue::Kind::Integer) return std::nullopt;
  return *v->get<std::int64_t>();
}

}  // namespace

PelkCustomTracking& PelkCustomTracking::sharedInstance() {
  // Never destroyed: the location manager holds this delegate weakly and the
  // main queue may still run a callback or a stop at exit.
  static auto* instance = [] { return new std::shared_ptr<PelkCustomTracking>(new PelkCustomTracking()); }();
  return **instance;
}

// The manager is created once under the lock, and the delegate is installed after the lock is
// released. This object is installed only when the manager has no delegate yet, so repeated starts
// never replace one already set.
std::shared_ptr<platform::LocationManager> PelkCustomTracking::setDelegate() {
  std::shared_ptr<platform::LocationManager> m;
  {
    platform::LockGuard lock(mutex_);
    if (!manager_) manager_ = platform::LocationManager::create();
    m = manager_;
  }
  if (!m->hasDelegate()) m->setDelegate(shared_from_this());
  return m;
}

void PelkCustomTracking::startTracking(const PelkTrackingCustomMethods& options) {
  PELK_ASSERT_ON_MAIN();
  {
    platform::LockGuard lock(mutex_);
    // The options are stored before either branch, so updateLocation and updateRegionMoitoring
    // read the set of this start.
    option_ = options;
  }
  // An updateInterval of 0, negative or absent chooses continuous updates.
  if (usesInterval(options)) {
    // Continuous updates of an earlier start would run on beside the interval.
    stopContinuous();
    SharedUtil::setDefaultBoolean(true, kTrackingTimeBase);
    LoggerManager::sharedInstance().writeLocationToFile("Custom tracking withh time based " +
                                                        std::to_string(*options.updateInterval));
    PelkTimeBasedLocationManager::instance().start(*options.updateInterval);
    return;
  }
  // Interval tracking of an earlier start would run on beside the updates.
  PelkTimeBasedLocationManager::instance().stop();
  auto m = setDelegate();
  m->requestAlwaysAuthorization();
  // Only options that are present are applied; an absent one leaves the manager's earlier setting
  // as it was.
  if (options.pausesLocationUpdatesAutomatically) {
    m->setPausesLocationUpdatesAutomatically(*options.pausesLocationUpdatesAutomatically);
  }
  if (options.allowBackgroundLocationUpdates) {
    m->setAllowsBackgroundLocationUpdates(*options.allowBackgroundLocationUpdates);
  }
  if (options.activityType) m->setActivityType(platformActivityType(*options.activityType));
  if (options.desiredAccuracy) m->setDesiredAccuracy(getLocationDesiredAccuracy(*options.desiredAccuracy));
  if (options.showsBackgroundLocationIndicator) {
    m->setShowsBackgroundLocationIndicator(*options.showsBackgroundLocationIndicator);
  }
  // Each helper runs only when its option is present; a present false still stops that monitoring.
  if (options.useVisits) updateVisitSettings(options);
  if (options.useSignificant) updateSignificantSettings(options);
  if (options.distanceFilter) updateDistanceFilterSetting(options);
  // Updates start once every present option has been applied.
  m->startUpdatingLocation();
  LoggerManager::sharedInstance().writeLocationToFile("Custom Tracking ");
}

// Used at start and callable alone; does nothing before setDelegate has created a manager.
void PelkCustomTracking::updateDistanceFilterSetting(const PelkTrackingCustomMethods& options) {
  auto m = locationManager();
  // A filter that is no number of metres would hold back every later position.
  if (m && options.distanceFilter && std::isfinite(*options.distanceFilter)) {
    m->setDistanceFilter(*options.distanceFilter);
  }
}

void PelkCustomTracking::updateVisitSettings(const PelkTrackingCustomMethods& options) {
  auto m = locationManager();
  if (!m) return;
  // Visits run only when standard location services were not chosen: useVisits true with
  // useStandardLocationServices true stops them.
  if (on(options.useVisits) && !on(options.useStandardLocationServices)) {
    m->startMonitoringVisits();
  } else {
    m->stopMonitoringVisits();
  }
}

void PelkCustomTracking::updateSignificantSettings(const PelkTrackingCustomMethods& options) {
  auto m = locationManager();
  if (!m) return;
  // Same rule as visits: the significant-change service runs only without standard location
  // services.
  if (on(options.useSignificant) && !on(options.useStandardLocationServices)) {
    m->startMonitoringSignificantLocationChanges();
  } else {
    m->stopMonitoringSignificantLocationChanges();
  }
}

// The shared path of every fix this mode accepts. A change to another tracking mode stops this one
// instead of sending.
void PelkCustomTracking::updateLocation(const platform::Location& fix, const std::string& activity) {
  if (SaveUtilis::getTrackingOptions() != PelkTrackingModeLocal::custom) {
    stopTracking();
    return;
  }
  // A fix with non-finite coordinates returns before it can become lastRoadFix_, so it never
  // serves as the base of the next speed.
  if (!fix.hasFiniteCoordinate()) return;
  // Measured against this mode's own previous position: the shared last
  // position belongs to the other modes and may be far older.
  std::optional<platform::Location> previous;
  {
    platform::LockGuard lock(mutex_);
    // Stores the new fix and returns the previous one in one locked step; the first fix gets no
    // previous one.
    previous = std::exchange(lastRoadFix_, fix);
  }
  const auto speed = trackingmode::ownSpeedKmh(fix, previous);
  const auto options = option();
  // The geofence is recentred before the SentFixes check, so a fix that was already sent still
  // moves the region.
  if (options && options->useRegionMonitoring) updateRegionMoitoring(fix);
  // A fix that was already claimed is not sent again.
  if (!SentFixes::shared().claim(fix)) return;
  LocationDataManager::sharedInstance().sendDataServer(
      {.fix = fix, .activity = activity, .speed = toInt(speed), .locationId = AppUtilis::getLocationId()});
}

void PelkCustomTracking::updateRegionMoitoring(const platform::Location& fix) {
  const auto options = option();
  if (!options) return;
  if (on(options->useRegionMonitoring) && !on(options->useStandardLocationServices)) {
    // With dynamic radius on and geofenceRadius 0 or absent, the fixed radius is kept; with 250 it
    // becomes 250.
    std::int64_t radius = kFixedRegionRadius;
    // An absent or unusable radius falls back to the fixed one.
    if (on(options->useDynamicGeofencRadius) && options->geofenceRadius && *options->geofenceRadius > 0) {
      radius = *options->geofenceRadius;
    }
    createGeofence(fix, radius);
  } else {
    clearRegions();
  }
}

// Earlier regions are cleared first, so this mode monitors one region at a time; it notifies only
// on exit, which arrives in didExitRegion.
void PelkCustomTracking::createGeofence(const platform::Location& fix, std::int64_t radius) {
  clearRegions();
  auto m = locationManager();
  if (!m) return;
  platform::CircularRegion region;
  region.identifier = kRegionIdentifier;
  region.center = fix.coordinate;
  region.radius = static_cast<double>(radius);
  region.notifyOnExit = true;
  m->startMonitoring(region);
}

void PelkCustomTracking::clearRegions() {
  auto m = locationManager();
  if (!m) return;
  const std::string prefix = KGeofenceRegionIdentifier;
  for (const auto& region : m->monitoredRegions()) {
    // rfind(prefix, 0) == 0 tests whether the identifier starts with the prefix, so regions of
    // both identifier forms are stopped.
    if (region.identifier == kRegionIdentifier || region.identifier.rfind(prefix, 0) == 0) {
      m->stopMonitoring(region.identifier);
    }
  }
}

// Tears down everything continuous tracking started and detaches the delegate. The manager is
// dropped only if it is still the one read above, so a manager that setDelegate created meanwhile
// is kept.
void PelkCustomTracking::stopContinuous() {
  auto m = locationManager();
  if (!m) return;
  clearRegions();
  m->stopUpdatingLocation();
  m->stopMonitoringVisits();
  m->stopMonitoringSignificantLocationChanges();
  m->clearDelegate();
  platform::LockGuard lock(mutex_);
  if (manager_ == m) manager_.reset();
}

// Safe to call whichever mode ran; both stops run regardless.
void PelkCustomTracking::stopTracking() {
  // Both kinds: whichever an earlier start left running ends here.
  PelkTimeBasedLocationManager::instance().stop();
  stopContinuous();
}

// Writes each present option under its key, skipping a non-finite distance filter, then marks that
// a set exists.
void PelkCustomTracking::saveCustomOptions(const PelkTrackingCustomMethods& options) {
  if (options.desiredAccuracy) setDescireAccuracy(*options.desiredAccuracy);
  if (options.activityType) setActivityType(*options.activityType);
  store(options.useVisits, kCustomUseVisits);
  store(options.showsBackgroundLocationIndicator, kCustomShowBlueBar);
  if (options.distanceFilter && std::isfinite(*options.distanceFilter)) {
    store(options.distanceFilter, kCustomDistanceFilter);
  }
  store(options.useSignificant, kCustomUseSignificant);
  store(options.useRegionMonitoring, kCustomUseRegionMonitoring);
  store(options.useDynamicGeofencRadius, kCustomUseDynamicGeofencRadius);
  store(options.geofenceRadius, kCustomGeofenceRadius);
  store(options.allowBackgroundLocationUpdates, kCustomAllowBackground);
  store(options.pausesLocationUpdatesAutomatically, kCustomPauses);
  store(options.useStandardLocationServices, kCustomUseStandard);
  store(options.accuracyFilter, kCustomAccuracyFilter);
  store(options.updateInterval, kCustomUpdateInterval);
  SharedUtil::userDefaultValue()->set(kCustomOptionSet, SettingValue(true));
}

// Without a saved set the options come back empty. Otherwise desiredAccuracy and activityType are
// always filled with their defaults, and the other options are absent when their key is missing or
// holds another kind.
PelkTrackingCustomMethods PelkCustomTracking::getCustomOptions() {
  PelkTrackingCustomMethods o;
  if (readBool(kCustomOptionSet) != true) return o;
  o.desiredAccuracy = getDescireAccuracy();
  o.useVisits = readBool(kCustomUseVisits);
  o.showsBackgroundLocationIndicator = readBool(kCustomShowBlueBar);
  o.distanceFilter = readDouble(kCustomDistanceFilter);
  o.useSignificant = readBool(kCustomUseSignificant);
  o.useRegionMonitoring = readBool(kCustomUseRegionMonitoring);
  o.useDynamicGeofencRadius = readBool(kCustomUseDynamicGeofencRadius);
  o.geofenceRadius = readInteger(kCustomGeofenceRadius);
  o.allowBackgroundLocationUpdates = readBool(kCustomAllowBackground);
  o.activityType = getActivityType();
  o.pausesLocationUpdatesAutomatically = readBool(kCustomPauses);
  o.useStandardLocationServices = readBool(kCustomUseStandard);
  o.accuracyFilter = readInteger(kCustomAccuracyFilter);
  o.updateInterval = readInteger(kCustomUpdateInterval);
  return o;
}

void PelkCustomTracking::setDescireAccuracy(LocationAccuracy accuracy) {
  // Stored one above the raw value: an absent key (0) then reads as the best
  // accuracy for navigation too.
  SharedUtil::setDefaultInteger(rawValue(accuracy) + 1, kCustomAccuracy);
}

LocationAccuracy PelkCustomTracking::getDescireAccuracy() {
  // Stored values 4, 7 and above, and negatives all read as hundredMeters.
  switch (SharedUtil::getDefaultInteger(kCustomAccuracy)) {
    case 0:
    case 1:
      return LocationAccuracy::bestForNavigation;
    case 2:
      return LocationAccuracy::best;
    case 3:
      return LocationAccuracy::nearestTenMeters;
    case 5:
      return LocationAccuracy::kilometer;
    case 6:
      return LocationAccuracy::other;
    default:
      return LocationAccuracy::hundredMeters;
  }
}

double PelkCustomTracking::getLocationDesiredAccuracy(LocationAccuracy option) {
  switch (option) {
    case LocationAccuracy::bestForNavigation:
      return platform::DesiredAccuracy::bestForNavigation;
    case LocationAccuracy::best:
      return platform::DesiredAccuracy::best;
    case LocationAccuracy::nearestTenMeters:
      return platform::DesiredAccuracy::nearestTenMeters;
    case LocationAccuracy::hundredMeters:
      return platform::DesiredAccuracy::hundredMeters;
    case LocationAccuracy::kilometer:
      return platform::DesiredAccuracy::kilometer;
    // other has no platform value of its own and is asked for as hundredMeters; the trailing
    // return covers values outside the enum.
    case LocationAccuracy::other:
      return platform::DesiredAccuracy::hundredMeters;
  }
  return platform::DesiredAccuracy::hundredMeters;
}

void PelkCustomTracking::setActivityType(LocationActivityType type) {
  SharedUtil::setDefaultInteger(rawValue(type), kCustomActivityType);
}

// An unknown stored raw value reads as automotiveNavigation.
LocationActivityType PelkCustomTracking::getActivityType() {
  return locationActivityTypeFromRawValue(SharedUtil::getDefaultInteger(kCustomActivityType))
      .value_or(LocationActivityType::automotiveNavigation);
}

// Converted by raw value, so the numbering of the two enums has to agree.
platform::ActivityType PelkCustomTracking::platformActivityType(LocationActivityType type) {
  return static_cast<platform::ActivityType>(static_cast<int>(rawValue(type)));
}

// Answers true on the first call only, until resetForTesting sets the flag again.
bool PelkCustomTracking::takeFirstCall() {
  platform::LockGuard lock(mutex_);
  return std::exchange(firstTimeCalled_, false);
}

// The first callback sends the manager's last location as stationary and ignores the batch. After
// that only the newest fix counts. A fix refused by the gate is not sent: a 50 m accuracy retry is
// requested from BaseCLManager instead.
void PelkCustomTracking::didUpdateLocations(platform::LocationManager& manager,
                                            const std::vector<platform::Location>& fixes) {
  PELK_ASSERT_ON_MAIN();
  if (takeFirstCall()) {
    if (auto last = manager.location()) updateLocation(*last, kStationary);
    return;
  }
  const auto* fix = newest(fixes);
  if (!fix) return;
  if (LoggerManager::enabled()) {
    LoggerManager::sharedInstance().writeLocationToFile("Custom location update:" + decimal(fix->horizontalAccuracy));
  }
  if (!SharedUtil::getDefaultBoolean(kAccuracyFilterCustom)) {
    // Any accuracy passes without the filter, but not one that says the fix
    // has no position at all.
    if (!unusableFix(*fix)) updateLocation(*fix, kMoving);
    return;
  }
  if (passesCustomAccuracyGate(*fix)) {
    updateLocation(*fix, kMoving);
    return;
  }
  BaseCLManager::sharedInstance().updateCurrentLocationImproveAccuracy(kCustomImproveAccuracy);
  if (LoggerManager::enabled()) {
    LoggerManager::sharedInstance().writeLocationToFile("location accuracy did not pass:" +
                                                        decimal(fix->horizontalAccuracy));
  }
}

// Sends the manager's last location as stationary. The fix is claimed so that a later update sees
// it as sent; the visit's position goes out whatever the claim answers.
void PelkCustomTracking::didVisit(platform::LocationManager& manager, const platform::Visit&) {
  PELK_ASSERT_ON_MAIN();
  auto last = manager.location();
  if (!last || !AppUtilis::checkCoordinate(*last)) return;
  SentFixes::shared().claim(*last);
  LocationDataManager::sharedInstance().sendDataServer(
      {.fix = *last, .activity = kStationary, .locationId = AppUtilis::getLocationId()});
}

void PelkCustomTracking::didExitRegion(platform::LocationManager& manager, const platform::CircularRegion&) {
  PELK_ASSERT_ON_MAIN();
  // The first-call flag is taken before any early return, so even an exit that sends nothing uses
  // it up.
  const bool first = takeFirstCall();
  auto last = manager.location();
  if (!last) return;
  if (SaveUtilis::getTrackingOptions() != PelkTrackingModeLocal::custom) {
    stopTracking();
    return;
  }
  {
    // The update that placed the region already sent this position.
    platform::LockGuard lock(mutex_);
    // Compared with this mode's last accepted fix.
    if (lastRoadFix_ == *last) return;
  }
  if (first) {
    updateLocation(*last, kStationary);
    return;
  }
  // An exit caused by a fix the accuracy gate refused does not let it in.
  const bool accepted =
      SharedUtil::getDefaultBoolean(kAccuracyFilterCustom) ? passesCustomAccuracyGate(*last) : !unusableFix(*last);
  if (accepted) updateLocation(*last, kMoving);
}

// Only logs the failure; tracking keeps running.
void PelkCustomTracking::didFailWithError(platform::LocationManager&, const platform::LocationError& error) {
  PELK_ASSERT_ON_MAIN();
  platform::Console::print(error.localizedDescription(), platform::Console::Level::Error);
  LoggerManager::sharedInstance().writeLocationToFile("Custom location failed:" + error.localizedDescription());
}

void PelkCustomTracking::didChangeAuthorization(platform::LocationManager&, platform::AuthorizationStatus status) {
  PELK_ASSERT_ON_MAIN();
  LoggerManager::sharedInstance().writeLocationToFile("Custom location permission:" +
                                                      std::to_string(static_cast<int>(status)));
  // The authorization result is kept under kIsLocationTracking, true only for an authorized
  // status.
  SharedUtil::setDefaultBoolean(platform::isAuthorized(status), kIsLocationTracking);
}

// Accessors hand out a copy taken under the lock.
std::shared_ptr<platform::LocationManager> PelkCustomTracking::locationManager() const {
  platform::LockGuard lock(mutex_);
  return manager_;
}

std::optional<PelkTrackingCustomMethods> PelkCustomTracking::option() const {
  platform::LockGuard lock(mutex_);
  return option_;
}

bool PelkCustomTracking::firstTimeCalled() const {
  platform::LockGuard lock(mutex_);
  return firstTimeCalled_;
}

// Clears the in-memory state only: the manager, the running updates and the saved options stay.
void PelkCustomTracking::resetForTesting() {
  platform::LockGuard lock(mutex_);
  firstTimeCalled_ = true;
  option_.reset();
  lastRoadFix_.reset();
}

}  // namespace pelk
