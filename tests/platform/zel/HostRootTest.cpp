#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "platform/zel/HostRoot.h"

namespace {

TEST(HostRootTest, PathsGoUnderTheRootAndTheScopePutsTheOldOneBack) {
  {
    Zel::ScopedHostRoot const root("/tmp/chassis/");
    EXPECT_EQ(Zel::hostPath("/etc/x"), "/tmp/chassis/etc/x");
    {
      Zel::ScopedHostRoot const inner("/tmp/other");
      EXPECT_EQ(Zel::hostPath("/sys/bus"), "/tmp/other/sys/bus");
    }
    EXPECT_EQ(Zel::hostRoot(), "/tmp/chassis/");
    Zel::hostRootIs("");
    EXPECT_EQ(Zel::hostRoot(), "/");
  }
  EXPECT_EQ(Zel::hostRoot(), "/");
}

// The test programs' main watches the one path-building function: a path of the real
// /sys or /etc fails the test that built it.
TEST(HostRootTest, ARealHostPathFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(Zel::hostPath("/sys/bus/pci/devices/0000:01:00.0/config"),
                          "a path of the real host was built: /sys/bus/pci");
  EXPECT_NONFATAL_FAILURE(Zel::hostPath("/etc/brunellMemSize"), "/etc/brunellMemSize");
  Zel::ScopedHostRoot const root("/tmp/chassis");
  EXPECT_EQ(Zel::hostPath("/etc/brunellMemSize"), "/tmp/chassis/etc/brunellMemSize");
}

}  // namespace
