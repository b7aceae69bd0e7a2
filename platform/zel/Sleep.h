// The blocking sleep of the platform: it holds the calling thread, and with it the
// activity, for real time, whatever the activity's clock. A test puts something in its
// place (a test never sleeps for real); whoever hosts the agents may watch each sleep, to
// tell the time slept apart from the work around it.
//
// TYPICAL USAGE
//   Zel::sleepFor(std::chrono::milliseconds(50));
//   Zel::sleepWatchIs([](Zel::Sleep const& s) { slept += s.ended - s.began; });
#pragma once

#include <chrono>
#include <functional>

namespace Zel {

using SleepClock = std::chrono::steady_clock;

// One sleep as it was taken: the length asked and when it began and ended.
struct Sleep {
  std::chrono::microseconds length{};
  SleepClock::time_point began;
  SleepClock::time_point ended;
};

// Sleeps for length (or runs what sleepIs put in its place), then tells the watch.
void sleepFor(std::chrono::microseconds length);

// Runs in place of the real sleep, given the length; empty puts the real sleep back.
void sleepIs(std::function<void(std::chrono::microseconds length)> sleep);

// Told of every sleep once it has ended, real or replaced; empty for none.
void sleepWatchIs(std::function<void(Sleep const& sleep)> watch);

}  // namespace Zel
