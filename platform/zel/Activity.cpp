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

Activity::Activity() : ring_(16), mask_(15), realEpoch_(monotonicSeconds()) {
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

void Activity::ringGrow() {
  // Grows in order from the head, so the ring starts at 0 again.
  std::vector<Key> grown(ring_.size() * 2);
  for (std::size_t n = 0; n < size_; ++n) grown[n] = key(n);
  ring_.swap(grown);
  mask_ = ring_.size() - 1;
  head_ = 0;
}

void Activity::chunkAdd() {
  // Its slots are chained in order.
  auto const base = static_cast<std::uint32_t>(chunks_.size() * chunkSize);
  chunks_.push_back(std::make_unique<Item[]>(chunkSize));
  for (std::uint32_t i = 0; i < chunkSize; ++i) {
    item(base + i).nextFree = i + 1 < chunkSize ? base + i + 1 : noSlot;
  }
  freeSlot_ = base;
}

// Inline into queued: the one caller on every arming.
inline void Activity::keyInsert(Key const& k) {
  // The newest item goes after every other of its time. Mostly last (a timer re-armed a
  // period on, work posted now) or close to it, behind the few items due later, which
  // then move one place on.
  std::size_t i = size_;
  for (std::size_t passed = 0; i > 0 && key(i - 1).time > k.time; ++passed, --i) {
    if (passed == 4) {
      keyInsertFar(k);
      return;
    }
  }
  for (std::size_t n = size_; n > i; --n) key(n) = key(n - 1);
  ++size_;
  key(i) = k;
}

void Activity::keyInsertFar(Key const& k) {
  // Mostly first (work posted now behind many timers), else anywhere; the shorter side
  // moves.
  std::size_t const i = key(0).time > k.time ? 0 : lowerBound(k.time, k.seq);
  if (i < size_ - i) {
    head_ = (head_ - 1) & mask_;
    for (std::size_t n = 0; n < i; ++n) key(n) = key(n + 1);
  } else {
    for (std::size_t n = size_; n > i; --n) key(n) = key(n - 1);
  }
  ++size_;
  key(i) = k;
}

Activity::ItemId Activity::at(double time, Callback fn, char const* what) {
  ItemId id;
  Item& it = queued(time, &id);
  it.fn = std::move(fn);
  it.what = what;
  return id;
}

Activity::ItemId Activity::at(double time, Call call, void* context, char const* what) {
  ItemId id;
  Item& it = queued(time, &id);
  it.call = call;
  it.context = context;
  it.what = what;
  return id;
}

Activity::Item& Activity::queued(double time, ItemId* id) {
  if (freeSlot_ == noSlot) chunkAdd();
  if (size_ > mask_) ringGrow();
  *id = {std::isnan(time) ? now() : time, nextSeq_++};
  std::uint32_t const slot = freeSlot_;
  Item& it = item(slot);
  freeSlot_ = it.nextFree;
  keyInsert(Key{id->time, id->seq, slot});
  return it;
}

// Inline: every item that runs frees its slot.
inline void Activity::slotDel(std::uint32_t slot) {
  Item& it = item(slot);
  if (it.fn) it.fn = nullptr;  // what the item holds goes now
  it.call = nullptr;
  it.nextFree = freeSlot_;
  freeSlot_ = slot;
}

std::size_t Activity::lowerBound(double time, std::uint64_t seq) const {
  std::size_t lo = 0;
  std::size_t hi = size_;
  while (lo < hi) {
    std::size_t const mid = lo + (hi - lo) / 2;
    if (key(mid).before(time, seq)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

void Activity::keyErase(std::size_t i) {
  if (i < size_ - 1 - i) {
    for (std::size_t n = i; n > 0; --n) key(n) = key(n - 1);
    head_ = (head_ + 1) & mask_;
  } else {
    for (std::size_t n = i; n + 1 < size_; ++n) key(n) = key(n + 1);
  }
  --size_;
}

void Activity::cancel(ItemId const& id) {
  if (!id.valid()) return;
  std::size_t const i = lowerBound(id.time, id.seq);
  if (i == size_ || key(i).time != id.time || key(i).seq != id.seq) return;
  std::uint32_t const slot = key(i).slot;
  keyErase(i);
  slotDel(slot);
}

// Inline into run and runOne: every item passes here.
inline void Activity::runFront() {
  std::uint32_t const slot = keyPopFront();
  ++itemsRun_;
  if (timeMirror_) *timeMirror_ = now();
  runGuarded(item(slot));
  slotDel(slot);
}

void Activity::runGuarded(Item const& it) {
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

bool Activity::runOne() {
  if (size_ == 0 || key(0).time > now()) return false;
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
  if (virtual_) virtualTimeIs(key(0).time);
  runUntilIdle();
  return true;
}

void Activity::fastForwardBy(double dt) {
  double const target = now() + dt;
  while (size_ != 0 && key(0).time <= target) {
    virtualTimeIs(key(0).time);
    runOne();
  }
  virtualTimeIs(target);
  runUntilIdle();
}

void Activity::advanceClockBy(double dt) { virtualTimeIs(virtualNow_ + dt); }

double Activity::nextExpiryDelay() const {
  if (size_ == 0) return infinity;
  double const d = key(0).time - now();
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
      virtualTimeIs(key(0).time);
      runFront();
      continue;
    }
    if (runOne()) continue;
    if (stop_.load() || woken_.load()) continue;
    sleepUntilDueOrWoken();
  }
}

void Activity::reset() {
  while (size_ != 0) slotDel(keyPopFront());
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
  if (item_.valid()) {
    a.cancel(item_);
    item_ = {};
  }
  timeMin_ = t;
  if (t == infinity) return;
  item_ = a.at(t, &NotifieeConst::expire, this, "timer reactor");
}

void Clock::NotifieeConst::expire(void* self) {
  auto* const timer = static_cast<NotifieeConst*>(self);
  timer->item_ = {};
  timer->timeMin_ = infinity;
  if (!timer->notifier() || !timer->deliverable()) return;
  // Held and named for the length of its call, as a notifier's delivery does.
  ReactorCall::run(timer, [timer] { timer->onTime(); });
}

}  // namespace Zel
