// The activity: the one event loop of the process. It runs queued work one item at a
// time (request completions, timer expiries, deferred notifications) on a clock that is
// either real (the runner) or virtual (tests and benchmarks).
//
// Every item is kept in order of (due time, arrival), so a deferred work item is simply an
// item due now. Most items are queued a fixed delay after their arrival: work posted now, a
// periodic timer re-armed a period on from its own expiry, a transaction's completion. Each
// such delay has a lane, a list of items that is in order by construction: a new item goes
// to the back of its delay's lane in O(1), and a cancelled one is unlinked in O(1). Other
// items (an absolute time, a delay without a lane) go to a binary heap, in O(log n) for any
// position. The earliest item is kept with a bound on the other sources' heads, so taking
// it out compares its lane's next only with that bound, the usual case. Posted
// items live in fixed slots that are reused, so a steady load allocates nothing once the
// queue has been as long as it gets; a timer keeps its own item, queued again on every
// arming without a slot.
//
// An exception that escapes an item is reported on standard error with the item's name
// and the exception's text; the loop goes on with the next item.
//
// TYPICAL USAGE (tests)
//   Zel::Activity& a = Zel::Activity::instance();
//   a.virtualClockIs(true);
//   a.post([&] { ... }, "deferred work");
//   a.runUntilIdle();          // runs everything due now, and what it queues for now
//   a.fastForwardBy(0.1);      // moves virtual time on, running what falls due
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/zel/Notifier.h"

namespace Zel {

constexpr double infinity = std::numeric_limits<double>::infinity();

class Activity {
  struct Lane;

 public:
  using Callback = std::function<void()>;
  using Call = void (*)(void* context);

  // A queued item's storage: a slot of the activity's for posted work, or kept by its
  // owner (a timer), which queues it again and again without a slot. An owner keeps no
  // more than what the queue needs, close to its own state.
  class Item {
   public:
    Item() = default;
    // An owner's item, which makes the same call whenever it runs.
    Item(Call c, void* ctx, char const* w) : call(c), context(ctx), what(w), owned(true) {}
    Item(Item const&) = delete;
    Item& operator=(Item const&) = delete;
    // Queued and not yet running.
    bool queued() const { return seq != 0; }
    // The time it is due at while it is queued.
    double dueTime() const { return time; }

   private:
    friend class Activity;
    Call call = nullptr;  // what runs: call(context); a general item's slot calls its fn
    void* context = nullptr;
    double time = 0;          // due time while queued
    std::uint64_t seq = 0;    // the queued item's arrival; 0 while it is not queued
    Item* next = nullptr;     // the next in its lane (stale at its tail), or the next free slot
    Item* prev = nullptr;     // the previous in its lane
    Lane* lane = &noLane_;    // its lane, or the heap's; once run, where it was
    char const* what = nullptr;
    std::uint32_t heapIndex = 0;  // its key's place in the heap
    bool owned = false;           // kept by its owner, not in a slot
  };

  // Identifies a queued item; a default-constructed id names nothing.
  struct ItemId {
    double time = infinity;
    std::uint64_t seq = 0;
    Item* item = nullptr;  // where the item is kept while it is queued
    bool valid() const { return seq != 0; }
  };

  // Inline, as is now(): every arming and every reading of the clock asks for them. The
  // activity is built before anything runs, so asking costs nothing.
  static Activity& instance() { return instance_; }

  double now() const { return virtual_ ? virtualNow_ : realNow(); }

  // Virtual time moves only when the activity is told to move it; real time is the
  // monotonic clock in seconds.
  bool virtualClock() const { return virtual_; }
  void virtualClockIs(bool on);
  // The virtual clock's time, NaN while the clock is real: one load tells a reader both
  // (every NaN compares false, and a positive one's bits are above every time's).
  double virtualTime() const { return virtualNow_; }
  // Sets virtual time (tests); it never goes backwards. The time mirror follows it. Nothing
  // while the clock is real.
  void virtualTimeIs(double t) {
    if (t > virtualNow_) {
      virtualNow_ = t;
      *timeMirror_ = t;
    }
  }

