// The simulated chassis built from a scenario (sim/ScenarioReader.h reads and checks it):
// the database entities the agents mount (switch configurations and statuses, PCI device
// directories, redundancy status, stage configuration, power fuses, SSO status), one
// simulated PLX chip per switch on its SMBus segment, and the direct-access objects of the
// upstream bridges.
//
// TYPICAL USAGE
//   Sim::Scenario s = Sim::Scenario::fromFile("sim/scenarios/default.json");  // or throws
//   Sim::Chassis chassis(s);
//   chassis.lineSinkIs([](Zel::String8 const& l) { log << l << '\n'; });
//   env.entityManager = chassis.entityManager();
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/agentbase/CAgent.h"
#include "platform/drelem/DrelEmInfo.h"
#include "platform/hardware/PciDevice.h"
#include "platform/hardware/PcieSwitch.h"
#include "platform/power/SoftwareFuse.h"
#include "platform/redundancy/RedundancyStatus.h"
#include "platform/stage/Stage.h"
#include "platform/vantor/EntityManager.h"
#include "sim/NtDma.h"
#include "sim/PlxChip.h"
#include "sim/ScenarioReader.h"
#include "sim/SmbusSegment.h"
#include "sim/Timeline.h"

namespace Sim {

class Chassis {
 public:
  // Database paths of what the chassis publishes.
  static Zel::String8 cellSwitchConfigPath(U32 cell);
  static Zel::String8 cellSwitchStatusPath(U32 cell);
  static Zel::String8 const systemSwitchConfigPath;
  static Zel::String8 const systemSwitchStatusPath;
  static Zel::String8 redundancyStatusPath(U32 cell);
  static Zel::String8 stageConfigPath(U32 cell, Zel::String8 const& agentName);
  static Zel::String8 const powerFusePath;
  static Zel::String8 const powerFuseAllPath;
  static Zel::String8 const ssoStatusPath;
  static Zel::String8 cellPciDeviceConfigPath(U32 cell);
  static Zel::String8 const systemPciDeviceConfigPath;
  static Zel::String8 pciDeviceStatusPath(U32 cell);

  struct Switch {
    ScenarioSwitch const* spec = nullptr;
    Zel::Ptr<Hardware::PcieSwitch::PcieSwitchConfig> config;
    Zel::Ptr<Hardware::PcieSwitch::PcieSwitchStatus> status;
    Zel::Ptr<PlxChip> chip;
    Zel::Ptr<SmbusSegment> segment;
  };

  // A shared switch's supervisor-side devices, one on each port of its upstream bridge
  // (that cell's root port above the switch): where each sits and on which chip port. A
  // fast reset of one resets that port's link.
  struct UpstreamDevice {
    Hardware::PciDeviceAddr address;
    U8 port = 0;
  };
  std::vector<UpstreamDevice> const& upstreamDevices(Switch const& sw) const;

  // Builds everything on the current clock; the entities go into entityManager (a new
  // one when null). The scenario must outlive the chassis.
  explicit Chassis(Scenario const& scenario, Zel::Ptr<Vantor::EntityManager> entityManager = {});
  ~Chassis();
  Chassis(Chassis const&) = delete;
  Chassis& operator=(Chassis const&) = delete;

  Scenario const& scenario() const { return scenario_; }
  Zel::Ptr<Vantor::EntityManager> const& entityManager() const { return entityManager_; }
  Zel::Ptr<Redundancy::RedundancyStatus> const& redundancyStatus() const {
    return redundancyStatus_;
  }
  Zel::Ptr<Redundancy::Agent::RedundancyStatusManager> const& redundancyStatusMgr() const {
    return redundancyStatusMgr_;
  }
  // What an agent of this supervisor runs with on the chassis: the per-cell agent, or
  // with system the system agent.
  AgentBase::AgentEnvironment agentEnvironment(bool system) const;
  // In the scenario's order.
  std::vector<Switch> const& switches() const { return switches_; }
  Switch const* switchOf(Zel::Name const& name) const;
  Zel::Ptr<SmbusSegment> segment(Zel::Name const& name) const;
  std::map<Zel::Name, Zel::Ptr<SmbusSegment>> const& segments() const { return segments_; }

