/*
 * Drives the agent through its start hooks in both of its roles, against an in-process entity
 * manager and simulated PLX chips, and checks what it mounts, builds, hands on and tears down. The
 * fixture supplies the database, the redundancy objects and an SMBus segment; start() sets the
 * environment, calls doStart and normally runs the activity until idle, which completes the mounts
 * and triggers the hand-off. Other tests use the setters on an agent that was not started. The
 * SMBus directory, the stage path, the SIGBUS disposition and the trace levels belong to the
 * process, so tests reset them or run in a forked child.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <utility>
#include <sstream>
#include <string>
#include <vector>

#include "TolvaneAgent.h"
#include "agent/Agent.h"
#include "agent/SwitchHolder.h"
#include "agent/Switchover.h"
#include "platform/smbusclient/SmbusDir.h"
#include "platform/zel/Log.h"
#include "platform/zel/Trace.h"
#include "platform/zel/Type.h"
#include "sim/PlxChip.h"
#include "sim/SmbusSegment.h"
#include "sim/Chassis.h"
#include "support/ChassisAgents.h"
#include "support/ForkedChild.h"
#include "support/ModelBuilder.h"
#include "support/TaskEnvironment.h"

namespace {

using Redundancy::RedundancyMode;
using Redundancy::RedundancyProtocol;
using TolvaneAgent::Agent;
using TolvaneAgent::SwitchDriver;

// A mount reduced to what the tests compare. With the defaulted equality two vectors of rows can
// be compared at once, which also checks the number of mounts and their order.
struct MountRow {
  std::string path;
  std::string type;
  std::string mode;
  bool operator==(MountRow const&) const = default;
};

// GoogleTest uses this to print the rows when a comparison fails; without it they would appear as
// raw bytes.
std::ostream& operator<<(std::ostream& os, MountRow const& r) {
  return os << r.path << " " << r.type << " " << r.mode;
}

// The current SIGBUS disposition.
void (*sigbusDisposition())(int) {
  // With a null new action sigaction just reads the disposition, so asking does not disturb the
  // handler under test.
  struct sigaction now {};
  sigaction(SIGBUS, nullptr, &now);
  return now.sa_handler;
}

// Records what the agent holds at the moment it becomes warm.
class WarmWatch : public Agent::NotifieeConst {
 public:
  // Activates itself on construction, so it has to be built before the agent starts in order to
  // see the change.
  explicit WarmWatch(Zel::Ptr<Agent> const& a) : NotifieeConst(a), agent_(a.ptr()) {
    hasNotificationActiveIs(true);
  }
  // Samples the agent from inside the notification. Looking after the start would show the final
  // state and could not prove that the children existed before the agent became warm.
  void onWarm() override {
    // A change to not warm is ignored, so the count is that of turns to warm.
    if (!agent_->warm()) return;
    ++warmings;
    reactorAtWarm = agent_->switchDirReactor() != nullptr;
    watcherAtWarm = agent_->redundancyStatusSm() != nullptr;
    ssoStatusAtWarm = agent_->pcieSsoStatus() != nullptr;
  }
  int warmings = 0;
  bool reactorAtWarm = false;
  bool watcherAtWarm = false;
  bool ssoStatusAtWarm = false;

 private:
  // A plain pointer, so this member does not keep the agent alive.
  Agent* agent_;
};

// Holds one agent and the outside world it needs. Members are created anew for each test, while
// the process-wide state is reset on both sides of it.
class AgentTest : public ::testing::Test {
 protected:
  // Clears what an earlier test in the process may have left: the SMBus directory, the stage path
  // and the bus-error handler. The system name set here is the one the agent's SMBus directory
  // must later report.
  void SetUp() override {
    SmbusClient::SmbusDir::singletonDel();
    TolvaneAgent::stageConfigPath.clear();
    std::signal(SIGBUS, SIG_DFL);
    em->sysnameIs("chassis1");
  }
  void TearDown() override {
    // The agent is released before the process-wide state is reset, so its destructor still meets
    // the state it ran with.
    agent = nullptr;
    SmbusClient::SmbusDir::singletonDel();
    std::signal(SIGBUS, SIG_DFL);
  }

  // A ready 8600 switch on a chip of its own, in a configuration directory at path.
  TestSupport::SwitchModel publishSwitch(Zel::String8 const& path) {
    auto m = TestSupport::ModelBuilder("plx0").upstreamBridge("up", {{0}}).configReady().build();
    m.config->ovikDescIs(
        segment->ovikDescIs(Sim::PlxChip::plxChipIs("plx0", Sim::PlxChip::family8600)));
    // Published after the chip's descriptor is set, so an agent that mounts the directory finds
    // the switch complete.
    em->entityIs(path, TestSupport::configDirOf({m}));
    return m;
  }

  // Builds the agent and runs its hooks up to doInit; the mounts complete on the activity.
  Agent& start(bool system, U16 cell, bool runMounts = true) {
    // An agent the test already assigned is kept, which lets a test attach a watch to it first.
    if (!agent) agent = TolvaneAgent::agentFactory(system ? "TolvaneSystem" : "Tolvane");
    AgentBase::AgentEnvironment e;
    e.cellId = cell;
    // The presence of the key selects the system role; its value is not looked at, as the role
    // cases below show.
    if (system) e.extraArg.is("system", "");
    e.entityManager = em;
    e.redundancyStatus = status;
    e.redundancyStatusMgr = manager;
    agent->environmentIs(e);
    // Leads through doInit, which registers the mounts; they do not complete until the activity
    // runs.
    agent->doStart();
    // With runMounts false the agent stays between doInit and doMountsComplete, so a test can look
    // at the mount list alone, without reactor or drivers.
    if (runMounts) task.runUntilIdle();
    return *agent;
  }

  // Returns the agent's own mount group in the order the mounts were made, and expects on the way
  // that none carries a filter.
  std::vector<MountRow> mounts() const {
    std::vector<MountRow> rows;
    for (auto const& m : em->getMountGroup(agent)->mount()) {
      EXPECT_TRUE(m.filter().empty());
      rows.push_back({m.name(), m.typeName(), m.mode()});
    }
    return rows;
  }

  // Declared first and so destroyed last: the members below are gone before the task environment
  // is.
  Zel::TaskEnvironment task;
  Zel::Ptr<Vantor::EntityManager> em = Zel::makePtr<Vantor::EntityManager>("sysdb");
  // A test may set this to null before start() to run an agent without a redundancy status.
  Zel::Ptr<Redundancy::RedundancyStatus> status = Zel::makePtr<Redundancy::RedundancyStatus>();
  Zel::Ptr<Redundancy::Agent::RedundancyStatusManager> manager =
      Zel::makePtr<Redundancy::Agent::RedundancyStatusManager>();
  Zel::Ptr<Sim::SmbusSegment> segment = Sim::SmbusSegment::smbusSegmentIs("smbus0");
  // Null until a test or start() creates it.
  Zel::Ptr<Agent> agent;
};

// ---- Factories ----------------------------------------------------------------------------

TEST_F(AgentTest, BothFactoriesBuildAnEmptyAgent) {
  Zel::Type const* type = Zel::TypeRegistry::instance().type("TolvaneAgent::Agent");
  ASSERT_NE(type, nullptr);
  ASSERT_TRUE(type->factory());
  // Builds the agent through the registered type alone, so the loop below can compare that route
  // with the agentFactory entry point.
  auto built = Zel::dynamicCast<Agent>(type->factory()({"viaType"}));
  ASSERT_NE(built, nullptr);
  for (Zel::Ptr<Agent> const& a : {built, TolvaneAgent::agentFactory("viaEntry")}) {
    EXPECT_EQ(a->fwkType(), type);
    EXPECT_EQ(a->config(), nullptr);
    EXPECT_EQ(a->switchDirReactor(), nullptr);
    EXPECT_EQ(a->redundancyStatusSm(), nullptr);
    EXPECT_EQ(a->powerFuse(), nullptr);
    // Construction does no work of its own: children, configuration and both flags wait for the
    // hooks or the setters.
    EXPECT_FALSE(a->agentInitComplete());
    EXPECT_FALSE(a->warm());
  }
  EXPECT_EQ(built->name(), Zel::Name("viaType"));
}

// ---- Role ------------------------------------------------------------------------------------

struct RoleCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  char const* label;
  // Key and value pairs for the extra arguments, an empty list included.
  std::vector<std::pair<char const*, char const*>> args;
  bool system;
};

class AgentRole : public AgentTest, public ::testing::WithParamInterface<RoleCase> {};

TEST_P(AgentRole, ExtraArgumentKeySystemChoosesTheRole) {
  RoleCase const& c = GetParam();
  agent = TolvaneAgent::agentFactory("a");
  AgentBase::AgentEnvironment e;
  for (auto const& [k, v] : c.args) e.extraArg.is(k, v);
  e.entityManager = em;
  agent->environmentIs(e);
  // Set to true on purpose, so that the false checked at the end must come from doPreInit and not
  // from the initial value.
  agent->warmIs(true);
  agent->doPreInit();
  EXPECT_EQ(agent->systemAgent(), c.system);
  EXPECT_EQ(agent->agentVantorName(), c.system ? "Tolvane-system" : "Tolvane");
  EXPECT_FALSE(agent->warm());
}

// The key must match exactly: {"system", "no"} still chooses the system role, while "System" as a
// key, or "system" as a value, does not.
INSTANTIATE_TEST_SUITE_P(
    Args, AgentRole,
    ::testing::Values(RoleCase{"systemEmpty", {{"system", ""}}, true},
                      RoleCase{"systemValue", {{"system", "no"}}, true},
                      RoleCase{"systemAmongOthers", {{"a", "1"}, {"system", "x"}}, true},
                      RoleCase{"none", {}, false}, RoleCase{"capitalised", {{"System", ""}}, false},
                      RoleCase{"valueOnly", {{"role", "system"}}, false}),
    [](auto const& info) { return std::string(info.param.label); });

// ---- doInit: SMBus client directory and mounts -----------------------------------------------

TEST_F(AgentTest, PerCellAgentMountsItsFiveRows) {
  Zel::TraceCapture capture;
  TolvaneAgent::_defaultTraceHandle().facility().enabledIs(0, true);
  // Cell 2 rather than 1, so that a cell number fixed in a path would show up. The mounts are left
  // incomplete.
  start(false, 2, false);
  TolvaneAgent::_defaultTraceHandle().facility().enabledIs(0, false);
  // Four of the five paths carry the cell number; hardware/pciDeviceMap/config is common to the
  // cells.
  EXPECT_EQ(mounts(),
            (std::vector<MountRow>{
                {"hardware/cell/2/pcieSwitch/plx/config",
                 "Hardware::PcieSwitch::PcieSwitchConfigDir", "r"},
                {"hardware/cell/2/pcieSwitch/plx/status",
                 "Hardware::PcieSwitch::PcieSwitchStatusDir", "fw"},
                {"hardware/cell/2/pciDeviceMap/config", "Hardware::PciDeviceConfigDir", "r"},
                {"hardware/pciDeviceMap/config", "Hardware::PciDeviceConfigDir", "r"},
                {"cell/2/hardware/pciDeviceStatusDir", "Hardware::PciDeviceStatusDir", "r"},
            }));
  // The group is closed at the end of doInit, before any mount has completed.
  EXPECT_TRUE(em->getMountGroup(agent)->closed());
  // The per-cell agent takes no part in the switchover stages, so it leaves the global path empty.
  EXPECT_TRUE(TolvaneAgent::stageConfigPath.empty());
  ASSERT_FALSE(capture.records().empty());
  EXPECT_EQ(capture.records().front().text, "Tolvane Agent started in cell 2");
  auto dir = SmbusClient::SmbusDir::singletonExists();
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(dir->sysname(), "chassis1");
  EXPECT_EQ(dir->clientBaseName(), "Tolvane");
  // True already, although the activity has not run: the flag tells that doInit is done, not that
  // the mounts are.
  EXPECT_TRUE(agent->agentInitComplete());
}

TEST_F(AgentTest, SystemAgentMountsItsTenRowsInOrder) {
  // In this role the switch configuration and status paths carry no cell, while the redundancy,
  // stage and device status paths still do.
  start(true, 1, false);
  EXPECT_EQ(
      mounts(),
      (std::vector<MountRow>{
          {"hardware/pcieSwitch/plx/config", "Hardware::PcieSwitch::PcieSwitchConfigDir", "r"},
          {"hardware/pcieSwitch/plx/status", "Hardware::PcieSwitch::PcieSwitchStatusDir", "w"},
          {"cell/1/redundancy/status", "Redundancy::RedundancyStatus", "r"},
          {"cell/1/stage/switchover/config/inputDir/Tolvane-system", "Stage::AgentConfig", "wcf"},
          {"power/fuse*/plx", "Power::SoftwareFuse", "wc"},
          {"power/fuse*/all", "Power::SoftwareFuse", "r"},
          {"hardware/pcieSwitch/plx/ssoStatus", "Hardware::PcieSwitch::PcieSsoStatus", "w"},
          {"hardware/cell/1/pciDeviceMap/config", "Hardware::PciDeviceConfigDir", "r"},
          {"hardware/pciDeviceMap/config", "Hardware::PciDeviceConfigDir", "r"},
          {"cell/1/hardware/pciDeviceStatusDir", "Hardware::PciDeviceStatusDir", "r"},
      }));
  // The same text as the fourth mount. doMountsComplete later needs it to find the stage entity.
  EXPECT_EQ(TolvaneAgent::stageConfigPath,
            "cell/1/stage/switchover/config/inputDir/Tolvane-system");
  EXPECT_EQ(SmbusClient::SmbusDir::singletonExists()->clientBaseName(), "Tolvane-system");
}

