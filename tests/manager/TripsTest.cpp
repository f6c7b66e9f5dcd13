// Trip actions and queries of the manager: guards, the local/server split,
// the fix each action takes and what it hands to the location sink, the
// tracking switch of server trips, deletion and sync of local trips, and the
// live-status subscription.

#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "OfflineTripsFixture.h"
#include "device/AppUtili.h"
#include "foundation/DateExtensions.h"
#include "foundation/VuvivaZuvovo.h"
#include "messaging/LocationSending.h"
#include "pelk/pelk.h"
#include "platform/Clock.h"
#include "storage/MQTTDataStorageManager.h"
#include "storage/PelkCoreDataStack.h"
#include "tracking/BaseCLManager.h"

namespace pelk::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class TripsTest : public OfflineTripsTest {
 protected:
  // Sets the KLocationPublisher default to true when each test is constructed, so every test in
  // this fixture starts with that switch on, whatever an earlier test left behind.
  TripsTest() { SharedUtil::setDefaultBoolean(true, KLocationPublisher); }

  // Counts location requests still waiting on the shared BaseCLManager instance. Tests read it to
  // tell whether an action asked for a position before answering, or was answered by a check
  // first.
  static std::size_t pendingFixes() { return BaseCLManager::sharedInstance().pendingCount(); }
  // Shorthand for the shared trip store. Its state persists from one step of a test to the next,
  // which the tests below rely on when they query a trip after acting on it.
  static PelkTripStorageManager& store() { return PelkTripStorageManager::shared(); }

  // Creates a trip with no coordinates and the flag set to true, the form every local-trip test
  // uses (the server form passes false). The reply must arrive before createTrip returns, because
  // the count is checked at once with no wait. Returns the new id, or an empty string when no trip
  // or no id came back.
  std::string createLocal() {
    HandlerRecorder<std::shared_ptr<PelkCreateTrip>> created;
    manager().createTrip(std::nullopt, true, created.handler());
    EXPECT_EQ(created.count(), 1u);
    const auto trip = created.last().first;
    return trip && trip->tripId() ? *trip->tripId() : std::string();
  }
  // Runs one action on a trip and answers its reply once the fix came.
  std::pair<std::optional<std::string>, std::optional<PelkError>> act(
      const std::function<void(PelkManager&, PelkManager::TripTextHandler)>& action, double lat = 52.5) {
    TextCalls calls;
    action(manager(), calls.handler());
    // A refusal answers without asking for a position. Delivering only when a request is pending
    // lets this one helper serve both refusals and actions that go ahead.
    if (pendingFixes() > 0) deliver(lat);
    // The reply may come on another queue, so wait() comes before the count. Requiring exactly one
    // reply catches a handler that is answered twice.
    EXPECT_TRUE(calls.wait());
    EXPECT_EQ(calls.count(), 1u);
    return calls.last();
  }
};

// Builds an expected error from a code and a message constant. Both parts take part in the
// EXPECT_EQ against what a handler received.
PelkError err(ErrorCode code, const std::string& message) { return PelkError(code, message); }

// ------------------------------------------------------------------ guards

