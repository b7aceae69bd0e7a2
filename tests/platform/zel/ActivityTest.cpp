#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/zel/Activity.h"
#include "support/TaskEnvironment.h"

namespace {

class Timer : public Zel::Clock::NotifieeConst {
 public:
  Timer() {
    hasNotificationActiveIs(true);
    bind(Zel::ActivityFacility::clock());
  }
  void onTime() override {
    fired.push_back(Zel::now());
    if (then) then();
  }
  std::vector<double> fired;
  std::function<void()> then;
};

struct ActivityTest : ::testing::Test {
  Zel::TaskEnvironment env;
  Zel::Ptr<Timer> timer = Zel::makePtr<Timer>();
};

TEST_F(ActivityTest, WorkItemsRunInArrivalOrderOnTheNextTurn) {
  std::vector<int> order;
  env.activity().post([&] {
    order.push_back(1);
    env.activity().post([&] { order.push_back(3); });
  });
  env.activity().post([&] { order.push_back(2); });
  EXPECT_TRUE(order.empty());  // nothing runs from inside post
  EXPECT_EQ(env.runUntilIdle(), 3u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(ActivityTest, TimerFiresOnceAtItsTime) {
  timer->timeMinIs(0.1);
  EXPECT_EQ(env.pendingCount(), 1u);
  env.fastForwardBy(0.099);
  EXPECT_TRUE(timer->fired.empty());
  env.fastForwardBy(0.002);
  ASSERT_EQ(timer->fired, std::vector<double>{0.1});
  env.fastForwardBy(10);
  EXPECT_EQ(timer->fired.size(), 1u);  // one expiry per arming
  EXPECT_EQ(timer->timeMin(), Zel::infinity);
}

TEST_F(ActivityTest, LaterArmingReplacesAndInfinityDisarms) {
  timer->timeMinIs(1.0);
  timer->timeMinIs(2.0);
  EXPECT_EQ(env.pendingCount(), 1u);
  env.fastForwardBy(1.5);
  EXPECT_TRUE(timer->fired.empty());
  env.fastForwardBy(1.0);
  EXPECT_EQ(timer->fired, std::vector<double>{2.0});
  timer->timeMinIs(3.0);
  timer->timeMinIs(Zel::infinity);
  EXPECT_EQ(env.pendingCount(), 0u);
  env.fastForwardBy(5);
  EXPECT_EQ(timer->fired.size(), 1u);
}

TEST_F(ActivityTest, PastTimeFiresOnTheNextTurnNeverInsideTimeMinIs) {
  env.advanceClockBy(5);
  timer->timeMinIs(1.0);
  EXPECT_TRUE(timer->fired.empty());
  EXPECT_EQ(env.nextExpiryDelay(), 0);
  env.runUntilIdle();
  EXPECT_EQ(timer->fired, std::vector<double>{5.0});
}

TEST_F(ActivityTest, RearmingFromTheHandlerGivesAPeriodicTick) {
  timer->then = [&] { timer->timeMinIs(Zel::now() + 1.0); };
  timer->timeMinIs(1.0);
  env.fastForwardBy(3.5);
  EXPECT_EQ(timer->fired, (std::vector<double>{1.0, 2.0, 3.0}));
}

TEST_F(ActivityTest, RetiredSwitchedOffOrDestroyedTimerDoesNotFire) {
  timer->timeMinIs(1.0);
  timer->zelDoZombieReactors(true);
  env.fastForwardBy(2);
  EXPECT_TRUE(timer->fired.empty());

  auto other = Zel::makePtr<Timer>();
  other->timeMinIs(3.0);
  other->hasNotificationActiveIs(false);
  env.fastForwardBy(2);
  EXPECT_TRUE(other->fired.empty());

  auto gone = Zel::makePtr<Timer>();
  gone->timeMinIs(5.0);
  gone = nullptr;
  EXPECT_EQ(env.pendingCount(), 0u);
}

TEST_F(ActivityTest, RebindingToTheClockRunsTheHandlerOnce) {
  auto fresh = Zel::makePtr<Timer>();
  fresh->notifierIs(nullptr);
  fresh->notifierIs(Zel::ActivityFacility::clock());
  EXPECT_EQ(fresh->fired.size(), 1u);
}

TEST_F(ActivityTest, EscapingExceptionIsReportedAndTheLoopGoesOn) {
  bool ran = false;
  auto captured = std::make_shared<int>(1);
  std::weak_ptr<int> const gone = captured;
  env.activity().post([captured] { throw std::runtime_error("bad switch config"); },
                      "config reactor");
  captured.reset();
  env.activity().post([&] { ran = true; });
  testing::internal::CaptureStderr();
  env.runUntilIdle();
  std::string const err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("config reactor"), std::string::npos);
  EXPECT_NE(err.find("bad switch config"), std::string::npos);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(gone.expired());  // what the item held goes with it, however it ended
}

// A timer handler that throws, and a notification handler that throws from inside a
// timer's call: the report names the innermost reactor the exception escaped.
class NamedTimer : public Timer {
 public:
  Zel::String8 zelReactorName() const override { return "drive timer of switch sw3"; }
};

class Door : public Zel::Entity {
 public:
  class NotifieeConst : public Zel::BaseNotifiee<Door> {
   public:
    virtual void onOpen() {}
  };
  Door() : Entity("door") {}
  void openIs() const { notify(&NotifieeConst::onOpen); }
};

class DoorWatcher : public Door::NotifieeConst {
 public:
  explicit DoorWatcher(Zel::Ptr<Door const> const& d) {
    hasNotificationActiveIs(true);
    bind(d);
  }
  void onOpen() override { throw std::runtime_error("door jammed"); }
  Zel::String8 zelReactorName() const override { return "door watcher of switch sw4"; }
};

TEST_F(ActivityTest, EscapingExceptionNamesTheReactorAndItsSwitch) {
  auto named = Zel::makePtr<NamedTimer>();
  named->then = [] { throw std::runtime_error("index out of range"); };
  named->timeMinIs(1.0);
  auto door = Zel::makePtr<Door>();
  auto watcher = Zel::makePtr<DoorWatcher>(door);
  timer->then = [&] { door->openIs(); };
  timer->timeMinIs(2.0);
  testing::internal::CaptureStderr();
  env.fastForwardBy(3);
  std::string const err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("timer reactor in drive timer of switch sw3: index out of range"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("timer reactor in door watcher of switch sw4: door jammed"), std::string::npos)
      << err;
  // Without a name of its own a reactor is named by its class.
  auto plain = Zel::makePtr<Timer>();
  EXPECT_NE(plain->zelReactorName().find("Timer"), std::string::npos);
  watcher->notifierIs(nullptr);
}

// An exception a handler caught from a reactor it called names that reactor no more: what
// escapes afterwards is named by where it escaped, or not at all.
TEST_F(ActivityTest, ACaughtExceptionLeavesNoNameForTheNextOne) {
  auto door = Zel::makePtr<Door>();
  auto watcher = Zel::makePtr<DoorWatcher>(door);
  auto named = Zel::makePtr<NamedTimer>();
  named->then = [&] {
    try {
      door->openIs();
    } catch (std::exception const&) {
      throw std::runtime_error("door stuck, drive stopped");
    }
  };
  named->timeMinIs(1.0);
  env.activity().at(2.0, [&] {
    try {
      door->openIs();
    } catch (std::exception const&) {
    }
    throw std::runtime_error("lost its door");
  }, "door check");
  testing::internal::CaptureStderr();
  env.fastForwardBy(3);
  std::string const err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("timer reactor in drive timer of switch sw3: door stuck, drive stopped"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("exception escaped door check: lost its door"), std::string::npos) << err;
  watcher->notifierIs(nullptr);
}

TEST_F(ActivityTest, AdvanceToNextExpiryAndCancel) {
  std::vector<double> at;
  auto id = env.activity().at(4.0, [&] { at.push_back(Zel::now()); });
  env.activity().at(2.0, [&] { at.push_back(Zel::now()); });
  env.activity().cancel(id);
  env.activity().cancel(id);  // twice is harmless
  EXPECT_TRUE(env.advanceToNextExpiry());
  EXPECT_FALSE(env.advanceToNextExpiry());
  EXPECT_EQ(at, std::vector<double>{2.0});
}

// An id of an item that has run or was cancelled cancels nothing, even while another item
// waits at the same time: only the very item it names goes.
TEST_F(ActivityTest, AStaleIdCancelsNoOtherItemOfTheSameTime) {
  std::vector<int> ran;
  auto const first = env.activity().at(3.0, [&] { ran.push_back(1); });
  env.activity().at(3.0, [&] { ran.push_back(2); });
  auto const cancelled = env.activity().at(3.0, [&] { ran.push_back(3); });
  env.activity().at(3.0, [&] { ran.push_back(4); });
  env.activity().cancel(cancelled);
  env.advanceClockBy(3.0);
  ASSERT_TRUE(env.activity().runOne());  // the first one runs; its id is stale now
  env.activity().cancel(first);
  env.activity().cancel(cancelled);
  env.fastForwardBy(5.0);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 4}));
}

