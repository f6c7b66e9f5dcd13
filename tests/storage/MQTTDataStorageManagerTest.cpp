/*
 * Exercises MQTTDataStorageManager, an SQLite-backed buffer of position rows that are later
 * fetched in pages, published and deleted. Each test builds a manager through makeBuffer, sets
 * switches, tracking mode and visit time in the shared settings, then stores fixes with
 * saveLocationData, keepLocationData or saveLocationRow. It reads rows back with fetchDeviceData,
 * getOfflineLocationCount or dictionary, and removes them by page, record, tag or location id.
 * Obstacles, an insert trigger or a directory where the store file belongs, make the store refuse
 * writes, to check the bounded queue of held positions, the console lines and recovery through
 * storeHeldPositions.
 */
#include "storage/MQTTDataStorageManager.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <SQLiteCpp/SQLiteCpp.h>

#include "foundation/AppDefaults.h"
#include "foundation/DateExtensions.h"
#include "foundation/SharedUtil.h"
#include "foundation/TokenManager.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "platform/Paths.h"
#include "storage/PelkCoreDataStack.h"
#include "StorageFixture.h"

namespace pelk {
namespace {

using test::fixAt;

class MqttBufferTest : public test::StorageTest {
 protected:
  // The data stack is local and dies at return; the manager keeps its own handle to the context,
  // which RowsSurviveReopeningTheStoreFile shows lives exactly as long as the manager.
  std::unique_ptr<MQTTDataStorageManager> makeBuffer() {
    PelkCoreDataStack stack;
    return std::make_unique<MQTTDataStorageManager>(stack.managedObjectContext(), &device_);
  }
  // Row i gets latitude firstLatitude + i, so tests identify rows and their order by latitude
  // alone. A failed ASSERT returns only from this helper, not from the calling test.
  void storeRows(MQTTDataStorageManager& buffer, int n, int firstLatitude = 0) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(buffer.saveLocationData({fixAt(firstLatitude + i, 0), "M", false, 0}));
    }
  }
  // Tests create a directory at this path so the store file cannot be opened, and remove it to let
  // the store open again.
  std::string documentsStore() const { return platform::Paths::documents() + "/" + kPelkModelStoreFile; }
  // Inserts are refused as on a full disk, or taken again.
  static void refuseInserts(MQTTDataStorageManager& buffer, bool refuse = true) {
    // The trigger aborts every insert into MqttLocationData with the full-disk message while reads
    // and deletes keep working; passing false drops it so inserts succeed again.
    ASSERT_TRUE(buffer.context()->write([refuse](SQLite::Database& db) {
      db.exec(refuse ? "CREATE TRIGGER full_disk BEFORE INSERT ON MqttLocationData "
                       "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"
                     : "DROP TRIGGER full_disk");
    }));
  }
};

