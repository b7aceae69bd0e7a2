// The agent: the one object through which the agent runner drives the library. It picks
// its role from the extra arguments (key "system": the system agent "Tolvane-system",
// otherwise the per-cell agent "Tolvane"), mounts the role's database paths, and once the
// mounts are complete hands the switch configuration directory to the switch-directory
// reactor, which builds one driver per ready switch.
//
// TYPICAL USAGE (runner)
//   Zel::Ptr<TolvaneAgent::Agent> a = TolvaneAgent::agentFactory("Tolvane");
//   a->environmentIs(env);           // cell, extra arguments, database, redundancy
//   a->doStart();                    // doPreInit, doInit: the mounts are asked for
//   activity.run();                  // doMountsComplete, then the drivers' work
#pragma once

#include <vector>

#include "agent/PeerPciDeviceStatusDirMounter.h"
#include "agent/RedundancyStatusSm.h"
#include "agent/SwitchDirReactor.h"
#include "agent/TolvaneSsoStatusSm.h"
#include "platform/agentbase/CAgent.h"
#include "platform/hardware/PciDevice.h"
#include "platform/hardware/PcieSwitch.h"
#include "platform/power/SoftwareFuse.h"
#include "platform/stage/Stage.h"

namespace Zel {
class Dir;
}

namespace TolvaneAgent {

class Agent : public AgentBase::CAgent {
 public:
  class NotifieeConst : public AgentBase::CAgent::NotifieeConst {
   protected:
    using AgentBase::CAgent::NotifieeConst::NotifieeConst;
  };
  class Notifiee : public NotifieeConst {
   protected:
    using NotifieeConst::NotifieeConst;
  };

  using ConfigDirPtr = Zel::Ptr<Hardware::PcieSwitch::PcieSwitchConfigDir>;
  using PciConfigDirPtr = Zel::Ptr<Hardware::PciDeviceConfigDir const>;
  using PciStatusDirPtr = Zel::Ptr<Hardware::PciDeviceStatusDir const>;
  using RedundancyStatusPtr = Zel::Ptr<Redundancy::RedundancyStatus const>;

  // The factory of the agent's registered type: a new agent named name; dir is not used.
  static Zel::Ptr<Agent> newEntity(Zel::Name const& name, Zel::Dir* dir);

  Zel::Type const* fwkType() const override;
  Zel::String8 attributeText(Zel::Name const& attribute) const override;

  // The role: the extra arguments hold the key "system" (whatever its value).
  bool systemAgent() const;

  // ---- Hooks --------------------------------------------------------------------------

  // Role, database name, not warm; the system agent starts from a fresh switchover state
  // (no bus error caught, no stage path), as in a new process.
  void doPreInit() override;
  // Once: the SMBus client directory, then one mount group with the role's mounts.
  void doInit() override;
  // Hands the mounted entities on (or, after a failed mount, reports every mount on
  // standard error and stops the agent).
  void doMountsComplete(Vantor::MountStatus status,
                        Zel::Ptr<Vantor::EntityManager> const& mountGroup) override;

  // ---- Attributes ---------------------------------------------------------------------

  // The switch configuration directory of the role; a new one runs handleConfig.
  ConfigDirPtr const& config() const { return config_; }
  void configIs(ConfigDirPtr const& config);
  // Creates the system-controller info and hands the directory to the switch-directory
  // reactor.
  void handleConfig();

  PciConfigDirPtr const& cellPciDeviceConfigDir() const { return cellPciDeviceConfigDir_; }
  void cellPciDeviceConfigDirIs(PciConfigDirPtr const& dir) { cellPciDeviceConfigDir_ = dir; }
  PciConfigDirPtr const& sysPciDeviceConfigDir() const { return sysPciDeviceConfigDir_; }
  void sysPciDeviceConfigDirIs(PciConfigDirPtr const& dir) { sysPciDeviceConfigDir_ = dir; }
  PciStatusDirPtr const& pciDeviceStatusDir() const { return pciDeviceStatusDir_; }
  void pciDeviceStatusDirIs(PciStatusDirPtr const& dir) { pciDeviceStatusDir_ = dir; }
  // The peer supervisor's PCI device status; a change creates or ends the SSO readiness
  // machine.
  PciStatusDirPtr const& pciDeviceStatusDirRemote() const { return pciDeviceStatusDirRemote_; }
  void pciDeviceStatusDirRemoteIs(PciStatusDirPtr const& dir);
  void handlePciDeviceStatusDirRemote();

  // Stored, and passed on to the switch-directory reactor when they change.
  Zel::Ptr<Stage::EventConfig> const& switchoverEventConfig() const {
    return switchoverEventConfig_;
  }
  void switchoverEventConfigIs(Zel::Ptr<Stage::EventConfig> const& e);
  Zel::Ptr<Power::SoftwareFuse> const& powerFuse() const { return powerFuse_; }
  void powerFuseIs(Zel::Ptr<Power::SoftwareFuse> const& f);
  Zel::Ptr<Power::SoftwareFuse> const& powerFuseAll() const { return powerFuseAll_; }
  void powerFuseAllIs(Zel::Ptr<Power::SoftwareFuse> const& f);