TEST_F(TripsTest, GuardsAnswerOnlyTheHandlerInTheirOrderAndSendNothing) {
  using Op = std::function<void(PelkManager&, std::function<void(std::optional<PelkError>)>)>;
  // Adapts a callback that takes only an error to the trip text handler shape. It drops the text,
  // so every action fits the shared Op signature.
  auto text = [](auto done) { return [done](std::optional<std::string>, std::optional<PelkError> e) { done(e); }; };
  // The same adapter for handlers that return a model. The generic first parameter accepts
  // whatever model type the query replies with.
  auto model = [](auto done) { return [done](auto, std::optional<PelkError> e) { done(e); }; };
  struct Named {
    const char* name;
    Op op;
  };
  // An id that no local trip has. The server-trip tests post this same id.
  const std::string id = "srv-1";
  const std::vector<Named> actions{
      {"start", [&](PelkManager& m, auto d) { m.startTrip(id, std::nullopt, text(d)); }},
      {"stop", [&](PelkManager& m, auto d) { m.stopTrip(id, text(d)); }},
      {"pause", [&](PelkManager& m, auto d) { m.pauseTrip(id, text(d)); }},
      {"resume", [&](PelkManager& m, auto d) { m.resumeTrip(id, text(d)); }},
      {"force end", [&](PelkManager& m, auto d) { m.forceEndTrip(id, text(d)); }},
  };
  // Server creation: coordinates are given and the flag is false. With the flag true, creation is
  // local and needs no network (see OfflineCreationAndListingWorkWithoutANetwork).
  const Op createOnline = [&](PelkManager& m, auto d) { m.createTrip(json{{"a", 1}}, false, model(d)); };
  // With false, the active-trip list is asked of the server.
  // OfflineCreationAndListingWorkWithoutANetwork shows that this form fails offline while the true
  // form does not.
  const Op activeOnline = [&](PelkManager& m, auto d) { m.activeTrips(false, model(d)); };
  const Op details = [&](PelkManager& m, auto d) { m.getTrips(id, model(d)); };
  const Op summary = [&](PelkManager& m, auto d) { m.tripSummary(id, model(d)); };
  // Beyond answering the guard error, istripSynced must also report false alongside it.
  const Op synced = [&](PelkManager& m, auto d) {
    m.istripSynced(id, [d](bool s, std::optional<PelkError> e) {
      EXPECT_FALSE(s);
      d(e);
    });
  };
  // Network and permission guards carry QB500, and the three credential guards carry QB402. The
  // permission guard's QB500 differs from the QB408 that a failed location request gives in the
  // tests further down.
  const PelkError network = err(ErrorCode::QB500, VuvivaZuvovo::ERROR_NETWORK);
  const PelkError noUser = err(ErrorCode::QB402, VuvivaZuvovo::ERROR_USER_CREATE);
  const PelkError noKey = err(ErrorCode::QB402, VuvivaZuvovo::ERROR_NOT_FOUND);
  const PelkError badKey = err(ErrorCode::QB402, VuvivaZuvovo::ERROR_PUBLISHABLE_KEY);
  const PelkError permissionError = err(ErrorCode::QB500, VuvivaZuvovo::ERROR_LOCATION_PERMISSION);

  // One environment for the guards. Each false is written as an empty string in TokenManager, or
  // as a denied authorization, rather than being cleared.
  struct State {
    const char* name;
    bool online, user, token, key, permission;
  };
  const State offlineNoUser{"offline, no user", false, false, true, true, true};
  const State onlineNoUser{"online, no user", true, false, true, true, true};
  const State offlineUser{"offline, user", false, true, true, true, true};
  // With both the token and the key missing, no token request can be made, so the answer is noKey.
  // With the key present but no token, a token request is sent, and the default reply set below
  // refuses it, which yields badKey.
  const State noTokenNoKey{"no token, no key", true, true, false, false, true};
  const State noTokenRefused{"no token, key refused", true, true, false, true, true};
  const State noPermission{"no permission", true, true, true, true, false};
  // A state, the operations run in it, and the single error that every one of those operations
  // must answer.
  struct Case {
    State state;
    std::vector<Op> ops;
    PelkError expected;
  };
  std::vector<Op> actionOps;
  for (const auto& a : actions) actionOps.push_back(a.op);
  // Takes the vector by value, so appending the queries leaves actionOps itself unchanged for the
  // rows that use it alone.
  auto with = [](std::vector<Op> a, std::initializer_list<Op> more) {
    a.insert(a.end(), more);
    return a;
  };
  // The noPermission row runs only the trip actions. Among the queries, the refused-key row runs
  // only createOnline, details and synced.
  const std::vector<Case> cases{
      // The user comes before the network for the actions, after it for the server queries.
      {offlineNoUser, actionOps, noUser},
      {offlineNoUser, {createOnline, activeOnline, details, summary, synced}, network},
      {onlineNoUser, with(actionOps, {createOnline, activeOnline, details, summary, synced}), noUser},
      {offlineUser, with(actionOps, {createOnline, activeOnline, details, summary, synced}), network},
      {noPermission, actionOps, permissionError},
      {noTokenNoKey, with(actionOps, {createOnline, activeOnline, details, summary, synced}), noKey},
      {noTokenRefused, with(actionOps, {createOnline, details, synced}), badKey},
  };
  // Every token request gets code 400 with the message "bad key". This is what the noTokenRefused
  // rows expect to surface as badKey.
  server_.setDefault("/v3/user/token/", ScriptedReply::json(R"({"code":400,"msg":"bad key"})"));
  // A running index across all cases and ops, so a failure's trace shows the state name plus which
  // op it was.
  int row = 0;
  for (const auto& c : cases) {
    for (const auto& op : c.ops) {
      SCOPED_TRACE(std::string(c.state.name) + " op " + std::to_string(row++));
      // All five conditions are set afresh before every op, because the manager's settings persist
      // from one iteration to the next.
      setOnline(c.state.online);
      TokenManager::setUserId(c.state.user ? std::optional<std::string>("u1") : std::optional<std::string>(""));
      TokenManager::setSdkToken(c.state.token ? std::optional<std::string>("tok") : std::optional<std::string>(""));
      TokenManager::setPublishKey(c.state.key ? std::optional<std::string>("pk-1") : std::optional<std::string>(""));
      sim_->setAuthorization(c.state.permission ? platform::AuthorizationStatus::authorizedAlways
                                                : platform::AuthorizationStatus::denied);
      // Records only the lines printed while this one op runs.
      platform::Console::Capture console;
      HandlerRecorder<AnyResult> calls;
      op(manager(), calls.errorHandler());
      // An ASSERT here stops the test if a guard never answers, instead of going on to read a
      // count of zero.
      ASSERT_TRUE(calls.wait());
      EXPECT_EQ(calls.count(), 1u);
      EXPECT_EQ(calls.error(), c.expected);
      // Guards answer before any position is requested, so no location request may be left
      // waiting.
      EXPECT_EQ(pendingFixes(), 0u);  // no fix was asked for
      // Nothing printed, except what a refused token request prints of its own.
      if (c.state.token || !c.state.key) {
        // The streamed first line is evaluated only when the expectation fails, so front() is
        // never called on an empty list.
        EXPECT_TRUE(console.lines().empty()) << console.lines().front();
      }
      // The server's request log holds only token requests. No guarded op may reach any other
      // path.
      for (const auto& r : server_.requests()) EXPECT_EQ(r.path, "/v3/user/token/") << r.path;
    }
  }
}

TEST_F(TripsTest, EmptyIdsAndUnknownIdsAnswerTheirOwnErrors) {
  // Three distinct answers are checked: an empty id, an id the store does not know, and a trip
  // that exists but was never started.
  const PelkError noData = err(ErrorCode::QB402, VuvivaZuvovo::ERROR_NOT_FOUND);
  const PelkError unknown = err(ErrorCode::QB402, VuvivaZuvovo::TRIP_ID_NOT_FOUND);
  const PelkError notStarted = err(ErrorCode::QB402, VuvivaZuvovo::ERROR_TRIP_ID);
  // An empty id is refused before a position is requested, so act delivers nothing for these two
  // calls.
  EXPECT_EQ(act([](PelkManager& m, auto h) { m.startTrip("", std::nullopt, h); }).second, noData);
  EXPECT_EQ(act([](PelkManager& m, auto h) { m.forceEndTrip("", h); }).second, noData);
  // Delete and sync of an id that no local trip has are answered with TRIP_ID_NOT_FOUND.
  EXPECT_EQ(act([](PelkManager& m, auto h) { m.deleteTrip("srv-1", h); }).second, unknown);
  EXPECT_EQ(act([](PelkManager& m, auto h) { m.syncTrip("srv-1", h); }).second, unknown);
  // The details recorder is reused below; error() reads the latest reply each time it is called.
  HandlerRecorder<std::shared_ptr<PelkGetTrip>> details;
  manager().getTrips("", details.handler());
  EXPECT_EQ(details.error(), noData);
  HandlerRecorder<std::optional<PelkTripListener>> progress;
  // Asking for progress of a trip that was never started answers ERROR_TRIP_ID.
  manager().tripListener("srv-1", progress.handler());
  EXPECT_EQ(progress.error(), notStarted);
  // A local trip that never started has no details or summary yet.
  const auto local = createLocal();
  HandlerRecorder<std::shared_ptr<PelkTripSummary>> summary;
  manager().tripSummary(local, summary.handler());
  manager().getTrips(local, details.handler());
  EXPECT_EQ(summary.error(), notStarted);
  EXPECT_EQ(details.error(), notStarted);
  // The unstarted-trip answers come from local state. No details request for the local id reaches
  // the server.
  EXPECT_TRUE(server_.requests("/v3/trips/v2/get/" + local + "/").empty());
}

// ------------------------------------------------------------------ local trips

