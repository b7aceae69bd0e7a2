#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/family/FamilyFixture8600.h"
#include "driver/family/SwitchDriver8600.h"
#include "platform/zel/Type.h"
#include "support/RangeError.h"

namespace {

using TestSupport::tracesOf;

using TestSupport::kIndexText;
using TestSupport::rangeErrorOf;

using TestSupport::Harness8600;
using TestSupport::ModelBuilder;
using TestSupport::RecordingBackend;
using TestSupport::ScopedHostRoot;
using TestSupport::ScopedTraceLevels;
using TestSupport::sharedSwitch;
using TestSupport::singleUpstream;
using TolvaneAgent::RegisterOffset;
using TolvaneAgent::SwitchDriver;
using TolvaneAgent::SwitchDriver8600;

// One bound operation as a test sees it: read or write, the address word, the field.
struct Op {
  bool write;
  U32 word;
  U32 const* data;
  bool operator==(Op const&) const = default;
};

std::ostream& operator<<(std::ostream& os, Op const& op) {
  return os << (op.write ? "write" : "read") << " 0x" << std::hex << op.word << std::dec;
}

std::vector<Op> opsOf(Zel::Ptr<Hardware::OvikRequest> const& r) {
  std::vector<Op> out;
  for (auto const& op : r->ops()) {
    out.push_back({op.opcode == Hardware::OvikOp::opWrite, static_cast<U32>(op.address), op.data});
  }
  return out;
}

constexpr U32 kWrite = 3u << 24;
constexpr U32 kRead = 4u << 24;
constexpr U32 kAllBytes = 0xfu << 10;
U32 word(U32 cmd, U32 offset, U32 port = 0) {
  return cmd | kAllBytes | (offset >> 2) | (port << 15);
}

// ---- Set-up ----------------------------------------------------------------------------------

TEST(SwitchDriver8600Init, FamilyConstantsAndOffsets) {
  ScopedTraceLevels levels;
  Zel::TraceCapture capture;
  Harness8600 h(singleUpstream());
  auto& d = h.make();
  EXPECT_EQ(d.regOffset(), RegisterOffset());
  EXPECT_TRUE(d.notificationActive());
  ASSERT_NE(d.fwkType(), nullptr);
  EXPECT_EQ(d.fwkType()->name(), "TolvaneAgent::SwitchDriver8600");
  EXPECT_EQ(d.enableNtVirtBar(), h.ntVirtBar);

  h.init();
  EXPECT_EQ(d.maxPortCount(), 16u);
  EXPECT_EQ(d.maxPinCount(), 32u);
  EXPECT_EQ(d.regOffset(), RegisterOffset::family8600());
  EXPECT_EQ(d.state(), SwitchDriver::unknown);
  bool found = false;
  for (auto const& r : capture.records()) {
    if (r.function != "doFamilySepcificDriverInit") continue;
    found = true;
    EXPECT_EQ(r.level, 3);
    EXPECT_EQ(r.source, "Tolvane8600");
    EXPECT_EQ(r.text,
              "virtual void TolvaneAgent::SwitchDriver8600::doFamilySepcificDriverInit(const "
              "Ptr&)sw");
  }
  EXPECT_TRUE(found);
}

// ---- SMBus address word ----------------------------------------------------------------------

TEST(SwitchDriver8600Smbus, CompositionKeepsOtherFields) {
  Harness8600 h(singleUpstream());
  auto& d = h.init();
  d.smbusAddrPlxIs(HalTolvaneSwitch::SmbusRegAddrPlx(0xFFFFFFFF));
  d.setupSmbusAddrPlxGeneric();
  EXPECT_EQ(d.smbusAddrPlx().value(), 0x3C00u);
  d.setupSmbusAddrPlxCommand(HalTolvaneSwitch::SmbusRegAddrPlx::cmdRead);
  d.setupSmbusPlxRegAddr(0x3ff);
  d.setupSmbusPlxPortSelector(15);
  EXPECT_EQ(d.smbusAddrPlx().value(), 0x04000000u | 0x3C00u | 0x3ffu | (15u << 15));
  d.setupSmbusPlxStationSelect(15);  // no stations on this family
  d.setupSmbusPlxPortSelector(9);
  d.setupSmbusAddrPlxCommand(HalTolvaneSwitch::SmbusRegAddrPlx::cmdWrite);
  d.setupSmbusPlxRegAddr(0x1dc >> 2);
  EXPECT_EQ(d.smbusAddrPlx().value(), word(kWrite, 0x1dc, 9));
}

TEST(SwitchDriver8600Smbus, RangeErrors) {
  Harness8600 h(singleUpstream());
  auto& d = h.init();
  d.setupSmbusAddrPlxGeneric();
  EXPECT_EQ(rangeErrorOf([&] { d.setupSmbusPlxPortSelector(16); }),
            "U4::value < 0 or > 0x0f not allowed");
  EXPECT_EQ(rangeErrorOf([&] { d.setupSmbusPlxRegAddr(0x400); }),
            "U10::value < 0 or > 0x03ff not allowed");
  EXPECT_EQ(d.smbusAddrPlx().value(), 0x3C00u);  // a refused field leaves the word
}

// ---- Binding -----------------------------------------------------------------------------------

TEST(SwitchDriver8600Binding, FamilyOperations) {
  Harness8600 h(singleUpstream());
  auto& d = h.start();
  EXPECT_EQ(d.state(), SwitchDriver::inReset);
  auto const& o = d.regOffset();
  // The port-enable words are the image's own: what the image holds is what is written.
  ASSERT_EQ(d.enablePort()->opCount(), 2u);
  EXPECT_EQ(d.enablePort()->op(0).opcode, Hardware::OvikOp::opWrite);
  EXPECT_EQ(d.enablePort()->op(0).address, word(kWrite, o.plxPortEnableLow()));
  EXPECT_EQ(d.enablePort()->op(1).opcode, Hardware::OvikOp::opWrite);
  EXPECT_EQ(d.enablePort()->op(1).address, word(kWrite, o.plxPortEnableHigh()));
  d.portEnableRegIs(0, 0x11);
  d.portEnableRegIs(1, 0x22);
  EXPECT_EQ(*d.enablePort()->op(0).data, 0x11u);
  EXPECT_EQ(*d.enablePort()->op(1).data, 0x22u);
  EXPECT_EQ(opsOf(d.gpioInRequest()),
            (std::vector<Op>{{false, word(kRead, o.plxGpioInputLow()), d.inputGpioRegField(0)},
                             {false, word(kRead, o.plxGpioInputHigh()), d.inputGpioRegField(1)}}));
  EXPECT_EQ(
      opsOf(d.gpioOutRequest()),
      (std::vector<Op>{{true, word(kWrite, o.plxGpioOutputLow()), d.outputGpioRegField(0)},
                       {true, word(kWrite, o.plxGpioOutputHigh()), d.outputGpioRegField(1)}}));
  ASSERT_EQ(d.signalDetectLevel()->opCount(), 1u);
  EXPECT_EQ(d.signalDetectLevel()->op(0).address, word(kWrite, o.plxSignalDetectLevel()));
  EXPECT_EQ(d.signalDetectLevelReg(0), 0u);
  EXPECT_EQ(d.enableNtVirtBar()->opCount(), 0u);
  EXPECT_FALSE(d.ntVirtBarSetupRequired());
  // The per-port operations still select their own port after the family's.
  // (Bridges in name order: "slot" with port 2, then "up" with port 0.)
  ASSERT_EQ(d.badDLLPCountOvik()->opCount(), 2u);
  EXPECT_EQ(d.badDLLPCountOvik()->op(0).address, word(kRead, o.plxBadDllpCount(), 2));
  EXPECT_EQ(d.badDLLPCountOvik()->op(1).address, word(kRead, o.plxBadDllpCount(), 0));
}

TEST(SwitchDriver8600Binding, NtVirtualBarOperationsWhenRequiredAndNtPortKnown) {
  ScopedHostRoot root;
  root.markerIs();
  root.memSizeIs("0x100000\n");
  Harness8600 h(sharedSwitch(0, 5, 3));
  auto& d = h.start();
  EXPECT_TRUE(d.ntVirtBarSetupRequired());
  auto const& o = d.regOffset();
  EXPECT_EQ(opsOf(d.enableNtVirtBar()),
            (std::vector<Op>{
                {true, word(kWrite, o.plxNtBar2Setup(), 5), &d.ntVirtBar2SetupReg()},
                {true, word(kWrite, o.plxNtBar3Setup(), 5), &d.ntVirtBar3SetupReg()},
                {true, word(kWrite, o.plxNtVirtBar2SetupShadow(), 0), &d.ntVirtBar2SetupReg()},
                {true, word(kWrite, o.plxNtVirtBar3SetupShadow(), 0), &d.ntVirtBar3SetupReg()}}));
}

TEST(SwitchDriver8600Binding, NoNtVirtualBarOperationsWithoutNtPort) {
  ScopedHostRoot root;
  root.markerIs();
  root.memSizeIs("0x100000\n");
  // Two upstream ports but no ownership record yet: the NT port is not known.
  Harness8600 h(ModelBuilder("sw").switchLocation(3).upstreamBridge("up", {{0}, {8}}).build());
  auto& d = h.start();
  EXPECT_TRUE(d.ntVirtBarSetupRequired());
  EXPECT_EQ(d.enableNtVirtBar()->opCount(), 0u);
}

// ---- Port enable
// ---------------------------------------------------------------------------------

TEST(SwitchDriver8600PortEnable, DisableBitPerPort) {
  struct Case {
    U32 port;
    U32 word;
    U32 bit;
  };
  // Even ports in word 0, odd ports in word 1, bit port >> 1 taken modulo 32.
  for (Case c : {Case{0, 0, 0}, Case{1, 1, 0}, Case{4, 0, 2}, Case{5, 1, 2}, Case{14, 0, 7},
                 Case{15, 1, 7}, Case{64, 0, 0}, Case{67, 1, 1}}) {
    SCOPED_TRACE(c.port);
    Harness8600 h(singleUpstream());
    auto& d = h.init();
    d.setPortDisableInRegister(c.port);
    EXPECT_EQ(d.portEnableReg(c.word), 1u << c.bit);
    EXPECT_EQ(d.portEnableReg(1 - c.word), 0u);
    EXPECT_EQ(d.portEnableReg(2), 0u);
    EXPECT_EQ(d.portEnableReg(3), 0u);
  }
}

TEST(SwitchDriver8600PortEnable, EnableClearsBitAndWritesBothWordsLowFirst) {
  Harness8600 h(singleUpstream());
  auto& d = h.init();
  for (U32 p : {4u, 5u, 9u}) d.setPortDisableInRegister(p);
  auto backend = Zel::makePtr<RecordingBackend>();
  d.setPortEnableInRegister(5, TestSupport::recordingHamImpl(backend));
  EXPECT_EQ(d.portEnableReg(0), 0x4u);
  EXPECT_EQ(d.portEnableReg(1), 0x10u);
  EXPECT_EQ(backend->writes, (std::vector<std::pair<U32, U32>>{{0x230, 0x4}, {0x234, 0x10}}));
  // Without an access object the image still changes; nothing is written.
  d.setPortEnableInRegister(4, nullptr);
  EXPECT_EQ(d.portEnableReg(0), 0u);
}

TEST(SwitchDriver8600PortEnable, DirectWriteThroughUpstreamBridge) {
  Harness8600 h(singleUpstream());
  auto& d = h.init();
  auto backend = Zel::makePtr<RecordingBackend>();
  h.model.bridge("up")->hamIs(Fru::Ham::hamIs("up", TestSupport::recordingHamImpl(backend)));
  d.setPortDisableInRegister(2);
  d.setPortDisableInRegister(3);
  d.doWritePortEnableRegister();
  EXPECT_EQ(backend->writes, (std::vector<std::pair<U32, U32>>{{0x230, 0x2}, {0x234, 0x2}}));
  // No access object on the upstream bridge: skipped, nothing dereferenced.
  h.model.bridge("up")->hamIs(nullptr);
  d.doWritePortEnableRegister();
  EXPECT_EQ(backend->writes.size(), 2u);
}

TEST(SwitchDriver8600PortEnable, DirectWriteReachesSimulatedChip) {
  Harness8600 h(singleUpstream());
  auto& d = h.init();
  d.setPortDisableInRegister(2);
  d.setPortDisableInRegister(7);
  d.doWritePortEnableRegister();
  EXPECT_EQ(h.chip->reg(0x230), 0x2u);
  EXPECT_EQ(h.chip->reg(0x234), 0x8u);
  EXPECT_FALSE(h.chip->portEnabled(2));
  d.setPortEnableInRegister(2, h.ham);
  EXPECT_EQ(h.chip->reg(0x230), 0u);
  EXPECT_TRUE(h.chip->portEnabled(2));
}

// ---- GPIO
// ------------------------------------------------------------------------------------------

TEST(SwitchDriver8600Gpio, PinPacking) {
  struct Case {
    U8 pin;
    U32 entry;
    U32 position;
  };
  for (Case c : {Case{0, 0, 0}, Case{15, 0, 15}, Case{16, 1, 0}, Case{20, 1, 4}, Case{31, 1, 15},
                 Case{40, 2, 8}}) {
    SCOPED_TRACE(unsigned{c.pin});
    Harness8600 h(singleUpstream());
    auto& d = h.init();
    d.setGpioOutputRegister(c.pin, 1);
    EXPECT_EQ(d.outputGpioReg(c.entry), 1u << c.position);
    EXPECT_TRUE(d.getGpioOutputRegister(c.pin));
    d.resetGpioOutputRegister(c.pin, 1);
    EXPECT_EQ(d.outputGpioReg(c.entry), 0u);
    EXPECT_FALSE(d.getGpioOutputRegister(c.pin));

    d.inputGpioRegIs(c.entry, 1u << c.position);
    EXPECT_TRUE(d.getGpioInputRegister(c.pin));
    d.inputGpioRegIs(c.entry, ~(1u << c.position));
    EXPECT_FALSE(d.getGpioInputRegister(c.pin));

    d.setGpioDirectionInRegister(c.pin, 3);
    EXPECT_EQ(d.directionGpioReg(c.entry), 3u << (2 * c.position));
    EXPECT_EQ(d.getGpioDirectionInRegister(c.pin), 3u);
    d.setGpioDirectionInRegister(c.pin, 1);  // the old code is cleared first
    EXPECT_EQ(d.directionGpioReg(c.entry), 1u << (2 * c.position));
    EXPECT_EQ(d.getGpioDirectionInRegister(c.pin), 1u);
  }
}

TEST(SwitchDriver8600Gpio, DirectionLeavesNeighbours) {
  Harness8600 h(singleUpstream());
  auto& d = h.init();
  d.setGpioDirectionInRegister(17, 2);
  EXPECT_EQ(d.directionGpioReg(1), 0x8u);
  EXPECT_EQ(d.directionGpioReg(0), 0u);
  d.directionGpioRegIs(0, 0xFFFFFFFF);
  d.setGpioDirectionInRegister(5, 0);
  EXPECT_EQ(d.directionGpioReg(0), 0xFFFFF3FFu);
  d.setGpioOutputRegister(3, 1);
  d.setGpioOutputRegister(4, 1);
  d.resetGpioOutputRegister(3, 1);
  EXPECT_EQ(d.outputGpioReg(0), 0x10u);
}

TEST(SwitchDriver8600Gpio, DirectionCodes) {
  Harness8600 h(singleUpstream());
  auto& d = h.init();
  using PinConfig = Hardware::Gpio::PinConfig;
  EXPECT_EQ(d.gpioDirectionToRegVal(PinConfig::input), 0u);
  EXPECT_EQ(d.gpioDirectionToRegVal(PinConfig::output), 2u);
  EXPECT_EQ(d.gpioDirectionToRegVal(PinConfig::unmonitored), 0u);
  EXPECT_EQ(d.gpioDirectionToRegVal(PinConfig::familySpecific), 3u);
  EXPECT_EQ(d.gpioDirectionToRegVal(static_cast<PinConfig::Direction>(7)), 0u);
}

TEST(SwitchDriver8600Gpio, PackingBeforeFamilySetUpChangesNothing) {
  Harness8600 h(singleUpstream());
  auto& d = h.make();  // no doFamilySepcificDriverInit: no pin count yet
  d.setGpioOutputRegister(3, 1);
  d.setGpioDirectionInRegister(3, 2);
  EXPECT_EQ(d.outputGpioReg(0), 0u);
  EXPECT_EQ(d.directionGpioReg(0), 0u);
  EXPECT_FALSE(d.getGpioOutputRegister(3));
  EXPECT_FALSE(d.getGpioInputRegister(3));
  EXPECT_EQ(d.getGpioDirectionInRegister(3), 0u);
}

TEST(SwitchDriver8600Gpio, DirectInputReadKeepsFailedHalf) {
  ScopedTraceLevels levels;
  Zel::TraceCapture capture;
  Harness8600 h(singleUpstream());
  auto& d = h.init();
  auto backend = Zel::makePtr<RecordingBackend>();
  h.model.bridge("up")->hamIs(Fru::Ham::hamIs("up", TestSupport::recordingHamImpl(backend)));
  d.inputGpioRegIs(0, 0x1234);
  d.inputGpioRegIs(1, 0x5678);
  backend->regs[0x63c] = 0xFFFFFFFF;
  backend->regs[0x640] = 0xA5;
  d.doReadInputGpioRegister(d.tickPlan());
  EXPECT_EQ(d.inputGpioReg(0), 0x1234u);
  EXPECT_EQ(d.inputGpioReg(1), 0xA5u);
  auto const lines = tracesOf(capture, "doReadInputGpioRegister");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "doReadInputGpioRegister Failed to read GPIO Input Register 0x63c = 0xffffffff");