  // Changes while running (the timeline's actions).
  // The pin id of a pin name of the switch's scenario, or of a pin number.
  Hardware::Gpio::PinId pinIdOf(Switch const& sw, Zel::String8 const& pin) const;
  // A new bridge of the switch, with its status and its enumerated device.
  void bridgeAdd(Switch const& sw, ScenarioBridge const& bridge);
  void portAdd(Switch const& sw, Hardware::PcieSwitch::BridgeConfig& bridge,
               ScenarioPort const& port);
  // The chip answers again; a chip absent since the start is now enumerated too: its
  // upstream bridge's device is present and every bridge's device is listed.
  void chipAnswers(Switch const& sw);
  // Makes the upstream bridge's device present exactly while it is enumerated and the
  // chip's link to this supervisor is up.
  void hostDeviceUpdate(Switch const& sw);
  // Puts the switch's entry into its configuration directory, or takes it out.
  void switchEntryIs(Switch const& sw, bool present);
  // A configured pin and its status entry; pinRemove takes both out.
  void pinAdd(Switch const& sw, ScenarioPin const& pin);
  void pinRemove(Switch const& sw, Hardware::Gpio::PinId id);
  // A new object under the old one's name, with its settings and members, in its place.
  void bridgeReplace(Switch const& sw, Hardware::PcieSwitch::BridgeConfig const& bridge);
  void portReplace(Hardware::PcieSwitch::BridgeConfig& bridge,
                   Hardware::PcieSwitch::BridgePort const& port);
  void pinReplace(Switch const& sw, Hardware::Gpio::PinConfig const& pin);
  void switchReplace(Switch const& sw);
  // The bridge's PCI device listed where the supervisors see it (only cell's view when
  // given), or taken out; the upstream bridge's direct-access object follows this
  // supervisor's view. Apart from the chip, which answers or not as before.
  void pciDevicePresentIs(Switch const& sw, Hardware::PcieSwitch::BridgeConfig const& bridge,
                          bool present, std::optional<U16> cell);
  // The shared upstream bridge's record of which supervisor sits on which port, or none.
  void upstreamPortOwnerIs(Switch const& sw, bool present);
  // The fuse at powerFuseAllPath (all) or at powerFusePath.
  Zel::Ptr<Power::SoftwareFuse> const& powerFuse(bool all) const {
    return all ? powerFuseAll_ : powerFuse_;
  }
  // SIMULATION_VMID for the agents of this run: set to the text, or unset. The chassis
  // starts with it unset, whatever the caller's environment holds, and gives the caller's
  // back when it goes.
  void simulationVmidIs(std::optional<Zel::String8> const& value);
  // The name of the n-th request (from 1) that the drivers made on the switch's access
  // manager, as its SMBus transactions carry it.
  static Zel::Name requestNameOf(Switch const& sw, U32 n);
  // The system-controller infos that the per-cell agent (system false) or the system
  // agent listens on now; whoever runs the agents tells the chassis how to find them.
  using AgentInfos = std::function<std::vector<DrelEm::DrelEmInfo*>(bool system)>;
  void agentInfosIs(AgentInfos infos) { agentInfos_ = std::move(infos); }
  AgentInfos const& agentInfos() const { return agentInfos_; }
  // The DMA engines of the NT devices, by the PCI device name both supervisors see.
  NtDmaEngines& dmaEngines() { return dmaEngines_; }
  NtDmaEngines const& dmaEngines() const { return dmaEngines_; }
  // The cell whose supervisor owns the shared switches at the start: this one, unless it
  // is standby (or switching over) and has a peer.
  U16 owningCell() const;

