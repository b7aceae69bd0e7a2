/*
 * Builds a simulated chassis from a scenario and lets later events change it. The constructor
 * registers the configuration and status directories with the entity manager, then builds the
 * switches one by one: chip, config and status objects, bridges, pins and non-transparent devices.
 * The add, replace, remove and present methods afterwards act on those same objects, mostly
 * through a Switch found by name, and refuse some impossible changes with EventError. Chip, config
 * and PCI device status describe the same hardware from different sides, so a change to one often
 * has to be carried to the others. Trace lines from the SMBus segments and from direct chip access
 * go to one shared sink.
 */
#include "sim/Chassis.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>

#include "platform/fru/Ham.h"

namespace Sim {

Zel::String8 Chassis::cellSwitchConfigPath(U32 cell) {
  return Zel::format("hardware/cell/%u/pcieSwitch/plx/config", cell);
}
Zel::String8 Chassis::cellSwitchStatusPath(U32 cell) {
  return Zel::format("hardware/cell/%u/pcieSwitch/plx/status", cell);
}
Zel::String8 const Chassis::systemSwitchConfigPath = "hardware/pcieSwitch/plx/config";
Zel::String8 const Chassis::systemSwitchStatusPath = "hardware/pcieSwitch/plx/status";
Zel::String8 Chassis::redundancyStatusPath(U32 cell) {
  return Zel::format("cell/%u/redundancy/status", cell);
}
// The agent name is appended as it stands: cell 1 and "Tolvane-system" give
// "cell/1/stage/switchover/config/inputDir/Tolvane-system".
Zel::String8 Chassis::stageConfigPath(U32 cell, Zel::String8 const& agentName) {
  return Zel::format("cell/%u/stage/switchover/config/inputDir/", cell) + agentName;
}
Zel::String8 const Chassis::powerFusePath = "power/fuse*/plx";
Zel::String8 const Chassis::powerFuseAllPath = "power/fuse*/all";
Zel::String8 const Chassis::ssoStatusPath = "hardware/pcieSwitch/plx/ssoStatus";
Zel::String8 Chassis::cellPciDeviceConfigPath(U32 cell) {
  return Zel::format("hardware/cell/%u/pciDeviceMap/config", cell);
}
Zel::String8 const Chassis::systemPciDeviceConfigPath = "hardware/pciDeviceMap/config";
Zel::String8 Chassis::pciDeviceStatusPath(U32 cell) {
  return Zel::format("cell/%u/hardware/pciDeviceStatusDir", cell);
}

// Formats one direct register access as a trace line. A write of 1 to offset 0x260 of chip "sw1"
// at 1.5 gives "1.500000 sw1 direct-write 0x00000260 0x00000001".
Zel::String8 Chassis::directLineOf(double time, Zel::Name const& chip, bool write, U32 offset,
                                   U32 value) {
  return Zel::format("%.6f %s %s 0x%08x 0x%08x", time, chip.c_str(),
                     write ? "direct-write" : "direct-read", offset, value);
}

// Hands an agent the chassis's own entity manager and redundancy objects, so that it sees the
// state events change here. The redundancy manager is null when the scenario has a single cell, so
// agents must cope with that.
AgentBase::AgentEnvironment Chassis::agentEnvironment(bool system) const {
  AgentBase::AgentEnvironment env;
  env.cellId = scenario_.cell;
  if (system) env.extraArg.is("system", "");
  env.entityManager = entityManager_;
  env.redundancyStatus = redundancyStatus_;
  env.redundancyStatusMgr = redundancyStatusMgr_;
  return env;
}

// The directories have to exist before the switches are built, because buildSwitch() and its
// helpers enter their objects straight into them. A caller may pass an entity manager of its own;
// with a null one the chassis makes one.
Chassis::Chassis(Scenario const& scenario, Zel::Ptr<Vantor::EntityManager> entityManager)
    : scenario_(scenario),
      entityManager_(entityManager ? std::move(entityManager)
                                   : Zel::makePtr<Vantor::EntityManager>("sysdb")),
      sink_(std::make_shared<std::function<void(Zel::String8 const&)>>()) {
  U16 const cell = scenario_.cell;
  Vantor::EntityManager& em = *entityManager_;
  em.sysnameIs("tolvane-sim");
  // A run is simulated only when its scenario says so, not because the caller's
  // environment happens to carry the variable.
  if (char const* vmid = std::getenv("SIMULATION_VMID")) callerVmid_ = vmid;
  ::unsetenv("SIMULATION_VMID");

  redundancyStatus_ = Zel::makePtr<Redundancy::RedundancyStatus>("status");
  redundancyStatus_->protocolIs(scenario_.protocol);
  redundancyStatus_->modeIs(scenario_.mode);
  em.entityIs(redundancyStatusPath(cell), redundancyStatus_);
  // A single-supervisor chassis has no redundancy service to talk to.
  if (scenario_.cells.size() > 1) {
    redundancyStatusMgr_ = Zel::makePtr<Redundancy::Agent::RedundancyStatusManager>();
  }

  cellConfigDir_ = Zel::makePtr<Hardware::PcieSwitch::PcieSwitchConfigDir>("config");
  cellStatusDir_ = Zel::makePtr<Hardware::PcieSwitch::PcieSwitchStatusDir>("status");
  systemConfigDir_ = Zel::makePtr<Hardware::PcieSwitch::PcieSwitchConfigDir>("config");
  systemStatusDir_ = Zel::makePtr<Hardware::PcieSwitch::PcieSwitchStatusDir>("status");
  em.entityIs(cellSwitchConfigPath(cell), cellConfigDir_);
  em.entityIs(cellSwitchStatusPath(cell), cellStatusDir_);
  em.entityIs(systemSwitchConfigPath, systemConfigDir_);
  em.entityIs(systemSwitchStatusPath, systemStatusDir_);

  em.entityIs(stageConfigPath(cell, "Tolvane-system"),
              Zel::makePtr<Stage::AgentConfig>("Tolvane-system"));
  powerFuse_ = Zel::makePtr<Power::SoftwareFuse>("plx");
  powerFuseAll_ = Zel::makePtr<Power::SoftwareFuse>("all");
  em.entityIs(powerFusePath, powerFuse_);
  em.entityIs(powerFuseAllPath, powerFuseAll_);
  em.entityIs(ssoStatusPath, Zel::makePtr<Hardware::PcieSwitch::PcieSsoStatus>("ssoStatus"));

  // The configured PCI trees: a root each, the switches' bridges below it.
  for (Zel::String8 const& path : {cellPciDeviceConfigPath(cell), systemPciDeviceConfigPath}) {
    auto dir = Zel::makePtr<Hardware::PciDeviceConfigDir>("config");
    dir->pciDeviceConfigIs(Zel::makePtr<Hardware::PciDeviceConfig>("DomainRoot0"));
    em.entityIs(path, dir);
    // Keeps the first directory of the list, the cell's own one. upstreamDeviceIs() later looks up
    // DomainRoot0 there and hangs root ports below it.
    if (!cellPciDeviceConfigDir_) cellPciDeviceConfigDir_ = dir;
  }
  // Every supervisor sees the system-wide switches; only this one its own card's.
  for (U16 c : scenario_.cells) {
    // One directory per cell of the scenario. The scenario's own cell has to be among them, since
    // deviceListedIs() and chipAnswers() look it up with at().
    auto dir = Zel::makePtr<Hardware::PciDeviceStatusDir>("pciDeviceStatusDir");
    pciDeviceStatusDirs_[c] = dir;
    em.entityIs(pciDeviceStatusPath(c), dir);
  }

  // While this is set, statusListed() queues device entries instead of listing them. It must be
  // cleared before events run, or their entries would stay in a queue that is no longer emptied.
  building_ = true;
  for (std::size_t i = 0; i < scenario_.switches.size(); ++i) {
    buildSwitch(scenario_.switches[i], i);
  }
  building_ = false;
  // Stable: of two devices of one name the later is listed, as it would have replaced the
  // earlier.
  std::stable_sort(statusesToList_.begin(), statusesToList_.end(),
                   [](auto const& a, auto const& b) { return a.second->name() < b.second->name(); });
  for (auto const& [dir, dev] : statusesToList_) dir->pciDeviceStatusIs(dev);
  statusesToList_ = {};
}

// Single entry point for new device status entries. During construction they are queued for the
// sorted pass at its end, afterwards they are listed at once. The queue holds plain pointers to
// the directories, which pciDeviceStatusDirs_ keeps alive.
void Chassis::statusListed(Hardware::PciDeviceStatusDir& dir,
                           Zel::Ptr<Hardware::PciDeviceStatus> dev) {
  if (building_) {
    statusesToList_.emplace_back(&dir, std::move(dev));
  } else {
    dir.pciDeviceStatusIs(dev);
  }
}

Chassis::~Chassis() {
  // Puts the process environment back as the constructor found it, whatever simulationVmidIs() set
  // in between, including the case that the variable was not set at all.
  if (callerVmid_) {
    ::setenv("SIMULATION_VMID", callerVmid_->c_str(), 1);
  } else {
    ::unsetenv("SIMULATION_VMID");
  }
  *sink_ = nullptr;
  // The shared sink is emptied first, so a callback that still holds it writes nothing. Then the
  // callbacks are detached; the host link handler captures this and must not be called once the
  // chassis is gone.
  for (auto const& [name, segment] : segments_) segment->lineSinkIs(nullptr);
  for (Switch const& sw : switches_) {
    sw.chip->hostLinkHandlerIs(nullptr);
    sw.chip->directAccessLogIs(nullptr);
  }
}

// Builds one switch in dependent steps: the segment and chip first, then the config with its
// bridges, then the chip's port state, pins and non-transparent devices. Only the finished switch
// is entered in its directory and in switches_.
void Chassis::buildSwitch(ScenarioSwitch const& spec, std::size_t index) {
  using namespace Hardware::PcieSwitch;
  U16 const cell = scenario_.cell;
  Switch sw;
  // Points into the scenario's own list of switches, so that list must not be resized or reordered
  // while the chassis lives.
  sw.spec = &spec;

  // Switches that name the same segment share it. The reference into the map lets the first of
  // them create the segment and the later ones find it.
  auto& segment = segments_[spec.smbusSegment];
  if (!segment) {
    segment = SmbusSegment::smbusSegmentIs(spec.smbusSegment);
    segment->transactionTimeIs(scenario_.smbusTransactionTime);
    // Nothing reads the in-memory log of a chassis run; lines go to the sink instead.
    segment->logEnabledIs(false);
  }
  sw.segment = segment;

  // The chip comes up with the owning supervisor's port upstream: its register says so.
  U8 const upstreamPort = spec.upstreamPortOf(spec.supervisorSwitch ? cell : owningCell());
  PlxChip::Family const family = spec.family == plx8600 ? PlxChip::family8600 : PlxChip::family8700;
  sw.chip = PlxChip::plxChipIs(spec.name, family, upstreamPort);
  // This supervisor reaches the chip through its own port, the NT port while it is standby.
  sw.chip->hostPortIs(spec.upstreamPortOf(cell));
  // The peer's driver has set its switches up with this supervisor's port as NT port.
  if (sw.chip->hostPort() != upstreamPort) sw.chip->ntModeIs(sw.chip->hostPort());
  sw.chip->trainingDelayIs(spec.chip.trainingTime);
  // Written after the port and NT setup, so a register value given by the scenario is the last one
  // written.
  for (auto const& [offset, value] : spec.chip.registers) sw.chip->regIs(offset, value);

  sw.config = Zel::makePtr<PcieSwitchConfig>(spec.name);
  sw.status = Zel::makePtr<PcieSwitchStatus>(spec.name);
  PcieSwitchConfig& config = *sw.config;
  config.statusIs(sw.status);
  config.switchFamilyIs(spec.family);
  config.supervisorSwitchIs(spec.supervisorSwitch);
  config.cardNameIs(spec.cardName);
  config.switchLocationIs(spec.switchLocation);
  config.inResetIs(spec.inReset);
  config.diagsModeIs(spec.diagsMode);
  config.ovikDescIs(segment->ovikDescIs(sw.chip));

  for (std::size_t b = 0; b < spec.bridges.size(); ++b) {
    // For example, the fourth bridge (b = 3) of the second switch (index = 1) gets bus 18, device
    // 3, function 0.
    ScenarioBridge const& bs = spec.bridges[b];
    // Without an address the bridges of switch i sit on bus 2 + 16 i, one device each.
    bridgeBuild(sw, bs,
                bs.pciAddress ? *bs.pciAddress
                              : Hardware::PciDeviceAddr(0, static_cast<U16>(2 + 16 * index),
                                                        static_cast<U8>(b & 0x1f), 0));
  }
  // Set only after the bridges are in. bridgeBuild() therefore recognises the upstream bridge by
  // the scenario's name for it, not by the config's.
  config.upstreamBridgeIs(spec.upstreamBridge);

  // Runs after the bridges are built, because portAdd() has already marked their ports as occupied
  // and set their widths. An explicit value here overrides that; a value left out keeps it.
  for (ScenarioChipPort const& cp : spec.chip.ports) {
    if (cp.cardPresent) sw.chip->cardPresentIs(cp.port, *cp.cardPresent);
    if (cp.linkWidth) sw.chip->linkWidthIs(cp.port, *cp.linkWidth);
  }
  // The chip's own upstream port always has its host behind it.
  sw.chip->cardPresentIs(upstreamPort, true);
  sw.chip->absentIs(spec.chip.absent);
  // The upstream bridge's device is there while this supervisor's link to the chip is;
  // a chip absent from the start was never enumerated.
  hostDeviceWanted_[spec.name] = !spec.chip.absent;
  // Captures the name rather than a pointer, because sw is a local that is moved into switches_
  // below. Until then switchOf() finds nothing and a link change is ignored.
  sw.chip->hostLinkHandlerIs([this, name = spec.name](bool) {
    if (Switch const* s = switchOf(name)) hostDeviceUpdate(*s);
  });

  // A scenario that gives two pins of one switch the same ID ends here with the EventError from
  // pinAdd().
  for (ScenarioPin const& ps : spec.pins) pinAdd(sw, ps);
  Zel::Ptr<BridgeConfig> const upstream = config.bridge(spec.upstreamBridge);
  for (std::size_t n = 0; n < spec.ntDevices.size(); ++n) {
    ScenarioNtDevice const& ns = spec.ntDevices[n];
    auto d = Zel::makePtr<NonTransparentDevice>(ns.name);
    d->windowIs(ns.window);
    d->barIs(ns.bar);
    d->typeIs(ns.type);
    // The device behind the window, as both supervisors enumerate it, its DMA engine
    // running.
    Zel::Name const device(spec.name.string() + ":" + ns.name.string());
    // Direct access to the device goes by the upstream bridge's address, or by a default address
    // if the scenario's upstream bridge is not among the configured ones.
    Hardware::PciDeviceAddr const at =
        upstream ? upstream->pciAddress() : Hardware::PciDeviceAddr();
    auto ham = Fru::Ham::hamIs(device, directAccess(sw, device, at));
    ham->deviceNameIs(device);
    d->deviceHamIs(ham);
    config.nonTransparentDeviceIs(d);
    // Each switch gets 16 MiB of address space and each of its devices 1 MiB, which leaves room
    // for 16 devices per switch. Switch 1, device 2 lands at 0xe0000000 + 0x01000000 + 0x00200000
    // = 0xe1200000.
    U64 const bar = 0xe0000000ull + (U64{index} << 24) + (U64{n} << 20);
    // Unlike the bridges of a supervisor's own switch, these devices are listed for all cells,
    // with the same address and BAR in each directory. Each directory gets an object of its own.
    for (auto const& [c, dir] : pciDeviceStatusDirs_) {
      auto dev = Zel::makePtr<Hardware::PciDeviceStatus>(device);
      dev->addressIs(
          Hardware::PciDeviceAddr(0, static_cast<U16>(0x80 + index), static_cast<U8>(n & 0x1f), 0));
      // An index above the maximum leaves the status entry without a BAR, but the device is still
      // listed.
      if (ns.bar <= BarIndex::max) dev->barIs(BarIndex(ns.bar), Hardware::PciBar{bar});
      statusListed(*dir, std::move(dev));
    }
    // The engine is registered at the same bus address that the status entries show, so that a
    // driver which reads the BAR from there reaches it.
    dmaEngines_.engineIs(device, bar);
  }
  // Ready last: a driver is built only for a complete configuration.
  config.configReadyIs(spec.configReady);

  if (spec.supervisorSwitch) {
    cellConfigDir_->pcieSwitchConfigIs(sw.config);
    cellStatusDir_->pcieSwitchStatusIs(sw.status);
  } else {
    systemConfigDir_->pcieSwitchConfigIs(sw.config);
    systemStatusDir_->pcieSwitchStatusIs(sw.status);
  }
  switches_.push_back(std::move(sw));
}

// Builds a bridge's config and status and lists its device. It serves both the initial build and
// bridgeAdd(), so the address is chosen by the caller. Only the upstream bridge gets hardware
// access, NT windows and, with two ports, an upstream-port owner.
void Chassis::bridgeBuild(Switch const& sw, ScenarioBridge const& bs,
                          Hardware::PciDeviceAddr address) {
  using namespace Hardware::PcieSwitch;
  ScenarioSwitch const& spec = *sw.spec;
  PcieSwitchConfig& config = *sw.config;
  auto bridge = Zel::makePtr<BridgeConfig>(bs.name);
  bridge->enabledIs(bs.enabled);
  bridge->hotplugCapableIs(bs.hotplugCapable);
  bridge->slotNameIs(bs.slotName);
  bridge->isNtPortIs(bs.isNtPort);
  bridge->isNtPortWhenEndpointIs(bs.isNtPortWhenEndpoint);
  bridge->pciAddressIs(address);
  Zel::Name const device(spec.name.string() + ":" + bs.name.string());
  // Stays null for bridges other than the upstream one. Code that goes from a bridge to its
  // hardware has to check for that, as hostDeviceUpdate() does.
  Zel::Ptr<Fru::HamImpl> impl;
  if (bs.name == spec.upstreamBridge) {
    // The upstream bridge is the one the CPU maps: direct access reaches the chip.
    auto pci = Fru::PciHamImpl::pciHamImplIs(
        device, address, sw.chip->hamBackendIs());
    pci->hardwarePresentIs(!spec.chip.absent);
    impl = pci;
  }
  auto ham = Fru::Ham::hamIs(device, impl);
  ham->deviceNameIs(device);
  bridge->hamIs(ham);
  if (bs.name == spec.upstreamBridge) {
    // The NT windows through which the standby supervisor reaches the peer's devices.
    std::set<U8> windows;
    for (ScenarioNtDevice const& ns : spec.ntDevices) windows.insert(ns.window);
    for (U8 w : windows) {
      Zel::Name const window(std::to_string(w));
      bridge->nonTransparentHamIs(Fru::Ham::hamIs(window, directAccess(sw, device, address)));
    }
  }
  for (ScenarioPort const& ps : bs.ports) portAdd(sw, *bridge, ps);
  config.bridgeIs(bridge);

  auto bridgeStatus = Zel::makePtr<BridgeStatus>(bs.name);
  // Only an upstream bridge with exactly two ports, one for each supervisor, can change owner.
  // With one port no owner entry is made, and upstreamPortOwnerIs() later refuses to remove or
  // restore one.
  if (bs.name == spec.upstreamBridge && bs.ports.size() == 2) {
    auto owner = Zel::makePtr<UpstreamPortOwner>(device);
    for (ScenarioPort const& ps : bs.ports) {
      // The name joins switch, bridge and port: port 4 of bridge "up" on switch "sw1" is
      // "sw1:up.4". The owner's entry and the root port's device share it, which ties the two
      // together.
      Zel::Name const member(device.string() + "." + std::to_string(ps.port));
      auto entry = Zel::makePtr<UpstreamPortOwnerPort>(member, ps.port);
      entry->cellIdIs(static_cast<U8>(ps.cell));
      owner->portIs(entry);
      upstreamDeviceIs(sw, member, ps, address);
    }
    bridgeStatus->upstreamPortOwnerIs(owner);
  }
  sw.status->bridgeIs(bridgeStatus);

  // A chip absent from the start was never enumerated.
  if (!spec.chip.absent) deviceListedIs(sw, device, *bridge);
}

// Lists a bridge's device for the supervisors that can see it: all of them for a system switch,
// only this one for a switch on the supervisor's own card. Each directory receives a separate
// status object.
void Chassis::deviceListedIs(Switch const& sw, Zel::Name const& device,
                             Hardware::PcieSwitch::BridgeConfig const& bridge) {
  Hardware::PciDeviceStatusDir* const ownStatusDir = pciDeviceStatusDirs_.at(scenario_.cell).get();
  for (auto const& [c, dir] : pciDeviceStatusDirs_) {
    if (sw.spec->supervisorSwitch && dir.get() != ownStatusDir) continue;
    auto dev = Zel::makePtr<Hardware::PciDeviceStatus>(device);
    dev->addressIs(bridge.pciAddress());
    statusListed(*dir, std::move(dev));
  }
}

// Brings a chip to life. If it was absent from the start, its devices were never listed, so they
// are entered now and the upstream device becomes wanted. For a chip that was there at the start
// only the absence is cleared; its device entries and wanted state stay as events left them.
void Chassis::chipAnswers(Switch const& sw) {
  sw.chip->absentIs(false);
  if (!sw.spec->chip.absent) return;
  for (auto const& [name, bridge] : sw.config->bridgeIter()) {
    Hardware::PciDeviceStatusDir* const own = pciDeviceStatusDirs_.at(scenario_.cell).get();
    Zel::Name const device(sw.spec->name.string() + ":" + name.string());
    // An entry that is already there is kept, so a repeated call does not replace status objects
    // that a driver may be holding.
    if (!own->pciDeviceStatus(device)) deviceListedIs(sw, device, *bridge);
  }
  hostDeviceWanted_[sw.spec->name] = true;
  hostDeviceUpdate(sw);
}

// The upstream device counts as present only while it is wanted and the chip's host link is up.
// Does nothing if the upstream bridge is missing or has no hardware access behind it.
void Chassis::hostDeviceUpdate(Switch const& sw) {
  auto const up = sw.config->bridge(sw.config->upstreamBridge());
  if (!up || !up->ham() || !up->ham()->hamImpl()) return;
  up->ham()->hamImpl()->hardwarePresentIs(hostDeviceWanted_[sw.spec->name] && sw.chip->hostLinkUp());
}

// The cell whose port is upstream when the chips come up. A supervisor in standby or switchover
// does not own them yet, so the first other cell does: cells 1 and 2 with this one as 2 give 1.
// Without another cell it falls back to its own.
U16 Chassis::owningCell() const {
  using Redundancy::RedundancyMode;
  bool const standby =
      scenario_.mode == RedundancyMode::standby || scenario_.mode == RedundancyMode::switchover;
  if (!standby) return scenario_.cell;
  for (U16 c : scenario_.cells) {
    if (c != scenario_.cell) return c;
  }
  return scenario_.cell;
}

// Makes a new access path to the chip's registers under the given name and address. Paths for one
// switch end at the same chip, so they share its register state.
Zel::Ptr<Fru::HamImpl> Chassis::directAccess(Switch const& sw, Zel::Name const& name,
                                             Hardware::PciDeviceAddr const& address) const {
  auto pci = Fru::PciHamImpl::pciHamImplIs(
      name, address, sw.chip->hamBackendIs());
  pci->hardwarePresentIs(!sw.spec->chip.absent);
  return pci;
}

// Creates the root port above one port of a two-port upstream bridge and records it for
// upstreamDevices(). The status entry goes to all cells, the config entry only into this cell's
// tree.
void Chassis::upstreamDeviceIs(Switch const& sw, Zel::Name const& name, ScenarioPort const& port,
                               Hardware::PciDeviceAddr const& bridge) {
  // The cell's root port above the switch, on bus 0, its bus range the upstream bridge's
  // bus, so that the standby supervisor finds its requester ID through it.
  // Bus 0 of a domain holds 31 devices of 8 functions; more root ports go to the next domain,
  // so that no two share an address (and a fast-reset file).
  U32 const n = rootPorts_++;
  // Device 0 is left out, hence 31 devices and the 1 + below. Root port 9 gets domain 0, device 2,
  // function 1; root port 250 gets domain 1, device 1, function 2.
  U32 constexpr perDomain = 31 * 8;
  U32 const k = n % perDomain;
  Hardware::PciDeviceAddr const address(static_cast<U16>(n / perDomain), 0,
                                        static_cast<U8>(1 + k / 8), static_cast<U8>(k % 8),
                                        bridge.bus(), bridge.bus());
  // Recorded even for an absent chip, whose status entries are skipped below. The address stays
  // taken and known either way.
  upstreamDevices_[sw.spec->name].push_back({address, port.port});
  for (auto const& [c, dir] : pciDeviceStatusDirs_) {
    if (sw.spec->chip.absent) continue;
    auto dev = Zel::makePtr<Hardware::PciDeviceStatus>(name);
    dev->addressIs(address);
    statusListed(*dir, std::move(dev));
  }
  // The peer's root port is no part of this cell's configured tree, so only this cell's own port
  // goes below DomainRoot0.
  if (port.cell != scenario_.cell) return;
  auto const root = cellPciDeviceConfigDir_->pciDeviceConfig("DomainRoot0");
  auto device = Zel::makePtr<Hardware::PciDeviceConfig>(name);
  cellPciDeviceConfigDir_->pciDeviceConfigIs(device);
  if (root) root->childBusIs(device);
}

// Returns a reference to a shared empty list when the switch has no recorded root ports, so
// callers can iterate without a check.
std::vector<Chassis::UpstreamDevice> const& Chassis::upstreamDevices(Switch const& sw) const {
  static std::vector<UpstreamDevice> const none;
  auto it = upstreamDevices_.find(sw.spec->name);
  return it == upstreamDevices_.end() ? none : it->second;
}

// Configures a port and also tells the chip that a card of that width sits behind it. Without the
// second half the config would describe a port that the chip shows as empty.
void Chassis::portAdd(Switch const& sw, Hardware::PcieSwitch::BridgeConfig& bridge,
                      ScenarioPort const& ps) {
  auto port = Zel::makePtr<Hardware::PcieSwitch::BridgePort>(
      bridge.name().string() + "." + std::to_string(ps.port), ps.port);
  port->linkWidthIs(ps.linkWidth);
  port->linkSpeedIs(ps.linkSpeed);
  port->upstreamBridgeIs(bridge.name());
  port->serDesDriveLevelIs(ps.serDesDriveLevel);
  port->txDeEmphasisIs(ps.txDeEmphasis);
  port->rxEqualizationIs(ps.rxEqualization);
  bridge.upstreamPortIs(port);
  sw.chip->cardPresentIs(ps.port, true);
  sw.chip->linkWidthIs(ps.port, ps.linkWidth);
}

// Finds the switch's index by object address, so sw must be the element of switches_ itself, not a
// copy. The index then gives the same bus as in buildSwitch().
void Chassis::bridgeAdd(Switch const& sw, ScenarioBridge const& bridge) {
  std::size_t index = 0;
  while (index < switches_.size() && &switches_[index] != &sw) ++index;
  // Past the scenario's own bridges on the switch's bus.
  Hardware::PciDeviceAddr const address =
      bridge.pciAddress
          ? *bridge.pciAddress
          : Hardware::PciDeviceAddr(0, static_cast<U16>(2 + 16 * index),
                                    static_cast<U8>(sw.config->bridgeSize() & 0x1f), 0);
  bridgeBuild(sw, bridge, address);
}

// Takes the switch's config out of its directory or puts it back. The object itself lives on in
// switches_, so the same one returns unless switchReplace() changed it meanwhile. Removing an
// entry that is not there is an error, entering it again is not.
void Chassis::switchEntryIs(Switch const& sw, bool present) {
  auto const& dir = sw.spec->supervisorSwitch ? cellConfigDir_ : systemConfigDir_;
  if (present) {
    dir->pcieSwitchConfigIs(sw.config);
  } else if (!dir->pcieSwitchConfigDel(sw.config->name())) {
    throw EventError("the switch's entry is not in its directory now");
  }
}

// Pin IDs are unique within a switch. The check comes before anything is created, so a refused pin
// leaves config and status untouched.
void Chassis::pinAdd(Switch const& sw, ScenarioPin const& ps) {
  if (sw.config->pin(ps.id)) {
    throw EventError(Zel::format("the switch has a pin %u configured already", unsigned{ps.id}));
  }
  auto pin = Zel::makePtr<Hardware::Gpio::PinConfig>(Zel::Name(ps.name), ps.id);
  pin->pinNameIs(ps.name);
  pin->directionIs(ps.direction);
  pin->valueIs(ps.value);
  pin->activeLowIs(ps.activeLow ? 1 : 0);
  pin->setToInputIfInactiveIs(ps.setToInputIfInactive);
  pin->setToInputIfActiveIs(ps.setToInputIfActive);
  // The status entry first, so that the driver finds it as it takes the pin up.
  sw.status->pinIs(Zel::makePtr<Hardware::Gpio::PinStatus>(Zel::Name(ps.name), ps.id));
  sw.config->pinIs(pin);
}

// The reverse of pinAdd(): the config goes first and the status after it, so a configured pin is
// not left without its status entry. An unknown ID throws before the status is touched.
void Chassis::pinRemove(Switch const& sw, Hardware::Gpio::PinId id) {
  if (!sw.config->pinDel(id)) {
    throw EventError(Zel::format("the switch has no pin %u configured now", unsigned{id}));
  }
  sw.status->pinDel(id);
}

namespace {

// A new object with the same values. The replace methods need one, since entering the same pointer
// again would not give a reader a different object.
Zel::Ptr<Hardware::PcieSwitch::BridgePort> portCopy(Hardware::PcieSwitch::BridgePort const& p) {
  auto port = Zel::makePtr<Hardware::PcieSwitch::BridgePort>(p.name(), p.port());
  port->linkWidthIs(p.linkWidth());
  port->linkSpeedIs(p.linkSpeed());
  port->upstreamBridgeIs(p.upstreamBridge());
  port->serDesDriveLevelIs(p.serDesDriveLevel());
  port->txDeEmphasisIs(p.txDeEmphasis());
  port->rxEqualizationIs(p.rxEqualization());
  return port;
}

}  // namespace

// Swaps the bridge's config for a new object with equal settings. Ports are copied too, while the
// hardware access objects are shared, so register access goes on through the same path. The old
// config may be released by the final call, so old must not be used after it.
void Chassis::bridgeReplace(Switch const& sw, Hardware::PcieSwitch::BridgeConfig const& old) {
  auto b = Zel::makePtr<Hardware::PcieSwitch::BridgeConfig>(old.name());
  b->enabledIs(old.enabled());
  b->disableDownstreamPortIs(old.disableDownstreamPort());
  b->resetBridgeIs(old.resetBridge());
  b->hotplugCapableIs(old.hotplugCapable());
  b->hamIs(old.ham());
  b->pciAddressIs(old.pciAddress());
  b->slotNameIs(old.slotName());
  b->isNtPortIs(old.isNtPort());
  b->isNtPortWhenEndpointIs(old.isNtPortWhenEndpoint());
  for (auto const& [n, port] : old.upstreamPortIter()) b->upstreamPortIs(portCopy(*port));
  for (auto const& [n, ham] : old.nonTransparentHamIter()) b->nonTransparentHamIs(ham);
  sw.config->bridgeIs(b);
}

void Chassis::portReplace(Hardware::PcieSwitch::BridgeConfig& bridge,
                          Hardware::PcieSwitch::BridgePort const& port) {
  bridge.upstreamPortIs(portCopy(port));
}

// Replaces only the config object. The pin's status entry stays, and with it what has been
// reported there.
void Chassis::pinReplace(Switch const& sw, Hardware::Gpio::PinConfig const& old) {
  auto pin = Zel::makePtr<Hardware::Gpio::PinConfig>(old.name(), old.pinId());
  pin->pinNameIs(old.pinName());
  pin->activeLowIs(old.activeLow());
  pin->setToInputIfInactiveIs(old.setToInputIfInactive());
  pin->setToInputIfActiveIs(old.setToInputIfActive());
  pin->directionIs(old.direction());
  pin->valueIs(old.value());
  sw.config->pinIs(pin);
}

// Replaces the switch's config object but carries over the same bridges, pins, devices and status.
// As in buildSwitch(), the upstream bridge is named after the bridges are in, and readiness is
// copied last so that the new config is complete by then.
void Chassis::switchReplace(Switch const& sw) {
  using Hardware::PcieSwitch::PcieSwitchConfig;
  PcieSwitchConfig const& old = *sw.config;
  auto config = Zel::makePtr<PcieSwitchConfig>(old.name());
  config->statusIs(old.status());
  config->switchFamilyIs(old.switchFamily());
  config->supervisorSwitchIs(old.supervisorSwitch());
  config->cardNameIs(old.cardName());
  config->switchLocationIs(old.switchLocation());
  config->inResetIs(old.inReset());
  config->diagsModeIs(old.diagsMode());
  config->ovikDescIs(old.ovikDesc());
  for (auto const& [n, b] : old.bridgeIter()) config->bridgeIs(b);
  config->upstreamBridgeIs(old.upstreamBridge());
  for (auto const& [n, p] : old.pinIter()) config->pinIs(p);
  for (auto const& [n, d] : old.nonTransparentDeviceIter()) config->nonTransparentDeviceIs(d);
  config->configReadyIs(old.configReady());
  auto const& dir = sw.spec->supervisorSwitch ? cellConfigDir_ : systemConfigDir_;
  // A switch taken out of its directory comes back as the new object.
  bool const listed = dir->pcieSwitchConfig(old.name()) == sw.config;
  // sw is const here, so the element to change is found again by its address.
  for (Switch& s : switches_) {
    if (&s == &sw) s.config = config;
  }
  if (listed) dir->pcieSwitchConfigIs(config);
}

// Makes a bridge's device appear or vanish for one cell, or for all if no cell is given. A switch
// on the supervisor's own card is visible to this cell alone, so a request for another cell
// changes nothing there.
void Chassis::pciDevicePresentIs(Switch const& sw, Hardware::PcieSwitch::BridgeConfig const& bridge,
                                 bool present, std::optional<U16> cell) {
  Zel::Name const device(sw.spec->name.string() + ":" + bridge.name().string());
  for (auto const& [c, dir] : pciDeviceStatusDirs_) {
    if (cell && c != *cell) continue;
    if (sw.spec->supervisorSwitch && c != scenario_.cell) continue;
    if (!present) {
      dir->pciDeviceStatusDel(device);
    } else if (!dir->pciDeviceStatus(device)) {
      auto dev = Zel::makePtr<Hardware::PciDeviceStatus>(device);
      dev->addressIs(bridge.pciAddress());
      dir->pciDeviceStatusIs(dev);
    }
  }
  // Only the upstream bridge has hardware access to keep in step, and only this cell's view of it
  // is simulated. Other bridges and other cells need no more than the directory entries.
  if (bridge.name() != sw.config->upstreamBridge()) return;
  if (cell && *cell != scenario_.cell) return;
  hostDeviceWanted_[sw.spec->name] = present;
  if (bridge.ham() && bridge.ham()->hamImpl()) {
    bridge.ham()->hamImpl()->hardwarePresentIs(present && sw.chip->hostLinkUp());
  }
}

// Takes the owner entry off the upstream bridge's status and keeps it, so that the very same
// object with its state can be put back later. Asking for an owner that is already there does
// nothing.
void Chassis::upstreamPortOwnerIs(Switch const& sw, bool present) {
  auto const status = sw.status->bridge(sw.config->upstreamBridge());
  if (!status) throw EventError("the switch's upstream bridge has no status");
  auto const kept = ownersTakenOut_.find(sw.spec->name);
  if (!present) {
    if (!status->upstreamPortOwner()) {
      throw EventError("the switch's upstream bridge has no upstream-port owner now");
    }
    ownersTakenOut_[sw.spec->name] = status->upstreamPortOwner();
    status->upstreamPortOwnerIs(nullptr);
  } else if (!status->upstreamPortOwner()) {
    if (kept == ownersTakenOut_.end()) {
      throw EventError("the switch's upstream bridge never had an upstream-port owner");
    }
    status->upstreamPortOwnerIs(kept->second);
    ownersTakenOut_.erase(kept);
  }
}

// Changes the environment of the whole process, not just of this chassis. The destructor restores
// what the caller had.
void Chassis::simulationVmidIs(std::optional<Zel::String8> const& value) {
  if (value) {
    ::setenv("SIMULATION_VMID", value->c_str(), 1);
  } else {
    ::unsetenv("SIMULATION_VMID");
  }
}

Zel::Name Chassis::requestNameOf(Switch const& sw, U32 n) {
  return Zel::Name(Zel::format("%s/request%u", sw.chip->name().c_str(), n).str());
}

// Resolves a pin by scenario name, then by the name of a pin an event added, then as a decimal
// number. Names win, so a scenario pin called "3" with ID 7 gives 7. A scenario name resolves even
// after the pin was removed.
Hardware::Gpio::PinId Chassis::pinIdOf(Switch const& sw, Zel::String8 const& pin) const {
  for (ScenarioPin const& p : sw.spec->pins) {
    if (p.name == pin) return p.id;
  }
  // A pin an event added under a name of its own.
  for (auto const& [id, p] : sw.config->pinIter()) {
    if (p->pinName() == pin) return id;
  }
  char* end = nullptr;
  unsigned long const n = std::strtoul(pin.c_str(), &end, 10);
  // The empty text needs its own check, as strtoul() would turn it into a valid 0. Trailing
  // characters, as in "12x", are refused, and so is "-1", which wraps to a huge number.
  if (pin.empty() || *end != 0 || n >= sw.chip->gpioPinCount()) {
    throw EventError("no pin \"" + pin + "\" on switch \"" + sw.spec->name.string() + "\"");
  }
  return static_cast<Hardware::Gpio::PinId>(n);
}

// Returns null for an unknown name. During construction a switch is found only once buildSwitch()
// has appended it.
Chassis::Switch const* Chassis::switchOf(Zel::Name const& name) const {
  for (Switch const& s : switches_) {
    if (s.config->name() == name) return &s;
  }
  return nullptr;
}

Zel::Ptr<SmbusSegment> Chassis::segment(Zel::Name const& name) const {
  auto it = segments_.find(name);
  return it == segments_.end() ? nullptr : it->second;
}

// Callbacks share ownership of the function object, not of the chassis, and read it at each line,
// so a new sink takes effect in callbacks already installed. An empty function detaches them
// again.
void Chassis::lineSinkIs(std::function<void(Zel::String8 const&)> sink) {
  *sink_ = std::move(sink);
  bool const on = static_cast<bool>(*sink_);
  for (auto const& [name, segment] : segments_) {
    if (on) {
      segment->lineSinkIs([sink = sink_](Zel::String8 const& line) {
        if (*sink) (*sink)(line);
      });
    } else {
      segment->lineSinkIs(nullptr);
    }
  }
  for (Switch const& sw : switches_) {
    if (on) {
      // The time is taken when the access happens. The chip's name is copied into the callback, so
      // it does not depend on the Switch staying in place.
      sw.chip->directAccessLogIs([sink = sink_, chip = sw.spec->name](bool write, U32 offset, U32 value) {
        if (*sink) (*sink)(directLineOf(Zel::now(), chip, write, offset, value));
      });
    } else {
      sw.chip->directAccessLogIs(nullptr);
    }
  }
}

}  // namespace Sim