// Items queued at the back, the front and in between, some cancelled, in numbers that
// wrap and grow the queue: they run in (time, arrival) order, as an ordered map has them.
TEST_F(ActivityTest, ItemsRunInTimeThenArrivalOrderWhereverTheyAreQueued) {
  struct Case {
    char const* name;
    int items;
    int timeSpread;  // times are (i * step) % timeSpread: repeats share a time
    int step;
    int cancelEvery;  // 0: none cancelled
  };
  Case const cases[] = {
      {"ascending", 40, 1000, 1, 0},
      {"descending", 40, 1000, 999, 0},
      {"scattered", 300, 97, 31, 0},
      {"scattered with cancels", 300, 89, 37, 3},
      {"few times, many repeats", 200, 5, 3, 4},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    env.activity().reset();
    std::map<std::pair<double, int>, int> expected;  // (time, arrival) -> item
    std::vector<Zel::Activity::ItemId> ids;
    std::vector<int> ran;
    for (int i = 0; i < c.items; ++i) {
      double const t = 1.0 + (i * c.step) % c.timeSpread;
      ids.push_back(env.activity().at(t, [&ran, i] { ran.push_back(i); }));
      expected[{t, i}] = i;
      if (c.cancelEvery && i % c.cancelEvery == 1) {
        int const victim = i / 2;
        env.activity().cancel(ids[victim]);
        expected.erase({1.0 + (victim * c.step) % c.timeSpread, victim});
      }
    }
    EXPECT_EQ(env.pendingCount(), expected.size());
    env.fastForwardBy(2.0 * c.timeSpread);
    std::vector<int> order;
    for (auto const& [key, item] : expected) order.push_back(item);
    EXPECT_EQ(ran, order);
    EXPECT_EQ(env.pendingCount(), 0u);
  }
}

