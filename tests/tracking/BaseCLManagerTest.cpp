/*
 * Tests the shared location manager's request handling against a simulated provider, a manual main
 * queue and a virtual clock. Each test posts requests, such as app lookups with an accuracy limit,
 * trip starts, manual updates or accuracy retries. It then hands fixes straight to the delegate
 * callback or through the simulator, and drains the main queue or advances the clock so that
 * queued stops and bound timers run. The fixture grants always-authorization first and records
 * every handler call into a shared Answers, so a test can count answers and read each fix or
 * error. Looping tests reset the singleton and drain between cases, so no pending request or
 * queued stop carries over.
 */
#include "tracking/BaseCLManager.h"

#include <cmath>
#include <limits>

#include "platform/Console.h"
#include "tracking/TrackingFixture.h"

namespace pelk::test {
namespace {

class BaseCLManagerTest : public TrackingTest {
 protected:
  // Draining after the grant lets the authorization change be handled before any test body runs,
  // so requests start from a granted state.
  BaseCLManagerTest() {
    sim_->setAuthorization(platform::AuthorizationStatus::authorizedAlways);
    platform::Dispatch::drainMain();
  }
  BaseCLManager& base() { return BaseCLManager::sharedInstance(); }
  // Calls the delegate's update callback directly and synchronously with one fix, skipping the
  // simulator; work the manager queues on the main queue still waits for a drain.
  void deliver(const platform::Location& fix) { base().didUpdateLocations(*base().manager(), {fix}); }
  struct Answers {
    std::vector<std::optional<platform::Location>> fixes;
    std::vector<std::optional<PelkError>> errors;
  };
  // The lambda holds the shared_ptr, so the record outlives the request; each call pushes one fix
  // and one error together, so index i of both vectors belongs to the same answer.
  BaseCLManager::Handler recordInto(std::shared_ptr<Answers> a) {
    return [a](std::optional<platform::Location> fix, std::optional<PelkError> error) {
      a->fixes.push_back(fix);
      a->errors.push_back(error);
    };
  }
};

TEST_F(BaseCLManagerTest, AccuracyIsTruncatedAndInvalidAccuracyNeverAccepted) {
  const struct {
    double accuracy;
    bool accepted;
  } cases[] = {{100.9, true},
               {100.0, true},
               {101.0, false},
               {-1.0, false},
               {std::numeric_limits<double>::quiet_NaN(), false},
               {5.0, true},
               // Past what an integer holds (a receiver's error estimate gone wild).
               {1e19, false},
               {1e300, false},
               {std::numeric_limits<double>::infinity(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accuracy);
    auto answers = std::make_shared<Answers>();
    // With a limit of 100, a fix is answered when its accuracy, truncated, is at most 100: 100.9
    // truncates to 100 and is answered, while 101.0 is not; negative, NaN, infinite and
    // beyond-integer values are never answered.
    base().getCurrentLocation(100, recordInto(answers));
    deliver(fixAt(52.5, 13.4, c.accuracy));
    EXPECT_EQ(answers->fixes.size(), c.accepted ? 1u : 0u);
    // Reset plus drain clears a rejected case's still-pending request and an accepted case's
    // queued stop, so each case starts empty.
    base().resetForTesting();
    platform::Dispatch::drainMain();
  }
}

TEST_F(BaseCLManagerTest, AFixWithoutFiniteCoordinatesServesNoRequest) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  // Each case spoils one or both coordinates with NaN or an infinity while the accuracy of 5 would
  // meet both requests.
  const struct { double lat, lon; } cases[] = {{nan, 13.4}, {52.5, nan}, {nan, nan}, {inf, 13.4}, {52.5, -inf}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lat << "," << c.lon);
    auto app = std::make_shared<Answers>();
    auto trip = std::make_shared<Answers>();
    base().getCurrentLocation(100, recordInto(app));
    base().startTrip(recordInto(trip));
    deliver(fixAt(c.lat, c.lon, 5));
    EXPECT_EQ(app->fixes.size(), 0u);
    EXPECT_EQ(trip->fixes.size(), 0u);
    // The bad fix is dropped: neither request is answered or failed, and both stay pending.
    EXPECT_EQ(base().pendingCount(), 2u);
    // The next real position still serves both.
    deliver(fixAt(52.5, 13.4, 5));
    ASSERT_EQ(app->fixes.size(), 1u);
    EXPECT_EQ(app->fixes[0]->coordinate.latitude, 52.5);
    EXPECT_EQ(trip->fixes.size(), 1u);
    base().resetForTesting();
    platform::Dispatch::drainMain();
  }
}

TEST_F(BaseCLManagerTest, PendingRequestsAreNeverReplacedAndEachMeetsItsOwnAccuracy) {
  auto wide = std::make_shared<Answers>();
  auto narrow = std::make_shared<Answers>();
  base().getCurrentLocation(100, recordInto(wide));
  base().getCurrentLocation(20, recordInto(narrow));
  // Accuracy 60 meets the limit of 100 but not 20, so only the wide request is answered and the
  // narrow one keeps waiting instead of being replaced.
  deliver(fixAt(52.5, 13.4, 60));
  EXPECT_EQ(wide->fixes.size(), 1u);
  EXPECT_EQ(narrow->fixes.size(), 0u);
  // The queued stop finds the narrow request still waiting: updates go on.
  platform::Dispatch::drainMain();
  EXPECT_TRUE(base().manager()->isUpdatingLocation());
  EXPECT_TRUE(base().manager()->hasDelegate());
  deliver(fixAt(52.5, 13.4, 15));
  EXPECT_EQ(narrow->fixes.size(), 1u);
  EXPECT_EQ(wide->fixes.size(), 1u);
  // With the last request served, its queued stop now turns updates off, and the accuracy setting
  // reads 100 afterwards.
  platform::Dispatch::drainMain();
  EXPECT_FALSE(base().manager()->isUpdatingLocation());
  EXPECT_EQ(base().lcoationAccuracy(), 100);
}

TEST_F(BaseCLManagerTest, ARequestMadeBeforeTheQueuedStopKeepsItsUpdates) {
  auto first = std::make_shared<Answers>();
  auto second = std::make_shared<Answers>();
  base().getCurrentLocation(100, recordInto(first));
  deliver(fixAt(52.5, 13.4, 10));
  // The second request arrives after the first answer queued its stop but before that stop runs;
  // the stop must keep the updates going.
  base().getCurrentLocation(100, recordInto(second));
  platform::Dispatch::drainMain();
  EXPECT_TRUE(base().manager()->isUpdatingLocation());
  // This fix goes through the simulator rather than straight to the delegate; the drain after it
  // lets the manager handle it.
  sim_->deliverFix(fixAt(52.6, 13.4, 10));
  platform::Dispatch::drainMain();
  EXPECT_EQ(second->fixes.size(), 1u);
}

TEST_F(BaseCLManagerTest, DeniedAuthorizationFailsEveryAppRequestAndClearsTheRetryFlag) {
  auto current1 = std::make_shared<Answers>();
  auto current2 = std::make_shared<Answers>();
  auto trip = std::make_shared<Answers>();
  base().getCurrentLocation(10, recordInto(current1));
  base().getCurrentLocation(10, recordInto(current2));
  base().startTrip(recordInto(trip));
  // The retry flag is set so the test can check that the denial clears it.
  SharedUtil::setDefaultBoolean(true, kIsLocationUpdating);
  base().updateCurrentLocationImproveAccuracy(50);
  platform::Dispatch::drainMain();
  // Denial reaches the manager only when the main queue drains; every pending request, including
  // both lookups, the trip start and the retry, must then end.
  sim_->setAuthorization(platform::AuthorizationStatus::denied);
  platform::Dispatch::drainMain();
  for (auto* a : {current1.get(), current2.get(), trip.get()}) {
    ASSERT_EQ(a->errors.size(), 1u);
    ASSERT_TRUE(a->errors[0]);
    // Each handler is called exactly once, with error QB408, that message and no fix.
    EXPECT_EQ(a->errors[0]->code(), "QB408");
    EXPECT_EQ(a->errors[0]->message(), "Location services error or permissions not granted");
    EXPECT_FALSE(a->fixes[0]);
  }
  EXPECT_EQ(base().pendingCount(), 0u);
  EXPECT_FALSE(SharedUtil::getDefaultBoolean(kIsLocationUpdating));
  EXPECT_FALSE(base().manager()->isUpdatingLocation());
}

TEST_F(BaseCLManagerTest, OtherFailureFailsOnlyTheTripStart) {
  auto current = std::make_shared<Answers>();
  auto trip = std::make_shared<Answers>();
  base().getCurrentLocation(10, recordInto(current));
  base().startTrip(recordInto(trip));
  // A location error other than denial fails only the trip start; the app lookup stays the one
  // pending request.
  base().didFailWithError(*base().manager(), {platform::LocationErrorCode::locationUnknown, "no fix"});
  ASSERT_EQ(trip->errors.size(), 1u);
  EXPECT_EQ(trip->errors[0]->code(), "QB408");
  EXPECT_TRUE(current->fixes.empty());
  EXPECT_EQ(base().pendingCount(), 1u);
}

TEST_F(BaseCLManagerTest, TripStartTakesAnyFixAfterThreeSeconds) {
  auto trip = std::make_shared<Answers>();
  base().startTrip(recordInto(trip));
  // A 500 m fix is too coarse for a trip start at first; after 3.1 s of dispatch time the same
  // accuracy is taken, and the current-location timer key is gone from the defaults.
  deliver(fixAt(52.5, 13.4, 500));
  EXPECT_TRUE(trip->fixes.empty());
  platform::Dispatch::advanceClock(3100ms);
  deliver(fixAt(52.5, 13.4, 500));
  ASSERT_EQ(trip->fixes.size(), 1u);
  EXPECT_FALSE(SharedUtil::userDefaultValue()->value(kCurrentLocationTimer).has_value());
}

// The host's clock is set while a trip action waits for its fix (NTP's first
// answer): the three seconds are the time waited, not the clock's step.  Set
// back, the action still takes a coarse fix after three seconds (rather than
// failing at its bound); set forward, it does not take one at once.
TEST_F(BaseCLManagerTest, TripStartWaitsThreeSecondsWhateverTheHostsClockDoes) {
  auto back = std::make_shared<Answers>();
  base().startTrip(recordInto(back));
  // The clock is set back an hour after the trip start, yet the wait counts dispatch time: after
  // 3.1 s the coarse fix is answered with no error.
  platform::Clock::setVirtualNow(platform::Clock::now() - std::chrono::hours(1));
  deliver(fixAt(52.5, 13.4, 500));
  EXPECT_TRUE(back->fixes.empty());
  platform::Dispatch::advanceClock(3100ms);
  deliver(fixAt(52.5, 13.4, 500));
  ASSERT_EQ(back->fixes.size(), 1u);
  EXPECT_TRUE(back->fixes[0]);
  EXPECT_FALSE(back->errors[0]);

  // (Last: the test's main queue runs its timers on the stepped clock.)
  auto forward = std::make_shared<Answers>();
  base().startTrip(recordInto(forward));
  // A step of a day forward does not count as three seconds waited, so the coarse fix is still
  // refused; the case runs last because the queue's timers then follow the stepped clock.
  platform::Clock::setVirtualNow(platform::Clock::now() + std::chrono::hours(24));
  deliver(fixAt(52.5, 13.4, 500));
  EXPECT_TRUE(forward->fixes.empty());
}

TEST_F(BaseCLManagerTest, AccuracyRetrySendsMovingFixToTheSinkOnceAndClearsItsFlag) {
  SharedUtil::setDefaultBoolean(true, KLocationPublisher);
  SharedUtil::setDefaultBoolean(true, kIsLocationUpdating);
  base().updateCurrentLocationImproveAccuracy(50);
  // A second retry with the same accuracy adds no request: one stays pending.
  base().updateCurrentLocationImproveAccuracy(50);
  EXPECT_EQ(base().pendingCount(), 1u);
  // 80 misses the retry's 50, so nothing reaches the sink; the 40 fix that follows goes in once
  // with activity "M", is published once and clears the retry flag.
  deliver(fixAt(52.5, 13.4, 80));
  EXPECT_EQ(deliveredCount(), 0u);
  deliver(fixAt(52.5, 13.4, 40));
  ASSERT_EQ(deliveredCount(), 1u);
  EXPECT_EQ(rec_->delivered[0].second, "M");
  EXPECT_EQ(publishedCount(), 1u);
  EXPECT_FALSE(SharedUtil::getDefaultBoolean(kIsLocationUpdating));
}

// No request waits for ever.  Each kind, with what it saw before its bound
// (fixes coarser than it asked for, or none), and what it gets at the bound;
// afterwards nothing is pending and the updates are off.
TEST_F(BaseCLManagerTest, EveryRequestEndsAtItsBound) {
  SharedUtil::setDefaultBoolean(true, KLocationPublisher);
  SharedUtil::setDefaultBoolean(true, kLocationPublishSave);
  enum class Kind { current, manualUpdate, retry, trip };
  const struct {
    const char* name;
    Kind kind;
    std::vector<double> seen;  // accuracies of the fixes that came, in order
    platform::Duration bound;
    std::optional<double> answered;  // the accuracy of the fix it gets; none: QB408 / nothing sent
  } cases[] = {
      {"current location: the best fix seen", Kind::current, {21, 15, 18}, BaseCLManager::kRequestBound, 15},
      {"current location: no fix", Kind::current, {}, BaseCLManager::kRequestBound, std::nullopt},
      {"manual update: the best fix seen", Kind::manualUpdate, {21, 15, 18}, BaseCLManager::kRequestBound, 15},
      {"manual update: no fix", Kind::manualUpdate, {}, BaseCLManager::kRequestBound, std::nullopt},
      {"retry: nothing coarser than asked", Kind::retry, {80, 70}, BaseCLManager::kRequestBound, std::nullopt},
      {"trip start: no fix", Kind::trip, {}, BaseCLManager::kTripStartBound, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Moves virtual time on before each case, which starts with the recorder's lists emptied.
    platform::Dispatch::advanceClock(1s);
    {
      std::lock_guard lock(rec_->mutex);
      rec_->delivered.clear();
      rec_->published.clear();
    }
    // The retry flag is set only for the retry case; every case checks it is false at the end.
    SharedUtil::setDefaultBoolean(c.kind == Kind::retry, kIsLocationUpdating);
    platform::Console::Capture console;
    auto answers = std::make_shared<Answers>();
    switch (c.kind) {
      case Kind::current:
        base().getCurrentLocation(10, recordInto(answers));
        break;
      case Kind::manualUpdate:
        base().updateCurrentLocation(10);
        break;
      case Kind::retry:
        base().updateCurrentLocationImproveAccuracy(50);
        break;
      case Kind::trip:
        base().startTrip(recordInto(answers));
        break;
    }
    double lat = 52.5;
    for (double accuracy : c.seen) {
      // Latitude steps 0.0001 per fix so each fix is a new position, and each drain lets the fix
      // be handled before the next. Against a limit of 10, accuracies 21, 15 and 18 all miss, and
      // the bound answers with the best, 15. Against the retry's 50, 80 and 70 miss, and the retry
      // gets nothing.
      sim_->deliverFix(fixAt(lat += 0.0001, 13.4, accuracy));
      platform::Dispatch::drainMain();
    }
    // One second short of its bound the request must still be pending; the last second ends it.
    platform::Dispatch::advanceClock(c.bound - 1s);
    EXPECT_EQ(base().pendingCount(), 1u) << "answered before its bound";
    platform::Dispatch::advanceClock(1s);
    EXPECT_EQ(base().pendingCount(), 0u);
    EXPECT_FALSE(base().manager()->isUpdatingLocation()) << "the stream stops once nothing waits";
    EXPECT_FALSE(SharedUtil::getDefaultBoolean(kIsLocationUpdating));
    // App lookups and trip starts answer through their handler, once, with a fix or a QB408 error;
    // updates and retries have no handler and are checked through the sink and the console.
    if (c.kind == Kind::current || c.kind == Kind::trip) {
      ASSERT_EQ(answers->fixes.size(), 1u);
      if (c.answered) {
        ASSERT_TRUE(answers->fixes[0]);
        EXPECT_EQ(answers->fixes[0]->horizontalAccuracy, *c.answered);
        EXPECT_FALSE(answers->errors[0]);
      } else {
        EXPECT_FALSE(answers->fixes[0]);
        ASSERT_TRUE(answers->errors[0]);
        EXPECT_EQ(answers->errors[0]->code(), "QB408");
      }
    } else {
      // Only the app's own update, which has no handler, says that nothing came.
      const bool said = console.contains("Current location not updated: no position came in time");
      EXPECT_EQ(said, c.kind == Kind::manualUpdate && !c.answered);
      EXPECT_EQ(console.lines(platform::Console::Level::Error).size(), said ? 1u : 0u);
      std::lock_guard lock(rec_->mutex);
      ASSERT_EQ(rec_->delivered.size(), c.answered ? 1u : 0u);
      if (c.answered) {
        EXPECT_EQ(rec_->delivered[0].first.horizontalAccuracy, *c.answered);
        // The fix from a manual update enters the sink with activity "S", and its published
        // message carries tracking_mode manual.
        EXPECT_EQ(rec_->delivered[0].second, "S");
        ASSERT_EQ(rec_->published.size(), 1u);
        EXPECT_NE(rec_->published[0].find("\"tracking_mode\":\"manual\""), std::string::npos) << rec_->published[0];
      }
    }
  }
}

// The app's update and a mode's retry wait together; one fix meets both.  It
// goes into the sink once, as the app's update.
TEST_F(BaseCLManagerTest, OneFixServingTheAppsUpdateAndARetryEntersTheSinkOnce) {
  SharedUtil::setDefaultBoolean(true, KLocationPublisher);
  SharedUtil::setDefaultBoolean(true, kIsLocationUpdating);
  base().updateCurrentLocation(100);
  base().updateCurrentLocationImproveAccuracy(50);
  ASSERT_EQ(base().pendingCount(), 2u);
  // Accuracy 30 meets both the app update's 100 and the retry's 50; both requests end, the sink
  // gets a single "S" entry, one publish is made and the retry flag is cleared.
  sim_->deliverFix(fixAt(52.5, 13.4, 30));
  platform::Dispatch::drainMain();
  EXPECT_EQ(base().pendingCount(), 0u);
  EXPECT_EQ(activities(), std::vector<std::string>{"S"});
  EXPECT_EQ(publishedCount(), 1u);
  EXPECT_FALSE(SharedUtil::getDefaultBoolean(kIsLocationUpdating));
}

}  // namespace
}  // namespace pelk::test
