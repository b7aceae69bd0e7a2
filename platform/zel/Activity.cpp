#include "platform/zel/Activity.h"

#include <time.h>

#include <cmath>
#include <cstdio>
#include <exception>

namespace Zel {

namespace {

double monotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

Activity::Activity() : realEpoch_(monotonicSeconds()) {}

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
  queue_.emplace(id, Item{std::move(fn), what});
  return id;
}

void Activity::cancel(ItemId const& id) {
  if (id.valid()) queue_.erase(id);
}

void Activity::runItem(std::map<ItemId, Item>::iterator it) {
  Item item = std::move(it->second);
  queue_.erase(it);
  ++itemsRun_;
  if (timeMirror_) *timeMirror_ = now();
  ReactorCall::escapedReactorDel();
  auto const reactor = [] {
    String8 const r = ReactorCall::escapedReactor();
    ReactorCall::escapedReactorDel();
    return r.empty() ? std::string() : " in " + r;
  };
  try {
    item.fn();
  } catch (std::exception const& e) {
    std::fprintf(stderr, "Zel::Activity: exception escaped %s%s: %s\n", item.what,
                 reactor().c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "Zel::Activity: unknown exception escaped %s%s\n", item.what,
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

void Activity::run() {
  while (!stop_.load()) {
    if (runOne()) continue;
    if (virtual_) {
      if (!advanceToNextExpiry()) return;
      continue;
    }
    // Sleep until the next item, in slices short enough to notice a stop request.
    double const wait = std::min(nextExpiryDelay(), 0.05);
    timespec ts{static_cast<time_t>(wait), static_cast<long>((wait - std::floor(wait)) * 1e9)};
    nanosleep(&ts, nullptr);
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