  // Queues work for the next turn of the loop.
  ItemId post(Callback fn, char const* what = "work item");
  // Queues work due at an absolute time; a time in the past runs on the next turn.
  ItemId at(double time, Callback fn, char const* what = "timer");
  // The same for a caller that keeps its own state: calls call(context). Nothing is
  // built per item.
  ItemId at(double time, Call call, void* context, char const* what);
  // The same with an item its owner keeps (a timer), which must not be queued: no slot
  // is taken, and an item queued again from its own run by the same delay goes to the back
  // of that delay's lane. Inline in Activity.cpp, where the clock's timers use it.
  void at(Item& item, double time);
  // The same delay seconds from now, reading the clock once; an infinite delay queues
  // nothing.
  void in(Item& item, double delay);
  // Drops a queued item; an id that already ran or was dropped is ignored.
  void cancel(ItemId const& id);
  // Drops an owner's item if it is queued.
  void cancel(Item& item);

  // Runs the first item that is due now. False when none is due.
  bool runOne();
  // Runs every item due now, including what those items queue for now. Returns the
  // number run. In virtual time the clock does not move.
  std::size_t runUntilIdle();
  // Virtual time: moves the clock to the earliest pending item and runs all that is due
  // then. False when nothing is pending.
  bool advanceToNextExpiry();
  // Virtual time: runs everything due within the next dt seconds, each at its own time,
  // and leaves the clock dt later.
  void fastForwardBy(double dt);
  // Virtual time: moves the clock without running anything.
  void advanceClockBy(double dt);

  // Counts them one by one (tests): nothing per item keeps the count.
  std::size_t pendingCount() const;
  // Seconds from now to the earliest pending item (0 when overdue, infinity when none).
  double nextExpiryDelay() const;

  // Runs items as they fall due, one at a time, until stopIs(true): nothing more runs
  // after the stop, not even what is due at the same time. Real time sleeps in between
  // until the next item is due or wake() is called, never longer and never in slices;
  // virtual time moves to the next item and returns when nothing is pending. Its items do
  // not switch the clock (virtualClockIs).
  void run();
  // Both are safe to call from a signal handler or another thread; stopIs(true) also
  // wakes the loop.
  void stopIs(bool stop);
  bool stopped() const { return stop_.load(); }
  // Wakes the loop, which then runs the wake handler (null: none) on its own thread, once
  // for any number of wake() calls since its last run.
  void wake();
  void wakeHandlerIs(Callback fn);

  // Drops every pending item, resets virtual time to 0 and the stop flag (tests).
  void reset();

  std::uint64_t itemsRun() const { return itemsRun_; }

  // Where the time is written (null: nowhere), so that a process watching this one knows
  // when it ended, however it ended: in real time each item's as it starts, in virtual
  // time the clock's as it moves (the item running, or a later point).
  void timeMirrorIs(double* where);

 private:
  // A posted item's slot, with its work: work(workContext), or fn when work is null. The
  // slot's own call runs it and frees the slot, so that the loop runs every item alike.
  struct Slot : Item {
    Callback fn;
    Call work = nullptr;
    void* workContext = nullptr;
  };
  // A queued item's place in the heap's order.
  struct Key {
    double time;
    std::uint64_t seq;
    Item* item;
    bool before(Key const& k) const { return time < k.time || (time == k.time && seq < k.seq); }
  };
  // The items queued one delay after their arrival, oldest first. The clock never goes
  // back, so they are in order; an item that is not (a delay that only rounds to this
  // lane's) goes to the heap instead. The heap is a source too: its head is its top.
  static constexpr double noDelay = std::numeric_limits<double>::quiet_NaN();
  struct Lane {
    // The delays it takes: those that round to one step of laneStep seconds (none yet
    // while low > high).
    double low = infinity;
    double high = -infinity;
    Item* head = nullptr;  // the earliest, null while it holds none
    Item* tail = nullptr;  // the latest; the heap's is its top as well, so its items go the far way
    std::size_t active = 0;  // its place in active_ while it holds items
    // The delay its last item was queued by, from the clock's reading then (NaN: none, or
    // an absolute time): every item in it is due no later than that delay from now, so an
    // item queued by the same delay goes to its back with no look at its tail.
    double delay = noDelay;
  };
  // Delays are told apart to about 60 ns, up to about 35 years; a handful of them have
  // lanes at a time, a lane whose items have all gone being free for another delay.
  static constexpr double laneStep = 0x1p-24;
  static constexpr double laneReach = 0x1p30;
  static constexpr std::size_t maxLanes = 8;
  // Item slots come in chunks that never move, so an item that runs while others are
  // queued (and the chunk list grows) keeps its place.
  static constexpr std::uint32_t chunkBits = 6;
  static constexpr std::uint32_t chunkSize = 1u << chunkBits;

