#include <atomic>
#include <cmath>
#include <memory>

#include "device/AppUtili.h"
#include "foundation/AppDefaults.h"
#include "foundation/DateExtensions.h"
#include "foundation/LoggerManager.h"
#include "foundation/SharedUtil.h"
#include "foundation/StringExtensions.h"
#include "foundation/TokenManager.h"
#include "messaging/LocationMessageKeys.h"
#include "messaging/LocationPublishParameter.h"
#include "messaging/LocationSending.h"
#include "messaging/LocationUtils.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "platform/Dispatch.h"
#include "storage/MQTTDataStorageManager.h"

namespace pelk {

namespace message {

bool carries(const GatedKey& key, bool saveMode) {
  if (saveMode && key.standard) return true;
  return SharedUtil::getDefaultBoolean(key.publishSwitch);
}

namespace {

// Whether a value can be written as JSON; numbers and switches without
// writing them out, as most values of a message are such.
bool writable(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::boolean:
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return true;
    case nlohmann::json::value_t::number_float:
      return std::isfinite(value.get<double>());
    case nlohmann::json::value_t::string:
      return isUtf8(value.get_ref<const std::string&>());
    default:
      return isWritableJson(value);
  }
}

}  // namespace

void put(nlohmann::json& dict, std::string key, nlohmann::json value) {
  if (!writable(value)) {
    LoggerManager::sharedInstance().writeLocationToFile("Location message: " + key +
                                                        " left out, its value cannot be written as JSON");
    return;
  }
  if (dict.is_null()) dict = nlohmann::json::object();
  // The key is moved into the entry, not copied again.
  dict.get_ref<nlohmann::json::object_t&>().insert_or_assign(std::move(key), std::move(value));
}

void putMetaData(nlohmann::json& dict) {
  auto meta = LocationUtils::addMetaData();
  if (!meta.empty()) dict["meta-data"] = std::move(meta);
}

}  // namespace message

namespace {

// The recorded-at time of a live position: the caller's time when given; for
// a stationary tracked position the stored visit time, used once; else now.
std::string recordedAtValue(const TrackedPosition& position) {
  if (position.recordedAt && !position.recordedAt->empty()) return *position.recordedAt;
  const std::string now = iso8601(platform::Clock::now());
  if (position.activity != kStationary || position.manual) return now;
  std::string visit;
  SharedUtil::userDefaultValue()->transaction([&] {
    visit = SharedUtil::getDefaultString(kVisitDate);
    SharedUtil::removeKey(kVisitDate);
  });
  return visit.empty() ? now : visit;
}

// Whether the key is one of the ids, switches and device readings that the
// position's row read as well (the position's own values, the battery and
// the time are the message's).
bool readByTheRow(message::Key key) {
  using message::Key;
  switch (key) {
    case Key::activity:
    case Key::altitude:
    case Key::battery_remaining:
    case Key::battery_status:
    case Key::course:
    case Key::horizontal_accuracy:
    case Key::recorded_at:
    case Key::speed:
    case Key::vertical_accuracy:
      return false;
    default:
      return true;
  }
}

// `battery`: the battery reading of this message, taken at its first use.
nlohmann::json liveValue(message::Key key, const TrackedPosition& position, DeviceInfo& device,
                         std::optional<DeviceInfo::BatteryReading>& battery, const MqttLocationData* readings) {
  using message::Key;
  if (readings && readByTheRow(key)) {
    if (auto value = message::storedValue(key, *readings)) return std::move(*value);
  }
  const auto& location = position.fix;
  const auto reading = [&]() -> const DeviceInfo::BatteryReading& {
    if (!battery) battery = device.batteryReading();
    return *battery;
  };
  switch (key) {
    case Key::activity:
      return position.activity;
    case Key::altitude:
      return location.altitude;
    case Key::app_context:
      return device.appState();
    case Key::app_id:
      return TokenManager::getAppId();
    case Key::battery_remaining:
      return reading().percent;
    case Key::battery_status:
      return reading().state;
    case Key::course:
      return location.course;
    case Key::gps_status:
      return device.locationState();
    case Key::horizontal_accuracy:
      return location.horizontalAccuracy;
    case Key::recorded_at:
      return recordedAtValue(position);
    case Key::location_permission:
      return device.isLocationServicesEnabled();
    case Key::network_status:
      return device.networkStatus();
    case Key::speed:
      return position.speed;
    case Key::tz_offset:
      return device.timeOffSet();
    case Key::user_id:
      return TokenManager::getUserId();
    case Key::vertical_accuracy:
      return location.verticalAccuracy;
    case Key::location_events:
      return TokenManager::getLocationEvent();
    case Key::geofence_events:
      return TokenManager::getGeofenceEvents();
    case Key::trips_events:
      return TokenManager::getTripEvents();
    case Key::nearby_events:
      return TokenManager::getNearEvents();
    case Key::location_listener:
      return TokenManager::getLocationListener();
    case Key::event_listener:
      return TokenManager::getEventListener();
    case Key::tracking_mode:
      return position.manual ? std::string(kManual) : AppUtilis::getTrackingOptionValue();
    case Key::battery_saver:
      return device.isLowPowerEnabled();
    case Key::device_model:
      return device.deviceModel();
    case Key::device_manufacturer:
      return device.deviceBrand();
    case Key::os_version:
      return device.osVersion();
  }
  return nullptr;
}

}  // namespace