// Items queued a delay after their arrival as the clock moves on (posted work, timers
// armed a period on), more delays than the queue keeps apart, delays that differ by less
// than it tells apart, items at absolute times and cancels among them: all run in (time,
// arrival) order.
TEST_F(ActivityTest, ItemsQueuedADelayOnRunInTimeThenArrivalOrder) {
  double const delays[] = {0,   1.0, 0.25,        1.0,  3.5, 0.001, 7,  1.0 + 1e-9,
                           1.0, 2,   0.25 - 1e-9, 11.5, 13,  0,     17, 19};
  std::map<std::pair<double, int>, int> expected;  // (time, arrival) -> item
  std::vector<Zel::Activity::ItemId> ids;
  std::vector<double> times;
  std::vector<int> ran;
  int n = 0;
  for (int round = 0; round < 60; ++round) {
    for (double const d : delays) {
      double const t = round % 7 == 3 ? 5.0 + n % 13 : env.now() + d;  // now and then absolute
      ids.push_back(env.activity().at(t, [&ran, n] { ran.push_back(n); }));
      times.push_back(t);
      expected[{t, n}] = n;
      if (n % 5 == 2) {
        int const victim = n - 1 - n % 9;
        if (victim >= 0 && expected.erase({times[victim], victim})) env.activity().cancel(ids[victim]);
      }
      ++n;
    }
    env.advanceClockBy(round % 4 == 0 ? 0 : 0.125 * (round % 3));
  }
  EXPECT_EQ(env.pendingCount(), expected.size());
  env.fastForwardBy(100);
  std::vector<int> order;
  for (auto const& [key, item] : expected) order.push_back(item);
  EXPECT_EQ(ran, order);
  EXPECT_EQ(env.pendingCount(), 0u);
}