// The saved row merges three sources: the fix from fixAt (altitude, accuracies, course), the
// fixture device (battery 87, charging, TestBoard, +0530) and the switches and ids stored here.
TEST_F(MqttBufferTest, StoredRowCarriesFixReadingsAndSwitches) {
  TokenManager::setUserId("user-1");
  TokenManager::setAppId("app-9");
  TokenManager::setLocationEvent(true);
  TokenManager::setNearbyEvent(true);
  TokenManager::setEventListener(true);
  SaveUtilis::saveTrackingOptions(PelkTrackingMode::active);
  // Taken before the save; the 1 ms slack below allows for a stored time rounded down to whole
  // milliseconds.
  const auto start = platform::Clock::now();
  auto buffer = makeBuffer();
  ASSERT_TRUE(buffer->saveLocationData(
      {fixAt(52.5, 13.4), "M", false, 7, "5f0c0ffee0000000000000aa", "2024-01-02T03:04:05.678Z"}));

  const auto rows = buffer->fetchDeviceData(0);
  ASSERT_EQ(rows.size(), 1u);
  const auto& r = rows[0];
  EXPECT_GT(r.objectID, 0);
  EXPECT_EQ(r.activity, "M");
  EXPECT_DOUBLE_EQ(r.latitude, 52.5);
  EXPECT_DOUBLE_EQ(r.longitude, 13.4);
  EXPECT_DOUBLE_EQ(r.altitude, 12.5);
  EXPECT_DOUBLE_EQ(r.horizontal_accuracy, 4.0);
  EXPECT_DOUBLE_EQ(r.vertical_accuracy, 3.0);
  EXPECT_DOUBLE_EQ(r.course, 270.0);
  EXPECT_EQ(r.speed, 7);
  EXPECT_EQ(r.location_id, "5f0c0ffee0000000000000aa");
  EXPECT_EQ(r.recorded_at, "2024-01-02T03:04:05.678Z");
  EXPECT_EQ(r.tracking_mode, "active");
  EXPECT_EQ(r.app_context, "B");
  EXPECT_EQ(r.app_id, "app-9");
  EXPECT_EQ(r.user_id, "user-1");
  EXPECT_EQ(r.battery_remaining, 87);
  EXPECT_TRUE(r.battery_saver);
  EXPECT_EQ(r.battery_status, "charging");
  EXPECT_EQ(r.device_manufacturer, "TestBoard");
  EXPECT_EQ(r.device_model, "Test Board 3");
  EXPECT_EQ(r.os_version, "12.4");
  EXPECT_EQ(r.tz_offset, "+0530");
  EXPECT_TRUE(r.gps_status);
  EXPECT_TRUE(r.location_permission);
  EXPECT_FALSE(r.network_status);
  // Switches that were never set here (trips, geofence, location listener) read back as false.
  EXPECT_TRUE(r.location_events);
  EXPECT_FALSE(r.trips_events);
  EXPECT_TRUE(r.nearby_events);
  EXPECT_FALSE(r.geofence_events);
  EXPECT_FALSE(r.location_listener);
  EXPECT_TRUE(r.event_listener);
  // A save without a second argument carries tag 0, the tag fetchDeviceData replays.
  EXPECT_EQ(r.mqtt_id, 0);
  ASSERT_TRUE(r.mqttLocation_time);
  EXPECT_GE(*r.mqttLocation_time + std::chrono::milliseconds(1), start);

  // Read back by attribute name: exactly the 32 attributes of the entity.
  const auto dict = r.dictionary();
  EXPECT_EQ(MqttLocationData::attributeNames().size(), 32u);
  EXPECT_EQ(dict.size(), 32u);
  for (const auto& name : MqttLocationData::attributeNames()) EXPECT_TRUE(dict.contains(name)) << name;
  EXPECT_EQ(dict["speed"], 7);
  EXPECT_EQ(dict["battery_saver"], true);
}

