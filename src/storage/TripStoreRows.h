#pragma once

// The trip store's rows, shared by the files of PelkTripStorageManager: one
// transaction's view of the store file (TripRows) over the file's kept
// statements and the entity mapping, the row operations more than one job of
// the store needs, and the one way a failed operation is told.

#include <condition_variable>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "platform/Clock.h"
#include "platform/Database.h"
#include "platform/Location.h"
#include "platform/ThreadSafety.h"
#include "storage/EntityMapping.h"
#include "storage/PelkTripStorageManager.h"

namespace pelk {

// Shared with the planned retries, which run on the main queue: they reach
// the store only while it lives, and its destructor waits for one running.
struct PelkTripStorageManager::Lifeline {
  // Held only to count the retries running.  Lock order: a leaf
  // (platform/LockOrder.h).
  platform::Mutex mutex;
  std::condition_variable idle;
  PelkTripStorageManager* store PELK_GUARDED_BY(mutex) = nullptr;
  int running PELK_GUARDED_BY(mutex) = 0;
};

namespace storage {

// Where the time an ongoing trip accrues is counted from in this run: the
// moment on the boot clock its stored update time was written at, and how far
// that time lay behind the host's clock then (a start time given by the
// caller may lie before it, or after it on another device's clock).  The
// host's clock may be set while a trip is under way; the boot clock is not,
// and it counts the time the machine was suspended, as the trip goes on then.
struct TripClock {
  std::string updateTime;
  platform::BootTimePoint writtenAt;
  double behind = 0;  // seconds
};
// A trip's clock as a write leaves it: kept (a new one), or forgotten (none).
using TripClockChange = std::pair<std::string, std::optional<TripClock>>;

// " ORDER BY pk": rows in the order they were written.
inline const std::string& orderByKey() {
  static const auto* text = new std::string(std::string(" ORDER BY ") + kPrimaryKey);
  return *text;
}

// One transaction of the trip store, as a body of platform::Database gets it.
// Statements are the file's kept ones; names in SQL text come only from the
// entity mapping or the store's own constants, and every value is bound.
class TripRows {
 public:
  // `clocks` (none for a read) collects the changes to the trips' clocks that
  // the transaction makes; they are put in force once it commits.
  TripRows(platform::Database& store, SQLite::Database& connection, std::vector<TripClockChange>* clocks = nullptr)
      : store_(store), connection_(connection), clocks_(clocks) {}

  // Rows of E; `where` is the WHERE / ORDER BY part with a ? mark per value.
  template <class E, class... Values>
  std::vector<E> select(const std::string& where, const Values&... values) {
    auto q = store_.statement(selectSql<E>() + where);
    bindValues(*q, values...);
    std::vector<E> rows;
    while (q->executeStep()) rows.push_back(readRow<E>(*q));
    return rows;
  }

  // The new row's key.
  template <class E>
  std::int64_t insert(const E& row) {
    auto q = store_.statement(insertSql<E>());
    bindColumns(*q, row);
    q->exec();
    return connection_.getLastInsertRowid();
  }

  // Every column of the row under its key.
  template <class E>
  void update(const E& row) {
    auto q = store_.statement(updateByKeySql<E>());
    bindColumns(*q, row);
    q->bind(static_cast<int>(columnsOf<E>().size()) + 1, static_cast<std::int64_t>(row.objectID));
    q->exec();
  }

  template <class... Values>
  void execute(const std::string& sql, const Values&... values) {
    auto q = store_.statement(sql);
    bindValues(*q, values...);
    q->exec();
  }

  // True when the query answers a row.
  template <class... Values>
  bool any(const std::string& sql, const Values&... values) {
    auto q = store_.statement(sql);
    bindValues(*q, values...);
    return q->executeStep();
  }

  platform::Database::Statement statement(const std::string& sql) { return store_.statement(sql); }

  // The progress row was just written at `wall` / `boot`: an ongoing trip
  // counts on from then, any other needs no clock.
  void keepClock(const MyTrip& row, platform::TimePoint wall, platform::BootTimePoint boot);
  // The trip's progress row is gone.
  void forgetClock(const std::string& tripId);

