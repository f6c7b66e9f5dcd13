/*
 * Exercises the kit's tracking control from the host's side: starting and stopping modes, the
 * guards that refuse a start, the network and lifecycle reactions that stop or restart a mode,
 * current-location requests, gpsd addressing, and the C entry points that take option text. Most
 * calls only queue work on the main dispatch queue, so each test drains that queue before it
 * checks anything. The fixtures share state through the stored defaults, the token store, the
 * simulated location service sim_ and the recorder modes_, which logs each mode start and stop as
 * a call string. Racing tests cannot fix an outcome, so they check only that the switch, the
 * running mode and the stored mode agree afterwards.
 */
#include "ManagerFixture.h"
#include "OfflineTripsFixture.h"
#include "storage/PelkHTTPDataStorageManager.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <limits>
#include <stdexcept>
#include <thread>

#include "pelk/pelk.h"
#include "platform/Clock.h"
#include "support/GpsFake.h"
#include "tracking/BaseCLManager.h"
#include "tracking/PelkActiveTracking.h"
#include "tracking/PelkCustomTracking.h"
#include "tracking/PelkPassiveTracking.h"
#include "tracking/PelkReActiveTracking.h"
#include "tracking/PelkTimeBasedLocationManager.h"

namespace pelk::test {
namespace {

using json = nlohmann::json;
// modes_ records these strings for a start and a stop of the active mode, so counting them tells
// how often that mode really started or stopped, not just how often it was asked to.
const std::string kStartActive = modeCall("start", PelkTrackingModeLocal::active);
const std::string kStopActive = modeCall("stop", PelkTrackingModeLocal::active);

// Tests of the app's switch, the guards in front of a start, and the kit's own stops and restarts.
class TrackingControlTest : public ManagerTest {
 protected:
  // Pelk::startTracking only queues the mode's start on the main queue; draining runs it, so
  // checks after startActive see the mode already running.
  void startActive() {
    Pelk::startTracking(PelkTrackingMode::active);
    platform::Dispatch::drainMain();
  }
};

// Each case fails one guard and passes every guard before it, so the expected line shows which
// guard speaks first; "services off" has a user, so it prints the services error and not "User not
// created".
TEST_F(TrackingControlTest, StartChecksUserServicesAndOfflinePolicyInOrder) {
  struct Case {
    const char* name;
    bool user, services, authorized, offlineTracking, online;
    std::string line;
    bool starts;
  };
  // The last case has authorization not yet determined and still starts, so an undetermined status
  // does not block a start the way disabled services do.
  const std::vector<Case> cases = {
      {"no user", false, false, true, true, true, "User not created", false},
      {"services off", true, false, true, true, true, "Location services error or permissions not granted", false},
      {"offline, offline tracking off", true, true, true, false, false, "Offline Tracking Disabled ", false},
      {"offline, offline tracking on", true, true, true, true, false, "Tracking Started", true},
      {"app not authorized yet", true, true, false, false, true, "Tracking Started", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Defaults and the recorder are cleared per case, so a user, a mode or a start left by an
    // earlier case cannot decide the next one.
    SharedUtil::resetDefaults();
    modes_->clear();
    if (c.user) storeUser();
    sim_->setServicesEnabled(c.services);
    sim_->setAuthorization(c.authorized ? platform::AuthorizationStatus::authorizedAlways
                                        : platform::AuthorizationStatus::notDetermined);
    SharedUtil::setDefaultBoolean(c.offlineTracking, kOfflineTracking);
    setOnline(c.online);
    // Capture collects console lines only while it lives, which here is one case.
    platform::Console::Capture console;
    startActive();
    EXPECT_TRUE(console.contains(c.line));
    EXPECT_EQ(manager().isLocationTracking(), c.starts);
    // A refused start stores no mode: the stored option stays notselected, while a start stores
    // active.
    EXPECT_EQ(SaveUtilis::getTrackingOptions(),
              c.starts ? PelkTrackingModeLocal::active : PelkTrackingModeLocal::notselected);
    EXPECT_EQ(modes_->count(kStartActive), c.starts ? 1u : 0u);
  }
}

// A custom start with no options is refused by both the app's call and the self-tracking call;
// neither stores a mode, sets the listener flag, or reaches the mode table.
TEST_F(TrackingControlTest, CustomModeWithoutOptionsPrintsDataNotFoundAndChangesNothing) {
  storeUser();
  platform::Console::Capture console;
  Pelk::startTracking(PelkTrackingMode::custom);
  Pelk::startSelfTracking(PelkTrackingMode::custom);
  platform::Dispatch::drainMain();
  EXPECT_TRUE(console.contains("Data not found"));
  EXPECT_FALSE(console.contains("Tracking Started"));
  EXPECT_FALSE(manager().isLocationTracking());
  EXPECT_EQ(SaveUtilis::getTrackingOptions(), PelkTrackingModeLocal::notselected);
  EXPECT_FALSE(SharedUtil::getDefaultBoolean(kLocationListenerSubscribe));
  EXPECT_TRUE(modes_->calls().empty());
}

// The mode table is replaced by one that knows only active, so passive and balanced are refused
// with a line each and queue nothing; the later active start shows the replaced table still starts
// what it knows.
TEST_F(TrackingControlTest, AModeWithoutAnEngineIsRefusedNotReportedStarted) {
  storeUser();
  TrackingModes modes;
  modes.start = [m = modes_](PelkTrackingModeLocal mode) { m->add(modeCall("start", mode)); };
  modes.available = [](PelkTrackingModeLocal mode) { return mode == PelkTrackingModeLocal::active; };
  manager().setTrackingModes(modes);
  platform::Console::Capture console;
  Pelk::startTracking(PelkTrackingMode::passive);
  Pelk::startSelfTracking(PelkTrackingMode::balanced);
  platform::Dispatch::drainMain();
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"Tracking mode not available", "Tracking mode not available"}));
  EXPECT_FALSE(Pelk::isLocationTracking());
  EXPECT_EQ(SaveUtilis::getTrackingOptions(), PelkTrackingModeLocal::notselected);
  EXPECT_TRUE(modes_->calls().empty());
  startActive();
  EXPECT_EQ(modes_->count(kStartActive), 1u);
}

// The stop is split: the switch reads off before any draining, while the active mode's stop is
// recorded only once the main queue runs.
TEST_F(TrackingControlTest, StopClearsTheSwitchAtOnceAndStopsTheModeOnTheMainQueue) {
  storeUser();
  startActive();
  Pelk::stopTracking();
  EXPECT_FALSE(Pelk::isLocationTracking());
  EXPECT_EQ(modes_->count(kStopActive), 0u);
  platform::Dispatch::drainMain();
  EXPECT_EQ(modes_->count(kStopActive), 1u);
  EXPECT_EQ(SaveUtilis::getTrackingOptions(), PelkTrackingModeLocal::active);  // the mode stays stored
}

