// Intrusive reference counting: every entity, reactor and driver derives from
// PtrInterface and is held through Ptr<T>. Create objects through a factory, keep a
// Ptr<T> only to own a reference, and borrow with T& or T* otherwise.
//
// TYPICAL USAGE
//   class Widget : public Zel::PtrInterface { ... };
//   Zel::Ptr<Widget> w = Zel::Ptr<Widget>(new Widget);   // count 1
//   Zel::Ptr<Widget const> c = w;                          // count 2
//   Zel::Ptr<Derived> d = Zel::dynamicCast<Derived>(w);    // null on a wrong type
#pragma once

#include <atomic>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace Zel {

class Type;

// Process-wide switch: when set, reference counts are changed with atomic
// read-modify-write operations. Off by default: the framework runs on one activity.
class VFPtrInterface {
 public:
  static bool enableThreadSafePointers;
};

class PtrInterface {
 public:
  PtrInterface() = default;
  PtrInterface(PtrInterface const&) = delete;
  PtrInterface& operator=(PtrInterface const&) = delete;

  // Inline, wherever they are used: every copy of a Ptr counts, and the plain count is an
  // instruction or two.
  [[gnu::always_inline]] void newRef() const noexcept { newRef(VFPtrInterface::enableThreadSafePointers); }
  // The last release deletes the object.
  [[gnu::always_inline]] void deleteRef() const noexcept { deleteRef(VFPtrInterface::enableThreadSafePointers); }
  // The same in a counting mode the caller looked up once (a hold over a call).
  [[gnu::always_inline]] void newRef(bool atomic) const noexcept {
    if (atomic) return newRefAtomic();
    ++refs_;
  }
  [[gnu::always_inline]] void deleteRef(bool atomic) const noexcept {
    if (atomic) return deleteRefAtomic();
    if (--refs_ <= 0) lastRefDeleted(refs_);
  }
  long references() const noexcept {
    return std::atomic_ref<long>(refs_).load(std::memory_order_relaxed);
  }

  // Notification-active flag: a reactor whose flag is clear is not called. Owners pass
  // the flag on to the reactors they hold, in field order.
  bool notificationActive() const noexcept { return flags_.active; }
  virtual void hasNotificationActiveIs(bool on) { flags_.active = on; }

  // Retirement (marked-for-deletion) flag: a retired reactor is not called any more.
  // Owners retire their reactors while they are deleted.
  bool zelZombie() const noexcept { return flags_.zombie; }
  virtual void zelDoZombieReactors(bool on) { flags_.zombie = on; }

  // Active and not retired: both flags in one test, as every call of a reactor asks.
  bool notificationLive() const noexcept {
    return std::bit_cast<std::uint16_t>(flags_) == std::bit_cast<std::uint16_t>(Flags{true, false});
  }

  // The registered type of the object, or null for an unregistered class.
  virtual Type const* fwkType() const { return nullptr; }

 protected:
  virtual ~PtrInterface();

 private:
  friend class ReactorCall;
  // The counting while thread-safe pointers are on, out of the way of the plain one.
  void newRefAtomic() const noexcept;
  void deleteRefAtomic() const noexcept;
  // A hold over a call while thread-safe pointers are on: takes a reference unless the
  // object is not held through a Ptr (false).
  bool holdAtomic() const noexcept;
  // Deletes the object at 0; below 0 the object is corrupt or already freed.
  void lastRefDeleted(long left) const noexcept;
  // A plain count, changed in place on the one activity; atomically (through atomic_ref)
  // only while thread-safe pointers are on.
  alignas(std::atomic_ref<long>::required_alignment) mutable long refs_ = 0;
  struct Flags {
    bool active = false;
    bool zombie = false;
  };
  static_assert(sizeof(Flags) == sizeof(std::uint16_t));
  Flags flags_;
};

template <typename T>
class Ptr {
 public:
  using element_type = T;

  Ptr() noexcept = default;
  Ptr(std::nullptr_t) noexcept {}  // NOLINT
  explicit Ptr(T* p) noexcept : p_(p) { acquire(); }
  Ptr(Ptr const& o) noexcept : p_(o.p_) { acquire(); }
  Ptr(Ptr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <typename U>
  requires std::is_convertible_v<U*, T*> Ptr(Ptr<U> const& o)
  noexcept : p_(o.ptr()) {  // NOLINT: upcasts are implicit
    acquire();
  }
  template <typename U>
  requires std::is_convertible_v<U*, T*> Ptr(Ptr<U>&& o)
  noexcept : p_(o.release()) {}  // NOLINT
  ~Ptr() { reset(); }

  Ptr& operator=(Ptr const& o) noexcept {
    Ptr(o).swap(*this);
    return *this;
  }
  Ptr& operator=(Ptr&& o) noexcept {
    Ptr(std::move(o)).swap(*this);
    return *this;
  }
  Ptr& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }

  T* ptr() const noexcept { return p_; }
  T* get() const noexcept { return p_; }
  T* operator->() const noexcept {
    assert(p_ && "dereferencing a null Zel::Ptr");
    return p_;
  }
  T& operator*() const noexcept {
    assert(p_ && "dereferencing a null Zel::Ptr");
    return *p_;
  }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  void reset() noexcept {
    if (T* p = std::exchange(p_, nullptr)) p->deleteRef();
  }
  // Gives up the reference without releasing it; for moves between Ptr types.
  T* release() noexcept { return std::exchange(p_, nullptr); }
  void swap(Ptr& o) noexcept { std::swap(p_, o.p_); }

  template <typename U>
  bool operator==(Ptr<U> const& o) const noexcept {
    return p_ == o.ptr();
  }
  bool operator==(std::nullptr_t) const noexcept { return p_ == nullptr; }
  template <typename U>
  bool operator==(U const* o) const noexcept {
    return p_ == o;
  }

 private:
  void acquire() noexcept {
    if (p_) p_->newRef();
  }
  T* p_ = nullptr;
};

// A reference to an object built with new.
template <typename T, typename... A>
Ptr<T> makePtr(A&&... args) {
  return Ptr<T>(new T(std::forward<A>(args)...));
}

// Checked downcast: null when the object is not a U.
template <typename U, typename T>
Ptr<U> dynamicCast(Ptr<T> const& p) noexcept {
  return Ptr<U>(dynamic_cast<U*>(p.ptr()));
}

}  // namespace Zel
