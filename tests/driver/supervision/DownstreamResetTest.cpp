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
  // Parked, the restart makes its one attempt to release the reset the failed write may
  // have asserted, and starts no hold with it.
  EXPECT_FALSE(h.driver->downstreamResetAsserted());
  EXPECT_EQ(bridgeControl(), kOtherBits);
  EXPECT_FALSE(h.driver->resetTimer()->armed());
  EXPECT_EQ(step(), SwitchDriver::initFromReset);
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

// A switch whose hot-plug bits must be written pulses the reset in every pass; NT port 8.
TestSupport::SwitchModel pulsingSwitch() {
  auto m = ModelBuilder("sw")
               .upstreamBridge("up", {{0}, {8}})
               .upstreamPortOwner("upDevice", {{0, 1}, {8, 2}})
               .bridge("slot", {{2}})
               .build();
  m.bridge("slot")->hotplugCapableIs(true);
  return m;
}

// Runs the driver's first pass into the hold of the asserted reset.
void runIntoTheHold(Harness8600& h) {
  double const limit = h.env.now() + 60;
  while (h.driver->inResetState() != SwitchDriver::enableDownstreamReset ||
         !h.driver->resetTimer()->armed()) {
    ASSERT_LT(h.env.now(), limit) << "never reached the hold";
    ASSERT_TRUE(h.env.advanceToNextExpiry());
  }
  ASSERT_EQ(h.chip->reg(kBridgeControl), kOtherBits | kSecondaryBusReset);
}

// A driver parked during the hold makes one attempt to release the reset: the cards are
// not held in reset for the whole park, and a failed attempt is not retried while parked;
// the next pass releases it.
TEST(DownstreamResetPark, ParkingDuringTheHoldReleasesTheResetOnce) {
  for (bool const attemptFails : {false, true}) {
    SCOPED_TRACE(attemptFails ? "the attempt fails" : "the attempt succeeds");
    Harness8600 h(pulsingSwitch());
    h.chip->regIs(kBridgeControl, kOtherBits);
    auto& d = h.start();
    runIntoTheHold(h);
    U64 const runs = d.writeDownstreamReset()->runCount();
    if (attemptFails) h.segment->runFailureIs(d.writeDownstreamReset(), runs + 1);
    h.model.config->inResetIs(true);
    h.env.fastForwardBy(3600);  // an hour in the park
    EXPECT_EQ(d.writeDownstreamReset()->runCount(), runs + 1);
    EXPECT_EQ(h.chip->reg(kBridgeControl) & kSecondaryBusReset, attemptFails ? kSecondaryBusReset : 0u);
    EXPECT_EQ(d.inResetState(), SwitchDriver::initFromReset);
    h.model.config->inResetIs(false);
    h.env.fastForwardBy(0.01);
    EXPECT_EQ(h.chip->reg(kBridgeControl), kOtherBits);
  }
}

// A driver released during the hold without direct access to the upstream bridge cannot
// release the reset itself: the switch's next driver does, before anything else.
TEST(DownstreamResetHandOff, TheNextDriverReleasesWhatAReleasedDriverLeftAsserted) {
  Harness8600 h(pulsingSwitch());
  h.model.bridge("up")->hamIs(nullptr);
  h.chip->regIs(kBridgeControl, kOtherBits);
  h.start();
  runIntoTheHold(h);
  h.driver = nullptr;
  EXPECT_EQ(h.chip->reg(kBridgeControl), kOtherBits | kSecondaryBusReset);
  h.env.fastForwardBy(1);
  h.segment->logClear();
  h.start();  // the switch's next driver, on the same access descriptor
  h.env.fastForwardBy(0.01);
  EXPECT_EQ(h.chip->reg(kBridgeControl) & kSecondaryBusReset, 0u);
  ASSERT_FALSE(h.segment->log().empty());
  auto const& first = h.segment->log().front();
  EXPECT_TRUE(first.write);
  EXPECT_EQ(h.chip->smbusDecode(first.word).offset, kBridgeControl);
  EXPECT_EQ(first.value, kOtherBits);
  // Once only: a driver after that one finds nothing left to release.
  h.driver = nullptr;
  h.segment->logClear();
  h.start();
  h.env.fastForwardBy(0.01);
  ASSERT_FALSE(h.segment->log().empty());
  EXPECT_NE(h.chip->smbusDecode(h.segment->log().front().word).offset, kBridgeControl);
}

}  // namespace