TEST_F(AgentTest, SecondDoInitDoesNothing) {
  start(false, 1, false);
  std::size_t const before = em->getMountGroup(agent)->mount().size();
  // Removed so that a second doInit that did its work would be caught creating it again; the mount
  // count alone would not show that.
  SmbusClient::SmbusDir::singletonDel();
  agent->doInit();
  EXPECT_EQ(em->getMountGroup(agent)->mount().size(), before);
  EXPECT_EQ(SmbusClient::SmbusDir::singletonExists(), nullptr);
}

// ---- doMountsComplete --------------------------------------------------------------------------

TEST_F(AgentTest, SystemAgentHandsOnInOrder) {
  // Published before the start, so that the hand-off finds a switch and builds its driver.
  auto m = publishSwitch("hardware/pcieSwitch/plx/config");
  status->protocolIs(RedundancyProtocol::sso);
  status->modeIs(RedundancyMode::active);
  // Created here instead of in start(), because the watch has to be attached before warm can
  // change.
  agent = TolvaneAgent::agentFactory("TolvaneSystem");
  WarmWatch warm(agent);
  Zel::TraceCapture capture;
  TolvaneAgent::_defaultTraceHandle().facility().enabledIs(0, true);
  start(true, 1);
  // Switched off again because the trace facility outlives this test.
  TolvaneAgent::_defaultTraceHandle().facility().enabledIs(0, false);

  // The hooks' own traces, in order.
  std::vector<std::string> texts;
  for (auto const& r : capture.records()) texts.push_back(r.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Tolvane System Agent started", "doMountsComplete",
                                             "Mounts Complete"}));
  EXPECT_EQ(sigbusDisposition(), &TolvaneAgent::sigbus_handler);
  EXPECT_TRUE(agent->warm());

  // The stage event registered for this agent, and marked database-independent.
  auto stage = em->getEntity<Stage::AgentConfig>(TolvaneAgent::stageConfigPath);
  ASSERT_NE(stage, nullptr);
  ASSERT_NE(agent->switchoverEventConfig(), nullptr);
  // Identity, not equality: the agent must keep the very event object that the stage entity holds.
  EXPECT_EQ(stage->event("PCIEAcquired"), agent->switchoverEventConfig());
  EXPECT_EQ(agent->switchoverEventConfig()->agentName(), "Tolvane-system");
  EXPECT_TRUE(manager->vantorIndependent("PCIEAcquired"));

  // The directories came before the configuration: the driver built during the hand-off
  // holds them; the fuses came after it: the driver holds none, the reactor both.
  auto const& r = agent->switchDirReactor();
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->systemAgent());
  EXPECT_TRUE(r->notificationActive());
  // The reactor works on the mounted entities themselves, so later changes in the database reach
  // it without a copy.
  EXPECT_EQ(r->switchDir(), em->getEntity("hardware/pcieSwitch/plx/config"));
  EXPECT_EQ(r->redundancyStatus(), status);
  EXPECT_EQ(r->switchoverEventConfig(), agent->switchoverEventConfig());
  ASSERT_NE(agent->powerFuse(), nullptr);
  ASSERT_NE(agent->powerFuseAll(), nullptr);
  // The path with the star is looked up exactly as it was mounted; the star is part of the text
  // here.
  EXPECT_EQ(agent->powerFuse(), em->getEntity("power/fuse*/plx"));
  EXPECT_EQ(agent->powerFuseAll(), em->getEntity("power/fuse*/all"));
  EXPECT_EQ(r->powerFuse(), agent->powerFuse());
  EXPECT_EQ(r->powerFuseAll(), agent->powerFuseAll());
  auto const& d = r->swConfig("plx0")->switchDriver8600();
  ASSERT_NE(d, nullptr);
  // Built before the fuses were resolved, and handed the fuse once it was.
  EXPECT_EQ(d->powerFuse(), agent->powerFuse());
  EXPECT_EQ(d->sysPciDeviceConfigDir(), em->getEntity("hardware/pciDeviceMap/config"));
  EXPECT_EQ(d->cellPciDeviceConfigDir(), em->getEntity("hardware/cell/1/pciDeviceMap/config"));
  EXPECT_EQ(d->pciDeviceStatusDir(), em->getEntity("cell/1/hardware/pciDeviceStatusDir"));
  // Differs by role: the per-cell agent's driver answers false to the same question.
  EXPECT_TRUE(d->egressCreditTimeoutRequired());
  EXPECT_EQ(r->uio()->name(), Zel::Name("uio"));
  EXPECT_EQ(r->uio()->cellId(), 1u);
  // The protocol is sso but the mode is active, so the flag stays clear.
  EXPECT_FALSE(r->uio()->ssoStandby());

  // Warm comes last, once.
  EXPECT_EQ(warm.warmings, 1);
  EXPECT_TRUE(warm.reactorAtWarm);
  EXPECT_TRUE(warm.watcherAtWarm);
  EXPECT_TRUE(warm.ssoStatusAtWarm);
  ASSERT_NE(agent->redundancyStatusSm(), nullptr);
  EXPECT_EQ(agent->redundancyStatusSm()->redundancyStatus(), status);
  // The watcher points back at the agent it serves, which is how a redundancy change can act on
  // it.
  EXPECT_EQ(agent->redundancyStatusSm()->tolvaneAgent(), agent.ptr());
  EXPECT_TRUE(agent->redundancyStatusSm()->notificationActive());
  EXPECT_EQ(agent->pcieSsoStatus(), em->getEntity("hardware/pcieSwitch/plx/ssoStatus"));
}