  constexpr Activity() = default;
  ~Activity();
  // The wake-up pipe and the real clock's epoch, made as the library loads; true.
  bool startUp();
  double realNow() const;
  static bool before(Item const& a, Item const& b) {
    return a.time < b.time || (a.time == b.time && a.seq < b.seq);
  }
  // Every slot's call: its work, then the slot is free again, however the work ends.
  static void slotRun(void* slot);
  // A free slot for a posted item.
  Slot& slotNew();
  // Queues an item, due at time (now for NaN), t0 being now.
  void queue(Item& it, double time);
  [[gnu::noinline]] void queueReal(Item& it, double time);
  [[gnu::noinline]] void queueInReal(Item& it, double delay);
  // delay: time less t0, as the caller has it; byDelay: time is t0 + delay.
  void queueAt(Item& it, double time, double delay, double t0, bool byDelay);
  // Any lane but the one it was last in, or the heap.
  [[gnu::noinline]] void queueFar(Item& it, double time, double delay, double t0, bool byDelay);
  // The clock never goes back: only a delay that rounds to the lane's can come earlier
  // than its last item, and it goes elsewhere.
  static bool fits(Lane const& lane, double time) { return !lane.tail || !(time < lane.tail->time); }
  // Adds a chunk of free item slots.
  [[gnu::noinline]] void chunkAdd();
  // The item is no longer queued; a slot is freed.
  void itemDone(Item& it);
  // Takes a queued item out of the order.
  void unqueue(Item& it);
  // The lane for items due delay seconds from now; null when none is free for it.
  [[gnu::noinline]] Lane* laneFor(double delay);
  void lanePush(Lane& lane, Item& it);
  // The item is the only one of its lane, which becomes a source: out of the way of a
  // push to the back.
  [[gnu::noinline]] void laneStart(Lane& lane, Item& it);
  void heapPush(Item& it);
  void heapErase(std::size_t i);
  void heapPlace(std::size_t i, Key const& k);
  void heapSiftUp(std::size_t i, Key const& k);
  void heapSiftDown(std::size_t i, Key const& k);
  // A source's head is new: it holds items now (added), or its head came earlier, or
  // later or went (wasFirst: it was the earliest item). first_ and runnerUp_ follow.
  [[gnu::noinline]] void sourceAdd(Lane& source);
  void headEarlier(Lane& source);
  [[gnu::noinline]] void headLater(Lane& source, bool wasFirst);
  // Looks at every source's head for first_ and runnerUp_.
  void firstFind();
  static bool before(Item const& a, Key const& k) {
    return a.time < k.time || (a.time == k.time && a.seq < k.seq);
  }
  static bool before(Key const& k, Item const& a) {
    return k.time < a.time || (k.time == a.time && k.seq < a.seq);
  }
  // Takes the earliest item out and returns it.
  Item* firstPop();
  // The same once its lane has no next before the other sources' heads, or it is the heap's.
  [[gnu::noinline]] void firstPopFar(Item& it, Lane& source);
  // Takes the earliest item out of the queue and runs it.
  void runFront();
  // Runs f, reporting an exception that escapes it.
  template <typename F>
  void runGuarded(char const* what, F&& f);
  // Real time: blocks until the next item is due or wake() is called.
  void sleepUntilDueOrWoken();

  static Activity instance_;
  static bool const started_;
  // The lane of an item never queued: it takes no delay.
  static Lane noLane_;
  // virtualNow_ while the clock is real.
  static constexpr double realClockTime = std::numeric_limits<double>::quiet_NaN();

