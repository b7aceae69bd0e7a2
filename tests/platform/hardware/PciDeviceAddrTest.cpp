#include <gtest/gtest.h>

#include <sstream>

#include "platform/hardware/PciDeviceAddr.h"

namespace {

TEST(PciDeviceAddrTest, UnsetAddressHasBus256Everywhere) {
  Hardware::PciDeviceAddr const a;
  EXPECT_EQ(a.domain(), 0);
  EXPECT_EQ(a.bus(), 256);
  EXPECT_EQ(a.device(), 0);
  EXPECT_EQ(a.function(), 0);
  EXPECT_EQ(a.secondaryBus(), 256);
  EXPECT_EQ(a.subordinateBus(), 256);
}

TEST(PciDeviceAddrTest, FieldsCompareAndPrint) {
  Hardware::PciDeviceAddr a(1, 0x12, 3, 1);
  EXPECT_NE(a, Hardware::PciDeviceAddr());
  std::ostringstream plain;
  plain << a;
  EXPECT_EQ(plain.str(), "0001:12:03.1");
  a.secondaryBusIs(0x13);
  a.subordinateBusIs(0x20);
  EXPECT_EQ(a, Hardware::PciDeviceAddr(1, 0x12, 3, 1, 0x13, 0x20));
  std::ostringstream bridge;
  bridge << a;
  EXPECT_EQ(bridge.str(), "0001:12:03.1 [13-20]");
}

}  // namespace