TEST_F(AgentTest, PerCellAgentHandsOnItsCellDirectoryOnly) {
  publishSwitch("hardware/cell/2/pcieSwitch/plx/config");
  status->protocolIs(RedundancyProtocol::sso);
  // Standby under sso would hold back a system agent; here it must make no difference.
  status->modeIs(RedundancyMode::standby);
  start(false, 2);
  EXPECT_TRUE(agent->warm());
  EXPECT_EQ(sigbusDisposition(), &TolvaneAgent::sigbus_handler);
  // From here to the redundancy watcher, everything checked belongs to the system role and must be
  // missing, although the agent itself is warm.
  EXPECT_EQ(agent->switchoverEventConfig(), nullptr);
  EXPECT_EQ(agent->powerFuse(), nullptr);
  EXPECT_EQ(agent->powerFuseAll(), nullptr);
  EXPECT_EQ(agent->pcieSsoStatus(), nullptr);
  EXPECT_EQ(agent->redundancyStatusSm(), nullptr);
  EXPECT_FALSE(manager->vantorIndependent("PCIEAcquired"));
  auto const& r = agent->switchDirReactor();
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(r->systemAgent());
  // Clear in spite of the standby mode set above, because the flag also depends on the role.
  EXPECT_FALSE(r->uio()->ssoStandby());
  EXPECT_EQ(r->uio()->cellId(), 2u);
  EXPECT_EQ(r->switchDir(), em->getEntity("hardware/cell/2/pcieSwitch/plx/config"));
  EXPECT_EQ(agent->cellPciDeviceConfigDir(), em->getEntity("hardware/cell/2/pciDeviceMap/config"));
  auto const& d = r->swConfig("plx0")->switchDriver8600();
  ASSERT_NE(d, nullptr);  // standby does not matter to the per-cell agent
  EXPECT_FALSE(d->egressCreditTimeoutRequired());
}

