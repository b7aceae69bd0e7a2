/*
 * Checks the PCI address value type: the unset state, equality that includes a bridge's bus range,
 * and the hexadecimal text forms.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "platform/hardware/PciDeviceAddr.h"

namespace {

// A PCI bus number has 8 bits, so 256 lies just outside the range and cannot be mistaken for a
// real bus.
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
  // The bracketed range is the secondary and subordinate bus; it was absent from the text before
  // these were set.
  EXPECT_EQ(bridge.str(), "0001:12:03.1 [13-20]");
}

TEST(PciDeviceAddrTest, TextIsHexadecimalWithItsLeastWidths) {
  // Each field as printf's "%04x:%02x:%02x.%01x" writes it, wider fields included.
  struct Case {
    Hardware::PciDeviceAddr a;
    char const* text;
  } const cases[] = {
      {{0, 0, 0, 0}, "0000:00:00.0"},
      {{0xabcd, 0xef, 0x1f, 7}, "abcd:ef:1f.7"},
      {{0xffff, 0xff2, 0, 0}, "ffff:ff2:00.0"},
      {{0x10, 0x100, 0x5, 2}, "0010:100:05.2"},
  };
  // Widths are minimums and nothing is cut off: bus 0xff2 prints as ff2.
  for (Case const& c : cases) EXPECT_EQ(c.a.text(), c.text);
}

}  // namespace