// Timers keep their own queued items: one destroyed or re-armed while its key sits in the
// middle of its delay's lane, as the lane grows past it, leaves the others in their order.
TEST_F(ActivityTest, TimersDroppedInTheMiddleOfTheirLaneLeaveTheOthersInOrder) {
  std::vector<int> fired;
  std::vector<Zel::Ptr<Timer>> timers;
  for (int i = 0; i < 40; ++i) {
    timers.push_back(Zel::makePtr<Timer>());
    timers.back()->then = [&fired, i] { fired.push_back(i); };
    timers.back()->timeMinIs(env.now() + 1.0);
  }
  std::vector<int> expected;
  std::vector<int> rearmed;
  for (int i = 0; i < 40; ++i) {
    if (i % 3 == 0) {
      timers[i] = nullptr;
    } else if (i % 5 == 0) {
      rearmed.push_back(i);
    } else {
      expected.push_back(i);
    }
  }
  for (int i : rearmed) timers[i]->timeMinIs(env.now() + 1.0);  // to the lane's back
  for (int i = 0; i < 100; ++i) {
    env.activity().at(env.now() + 1.0, [&fired] { fired.push_back(-1); });
  }
  expected.insert(expected.end(), rearmed.begin(), rearmed.end());
  expected.insert(expected.end(), 100, -1);
  env.fastForwardBy(1.5);
  EXPECT_EQ(fired, expected);
  EXPECT_EQ(env.pendingCount(), 0u);
}

// Timers re-armed from their own expiry, by their period or by another delay, arming and
// disarming others of their lane (its next item, its last, one in between) as they fire:
// they fire in (time, arming) order, as an ordered map of the same armings has them.
TEST_F(ActivityTest, TimersReArmedFromTheirExpiryFireInTimeThenArmingOrder) {
  constexpr int count = 12;
  // What timer i does on its k-th expiry, through arm(j, t): the same for the real
  // timers and for the map.
  auto const script = [](int i, int k, double now, auto&& arm) {
    double const period = i % 3 == 0 ? 1.0 : 0.5;
    if (i == 5 && k % 3 == 1) {
      arm(i, now + 0.25);  // another delay once in a while
    } else if (i != 7 || k % 4 != 3) {
      arm(i, now + period);  // timer 7 stays silent now and then
    }
    if (i == 2 && k % 2 == 0) arm(3, Zel::infinity);  // the lane's next or a later one
    if (i == 4 && k % 3 == 0) arm(7, now + 1.0);      // at the back of the lane
    if (i == 9 && k % 5 == 2) arm(11, Zel::infinity);
    if (i == 10 && k % 2 == 1) arm(11, now + 0.5);
    if (i == 6 && k % 3 == 0) arm(3, now + 0.5);
  };
  std::vector<std::pair<int, double>> fired;
  std::vector<Zel::Ptr<Timer>> timers;
  std::vector<int> expiries(count, 0);
  auto const realArm = [&timers](int j, double t) { timers[j]->timeMinIs(t); };
  for (int i = 0; i < count; ++i) {
    timers.push_back(Zel::makePtr<Timer>());
    timers.back()->then = [&, i] {
      fired.emplace_back(i, Zel::now());
      script(i, expiries[i]++, Zel::now(), realArm);
    };
  }
  for (int i = 0; i < count; ++i) timers[i]->timeMinIs(0.5 + (i % 4) * 0.125);
  env.fastForwardBy(20);

  std::map<std::pair<double, std::uint64_t>, int> queue;  // (time, arming) -> timer
  std::vector<std::pair<double, std::uint64_t>> armed(count, {Zel::infinity, 0});
  std::uint64_t arming = 0;
  auto const mapArm = [&](int j, double t) {
    if (armed[j].first != Zel::infinity) queue.erase(armed[j]);
    armed[j] = {t, ++arming};
    if (t != Zel::infinity) queue[armed[j]] = j;
  };
  for (int i = 0; i < count; ++i) mapArm(i, 0.5 + (i % 4) * 0.125);
  std::vector<std::pair<int, double>> expected;
  std::vector<int> k(count, 0);
  while (!queue.empty() && queue.begin()->first.first <= 20) {
    auto const [key, i] = *queue.begin();
    queue.erase(queue.begin());
    armed[i] = {Zel::infinity, 0};
    expected.emplace_back(i, key.first);
    script(i, k[i]++, key.first, mapArm);
  }
  EXPECT_GT(expected.size(), 300u);
  EXPECT_EQ(fired, expected);
}