// A role, protocol and mode together with the flag they must lead to in the info given to the
// reactor.
struct SsoCase {
  char const* label;
  bool system;
  RedundancyProtocol protocol;
  RedundancyMode mode;
  bool ssoStandby;
};

class AgentSsoStandby : public AgentTest, public ::testing::WithParamInterface<SsoCase> {};

TEST_P(AgentSsoStandby, InfoFlagFollowsRoleProtocolAndMode) {
  SsoCase const& c = GetParam();
  // The two roles read different directories, so the switch is published where the agent under
  // test will mount it.
  publishSwitch(c.system ? "hardware/pcieSwitch/plx/config"
                         : "hardware/cell/1/pcieSwitch/plx/config");
  status->protocolIs(c.protocol);
  status->modeIs(c.mode);
  start(c.system, 1);
  ASSERT_NE(agent->switchDirReactor(), nullptr);
  EXPECT_EQ(agent->switchDirReactor()->uio()->ssoStandby(), c.ssoStandby);
}

// The first row sets the flag; each of the others changes exactly one of the three inputs, mode,
// protocol or role, and clears it. The flag therefore needs system role, sso and standby together.
INSTANTIATE_TEST_SUITE_P(
    Cases, AgentSsoStandby,
    ::testing::Values(
        SsoCase{"systemSsoStandby", true, RedundancyProtocol::sso, RedundancyMode::standby, true},
        SsoCase{"systemSsoActive", true, RedundancyProtocol::sso, RedundancyMode::active, false},
        SsoCase{"systemRprStandby", true, RedundancyProtocol::rpr, RedundancyMode::standby, false},
        SsoCase{"perCellSsoStandby", false, RedundancyProtocol::sso, RedundancyMode::standby,
                false}),
    [](auto const& info) { return std::string(info.param.label); });