nlohmann::json LocationUtils::mqttLocationDictionary(const TrackedPosition& position, DeviceInfo& device,
                                                     const DeviceInfo::BatteryReading* battery,
                                                     const MqttLocationData* readings) {
  const auto& locationId = position.locationId;
  nlohmann::json dict = nlohmann::json::object();
  message::put(dict, "latitude", position.fix.coordinate.latitude);
  message::put(dict, "longitude", position.fix.coordinate.longitude);
  message::put(dict, "sdk_version", AppUtilis::getSDKVersion());
  message::put(dict, "location_id", locationId && !locationId->empty() ? *locationId : AppUtilis::getLocationId());
  const bool saveMode = SharedUtil::getDefaultBoolean(kLocationPublishSave);
  dict["publish_only"] = !saveMode;
  // One look at the power supplies for the level and the state.
  std::optional<DeviceInfo::BatteryReading> reading;
  if (battery) reading = *battery;
  for (const auto& key : message::kGatedKeys) {
    // A key that is not sent is not read either (a switched-off recorded-at
    // leaves a stored visit time for a later message).
    if (!message::carries(key, saveMode)) continue;
    message::put(dict, key.name, liveValue(key.id, position, device, reading, readings));
  }
  message::putMetaData(dict);
  return dict;
}

std::string LocationUtils::getMQTTString(const TrackedPosition& position, DeviceInfo& device) {
  // Every value went into the dictionary checked (and the metadata without
  // what cannot be written), so it is written once, without a second check.
  return compactJsonText(mqttLocationDictionary(position, device)).value_or("");
}

std::string LocationUtils::getMQTTString(const nlohmann::json& locationdict) {
  return jsonString(locationdict).value_or("");
}

nlohmann::json LocationUtils::addMetaData() {
  return LocationPublishParameter::storableMetaData(SharedUtil::getDefaultDictionary(kLocationPublishMeta_data));
}

std::optional<std::string> LocationUtils::jsonString(const nlohmann::json& dict) {
  if (!dict.is_object() || !isWritableJson(dict)) return std::nullopt;
  return dict.dump();
}

bool LocationUtils::isLocationTracking() { return SharedUtil::getDefaultBoolean(kIsLocationTracking); }

void MqttLocationUtils::mqttLocationData(const TrackedPosition& position, std::function<void(bool)> completionHandler,
                                         DeviceInfo& device) {
  if (!position.fix.hasFiniteCoordinate()) {
    // A report without a fix holds no place: a message without coordinates
    // is not a position.
    LoggerManager::sharedInstance().writeLocationToFile("Location message not sent: the position has no coordinates");
    if (completionHandler) completionHandler(false);
    return;
  }
  auto text = LocationUtils::getMQTTString(position, device);
  if (text.empty()) {
    // Nothing to send: the caller keeps the position.
    if (completionHandler) completionHandler(false);
    return;
  }
  sending::publish(text, std::move(completionHandler));
}

namespace {

// A live position's row while its acknowledgement waits: kept by the late
// handler, or handed to the completion when the publish fails, never both.
// The two run on different threads (the late handler on the client's control
// thread, the answer on a client thread or the caller's), so one atomic state
// decides who does what.
class LateKeeping {
 public:
  LateKeeping(MqttLocationData row, MqttLocationUtils::LivePositionCompletion completion,
              MqttLocationUtils::KeepRow keep)
      : row_(std::move(row)), completion_(std::move(completion)), keep_(std::move(keep)) {}

  // The acknowledgement is late: the row is kept now.  On the client's
  // control thread, which calls the late handlers of waiting publishes one
  // after the other in the order they were handed over, so that their rows
  // are stored (and replayed) in that order.
  void late() { keepNow(); }

