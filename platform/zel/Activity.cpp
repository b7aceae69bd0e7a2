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

Activity::Activity() : realEpoch_(monotonicSeconds()) {
  for (std::size_t n = 0; n < maxLanes; ++n) lanes_[n].index = static_cast<int>(n);
  if (pipe2(wakePipe_, O_NONBLOCK | O_CLOEXEC) != 0) {
    std::perror("Zel::Activity: no wake-up pipe");
    std::abort();
  }
}

std::atomic<Activity*> Activity::instance_{nullptr};

Activity& Activity::made() {
  static Activity activity;
  instance_.store(&activity, std::memory_order_release);
  return activity;
}

double Activity::realNow() const { return monotonicSeconds() - realEpoch_; }

void Activity::virtualClockIs(bool on) {
  if (on == virtual_) return;
  // Keep time continuous across the switch so armed items keep their meaning.
  if (on) {
    virtualNow_ = now();
  } else {
    realEpoch_ = monotonicSeconds() - virtualNow_;
  }
  virtual_ = on;
}

void Activity::virtualTimeIs(double t) {
  if (t > virtualNow_) virtualNow_ = t;
}

Activity::ItemId Activity::post(Callback fn, char const* what) {
  return at(now(), std::move(fn), what);
}

void Activity::Lane::grow() {
  // Each key keeps its place, which its item knows.
  std::size_t const length = ring ? 2 * (mask + 1) : 16;
  auto grown = std::make_unique<Key[]>(length);
  for (std::uint64_t pos = head; pos != head + size; ++pos) grown[pos & (length - 1)] = at(pos);
  ring = std::move(grown);
  mask = length - 1;
}

void Activity::chunkAdd() {
  // Its slots are chained in order.
  chunks_.push_back(std::make_unique<Item[]>(chunkSize));
  Item* const chunk = chunks_.back().get();
  for (std::uint32_t i = 0; i < chunkSize; ++i) {
    chunk[i].nextFree = i + 1 < chunkSize ? &chunk[i + 1] : nullptr;
  }
  freeSlot_ = chunk;
}

// Inline into queued: every arming asks. An item queued by the running one with the same
// delay (a timer re-armed a period on from its own expiry) goes to the same lane.
inline Activity::Lane* Activity::laneFor(double delay) {
  if (!(delay >= 0 && delay < laneReach)) return nullptr;
  auto const steps = static_cast<std::int64_t>(delay * (1 / laneStep) + 0.5);
  if (running_ && running_->delay == steps) return running_;
  return laneFind(steps);
}

Activity::Lane* Activity::laneFind(std::int64_t steps) {
  Lane* free = nullptr;
  for (std::size_t n = 0; n < laneCount_; ++n) {
    Lane& lane = lanes_[n];
    if (lane.delay == steps) return &lane;
    if (lane.size == 0 && !free) free = &lane;
  }
  if (!free && laneCount_ < maxLanes) free = &lanes_[laneCount_++];
  if (free) free->delay = steps;
  return free;
}

inline void Activity::lanePush(Lane& lane, Key const& k) {
  if (lane.size == lane.mask + 1) lane.grow();  // full, or no ring yet
  std::uint64_t const pos = lane.head + lane.size++;
  lane.at(pos) = k;
  k.item->lanePos = pos;
  if (lane.size != 1) return;
  lane.active = activeCount_;
  active_[activeCount_++] = &lane;
  if (first_ == none || k.before(firstKey())) first_ = lane.index;
}

inline Activity::Item& Activity::slotNew() {
  if (!freeSlot_) chunkAdd();
  Item& it = *freeSlot_;
  freeSlot_ = it.nextFree;
  return it;
}

