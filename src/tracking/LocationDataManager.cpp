#include "tracking/LocationDataManager.h"

#include <cstdio>

#include "foundation/AppDefaults.h"
#include "foundation/DateExtensions.h"
#include "foundation/LoggerManager.h"
#include "foundation/SharedUtil.h"
#include "foundation/TokenManager.h"
#include "foundation/VuvivaZuvovo.h"
#include "messaging/LocationSending.h"
#include "messaging/LocationUtils.h"
#include "messaging/MQTTManager.h"
#include "network/Reachability.h"
#include "platform/Console.h"
#include "platform/SettingsSuite.h"
#include "storage/MQTTDataStorageManager.h"
#include "storage/PelkTripStorageManager.h"
#include "tracking/LocationCounters.h"
#include "tracking/TrackingLinks.h"

namespace pelk {
namespace {

std::string describe(const platform::Location& fix) {
  char text[256];
  std::snprintf(text, sizeof text, "<%+.8f,%+.8f> +/- %.2fm (speed %.2f mps / course %.2f) @ %s",
                fix.coordinate.latitude, fix.coordinate.longitude, fix.horizontalAccuracy, fix.speed, fix.course,
                iso8601(fix.timestamp).c_str());
  return text;
}

// A store that refuses positions (a full disk) is an error of the host's
// machine the host hears of once per episode, not once per position: the
// positions are held meanwhile (MQTTDataStorageManager::kHeldLimit).
void tellRefusal(MQTTDataStorageManager& buffer) {
  if (buffer.takeNewRefusal()) tracking::didFail(PelkError(ErrorCode::QB402, VuvivaZuvovo::ERROR_UNKNOWN));
}

void buffer(const TrackedPosition& position) {
  const auto kept = sending::offlineBuffer();
  kept->keepLocationData(position);
  tellRefusal(*kept);
}

}  // namespace

LocationDataManager& LocationDataManager::sharedInstance() {
  static auto* instance = new LocationDataManager();
  return *instance;
}

void LocationDataManager::sendDataServer(const TrackedPosition& position) {
  // A position reads some thirty settings on its way (switches, ids, choices
  // of what to publish): one look at the settings file answers them all.
  platform::SettingsSuite::OneLook oneLook;
  const auto& fix = position.fix;
  const auto& activity = position.activity;
  PelkTripStorageManager::shared().updateAllActiveTrips(fix, activity);
  if (!TokenManager::getLocationPublisher()) {
    tracking::updateLocation(fix, activity);
    PelkLocationCount::sharedInstance().updateLocationCount();
    return;
  }
  if (!tracking::checkAppTrackingState()) {
    // Tracking limited to the other app state pauses until the app is back
    // in that state; the position is not taken.
    tracking::pauseTracking();
    return;
  }
  tracking::updateLocation(fix, activity);
  if (LoggerManager::enabled()) LoggerManager::sharedInstance().writeLocationToFile("Location Update " + describe(fix));
  // A look at the route table that found no descriptor free says nothing
  // about the network: the connection decides.  One that is up takes the
  // position, where the buffer, short of descriptors as well, may not open;
  // without one it is kept as on any other road.
  if (ReachabilityCheck::connectedToNetwork().value_or(true)) {
    sendLocationDataMqtt(position);
    return;
  }
  if (!SharedUtil::getDefaultBoolean(kOfflineTracking)) {
    tracking::stopTracking();
    return;
  }
  buffer(position);
}

void LocationDataManager::sendLocationDataMqtt(const TrackedPosition& position) {
  if (!sending::connected()) {
    buffer(position);
    return;
  }
  // The account's shadow said publishing is off: the position is neither sent
  // nor kept (the shadow handler says so on the console when that starts).
  // Only an answer given on this connection counts: until the shadow has
  // answered after a connect, positions are kept (and replayed once it
  // allows publishing), so that the short window after each connect loses
  // nothing, whatever an earlier connection was told.
  if (MQTTManager::sharedInstance().pubSubAnswerOnThisConnection() == false) return;
  // A position that did not reach the broker, or whose acknowledgement is
  // late (a process killed meanwhile would lose it), goes into the buffer.
  auto keep = [](MqttLocationData row, bool sendHeld) {
    // The failure may be noticed long after the position was taken, and
    // after a logout or another user's sign-in: a position is kept only
    // for the user it was taken for.
    if (!sending::takenForSignedInUser(row.user_id)) {
      platform::Console::print("pelk: position " + row.location_id.value_or("") +
                               " not kept: it was taken for a user who is no longer signed in");
      return;
    }
    const auto buffer = sending::offlineBuffer();
    buffer->saveLocationRow(std::move(row));
    tellRefusal(*buffer);
    // One the store refused waits in memory: while the connection is up it
    // goes from there, not at the next connection.  Not one whose
    // acknowledgement is only late: its own publish may still be taken.
    if (sendHeld) MQTTManager::sharedInstance().sendHeldIfAny();
  };
  MqttLocationUtils::publishLivePosition(
      position,
      [keep](bool published, std::optional<MqttLocationData> row) {
        if (LoggerManager::enabled()) {
          LoggerManager::sharedInstance().writeLocationToFile(std::string("location updated status  ") +
                                                              (published ? "true" : "false"));
        }
        if (!published && row) keep(std::move(*row), true);
      },
      DeviceInfo::sharedInstance(), [keep](MqttLocationData row) { keep(std::move(row), false); });
}

}  // namespace pelk