// Arming by a delay from now: an infinite one queues nothing (and drops an arming), and
// one that goes back to its last lane after an absolute time a hair later joined it still
// comes first.
TEST_F(ActivityTest, ArmingsByADelayKeepTheirOrderAndAnInfiniteOneQueuesNothing) {
  timer->timeMinIsIn(Zel::infinity);
  EXPECT_EQ(env.pendingCount(), 0u);
  timer->timeMinIsIn(0.5);
  timer->timeMinIsIn(Zel::infinity);
  EXPECT_EQ(env.pendingCount(), 0u);
  env.fastForwardBy(1);
  EXPECT_TRUE(timer->fired.empty());

  auto later = Zel::makePtr<Timer>();
  std::vector<int> order;
  timer->then = [&] { order.push_back(0); };
  later->then = [&] { order.push_back(1); };
  timer->timeMinIsIn(1.0);                  // takes the lane of 1 s
  timer->timeMinIs(Zel::infinity);          // and leaves it
  later->timeMinIs(env.now() + 1.0 + 3e-8);  // the same lane, a hair later
  timer->timeMinIsIn(1.0);                  // back to its lane, before the later one
  EXPECT_EQ(env.pendingCount(), 2u);
  env.fastForwardBy(2);
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  EXPECT_EQ(timer->fired, std::vector<double>{2.0});
}

// A lane's last item, cancelled once the one before it has run, leaves the lane empty and
// ready for the next arming.
TEST_F(ActivityTest, ALaneEmptiedByACancelTakesTheNextArming) {
  auto other = Zel::makePtr<Timer>();
  timer->timeMinIs(1.0);
  env.advanceClockBy(0.25);
  other->timeMinIs(env.now() + 1.0);  // the same delay: behind the first in its lane
  env.fastForwardBy(0.875);           // the first runs
  other->timeMinIs(Zel::infinity);
  timer->timeMinIs(env.now() + 1.0);
  env.fastForwardBy(2);
  EXPECT_EQ(timer->fired, (std::vector<double>{1.0, 2.125}));
  EXPECT_TRUE(other->fired.empty());
  EXPECT_EQ(env.pendingCount(), 0u);
}