// Inline into every at(): every arming passes here.
[[gnu::always_inline]] inline double Activity::queue(Item& it, double time) {
  double const t0 = now();
  if (std::isnan(time)) time = t0;
  Key const k{time, nextSeq_++, &it};
  it.seq = k.seq;
  ++size_;
  Lane* const lane = laneFor(time - t0);
  if (lane && (lane->size == 0 || !k.before(lane->back()))) {
    it.heapIndex = noSlot;
    it.lane = static_cast<std::uint32_t>(lane->index);
    lanePush(*lane, k);
  } else {
    heapPush(k);
    if (first_ == none || (first_ != inHeap && heap_[0].before(firstKey()))) first_ = inHeap;
  }
  return time;
}

Activity::ItemId Activity::at(double time, Callback fn, char const* what) {
  Item& it = slotNew();
  it.fn = std::move(fn);
  it.what = what;
  time = queue(it, time);
  return {time, it.seq, &it};
}

Activity::ItemId Activity::at(double time, Call call, void* context, char const* what) {
  Item& it = slotNew();
  it.call = call;
  it.context = context;
  it.what = what;
  time = queue(it, time);
  return {time, it.seq, &it};
}

// Inline into the clock's timers below, its only callers: every timer's arming passes here.
[[gnu::always_inline]] inline void Activity::at(Item& it, double time, Call call, void* context,
                                                char const* what) {
  it.owned = true;
  it.call = call;
  it.context = context;
  it.what = what;
  queue(it, time);
}