// The switch is written at once, the mode is started or stopped on the main
// queue: whatever the order in which the queued work runs, the mode must end
// as the last write of the switch says.
TEST_F(TrackingControlTest, RunningModeEndsAsTheLastSwitchWriteSays) {
  // The cases share one manager with no reset between them, so each begins in whatever state the
  // previous case left; the expectation depends only on the last call of the case.
  storeUser();
  struct Case {
    const char* name;
    std::vector<bool> starts;  // true: start active, false: stop
  };
  const Case cases[] = {
      {"start stop start", {true, false, true}},
      {"stop start stop", {false, true, false}},
      {"start start stop", {true, true, false}},
      {"stop stop start", {false, false, true}},
  };
  // With "stop start stop", three pieces of work are queued before one drain; afterwards the
  // switch is off and runningMode is notselected, as the final stop says.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool start : c.starts) {
      if (start) {
        Pelk::startTracking(PelkTrackingMode::active);
      } else {
        Pelk::stopTracking();
      }
    }
    platform::Dispatch::drainMain();
    EXPECT_EQ(Pelk::isLocationTracking(), c.starts.back());
    EXPECT_EQ(manager().runningMode(),
              c.starts.back() ? PelkTrackingModeLocal::active : PelkTrackingModeLocal::notselected);
  }
}

// Twenty-five rounds of three starts racing three stops; which call lands last is not fixed, so
// the only check is that the switch and the running mode agree.
TEST_F(TrackingControlTest, StartsAndStopsFromTwoHostThreadsLeaveSwitchAndModeAgreeing) {
  storeUser();
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::thread starter([] {
      for (int i = 0; i < 3; ++i) Pelk::startTracking(PelkTrackingMode::active);
    });
    std::thread stopper([&] {
      for (int i = 0; i < 3; ++i) Pelk::stopTracking();
    });
    starter.join();
    stopper.join();
    platform::Dispatch::drainMain();
    EXPECT_EQ(Pelk::isLocationTracking(), manager().runningMode() == PelkTrackingModeLocal::active);
  }
}

// The scripted server answers the logout with code 200; the handler runs off the test thread, so
// answer is guarded by a mutex and polled with waitFor.
TEST_F(TrackingControlTest, LogoutStopsTheModeThatIsRunning) {
  server_.setDefault("/v3/user/logout/", ScriptedReply::json(json{{"code", 200}, {"msg", "Logged out"}}.dump()));
  storeUser();
  TokenManager::setPublishKey("pk");
  TokenManager::setDeviceToken("0aff");
  manager().intialize("pk");
  startActive();
  std::optional<std::string> answer;
  std::mutex m;
  Pelk::logoutUser([&](std::optional<std::string> text, std::optional<PelkError>) {
    std::lock_guard lock(m);
    answer = text.value_or("<none>");
  });
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(m);
    return answer.has_value();
  }));
  // The stop of the running mode is queued by the logout; draining runs it before the counts are
  // read.
  platform::Dispatch::drainMain();
  EXPECT_EQ(*answer, "Logged out");
  // The reset cleared the stored mode before the stop; the running mode still stops.
  EXPECT_EQ(SaveUtilis::getTrackingOptions(), PelkTrackingModeLocal::notselected);
  EXPECT_EQ(modes_->count(kStopActive), 1u);
  EXPECT_EQ(manager().runningMode(), PelkTrackingModeLocal::notselected);
  // The logout's stop is not one the network's return (in this process or
  // after a relaunch) may undo for the next user.
  EXPECT_FALSE(SharedUtil::getDefaultBoolean(kTrackingStoppedByKit));
  // The logout clears the user id but keeps the publish key and device token that were set before
  // it.
  EXPECT_EQ(TokenManager::getPublishKey(), "pk");
  EXPECT_EQ(TokenManager::getDeviceToken(), "0aff");
  EXPECT_EQ(TokenManager::getUserId(), "");
}

// Each case stops the active mode by a different route, then brings the network back and runs the
// offline-settings check: only the routes marked true restart it, so two recorded starts mean the
// first start plus one restart, and one means none.
TEST_F(TrackingControlTest, NetworkChangeRestartsOnlyAStopTheKitCaused) {
  struct Case {
    const char* name;
    std::function<void()> stop;
    bool restarts;
  };
  const std::vector<Case> cases = {
      {"app stop", [] { Pelk::stopTracking(); }, false},
      {"refused token", [] { network::links::stopTracking(); }, true},
      {"engine policy", [] { tracking::links::stopTracking(); }, true},
      {"account shadow", [] { messaging::links::stopTracking(); }, false},
      {"offline policy",
       [this] {
         SharedUtil::setDefaultBoolean(false, kOfflineTracking);
         setOnline(false);
         manager().updateTrackingAsPerOfflineSettings();
       },
       true},
  };
  // The manager is initialized once; each case resets defaults and stores the user again but keeps
  // the manager.
  manager().intialize("pk");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedUtil::resetDefaults();
    storeUser();
    // Offline tracking is on at first so the initial start passes the offline guard; the "offline
    // policy" case turns it off itself before its stop.
    SharedUtil::setDefaultBoolean(true, kOfflineTracking);
    modes_->clear();
    startActive();
    c.stop();
    platform::Dispatch::drainMain();
    // Every route must really have stopped the mode once, or the restart count that follows would
    // mean nothing.
    ASSERT_EQ(modes_->count(kStopActive), 1u);
    EXPECT_FALSE(manager().isLocationTracking());
    // The test calls the offline-settings check directly after going online instead of waiting for
    // a watcher notification.
    setOnline(true);
    manager().updateTrackingAsPerOfflineSettings();
    platform::Dispatch::drainMain();
    EXPECT_EQ(modes_->count(kStartActive), c.restarts ? 2u : 1u);
    // The switch tells what runs.
    EXPECT_EQ(manager().isLocationTracking(), c.restarts);
    EXPECT_EQ(manager().runningMode(), c.restarts ? PelkTrackingModeLocal::active : PelkTrackingModeLocal::notselected);
  }
}

