/*
 * Covers the BAR index range, change notification on a device's status, and the configured device
 * tree. Status setters notify a reactor only on a real change, and tree nodes refer to the same
 * objects that the directory holds.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/hardware/PciDevice.h"

namespace {

using Hardware::PciBar;
using Hardware::PciDeviceStatus;

TEST(PciDeviceTest, BarIndexAboveFiveRaisesRangeException) {
  try {
    // The constructor itself checks the range, so FAIL is reached only if 6 is accepted.
    BarIndex b(6);
    FAIL() << "no exception for BAR " << int{b.value()};
  } catch (Zel::RangeException const& e) {
    EXPECT_STREQ(e.what(), "BarIndex::value < BarIndex::min or > BarIndex::max not allowed");
  }
  EXPECT_EQ(BarIndex(5).value(), 5);
}

TEST(PciDeviceTest, StatusStartsUnsetAndNotifiesBarChangesByIndex) {
  struct BarLog : PciDeviceStatus::NotifieeConst {
    explicit BarLog(Zel::Ptr<PciDeviceStatus const> const& d) : NotifieeConst(d) {
      hasNotificationActiveIs(true);
    }
    void onBar(BarIndex i) override { seen.push_back(i.value()); }
    // An address change is logged as -1, which no BAR index can equal, so one vector keeps both
    // kinds in order.
    void onAddress() override { seen.push_back(-1); }
    std::vector<int> seen;
  };
  auto dev = Zel::makePtr<PciDeviceStatus>("Linecard3:SwitchcardSwitch");
  EXPECT_EQ(dev->address(), Hardware::PciDeviceAddr());
  EXPECT_EQ(dev->bar(5).address, 0u);
  auto log = Zel::makePtr<BarLog>(dev);
  // Each value is stored twice and the equal second store is silent, which leaves one entry per
  // pair.
  dev->barIs(2, PciBar{0xf0000000});
  dev->barIs(2, PciBar{0xf0000000});
  dev->addressIs(Hardware::PciDeviceAddr(0, 5, 0, 0));
  dev->addressIs(Hardware::PciDeviceAddr(0, 5, 0, 0));
  EXPECT_EQ(log->seen, (std::vector<int>{2, -1}));
  EXPECT_EQ(dev->bar(2).address, 0xf0000000u);
}

// The configured tree: childBus holds references to other entries of the directory.
TEST(PciDeviceTest, ChildBusReferencesDirectoryEntries) {
  auto dir = Zel::makePtr<Hardware::PciDeviceConfigDir>("config");
  auto root = Zel::makePtr<Hardware::PciDeviceConfig>("DomainRoot0");
  auto b = Zel::makePtr<Hardware::PciDeviceConfig>("rootPortB");
  auto a = Zel::makePtr<Hardware::PciDeviceConfig>("rootPortA");
  for (auto const& d : {root, a, b}) dir->pciDeviceConfigIs(d);
  // Added in the order B, A but walked by name, so rootPortA comes first.
  root->childBusIs(b);
  root->childBusIs(a);
  std::vector<std::string> order;
  for (auto const& [name, child] : dir->pciDeviceConfig("DomainRoot0")->childBusIter()) {
    // Compares pointers: the child is the directory's own object and not a copy.
    EXPECT_EQ(child, dir->pciDeviceConfig(name));
    order.push_back(name.string());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"rootPortA", "rootPortB"}));
}

}  // namespace