TEST_F(TripsTest, LocalTripStateAndOfflineSwitchDecideBeforeAnyFix) {
  // How far each case drives its trip before the action under test runs.
  enum Reach { created, started, paused, ended };
  using Action = std::function<void(PelkManager&, const std::string&, PelkManager::TripTextHandler)>;
  const Action start = [](PelkManager& m, const std::string& id, auto h) { m.startTrip(id, std::nullopt, h); };
  const Action stop = [](PelkManager& m, const std::string& id, auto h) { m.stopTrip(id, h); };
  const Action pause = [](PelkManager& m, const std::string& id, auto h) { m.pauseTrip(id, h); };
  const Action resume = [](PelkManager& m, const std::string& id, auto h) { m.resumeTrip(id, h); };
  const Action forceEnd = [](PelkManager& m, const std::string& id, auto h) { m.forceEndTrip(id, h); };
  const auto alreadyEnded = err(ErrorCode::QB414, VuvivaZuvovo::TRIP_ALREADY_ENDED);
  const auto notStarted = err(ErrorCode::QB413, VuvivaZuvovo::TRIP_NOT_STARTED);
  const auto offOff = err(ErrorCode::QB402, VuvivaZuvovo::OFFLINE_TRACKING_SETTINGS_ERROR);
  struct Case {
    const char* name;
    Reach state;
    bool offlineTracking;
    Action action;
    std::optional<PelkError> refusal;  // none: the action goes ahead
  };
  // Every row is a refusal except the last. With offline tracking off, force end is the one action
  // that still goes ahead and answers TRIP_END_SUCESS.
  const Case cases[] = {
      {"start started", started, true, start, err(ErrorCode::QB413, VuvivaZuvovo::TRIP_ALREADY_STARTED)},
      {"start ended", ended, true, start, alreadyEnded},
      {"stop created", created, true, stop, notStarted},
      {"stop ended", ended, true, stop, alreadyEnded},
      {"pause created", created, true, pause, notStarted},
      {"pause paused", paused, true, pause, err(ErrorCode::QB416, VuvivaZuvovo::TRIP_ALREADY_PAUSE)},
      {"pause ended", ended, true, pause, alreadyEnded},
      {"resume running", started, true, resume, err(ErrorCode::QB417, VuvivaZuvovo::TRIP_ALREADY_RESUME)},
      {"resume ended", ended, true, resume, alreadyEnded},
      {"force end created", created, true, forceEnd, notStarted},
      {"force end ended", ended, true, forceEnd, alreadyEnded},
      {"start, offline tracking off", created, false, start, offOff},
      {"stop, offline tracking off", started, false, stop, offOff},
      {"pause, offline tracking off", started, false, pause, offOff},
      {"resume, offline tracking off", paused, false, resume, offOff},
      {"force end, offline tracking off", started, false, forceEnd, std::nullopt},
  };
  // Local trips run with no network at all. The final check confirms that no trip request was
  // sent.
  setOnline(false);  // local trips need no network
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The switch is forced on while the trip is being set up, so the setup actions are not
    // refused. The case's own value is applied only just before the action under test.
    SharedUtil::setDefaultBoolean(true, kOfflineTracking);
    // Each case gets a fresh trip, so the state one case reaches cannot leak into the next.
    const auto id = createLocal();
    // Reaching paused goes through start then pause; reaching ended goes through start then stop.
    if (c.state != created) act([&](PelkManager& m, auto h) { m.startTrip(id, std::nullopt, h); });
    if (c.state == paused) act([&](PelkManager& m, auto h) { m.pauseTrip(id, h); });
    if (c.state == ended) act([&](PelkManager& m, auto h) { m.stopTrip(id, h); });
    SharedUtil::setDefaultBoolean(c.offlineTracking, kOfflineTracking);
    // A refusal must not add a stored position, so the buffer count is compared against this
    // snapshot.
    const auto before = buffer_->getOfflineLocationCount();
    TextCalls calls;
    c.action(manager(), id, calls.handler());
    if (c.refusal) {
      EXPECT_EQ(pendingFixes(), 0u);
      ASSERT_EQ(calls.count(), 1u);
      EXPECT_EQ(calls.error(), c.refusal);
      EXPECT_EQ(buffer_->getOfflineLocationCount(), before);
    } else {
      // The action that goes ahead waits on exactly one location request, and deliver answers it.
      EXPECT_EQ(pendingFixes(), 1u);
      deliver(52.6);
      ASSERT_EQ(calls.count(), 1u);
      EXPECT_EQ(calls.last().first, VuvivaZuvovo::TRIP_END_SUCESS);
    }
  }
  EXPECT_TRUE(server_.requests("/v3/trips/").empty());
}

TEST_F(TripsTest, EachLocalActionTakesOneFreshFixAndFeedsTheSinkAsStationaryWithItsTime) {
  setOnline(false);
  // A stored visit time would stand in for a missing time text.
  SharedUtil::setDefaultString("2001-01-01T00:00:00.000Z", kVisitDate);
  const auto id = createLocal();
  struct Step {
    const char* name;
    std::function<void(PelkManager&, PelkManager::TripTextHandler)> action;
    std::string answer;
    bool sinkWithTime;  // pause and end record their fix with the action's time
  };
  const Step steps[] = {
      {"start", [&](PelkManager& m, auto h) { m.startTrip(id, "to work", h); }, VuvivaZuvovo::TRIP_STARTED_SUCESS,
       false},
      {"pause", [&](PelkManager& m, auto h) { m.pauseTrip(id, h); }, VuvivaZuvovo::TRIP_PAUSE_SUCESS, true},
      {"resume", [&](PelkManager& m, auto h) { m.resumeTrip(id, h); }, VuvivaZuvovo::TRIP_RESUME_SUCESS, false},
      {"stop", [&](PelkManager& m, auto h) { m.stopTrip(id, h); }, VuvivaZuvovo::TRIP_END_SUCESS, true},
  };
  // Latitude starts at 52.5 and grows by 0.001 before each delivery: start 52.501, pause 52.502,
  // resume 52.503, stop 52.504. Each row must match its own step's value, which shows it came from
  // that step's position.
  double lat = 52.5;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Moving the clock 5 s gives each step a time distinct from the previous step and from the
    // stored visit time.
    platform::Dispatch::advanceClock(5s);
    // Read before the action runs. This is the time that pause and stop must record on their row.
    const auto time = iso8601(platform::Clock::now());
    // Clearing the sink makes the single row checked after delivery belong to this step alone.
    buffer_->deleteAllRecords();
    TextCalls calls;
    s.action(manager(), calls.handler());
    // Nothing happens before the fix.
    EXPECT_EQ(pendingFixes(), 1u);
    EXPECT_EQ(calls.count(), 0u);
    EXPECT_EQ(buffer_->getOfflineLocationCount(), 0);
    deliver(lat += 0.001);
    ASSERT_EQ(calls.count(), 1u);
    EXPECT_EQ(calls.last(), std::make_pair(std::optional<std::string>(s.answer), std::optional<PelkError>()));
    EXPECT_EQ(pendingFixes(), 0u);
    const auto rows = buffer_->fetchDeviceData(0);
    ASSERT_EQ(rows.size(), 1u);  // one position per action, from the one fix
    // Every local action's row carries activity "S", whatever the action was.
    EXPECT_EQ(rows[0].activity, std::optional<std::string>("S"));
    EXPECT_NEAR(rows[0].latitude, lat, 1e-9);
    if (s.sinkWithTime) {
      EXPECT_EQ(rows[0].recorded_at, std::optional<std::string>(time));
    }
    // The sink's position carries the location id the store recorded for the action.
    EXPECT_EQ(rows[0].location_id, store().getTripDataLocal(id)->location_id);
  }
  EXPECT_TRUE(server_.requests("/v3/trips/").empty());
  EXPECT_TRUE(store().getTripStatus(id));
}

