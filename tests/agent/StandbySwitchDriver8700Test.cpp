/*
 * Checks the 8700 driver's register layout, which differs from the 8600 in its two 5-bit port
 * fields and in port-disable bits grouped by station, eight ports to a station. As every test goes
 * through make(), the driver starts bound to a recording backend with an empty log. The tests then
 * compare the driver's held images with the exact reads and writes the backend saw. Port numbers
 * beyond the four stations must raise before an image or a register changes.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "StandbyTestSupport.h"
#include "agent/StandbySwitchDriver8700.h"
#include "platform/cell/Cell.h"
#include "support/ModelBuilder.h"
#include "support/RangeError.h"
#include "support/ScopedEnv.h"
#include "support/TempHostRoot.h"

namespace {

using StandbyTest::rd;
using StandbyTest::wr;
using TestSupport::ModelBuilder;
using TestSupport::SwitchModel;
using TolvaneAgent::StandbySwitchDriver8700;

// A standby 8700 driver on a recording backend; this supervisor (cell 1) owns port `up`,
// the peer port `nt`. Simulated, so nothing reaches sysfs.
class Standby8700 : public ::testing::Test {
 protected:
  void TearDown() override { driver = nullptr; }

  TestSupport::ScopedEnv const vmid{"SIMULATION_VMID", "1"};

  StandbySwitchDriver8700& make(U8 up = 1, U8 nt = 9) {
    Cell::cellIdIs(1);
    model = ModelBuilder("plx0")
                .family(Hardware::PcieSwitch::plx8700)
                .upstreamBridge("up", {{up}, {nt}})
                .upstreamPortOwner("upDev", {{up, 1}, {nt, 2}})
                .build();
    model.bridge("up")->hamIs(Fru::Ham::hamIs("up", StandbyTest::presentHam(backend)));
    driver = StandbySwitchDriver8700::StandbySwitchDriver8700Is(model.config, model.status, nullptr,
                                                                nullptr, nullptr);
    // Binding in the next step handles a present bridge straight away, so the offset table has to
    // be filled by then.
    driver->setupRegOffsets();
    driver->hamImplIs(model.bridge("up")->ham()->hamImpl());
    backend->log.clear();
    return *driver;
  }

  // The presence handling builds the sysfs path even when simulated.
  TestSupport::TempHostRoot host;
  Zel::Ptr<StandbyTest::RecordingBackend> backend =
      StandbyTest::RecordingBackend::recordingBackendIs();
  SwitchModel model;
  Zel::Ptr<StandbySwitchDriver8700> driver;
};

TEST_F(Standby8700, RegisterOffsetsAreTheStandbyTable) {
  auto& d = make();
  TolvaneAgent::RegisterOffset expected;
  expected.plxSlotStatusIs(0x80);
  expected.plxConfigUpstreamPortIs(0x360);
  expected.plxDebugControlIs(0xa30);
  expected.plxSoftwareConfigEnableIs(0x350);
  expected.plxPortEnableLowIs(0x208);
  expected.plxAcsCapabilityIs(0xf28);
  expected.plxNtLinkBar2TranslationLowerIs(0x3fc3c);
  expected.plxNtLinkBar2TranslationUpperIs(0x3fc40);
  expected.plxNtLinkLut01Is(0x3fdb4);
  expected.plxNtLinkBar2SetupIs(0x3f0e8);
  expected.plxNtLinkCmdStatusIs(0x3f004);
  expected.plxNtVirtCmdStatusIs(0x3e004);
  EXPECT_EQ(d.regOffset(), expected);
}

// Binding reads none of these three registers, so their images hold zero until
// doReadUpstreamPort() runs.
TEST_F(Standby8700, ConstructedImagesAreZero) {
  auto& d = make();
  EXPECT_EQ(d.upstreamPortReg(), 0u);
  EXPECT_EQ(d.debugControlReg(), 0u);
  EXPECT_EQ(d.softwareConfigEnableReg(), 0u);
}

// In 0x901 bits 0 to 4 hold 1, the upstream port, and bits 8 to 12 hold 9, the NT port. The other
// two registers land in images of their own.
TEST_F(Standby8700, ReadUpstreamPortReadsThreeRegistersInOrder) {
  auto& d = make();
  backend->regs[0x360] = 0x901;
  backend->regs[0xa30] = 0x11;
  backend->regs[0x350] = 0x22;
  d.doReadUpstreamPort();
  EXPECT_EQ(backend->log,
            (std::vector<StandbyTest::Access>{rd(0x360, 0x901), rd(0xa30, 0x11), rd(0x350, 0x22)}));
  EXPECT_EQ(d.upstreamPortReg(), 0x901u);
  EXPECT_EQ(d.debugControlReg(), 0x11u);
  EXPECT_EQ(d.softwareConfigEnableReg(), 0x22u);
  EXPECT_EQ(d.doGetUpstreamPort(), 1);
}

// Bits above bit 4 must not leak into the port: 0x3f is cut to 0x1f, and 0x1f20 gives 0 although
// bit 5 and the whole NT field are set.
TEST_F(Standby8700, UpstreamPortFieldIsFiveBits) {
  auto& d = make();
  for (auto const& [reg, port] : std::vector<std::pair<U32, U8>>{
           {0x00000000, 0}, {0xffffffe3, 3}, {0x0000003f, 0x1f}, {0x00001f20, 0}}) {
    d.upstreamPortRegIs(reg);
    EXPECT_EQ(d.doGetUpstreamPort(), port) << std::hex << reg;
  }
}

// The mask 0x1f1f covers both 5-bit fields. Clearing it from all ones leaves 0xffffe0e0, and ports
// 1 and 9 make that 0xffffe9e1.
TEST_F(Standby8700, SetNtPortAndUpstreamPortOnAllOnes) {
  auto& d = make(1, 9);
  d.upstreamPortRegIs(0xffffffff);
  d.doSetNtPortAndUpstreamPort();
  U32 const expected = (0xffffffffu & ~0x1f1fu) | 1u | 9u << 8;
  EXPECT_EQ(d.upstreamPortReg(), expected);
  EXPECT_EQ(backend->writes(), (std::vector<StandbyTest::Access>{wr(0x360, expected)}));
}

// Port 17 is station 17 / 8 = 2, bit 17 % 8 = 1. The registers of neighbouring stations lie 0x8000
// apart, so station 2 is at 0x10208.
TEST_F(Standby8700, PortDisableImageByStationAndWrite) {
  auto& d = make();
  d.setPortDisableInRegister(17);
  EXPECT_EQ(d.portEnableReg(2), 1u << 1);
  EXPECT_TRUE(backend->log.empty());
  d.doWritePortEnableRegister();
  // Station 3 is never written.
  EXPECT_EQ(backend->writes(), (std::vector<StandbyTest::Access>{
                                   wr(0x208, 0), wr(0x208 + 0x8000, 0), wr(0x208 + 0x10000, 2)}));
}

// The station, port / 8, has to fit in two bits: 32 gives 4 and 40 gives 5, both beyond station 3.
// The images are read back to show that the range check comes before the change.
TEST_F(Standby8700, PortOutsideTheStationsRaisesAndChangesNothing) {
  auto& d = make();
  EXPECT_THROW(d.setPortDisableInRegister(32), Zel::RangeException);
  EXPECT_EQ(TestSupport::rangeErrorOf([&] { d.setPortDisableInRegister(255); }),
            "U2::value < 0 or > 0x03 not allowed");
  EXPECT_THROW(d.setPortEnableInRegister(40, nullptr), Zel::RangeException);
  for (U8 w = 0; w < 4; ++w) EXPECT_EQ(d.portEnableReg(w), 0u);
  d.setPortDisableInRegister(31);  // the last port of station 3 is in range
  EXPECT_EQ(d.portEnableReg(3), 1u << 7);
}

// Ports 12 and 13 are bits 4 and 5 of station 1. Enabling 12 leaves 0x20 there, and unlike the
// 8600, which writes both its words, the 8700 writes one register.
TEST_F(Standby8700, PortEnableWritesOnlyItsStation) {
  auto& d = make();
  d.setPortDisableInRegister(12);
  d.setPortDisableInRegister(13);
  d.setPortEnableInRegister(12, model.bridge("up")->ham()->hamImpl());
  EXPECT_EQ(d.portEnableReg(1), 1u << 5);
  EXPECT_EQ(backend->writes(), (std::vector<StandbyTest::Access>{wr(0x208 + 0x8000, 1u << 5)}));
}

}  // namespace
