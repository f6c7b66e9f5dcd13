/*
 * Checks the AppUtilis helpers: fresh location ids, tracking-mode text, coordinate validation, the
 * 240-second count interval, SHA-512 hex digests, timestamp text, conversion of buffered rows to
 * JSON, and the logout reset. DeviceTest cases rely on the fixture's settings suite, root_ and
 * dir_ and on its virtual clock; plain TEST cases need no fixture. The reset tests fix which keys
 * survive a logout and that the reset clears the suite the kit actually opened. They also check
 * that rows that cannot be read are removed.
 */
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "device/AppUtili.h"
#include "device/DeviceFixture.h"
#include "foundation/AppDefaults.h"
#include "foundation/LoggerManager.h"
#include "foundation/SharedUtil.h"
#include "platform/Paths.h"
#include "platform/SettingsSuite.h"

namespace pelk::test {
namespace {

using nlohmann::json;

// Gives fixed instants for the virtual clock, from seconds since the Unix epoch.
platform::TimePoint at(double seconds) { return platform::Clock::fromSecondsSince1970(seconds); }

TEST_F(DeviceTest, LocationIdsAreFreshObjectIds) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = AppUtilis::getLocationId();
    EXPECT_TRUE(onlyOf(id, "0123456789abcdef", 24)) << id;
    seen.insert(id);
  }
  // Fifty calls must give fifty distinct ids; any repeat shrinks the set.
  EXPECT_EQ(seen.size(), 50u);
}

TEST_F(DeviceTest, TrackingModeText) {
  EXPECT_EQ(AppUtilis::getTrackingOptionValue(), "passive");  // none stored
  // Stored values 1 to 4 name the four modes; 0, 5 and -1 fall back to "passive".
  const std::pair<std::int64_t, const char*> cases[] = {
      {1, "passive"}, {2, "balanced"}, {3, "active"}, {4, "custom"}, {0, "passive"}, {5, "passive"}, {-1, "passive"},
  };
  for (auto [stored, text] : cases) {
    SharedUtil::setDefaultInteger(stored, kTrackingOption);
    EXPECT_EQ(AppUtilis::getTrackingOptionValue(), text) << stored;
  }
}

TEST(AppUtilisCoordinate, RejectsZeroAxesAndInvalidCoordinates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double lat, lon;
    bool ok;
  };
  const Case cases[] = {
      {0.0, 10.0, false},   {10.0, 0.0, false},   {-0.0, 10.0, false}, {10.0, 200.0, false},
      {91.0, 10.0, false},  {nan, 10.0, false},   {10.0, nan, false},  {inf, 10.0, false},
      {-90.0, 180.0, true}, {90.0, -180.0, true}, {48.85, 2.35, true}, {-33.9, 151.2, true},
  };
  // Both overloads must agree on each case. A zero on either axis (also -0.0), an out-of-range
  // value, NaN or infinity is refused, while the exact bounds ±90 and ±180 pass.
  for (const auto& c : cases) {
    EXPECT_EQ(AppUtilis::checkCoordinate(c.lat, c.lon), c.ok) << c.lat << "," << c.lon;
    platform::Location fix;
    fix.coordinate = {c.lat, c.lon};
    EXPECT_EQ(AppUtilis::checkCoordinate(fix), c.ok) << c.lat << "," << c.lon;
  }
}