TEST_F(TripsTest, LocalStartWithoutPermissionFailsWithTheFixAndLeavesTheTripUnstarted) {
  setOnline(false);
  const auto id = createLocal();
  // Permission is denied only after the trip exists, so creation is unaffected. Unlike the online
  // permission guard in the first test, the local start still asks for a position.
  sim_->setAuthorization(platform::AuthorizationStatus::denied);
  TextCalls calls;
  manager().startTrip(id, std::nullopt, calls.handler());
  // The refusal arrives through the failed location request. drainMain then runs the queued reply
  // on the main queue.
  sim_->deliverFailure(platform::LocationError{platform::LocationErrorCode::denied, ""});
  platform::Dispatch::drainMain();
  ASSERT_EQ(calls.count(), 1u);
  EXPECT_EQ(calls.error(), err(ErrorCode::QB408, VuvivaZuvovo::ERROR_LOCATION_PERMISSION));
  // A failed start leaves the stored trip unstarted, with no position recorded.
  EXPECT_FALSE(store().getTripDataLocal(id)->is_started);
  EXPECT_EQ(buffer_->getOfflineLocationCount(), 0);
}

TEST_F(TripsTest, AnActionWhoseFixNeverComesFailsAfterTheTimeoutAndALateFixChangesNothing) {
  setOnline(false);
  const auto id = createLocal();
  TextCalls calls;
  manager().startTrip(id, std::nullopt, calls.handler());
  // One second short of the timeout, the start has still not answered.
  platform::Dispatch::advanceClock(PelkManager::kTripFixTimeout - 1s);
  EXPECT_EQ(calls.count(), 0u);
  // Two more seconds move one second past the timeout, which answers the start with the same QB408
  // that a denied request gives.
  platform::Dispatch::advanceClock(2s);
  ASSERT_EQ(calls.count(), 1u);
  EXPECT_EQ(calls.error(), err(ErrorCode::QB408, VuvivaZuvovo::ERROR_LOCATION_PERMISSION));
  // A position delivered after the timeout brings no second reply, does not start the trip and
  // stores nothing.
  deliver(52.5);
  EXPECT_EQ(calls.count(), 1u);
  EXPECT_FALSE(store().getTripDataLocal(id)->is_started);
  EXPECT_EQ(buffer_->getOfflineLocationCount(), 0);
}

TEST_F(TripsTest, TwoActionsBeforeTheFirstFixAreBothAnswered) {
  setOnline(false);
  const auto id = createLocal();
  TextCalls first, second;
  // Both starts are issued before any position is delivered.
  manager().startTrip(id, std::nullopt, first.handler());
  manager().startTrip(id, std::nullopt, second.handler());
  deliver(52.5);
  ASSERT_EQ(first.count(), 1u);
  ASSERT_EQ(second.count(), 1u);
  EXPECT_EQ(first.last().first, VuvivaZuvovo::TRIP_STARTED_SUCESS);
  // The first start takes the trip to started, so the second, judged after it, is refused as
  // already started instead of succeeding twice.
  EXPECT_EQ(second.error(), err(ErrorCode::QB413, VuvivaZuvovo::TRIP_ALREADY_STARTED));
}

// ------------------------------------------------------------------ server trips

TEST_F(TripsTest, ServerActionsPostTheirDictionaryAndFeedTheSinkWithTheirTime) {
  // Every /v3/trips/ request gets code 200 with msg "done", and that msg is the text each handler
  // must receive.
  server_.setDefault("/v3/trips/", ScriptedReply::json(R"({"code":200,"msg":"done"})"));
  // With tracking already marked on, a server start does not switch tracking, so these steps check
  // only the posts and the sink rows.
  SharedUtil::setDefaultBoolean(true, kIsLocationTracking);  // no switching here
  struct Step {
    const char* name;
    std::function<void(PelkManager&, PelkManager::TripTextHandler)> action;
    // Body fields specific to the step. trip_id, user_id and location_id are checked for every
    // step.
    json flags;
  };
  const Step steps[] = {
      {"start",
       [](PelkManager& m, auto h) { m.startTrip("srv-1", "to work", h); },
       {{"start", true}, {"description", "to work"}}},
      {"pause", [](PelkManager& m, auto h) { m.pauseTrip("srv-1", h); }, {{"trip_pause", true}}},
      {"resume", [](PelkManager& m, auto h) { m.resumeTrip("srv-1", h); }, {{"trip_resume", true}}},
      {"stop", [](PelkManager& m, auto h) { m.stopTrip("srv-1", h); }, {{"end", true}}},
      {"force end", [](PelkManager& m, auto h) { m.forceEndTrip("srv-1", h); }, {{"end", true}}},
  };
  // Expected cumulative number of posts; each step must add exactly one.
  std::size_t posted = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    platform::Dispatch::advanceClock(5s);
    const auto time = iso8601(platform::Clock::now());
    buffer_->deleteAllRecords();
    TextCalls calls;
    s.action(manager(), calls.handler());
    // Server actions also wait for a position before they post.
    EXPECT_EQ(pendingFixes(), 1u);
    deliver(52.5);
    // The reply follows the HTTP round trip, so the test waits for it rather than reading the
    // count at once.
    ASSERT_TRUE(calls.wait());
    EXPECT_EQ(calls.last().first, std::optional<std::string>("done"));
    const auto requests = server_.requests("/v3/trips/");
    ASSERT_EQ(requests.size(), ++posted);
    const auto body = json::parse(requests.back().body);
    for (const auto& [key, value] : s.flags.items()) EXPECT_EQ(body.at(key), value) << key;
    EXPECT_EQ(body.at("trip_id"), "srv-1");
    EXPECT_EQ(body.at("user_id"), "u1");
    const auto rows = buffer_->fetchDeviceData(0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].activity, std::optional<std::string>("S"));
    // Unlike local start and resume, every server action's row carries the action's time.
    EXPECT_EQ(rows[0].recorded_at, std::optional<std::string>(time));
    // The sink row and the post share the same location id.
    EXPECT_EQ(rows[0].location_id, std::optional<std::string>(body.at("location_id").get<std::string>()));
    // Start and end timestamps are optional per step, but wherever the body has one it must equal
    // the captured time.
    for (const char* key : {"trip_started_at", "trip_ended_at"}) {
      if (body.contains(key)) {
        EXPECT_EQ(body.at(key), time) << key;
      }
    }
  }
}

