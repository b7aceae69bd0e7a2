/*
 * Times one blocking sleep, real or replaced, and hands the record to the watcher if there is one.
 * Both hooks sit in function-local statics, so they exist even when another file's static
 * initialiser sets them.
 */
#include "platform/zel/Sleep.h"

#include <thread>
#include <utility>

namespace Zel {

namespace {

std::function<void(std::chrono::microseconds)>& replacement() {
  static std::function<void(std::chrono::microseconds)> fn;
  return fn;
}

std::function<void(Sleep const&)>& watcher() {
  static std::function<void(Sleep const&)> fn;
  return fn;
}

}  // namespace

void sleepFor(std::chrono::microseconds length) {
  Sleep s;
  s.length = length;
  s.began = SleepClock::now();
  if (replacement()) {
    replacement()(length);
  } else {
    std::this_thread::sleep_for(length);
  }
  // Read before the watcher runs, so its own time does not count as sleep.
  s.ended = SleepClock::now();
  if (watcher()) watcher()(s);
}

void sleepIs(std::function<void(std::chrono::microseconds)> sleep) {
  replacement() = std::move(sleep);
}

void sleepWatchIs(std::function<void(Sleep const&)> watch) { watcher() = std::move(watch); }

}  // namespace Zel
