#include "storage/MQTTDataStorageManager.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

#include <SQLiteCpp/SQLiteCpp.h>

#include "device/AppUtili.h"
#include "device/DeviceInfo.h"
#include "foundation/AppDefaults.h"
#include "foundation/DateExtensions.h"
#include "foundation/SharedUtil.h"
#include "foundation/TokenManager.h"
#include "platform/ExitWork.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "platform/ProcessOwner.h"
#include "storage/EntityMapping.h"
#include "storage/PelkCoreDataStack.h"

namespace pelk {
namespace {

// A stored visit time stamps one stationary position only.  It is removed once
// that position is stored (and only if no newer visit replaced it meanwhile),
// so a position that could not be stored does not use it up.
void releaseVisitDate(const std::string& used) {
  auto suite = SharedUtil::userDefaultValue();
  // Most stationary positions find no visit time stored: then nothing is
  // written, not even an empty transaction.
  if (!suite->contains(kVisitDate)) return;
  suite->transaction([&] {
    if (SharedUtil::getDefaultString(kVisitDate) == used) SharedUtil::removeKey(kVisitDate);
  });
}

// The buffers alive in the process, for the exit's word on positions still
// held.  Lock order: with the registries of settings suites and database
// files, before a buffer's held positions (platform/LockOrder.h).
struct Buffers {
  platform::Mutex mutex;
  std::vector<MQTTDataStorageManager*> alive PELK_GUARDED_BY(mutex);
};

Buffers& buffers() {
  static auto* all = new Buffers();
  return *all;
}

}  // namespace

MQTTDataStorageManager& MQTTDataStorageManager::shared() {
  static auto* instance = [] {
    PelkCoreDataStack stack;
    return new MQTTDataStorageManager(stack.managedObjectContext());
  }();
  return *instance;
}

MQTTDataStorageManager::MQTTDataStorageManager(std::shared_ptr<platform::Database> context, DeviceInfo* device)
    : context_(std::move(context)), device_(device) {
  auto& all = buffers();
  platform::LockGuard lock(all.mutex);
  all.alive.push_back(this);
}

MQTTDataStorageManager::~MQTTDataStorageManager() {
  auto& all = buffers();
  platform::LockGuard lock(all.mutex);
  all.alive.erase(std::remove(all.alive.begin(), all.alive.end(), this), all.alive.end());
}

void MQTTDataStorageManager::watchAtExit() {
  // Named at the first held position; the step was registered at start-up,
  // so no exit handler is registered now, on a kit thread (a child forked
  // meanwhile would hang in exit()).  It runs before the others: the store,
  // the settings and the console are still there.
  platform::ExitWork::at(platform::ExitWork::Step::heldPositions, &sayHeldAtExit);
}

void MQTTDataStorageManager::sayHeldAtExit() {
  // A forked child's memory holds the parent's positions, not its own.
  if (platform::ProcessOwner::isForkedChild()) return;
  auto& all = buffers();
  platform::LockGuard lock(all.mutex);
  for (auto* buffer : all.alive) buffer->settleAtExit();
}

bool MQTTDataStorageManager::lockHeldWithin(std::chrono::milliseconds patience) {
  // Another thread may be inside a write of this buffer while the process
  // exits: it is waited for a moment, not for ever.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!heldMutex_.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void MQTTDataStorageManager::settleAtExit() {
  if (!lockHeldWithin(std::chrono::seconds(1))) {
    platform::Console::print("pelk: at exit the positions held for the offline buffer " + context_->path() +
                                 " could not be looked at; any still held are lost",
                             platform::Console::Level::Error);
    return;
  }
  // The store may take them by now, a page still waiting for the broker's
  // acknowledgement in its place (it may then arrive twice, never not at all).
  returnSending({});
  if (!held_.empty() && writeHeld()) endRefusals();
  const std::size_t lost = held_.size() + sending_.size();
  heldMutex_.unlock();
  if (lost == 0) return;
  platform::Console::print(
      "pelk: " + std::to_string(lost) + " position" + (lost == 1 ? "" : "s") + " the offline buffer " +
          context_->path() +
          " refused are lost at exit: they were held in memory, neither stored nor acknowledged by the broker",
      platform::Console::Level::Error);
}

DeviceInfo& MQTTDataStorageManager::device() const { return device_ ? *device_ : DeviceInfo::sharedInstance(); }

std::optional<MqttLocationData> MQTTDataStorageManager::makeRow(const TrackedPosition& position, std::int64_t mqttId,
                                                                bool consultVisit, std::optional<std::string>* visit,
                                                                std::optional<DeviceInfo::BatteryReading> battery) {
  const auto& location = position.fix;
  const auto& activity = position.activity;
  const bool manual = position.manual;
  const auto& recordedAt = position.recordedAt;
  // A fix without a position (gpsd reports NaN then) is not a place at (0, 0).
  if (!storage::hasFiniteCoordinate(location)) {
    platform::Console::print("pelk: position without finite coordinates not buffered");
    return std::nullopt;
  }
  // Every reading is taken before the store is locked: readings may reach
  // other subsystems.
  auto& info = device();
  MqttLocationData row;
  // The stored switches and ids, read together: one look at the settings file
  // answers them all, from one snapshot.  Nothing but settings reads in here:
  // the suite stays locked while they run.
  SharedUtil::userDefaultValue()->readTogether([&] {
    row.app_id = TokenManager::getAppId();
    row.user_id = TokenManager::getUserId();
    row.location_events = TokenManager::getLocationEvent();
    row.trips_events = TokenManager::getTripEvents();
    row.nearby_events = TokenManager::getNearEvents();
    row.geofence_events = TokenManager::getGeofenceEvents();
    row.location_listener = TokenManager::getLocationListener();
    row.event_listener = TokenManager::getEventListener();
    row.tracking_mode = manual ? std::string(kManual) : AppUtilis::getTrackingOptionValue();
    if (consultVisit && (!recordedAt || recordedAt->empty()) && activity == kStationary && !manual) {
      *visit = SharedUtil::getDefaultString(kVisitDate);
    }
  });
  row.activity = activity;
  row.altitude = location.altitude;
  row.app_context = info.appState();
  if (!battery) battery = info.batteryReading();  // one look at the power supplies
  row.battery_remaining = saturatingInt16(battery->percent);
  row.battery_saver = info.isLowPowerEnabled();
  row.battery_status = battery->state;
  row.course = location.course;
  row.device_manufacturer = info.deviceBrand();
  row.device_model = info.deviceModel();
  row.gps_status = info.locationState();
  row.horizontal_accuracy = location.horizontalAccuracy;
  row.latitude = location.coordinate.latitude;
  row.location_permission = info.isLocationServicesEnabled();
  row.longitude = location.coordinate.longitude;
  row.network_status = info.networkStatus();
  row.os_version = info.osVersion();
  const auto& locationId = position.locationId;
  row.location_id = (locationId && !locationId->empty()) ? *locationId : AppUtilis::getLocationId();
  if (recordedAt && !recordedAt->empty()) {
    row.recorded_at = *recordedAt;
  } else if (visit && *visit && !(*visit)->empty()) {
    row.recorded_at = **visit;
  } else {
    row.recorded_at = iso8601(platform::Clock::now());
  }
  row.speed = saturatingInt16(position.speed);
  row.tz_offset = info.timeOffSet();
  row.vertical_accuracy = location.verticalAccuracy;
  row.mqttLocation_time = platform::Clock::now();
  row.mqtt_id = saturatingInt16(mqttId);
  return row;
}

platform::Database::Outcome MQTTDataStorageManager::insertRows(const std::deque<HeldRow>& rows, std::size_t count) {
  return context_->write([&](SQLite::Database&) {
    auto q = context_->statement(storage::insertSql<MqttLocationData>());
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) q->reset();
      storage::bindColumns(*q, rows[i].row);
      q->exec();
    }
  });
}