TEST_F(TripsTest, AServerStartSwitchesTrackingOnUntilAForceEnd) {
  server_.setDefault("/v3/trips/", ScriptedReply::json(R"({"code":200,"msg":"done"})"));
  struct Case {
    const char* name;
    bool trackingBefore;
    bool forceEnd;  // else a normal stop
    bool trackingAfter;
  };
  // A stop never switches trip tracking off. A force end switches it off only when the trip's own
  // start had switched it on.
  const Case cases[] = {
      {"off, stop: stays on", false, false, true},
      {"off, force end: off again", false, true, false},
      {"already on, force end: stays on", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag recording that a trip switched tracking on is cleared at the start of each case.
    SharedUtil::setDefaultBoolean(false, kTripLocationTracking);
    if (c.trackingBefore) {
      manager().startTracking(PelkTrackingMode::balanced);
    } else {
      manager().stopTracking();
    }
    // Pending tracking changes are applied before the recorded mode calls are cleared, so the
    // counts below see only calls made by the trip.
    platform::Dispatch::drainMain();
    modes_->clear();
    act([](PelkManager& m, auto h) { m.startTrip("srv-1", std::nullopt, h); });
    EXPECT_TRUE(manager().isLocationTracking());
    // The start starts active mode only when tracking was off, and it sets the flag only then.
    EXPECT_EQ(modes_->count(modeCall("start", PelkTrackingModeLocal::active)), c.trackingBefore ? 0u : 1u);
    EXPECT_EQ(SharedUtil::getDefaultBoolean(kTripLocationTracking), !c.trackingBefore);
    if (c.forceEnd) {
      act([](PelkManager& m, auto h) { m.forceEndTrip("srv-1", h); });
    } else {
      act([](PelkManager& m, auto h) { m.stopTrip("srv-1", h); });
    }
    platform::Dispatch::drainMain();
    EXPECT_EQ(manager().isLocationTracking(), c.trackingAfter);
    // Active mode is stopped once exactly when tracking ends up off; otherwise no stop call is
    // made.
    EXPECT_EQ(modes_->count(modeCall("stop", PelkTrackingModeLocal::active)), c.trackingAfter ? 0u : 1u);
  }
}

// A server trip's start switched tracking on; the app then stops or starts
// tracking itself.  The trip's force-end leaves the app's own tracking alone.
TEST_F(TripsTest, AForceEndLeavesTrackingTheAppStartedOrStoppedAfterTheTripsStart) {
  server_.setDefault("/v3/trips/", ScriptedReply::json(R"({"code":200,"msg":"done"})"));
  struct Case {
    const char* name;
    // What the app does to tracking between the trip's start and its force end.
    std::function<void()> app;
    bool switchAfter;
    PelkTrackingModeLocal runningAfter;
  };
  const Case cases[] = {
      {"stops, then starts its own",
       [] {
         Pelk::stopTracking();
         Pelk::startTracking(PelkTrackingMode::balanced);
       },
       true, PelkTrackingModeLocal::balanced},
      {"starts its own over the trip's", [] { Pelk::startTracking(PelkTrackingMode::balanced); }, true,
       PelkTrackingModeLocal::balanced},
      {"stops, then tracks for itself",
       [] {
         Pelk::stopTracking();
         Pelk::startSelfTracking(PelkTrackingMode::passive);
       },
       false, PelkTrackingModeLocal::passive},
      {"stops", [] { Pelk::stopTracking(); }, false, PelkTrackingModeLocal::notselected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case begins with tracking off, so the trip's start switches active mode on and sets the
    // flag.
    manager().stopTracking();
    platform::Dispatch::drainMain();
    act([](PelkManager& m, auto h) { m.startTrip("srv-1", std::nullopt, h); });
    platform::Dispatch::drainMain();
    ASSERT_EQ(manager().runningMode(), PelkTrackingModeLocal::active);
    c.app();
    platform::Dispatch::drainMain();
    // Any start or stop of tracking by the app clears the trip's flag, so the later force end
    // treats the tracking as the app's own.
    EXPECT_FALSE(SharedUtil::getDefaultBoolean(kTripLocationTracking));
    modes_->clear();
    act([](PelkManager& m, auto h) { m.forceEndTrip("srv-1", h); });
    platform::Dispatch::drainMain();
    EXPECT_EQ(manager().isLocationTracking(), c.switchAfter);
    EXPECT_EQ(manager().runningMode(), c.runningAfter);
    // The force end makes no mode call at all: whatever the app left running stays as it is.
    EXPECT_TRUE(modes_->calls().empty()) << "the force-end started or stopped a mode";
  }
}

TEST_F(TripsTest, AServerStartWhoseFixFailsKeepsTheTrackingItSwitchedOn) {
  manager().stopTracking();
  platform::Dispatch::drainMain();
  TextCalls calls;
  manager().startTrip("srv-1", std::nullopt, calls.handler());
  // The location service fails with locationUnknown instead of denied, and the handler still gets
  // the QB408 permission error.
  sim_->deliverFailure(platform::LocationError{platform::LocationErrorCode::locationUnknown, ""});
  platform::Dispatch::drainMain();
  ASSERT_EQ(calls.count(), 1u);
  EXPECT_EQ(calls.error(), err(ErrorCode::QB408, VuvivaZuvovo::ERROR_LOCATION_PERMISSION));
  // Tracking was switched on when the start was called, before any position was requested, and the
  // failed request does not undo it; no post and no row follow.
  EXPECT_TRUE(manager().isLocationTracking());
  EXPECT_TRUE(SharedUtil::getDefaultBoolean(kTripLocationTracking));
  EXPECT_TRUE(server_.requests("/v3/trips/").empty());
  EXPECT_EQ(buffer_->getOfflineLocationCount(), 0);
}

// A server trip ended here, or ended or deleted elsewhere (the server's list
// of active trips no longer runs it), is not advanced by later positions.
TEST_F(TripsTest, ServerTripProgressGoesWhenTheTripEndsOrTheServerNoLongerRunsIt) {
  server_.setDefault("/v3/trips/", ScriptedReply::json(R"({"code":200,"msg":"done"})"));
  SharedUtil::setDefaultBoolean(true, kIsLocationTracking);
  // Three server trips are started, and each is recorded in the store as started.
  for (const char* id : {"srv-here", "srv-elsewhere", "srv-running"}) {
    act([&](PelkManager& m, auto h) { m.startTrip(id, std::nullopt, h); });
  }
  platform::Dispatch::drainMain();
  for (const char* id : {"srv-here", "srv-elsewhere", "srv-running"}) ASSERT_TRUE(store().checkIfTripStarted(id)) << id;

  // A stop made here clears the started mark for that trip.
  act([&](PelkManager& m, auto h) { m.stopTrip("srv-here", h); });
  platform::Dispatch::drainMain();
  EXPECT_FALSE(store().checkIfTripStarted("srv-here"));

  // The server's active list holds only srv-running. Once the list is read, srv-elsewhere, which
  // is missing from it, is no longer marked started.
  server_.setDefault("/v3/trips/active/v2/u1/",
                     ScriptedReply::json(R"({"code":200,"data":[{"id":"srv-running","is_deleted":false,
                                            "is_ended":false,"is_started":true,"is_paused":false}]})"));
  HandlerRecorder<std::optional<std::vector<std::shared_ptr<PelkTrip>>>> list;
  manager().activeTrips(false, list.handler());
  ASSERT_TRUE(list.wait());
  platform::Dispatch::drainMain();
  EXPECT_FALSE(store().checkIfTripStarted("srv-elsewhere"));
  ASSERT_TRUE(store().checkIfTripStarted("srv-running"));

  const auto before = store().getMyTripRouteDetails("srv-running").size();
  // A position with activity "M" is fed to all active trips. Only srv-running gains a route point;
  // the other two have none at all.
  store().updateAllActiveTrips(fixAt(52.6), "M");
  EXPECT_EQ(store().getMyTripRouteDetails("srv-running").size(), before + 1);
  for (const char* id : {"srv-here", "srv-elsewhere"}) EXPECT_TRUE(store().getMyTripRouteDetails(id).empty()) << id;
}