  backend->regs[0x63c] = 0x7;
  backend->regs[0x640] = 0xFFFFFFFF;
  d.doReadInputGpioRegister(d.tickPlan());
  EXPECT_EQ(d.inputGpioReg(0), 0x7u);
  EXPECT_EQ(d.inputGpioReg(1), 0xA5u);
}

// The input words are read where the offsets stand now: a new setting reaches the next
// read with nothing else changed.
TEST(SwitchDriver8600Gpio, DirectInputReadFollowsNewOffsets) {
  Harness8600 h(singleUpstream());
  auto& d = h.init();
  auto backend = Zel::makePtr<RecordingBackend>();
  h.model.bridge("up")->hamIs(Fru::Ham::hamIs("up", TestSupport::recordingHamImpl(backend)));
  backend->regs[0x63c] = 0x1;
  backend->regs[0x640] = 0x2;
  backend->regs[0x700] = 0x3;
  backend->regs[0x704] = 0x4;
  d.doReadInputGpioRegister(d.tickPlan());
  EXPECT_EQ(d.inputGpioReg(0), 0x1u);
  EXPECT_EQ(d.inputGpioReg(1), 0x2u);
  RegisterOffset o = d.regOffset();
  o.plxGpioInputLowIs(0x700);
  o.plxGpioInputHighIs(0x704);
  d.regOffsetIs(o);
  d.doReadInputGpioRegister(d.tickPlan());
  EXPECT_EQ(d.inputGpioReg(0), 0x3u);
  EXPECT_EQ(d.inputGpioReg(1), 0x4u);
}