 private:
  template <class... Values>
  static void bindValues(SQLite::Statement& q, const Values&... values) {
    int index = 1;
    (bindValue(q, index++, values), ...);
  }

  template <class T>
  static void bindValue(SQLite::Statement& q, int index, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
      q.bind(index, static_cast<int>(value));
    } else {
      q.bind(index, value);
    }
  }

  platform::Database& store_;
  SQLite::Database& connection_;
  std::vector<TripClockChange>* clocks_;
};

// Puts the clock changes of a committed transaction in force.
void applyTripClocks(const std::vector<TripClockChange>& changes);

// One console line for a failed operation of the trip store: the file's error
// and `consequence`, what the failure means for the caller.  The whole-list
// reads give no consequence and print their own short line instead.
void logTripStoreFailure(const platform::Database& db, const platform::Database::Outcome& outcome,
                         const std::optional<std::string>& consequence);

// A store that refuses writes (a full disk) is said on the console when that
// starts, with what failed, and when it ends, with the count of the writes
// refused meanwhile: not once for each (a position a second tries one).
void tripWriteRefused(const platform::Database& db, const platform::Database::Outcome& outcome,
                      const std::string& consequence);
void tripWriteTaken(const platform::Database& db);

// Runs `body` (given the TripRows of the transaction) as one read of the
// store and answers what it returns; a read that fails is logged and
// answers the empty value.
template <class Body>
auto readOrLog(platform::Database& db, const std::optional<std::string>& consequence, Body&& body)
    -> std::invoke_result_t<Body&, TripRows&> {
  using Result = std::invoke_result_t<Body&, TripRows&>;
  Result result{};
  const auto outcome = db.read([&](SQLite::Database& c) {
    TripRows rows(db, c);
    result = body(rows);
  });
  if (!outcome) {
    logTripStoreFailure(db, outcome, consequence);
    return Result{};
  }
  return result;
}

// Runs `body` as one write; false when it did not commit (see tripWriteRefused).
template <class Body>
bool writeOrLog(platform::Database& db, const std::string& consequence, Body&& body) {
  std::vector<TripClockChange> clocks;
  const auto outcome = db.write([&](SQLite::Database& c) {
    clocks.clear();
    TripRows rows(db, c, &clocks);
    body(rows);
  });
  if (!outcome) {
    tripWriteRefused(db, outcome, consequence);
    return false;
  }
  tripWriteTaken(db);
  applyTripClocks(clocks);
  return true;
}

// ---- Rows more than one job of the store works on ----

// The single progress row of a trip id (none when none or several match).
std::optional<MyTrip> singleProgress(TripRows& rows, const std::string& tripId);
// The single offline trip of a trip id (none when none or several match).
std::optional<TripsLocal> singleLocalTrip(TripRows& rows, const std::string& tripId);

// Starts (or restarts in place) the progress row of a trip, with its first
// route point when the position has a place.
void startProgress(TripRows& rows, const platform::Location& location, double distance, const std::string& startTime,
                   std::int64_t speed, const std::optional<std::string>& locationId, const std::string& status,
                   const std::string& tripId);
// Moves a progress row to a new status; false when the trip id has no single
// progress row.
bool changeStatus(TripRows& rows, const std::string& tripId, const std::string& status,
                  const platform::Location& location);

TripEventsLocal makeEvent(const std::string& tripId, const std::string& kind, const TripsLocal& trip,
                          const std::string& time, const std::string& source, const std::string& version,
                          const std::string& userId);

// Seconds an ongoing progress row has accrued since its update time, never
// negative: on the boot clock since the write when this run wrote that
// update time, else (an earlier run's row) from the stored time to `wall`.
double accruedSeconds(const MyTrip& row, platform::TimePoint wall, platform::BootTimePoint boot);

void report(const PelkTripStorageManager::TextCompletion& completion, std::optional<std::string> text,
            std::optional<PelkError> error);

}  // namespace storage
}  // namespace pelk
