/*
 * Starts a driver on a model switch inside a harness and compares the bus operations held by its
 * requests with hand-built lists. opsOf flattens a request into Op values and word() composes the
 * expected address word; the lists are compared in order, so a swapped operation fails just like a
 * wrong one. The refusal tests share a parameterised fixture: a case supplies a model that the
 * driver must decline to bind, the text it must trace, and corrections that let it recover.
 * Requests are inspected after start(), because binding is attempted there.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "platform/zel/Log.h"
#include "support/DriverHarness.h"
#include "support/TestSwitchDriver.h"

namespace {

using TestSupport::DriverHarness;
using TestSupport::ModelBuilder;
using TestSupport::TestSwitchDriver;
using TolvaneAgent::SwitchDriver;

// One bound operation as a test sees it: read or write, the address word, the field.
struct Op {
  bool write;
  U32 word;
  // Compared as a pointer, not by content: a match shows that the operation is tied to that very
  // field of the driver, even while two fields hold equal values.
  U32 const* data;
  bool operator==(Op const&) const = default;
};

std::vector<Op> opsOf(Zel::Ptr<Hardware::OvikRequest> const& r) {
  std::vector<Op> out;
  for (auto const& op : r->ops()) {
    // An opcode other than opWrite is recorded as a read; the bool carries no more than that
    // distinction.
    out.push_back({op.opcode == Hardware::OvikOp::opWrite, static_cast<U32>(op.address), op.data});
  }
  return out;
}

// GoogleTest finds this by argument-dependent lookup and prints mismatched lists with it. The
// field pointer is not printed, so two operations that look alike in a failure differ in their
// data.
std::ostream& operator<<(std::ostream& os, Op const& op) {
  return os << (op.write ? "write" : "read") << " 0x" << std::hex << op.word;
}

constexpr U32 kWrite = 3u << 24;
constexpr U32 kRead = 4u << 24;
constexpr U32 kAllBytes = 0xfu << 10;
// The offset goes in as a count of 32-bit words and the port starts at bit 15. A write to offset
// 0x3c of port 0 gives 0x03000000 | 0x3c00 | 0xf = 0x03003c0f; a read of offset 0x1ec of port 1
// gives 0x04000000 | 0x8000 | 0x3c00 | 0x7b = 0x0400bc7b.
U32 word(U32 cmd, U32 offset, U32 port) { return cmd | kAllBytes | (offset >> 2) | (port << 15); }

// An upstream bridge of port 0 and two other bridges of ports 1 and 2, in that order.
TestSupport::SwitchModel threeBridges(bool supervisor) {
  return ModelBuilder("sw")
      .supervisorSwitch(supervisor)
      .upstreamBridge("br0", {{0}})
      .bridge("br1", {{1}})
      .bridge("br2", {{2}})
      .build();
}

TEST(Binding, FixedOperationsAddressPortZero) {
  DriverHarness<TestSwitchDriver> h(threeBridges(false));
  auto& d = h.start();
  // A refused binding would leave the state at initializing, so inReset shows that the requests
  // below were bound.
  EXPECT_EQ(d.state(), SwitchDriver::inReset);
  // The address word is spelled out in this check and the next, which keeps them independent of
  // word(); it is offset 0x3c of port 0.
  EXPECT_EQ(opsOf(d.writeDownstreamReset()),
            (std::vector<Op>{{true, 0x03003c0f, &d.downstreamResetReg()}}));
  EXPECT_EQ(opsOf(d.readDownstreamReset()),
            (std::vector<Op>{{false, 0x04003c0f, &d.downstreamResetReg()}}));
  auto const& o = d.regOffset();
  EXPECT_EQ(opsOf(d.gpioDirectionRequest()),
            (std::vector<Op>{
                {true, word(kWrite, o.plxGpioDirectionLow(), 0), d.directionGpioRegField(0)},
                {true, word(kWrite, o.plxGpioDirectionHigh(), 0), d.directionGpioRegField(1)}}));
  // The order is part of the check: port configuration, then the two idle masks with a value each,
  // then the two test registers, which both take the same Part2 field.
  EXPECT_EQ(
      opsOf(d.thisPcieSwitchIsBuggyErratum15()),
      (std::vector<Op>{
          {true, word(kWrite, o.plxConfigUpstreamPort(), 0), &d.upstreamPortReg()},
          {true, word(kWrite, o.plxElectIdleMaskLow(), 0), &d.workaroundLowValForErratum15()},
          {true, word(kWrite, o.plxElectIdleMaskHigh(), 0), &d.workaroundHighValForErratum15()},
          {true, word(kWrite, o.plxPhyLayerTestLow(), 0), &d.workaroundValueForErratum15Part2()},
          {true, word(kWrite, o.plxPhyLayerTestHigh(), 0),
           &d.workaroundValueForErratum15Part2()}}));
  // For these three requests only the number of operations is checked, not the addresses or
  // fields.
  EXPECT_EQ(d.serDesDriveLevel()->opCount(), 4u);
  EXPECT_EQ(d.txDeEmphasis()->opCount(), 4u);
  EXPECT_EQ(d.rxEqualization()->opCount(), 2u);
  EXPECT_EQ(opsOf(d.thisPcieSwitchIsBuggyErratum12()),
            (std::vector<Op>{{true, word(kWrite, o.plxPhySafetyAndTest(), 0),
                              &d.workaroundValueForErratum12()}}));
  EXPECT_EQ(
      opsOf(d.enableNtMode()),
      (std::vector<Op>{{true, word(kWrite, o.plxConfigUpstreamPort(), 0), &d.upstreamPortReg()}}));
  // The read names the same field as the write in enableNtMode, so the two requests share one copy
  // of the register.
  EXPECT_EQ(
      opsOf(d.upstreamPort()),
      (std::vector<Op>{{false, word(kRead, o.plxConfigUpstreamPort(), 0), &d.upstreamPortReg()}}));
  EXPECT_EQ(
      opsOf(d.gpioInRequest()),
      (std::vector<Op>{{false, word(kRead, o.plxGpioInputLow(), 0), d.inputGpioRegField(0)}}));
}

TEST(Binding, PerPortGroupsOfAnotherSwitch) {
  DriverHarness<TestSwitchDriver> h(threeBridges(false));
  auto& d = h.start();
  auto const& o = d.regOffset();
  // Ports 0, 1 and 2 are bound in that order, so index and port number coincide here; the test
  // with several ports per bridge tells the two apart.
  EXPECT_EQ(
      opsOf(d.badDLLPCountOvik()),
      (std::vector<Op>{{false, word(kRead, o.plxBadDllpCount(), 0), d.badDLLPCountRegField(0)},
                       {false, word(kRead, o.plxBadDllpCount(), 1), d.badDLLPCountRegField(1)},
                       {false, word(kRead, o.plxBadDllpCount(), 2), d.badDLLPCountRegField(2)}}));
  EXPECT_EQ(
      opsOf(d.portLinkStatus()),
      (std::vector<Op>{{false, word(kRead, o.plxLinkStatus(), 0), d.portLinkStatusRegField(0)}}));
  // Without the supervisor flag, speed is written on the upstream port and the slot capability on
  // the downstream ports, one operation per port.
  EXPECT_EQ(
      opsOf(d.hotplugAndSpeedOvik()),
      (std::vector<Op>{{true, word(kWrite, o.plxLinkStatus2(), 0), d.speedRegField(0)},
                       {true, word(kWrite, o.plxSlotCapability(), 1), d.hotplugRegField(1)},
                       {true, word(kWrite, o.plxSlotCapability(), 2), d.hotplugRegField(2)}}));
  EXPECT_EQ(
      opsOf(d.hotplugAndSpeedReadOvik()),
      (std::vector<Op>{{false, word(kRead, o.plxLinkStatus2(), 0), d.speedReadRegField(0)},
                       {false, word(kRead, o.plxSlotCapability(), 1), d.hotplugReadRegField(1)},
                       {false, word(kRead, o.plxSlotCapability(), 2), d.hotplugReadRegField(2)}}));
  // Each downstream port contributes a pair, link status then slot status, before the next port
  // starts. Port 0 is upstream and therefore left out.
  EXPECT_EQ(
      opsOf(d.stuckDownstreamPortRequest()),
      (std::vector<Op>{{false, word(kRead, o.plxLinkStatus(), 1), d.portLinkStatusRegField(1)},
                       {false, word(kRead, o.plxSlotStatus(), 1), d.portSlotStatusRegField(1)},
                       {false, word(kRead, o.plxLinkStatus(), 2), d.portLinkStatusRegField(2)},
                       {false, word(kRead, o.plxSlotStatus(), 2), d.portSlotStatusRegField(2)}}));
  EXPECT_EQ(
      opsOf(d.egressControlAndStatusReadOvik()),
      (std::vector<Op>{
          {false, word(kRead, o.plxEgressControl(), 1), d.egressControlAndStatusReadRegField(1)},
          {false, word(kRead, o.plxEgressControl(), 2), d.egressControlAndStatusReadRegField(2)}}));
  EXPECT_EQ(
      opsOf(d.egressControlAndStatusOvik()),
      (std::vector<Op>{
          {true, word(kWrite, o.plxEgressControl(), 1), d.egressControlAndStatusRegField(1)},
          {true, word(kWrite, o.plxEgressControl(), 2), d.egressControlAndStatusRegField(2)}}));
}

TEST(Binding, SupervisorSwitchSetsTheDownstreamPortsSpeed) {
  DriverHarness<TestSwitchDriver> h(threeBridges(true));
  auto& d = h.start();
  auto const& o = d.regOffset();
  // Compared with the same model without the flag, the upstream speed write is gone and each
  // downstream port gets two writes, slot capability then speed: four operations in place of
  // three.
  EXPECT_EQ(opsOf(d.hotplugAndSpeedOvik()),
            (std::vector<Op>{{true, word(kWrite, o.plxSlotCapability(), 1), d.hotplugRegField(1)},
                             {true, word(kWrite, o.plxLinkStatus2(), 1), d.speedRegField(1)},
                             {true, word(kWrite, o.plxSlotCapability(), 2), d.hotplugRegField(2)},
                             {true, word(kWrite, o.plxLinkStatus2(), 2), d.speedRegField(2)}}));
}

// Bridges of several ports and an upstream port other than 0: the index runs over all
// ports in bridge order ("a", "b", then "up"), while port-keyed fields follow the port.
TEST(Binding, MultiPortBridgesAndAnUpstreamPortOtherThanZero) {
  // The upstream bridge is declared first but bound last, so ports 1, 3, 7 and 5 get indexes 0, 1,
  // 2 and 3. Using the port number as the index would pick field 5 for port 5 where field 3 is
  // expected.
  DriverHarness<TestSwitchDriver> h(ModelBuilder("sw")
                                        .upstreamBridge("up", {{5}})
                                        .bridge("a", {{1}, {3}})
                                        .bridge("b", {{7}})
                                        .build());
  auto& d = h.start();
  auto const& o = d.regOffset();
  EXPECT_EQ(
      opsOf(d.badDLLPCountOvik()),
      (std::vector<Op>{{false, word(kRead, o.plxBadDllpCount(), 1), d.badDLLPCountRegField(0)},
                       {false, word(kRead, o.plxBadDllpCount(), 3), d.badDLLPCountRegField(1)},
                       {false, word(kRead, o.plxBadDllpCount(), 7), d.badDLLPCountRegField(2)},
                       {false, word(kRead, o.plxBadDllpCount(), 5), d.badDLLPCountRegField(3)}}));
  // Keyed by port: the field is number 5, although port 5 has index 3 in the list above.
  EXPECT_EQ(
      opsOf(d.portLinkStatus()),
      (std::vector<Op>{{false, word(kRead, o.plxLinkStatus(), 5), d.portLinkStatusRegField(5)}}));
  EXPECT_EQ(opsOf(d.hotplugAndSpeedOvik()),
            (std::vector<Op>{{true, word(kWrite, o.plxSlotCapability(), 1), d.hotplugRegField(0)},
                             {true, word(kWrite, o.plxSlotCapability(), 3), d.hotplugRegField(1)},
                             {true, word(kWrite, o.plxSlotCapability(), 7), d.hotplugRegField(2)},
                             {true, word(kWrite, o.plxLinkStatus2(), 5), d.speedRegField(3)}}));
  EXPECT_EQ(
      opsOf(d.egressControlAndStatusOvik()),
      (std::vector<Op>{
          {true, word(kWrite, o.plxEgressControl(), 1), d.egressControlAndStatusRegField(1)},
          {true, word(kWrite, o.plxEgressControl(), 3), d.egressControlAndStatusRegField(3)},
          {true, word(kWrite, o.plxEgressControl(), 7), d.egressControlAndStatusRegField(7)}}));
}

// A configuration the driver cannot bind whole: the error stays with its switch, traced
// and logged; the driver stays out of service, whatever the park flags do later, and puts
// nothing on the bus, until its configuration can be bound.
struct RefusedBinding {
  char const* name;
  // A function rather than a built model, so each harness gets a fresh configuration and a
  // correction made in one run cannot leak into the next.
  TestSupport::SwitchModel (*model)();
  char const* why;
  // Corrections in place, each of which makes the configuration bindable.
  std::vector<std::pair<char const*, void (*)(Hardware::PcieSwitch::PcieSwitchConfig&)>> fixes;
};

TestSupport::SwitchModel portAboveFifteen() {
  // Port 16 does not fit the 8600 layout's port field.
  return ModelBuilder("sw").upstreamBridge("br0", {{0}}).bridge("br1", {{16}}).build();
}

TestSupport::SwitchModel seventeenPorts() {
  ModelBuilder b("sw");
  // The ports are 0, then 1 to 15, then 15 again on br99: 17 entries, each small enough for the
  // port field, so the count alone causes the refusal. In bridge order br01 to br15 and br99 use
  // up the 16 places, which is why the error names bridge up.
  b.upstreamBridge("up", {{0}});  // sorts after the cut
  for (U8 p = 1; p < 16; ++p) b.bridge(Zel::format("br%02u", unsigned{p}).str(), {{p}});
  b.bridge("br99", {{15}});
  return b.build();
}

class BindingRefused : public ::testing::TestWithParam<RefusedBinding> {};

TEST_P(BindingRefused, StaysOutOfServiceWithTheErrorTracedAndLogged) {
  DriverHarness<TestSwitchDriver> h(GetParam().model());
  // The trace levels and both captures must be in place before start(), because the refusal is
  // traced and logged during that call.
  TestSupport::ScopedTraceLevels levels;
  Zel::TraceCapture traces;
  Zel::LogCapture logs;
  auto& d = h.start();  // nothing escapes
  EXPECT_EQ(d.state(), SwitchDriver::initializing);
  // Refused before anything was appended.
  for (auto const& r : {d.badDLLPCountOvik(), d.writeDownstreamReset(), d.enablePort()}) {
    EXPECT_EQ(r->opCount(), 0u);
  }
  EXPECT_TRUE(TestSupport::hasTrace(traces, GetParam().why)) << GetParam().why;
  EXPECT_EQ(logs.count(TolvaneAgent::HARDWARE_SUPERVISOR_PCIE_SWITCH_CONFIG_ERROR), 1u);

  // Toggling the park flags neither parks nor restarts it.
  h.model.config->inResetIs(true);
  h.model.config->inResetIs(false);
  h.model.config->diagsModeIs(true);
  h.model.config->diagsModeIs(false);
  // Gives work that the toggling might have scheduled time to run before the state and the bus are
  // checked.
  h.env.fastForwardBy(60);
  EXPECT_EQ(d.state(), SwitchDriver::initializing);
  EXPECT_FALSE(h.model.status->inService());
  EXPECT_EQ(h.segment->transactionCount(), 0u);
}

TEST_P(BindingRefused, RecoversOnceTheConfigurationIsCorrectedInPlace) {
  for (auto const& [what, fix] : GetParam().fixes) {
    SCOPED_TRACE(what);
    // One harness per correction, since a model that has been corrected once is no longer refused.
    DriverHarness<TestSwitchDriver> h(GetParam().model());
    auto& d = h.start();
    ASSERT_EQ(d.state(), SwitchDriver::initializing);
    h.env.fastForwardBy(120);
    fix(*h.model.config);
    // The clock is not advanced after the fix, so the driver must bind in response to the
    // configuration change itself and not on a later timer.
    EXPECT_EQ(d.state(), SwitchDriver::inReset);
    EXPECT_TRUE(h.runUntilRunning());
    EXPECT_TRUE(h.model.status->inService());
    // Bound once, on the configuration as it is now.
    EXPECT_EQ(d.badDLLPCountOvik()->opCount(), d.boundPorts().size());
    // A second pass that appended to the same request would make this 2.
    EXPECT_EQ(d.writeDownstreamReset()->opCount(), 1u);
  }
}

// Port 16 fails the range check, whose largest accepted value is 0x0f, while 17 ports fail the
// count. The last lambda turns the case name into the test's suffix, so names must be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Binding, BindingRefused,
    ::testing::Values(
        RefusedBinding{"RangeError",
                       portAboveFifteen,
                       "sw request binding failed at bridge br1: U4::value < 0 or > 0x0f not "
                       "allowed; the switch stays out of service",
                       {{"bridge removed", [](auto& c) { c.bridgeDel("br1"); }},
                        {"port moved", [](auto& c) {
                           auto const br = c.bridge("br1");
                           // Port 3 is added before port 16 is removed, so the bridge is never
                           // left without a port. The configuration becomes bindable only at the
                           // second step.
                           br->upstreamPortIs(
                               Zel::makePtr<Hardware::PcieSwitch::BridgePort>("br1.p3", 3));
                           br->upstreamPortDel(16);
                         }}}},
        RefusedBinding{"MorePortsThanTheFamilyBinds",
                       seventeenPorts,
                       "sw request binding failed at bridge up: 17 ports configured, more than "
                       "the 16 the family binds; the switch stays out of service",
                       {{"bridge removed", [](auto& c) { c.bridgeDel("br99"); }}}}),
    [](auto const& info) { return std::string(info.param.name); });

// The largest accepted configuration, one port fewer than seventeenPorts: ports 0 to 15, one per
// bridge.
TEST(Binding, AllThePortsTheFamilyBinds) {
  ModelBuilder b("sw");
  b.upstreamBridge("br00", {{0}});
  for (U8 p = 1; p < 16; ++p) b.bridge(Zel::format("br%02u", unsigned{p}).str(), {{p}});
  DriverHarness<TestSwitchDriver> h(b.build());
  auto& d = h.start();
  EXPECT_EQ(d.state(), SwitchDriver::inReset);
  EXPECT_EQ(d.badDLLPCountOvik()->opCount(), 16u);
  EXPECT_EQ(d.boundPorts().size(), 16u);
}

}  // namespace
