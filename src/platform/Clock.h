#pragma once

#include <chrono>

namespace pelk::platform {

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::system_clock::duration;
using SteadyTimePoint = std::chrono::steady_clock::time_point;

// The boot clock (CLOCK_BOOTTIME): like the steady clock it never follows the
// host's clock when that is set, but it also counts the time the machine was
// suspended, which the steady clock (CLOCK_MONOTONIC) stands still through.
struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};
using BootTimePoint = BootClock::time_point;

// Wall-clock time of the process.  Tests switch it to a virtual clock that only
// moves when they advance it; the manual main queue schedules against it.
class Clock {
 public:
  static TimePoint now();
  // A clock that never jumps: it does not follow the host's clock when that is
  // set (NTP's first answer on a box without a real-time clock, a user fixing
  // the date).  For how long ago something happened in this process.
  static SteadyTimePoint steadyNow();
  // A clock that never jumps and counts a suspend: for how long something
  // lasted in this process when the time the machine slept belongs to it
  // (a trip goes on while the lid is shut).
  static BootTimePoint bootNow();

  // Virtual time for tests.  While virtual, now() answers the virtual moment,
  // and steadyNow() and bootNow() virtual steady and boot moments.
  static void useVirtual(TimePoint start);
  static void useSystem();
  static bool isVirtual();
  // Time passes: all clocks move by `by`.  A negative step sets the wall
  // clock back only; the steady and boot clocks never go back.
  static void advance(Duration by);
  // The machine is suspended for `by`: the wall and boot clocks move, the
  // steady clock stays where it was.
  static void suspend(Duration by);
  // The host's clock is set to `t`: the wall clock jumps, the steady and boot
  // clocks stay where they were.
  static void setVirtualNow(TimePoint t);

  static double secondsSince1970(TimePoint t);
  static TimePoint fromSecondsSince1970(double seconds);
};

// Seconds as a clock duration (fractions kept to the clock's resolution).
Duration seconds(double s);

}  // namespace pelk::platform