  // Every SMBus transaction and every direct register access, one text line each, as
  // they happen (null: none). The segments' in-memory logs start off, so that a long run
  // does not grow without bound; a test turns one on with segment(name)->logEnabledIs.
  void lineSinkIs(std::function<void(Zel::String8 const&)> sink);
  // "<time> <chip> direct-read|direct-write 0x<offset> 0x<value>".
  static Zel::String8 directLineOf(double time, Zel::Name const& chip, bool write, U32 offset,
                                   U32 value);

 private:
  void buildSwitch(ScenarioSwitch const& spec, std::size_t index);
  void bridgeBuild(Switch const& sw, ScenarioBridge const& bs, Hardware::PciDeviceAddr address);
  // Lists the bridge's device (named "switch:bridge") where the supervisors that see the
  // switch find it.
  void deviceListedIs(Switch const& sw, Zel::Name const& device,
                      Hardware::PcieSwitch::BridgeConfig const& bridge);
  // A direct-access object on the switch's chip, its accesses logged.
  Zel::Ptr<Fru::HamImpl> directAccess(Switch const& sw, Zel::Name const& name,
                                      Hardware::PciDeviceAddr const& address) const;
  // The device on one port of a shared switch's upstream bridge: its status for every
  // cell and, for this cell's port, its place below "DomainRoot0".
  void upstreamDeviceIs(Switch const& sw, Zel::Name const& name, ScenarioPort const& port,
                        Hardware::PciDeviceAddr const& bridge);
  // Lists a device's status in a cell's directory: at once, or while the constructor builds
  // the switches, once all are built, in name order, so that each goes at its directory's end.
  void statusListed(Hardware::PciDeviceStatusDir& dir, Zel::Ptr<Hardware::PciDeviceStatus> dev);

  Scenario const& scenario_;
  Zel::Ptr<Vantor::EntityManager> entityManager_;
  Zel::Ptr<Redundancy::RedundancyStatus> redundancyStatus_;
  Zel::Ptr<Redundancy::Agent::RedundancyStatusManager> redundancyStatusMgr_;
  Zel::Ptr<Hardware::PcieSwitch::PcieSwitchConfigDir> cellConfigDir_;
  Zel::Ptr<Hardware::PcieSwitch::PcieSwitchStatusDir> cellStatusDir_;
  Zel::Ptr<Hardware::PcieSwitch::PcieSwitchConfigDir> systemConfigDir_;
  Zel::Ptr<Hardware::PcieSwitch::PcieSwitchStatusDir> systemStatusDir_;
  std::map<U16, Zel::Ptr<Hardware::PciDeviceStatusDir>> pciDeviceStatusDirs_;
  bool building_ = false;
  std::vector<std::pair<Hardware::PciDeviceStatusDir*, Zel::Ptr<Hardware::PciDeviceStatus>>>
      statusesToList_;
  Zel::Ptr<Hardware::PciDeviceConfigDir> cellPciDeviceConfigDir_;
  std::map<Zel::Name, Zel::Ptr<SmbusSegment>> segments_;
  std::vector<Switch> switches_;
  NtDmaEngines dmaEngines_;
  std::map<Zel::Name, std::vector<UpstreamDevice>> upstreamDevices_;
  U32 rootPorts_ = 0;
  AgentInfos agentInfos_;
  Zel::Ptr<Power::SoftwareFuse> powerFuse_;
  Zel::Ptr<Power::SoftwareFuse> powerFuseAll_;
  // What the caller's environment held, given back at the end.
  std::optional<std::string> callerVmid_;
  // The upstream-port records taken out by upstreamPortOwnerIs, by switch.
  std::map<Zel::Name, Zel::Ptr<Hardware::PcieSwitch::UpstreamPortOwner>> ownersTakenOut_;
  // Whether each switch's upstream bridge device is enumerated; it is present while the
  // chip's link to this supervisor is up too.
  std::map<Zel::Name, bool> hostDeviceWanted_;
  // Shared with the direct-access backends, which outlive nothing but may be called late.
  std::shared_ptr<std::function<void(Zel::String8 const&)>> sink_;
};

}  // namespace Sim
