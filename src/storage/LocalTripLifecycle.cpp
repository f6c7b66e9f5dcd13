// The trip store's offline trips: created, started, paused, resumed, ended
// and deleted on the device, each change with its event and its progress in
// one transaction.

#include <algorithm>
#include <stdexcept>

#include "device/AppUtili.h"
#include "foundation/AppDefaults.h"
#include "foundation/DateExtensions.h"
#include "foundation/TokenManager.h"
#include "foundation/VuvivaZuvovo.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "storage/PelkOfflineTripsUtils.h"
#include "storage/PelkTripStorageManager.h"
#include "storage/TripStoreRows.h"

namespace pelk {
namespace storage {
namespace {

// Each call reads the clock anew, so two calls in a row may give different texts.
std::string nowText() { return iso8601(platform::Clock::now()); }

// A missing key, a non-string value or a request that is not an object all give nullopt.
std::optional<std::string> textOf(const nlohmann::json& request, const char* key) {
  if (!request.is_object()) return std::nullopt;
  const auto it = request.find(key);
  if (it == request.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only a boolean true counts; a string "true" or the number 1 does not.
bool isSet(const nlohmann::json& request, const char* key) {
  if (!request.is_object()) return false;
  const auto it = request.find(key);
  return it != request.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// LIMIT 2 is enough to tell one row from several: with two rows under one id the trip counts as
// not found rather than picking either.
std::optional<TripsLocal> singleLocalTrip(TripRows& rows, const std::string& tripId) {
  auto found = rows.select<TripsLocal>(" WHERE trip_id = ? LIMIT 2", tripId);
  if (found.size() != 1 || found.front().trip_id != tripId) return std::nullopt;
  return found.front();
}

// The event type joins source and kind with a colon, so source "a" and kind "b" give "a:b".
TripEventsLocal makeEvent(const std::string& tripId, const std::string& kind, const TripsLocal& trip,
                          const std::string& time, const std::string& source, const std::string& version,
                          const std::string& userId) {
  TripEventsLocal event;
  event.entityId = AppUtilis::getLocationId();
  event.trip_id = tripId;
  event.created_at = time;
  event.event_source = source;
  event.event_type = source + ":" + kind;
  event.event_version = version;
  event.user_id = userId;
  event.location_id = trip.location_id;
  // A trip whose objectID is still 0 has no stored key, so the event is left without a trip link.
  if (trip.objectID != 0) event.trip = trip.objectID;
  return event;
}

}  // namespace storage

using storage::report;
using storage::TripRows;

// The trip row and its created event are written in one transaction; the handler then gets a model
// built from the stored trip.
void PelkTripStorageManager::createTrip(const std::string& locationId, const std::string& tripId,
                                        CreateTripHandler handler) {
  TripsLocal trip;
  trip.trip_id = tripId;
  trip.user_id = TokenManager::getUserId();
  trip.location_id = locationId;
  trip.created_at = storage::nowText();
  trip.updated_at = storage::nowText();
  trip.trip_started_at = "";
  trip.trip_ended_at = "";
  trip.sync_status = SyncStatus().not_synced;
  const std::string createdAt = storage::nowText();

  // The duplicate check throws inside the write, so created is false and neither the trip nor its
  // event is written.
  const bool created = storage::writeOrLog(*context(), "trip " + tripId + " not created", [&](TripRows& rows) {
    // A second trip row under one id would make both unreachable.
    if (!rows.select<TripsLocal>(" WHERE trip_id = ? LIMIT 1", tripId).empty()) {
      throw std::runtime_error("a local trip " + tripId + " exists already");
    }
    // The key is taken before the event is made, so the event links to this trip row.
    trip.objectID = rows.insert(trip);
    rows.insert(
        storage::makeEvent(tripId, EventType().created, trip, createdAt, event_source, event_version, *trip.user_id));
  });
  // Without a handler the outcome is only what writeOrLog logs.
  if (!created) {
    if (handler) handler(nullptr, PelkError(ErrorCode::QB402, VuvivaZuvovo::ERROR_UNKNOWN));
    return;
  }
  if (!handler) return;
  std::shared_ptr<PelkCreateTrip> model;
  // If no dictionary or model comes out of the trip, the handler gets an error although the trip
  // row is stored.
  if (const auto dict = PelkOfflineTripsUtils::getDeviruZaveduZavaDict(trip)) {
    model = PelkCreateTrip::fromDictionary(*dict);
  }
  if (model) {
    handler(model, std::nullopt);
  } else {
    handler(nullptr, PelkError(ErrorCode::QB402, VuvivaZuvovo::ERROR_UNKNOWN));
  }
}

// Only rows whose synced column is false are returned, in key order.
std::vector<TripsLocal> PelkTripStorageManager::getActivetrips() {
  return storage::readOrLog(*context(), std::nullopt, [](TripRows& rows) {
    return rows.select<TripsLocal>(" WHERE synced = ?" + storage::orderByKey(), false);
  });
}

// Returns every local trip, synced or not, in key order.
std::vector<TripsLocal> PelkTripStorageManager::getActivetripsWithoutQuery() {
  return storage::readOrLog(*context(), std::nullopt,
                            [](TripRows& rows) { return rows.select<TripsLocal>(storage::orderByKey()); });
}

// The three strings are references to what the caller passes; each wrapper passes VuvivaZuvovo
// members, and the aggregate lives for the whole runAction call.
struct PelkTripStorageManager::Action {
  enum class Step { start, pause, resume, end };
  Step step;
  ErrorCode code;
  const std::string& refusal;
  const std::string& failure;
  const std::string& success;
  std::string kind;
};

// Validates the request, changes the trip row, stores its event and updates its progress in one
// write, then reports exactly one outcome to the completion.
void PelkTripStorageManager::runAction(const Action& action, const nlohmann::json& request,
                                       const platform::Location& location, const TextCompletion& completion) {
  using S = Action::Step;
  // Without a string trip_id nothing is read or written.
  const auto tripId = storage::textOf(request, "trip_id");
  if (!tripId) {
    report(completion, std::nullopt, PelkError(action.code, VuvivaZuvovo::TRIP_ID_NOT_FOUND));
    return;
  }
  // A request without location_id leaves the changed trip with none, since the optional is
  // assigned as it is.
  const auto locationId = storage::textOf(request, "location_id");
  // Taken once, so updated_at, the pause and resume event times and the defaults below agree.
  const std::string now = storage::nowText();
  // The kit's requests always carry these times; a request without one takes
  // the moment of the action.
  const std::string startedAt = storage::textOf(request, "trip_started_at").value_or(now);
  const std::string endedAt = storage::textOf(request, "trip_ended_at").value_or(now);
  const std::string userId = TokenManager::getUserId();

  // It stays notFound when the lambda returns because no single trip row matched.
  enum class Result { notFound, refused, ended, done } result = Result::notFound;
  // The trip row, its event and its progress change together or not at all.
  const bool written = storage::writeOrLog(*context(), "trip " + *tripId + " not changed", [&](TripRows& rows) {
    auto trip = storage::singleLocalTrip(rows, *tripId);
    if (!trip) return;
    // Resuming a running trip is refused with TRIP_ALREADY_RESUME, and pausing a paused one with
    // TRIP_ALREADY_PAUSE.
    const bool refused = (action.step == S::start && trip->is_started) ||
                         (action.step == S::pause && trip->is_paused) ||
                         (action.step == S::resume && !trip->is_paused) || (action.step == S::end && trip->is_ended);
    if (refused) {
      result = Result::refused;
      return;
    }
    // An ended trip stays ended: reopened, it could never end or sync again.
    if (trip->is_ended && (action.step == S::pause || action.step == S::resume)) {
      result = Result::ended;
      return;
    }
    trip->updated_at = now;
    trip->location_id = locationId;
    // Start and end events carry the request's times; pause and resume events carry the moment of
    // the action.
    std::string eventTime = now;
    switch (action.step) {
      case S::start:
        trip->is_started = true;
        trip->trip_started_at = startedAt;
        eventTime = startedAt;
        break;
      case S::pause:
        trip->is_paused = true;
        break;
      case S::resume:
        trip->is_paused = false;
        break;
      case S::end:
        trip->is_ended = true;
        trip->trip_ended_at = endedAt;
        eventTime = endedAt;
        break;
    }
    // The row is updated before the event is made, so the event takes the new location_id.
    rows.update(*trip);
    rows.insert(storage::makeEvent(*tripId, action.kind, *trip, eventTime, event_source, event_version, userId));
    switch (action.step) {
      case S::start:
        // Only starting opens progress, with status kTripOngoing; the other steps change the
        // status of existing progress.
        storage::startProgress(rows, location, 0, startedAt, 0, locationId, kTripOngoing, *tripId);
        break;
      case S::pause:
        storage::changeStatus(rows, *tripId, kTripPaused, location);
        break;
      case S::resume:
        storage::changeStatus(rows, *tripId, kTripOngoing, location);
        break;
      case S::end:
        storage::changeStatus(rows, *tripId, kTripEnd, location);
        break;
    }
    result = Result::done;
  });
  // A failed write reports the action's failure text whatever result the lambda had set.
  if (!written) {
    report(completion, std::nullopt, PelkError(action.code, action.failure));
    return;
  }
  // Reached only after the write succeeded, so done means every change is stored.
  switch (result) {
    case Result::notFound:
      report(completion, std::nullopt, PelkError(action.code, VuvivaZuvovo::TRIP_ID_NOT_FOUND));
      return;
    case Result::refused:
      report(completion, std::nullopt, PelkError(action.code, action.refusal));
      return;
    case Result::ended:
      report(completion, std::nullopt, PelkError(action.code, VuvivaZuvovo::TRIP_ALREADY_ENDED));
      return;
    case Result::done:
      break;
  }
  // Only after a stored start or resume is the position sent to the server and recorded as
  // stationary; pause and end send nothing.
  if (action.step == S::start || action.step == S::resume) {
    tripstore::links::sendDataServer(location, kStationary, locationId);
    tripstore::links::updateLocation(location, kStationary);
  }
  report(completion, action.success, std::nullopt);
}

// Start is refused with TRIP_ALREADY_STARTED when the trip is already started; errors use QB413.
void PelkTripStorageManager::startTrip(const nlohmann::json& request, const platform::Location& location,
                                       TextCompletion completion) {
  runAction({Action::Step::start, ErrorCode::QB413, VuvivaZuvovo::TRIP_ALREADY_STARTED, VuvivaZuvovo::TRIP_START_ERROR,
             VuvivaZuvovo::TRIP_STARTED_SUCESS, EventType().started},
            request, location, completion);
}

// Pause is refused when already paused; errors use QB416.
void PelkTripStorageManager::pauseTrip(const nlohmann::json& request, const platform::Location& location,
                                       TextCompletion completion) {
  runAction({Action::Step::pause, ErrorCode::QB416, VuvivaZuvovo::TRIP_ALREADY_PAUSE, VuvivaZuvovo::TRIP_PAUSE_ERROR,
             VuvivaZuvovo::TRIP_PAUSE_SUCESS, EventType().paused},
            request, location, completion);
}

// Resume is refused when the trip is not paused; errors use QB417.
void PelkTripStorageManager::resumeTrip(const nlohmann::json& request, const platform::Location& location,
                                        TextCompletion completion) {
  runAction({Action::Step::resume, ErrorCode::QB417, VuvivaZuvovo::TRIP_ALREADY_RESUME, VuvivaZuvovo::TRIP_RESUME_ERROR,
             VuvivaZuvovo::TRIP_RESUME_SUCESS, EventType().resumed},
            request, location, completion);
}

// End is refused when the trip is already ended; errors use QB414.
void PelkTripStorageManager::stopTrip(const nlohmann::json& request, const platform::Location& location,
                                      TextCompletion completion) {
  runAction({Action::Step::end, ErrorCode::QB414, VuvivaZuvovo::TRIP_ALREADY_ENDED, VuvivaZuvovo::TRIP_END_ERROR,
             VuvivaZuvovo::TRIP_END_SUCESS, EventType().ended},
            request, location, completion);
}

// The four statements are built once and kept for the process's life; all four run, with
// forgetClock, inside one write.
bool PelkTripStorageManager::removeTripRows(const std::string& tripId) {
  // Each entity by the attribute that holds the trip id, events before their trip.
  static const auto* sql = new std::vector<std::string>{
      std::string("DELETE FROM ") + TripEventsLocal::entityName + " WHERE trip_id = ?",
      std::string("DELETE FROM ") + TripsLocal::entityName + " WHERE trip_id = ?",
      std::string("DELETE FROM ") + MyTripRoute::entityName + " WHERE tripId = ?",
      std::string("DELETE FROM ") + MyTrip::entityName + " WHERE tripId = ?",
  };
  // Returns false when the write fails; deleting a trip that has no rows still succeeds.
  return storage::writeOrLog(*context(), "trip " + tripId + " not deleted", [&](TripRows& rows) {
    for (const auto& text : *sql) rows.execute(text, tripId);
    rows.forgetClock(tripId);
  });
}

// Refuses while the trip is being synced; otherwise it counts itself in deleting_ under mutex_
// before removing rows outside the lock.
void PelkTripStorageManager::deleteTrip(const std::string& tripId, TextCompletion completion) {
  bool syncing = false;
  {
    platform::LockGuard lock(mutex_);
    syncing = syncInFlight_.count(tripId) != 0;
    // A count rather than a flag, so two deletes of one id each raise it and the entry goes only
    // when the last one finishes.
    if (!syncing) ++deleting_[tripId];
  }
  if (syncing) {
    // Deleting now would tell the app the trip is gone while the server may
    // be storing it.
    platform::Console::print("Trip " + tripId + " is being synced and was not deleted");
    report(completion, std::nullopt, PelkError(ErrorCode::QB402, VuvivaZuvovo::TRIP_DELETE_ERROR));
    return;
  }
  const bool removed = removeTripRows(tripId);
  {
    platform::LockGuard lock(mutex_);
    // Lowered whether or not the removal worked, so a failed delete does not leave the trip
    // counted.
    if (--deleting_[tripId] == 0) deleting_.erase(tripId);
  }
  if (!removed) {
    report(completion, std::nullopt, PelkError(ErrorCode::QB402, VuvivaZuvovo::TRIP_DELETE_ERROR));
    return;
  }
  report(completion, VuvivaZuvovo::TRIP_DELETE_SUCESS, std::nullopt);
}

// Deletes the rows of one entity whose given attribute equals the trip id, and returns false for
// any entity or attribute name outside the store's own lists.
bool PelkTripStorageManager::deleteEntity(const std::string& tripId, const std::string& entityName,
                                          const std::string& key) {
  // Entity and attribute names reach the SQL text, so only the store's own
  // names are accepted.
  const std::vector<std::string>* names = nullptr;
  if (entityName == MyTrip::entityName) names = &MyTrip::attributeNames();
  if (entityName == MyTripRoute::entityName) names = &MyTripRoute::attributeNames();
  if (entityName == TripsLocal::entityName) names = &TripsLocal::attributeNames();
  if (entityName == TripEventsLocal::entityName) names = &TripEventsLocal::attributeNames();
  // An unknown entity leaves names null, so the store is not touched and false is returned.
  if (!names || std::find(names->begin(), names->end(), key) == names->end()) {
    platform::Console::print("Unknown entity or attribute " + entityName + "." + key);
    return false;
  }
  return storage::writeOrLog(*context(), entityName + " rows of trip " + tripId + " not deleted", [&](TripRows& rows) {
    rows.execute("DELETE FROM " + entityName + " WHERE " + key + " = ?", tripId);
  });
}

// A missing progress row gives false, the same as a trip that has not ended.
bool PelkTripStorageManager::getTripStatus(const std::string& tripId) {
  const auto row = getTripData(tripId);
  return row && row->status == kTripEnd;
}

// A missing local row gives false, the same as an unsynced trip.
bool PelkTripStorageManager::getSyncStatus(const std::string& tripId) {
  const auto row = getTripDataLocal(tripId);
  return row && row->synced;
}

// The write's result is dropped; a failure is only logged, and the caller gets no answer.
void PelkTripStorageManager::createEvent(const std::string& tripId, const std::string& kind,
                                         const TripsLocal& triplocal, const std::string& time) {
  const std::string userId = TokenManager::getUserId();
  storage::writeOrLog(*context(), "event of trip " + tripId + " not stored", [&](TripRows& rows) {
    rows.insert(storage::makeEvent(tripId, kind, triplocal, time, event_source, event_version, userId));
  });
}

// Dispatches every boolean-true action flag, in the order start, pause, resume, end, each
// reporting to the same completion; a request with both start and end true starts the trip and
// then ends it.
void PelkTripStorageManager::trip(const nlohmann::json& request, TextCompletion completion,
                                  const std::optional<platform::Location>& location) {
  struct Entry {
    const char* key;
    // A pointer to one of the four action wrappers, called on this manager.
    void (PelkTripStorageManager::*run)(const nlohmann::json&, const platform::Location&, TextCompletion);
    ErrorCode code;
    const std::string& failure;
  };
  const Entry entries[] = {
      {"start", &PelkTripStorageManager::startTrip, ErrorCode::QB413, VuvivaZuvovo::TRIP_START_ERROR},
      {"trip_pause", &PelkTripStorageManager::pauseTrip, ErrorCode::QB416, VuvivaZuvovo::TRIP_PAUSE_ERROR},
      {"trip_resume", &PelkTripStorageManager::resumeTrip, ErrorCode::QB417, VuvivaZuvovo::TRIP_RESUME_ERROR},
      {"end", &PelkTripStorageManager::stopTrip, ErrorCode::QB414, VuvivaZuvovo::TRIP_END_ERROR},
  };
  bool acted = false;
  for (const auto& entry : entries) {
    // Flags not set to a boolean true are skipped without a report.
    if (!storage::isSet(request, entry.key)) continue;
    acted = true;
    if (!location) {
      // Every action records a position; without one nothing is changed.
      report(completion, std::nullopt, PelkError(entry.code, entry.failure));
      // The other flags are still looked at, each reporting its own failure.
      continue;
    }
    (this->*entry.run)(request, *location, completion);
  }
  // A request with no flag set gets one QB402 report.
  if (!acted) report(completion, std::nullopt, PelkError(ErrorCode::QB402, VuvivaZuvovo::TRIP_ID_NOT_FOUND));
}

// True only when getTripDataLocal finds a row.
bool PelkTripStorageManager::checkIfLocalTrip(const std::string& tripId) {
  return getTripDataLocal(tripId).has_value();
}

}  // namespace pelk