// An empty or absent location id is replaced by a generated one; a given id is stored as is.
TEST_F(MqttBufferTest, MissingLocationIdIsGeneratedGivenOneKept) {
  auto buffer = makeBuffer();
  ASSERT_TRUE(buffer->saveLocationData({fixAt(1, 1), "M", false, 0, ""}));
  ASSERT_TRUE(buffer->saveLocationData({fixAt(2, 2), "M", false, 0}));
  ASSERT_TRUE(buffer->saveLocationData({fixAt(3, 3), "M", false, 0, "given"}));
  const auto rows = buffer->fetchDeviceData(0);
  ASSERT_EQ(rows.size(), 3u);
  // Generated ids are 24 lowercase hex characters and differ between rows.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(rows[i].location_id);
    EXPECT_EQ(rows[i].location_id->size(), 24u);
    EXPECT_EQ(rows[i].location_id->find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_NE(rows[0].location_id, rows[1].location_id);
  EXPECT_EQ(rows[2].location_id, "given");
}

// The stored visit time replaces the recorded time only for a stationary ("S"), non-manual fix
// with no non-empty given time and a non-empty visit; a manual fix is stored with mode "manual",
// others with the saved mode.
TEST_F(MqttBufferTest, RecordedTimeAndStoredVisitTime) {
  struct Case {
    const char* name;
    const char* activity;
    bool manual;
    std::optional<std::string> recordedAt;
    std::optional<std::string> visit;  // stored "VisitDate"
    const char* expected;              // "now", "visit" or the given text
    bool visitRemains;
    const char* mode;
  };
  const std::string visit = "2023-05-06T07:08:09.000Z";
  const std::vector<Case> cases{
      {"stationary takes the stored visit once", "S", false, std::nullopt, visit, "visit", false, "balanced"},
      {"stationary without a visit gets now", "S", false, std::nullopt, std::nullopt, "now", false, "balanced"},
      {"stationary with an empty visit gets now", "S", false, std::nullopt, "", "now", false, "balanced"},
      {"manual fix ignores the visit", "S", true, std::nullopt, visit, "now", true, "manual"},
      {"moving ignores the visit", "M", false, std::nullopt, visit, "now", true, "balanced"},
      {"given time is kept", "S", false, "2020-01-01T00:00:00.000Z", visit, "2020-01-01T00:00:00.000Z", true,
       "balanced"},
      {"empty given time counts as none", "M", true, "", visit, "now", true, "manual"},
  };
  SaveUtilis::saveTrackingOptions(PelkTrackingMode::balanced);
  // A virtual clock makes "now" exact, so iso8601(now) can be compared as text; the quarter second
  // exercises the fractional part.
  const auto now = platform::Clock::fromSecondsSince1970(1700000000.25);
  platform::Clock::useVirtual(now);
  auto buffer = makeBuffer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty table and no visit key, so its row is always rows[0] and no
    // visit leaks from a previous case.
    ASSERT_TRUE(buffer->deleteAllRecords());
    SharedUtil::removeKey(kVisitDate);
    if (c.visit) SharedUtil::setDefaultString(*c.visit, kVisitDate);
    ASSERT_TRUE(buffer->saveLocationData({fixAt(1, 1), c.activity, c.manual, 0, std::nullopt, c.recordedAt}));
    const auto rows = buffer->fetchDeviceData(0);
    ASSERT_EQ(rows.size(), 1u);
    const std::string expected = std::string(c.expected) == "now"     ? iso8601(now)
                                 : std::string(c.expected) == "visit" ? visit
                                                                      : c.expected;
    EXPECT_EQ(rows[0].recorded_at, expected);
    EXPECT_EQ(rows[0].tracking_mode, c.mode);
    // The key is removed when the visit was used, and also when it was empty (third case) even
    // though "now" was used; it stays whenever it was not used.
    EXPECT_EQ(SharedUtil::userDefaultValue()->contains(kVisitDate), c.visitRemains && c.visit.has_value());
  }
  platform::Clock::useSystem();
}

// fetchDeviceData returns at most 50 tag-0 rows from the given offset in insertion order, while
// getOfflineLocationCount counts rows of every tag.
TEST_F(MqttBufferTest, PagesOfFiftyInInsertionOrder) {
  auto buffer = makeBuffer();
  storeRows(*buffer, 120);
  // A row with another tag is counted but never replayed.
  ASSERT_TRUE(buffer->saveLocationData({fixAt(999, 0), "M", false, 0, std::nullopt, std::nullopt}, 7));
  EXPECT_EQ(buffer->getOfflineLocationCount(), 121);

  // Offset 100 leaves rows 100..119 (20 rows), offsets at or past 120 give nothing, and a negative
  // offset reads like 0.
  const std::vector<std::pair<std::int64_t, std::size_t>> pages{{0, 50},  {50, 50}, {100, 20},
                                                                {120, 0}, {500, 0}, {-5, 50}};
  for (const auto& [offset, size] : pages) {
    const auto rows = buffer->fetchDeviceData(offset);
    ASSERT_EQ(rows.size(), size) << "offset " << offset;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_DOUBLE_EQ(rows[i].latitude, static_cast<double>(std::max<std::int64_t>(offset, 0) + i));
    }
  }
}