TEST_F(AgentTest, SystemAgentWithoutRedundancyStatusBuildsNoDriver) {
  publishSwitch("hardware/pcieSwitch/plx/config");
  // Cleared before start() copies it into the environment.
  status = nullptr;
  start(true, 1);
  ASSERT_NE(agent->switchDirReactor(), nullptr);
  EXPECT_FALSE(agent->switchDirReactor()->uio()->ssoStandby());
  // The switch has its entry in the reactor but no driver: without a redundancy status the system
  // agent does not take the switch to be its own to drive. The agent still becomes warm.
  EXPECT_EQ(agent->switchDirReactor()->swConfig("plx0")->switchDriver8600(), nullptr);
  EXPECT_TRUE(agent->warm());
}

// A switch whose configuration cannot be bound stays out of service on its own: every
// other switch gets its driver and the system agent hands everything on and warms.
TEST_F(AgentTest, BadlyConfiguredSwitchStopsOnlyItself) {
  // The 8600 takes the upstream port number here but not 16 on the bridge "slot", so binding this
  // configuration fails while the rest of the model is well formed.
  auto bad = TestSupport::ModelBuilder("bad")
                 .upstreamBridge("up", {{0}})
                 .bridge("slot", {{16}})  // above the 8600 port field
                 .configReady()
                 .build();
  bad.config->ovikDescIs(
      segment->ovikDescIs(Sim::PlxChip::plxChipIs("bad", Sim::PlxChip::family8600)));
  auto good = TestSupport::ModelBuilder("plx0").upstreamBridge("up", {{0}}).configReady().build();
  good.config->ovikDescIs(
      segment->ovikDescIs(Sim::PlxChip::plxChipIs("plx0", Sim::PlxChip::family8600)));
  // The bad switch is given ahead of the good one, to show that its failure does not end the work
  // for those that follow.
  em->entityIs("hardware/pcieSwitch/plx/config", TestSupport::configDirOf({bad, good}));
  status->protocolIs(RedundancyProtocol::sso);
  status->modeIs(RedundancyMode::active);
  Zel::TraceCapture quiet;
  Zel::LogCapture logs;
  // Captured to show that the failure is dealt with per switch and does not surface as an
  // exception message from the activity.
  testing::internal::CaptureStderr();
  start(true, 1);
  // start() stops when the activity is idle; the extra time lets timed steps of the bring-up run,
  // so the good switch can reach running.
  task.fastForwardBy(30);
  std::string const err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("exception"), std::string::npos) << err;
  EXPECT_TRUE(agent->warm());
  EXPECT_NE(agent->powerFuse(), nullptr);
  EXPECT_NE(agent->pcieSsoStatus(), nullptr);
  EXPECT_NE(agent->redundancyStatusSm(), nullptr);
  auto const& r = agent->switchDirReactor();
  ASSERT_NE(r, nullptr);
  ASSERT_NE(r->swConfig("bad"), nullptr);
  ASSERT_NE(r->swConfig("plx0"), nullptr);
  auto const& badDriver = r->swConfig("bad")->switchDriver8600();
  auto const& goodDriver = r->swConfig("plx0")->switchDriver8600();
  // A driver exists even for the bad switch. It stays in initializing, and its status stays out of
  // service.
  ASSERT_NE(badDriver, nullptr);
  ASSERT_NE(goodDriver, nullptr);
  EXPECT_EQ(badDriver->state(), TolvaneAgent::SwitchDriver::initializing);
  EXPECT_FALSE(bad.status->inService());
  EXPECT_EQ(goodDriver->state(), TolvaneAgent::SwitchDriver::running);
  // Exactly one message for 30 seconds of running: the failed configuration is not reported again
  // and again.
  EXPECT_EQ(logs.count(TolvaneAgent::HARDWARE_SUPERVISOR_PCIE_SWITCH_CONFIG_ERROR), 1u);
}

