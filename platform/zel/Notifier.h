// Notifiers and notifiees: how a reactor watches an entity.
//
// A notifier keeps a list of the notifiees bound to it and delivers each attribute
// change to them synchronously, one at a time, right after the change. A notifiee keeps
// a reference to its notifier, so the notifier outlives every binding.
//
// Lifetime rules:
// - A notifier held through a Ptr stays alive until its delivery ends, even when a
//   notifiee drops the last reference to it.
// - Unbinding (or destroying) a notifiee during a delivery is safe; it is not called
//   again, not even later in the same delivery.
// - A notifiee bound during a delivery does not see the change being delivered.
// - A notifiee whose notifications are off, or that is retired, is not called.
// - A notifiee held through a Ptr stays alive until its own call returns, even when the
//   call drops the last outside reference to it.
// - A reactor unbinds in its destructor (BaseNotifiee does it).
//
// TYPICAL USAGE
//   class Lamp : public Zel::Entity {
//    public:
//     class NotifieeConst : public Zel::BaseNotifiee<Lamp> {
//      public:
//       virtual void onOn() {}
//       void onNotifierIs() override { onOn(); }   // what a rebind runs once
//     };
//     void onIs(bool v) { if (Zel::changeIs(on_, v)) notify(&NotifieeConst::onOn); }
//   };
//   class ZelLamp : public Lamp::NotifieeConst { void onOn() override { owner_->handleLamp(); } };
#pragma once

#include <cstddef>
#include <exception>
#include <utility>
#include <vector>

#include "platform/zel/Ptr.h"
#include "platform/zel/Types.h"

namespace Zel {

class NotifieeBase;

// A notifier's notifiees in binding order. Most notifiers have one, kept in place, so that
// binding it allocates nothing.
class NotifieeList {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  NotifieeBase* operator[](std::size_t i) const { return i == 0 ? first_ : more_[i - 1]; }
  NotifieeBase*& operator[](std::size_t i) { return i == 0 ? first_ : more_[i - 1]; }
  NotifieeBase* back() const { return (*this)[size_ - 1]; }
  void push_back(NotifieeBase* n) {
    if (size_ == 0) {
      first_ = n;
    } else {
      more_.push_back(n);
    }
    ++size_;
  }
  void pop_back() { resize(size_ - 1); }
  // Shrinks to the first n.
  void resize(std::size_t n) {
    more_.resize(n > 0 ? n - 1 : 0);
    if (n == 0) first_ = nullptr;
    size_ = n;
  }

 private:
  NotifieeBase* first_ = nullptr;
  std::vector<NotifieeBase*> more_;
  std::size_t size_ = 0;
};

// One call of a reactor's handler. A reactor held through a Ptr stays alive until the
// call returns, even when the call drops the last outside reference to it; when an
// exception escapes the call, the reactor is named to the activity that reports it.
class ReactorCall {
 public:
  // Calls f() as a call of b. list and slot, when given, say where the notifier keeps the
  // reactor: a reactor not held through a Ptr is only named while it is still there.
  // Inline where it is used, as the hold is: a call costs its few instructions there.
  template <typename F>
  [[gnu::always_inline]] static void run(NotifieeBase* b, NotifieeList const* list,
                                         std::size_t slot, F&& f) {
    ReactorCall const call(b);
    // Costs nothing unless something is thrown.
    try {
      f();
    } catch (...) {
      escapedIs(b, call.hold_ != Hold::none, list, slot);
      throw;
    }
  }
  template <typename F>
  [[gnu::always_inline]] static void run(NotifieeBase* b, F&& f) {
    run(b, nullptr, 0, std::forward<F>(f));
  }

  // Inside a handler of the exception that escaped an item: the reactor it escaped from
  // (empty when none), which is then forgotten (the activity's report). An exception
  // caught on its way out is forgotten as the next one escapes.
  static String8 escapedReactor();

  ReactorCall(ReactorCall const&) = delete;
  ReactorCall& operator=(ReactorCall const&) = delete;

 private:
  // Holds b for the call unless it is not held through a Ptr.
  explicit ReactorCall(NotifieeBase* b);
  ~ReactorCall();
  // Names the reactor unless a call inside it already did: the innermost call names it.
  // By value, so that a call keeps nothing in memory for it.
  [[gnu::cold]] static void escapedIs(NotifieeBase* b, bool kept, NotifieeList const* list,
                                      std::size_t slot);
  static String8 escaped_;  // the reactor an exception last escaped from
  static std::exception_ptr escapedException_;  // and that exception

  NotifieeBase* b_;
  // Not held (not held through a Ptr), or held with a plain or an atomic count: looked up
  // once for both ends of the hold.
  enum class Hold : unsigned char { none, plain, atomic } hold_;
};

class NotifierBase {
 public:
  NotifierBase() = default;
  // self: the notifier as a counted object, held for the length of each delivery.
  explicit NotifierBase(PtrInterface const* self) : self_(self) {}
  NotifierBase(NotifierBase const&) = delete;
  NotifierBase& operator=(NotifierBase const&) = delete;