TEST(SwitchDriver8600Gpio, DirectInputReadFromSimulatedChip) {
  Harness8600 h(singleUpstream());
  auto& d = h.init();
  h.chip->gpioInputIs(0, 0x11);
  h.chip->gpioInputIs(1, 0x22);
  d.doReadInputGpioRegister(d.tickPlan());
  EXPECT_EQ(d.inputGpioReg(0), 0x11u);
  EXPECT_EQ(d.inputGpioReg(1), 0x22u);
}

// ---- Upstream-port register
// -----------------------------------------------------------------------

constexpr U32 kNtModeBits = 0x301C0000;

U32 image(U32 ntField, U32 upstreamField, U32 bits = kNtModeBits) {
  return bits | (ntField << 24) | (upstreamField << 8);
}

TEST(SwitchDriver8600UpstreamPort, ConfiguredAndFailedSwitchoverMatrix) {
  struct Case {
    U32 reg;
    bool configured;
    bool failedSwitchover;
  };
  // This supervisor: upstream port 0, NT port 4.
  std::vector<Case> const cases = {
      {image(4, 0), true, false},
      {image(0, 4), false, true},
      {image(4, 0, kNtModeBits & ~0x10000000u), false, false},
      {image(0, 4, kNtModeBits & ~0x10000000u), false, false},
      {image(4, 0, kNtModeBits & ~0x40000u), false, false},
      {image(4, 0, kNtModeBits & ~0x80000u), false, false},
      {image(4, 0, kNtModeBits & ~0x100000u), false, false},
      {image(4, 0, kNtModeBits & ~0x20000000u), false, false},
      {image(4, 0) | 0x8000, true, false},  // other bits do not matter
      {image(4, 1), false, false},
      {image(5, 0), false, false},
      {image(0, 0), false, false},
  };
  ScopedTraceLevels levels;
  Harness8600 h(sharedSwitch(0, 4));
  auto& d = h.init();
  ASSERT_EQ(d.upstreamPortNum(), 0u);
  ASSERT_EQ(d.ntPortNum(), 4u);
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::Message() << "reg 0x" << std::hex << c.reg);
    Zel::TraceCapture capture;
    d.upstreamPortRegIs(c.reg);
    d.upstreamPortRegConfiguredIs(!c.configured);
    d.checkUpstreamPortRegConfigured();
    EXPECT_EQ(d.upstreamPortRegConfigured(), c.configured);
    EXPECT_EQ(d.checkFailedSwitchover(), c.failedSwitchover);
    EXPECT_EQ(tracesOf(capture, "checkUpstreamPortRegConfigured"),
              (std::vector<std::string>{std::string("checkUpstreamPortRegConfigured sw "
                                                    "upstreamPortRegConfigured is ") +
                                        (c.configured ? "1" : "0")}));
    EXPECT_EQ(tracesOf(capture, "checkFailedSwitchover"),
              (std::vector<std::string>{"checkFailedSwitchover sw"}));
  }
}