// A timer whose handler drops the last reference to it lives until its call returns, and
// the loop touches nothing of it afterwards (the sanitizers' build sees any late touch).
TEST_F(ActivityTest, ATimerDroppingItsLastReferenceLivesUntilItsCallReturns) {
  struct Dropped : Timer {
    ~Dropped() override { *gone = true; }
    bool* gone = nullptr;
  };
  bool gone = false;
  bool goneDuring = true;
  auto dropped = Zel::makePtr<Dropped>();
  dropped->gone = &gone;
  Dropped* const raw = dropped.ptr();
  raw->then = [&] {
    dropped = nullptr;
    goneDuring = gone;
    raw->fired.push_back(-1);  // still its own
  };
  raw->timeMinIs(1.0);
  timer->timeMinIs(1.0);  // runs next
  env.fastForwardBy(2);
  EXPECT_FALSE(goneDuring);
  EXPECT_TRUE(gone);
  EXPECT_EQ(timer->fired, std::vector<double>{1.0});
}

// A timer of a final class, whose item calls its onTime directly.
class DirectTimer final : public Zel::Clock::NotifieeConst {
 public:
  DirectTimer() : NotifieeConst(&expireAs<DirectTimer>) {
    hasNotificationActiveIs(true);
    bind(Zel::ActivityFacility::clock());
  }
  ~DirectTimer() override {
    if (gone) *gone = true;
  }
  void onTime() override {
    fired.push_back(Zel::now());
    if (then) then();
  }
  Zel::String8 zelReactorName() const override { return "direct timer"; }
  std::vector<double> fired;
  std::function<void()> then;
  bool* gone = nullptr;
};

// The direct call passes the same checks, hold and naming as any timer's expiry.
TEST_F(ActivityTest, ADirectTimerIsCheckedHeldAndNamedAsAnyTimer) {
  auto retired = Zel::makePtr<DirectTimer>();
  auto off = Zel::makePtr<DirectTimer>();
  auto unbound = Zel::makePtr<DirectTimer>();
  for (auto const& t : {retired, off, unbound}) t->timeMinIsIn(1.0);
  retired->zelDoZombieReactors(true);
  off->hasNotificationActiveIs(false);
  unbound->notifierIs(nullptr);
  env.fastForwardBy(2);
  EXPECT_TRUE(retired->fired.empty() && off->fired.empty() && unbound->fired.empty());
  EXPECT_EQ(retired->timeMin(), Zel::infinity);

  bool gone = false;
  bool goneDuring = true;
  auto dropped = Zel::makePtr<DirectTimer>();
  DirectTimer* const raw = dropped.ptr();
  raw->gone = &gone;
  raw->then = [&] {
    dropped = nullptr;
    goneDuring = gone;
    raw->fired.push_back(-1);  // still its own
  };
  raw->timeMinIsIn(1.0);
  env.fastForwardBy(2);
  EXPECT_FALSE(goneDuring);
  EXPECT_TRUE(gone);

  auto throwing = Zel::makePtr<DirectTimer>();
  throwing->then = [] { throw std::runtime_error("bus fault"); };
  throwing->timeMinIsIn(0.5);
  EXPECT_EQ(throwing->timeMin(), env.now() + 0.5);
  testing::internal::CaptureStderr();
  env.fastForwardBy(1);
  std::string const err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("timer reactor in direct timer: bus fault"), std::string::npos) << err;
}

// An item that queues many more keeps what it captured while the queue grows under it,
// and a cancelled item's captures go at once.
TEST_F(ActivityTest, ARunningItemOutlivesTheGrowthOfTheQueue) {
  auto held = std::make_shared<int>(7);
  std::vector<int> seen;
  env.activity().post([&, held] {
    for (int i = 0; i < 500; ++i) env.activity().post([] {});
    seen.push_back(*held);
  });
  std::weak_ptr<int> const watch = held;
  held.reset();
  env.runUntilIdle();
  EXPECT_EQ(seen, std::vector<int>{7});
  EXPECT_TRUE(watch.expired());

  auto captured = std::make_shared<int>(1);
  std::weak_ptr<int> const gone = captured;
  auto id = env.activity().at(5.0, [captured] {});
  captured.reset();
  env.activity().cancel(id);
  EXPECT_TRUE(gone.expired());
}

TEST_F(ActivityTest, RunReturnsInVirtualTimeWhenNothingIsLeft) {
  int n = 0;
  env.activity().at(100.0, [&] { ++n; });
  env.activity().run();
  EXPECT_EQ(n, 1);
  EXPECT_EQ(env.now(), 100.0);
}

