/*
 * Checks how the 8600 standby driver packs port numbers and port-disable bits into register words,
 * and which accesses carry them to the chip. Each test calls make(), which builds a one-bridge
 * model, gives the driver a recording backend and empties the log, so the log then holds just what
 * the test caused. A test seeds the backend's registers or the driver's held register image, runs
 * a step and compares image and log. Disabling a port changes the image alone, while enabling one
 * also writes it out.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "StandbyTestSupport.h"
#include "agent/StandbySwitchDriver8600.h"
#include "platform/cell/Cell.h"
#include "support/ModelBuilder.h"
#include "support/ScopedEnv.h"
#include "support/TempHostRoot.h"

namespace {

using StandbyTest::rd;
using StandbyTest::wr;
using TestSupport::ModelBuilder;
using TestSupport::SwitchModel;
using TolvaneAgent::StandbySwitchDriver8600;

// A standby 8600 driver on a recording backend; this supervisor (cell 1) owns port `up`,
// the peer port `nt`. Simulated, so nothing reaches sysfs.
class Standby8600 : public ::testing::Test {
 protected:
  void TearDown() override { driver = nullptr; }

  // Declared first, so simulation is on before the other members are built and stays on until they
  // are gone.
  TestSupport::ScopedEnv const vmid{"SIMULATION_VMID", "1"};

  StandbySwitchDriver8600& make(U8 up = 0, U8 nt = 8) {
    Cell::cellIdIs(1);
    model = ModelBuilder("plx0")
                .upstreamBridge("up", {{up}, {nt}})
                .upstreamPortOwner("upDev", {{up, 1}, {nt, 2}})
                .build();
    model.bridge("up")->hamIs(Fru::Ham::hamIs("up", StandbyTest::presentHam(backend)));
    driver = StandbySwitchDriver8600::StandbySwitchDriver8600Is(model.config, model.status, nullptr,
                                                                nullptr, nullptr);
    // The offsets come before the binding, because binding a present bridge runs the presence
    // handling at once.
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
  Zel::Ptr<StandbySwitchDriver8600> driver;
};

TEST_F(Standby8600, RegisterOffsetsAreTheStandbyTable) {
  auto& d = make();
  TolvaneAgent::RegisterOffset expected;
  expected.plxSlotStatusIs(0x80);
  expected.plxConfigUpstreamPortIs(0x1dc);
  expected.plxPortEnableLowIs(0x230);
  expected.plxPortEnableHighIs(0x234);
  expected.plxAcsCapabilityIs(0x524);
  expected.plxNtLinkBar2TranslationLowerIs(0x11c3c);
  expected.plxNtLinkBar2TranslationUpperIs(0x11c40);
  expected.plxNtLinkLut01Is(0x11db4);
  expected.plxNtLinkCmdStatusIs(0x11004);
  expected.plxNtVirtCmdStatusIs(0x10004);
  EXPECT_EQ(d.regOffset(), expected);
  // The active table's NT link BAR2 setup is no standby concern.
  EXPECT_EQ(d.regOffset().plxNtLinkBar2Setup(), 0u);
  d.setupRegOffsets();
  EXPECT_EQ(d.regOffset(), expected);
}

// The port is the whole byte in bits 8 to 15: 0x0000f200 gives 0xf2, not 2, and 0x12345678 gives
// 0x56.
TEST_F(Standby8600, UpstreamPortFieldIncludesBitsTwelveToFifteen) {
  auto& d = make();
  struct Case {
    U32 reg;
    U8 port;
  } const cases[] = {{0x00000300, 3}, {0x0000f200, 0xf2}, {0xffff00ff, 0}, {0x12345678, 0x56}};
  for (Case const& c : cases) {
    d.upstreamPortRegIs(c.reg);
    EXPECT_EQ(d.doGetUpstreamPort(), c.port) << std::hex << c.reg;
  }
  EXPECT_TRUE(backend->log.empty());
}

TEST_F(Standby8600, ReadUpstreamPortIsOneRead) {
  auto& d = make();
  backend->regs[0x1dc] = 0x08000200;
  d.doReadUpstreamPort();
  EXPECT_EQ(backend->log, (std::vector<StandbyTest::Access>{rd(0x1dc, 0x08000200)}));
  EXPECT_EQ(d.upstreamPortReg(), 0x08000200u);
}

// The result is 0xf3fef2ff, so a field that is too wide or not cleared first shows up as a wrong
// bit.
TEST_F(Standby8600, SetNtPortAndUpstreamPortOnAllOnes) {
  auto& d = make(2, 3);
  d.upstreamPortRegIs(0xffffffff);
  d.doSetNtPortAndUpstreamPort();
  // Bits 8-11 hold 2, bits 24-27 hold 3, bit 16 is clear, every other bit stays set.
  U32 const expected = 0xf0fef0ff | 2u << 8 | 3u << 24;
  EXPECT_EQ(d.upstreamPortReg(), expected);
  EXPECT_EQ(backend->writes(), (std::vector<StandbyTest::Access>{wr(0x1dc, expected)}));
}

// Even ports use word 0 and odd ports word 1, at bit port / 2: port 5 is bit 2 of word 1, port 4
// is bit 2 of word 0. A set bit disables the port.
TEST_F(Standby8600, PortDisableImageAndWrite) {
  auto& d = make();
  d.setPortDisableInRegister(5);
  d.setPortDisableInRegister(4);
  EXPECT_EQ(d.portEnableReg(0), 1u << 2);
  EXPECT_EQ(d.portEnableReg(1), 1u << 2);
  EXPECT_TRUE(backend->log.empty());
  d.doWritePortEnableRegister();
  EXPECT_EQ(backend->writes(), (std::vector<StandbyTest::Access>{wr(0x230, 4), wr(0x234, 4)}));
}

// Disabling 5 and 7 puts 0x4 | 0x8 in word 1, and enabling 5 leaves 0x8. Both words are written,
// even the untouched word 0.
TEST_F(Standby8600, PortEnableClearsAndWritesBothWords) {
  auto& d = make();
  d.setPortDisableInRegister(5);
  d.setPortDisableInRegister(7);
  d.setPortEnableInRegister(5, model.bridge("up")->ham()->hamImpl());
  EXPECT_EQ(d.portEnableReg(1), 1u << 3);
  EXPECT_EQ(backend->writes(), (std::vector<StandbyTest::Access>{wr(0x230, 0), wr(0x234, 8)}));
}

// With no access object a read leaves all ones in the image, and a write is dropped without an
// error.
TEST_F(Standby8600, WithoutAccessObjectTheChipReadsAsNotAnswering) {
  auto& d = make();
  d.hamImplDel();
  d.doReadUpstreamPort();
  EXPECT_EQ(d.upstreamPortReg(), 0xffffffffu);
  d.doWriteUpstreamPort();
  EXPECT_TRUE(backend->log.empty());
}

}  // namespace