TEST(SwitchDriver8600UpstreamPort, NoNtPortNeverMatches) {
  // One upstream port (3): the NT port is 255, which the 4-bit field cannot hold.
  Harness8600 h(singleUpstream(3));
  auto& d = h.init();
  for (U32 nt : {0u, 0xFu}) {
    d.upstreamPortRegIs(image(nt, 3));
    d.checkUpstreamPortRegConfigured();
    EXPECT_FALSE(d.upstreamPortRegConfigured());
    EXPECT_FALSE(d.checkFailedSwitchover());
  }
}

TEST(SwitchDriver8600UpstreamPort, DefaultMaskThenUpstreamPortThenSoftwareConfig) {
  Harness8600 h(sharedSwitch(3, 4));
  auto& d = h.start();
  d.upstreamPortRegIs(image(4, 0xF));
  d.setDefaultUpstreamPortMask();
  EXPECT_EQ(d.upstreamPortReg(), 0x34080000u);  // NT field and bits 19, 28, 29 kept
  d.setUpstreamPortInRegister();
  EXPECT_EQ(d.upstreamPortReg(), 0x34080300u);
  U64 const runs = d.enableNtMode()->runCount();
  d.doEnableSoftwareConfig();
  EXPECT_EQ(d.upstreamPortReg(), 0x34088300u);
  EXPECT_EQ(d.enableNtMode()->runCount(), runs + 1);
  EXPECT_EQ(d.enableNtMode()->status(), Zel::Request::running);
}

TEST(SwitchDriver8600UpstreamPort, UnknownUpstreamPortIsNotOred) {
  // Two upstream ports and no ownership record: upstreamPortNum() is 255.
  Harness8600 h(ModelBuilder("sw").upstreamBridge("up", {{0}, {8}}).build());
  auto& d = h.init();
  ASSERT_EQ(d.upstreamPortNum(), 255u);
  d.upstreamPortRegIs(0x30080000);
  d.setUpstreamPortInRegister();
  EXPECT_EQ(d.upstreamPortReg(), 0x30080000u);
}

TEST(SwitchDriver8600UpstreamPort, NtModeBits) {
  Harness8600 h(singleUpstream());
  auto& d = h.init();
  EXPECT_FALSE(d.checkNtModeEnabled());
  d.setNtModeInRegister(4);
  EXPECT_EQ(d.upstreamPortReg(), 0x341C0000u);
  EXPECT_TRUE(d.checkNtModeEnabled());
  // The NT field is ORed in, not replaced.
  d.setNtModeInRegister(1);
  EXPECT_EQ(d.upstreamPortReg(), 0x351C0000u);
  // A port the field cannot hold is refused and changes nothing, not even the mode bits.
  d.setNtModeInRegister(16);
  EXPECT_EQ(d.upstreamPortReg(), 0x351C0000u);
  for (U32 const port : {16u, 17u, 255u}) {
    d.upstreamPortRegIs(0);
    d.setNtModeInRegister(port);
    EXPECT_EQ(d.upstreamPortReg(), 0u) << port;
  }
  d.setNtModeInRegister(15);
  EXPECT_EQ(d.upstreamPortReg(), 0x3F1C0000u);
  d.upstreamPortRegIs(0x40000);
  EXPECT_TRUE(d.checkNtModeEnabled());
  d.upstreamPortRegIs(kNtModeBits & ~0x40000u);
  EXPECT_FALSE(d.checkNtModeEnabled());
}

// ---- Errata
// ------------------------------------------------------------------------------------------

TEST(SwitchDriver8600Errata, Erratum15ValuesByNtPort) {
  struct Case {
    TestSupport::SwitchModel model;
    U32 ntPort;
    U32 low;
  };
  std::vector<Case> cases;
  cases.push_back({sharedSwitch(0, 4), 4, 0x1FF});
  cases.push_back({sharedSwitch(8, 0), 0, 0x2FF});
  cases.push_back({sharedSwitch(0, 8), 8, 0x3FF});
  cases.push_back({singleUpstream(), 255, 0x3FF});
  for (auto& c : cases) {
    SCOPED_TRACE(c.ntPort);
    Harness8600 h(c.model);
    auto& d = h.start();
    ASSERT_EQ(d.ntPortNum(), c.ntPort);
    U64 const runs = d.thisPcieSwitchIsBuggyErratum15()->runCount();
    d.doApplyElectricalIdleErratum();
    EXPECT_EQ(d.workaroundLowValForErratum15(), c.low);
    EXPECT_EQ(d.workaroundHighValForErratum15(), 0xFFu);
    EXPECT_EQ(d.workaroundValueForErratum15Part2(), 0x800u);
    EXPECT_EQ(d.thisPcieSwitchIsBuggyErratum15()->runCount(), runs + 1);
  }
}