// deleteBatchEntity removes the rows of the given page, not the first rows present, so rows stored
// after the page was fetched survive: 60 + 5 - 50 = 15, latitudes 50 through 1004.
TEST_F(MqttBufferTest, ReplayDeletesExactlyThePublishedPage) {
  auto buffer = makeBuffer();
  storeRows(*buffer, 60);
  const auto page = buffer->fetchDeviceData(0);
  ASSERT_EQ(page.size(), 50u);
  storeRows(*buffer, 5, 1000);  // arrive while the page is being published
  ASSERT_TRUE(buffer->deleteBatchEntity(page));
  EXPECT_EQ(buffer->getOfflineLocationCount(), 15);
  const auto rest = buffer->fetchDeviceData(0);
  ASSERT_EQ(rest.size(), 15u);
  EXPECT_DOUBLE_EQ(rest.front().latitude, 50);
  EXPECT_DOUBLE_EQ(rest.back().latitude, 1004);

  // Deleting the same page again (a stale copy) touches nothing, also not
  // rows stored after it.
  storeRows(*buffer, 3, 2000);
  // A stale page and an empty batch both succeed without deleting anything: 15 + 3 stays 18.
  ASSERT_TRUE(buffer->deleteBatchEntity(page));
  ASSERT_TRUE(buffer->deleteBatchEntity({}));
  EXPECT_EQ(buffer->getOfflineLocationCount(), 18);

  ASSERT_TRUE(buffer->deleteRecord(rest.front()));
  EXPECT_EQ(buffer->getOfflineLocationCount(), 17);
  ASSERT_TRUE(buffer->deleteAllRecords());
  EXPECT_EQ(buffer->getOfflineLocationCount(), 0);
}

// deleteLocationEntity deletes only when exactly one row carries the tag: tag 3 has two rows and
// tag 9 none, so only tag 5 goes (4 to 3).
TEST_F(MqttBufferTest, DeleteByTagNeedsExactlyOneRow) {
  auto buffer = makeBuffer();
  for (int tag : {3, 3, 5, 0}) {
    ASSERT_TRUE(buffer->saveLocationData({fixAt(tag, 0), "M", false, 0, std::nullopt, std::nullopt}, tag));
  }
  buffer->deleteLocationEntity(3);
  EXPECT_EQ(buffer->getOfflineLocationCount(), 4);
  buffer->deleteLocationEntity(9);
  EXPECT_EQ(buffer->getOfflineLocationCount(), 4);
  buffer->deleteLocationEntity(5);
  EXPECT_EQ(buffer->getOfflineLocationCount(), 3);
}

// Out-of-range 16-bit values clamp: speed 100000 becomes 32767 and -100000 becomes -32768, battery
// 40000 becomes 32767, while -1 fits and is kept.
TEST_F(MqttBufferTest, SixteenBitAttributesSaturate) {
  auto buffer = makeBuffer();
  device_.battery = 40000;
  ASSERT_TRUE(buffer->saveLocationData({fixAt(1, 0), "M", false, 100000}));
  device_.battery = -1;
  ASSERT_TRUE(buffer->saveLocationData({fixAt(2, 0), "M", false, -100000}));
  // A tag beyond 16 bits saturates too: it never turns into a replayable 0.
  ASSERT_TRUE(buffer->saveLocationData({fixAt(3, 0), "M", false, 0, std::nullopt, std::nullopt}, 65536));
  const auto rows = buffer->fetchDeviceData(0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].speed, 32767);
  EXPECT_EQ(rows[0].battery_remaining, 32767);
  EXPECT_EQ(rows[1].speed, -32768);
  EXPECT_EQ(rows[1].battery_remaining, -1);
  // The row tagged 65536 is counted but not fetched, and deleteLocationEntity(65536) finds it, so
  // the lookup clamps the tag the same way.
  EXPECT_EQ(buffer->getOfflineLocationCount(), 3);
  buffer->deleteLocationEntity(65536);
  EXPECT_EQ(buffer->getOfflineLocationCount(), 2);
}