// Inline: every item that runs passes here.
inline void Activity::itemDone(Item& it) {
  it.seq = 0;
  if (it.owned) return;
  if (it.fn) it.fn = nullptr;  // what the item holds goes now
  it.call = nullptr;
  it.nextFree = freeSlot_;
  freeSlot_ = &it;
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

void Activity::heapPush(Key const& k) {
  heap_.push_back(k);
  heapSiftUp(heap_.size() - 1, k);
}

void Activity::heapErase(std::size_t i) {
  Key const last = heap_.back();
  heap_.pop_back();
  if (i == heap_.size()) return;
  // The last key takes the place, then moves up or down to where it belongs.
  if (i > 0 && last.before(heap_[(i - 1) / 2])) {
    heapSiftUp(i, last);
  } else {
    heapSiftDown(i, last);
  }
}

inline void Activity::laneSkipCancelled(Lane& lane) {
  while (lane.size != 0 && !lane.front().item) lane.pop();
  if (lane.size != 0) return;
  Lane* const last = active_[--activeCount_];
  active_[lane.active] = last;
  last->active = lane.active;
}

inline void Activity::firstFind() {
  // Locals, so the comparisons need not reload what they compare with.
  Key const* first = heap_.empty() ? nullptr : &heap_[0];
  int which = first ? inHeap : none;
  for (std::size_t n = 0; n < activeCount_; ++n) {
    Lane const& lane = *active_[n];
    Key const& front = lane.front();
    if (!first || front.before(*first)) {
      first = &front;
      which = lane.index;
    }
  }
  first_ = which;
}

[[gnu::always_inline]] inline Activity::Item* Activity::firstPop() {
  Item* it;
  if (first_ == inHeap) {
    running_ = nullptr;
    it = heap_[0].item;
    heapErase(0);
  } else {
    Lane& lane = lanes_[first_];
    running_ = &lane;
    it = lane.front().item;
    lane.pop();
    laneSkipCancelled(lane);
  }
  --size_;
  it->seq = 0;  // running, no longer queued: a cancel now finds nothing
  firstFind();
  return it;
}

void Activity::unqueue(Item& it) {
  --size_;
  if (it.heapIndex != noSlot) {
    std::uint32_t const heapIndex = it.heapIndex;
    heapErase(heapIndex);
    if (first_ == inHeap && heapIndex == 0) firstFind();
  } else {
    // Its key stays in the lane, blanked, until it comes to the front.
    Lane& lane = lanes_[it.lane];
    lane.at(it.lanePos).item = nullptr;
    laneSkipCancelled(lane);
    if (first_ == static_cast<int>(it.lane)) firstFind();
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

// Inline into runFront: every item passes here.
[[gnu::always_inline]] inline void Activity::runGuarded(Item const& it) {
  ReactorCall::escapedReactorDel();
  auto const reactor = [] {
    String8 const r = ReactorCall::escapedReactor();
    ReactorCall::escapedReactorDel();
    return r.empty() ? std::string() : " in " + r;
  };
  try {
    if (it.call) {
      it.call(it.context);
    } else {
      it.fn();
    }
  } catch (std::exception const& e) {
    std::fprintf(stderr, "Zel::Activity: exception escaped %s%s: %s\n", it.what, reactor().c_str(),
                 e.what());
  } catch (...) {
    std::fprintf(stderr, "Zel::Activity: unknown exception escaped %s%s\n", it.what,
                 reactor().c_str());
  }
}

// Inline into run and runOne: every item passes here.
[[gnu::always_inline]] inline void Activity::runFront() {
  Item* const it = firstPop();
  ++itemsRun_;
  if (timeMirror_) *timeMirror_ = now();
  runGuarded(*it);
  running_ = nullptr;
  // An owner's item may be queued again by now: its owner keeps it.
  if (!it->owned) itemDone(*it);
}

bool Activity::runOne() {
  if (size_ == 0 || firstKey().time > now()) return false;
  runFront();
  return true;
}

std::size_t Activity::runUntilIdle() {
  std::size_t n = 0;
  while (runOne()) ++n;
  return n;
}

bool Activity::advanceToNextExpiry() {
  if (size_ == 0) return false;
  if (virtual_) virtualTimeIs(firstKey().time);
  runUntilIdle();
  return true;
}

void Activity::fastForwardBy(double dt) {
  double const target = now() + dt;
  while (size_ != 0 && firstKey().time <= target) {
    virtualTimeIs(firstKey().time);
    runOne();
  }
  virtualTimeIs(target);
  runUntilIdle();
}

void Activity::advanceClockBy(double dt) { virtualTimeIs(virtualNow_ + dt); }

double Activity::nextExpiryDelay() const {
  if (size_ == 0) return infinity;
  double const d = firstKey().time - now();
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
  while (!stop_.load()) {
    if (woken_.exchange(false) && wakeHandler_.fn) runGuarded(wakeHandler_);
    if (virtual_) {
      // One item at a time, so a stop ends the run before anything else due then.
      if (size_ == 0) return;
      virtualTimeIs(firstKey().time);
      runFront();
      continue;
    }
    if (runOne()) continue;
    if (stop_.load() || woken_.load()) continue;
    sleepUntilDueOrWoken();
  }
}

void Activity::reset() {
  for (Key const& k : heap_) itemDone(*k.item);
  heap_.clear();
  for (Lane& lane : lanes_) {
    for (; lane.size != 0; lane.pop()) {
      if (lane.front().item) itemDone(*lane.front().item);
    }
  }
  activeCount_ = 0;
  size_ = 0;
  first_ = none;
  virtualNow_ = 0;
  stop_.store(false);
}

Ptr<Clock> Clock::instance() {
  static Ptr<Clock> const clock(new Clock);
  return clock;
}

Clock::NotifieeConst::~NotifieeConst() { Activity::instance().cancel(item_); }

void Clock::NotifieeConst::timeMinIs(double t) {
  Activity& a = Activity::instance();
  // Nothing to drop when re-armed from its own expiry, the usual case.
  if (item_.queued()) a.cancel(item_);
  timeMin_ = t;
  if (t == infinity) return;
  a.at(item_, t, &NotifieeConst::expire, this, "timer reactor");
}

void Clock::NotifieeConst::expire(void* self) {
  auto* const timer = static_cast<NotifieeConst*>(self);
  timer->timeMin_ = infinity;
  if (!timer->notifier() || !timer->deliverable()) return;
  // Held and named for the length of its call, as a notifier's delivery does.
  ReactorCall::run(timer, [timer] { timer->onTime(); });
}

}  // namespace Zel