TEST(SwitchDriver8600Errata, Erratum12IsStartedAtEveryPass) {
  Harness8600 h(singleUpstream());
  auto& d = h.init();
  d.stateIs(SwitchDriver::initializing);
  EXPECT_EQ(d.thisPcieSwitchIsBuggyErratum12()->status(), Zel::Request::running);
  h.env.runUntilIdle();
  EXPECT_EQ(h.chip->reg(0x23c), 0x149C80u);
}

// Every pass writes the erratum again, before it reads the upstream-port register.
TEST(SwitchDriver8600Errata, Erratum12IsWrittenAtEveryPassBeforeTheUpstreamPortRead) {
  Harness8600 h(singleUpstream());
  h.segment->logEnabledIs(true);
  auto& d = h.start();
  h.env.fastForwardBy(1.0);  // the first pass waits after the erratum-15 write
  d.handleInReset();         // a second pass
  h.env.fastForwardBy(1.0);
  auto const e12 = d.thisPcieSwitchIsBuggyErratum12()->name();
  auto const up = d.upstreamPort()->name();
  std::vector<std::string> order;
  for (auto const& t : h.segment->log()) {
    if (t.request == e12) order.push_back("erratum12");
    if (t.request == up) order.push_back("upstreamPort");
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"erratum12", "upstreamPort", "erratum12", "upstreamPort"}));
  EXPECT_EQ(h.chip->reg(0x23c), 0x149C80u);
}

// ---- Per-lane images
// -------------------------------------------------------------------------------

struct LanePort {
  U8 port;
  U8 lanes;
  U8 setting;
};

// A switch whose upstream bridge carries the given ports, each with one setting for all
// three per-lane fields.
TestSupport::SwitchModel laneModel(std::vector<LanePort> const& ports) {
  std::vector<TestSupport::PortSpec> specs;
  for (LanePort const& p : ports) specs.emplace_back(p.port, p.lanes);
  auto m = ModelBuilder("sw").upstreamBridge("up", specs).build();
  for (LanePort const& p : ports) {
    auto port = m.port("up", p.port);
    port->serDesDriveLevelIs(p.setting);
    port->txDeEmphasisIs(p.setting);
    port->rxEqualizationIs(p.setting);
  }
  return m;
}

TEST(SwitchDriver8600Lanes, DriveLevelAndDeEmphasisImages) {
  struct Case {
    std::vector<LanePort> ports;
    std::vector<U32> entries;  // 0..3
  };
  std::vector<Case> const cases = {
      {{}, {0x80808080, 0x80808080, 0x80808080, 0x80808080}},
      {{{0, 4, 0x0B}}, {0x8B8B8B8B, 0x80808080, 0x80808080, 0x80808080}},
      {{{1, 4, 0x15}}, {0x80808080, 0x80808080, 0x95959595, 0x80808080}},
      {{{2, 1, 3}}, {0x80808080, 0x80808083, 0x80808080, 0x80808080}},
      {{{3, 2, 0x7}, {4, 1, 0x1}}, {0x80808180, 0x80808080, 0x80808080, 0x80808787}},
      {{{15, 1, 0x40}}, {0x80808080, 0x80808080, 0x80808080, 0xC0808080}},
  };
  for (Case const& c : cases) {
    Harness8600 h(laneModel(c.ports));
    auto& d = h.start();
    U64 const serdesRuns = d.serDesDriveLevel()->runCount();
    U64 const deEmphasisRuns = d.txDeEmphasis()->runCount();
    d.doSetSerdesDriveLevel();
    d.doSetTxDeEmphaisis();
    for (U32 e = 0; e < 4; ++e) {
      SCOPED_TRACE(testing::Message() << "case " << (&c - cases.data()) << " entry " << e);
      EXPECT_EQ(d.serDesDriveLevelReg(e), c.entries[e]);
      EXPECT_EQ(d.txDeEmphasisReg(e), c.entries[e]);
    }
    EXPECT_EQ(d.serDesDriveLevel()->runCount(), serdesRuns + 1);
    EXPECT_EQ(d.txDeEmphasis()->runCount(), deEmphasisRuns + 1);
  }
}

// The lanes of every bridge's ports count, not only the upstream bridge's.
TEST(SwitchDriver8600Lanes, PortsOfOtherBridgesFillTheirLanes) {
  auto m =
      ModelBuilder("sw").upstreamBridge("up", {{15, 1}}).bridge("slot", {{3, 2}, {4, 1}}).build();
  for (auto const& [p, setting] : std::vector<std::pair<U8, U8>>{{3, 0x7}, {4, 0x1}}) {
    m.port("slot", p)->serDesDriveLevelIs(setting);
    m.port("slot", p)->txDeEmphasisIs(setting);
  }
  m.port("up", 15)->serDesDriveLevelIs(0x40);
  m.port("up", 15)->txDeEmphasisIs(0x40);
  Harness8600 h(m);
  auto& d = h.start();
  d.doSetSerdesDriveLevel();
  d.doSetTxDeEmphaisis();
  std::vector<U32> const entries = {0x80808180, 0x80808080, 0x80808080, 0xC0808787};
  for (U32 e = 0; e < 4; ++e) {
    SCOPED_TRACE(e);
    EXPECT_EQ(d.serDesDriveLevelReg(e), entries[e]);
    EXPECT_EQ(d.txDeEmphasisReg(e), entries[e]);
  }
}

TEST(SwitchDriver8600Lanes, EqualizationImages) {
  struct Case {
    std::vector<LanePort> ports;
    U32 entry0;
    U32 entry1;
  };
  std::vector<Case> const cases = {
      {{}, 0, 0},
      {{{1, 2, 5}}, 0, 0x55},
      {{{0, 4, 0xA}, {3, 1, 7}}, 0xAAAA, 0x70000},
      {{{14, 1, 0x3}, {15, 1, 0x9}}, 0x30000000, 0x90000000},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(&c - cases.data());
    Harness8600 h(laneModel(c.ports));
    auto& d = h.start();
    U64 const runs = d.rxEqualization()->runCount();
    d.doSetRxEqualization();
    EXPECT_EQ(d.rxEqualizationReg(0), c.entry0);
    EXPECT_EQ(d.rxEqualizationReg(1), c.entry1);
    EXPECT_EQ(d.rxEqualization()->runCount(), runs + 1);
  }
}

