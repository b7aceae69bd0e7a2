/*
 * Carries an agent from start to destruction, passing database entities to the objects that act on
 * them. doPreInit fixes the role's name, doInit asks for the role's mounts, and doMountsComplete
 * stores the mounted entities through the setters. Setting the configuration directory is the
 * trigger: configIs runs handleConfig, which builds the switch-directory reactor from what the
 * agent holds at that moment. The PCI directories must therefore be stored before it, while the
 * stage event and the fuses can come later because their setters forward to a live reactor. Agents
 * in one process share the stage path and the count of bus-error handler holders.
 */
#include "agent/Agent.h"

#include <execinfo.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iostream>
#include <utility>

#include "TolvaneAgent.h"
#include "agent/Switchover.h"
#include "platform/smbusclient/SmbusDir.h"
#include "platform/zel/Type.h"

namespace TolvaneAgent {

namespace {

// Frames the fatal handler prints at most.
constexpr int sigbusMaxFrames = 128;

// Agents that installed the fatal bus-error handler and still live: the last one to go
// puts the default action back, as a process without an agent has it.
int fatalHandlerHolders = 0;

// The database names of the two roles.
char const* const systemVantorName = "Tolvane-system";
char const* const perCellVantorName = "Tolvane";

// Writes the whole text to the descriptor with write(2) alone: the handler may run on a
// thread that holds any lock of the C library.
void writeAll(int fd, char const* text, std::size_t size) {
  // write may take only part of the text: of 40 bytes it may accept 25, after which text moves on
  // by 25 and 15 remain. An interrupted call is repeated with nothing advanced; any other error
  // drops the rest, as there is nowhere left to report it.
  while (size > 0) {
    ssize_t const n = ::write(fd, text, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text += n;
    size -= static_cast<std::size_t>(n);
  }
}

template <std::size_t N>
void writeText(char const (&text)[N]) {
  // N includes the terminating zero, which must not be written: "Agent restarting.\n" has N = 19
  // and sends 18 bytes. The length comes from the type, so pass string literals only; a larger,
  // partly filled buffer would be written in full.
  writeAll(STDERR_FILENO, text, N - 1);
}

// The mounted entity at path as a T; empty when it is absent or of another type.
template <typename T>
Zel::Ptr<T> entityAt(Zel::Ptr<Vantor::EntityManager> const& em, Zel::String8 const& path) {
  // A missing entity is not an error here. The null pointer goes straight into the agent's
  // setters, so whatever uses those attributes has to expect null.
  return em ? em->getEntity<T>(path) : nullptr;
}

template <typename T>
Zel::String8 entityText(Zel::Ptr<T> const& p) {
  return p ? p->name().string() : Zel::String8();
}

}  // namespace

// ---- Factories --------------------------------------------------------------------------

Agent::Agent(Zel::Name name) : CAgent(std::move(name)) {}

// The && makes the decrement happen only for an agent that was counted. With two holders, the
// first destructor takes the count from 2 to 1 and leaves the handler in place; the second reaches
// 0 and restores the default. The children are then dropped by hand so that their notifications
// are off while the agent's members still exist; some of them were given a plain pointer to this
// agent, which does not keep it alive.
Agent::~Agent() {
  if (holdsFatalHandler_ && --fatalHandlerHolders == 0) sigbusHandlerIs(SIG_DFL);
  switchDirReactorDel();
  redundancyStatusSmDel();
  tolvaneSsoStatusSmDel();
  peerPciDeviceStatusDirMounterDel();
  // The remaining references go with the members, last attribute first.
}

// The constructor is protected, so both factories below create agents through this function.
Zel::Ptr<Agent> Agent::newEntity(Zel::Name const& name, Zel::Dir*) {
  return Zel::Ptr<Agent>(new Agent(name));
}

Zel::Ptr<Agent> agentFactory(Zel::Name name) { return Agent::newEntity(name, nullptr); }

Zel::Ptr<Zel::PtrInterface> agentTypeFactory(std::vector<Zel::String8> const& args) {
  // An empty argument list gives a default-constructed name, and arguments after the first are
  // ignored.
  return Agent::newEntity(args.empty() ? Zel::Name() : Zel::Name(args.front()), nullptr);
}

Zel::Type const* Agent::fwkType() const {
  // Looked up on the first call and kept for the life of the process, so that call should come
  // after the type table in TolvaneAgent.cpp is built. The text must match the entry there that
  // carries agentTypeFactory.
  static Zel::Type const* const type = Zel::TypeRegistry::instance().type("TolvaneAgent::Agent");
  return type;
}

// Entities are shown by name, with empty text for one that is not set. A name not listed here goes
// to the base class, so a new attribute of this class needs its own line.
Zel::String8 Agent::attributeText(Zel::Name const& attribute) const {
  Zel::String8 const& a = attribute.string();
  if (a == "config") return entityText(config_);
  if (a == "cellPciDeviceConfigDir") return entityText(cellPciDeviceConfigDir_);
  if (a == "sysPciDeviceConfigDir") return entityText(sysPciDeviceConfigDir_);
  if (a == "pciDeviceStatusDir") return entityText(pciDeviceStatusDir_);
  if (a == "pciDeviceStatusDirRemote") return entityText(pciDeviceStatusDirRemote_);
  if (a == "switchoverEventConfig") return entityText(switchoverEventConfig_);
  if (a == "powerFuse") return entityText(powerFuse_);
  if (a == "powerFuseAll") return entityText(powerFuseAll_);
  if (a == "pcieSsoStatus") return entityText(pcieSsoStatus_);
  if (a == "switchDirReactor") return switchDirReactor_ ? switchDirReactor_->name().string() : "";
  if (a == "agentInitComplete") return agentInitComplete_ ? "true" : "false";
  return CAgent::attributeText(attribute);
}

// Evaluated anew on each call, not stored. The extra arguments must be in place before doPreInit
// and stay the same afterwards, or doMountsComplete would look up paths that doInit never mounted.
bool Agent::systemAgent() const { return extraArg().contains("system"); }

// ---- Hooks --------------------------------------------------------------------------------

void Agent::doPreInit() {
  // Comes before doInit, which uses this name as the SMBus client base name and, for the system
  // agent, as the last part of the stage path.
  agentVantorNameIs(systemAgent() ? systemVantorName : perCellVantorName);
  // Stays false until doMountsComplete has handed everything on, in either role.
  warmIs(false);
  if (systemAgent()) {
    // An agent started again in this process starts as a new process would: no bus error
    // of an earlier switchover, no stage path of an earlier agent.
    switchoverStateFresh();
    stageConfigPath.clear();
  }
}

void Agent::doInit() {
  // The flag is set before any work, because handleConfig also calls doInit: once the mounts have
  // been asked for, that nested call returns here. It also stays set after the early stop below,
  // so a repeated call does not try again.
  if (agentInitComplete_) return;
  agentInitCompleteIs(true);

  Zel::Ptr<Vantor::EntityManager> const em = entityManager();
  if (!em) {
    TRACE(0, "doInit: no entity manager, nothing can be mounted");
    doStop(1);
    return;
  }
  // An existing directory is reused, but its system name and client base name are set in either
  // case, so the values of the agent initialised last apply.
  Zel::Ptr<SmbusClient::SmbusDir> smbusDir = SmbusClient::SmbusDir::singletonExists();
  if (!smbusDir) smbusDir = SmbusClient::SmbusDir::singletonIs();
  smbusDir->sysnameIs(em->sysname());
  smbusDir->clientBaseNameIs(agentVantorName());

  // The group is found by its mounter, this agent. doMountsComplete uses the same key to list the
  // mounts after a failure.
  Zel::Ptr<Vantor::MountGroup> const group = em->getMountGroup(Zel::Ptr<Vantor::Mounter>(this));
  bool const system = systemAgent();
  unsigned const cell = cellId();
  auto mount = [&group](Zel::String8 const& path, char const* type, char const* mode) {
    group->doMount(Vantor::Mount(path, type, mode));
  };
  if (system) {
    TRACE(0, "Tolvane System Agent started");
    // Assigned before the mount that uses it. For cell 1 and the name "Tolvane-system" it becomes
    // "cell/1/stage/switchover/config/inputDir/Tolvane-system".
    stageConfigPath =
        Zel::format("cell/%u/stage/switchover/config/inputDir/", cell) + agentVantorName();
    mount("hardware/pcieSwitch/plx/config", "Hardware::PcieSwitch::PcieSwitchConfigDir", "r");
    mount("hardware/pcieSwitch/plx/status", "Hardware::PcieSwitch::PcieSwitchStatusDir", "w");
    mount(Zel::format("cell/%u/redundancy/status", cell), "Redundancy::RedundancyStatus", "r");
    mount(stageConfigPath, "Stage::AgentConfig", "wcf");
    // The star is part of the path text. doMountsComplete asks for the entity with exactly the
    // same string, so each path in this function and its lookup there have to be changed together.
    mount("power/fuse*/plx", "Power::SoftwareFuse", "wc");
    mount("power/fuse*/all", "Power::SoftwareFuse", "r");
    mount("hardware/pcieSwitch/plx/ssoStatus", "Hardware::PcieSwitch::PcieSsoStatus", "w");
  } else {
    TRACE(0, "Tolvane Agent started in cell " << cell);
    // The per-cell role reads its own cell's directories: in cell 2 this is
    // "hardware/cell/2/pcieSwitch/plx/config", where the system agent uses the path without a
    // cell.
    mount(Zel::format("hardware/cell/%u/pcieSwitch/plx/config", cell),
          "Hardware::PcieSwitch::PcieSwitchConfigDir", "r");
    mount(Zel::format("hardware/cell/%u/pcieSwitch/plx/status", cell),
          "Hardware::PcieSwitch::PcieSwitchStatusDir", "fw");
  }
  // These last three mounts are common to both roles.
  mount(Zel::format("hardware/cell/%u/pciDeviceMap/config", cell), "Hardware::PciDeviceConfigDir",
        "r");
  mount("hardware/pciDeviceMap/config", "Hardware::PciDeviceConfigDir", "r");
  mount(Zel::format("cell/%u/hardware/pciDeviceStatusDir", cell), "Hardware::PciDeviceStatusDir",
        "r");
  // Closes the group after the role's mounts and the common ones have been added; put a new mount
  // above this line.
  group->doClose(false, "", 0.0);
}

void Agent::doMountsComplete(Vantor::MountStatus status,
                             Zel::Ptr<Vantor::EntityManager> const& mountGroup) {
  TRACE(0, "doMountsComplete");
  // On failure the function leaves before the bus-error handler is installed and before any entity
  // is stored, so no reactor is built from a partial set of mounts.
  if (status != Vantor::mountSuccess_) {
    // This agent's own mounts only: the manager also holds other mounters' mounts.
    if (auto const& em = entityManager()) {
      for (Vantor::Mount const& m : em->getMountGroup(Zel::Ptr<Vantor::Mounter>(this))->mount()) {
        std::cerr << m.name() << " status " << stringValue(m.status()) << std::endl;
      }
    }
    doStop(1);
    return;
  }
  TRACE(0, "Mounts Complete");
  // Has to precede the installation below; otherwise a bus error arriving in between would make
  // the handler itself load the unwinder.
  sigbusHandlerPrepare();
  sigbusHandlerIs(sigbus_handler);
  // Counts this agent once, even if the hook runs again. A second increment would never be matched
  // in the destructor, and the handler would outlive the last agent.
  if (!holdsFatalHandler_) {
    holdsFatalHandler_ = true;
    ++fatalHandlerHolders;
  }

  unsigned const cell = cellId();
  // These three setters only store. A reactor receives the directories when it is built and gets
  // no later change from the agent, so they must be set before configIs.
  sysPciDeviceConfigDirIs(
      entityAt<Hardware::PciDeviceConfigDir>(mountGroup, "hardware/pciDeviceMap/config"));
  cellPciDeviceConfigDirIs(entityAt<Hardware::PciDeviceConfigDir>(
      mountGroup, Zel::format("hardware/cell/%u/pciDeviceMap/config", cell)));
  pciDeviceStatusDirIs(entityAt<Hardware::PciDeviceStatusDir>(
      mountGroup, Zel::format("cell/%u/hardware/pciDeviceStatusDir", cell)));

  if (systemAgent()) {
    // Also done ahead of configIs, so the new reactor starts with the event. Without a stage
    // configuration the agent carries on and the event stays null.
    if (auto const stage = entityAt<Stage::AgentConfig>(mountGroup, stageConfigPath)) {
      switchoverEventConfigIs(stage->eventIs(Zel::Name(pcieAcquiredStage), agentVantorName()));
    } else {
      TRACE(0, "doMountsComplete: no stage configuration at " << stageConfigPath
                                                              << ", no switchover stage event");
    }
    if (auto const& manager = redundancyStatusMgr()) {
      manager->vantorIndependentIs(pcieAcquiredStage, true);
    }
    // Builds the reactor within this call when the directory is found. If the lookup gives null
    // while config_ is still empty, nothing has changed and no reactor is made.
    configIs(entityAt<Hardware::PcieSwitch::PcieSwitchConfigDir>(mountGroup,
                                                                 "hardware/pcieSwitch/plx/config"));
    // By now the reactor normally exists, having been built with empty fuses; these two setters
    // store the entity and pass it on.
    powerFuseIs(entityAt<Power::SoftwareFuse>(mountGroup, "power/fuse*/plx"));
    powerFuseAllIs(entityAt<Power::SoftwareFuse>(mountGroup, "power/fuse*/all"));
    // Only stored, with no forwarding. The SSO readiness machine takes it when the peer's status
    // directory arrives, so it has to be in place before that.
    pcieSsoStatusIs(entityAt<Hardware::PcieSwitch::PcieSsoStatus>(
        mountGroup, "hardware/pcieSwitch/plx/ssoStatus"));
    redundancyStatusSmIs(redundancyStatus(), this);
    warmIs(true);
  } else {
    configIs(entityAt<Hardware::PcieSwitch::PcieSwitchConfigDir>(
        mountGroup, Zel::format("hardware/cell/%u/pcieSwitch/plx/config", cell)));
    warmIs(true);
  }
}

// ---- Configuration hand-off ---------------------------------------------------------------

void Agent::configIs(ConfigDirPtr const& config) {
  // The new pointer is stored before the handler runs, since handleConfig reads config_ and takes
  // no argument. A change to null counts as a change too.
  if (Zel::changeIs(config_, config)) handleConfig();
}

void Agent::handleConfig() {
  // Makes sure the mounts have been asked for when a configuration is set on an agent that was not
  // yet initialised.
  doInit();
  bool const system = systemAgent();
  // Only a standby supervisor under sso listens for the kernel's switchover interrupt.
  bool ssoStandby = false;
  if (system) {
    // Both conditions must hold: sso with standby gives true, sso with any other mode gives false.
    // Without a redundancy status, or in a per-cell agent, the value stays false.
    if (auto const& status = redundancyStatus()) {
      ssoStandby = status->protocol() == Redundancy::RedundancyProtocol::sso &&
                   status->mode() == Redundancy::RedundancyMode::standby;
    }
  }
  // A fresh info object is made on each run, which is why switchDirReactorIs hands it over even to
  // a reactor it keeps.
  auto const uio = Zel::makePtr<DrelEm::DrelEmInfo>("uio", U32{cellId()}, ssoStandby);
  switchDirReactorIs(uio, config_, redundancyStatus(), system);
}

Zel::Ptr<SwitchDirReactor> Agent::switchDirReactorIs(
    Zel::Ptr<DrelEm::DrelEmInfo> const& uio,
    Zel::Ptr<Hardware::PcieSwitch::PcieSwitchConfigDir const> const& switchDir,
    RedundancyStatusPtr const& redundancyStatus, bool systemAgent) {
  if (switchDirReactor_) {
    switchDirReactor_->uioIs(uio);
    // Directory and status are compared as pointers, so a different object with equal contents
    // still leads to a new reactor.
    if (switchDirReactor_->switchDir() == switchDir &&
        switchDirReactor_->redundancyStatus() == redundancyStatus &&
        switchDirReactor_->systemAgent() == systemAgent) {
      return switchDirReactor_;
    }
  }
  Zel::Ptr<SwitchDirReactor> const r =
      newSwitchDirReactor(uio, switchDir, redundancyStatus, systemAgent);
  switchDirReactor_ = r;
  // Notifications come on last, when the reactor already has its event and fuses and the agent's
  // field refers to it.
  r->hasNotificationActiveIs(true);
  return r;
}

Zel::Ptr<SwitchDirReactor> Agent::newSwitchDirReactor(
    Zel::Ptr<DrelEm::DrelEmInfo> const& uio,
    Zel::Ptr<Hardware::PcieSwitch::PcieSwitchConfigDir const> const& switchDir,
    RedundancyStatusPtr const& redundancyStatus, bool systemAgent) {
  // The PCI directories are fixed at this point. The event and fuses set below may still be null
  // and are replaced later through the agent's setters.
  Zel::Ptr<SwitchDirReactor> const r = SwitchDirReactor::SwitchDirReactorIs(
      uio, switchDir, redundancyStatus, systemAgent, cellPciDeviceConfigDir_,
      sysPciDeviceConfigDir_, pciDeviceStatusDir_);
  r->switchoverEventConfigIs(switchoverEventConfig_);
  r->powerFuseAllIs(powerFuseAll_);
  r->powerFuseIs(powerFuse_);
  return r;
}

Zel::Ptr<SwitchDirReactor> Agent::switchDirReactorDel() {
  // The field is emptied first, so code that runs while notifications are being turned off no
  // longer finds the reactor on the agent. The returned reference keeps it alive until the caller
  // lets go; a second call returns null.
  Zel::Ptr<SwitchDirReactor> r = std::exchange(switchDirReactor_, nullptr);
  if (r) r->hasNotificationActiveIs(false);
  return r;
}

// ---- Plain attributes ---------------------------------------------------------------------

void Agent::switchoverEventConfigIs(Zel::Ptr<Stage::EventConfig> const& e) {
  // The order of the operands matters: changeIs must run first so that the value is stored even
  // when there is no reactor. newSwitchDirReactor picks it up later in that case.
  if (Zel::changeIs(switchoverEventConfig_, e) && switchDirReactor_) {
    switchDirReactor_->switchoverEventConfigIs(e);
  }
}

void Agent::powerFuseIs(Zel::Ptr<Power::SoftwareFuse> const& f) {
  if (Zel::changeIs(powerFuse_, f) && switchDirReactor_) switchDirReactor_->powerFuseIs(f);
}

void Agent::powerFuseAllIs(Zel::Ptr<Power::SoftwareFuse> const& f) {
  if (Zel::changeIs(powerFuseAll_, f) && switchDirReactor_) switchDirReactor_->powerFuseAllIs(f);
}

void Agent::pciDeviceStatusDirRemoteIs(PciStatusDirPtr const& dir) {
  if (Zel::changeIs(pciDeviceStatusDirRemote_, dir)) handlePciDeviceStatusDirRemote();
}

void Agent::handlePciDeviceStatusDirRemote() {
  TRACE(9, "void TolvaneAgent::Agent::handlePciDeviceStatusDirRemote()");
  // A second, different peer directory replaces the machine through the argument comparison in
  // tolvaneSsoStatusSmIs; a null one ends it below.
  if (pciDeviceStatusDirRemote_) {
    tolvaneSsoStatusSmIs(pciDeviceStatusDir_, pciDeviceStatusDirRemote_, pcieSsoStatus_);
    return;
  }
  if (tolvaneSsoStatusSm_) {
    // Called while the machine is still held and its notifications are on, before the deletion
    // turns them off.
    tolvaneSsoStatusSm_->doPrepareToDie();
    tolvaneSsoStatusSmDel();
  }
}

// ---- Children -----------------------------------------------------------------------------

namespace {

// Takes a freshly built child into the field with its notifications on.
template <typename T>
Zel::Ptr<T> const& childTake(Zel::Ptr<T>& field, Zel::Ptr<T> const& child) {
  // Assigning the field drops the agent's reference to the previous child, then the new one is
  // switched on. The result refers to the field itself; callers return it by value and so hand out
  // a reference of their own.
  field = child;
  field->hasNotificationActiveIs(true);
  return field;
}

template <typename T>
Zel::Ptr<T> childDel(Zel::Ptr<T>& field) {
  Zel::Ptr<T> child = std::exchange(field, nullptr);
  if (child) child->hasNotificationActiveIs(false);
  return child;
}

}  // namespace

Zel::Ptr<RedundancyStatusSm> Agent::redundancyStatusSmIs(RedundancyStatusPtr const& status,
                                                         Agent* agent) {
  // The null check stands first because the comparisons dereference the child. Every call with the
  // same status and agent returns the existing machine instead of restarting it.
  if (auto const& c = redundancyStatusSm_;
      c && c->redundancyStatus() == status && c->tolvaneAgent() == agent) {
    return c;
  }
  return childTake(redundancyStatusSm_, RedundancyStatusSm::RedundancyStatusSmIs(status, agent));
}

Zel::Ptr<RedundancyStatusSm> Agent::redundancyStatusSmDel() {
  return childDel(redundancyStatusSm_);
}

Zel::Ptr<TolvaneSsoStatusSm> Agent::tolvaneSsoStatusSmIs(
    PciStatusDirPtr const& local, PciStatusDirPtr const& remote,
    Zel::Ptr<Hardware::PcieSwitch::PcieSsoStatus> const& pcieSsoStatus) {
  // All three inputs must match. If only the peer's directory changes, the machine is still built
  // anew, with its state starting over.
  if (auto const& c = tolvaneSsoStatusSm_; c && c->pciDeviceStatusDirLocal() == local &&
                                           c->pciDeviceStatusDirRemote() == remote &&
                                           c->pcieSsoStatus() == pcieSsoStatus) {
    return c;
  }
  return childTake(tolvaneSsoStatusSm_,
                   TolvaneSsoStatusSm::TolvaneSsoStatusSmIs(local, remote, pcieSsoStatus));
}

Zel::Ptr<TolvaneSsoStatusSm> Agent::tolvaneSsoStatusSmDel() {
  return childDel(tolvaneSsoStatusSm_);
}

Zel::Ptr<PeerPciDeviceStatusDirMounter> Agent::peerPciDeviceStatusDirMounterIs(
    Zel::String8 const& label, Zel::String8 const& path,
    Zel::Ptr<Vantor::EntityManager> const& entityManager, Zel::Ptr<Zel::Clock const> const& clock,
    bool standbyMode, Agent* agent) {
  // One differing argument is enough for a new mounter; for example, standbyMode going from false
  // to true with the same label and path replaces it.
  if (auto const& c = peerPciDeviceStatusDirMounter_;
      c && c->label() == label && c->path() == path && c->entityManager() == entityManager &&
      c->clock() == clock && c->standbyMode() == standbyMode && c->tolvaneAgent() == agent) {
    return c;
  }
  return childTake(peerPciDeviceStatusDirMounter_,
                   PeerPciDeviceStatusDirMounter::PeerPciDeviceStatusDirMounterIs(
                       label, path, entityManager, clock, standbyMode, agent));
}

Zel::Ptr<PeerPciDeviceStatusDirMounter> Agent::peerPciDeviceStatusDirMounterDel() {
  return childDel(peerPciDeviceStatusDirMounter_);
}

// ---- Fatal bus-error handler --------------------------------------------------------------

void sigbusHandlerPrepare() {
  // The first backtrace loads the unwinder, which allocates; do that now, not in the
  // handler.
  void* frame[1];
  (void)backtrace(frame, 1);
}

// The fixed texts go out first through write alone, so the reason is on standard error even if
// taking the backtrace fails.
void sigbus_handler(int) {
  writeText("SIGBUS likely due to hardware hot removal.\n");
  writeText("Agent restarting.\n");
  writeText("Stack trace\n===========\n");
  void* frames[sigbusMaxFrames];
  // The frame array lies on the stack, so no allocation is needed for it; at 8 bytes a pointer it
  // takes 1024 bytes. A deeper call chain is cut off at 128 frames.
  int const count = backtrace(frames, sigbusMaxFrames);
  // One line per frame, written straight to the descriptor: nothing is buffered.
  if (count > 0) backtrace_symbols_fd(frames, count, STDERR_FILENO);
  // The runner starts the agent again; exit handlers and buffered streams are skipped,
  // they may be what faulted.
  _exit(0);
}

}  // namespace TolvaneAgent