// ------------------------------------------------------------------ delete and sync

TEST_F(TripsTest, DeleteAndSyncOfALocalTripGoThroughTheStoreAndAlwaysAnswer) {
  setOnline(false);
  const auto deleted = createLocal();
  act([&](PelkManager& m, auto h) { m.startTrip(deleted, std::nullopt, h); });
  // Deleting a started local trip removes it from the store and clears its started mark.
  EXPECT_EQ(act([&](PelkManager& m, auto h) { m.deleteTrip(deleted, h); }).first, VuvivaZuvovo::TRIP_DELETE_SUCESS);
  EXPECT_FALSE(store().checkIfLocalTrip(deleted));
  EXPECT_FALSE(store().checkIfTripStarted(deleted));

  const auto id = createLocal();
  act([&](PelkManager& m, auto h) { m.startTrip(id, std::nullopt, h); });
  // A local trip cannot be synced until it has ended.
  EXPECT_EQ(act([&](PelkManager& m, auto h) { m.syncTrip(id, h); }).second,
            err(ErrorCode::QB402, VuvivaZuvovo::ERROR_TRIP_ID_NOT_ENDED));
  act([&](PelkManager& m, auto h) { m.stopTrip(id, h); });

  // Offline: queued, and only once.
  EXPECT_EQ(act([&](PelkManager& m, auto h) { m.syncTrip(id, h); }).first, VuvivaZuvovo::SYNC_INITATED);
  // While offline, the sync is only marked as initiated, and a second sync of the same trip is
  // refused with ERROR_TRIP_ID_SYNC.
  EXPECT_EQ(store().getTripDataLocal(id)->sync_status, std::optional<std::string>("sync_initiated"));
  EXPECT_EQ(act([&](PelkManager& m, auto h) { m.syncTrip(id, h); }).second,
            err(ErrorCode::QB402, VuvivaZuvovo::ERROR_TRIP_ID_SYNC));
  EXPECT_TRUE(server_.requests("/v3/trips/v2/sync/").empty());

  // The network returns: the queued trip goes out and leaves the store.
  server_.setDefault("/v3/trips/v2/sync/", ScriptedReply::json(R"({"code":200,"msg":"Success."})"));
  setOnline(true);
  // Polls, draining the main queue each time, until the queued trip has left the store. That
  // happens once its sync post is answered with success.
  ASSERT_TRUE(waitFor([&] {
    platform::Dispatch::drainMain();
    return !store().checkIfLocalTrip(id);
  }));
  const auto posts = server_.requests("/v3/trips/v2/sync/");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(json::parse(posts[0].body).value("trip_id", ""), id);

  // Online, a sync is sent at once and its answer reaches the handler.
  const auto direct = createLocal();
  act([&](PelkManager& m, auto h) { m.startTrip(direct, std::nullopt, h); });
  act([&](PelkManager& m, auto h) { m.stopTrip(direct, h); });
  EXPECT_EQ(act([&](PelkManager& m, auto h) { m.syncTrip(direct, h); }).first, VuvivaZuvovo::TRIP_SUCESS);
  EXPECT_FALSE(store().checkIfLocalTrip(direct));
  // And a refused sync answers too, keeping the trip.
  server_.setDefault("/v3/trips/v2/sync/",
                     ScriptedReply::json(R"({"code":409,"msg":"no","error":{"ErrorCode":"QB9"}})"));
  const auto refused = createLocal();
  act([&](PelkManager& m, auto h) { m.startTrip(refused, std::nullopt, h); });
  act([&](PelkManager& m, auto h) { m.stopTrip(refused, h); });
  EXPECT_EQ(act([&](PelkManager& m, auto h) { m.syncTrip(refused, h); }).second, PelkError("QB9", "no"));
  EXPECT_TRUE(store().checkIfLocalTrip(refused));
}

