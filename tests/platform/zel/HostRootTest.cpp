#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// Whoever moved the root is told of each path built under it, before the path is used, and
// gets back the one it replaced when it is done.
TEST(HostRootTest, PathsBuiltUnderAMovedRootAreToldToWhoeverWatches) {
  std::vector<std::string> told;
  auto const before =
      Zel::hostPathReachedIs([&told](Zel::String8 const& path) { told.push_back(path.str()); });
  EXPECT_FALSE(before);
  {
    Zel::ScopedHostRoot const root("/tmp/chassis");
    Zel::hostPath("/sys/bus/pci/devices/0000:05:00.0/config");
    Zel::hostPath("/etc/x");
  }
  EXPECT_NONFATAL_FAILURE(Zel::hostPath("/etc/y"), "/etc/y");
  EXPECT_EQ(told, (std::vector<std::string>{"/sys/bus/pci/devices/0000:05:00.0/config", "/etc/x"}));
  auto const mine = Zel::hostPathReachedIs(before);
  ASSERT_TRUE(mine);
  mine("/z");
  EXPECT_EQ(told.back(), "/z");
}

}  // namespace