  Lane lanes_[maxLanes];
  std::size_t laneCount_ = 0;  // lanes with a delay
  Lane heapSource_;           // the heap as a source: its head is the heap's top
  // The sources that hold items, in no order.
  Lane* active_[maxLanes + 1] = {};
  std::size_t activeCount_ = 0;
  Item* first_ = nullptr;  // the earliest item; null when none is queued
  // No source's head but first_'s is before it: the earliest of the others, or earlier.
  Key runnerUp_{infinity, ~std::uint64_t{0}, nullptr};
  std::vector<Key> heap_;  // a binary heap, earliest on top
  std::vector<std::unique_ptr<Slot[]>> chunks_;
  Slot* freeSlot_ = nullptr;  // the first free item slot
  std::uint64_t nextSeq_ = 1;
  bool virtual_ = false;
  double virtualNow_ = realClockTime;
  mutable double realEpoch_ = 0;
  mutable bool epochSet_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> woken_{false};
  int wakePipe_[2] = {-1, -1};  // wake() writes a byte, the sleeping loop polls the other end
  std::optional<Callback> wakeHandler_;
  std::uint64_t itemsRun_ = 0;
  double timeUnmirrored_ = 0;  // where the time goes when nothing mirrors it
  double* timeMirror_ = &timeUnmirrored_;
};

// Seconds on the activity's clock.
inline double now() { return Activity::instance().now(); }

// The activity's clock. Timer reactors derive from Clock::NotifieeConst: they arm with
// timeMinIs(absolute time), disarm with +infinity, and are called in onTime() when the
// clock reaches the armed time. A later arming replaces the earlier one; each arming
// fires at most once; expiries are never delivered from inside timeMinIs.
//
// TYPICAL USAGE
//   class ZelTimer : public Zel::Clock::NotifieeConst {
//     void onTime() override { owner_->handleTimer(); }
//   };
//   timer->notifierIs(Zel::ActivityFacility::clock());
//   timer->timeMinIsIn(0.1);                  // the same as timeMinIs(Zel::now() + 0.1)
class Clock : public Entity {
 public:
  class NotifieeConst : public BaseNotifiee<Clock> {
   public:
    NotifieeConst() = default;
    ~NotifieeConst() override;

    double timeMin() const { return item_.queued() ? item_.dueTime() : infinity; }
    void timeMinIs(double t);
    // Arms delay seconds from now, reading the clock once.
    void timeMinIsIn(double delay);
    virtual void onTime() {}
    // Rebinding to a clock runs the handler once.
    void onNotifierIs() override { onTime(); }

   protected:
    // For a final timer class: its expiry, expireAs<itself>, calls its onTime directly.
    explicit NotifieeConst(Activity::Call expiry) : item_{expiry, this, "timer reactor"} {}
    // The expiry of a timer of class T: nothing is delivered to a timer that is unbound,
    // retired or switched off; the timer is held and named for the length of its call, as a
    // notifier's delivery does.
    template <typename T>
    static void expireAs(void* self) {
      static_assert(std::is_final_v<T> || std::is_same_v<T, NotifieeConst>,
                    "a direct expiry would pass over a derived class's onTime");
      T* const timer = static_cast<T*>(static_cast<NotifieeConst*>(self));
      if (!timer->notifier() || !timer->deliverable()) return;
      ReactorCall::run(timer, [timer] { timer->onTime(); });
    }

   private:
    // Drops the arming in place, then arms for t: out of the way of an arming from the
    // timer's own expiry.
    [[gnu::noinline]] void rearm(double t);
    // timeMinIsIn for a timer that is armed already.
    [[gnu::noinline]] void rearmIn(double delay);
    // Queued while armed: the armed time is its due time.
    Activity::Item item_{&NotifieeConst::expireAs<NotifieeConst>, this, "timer reactor"};
  };

  static Ptr<Clock> instance();

 private:
  Clock() : Entity("clock") {}
};

class ActivityFacility {
 public:
  static Ptr<Clock> clock() { return Clock::instance(); }
};

}  // namespace Zel
