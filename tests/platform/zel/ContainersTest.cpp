/*
 * Exercises the ordered map, the array indexed by a bounded type, the accessors ZEL_ARRAY
 * generates and the range checks of small integer types. Changes report through their return
 * value: an insert says whether it altered the map, a delete hands back what was there. An index
 * or value outside its range throws RangeException.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/zel/Containers.h"

namespace {

struct Index3Tag {
  static constexpr char text[] = "Index3 out of range";
};
using Index3 = Zel::Bounded<U32, 0, 3, Index3Tag>;

TEST(HashMap, IteratesInAscendingKeyOrder) {
  Zel::HashMap<Zel::Name, int> m;
  m.is("c", 3);
  m.is("a", 1);
  m.is("b", 2);
  std::vector<std::string> keys;
  for (auto const& [k, v] : m) keys.push_back(k.string());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ((*m.first()).first, Zel::Name("a"));
}

TEST(HashMap, InsertReplaceAndDeleteTellWhatChanged) {
  Zel::HashMap<int, int> m;
  // True means the map changed: a new key or a new value. Setting 1 to 10 again returns false, yet
  // 11 returns true.
  EXPECT_TRUE(m.is(1, 10));
  EXPECT_FALSE(m.is(1, 10));
  EXPECT_TRUE(m.is(1, 11));
  EXPECT_EQ(m.get(1), 11);
  // A missing key reads as the value type's zero, and so does a second delete, so 0 alone can't
  // tell absent from stored zero.
  EXPECT_EQ(m.get(2), 0);
  EXPECT_EQ(m.del(1), 11);
  EXPECT_EQ(m.del(1), 0);
  EXPECT_TRUE(m.empty());
}

TEST(HashMap, DeletingWhileWalkingIsSafe) {
  Zel::HashMap<int, int> m;
  for (int i = 0; i < 6; ++i) m.is(i, i);
  std::vector<int> seen;
  for (auto const& [k, v] : m) {
    seen.push_back(k);
    m.del(k);              // the current member
    if (k == 1) m.del(2);  // and the next one
  }
  // 2 was deleted while the walk stood on 1, so the walk must pick its next member after the body
  // has run.
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 3, 4, 5}));
  EXPECT_TRUE(m.empty());
}

TEST(DynArray, FixedEntriesByBoundedIndex) {
  Zel::DynArray<U32, Index3> a;
  // Both bounds count: indices 0 to 3 make four entries.
  EXPECT_EQ(a.size(), 4u);
  a[3] = 0x81;
  EXPECT_EQ(a.del(3), 0x81u);
  EXPECT_EQ(a[3], 0u);
  EXPECT_THROW(a[Index3(4)], Zel::RangeException);
}

class Owner {
  ZEL_ARRAY(U32, Index3, reg)
};

TEST(DynArray, GeneratedAccessors) {
  Owner o;
  o.regIs(2, 0x400000);
  EXPECT_EQ(o.reg(2), 0x400000u);
  EXPECT_EQ(o.regDel(2), 0x400000u);
  EXPECT_EQ(o.reg(2), 0u);
  o.regIs(0, 1);
  o.regIs(3, 1);
  o.regDelAll();
  for (U32 v : o.regArray()) EXPECT_EQ(v, 0u);
}

TEST(Bounded, RangeTextsOfTheTypeLibrary) {
  EXPECT_EQ(U2(3).value(), 3);
  EXPECT_EQ(U4(15).value(), 15);
  EXPECT_EQ(U10(0x3ff).value(), 0x3ff);
  struct Case {
    std::function<void()> make;
    char const* text;
  } const cases[] = {
      {[] { U2 x(4); }, "U2::value < 0 or > 0x03 not allowed"},
      {[] { U4 x(0x10); }, "U4::value < 0 or > 0x0f not allowed"},
      {[] { U10 x(0x400); }, "U10::value < 0 or > 0x03ff not allowed"},
      {[] { U2 x(-1); }, "U2::value < 0 or > 0x03 not allowed"},
  };
  for (auto const& c : cases) {
    try {
      c.make();
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "no exception for " << c.text;
    } catch (Zel::RangeException const& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

}  // namespace
