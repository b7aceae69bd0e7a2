/*
 * Tests the state machine that compares the local PCI device directory with the peer's and
 * publishes readiness per module, plus one combined flag, into a status object. Most tests fill
 * the two directories, create the machine with build(), then change the directories and read the
 * results from the status and from the machine's own counters. Results are checked straight after
 * each change, because the machine reacts inside the directory call. The last test reaches the
 * same status through a simulated chassis with running agents, where simulated time must pass
 * before a result shows.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "TolvaneAgent.h"
#include "agent/TolvaneSsoStatusSm.h"
#include "platform/zel/Trace.h"
#include "sim/Chassis.h"
#include "support/ChassisAgents.h"
#include "support/TaskEnvironment.h"

namespace {

using TolvaneAgent::TolvaneSsoStatusSm;
using Modules = std::map<std::string, bool>;

// Starts without a machine, so a test must call build() before it uses sm or count().
class TolvaneSsoStatusSmTest : public ::testing::Test {
 protected:
  // Releases the machine while the directories, the status and the task environment it was built
  // on still exist.
  void TearDown() override { sm = nullptr; }

  static void add(Zel::Ptr<Hardware::PciDeviceStatusDir> const& dir, char const* name) {
    dir->pciDeviceStatusIs(Zel::makePtr<Hardware::PciDeviceStatus>(name));
  }
  static void del(Zel::Ptr<Hardware::PciDeviceStatusDir> const& dir, char const* name) {
    dir->pciDeviceStatusDel(name);
  }
  // Passes in the members as they are at the moment of the call. Devices added earlier are
  // therefore seen by the first evaluation, later ones arrive as notifications, and a test can set
  // status to null beforehand to run without it.
  TolvaneSsoStatusSm& build() {
    sm = TolvaneSsoStatusSm::TolvaneSsoStatusSmIs(local, remote, status);
    return *sm;
  }
  // What is published per module.
  Modules modules() const {
    // Copied into an ordered map so that a whole result can be compared with a literal: a missing
    // or surplus module fails the test as well as a wrong value.
    Modules out;
    for (auto const& [k, v] : status->pcieModuleSsoReadyIter()) out[k] = v;
    return out;
  }
  // A module that was never counted reads as 0, so tests that care whether an entry exists look at
  // localDeviceSlotsIter() instead.
  unsigned count(char const* module) const { return sm->localDeviceSlots(module); }

  // Declared first so that it is constructed before the other members and destroyed after them.
  Zel::TaskEnvironment task;
  Zel::Ptr<Hardware::PciDeviceStatusDir> local =
      Zel::makePtr<Hardware::PciDeviceStatusDir>("local");
  Zel::Ptr<Hardware::PciDeviceStatusDir> remote =
      Zel::makePtr<Hardware::PciDeviceStatusDir>("remote");
  Zel::Ptr<Hardware::PcieSwitch::PcieSsoStatus> status =
      Zel::makePtr<Hardware::PcieSwitch::PcieSsoStatus>("ssoStatus");
  Zel::Ptr<TolvaneSsoStatusSm> sm;
};

// ---- The first evaluation -----------------------------------------------------------------

struct InitialCase {
  // Becomes the suffix of the generated test name, so it must be unique among the cases and
  // contain only characters that are valid in an identifier.
  char const* label;
  std::vector<char const*> local;
  std::vector<char const*> remote;
  Modules published;
  // The combined flag: true when no published module is false, which includes the case of no
  // modules at all.
  bool ready;
};

class SsoInitial : public TolvaneSsoStatusSmTest,
                   public ::testing::WithParamInterface<InitialCase> {};

// Both directories are filled before build(), so the expected values must come from the evaluation
// done during creation and not from a later notification.
TEST_P(SsoInitial, PublishesAtOnce) {
  InitialCase const& c = GetParam();
  for (char const* n : c.local) add(local, n);
  for (char const* n : c.remote) add(remote, n);
  build();
  EXPECT_TRUE(sm->initialized());
  EXPECT_TRUE(sm->notificationActive());
  EXPECT_EQ(modules(), c.published);
  EXPECT_EQ(status->pcieSsoReady(), c.ready);
}

// The module key is the text in front of the first ":SwitchcardSwitch", and whatever follows that
// marker is ignored: "Lc3:SwitchcardSwitch0" gives "Lc3", while "Lc3:Nic" and "Fabric1" have no
// marker and take no part. A key may be empty. With Lc3 false and Lc4 true the combined flag is
// false, since one waiting module is enough to hold it down.
INSTANTIATE_TEST_SUITE_P(
    Cases, SsoInitial,
    ::testing::Values(
        InitialCase{"nothing", {}, {}, {}, true},
        InitialCase{"noSwitchcardDevice", {"Lc3:Nic", "Fabric1"}, {"Lc3:Nic"}, {}, true},
        InitialCase{"peerSeesIt",
                    {"Lc3:SwitchcardSwitch"},
                    {"Lc3:SwitchcardSwitch"},
                    {{"Lc3", true}},
                    true},
        InitialCase{"peerMissesIt", {"Lc3:SwitchcardSwitch"}, {}, {{"Lc3", false}}, false},
        InitialCase{"oneOfTwoModules",
                    {"Lc3:SwitchcardSwitch", "Lc4:SwitchcardSwitch"},
                    {"Lc4:SwitchcardSwitch"},
                    {{"Lc3", false}, {"Lc4", true}},
                    false},
        // Any device of the module on the peer counts for the whole module.
        InitialCase{"otherDeviceOfModule",
                    {"Lc3:SwitchcardSwitch0"},
                    {"Lc3:SwitchcardSwitch1"},
                    {{"Lc3", true}},
                    true},
        InitialCase{"emptyKey", {":SwitchcardSwitch"}, {":SwitchcardSwitchX"}, {{"", true}}, true},
        InitialCase{"keyEndsAtFirstMarker",
                    {"A:SwitchcardSwitch:SwitchcardSwitch"},
                    {"A:SwitchcardSwitch"},
                    {{"A", true}},
                    true},
        // A module only the peer has gets no member.
        InitialCase{"peerOnlyModule", {}, {"Lc9:SwitchcardSwitch"}, {}, true}),
    [](auto const& info) { return std::string(info.param.label); });

// Two local names share the key "Lc3", so they add up to 2 under one entry. The peer's "Lc9" is
// recorded on the remote side only and leaves the local table at one entry.
TEST_F(TolvaneSsoStatusSmTest, CountsEveryLocalDeviceOfAModule) {
  add(local, "Lc3:SwitchcardSwitch0");
  add(local, "Lc3:SwitchcardSwitch1");
  add(remote, "Lc9:SwitchcardSwitch");
  build();
  EXPECT_EQ(count("Lc3"), 2u);
  EXPECT_TRUE(sm->remoteDeviceSlots("Lc9"));
  EXPECT_EQ(sm->localDeviceSlotsIter().size(), 1u);
}

// Fixes the order of the first evaluation: local devices, then remote devices, then one closing
// status update. Because Lc3 is counted before the peer's list has been read, the status is
// briefly 0 and turns 1 once the remote pass finds the module. "Other" is traced but triggers no
// status update.
TEST_F(TolvaneSsoStatusSmTest, FirstEvaluationTracesInOrder) {
  add(local, "Lc3:SwitchcardSwitch");
  add(local, "Other");
  add(remote, "Lc3:SwitchcardSwitch");
  TolvaneAgent::_defaultTraceHandle().facility().enabledIs(7, true);
  // The capture has to exist before build(), because the whole first evaluation runs inside that
  // call.
  Zel::TraceCapture capture;
  build();
  // The trace handle does not belong to the fixture, so the level is switched off by hand to keep
  // it from staying on for later tests.
  TolvaneAgent::_defaultTraceHandle().facility().enabledIs(7, false);
  std::vector<std::string> texts;
  for (auto const& r : capture.records()) {
    EXPECT_EQ(r.level, 7);
    texts.push_back(r.text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "void TolvaneAgent::TolvaneSsoStatusSm::handleInitialized()",
                       "TolvaneSsoStatusSm::updateLocalDevices",
                       "TolvaneSsoStatusSm::updateLocalDevices: Lc3:SwitchcardSwitch",
                       "void TolvaneAgent::TolvaneSsoStatusSm::updatePcieSsoStatus()",
                       "Pcie Sso status is 0",
                       "TolvaneSsoStatusSm::updateLocalDevices: Other",
                       "TolvaneSsoStatusSm::updateRemoteDevices",
                       "TolvaneSsoStatusSm::updateRemoteDevices: Lc3:SwitchcardSwitch",
                       "void TolvaneAgent::TolvaneSsoStatusSm::updatePcieSsoStatus()",
                       "Pcie Sso status is 1",
                       "void TolvaneAgent::TolvaneSsoStatusSm::updatePcieSsoStatus()",
                       "Pcie Sso status is 1",
                   }));
}

// ---- Changes ------------------------------------------------------------------------------

TEST_F(TolvaneSsoStatusSmTest, ReadinessFollowsPeerAndLocalDevices) {
  // The peer shows one of the two local devices, which is enough, as matching is done per module
  // and not per device.
  add(local, "Lc3:SwitchcardSwitch0");
  add(local, "Lc3:SwitchcardSwitch1");
  add(remote, "Lc3:SwitchcardSwitch0");
  build();
  EXPECT_EQ(modules(), (Modules{{"Lc3", true}}));
  EXPECT_TRUE(status->pcieSsoReady());

  del(remote, "Lc3:SwitchcardSwitch0");
  EXPECT_EQ(modules(), (Modules{{"Lc3", false}}));
  EXPECT_FALSE(status->pcieSsoReady());

  // A new module the peer does not see yet.
  add(local, "Lc4:SwitchcardSwitch");
  EXPECT_EQ(modules(), (Modules{{"Lc3", false}, {"Lc4", false}}));
  add(remote, "Lc4:SwitchcardSwitch");
  EXPECT_EQ(modules(), (Modules{{"Lc3", false}, {"Lc4", true}}));

  // Once every local device of a module is gone it is ready again, whatever the peer shows;
  // its member stays.
  del(local, "Lc3:SwitchcardSwitch0");
  // One local device is left, so the count is still above zero and Lc3 keeps waiting for the peer.
  EXPECT_EQ(count("Lc3"), 1u);
  EXPECT_FALSE(status->pcieSsoReady());
  del(local, "Lc3:SwitchcardSwitch1");
  EXPECT_EQ(count("Lc3"), 0u);
  EXPECT_EQ(modules(), (Modules{{"Lc3", true}, {"Lc4", true}}));
  EXPECT_TRUE(status->pcieSsoReady());
}

// The local count is unsigned and wraps modulo 256, and any nonzero count makes the module depend
// on the peer. A removal at 0 therefore yields 255, and the module is published as not ready until
// the peer shows it.
TEST_F(TolvaneSsoStatusSmTest, RemovalBelowZeroWrapsAndWaitsForThePeer) {
  add(local, "Lc3:SwitchcardSwitch");
  build();
  del(local, "Lc3:SwitchcardSwitch");
  EXPECT_EQ(count("Lc3"), 0u);
  // A second removal notice for the same device (and one for a module never counted).
  sm->updateLocalDevices("Lc3:SwitchcardSwitch");
  // The handler is called directly with a name that is not in the local directory, which it treats
  // as a removal. Lc7 has no entry yet, so its count starts from 0 and also becomes 255.
  sm->updateLocalDevices("Lc7:SwitchcardSwitch");
  EXPECT_EQ(count("Lc3"), 255u);
  EXPECT_EQ(count("Lc7"), 255u);
  EXPECT_EQ(modules(), (Modules{{"Lc3", false}, {"Lc7", false}}));
  add(remote, "Lc3:SwitchcardSwitch");
  add(remote, "Lc7:SwitchcardSwitch");
  EXPECT_EQ(modules(), (Modules{{"Lc3", true}, {"Lc7", true}}));
  EXPECT_TRUE(status->pcieSsoReady());
}

// Exactly two trace records prove that each name reached its handler and went no further: a status
// update would have added lines of its own.
TEST_F(TolvaneSsoStatusSmTest, NamesThatTakeNoPartPublishNothing) {
  build();
  TolvaneAgent::_defaultTraceHandle().facility().enabledIs(7, true);
  Zel::TraceCapture capture;
  add(local, "Lc3:Nic");
  add(remote, "Lc3:Nic");
  TolvaneAgent::_defaultTraceHandle().facility().enabledIs(7, false);
  ASSERT_EQ(capture.records().size(), 2u);
  EXPECT_EQ(capture.records()[0].text, "TolvaneSsoStatusSm::updateLocalDevices: Lc3:Nic");
  EXPECT_EQ(capture.records()[1].text, "TolvaneSsoStatusSm::updateRemoteDevices: Lc3:Nic");
  EXPECT_TRUE(sm->localDeviceSlotsIter().empty());
  EXPECT_TRUE(sm->remoteDeviceSlotsIter().empty());
}

// The increment creates a missing entry starting from 0. Sums wrap at 256: 255 + 1 gives 0, and
// 200 + 100 = 300 gives 44.
TEST_F(TolvaneSsoStatusSmTest, CountIsModulo256) {
  build();
  sm->localDeviceSlotsInc("m", 255);
  EXPECT_EQ(count("m"), 255u);
  sm->localDeviceSlotsInc("m", 1);
  EXPECT_EQ(count("m"), 0u);
  sm->localDeviceSlotsIs("m", 200);
  sm->localDeviceSlotsInc("m", 100);
  EXPECT_EQ(count("m"), 44u);
  sm->localDeviceSlotsDel("m");
  EXPECT_TRUE(sm->localDeviceSlotsIter().empty());
}

TEST_F(TolvaneSsoStatusSmTest, SilencedOrRetiredMachineIgnoresTheDirectories) {
  add(local, "Lc3:SwitchcardSwitch");
  add(remote, "Lc3:SwitchcardSwitch");
  build();
  // The setting is passed on to both directory watchers, so the peer's removal below goes
  // unnoticed and the published flag keeps its old value.
  sm->hasNotificationActiveIs(false);
  EXPECT_FALSE(sm->pciDeviceStatusDirLocalWatcher()->notificationActive());
  EXPECT_FALSE(sm->pciDeviceStatusDirRemoteWatcher()->notificationActive());
  del(remote, "Lc3:SwitchcardSwitch");
  EXPECT_TRUE(status->pcieSsoReady());
  sm->hasNotificationActiveIs(true);
  // Notifications are on again, yet the retired machine still does not count Lc4. Had it done so,
  // the flag would have dropped, because the peer has no Lc4. The removal missed earlier is not
  // caught up either.
  sm->zelDoZombieReactors(true);
  add(local, "Lc4:SwitchcardSwitch");
  EXPECT_EQ(count("Lc4"), 0u);
  EXPECT_TRUE(status->pcieSsoReady());
}

// The machine registers once with each directory. Those registrations do not keep it alive:
// releasing sm brings both counts to 0 immediately.
TEST_F(TolvaneSsoStatusSmTest, DroppedMachineUnbindsFromBothDirectories) {
  build();
  EXPECT_EQ(local->notifieeCount(), 1u);
  EXPECT_EQ(remote->notifieeCount(), 1u);
  sm = nullptr;
  EXPECT_EQ(local->notifieeCount(), 0u);
  EXPECT_EQ(remote->notifieeCount(), 0u);
  add(local, "Lc3:SwitchcardSwitch");  // nobody left to call
  EXPECT_EQ(status->pcieModuleSsoReadySize(), 0u);
}

// Shutdown empties the published modules and also forces the combined flag to false, although an
// empty set counts as ready in normal evaluation. The single trace record shows that the regular
// status update is not run for this.
TEST_F(TolvaneSsoStatusSmTest, PrepareToDieWithdrawsEveryModule) {
  add(local, "Lc3:SwitchcardSwitch");
  add(local, "Lc4:SwitchcardSwitch");
  add(remote, "Lc3:SwitchcardSwitch");
  add(remote, "Lc4:SwitchcardSwitch");
  build();
  ASSERT_TRUE(status->pcieSsoReady());
  TolvaneAgent::_defaultTraceHandle().facility().enabledIs(7, true);
  Zel::TraceCapture capture;
  sm->doPrepareToDie();
  TolvaneAgent::_defaultTraceHandle().facility().enabledIs(7, false);
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].text, "void TolvaneAgent::TolvaneSsoStatusSm::doPrepareToDie()");
  EXPECT_EQ(status->pcieModuleSsoReadySize(), 0u);
  EXPECT_FALSE(status->pcieSsoReady());
  EXPECT_EQ(count("Lc3"), 1u);  // the machine's own bookkeeping stays
}

// Without a status object the machine still counts devices and only the publishing falls away.
// Without directories the first evaluation has nothing to read but still completes, so
// initialized() is true.
TEST_F(TolvaneSsoStatusSmTest, WithoutStatusOrDirectoriesNothingBreaks) {
  status = nullptr;
  add(local, "Lc3:SwitchcardSwitch");
  build();
  EXPECT_EQ(count("Lc3"), 1u);
  add(remote, "Lc3:SwitchcardSwitch");
  sm->doPrepareToDie();
  sm = TolvaneSsoStatusSm::TolvaneSsoStatusSmIs(nullptr, nullptr, nullptr);
  EXPECT_EQ(sm->pciDeviceStatusDirLocal(), nullptr);
  EXPECT_EQ(sm->pciDeviceStatusDirRemote(), nullptr);
  EXPECT_TRUE(sm->initialized());
}

TEST_F(TolvaneSsoStatusSmTest, ReplacedDirectoryIsWatchedInstead) {
  build();
  auto other = Zel::makePtr<Hardware::PciDeviceStatusDir>("other");
  // Setting a new directory unbinds the machine from the old one, so from here on only "other" can
  // supply the peer's devices.
  sm->pciDeviceStatusDirRemoteIs(other);
  EXPECT_EQ(sm->pciDeviceStatusDirRemote(), other);
  EXPECT_EQ(remote->notifieeCount(), 0u);
  add(local, "Lc3:SwitchcardSwitch");
  add(remote, "Lc3:SwitchcardSwitch");  // not watched any more
  EXPECT_FALSE(status->pcieSsoReady());
  add(other, "Lc3:SwitchcardSwitch");
  EXPECT_TRUE(status->pcieSsoReady());
  // Removing the directory hands back the one that was set, ends its notifications and leaves the
  // machine with null.
  EXPECT_EQ(sm->pciDeviceStatusDirLocalDel(), local);
  EXPECT_EQ(local->notifieeCount(), 0u);
  EXPECT_EQ(sm->pciDeviceStatusDirLocal(), nullptr);
}

// ---- End to end: the chassis' devices, the agents, the published readiness -----------------

// Two line cards whose switches both supervisors see: the active supervisor's system agent
// mounts the peer's device list and publishes each module's readiness.
constexpr char ssoChassis[] = R"({
  "cells": [1, 2], "cell": 1, "redundancy": {"protocol": "sso", "mode": "active"},
  "switches": [
    {"name": "lc1", "family": "plx8600", "upstreamBridge": "up", "bridges": [
      {"name": "up", "ports": [{"port": 0, "cell": 1}, {"port": 8, "cell": 2}]},
      {"name": "SwitchcardSwitch", "ports": [{"port": 2}]}]},
    {"name": "lc2", "family": "plx8700", "upstreamBridge": "up", "bridges": [
      {"name": "up", "ports": [{"port": 0, "cell": 1}, {"port": 8, "cell": 2}]},
      {"name": "SwitchcardSwitch", "ports": [{"port": 2}]}]}
  ]
})";

TEST(SsoReadinessEndToEnd, ModuleReadinessFollowsWhatThePeerSees) {
  Sim::Scenario const scenario = Sim::Scenario::fromText(ssoChassis, "sso.json");
  TestSupport::ChassisAgents run(scenario);
  // Gives the agents simulated time to start, mount the peer's list and publish before the status
  // is looked up.
  run.runFor(2);
  auto const sso = run.chassis().entityManager()->getEntity<Hardware::PcieSwitch::PcieSsoStatus>(
      Sim::Chassis::ssoStatusPath);
  ASSERT_NE(sso, nullptr);
  auto const published = [&sso] {
    Modules out;
    for (auto const& [k, v] : sso->pcieModuleSsoReadyIter()) out[k] = v;
    return out;
  };
  EXPECT_EQ(published(), (Modules{{"lc1", true}, {"lc2", true}}));
  EXPECT_TRUE(sso->pcieSsoReady());

  Sim::Chassis::Switch const& lc1 = *run.chassis().switchOf("lc1");
  auto const card = lc1.config->bridge("SwitchcardSwitch");
  ASSERT_NE(card, nullptr);
  // The peer no longer sees lc1's switch: a switchover would lose that module.
  run.chassis().pciDevicePresentIs(lc1, *card, false, U16{2});
  // The presence change concerns cell 2, the peer of active cell 1, and it has to travel through
  // the agents before the status reflects it.
  run.runFor(1);
  EXPECT_EQ(published(), (Modules{{"lc1", false}, {"lc2", true}}));
  EXPECT_FALSE(sso->pcieSsoReady());

  run.chassis().pciDevicePresentIs(lc1, *card, true, U16{2});
  run.runFor(1);
  EXPECT_EQ(published(), (Modules{{"lc1", true}, {"lc2", true}}));
  EXPECT_TRUE(sso->pcieSsoReady());

  // Gone here as well: nothing of the module is left to lose.
  run.chassis().pciDevicePresentIs(lc1, *card, false, U16{2});
  // With the device gone from cell 1 too, lc1's local count falls to 0 and the module no longer
  // depends on the peer. Its entry stays published as true.
  run.chassis().pciDevicePresentIs(lc1, *card, false, U16{1});
  run.runFor(1);
  EXPECT_EQ(published(), (Modules{{"lc1", true}, {"lc2", true}}));
  EXPECT_TRUE(sso->pcieSsoReady());
}

}  // namespace