platform::Database::Outcome MQTTDataStorageManager::insertRow(const MqttLocationData& row) {
  return context_->write([&](SQLite::Database&) {
    auto q = context_->statement(storage::insertSql<MqttLocationData>());
    storage::bindColumns(*q, row);
    q->exec();
  });
}

platform::Database::Outcome MQTTDataStorageManager::writeHeld() {
  platform::Database::Outcome outcome;
  outcome.ok = true;
  // A page per transaction: a store with little room takes what it can, in
  // order, and the rest waits.
  while (!held_.empty()) {
    const std::size_t count = std::min(held_.size(), static_cast<std::size_t>(kPageSize));
    outcome = insertRows(held_, count);
    if (!outcome) break;
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(count));
  }
  return outcome;
}

void MQTTDataStorageManager::endRefusals() {
  if (!refusing_) return;
  std::string line = "pelk: the offline buffer " + context_->path() + " takes writes again after refusing " +
                     std::to_string(refused_) + " position" + (refused_ == 1 ? "" : "s") +
                     "; those still held are stored";
  if (dropped_ > 0) line += " (" + std::to_string(dropped_) + " older ones were dropped)";
  platform::Console::print(line);
  refusing_ = false;
  refusalUntold_ = false;
  refused_ = 0;
  dropped_ = 0;
}

void MQTTDataStorageManager::holdRow(const MqttLocationData& row) {
  if (held_.size() + sending_.size() >= kHeldLimit && !held_.empty()) {
    held_.pop_front();
    if (dropped_++ == 0) {
      platform::Console::print("pelk: " + std::to_string(kHeldLimit) +
                                   " positions are held for the offline buffer; from now on the oldest held is "
                                   "dropped for each new one until the buffer takes writes again",
                               platform::Console::Level::Error);
    }
  }
  held_.push_back({row, ++heldNumber_});
}

bool MQTTDataStorageManager::storeRow(const MqttLocationData& row, bool hold) {
  {
    platform::LockGuard lock(heldMutex_);
    if (!sending_.empty()) {
      // Held positions are on their way to the broker: nothing goes into the
      // store ahead of them, this row waits behind them.
      if (!hold) {
        platform::Console::print(
            "pelk: position " + row.location_id.value_or("") + " not buffered: positions held before it are being sent",
            platform::Console::Level::Error);
        return false;
      }
      holdRow(row);
      return false;
    }
    auto outcome = writeHeld();
    if (outcome) outcome = insertRow(row);
    if (outcome) {
      endRefusals();
      return true;
    }
    // The insert is what failed, with SQLite's reason, also when the store
    // could not be opened for it.
    const std::string failed = "Unresolved error insert into the offline buffer " + context_->path() +
                               " failed: " + outcome.error + "; position " + row.location_id.value_or("");
    if (!hold) {
      platform::Console::print(failed + " not buffered", platform::Console::Level::Error);
      return false;
    }
    holdRow(row);
    ++refused_;
    // Said when the episode starts, not for each position (one a second):
    // its end says how many were refused.
    if (!refusing_) {
      refusing_ = refusalUntold_ = true;
      platform::Console::print(failed +
                                   " held in memory; the positions it refuses are held until it takes writes "
                                   "again, said then with their count",
                               platform::Console::Level::Error);
    }
  }
  watchAtExit();
  return false;
}

bool MQTTDataStorageManager::storeHeldPositions() {
  platform::LockGuard lock(heldMutex_);
  if (!sending_.empty()) return false;
  if (held_.empty()) return true;
  if (!writeHeld()) return false;
  endRefusals();
  return true;
}

std::size_t MQTTDataStorageManager::heldCount() {
  platform::LockGuard lock(heldMutex_);
  return held_.size() + sending_.size();
}

