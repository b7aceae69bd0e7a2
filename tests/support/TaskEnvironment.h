// Test environment on the virtual clock. Declare it first in a fixture: it resets the
// process's activity to virtual time 0 with nothing pending, and drops what is left when
// the test ends.
//
//   Zel::TaskEnvironment env;
//   env.fastForwardBy(0.099); EXPECT_FALSE(fired);
//   env.fastForwardBy(0.002); EXPECT_TRUE(fired);
#pragma once

#include "platform/zel/Activity.h"

namespace Zel {

class TaskEnvironment {
 public:
  TaskEnvironment() {
    activity().virtualClockIs(true);
    activity().reset();  // after the switch, so virtual time starts at 0
  }
  ~TaskEnvironment() { activity().reset(); }
  TaskEnvironment(TaskEnvironment const&) = delete;
  TaskEnvironment& operator=(TaskEnvironment const&) = delete;

  static Activity& activity() { return Activity::instance(); }
  double now() const { return activity().now(); }
  std::size_t runUntilIdle() { return activity().runUntilIdle(); }
  void fastForwardBy(double dt) { activity().fastForwardBy(dt); }
  bool advanceToNextExpiry() { return activity().advanceToNextExpiry(); }
  void advanceClockBy(double dt) { activity().advanceClockBy(dt); }
  std::size_t pendingCount() const { return activity().pendingCount(); }
  double nextExpiryDelay() const { return activity().nextExpiryDelay(); }
};

}  // namespace Zel
