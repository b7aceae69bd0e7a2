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
  if (pipe2(wakePipe_, O_NONBLOCK | O_CLOEXEC) != 0) {
    std::perror("Zel::Activity: no wake-up pipe");
    std::abort();
  }
}

Activity& Activity::instance() {
  static Activity activity;
  return activity;
}

double Activity::now() const { return virtual_ ? virtualNow_ : monotonicSeconds() - realEpoch_; }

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

Activity::ItemId Activity::at(double time, Callback fn, char const* what) {
  ItemId id{std::isnan(time) ? now() : time, nextSeq_++};
  if (spare_.empty()) {
    queue_.emplace(id, Item{std::move(fn), what});
    return id;
  }
  Queue::node_type node = std::move(spare_.back());
  spare_.pop_back();
  node.key() = id;
  node.mapped() = Item{std::move(fn), what};
  queue_.insert(std::move(node));
  return id;
}

void Activity::cancel(ItemId const& id) {
  if (id.valid()) spareIs(queue_.extract(id));
}

void Activity::spareIs(Queue::node_type node) {
  if (node.empty()) return;
  node.mapped().fn = nullptr;  // what the item holds goes now, as it would with the node
  spare_.push_back(std::move(node));
}

void Activity::runItem(Queue::iterator it) {
  Queue::node_type node = queue_.extract(it);
  ++itemsRun_;
  if (timeMirror_) *timeMirror_ = now();
  runGuarded(node.mapped().fn, node.mapped().what);
  spareIs(std::move(node));
}

void Activity::runGuarded(Callback const& fn, char const* what) {
  ReactorCall::escapedReactorDel();
  auto const reactor = [] {
    String8 const r = ReactorCall::escapedReactor();
    ReactorCall::escapedReactorDel();
    return r.empty() ? std::string() : " in " + r;
  };
  try {
    fn();
  } catch (std::exception const& e) {
    std::fprintf(stderr, "Zel::Activity: exception escaped %s%s: %s\n", what, reactor().c_str(),
                 e.what());
  } catch (...) {
    std::fprintf(stderr, "Zel::Activity: unknown exception escaped %s%s\n", what,
                 reactor().c_str());
  }
}

bool Activity::runOne() {
  if (queue_.empty()) return false;
  auto it = queue_.begin();
  if (it->first.time > now()) return false;
  runItem(it);
  return true;
}

std::size_t Activity::runUntilIdle() {
  std::size_t n = 0;
  while (runOne()) ++n;
  return n;
}

bool Activity::advanceToNextExpiry() {
  if (queue_.empty()) return false;
  if (virtual_) virtualTimeIs(queue_.begin()->first.time);
  runUntilIdle();
  return true;
}

void Activity::fastForwardBy(double dt) {
  double const target = now() + dt;
  while (!queue_.empty() && queue_.begin()->first.time <= target) {
    virtualTimeIs(queue_.begin()->first.time);
    runOne();
  }
  virtualTimeIs(target);
  runUntilIdle();
}

void Activity::advanceClockBy(double dt) { virtualTimeIs(virtualNow_ + dt); }

double Activity::nextExpiryDelay() const {
  if (queue_.empty()) return infinity;
  double const d = queue_.begin()->first.time - now();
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
    if (woken_.exchange(false) && wakeHandler_) runGuarded(wakeHandler_, "wake handler");
    if (runOne()) continue;
    if (virtual_) {
      // One item at a time, so a stop ends the run before anything else due then.
      if (queue_.empty()) return;
      virtualTimeIs(queue_.begin()->first.time);
      continue;
    }
    if (stop_.load() || woken_.load()) continue;
    sleepUntilDueOrWoken();
  }
}

void Activity::reset() {
  queue_.clear();
  virtualNow_ = 0;
  stop_.store(false);
}

double now() { return Activity::instance().now(); }

Ptr<Clock> Clock::instance() {
  static Ptr<Clock> const clock(new Clock);
  return clock;
}

Clock::NotifieeConst::~NotifieeConst() { Activity::instance().cancel(item_); }

void Clock::NotifieeConst::timeMinIs(double t) {
  Activity& a = Activity::instance();
  a.cancel(item_);
  item_ = {};
  timeMin_ = t;
  if (t == infinity) return;
  item_ = a.at(
      t, [this] { expire(); }, "timer reactor");
}

void Clock::NotifieeConst::expire() {
  item_ = {};
  timeMin_ = infinity;
  if (!notifier() || !deliverable()) return;
  // Held and named for the length of its call, as a notifier's delivery does.
  ReactorCall call(this);
  onTime();
}

}  // namespace Zel
