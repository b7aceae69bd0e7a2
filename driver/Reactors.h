// The driver's three kinds of reactor, each one template: a request reactor calls its
// owner's completion handler when the request's status changes, a timer reactor calls
// its owner's handler when the clock reaches the armed time, and a reactor collection
// keeps one reactor per member of a configuration collection.
//
// TYPICAL USAGE (inside the owner's class body)
//   using ZelUpstreamPort = RequestReactor<SwitchDriver, &SwitchDriver::handleUpstreamPort>;
//   using ZelClock = TimerReactor<SwitchDriver, &SwitchDriver::handleClockTimeout>;
// Reactors keep a raw back pointer to their owner; the owner clears it (ownerIs(nullptr))
// before it goes away, and a reactor without an owner, or a retired one, calls nothing.
#pragma once

#include <utility>

#include "platform/hardware/Ovik.h"
#include "platform/zel/Activity.h"
#include "platform/zel/Containers.h"
#include "platform/zel/Ptr.h"

namespace TolvaneAgent {

// A reactor's name in an exception report: its class and the switch its owner drives.
template <typename Owner>
Zel::String8 reactorNameOf(Zel::NotifieeBase const& r, Owner const* owner) {
  Zel::String8 name = r.Zel::NotifieeBase::zelReactorName();
  if (owner) name += " of switch " + owner->name().string();
  return name;
}

// The part of a request reactor that does not depend on the handler.
template <typename Owner>
class RequestReactorBase : public Hardware::OvikRequest::NotifieeConst {
 public:
  Zel::Ptr<Hardware::OvikRequest> const& request() const { return request_; }
  Owner* owner() const { return owner_; }
  void ownerIs(Owner* o) { owner_ = o; }

  // Moves the reactor to another request; a new request runs the handler once.
  void requestIs(Zel::Ptr<Hardware::OvikRequest> const& r) {
    request_ = r;
    notifierIs(r);
  }
  Zel::Ptr<Hardware::OvikRequest> const& watched() const { return request_; }
  void rebind(Zel::Ptr<Hardware::OvikRequest> const& r) { requestIs(r); }

  void onStatus() override {
    if (owner_ && !zelZombie()) run();
  }
  Zel::String8 zelReactorName() const override { return reactorNameOf(*this, owner_); }

 protected:
  RequestReactorBase(Zel::Ptr<Hardware::OvikRequest> const& r, Owner* o) : request_(r), owner_(o) {
    bind(r);  // quietly: creating a reactor never runs its handler
  }
  virtual void run() = 0;

 private:
  Zel::Ptr<Hardware::OvikRequest> request_;
  Owner* owner_;
};

template <typename Owner, void (Owner::*Handler)()>
class RequestReactor final : public RequestReactorBase<Owner> {
 public:
  RequestReactor(Zel::Ptr<Hardware::OvikRequest> const& r, Owner* o)
      : RequestReactorBase<Owner>(r, o) {}

 private:
  void run() override { (this->owner()->*Handler)(); }
};

template <typename Owner, void (Owner::*Handler)()>
class TimerReactor final : public Zel::Clock::NotifieeConst {
 public:
  // Its expiry calls onTime below straight from the activity's item.
  TimerReactor(Zel::Ptr<Zel::Clock> const& clock, Owner* o)
      : NotifieeConst(&expireAs<TimerReactor>), owner_(o) {
    bind(clock);
  }
  Owner* owner() const { return owner_; }
  void ownerIs(Owner* o) { owner_ = o; }
  // Arms the timer delay seconds from now.
  void armIn(double delay) { timeMinIsIn(delay); }
  void disarm() { timeMinIs(Zel::infinity); }
  bool armed() const { return timeMin() != Zel::infinity; }
  Zel::Ptr<Zel::Clock const> const& watched() const { return notifier(); }
  // Moves the reactor to another clock, which runs the handler once.
  void rebind(Zel::Ptr<Zel::Clock const> const& c) { notifierIs(c); }

  // Called only when deliverable (a retired reactor is not).
  void onTime() override {
    if (owner_) (owner_->*Handler)();
  }
  Zel::String8 zelReactorName() const override { return reactorNameOf(*this, owner_); }

 private:
  Owner* owner_;
};

// One reactor per key. Reactor must offer Reactor(Ptr<Member const>, Owner*), watched(),
// rebind(Ptr<Member const>) (its own notifierIs, which runs its handlers once) and
// ownerIs(Owner*).
template <typename Key, typename Member, typename Reactor, typename Owner>
class ReactorCollection {
 public:
  using Map = Zel::HashMap<Key, Zel::Ptr<Reactor>>;

  // Creates the reactor of a new key, rebinds the existing one when the member is a new
  // object, and does nothing when it watches this member already.
  void is(Key const& k, Zel::Ptr<Member const> const& m, Owner* owner, bool ownerRetired) {
    if (!m) Zel::throwRangeException("null member given to a reactor collection");
    if (Reactor* r = reactors_.get(k).ptr()) {
      if (r->watched() == m) return;
      r->rebind(m);
      // A rebound reactor takes the owner's retirement mark, as a new one does.
      r->zelDoZombieReactors(ownerRetired);
      return;
    }
    Zel::Ptr<Reactor> r = Zel::makePtr<Reactor>(m, owner);
    r->zelDoZombieReactors(ownerRetired);
    r->hasNotificationActiveIs(true);
    reactors_.is(k, r);
  }

  // Retires the reactor of the key and returns the member it watched (null when none).
  Zel::Ptr<Member const> del(Key const& k) {
    Zel::Ptr<Reactor> r = reactors_.del(k);
    if (!r) return nullptr;
    Zel::Ptr<Member const> watched = r->watched();
    r->zelDoZombieReactors(true);
    r->ownerIs(nullptr);
    r->hasNotificationActiveIs(false);
    return watched;
  }

  Reactor* get(Key const& k) const { return reactors_.get(k).ptr(); }
  Map const& reactors() const { return reactors_; }
  std::size_t size() const { return reactors_.size(); }

  template <typename F>
  void forEach(F&& f) const {
    for (auto const& [k, r] : reactors_) f(*r);
  }
  void clear() { reactors_.delAll(); }

 private:
  Map reactors_;
};

}  // namespace TolvaneAgent
