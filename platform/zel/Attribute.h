// Generated accessors of entity attributes and keyed collections, declared in a class
// body. Each macro leaves the access at public.
//
// An entity that uses them defines a nested NotifieeConst with one hook per attribute:
// on<Attr>() for a scalar, on<Coll>(Key) per member and on<Coll>zelImmediate() for "the
// whole collection is to be re-read".
//
// TYPICAL USAGE
//   class BridgeConfig : public Zel::Entity {
//    public:
//     class NotifieeConst : public Zel::BaseNotifiee<BridgeConfig> {
//      public:
//       virtual void onEnabled() {}
//       virtual void onUpstreamPort(U8) {}
//       virtual void onUpstreamPortzelImmediate() {}
//     };
//     ZEL_ATTR(bool, enabled, Enabled, false)                    // enabled(), enabledIs(v)
//     ZEL_COLLECTION(U8, BridgePort, upstreamPort, UpstreamPort, port)
//   };
// ZEL_COLLECTION gives upstreamPort(key) (null when absent), upstreamPortIter() (the
// collection, ascending keys), upstreamPortSize(), upstreamPortIs(member) (insert or
// replace under member->port(); a null member raises RangeException),
// upstreamPortDel(key) (returns the removed member), upstreamPortDelAll() and
// upstreamPortNotifyAll() (the whole-collection notification).
#pragma once

#include "platform/zel/Containers.h"
#include "platform/zel/Notifier.h"
#include "platform/zel/Ptr.h"

// A scalar attribute; the mutator notifies on<Upper>() only on a change.
#define ZEL_ATTR(T, name, Upper, init)                                  \
 public:                                                                \
  T const& name() const { return name##_; }                             \
  void name##Is(T const& v) {                                           \
    if (::Zel::changeIs(name##_, v)) notify(&NotifieeConst::on##Upper); \
  }                                                                     \
                                                                        \
 protected:                                                             \
  T name##_ = init;                                                     \
                                                                        \
 public:

// A scalar attribute without notification (values only the owner reads).
#define ZEL_FIELD(T, name, init)             \
 public:                                     \
  T const& name() const { return name##_; }  \
  void name##Is(T const& v) { name##_ = v; } \
                                             \
 protected:                                  \
  T name##_ = init;                          \
                                             \
 public:

// A keyed collection of entities; keyField names the member's key accessor.
#define ZEL_COLLECTION(Key, T, name, Upper, keyField)                               \
 public:                                                                            \
  ::Zel::Ptr<T> name(Key const& k) const { return name##_.get(k); }                 \
  ::Zel::HashMap<Key, ::Zel::Ptr<T>> const& name##Iter() const { return name##_; }  \
  std::size_t name##Size() const { return name##_.size(); }                         \
  void name##Is(::Zel::Ptr<T> const& m) {                                           \
    if (!m) ::Zel::throwRangeException(#name "Is: null member not allowed");        \
    Key const& k = m->keyField();                                                   \
    if (name##_.is(k, m)) notify(&NotifieeConst::on##Upper, k);                     \
  }                                                                                 \
  ::Zel::Ptr<T> name##Del(Key k) {                                                  \
    ::Zel::Ptr<T> old = name##_.del(k);                                             \
    if (old) notify(&NotifieeConst::on##Upper, k);                                  \
    return old;                                                                     \
  }                                                                                 \
  void name##DelAll() {                                                             \
    for (auto const& entry : name##_) name##Del(Key(entry.first));                  \
  }                                                                                 \
  void name##NotifyAll() const { notify(&NotifieeConst::on##Upper##zelImmediate); } \
                                                                                    \
 private:                                                                           \
  ::Zel::HashMap<Key, ::Zel::Ptr<T>> name##_;                                       \
                                                                                    \
 public:
