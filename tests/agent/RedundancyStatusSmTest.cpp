/*
 * Checks how the redundancy protocol and mode decide whether the agent mounts the other cell's PCI
 * device status directory, and for whom. A test sets both on a shared status object and creates
 * the watcher through the agent; creation decides once, and later changes of protocol or mode
 * decide again. Under sso, active gives a mounter that serves the agent and standby one that
 * serves the switch-directory reactor; the other tested combinations give none. The mounter
 * appears or goes within the status change itself, but the directory arrives only when the queued
 * work runs. The last tests swap, silence, release and destroy the watcher or its status.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TolvaneAgent.h"
#include "agent/Agent.h"
#include "agent/RedundancyStatusSm.h"
#include "platform/cell/Cell.h"
#include "platform/zel/Trace.h"
#include "support/ModelBuilder.h"
#include "support/TaskEnvironment.h"

namespace {

using Redundancy::RedundancyMode;
using Redundancy::RedundancyProtocol;
using TolvaneAgent::Agent;
using TolvaneAgent::PeerPciDeviceStatusDirMounter;
using TolvaneAgent::RedundancyStatusSm;

// Records, at each change of the published overall readiness, whether the peer mounter
// was already gone and silenced.
class ReadyWatch : public Hardware::PcieSwitch::PcieSsoStatus::NotifieeConst {
 public:
  ReadyWatch(Zel::Ptr<Hardware::PcieSwitch::PcieSsoStatus> const& s, Agent* agent,
             Zel::Ptr<PeerPciDeviceStatusDirMounter> mounter)
      : NotifieeConst(s), agent_(agent), mounter_(std::move(mounter)) {
    // Done in the constructor body, when agent_ and mounter_ are already set, since the callback
    // uses both.
    hasNotificationActiveIs(true);
  }
  void onPcieSsoReady() override {
    ++changes;
    // Sampled inside the notification, because the order of the two steps can't be seen once the
    // status change has returned. A count of 1 means that mounter_ holds the last reference, so
    // the agent has already dropped its own.
    mounterGoneFirst = agent_->peerPciDeviceStatusDirMounter() == nullptr &&
                       !mounter_->notificationActive() && mounter_->references() == 1;
  }
  int changes = 0;
  bool mounterGoneFirst = false;

 private:
  // Not owned: the agent must outlive the watch.
  Agent* agent_;
  Zel::Ptr<PeerPciDeviceStatusDirMounter> mounter_;
};

class RedundancyStatusSmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This cell is 1, which makes cell 2 the peer; peerDir is therefore stored under cell/2 below.
    Cell::cellIdIs(1);
    AgentBase::AgentEnvironment e;
    e.cellId = 1;
    e.extraArg.is("system", "");
    e.entityManager = em;
    e.redundancyStatus = status;
    agent->environmentIs(e);
    agent->pciDeviceStatusDirIs(local);
    agent->pcieSsoStatusIs(ssoStatus);
    em->entityIs("cell/2/hardware/pciDeviceStatusDir", peerDir);
  }
  void TearDown() override {
    agent = nullptr;
    // Puts back the shared cell id, which one test sets to 2 and which would otherwise carry over
    // into later tests.
    Cell::cellIdIs(1);
  }

  void modeIs(RedundancyProtocol p, RedundancyMode m) {
    // These are two separate changes, and an attached watcher would decide on each, the first time
    // with the old mode. The tests call this while no watcher is attached to the status.
    status->protocolIs(p);
    status->modeIs(m);
  }
  RedundancyStatusSm& watch() { return *agent->redundancyStatusSmIs(status, agent.ptr()); }
  // Null when the agent has no mounter. The pointer keeps nothing alive, so a test that needs the
  // mounter after a change takes a Ptr instead.
  PeerPciDeviceStatusDirMounter* mounter() const {
    return agent->peerPciDeviceStatusDirMounter().ptr();
  }
  // A switch-directory reactor for the standby hand-over.
  TolvaneAgent::SwitchDirReactor& reactor() {
    return *agent->switchDirReactorIs(Zel::makePtr<DrelEm::DrelEmInfo>("uio", 1, true),
                                      TestSupport::configDirOf({}), nullptr, true);
  }

  // Declared first, so it outlives the agent and the entities when the fixture is destroyed.
  Zel::TaskEnvironment task;
  Zel::Ptr<Vantor::EntityManager> em = Zel::makePtr<Vantor::EntityManager>("sysdb");
  Zel::Ptr<Redundancy::RedundancyStatus> status = Zel::makePtr<Redundancy::RedundancyStatus>();
  Zel::Ptr<Hardware::PciDeviceStatusDir> local =
      Zel::makePtr<Hardware::PciDeviceStatusDir>("local");
  Zel::Ptr<Hardware::PciDeviceStatusDir> peerDir =
      Zel::makePtr<Hardware::PciDeviceStatusDir>("pciDeviceStatusDir");
  Zel::Ptr<Hardware::PcieSwitch::PcieSsoStatus> ssoStatus =
      Zel::makePtr<Hardware::PcieSwitch::PcieSsoStatus>("ssoStatus");
  Zel::Ptr<Agent> agent = TolvaneAgent::agentFactory("TolvaneSystem");
};

// ---- The decision table -------------------------------------------------------------------

enum class Peer { none, forAgent, forStandby };

struct DecisionCase {
  char const* label;
  RedundancyProtocol protocol;
  RedundancyMode mode;
  // The expected mounter: none for no mounter at all, otherwise the receiver, which the test
  // compares with standbyMode().
  Peer peer;
};

class RedundancyDecision : public RedundancyStatusSmTest,
                           public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(RedundancyDecision, ProtocolAndModeDecideTheMountAtConstruction) {
  DecisionCase const& c = GetParam();
  modeIs(c.protocol, c.mode);
  RedundancyStatusSm& w = watch();
  EXPECT_TRUE(w.notificationActive());
  EXPECT_TRUE(w.redundancyStatusWatcher()->notificationActive());
  if (c.peer == Peer::none) {
    EXPECT_EQ(mounter(), nullptr);
    // Running the queue shows that no mount was left behind to deliver later, beyond there being
    // no mounter now.
    task.runUntilIdle();
    EXPECT_EQ(agent->pciDeviceStatusDirRemote(), nullptr);
    return;
  }
  ASSERT_NE(mounter(), nullptr);
  EXPECT_EQ(mounter()->label(), "");
  EXPECT_EQ(mounter()->path(), "cell/2/hardware/pciDeviceStatusDir");
  EXPECT_EQ(mounter()->typeName(), "Hardware::PciDeviceStatusDir");
  EXPECT_EQ(mounter()->entityManager(), em);
  EXPECT_EQ(mounter()->clock(), Zel::ActivityFacility::clock());
  EXPECT_EQ(mounter()->tolvaneAgent(), agent.ptr());
  EXPECT_EQ(mounter()->standbyMode(), c.peer == Peer::forStandby);
  EXPECT_EQ(mounter()->starts(), 1u);  // started at once
}

// The rpr, simplex and unknown rows use modes that would mount under sso, so they show that the
// protocol alone can rule a mount out. The remaining sso rows show the same for the mode.
INSTANTIATE_TEST_SUITE_P(
    Table, RedundancyDecision,
    ::testing::Values(
        DecisionCase{"ssoActive", RedundancyProtocol::sso, RedundancyMode::active, Peer::forAgent},
        DecisionCase{"ssoStandby", RedundancyProtocol::sso, RedundancyMode::standby,
                     Peer::forStandby},
        DecisionCase{"ssoSwitchover", RedundancyProtocol::sso, RedundancyMode::switchover,
                     Peer::none},
        // Modes the redundancy service never reports under sso: dropped, not asserted.
        DecisionCase{"ssoInitializing", RedundancyProtocol::sso, RedundancyMode::initializing,
                     Peer::none},
        DecisionCase{"ssoUnknown", RedundancyProtocol::sso, RedundancyMode::unknownMode,
                     Peer::none},
        DecisionCase{"rprActive", RedundancyProtocol::rpr, RedundancyMode::active, Peer::none},
        DecisionCase{"simplexStandby", RedundancyProtocol::simplex, RedundancyMode::standby,
                     Peer::none},
        DecisionCase{"unknownActive", RedundancyProtocol::unknownProtocol, RedundancyMode::active,
                     Peer::none}),
    [](auto const& info) { return std::string(info.param.label); });

TEST_F(RedundancyStatusSmTest, PeerCellIsTheOtherCell) {
  // The environment from SetUp still says cell 1; only the global id changes. The expected path
  // names cell 1, so the peer is worked out from the global id when the watcher decides: 1 gives
  // 2, and 2 gives 1.
  Cell::cellIdIs(2);
  modeIs(RedundancyProtocol::sso, RedundancyMode::active);
  watch();
  ASSERT_NE(mounter(), nullptr);
  EXPECT_EQ(mounter()->path(), "cell/1/hardware/pciDeviceStatusDir");
}

TEST_F(RedundancyStatusSmTest, TracesModeAndProtocolByName) {
  modeIs(RedundancyProtocol::sso, RedundancyMode::active);
  // Tracing and capture must be in place before watch(), because the first decision is made and
  // traced during that call. Taking the front record also requires this trace to come before any
  // other.
  TolvaneAgent::_defaultTraceHandle().facility().enabledIs(8, true);
  Zel::TraceCapture capture;
  watch();
  TolvaneAgent::_defaultTraceHandle().facility().enabledIs(8, false);
  ASSERT_FALSE(capture.records().empty());
  EXPECT_EQ(capture.records().front().text,
            "RedundancyStatusSm::handleRedundancyStatus(), mode=active, protocol=sso");
  EXPECT_EQ(capture.records().front().level, 8);
}

// ---- Changes ------------------------------------------------------------------------------

TEST_F(RedundancyStatusSmTest, ActiveMountReachesTheAgentAndSwitchoverWithdrawsIt) {
  modeIs(RedundancyProtocol::sso, RedundancyMode::active);
  watch();
  task.runUntilIdle();
  EXPECT_EQ(agent->pciDeviceStatusDirRemote(), peerDir);
  ASSERT_NE(agent->tolvaneSsoStatusSm(), nullptr);
  EXPECT_TRUE(ssoStatus->pcieSsoReady());

  // The mounter goes (silenced, released) before the readiness is withdrawn.
  ReadyWatch ready(ssoStatus, agent.ptr(), agent->peerPciDeviceStatusDirMounter());
  // The whole withdrawal happens inside this call; the checks below run without touching the task
  // queue.
  status->modeIs(RedundancyMode::switchover);
  EXPECT_EQ(mounter(), nullptr);
  EXPECT_EQ(agent->pciDeviceStatusDirRemote(), nullptr);
  EXPECT_EQ(agent->tolvaneSsoStatusSm(), nullptr);
  EXPECT_EQ(ready.changes, 1);
  EXPECT_TRUE(ready.mounterGoneFirst);
  EXPECT_FALSE(ssoStatus->pcieSsoReady());
  EXPECT_EQ(ssoStatus->pcieModuleSsoReadySize(), 0u);
}

TEST_F(RedundancyStatusSmTest, SameDecisionKeepsTheMounterAndStartsItAgain) {
  modeIs(RedundancyProtocol::sso, RedundancyMode::standby);
  RedundancyStatusSm& w = watch();
  Zel::Ptr<PeerPciDeviceStatusDirMounter> const first = agent->peerPciDeviceStatusDirMounter();
  // Protocol and mode are unchanged, so the agent returns the mounter it has and the handler
  // starts it once more: starts() goes from 1 to 2.
  w.handleRedundancyStatus();
  EXPECT_EQ(agent->peerPciDeviceStatusDirMounter(), first);
  EXPECT_EQ(first->starts(), 2u);
  // A change of another attribute is not watched.
  status->switchoverStageIs("PCIEAcquired", true);
  EXPECT_EQ(first->starts(), 2u);
}

TEST_F(RedundancyStatusSmTest, StandbyMountReachesTheReactorWhichKeepsItAfterTheDrop) {
  reactor();
  modeIs(RedundancyProtocol::sso, RedundancyMode::standby);
  watch();
  task.runUntilIdle();
  EXPECT_EQ(agent->switchDirReactor()->pciDeviceStatusDirRemote(), peerDir);
  EXPECT_EQ(agent->pciDeviceStatusDirRemote(), nullptr);
  EXPECT_EQ(agent->tolvaneSsoStatusSm(), nullptr);

  // The mode is still standby, so the protocol change alone removes the mounter. Unlike the agent,
  // which loses its directory on a switchover, the reactor keeps the one it was given.
  status->protocolIs(RedundancyProtocol::rpr);
  EXPECT_EQ(mounter(), nullptr);
  EXPECT_EQ(agent->switchDirReactor()->pciDeviceStatusDirRemote(), peerDir);
}

TEST_F(RedundancyStatusSmTest, DirectModeChangeReplacesTheMounterAndTheOldOneStaysQuiet) {
  reactor();
  modeIs(RedundancyProtocol::sso, RedundancyMode::standby);
  watch();
  Zel::Ptr<PeerPciDeviceStatusDirMounter> const old = agent->peerPciDeviceStatusDirMounter();
  status->modeIs(RedundancyMode::active);  // before the standby mount completes
  ASSERT_NE(mounter(), nullptr);
  // Comparing addresses is meaningful because old keeps the first mounter alive; a freed one could
  // have its address reused by the new one.
  EXPECT_NE(mounter(), old.ptr());
  EXPECT_FALSE(mounter()->standbyMode());
  old->start();  // even a completion of its own must not be delivered
  task.runUntilIdle();
  EXPECT_EQ(agent->switchDirReactor()->pciDeviceStatusDirRemote(), nullptr);
  EXPECT_EQ(agent->pciDeviceStatusDirRemote(), peerDir);
}

TEST_F(RedundancyStatusSmTest, WithoutStatusNothingIsMountedAndANewStatusDecidesAtOnce) {
  auto& w = *agent->redundancyStatusSmIs(nullptr, agent.ptr());
  EXPECT_EQ(w.redundancyStatus(), nullptr);
  EXPECT_EQ(w.redundancyStatusWatcher(), nullptr);
  EXPECT_EQ(mounter(), nullptr);

  modeIs(RedundancyProtocol::sso, RedundancyMode::active);
  // Setting the status decides within the call, so the mounter is there without a further change
  // or a run of the queue.
  w.redundancyStatusIs(status);
  EXPECT_EQ(w.redundancyStatus(), status);
  ASSERT_NE(mounter(), nullptr);
  EXPECT_TRUE(w.redundancyStatusWatcher()->notificationActive());

  // Another status object: the reactor moves to it and decides again.
  auto other = Zel::makePtr<Redundancy::RedundancyStatus>();
  other->protocolIs(RedundancyProtocol::sso);
  other->modeIs(RedundancyMode::standby);
  w.redundancyStatusIs(other);
  ASSERT_NE(mounter(), nullptr);
  EXPECT_TRUE(mounter()->standbyMode());
  status->modeIs(RedundancyMode::switchover);  // the old status is not watched any more
  EXPECT_NE(mounter(), nullptr);

  // Del returns the status it lets go. The mounter stays: giving up the status stops further
  // decisions but doesn't undo the last one.
  EXPECT_EQ(w.redundancyStatusDel(), other);
  other->modeIs(RedundancyMode::switchover);
  EXPECT_NE(mounter(), nullptr);
}

TEST_F(RedundancyStatusSmTest, SilencedOrReleasedWatcherIgnoresChanges) {
  modeIs(RedundancyProtocol::sso, RedundancyMode::active);
  Zel::Ptr<RedundancyStatusSm> const w = agent->redundancyStatusSmIs(status, agent.ptr());
  RedundancyStatusSm::ZelRedundancyStatus* const r = w->redundancyStatusWatcher();
  // Silencing the watcher also silences its inner reactor, so the switchover below passes
  // unnoticed and the mounter from the active decision remains.
  w->hasNotificationActiveIs(false);
  EXPECT_FALSE(r->notificationActive());
  status->modeIs(RedundancyMode::switchover);
  EXPECT_NE(mounter(), nullptr);

  // Turning notifications on again does not catch up on the missed switchover. The mounter must
  // still exist, since the check after the next change dereferences it.
  w->hasNotificationActiveIs(true);
  // Marks the inner reactor as a zombie, which must ignore changes although notifications are on.
  // Had it acted on standby, the mounter would have been replaced by one with standbyMode true.
  w->zelDoZombieReactors(true);
  EXPECT_TRUE(r->zelZombie());
  status->modeIs(RedundancyMode::standby);
  EXPECT_FALSE(mounter()->standbyMode());
  w->zelDoZombieReactors(false);

  // The agent lets the watcher go: its destructor retires and unbinds the reactor.
  agent->redundancyStatusSmDel();
  EXPECT_FALSE(w->notificationActive());
  // The local w holds the last reference, so the agent has dropped its own while the object can
  // still be inspected. The mounter belongs to the agent and outlasts the watcher's release.
  EXPECT_EQ(w->references(), 1);
  status->modeIs(RedundancyMode::switchover);
  EXPECT_NE(mounter(), nullptr);
}

TEST_F(RedundancyStatusSmTest, DestroyedWatcherUnbindsFromTheStatus) {
  // Compared with a baseline rather than zero, so the test doesn't depend on who else is
  // registered with the status.
  std::size_t const before = status->notifieeCount();
  {
    // Built by the class factory and not handed to the agent, so w going out of scope destroys it.
    Zel::Ptr<RedundancyStatusSm> w = RedundancyStatusSm::RedundancyStatusSmIs(status, agent.ptr());
    EXPECT_EQ(status->notifieeCount(), before + 1);
  }
  EXPECT_EQ(status->notifieeCount(), before);
  modeIs(RedundancyProtocol::sso, RedundancyMode::active);  // nothing left to call
  EXPECT_EQ(mounter(), nullptr);
}

TEST_F(RedundancyStatusSmTest, WatcherWithoutAgentDoesNothing) {
  modeIs(RedundancyProtocol::sso, RedundancyMode::active);
  // Both the decision at construction and the one after the switchover run with a null agent,
  // under a protocol and mode that would otherwise mount.
  Zel::Ptr<RedundancyStatusSm> const w = RedundancyStatusSm::RedundancyStatusSmIs(status, nullptr);
  status->modeIs(RedundancyMode::switchover);
  EXPECT_EQ(w->tolvaneAgent(), nullptr);
  EXPECT_EQ(mounter(), nullptr);
}

}  // namespace
