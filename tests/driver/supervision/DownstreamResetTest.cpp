#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "driver/family/FamilyFixture8600.h"
#include "support/ScopedEnv.h"

namespace {

using TestSupport::Harness8600;
using TestSupport::ModelBuilder;
using TestSupport::ScopedTraceLevels;
using TolvaneAgent::SwitchDriver;

constexpr U32 kBridgeControl = 0x3c;  // port 0's bridge control word
constexpr U32 kSecondaryBusReset = 0x400000;
constexpr U32 kOtherBits = 0x00130046;  // written back as read

// The lines that begin with the given text.
std::vector<std::string> linesOf(Zel::TraceCapture const& c, std::string const& start) {
  std::vector<std::string> out;
  for (auto const& r : c.records()) {
    if (r.text.rfind(start, 0) == 0) out.push_back(r.text);
  }
  return out;
}

// The driver parked in reset with its requests bound; each test walks the pulse by hand
// from the step before it.
struct DownstreamResetTest : ::testing::Test {
  DownstreamResetTest()
      : h([] {
          auto m =
              ModelBuilder("sw").upstreamBridge("up", {{0}, {8}}).bridge("slot", {{2}}).build();
          m.config->inResetIs(true);
          return m;
        }()) {}

  void SetUp() override {
    h.start();
    h.env.fastForwardBy(1.0);
    h.chip->regIs(kBridgeControl, kOtherBits);
  }
  // Starts the pulse as the sequencer does after the upstream ports went down.
  void startPulse() {
    h.driver->inResetStateIs(SwitchDriver::disableUpstream);
    h.driver->handleOvikCompletionInReset();
  }
  U32 bridgeControl() const { return h.chip->reg(kBridgeControl); }
  SwitchDriver::InResetState step() const { return h.driver->inResetState(); }