  std::size_t notifieeCount() const;

  // Every notification made so far, by any notifier, whoever listens: a value worked out
  // from notifying state holds for as long as this count stands still.
  static U64 notifications() { return notifications_; }

  // For the binding code of BaseNotifiee only.
  void notifieeAdd(NotifieeBase* n) const;
  void notifieeDel(NotifieeBase* n) const;

 protected:
  ~NotifierBase();

  // Calls fn(args...) on every deliverable notifiee, in binding order.
  template <typename N, typename... P, typename... A>
  void notify(void (N::*fn)(P...), A&&... args) const {
    ++notifications_;
    Delivery d(*this);
    for (std::size_t i = 0, n = d.size(); i < n; ++i) {
      NotifieeBase* b = d.at(i);
      if (!b || !deliverable(b)) continue;
      ReactorCall::run(b, &list_, i, [&] { (static_cast<N*>(b)->*fn)(args...); });
    }
  }

 private:
  // Marks a delivery in progress so that the list is not compacted under it, and holds
  // the notifier until the delivery ends.
  class Delivery {
   public:
    explicit Delivery(NotifierBase const& n);
    ~Delivery();
    std::size_t size() const { return n_.list_.size(); }
    NotifieeBase* at(std::size_t i) const { return n_.list_[i]; }

   private:
    NotifierBase const& n_;
    PtrInterface const* kept_;
  };
  static bool deliverable(NotifieeBase const* b);
  // Closes the holes that removals left once they are half the list, keeping the binding
  // order: removal stays constant-time however many notifiees a notifier has.
  void holesMend() const;

  static U64 notifications_;
  PtrInterface const* self_ = nullptr;
  // In binding order; a removed notifiee leaves a null hole until the list is compacted.
  mutable NotifieeList list_;
  mutable std::size_t holes_ = 0;
  mutable int depth_ = 0;
};

class NotifieeBase : public PtrInterface {
 public:
  bool deliverable() const { return notificationLive(); }
  // How an exception report names the reactor: its class, and what it serves when the
  // reactor says so.
  virtual String8 zelReactorName() const;

 private:
  friend class NotifierBase;
  std::size_t notifierSlot_ = 0;  // where the bound notifier keeps it in its list
};

// Inline with the call, so that nothing of it is kept in memory. With plain counting the
// hold is a test of the count and an increment in place, its end a decrement in place.
[[gnu::always_inline]] inline ReactorCall::ReactorCall(NotifieeBase* b) : b_(b) {
  if (VFPtrInterface::enableThreadSafePointers) [[unlikely]] {
    hold_ = b->holdAtomic() ? Hold::atomic : Hold::none;
  } else if (b->refs_ > 0) {
    ++b->refs_;
    hold_ = Hold::plain;
  } else {
    hold_ = Hold::none;
  }
}

[[gnu::always_inline]] inline ReactorCall::~ReactorCall() {
  if (hold_ == Hold::plain) {
    // Taken on a live object: the count can reach 0 here, not pass it, so one test of the
    // decrement serves.
    if (--b_->refs_ == 0) b_->lastRefDeleted(0);
  } else if (hold_ == Hold::atomic) {
    b_->deleteRefAtomic();
  }
}

// The base of every type's NotifieeConst: binding to a notifier of type N.
template <typename N>
class BaseNotifiee : public NotifieeBase {
 public:
  using Notifier = N;

  Ptr<N const> const& notifier() const { return notifier_; }

  // Binds to n; null unbinds. A new non-null notifier runs the reactor's handlers once
  // (onNotifierIs), unless the reactor is retired.
  void notifierIs(Ptr<N const> const& n) {
    if (bind(n) && n && !zelZombie()) onNotifierIs();
  }

  // What a rebind to a new notifier runs; each type's notifiee decides.
  virtual void onNotifierIs() {}

 protected:
  BaseNotifiee() = default;
  // Binds without running any handler: what constructors and factories do.
  explicit BaseNotifiee(Ptr<N const> const& n) { bind(n); }
  ~BaseNotifiee() override { bind(nullptr); }

  bool bind(Ptr<N const> const& n) {
    if (n == notifier_) return false;
    if (notifier_) notifier_->notifieeDel(this);
    notifier_ = n;
    if (notifier_) notifier_->notifieeAdd(this);
    return true;
  }

 private:
  Ptr<N const> notifier_;
};

// A named, reference-counted object that others can watch.
class Entity : public PtrInterface, public NotifierBase {
 public:
  Name const& name() const { return name_; }

 protected:
  explicit Entity(Name name) : NotifierBase(this), name_(std::move(name)) {}
  Entity() : NotifierBase(this) {}

 private:
  Name name_;
};

// Stores v into field when it differs; tells whether it did. The building block of
// every mutator whose handler runs only on a change.
template <typename T, typename U>
bool changeIs(T& field, U&& v) {
  if (field == v) return false;
  field = std::forward<U>(v);
  return true;
}

}  // namespace Zel
