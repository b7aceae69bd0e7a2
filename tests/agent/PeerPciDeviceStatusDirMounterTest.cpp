/*
 * Checks who receives the peer's PCI device status directory once a mount of it completes. The
 * fixture puts a directory into an entity manager under the peer path, gets a mounter from the
 * agent and starts it; completion is queued work, so results appear after runUntilIdle(). The
 * standbyMode flag picks the receiver: false means the agent, true its switch-directory reactor.
 * Further cases cover completions without a usable directory and mounters the agent does not hold.
 */
#include <gtest/gtest.h>

#include <string>

#include "TolvaneAgent.h"
#include "agent/Agent.h"
#include "agent/PeerPciDeviceStatusDirMounter.h"
#include "platform/zel/Trace.h"
#include "platform/zel/Type.h"
#include "support/ModelBuilder.h"
#include "support/TaskEnvironment.h"

namespace {

using TolvaneAgent::Agent;
using TolvaneAgent::PeerPciDeviceStatusDirMounter;

constexpr char peerPath[] = "cell/2/hardware/pciDeviceStatusDir";

class PeerPciDeviceStatusDirMounterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent->pciDeviceStatusDirIs(local);
    agent->pcieSsoStatusIs(ssoStatus);
    em->entityIs(peerPath, peerDir);
  }
  // Drops the fixture's agent reference while the task environment and the entities still exist;
  // the members themselves are destroyed later.
  void TearDown() override { agent = nullptr; }

  // The agent's mounter for the peer's directory, started.
  PeerPciDeviceStatusDirMounter& mountFor(bool standbyMode) {
    // The agent holds the mounter, so the returned reference is good until a Del or a replacement.
    // A test that goes past either must take its own Ptr first.
    auto const& m = agent->peerPciDeviceStatusDirMounterIs(
        "", peerPath, em, Zel::ActivityFacility::clock(), standbyMode, agent.ptr());
    m->start();
    return *m;
  }
  TolvaneAgent::SwitchDirReactor& reactor() {
    return *agent->switchDirReactorIs(Zel::makePtr<DrelEm::DrelEmInfo>("uio", 1, true),
                                      TestSupport::configDirOf({}), nullptr, true);
  }

  // Declared first and so destroyed last, after the agent and the entities that queued work may
  // refer to.
  Zel::TaskEnvironment task;
  Zel::Ptr<Vantor::EntityManager> em = Zel::makePtr<Vantor::EntityManager>("sysdb");
  Zel::Ptr<Hardware::PciDeviceStatusDir> local =
      Zel::makePtr<Hardware::PciDeviceStatusDir>("local");
  Zel::Ptr<Hardware::PciDeviceStatusDir> peerDir =
      Zel::makePtr<Hardware::PciDeviceStatusDir>("pciDeviceStatusDir");
  Zel::Ptr<Hardware::PcieSwitch::PcieSsoStatus> ssoStatus =
      Zel::makePtr<Hardware::PcieSwitch::PcieSsoStatus>("ssoStatus");
  Zel::Ptr<Agent> agent = TolvaneAgent::agentFactory("TolvaneSystem");
};

TEST_F(PeerPciDeviceStatusDirMounterTest, FactoryMountsTheDirectoryTypeReadOnly) {
  auto const m = PeerPciDeviceStatusDirMounter::PeerPciDeviceStatusDirMounterIs(
      "tag", peerPath, em, Zel::ActivityFacility::clock(), true, agent.ptr());
  EXPECT_EQ(m->label(), "tag");
  EXPECT_EQ(m->path(), peerPath);
  EXPECT_EQ(m->typeName(), "Hardware::PciDeviceStatusDir");
  EXPECT_EQ(m->mode(), "r");
  EXPECT_EQ(m->entityManager(), em);
  EXPECT_EQ(m->clock(), Zel::ActivityFacility::clock());
  EXPECT_TRUE(m->standbyMode());
  EXPECT_EQ(m->tolvaneAgent(), agent.ptr());
  EXPECT_TRUE(m->notificationActive());
  EXPECT_EQ(m->starts(), 0u);  // mounting begins with start()
  ASSERT_NE(m->fwkType(), nullptr);
  EXPECT_EQ(m->fwkType()->name(), "TolvaneAgent::PeerPciDeviceStatusDirMounter");
}

TEST_F(PeerPciDeviceStatusDirMounterTest, AgentModeHandsTheDirectoryToTheAgent) {
  // Created although agent mode does not use it: the last check needs a reactor to show that it
  // received nothing.
  reactor();
  mountFor(false);
  EXPECT_EQ(agent->pciDeviceStatusDirRemote(), nullptr);  // completion comes later
  task.runUntilIdle();
  EXPECT_EQ(agent->pciDeviceStatusDirRemote(), peerDir);
  ASSERT_NE(agent->tolvaneSsoStatusSm(), nullptr);
  EXPECT_EQ(agent->tolvaneSsoStatusSm()->pciDeviceStatusDirRemote(), peerDir);
  EXPECT_EQ(agent->switchDirReactor()->pciDeviceStatusDirRemote(), nullptr);
}

