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

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platform/zel/Types.h"

namespace Zel {

template <typename K, typename V>
class HashMap {
  // The members in an array of plain pointers sorted by key, each member kept where it
  // was made: a walk steps through the array with no tree to climb, and an insertion or
  // deletion moves the pointers after it as one block of memory.
  using Entry = std::pair<K const, V>;
  using Slots = std::vector<Entry*>;

 public:
  // The members by reference, in ascending key order.
  class Members {
   public:
    class Iterator {
     public:
      using Base = typename Slots::const_iterator;
      explicit Iterator(Base b) : b_(b) {}
      Entry const& operator*() const { return **b_; }
      Entry const* operator->() const { return *b_; }
      Iterator& operator++() {
        ++b_;
        return *this;
      }
      bool operator==(Iterator const&) const = default;

     private:
      Base b_;
    };
    explicit Members(Slots const& s) : s_(s) {}
    Iterator begin() const { return Iterator(s_.begin()); }
    Iterator end() const { return Iterator(s_.end()); }
    std::size_t size() const { return s_.size(); }

   private:
    Slots const& s_;
  };

 private:
  using Map = Slots;

 public:
  // Walks in ascending key order and stays valid when any member, the current one
  // included, is deleted during the walk: each step looks up the next key afresh, and
  // each entry is handed out as a copy, so a loop body may delete the member it holds.
  class IteratorConst {
   public:
    using value_type = std::pair<K const, V>;
    IteratorConst() = default;
    value_type operator*() const { return *(*map_)[i_]; }
    IteratorConst& operator++() {
      i_ = HashMap::after(*map_, key_);
      settle();
      return *this;
    }
    bool operator==(IteratorConst const& o) const {
      return atEnd() == o.atEnd() && (atEnd() || key_ == o.key_);
    }
    bool atEnd() const { return !map_ || i_ >= map_->size(); }

   private:
    friend class HashMap;
    IteratorConst(Map const* m, std::size_t i) : map_(m), i_(i) { settle(); }
    void settle() {
      if (i_ < map_->size()) key_ = (*map_)[i_]->first;
    }
    Map const* map_ = nullptr;
    std::size_t i_ = 0;
    K key_{};
  };

  HashMap() = default;
  HashMap(HashMap const& o) { *this = o; }
  HashMap(HashMap&& o) noexcept : map_(std::move(o.map_)) { o.map_.clear(); }
  HashMap& operator=(HashMap const& o) {
    if (this == &o) return *this;
    delAll();
    map_.reserve(o.map_.size());
    for (Entry const* e : o.map_) append(std::make_unique<Entry>(*e));
    return *this;
  }
  HashMap& operator=(HashMap&& o) noexcept {
    if (this == &o) return *this;
    delAll();
    map_ = std::move(o.map_);
    o.map_.clear();
    return *this;
  }
  // Members go in descending key order, as they always have.
  ~HashMap() { delAll(); }

  IteratorConst begin() const { return IteratorConst(&map_, 0); }
  IteratorConst end() const { return IteratorConst(&map_, map_.size()); }
  // The members in ascending key order, by reference and without a lookup per step: for a
  // walk whose body adds or deletes nothing in the collection.
  Members members() const { return Members(map_); }

  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  bool contains(K const& k) const { return at(k) != map_.size(); }

  // The member of key k, or a default value (null for pointers) when there is none.
  V get(K const& k) const {
    std::size_t const i = at(k);
    return i == map_.size() ? V{} : map_[i]->second;
  }
  // Valid until the member is deleted.
  V const* find(K const& k) const {
    std::size_t const i = at(k);
    return i == map_.size() ? nullptr : &map_[i]->second;
  }
  V* find(K const& k) {
    std::size_t const i = at(k);
    return i == map_.size() ? nullptr : &map_[i]->second;
  }
  // Inserts or replaces; tells whether the stored value changed.
  bool is(K const& k, V v) {
    // A collection filled in key order appends, with one comparison.
    std::size_t const i =
        map_.empty() || less(map_.back()->first, k) ? map_.size() : from(map_, k);
    if (i == map_.size() || less(k, map_[i]->first)) {
      auto e = std::make_unique<Entry>(k, std::move(v));
      if (map_.capacity() == 0) map_.reserve(4);  // most collections stay this small
      map_.insert(map_.begin() + static_cast<std::ptrdiff_t>(i), e.get());
      e.release();
      return true;
    }
    if (map_[i]->second == v) return false;
    map_[i]->second = std::move(v);
    return true;
  }
  // Removes and returns the member (a default value when there was none).
  V del(K const& k) {
    std::size_t const i = at(k);
    if (i == map_.size()) return V{};
    std::unique_ptr<Entry> const e(map_[i]);
    map_.erase(map_.begin() + static_cast<std::ptrdiff_t>(i));
    return std::move(e->second);
  }
  void delAll() {
    while (!map_.empty()) {
      std::unique_ptr<Entry> const e(map_.back());
      map_.pop_back();
    }
  }
  // The first member in key order.
  IteratorConst first() const { return begin(); }

 private:
  void append(std::unique_ptr<Entry> e) {
    map_.push_back(e.get());
    e.release();
  }
  static bool less(K const& a, K const& b) { return std::less<K>{}(a, b); }
  // The place of the first member whose key is not below k, or after k.
  static std::size_t from(Map const& m, K const& k) {
    auto const it = std::lower_bound(m.begin(), m.end(), k,
                                     [](auto const& e, K const& key) { return less(e->first, key); });
    return static_cast<std::size_t>(it - m.begin());
  }
  static std::size_t after(Map const& m, K const& k) {
    auto const it = std::upper_bound(m.begin(), m.end(), k,
                                     [](K const& key, auto const& e) { return less(key, e->first); });
    return static_cast<std::size_t>(it - m.begin());
  }
  // The place of key k's member, or size() when there is none.
  std::size_t at(K const& k) const {
    std::size_t const i = from(map_, k);
    return i != map_.size() && !less(k, map_[i]->first) ? i : map_.size();
  }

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
#define ZEL_ARRAY(T, Index, name)          \
  ZEL_ARRAY_ACCESSORS(T, Index, name)      \
                                           \
 protected:                                \
  ::Zel::DynArray<T, Index> name##_{};     \
                                           \
 public:
// The accessors alone, for an owner that keeps the storage, name##_ (a
// ::Zel::DynArray<T, Index>), elsewhere in its layout.
#define ZEL_ARRAY_ACCESSORS(T, Index, name)                                \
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
  T* name##Field(Index i) { return &name##_[i]; }
