#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/zel/HostRoot.h"
#include "sim/HostTree.h"
#include "support/TaskEnvironment.h"

namespace {

std::string slurp(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The tree holds what the agents open and nothing else: the upstream bridge's
// configuration space, each upstream device's fast-reset file, the scenario's /etc. A
// device's files are there once a host path names the device, the configuration space as
// the chip had it when the tree was made.
TEST(HostTreeTest, HoldsTheFilesTheAgentsOpenAndTheScenariosEtcUntilItGoes) {
  Zel::TaskEnvironment env;
  Sim::Scenario const s = Sim::Scenario::fromText(
      R"({"etc": {"brunellOxbarrow": "", "brunellMemSize": "0x40000000\n"},
          "switches": [{"name": "sw", "family": "plx8600", "upstreamBridge": "up",
            "bridges": [{"name": "up", "pciAddress": "0000:05:00.0", "ports": [{"port": 0}]},
                        {"name": "down", "pciAddress": "0001:06:1f.7", "ports": [{"port": 2}]}],
            "chip": {"registers": {"0x0": "0x871610b5", "0x4": "0x00100007"}}}]})",
      "t.json");
  Sim::Chassis chassis(s);
  std::string root;
  {
    Sim::HostTree const host(chassis);
    root = host.root();
    Zel::ScopedHostRoot const hostRoot(root);
    Sim::PlxChip& chip = *chassis.switches().at(0).chip;
    chip.regIs(chip.configSpaceBase() + 4, 0x00100006);
    std::string const up = root + "/sys/bus/pci/devices/0000:05:00.0";
    EXPECT_FALSE(std::filesystem::exists(up));
    // Paths naming no device of the tree make nothing.
    Zel::hostPath("/sys/bus/pci/devices/0001:06:1f.7/config");
    Zel::hostPath("/sys/bus/pci/devices");
    EXPECT_FALSE(std::filesystem::exists(root + "/sys/bus/pci/devices/0001:06:1f.7"));
    ASSERT_EQ(Zel::hostPath("/sys/bus/pci/devices/0000:05:00.0/config"), up + "/config");
    std::string const config = slurp(up + "/config");
    ASSERT_EQ(config.size(), 256u);
    // Little-endian, as the kernel's file gives it.
    EXPECT_EQ(config.substr(0, 8), std::string("\xb5\x10\x16\x87\x07\x00\x10\x00", 8));
    // Made once: what the agent wrote stays.
    std::ofstream(up + "/config", std::ios::binary | std::ios::in) << 'X';
    Zel::hostPath("/sys/bus/pci/devices/0000:05:00.0/config");
    EXPECT_EQ(slurp(up + "/config")[0], 'X');
    // No bridge is reset through its own fast-reset file, and only the upstream bridge's
    // command register is set.
    EXPECT_FALSE(std::filesystem::exists(up + "/0000:05:00.0:pcie24"));
    EXPECT_FALSE(std::filesystem::exists(root + "/sys/bus/pci/devices/0001:06:1f.7"));
    EXPECT_EQ(slurp(root + "/etc/brunellMemSize"), "0x40000000\n");
    EXPECT_TRUE(std::filesystem::exists(root + "/etc/brunellOxbarrow"));
  }
  EXPECT_FALSE(std::filesystem::exists(root));
  // Gone with the tree: a path built later under the same root makes nothing.
  Zel::ScopedHostRoot const again(root);
  Zel::hostPath("/sys/bus/pci/devices/0000:05:00.0/config");
  EXPECT_FALSE(std::filesystem::exists(root));
}

// A write to an upstream device's fastreset file resets the link of its chip port, once.
TEST(HostTreeTest, FastResetOfAnUpstreamDeviceResetsItsLink) {
  Zel::TaskEnvironment env;
  Sim::Scenario const s = Sim::Scenario::fromText(
      R"({"switches": [{"name": "sw", "family": "plx8600", "upstreamBridge": "up",
            "bridges": [{"name": "up", "pciAddress": "0000:05:00.0",
                         "ports": [{"port": 0, "cell": 1}, {"port": 8, "cell": 2}]}]}]})",
      "t.json");
  Sim::Chassis chassis(s);
  Sim::HostTree host(chassis);
  Sim::PlxChip& chip = *chassis.switches().at(0).chip;
  env.fastForwardBy(1);
  ASSERT_TRUE(chip.linkUp(8));
  EXPECT_TRUE(host.fastResetsTake(chassis).empty());

  auto const& devices = chassis.upstreamDevices(chassis.switches().at(0));
  ASSERT_EQ(devices.size(), 2u);
  std::string const device = Sim::HostTree::pciDevicePath(devices[1].address).str();
  std::string const reset = device + "/" + device.substr(device.rfind('/') + 1) + ":pcie24/fastreset";
  std::string const file = host.root().str() + reset;
  EXPECT_FALSE(std::filesystem::exists(file));
  Zel::ScopedHostRoot const hostRoot(host.root());
  EXPECT_EQ(Zel::hostPath(reset), file);
  EXPECT_EQ(slurp(file), "");
  EXPECT_TRUE(host.fastResetsTake(chassis).empty());
  // The device's configuration space is nobody's to set.
  EXPECT_FALSE(std::filesystem::exists(host.root().str() + device + "/config"));
  std::ofstream(file) << "1\n";
  auto const resets = host.fastResetsTake(chassis);
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].switchName, "sw");
  EXPECT_EQ(resets[0].port, 8);
  EXPECT_FALSE(chip.linkUp(8));
  EXPECT_EQ(slurp(file), "");
  EXPECT_TRUE(host.fastResetsTake(chassis).empty());
  env.fastForwardBy(1);
  EXPECT_TRUE(chip.linkUp(8));
}


// A file the system refuses is reported with the system's own cause, and nothing is left.
TEST(HostTreeTest, AFileItCannotMakeIsReportedWithItsCause) {
  Zel::TaskEnvironment env;
  Sim::Scenario s = Sim::Scenario::fromText(
      R"({"switches": [{"name": "sw", "family": "plx8600", "upstreamBridge": "up",
            "bridges": [{"name": "up", "ports": [{"port": 0}]}]}]})",
      "t.json");
  // Past what the reader lets through: what the tree does when the system refuses.
  s.etcFiles[std::string(300, 'n')] = "";
  Sim::Chassis chassis(s);
  try {
    Sim::HostTree const host(chassis);
    ADD_FAILURE() << "a 300-byte file name was made";
  } catch (Zel::ErrnoException const& e) {
    EXPECT_EQ(e.error(), ENAMETOOLONG) << e.what();
    EXPECT_NE(std::string(e.what()).find("File name too long"), std::string::npos) << e.what();
  }
}

}  // namespace
