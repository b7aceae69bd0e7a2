/*
 * Runs a test driver against a modelled switch on simulated time and checks the order of its
 * bring-up steps, how the park flags hold it, and how SMBus failures are counted and reported. A
 * test builds a switch model, gives it to a DriverHarness and gets the driver from make(), which
 * leaves it in state unknown, or from start(), which begins the sequence. Settings and failures
 * that must act from the first step are therefore placed before start(). After that the harness
 * moves time forward until the driver is running or has nothing left to wait for.
 */
#include <gtest/gtest.h>

#include "platform/zel/Log.h"
#include "support/DriverHarness.h"
#include "support/TestSwitchDriver.h"

namespace {

using TestSupport::DriverHarness;
using TestSupport::ModelBuilder;
using TestSupport::StepRecorder;
using TestSupport::TestSwitchDriver;
using TolvaneAgent::SwitchDriver;
using Steps = std::vector<std::string>;

// A switch with an upstream bridge and one downstream bridge; with ntPort the upstream
// bridge has a second port (8) owned by the peer supervisor.
TestSupport::SwitchModel switchModel(bool ntPort, bool supervisor = false) {
  ModelBuilder b("sw");
  b.supervisorSwitch(supervisor);
  if (ntPort) {
    // The owner pairs are port and cell: a driver in cell 1 takes port 0 as its upstream port and
    // port 8 as the NT port.
    b.upstreamBridge("br0", {{0}, {8}}).upstreamPortOwner("up", {{0, 1}, {8, 2}});
  } else {
    // A single upstream port needs no ownership record, and the driver then finds no NT port.
    b.upstreamBridge("br0", {{0}});
  }
  b.bridge("br1", {{1}});
  return b.build();
}

struct PathCase {
  // Also becomes the suffix of the test name, so it must be unique and hold only letters, digits
  // and underscores.
  char const* name;
  bool ntPort;
  // Gives br1 a hotplug setting the chip does not report, which adds the steps that end in
  // setHotplugAndSpeed.
  bool hotplugDifference;
  // When set, the path has no enableSoftwareConfig, setNtMode or renablingAllPorts step.
  bool upstreamPortRegConfigured;
  // Handed to start(); adds the two egress steps right after configGpios.
  bool egress;
  bool immediateSteps;
  Steps steps;
};

// Step names are compared letter for letter with the recorded ones, so renaming a driver state
// means changing these lists as well.
Steps const kSerdesToGpios = {"setTxDeEmphaisis",  "setSerdesDriveLevel",  "enableSoftwareConfig",
                              "setRxEqualization", "setSignalDetectLevel", "configGpios"};

// Joins the parts in the order given. The plain case, for example, is 4 start steps, 6 up to the
// GPIOs and 4 for NT mode and link, 14 in all.
Steps concat(std::initializer_list<Steps> parts) {
  Steps out;
  for (auto const& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Steps const kStart = {"initFromReset", "readUpstreamPort", "applyingElectricalIdleErratum",
                      "readHotplugAndSpeed"};
Steps const kNtAndLink = {"setNtMode", "renablingAllPorts", "waitForLinkUp", "setupNtLinkBar2"};
// The reset is switched on and off again before hotplug and speed are written, and the upstream
// port is disabled ahead of it.
Steps const kDownstreamReset = {"disableUpstream", "getDownstreamResetReg", "enableDownstreamReset",
                                "disableDownstreamReset", "setHotplugAndSpeed"};

// gtest finds this overload through the argument's namespace and prints the case name in its
// messages instead of the raw bytes of the struct.
void PrintTo(PathCase const& c, std::ostream* os) { *os << c.name; }

class SequencerPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(SequencerPath, WalksTheStepsOfItsFixture) {
  PathCase const& c = GetParam();
  DriverHarness<TestSwitchDriver> h(switchModel(c.ntPort));
  // Created before the driver starts, so that the list begins with the very first step.
  StepRecorder rec;
  auto& d = h.make();
  // make() has run no step yet, so this flag and the two settings below are in place before the
  // sequence reads them.
  d.immediateSteps = c.immediateSteps;
  h.model.bridge("br1")->hotplugCapableIs(c.hotplugDifference);  // the chip reads none
  d.upstreamPortRegConfiguredIs(c.upstreamPortRegConfigured);
  h.start(c.egress);
  ASSERT_TRUE(h.runUntilRunning());
  EXPECT_EQ(rec.steps(), c.steps);
  EXPECT_TRUE(h.model.status->inService());
  // Holds for every case, including those without an NT port and those whose path skips setNtMode.
  EXPECT_TRUE(h.model.status->ntModeConfigured());
  EXPECT_EQ(h.model.status->registerAccessErrorCounter(), 0u);
}

// Each row gives the whole expected path, so an extra, missing or swapped step fails.
// immediateSteps expects the same eleven steps as upstreamPortRegConfigured: completing inside the
// call may neither drop nor repeat a step.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, SequencerPath,
    ::testing::Values(
        PathCase{"plain", false, false, false, false, false,
                 concat({kStart, kSerdesToGpios, kNtAndLink})},
        PathCase{"hotplugDifferenceWithNtPort", true, true, false, false, false,
                 concat({kStart, kDownstreamReset, kSerdesToGpios, kNtAndLink})},
        // Without an NT port the upstream port stays up: no disable, no downstream reset.
        PathCase{"hotplugDifferenceWithoutNtPort", false, true, false, false, false,
                 concat({kStart,
                         {"disableDownstreamReset", "setHotplugAndSpeed"},
                         kSerdesToGpios,
                         kNtAndLink})},
        PathCase{
            "upstreamPortRegConfigured", true, false, true, false, false,
            concat({kStart,
                    {"setTxDeEmphaisis", "setSerdesDriveLevel", "setRxEqualization",
                     "setSignalDetectLevel", "configGpios", "waitForLinkUp", "setupNtLinkBar2"}})},
        PathCase{"egressCheckOn", false, false, false, true, false,
                 concat({kStart,
                         kSerdesToGpios,
                         {"readEgressControlAndStatus", "setEgressControlAndStatus"},
                         kNtAndLink})},
        PathCase{"egressCheckOnAndConfigured", false, false, true, true, false,
                 concat({kStart,
                         {"setTxDeEmphaisis", "setSerdesDriveLevel", "setRxEqualization",
                          "setSignalDetectLevel", "configGpios", "readEgressControlAndStatus",
                          "setEgressControlAndStatus", "waitForLinkUp", "setupNtLinkBar2"}})},
        // Steps that write nothing complete from within the call, in one chain.
        PathCase{"immediateSteps", false, false, true, false, true,
                 concat({{"initFromReset", "readUpstreamPort", "applyingElectricalIdleErratum",
                          "readHotplugAndSpeed", "setTxDeEmphaisis", "setSerdesDriveLevel",
                          "setRxEqualization", "setSignalDetectLevel", "configGpios",
                          "waitForLinkUp", "setupNtLinkBar2"}})}),
    [](auto const& info) { return std::string(info.param.name); });

// The harness starts without a driver. Each test makes its own, which lets it set park flags
// before the driver exists.
struct StateMachineTest : ::testing::Test {
  DriverHarness<TestSwitchDriver> h{switchModel(false)};
  Zel::LogCapture logs;
};

TEST_F(StateMachineTest, InitializingBindsAndStartsTheUpstreamPortRead) {
  auto& d = h.make();
  d.stateIs(SwitchDriver::unknown);  // the current state: nothing runs
  EXPECT_EQ(d.upstreamPort()->opCount(), 0u);
  h.start();
  EXPECT_EQ(d.state(), SwitchDriver::inReset);
  // initFromReset passes at once because no park flag is set; the sequence then waits at the first
  // step that needs the bus.
  EXPECT_EQ(d.inResetState(), SwitchDriver::readUpstreamPort);
  EXPECT_EQ(d.upstreamPort()->state(), Zel::Request::started);
  EXPECT_EQ(d.linkStatusErrataCalls, 1);
  EXPECT_FALSE(h.model.status->inService());
}

TEST_F(StateMachineTest, FlagHandlersDoNothingInStateUnknown) {
  auto& d = h.make();
  h.model.config->inResetIs(true);
  // The handlers are called directly, so the result does not depend on the flag change being
  // delivered to the driver.
  d.handleInReset();
  d.handleDiagsMode();
  EXPECT_EQ(d.state(), SwitchDriver::unknown);
  EXPECT_EQ(d.upstreamPort()->state(), Zel::Request::idle);
  EXPECT_EQ(h.env.pendingCount(), 0u);
}

TEST_F(StateMachineTest, ParkFlagsHoldTheDriverInReset) {
  h.model.config->inResetIs(true);
  auto& d = h.start();
  // A nonzero count, so that the zero below shows that the diagsMode change clears it.
  h.model.status->registerAccessErrorCounterIs(7);
  h.model.config->diagsModeIs(true);  // both set: still parked
  EXPECT_EQ(d.state(), SwitchDriver::inReset);
  EXPECT_EQ(d.inResetState(), SwitchDriver::initFromReset);
  // A parked driver has not touched the bus: the first read is issued only after both flags are
  // clear.
  EXPECT_EQ(d.upstreamPort()->runCount(), 0u);
  EXPECT_EQ(h.model.status->registerAccessErrorCounter(), 0u);
  h.model.config->inResetIs(false);  // diagsMode still set
  EXPECT_EQ(d.inResetState(), SwitchDriver::initFromReset);
  // Clearing the last flag is enough to go on; no second start() is needed.
  h.model.config->diagsModeIs(false);
  EXPECT_EQ(d.inResetState(), SwitchDriver::readUpstreamPort);
  EXPECT_EQ(d.upstreamPort()->state(), Zel::Request::started);
  EXPECT_TRUE(h.runUntilRunning());
}

TEST_F(StateMachineTest, ParkFlagSetWhileRunningStopsEverything) {
  auto& d = h.start();
  ASSERT_TRUE(h.runUntilRunning());
  // Without an armed clock here, the check below that it is disarmed would prove nothing.
  ASSERT_TRUE(d.clock()->armed());
  h.model.config->diagsModeIs(true);
  EXPECT_EQ(d.state(), SwitchDriver::inReset);
  EXPECT_FALSE(h.model.status->inService());
  EXPECT_FALSE(d.clock()->armed());
  EXPECT_EQ(d.gpioInRequest()->state(), Zel::Request::stopped);
  // A timer left armed by the stop would fire in this span and move the driver out of its parked
  // state.
  h.env.fastForwardBy(30);
  EXPECT_EQ(d.state(), SwitchDriver::inReset);
  EXPECT_EQ(d.inResetState(), SwitchDriver::initFromReset);
}

TEST_F(StateMachineTest, RestartWhileRunningGoesThroughInReset) {
  auto& d = h.start();
  ASSERT_TRUE(h.runUntilRunning());
  d.handleInReset();  // both park flags clear
  EXPECT_EQ(d.state(), SwitchDriver::inReset);
  EXPECT_EQ(d.inResetState(), SwitchDriver::readUpstreamPort);
  EXPECT_TRUE(h.runUntilRunning());
}

// Fails the first n runs of the upstream-port read; each failure restarts the sequence.
void failUpstreamReads(DriverHarness<TestSwitchDriver>& h, int n) {
  if (!h.driver) h.make();
  // Runs are numbered from 1, so runs 1 to n fail and run n + 1 is the first to succeed.
  for (int run = 1; run <= n; ++run) h.segment->runFailureIs(h.requests.upstreamPort, run);
}

TEST(SmbusErrors, TenthFailureInARowIsReportedForASupervisorSwitch) {
  for (bool supervisor : {false, true}) {
    DriverHarness<TestSwitchDriver> h(switchModel(false, supervisor));
    Zel::LogCapture logs;
    failUpstreamReads(h, 20);
    auto& d = h.start();
    // Steps from one timer expiry to the next until the total reaches n. It also ends when nothing
    // is pending, so a stalled driver fails the checks below instead of looping forever.
    auto failuresReach = [&](U32 n) {
      while (h.model.status->registerAccessErrorCounter() < n && h.env.advanceToNextExpiry()) {
      }
    };
    failuresReach(9);
    EXPECT_EQ(d.consecutiveSmbusErrors(), 9u);
    EXPECT_EQ(d.upstreamPort()->runCount(), 10u);  // nine restarts
    EXPECT_EQ(logs.count(TolvaneAgent::HARDWARE_PCIE_SUPE_INIT_COMM_ERROR), 0u);
    failuresReach(10);
    // The tenth failure sets the in-a-row count back to 0 for either kind of switch, while the
    // total in the status keeps growing.
    EXPECT_EQ(d.consecutiveSmbusErrors(), 0u);
    EXPECT_EQ(d.inResetState(), SwitchDriver::readUpstreamPort);  // restarted again
    ASSERT_EQ(logs.count(TolvaneAgent::HARDWARE_PCIE_SUPE_INIT_COMM_ERROR), supervisor ? 1u : 0u);
    if (supervisor) {
      EXPECT_EQ(logs.texts().back(), "Smbus access to the supervisors Pcie switch sw has failed ");
    }
    // The next message comes with the twentieth failure in a row.
    EXPECT_TRUE(h.runUntilRunning());
    EXPECT_EQ(h.model.status->registerAccessErrorCounter(), 20u);
    // Twenty failures are two full groups of ten, hence two messages for a supervisor switch and
    // none for the other.
    EXPECT_EQ(logs.count(TolvaneAgent::HARDWARE_PCIE_SUPE_INIT_COMM_ERROR), supervisor ? 2u : 0u);
  }
}

TEST(SmbusErrors, ASuccessStartsTheCountAgain) {
  DriverHarness<TestSwitchDriver> h(switchModel(false, true));
  Zel::LogCapture logs;
  failUpstreamReads(h, 9);
  // The tenth failure comes after the upstream read succeeded.
  h.segment->runFailureIs(h.requests.hotplugAndSpeedReadOvik, 1);
  h.start();
  EXPECT_TRUE(h.runUntilRunning());
  // Nine failed upstream reads and one failed hotplug read make ten in total, but the good read
  // between them restarted the in-a-row count, so ten in a row is not reached and nothing is
  // logged.
  EXPECT_EQ(h.model.status->registerAccessErrorCounter(), 10u);
  EXPECT_EQ(logs.count(TolvaneAgent::HARDWARE_PCIE_SUPE_INIT_COMM_ERROR), 0u);
}

TEST(SmbusErrors, FailuresWhileRunningAreOnlyCounted) {
  DriverHarness<TestSwitchDriver> h(switchModel(false, true));
  Zel::LogCapture logs;
  auto& d = h.start();
  ASSERT_TRUE(h.runUntilRunning());
  h.ham->hardwarePresentIs(false);  // the tick reads the GPIO inputs over SMBus
  // No successful stuck-port read over SMBus in between to reset the consecutive count.
  d.stuckDownstreamPortPollingIntervalIs(1000);
  // Run numbers count from the request's first run, so the ten failures are placed after the runs
  // already made.
  U64 const runs = d.gpioInRequest()->runCount();
  for (U64 run = runs + 1; run <= runs + 10; ++run)
    h.segment->runFailureIs(h.requests.gpioInRequest, run);
  h.env.fastForwardBy(10.5);
  EXPECT_EQ(d.state(), SwitchDriver::running);
  EXPECT_EQ(h.model.status->registerAccessErrorCounter(), 10u);
  // While running, a failure adds to the total only. The in-a-row count stays 0, so ten failures
  // cause neither a message nor a restart.
  EXPECT_EQ(d.consecutiveSmbusErrors(), 0u);
  EXPECT_EQ(logs.count(TolvaneAgent::HARDWARE_PCIE_SUPE_INIT_COMM_ERROR), 0u);
}

TEST(SmbusErrors, CountWrapsAtEightBits) {
  DriverHarness<TestSwitchDriver> h(switchModel(false));
  auto& d = h.make();
  // 255 + 1 is 256, which does not fit in eight bits and comes back as 0.
  d.consecutiveSmbusErrorsIs(255);
  EXPECT_EQ(d.consecutiveSmbusErrorsInc(1), 0u);
}

}  // namespace