// A stop from an item ends a virtual-time run before the next item, even one due at the
// same time; a wake-up from an item runs the handler before it, and the run goes on.
TEST_F(ActivityTest, AStopOrAWakeUpFromAnItemIsSeenBeforeTheNextItemInVirtualTime) {
  Zel::Activity& a = env.activity();
  std::vector<int> order;
  a.wakeHandlerIs([&] { order.push_back(0); });
  a.at(1.0, [&] {
    order.push_back(1);
    a.wake();
  });
  a.at(1.0, [&] {
    order.push_back(2);
    a.stopIs(true);
  });
  a.at(1.0, [&] { order.push_back(3); });
  a.run();
  a.stopIs(false);
  a.wakeHandlerIs(nullptr);
  EXPECT_EQ(order, (std::vector<int>{1, 0, 2, 0}));  // a stop wakes the loop too
  EXPECT_EQ(env.pendingCount(), 1u);
}

// Real time, with the next item an hour away: only a wake-up ends the sleep, and the wake
// handler runs on the loop's own thread.
struct RealClock {
  RealClock() { Zel::Activity::instance().virtualClockIs(false); }
  ~RealClock() { Zel::Activity::instance().virtualClockIs(true); }
};

extern "C" void stopFromSignal(int) { Zel::Activity::instance().stopIs(true); }

TEST_F(ActivityTest, AWakeUpOrAStopSignalEndsTheRealTimeSleep) {
  RealClock real;
  Zel::Activity& a = env.activity();
  bool ran = false;
  a.at(Zel::now() + 3600, [&] { ran = true; });

  std::thread::id handlerThread;
  int wakes = 0;
  a.wakeHandlerIs([&] {
    handlerThread = std::this_thread::get_id();
    ++wakes;
    a.stopIs(true);
  });
  std::thread waker([&a] { a.wake(); });
  a.run();
  waker.join();
  a.wakeHandlerIs(nullptr);
  EXPECT_EQ(handlerThread, std::this_thread::get_id());
  EXPECT_EQ(wakes, 1);

  a.stopIs(false);
  struct sigaction sa {};
  struct sigaction old {};
  sa.sa_handler = stopFromSignal;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);
  std::thread signaller([] { raise(SIGUSR2); });
  a.run();
  signaller.join();
  sigaction(SIGUSR2, &old, nullptr);
  EXPECT_TRUE(a.stopped());
  EXPECT_FALSE(ran);
}

}  // namespace

namespace {

// The mirror holds the time of the item running or a later one: in virtual time the
// clock's as it moves (a run that ends with an item leaves that item's time), in real
// time each item's as it is found due.
TEST_F(ActivityTest, TimeMirrorHoldsTheTimeOfTheItemRunningOrALaterOne) {
  Zel::Activity& a = env.activity();
  double mirror = -1;
  a.timeMirrorIs(&mirror);
  EXPECT_EQ(mirror, 0.0);
  std::vector<double> seen;
  for (double t : {2.5, 2.5, 4.0}) a.at(t, [&] { seen.push_back(mirror); });
  env.fastForwardBy(3);
  EXPECT_EQ(mirror, 3.0);
  a.run();
  EXPECT_EQ(seen, (std::vector<double>{2.5, 2.5, 4.0}));  // written before each item runs
  EXPECT_EQ(mirror, 4.0);

  {
    RealClock real;
    double const before = Zel::now();
    double inside = -1;
    a.post([&] {
      inside = mirror;
      a.stopIs(true);
    });
    a.run();
    a.stopIs(false);
    EXPECT_GE(inside, before);
    EXPECT_LE(inside, Zel::now());
  }

  a.timeMirrorIs(nullptr);
  double const last = mirror;
  a.at(Zel::now() + 2, [] {});
  a.run();
  EXPECT_EQ(mirror, last);
}

}  // namespace
