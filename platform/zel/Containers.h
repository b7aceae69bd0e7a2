// Collections of the framework: the keyed collection HashMap (iterated in ascending key
// order everywhere, since binding indices, traces and "first entry" depend on it) and the
// fixed array DynArray over a bounded index type.
//
// TYPICAL USAGE
//   Zel::HashMap<Zel::Name, Zel::Ptr<Bridge>> bridges;
//   bridges.is("br0", b);                      // insert or replace
//   for (auto const& [key, b] : bridges) {      // ascending keys
//     if (stale(b)) bridges.del(key);           // deleting while walking is safe
//   }
//   for (auto const& [key, b] : bridges.members()) count += b->size();  // no copies
//   Zel::DynArray<U32, RegisterIndex> regs;     // RegisterIndex::max + 1 entries, all 0
//   regs[5] = 0x400000;
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <utility>

#include "platform/zel/Types.h"

namespace Zel {

template <typename K, typename V>
class HashMap {
  using Map = std::map<K, V>;

 public:
  // Walks in ascending key order and stays valid when any member, the current one
  // included, is deleted during the walk: each step looks up the next key afresh, and
  // each entry is handed out as a copy, so a loop body may delete the member it holds.
  class IteratorConst {
   public:
    using value_type = std::pair<K const, V>;
    IteratorConst() = default;
    value_type operator*() const { return *it_; }
    IteratorConst& operator++() {
      it_ = map_->upper_bound(key_);
      settle();
      return *this;
    }
    bool operator==(IteratorConst const& o) const {
      return atEnd() == o.atEnd() && (atEnd() || key_ == o.key_);
    }
    bool atEnd() const { return !map_ || it_ == map_->end(); }

   private:
    friend class HashMap;
    IteratorConst(Map const* m, typename Map::const_iterator it) : map_(m), it_(it) { settle(); }
    void settle() {
      if (it_ != map_->end()) key_ = it_->first;
    }
    Map const* map_ = nullptr;
    typename Map::const_iterator it_{};
    K key_{};
  };

  IteratorConst begin() const { return IteratorConst(&map_, map_.begin()); }
  IteratorConst end() const { return IteratorConst(&map_, map_.end()); }
  // The members in ascending key order, by reference and without a lookup per step: for a
  // walk whose body adds or deletes nothing in the collection.
  Map const& members() const { return map_; }

  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  bool contains(K const& k) const { return map_.count(k) != 0; }

  // The member of key k, or a default value (null for pointers) when there is none.
  V get(K const& k) const {
    auto it = map_.find(k);
    return it == map_.end() ? V{} : it->second;
  }
  V const* find(K const& k) const {
    auto it = map_.find(k);
    return it == map_.end() ? nullptr : &it->second;
  }
  V* find(K const& k) {
    auto it = map_.find(k);
    return it == map_.end() ? nullptr : &it->second;
  }
  // Inserts or replaces; tells whether the stored value changed.
  bool is(K const& k, V v) {
    auto [it, inserted] = map_.try_emplace(k, v);
    if (inserted) return true;
    if (it->second == v) return false;
    it->second = std::move(v);
    return true;
  }
  // Removes and returns the member (a default value when there was none).
  V del(K const& k) {
    auto it = map_.find(k);
    if (it == map_.end()) return V{};
    V v = std::move(it->second);
    map_.erase(it);
    return v;
  }
  void delAll() { map_.clear(); }
  // The first member in key order.
  IteratorConst first() const { return begin(); }

 private:
  Map map_;
};

// A position in a fixed array, as the iterator forms of the array mutators take it.
struct ArrayIterator {
  explicit ArrayIterator(std::size_t i) : index(i) {}
  ArrayIterator& operator++() {
    ++index;
    return *this;
  }
  bool operator==(ArrayIterator const&) const = default;
  std::size_t index;
};

// A fixed number of entries addressed by a bounded index type (Index::max + 1 of them,
// all value-initialised). The index type checks its own range when it is made.
template <typename T, typename Index>
class DynArray {
 public:
  static constexpr std::size_t size() { return static_cast<std::size_t>(Index::max) + 1; }
  static ArrayIterator iterFirst() { return ArrayIterator(0); }
  static ArrayIterator iterEnd() { return ArrayIterator(size()); }

  T const& operator[](Index i) const { return a_[static_cast<std::size_t>(i.value())]; }
  T& operator[](Index i) { return a_[static_cast<std::size_t>(i.value())]; }

  // Returns the entry and clears it.
  T del(Index i) { return std::exchange((*this)[i], T{}); }
  // The same for the entry the iterator stands on; past the last entry, nothing.
  T del(ArrayIterator it) {
    return it.index < size() ? del(Index(static_cast<U32>(it.index))) : T{};
  }
  void delAll() { a_.fill(T{}); }
  void fill(T const& v) { a_.fill(v); }

  auto begin() const { return a_.begin(); }
  auto end() const { return a_.end(); }

 private:
  std::array<T, size()> a_{};
};

}  // namespace Zel

// The generated accessors of an array attribute, declared in a class body:
//   ZEL_ARRAY(U32, TolvaneAgent::RegisterIndex, portSlotStatusReg)
// gives portSlotStatusReg(i), portSlotStatusRegIs(i, v), portSlotStatusRegDel(i) (and by
// iterator),
// portSlotStatusRegDelAll() and the empty change hook portSlotStatusRegNotify(i), over
// the member portSlotStatusReg_ (protected, so derived classes can bind it), and
// portSlotStatusRegField(i), the address of one entry for a register operation.
#define ZEL_ARRAY(T, Index, name)                                          \
 public:                                                                   \
  T name(Index i) const { return name##_[i]; }                             \
  void name##Is(Index i, T v) {                                            \
    if (name##_[i] == v) return;                                           \
    name##_[i] = v;                                                        \
    name##Notify(i);                                                       \
  }                                                                        \
  T name##Del(Index i) { return name##_.del(i); }                          \
  T name##Del(::Zel::ArrayIterator it) { return name##_.del(it); }         \
  void name##DelAll() {                                                    \
    for (auto it = name##_.iterFirst(); it != name##_.iterEnd(); ++it) {   \
      name##Del(it);                                                       \
    }                                                                      \
  }                                                                        \
  void name##Notify(Index) {}                                              \
  ::Zel::DynArray<T, Index> const& name##Array() const { return name##_; } \
  T* name##Field(Index i) { return &name##_[i]; }                          \
                                                                           \
 protected:                                                                \
  ::Zel::DynArray<T, Index> name##_{};                                     \
                                                                           \
 public:
