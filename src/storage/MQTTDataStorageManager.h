#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/DeviceInfo.h"
#include "models/TrackedPosition.h"
#include "platform/Database.h"
#include "platform/ThreadSafety.h"
#include "storage/LocalEntities.h"

namespace pelk {

// The buffer of positions that could not go out as live MQTT messages, kept in
// "PelkModel.sqlite" until the replay publishes them in pages and deletes each
// page that went out.  Every operation is one transaction on the store; it is
// safe from any thread.  A store that cannot be opened answers empty reads,
// and each dropped write leaves a console line.
//
// The kit's own roads into the buffer (keepLocationData, saveLocationRow) do
// not drop a position the store refuses (a full disk, a store that cannot be
// opened): it is held in memory and written, behind the ones held before it,
// by the next of those roads or storeHeldPositions() that the store takes.
// The replay then sends it from the store in its order, as any other row;
// while the store still refuses, the replay sends the held ones from memory
// (takeHeldPage).  The console hears of an episode of refusals twice: at its
// first refused position and, with the count, when the store takes writes
// again; an exit that leaves positions held says how many are lost.
class MQTTDataStorageManager {
 public:
  // Rows per replay page.
  static constexpr int kPageSize = 50;
  // At most this many refused positions are held in memory (about 1 KB each,
  // so about 1 MB; at one position a second, a quarter of an hour of track).
  // Past it the oldest held one is dropped for each new one, counted, and
  // said once per episode: the loss is one stretch either way, and dropping
  // the oldest keeps the newest - where the device is now, joined up with the
  // track that follows once the store takes writes again.
  static constexpr std::size_t kHeldLimit = 1000;

  // The process-wide buffer over the documents directory's store.
  static MQTTDataStorageManager& shared();

  // `device` gives the readings stored with each position; the kit's
  // DeviceInfo when none is given.
  explicit MQTTDataStorageManager(std::shared_ptr<platform::Database> context, DeviceInfo* device = nullptr);
  virtual ~MQTTDataStorageManager();
  MQTTDataStorageManager(const MQTTDataStorageManager&) = delete;
  MQTTDataStorageManager& operator=(const MQTTDataStorageManager&) = delete;

  const std::shared_ptr<platform::Database>& context() const { return context_; }

  // Stores one position with the device readings and stored switches of this
  // moment.  An absent or empty location id gets a new one; an absent or empty
  // recorded time becomes now (a stationary, non-manual position takes a
  // stored visit time instead, once).  Speed and tag saturate at 16 bits.
  // False (and a console line) when the row could not be stored.
  // Positions held in memory (see keepLocationData) go first, and while they
  // cannot be written this position is refused too; a refused one is not held.
  virtual bool saveLocationData(const TrackedPosition& position, std::int64_t mqttId = 0);
  // The location sink's road: stores the position as saveLocationData does
  // (tag 0), behind every position still held; one the store refuses is held
  // in memory instead (see kHeldLimit) and its visit time counts as used.
  void keepLocationData(const TrackedPosition& position);
  // The row that would keep this position, with the device readings and
  // stored switches and ids of this moment, not stored.  An absent or empty
  // location id gets a new one; an absent or empty recorded time becomes now
  // (a stored visit time is not consulted).  Nothing for a position without
  // finite coordinates.  `battery`: the battery as already read for this
  // position (its message's reading); read afresh when not given.
  std::optional<MqttLocationData> locationRow(const TrackedPosition& position,
                                              std::optional<DeviceInfo::BatteryReading> battery = std::nullopt);
  // Stores a row made earlier by locationRow(), as it was made (its time of
  // storing is now), behind every position still held; one the store refuses
  // is held as keepLocationData holds positions.  False (and a console line)
  // when it could not be stored now.
  virtual bool saveLocationRow(MqttLocationData row);
  // Writes the held positions into the store in their order, as far as it
  // takes them; true when none is left held.
  bool storeHeldPositions();
  // How many refused positions wait in memory (a page out included).
  std::size_t heldCount();
  // A page of held positions and the number of each: every position held
  // gets the next number, so that they rise in the order the positions were
  // taken and name a position for as long as it is held.
  struct HeldPage {
    std::vector<MqttLocationData> rows;
    std::vector<std::int64_t> numbers;
  };
  // The oldest held positions numbered after `after`, at most `maxRows`, for
  // the replay to send from memory while the store refuses them (every
  // stored row is older).  Until heldPageSent() answers, every other held
  // position waits in memory too, so that none reaches the store ahead of
  // them.  Empty when none is held there or a page is already out.
  HeldPage takeHeldPage(std::size_t maxRows, std::int64_t after = 0);
  // Ends the page taken last: its positions at the places in `gone` leave
  // memory (acknowledged by the broker, or never sendable); the others are
  // held again where they were, in their order.
  void heldPageSent(const std::vector<std::size_t>& gone);
  // True once for each episode of refusals, at the first call after its first
  // refused position: the caller tells the host (once, not per position).  An
  // episode ends when the store takes the held positions again.
  bool takeNewRefusal();
  // Drops the held positions and ends the episode (the logout's reset: a
  // logged-out user's positions are never replayed).
  void discardHeld();
  // Every stored row, whatever its tag; 0 when the store cannot be read.
  virtual std::int64_t getOfflineLocationCount();
  // At most kPageSize rows tagged 0, in the order they were stored, skipping
  // `offset` of them.  Empty when there are none or the store cannot be read.
  virtual std::vector<MqttLocationData> fetchDeviceData(std::int64_t offset);
  // Empties the buffer.
  virtual bool deleteAllRecords();
  // Deletes the row with that primary key, if it is still there.
  virtual bool deleteRecord(const MqttLocationData& mqttrecord);
  // Deletes exactly the given rows (by primary key) in one transaction; rows
  // already gone are skipped.  Nothing happens for an empty list.
  virtual bool deleteBatchEntity(const std::vector<MqttLocationData>& locations);
  // Deletes the rows of this location id, and forgets it among the held
  // positions (one in a held page out once that page is done): a position
  // kept while the broker's acknowledgement was late, acknowledged after all.
  bool deleteLocationId(const std::string& locationId);
  // Deletes the one row that carries this tag; nothing when none or several do.
  virtual bool deleteLocationEntity(std::int64_t tag);