  Zel::Ptr<Hardware::PcieSwitch::PcieSsoStatus> const& pcieSsoStatus() const {
    return pcieSsoStatus_;
  }
  void pcieSsoStatusIs(Zel::Ptr<Hardware::PcieSwitch::PcieSsoStatus> const& s) {
    pcieSsoStatus_ = s;
  }

  bool agentInitComplete() const { return agentInitComplete_; }
  void agentInitCompleteIs(bool done) { agentInitComplete_ = done; }

  // ---- Children -----------------------------------------------------------------------
  // Each *Is keeps a child built from equal arguments and otherwise builds a new one,
  // which takes the field with its notifications on; each *Del empties the field, turns
  // the child's notifications off and returns it.

  Zel::Ptr<SwitchDirReactor> const& switchDirReactor() const { return switchDirReactor_; }
  // A present reactor is first moved to the new info, then kept when its directory,
  // redundancy status and role are the same.
  Zel::Ptr<SwitchDirReactor> switchDirReactorIs(
      Zel::Ptr<DrelEm::DrelEmInfo> const& uio,
      Zel::Ptr<Hardware::PcieSwitch::PcieSwitchConfigDir const> const& switchDir,
      RedundancyStatusPtr const& redundancyStatus, bool systemAgent);
  Zel::Ptr<SwitchDirReactor> newSwitchDirReactor(
      Zel::Ptr<DrelEm::DrelEmInfo> const& uio,
      Zel::Ptr<Hardware::PcieSwitch::PcieSwitchConfigDir const> const& switchDir,
      RedundancyStatusPtr const& redundancyStatus, bool systemAgent);
  Zel::Ptr<SwitchDirReactor> switchDirReactorDel();

  Zel::Ptr<RedundancyStatusSm> const& redundancyStatusSm() const { return redundancyStatusSm_; }
  Zel::Ptr<RedundancyStatusSm> redundancyStatusSmIs(RedundancyStatusPtr const& status,
                                                    Agent* agent);
  Zel::Ptr<RedundancyStatusSm> redundancyStatusSmDel();

  Zel::Ptr<TolvaneSsoStatusSm> const& tolvaneSsoStatusSm() const { return tolvaneSsoStatusSm_; }
  Zel::Ptr<TolvaneSsoStatusSm> tolvaneSsoStatusSmIs(
      PciStatusDirPtr const& local, PciStatusDirPtr const& remote,
      Zel::Ptr<Hardware::PcieSwitch::PcieSsoStatus> const& pcieSsoStatus);
  Zel::Ptr<TolvaneSsoStatusSm> tolvaneSsoStatusSmDel();

  Zel::Ptr<PeerPciDeviceStatusDirMounter> const& peerPciDeviceStatusDirMounter() const {
    return peerPciDeviceStatusDirMounter_;
  }
  Zel::Ptr<PeerPciDeviceStatusDirMounter> peerPciDeviceStatusDirMounterIs(
      Zel::String8 const& label, Zel::String8 const& path,
      Zel::Ptr<Vantor::EntityManager> const& entityManager, Zel::Ptr<Zel::Clock const> const& clock,
      bool standbyMode, Agent* agent);
  Zel::Ptr<PeerPciDeviceStatusDirMounter> peerPciDeviceStatusDirMounterDel();

 protected:
  explicit Agent(Zel::Name name);
  ~Agent() override;

 private:
  ConfigDirPtr config_;
  PciConfigDirPtr cellPciDeviceConfigDir_;
  PciConfigDirPtr sysPciDeviceConfigDir_;
  PciStatusDirPtr pciDeviceStatusDir_;
  PciStatusDirPtr pciDeviceStatusDirRemote_;
  Zel::Ptr<Stage::EventConfig> switchoverEventConfig_;
  Zel::Ptr<Power::SoftwareFuse> powerFuse_;
  Zel::Ptr<Power::SoftwareFuse> powerFuseAll_;
  Zel::Ptr<Hardware::PcieSwitch::PcieSsoStatus> pcieSsoStatus_;
  Zel::Ptr<SwitchDirReactor> switchDirReactor_;
  Zel::Ptr<RedundancyStatusSm> redundancyStatusSm_;
  Zel::Ptr<TolvaneSsoStatusSm> tolvaneSsoStatusSm_;
  Zel::Ptr<PeerPciDeviceStatusDirMounter> peerPciDeviceStatusDirMounter_;
  bool agentInitComplete_ = false;
  // This agent installed the fatal bus-error handler; the last such agent to go removes it.
  bool holdsFatalHandler_ = false;
};

// The library's entry point: a new agent named name, every own attribute empty.
__attribute__((visibility("default"))) Zel::Ptr<Agent> agentFactory(Zel::Name name);

// The factory registered with the agent's type: the first text is the agent's name.
Zel::Ptr<Zel::PtrInterface> agentTypeFactory(std::vector<Zel::String8> const& args);

// The fatal bus-error handler: a bus error while the agent runs (hot removal of hardware,
// most likely) ends the process with status 0 after a stack trace on standard error, so
// that the runner starts the agent again. Async-signal-safe.
void sigbus_handler(int signal);

// Loads what the handler's stack trace needs, so that the handler itself never has to.
void sigbusHandlerPrepare();

}  // namespace TolvaneAgent