TEST_F(AgentTest, FailedMountReportsEveryOwnMountAndStops) {
  publishSwitch("hardware/cell/1/pcieSwitch/plx/config");
  Zel::TraceCapture quiet;  // keeps trace lines off standard error
  // The system agent mounts through the same manager first.
  Zel::Ptr<Agent> const other = TolvaneAgent::agentFactory("TolvaneSystem");
  // Filled in by hand because start() works on the fixture's own agent, which has to stay free for
  // the second start.
  AgentBase::AgentEnvironment e;
  e.cellId = 1;
  e.extraArg.is("system", "");
  e.entityManager = em;
  e.redundancyStatus = status;
  e.redundancyStatusMgr = manager;
  other->environmentIs(e);
  // The other agent's output is captured and dropped, so it cannot mix with the text checked
  // below.
  testing::internal::CaptureStderr();
  other->doStart();
  task.runUntilIdle();
  testing::internal::GetCapturedStderr();
  std::signal(SIGBUS, SIG_DFL);  // installed by the other agent
  // Set after the other agent has mounted this path, so the failure meets the per-cell agent only.
  // Both roles mount it.
  em->mountFailureIs("hardware/pciDeviceMap/config", Vantor::mountFailure_);
  testing::internal::CaptureStderr();
  start(false, 1);
  std::string const err = testing::internal::GetCapturedStderr();
  // This agent's own mounts, in the order it made them; none of the other agent's.
  EXPECT_EQ(err,
            "hardware/cell/1/pcieSwitch/plx/config status mountSuccess_\n"
            "hardware/cell/1/pcieSwitch/plx/status status mountSuccess_\n"
            "hardware/cell/1/pciDeviceMap/config status mountSuccess_\n"
            "hardware/pciDeviceMap/config status mountFailure_\n"
            "cell/1/hardware/pciDeviceStatusDir status mountSuccess_\n");
  EXPECT_TRUE(agent->stopped());
  // A nonzero status lets whoever started the agent tell this stop from an orderly one.
  EXPECT_NE(agent->exitStatus(), 0);
  EXPECT_FALSE(agent->warm());
  // Nothing is handed on when one mount has failed, not even the directories that did mount.
  EXPECT_EQ(agent->config(), nullptr);
  EXPECT_EQ(agent->switchDirReactor(), nullptr);
  EXPECT_EQ(agent->cellPciDeviceConfigDir(), nullptr);
  // The fatal handler is installed on the successful path only, so the disposition is still the
  // default set above.
  EXPECT_EQ(sigbusDisposition(), SIG_DFL);
}

// ---- Setters and children -------------------------------------------------------------------

TEST_F(AgentTest, SameConfigurationRunsNoSecondHandOff) {
  publishSwitch("hardware/cell/1/pcieSwitch/plx/config");
  start(false, 1);
  auto const r = agent->switchDirReactor();
  auto const uio = r->uio();
  // Setting the same directory again counts as no change. A second hand-off would give the reactor
  // a new info object, which the comparison of uio would reveal.
  agent->configIs(agent->config());
  EXPECT_EQ(agent->switchDirReactor(), r);
  EXPECT_EQ(r->uio(), uio);
}

TEST_F(AgentTest, AnotherConfigurationKeepsTheReactorOnlyForTheSameInputs) {
  publishSwitch("hardware/cell/1/pcieSwitch/plx/config");
  start(false, 1);
  // An owning copy and not a reference, so the first reactor survives its replacement and its
  // reference count can be read at the end.
  Zel::Ptr<TolvaneAgent::SwitchDirReactor> const first = agent->switchDirReactor();
  auto const oldUio = first->uio();
  // The same inputs: the reactor stays and moves to the new info.
  auto const uio = Zel::makePtr<DrelEm::DrelEmInfo>("uio", 1, false);
  // The info is not among the inputs that decide whether the reactor is kept; the directory is, as
  // the next step shows.
  EXPECT_EQ(agent->switchDirReactorIs(uio, first->switchDir(), status, false), first);
  EXPECT_EQ(first->uio(), uio);
  EXPECT_NE(first->uio(), oldUio);
  // Another directory: a new reactor; the old one goes.
  auto other = TestSupport::configDirOf({});
  agent->configIs(other);
  EXPECT_NE(agent->switchDirReactor(), first);
  EXPECT_EQ(agent->switchDirReactor()->switchDir(), other);
  // One reference is the one held by this test, so neither the agent nor any other object keeps
  // the old reactor alive.
  EXPECT_EQ(first->references(), 1);
}

TEST_F(AgentTest, FuseHandedOverBeforeTheReactorReachesItLater) {
  auto fuse = Zel::makePtr<Power::SoftwareFuse>("plx");
  auto all = Zel::makePtr<Power::SoftwareFuse>("all");
  auto event = Zel::makePtr<Stage::EventConfig>("PCIEAcquired", "Tolvane-system");
  agent = TolvaneAgent::agentFactory("a");
  // Set while there is no reactor to forward to: the agent has to remember the three values and
  // pass them on when it creates one.
  agent->powerFuseIs(fuse);
  agent->powerFuseAllIs(all);
  agent->switchoverEventConfigIs(event);
  EXPECT_EQ(agent->switchDirReactor(), nullptr);
  auto r = agent->switchDirReactorIs(Zel::makePtr<DrelEm::DrelEmInfo>("uio", 1, false),
                                     TestSupport::configDirOf({}), nullptr, true);
  EXPECT_EQ(r->powerFuse(), fuse);
  EXPECT_EQ(r->powerFuseAll(), all);
  EXPECT_EQ(r->switchoverEventConfig(), event);
  auto fuse2 = Zel::makePtr<Power::SoftwareFuse>("plx2");
  // Once the reactor exists the setter forwards at once, so a replaced fuse does not need a new
  // reactor.
  agent->powerFuseIs(fuse2);
  EXPECT_EQ(r->powerFuse(), fuse2);
}

