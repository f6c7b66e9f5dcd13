/*
 * Tests how a live position becomes a compact JSON message through LocationUtils::getMQTTString,
 * and how MqttLocationUtils hands that message to the fixture's broker_. Each test first stores
 * switches through SharedUtil. It then either parses the text that build() returns or watches the
 * broker's messages and the completion callbacks. The cases cover the save and publish-only key
 * sets, where recorded_at comes from and whether a stored visit is used up, fresh ids and tracking
 * modes, and the dropping of values that cannot be written. They also check that the battery is
 * read once per position and that fixes without finite coordinates are refused.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "messaging/LocationUtils.h"
#include "messaging/LocationMessageFixture.h"
#include "support/FixBuilder.h"

namespace pelk {
namespace {

using nlohmann::json;

// Twenty-four lowercase hex characters, the same form that LocationIdAndTrackingModeRules expects
// of a freshly made id.
constexpr const char* kId = "65e1c2a0f1e2d3c4b5a69788";

platform::Location berlin() {
  // The fixed fix. Its latitude, longitude, altitude, accuracies and course come back unchanged in
  // the save-mode fixture. Its speed of 7.5 does not: the message carries the speed argument
  // passed with the fix instead.
  return test::FixBuilder(52.52, 13.405).altitude(34.5, 3.0).accuracy(5.0).speed(7.5).course(90.25).takenAt(test::kNow);
}

class LiveMessageTest : public test::LocationMessageTest {
 protected:
  // The defaults give a moving, non-manual position with kId and no caller time. The 27 passed on
  // the next line is the speed the message reports.
  json build(const std::string& activity = "M", bool manual = false, std::optional<std::string> id = kId,
             std::optional<std::string> recordedAt = std::nullopt) {
    const auto text = LocationUtils::getMQTTString({berlin(), activity, manual, 27, id, recordedAt}, device_);
    // Compact output has no newline and no space after a key's colon. Either one would mean
    // pretty-printed JSON.
    EXPECT_EQ(text.find('\n'), std::string::npos) << "not compact: " << text;
    EXPECT_EQ(text.find("\": "), std::string::npos) << "not compact: " << text;
    return json::parse(text);
  }
};

TEST_F(LiveMessageTest, SaveModeMessageOfAKnownPositionMatchesTheFixture) {
  storeUser();
  SharedUtil::setDefaultBoolean(true, kLocationPublishSave);
  SharedUtil::setDefaultBoolean(true, kLocationPublishdevice_model);
  SharedUtil::setDefaultDictionary(json{{"fleet", "north"}, {"shift", 2}}, kLocationPublishMeta_data);

  const json expected = json::parse(R"({
    "latitude": 52.52, "longitude": 13.405, "sdk_version": "p_0.0.5",
    "location_id": "65e1c2a0f1e2d3c4b5a69788", "publish_only": false,
    "activity": "M", "altitude": 34.5, "app_context": "B", "app_id": "app-7",
    "battery_remaining": 87, "battery_status": "charging", "course": 90.25, "gps_status": true,
    "horizontal_accuracy": 5.0, "recorded_at": "2024-03-01T12:00:00.000Z", "location_permission": true,
    "network_status": false, "speed": 27, "tz_offset": "+0530", "user_id": "u-42",
    "vertical_accuracy": 3.0, "location_events": true, "geofence_events": false, "trips_events": true,
    "nearby_events": false, "location_listener": true, "event_listener": false,
    "tracking_mode": "balanced", "device_model": "Test Board 3",
    "meta-data": {"fleet": "north", "shift": 2}
  })");
  // json equality ignores the order of keys, so only the key set and the values are compared. With
  // save on, the 28 standard keys plus device_model and meta-data make 30.
  EXPECT_EQ(build(), expected);
  // Numbers are written in their shortest round-trip form.
  const auto text = LocationUtils::getMQTTString({berlin(), "M", false, 27, std::string(kId), std::nullopt}, device_);
  EXPECT_NE(text.find("\"latitude\":52.52,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"course\":90.25,"), std::string::npos) << text;
}

// Save is never stored, so the message is publish-only. It holds the 5 core keys, the 4
// switched-on extras and meta-data, 10 keys in all.
TEST_F(LiveMessageTest, PublishOnlyMessageCarriesTheCoreAndTheChosenFields) {
  storeUser();
  for (const char* key :
       {kLocationPublishcourse, kLocationPublishactivity, kLocationPublishtz_offset, kLocationPublishbattery_saver}) {
    SharedUtil::setDefaultBoolean(true, key);
  }
  SharedUtil::setDefaultDictionary(json{{"route", {1, 2}}}, kLocationPublishMeta_data);
  const json expected = json::parse(R"({
    "latitude": 52.52, "longitude": 13.405, "sdk_version": "p_0.0.5",
    "location_id": "65e1c2a0f1e2d3c4b5a69788", "publish_only": true,
    "activity": "M", "course": 90.25, "tz_offset": "+0530", "battery_saver": true,
    "meta-data": {"route": [1, 2]}
  })");
  EXPECT_EQ(build(), expected);
}

TEST_F(LiveMessageTest, KeySetFollowsTheModeAndTheSwitches) {
  // These 5 keys appear in every case, whatever the mode.
  const std::vector<std::string> core = {"latitude", "location_id", "longitude", "publish_only", "sdk_version"};
  struct Case {
    const char* name;
    std::optional<bool> save;  // nothing: never chosen
    std::vector<const char*> switches;
    std::size_t keys;
    bool publishOnly;
  };
  // Worked counts: save with everything off gives 28 keys. Adding battery_saver, device_model,
  // device_manufacturer and os_version gives 32. Publish-only with all 28 switches gives 5 + 27 =
  // 32, because airplane_mode never appears.
  const Case cases[] = {
      {"never chosen", std::nullopt, {}, 5, true},
      {"publish-only, all off", false, {}, 5, true},
      {"publish-only, airplane mode on", false, {kLocationPublishairplane_mode}, 5, true},
      {"save, all off", true, {}, 28, false},
      {"save, standard switch on changes nothing", true, {kLocationPublishuser_id}, 28, false},
      {"save, four extras on",
       true,
       {kLocationPublishbattery_saver, kLocationPublishdevice_model, kLocationPublishdevice_manufacturer,
        kLocationPublishos_version},
       32,
       false},
      {"publish-only, every switch on",
       false,
       {kLocationPublishactivity,
        kLocationPublishaltitude,
        kLocationPublishapp_context,
        kLocationPublishapp_id,
        kLocationPublishbattery_remaining,
        kLocationPublishbattery_status,
        kLocationPublishcourse,
        kLocationPublishgps_status,
        kLocationPublishhorizontal_accuracy,
        kLocationPublishrecorded_at,
        kLocationPublishlocation_permission,
        kLocationPublishnetwork_status,
        kLocationPublishspeed,
        kLocationPublishtz_offset,
        kLocationPublishuser_id,
        kLocationPublishvertical_accuracy,
        kLocationPublishlocation_events,
        kLocationPublishgeofence_events,
        kLocationPublishtrips_events,
        kLocationPublishnearby_events,
        kLocationPublishlocation_listener,
        kLocationPublishevent_listener,
        kLocationPublishtracking_mode,
        kLocationPublishbattery_saver,
        kLocationPublishdevice_model,
        kLocationPublishdevice_manufacturer,
        kLocationPublishos_version,
        kLocationPublishairplane_mode},
       32,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared on each pass so that switches from an earlier case cannot inflate this case's count.
    // It also leaves no meta-data stored, which the last check relies on.
    SharedUtil::resetDefaults();
    if (c.save) SharedUtil::setDefaultBoolean(*c.save, kLocationPublishSave);
    for (const char* key : c.switches) SharedUtil::setDefaultBoolean(true, key);
    const auto message = build();
    EXPECT_EQ(message.size(), c.keys) << message.dump();
    // publish_only is true only when save is off or was never stored.
    EXPECT_EQ(message["publish_only"], c.publishOnly);
    for (const auto& key : core) EXPECT_TRUE(message.contains(key)) << key;
    EXPECT_FALSE(message.contains("airplane_mode"));
    EXPECT_FALSE(message.contains("meta-data"));
  }
}

TEST_F(LiveMessageTest, RecordedAtUsesTheCallersTimeOrAStoredVisitOnce) {
  struct Case {
    const char* name;
    std::optional<std::string> recordedAt;
    const char* activity;
    bool manual;
    std::optional<std::string> visit;  // stored before
    std::string expected;
    std::optional<std::string> visitAfter;
  };
  const std::string visit = "2024-03-01T11:40:00.000Z";
  // The caller's non-empty time wins over everything. Otherwise only a stationary ("S"),
  // non-manual position takes a non-empty stored visit and removes it. Every other case uses
  // test::kNowText.
  const Case cases[] = {
      {"caller's time wins", "2024-02-29T08:00:00.000Z", "S", false, visit, "2024-02-29T08:00:00.000Z", visit},
      {"empty caller's time counts as absent", "", "M", false, std::nullopt, test::kNowText, std::nullopt},
      {"stationary takes the visit and uses it up", std::nullopt, "S", false, visit, visit, std::nullopt},
      {"stationary without a visit is now", std::nullopt, "S", false, std::nullopt, test::kNowText, std::nullopt},
      {"stationary with an empty visit is now", std::nullopt, "S", false, "", test::kNowText, std::nullopt},
      {"moving leaves the visit", std::nullopt, "M", false, visit, test::kNowText, visit},
      {"manual leaves the visit", std::nullopt, "S", true, visit, test::kNowText, visit},
  };
  // Save stays on for the whole loop, because recorded_at is only written in save mode.
  SharedUtil::setDefaultBoolean(true, kLocationPublishSave);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with only the visit it names, or with no visit at all.
    SharedUtil::removeKey(kVisitDate);
    if (c.visit) SharedUtil::setDefaultString(*c.visit, kVisitDate);
    EXPECT_EQ(build(c.activity, c.manual, kId, c.recordedAt)["recorded_at"], c.expected);
    const auto stored = SharedUtil::userDefaultValue()->value(kVisitDate);
    // This checks both that the visit was removed and that it was left alone, as visitAfter says.
    EXPECT_EQ(stored.has_value(), c.visitAfter.has_value());
    if (stored && c.visitAfter) {
      EXPECT_EQ(*stored->get<std::string>(), *c.visitAfter);
    }
  }
  // A switched-off recorded-at is not computed, so the visit waits.
  SharedUtil::setDefaultBoolean(false, kLocationPublishSave);
  SharedUtil::setDefaultString(visit, kVisitDate);
  EXPECT_FALSE(build("S").contains("recorded_at"));
  EXPECT_EQ(SharedUtil::getDefaultString(kVisitDate), visit);
}

TEST_F(LiveMessageTest, LocationIdAndTrackingModeRules) {
  SharedUtil::setDefaultBoolean(true, kLocationPublishSave);
  SharedUtil::setDefaultInteger(3, kTrackingOption);
  // Both an empty id and an absent id lead to a freshly made id.
  for (const std::optional<std::string>& id : {std::optional<std::string>(""), std::optional<std::string>()}) {
    const auto fresh = build("M", false, id)["location_id"].get<std::string>();
    EXPECT_EQ(fresh.size(), 24u);
    EXPECT_EQ(fresh.find_first_not_of("0123456789abcdef"), std::string::npos) << fresh;
  }
  // With tracking option 3 stored, a non-manual position reports "active". A manual one reports
  // "manual" whatever is stored.
  EXPECT_EQ(build("M", false)["tracking_mode"], "active");
  EXPECT_EQ(build("M", true)["tracking_mode"], "manual");
  EXPECT_EQ(build("M", false)["speed"], 27);
}

TEST_F(LiveMessageTest, UnwritableValuesAreLeftOutAndThePositionIsStillSent) {
  SharedUtil::setDefaultBoolean(true, kLocationPublishSave);
  // Stored directly, as an older kit or another writer could have left it.
  SharedUtil::setDefaultDictionary(json{{"ok", "kept"}, {"bad", "\xff\xfe"}, {"nan", std::nan("")}},
                                   kLocationPublishMeta_data);
  auto fix = berlin();
  fix.altitude = std::numeric_limits<double>::quiet_NaN();
  fix.verticalAccuracy = std::numeric_limits<double>::infinity();
  const auto text = LocationUtils::getMQTTString({fix, "M", false, 0, std::string(kId), std::nullopt}, device_);
  // An empty string here would mean the whole message was given up rather than the bad fields
  // being dropped.
  ASSERT_FALSE(text.empty());
  const auto message = json::parse(text);
  EXPECT_FALSE(message.contains("altitude"));
  EXPECT_FALSE(message.contains("vertical_accuracy"));
  EXPECT_EQ(message["latitude"], 52.52);
  // 28 - 2 + 1: the two non-finite fields are gone and meta-data is added.
  EXPECT_EQ(message.size(), 27u);  // 28 standard keys less two, and the metadata
  EXPECT_EQ(message["meta-data"], (json{{"ok", "kept"}}));
}

TEST_F(LiveMessageTest, SendingHandsTheMessageToThePublisherAndReportsItsAnswer) {
  broker_.install();
  for (bool accept : {true, false}) {
    broker_.set(true, accept);
    int calls = 0;
    // Starts at the opposite of the expected answer, so the check below only passes if the
    // callback actually wrote result.
    bool result = !accept;
    MqttLocationUtils::mqttLocationData(
        {berlin(), "M", false, 27, std::string(kId), std::nullopt},
        [&](bool ok) {
          ++calls;
          result = ok;
        },
        device_);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(result, accept);
  }
  // Both messages are published, the declined one too. The first is byte-for-byte the builder's
  // text.
  ASSERT_EQ(broker_.messages().size(), 2u);
  EXPECT_EQ(broker_.messages()[0],
            LocationUtils::getMQTTString({berlin(), "M", false, 27, std::string(kId), std::nullopt}, device_));

  // Without a connection (the kit's own connection, not up) the caller hears false.
  platform::resetAllLinks();
  int calls = 0;
  MqttLocationUtils::mqttLocationData(
      {berlin(), "M", false, 27, std::nullopt, std::nullopt},
      [&](bool ok) {
        ++calls;
        EXPECT_FALSE(ok);
      },
      device_);
  EXPECT_EQ(calls, 1);
  // And a message without a completion is still published.
  broker_.install();
  // The overload without a completion publishes too: the count reaches 3 because the unconnected
  // call added nothing.
  MqttLocationUtils::mqttLocationData({berlin(), "M", false, 27});
  EXPECT_EQ(broker_.messages().size(), 3u);
}

// Battery readings that change with every look at the power supplies.
class ChangingBattery : public test::FixedDevice {
 public:
  // Each look returns a new value (51, 52, …). Any second reading would therefore show up in looks
  // and could differ from the message.
  std::int64_t batteryStatus() override { return 50 + ++looks; }
  BatteryReading batteryReading() override { return {batteryStatus(), batteryState()}; }
  int looks = 0;
};

// A published position's message and the row that would keep it take one
// reading of the battery between them (a reading walks the power supplies),
// so the row holds what the message said.
TEST_F(LiveMessageTest, APublishedPositionReadsTheBatteryOnceForItsMessageAndItsRow) {
  storeUser();
  SharedUtil::setDefaultBoolean(true, kLocationPublishSave);  // the battery's keys go with every message
  ChangingBattery device;
  broker_.install(std::make_shared<MQTTDataStorageManager>(buffer_->context(), &device));
  // The broker declines, so publishLivePosition hands back the row to keep. Its battery fields are
  // compared with the message below.
  broker_.set(true, false);  // declined: the row comes back to be kept
  std::optional<MqttLocationData> kept;
  MqttLocationUtils::publishLivePosition(
      {berlin(), "M", false, 27, std::string(kId), std::nullopt},
      [&](bool, std::optional<MqttLocationData> keep) { kept = std::move(keep); }, device);
  // A count of exactly one proves that the message and the row shared a single reading.
  EXPECT_EQ(device.looks, 1);
  ASSERT_TRUE(kept);
  ASSERT_EQ(broker_.messages().size(), 1u);
  const auto message = json::parse(broker_.messages()[0]);
  EXPECT_EQ(message["battery_remaining"], kept->battery_remaining);
  EXPECT_EQ(message["battery_status"], kept->battery_status.value_or(""));
}

// gpsd reports a position without a fix with NaN coordinates.
TEST_F(LiveMessageTest, APositionWithoutAFixIsNeverSent) {
  broker_.install();
  broker_.set(true, true);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Each of these is refused: both coordinates NaN, only the latitude NaN, and a finite latitude
  // with a longitude of minus infinity.
  for (const auto& coordinate : {Coordinate{nan, nan}, Coordinate{nan, 13.4}, Coordinate{52.5, -inf}}) {
    auto fix = berlin();
    fix.coordinate = coordinate;
    std::vector<bool> answers;
    MqttLocationUtils::mqttLocationData(
        {fix, "M", false, 27, std::string(kId), std::nullopt}, [&](bool ok) { answers.push_back(ok); }, device_);
    // Each refused fix answers false exactly once, and the broker receives no message.
    EXPECT_EQ(answers, std::vector<bool>{false});
  }
  EXPECT_TRUE(broker_.messages().empty());
}

}  // namespace
}  // namespace pelk