TEST_F(DeviceTest, LocationCountIntervalAndPublisherSwitch) {
  // A fixed "now" makes each stored age exact to the second.
  platform::Clock::useVirtual(at(1700000000.0));
  EXPECT_FALSE(AppUtilis::timeDifference());  // nothing stored: now
  const std::pair<double, bool> cases[] = {
      {240.0, true}, {239.0, false}, {3600.0, true}, {-600.0, false}, {0.0, false}};
  for (auto [ago, expected] : cases) {
    SharedUtil::setDefaultDate(at(1700000000.0 - ago), KLocationCountStartedDate);
    EXPECT_EQ(AppUtilis::timeDifference(), expected) << ago;
  }
  // A stored date at either end of the clock: long ago, or not yet.
  SharedUtil::setDefaultDate(platform::TimePoint::min(), KLocationCountStartedDate);
  EXPECT_TRUE(AppUtilis::timeDifference());
  SharedUtil::setDefaultDate(platform::TimePoint::max(), KLocationCountStartedDate);
  EXPECT_FALSE(AppUtilis::timeDifference());

  // Nothing stored reads as false.
  EXPECT_FALSE(AppUtilis::checkLocationPublisher());
  SharedUtil::setDefaultBoolean(true, KLocationPublisher);
  EXPECT_TRUE(AppUtilis::checkLocationPublisher());
}

TEST(AppUtilisHash, Sha512HexOfUtf8Bytes) {
  EXPECT_EQ(AppUtilis::sha512Hex(""),
            "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
            "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e");
  // The é case checks only length, alphabet and that its two Unicode byte forms hash differently,
  // so the bytes are hashed as given, with no normalization.
  EXPECT_EQ(AppUtilis::sha512Hex("abc"),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  // "é" is the two bytes C3 A9; its precomposed and decomposed forms differ.
  const std::string e = AppUtilis::sha512Hex("\xC3\xA9");
  EXPECT_EQ(e.size(), 128u);
  EXPECT_NE(e, AppUtilis::sha512Hex("e\xCC\x81"));
  EXPECT_TRUE(onlyOf(e, "0123456789abcdef", 128));
}

TEST_F(DeviceTest, NumericTimeStampAndVersionText) {
  // At least one decimal is kept ("0.0") and trailing zeros beyond it are dropped (".125", not
  // ".1250").
  const std::pair<double, const char*> cases[] = {
      {1700000000.0, "1700000000.0"},
      {1700000000.5, "1700000000.5"},
      {1700000000.125, "1700000000.125"},
      {0.0, "0.0"},
  };
  for (auto [seconds, text] : cases) {
    platform::Clock::useVirtual(at(seconds));
    EXPECT_EQ(AppUtilis::getCurrentTimeStamp(), text);
  }
  // No rounding to a fixed number of places, and the text reads back exactly.
  platform::Clock::useVirtual(at(1700000000.123456));
  const std::string text = AppUtilis::getCurrentTimeStamp();
  // Exact double equality: the text must carry every digit needed to read back the same value.
  EXPECT_EQ(std::stod(text), platform::Clock::secondsSince1970(platform::Clock::now()));
  // No exponent form, even for large second counts.
  EXPECT_EQ(text.find('e'), std::string::npos);

  EXPECT_EQ(AppUtilis::getSDKVersion(), "p_0.0.5");
}

// An empty input gives an empty array, and an empty row stays an empty object.
TEST(AppUtilisConvert, BufferedRowsBecomeJsonDictionaries) {
  EXPECT_EQ(AppUtilis::convertToJSONArray({}), json::array());

  const json row = json::parse(R"({
    "mqtt_id": 0, "mqttLocation_time": 1700000000.0,
    "battery_saver": 0, "event_listener": 1, "geofence_events": true, "gps_status": false,
    "location_events": 2, "location_listener": 0, "location_permission": 1, "nearby_events": 0,
    "network_status": 1, "trips_events": 0,
    "latitude": 48.85, "longitude": 2.35, "altitude": 35.5, "course": -1.0,
    "horizontal_accuracy": 5.0, "vertical_accuracy": 3.0, "speed": 12, "battery_remaining": 87,
    "activity": "M", "app_context": "F", "app_id": null, "user_id": "U1", "tz_offset": "+0100"})");
  // Flag fields become booleans (0 false, any other number true, so 2 gives true); mqtt_id,
  // mqttLocation_time and the null app_id are dropped; the other fields pass unchanged.
  const json expected = json::parse(R"([{
    "battery_saver": false, "event_listener": true, "geofence_events": true, "gps_status": false,
    "location_events": true, "location_listener": false, "location_permission": true, "nearby_events": false,
    "network_status": true, "trips_events": false,
    "latitude": 48.85, "longitude": 2.35, "altitude": 35.5, "course": -1.0,
    "horizontal_accuracy": 5.0, "vertical_accuracy": 3.0, "speed": 12, "battery_remaining": 87,
    "activity": "M", "app_context": "F", "user_id": "U1", "tz_offset": "+0100"}, {}])");
  const json converted = AppUtilis::convertToJSONArray({row, json::object()});
  EXPECT_EQ(converted, expected);
  // Speed stays an integer rather than becoming a floating-point number.
  EXPECT_TRUE(converted[0]["speed"].is_number_integer());

  // Names are matched exactly and case-sensitively, and only flag fields count: "latitude" is not
  // one.
  EXPECT_TRUE(AppUtilis::checkAttribute("trips_events"));
  EXPECT_FALSE(AppUtilis::checkAttribute("Trips_events"));
  EXPECT_FALSE(AppUtilis::checkAttribute("trips_event"));
  EXPECT_FALSE(AppUtilis::checkAttribute("latitude"));
}