// The system agent resolves its fuses after its first drivers exist: a shared switch that
// comes up with the peer's view in its upstream-port register still gets its card
// power-cycled.
TEST(AgentPowerFuse, DriversBuiltBeforeTheFuseRequestTheirPowerCycle) {
  // One switch shared by two cells: upstream port 0 belongs to cell 1, where the agent runs, and
  // port 8 to the peer in cell 2.
  Sim::Scenario const scenario = Sim::Scenario::fromText(R"({
    "cells": [1, 2], "cell": 1, "redundancy": {"protocol": "sso", "mode": "active"},
    "switches": [
      {"name": "fabric", "family": "plx8600", "cardName": "Fabric1", "upstreamBridge": "up",
       "bridges": [{"name": "up", "ports": [{"port": 0, "cell": 1}, {"port": 8, "cell": 2}]},
                   {"name": "slot", "ports": [{"port": 2}]}]}
    ]
  })", "fuse.json");
  // Only built here, not started, so the chip's register can be set before any driver reads it.
  TestSupport::ChassisAgents run(scenario, false);
  // NT mode with the port fields swapped (upstream 8, NT 0): the peer's view of the switch.
  run.chassis().switchOf("fabric")->chip->regIs(0x1dc, 0x301c0000u | (8u << 8));
  // By now the register holds 0x301c0800: 8 << 8 is 0x800, which puts port 8 in the upstream field
  // where this cell would expect its port 0.
  run.start();
  run.runFor(5);
  auto const fuse =
      run.chassis().entityManager()->getEntity<Power::SoftwareFuse>(Sim::Chassis::powerFusePath);
  // Without this stop a missing fuse entity would be dereferenced in the next line.
  ASSERT_NE(fuse, nullptr);
  // Asked by the card name from the scenario, "Fabric1", and not by the switch name "fabric".
  EXPECT_GT(fuse->powerCycleRequested("Fabric1"), 0.0);
}

TEST_F(AgentTest, PeerDirectoryCreatesAndEndsTheSsoReadinessMachine) {
  agent = TolvaneAgent::agentFactory("a");
  auto local = Zel::makePtr<Hardware::PciDeviceStatusDir>("local");
  auto remote = Zel::makePtr<Hardware::PciDeviceStatusDir>("remote");
  // The local directory is given first; the arrival of the remote one then creates the machine
  // from the two.
  agent->pciDeviceStatusDirIs(local);
  // The handler traces its own name at level 9, which makes the number of records a count of how
  // often it ran.
  TolvaneAgent::_defaultTraceHandle().facility().enabledIs(9, true);
  Zel::TraceCapture capture;
  agent->pciDeviceStatusDirRemoteIs(remote);
  auto const sm = agent->tolvaneSsoStatusSm();
  ASSERT_NE(sm, nullptr);
  EXPECT_EQ(sm->pciDeviceStatusDirLocal(), local);
  EXPECT_EQ(sm->pciDeviceStatusDirRemote(), remote);
  EXPECT_TRUE(sm->notificationActive());
  // A single record for a single change; setting the same directory again below must not add
  // another.
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].text,
            "void TolvaneAgent::Agent::handlePciDeviceStatusDirRemote()");
  agent->pciDeviceStatusDirRemoteIs(remote);  // no change: no trace, same machine
  EXPECT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(agent->tolvaneSsoStatusSm(), sm);
  // A null directory takes the machine away. The test's own reference keeps the object, so it can
  // still be asked whether it was silenced.
  agent->pciDeviceStatusDirRemoteIs(nullptr);
  TolvaneAgent::_defaultTraceHandle().facility().enabledIs(9, false);
  EXPECT_EQ(agent->tolvaneSsoStatusSm(), nullptr);
  EXPECT_FALSE(sm->notificationActive());
}

TEST_F(AgentTest, ChildBuiltFromEqualArgumentsStays) {
  agent = TolvaneAgent::agentFactory("a");
  auto clock = Zel::ActivityFacility::clock();
  // Every argument counts in the comparison that decides whether the child is kept. The last one
  // is the agent itself as a plain pointer.
  auto m = agent->peerPciDeviceStatusDirMounterIs("", "cell/2/hardware/pciDeviceStatusDir", em,
                                                  clock, true, agent.ptr());
  EXPECT_TRUE(m->notificationActive());
  EXPECT_EQ(m->typeName(), "Hardware::PciDeviceStatusDir");
  EXPECT_EQ(m->mode(), "r");
  EXPECT_EQ(agent->peerPciDeviceStatusDirMounterIs("", "cell/2/hardware/pciDeviceStatusDir", em,
                                                   clock, true, agent.ptr()),
            m);
  // Differs from the first call in the one boolean, and that is enough to replace the mounter.
  auto other = agent->peerPciDeviceStatusDirMounterIs("", "cell/2/hardware/pciDeviceStatusDir", em,
                                                      clock, false, agent.ptr());
  EXPECT_NE(other, m);
  EXPECT_EQ(agent->peerPciDeviceStatusDirMounter(), other);
  // Deleting hands back the removed child, already silenced; a second call finds nothing and
  // returns null.
  EXPECT_EQ(agent->peerPciDeviceStatusDirMounterDel(), other);
  EXPECT_FALSE(other->notificationActive());
  EXPECT_EQ(agent->peerPciDeviceStatusDirMounterDel(), nullptr);

  auto w = agent->redundancyStatusSmIs(status, agent.ptr());
  EXPECT_EQ(agent->redundancyStatusSmIs(status, agent.ptr()), w);
  // The same rule for the redundancy watcher: another status, here null, means a new child.
  EXPECT_NE(agent->redundancyStatusSmIs(nullptr, agent.ptr()), w);
}