  Harness8600 h;
};

TEST_F(DownstreamResetTest, PulsesSecondaryBusResetWithTwoHolds) {
  ScopedTraceLevels levels;
  Zel::TraceCapture capture;
  startPulse();
  EXPECT_EQ(step(), SwitchDriver::getDownstreamResetReg);
  h.env.fastForwardBy(0.05);  // read and the asserting write done
  EXPECT_EQ(step(), SwitchDriver::enableDownstreamReset);
  EXPECT_EQ(bridgeControl(), kOtherBits | kSecondaryBusReset);
  EXPECT_TRUE(h.driver->resetTimer()->armed());
  h.env.fastForwardBy(0.04);  // the hold is 0.1 s from the write's completion
  EXPECT_EQ(step(), SwitchDriver::enableDownstreamReset);
  h.env.fastForwardBy(0.1);
  EXPECT_EQ(step(), SwitchDriver::disableDownstreamReset);
  EXPECT_EQ(bridgeControl(), kOtherBits);
  EXPECT_FALSE(h.driver->downstreamResetAsserted());
  h.env.fastForwardBy(0.15);
  // The second hold over, the sequence went on to the hot-plug and speed write.
  EXPECT_NE(step(), SwitchDriver::disableDownstreamReset);
  EXPECT_NE(step(), SwitchDriver::enableDownstreamReset);

  std::string const before = std::to_string(kOtherBits);
  EXPECT_EQ(linesOf(capture, "doEnableDownstreamReset"),
            (std::vector<std::string>{"doEnableDownstreamResetsw " + before}));
  EXPECT_EQ(linesOf(capture, "doDisableDownstreamReset"),
            (std::vector<std::string>{"doDisableDownstreamResetsw" + before}));
}

TEST_F(DownstreamResetTest, SimulatedMachineHoldsFiveSeconds) {
  TestSupport::ScopedEnv vmid("SIMULATION_VMID", "");  // present, even empty
  startPulse();
  h.env.fastForwardBy(0.05);
  ASSERT_EQ(step(), SwitchDriver::enableDownstreamReset);
  h.env.fastForwardBy(4.9);
  EXPECT_EQ(step(), SwitchDriver::enableDownstreamReset);
  h.env.fastForwardBy(0.1);
  EXPECT_EQ(step(), SwitchDriver::disableDownstreamReset);
}

// A restart between the asserting and the releasing write must not leave the cards behind
// the switch held in reset, whether the asserting write had landed or was still under way.
TEST_F(DownstreamResetTest, RestartBetweenTheWritesReleasesTheReset) {
  for (double const wait : {0.05, 0.0}) {
    SCOPED_TRACE(wait);
    h.chip->regIs(kBridgeControl, kOtherBits);
    startPulse();
    // Up to the read's completion: the asserting write has just been started.
    while (step() != SwitchDriver::enableDownstreamReset && h.env.advanceToNextExpiry()) {
    }
    ASSERT_EQ(step(), SwitchDriver::enableDownstreamReset);
    h.env.fastForwardBy(wait);
    EXPECT_TRUE(h.driver->downstreamResetAsserted());
    h.model.config->inResetIs(false);  // the restarted pass releases it first
    h.env.fastForwardBy(0.01);
    EXPECT_EQ(bridgeControl(), kOtherBits);
    EXPECT_FALSE(h.driver->downstreamResetAsserted());
    // The release is not a step of the new pass: it starts no hold.
    EXPECT_FALSE(h.driver->resetTimer()->armed());
    EXPECT_NE(step(), SwitchDriver::enableDownstreamReset);
    h.model.config->inResetIs(true);
  }
}

// Parked with the reset asserted and the chip gone: the release waits for the next pass
// instead of being retried on its own failure, so the segment stays free.
TEST_F(DownstreamResetTest, ParkedDriverDoesNotRetryTheReleaseAtBusSpeed) {
  startPulse();
  while (step() != SwitchDriver::enableDownstreamReset && h.env.advanceToNextExpiry()) {
  }
  h.env.fastForwardBy(0.05);
  ASSERT_TRUE(h.driver->downstreamResetAsserted());
  h.chip->absentIs(true);
  U64 const before = h.segment->transactionCount();
  h.driver->handleInReset();  // e.g. a flag notification while parked
  h.driver->handleInReset();
  h.env.fastForwardBy(1.0);
  EXPECT_LE(h.segment->transactionCount() - before, 2u);
  EXPECT_EQ(h.driver->state(), SwitchDriver::inReset);
  // Once the switch is let go, the pass releases the reset first.
  h.chip->absentIs(false);
  h.model.config->inResetIs(false);
  h.env.fastForwardBy(0.01);
  EXPECT_EQ(bridgeControl(), kOtherBits);
  EXPECT_FALSE(h.driver->downstreamResetAsserted());
}

// A driver released during the hold (its switch leaves, or it is replaced) releases the
// reset before it goes: its requests go with it.
TEST_F(DownstreamResetTest, ReleasedDriverLeavesNoSecondaryBusResetAsserted) {
  startPulse();
  while (step() != SwitchDriver::enableDownstreamReset && h.env.advanceToNextExpiry()) {
  }
  h.env.fastForwardBy(0.05);
  ASSERT_EQ(bridgeControl(), kOtherBits | kSecondaryBusReset);
  h.driver = nullptr;
  h.env.fastForwardBy(1.0);
  EXPECT_EQ(bridgeControl(), kOtherBits);
}

TEST_F(DownstreamResetTest, NothingToReleaseAfterACompletePulse) {
  startPulse();
  h.env.fastForwardBy(0.5);
  ASSERT_FALSE(h.driver->downstreamResetAsserted());
  h.chip->regIs(kBridgeControl, kOtherBits | kSecondaryBusReset);  // set by someone else
  h.driver->handleInReset();
  h.env.fastForwardBy(0.5);
  EXPECT_EQ(bridgeControl(), kOtherBits | kSecondaryBusReset);
}

TEST_F(DownstreamResetTest, FailedWriteRestartsTheSequence) {
  h.segment->runFailureIs(h.driver->writeDownstreamReset(), 1);
  ScopedTraceLevels levels;
  Zel::TraceCapture capture;
  startPulse();
  h.env.fastForwardBy(0.05);
  auto const lines = linesOf(capture, "handleWriteDownstreamReset");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "handleWriteDownstreamReset sw Failed"),
            lines.end());
  EXPECT_EQ(step(), SwitchDriver::initFromReset);
  // Parked, the restart leaves the release to the next pass, which releases the reset the
  // failed write may have asserted.
  EXPECT_TRUE(h.driver->downstreamResetAsserted());
  h.model.config->inResetIs(false);
  h.env.fastForwardBy(0.01);
  EXPECT_FALSE(h.driver->downstreamResetAsserted());
  EXPECT_EQ(bridgeControl(), kOtherBits);
}

TEST_F(DownstreamResetTest, CompletionsOutsideTheResetStepsOnlyCount) {
  // Running: the write still counts as an SMBus success but starts no hold, and a read
  // moves no sequence.
  h.driver->stateIs(SwitchDriver::running);
  h.driver->consecutiveSmbusErrorsIs(4);
  SwitchDriver::restart(h.driver->writeDownstreamReset());
  h.env.fastForwardBy(0.05);
  EXPECT_EQ(h.driver->consecutiveSmbusErrors(), 0u);
  EXPECT_FALSE(h.driver->resetTimer()->armed());
  h.driver->consecutiveSmbusErrorsIs(4);
  SwitchDriver::restart(h.driver->readDownstreamReset());
  h.env.fastForwardBy(0.05);
  EXPECT_EQ(h.driver->consecutiveSmbusErrors(), 0u);
  EXPECT_EQ(h.driver->state(), SwitchDriver::running);
}

}  // namespace