MQTTDataStorageManager::HeldPage MQTTDataStorageManager::takeHeldPage(std::size_t maxRows, std::int64_t after) {
  platform::LockGuard lock(heldMutex_);
  if (!sending_.empty()) return {};
  const auto first = std::upper_bound(held_.begin(), held_.end(), after,
                                      [](std::int64_t number, const HeldRow& held) { return number < held.number; });
  const auto last = first + static_cast<std::ptrdiff_t>(
                                std::min(maxRows, static_cast<std::size_t>(std::distance(first, held_.end()))));
  HeldPage page;
  page.rows.reserve(static_cast<std::size_t>(last - first));
  page.numbers.reserve(page.rows.capacity());
  for (auto it = first; it != last; ++it) {
    page.rows.push_back(it->row);
    page.numbers.push_back(it->number);
  }
  sending_.assign(std::make_move_iterator(first), std::make_move_iterator(last));
  held_.erase(first, last);
  return page;
}

void MQTTDataStorageManager::returnSending(const std::vector<std::size_t>& gone) {
  if (sending_.empty()) return;
  std::vector<bool> leaves(sending_.size(), false);
  for (auto i : gone) {
    if (i < leaves.size()) leaves[i] = true;
  }
  // Positions held meanwhile are behind the page, those passed over before it
  // ahead of it: the numbers say where it was.
  auto at = std::lower_bound(held_.begin(), held_.end(), sending_.front().number,
                             [](const HeldRow& held, std::int64_t number) { return held.number < number; });
  for (std::size_t i = 0; i < sending_.size(); ++i) {
    if (!leaves[i] && !sending_[i].acknowledged) at = std::next(held_.insert(at, std::move(sending_[i])));
  }
  sending_.clear();
}

void MQTTDataStorageManager::heldPageSent(const std::vector<std::size_t>& gone) {
  platform::LockGuard lock(heldMutex_);
  returnSending(gone);
}

bool MQTTDataStorageManager::takeNewRefusal() {
  platform::LockGuard lock(heldMutex_);
  return std::exchange(refusalUntold_, false);
}

void MQTTDataStorageManager::discardHeld() {
  platform::LockGuard lock(heldMutex_);
  held_.clear();
  sending_.clear();
  refusing_ = refusalUntold_ = false;
  refused_ = 0;
  dropped_ = 0;
}

bool MQTTDataStorageManager::saveLocationData(const TrackedPosition& position, std::int64_t mqttId) {
  std::optional<std::string> visit;  // the stored visit time, when this position consulted it
  const auto row = makeRow(position, mqttId, true, &visit);
  if (!row) return false;
  const bool stored = storeRow(*row, false);
  if (stored && visit) releaseVisitDate(*visit);
  return stored;
}

void MQTTDataStorageManager::keepLocationData(const TrackedPosition& position) {
  std::optional<std::string> visit;  // the stored visit time, when this position consulted it
  const auto row = makeRow(position, 0, true, &visit);
  if (!row) return;
  storeRow(*row, true);
  // Stored or held, the position carries the visit time: it is used up.
  if (visit) releaseVisitDate(*visit);
}

std::optional<MqttLocationData> MQTTDataStorageManager::locationRow(const TrackedPosition& position,
                                                                    std::optional<DeviceInfo::BatteryReading> battery) {
  return makeRow(position, 0, false, nullptr, std::move(battery));
}

bool MQTTDataStorageManager::saveLocationRow(MqttLocationData row) {
  row.objectID = 0;
  row.mqttLocation_time = platform::Clock::now();
  return storeRow(row, true);
}

std::int64_t MQTTDataStorageManager::getOfflineLocationCount() {
  std::int64_t count = 0;
  static const auto* sql = new std::string(std::string("SELECT count(*) FROM ") + MqttLocationData::entityName);
  const auto outcome = context_->read([&](SQLite::Database&) {
    auto q = context_->statement(*sql);
    if (q->executeStep()) count = q->getColumn(0).getInt64();
  });
  if (!outcome) {
    if (!countFailing_.exchange(true)) storage::logStoreFailure(*context_, outcome, "buffered positions not counted");
    return 0;
  }
  countFailing_.store(false);
  return count;
}

