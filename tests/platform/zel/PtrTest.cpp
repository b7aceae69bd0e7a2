/*
 * Checks the counted pointer: copies share one object, the last release frees it, and the count
 * lives in the object. InstanceCounter shows whether objects were really destroyed.
 */
#include <gtest/gtest.h>

#include "platform/zel/Ptr.h"
#include "support/InstanceCounter.h"

namespace {

struct Base : Zel::PtrInterface, InstanceCounter<Base> {};
struct Derived : Base {};
struct Other : Zel::PtrInterface {};

TEST(Ptr, LastReleaseFreesTheObject) {
  {
    Zel::Ptr<Base> a = Zel::makePtr<Base>();
    EXPECT_EQ(a->references(), 1);
    Zel::Ptr<Base const> b = a;
    EXPECT_EQ(a->references(), 2);
    Zel::Ptr<Base> c = std::move(a);
    EXPECT_FALSE(a);
    // The move handed over a's reference without adding one, so b and c make two.
    EXPECT_EQ(c->references(), 2);
    EXPECT_EQ(InstanceCounter<Base>::live(), 1);
  }
  EXPECT_EQ(InstanceCounter<Base>::live(), 0);
}

TEST(Ptr, IdentityNullAndCheckedDowncast) {
  Zel::Ptr<Base> d = Zel::makePtr<Derived>();
  Zel::Ptr<Base> e = d;
  EXPECT_EQ(d, e);
  // Equality compares addresses, not contents.
  EXPECT_NE(d, Zel::makePtr<Base>());
  EXPECT_TRUE(Zel::dynamicCast<Derived>(d));
  EXPECT_FALSE(Zel::dynamicCast<Derived>(Zel::makePtr<Base>()));
  Zel::Ptr<Base> none;
  EXPECT_EQ(none, nullptr);
  EXPECT_FALSE(Zel::dynamicCast<Derived>(none));
}

TEST(Ptr, ThreadSafeCountingKeepsTheSameCounts) {
  // This switch is global, so it is reset below, after the pointers counted under it are gone.
  Zel::VFPtrInterface::enableThreadSafePointers = true;
  {
    Zel::Ptr<Base> a = Zel::makePtr<Base>();
    Zel::Ptr<Base> b = a;
    EXPECT_EQ(a->references(), 2);
  }
  Zel::VFPtrInterface::enableThreadSafePointers = false;
  EXPECT_EQ(InstanceCounter<Base>::live(), 0);
}

TEST(PtrDeathTest, ReleaseAtZeroAborts) {
  Other* o = new Other;
  EXPECT_DEATH(o->deleteRef(), "released at zero");
  // The death statement ran in a child process, so here the count is still zero and taking
  // ownership is valid.
  Zel::Ptr<Other> own(o);  // frees it in this process
}

}  // namespace