TEST(AppUtilisConvert, LocationIdOfADictionary) {
  // A string location_id is returned; a numeric one, a missing key or a non-object gives an empty
  // string.
  EXPECT_EQ(AppUtilis::getloctionId(json{{"location_id", "abc"}}), "abc");
  EXPECT_EQ(AppUtilis::getloctionId(json{{"location_id", 7}}), "");
  EXPECT_EQ(AppUtilis::getloctionId(json::object()), "");
  EXPECT_EQ(AppUtilis::getloctionId(json::array()), "");
}

// The host's location answer (here a denial) is the host's, not the user's:
// it outlives the user.  So do the REST base URL and MQTT endpoint the app
// named at start-up: the next user of the run, and the next run, talk to the
// same service, not to the build's own.
TEST_F(DeviceTest, LogoutResetKeepsOnlyKeyHostsPushTokenAndLocationAnswerThenClearsTheDatabase) {
  std::filesystem::remove(root_ + "/etc/machine-id");  // the identifier is then kept in a file
  const std::string uuid = AppUtilis::getUUID();

  SharedUtil::setDefaultString("pk_live_1", kPublishKey);
  SharedUtil::setDefaultString("push-1", kDeviceToken);
  SharedUtil::setDefaultInteger(2, klocationPermissionStatus);
  SharedUtil::setDefaultString("http://127.0.0.1:1", KUserBaseUrl);
  SharedUtil::setDefaultString("ws://127.0.0.1:2/mqtt", kAWSIOTEndPoint);
  SharedUtil::setDefaultString("tok-1", kSDKToken);
  SharedUtil::setDefaultString("U1", kUserId);
  SharedUtil::setDefaultBoolean(true, KLocationPublisher);
  SharedUtil::setDefaultInteger(3, kTrackingOption);
  SharedUtil::setDefaultDictionary(json{{"a", 1}}, "GPSData");
  // Lines of the log whose records still wait for the settings: the logout
  // takes them too, now and once they would have been written.
  SharedUtil::setDefaultBoolean(true, kLoggingEnabled);
  LoggerManager::sharedInstance().writeLocationToFile("Get User  {\"user_id\":\"U1\"}");

  // Counts calls through the database link: the reset must clear the database exactly once.
  int cleared = 0;
  device::links::clearLocalDatabase.set([&] { ++cleared; });

  AppUtilis::resetDefaults();
  LoggerManager::flush();

  EXPECT_EQ(cleared, 1);
  EXPECT_FALSE(LoggerManager::enabled()) << "logging outlived the logout";
  auto suite = platform::SettingsSuite::named(kUserDefaultsuiteName);
  std::set<std::string> keys;
  // Collects every key left in the suite; exactly these five may remain.
  for (const auto& [key, value] : suite->dictionaryRepresentation()) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{kPublishKey, kDeviceToken, klocationPermissionStatus, KUserBaseUrl,
                                         kAWSIOTEndPoint}));
  EXPECT_EQ(SharedUtil::getDefaultString(kPublishKey), "pk_live_1");
  EXPECT_EQ(SharedUtil::getDefaultString(KUserBaseUrl), "http://127.0.0.1:1");
  EXPECT_EQ(SharedUtil::getDefaultString(kAWSIOTEndPoint), "ws://127.0.0.1:2/mqtt");
  EXPECT_EQ(SharedUtil::getDefaultString(kDeviceToken), "push-1");
  EXPECT_EQ(SharedUtil::getDefaultInteger(klocationPermissionStatus), 2);
  // Removed keys read back as their defaults: empty string and false.
  EXPECT_EQ(SharedUtil::getDefaultString(kSDKToken), "");
  EXPECT_FALSE(SharedUtil::getDefaultBoolean(KLocationPublisher));
  // The device's identifier is not a setting: it survives the logout.
  EXPECT_EQ(AppUtilis::getUUID(), uuid);

  // Without a database link the reset still clears the settings.
  device::links::clearLocalDatabase.reset();
  SharedUtil::setDefaultString("U2", kUserId);
  // With the link reset, this second logout must still clear the user id.
  AppUtilis::resetDefaults();
  EXPECT_EQ(SharedUtil::getDefaultString(kUserId), "");
}

}  // namespace
}  // namespace pelk::test