TEST_F(PeerPciDeviceStatusDirMounterTest, StandbyModeHandsTheDirectoryToTheReactor) {
  reactor();
  mountFor(true);
  task.runUntilIdle();
  EXPECT_EQ(agent->switchDirReactor()->pciDeviceStatusDirRemote(), peerDir);
  EXPECT_EQ(agent->pciDeviceStatusDirRemote(), nullptr);
  EXPECT_EQ(agent->tolvaneSsoStatusSm(), nullptr);
}

TEST_F(PeerPciDeviceStatusDirMounterTest, StandbyModeWithoutReactorHandsNothingOn) {
  mountFor(true);
  task.runUntilIdle();
  EXPECT_EQ(agent->switchDirReactor(), nullptr);
  EXPECT_EQ(agent->pciDeviceStatusDirRemote(), nullptr);
}

// A completion without a PCI device status directory hands null on: for the agent this
// ends the SSO readiness machine it had.
struct NoDirectoryCase {
  char const* label;
  // Makes the mount at peerPath end in an error.
  bool failMount;
  // Replaces the entity at peerPath with one of another type, so a mount finds something that is
  // not a status directory.
  bool otherType;
};

class PeerMountWithoutDirectory : public PeerPciDeviceStatusDirMounterTest,
                                  public ::testing::WithParamInterface<NoDirectoryCase> {};

TEST_P(PeerMountWithoutDirectory, HandsNullOn) {
  // Starts from a non-null directory and an existing machine, so the nulls checked at the end are
  // the work of the completion and not the initial state.
  agent->pciDeviceStatusDirRemoteIs(Zel::makePtr<Hardware::PciDeviceStatusDir>("earlier"));
  ASSERT_NE(agent->tolvaneSsoStatusSm(), nullptr);
  if (GetParam().failMount) em->mountFailureIs(peerPath, Vantor::mountFailure_);
  if (GetParam().otherType) em->entityIs(peerPath, Zel::makePtr<Hardware::PciDeviceConfigDir>("x"));
  mountFor(false);
  task.runUntilIdle();
  EXPECT_EQ(agent->pciDeviceStatusDirRemote(), nullptr);
  EXPECT_EQ(agent->tolvaneSsoStatusSm(), nullptr);
  EXPECT_FALSE(ssoStatus->pcieSsoReady());
}

INSTANTIATE_TEST_SUITE_P(Cases, PeerMountWithoutDirectory,
                         ::testing::Values(NoDirectoryCase{"failedMount", true, false},
                                           NoDirectoryCase{"otherType", false, true}),
                         [](auto const& info) { return std::string(info.param.label); });

TEST_F(PeerPciDeviceStatusDirMounterTest, ReleasedReplacedOrForeignMounterNeverDelivers) {
  reactor();
  // Released by the agent, but still referenced here.
  Zel::Ptr<PeerPciDeviceStatusDirMounter> released(&mountFor(true));
  agent->peerPciDeviceStatusDirMounterDel();
  // Replaced by a mounter of the other kind, still referenced here and even started again.
  Zel::Ptr<PeerPciDeviceStatusDirMounter> replaced(&mountFor(true));
  // Asking with the other standbyMode makes the agent replace its mounter instead of returning the
  // same one.
  mountFor(false);
  replaced->start();
  // Built outside the agent, with notifications on.
  auto const foreign = PeerPciDeviceStatusDirMounter::PeerPciDeviceStatusDirMounterIs(
      "", peerPath, em, Zel::ActivityFacility::clock(), true, agent.ptr());
  foreign->start();
  task.runUntilIdle();
  // The released, replaced and foreign mounters all have standbyMode true and would deliver here,
  // while the current one has false and delivers to the agent. The two receivers therefore tell a
  // stale delivery from the proper one.
  EXPECT_EQ(agent->switchDirReactor()->pciDeviceStatusDirRemote(), nullptr);
  EXPECT_EQ(agent->pciDeviceStatusDirRemote(), peerDir);  // the current one did deliver
}

TEST_F(PeerPciDeviceStatusDirMounterTest, MounterReleasedBeforeCompletionLeavesNoWork) {
  mountFor(false);
  // One start queues one completion; the Del must take the count from 1 to 0 at once, not leave a
  // task that finds its mounter gone.
  EXPECT_EQ(task.pendingCount(), 1u);
  agent->peerPciDeviceStatusDirMounterDel();
  EXPECT_EQ(task.pendingCount(), 0u);
  task.runUntilIdle();
  EXPECT_EQ(agent->pciDeviceStatusDirRemote(), nullptr);
}

TEST_F(PeerPciDeviceStatusDirMounterTest, CompletionTraceNamesTheMountAndTheEntity) {
  mountFor(false);
  // Enabled after start(), so the first captured record comes from the completion.
  TolvaneAgent::_defaultTraceHandle().facility().enabledIs(8, true);
  Zel::TraceCapture capture;
  task.runUntilIdle();
  // Switched off before the checks, because a failing ASSERT returns early and would leave the
  // shared facility tracing in later tests.
  TolvaneAgent::_defaultTraceHandle().facility().enabledIs(8, false);
  ASSERT_FALSE(capture.records().empty());
  EXPECT_EQ(capture.records().front().level, 8);
  EXPECT_EQ(capture.records().front().text,
            "PeerPciDeviceStatusDirMounter::handleComplete(): "
            "DirMounter(cell/2/hardware/pciDeviceStatusDir, Hardware::PciDeviceStatusDir, r) "
            "pciDeviceStatusDir");
}

}  // namespace