TEST_F(AgentTest, DestructionSilencesTheChildren) {
  publishSwitch("hardware/pcieSwitch/plx/config");
  status->modeIs(RedundancyMode::active);
  start(true, 1);
  // References are kept so that both children outlive the agent and can be examined after it is
  // gone.
  Zel::Ptr<TolvaneAgent::SwitchDirReactor> const r = agent->switchDirReactor();
  Zel::Ptr<TolvaneAgent::RedundancyStatusSm> const w = agent->redundancyStatusSm();
  agent = nullptr;
  // The destructor has to switch the notifications off itself. A child that someone else still
  // holds would otherwise go on reacting on behalf of an agent that no longer exists.
  EXPECT_FALSE(r->notificationActive());
  EXPECT_FALSE(w->notificationActive());
  EXPECT_EQ(r->references(), 1);
}

// ---- An agent started again in the same process ---------------------------------------------

// A fresh agent starts as a new process would: no bus error of an earlier switchover, no
// stage path of the agent before it, and the fatal handler only while an agent that
// installed it lives.
TEST_F(AgentTest, RestartedAgentStartsAsANewProcessWould) {
  // Runs in a child process because it sets the bus-error flag, the stage path and signal
  // handlers, which would leak into later tests.
  auto const [code, out] = TestSupport::inChild([&] {
    auto const report = [](char const* when) {
      std::printf("%s: flag %d, stage path '%s', fatal handler %d, default %d\n", when,
                  int(TolvaneAgent::gotSigBusAtSwitchover), TolvaneAgent::stageConfigPath.c_str(),
                  sigbusDisposition() == &TolvaneAgent::sigbus_handler,
                  sigbusDisposition() == SIG_DFL);
    };
    // Created now but started further down, so two agents exist while the system agent comes and
    // goes.
    Zel::Ptr<Agent> cellAgent = TolvaneAgent::agentFactory("Tolvane");
    start(true, 2);
    TolvaneAgent::gotSigBusAtSwitchover = 1;  // as a takeover's bus error leaves it
    report("first");
    // Releasing the agent restores the default disposition, but leaves the flag and the stage path
    // as they are.
    agent = nullptr;
    report("gone");
    // The next one in a cell without a stage configuration: its database is not there yet.
    agent = TolvaneAgent::agentFactory("TolvaneSystem");
    AgentBase::AgentEnvironment e;
    e.cellId = 1;
    e.extraArg.is("system", "");
    agent->environmentIs(e);
    agent->doStart();
    report("fresh");
    // The per-cell agent keeps its handler when the system agent goes.
    std::swap(agent, cellAgent);
    // After the swap start() finds the per-cell agent in place and starts that one instead of
    // creating another.
    start(false, 1);
    // The system agent never installed the handler, so its end must not take away the one the
    // per-cell agent did install.
    cellAgent = nullptr;
    report("cell agent left");
    agent = nullptr;
    report("none left");
    // Pushes the buffered lines out before the child ends; an exit that skips the stdio cleanup
    // would lose them.
    std::fflush(stdout);
  });
  // The body returned normally. The value differs from the 0 with which the fatal handler ends a
  // process, so the two cannot be confused.
  EXPECT_EQ(code, 99);
  EXPECT_EQ(out,
            "first: flag 1, stage path 'cell/2/stage/switchover/config/inputDir/Tolvane-system', "
            "fatal handler 1, default 0\n"
            "gone: flag 1, stage path 'cell/2/stage/switchover/config/inputDir/Tolvane-system', "
            "fatal handler 0, default 1\n"
            "fresh: flag 0, stage path '', fatal handler 0, default 1\n"
            "cell agent left: flag 0, stage path '', fatal handler 1, default 0\n"
            "none left: flag 0, stage path '', fatal handler 0, default 1\n");
}

// ---- The fatal bus-error handler --------------------------------------------------------------

TEST(AgentSigbus, HandlerPrintsTheTraceAndExitsWithStatusZero) {
  // The handler ends its process, so it needs a child, and only standard error is collected
  // because that is where it writes.
  auto const [code, out] = TestSupport::inChild(
      [] {
        // Called before the handler is installed, so that no signal can reach an unprepared
        // handler.
        TolvaneAgent::sigbusHandlerPrepare();
        std::signal(SIGBUS, TolvaneAgent::sigbus_handler);
        raise(SIGBUS);  // the handler ends the process
      },
      TestSupport::ChildOutput::stderrOnly);
  // A bus error after a hot removal counts as an orderly end, hence status zero instead of death
  // by signal.
  EXPECT_EQ(code, 0);

  std::string const head =
      "SIGBUS likely due to hardware hot removal.\n"
      "Agent restarting.\n"
      "Stack trace\n===========\n";
  // Has to stop on a mismatch: if the output were shorter than the heading, the substr below would
  // throw.
  ASSERT_EQ(out.substr(0, head.size()), head);
  std::string const frames = out.substr(head.size());
  // Guards the call to back(), which is undefined on an empty string.
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), '\n');
  std::size_t lines = 0;
  std::istringstream in(frames);
  for (std::string line; std::getline(in, line);) {
    // The frames themselves depend on the build and the platform, so only their form is checked:
    // no blank lines, a final newline and between 1 and 128 of them.
    EXPECT_FALSE(line.empty());
    ++lines;
  }
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 128u);
}

}  // namespace
