// The trip store's progress cache: one MyTrip row per tracked trip (server
// and offline trips alike) with its route points, advanced by every accepted
// position, and the queries over it.

#include <charconv>
#include <cmath>
#include <set>

#include "device/AppUtili.h"
#include "foundation/AppDefaults.h"
#include "foundation/DateExtensions.h"
#include "foundation/VuvivaZuvovo.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "storage/PelkTripStorageManager.h"
#include "storage/TripStoreRows.h"

namespace pelk {
namespace storage {
namespace {

// A position without a finite latitude and longitude (a receiver without a fix
// reports NaN) says nothing about where the trip went.
bool hasPlace(const platform::Location& location) { return location.hasFiniteCoordinate(); }

// Printed, not thrown: the caller still goes on, changing the status or skipping the position as
// its own comment says.
void reportUnusable(const std::string& what) {
  platform::Console::print("Position without a finite coordinate not applied to " + what);
}

// The trip has a place to measure the next position from: its first route
// point is written with the start when the start position has one.
bool hasRoute(TripRows& rows, const MyTrip& trip) {
  // The query text is built on first use and kept for the life of the process. It matches route
  // points by the progress row's key, not by trip id.
  static const auto* sql =
      new std::string(std::string("SELECT 1 FROM ") + MyTripRoute::entityName + " WHERE trip = ? LIMIT 1");
  // A point stored with no key (insertRoute leaves the link unset for key 0) does not count here,
  // even if it carries the trip id.
  return rows.any(*sql, static_cast<std::int64_t>(trip.objectID));
}

// Only the coordinate is filled; the other fields keep their defaults. It serves as the origin
// that location.distance measures from.
platform::Location pointOf(const MyTrip& trip) {
  platform::Location stored;
  stored.coordinate = {trip.latitude, trip.longitude};
  return stored;
}

// Each point gets a fresh entityId from AppUtilis::getLocationId(), while location_id is whatever
// the caller passes, possibly shared by the points of one position.
void insertRoute(TripRows& rows, const std::string& activity, double latitude, double longitude, double altitude,
                 const std::string& recordedAt, const std::string& tripId, std::int64_t progressKey,
                 const std::optional<std::string>& locationId, double accuracy) {
  MyTripRoute point;
  point.latitude = latitude;
  point.longitude = longitude;
  point.tripId = tripId;
  point.activity = activity;
  point.altitude = altitude;
  point.recorded_at = recordedAt;
  point.entityId = AppUtilis::getLocationId();
  point.location_id = locationId;
  point.accuracy = accuracy;
  // Zero means the progress row's key is not known, so the link is left unset rather than pointing
  // at key 0.
  if (progressKey != 0) point.trip = progressKey;
  rows.insert(point);
}

// Deletes by trip id text, so it also removes points whose progress key was never set.
const std::string& deleteRouteOfTripSql() {
  static const auto* sql = new std::string(std::string("DELETE FROM ") + MyTripRoute::entityName + " WHERE tripId = ?");
  return *sql;
}

// An offline trip has a TripsLocal row under the same id. endServerTrip uses this to end such a
// trip's progress instead of removing it.
bool hasLocalTrip(TripRows& rows, const std::string& tripId) {
  static const auto* sql =
      new std::string(std::string("SELECT 1 FROM ") + TripsLocal::entityName + " WHERE trip_id = ? LIMIT 1");
  return rows.any(*sql, tripId);
}

// The route points, the progress rows and the trip's kept clocks all go together. forgetClock only
// queues a clock removal; the kept clocks change when that queue is applied.
void removeProgress(TripRows& rows, const std::string& tripId) {
  static const auto* progress = new std::string(std::string("DELETE FROM ") + MyTrip::entityName + " WHERE tripId = ?");
  rows.execute(deleteRouteOfTripSql(), tripId);
  rows.execute(*progress, tripId);
  rows.forgetClock(tripId);
}

// The shortest decimal text that reads back as the same number, with at least
// one digit after the point for ordinary values (0.0, 1.5, 12.25).
std::string decimalText(double value) {
  // 64 bytes are enough for the shortest round-trip text of any double.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  // For example, 12.0 prints as "12" and becomes "12.0", while 1.5 and "1e+20" stay as they are.
  // NaN and infinity get no suffix.
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

// LIMIT 2 is enough to tell one row from several. Two rows for one trip id give nothing, as no row
// does.
std::optional<MyTrip> singleProgress(TripRows& rows, const std::string& tripId) {
  auto found = rows.select<MyTrip>(" WHERE tripId = ? LIMIT 2", tripId);
  if (found.size() != 1 || found.front().tripId != tripId) return std::nullopt;
  return found.front();
}

void startProgress(TripRows& rows, const platform::Location& location, double distance, const std::string& startTime,
                   std::int64_t speed, const std::optional<std::string>& locationId, const std::string& status,
                   const std::string& tripId) {
  // Ordered by key, so with duplicate rows the oldest is the one restarted.
  auto existing = rows.select<MyTrip>(" WHERE tripId = ?" + orderByKey(), tripId);
  MyTrip row = existing.empty() ? MyTrip{} : existing.front();
  row.distance = distance;
  // Started all the same without a place; its route then begins with the
  // first usable position.
  const bool place = hasPlace(location);
  // With no place, 0,0 is only a placeholder. No route point is written, so hasRoute stays false
  // and no distance is measured from it.
  row.latitude = place ? location.coordinate.latitude : 0;
  row.longitude = place ? location.coordinate.longitude : 0;
  // The speed is narrowed with saturation: a value beyond the 16-bit range is clamped, not
  // wrapped.
  row.speed = saturatingInt16(speed);
  row.locationId = locationId;
  row.status = status;
  row.tripId = tripId;
  row.start_time = startTime;
  row.update_time = startTime;
  row.duration = 0;
  row.location_count = 0;
  if (existing.empty()) {
    // The new key is kept in the row so that the first route point below links to it.
    row.objectID = rows.insert(row);
  } else {
    // A repeated start restarts the trip's progress: its old route goes.
    rows.execute(deleteRouteOfTripSql(), tripId);
    rows.update(row);
  }
  // The clock is kept for the start time just written, so accruedSeconds can later time the trip
  // from this write.
  rows.keepClock(row, platform::Clock::now(), platform::Clock::bootNow());
  if (!place) {
    reportUnusable("the start of trip " + tripId);
    return;
  }
  // The first point uses activity "s" and the start time, not the time of the call.
  insertRoute(rows, "s", row.latitude, row.longitude, location.altitude, startTime, tripId, row.objectID, locationId,
              location.horizontalAccuracy);
}

// Gives false when the trip has no single progress row, and then nothing is written.
bool changeStatus(TripRows& rows, const std::string& tripId, const std::string& status,
                  const platform::Location& location) {
  auto row = singleProgress(rows, tripId);
  if (!row) return false;
  const auto now = platform::Clock::now();
  const auto boot = platform::Clock::bootNow();
  // Only time and movement while the trip is under way count: a repeated pause
  // or end (a server trip ended, then force-ended) adds nothing.
  const bool accrue = (status == kTripPaused || status == kTripEnd) && row->status == kTripOngoing;
  // The status changes whatever the position; a position without a place
  // leaves the distance and the last point as they are.
  const bool place = hasPlace(location);
  if (!place) reportUnusable("the distance of trip " + tripId);
  // For example, ongoing to paused adds the time since the last update, while paused to end adds
  // nothing. On a resume (paused to ongoing), update_time is reset below, so the paused time is
  // never counted.
  if (accrue) {
    row->duration += accruedSeconds(*row, now, boot);
    // Measured from the stored last point before it is overwritten. It is skipped when the trip
    // has no route yet, so the 0,0 placeholder is never used.
    if (place && hasRoute(rows, *row)) row->distance += location.distance(pointOf(*row));
  }
  if (place) {
    row->longitude = location.coordinate.longitude;
    row->latitude = location.coordinate.latitude;
  }
  row->status = status;
  // The same `now` goes into the update time and into keepClock, so the kept clock's text matches
  // this row's update_time exactly.
  row->update_time = iso8601(now);
  rows.update(*row);
  rows.keepClock(*row, now, boot);
  return true;
}

}  // namespace storage

using storage::TripRows;

// ---- Trip progress ----

void PelkTripStorageManager::saveTripData(const platform::Location& location, double distance,
                                          const std::string& startTime, std::int64_t speed,
                                          const std::optional<std::string>& locationId, const std::string& status,
                                          const std::string& tripId) {
  {
    // Marked before the row is written: a row in the file always has its mark.
    platform::LockGuard lock(mutex_);
    // The mark is taken even if the write then fails. Example: progressMark() returns 5 for a list
    // request, and this start gets 6; keepServerTrips with mark 5 then keeps the trip even if the
    // list lacks it.
    progressStarted_[tripId] = ++progressSerial_;
  }
  storage::writeOrLog(*context(), "progress of trip " + tripId + " not started", [&](TripRows& rows) {
    storage::startProgress(rows, location, distance, startTime, speed, locationId, status, tripId);
  });
}

// The route point links to the key of the caller's row, so the row passed in must come from this
// store.
void PelkTripStorageManager::addRoute(const std::string& activity, double latitude, double longitude, double altitude,
                                      const std::string& recordedAt, const std::string& tripId, const MyTrip& trip,
                                      const std::optional<std::string>& locationId, double accuracy) {
  storage::writeOrLog(*context(), "route point of trip " + tripId + " not stored", [&](TripRows& rows) {
    storage::insertRoute(rows, activity, latitude, longitude, altitude, recordedAt, tripId, trip.objectID, locationId,
                         accuracy);
  });
}

void PelkTripStorageManager::updateAllActiveTrips(const platform::Location& location, const std::string& activity,
                                                  const std::optional<std::string>& locationId) {
  if (!storage::hasPlace(location)) {
    // Leaves every trip as it was: distance, last point, route and count.
    storage::reportUnusable("the ongoing trips");
    return;
  }
  // The context is read once, so the shortcut check and the write below use the same database even
  // if setContext runs meanwhile.
  const auto db = context();
  std::optional<platform::Database::Mark> noneAt;
  {
    platform::LockGuard lock(mutex_);
    // The saved mark is trusted only for the database it was taken on; setContext also clears it.
    if (context_ == db) noneAt = noneOngoingAt_;
  }
  // Nothing committed since the store was found without an ongoing trip: a
  // position most of the time, without a write transaction for nothing.
  if (noneAt && db->unchangedSince(*noneAt)) return;
  noneAt.reset();
  // True only when the transaction committed; a failed write must not leave a mark behind.
  const bool written = storage::writeOrLog(*db, "position not applied to the ongoing trips", [&](TripRows& rows) {
    // Taken under the write lock, before the read: nobody commits meanwhile.
    const auto mark = db->mark();
    auto ongoing = rows.select<MyTrip>(" WHERE status = ?" + storage::orderByKey(), std::string(kTripOngoing));
    // Cleared so that noneAt holds a mark only when this read found no ongoing trip.
    noneAt.reset();
    if (ongoing.empty()) {
      noneAt = mark;
      return;
    }
    // One location id for this position, shared by the route of every trip.
    const std::string pointId = locationId ? *locationId : AppUtilis::getLocationId();
    const auto now = platform::Clock::now();
    const auto boot = platform::Clock::bootNow();
    const std::string stamp = iso8601(now);
    for (auto& row : ongoing) {
      // A trip started without a place measures from its first usable point.
      if (storage::hasRoute(rows, row)) row.distance += location.distance(storage::pointOf(row));
      row.longitude = location.coordinate.longitude;
      row.latitude = location.coordinate.latitude;
      // Accrued before update_time changes, because accruedSeconds finds the kept clock by the old
      // update time.
      row.duration += storage::accruedSeconds(row, now, boot);
      row.update_time = stamp;
      // The count saturates at the 16-bit limit instead of wrapping.
      row.location_count = saturatingInt16(static_cast<std::int64_t>(row.location_count) + 1);
      rows.update(row);
      rows.keepClock(row, now, boot);
      storage::insertRoute(rows, activity, location.coordinate.latitude, location.coordinate.longitude,
                           location.altitude, stamp, row.tripId.value_or(""), row.objectID, pointId,
                           location.horizontalAccuracy);
    }
  });
  platform::LockGuard lock(mutex_);
  // A failed write clears the mark, so the next position reads the store again.
  if (context_ == db) noneOngoingAt_ = written ? noneAt : std::nullopt;
}

void PelkTripStorageManager::updateStatusOfTrip(const std::string& tripId, const std::string& status,
                                                const platform::Location& location) {
  storage::writeOrLog(*context(), "status of trip " + tripId + " not changed",
                      [&](TripRows& rows) { storage::changeStatus(rows, tripId, status, location); });
}

// ---- Server trips ----

std::uint64_t PelkTripStorageManager::progressMark() const {
  platform::LockGuard lock(mutex_);
  return progressSerial_;
}

void PelkTripStorageManager::endServerTrip(const std::string& tripId, const platform::Location& location) {
  bool removed = false;
  const bool done =
      storage::writeOrLog(*context(), "progress of ended trip " + tripId + " not removed", [&](TripRows& rows) {
        // For a local trip, only the status changes (with accrual), and its rows stay for the
        // local lifecycle and sync.
        if (storage::hasLocalTrip(rows, tripId)) {
          storage::changeStatus(rows, tripId, kTripEnd, location);
          return;
        }
        storage::removeProgress(rows, tripId);
        removed = true;
      });
  // The start record is dropped only when the removal committed.
  if (done && removed) {
    platform::LockGuard lock(mutex_);
    progressStarted_.erase(tripId);
  }
}

void PelkTripStorageManager::keepServerTrips(const std::vector<std::shared_ptr<PelkTrip>>& active, std::uint64_t mark) {
  std::set<std::string> running;
  std::set<std::string> over;
  bool whole = true;
  for (const auto& trip : active) {
    // An entry with no trip or no id means the list may be incomplete, so absence from it proves
    // nothing.
    if (!trip || !trip->tripId()) {
      whole = false;
      continue;
    }
    (trip->ended() || trip->deleted() ? over : running).insert(*trip->tripId());
  }
  std::set<std::string> recent;
  {
    platform::LockGuard lock(mutex_);
    for (const auto& [tripId, serial] : progressStarted_) {
      if (serial > mark) recent.insert(tripId);
    }
  }
  // Selects the progress trip ids that no offline trip row claims, which are the server trips.
  static const auto* serverTripsSql =
      new std::string(std::string("SELECT DISTINCT tripId FROM ") + MyTrip::entityName +
                      " WHERE tripId IS NOT NULL AND tripId NOT IN (SELECT trip_id FROM " + TripsLocal::entityName +
                      " WHERE trip_id IS NOT NULL)");
  std::vector<std::string> removed;
  const bool done =
      storage::writeOrLog(*context(), "progress of trips the server no longer runs not removed", [&](TripRows& rows) {
        std::vector<std::string> server;
        {
          auto q = rows.statement(*serverTripsSql);
          while (q->executeStep()) server.push_back(q->getColumn(0).getString());
        }
        for (const auto& tripId : server) {
          // For example, with mark 5, a trip started at 6 stays even when the list omits it, and
          // so does any trip the list holds as running.
          if (recent.count(tripId) || running.count(tripId)) continue;
          // With an incomplete list, only trips the list itself marks as ended or deleted are
          // removed.
          if (!whole && !over.count(tripId)) continue;
          storage::removeProgress(rows, tripId);
          removed.push_back(tripId);
        }
      });
  // On failure, progressStarted_ keeps every entry, so the recent starts still count at the next
  // call.
  if (!done) return;
  platform::LockGuard lock(mutex_);
  for (const auto& tripId : removed) progressStarted_.erase(tripId);
}

// ---- Progress queries ----

std::vector<MyTrip> PelkTripStorageManager::fetchAllTripData() {
  return storage::readOrLog(*context(), std::nullopt,
                            [](TripRows& rows) { return rows.select<MyTrip>(storage::orderByKey()); });
}

std::optional<MyTrip> PelkTripStorageManager::getTripData(const std::string& tripId) {
  return storage::readOrLog(*context(), "progress of trip " + tripId + " not read",
                            [&](TripRows& rows) { return storage::singleProgress(rows, tripId); });
}

std::vector<MyTrip> PelkTripStorageManager::getAllTripData(const std::string& tripId) {
  return storage::readOrLog(*context(), "progress of trip " + tripId + " not read", [&](TripRows& rows) {
    return rows.select<MyTrip>(" WHERE tripId = ?" + storage::orderByKey(), tripId);
  });
}

// A trip id with duplicate progress rows also reads as not started, because singleProgress gives
// nothing.
bool PelkTripStorageManager::checkIfTripStarted(const std::string& tripId) { return getTripData(tripId).has_value(); }

std::map<std::string, std::string> PelkTripStorageManager::tripListener(const std::string& tripId) {
  std::map<std::string, std::string> values{{"distance", ""}, {"time", ""}};
  // For example, a distance of 1200 gives "1200.0". "time" stays empty either way.
  if (auto row = getTripData(tripId)) values["distance"] = storage::decimalText(row->distance);
  return values;
}

void PelkTripStorageManager::getTripListener(const std::string& tripId, ListenerHandler handler) {
  const auto row = getTripData(tripId);
  // The row is read even without a handler; without one, nothing else happens.
  if (!handler) return;
  if (!row) {
    handler(std::nullopt, PelkError(ErrorCode::QB402, VuvivaZuvovo::ERROR_TRIP_ID));
    return;
  }
  // tripSpeed gives 0 while the live duration is still 0, such as right after a start.
  const double duration = liveDuration(*row);
  handler(PelkTripListener(*row->tripId, tripSpeed(row->distance, duration), row->distance, duration,
                           row->start_time.value_or("")),
          std::nullopt);
}

double PelkTripStorageManager::getDuration(const MyTrip& trip) { return liveDuration(trip); }

std::optional<PelkTripStatusListener> PelkTripStorageManager::getTripStatusListener(const std::string& tripId) {
  const auto row = getTripData(tripId);
  if (!row) return std::nullopt;
  const double duration = liveDuration(*row);
  // Pace is duration over distance: with no distance and a positive duration it is infinite, and 0
  // only for 0/0.
  return PelkTripStatusListener(*row->tripId, tripSpeed(row->distance, duration), row->distance, duration,
                                row->start_time.value_or(""), tripPace(duration, row->distance), row->latitude,
                                row->longitude);
}

void PelkTripStorageManager::sendTripStatusIfOngoing(const std::string& tripId) {
  const auto row = getTripData(tripId);
  if (!row || row->status != kTripOngoing) return;
  const auto receiver = tripstore::links::didReceiveTripStatus.get();
  // Without a registered receiver, nothing is sent, and the live values are not computed.
  if (!receiver) return;
  const double duration = liveDuration(*row);
  receiver(PelkTripStatusListener(*row->tripId, tripSpeed(row->distance, duration), row->distance, duration,
                                  row->start_time.value_or(""), tripPace(duration, row->distance), row->latitude,
                                  row->longitude));
}

}  // namespace pelk