  void answer(bool published) {
    State s = state_.load();
    State next;
    do {
      switch (s) {
        case State::waiting:
        case State::kept:
          next = State::answered;
          break;
        case State::keeping:
          next = published ? State::acknowledgedWhileKeeping : State::answered;
          break;
        default:
          return;  // answered once already
      }
    } while (!state_.compare_exchange_weak(s, next));
    if (s == State::waiting) {
      if (completion_) completion_(published, published ? std::nullopt : std::optional(row_));
      return;
    }
    // Kept already (or being kept): nothing more to keep; one acknowledged
    // after all leaves the buffer (being kept: once written, in keepNow).
    if (s == State::kept && published) forget();
    if (completion_) completion_(published, std::nullopt);
  }

 private:
  enum class State { waiting, keeping, kept, acknowledgedWhileKeeping, answered };

  void keepNow() {
    State s = State::waiting;
    if (!state_.compare_exchange_strong(s, State::keeping)) return;  // answered meanwhile
    keep_(row_);
    s = State::keeping;
    if (state_.compare_exchange_strong(s, State::kept)) return;
    if (s == State::acknowledgedWhileKeeping) forget();
  }

  // Off the thread of the answer (the MQTT library's receive thread): a
  // store that is slow to write holds up nothing of the connection.
  void forget() {
    if (!row_.location_id) return;
    platform::Dispatch::global().async(
        [buffer = sending::offlineBuffer(), id = *row_.location_id] { buffer->deleteLocationId(id); });
  }

  std::atomic<State> state_{State::waiting};
  const MqttLocationData row_;
  const MqttLocationUtils::LivePositionCompletion completion_;
  const MqttLocationUtils::KeepRow keep_;
};

}  // namespace

void MqttLocationUtils::publishLivePosition(const TrackedPosition& position, LivePositionCompletion completion,
                                            DeviceInfo& device, KeepRow keepLate) {
  if (!position.fix.hasFiniteCoordinate()) {
    LoggerManager::sharedInstance().writeLocationToFile("Location message not sent: the position has no coordinates");
    if (completion) completion(false, std::nullopt);
    return;
  }
  // The user the position is taken for.  The message, its row and its topic
  // must all be this user's: a sign-in of another user while they are made
  // (or before the message goes) sends it nowhere.
  const std::string user = TokenManager::getUserId();
  // The message and the row that would keep it take one reading of the
  // battery (a look at the power supplies costs a walk of sysfs), and the
  // message takes the ids, switches and device readings the row read, all in
  // one look at the settings: both say the same of the position.
  const auto battery = device.batteryReading();
  TrackedPosition kept = position;
  // The row's id and time are the message's own, set below: none is made here.
  kept.locationId = "-";
  kept.recordedAt = "-";
  const auto buffer = sending::offlineBuffer();
  auto row = buffer->locationRow(kept, battery);
  // Readings of another device than the row's are the message's own.
  const bool sameDevice = &buffer->device() == &device;
  const auto dict =
      LocationUtils::mqttLocationDictionary(position, device, &battery, row && sameDevice ? &*row : nullptr);
  // The row takes the message's own id and time; a message that carries no
  // time (switched off) keeps the moment it was built.
  const auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = dict.find(key);
    if (it == dict.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
  };
  if (row) {
    row->location_id = text("location_id");
    if (!row->location_id) row->location_id = AppUtilis::getLocationId();
    row->recorded_at = text("recorded_at");
    if (!row->recorded_at) {
      const auto& given = position.recordedAt;
      row->recorded_at = given && !given->empty() ? *given : iso8601(platform::Clock::now());
    }
  }
  const auto carried = dict.find("user_id");
  if ((row && row->user_id.value_or("") != user) ||
      (carried != dict.end() && !(carried->is_string() && carried->get<std::string>() == user))) {
    // Neither sent nor kept: the user it was taken for is no longer signed in.
    platform::Console::print("pelk: position not sent: the user changed while its message was made");
    if (completion) completion(false, std::nullopt);
    return;
  }
  std::string message = compactJsonText(dict).value_or("");
  if (message.empty()) {
    if (completion) completion(false, std::move(row));
    return;
  }
  if (keepLate && row) {
    auto keeping = std::make_shared<LateKeeping>(std::move(*row), std::move(completion), std::move(keepLate));
    sending::publish(
        message, [keeping](bool ok) { keeping->answer(ok); }, user, [keeping] { keeping->late(); });
    return;
  }
  sending::publish(
      message,
      [completion = std::move(completion), row = std::move(row)](bool ok) {
        if (completion) completion(ok, ok ? std::nullopt : row);
      },
      user);
}

}  // namespace pelk
