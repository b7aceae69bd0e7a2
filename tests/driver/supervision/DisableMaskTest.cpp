#include <gtest/gtest.h>

#include <vector>

#include "driver/family/FamilyFixture8600.h"

namespace {

using TestSupport::Harness8600;
using TestSupport::ModelBuilder;
using TolvaneAgent::SwitchDriver;

struct MaskStep {
  bool set;
  U32 port;
  U32 expected;  // the mask afterwards
};

TEST(DisableMask, SetAndClearFollowThePortBit) {
  Harness8600 h(ModelBuilder("sw").upstreamBridge("up", {{0}}).build());
  auto& d = h.make();
  EXPECT_EQ(d.disableMask(), 0u);
  std::vector<MaskStep> const steps = {
      {true, 5, 0x20},         // sets bit 5
      {true, 5, 0x20},         // a second time: still once
      {false, 3, 0x20},        // clearing a clear bit changes nothing
      {true, 33, 0x22},        // wraps to bit 1
      {true, 31, 0x80000022},  // the top bit, in unsigned arithmetic
      {false, 5, 0x80000002},  //
      {false, 255, 0x2},       // 255 wraps to bit 31
  };
  for (auto const& s : steps) {
    if (s.set) {
      d.setPortDisableMask(s.port);
    } else {
      d.clearPortDisableMask(s.port);
    }
    EXPECT_EQ(d.disableMask(), s.expected) << (s.set ? "set " : "clear ") << s.port;
  }
}

TEST(DisableMask, SurvivesRestartsOfTheInResetSequence) {
  auto m = ModelBuilder("sw").upstreamBridge("up", {{0}}).bridge("slot", {{2}}).build();
  m.config->inResetIs(true);  // parked: every restart only cleans up
  Harness8600 h(m);
  auto& d = h.start();
  d.setPortDisableMask(2);
  d.handleInReset();
  h.env.fastForwardBy(1.0);
  d.stateIs(SwitchDriver::running);
  d.stateIs(SwitchDriver::inReset);
  EXPECT_EQ(d.disableMask(), 0x4u);
}

}  // namespace

namespace {

// A bridge held disabled that leaves the configuration gives its port back: a bridge
// added later on that port is not held down by the old request.
TEST(DisableMask, ABridgeThatLeavesTheConfigurationTakesItsPortsOut) {
  auto m = ModelBuilder("sw")
               .upstreamBridge("up", {{0}})
               .bridge("slot", {{2}})
               .bridge("other", {{4}})
               .build();
  m.config->inResetIs(true);
  Harness8600 h(m);
  auto& d = h.start();
  m.bridge("slot")->disableDownstreamPortIs(true);
  m.bridge("other")->disableDownstreamPortIs(true);
  ASSERT_EQ(d.disableMask(), 0x14u);
  m.config->bridgeDel("slot");
  EXPECT_EQ(d.disableMask(), 0x10u);
}

}  // namespace