  // The device the rows' readings come from.
  DeviceInfo& device() const;

 private:
  // `visit` receives the stored visit time when consultVisit and the position
  // is one that takes it.
  std::optional<MqttLocationData> makeRow(const TrackedPosition& position, std::int64_t mqttId, bool consultVisit,
                                          std::optional<std::string>* visit,
                                          std::optional<DeviceInfo::BatteryReading> battery = std::nullopt);
  struct HeldRow {
    MqttLocationData row;
    std::int64_t number = 0;
    // In the page out, and acknowledged after all meanwhile: it leaves with
    // the page, also when the page is not acknowledged.
    bool acknowledged = false;
  };
  platform::Database::Outcome insertRows(const std::deque<HeldRow>& rows, std::size_t count);
  platform::Database::Outcome insertRow(const MqttLocationData& row);
  // Writes the held positions, then `row`; a refused row is held when
  // `hold`, or dropped with a console line.  True when `row` was stored.
  bool storeRow(const MqttLocationData& row, bool hold);
  platform::Database::Outcome writeHeld() PELK_REQUIRES(heldMutex_);
  void endRefusals() PELK_REQUIRES(heldMutex_);
  // Puts `row` behind the held ones, dropping the oldest past kHeldLimit.
  void holdRow(const MqttLocationData& row) PELK_REQUIRES(heldMutex_);
  // Holds the rows of the page out again where they were, but for those at
  // the places in `gone` and those acknowledged after all.
  void returnSending(const std::vector<std::size_t>& gone) PELK_REQUIRES(heldMutex_);
  // Makes sure the exit hears of positions still held.
  static void watchAtExit();
  static void sayHeldAtExit();
  void settleAtExit();
  bool lockHeldWithin(std::chrono::milliseconds patience)
      PELK_TRY_ACQUIRE(true, heldMutex_) PELK_NO_THREAD_SAFETY_ANALYSIS;

  std::shared_ptr<platform::Database> context_;
  DeviceInfo* device_;
  // Lock order: after the registries of settings suites and database files,
  // before the settings suites' locks and the store's file lock, the one it
  // takes (platform/LockOrder.h).  Held across the writes that take the held
  // positions into the store, so that no row overtakes them.
  platform::Mutex heldMutex_;
  // In the order they were taken, which is that of their numbers.
  std::deque<HeldRow> held_ PELK_GUARDED_BY(heldMutex_);
  // The held positions of the page the replay is sending (their place is
  // among held_, by their numbers).
  std::deque<HeldRow> sending_ PELK_GUARDED_BY(heldMutex_);
  // The number of the last position held.
  std::int64_t heldNumber_ PELK_GUARDED_BY(heldMutex_) = 0;
  // An episode of refusals is under way; its start is not yet told to the
  // host; the positions it refused; those it dropped past kHeldLimit.
  bool refusing_ PELK_GUARDED_BY(heldMutex_) = false;
  bool refusalUntold_ PELK_GUARDED_BY(heldMutex_) = false;
  std::uint64_t refused_ PELK_GUARDED_BY(heldMutex_) = 0;
  std::uint64_t dropped_ PELK_GUARDED_BY(heldMutex_) = 0;
  // The count of buffered positions cannot be read (a store that cannot be
  // opened): said once until a count succeeds, not at each of the several
  // counts a connection or a replay makes.
  std::atomic<bool> countFailing_{false};
};

}  // namespace pelk