// The network watcher cannot start at start-up (no descriptor free for its
// watch); the kit stops tracking for want of a network.  When the network
// comes back the tracking resumes, whether the watcher starts on a later try
// or never does.
TEST_F(TrackingControlTest, TrackingStoppedOfflineResumesOnTheNetworksReturnThoughTheWatcherFailedAtStartUp) {
  using namespace std::chrono_literals;
  // Each case calls resetManager so intialize runs afresh and meets the failure armed just before
  // it; EMFILE is the errno for a process out of file descriptors.
  struct Case {
    const char* name;
    std::function<void()> fail;
    bool keepsFailing;
  };
  // The first two cases fail once, so a later try can set up the watch; the third arms the failure
  // again every simulated second, so the watch never starts and the resume cannot come from its
  // notifications.
  const std::vector<Case> cases = {
      {"no watch made", [] { platform::Reachability::failNextTargetCreation(EMFILE); }, false},
      {"no socket for the watch", [] { platform::Reachability::failNextSetQueue(EMFILE); }, false},
      {"never a socket for the watch", [] { platform::Reachability::failNextSetQueue(EMFILE); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetManager();
    SharedUtil::resetDefaults();
    storeUser();
    // With offline tracking off, losing the network is a reason for the kit to stop tracking.
    SharedUtil::setDefaultBoolean(false, kOfflineTracking);
    setOnline(true);
    modes_->clear();
    platform::Console::Capture console;
    c.fail();
    manager().intialize("pk");
    EXPECT_TRUE(console.contains("could not start reachability notifier"));
    startActive();
    // Offline, with offline tracking off, the next position stops tracking.
    setOnline(false);
    // The engine-side stop is called directly, as the earlier comment says the next position would
    // do while offline.
    tracking::links::stopTracking();
    platform::Dispatch::drainMain();
    ASSERT_EQ(modes_->count(kStopActive), 1u);
    setOnline(true);
    const auto resumed = [&] { return modes_->count(kStartActive) == 2u; };
    // Up to 45 simulated seconds pass one at a time, and the loop ends as soon as a second start
    // is recorded; advancing the clock lets timed retries due in that second run.
    for (int second = 0; second < 45 && !resumed(); ++second) {
      if (c.keepsFailing) platform::Reachability::failNextSetQueue(EMFILE);
      platform::Dispatch::advanceClock(1s);
    }
    EXPECT_TRUE(resumed()) << "tracking did not resume in 45 s";
    EXPECT_TRUE(manager().isLocationTracking());
    // watchedDefaultRouteFlags has a value only once a watch was set up, so it is present after a
    // one-off failure and absent when every try failed.
    EXPECT_EQ(platform::Reachability::watchedDefaultRouteFlags().has_value(), !c.keepsFailing);
  }
}

// A stop and a restart over the messaging link: the restart turns the switch back on and gives a
// second recorded start of the active mode.
TEST_F(TrackingControlTest, ShadowStopAndRestartResumeTheAppsTracking) {
  storeUser();
  manager().intialize("pk");
  startActive();
  messaging::links::stopTracking();
  platform::Dispatch::drainMain();
  EXPECT_FALSE(Pelk::isLocationTracking());
  EXPECT_EQ(modes_->count(kStopActive), 1u);
  messaging::links::startTrackingMode(PelkTrackingModeLocal::active);
  platform::Dispatch::drainMain();
  EXPECT_TRUE(Pelk::isLocationTracking());
  EXPECT_EQ(modes_->count(kStartActive), 2u);
  EXPECT_EQ(manager().runningMode(), PelkTrackingModeLocal::active);
}

// Self-tracking starts the mode and subscribes the listener, clears KLocationPublisher, and leaves
// the app's switch off; its stop still stops the mode it started.
TEST_F(TrackingControlTest, SelfTrackingFeedsTheAppAndItsStopStopsTheMode) {
  storeUser();
  SharedUtil::setDefaultBoolean(true, KLocationPublisher);
  Pelk::startSelfTracking(PelkTrackingMode::active);
  platform::Dispatch::drainMain();
  EXPECT_EQ(modes_->count(kStartActive), 1u);
  EXPECT_TRUE(SharedUtil::getDefaultBoolean(kLocationListenerSubscribe));
  EXPECT_FALSE(SharedUtil::getDefaultBoolean(KLocationPublisher));
  EXPECT_FALSE(Pelk::isLocationTracking());
  Pelk::stopSelfTracking();
  platform::Dispatch::drainMain();
  EXPECT_EQ(modes_->count(kStopActive), 1u);
}

// The app's stop of self-tracking stops what runs, whatever it was, and leaves
// the switch saying so: neither a lifecycle change nor a network change brings
// a mode back afterwards.
TEST_F(TrackingControlTest, StopSelfTrackingLeavesNothingRunningAndNothingToRestart) {
  // The cases share one manager with no reset, so each begins right after the previous case's
  // stopSelfTracking, which must already have left nothing running.
  storeUser();
  manager().intialize("pk");
  struct Case {
    const char* name;
    std::function<void()> start;
  };
  const std::vector<Case> cases = {
      {"self-tracking", [] { Pelk::startSelfTracking(PelkTrackingMode::active); }},
      {"app tracking", [] { Pelk::startTracking(PelkTrackingMode::active); }},
      {"self-tracking over app tracking",
       [] {
         Pelk::startTracking(PelkTrackingMode::active);
         Pelk::startSelfTracking(PelkTrackingMode::balanced);
       }},
      {"self-tracking after the kit stopped tracking",
       [] {
         Pelk::startTracking(PelkTrackingMode::active);
         tracking::links::stopTracking();
         Pelk::startSelfTracking(PelkTrackingMode::balanced);
       }},
  };
  // starts counts every recorded call that begins with "start", whatever the mode, so a restart of
  // balanced counts as well as one of active.
  const auto starts = [this] {
    std::size_t n = 0;
    for (const auto& call : modes_->calls()) n += call.starts_with("start") ? 1 : 0;
    return n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.start();
    platform::Dispatch::drainMain();
    ASSERT_NE(manager().runningMode(), PelkTrackingModeLocal::notselected);
    Pelk::stopSelfTracking();
    platform::Dispatch::drainMain();
    EXPECT_EQ(manager().runningMode(), PelkTrackingModeLocal::notselected);
    EXPECT_FALSE(Pelk::isLocationTracking());
    // before is taken after the stop; the background and foreground round trip and the network
    // check must add no start to it.
    const auto before = starts();
    platform::Application::reportBackground();
    platform::Dispatch::drainMain();
    platform::Application::reportForeground();
    platform::Dispatch::drainMain();
    manager().updateTrackingAsPerOfflineSettings();
    platform::Dispatch::drainMain();
    EXPECT_EQ(starts(), before);
    EXPECT_EQ(manager().runningMode(), PelkTrackingModeLocal::notselected);
  }
}

// Each case checks one guard or one stored value: no user prints "User not created", no token
// prints "Data not found", no argument stores 50, and 0 is raised to 1.
TEST_F(TrackingControlTest, AccuracySwitchesNeedUserAndTokenAndStoreTheirValues) {
  struct Case {
    const char* name;
    bool user, token;
    std::function<void()> op;
    std::string line;
    bool filter;
    std::int64_t value;
  };
  const std::vector<Case> cases = {
      {"no user", false, true, [] { Pelk::enableAccuracyEngine(); }, "User not created", false, 0},
      {"no token", true, false, [] { Pelk::enableAccuracyEngine(); }, "Data not found", false, 0},
      {"default", true, true, [] { Pelk::enableAccuracyEngine(); }, "", true, 50},
      {"given", true, true, [] { Pelk::enableAccuracyEngine(25); }, "", true, 25},
      {"raised to 1", true, true, [] { Pelk::enableAccuracyEngine(0); }, "", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedUtil::resetDefaults();
    if (c.user) TokenManager::setUserId("u1");
    if (c.token) TokenManager::setSdkToken("tok");
    platform::Console::Capture console;
    c.op();
    // An empty line means the case does not check the console; successful enables are checked only
    // through the stored values.
    if (!c.line.empty()) {
      EXPECT_TRUE(console.contains(c.line));
    }
    EXPECT_EQ(SharedUtil::getDefaultBoolean(kAccuracyFilter), c.filter);
    EXPECT_EQ(SharedUtil::getDefaultBoolean(kAccuracyFilterCustom), c.filter);
    EXPECT_EQ(SharedUtil::getDefaultInteger(kAccuracyFilterCustomValue), c.value);
  }
  // After disable, the filter flag is off and the stored value reads 1, the same value the last
  // case stored.
  Pelk::disableAccuracyEngine();
  EXPECT_FALSE(SharedUtil::getDefaultBoolean(kAccuracyFilter));
  EXPECT_EQ(SharedUtil::getDefaultInteger(kAccuracyFilterCustomValue), 1);
}

// With foregroundOnly, going to the background stops the mode but leaves the switch on and records
// "B"; coming back records "F" and restarts the mode, the second recorded start.
TEST_F(TrackingControlTest, ForegroundOnlyTrackingPausesInTheBackgroundAndResumes) {
  storeUser();
  manager().intialize("pk");
  Pelk::setTrackingInAppState(PelkTrackingState::foregroundOnly);
  startActive();
  platform::Application::reportBackground();
  platform::Dispatch::drainMain();
  EXPECT_EQ(modes_->count(kStopActive), 1u);
  EXPECT_TRUE(Pelk::isLocationTracking());  // the app's switch stays on
  EXPECT_EQ(SharedUtil::getDefaultString(KcurrentAppState), "B");
  platform::Application::reportForeground();
  platform::Dispatch::drainMain();
  EXPECT_EQ(modes_->count(kStartActive), 2u);
  EXPECT_EQ(SharedUtil::getDefaultString(KcurrentAppState), "F");
  EXPECT_TRUE(Pelk::isLocationTracking());
}

// The stored raw state and the app's state decide whether tracking is allowed:
// foregroundAndBackground allows both, foregroundOnly allows only the foreground, backgroundOnly
// only the background, and the stored value 7 is checked in the background and expected allowed.
TEST_F(TrackingControlTest, AppTrackingStateRule) {
  using S = PelkTrackingState;
  struct Case {
    std::int64_t stored;
    bool background;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {rawValue(S::foregroundAndBackground), true, true},
      {rawValue(S::foregroundAndBackground), false, true},
      {rawValue(S::foregroundOnly), false, true},
      {rawValue(S::foregroundOnly), true, false},
      {rawValue(S::backgroundOnly), false, false},
      {rawValue(S::backgroundOnly), true, true},
      {7, true, true},
  };
  for (const auto& c : cases) {
    SharedUtil::setDefaultInteger(c.stored, kUserAppState);
    // The foreground case reports foreground, drains, then reports inactive, so the state checked
    // is inactive after foreground, which the expectations treat as not background.
    if (c.background) {
      platform::Application::reportBackground();
    } else {
      platform::Application::reportForeground();
      platform::Dispatch::drainMain();
      platform::Application::reportInactive();
    }
    platform::Dispatch::drainMain();
    EXPECT_EQ(PelkTrackingStateData::checkAppTrackingState(), c.allowed) << c.stored << " " << c.background;
  }
}

}  // namespace
}  // namespace pelk::test

namespace pelk::test {
namespace {

// The shared BaseCLManager is reset on construction and again on destruction, so a request left
// pending by one test is never answered in the next; the destructor drains so work queued by that
// reset runs first.
class CurrentLocationTest : public ManagerTest {
 protected:
  CurrentLocationTest() { BaseCLManager::sharedInstance().resetForTesting(); }
  ~CurrentLocationTest() override {
    BaseCLManager::sharedInstance().resetForTesting();
    platform::Dispatch::drainMain();
  }
  // deliver feeds one fix at a fixed place with the given accuracy, stamped now, and drains so the
  // handlers it triggers run before the checks.
  void deliver(double accuracy) {
    sim_->deliverFix(FixBuilder(52.5, 13.4).accuracy(accuracy).takenAt(platform::Clock::now()));
    platform::Dispatch::drainMain();
  }
};

// got is checked right after getCurrentLocation with no draining, so each guard must call the
// handler before the call returns.
TEST_F(CurrentLocationTest, GuardsAnswerThroughTheHandler) {
  struct Case {
    const char* name;
    bool authorized, token;
    PelkError error;
  };
  const std::vector<Case> cases = {
      {"no permission", false, true, {"QB408", "Location services error or permissions not granted"}},
      {"no token", true, false, {"QB402", "Quelbrin SDK not initialized"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedUtil::resetDefaults();
    sim_->setAuthorization(c.authorized ? platform::AuthorizationStatus::authorizedAlways
                                        : platform::AuthorizationStatus::denied);
    if (c.token) TokenManager::setSdkToken("tok");
    std::optional<PelkError> got;
    Pelk::getCurrentLocation(50, [&](std::optional<Location> fix, std::optional<PelkError> e) {
      EXPECT_FALSE(fix.has_value());
      got = e;
    });
    EXPECT_EQ(got, c.error);
  }
}

// Asked for 5 m, the kit waits for 10 m: the 12 m fix is held back and the 9 m fix is served
// although it misses 5, and the served fix raises KLocationCountSDK to 1.
TEST_F(CurrentLocationTest, WantedAccuracyIsAtLeastTenMetresAndTheFixIsCounted) {
  TokenManager::setSdkToken("tok");
  std::vector<double> served;
  Pelk::getCurrentLocation(5, [&](std::optional<Location> fix, std::optional<PelkError> e) {
    EXPECT_FALSE(e.has_value());
    if (fix) served.push_back(fix->horizontalAccuracy);
  });
  platform::Dispatch::drainMain();
  deliver(12);  // outside 10 m
  EXPECT_TRUE(served.empty());
  deliver(9);  // within 10 m, though not within the 5 asked for
  EXPECT_EQ(served, std::vector<double>{9});
  EXPECT_EQ(SharedUtil::getDefaultInteger(KLocationCountSDK), 1);
}

// The request is left pending by giving no fix; the logout ends the wait, answers it with the
// not-initialized error and empties the pending list. The mutex guards answers because the logout
// may answer on another thread.
TEST_F(CurrentLocationTest, LogoutAnswersEveryRequestStillWaitingForAFix) {
  server_.setDefault("/v3/user/logout/", ScriptedReply::json(json{{"code", 200}, {"msg", "Logged out"}}.dump()));
  storeUser();
  TokenManager::setPublishKey("pk");
  manager().intialize("pk");
  std::mutex m;
  std::vector<std::optional<PelkError>> answers;
  Pelk::getCurrentLocation(20, [&](std::optional<Location> fix, std::optional<PelkError> e) {
    EXPECT_FALSE(fix.has_value());
    std::lock_guard lock(m);
    answers.push_back(e);
  });
  platform::Dispatch::drainMain();
  ASSERT_EQ(BaseCLManager::sharedInstance().pendingCount(), 1u);
  std::atomic<bool> loggedOut{false};
  Pelk::logoutUser([&](std::optional<std::string>, std::optional<PelkError> e) {
    EXPECT_FALSE(e.has_value());
    loggedOut = true;
  });
  ASSERT_TRUE(waitFor([&] { return loggedOut.load(); }));
  platform::Dispatch::drainMain();
  std::lock_guard lock(m);
  EXPECT_EQ(answers, (std::vector<std::optional<PelkError>>{PelkError("QB402", "Quelbrin SDK not initialized")}));
  EXPECT_EQ(BaseCLManager::sharedInstance().pendingCount(), 0u);
}

// A current location's handler runs on the kit's threads, where nobody can
// catch what it throws: the kit does, says so at Error level, and the other
// requests the same fix (or the same end of waiting) serves are answered all
// the same, as is the logout that ended their wait.
TEST_F(CurrentLocationTest, AHandlerThatThrowsCostsNoOtherCallItsAnswer) {
  server_.setDefault("/v3/user/logout/", ScriptedReply::json(json{{"code", 200}, {"msg", "Logged out"}}.dump()));
  TokenManager::setPublishKey("pk");
  // storeUser runs in each pass so the logout pass, which clears the user id, still begins with a
  // user.
  for (const bool logout : {false, true}) {
    SCOPED_TRACE(logout ? "the wait ended by a logout" : "the wait ended by a fix");
    storeUser();
    platform::Console::Capture console;
    std::mutex m;
    std::vector<std::string> answered;
    for (const char* name : {"first", "second"}) {
      // name is captured by value because the handler is kept until a fix or a logout ends the
      // wait, long after this loop step.
      Pelk::getCurrentLocation(30, [&, name](std::optional<Location>, std::optional<PelkError>) {
        {
          std::lock_guard lock(m);
          answered.push_back(name);
        }
        // Only "first" throws, and only after recording its name, so "second" in answered shows
        // the throw did not stop the handlers after it.
        if (std::string(name) == "first") throw std::runtime_error("the host's own failure");
      });
    }
    platform::Dispatch::drainMain();
    ASSERT_EQ(BaseCLManager::sharedInstance().pendingCount(), 2u);
    if (logout) {
      std::atomic<bool> loggedOut{false};
      Pelk::logoutUser([&](std::optional<std::string>, std::optional<PelkError> e) {
        EXPECT_FALSE(e.has_value()) << e->code() << " " << e->message();
        loggedOut = true;
      });
      EXPECT_TRUE(waitFor([&] { return loggedOut.load(); })) << "the logout's own handler was never called";
    } else {
      deliver(20);
    }
    platform::Dispatch::drainMain();
    std::lock_guard lock(m);
    EXPECT_EQ(answered, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(BaseCLManager::sharedInstance().pendingCount(), 0u);
    EXPECT_TRUE(console.contains("A handler threw: the host's own failure"));
  }
}

// Both pending requests are failed by the change to denied alone, with no fix delivered, and each
// gets the same error.
TEST_F(CurrentLocationTest, DenialFailsEveryPendingRequestWithTheLocationError) {
  TokenManager::setSdkToken("tok");
  std::vector<std::optional<PelkError>> answers;
  for (const std::int64_t accuracy : {50, 20}) {
    Pelk::getCurrentLocation(accuracy, [&](std::optional<Location> fix, std::optional<PelkError> e) {
      EXPECT_FALSE(fix.has_value());
      answers.push_back(e);
    });
  }
  platform::Dispatch::drainMain();
  EXPECT_EQ(BaseCLManager::sharedInstance().pendingCount(), 2u);
  sim_->setAuthorization(platform::AuthorizationStatus::denied);
  platform::Dispatch::drainMain();
  const PelkError denied("QB408", "Location services error or permissions not granted");
  EXPECT_EQ(answers, (std::vector<std::optional<PelkError>>{denied, denied}));
  EXPECT_EQ(BaseCLManager::sharedInstance().pendingCount(), 0u);
}

// updateCurrentLocation hands one qualifying fix to the delegate: 45 m misses the 30 asked for and
// is dropped, 25 m arrives as one location with activity "S" and ends the pending request.
TEST_F(CurrentLocationTest, UpdateCurrentLocationSendsTheFixAsStationaryToTheApp) {
  storeUser();
  manager().intialize("pk");
  SharedUtil::setDefaultBoolean(true, kLocationListenerSubscribe);
  auto app = std::make_shared<RecordingDelegate>();
  Pelk::setDelegate(app);
  Pelk::updateCurrentLocation(30);
  platform::Dispatch::drainMain();
  deliver(45);  // outside the 30 m asked for
  EXPECT_EQ(app->locationCount(), 0u);
  deliver(25);
  ASSERT_EQ(app->locationCount(), 1u);
  EXPECT_EQ(app->locations[0].activity(), "S");
  EXPECT_EQ(BaseCLManager::sharedInstance().pendingCount(), 0u);
}

// Each guard prints its line and leaves no pending request; authorization is set and drained
// before the user is stored so its change is handled first.
TEST_F(CurrentLocationTest, UpdateCurrentLocationGuardsPrintAndAskForNothing) {
  struct Case {
    const char* name;
    bool online, authorized, user;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"offline", false, true, true, "Network error"},
      {"no permission", true, false, true, "Location services error or permissions not granted"},
      {"no user", true, true, false, "User not created"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedUtil::resetDefaults();
    setOnline(c.online);
    sim_->setAuthorization(c.authorized ? platform::AuthorizationStatus::authorizedAlways
                                        : platform::AuthorizationStatus::denied);
    platform::Dispatch::drainMain();
    if (c.user) storeUser();
    platform::Console::Capture console;
    Pelk::updateCurrentLocation(30);
    platform::Dispatch::drainMain();
    EXPECT_TRUE(console.contains(c.line)) << testing::PrintToString(console.lines());
    EXPECT_EQ(BaseCLManager::sharedInstance().pendingCount(), 0u);
  }
}

// With no answer yet, the request is answered by the kit's grant ("always"),
// recorded as a user's answer is recorded; the host may answer otherwise.
TEST_F(CurrentLocationTest, RequestLocationAsksWhenInUseAndRecordsTheGrant) {
  sim_->setAuthorization(platform::AuthorizationStatus::notDetermined);
  platform::Dispatch::drainMain();
  // asked counts the requests already made, so the check is for exactly one more.
  const auto asked = sim_->authorizationRequests().size();
  Pelk::requestLocation();
  platform::Dispatch::drainMain();
  ASSERT_EQ(sim_->authorizationRequests().size(), asked + 1);
  EXPECT_FALSE(sim_->authorizationRequests().back());  // when in use, not always
  EXPECT_EQ(SharedUtil::getDefaultInteger(klocationPermissionStatus),
            static_cast<int>(platform::AuthorizationStatus::authorizedAlways));
  EXPECT_TRUE(SharedUtil::getDefaultBoolean(kIsLocationTracking));
  // Status 4 is stored as authorizedWhenInUse and read back as 4.
  EXPECT_TRUE(Pelk::setLocationPermissionStatus(4));
  EXPECT_EQ(SharedUtil::getDefaultInteger(klocationPermissionStatus),
            static_cast<int>(platform::AuthorizationStatus::authorizedWhenInUse));
  EXPECT_EQ(Pelk::locationPermissionStatus(), 4);
}

}  // namespace
}  // namespace pelk::test

namespace pelk::test {
namespace {

// Tests of how the switch and the running mode follow the network and the offline-tracking
// setting.
class NetworkReactionTest : public ManagerTest {};

// The first call, made with no user, stores nothing; with a user and the network gone, turning
// offline tracking off stores false and stops the running mode.
TEST_F(NetworkReactionTest, TurningOfflineTrackingOffWhileOfflineStopsAtOnceAndNeedsAUser) {
  SharedUtil::setDefaultBoolean(true, kOfflineTracking);
  Pelk::offlineLocationTracking(false);
  EXPECT_TRUE(SharedUtil::getDefaultBoolean(kOfflineTracking));  // no user: nothing stored
  storeUser();
  Pelk::startTracking(PelkTrackingMode::active);
  platform::Dispatch::drainMain();
  setOnline(false);
  Pelk::offlineLocationTracking(false);
  platform::Dispatch::drainMain();
  EXPECT_FALSE(SharedUtil::getDefaultBoolean(kOfflineTracking));
  EXPECT_FALSE(Pelk::isLocationTracking());
  EXPECT_EQ(modes_->count(kStopActive), 1u);
}

// With offline tracking off, the network's loss stops the mode but keeps active stored, and its
// return restarts it; waitFor is used because both reactions arrive through the reachability
// notification.
TEST_F(NetworkReactionTest, LosingTheNetworkWithoutOfflineTrackingStopsAndItsReturnRestarts) {
  storeUser();
  manager().intialize("pk");
  SharedUtil::setDefaultBoolean(false, kOfflineTracking);
  Pelk::startTracking(PelkTrackingMode::active);
  platform::Dispatch::drainMain();
  setOnline(false);
  ASSERT_TRUE(waitFor([&] { return modes_->count(kStopActive) == 1; }));
  EXPECT_FALSE(Pelk::isLocationTracking());
  EXPECT_EQ(SaveUtilis::getTrackingOptions(), PelkTrackingModeLocal::active);
  setOnline(true);
  ASSERT_TRUE(waitFor([&] { return modes_->count(kStartActive) == 2; }));
  EXPECT_TRUE(Pelk::isLocationTracking());  // the switch tells what runs
}

// Who stopped tracking last is kept with the settings: after a relaunch the
// network's return restarts a mode the kit stopped, whether the relaunch finds
// the network back already or still gone, and never one the app stopped
// itself (the kit's stop of tracking that is off already is no stop of its own).
TEST_F(NetworkReactionTest, AfterARelaunchTheNetworksReturnRestartsOnlyAModeTheKitStopped) {
  struct Case {
    const char* name;
    std::function<void()> thenTheApp;
    bool relaunchOnline;
    bool restarts;
  };
  // The app's stop and a self-tracking round both come after the kit's stop, so the last stop
  // recorded is the app's.
  const auto appStops = [] { Pelk::stopTracking(); };
  const auto appRunsSelfTracking = [] {
    Pelk::startSelfTracking(PelkTrackingMode::active);
    platform::Dispatch::drainMain();
    Pelk::stopSelfTracking();
  };
  const std::vector<Case> cases = {
      {"the kit's stop, relaunched online", [] {}, true, true},
      {"the kit's stop, relaunched offline", [] {}, false, true},
      {"the app's stop after it, relaunched online", appStops, true, false},
      {"the app's stop after it, relaunched offline", appStops, false, false},
      {"self-tracking started and stopped after it, relaunched offline", appRunsSelfTracking, false, false},
  };
  auto& center = platform::NotificationCenter::defaultCenter();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedUtil::resetDefaults();
    storeUser();
    SharedUtil::setDefaultBoolean(false, kOfflineTracking);
    setOnline(true);
    // The manager is rebuilt and initialized per case so each run begins like a launch with the
    // case's settings.
    resetManager();
    manager().intialize("pk");
    platform::Dispatch::drainMain();
    modes_->clear();
    Pelk::startTracking(PelkTrackingMode::active);
    platform::Dispatch::drainMain();
    setOnline(false);
    // This first stop comes from the network's loss, so it is the kit's stop.
    ASSERT_TRUE(waitFor([&] { return modes_->count(kStopActive) == 1; }));
    c.thenTheApp();
    platform::Dispatch::drainMain();

    // Relaunch: the process's memory is gone, the settings file stays.
    resetManager();
    // The recorder is cleared after the relaunch so only starts made after it are counted.
    modes_->clear();
    if (c.relaunchOnline) setOnline(true);
    manager().intialize("pk");
    std::atomic<int> changes{0};
    // Registered after the manager's observer: it sees each change once the manager has reacted.
    const auto id = center.addObserver(kReachabilityChangedNotification, nullptr,
                                       [&](const platform::Notification&) { ++changes; });
    platform::Dispatch::drainMain();  // the first reading
    if (!c.relaunchOnline) setOnline(true);
    // Relaunched online, the first reading is the one change; relaunched offline, the first
    // reading and then the return make two.
    const bool reacted = waitFor([&] { return changes.load() == (c.relaunchOnline ? 1 : 2); });
    center.removeObserver(id);
    ASSERT_TRUE(reacted);
    EXPECT_EQ(modes_->count(kStartActive), c.restarts ? 1u : 0u);
    EXPECT_EQ(Pelk::isLocationTracking(), c.restarts);  // the switch tells what runs
  }
}

// Two rows are buffered; the first upload is refused with 400, and a second reply is queued for
// the next upload.
TEST_F(NetworkReactionTest, LocalDataUploadDeletesOnlyRowsTheServerAccepted) {
  storeUser();
  auto& rows = PelkHTTPDataStorageManager::shared();
  rows.deleteAllRecords();
  const platform::Location l = fixAt(52.5);
  ASSERT_TRUE(rows.saveLocationData({l, "M", false, 0}));
  ASSERT_TRUE(rows.saveLocationData({l, "S", false, 0}));

  // Refused: both rows stay, so the next call uploads them again.
  server_.enqueue("/v3/location/", ScriptedReply::json(R"({"code":400,"msg":"no"})", 400));
  manager().sendLocalDataToServer();
  ASSERT_TRUE(waitFor([&] { return server_.requests("/v3/location/").size() == 1; }));
  server_.enqueue("/v3/location/", ScriptedReply::json(R"({"code":200,"msg":"location recorded successfully."})"));
  // The upload is called again in every poll until a second request reaches the server, because a
  // call made while the first upload still runs does nothing.
  ASSERT_TRUE(waitFor([&] {
    manager().sendLocalDataToServer();  // does nothing while the first upload still runs
    return server_.requests("/v3/location/").size() >= 2;
  }));
  // at(1) is the second upload's body; it must carry both rows, which shows the refused upload
  // deleted none of them.
  const auto second = nlohmann::json::parse(server_.requests("/v3/location/").at(1).body);
  ASSERT_TRUE(second.is_array());
  EXPECT_EQ(second.size(), 2u);
  // Accepted: the buffer is emptied.
  ASSERT_TRUE(waitFor([&] { return rows.fetchDeviceData().empty(); }));
}

// The host names its gpsd through the API; the call wins over the
// environment, and an address that cannot be one changes nothing.
TEST_F(TrackingControlTest, TheHostNamesItsGpsdAndTheCallWinsOverTheEnvironment) {
  // The test needs the gpsfake tool; without it the test is skipped rather than failed.
  if (!GpsFake::installed()) GTEST_SKIP() << "gpsfake is not installed";
  const int port = HttpTestServer::unusedPort();
  // deadPort goes into the environment and nothing listens on it, so a fix can only come from the
  // address named through the API.
  const int deadPort = HttpTestServer::unusedPort();
  ASSERT_GT(port, 0);
  GpsFake fake(port, false);
  ASSERT_TRUE(fake.started());
  ::setenv("PELK_GPSD_HOST", "127.0.0.1", 1);
  ::setenv("PELK_GPSD_PORT", std::to_string(deadPort).c_str(), 1);
  storeUser();
  auto fixFromGpsd = [] {
    // answer is a shared pointer so a handler that runs after fixFromGpsd has given up waiting
    // still writes into storage that lives.
    auto answer = std::make_shared<std::optional<Location>>();
    Pelk::getCurrentLocation(100, [answer](std::optional<Location> fix, std::optional<PelkError>) { *answer = fix; });
    const bool answered = waitFor([&] { return answer->has_value(); }, std::chrono::seconds(20));
    // A fix counts only if it arrives within 20 s and its latitude is within 0.02 of 45.12.
    return answered && std::abs(answer->value().coordinate.latitude - 45.12) < 0.02;
  };

  EXPECT_TRUE(Pelk::setGpsdAddress("127.0.0.1", port));
  EXPECT_TRUE(fixFromGpsd()) << "positions come from the named gpsd, not the environment's";

  // Each entry must be refused: an empty host, a space, a line break, an embedded NUL kept by
  // building the string with length 10, 254 characters, and ports 0, 65536, -1 and the largest
  // int64.
  const struct {
    std::string host;
    std::int64_t port;
  } refused[] = {{"", 2947},
                 {"local host", 2947},
                 {"localhost\r\nX-Injected: 1", 2947},
                 {std::string("local\0host", 10), 2947},
                 {std::string(254, 'a'), 2947},
                 {"localhost", 0},
                 {"localhost", 65536},
                 {"localhost", -1},
                 {"localhost", std::numeric_limits<std::int64_t>::max()}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.host + ":" + std::to_string(r.port));
    EXPECT_FALSE(Pelk::setGpsdAddress(r.host, r.port));
  }
  // After every refusal the named gpsd still serves fixes, so no refused call changed the address.
  EXPECT_TRUE(fixFromGpsd()) << "the refused addresses left the named gpsd in place";
  ::unsetenv("PELK_GPSD_HOST");
  ::unsetenv("PELK_GPSD_PORT");
}

// The tracking switch flipped from two threads at once.
class HostileTrackingSwitchTest : public OfflineTripsTest {};

// Two hundred rounds of one start racing one stop through the manager itself; any running mode
// counts, not only active.
TEST_F(HostileTrackingSwitchTest, StartAndStopRacingFromTwoThreadsEndAsTheSwitchSays) {
  for (int i = 0; i < 200; ++i) {
    std::thread a([] { manager().startTracking(PelkTrackingMode::active); });
    std::thread b([] { manager().stopTracking(); });
    a.join();
    b.join();
    platform::Dispatch::drainMain();
    ASSERT_EQ(manager().isLocationTracking(), manager().runningMode() != PelkTrackingModeLocal::notselected)
        << "round " << i;
  }
}

// ------------------------------------------------------------------ hostile use

// Modes started over one another, from several threads, and with option
// text no mode can take.
class HostileModesTest : public ManagerTest {
 protected:
  // The constructor stores a user; the destructor stops every engine directly, drains, then resets
  // the custom and time-based state so no engine or timer runs into the next test.
  HostileModesTest() { storeUser(); }
  ~HostileModesTest() override {
    PelkActiveTracking::shareInstance().stopTracking();
    PelkReActiveTracking::shareInstance().stopTracking();
    PelkPassiveTracking::shareInstance().stopTracking();
    PelkCustomTracking::sharedInstance().stopTracking();
    platform::Dispatch::drainMain();
    PelkCustomTracking::sharedInstance().resetForTesting();
    PelkTimeBasedLocationManager::instance().resetForTesting();
  }
};

// Whether anything of a mode still asks the location service for positions.
bool busy(const std::shared_ptr<platform::LocationManager>& m) {
  // A null manager counts as idle; any of the three kinds of updates counts as busy.
  return m && (m->isUpdatingLocation() || m->isMonitoringSignificantLocationChanges() || m->isMonitoringVisits());
}

// One mode to start: its name for traces, the public mode and options passed to startTracking, and
// a getter for the location manager of the engine that should run it.
struct Mode {
  const char* name;
  PelkTrackingMode mode;
  std::optional<PelkTrackingCustomMethods> options;
  std::function<std::shared_ptr<platform::LocationManager>()> manager;
};

// kModes expects a custom start with these options to run the time-based manager, while a custom
// start with empty options runs the custom engine.
PelkTrackingCustomMethods intervalOptions() {
  PelkTrackingCustomMethods o;
  o.updateInterval = 30;
  return o;
}

// Five entries cover four public modes; custom appears twice because its two option sets run
// different engines.
const Mode kModes[] = {
    {"active", PelkTrackingMode::active, std::nullopt,
     [] { return PelkActiveTracking::shareInstance().locationManager(); }},
    {"balanced", PelkTrackingMode::balanced, std::nullopt,
     [] { return PelkReActiveTracking::shareInstance().locationManager(); }},
    {"passive", PelkTrackingMode::passive, std::nullopt,
     [] { return PelkPassiveTracking::shareInstance().locationManager(); }},
    {"custom", PelkTrackingMode::custom, PelkTrackingCustomMethods{},
     [] { return PelkCustomTracking::sharedInstance().locationManager(); }},
    {"interval", PelkTrackingMode::custom, intervalOptions(),
     [] { return PelkTimeBasedLocationManager::instance().locationManager(); }},
};

// A start of another mode without a stop in between: the mode that ran before
// must not go on asking for positions beside the new one (its own check of the
// stored mode only runs when a position reaches it, which may be never), and
// the app's stop afterwards leaves nothing running.
TEST_F(HostileModesTest, StartingAnotherModeStopsTheOneRunning) {
  manager().setTrackingModes(defaultTrackingModes());
  for (const auto& from : kModes) {
    for (const auto& to : kModes) {
      // The pairs skipped are an entry with itself and a non-custom mode with itself; custom to
      // interval and back run, since they switch engines under one public mode.
      if (&from == &to || (from.mode == to.mode && to.mode != PelkTrackingMode::custom)) continue;
      SCOPED_TRACE(std::string(from.name) + " -> " + to.name);
      Pelk::startTracking(from.mode, from.options);
      platform::Dispatch::drainMain();
      // before is read after the first start so it is the manager of the mode that ran before the
      // switch.
      auto before = from.manager();
      ASSERT_TRUE(busy(before));
      Pelk::startTracking(to.mode, to.options);
      platform::Dispatch::drainMain();
      EXPECT_FALSE(busy(before)) << "the earlier mode still runs";
      EXPECT_TRUE(busy(to.manager()));
      Pelk::stopTracking();
      platform::Dispatch::drainMain();
      for (const auto& any : kModes) EXPECT_FALSE(busy(any.manager())) << any.name << " left running";
      // No repeating timer of any mode may outlive the stop.
      EXPECT_EQ(platform::Dispatch::liveRepeatingTimers(), 0u);
    }
  }
}

// Two host threads race on starting and stopping.  Whichever call wins, the
// mode that runs is the stored one (each mode stops itself at its first
// position when another is stored, which would leave tracking switched on with
// nothing running), and the switch says whether a mode runs.
TEST_F(HostileModesTest, RacingStartsAndStopsAgreeWithTheStore) {
  // Two races: passive against balanced, and passive against a stop, each run for 150 rounds.
  const std::function<void()> startPassive = [] { Pelk::startTracking(PelkTrackingMode::passive); };
  const std::function<void()> startBalanced = [] { Pelk::startTracking(PelkTrackingMode::balanced); };
  const std::function<void()> stop = [] { Pelk::stopTracking(); };
  const std::pair<std::function<void()>, std::function<void()>> races[] = {{startPassive, startBalanced},
                                                                           {startPassive, stop}};
  for (const auto& [first, second] : races) {
    int mismatches = 0;
    for (int round = 0; round < 150; ++round) {
      // Each round starts from nothing running and an empty recorder so lastStart belongs to this
      // round only.
      Pelk::stopTracking();
      platform::Dispatch::drainMain();
      modes_->clear();
      std::thread a(first);
      std::thread b(second);
      a.join();
      b.join();
      platform::Dispatch::drainMain();
      std::string lastStart;
      for (const auto& call : modes_->calls()) {
        // rfind with position 0 tests for the "start" prefix only.
        if (call.rfind("start", 0) == 0) lastStart = call;
      }
      const auto running = manager().runningMode();
      // With the switch on, the running mode and the last recorded start must both match the
      // stored mode; with it off, nothing may run; for example, if balanced started last, stored,
      // running and lastStart all say balanced.
      const bool agrees = Pelk::isLocationTracking()
                              ? running == SaveUtilis::getTrackingOptions() &&
                                    lastStart == modeCall("start", SaveUtilis::getTrackingOptions())
                              : running == PelkTrackingModeLocal::notselected;
      if (!agrees) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0);
  }
}

// Two host threads start the custom mode with different option sets: the set
// stored for restarts is the one the running start was given, never a blend.
TEST_F(HostileModesTest, RacingCustomStartsStoreTheSetThatRuns) {
  auto given = std::make_shared<CallList>();
  TrackingModes modes;
  modes.start = [m = modes_](PelkTrackingModeLocal mode) { m->add(modeCall("start", mode)); };
  modes.stop = [m = modes_](PelkTrackingModeLocal mode) { m->add(modeCall("stop", mode)); };
  // Each custom start records its update interval, or -1 if none, so set a shows as "30" and set b
  // as "0".
  modes.startCustom = [given](const PelkTrackingCustomMethods& o) {
    given->add(std::to_string(o.updateInterval.value_or(-1)));
  };
  manager().setTrackingModes(modes);
  PelkTrackingCustomMethods a, b;
  a.setUpCustomOptions(LocationAccuracy::best, true, true, 10.0, true, true, true, 300, true,
                       LocationActivityType::fitness, true, true, 20);
  a.updateInterval = 30;
  b.setUpCustomOptions(LocationAccuracy::kilometer, false, false, 70.0, false, false, false, 900, false,
                       LocationActivityType::airborne, false, false, 90);
  b.updateInterval = 0;
  int blends = 0;
  for (int round = 0; round < 100; ++round) {
    given->clear();
    std::thread ta([&] { Pelk::startTracking(PelkTrackingMode::custom, a); });
    std::thread tb([&] { Pelk::startTracking(PelkTrackingMode::custom, b); });
    ta.join();
    tb.join();
    platform::Dispatch::drainMain();
    const auto ran = given->calls();
    ASSERT_FALSE(ran.empty());
    // The last custom start that ran decides which whole set must be stored.
    const auto& expected = ran.back() == "30" ? a : b;
    // The comparison covers the whole option set, so a single field taken from the other set
    // counts as a blend.
    if (PelkCustomTracking::getCustomOptions() != expected) ++blends;
  }
  EXPECT_EQ(blends, 0);
}

// Option text from a C host that is no option set, or holds values no option
// can take, starts nothing and stores nothing.
TEST_F(HostileModesTest, BadOptionTextStartsNothing) {
  // The nesting is 100000 levels deep, once alone and once inside an object; badUtf8 holds the
  // bytes 0xFF and 0xFE, which UTF-8 never uses.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deepInside = "{\"updateInterval\": 5, \"x\": " + deep + "}";
  const std::string badUtf8 = "{\"useVisits\": true, \"\xff\xfe\": 1}";
  // The texts are not parseable, not objects, hold numbers out of range or not whole, values of
  // the wrong type, values no option takes, or a repeated key.
  const std::vector<std::string> texts = {
      "",
      "null",
      "[]",
      "{",
      deep,
      deepInside,
      badUtf8,
      R"({"updateInterval": 1e400})",
      R"({"updateInterval": 18446744073709551615})",
      R"({"updateInterval": 1.5})",
      R"({"distanceFilter": 1e400})",
      R"({"distanceFilter": "NaN"})",
      R"({"desiredAccuracy": 6})",
      R"({"activityType": -1})",
      R"({"geofenceRadius": true})",
      R"({"useVisits": 1})",
      R"({"updateInterval": 5, "updateInterval": "x"})",
  };
  for (const auto& text : texts) {
    // Traces keep only 60 characters so the 200000-character texts do not flood the output.
    SCOPED_TRACE(text.substr(0, 60));
    modes_->clear();
    // Both C entry points must refuse the text and report false, with the same mode number for
    // every text.
    EXPECT_FALSE(pelk_start_tracking_with_options(4, text.c_str()));
    EXPECT_FALSE(pelk_start_self_tracking_with_options(4, text.c_str()));
    platform::Dispatch::drainMain();
    EXPECT_TRUE(modes_->calls().empty());
    EXPECT_FALSE(Pelk::isLocationTracking());
    // The stored mode must never become custom from a refused text.
    EXPECT_NE(SaveUtilis::getTrackingOptions(), PelkTrackingModeLocal::custom);
  }
}

}  // namespace
}  // namespace pelk::test
