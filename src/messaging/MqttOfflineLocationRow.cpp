// The single-row form of the offline MQTT message: one buffered position as a
// live-shaped message under the current publish switches.  Buffered rows go
// out only in pages (MqttOfflineLocationUtils::locationDataBatch).

#include "device/AppUtili.h"
#include "foundation/AppDefaults.h"
#include "foundation/SharedUtil.h"
#include "messaging/LocationMessageKeys.h"
#include "messaging/MqttOfflineLocationUtils.h"

namespace pelk {

// Gives the row's stored value for a gated key, or nullopt so that the key is left out of the
// message. Text fields go through the lambda; the other fields are returned as stored, converted
// to the optional JSON result.
std::optional<nlohmann::json> message::storedValue(Key key, const MqttLocationData& row) {
  using message::Key;
  // An absent text yields nullopt rather than a JSON null, so the member is omitted.
  auto text = [](const OptionalText& t) -> std::optional<nlohmann::json> {
    if (!t) return std::nullopt;
    return nlohmann::json(*t);
  };
  switch (key) {
    case Key::activity:
      return text(row.activity);
    case Key::altitude:
      return row.altitude;
    case Key::app_context:
      return text(row.app_context);
    case Key::app_id:
      return text(row.app_id);
    case Key::battery_remaining:
      return row.battery_remaining;
    case Key::battery_status:
      return text(row.battery_status);
    case Key::course:
      return row.course;
    case Key::gps_status:
      return row.gps_status;
    case Key::horizontal_accuracy:
      return row.horizontal_accuracy;
    case Key::recorded_at:
      return text(row.recorded_at);
    case Key::location_permission:
      return row.location_permission;
    case Key::network_status:
      return row.network_status;
    case Key::speed:
      return row.speed;
    case Key::tz_offset:
      return text(row.tz_offset);
    case Key::user_id:
      return text(row.user_id);
    case Key::vertical_accuracy:
      return row.vertical_accuracy;
    case Key::location_events:
      return row.location_events;
    case Key::geofence_events:
      return row.geofence_events;
    case Key::trips_events:
      return row.trips_events;
    case Key::nearby_events:
      return row.nearby_events;
    case Key::location_listener:
      return row.location_listener;
    case Key::event_listener:
      return row.event_listener;
    case Key::tracking_mode:
      return text(row.tracking_mode);
    case Key::battery_saver:
      return row.battery_saver;
    case Key::device_model:
      return text(row.device_model);
    case Key::device_manufacturer:
      return text(row.device_manufacturer);
    case Key::os_version:
      return text(row.os_version);
  }
  // Reached only for a Key value outside the listed cases; such a key is omitted.
  return std::nullopt;
}

// Coordinates and SDK version always go in, then publish_only, the location id when present, each
// gated key that the switches carry and the row holds, and finally the metadata.
nlohmann::json MqttOfflineLocationUtils::offlineLocationParameter(const MqttLocationData& row) {
  nlohmann::json dict = nlohmann::json::object();
  message::put(dict, "longitude", row.longitude);
  message::put(dict, "latitude", row.latitude);
  message::put(dict, "sdk_version", AppUtilis::getSDKVersion());
  const bool saveMode = SharedUtil::getDefaultBoolean(kLocationPublishSave);
  // The inverse of the save switch: with kLocationPublishSave true, publish_only is false.
  dict["publish_only"] = !saveMode;
  if (row.location_id) message::put(dict, "location_id", *row.location_id);
  for (const auto& key : message::kGatedKeys) {
    // carries decides per key under the save switch; a key left out here is never looked up in the
    // row.
    if (!message::carries(key, saveMode)) continue;
    if (auto value = message::storedValue(key.id, row)) message::put(dict, key.name, std::move(*value));
  }
  message::putMetaData(dict);
  return dict;
}

}  // namespace pelk