TEST(SwitchDriver8600Lanes, RebuiltEachTimeAndUnwrittenEntriesKept) {
  Harness8600 h(laneModel({{0, 4, 0x0B}}));
  auto& d = h.start();
  d.serDesDriveLevelRegIs(0, 0xFFFFFFFF);
  d.serDesDriveLevelRegIs(4, 0x1234);
  d.rxEqualizationRegIs(2, 0x5678);
  d.doSetSerdesDriveLevel();
  d.doSetRxEqualization();
  EXPECT_EQ(d.serDesDriveLevelReg(0), 0x8B8B8B8Bu);
  EXPECT_EQ(d.serDesDriveLevelReg(4), 0x1234u);
  EXPECT_EQ(d.rxEqualizationReg(2), 0x5678u);
  // Every bridge counts, enabled or not.
  h.model.bridge("up")->enabledIs(false);
  h.model.port("up", 0)->serDesDriveLevelIs(0x01);
  d.doSetSerdesDriveLevel();
  EXPECT_EQ(d.serDesDriveLevelReg(0), 0x81818181u);
}

TEST(SwitchDriver8600Lanes, LanesPastTheImageRaiseRangeError) {
  // Port 15 starts at lane 15: 73 lanes end in entry 21, 74 reach entry 22.
  {
    Harness8600 h(laneModel({{15, 73, 1}}));
    auto& d = h.start();
    EXPECT_EQ(rangeErrorOf([&] { d.doSetSerdesDriveLevel(); }), "");
    EXPECT_EQ(d.serDesDriveLevelReg(21), 1u << 24 | 1u << 16 | 1u << 8 | 1u);
  }
  {
    Harness8600 h(laneModel({{15, 74, 1}}));
    auto& d = h.start();
    U64 const runs = d.serDesDriveLevel()->runCount();
    EXPECT_EQ(rangeErrorOf([&] { d.doSetSerdesDriveLevel(); }), kIndexText);
    EXPECT_EQ(rangeErrorOf([&] { d.doSetTxDeEmphaisis(); }), kIndexText);
    EXPECT_EQ(d.serDesDriveLevel()->runCount(), runs);  // nothing written
    // Equalization packs eight lanes per entry: 74 lanes still fit.
    EXPECT_EQ(rangeErrorOf([&] { d.doSetRxEqualization(); }), "");
  }
}

TEST(SwitchDriver8600Lanes, PortToLaneMap) {
  Harness8600 h(singleUpstream());
  auto& d = h.init();
  U8 const lanes[16] = {0, 8, 4, 12, 1, 9, 2, 10, 3, 11, 5, 13, 6, 14, 7, 15};
  for (U8 p = 0; p < 16; ++p) EXPECT_EQ(d.plxPort2Lane(p), lanes[p]) << unsigned{p};
  EXPECT_EQ(d.plxPort2Lane(16), SwitchDriver8600::noLane);
  EXPECT_EQ(d.plxPort2Lane(255), SwitchDriver8600::noLane);
}

// ---- Receiver detect
// --------------------------------------------------------------------------------

TEST(SwitchDriver8600Supervision, ReceiverDetectBits) {
  struct Case {
    U32 port;
    U32 offset;
    U32 bit;
  };
  Harness8600 h(singleUpstream());
  auto& d = h.init();
  auto backend = Zel::makePtr<RecordingBackend>();
  auto bridge = h.model.bridge("up");
  bridge->hamIs(Fru::Ham::hamIs("up", TestSupport::recordingHamImpl(backend)));
  for (Case c : {Case{3, 0x204, 28}, Case{2, 0x200, 28}, Case{1, 0x204, 24}, Case{0, 0x200, 24},
                 Case{15, 0x204, 31}, Case{14, 0x200, 31}}) {
    SCOPED_TRACE(c.port);
    U32 const other = c.offset == 0x200 ? 0x204 : 0x200;
    backend->regs[c.offset] = 1u << c.bit;
    backend->regs[other] = 0;
    EXPECT_TRUE(d.doCheckReceiverDetectedOnPort(c.port, bridge.ptr()));
    backend->regs[c.offset] = ~(1u << c.bit);
    backend->regs[other] = 0xFFFFFFFF;
    EXPECT_FALSE(d.doCheckReceiverDetectedOnPort(c.port, bridge.ptr()));
  }
  EXPECT_FALSE(d.doCheckReceiverDetectedOnPort(3, nullptr));
  EXPECT_FALSE(d.doCheckReceiverDetectedOnPort(16, bridge.ptr()));
  bridge->hamIs(nullptr);
  EXPECT_FALSE(d.doCheckReceiverDetectedOnPort(3, bridge.ptr()));
}

// ---- Stuck ports, egress control, link speed
// ----------------------------------------------------------

TEST(SwitchDriver8600Supervision, UnstuckDownstreamPort) {
  struct Case {
    U32 slotStatus;
    U32 linkStatus;
    bool ntPortStuck;
    SwitchDriver::StuckDownstreamPortState state;
    U32 maskAfter;  // starting from 0x1 (port 0 stuck before)
  };
  constexpr U32 port = 6;
  constexpr U32 bit = 1u << port;
  std::vector<Case> const cases = {
      {0x400000, 0, false, SwitchDriver::polling, 0x1 | bit},
      {0x400000, 0, false, SwitchDriver::verifyingBadPort, 0x1},
      {0x400000, 0, false, SwitchDriver::resettingBadPort, 0x1},
      {0x400000, 0x20000000, false, SwitchDriver::polling, 0x1},
      {0, 0, false, SwitchDriver::polling, 0x1},
      {0, 0x20000000, true, SwitchDriver::polling, 0x1 | bit},
      {0, 0x20000000, true, SwitchDriver::verifyingBadPort, 0x1},
  };
  Harness8600 h(singleUpstream());
  auto& d = h.init();
  for (Case const& c : cases) {
    SCOPED_TRACE(&c - cases.data());
    d.stuckDownstreamPortMaskIs(0x1);
    d.stuckDownstreamPortStateIs(c.state);
    d.portSlotStatusRegIs(port, c.slotStatus);
    d.portLinkStatusRegIs(port, c.linkStatus);
    d.unstuckDownstreamPort(port, c.ntPortStuck);
    EXPECT_EQ(d.stuckDownstreamPortMask(), c.maskAfter);
  }
  // A port that is not stuck is cleared in any state.
  for (auto state :
       {SwitchDriver::polling, SwitchDriver::verifyingBadPort, SwitchDriver::resettingBadPort}) {
    d.stuckDownstreamPortMaskIs(0x1 | bit);
    d.stuckDownstreamPortStateIs(state);
    d.portSlotStatusRegIs(port, 0x400000);
    d.portLinkStatusRegIs(port, 0x20000000);
    d.unstuckDownstreamPort(port, false);
    EXPECT_EQ(d.stuckDownstreamPortMask(), 0x1u);
  }
  EXPECT_EQ(rangeErrorOf([&] { d.unstuckDownstreamPort(22, true); }), kIndexText);
  d.stuckDownstreamPortStateIs(SwitchDriver::polling);
  d.unstuckDownstreamPort(21, true);
  EXPECT_EQ(d.stuckDownstreamPortMask() & (1u << 21), 1u << 21);
}

