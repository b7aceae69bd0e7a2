#include "platform/zel/Activity.h"

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace Zel {

namespace {

double monotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

// Built constant, before any code runs, so that asking for it needs no check.
constinit Activity::Lane Activity::noLane_;
constinit Activity Activity::instance_;
bool const Activity::started_ = instance_.startUp();

Activity::~Activity() = default;

bool Activity::startUp() {
  if (!epochSet_) {
    realEpoch_ = monotonicSeconds();
    epochSet_ = true;
  }
  if (wakePipe_[0] < 0 && pipe2(wakePipe_, O_NONBLOCK | O_CLOEXEC) != 0) {
    std::perror("Zel::Activity: no wake-up pipe");
    std::abort();
  }
  return true;
}

double Activity::realNow() const {
  // Only code that runs as the libraries load can come before the epoch.
  if (!epochSet_) {
    realEpoch_ = monotonicSeconds();
    epochSet_ = true;
  }
  return monotonicSeconds() - realEpoch_;
}

void Activity::virtualClockIs(bool on) {
  if (on == virtual_) return;
  // Keep time continuous across the switch so armed items keep their meaning.
  // The new clock may read a hair earlier than the old one did.
  for (Lane& lane : lanes_) lane.delay = noDelay;
  if (on) {
    virtualNow_ = now();
    *timeMirror_ = virtualNow_;
  } else {
    realNow();
    realEpoch_ = monotonicSeconds() - virtualNow_;
    virtualNow_ = realClockTime;
  }
  virtual_ = on;
}

void Activity::timeMirrorIs(double* where) {
  timeMirror_ = where ? where : &timeUnmirrored_;
  if (virtual_) *timeMirror_ = virtualNow_;
}

void Activity::wakeHandlerIs(Callback fn) {
  if (fn) {
    wakeHandler_ = std::move(fn);
  } else {
    wakeHandler_.reset();
  }
}

Activity::ItemId Activity::post(Callback fn, char const* what) {
  return at(now(), std::move(fn), what);
}

void Activity::slotRun(void* slot) {
  Slot& s = *static_cast<Slot*>(slot);
  struct Done {
    Slot& s;
    ~Done() { instance_.itemDone(s); }
  } const done{s};
  if (s.work) {
    s.work(s.workContext);
  } else {
    s.fn();
  }
}

void Activity::chunkAdd() {
  // Its slots are chained in order.
  chunks_.push_back(std::make_unique<Slot[]>(chunkSize));
  Slot* const chunk = chunks_.back().get();
  for (std::uint32_t i = 0; i < chunkSize; ++i) {
    chunk[i].next = i + 1 < chunkSize ? &chunk[i + 1] : nullptr;
    chunk[i].call = &Activity::slotRun;
    chunk[i].context = &chunk[i];
  }
  freeSlot_ = chunk;
}

// The sources are few (the lanes and the heap): a look at each of them is cheap, and
// needed only when the earliest item goes and its source's next is not before every other
// source's head.
void Activity::sourceAdd(Lane& source) {
  source.active = activeCount_;
  active_[activeCount_++] = &source;
  headEarlier(source);
}

void Activity::headEarlier(Lane& source) {
  Item& head = *source.head;
  if (!first_) {
    first_ = &head;
    runnerUp_ = Key{infinity, ~std::uint64_t{0}, nullptr};
  } else if (first_->lane == &source) {
    first_ = &head;  // the heap's new top, before its old one
  } else if (before(head, *first_)) {
    if (before(*first_, runnerUp_)) runnerUp_ = Key{first_->time, first_->seq, first_};
    first_ = &head;
  } else if (before(head, runnerUp_)) {
    runnerUp_ = Key{head.time, head.seq, &head};
  }
}

void Activity::headLater(Lane& source, bool wasFirst) {
  if (!source.head) {
    Lane* const last = active_[--activeCount_];
    active_[source.active] = last;
    last->active = source.active;
  }
  // Another source's head going later leaves runnerUp_ before every head but the first.
  if (!wasFirst) return;
  if (source.head && !before(runnerUp_, *source.head)) {
    first_ = source.head;
    return;
  }
  firstFind();
}

void Activity::firstFind() {
  Item* first = nullptr;
  Key second{infinity, ~std::uint64_t{0}, nullptr};
  for (std::size_t n = 0; n < activeCount_; ++n) {
    Item& head = *active_[n]->head;
    if (!first || before(head, *first)) {
      if (first) second = Key{first->time, first->seq, first};
      first = &head;
    } else if (before(head, second)) {
      second = Key{head.time, head.seq, &head};
    }
  }
  first_ = first;
  runnerUp_ = second;
}

Activity::Lane* Activity::laneFor(double delay) {
  if (!(delay >= 0 && delay < laneReach)) return nullptr;
  Lane* free = nullptr;
  for (std::size_t n = 0; n < laneCount_; ++n) {
    Lane& lane = lanes_[n];
    if (delay >= lane.low && delay < lane.high) return &lane;
    if (!lane.head && !free) free = &lane;
  }
  if (!free && laneCount_ < maxLanes) free = &lanes_[laneCount_++];
  if (free) {
    double const step = std::floor(delay * (1 / laneStep) + 0.5);
    free->low = (step - 0.5) * laneStep;
    free->high = (step + 0.5) * laneStep;
  }
  return free;
}

inline void Activity::lanePush(Lane& lane, Item& it) {
  it.lane = &lane;
  it.prev = lane.tail;
  if (lane.tail) {
    lane.tail->next = &it;
    lane.tail = &it;
    return;
  }
  laneStart(lane, it);
}

void Activity::laneStart(Lane& lane, Item& it) {
  lane.head = lane.tail = &it;
  sourceAdd(lane);
}

inline Activity::Slot& Activity::slotNew() {
  if (!freeSlot_) chunkAdd();
  Slot& it = *freeSlot_;
  freeSlot_ = static_cast<Slot*>(it.next);
  return it;
}

// Inline into every at(): every arming passes here. Only tail calls leave it, so that an
// arming that takes the lane the item was last in needs no frame of its own.
[[gnu::always_inline]] inline void Activity::queue(Item& it, double time) {
  if (!virtual_) return queueReal(it, time);
  queueAt(it, time, time - virtualNow_, virtualNow_, false);
}

void Activity::queueReal(Item& it, double time) {
  double const t0 = realNow();
  queueAt(it, time, time - t0, t0, false);
}

[[gnu::always_inline]] inline void Activity::queueAt(Item& it, double time, double delay,
                                                     double t0, bool byDelay) {
  it.seq = nextSeq_++;
  // The lane the item was last in first: where a timer re-armed by its period from its own
  // expiry goes. A NaN is not in it.
  Lane& lane = *it.lane;
  if (byDelay && delay == lane.delay) {
    it.time = time;
    return lanePush(lane, it);
  }
  if (delay >= lane.low && delay < lane.high && fits(lane, time)) {
    it.time = time;
    lane.delay = byDelay ? delay : noDelay;
    return lanePush(lane, it);
  }
  queueFar(it, time, delay, t0, byDelay);
}

void Activity::queueFar(Item& it, double time, double delay, double t0, bool byDelay) {
  if (byDelay && delay == infinity) {
    it.seq = 0;  // never due: not queued
    return;
  }
  if (std::isnan(time)) time = t0;
  it.time = time;
  Lane* const lane = laneFor(time - t0);
  if (lane && fits(*lane, time)) {
    lane->delay = byDelay ? delay : noDelay;
    lanePush(*lane, it);
  } else {
    heapPush(it);
  }
}

Activity::ItemId Activity::at(double time, Callback fn, char const* what) {
  Slot& it = slotNew();
  it.fn = std::move(fn);
  it.work = nullptr;
  it.what = what;
  queue(it, time);
  return {it.time, it.seq, &it};
}

Activity::ItemId Activity::at(double time, Call call, void* context, char const* what) {
  Slot& it = slotNew();
  it.work = call;
  it.workContext = context;
  it.what = what;
  queue(it, time);
  return {it.time, it.seq, &it};
}

// Inline into the clock's timers below, their only callers: every timer's arming passes here.
[[gnu::always_inline]] inline void Activity::at(Item& it, double time) { queue(it, time); }
[[gnu::always_inline]] inline void Activity::in(Item& it, double delay) {
  if (!virtual_) return queueInReal(it, delay);
  queueAt(it, virtualNow_ + delay, delay, virtualNow_, true);
}

void Activity::queueInReal(Item& it, double delay) {
  double const t0 = realNow();
  queueAt(it, t0 + delay, delay, t0, true);
}

// Inline: every item that runs passes here.
inline void Activity::itemDone(Item& it) {
  it.seq = 0;
  if (it.owned) return;
  Slot& slot = static_cast<Slot&>(it);
  if (slot.fn) slot.fn = nullptr;  // what the item holds goes now
  slot.next = freeSlot_;
  freeSlot_ = &slot;
}

inline void Activity::heapPlace(std::size_t i, Key const& k) {
  heap_[i] = k;
  k.item->heapIndex = static_cast<std::uint32_t>(i);
}

void Activity::heapSiftUp(std::size_t i, Key const& k) {
  while (i > 0) {
    std::size_t const parent = (i - 1) / 2;
    if (!k.before(heap_[parent])) break;
    heapPlace(i, heap_[parent]);
    i = parent;
  }
  heapPlace(i, k);
}

void Activity::heapSiftDown(std::size_t i, Key const& k) {
  std::size_t const n = heap_.size();
  for (;;) {
    std::size_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && heap_[child + 1].before(heap_[child])) ++child;
    if (!heap_[child].before(k)) break;
    heapPlace(i, heap_[child]);
    i = child;
  }
  heapPlace(i, k);
}

void Activity::heapPush(Item& it) {
  it.lane = &heapSource_;
  Key const k{it.time, it.seq, &it};
  heap_.push_back(k);
  heapSiftUp(heap_.size() - 1, k);
  if (heap_[0].item != &it) return;
  bool const held = heapSource_.head != nullptr;
  heapSource_.head = heapSource_.tail = &it;
  if (held) {
    headEarlier(heapSource_);
  } else {
    sourceAdd(heapSource_);
  }
}

void Activity::heapErase(std::size_t i) {
  Key const last = heap_.back();
  heap_.pop_back();
  if (i != heap_.size()) {
    // The last key takes the place, then moves up or down to where it belongs.
    if (i > 0 && last.before(heap_[(i - 1) / 2])) {
      heapSiftUp(i, last);
    } else {
      heapSiftDown(i, last);
    }
  }
  // Only the top's going moves the top: any other key is later than it.
  if (i != 0) return;
  bool const wasFirst = first_ == heapSource_.head;
  heapSource_.head = heapSource_.tail = heap_.empty() ? nullptr : heap_[0].item;
  headLater(heapSource_, wasFirst);
}

// Inline into runFront: every item passes here.
[[gnu::always_inline]] inline Activity::Item* Activity::firstPop() {
  Item* const it = first_;
  Lane& source = *it->lane;
  it->seq = 0;  // running, no longer queued: a cancel now finds nothing
  if (it != source.tail) {
    Item* const next = it->next;
    if (next->time < runnerUp_.time || !before(runnerUp_, *next)) {
      // Still the earliest source, the usual case: no other source to look at.
      source.head = next;
      first_ = next;
      return it;
    }
  }
  firstPopFar(*it, source);
  return it;
}

void Activity::firstPopFar(Item& it, Lane& source) {
  if (&source == &heapSource_) return heapErase(0);
  if (&it == source.tail) {
    source.head = source.tail = nullptr;
  } else {
    source.head = it.next;
  }
  headLater(source, true);
}

void Activity::unqueue(Item& it) {
  Lane& source = *it.lane;
  if (&source == &heapSource_) {
    heapErase(it.heapIndex);
  } else {
    bool const wasHead = source.head == &it;
    bool const wasTail = source.tail == &it;
    if (wasHead) {
      source.head = wasTail ? nullptr : it.next;
    } else {
      it.prev->next = it.next;
    }
    if (wasTail) {
      source.tail = wasHead ? nullptr : it.prev;  // a head's prev is stale
    } else {
      it.next->prev = it.prev;
    }
    if (wasHead) headLater(source, first_ == &it);
  }
  itemDone(it);
}

void Activity::cancel(ItemId const& id) {
  if (!id.valid() || id.item->seq != id.seq) return;  // it ran or was dropped already
  unqueue(*id.item);
}

void Activity::cancel(Item& it) {
  if (it.queued()) unqueue(it);
}

// Inline into runFront: every item passes here. The reactor an exception escaped is known
// only to the exception path: nothing is done per item for it.
template <typename F>
[[gnu::always_inline]] inline void Activity::runGuarded(char const* what, F&& f) {
  auto const reactor = [] {
    String8 const r = ReactorCall::escapedReactor();
    return r.empty() ? std::string() : " in " + r;
  };
  try {
    f();
  } catch (std::exception const& e) {
    std::fprintf(stderr, "Zel::Activity: exception escaped %s%s: %s\n", what, reactor().c_str(),
                 e.what());
  } catch (...) {
    std::fprintf(stderr, "Zel::Activity: unknown exception escaped %s%s\n", what,
                 reactor().c_str());
  }
}

// Inline into run and runOne: every item passes here.
[[gnu::always_inline]] inline void Activity::runFront() {
  Item* const it = firstPop();
  ++itemsRun_;
  // The item is not touched once it has run: an owner may be gone or have queued it again,
  // and a slot is free again.
  runGuarded(it->what, [it] { it->call(it->context); });
}

bool Activity::runOne() {
  if (!first_) return false;
  if (virtual_) {
    if (first_->time > virtualNow_) return false;
  } else {
    // The mirror takes the time the item is found due at.
    double const t = realNow();
    if (first_->time > t) return false;
    *timeMirror_ = t;
  }
  runFront();
  return true;
}

std::size_t Activity::runUntilIdle() {
  std::size_t n = 0;
  while (runOne()) ++n;
  return n;
}

bool Activity::advanceToNextExpiry() {
  if (!first_) return false;
  if (virtual_) virtualTimeIs(first_->time);
  runUntilIdle();
  return true;
}

void Activity::fastForwardBy(double dt) {
  double const target = now() + dt;
  while (first_ && first_->time <= target) {
    virtualTimeIs(first_->time);
    runOne();
  }
  virtualTimeIs(target);
  runUntilIdle();
}

void Activity::advanceClockBy(double dt) { virtualTimeIs(virtualNow_ + dt); }

std::size_t Activity::pendingCount() const {
  std::size_t n = heap_.size();
  for (std::size_t l = 0; l < laneCount_; ++l) {
    for (Item const* it = lanes_[l].head; it; it = it == lanes_[l].tail ? nullptr : it->next) ++n;
  }
  return n;
}

double Activity::nextExpiryDelay() const {
  if (!first_) return infinity;
  double const d = first_->time - now();
  return d > 0 ? d : 0;
}

void Activity::stopIs(bool stop) {
  stop_.store(stop);
  if (stop) wake();
}

void Activity::wake() {
  int const savedErrno = errno;  // a signal handler must leave errno as it found it
  woken_.store(true);
  char const byte = 0;
  // A full pipe already holds a wake-up: nothing is lost when the write fails.
  [[maybe_unused]] ssize_t const n = write(wakePipe_[1], &byte, 1);
  errno = savedErrno;
}

void Activity::sleepUntilDueOrWoken() {
  double const wait = nextExpiryDelay();
  timespec ts{};
  if (wait != infinity) {
    ts.tv_sec = static_cast<time_t>(wait);
    ts.tv_nsec = static_cast<long>((wait - std::floor(wait)) * 1e9);
  }
  pollfd fd{wakePipe_[0], POLLIN, 0};
  // A wake() after the caller's last look at the flags has left a byte: no lost wake-up.
  ppoll(&fd, 1, wait == infinity ? nullptr : &ts, nullptr);
  char drain[64];
  while (read(wakePipe_[0], drain, sizeof drain) > 0) {
  }
}

void Activity::run() {
  if (stop_.load()) return;
  for (;;) {
    // A stop wakes the loop too: one look serves both. Looked at before it is taken, as
    // taking it is a locked exchange, and the stop after, so that no stop goes unseen
    // with its wake-up taken.
    if (woken_.load(std::memory_order_relaxed)) {
      if (woken_.exchange(false) && wakeHandler_) runGuarded("wake handler", *wakeHandler_);
      if (stop_.load()) return;
    }
    if (virtual_) {
      // One item at a time, so a stop ends the run before anything else due then. Most
      // items are due when the one before was: the clock and its mirror stay. The clock is
      // not switched while the loop runs: it is looked at only as the loop wakes.
      while (first_ && !woken_.load(std::memory_order_relaxed)) {
        virtualTimeIs(first_->time);
        runFront();
      }
      if (!first_ && !woken_.load(std::memory_order_relaxed)) return;
      continue;
    }
    if (runOne()) continue;
    if (woken_.load()) continue;
    sleepUntilDueOrWoken();
  }
}

void Activity::reset() {
  for (Key const& k : heap_) itemDone(*k.item);
  heap_.clear();
  for (Lane& lane : lanes_) {
    for (Item* it = lane.head; it;) {
      Item* const next = it == lane.tail ? nullptr : it->next;
      itemDone(*it);
      it = next;
    }
    lane.head = lane.tail = nullptr;
  }
  heapSource_.head = heapSource_.tail = nullptr;
  activeCount_ = 0;
  first_ = nullptr;
  virtualNow_ = virtual_ ? 0 : realClockTime;
  if (virtual_) *timeMirror_ = 0;
  stop_.store(false);
}

Ptr<Clock> Clock::instance() {
  static Ptr<Clock> const clock(new Clock);
  return clock;
}

Clock::NotifieeConst::~NotifieeConst() { Activity::instance().cancel(item_); }

void Clock::NotifieeConst::timeMinIs(double t) {
  // Nothing to drop when re-armed from its own expiry, the usual case.
  if (item_.queued()) return rearm(t);
  if (t != infinity) Activity::instance().at(item_, t);
}

void Clock::NotifieeConst::timeMinIsIn(double delay) {
  // Re-armed from its own expiry, the usual case, it only queues (an infinite delay nothing).
  if (item_.queued()) return rearmIn(delay);
  Activity::instance().in(item_, delay);
}

void Clock::NotifieeConst::rearmIn(double delay) { timeMinIs(Activity::instance().now() + delay); }

void Clock::NotifieeConst::rearm(double t) {
  Activity::instance().cancel(item_);
  timeMinIs(t);
}

}  // namespace Zel