// A refused sync on a network that does not change: the store sends it again
// by itself, while online only, and the app may send it at once.
TEST_F(TripsTest, ARefusedSyncIsSentAgainWhileOnlineAndTheAppMaySendItAtOnce) {
  const auto id = createLocal();
  act([&](PelkManager& m, auto h) { m.startTrip(id, std::nullopt, h); });
  act([&](PelkManager& m, auto h) { m.stopTrip(id, h); });
  // The server keeps refusing the sync with 503, so the store's retries can be watched.
  const auto refusal = ScriptedReply::json(R"({"code":503,"msg":"busy","error":{"ErrorCode":"QB9"}})");
  server_.setDefault("/v3/trips/v2/sync/", refusal);
  auto posts = [&] { return server_.requests("/v3/trips/v2/sync/").size(); };
  // Waits until at least n posts have been made and no sync for the trip is still in flight,
  // draining the main queue while it polls.
  auto waitForPosts = [&](std::size_t n) {
    return waitFor([&] {
      platform::Dispatch::drainMain();
      return posts() >= n && !store().isSyncInFlight(id);
    });
  };
  // The app's own sync answers with the server's error. The store then keeps retrying by itself.
  EXPECT_EQ(act([&](PelkManager& m, auto h) { m.syncTrip(id, h); }).second, PelkError("QB9", "busy"));
  ASSERT_TRUE(waitForPosts(1));

  // The first retry comes 30 s later: nothing at 29 s, the second post at 30 s. The next delay
  // then becomes 1 min.
  platform::Dispatch::advanceClock(29s);
  EXPECT_EQ(posts(), 1u);
  platform::Dispatch::advanceClock(1s);
  ASSERT_TRUE(waitForPosts(2)) << "sent again after the first wait";
  EXPECT_EQ(store().plannedSyncRetry(id), std::optional<platform::Duration>(1min));

  // Offline the retry sends nothing and waits on.
  setOnline(false);
  platform::Dispatch::advanceClock(1min);
  EXPECT_EQ(posts(), 2u);
  EXPECT_EQ(store().plannedSyncRetry(id), std::optional<platform::Duration>(2min));
  // Coming back online sends the sync at once, without waiting out the planned 2 min.
  setOnline(true);
  platform::Dispatch::drainMain();  // the network change sends it
  ASSERT_TRUE(waitForPosts(3));

  // The app does not wait for the next retry.
  server_.setDefault("/v3/trips/v2/sync/", ScriptedReply::json(R"({"code":200,"msg":"Success."})"));
  // The app's sync goes out directly as the fourth post. Its success removes the trip and any
  // planned retry.
  EXPECT_EQ(act([&](PelkManager& m, auto h) { m.syncTrip(id, h); }).first, VuvivaZuvovo::TRIP_SUCESS);
  EXPECT_EQ(posts(), 4u);
  EXPECT_FALSE(store().checkIfLocalTrip(id));
  EXPECT_FALSE(store().plannedSyncRetry(id)) << "nothing planned once the server holds it";
}

// ------------------------------------------------------------------ queries and status

