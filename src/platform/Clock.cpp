/*
 * Gives the process its wall, steady and boot clocks, each readable from a real source or from a
 * virtual one for tests. One flag picks the source, and three atomics hold the virtual ticks.
 * useVirtual seeds the steady and boot ticks from the real clocks and only ever raises them.
 * advance, suspend and setVirtualNow then move the three clocks in different combinations. Every
 * step saturates at the ends of its range instead of wrapping.
 */
#include "platform/Clock.h"

#include <time.h>

#include <atomic>
#include <cmath>
#include <limits>

namespace pelk::platform {
namespace {
std::atomic<bool> gVirtual{false};
std::atomic<Duration::rep> gVirtualNow{0};
std::atomic<std::chrono::steady_clock::rep> gVirtualSteady{0};
std::atomic<BootClock::rep> gVirtualBoot{0};

// `value` moved by `step`, held at the ends of the range instead of wrapping.
template <class Rep>
Rep saturatingAdd(Rep value, Rep step) {
  // With a maximum of 100, a value of 98 and a step of 5 give 100, not a wrapped negative.
  if (step > 0 && value > std::numeric_limits<Rep>::max() - step) return std::numeric_limits<Rep>::max();
  if (step < 0 && value < std::numeric_limits<Rep>::min() - step) return std::numeric_limits<Rep>::min();
  return value + step;
}

// `clock` raised to at least `floor`; it never goes back.
template <class Rep>
void raiseTo(std::atomic<Rep>& clock, Rep floor) {
  Rep value = clock.load(std::memory_order_acquire);
  // A failed exchange reloads value; the loop ends once this or another thread has set the clock
  // to the floor or above, so the highest floor wins.
  while (value < floor && !clock.compare_exchange_weak(value, floor, std::memory_order_acq_rel)) {
  }
}

// `clock` moved forward by `by` (nothing for a step back).
template <class ClockDuration, class Rep>
void moveForward(std::atomic<Rep>& clock, Duration by) {
  // A zero or negative step leaves the clock alone, which keeps steady and boot time from going
  // back.
  if (by <= Duration::zero()) return;
  // duration_cast truncates toward zero when the clock's unit is coarser than the wall clock's.
  const Rep step = std::chrono::duration_cast<ClockDuration>(by).count();
  Rep value = clock.load(std::memory_order_acquire);
  while (!clock.compare_exchange_weak(value, saturatingAdd<Rep>(value, step), std::memory_order_acq_rel)) {
  }
}
}  // namespace

BootClock::time_point BootClock::now() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

TimePoint Clock::now() {
  if (gVirtual.load(std::memory_order_acquire)) {
    return TimePoint(Duration(gVirtualNow.load(std::memory_order_acquire)));
  }
  return std::chrono::system_clock::now();
}

SteadyTimePoint Clock::steadyNow() {
  if (gVirtual.load(std::memory_order_acquire)) {
    return SteadyTimePoint(std::chrono::steady_clock::duration(gVirtualSteady.load(std::memory_order_acquire)));
  }
  return std::chrono::steady_clock::now();
}

BootTimePoint Clock::bootNow() {
  if (gVirtual.load(std::memory_order_acquire)) {
    return BootTimePoint(BootClock::duration(gVirtualBoot.load(std::memory_order_acquire)));
  }
  return BootClock::now();
}

void Clock::useVirtual(TimePoint start) {
  // The virtual steady and boot clocks start where the real ones stand (never
  // at their epochs) and never go back, also when a test starts virtual time
  // again.
  raiseTo(gVirtualSteady, std::chrono::steady_clock::now().time_since_epoch().count());
  raiseTo(gVirtualBoot, BootClock::now().time_since_epoch().count());
  // The start is stored before the flag is set, so a reader that sees the flag also sees this
  // moment.
  gVirtualNow.store(start.time_since_epoch().count(), std::memory_order_release);
  gVirtual.store(true, std::memory_order_release);
}

void Clock::useSystem() { gVirtual.store(false, std::memory_order_release); }

bool Clock::isVirtual() { return gVirtual.load(std::memory_order_acquire); }

void Clock::advance(Duration by) {
  Duration::rep now = gVirtualNow.load(std::memory_order_acquire);
  // A negative step is kept here, so the wall clock alone may go back.
  while (!gVirtualNow.compare_exchange_weak(now, saturatingAdd(now, by.count()), std::memory_order_acq_rel)) {
  }
  moveForward<std::chrono::steady_clock::duration>(gVirtualSteady, by);
  moveForward<BootClock::duration>(gVirtualBoot, by);
}

void Clock::suspend(Duration by) {
  Duration::rep now = gVirtualNow.load(std::memory_order_acquire);
  while (!gVirtualNow.compare_exchange_weak(now, saturatingAdd(now, by.count()), std::memory_order_acq_rel)) {
  }
  // The steady clock stays put, as it does through a real suspend.
  moveForward<BootClock::duration>(gVirtualBoot, by);
}

// Changes no flag: with the real clock in use this value shows only after useVirtual, which
// overwrites it.
void Clock::setVirtualNow(TimePoint t) { gVirtualNow.store(t.time_since_epoch().count(), std::memory_order_release); }

double Clock::secondsSince1970(TimePoint t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

TimePoint Clock::fromSecondsSince1970(double s) { return TimePoint(seconds(s)); }

Duration seconds(double s) {
  if (std::isnan(s)) return Duration::zero();
  if (std::isinf(s)) return s > 0 ? Duration::max() : Duration::min();
  // For a period of 1/1000000000, 1.5 seconds gives 1500000000 ticks.
  const double ticks = s * static_cast<double>(Duration::period::den) / Duration::period::num;
  // Cast to double the limit may round up, so >= keeps llround from being handed a value beyond
  // the type.
  if (ticks >= static_cast<double>(std::numeric_limits<Duration::rep>::max())) return Duration::max();
  if (ticks <= static_cast<double>(std::numeric_limits<Duration::rep>::min())) return Duration::min();
  // llround rounds halves away from zero.
  return Duration(static_cast<Duration::rep>(std::llround(ticks)));
}

}  // namespace pelk::platform