std::vector<MqttLocationData> MQTTDataStorageManager::fetchDeviceData(std::int64_t offset) {
  std::vector<MqttLocationData> rows;
  static const auto* sql = new std::string(storage::selectSql<MqttLocationData>() + " WHERE mqtt_id = 0 ORDER BY " +
                                           storage::kPrimaryKey + " LIMIT ? OFFSET ?");
  rows.reserve(kPageSize);
  const auto outcome = context_->read([&](SQLite::Database&) {
    auto q = context_->statement(*sql);
    q->bind(1, kPageSize);
    q->bind(2, static_cast<std::int64_t>(offset < 0 ? 0 : offset));
    while (q->executeStep()) rows.push_back(storage::readRow<MqttLocationData>(*q));
  });
  if (!outcome) {
    storage::logStoreFailure(*context_, outcome, "buffered positions not read");
    return {};
  }
  return rows;
}

bool MQTTDataStorageManager::deleteAllRecords() {
  const auto outcome = context_->write(
      [](SQLite::Database& db) { db.exec(std::string("DELETE FROM ") + MqttLocationData::entityName); });
  if (!outcome) storage::logStoreFailure(*context_, outcome, "buffered positions not deleted");
  return outcome.ok;
}

bool MQTTDataStorageManager::deleteRecord(const MqttLocationData& mqttrecord) {
  return deleteBatchEntity({mqttrecord});
}

bool MQTTDataStorageManager::deleteBatchEntity(const std::vector<MqttLocationData>& locations) {
  if (locations.empty()) return true;
  const auto outcome = context_->write([&](SQLite::Database&) {
    auto q = context_->statement(storage::deleteByKeySql<MqttLocationData>());
    for (const auto& row : locations) {
      q->bind(1, static_cast<std::int64_t>(row.objectID));
      q->exec();
      q->reset();
    }
  });
  if (!outcome) storage::logStoreFailure(*context_, outcome, "replayed positions not deleted");
  return outcome.ok;
}

bool MQTTDataStorageManager::deleteLocationId(const std::string& locationId) {
  {
    platform::LockGuard lock(heldMutex_);
    std::erase_if(held_, [&](const HeldRow& held) { return held.row.location_id == locationId; });
    // One in the page out may be on its way already; it is not held again,
    // or a page that fails would send it once more later.
    for (auto& out : sending_) out.acknowledged = out.acknowledged || out.row.location_id == locationId;
  }
  const auto outcome = context_->write([&](SQLite::Database& db) {
    SQLite::Statement q(db, std::string("DELETE FROM ") + MqttLocationData::entityName + " WHERE location_id = ?");
    q.bind(1, locationId);
    q.exec();
  });
  if (!outcome) storage::logStoreFailure(*context_, outcome, "acknowledged position not deleted");
  return outcome.ok;
}

bool MQTTDataStorageManager::deleteLocationEntity(std::int64_t tag) {
  const auto outcome = context_->write([&](SQLite::Database& db) {
    SQLite::Statement find(db, std::string("SELECT ") + storage::kPrimaryKey + " FROM " + MqttLocationData::entityName +
                                   " WHERE mqtt_id = ? LIMIT 2");
    // Tags are stored saturated to 16 bits; look them up the same way.
    find.bind(1, static_cast<int>(saturatingInt16(tag)));
    std::vector<std::int64_t> keys;
    while (find.executeStep()) keys.push_back(find.getColumn(0).getInt64());
    if (keys.size() != 1) return;
    SQLite::Statement del(
        db, std::string("DELETE FROM ") + MqttLocationData::entityName + " WHERE " + storage::kPrimaryKey + " = ?");
    del.bind(1, keys.front());
    del.exec();
  });
  if (!outcome) {
    storage::logStoreFailure(*context_, outcome, "position with tag " + std::to_string(tag) + " not deleted");
  }
  return outcome.ok;
}

}  // namespace pelk
