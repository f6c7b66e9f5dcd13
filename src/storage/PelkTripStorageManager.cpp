// The trip store object: the store of the process and its file.
// Its jobs live beside it: the progress of tracked trips
// (TripProgressCache.cpp), the offline trips' lifecycle
// (LocalTripLifecycle.cpp), and their queries and sync (LocalTripSync.cpp).

#include "storage/PelkTripStorageManager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <vector>

#include "foundation/DateExtensions.h"
#include "foundation/StringExtensions.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "storage/PelkCoreDataStack.h"
#include "storage/TripStoreRows.h"

namespace pelk {

namespace storage {

namespace {

// The clocks of the ongoing trips whose update time this run wrote, by trip
// id, the latest last.  A trip keeps a few: two writes of one trip that
// commit close together may put their clocks in force in the other order.
// A row read with an update time none of them has (an earlier run's) is not
// timed by them.  Lock order: a leaf (platform/LockOrder.h).
struct TripClocks {
  static constexpr std::size_t kKeptPerTrip = 4;
  platform::Mutex mutex;
  std::map<std::string, std::vector<TripClock>> byTrip PELK_GUARDED_BY(mutex);
};

TripClocks& tripClocks() {
  static auto* clocks = new TripClocks();
  return *clocks;
}

// A time that does not read back adds nothing (the caller restarts the clock
// from now), nor does a clock moved back or a start time in the future.
double accruedOnTheHostsClock(const OptionalText& updateTime, platform::TimePoint now) {
  if (!updateTime) return 0;
  const auto last = getDate(*updateTime);
  if (!last) return 0;
  const double seconds = secondsFrom(now, *last);
  return seconds > 0 ? seconds : 0;
}

}  // namespace

double accruedSeconds(const MyTrip& row, platform::TimePoint wall, platform::BootTimePoint boot) {
  if (!row.update_time) return 0;
  if (row.tripId) {
    auto& clocks = tripClocks();
    platform::LockGuard lock(clocks.mutex);
    const auto found = clocks.byTrip.find(*row.tripId);
    if (found != clocks.byTrip.end()) {
      const auto& kept = found->second;
      const auto clock = std::find_if(kept.rbegin(), kept.rend(),
                                      [&](const TripClock& c) { return c.updateTime == *row.update_time; });
      if (clock != kept.rend()) {
        const double seconds = std::chrono::duration<double>(boot - clock->writtenAt).count() + clock->behind;
        return seconds > 0 ? seconds : 0;
      }
    }
  }
  return accruedOnTheHostsClock(row.update_time, wall);
}

void TripRows::keepClock(const MyTrip& row, platform::TimePoint wall, platform::BootTimePoint boot) {
  if (!clocks_ || !row.tripId) return;
  std::optional<TripClock> clock;
  if (row.status == kTripOngoing && row.update_time) {
    // An update time that does not read back accrues nothing; the next
    // write restarts the clock.
    if (const auto written = getDate(*row.update_time))
      clock = TripClock{*row.update_time, boot, secondsFrom(wall, *written)};
  }
  clocks_->emplace_back(*row.tripId, std::move(clock));
}

void TripRows::forgetClock(const std::string& tripId) {
  if (clocks_) clocks_->emplace_back(tripId, std::nullopt);
}

void applyTripClocks(const std::vector<TripClockChange>& changes) {
  if (changes.empty()) return;
  auto& clocks = tripClocks();
  platform::LockGuard lock(clocks.mutex);
  for (const auto& [tripId, clock] : changes) {
    if (!clock) {
      clocks.byTrip.erase(tripId);
      continue;
    }
    auto& kept = clocks.byTrip[tripId];
    if (kept.size() >= TripClocks::kKeptPerTrip) kept.erase(kept.begin());
    kept.push_back(*clock);
  }
}

void logTripStoreFailure(const platform::Database& db, const platform::Database::Outcome& outcome,
                         const std::optional<std::string>& consequence) {
  if (consequence) {
    logStoreFailure(db, outcome, *consequence);
  } else {
    platform::Console::print("\"unable to fetch device data\"");
  }
}

namespace {

// The episode of refused writes under way, per store file.  Lock order: a
// leaf (platform/LockOrder.h); the lines are printed after it is released.
struct WriteRefusals {
  platform::Mutex mutex;
  std::map<std::string, std::uint64_t> refused PELK_GUARDED_BY(mutex);  // by path
  // Any episode under way: a write that commits looks no further when none is.
  std::atomic<bool> any{false};
};

WriteRefusals& writeRefusals() {
  static auto* refusals = new WriteRefusals();
  return *refusals;
}

}  // namespace

void tripWriteRefused(const platform::Database& db, const platform::Database::Outcome& outcome,
                      const std::string& consequence) {
  auto& refusals = writeRefusals();
  bool first = false;
  {
    platform::LockGuard lock(refusals.mutex);
    first = refusals.refused[db.path()]++ == 0;
    refusals.any.store(true);
  }
  if (!first) return;
  platform::Console::print("pelk: the trip store " + db.path() + " refuses writes (" + outcome.error +
                               "): " + consequence + "; the writes it refuses until it takes them again are counted, " +
                               "not each told",
                           platform::Console::Level::Error);
}

void tripWriteTaken(const platform::Database& db) {
  auto& refusals = writeRefusals();
  if (!refusals.any.load()) return;
  std::uint64_t refused = 0;
  {
    platform::LockGuard lock(refusals.mutex);
    const auto found = refusals.refused.find(db.path());
    if (found == refusals.refused.end()) return;
    refused = found->second;
    refusals.refused.erase(found);
    refusals.any.store(!refusals.refused.empty());
  }
  platform::Console::print("pelk: the trip store " + db.path() + " takes writes again; " + std::to_string(refused) +
                           " write" + (refused == 1 ? " was" : "s were") +
                           " refused meanwhile (trips, their progress, routes or events not stored)");
}

void report(const PelkTripStorageManager::TextCompletion& completion, std::optional<std::string> text,
            std::optional<PelkError> error) {
  if (completion) completion(std::move(text), std::move(error));
}

}  // namespace storage

double liveDuration(const MyTrip& trip) {
  if (trip.status != kTripOngoing) return trip.duration;
  return trip.duration + storage::accruedSeconds(trip, platform::Clock::now(), platform::Clock::bootNow());
}

double tripSpeed(double distance, double duration) {
  if (!(duration > 0) || !std::isfinite(duration)) return 0;
  return distance / duration;
}

double tripPace(double duration, double distance) {
  if (duration == 0 && distance == 0) return 0;
  if (std::isnan(duration) || std::isnan(distance)) return 0;
  return duration / distance;
}

// ---- The store object ----

PelkTripStorageManager& PelkTripStorageManager::shared() {
  static auto* instance = [] {
    PelkCoreDataStack stack;
    auto* store = new PelkTripStorageManager(stack.managedObjectContext());
    return store;
  }();
  return *instance;
}

PelkTripStorageManager::PelkTripStorageManager(std::shared_ptr<platform::Database> context)
    : context_(std::move(context)), lifeline_(std::make_shared<Lifeline>()) {
  lifeline_->store = this;
}

PelkTripStorageManager::~PelkTripStorageManager() {
  platform::UniqueLock lock(lifeline_->mutex);
  lifeline_->store = nullptr;
  lock.wait(lifeline_->idle, [&]() PELK_REQUIRES(lifeline_->mutex) { return lifeline_->running == 0; });
}

std::shared_ptr<platform::Database> PelkTripStorageManager::context() const {
  platform::LockGuard lock(mutex_);
  return context_;
}

void PelkTripStorageManager::setContext(std::shared_ptr<platform::Database> context) {
  platform::LockGuard lock(mutex_);
  context_ = std::move(context);
  noneOngoingAt_.reset();
  retries_.clear();
}

}  // namespace pelk