TEST_F(MqttBufferTest, RowsSurviveReopeningTheStoreFile) {
  std::weak_ptr<platform::Database> handle;
  std::vector<MqttLocationData> before;
  {
    auto buffer = makeBuffer();
    storeRows(*buffer, 3);
    before = buffer->fetchDeviceData(0);
    handle = buffer->context();
  }
  // The weak pointer shows the connection closed with the manager, so the reopened manager reads
  // the file, not a live connection.
  ASSERT_TRUE(handle.expired()) << "the file's connection is closed once nobody holds it";
  auto reopened = makeBuffer();
  EXPECT_EQ(reopened->getOfflineLocationCount(), 3);
  const auto after = reopened->fetchDeviceData(0);
  ASSERT_EQ(after.size(), 3u);
  // Object ids, location ids and every attribute match the rows read before closing.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(after[i].objectID, before[i].objectID);
    EXPECT_EQ(after[i].location_id, before[i].location_id);
    EXPECT_EQ(after[i].dictionary(), before[i].dictionary());
  }
}

TEST_F(MqttBufferTest, StoreThatCannotOpenDropsWritesWithALineAndRecovers) {
  std::filesystem::create_directories(documentsStore());  // a directory where the file belongs
  platform::Console::Capture capture;
  auto buffer = makeBuffer();
  // rfind(prefix, 0) == 0 tests that the first line starts with the prefix.
  ASSERT_FALSE(capture.lines().empty());
  EXPECT_EQ(capture.lines()[0].rfind("Unresolved error Failed to initialize the application's saved data", 0), 0u)
      << capture.lines()[0];

  EXPECT_FALSE(buffer->saveLocationData({fixAt(1, 1), "M", false, 0, "lost-id"}));
  bool logged = false;
  // A lost position has no handler to go to: the line is at Error level.
  for (const auto& line : capture.lines(platform::Console::Level::Error)) {
    logged |= line.find("position lost-id not buffered") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  // Reads report an empty buffer and a batch delete reports failure instead of throwing.
  EXPECT_EQ(buffer->getOfflineLocationCount(), 0);
  EXPECT_TRUE(buffer->fetchDeviceData(0).empty());
  EXPECT_FALSE(buffer->deleteBatchEntity({MqttLocationData{}}));

  // The next use after the obstacle is gone opens the store.
  std::filesystem::remove(documentsStore());
  // The manager tries to open the store again on use, so the save succeeds once the directory is
  // gone.
  EXPECT_TRUE(buffer->saveLocationData({fixAt(1, 1), "M", false, 0}));
  EXPECT_EQ(buffer->getOfflineLocationCount(), 1);
}

// A NaN altitude and an infinite course are stored as 0, and the row with its latitude is still
// saved.
TEST_F(MqttBufferTest, UnknownReadingsDoNotCostThePosition) {
  auto buffer = makeBuffer();
  auto fix = fixAt(1, 2);
  fix.altitude = std::nan("");  // e.g. a fix without height
  fix.course = std::numeric_limits<double>::infinity();
  ASSERT_TRUE(buffer->saveLocationData({fix, "M", false, 0}));
  const auto rows = buffer->fetchDeviceData(0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_DOUBLE_EQ(rows[0].latitude, 1.0);
  EXPECT_EQ(rows[0].altitude, 0.0);
  EXPECT_EQ(rows[0].course, 0.0);
}

TEST_F(MqttBufferTest, VisitTimeIsKeptWhenThePositionCannotBeStored) {
  const std::string visit = "2023-05-06T07:08:09.000Z";
  SharedUtil::setDefaultString(visit, kVisitDate);
  std::filesystem::create_directories(documentsStore());  // the store cannot open
  platform::Console::Capture capture;
  auto buffer = makeBuffer();
  // The failed save leaves the visit time in place; it is used and removed only by the later save
  // that succeeds.
  EXPECT_FALSE(buffer->saveLocationData({fixAt(1, 1), "S", false, 0}));
  EXPECT_EQ(SharedUtil::getDefaultString(kVisitDate), visit);

  std::filesystem::remove(documentsStore());
  ASSERT_TRUE(buffer->saveLocationData({fixAt(1, 1), "S", false, 0}));
  EXPECT_EQ(buffer->fetchDeviceData(0).at(0).recorded_at, visit);
  EXPECT_FALSE(SharedUtil::userDefaultValue()->contains(kVisitDate));
}

// A store that refuses writes - inserts refused as on a full disk, or a file
// that cannot even be opened - costs the kit's roads into the buffer no
// position within the bound: they are held in their order, past the bound the
// oldest go (said once), and once the store takes writes the held ones go in,
// in order, with nothing stored ahead of them meanwhile.
TEST_F(MqttBufferTest, RefusedPositionsAreHeldWithinTheBoundAndStoredInOrder) {
  // Twice the number of positions than listed: kLimit + kOver are refused, so exactly kOver oldest
  // must be dropped.
  constexpr std::size_t kLimit = MQTTDataStorageManager::kHeldLimit;
  constexpr std::size_t kOver = 5;
  const std::string store = documentsStore();
  struct Obstacle {
    const char* name;
    std::function<void(MQTTDataStorageManager&)> put, clear;
  };
  const Obstacle obstacles[] = {
      {"inserts refused", [](MQTTDataStorageManager& buffer) { refuseInserts(buffer); },
       [](MQTTDataStorageManager& buffer) { refuseInserts(buffer, false); }},
      {"store cannot be opened",
       [store](MQTTDataStorageManager&) {
         // Removes the store and its WAL and shared-memory files, then puts a directory at the
         // store path.
         for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(store + suffix);
         std::filesystem::create_directories(store);
       },
       [store](MQTTDataStorageManager&) { std::filesystem::remove_all(store); }},
  };
  const auto id = [](std::size_t i) { return "held-" + std::to_string(i); };
  for (const auto& obstacle : obstacles) {
    SCOPED_TRACE(obstacle.name);
    auto buffer = makeBuffer();
    ASSERT_TRUE(buffer->deleteAllRecords());
    ASSERT_NO_FATAL_FAILURE(obstacle.put(*buffer));
    platform::Console::Capture console;
    // Even indices take the buffered road, odd ones a failed live publish through saveLocationRow;
    // both land in the same held queue in index order.
    for (std::size_t i = 0; i < kLimit + kOver; ++i) {
      const TrackedPosition position{fixAt(1, static_cast<double>(i) * 1e-5), "M", false, 0, id(i)};
      // The buffered road and failed live publishes, interleaved.
      if (i % 2 == 0) {
        buffer->keepLocationData(position);
      } else {
        EXPECT_FALSE(buffer->saveLocationRow(*buffer->locationRow(position)));
      }
    }
    // The queue is capped at kLimit, and takeNewRefusal reports the start of the episode once.
    EXPECT_EQ(buffer->heldCount(), kLimit);
    EXPECT_TRUE(buffer->takeNewRefusal());
    EXPECT_FALSE(buffer->takeNewRefusal());  // once per episode
    // A direct save does not overtake them.
    EXPECT_FALSE(buffer->saveLocationData({fixAt(2, 0), "M", false, 0, "direct"}));
    // A connection counts the buffer several times over.
    for (int i = 0; i < 3; ++i) buffer->getOfflineLocationCount();
    // Each insert line starts with the store path and the failure text; an insert line is expected
    // only at the episode start and for the direct save, and "Failed to initialize" never appears.
    std::size_t insertLines = 0, boundLines = 0, countLines = 0;
    for (const auto& line : console.lines(platform::Console::Level::Error)) {
      insertLines += line.rfind("Unresolved error insert into the offline buffer " + store + " failed: ", 0) == 0;
      boundLines += line.find("the oldest held is dropped") != std::string::npos;
      if (line.find("buffered positions not counted") != std::string::npos) {
        ++countLines;
      } else {
        EXPECT_EQ(line.find("Failed to initialize"), std::string::npos) << line;
      }
    }
    // One when the episode starts, one for the direct save: not one per position.
    EXPECT_EQ(insertLines, 2u);
    EXPECT_EQ(boundLines, 1u);
    // Counting fails only where the store cannot be opened, and is said once.
    EXPECT_EQ(countLines, std::string(obstacle.name) == "store cannot be opened" ? 1u : 0u);

    // storeHeldPositions writes the held queue once the store takes writes, emptying it and
    // closing the episode with one line that counts all refused positions and the dropped ones.
    ASSERT_NO_FATAL_FAILURE(obstacle.clear(*buffer));
    EXPECT_TRUE(buffer->storeHeldPositions());
    EXPECT_EQ(buffer->heldCount(), 0u);
    EXPECT_FALSE(buffer->takeNewRefusal());
    std::size_t endLines = 0;
    for (const auto& line : console.lines()) {
      endLines += line.find("takes writes again after refusing " + std::to_string(kLimit + kOver) + " positions") !=
                      std::string::npos &&
                  line.find("(" + std::to_string(kOver) + " older ones were dropped)") != std::string::npos;
    }
    EXPECT_EQ(endLines, 1u);
    const auto storedIds = [&] {
      std::vector<std::string> ids;
      // Pages by kPageSize until an empty page; nothing deletes during the walk, so offsets stay
      // valid.
      for (std::int64_t offset = 0;; offset += MQTTDataStorageManager::kPageSize) {
        const auto page = buffer->fetchDeviceData(offset);
        if (page.empty()) return ids;
        for (const auto& row : page) ids.push_back(row.location_id.value_or(""));
      }
    };
    // Only held-kOver through the last index are stored, in order; the direct save is neither
    // stored nor held.
    std::vector<std::string> expected;
    for (std::size_t i = kOver; i < kLimit + kOver; ++i) expected.push_back(id(i));
    EXPECT_EQ(storedIds(), expected);

    // The next refusal is a new episode; the logout's reset drops what it holds.
    ASSERT_NO_FATAL_FAILURE(obstacle.put(*buffer));
    buffer->keepLocationData({fixAt(3, 0), "M", false, 0, "next"});
    EXPECT_TRUE(buffer->takeNewRefusal());
    // discardHeld empties the queue, so "next" is never stored after the obstacle is cleared.
    buffer->discardHeld();
    ASSERT_NO_FATAL_FAILURE(obstacle.clear(*buffer));
    EXPECT_TRUE(buffer->storeHeldPositions());
    const auto after = storedIds();
    EXPECT_EQ(std::count(after.begin(), after.end(), "next"), 0);
  }
}

// A held position acknowledged after all (its live message was late) while
// it is in the held page out: the broker has it, so it is not held again
// when that page is not acknowledged, nor sent once more.
TEST_F(MqttBufferTest, APositionAcknowledgedAfterAllWhileItsHeldPageIsOutIsNotHeldAgain) {
  auto buffer = makeBuffer();
  ASSERT_NO_FATAL_FAILURE(refuseInserts(*buffer));
  // With inserts refused, all three positions are held in order.
  for (const char* id : {"late", "next", "last"}) buffer->keepLocationData({fixAt(1, 0), "M", false, 0, id});
  // The first two ("late", "next") are taken out as a page and are no longer in the queue.
  ASSERT_EQ(buffer->takeHeldPage(2).rows.size(), 2u);
  // Acknowledging "late" by location id succeeds while its page is out.
  EXPECT_TRUE(buffer->deleteLocationId("late"));
  // Sending the page with nothing acknowledged puts its rows back ahead of "last", except "late",
  // which the broker already has.
  buffer->heldPageSent({});
  std::vector<std::string> held;
  for (const auto& row : buffer->takeHeldPage(MQTTDataStorageManager::kPageSize).rows) {
    held.push_back(row.location_id.value_or(""));
  }
  EXPECT_EQ(held, (std::vector<std::string>{"next", "last"}));
}

// A writer thread and a replay thread share the buffer; each row must be replayed exactly once and
// none left behind.
TEST_F(MqttBufferTest, SinkAndReplayOnDifferentThreadsLoseNothing) {
  auto buffer = makeBuffer();
  constexpr int kRows = 150;
  std::atomic<bool> writing{true};
  std::thread sink([&] {
    for (int i = 0; i < kRows; ++i) EXPECT_TRUE(buffer->saveLocationData({fixAt(i, 0), "M", false, 0}));
    writing = false;
  });
  std::multiset<std::string> replayed;
  std::thread replay([&] {
    while (true) {
      // Read before fetching: if writing had already ended, every save is complete, so an empty
      // page then means the buffer is truly empty.
      const bool last = !writing;
      const auto page = buffer->fetchDeviceData(0);
      // Only this thread touches replayed until the join, and the multiset keeps duplicates so a
      // row replayed twice is caught.
      for (const auto& row : page) replayed.insert(*row.location_id);
      EXPECT_TRUE(buffer->deleteBatchEntity(page));
      if (last && page.empty()) break;
      if (page.empty()) std::this_thread::yield();
    }
  });
  sink.join();
  replay.join();
  EXPECT_EQ(replayed.size(), static_cast<std::size_t>(kRows));
  EXPECT_EQ(std::set<std::string>(replayed.begin(), replayed.end()).size(), static_cast<std::size_t>(kRows))
      << "no row replayed twice";
  EXPECT_EQ(buffer->getOfflineLocationCount(), 0);
}

// Device readings that run a step of the test while the position is being
// stored: after its stored switches were read, before its row goes in.
class MidwayDevice : public test::FixedDevice {
 public:
  // The hook runs before the battery reading is returned, that is, during a save after the
  // switches were read and before the row is inserted.
  BatteryReading batteryReading() override {
    if (midway) midway();
    return FixedDevice::batteryReading();
  }
  std::function<void()> midway;
};

class MqttBufferVisitTimeTest : public test::SettingsTest {
 protected:
  // This fixture's own device carries the hook; the test builds the stack and manager itself with
  // it.
  MidwayDevice device_;
};

// A stationary position takes the stored visit time; a newer visit time
// stored while that position is on its way into the buffer is the next
// position's, and stays.  Without one, the used visit time goes once stored.
TEST_F(MqttBufferVisitTimeTest, VisitTimeStoredMeanwhileIsKeptForTheNextPosition) {
  const std::string first = "2023-05-06T07:08:09.000Z";
  const std::string newer = "2023-05-06T08:00:00.000Z";
  PelkCoreDataStack stack;
  MQTTDataStorageManager buffer(stack.managedObjectContext(), &device_);
  SharedUtil::setDefaultString(first, kVisitDate);
  device_.midway = [&] { SharedUtil::setDefaultString(newer, kVisitDate); };
  // The first save uses the first visit time while the hook stores a newer one midway; removal
  // afterwards leaves the newer value in place.
  ASSERT_TRUE(buffer.saveLocationData({test::fixAt(1, 1), "S", false, 0}));
  device_.midway = nullptr;
  EXPECT_EQ(SharedUtil::getDefaultString(kVisitDate), newer);
  // The second save uses the newer visit time and, with nothing stored meanwhile, removes the key.
  ASSERT_TRUE(buffer.saveLocationData({test::fixAt(1, 1), "S", false, 0}));
  EXPECT_FALSE(SharedUtil::userDefaultValue()->contains(kVisitDate));
  const auto rows = buffer.fetchDeviceData(0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].recorded_at, first);
  EXPECT_EQ(rows[1].recorded_at, newer);
}

}  // namespace
}  // namespace pelk