namespace pelk::test {
namespace {

// The kit opens its suite by itself under XDG_CONFIG_HOME. The app id then changes before the
// logout, and the reset must still clear the suite at the path first opened, not one named after
// the new id.
TEST_F(DeviceTest, LogoutClearsTheSuiteTheKitOpenedEvenAfterTheAppIdChanges) {
  const char* oldConfig = std::getenv("XDG_CONFIG_HOME");
  // Saved so the environment is put back after the reset and other tests see it unchanged.
  const std::optional<std::string> savedConfig = oldConfig ? std::optional<std::string>(oldConfig) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", dir_.file("config").c_str(), 1);
  platform::Paths::setRoot(std::nullopt);
  SharedUtil::setUserDefaultValue(nullptr);  // the kit opens its suite on first use, as in a host
  SharedUtil::setDefaultString("tok-1", kSDKToken);
  const std::string opened = SharedUtil::userDefaultValue()->path();

  platform::AppInfo::setBundleId("org.example.renamed");  // or "host (deleted)" after an upgrade
  AppUtilis::resetDefaults();
  // The fixture's root and environment are put back straight after the reset, before the check
  // reads the old path.
  platform::Paths::setRoot(dir_.path());
  if (savedConfig) {
    ::setenv("XDG_CONFIG_HOME", savedConfig->c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  EXPECT_FALSE(platform::SettingsSuite::atPath(opened)->value(kSDKToken));
}

// A row whose stored bytes cannot be read as its kind must still go, leaving only the publish key.
TEST_F(DeviceTest, LogoutRemovesRowsWhoseValuesCannotBeRead) {
  SharedUtil::setDefaultString("pk_live_1", kPublishKey);
  SharedUtil::setDefaultString("U1", kUserId);
  {
    // Writes straight into the suite's SQLite file, past SharedUtil, to plant the unreadable row.
    SQLite::Database raw(SharedUtil::userDefaultValue()->path(), SQLite::OPEN_READWRITE);
    SQLite::Statement q(raw, "INSERT OR REPLACE INTO entries (key, kind, value) VALUES (?, 0, x'ff00')");
    q.bind(1, kSDKToken);
    q.exec();
  }
  AppUtilis::resetDefaults();
  EXPECT_EQ(SharedUtil::userDefaultValue()->keys(), std::vector<std::string>{kPublishKey});
}

}  // namespace
}  // namespace pelk::test
