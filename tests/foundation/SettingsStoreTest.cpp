/*
 * Tests SharedUtil's typed getters and setters over the SQLite-backed settings suite they share,
 * plus the location counters and the key texts of AppDefaults. Absent keys, and keys stored as
 * another kind, read back as each getter's default. Writes are measured as commits counted in the
 * write-ahead log, so a write that changes nothing must not reach the file. Several tests open the
 * settings file directly with SQLite to plant undecodable rows or to play another process writing
 * behind the kit, then check what the suite reads, lists, removes and finally keeps.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "foundation/AppDefaults.h"
#include "foundation/SharedUtil.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "platform/SettingsSuite.h"
#include "support/KitFixture.h"
#include "support/WalCommits.h"

using namespace pelk;
using platform::SettingValue;

namespace pelk::platform {
// Values in failure messages as JSON rather than bytes.
void PrintTo(const SettingValue& v, std::ostream* os) { *os << v.toJson().dump(); }
}  // namespace pelk::platform

namespace {
// Fixture for the SharedUtil tests: each runs under test::SettingsTest.
class SharedUtilTest : public test::SettingsTest {};
}  // namespace

// Each getter's value for a key never stored: empty text, 0, 0.0, false, an empty list, an empty
// object, and for a date the clock's present time.
TEST_F(SharedUtilTest, AbsentKeysReadAsTheGettersDefaults) {
  EXPECT_EQ(SharedUtil::getDefaultString("k"), "");
  EXPECT_EQ(SharedUtil::getDefaultInteger("k"), 0);
  EXPECT_EQ(SharedUtil::getDefaultDouble("k"), 0.0);
  EXPECT_FALSE(SharedUtil::getDefaultBoolean("k"));
  EXPECT_TRUE(SharedUtil::getDefaultArray("k").empty());
  EXPECT_EQ(SharedUtil::getDefaultDictionary("k"), nlohmann::json::object());

  // A virtual clock pins "now" so the default date can be compared exactly; advancing it by one
  // second moves the default from 1000 to 1001, so the date is taken at each read, not fixed once.
  // EXPECT rather than ASSERT lets useSystem below always run.
  platform::Clock::useVirtual(platform::Clock::fromSecondsSince1970(1000));
  EXPECT_EQ(SharedUtil::getDefaultDate("k"), platform::Clock::fromSecondsSince1970(1000));
  platform::Clock::advance(platform::seconds(1));
  EXPECT_EQ(SharedUtil::getDefaultDate("k"), platform::Clock::fromSecondsSince1970(1001));
  platform::Clock::useSystem();
}

TEST_F(SharedUtilTest, TypedValuesReadBackAndRemovedKeysReadAsAbsent) {
  // The half second checks that a fraction of a second survives the round trip.
  const auto when = platform::Clock::fromSecondsSince1970(1'704'067'200.5);
  // Setters take the value first and the key second: this stores "s" under the key "text", which
  // is what the read below and the removal later use.
  SharedUtil::setDefaultString("s", "text");
  // An explicit 0 is stored, unlike an absent key, even though both read as 0.
  SharedUtil::setDefaultInteger(0, "zero");
  SharedUtil::setDefaultInteger(-5, "int");
  SharedUtil::setDefaultDouble(2.25, "double");
  SharedUtil::setDefaultBoolean(false, "off");
  SharedUtil::setDefaultBoolean(true, "on");
  SharedUtil::setDefaultDate(when, "date");
  SharedUtil::setDefaultArray({"a", "b"}, "list");
  SharedUtil::setDefaultDictionary({{"x", 1}, {"y", {{"z", "w"}}}}, "dict");

  EXPECT_EQ(SharedUtil::getDefaultString("text"), "s");
  EXPECT_EQ(SharedUtil::getDefaultInteger("zero"), 0);
  EXPECT_EQ(SharedUtil::getDefaultInteger("int"), -5);
  EXPECT_EQ(SharedUtil::getDefaultDouble("double"), 2.25);
  EXPECT_FALSE(SharedUtil::getDefaultBoolean("off"));
  EXPECT_TRUE(SharedUtil::getDefaultBoolean("on"));
  EXPECT_EQ(SharedUtil::getDefaultDate("date"), when);
  EXPECT_EQ(SharedUtil::getDefaultArray("list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(SharedUtil::getDefaultDictionary("dict"), (nlohmann::json{{"x", 1}, {"y", {{"z", "w"}}}}));

  // After removeKey the key reads as the absent default again; resetDefaults then empties the
  // whole suite.
  SharedUtil::removeKey("text");
  EXPECT_EQ(SharedUtil::getDefaultString("text"), "");
  SharedUtil::resetDefaults();
  EXPECT_TRUE(SharedUtil::userDefaultValue()->dictionaryRepresentation().empty());
}

// Each value is stored as one kind and read as another: integer 7 read as text gives "", read as a
// list gives empty; a list mixing text and a number is no string list; the false boolean read as a
// dictionary gives an empty object.
TEST_F(SharedUtilTest, KeyOfAnotherTypeReadsAsTheGettersAbsentValue) {
  auto suite = SharedUtil::userDefaultValue();
  suite->set("int", SettingValue(7));
  suite->set("text", SettingValue("3.5"));
  suite->set("mixed", SettingValue(SettingValue::List{SettingValue("a"), SettingValue(1)}));
  SharedUtil::setDefaultBoolean(false, kLocationPublishMeta_data);  // reset publish switches store false here

  EXPECT_EQ(SharedUtil::getDefaultString("int"), "");
  EXPECT_TRUE(SharedUtil::getDefaultArray("int").empty());
  EXPECT_TRUE(SharedUtil::getDefaultArray("mixed").empty());
  EXPECT_EQ(SharedUtil::getDefaultDictionary(kLocationPublishMeta_data), nlohmann::json::object());
  // Captured before the read, so a date that falls back to "now" must be at or after it.
  const auto before = platform::Clock::now();
  EXPECT_GE(SharedUtil::getDefaultDate("text"), before);
  // Numbers and booleans convert the way a property-list reader converts them.
  EXPECT_EQ(SharedUtil::getDefaultDouble("int"), 7.0);
  EXPECT_TRUE(SharedUtil::getDefaultBoolean("int"));
  EXPECT_EQ(SharedUtil::getDefaultInteger("text"), 3);
}

// The second write holds a null, which has no stored form; it is refused and the earlier {"a":1}
// stays rather than the key being cleared.
TEST_F(SharedUtilTest, DictionaryWithoutStoredFormIsRefused) {
  SharedUtil::setDefaultDictionary({{"a", 1}}, "d");
  SharedUtil::setDefaultDictionary({{"a", nullptr}}, "d");
  EXPECT_EQ(SharedUtil::getDefaultDictionary("d"), (nlohmann::json{{"a", 1}}));
}

// incrementLocationCount always raises KLocationCountSDK, but raises KLocationCountSDKTemp only
// while kLocationCountUpdating is true: three calls give 3 and 0, then four with the flag on give
// 7 and 4.
TEST_F(SharedUtilTest, LocationCountCountsEveryPositionAndTheTemporaryCounterWhileAReportIsInFlight) {
  auto& suite = *SharedUtil::userDefaultValue();
  incrementLocationCount(suite);
  EXPECT_EQ(SharedUtil::getDefaultInteger(KLocationCountSDK), 1);
  incrementLocationCount(suite);
  incrementLocationCount(suite);
  EXPECT_EQ(SharedUtil::getDefaultInteger(KLocationCountSDK), 3);
  EXPECT_EQ(SharedUtil::getDefaultInteger(KLocationCountSDKTemp), 0);

  SharedUtil::setDefaultBoolean(true, kLocationCountUpdating);
  for (int i = 0; i < 4; ++i) incrementLocationCount(suite);
  EXPECT_EQ(SharedUtil::getDefaultInteger(KLocationCountSDK), 7);
  EXPECT_EQ(SharedUtil::getDefaultInteger(KLocationCountSDKTemp), 4);

  // At the largest count both counters stay there instead of wrapping.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The temporary counter starts one below the maximum, so the first increment reaches it by plain
  // addition and the second checks that it then stays there.
  SharedUtil::setDefaultInteger(kMax, KLocationCountSDK);
  SharedUtil::setDefaultInteger(kMax - 1, KLocationCountSDKTemp);
  incrementLocationCount(suite);
  incrementLocationCount(suite);
  EXPECT_EQ(SharedUtil::getDefaultInteger(KLocationCountSDK), kMax);
  EXPECT_EQ(SharedUtil::getDefaultInteger(KLocationCountSDKTemp), kMax);
}

// Every set and remove is a durable commit of the settings file; one that
// would leave the file as it is commits nothing.
TEST_F(SharedUtilTest, StoringTheHeldValueOrRemovingAnAbsentKeyCommitsNothing) {
  // The suite's file, whose write-ahead log walCommits counts.
  const std::string file = SharedUtil::userDefaultValue()->path();
  const auto when = platform::Clock::fromSecondsSince1970(1'704'067'200.5);
  const nlohmann::json dict{{"x", 1}, {"y", {{"z", "w"}}}};
  // One write and how many commits it must cause; each case runs against the state the earlier
  // cases left.
  struct Case {
    const char* what;
    std::function<void()> write;
    int commits;
  };
  // Reading the table: "same text" commits nothing because "new text" just stored it; 1.0 as a
  // double over integer 1 commits since the kind differs, as the Double check below confirms; -0.0
  // over 0.0 commits though they compare equal, as signbit confirms; a date one microsecond later
  // still commits.
  const Case cases[] = {
      {"new text", [] { SharedUtil::setDefaultString("a", "text"); }, 1},
      {"same text", [] { SharedUtil::setDefaultString("a", "text"); }, 0},
      {"other text", [] { SharedUtil::setDefaultString("b", "text"); }, 1},
      {"empty text over absent", [] { SharedUtil::setDefaultString("", "empty"); }, 1},
      {"integer", [] { SharedUtil::setDefaultInteger(1, "number"); }, 1},
      {"same integer", [] { SharedUtil::setDefaultInteger(1, "number"); }, 0},
      {"equal number of another kind", [] { SharedUtil::setDefaultDouble(1.0, "number"); }, 1},
      {"same double", [] { SharedUtil::setDefaultDouble(1.0, "number"); }, 0},
      {"zero", [] { SharedUtil::setDefaultDouble(0.0, "zero"); }, 1},
      {"negative zero over zero", [] { SharedUtil::setDefaultDouble(-0.0, "zero"); }, 1},
      {"false over absent", [] { SharedUtil::setDefaultBoolean(false, "flag"); }, 1},
      {"same false", [] { SharedUtil::setDefaultBoolean(false, "flag"); }, 0},
      {"date", [&] { SharedUtil::setDefaultDate(when, "date"); }, 1},
      {"same date", [&] { SharedUtil::setDefaultDate(when, "date"); }, 0},
      {"a microsecond later", [&] { SharedUtil::setDefaultDate(when + std::chrono::microseconds(1), "date"); }, 1},
      {"list",
       [] {
         // Same two strings as the next case, so the repeat must commit nothing.
         SharedUtil::setDefaultArray({"a", "b"}, "list");
       },
       1},
      {"same list",
       [] {
         SharedUtil::setDefaultArray({"a", "b"}, "list");
       },
       0},
      {"dictionary", [&] { SharedUtil::setDefaultDictionary(dict, "dict"); }, 1},
      {"same dictionary", [&] { SharedUtil::setDefaultDictionary(dict, "dict"); }, 0},
      {"remove held", [] { SharedUtil::removeKey("text"); }, 1},
      {"remove absent", [] { SharedUtil::removeKey("text"); }, 0},
  };
  // The count is read right before each write, so the difference is exactly that write's commits.
  for (const auto& c : cases) {
    const int before = test::walCommits(file);
    c.write();
    // The case name goes into the failure message to tell which write failed.
    EXPECT_EQ(test::walCommits(file) - before, c.commits) << c.what;
  }
  auto suite = SharedUtil::userDefaultValue();
  // The last write under "number" was a double, so the kind stored is Double even though an
  // integer 1 was there first.
  EXPECT_EQ(suite->value("number")->kind(), SettingValue::Kind::Double);
  EXPECT_TRUE(std::signbit(*suite->value("zero")->get<double>()));
  EXPECT_TRUE(suite->contains("empty") && suite->contains("flag"));
  // "text" was removed by the "remove held" case, and removing it again committed nothing.
  EXPECT_FALSE(suite->contains("text"));
}

// Every key text must be distinct, or two settings would share one stored entry.
TEST(AppDefaults, KeyLiteralsAreDistinctAndStable) {
  const std::vector<const char*> keys = {kPublishKey,
                                         kSDKToken,
                                         kDeviceToken,
                                         kUserId,
                                         kUserAppId,
                                         kAccountId,
                                         kProjectId,
                                         KUserBaseUrl,
                                         kAWSIOTEndPoint,
                                         kSetDeviceToken,
                                         kGeofenceEvents,
                                         kLocationEvents,
                                         kTripEvents,
                                         kNearbyEvents,
                                         kEventListener,
                                         kLocationListener,
                                         kZezovuDeleteUser,
                                         kLocationListenerSubscribe,
                                         kEventListenerSubscribe,
                                         kLocationUserSubscribe,
                                         kSubscribeTripStatus,
                                         kCurrentZezovu,
                                         KcurrentAppState,
                                         kUserAppState,
                                         kIsLocationTracking,
                                         kTripLocationTracking,
                                         kTrackingOption,
                                         kOfflineTracking,
                                         KLocationPublisher,
                                         kTrackingTimeBase,
                                         kIsLocationUpdating,
                                         klocationPermissionStatus,
                                         kLoggingEnabled,
                                         kCurrentLocationTimer,
                                         kGPSStatus,
                                         kVisitDate,
                                         kLimitExceedMessage,
                                         kZezovuLatitude,
                                         kZezovuLongitude,
                                         kZezovuTimeStamp,
                                         kZezovuHorizontalAccuracy,
                                         kZezovuSpeed,
                                         kAccuracyFilter,
                                         kAccuracyFilterCustom,
                                         kAccuracyFilterCustomValue,
                                         kCustomAccuracyFilter,
                                         KLocationCountSDK,
                                         KLocationCountStartedDate,
                                         KLocationCountSDKTemp,
                                         KLocationCountStartedDateTemp,
                                         kLocationCountUpdating,
                                         kLocationTrackingState,
                                         kPubSubState,
                                         kLocationTrackingUpdatedByShadow,
                                         kPubSubStateUpdatedByShadow,
                                         kLocationPublishSave,
                                         kLocationPublishOnly,
                                         kLocationPublishMeta_data,
                                         kLocationPublishuser_id,
                                         kLocationPublishactivity,
                                         kSaveLocationServerLogs};
  // insert(...).second is false for a text seen before, and the failure then names that text.
  std::set<std::string> seen;
  for (const char* k : keys) EXPECT_TRUE(seen.insert(k).second) << k;

  // Stored values are found again only under exactly these texts.
  EXPECT_STREQ(kUserDefaultsuiteName, "devzezovusdk");
  EXPECT_STREQ(kSDKToken, "DarereRERIruzo");
  EXPECT_STREQ(kLocationListenerSubscribe, "RoroziZuzezuzoEventsSubscribe");
  EXPECT_STREQ(KGeofenceRegionIdentifier, "ZezovuSDKGeofence");
  EXPECT_STREQ(kCurrentMotion, "current_zezovu");
  EXPECT_STREQ(kMotionDeleteUser, "ZezovuDeleteUser");
  EXPECT_STREQ(kLocationPublishbattery_remaining, "LocationPublishbattery_remaining");
  EXPECT_EQ(KGeofenceRegionRadius, 100);
}

// A row is written straight into the entries table with bytes the suite's decoder cannot read;
// resetDefaults must still drop it along with every other key.
TEST_F(SharedUtilTest, ResetRemovesKeysWhoseValuesCannotBeRead) {
  SharedUtil::setDefaultString("tok-1", kSDKToken);
  const std::string path = SharedUtil::userDefaultValue()->path();
  {
    // The inner scope closes this second connection before the kit's own calls go on.
    SQLite::Database raw(path, SQLite::OPEN_READWRITE);
    raw.exec("INSERT INTO entries (key, kind, value) VALUES ('damaged', 0, x'ff00')");
  }
  SharedUtil::resetDefaults();
  EXPECT_TRUE(SharedUtil::userDefaultValue()->keys().empty());
}

// A stored value that cannot be decoded reads as absent, yet the entry is
// there (it lists among the keys): removing the key must still remove it, so
// that what the kit clears is cleared.
TEST_F(SharedUtilTest, RemovingAKeyWhoseValueCannotBeReadRemovesIt) {
  // A readable entry is kept beside the damaged one to show removal touches only the named key.
  auto suite = SharedUtil::userDefaultValue();
  SharedUtil::setDefaultString("other", "kept");
  {
    SQLite::Database raw(suite->path(), SQLite::OPEN_READWRITE);
    raw.exec("INSERT OR REPLACE INTO entries (key, kind, value) VALUES ('damaged', 3, x'ff00ff')");
  }
  // Console output from the reads below goes to this capture while it lives.
  platform::Console::Capture console;
  // An undecodable value reads as absent, yet keys() still lists it, so the lambda checks the
  // listing instead.
  ASSERT_FALSE(suite->contains("damaged"));
  auto listed = [&] {
    const auto keys = suite->keys();
    return std::find(keys.begin(), keys.end(), "damaged") != keys.end();
  };
  ASSERT_TRUE(listed());
  SharedUtil::removeKey("damaged");
  EXPECT_FALSE(listed());
  // Stored earlier as the value "other" under the key "kept"; it must survive the removal.
  EXPECT_EQ(SharedUtil::getDefaultString("kept"), "other");
}

// Within a OneLook (a position's work) reads answer from the memory the first
// one found true, but a write or a removal still comes last: a value another
// process wrote since the look is overwritten even when it equals what the
// look found, and a key it added since is removed.
TEST_F(SharedUtilTest, WritesWithinAOneLookOverrideWhatAnotherProcessWroteSinceTheLook) {
  // Each case runs on this one suite instance, in order.
  auto suite = SharedUtil::userDefaultValue();
  // Writes a value straight into the file with the suite's own encoding and kind number, as
  // another process would, bypassing the suite's memory.
  const auto behind = [&](const std::string& key, const SettingValue& v) {
    SQLite::Database raw(suite->path(), SQLite::OPEN_READWRITE);
    SQLite::Statement q(raw, "INSERT OR REPLACE INTO entries (key, kind, value) VALUES (?, ?, ?)");
    const std::string bytes = v.encode();
    q.bind(1, key);
    q.bind(2, static_cast<int>(v.kind()));
    q.bind(3, bytes.data(), static_cast<int>(bytes.size()));
    q.exec();
  };
  // One case: the value the look finds, what the other process writes after it, the kit's write or
  // removal, and what both memory and file must hold afterwards.
  struct Case {
    const char* what;
    const char* key;
    std::optional<SettingValue> before;  // what the look finds
    SettingValue written;                // by the other process, after the look
    std::function<void()> kitWrite;
    // nullopt means the key must be absent.
    std::optional<SettingValue> after;
  };
  // The second case's key holds a lazy value, written to the file only by writeLazyValues, which
  // is why the loop flushes before reading the file. The third key is absent at the look, added
  // behind, then removed.
  const Case cases[] = {
      {"a switch set back to what the look found", "switch", SettingValue(true), SettingValue(false),
       [] { SharedUtil::setDefaultBoolean(true, "switch"); }, SettingValue(true)},
      {"a lazy value set back to what the look found", kMotionLatitude, SettingValue(12.5), SettingValue(40.0),
       [] { SharedUtil::setDefaultDouble(12.5, kMotionLatitude); }, SettingValue(12.5)},
      {"a key added behind, removed", "timer", std::nullopt, SettingValue(7), [] { SharedUtil::removeKey("timer"); },
       std::nullopt},
  };
  // Cases run in order on the same suite, each with its own key.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.before) suite->set(c.key, *c.before);
    // Flushing before the look makes the file match memory, so only the write behind can differ.
    ASSERT_TRUE(suite->writeLazyValues());
    {
      // Reads inside this scope answer from memory, so the write behind is not seen by the value
      // check.
      platform::SettingsSuite::OneLook look;
      ASSERT_EQ(suite->value(c.key), c.before);
      behind(c.key, c.written);
      // The kit writes the value the look found, or removes the key; it must still reach the file
      // over the write behind.
      c.kitWrite();
    }
    // Flushes again so the lazy case's write is in the file before it is read.
    ASSERT_TRUE(suite->writeLazyValues());
    EXPECT_EQ(suite->value(c.key), c.after);
    // A read-only second connection checks the file itself, not the suite's memory.
    SQLite::Database raw(suite->path(), SQLite::OPEN_READONLY);
    SQLite::Statement q(raw, "SELECT value FROM entries WHERE key = ?");
    q.bind(1, c.key);
    std::optional<SettingValue> inFile;
    if (q.executeStep()) {
      // The blob is copied with its explicit length, so zero bytes inside the encoding are kept.
      inFile = SettingValue::decode(std::string(static_cast<const char*>(q.getColumn(0).getBlob()),
                                                static_cast<std::size_t>(q.getColumn(0).getBytes())));
    }
    EXPECT_EQ(inFile, c.after) << "in the file";
  }
}
