/*
 * Checks the fuse object that keeps power-off reasons and power-cycle request times by card name
 * and tells its watchers about changes. A recording watcher logs each callback with its card, so
 * the tests can tell a real change from a repeated write. The last test builds the same class
 * through the type registry instead of its constructor.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/power/SoftwareFuse.h"
#include "platform/zel/Type.h"

namespace {

// The base constructor gets the fuse first, then the body switches notification on. The two
// prefixes keep both kinds of callback apart in a single log, in arrival order.
class FuseLog : public Power::SoftwareFuse::NotifieeConst {
 public:
  explicit FuseLog(Zel::Ptr<Power::SoftwareFuse const> const& f) : NotifieeConst(f) {
    hasNotificationActiveIs(true);
  }
  void onPowerOffReason(Zel::String8 card) override { seen.push_back("off:" + card); }
  void onPowerCycleRequested(Zel::String8 card) override { seen.push_back("cycle:" + card); }
  std::vector<std::string> seen;
};

TEST(SoftwareFuseTest, MissingPowerOffReasonReadsAsEmpty) {
  auto fuse = Zel::makePtr<Power::SoftwareFuse>("all");
  fuse->powerOffReasonIs("Supervisor1", "operator");
  // Reading a card without an entry gives an empty text, so the value alone cannot tell a missing
  // entry from an empty reason.
  EXPECT_EQ(fuse->powerOffReason("Supervisor2"), "");
  EXPECT_EQ(fuse->powerOffReason("Supervisor1"), "operator");
}

// A repeated power-cycle request at a new time is a new request; the same time is not.
TEST(SoftwareFuseTest, EntriesNotifyWithTheCardOnEveryChange) {
  auto fuse = Zel::makePtr<Power::SoftwareFuse>("plx");
  auto log = Zel::makePtr<FuseLog>(fuse);
  fuse->powerCycleRequestedIs("Fabric1", 10.0);
  fuse->powerCycleRequestedIs("Fabric1", 10.0);
  // Of the three requests, the first 10.0 and the 12.5 notify and the repeated 10.0 does not,
  // which makes two cycle entries.
  fuse->powerCycleRequestedIs("Fabric1", 12.5);
  fuse->powerOffReasonIs("Supervisor2", "");  // a new entry, even when empty
  fuse->powerOffReasonIs("Supervisor2", "");
  fuse->powerOffReasonDel("Supervisor2");
  // The entry is already gone, so this is silent. The two off entries come from the creation and
  // the first deletion.
  fuse->powerOffReasonDel("Supervisor2");
  EXPECT_EQ(log->seen, (std::vector<std::string>{"cycle:Fabric1", "cycle:Fabric1",
                                                 "off:Supervisor2", "off:Supervisor2"}));
  EXPECT_EQ(fuse->powerCycleRequested("Fabric1"), 12.5);
  EXPECT_EQ(fuse->powerOffReasonSize(), 0u);
}

TEST(SoftwareFuseTest, DatabaseBuildsItByTypeName) {
  Zel::Type const* t = Zel::TypeRegistry::instance().type("Power::SoftwareFuse");
  // Stops here when the type or its factory is missing, since the next line calls through both.
  ASSERT_TRUE(t && t->factory());
  auto fuse = Zel::dynamicCast<Power::SoftwareFuse>(t->factory()({"plx"}));
  ASSERT_TRUE(fuse);
  EXPECT_EQ(fuse->name(), Zel::Name("plx"));
  EXPECT_EQ(fuse->fwkType(), t);
}

}  // namespace