TEST(SwitchDriver8600Supervision, EgressControlAndLinkSpeedImages) {
  Harness8600 h(singleUpstream());
  auto& d = h.init();
  d.setEgressControlAndStatusRegister(3);
  EXPECT_EQ(d.egressControlAndStatusReg(3), 0x0C00u);
  d.egressControlAndStatusReadRegIs(5, 0x10401);
  d.setEgressControlAndStatusRegister(5);
  EXPECT_EQ(d.egressControlAndStatusReg(5), 0x10C01u);
  EXPECT_EQ(rangeErrorOf([&] { d.setEgressControlAndStatusRegister(22); }), kIndexText);

  d.speedReadRegIs(2, 0xABCF);
  d.setLinkSpeedInRegister(2, 1);
  EXPECT_EQ(d.speedReg(2), 0xABC1u);
  d.speedReadRegIs(21, 0x3);
  d.setLinkSpeedInRegister(21, 2);
  EXPECT_EQ(d.speedReg(21), 0x2u);
  EXPECT_EQ(rangeErrorOf([&] { d.setLinkSpeedInRegister(22, 1); }), kIndexText);
}

// ---- NT virtual BAR decision
// ------------------------------------------------------------------------

constexpr U32 kUntouched = 0x1234;

struct BarCase {
  char const* content;
  bool required;
  U32 bar2;
  U32 bar3;
};

class SwitchDriver8600NtVirtBar : public testing::TestWithParam<BarCase> {};

TEST_P(SwitchDriver8600NtVirtBar, MemorySizeFile) {
  BarCase const& c = GetParam();
  ScopedHostRoot root;
  root.markerIs();
  root.memSizeIs(c.content);
  Harness8600 h(sharedSwitch(0, 4, 3));
  auto& d = h.init();
  d.ntVirtBar2SetupRegIs(kUntouched);
  d.ntVirtBar3SetupRegIs(kUntouched);
  d.checkNtVirtBarSetupRequired();
  EXPECT_EQ(d.ntVirtBarSetupRequired(), c.required);
  EXPECT_EQ(d.ntVirtBar2SetupReg(), c.required ? c.bar2 : kUntouched);
  EXPECT_EQ(d.ntVirtBar3SetupReg(), c.required ? c.bar3 : kUntouched);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, SwitchDriver8600NtVirtBar,
    testing::Values(BarCase{"0x100000\n", true, 0xFFF0000C, 0xFFFFFFFF},  // 2^20, hex
                    BarCase{"1048576", true, 0xFFF0000C, 0xFFFFFFFF},     // decimal
                    BarCase{"04000000\n", true, 0xFFF0000C, 0xFFFFFFFF},  // octal
                    BarCase{"  \t0X100001 MiB\nrest", true, 0xFFE0000C, 0xFFFFFFFF},
                    BarCase{"0x80000", false, 0, 0},                      // 2^19
                    BarCase{"524289", true, 0xFFF0000C, 0xFFFFFFFF},      // 2^19 + 1
                    BarCase{"1073741824", true, 0xC000000C, 0xFFFFFFFF},  // 2^30
                    BarCase{"0x80000000", true, 0x8000000C, 0xFFFFFFFF},  // 2^31
                    BarCase{"0x80000001", true, 0x0000000C, 0xFFFFFFFF},  // above 2^31
                    BarCase{"4294967295", true, 0x0000000C, 0xFFFFFFFF},  // 2^32 - 1
                    BarCase{"0", false, 0, 0}, BarCase{"", false, 0, 0},  // blank
                    BarCase{"\n0x100000\n", false, 0, 0},                 // first line blank
                    BarCase{"garbage", false, 0, 0}, BarCase{"-1", false, 0, 0},
                    BarCase{" -1048576", false, 0, 0},
                    BarCase{"0x100000000", false, 0, 0},               // 33 bits
                    BarCase{"0x100100000", false, 0, 0},  // 33 bits, low word 2^20
                    BarCase{"0x4000100000", false, 0, 0},              // 39 bits
                    BarCase{"99999999999999999999999", false, 0, 0}),  // overflows
    [](testing::TestParamInfo<BarCase> const& info) {
      return "case" + std::to_string(info.index);
    });

TEST(SwitchDriver8600NtVirtBarConditions, EveryTestMustPass) {
  enum Missing { none, supervisor, location, family, marker, memSize };
  for (Missing m : {none, supervisor, location, family, marker, memSize}) {
    SCOPED_TRACE(m);
    ScopedHostRoot root;
    if (m != marker) root.markerIs();
    if (m != memSize) root.memSizeIs("0x40000000");
    auto model = sharedSwitch(0, 4, m == location ? 2 : 3);
    model.config->supervisorSwitchIs(m == supervisor);
    if (m == family) model.config->switchFamilyIs(Hardware::PcieSwitch::plx8700);
    Harness8600 h(model);
    auto& d = h.init();
    d.ntVirtBar2SetupRegIs(kUntouched);
    d.ntVirtBar3SetupRegIs(kUntouched);
    d.checkNtVirtBarSetupRequired();
    EXPECT_EQ(d.ntVirtBarSetupRequired(), m == none);
    EXPECT_EQ(d.ntVirtBar2SetupReg(), m == none ? 0xC000000Cu : kUntouched);
    EXPECT_EQ(d.ntVirtBar3SetupReg(), m == none ? 0xFFFFFFFFu : kUntouched);
  }
}

TEST(SwitchDriver8600NtVirtBarConditions, Traces) {
  ScopedTraceLevels levels;
  ScopedHostRoot root;
  root.markerIs();
  root.memSizeIs("1048576\n");
  Zel::TraceCapture capture;
  Harness8600 h(sharedSwitch(0, 4, 3));
  h.init().checkNtVirtBarSetupRequired();
  std::string const sig = "void TolvaneAgent::SwitchDriver8600::checkNtVirtBarSetupRequired()";
  EXPECT_EQ(tracesOf(capture, "checkNtVirtBarSetupRequired"),
            (std::vector<std::string>{sig + " sw 1048576", sig + " v = 20",
                                      sig + " val = fffffffffff0000c", sig + " valL = fff0000c",
                                      sig + " valU = ffffffff"}));
  for (auto const& r : capture.records()) {
    if (r.function == "checkNtVirtBarSetupRequired") {
      EXPECT_EQ(r.level, 5);
      EXPECT_EQ(r.source, "Tolvane8600");
    }
  }
}