TEST_F(TripsTest, OfflineCreationAndListingWorkWithoutANetwork) {
  setOnline(false);
  const auto a = createLocal();
  const auto b = createLocal();
  // Local ids are checked only for being 24 lowercase hex characters and for being distinct.
  const std::regex hex24("[0-9a-f]{24}");
  EXPECT_TRUE(std::regex_match(a, hex24)) << a;
  EXPECT_TRUE(std::regex_match(b, hex24)) << b;
  EXPECT_NE(a, b);
  act([&](PelkManager& m, auto h) { m.startTrip(a, std::nullopt, h); });
  act([&](PelkManager& m, auto h) { m.stopTrip(a, h); });
  HandlerRecorder<std::optional<std::vector<std::shared_ptr<PelkTrip>>>> list;
  // The local listing answers before the call returns and includes trip a even though it has
  // ended.
  manager().activeTrips(true, list.handler());
  ASSERT_EQ(list.count(), 1u);
  const auto trips = list.last().first;
  ASSERT_TRUE(trips);
  std::set<std::string> ids;
  for (const auto& t : *trips) ids.insert(t->tripId().value_or(""));
  EXPECT_EQ(ids, (std::set<std::string>{a, b}));  // the ended one included
  // The server listing needs the network and fails offline. No request of any kind is sent in this
  // test.
  manager().activeTrips(false, list.handler());
  EXPECT_EQ(list.error(), err(ErrorCode::QB500, VuvivaZuvovo::ERROR_NETWORK));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(TripsTest, OnlyOneTripStatusIsSubscribedAtATime) {
  setOnline(false);
  const auto a = createLocal();
  const auto b = createLocal();
  act([&](PelkManager& m, auto h) { m.startTrip(a, std::nullopt, h); });
  struct Step {
    const char* name;
    std::function<void()> call;
    std::string line;
    std::string stored;
  };
  // Subscribing to an unstarted trip fails and stores nothing. The first subscribe stores its id,
  // and a repeat is refused. Unsubscribing clears the stored id whatever id is given.
  const Step steps[] = {
      {"not started", [&] { manager().subscribeTripStatus(b); }, VuvivaZuvovo::ERROR_TRIP_ID, ""},
      {"first", [&] { manager().subscribeTripStatus(a); }, VuvivaZuvovo::SUBSCRIBE, a},
      {"same again", [&] { manager().subscribeTripStatus(a); }, VuvivaZuvovo::ERROR_TRIP_SUBSCRIBE, a},
      {"unsubscribe any id", [&] { manager().unsubscribeTripStatus("other"); }, VuvivaZuvovo::UN_SUBSCRIBE, ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    platform::Console::Capture console;
    s.call();
    // Each call prints exactly one line.
    EXPECT_EQ(console.lines(), std::vector<std::string>{s.line});
    EXPECT_EQ(TokenManager::getSubcribeTripStatusListener(), s.stored);
  }
  act([&](PelkManager& m, auto h) { m.startTrip(b, std::nullopt, h); });
  manager().subscribeTripStatus(b);
  // While b holds the subscription, subscribing to a leaves b stored.
  manager().subscribeTripStatus(a);
  EXPECT_EQ(TokenManager::getSubcribeTripStatusListener(), b);
}

// ------------------------------------------------------------------ hostile use

// Trips driven the way no app should: a fix that never comes, a logout
// during a wait, text nested far too deep or not UTF-8, two threads at once.
class HostileTripsTest : public OfflineTripsTest {
 protected:
  // Unlike the fixture above, nothing checks the reply here. The id is empty unless creation
  // answered before the call returned, which is why callers assert it is non-empty.
  std::string createLocal() {
    std::string id;
    manager().createTrip(std::nullopt, true, [&](std::shared_ptr<PelkCreateTrip> t, std::optional<PelkError>) {
      if (t && t->tripId()) id = *t->tripId();
    });
    return id;
  }
};

// A JSON object whose one member nests `depth` arrays.
std::string deepObjectText(std::size_t depth) {
  // For example, a depth of 2 gives {"a":[[]]}.
  return "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

TEST_F(HostileTripsTest, ATripFixThatNeverComesLeavesNoRequestWaitingAfterTheTimeout) {
  setOnline(false);
  const auto id = createLocal();
  ASSERT_FALSE(id.empty());
  HandlerRecorder<bool> a;
  manager().startTrip(id, std::nullopt, a.handler());
  // Exactly one location request is waiting for the start.
  ASSERT_EQ(BaseCLManager::sharedInstance().pendingCount(), 1u);
  platform::Dispatch::advanceClock(PelkManager::kTripFixTimeout + 1s);
  ASSERT_EQ(a.count(), 1u);
  // The app was told the action failed: the location services must not go on
  // looking for a fix nobody waits for.
  EXPECT_EQ(BaseCLManager::sharedInstance().pendingCount(), 0u);
}

TEST_F(HostileTripsTest, ALogoutAnswersAWaitingTripActionOnceAndTheTimeoutNotAgain) {
  setOnline(false);
  // The trip is created offline as a local trip; the network is then turned on so the logout
  // request can reach the server.
  const auto id = createLocal();
  setOnline(true);
  server_.setDefault("/v3/user/logout/", ScriptedReply::json(R"({"code":200,"msg":"Logged out"})"));
  HandlerRecorder<bool> a;
  manager().startTrip(id, std::nullopt, a.handler());
  std::atomic<bool> loggedOut{false};
  // The logout happens while the start is still waiting for its position.
  manager().logoutUser([&](auto, auto) { loggedOut = true; });
  ASSERT_TRUE(waitFor([&] { return loggedOut.load(); }));
  // The logout wipes the settings: the local server stays the REST base URL.
  SharedUtil::setDefaultString(server_.baseUrl(), KUserBaseUrl);
  // The cached base URL is reset so that later requests use the restored setting.
  APIClient::resetBaseUrlForTesting();
  platform::Dispatch::drainMain();
  ASSERT_EQ(a.count(), 1u);
  // The waiting start is answered once, with ERROR_INITIALIZE.
  EXPECT_EQ(a.error(), PelkError(ErrorCode::QB402, VuvivaZuvovo::ERROR_INITIALIZE));
  // Passing the timeout afterwards brings no second answer and leaves no location request waiting.
  platform::Dispatch::advanceClock(PelkManager::kTripFixTimeout + 1s);
  EXPECT_EQ(a.count(), 1u);
  EXPECT_EQ(BaseCLManager::sharedInstance().pendingCount(), 0u);
}

TEST_F(HostileTripsTest, CoordinatesNestedFarTooDeepAreRefusedWithoutACrash) {
  // One member nested in 100000 arrays.
  const auto text = deepObjectText(100000);
  HandlerRecorder<bool> c;
  auto take = c.handler();
  // The C entry point gets the flag and the raw text. The callback receives the take handler
  // through ctx, maps a non-null created value to true, and maps any code to a QB402 error.
  pelk_create_trip(
      false, text.c_str(),
      [](void* ctx, const char* created, const char* code, const char*) {
        (*static_cast<decltype(take)*>(ctx))(created != nullptr,
                                             code ? std::optional(PelkError(ErrorCode::QB402, code)) : std::nullopt);
      },
      &take);
  ASSERT_TRUE(c.wait());
  EXPECT_FALSE(c.result());
  // The refusal is made before any create request is sent.
  EXPECT_TRUE(server_.requests("/v3/trips/v2/create/").empty());

  HandlerRecorder<bool> m;
  // The C++ entry point receives the parsed document and must answer with an error.
  manager().createTrip(json::parse(text), false, m.handler());
  ASSERT_TRUE(m.wait());
  EXPECT_TRUE(m.error().has_value());
}

TEST_F(HostileTripsTest, AServerTripIdThatIsNotUtf8IsAnsweredOnce) {
  server_.setDefault("/v3/trips/", ScriptedReply::json(R"({"code":200,"msg":"done"})"));
  HandlerRecorder<bool> a;
  // Server-trip id containing bytes that are not valid UTF-8.
  manager().startTrip("trip-\xff\xfe", std::nullopt, a.handler());
  // A default position lets the action get past its location request.
  deliver();
  ASSERT_TRUE(a.wait());
  EXPECT_EQ(a.count(), 1u);
  EXPECT_TRUE(a.error().has_value());
}

TEST_F(HostileTripsTest, TwoThreadsSubscribingTripStatusLeaveOneTripSubscribed) {
  // Both trips started on this device.
  setOnline(false);
  const auto a = createLocal(), b = createLocal();
  // Both trips are started first, since subscribing to an unstarted trip is refused.
  for (const auto& id : {a, b}) {
    HandlerRecorder<bool> s;
    manager().startTrip(id, std::nullopt, s.handler());
    deliver();
    ASSERT_TRUE(s.wait());
  }
  platform::Console::Capture console;
  for (int i = 0; i < 200; ++i) {
    // Any id clears the subscription left by the previous round.
    manager().unsubscribeTripStatus("");
    // Lines from earlier rounds are excluded by counting only what is printed from this point on.
    const auto from = console.lines().size();
    std::thread x([&] { manager().subscribeTripStatus(a); });
    std::thread y([&] { manager().subscribeTripStatus(b); });
    x.join();
    y.join();
    const auto lines = console.lines();
    // Of the two racing subscribes, exactly one may succeed. The other finds the subscription
    // already held, as in OnlyOneTripStatusIsSubscribedAtATime.
    const auto ok =
        std::count(lines.begin() + static_cast<long>(from), lines.end(), std::string("Subscribed successfully"));
    ASSERT_EQ(ok, 1) << "round " << i;
  }
}

}  // namespace
}  // namespace pelk::test