TEST(SwitchDriver8600NtVirtBarConditions, DecidedOnceAtBinding) {
  ScopedHostRoot root;
  root.markerIs();
  root.memSizeIs("0x100000");
  Harness8600 h(sharedSwitch(0, 4, 3));
  auto& d = h.start();
  EXPECT_TRUE(d.ntVirtBarSetupRequired());
  EXPECT_EQ(d.ntVirtBar2SetupReg(), 0xFFF0000Cu);
  // Later changes of the files do not reach a running driver.
  root.memSizeIs("0x80000");
  h.env.fastForwardBy(1);
  EXPECT_TRUE(d.ntVirtBarSetupRequired());
}

// ---- End to end
// ----------------------------------------------------------------------------------------

TEST(SwitchDriver8600EndToEnd, ReachesRunning) {
  Harness8600 h(singleUpstream());
  h.model.port("up", 0)->serDesDriveLevelIs(0x0B);
  auto& d = h.start();
  EXPECT_EQ(d.inResetState(), SwitchDriver::readUpstreamPort);
  ASSERT_TRUE(h.runUntilRunning());
  EXPECT_TRUE(h.model.status->inService());
  // The family's images reached the chip.
  EXPECT_EQ(h.chip->reg(0xb98), 0x8B8B8B8Bu);
  EXPECT_EQ(h.chip->reg(0xba4), 0x80808080u);
  EXPECT_EQ(h.chip->reg(0x200), 0x3FFu);
  EXPECT_EQ(h.chip->reg(0x204), 0xFFu);
  EXPECT_EQ(h.chip->reg(0x228), 0x800u);
  EXPECT_EQ(h.chip->reg(0x22c), 0x800u);
  EXPECT_EQ(h.chip->reg(0x23c), 0x149C80u);
  EXPECT_EQ(h.chip->reg(0x1dc) & 0x8000u, 0x8000u);
}

// The port-enable words each step writes (NT port 8, this supervisor on port 0, both in the
// low word): the upstream and NT ports down before the hot-plug write, then only the NT port
// down until its link is verified, which enables it directly.
TEST(SwitchDriver8600EndToEnd, PortEnableWordsOfEachStep) {
  auto m = sharedSwitch(0, 8);
  m.bridge("slot")->hotplugCapableIs(true);  // the pass rewrites the slot's hot-plug bits
  Harness8600 h(m);
  h.start();
  ASSERT_TRUE(h.runUntilRunning());
  RegisterOffset const o = RegisterOffset::family8600();
  std::vector<std::string> const writes =
      h.labelledWrites({{o.plxPortEnableLow(), "low"},
                        {o.plxPortEnableHigh(), "high"},
                        {2 * 0x1000 + o.plxSlotCapability(), "slot"}});
  EXPECT_EQ(writes, (std::vector<std::string>{"low=0x11", "high=0x0", "slot=0x60", "low=0x10",
                                              "high=0x0"}));
  EXPECT_TRUE(h.chip->portEnabled(8));
}

TEST(SwitchDriver8600EndToEnd, NtPortWaitsTheEnumerationDelay) {
  Harness8600 h(sharedSwitch(0, 4));
  auto& d = h.start();
  ASSERT_EQ(d.ntPortNum(), 4u);
  // Run until the erratum-15 write has completed and armed the delay.
  while (!d.enumerationDelay()->armed()) ASSERT_TRUE(h.env.advanceToNextExpiry());
  EXPECT_EQ(d.inResetState(), SwitchDriver::applyingElectricalIdleErratum);
  EXPECT_EQ(d.thisPcieSwitchIsBuggyErratum15()->status(), Zel::Request::success);
  EXPECT_EQ(h.chip->reg(0x200), 0x1FFu);  // the NT port's lanes keep electrical idle
  auto const& log = h.segment->log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().word, word(kWrite, 0x22c));
  std::size_t const seen = log.size();
  double const armedAt = h.env.now();

  h.env.fastForwardBy(4.99);
  EXPECT_EQ(d.inResetState(), SwitchDriver::applyingElectricalIdleErratum);
  EXPECT_EQ(h.segment->log().size(), seen);  // nothing on the bus while the chip settles
  h.env.fastForwardBy(0.02);
  EXPECT_NE(d.inResetState(), SwitchDriver::applyingElectricalIdleErratum);
  // The next transaction is the hot-plug and speed read, 5 s after the erratum write.
  ASSERT_GT(h.segment->log().size(), seen);
  auto const& next = h.segment->log()[seen];
  EXPECT_EQ(next.request, d.hotplugAndSpeedReadOvik()->name());
  EXPECT_NEAR(next.time - armedAt, 5.0, 1e-9);
  ASSERT_TRUE(h.runUntilRunning());
}

TEST(SwitchDriver8600EndToEnd, NtVirtualBarsWrittenToNtPortAndShadows) {
  ScopedHostRoot root;
  root.markerIs();
  root.memSizeIs("0x40000000\n");
  Harness8600 h(sharedSwitch(0, 4, 3));
  auto& d = h.start();
  ASSERT_TRUE(h.runUntilRunning());
  EXPECT_TRUE(d.ntVirtBarSetupRequired());
  EXPECT_EQ(d.enableNtVirtBar()->runCount(), 1u);
  EXPECT_EQ(h.chip->reg(4 * 0x1000 + 0xd4), 0xC000000Cu);
  EXPECT_EQ(h.chip->reg(4 * 0x1000 + 0xd8), 0xFFFFFFFFu);
  EXPECT_EQ(h.chip->reg(0xd84), 0xC000000Cu);
  EXPECT_EQ(h.chip->reg(0xd88), 0xFFFFFFFFu);
}

TEST(SwitchDriver8600EndToEnd, ReleasedDriverLeavesNoWork) {
  Harness8600 h(sharedSwitch(0, 4));
  h.start();
  h.env.fastForwardBy(1.0);
  ASSERT_GT(h.env.pendingCount(), 0u);
  auto const ntVirtBar = h.ntVirtBar;
  h.driver = nullptr;
  // No request or timer of the released driver may reach it, nor the bus after it.
  EXPECT_EQ(ntVirtBar->state(), Zel::Request::stopped);
  U64 const transactions = h.segment->transactionCount();
  h.env.fastForwardBy(30.0);
  EXPECT_EQ(h.env.pendingCount(), 0u);
  EXPECT_EQ(h.segment->transactionCount(), transactions);
}

}  // namespace
