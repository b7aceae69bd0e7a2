// A standby supervisor (cell 1) of a chassis whose shared switches sit on simulated chips
// that the peer (cell 2) still owns, run outside simulation mode: every switch's
// upstream-port register names the peer's port 8, this supervisor reaches the switch
// through its port 0 and the NT bridge device, the host root holds the bridges'
// configuration files and the upstream devices' fastreset files, "DomainRoot0" has a
// root port above each switch, every switch has one DMA device behind NT window 2 whose
// BAR the peer's device status gives, and a DMA-abort plug-in is registered. The
// switch-directory reactor of the system agent holds a standby driver per switch.
//
// TYPICAL USAGE
//   TestSupport::StandbyRig rig("/tmp/x", {{"plxA", plx8600}, {"plxB", plx8700}});
//   rig.dmaAbort = [](Zel::Name const& device) { return device != "plxB.dma"; };
//   rig.status->modeIs(Redundancy::RedundancyMode::switchover);
//   rig.status->switchoverStageIs(TolvaneAgent::pcieAcquiredStage, true);
//   rig.upstreamPortOf(0);                 // 0: the switch is this supervisor's now
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "TolvaneAgent.h"
#include "platform/plugin/SsoSwitchoverPluginContext.h"
#include "agent/SwitchDirReactor.h"
#include "platform/cell/Cell.h"
#include "platform/plugin/Loader.h"
#include "platform/zel/HostRoot.h"
#include "sim/HostTree.h"
#include "sim/PlxChip.h"
#include "sim/SmbusSegment.h"
#include "support/ModelBuilder.h"
#include "support/ScopedEnv.h"

namespace TestSupport {

class StandbyRig {
 public:
  static constexpr U8 ownPort = 0;
  static constexpr U8 peerPort = 8;

  struct SwitchSpec {
    Zel::Name name;
    Hardware::PcieSwitch::PcieSwitchFamily family = Hardware::PcieSwitch::plx8600;
  };
  struct Switch {
    SwitchModel model;
    Zel::Ptr<Sim::PlxChip> chip;
    Hardware::PciDeviceAddr ntBridge;        // this supervisor's NT bridge device
    Hardware::PciDeviceAddr upstreamDevice;  // the device on this supervisor's port
  };

  // Builds the chassis under root (which must exist; it is the host root while the rig
  // lives) and the reactor, with every standby driver initialised.
  StandbyRig(std::filesystem::path root, std::vector<SwitchSpec> const& specs)
      : root_(std::move(root)), hostRoot_(root_.string()) {
    Cell::cellIdIs(1);
    status->protocolIs(Redundancy::RedundancyProtocol::sso);
    status->modeIs(Redundancy::RedundancyMode::standby);
    auto domainRoot = Zel::makePtr<Hardware::PciDeviceConfig>("DomainRoot0");
    cellDir->pciDeviceConfigIs(domainRoot);
    U16 bus = 0x10;
    for (SwitchSpec const& s : specs) {
      switches.push_back(switchOf(s, bus, *domainRoot));
      bus += 0x10;
    }
    Plugin::Registry::instance().pluginIs(
        "PlxPlugin", "dmaAbort", [this](Plugin::Impl::LoaderImpl& l) {
          auto* ctx = dynamic_cast<TolvaneAgent::SsoSwitchoverPluginContext*>(l.context());
          if (!ctx) return;
          bool aborted = true;
          for (auto const& d : ctx->deviceAddress()) aborted = dmaAbort(d.name) && aborted;
          ctx->resultIs(aborted ? TolvaneAgent::SsoSwitchoverPluginContext::dmaAborted : 0);
        });
    std::vector<SwitchModel> models;
    for (Switch const& s : switches) models.push_back(s.model);
    reactor = TolvaneAgent::SwitchDirReactor::SwitchDirReactorIs(uio, configDirOf(models), status,
                                                                 true, cellDir, sysDir, statusDir);
    reactor->hasNotificationActiveIs(true);
    reactor->switchoverEventConfigIs(event);
    reactor->powerFuseAllIs(fuseAll);
    reactor->pciDeviceStatusDirRemoteIs(peerDir);
  }
  ~StandbyRig() {
    reactor = nullptr;
    Plugin::Registry::instance().pluginDel("PlxPlugin", "dmaAbort");
  }
  StandbyRig(StandbyRig const&) = delete;
  StandbyRig& operator=(StandbyRig const&) = delete;

  // The upstream port field of switch i's upstream-port register on its chip.
  U32 upstreamPortOf(std::size_t i) const {
    Sim::PlxChip const& c = *switches.at(i).chip;
    U32 const reg = c.reg(c.upstreamPortReg());
    return c.family() == Sim::PlxChip::family8600 ? (reg >> 8) & 0xf : reg & 0x1f;
  }
  // The fast-reset file of switch i's upstream device.
  std::filesystem::path fastResetFileOf(std::size_t i) const {
    return fastResetFile(switches.at(i).upstreamDevice);
  }
  // What the fast reset wrote to switch i's upstream device.
  std::string fastResetWritten(std::size_t i) const {
    std::ifstream f(fastResetFileOf(i));
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  // Decides per DMA device whether the plug-in aborts its DMA; throwing from it is a
  // plug-in that throws.
  std::function<bool(Zel::Name const&)> dmaAbort = [](Zel::Name const&) { return true; };

  Zel::Ptr<Sim::SmbusSegment> segment = Sim::SmbusSegment::smbusSegmentIs("smbus0");
  Zel::Ptr<DrelEm::DrelEmInfo> uio = Zel::makePtr<DrelEm::DrelEmInfo>("uio", 1, true);
  Zel::Ptr<Redundancy::RedundancyStatus> status = Zel::makePtr<Redundancy::RedundancyStatus>();
  Zel::Ptr<Hardware::PciDeviceConfigDir> cellDir =
      Zel::makePtr<Hardware::PciDeviceConfigDir>("cellConfig");
  Zel::Ptr<Hardware::PciDeviceConfigDir> sysDir =
      Zel::makePtr<Hardware::PciDeviceConfigDir>("sysConfig");
  Zel::Ptr<Hardware::PciDeviceStatusDir> statusDir =
      Zel::makePtr<Hardware::PciDeviceStatusDir>("statusDir");
  Zel::Ptr<Hardware::PciDeviceStatusDir> peerDir =
      Zel::makePtr<Hardware::PciDeviceStatusDir>("peerStatusDir");
  Zel::Ptr<Stage::EventConfig> event =
      Zel::makePtr<Stage::EventConfig>("PCIEAcquired", "Tolvane-system");
  Zel::Ptr<Power::SoftwareFuse> fuseAll = Zel::makePtr<Power::SoftwareFuse>("all");
  std::vector<Switch> switches;
  Zel::Ptr<TolvaneAgent::SwitchDirReactor> reactor;

 private:
  static std::string sysfsName(Hardware::PciDeviceAddr const& a) {
    return Zel::format("%04x:%02x:%02x.%01x", unsigned{a.domain()}, unsigned{a.bus()},
                       unsigned{a.device()}, unsigned{a.function()})
        .str();
  }
  std::filesystem::path devicePath(Hardware::PciDeviceAddr const& a) const {
    return root_ / "sys/bus/pci/devices" / sysfsName(a);
  }
  std::filesystem::path fastResetFile(Hardware::PciDeviceAddr const& a) const {
    return devicePath(a) / (sysfsName(a) + ":pcie24") / "fastreset";
  }
  static Zel::Ptr<Hardware::PciDeviceStatus> deviceStatus(Zel::Name name,
                                                          Hardware::PciDeviceAddr a) {
    auto s = Zel::makePtr<Hardware::PciDeviceStatus>(std::move(name));
    s->addressIs(a);
    return s;
  }

  // Switch s behind bus: the NT bridge on bus, the upstream device on bus + 1, a root port
  // of DomainRoot0 over both.
  Switch switchOf(SwitchSpec const& s, U16 bus, Hardware::PciDeviceConfig& domainRoot) {
    std::string const n = s.name.string();
    bool const is8700 = s.family == Hardware::PcieSwitch::plx8700;
    Switch sw;
    sw.model = ModelBuilder(s.name)
                   .family(s.family)
                   .upstreamBridge("up", {{ownPort}, {peerPort}})
                   .upstreamPortOwner(Zel::Name(n + ".upDev"), {{ownPort, 1}, {peerPort, 2}})
                   .bridge("slot1", {{2}, {3}})
                   .ntDevice("dma0")
                   .configReady()
                   .build();
    sw.chip = Sim::PlxChip::plxChipIs(
        s.name, is8700 ? Sim::PlxChip::family8700 : Sim::PlxChip::family8600, peerPort);
    sw.chip->regIs(sw.chip->upstreamPortReg(), is8700 ? peerPort : U32{peerPort} << 8);
    sw.chip->hostPortIs(ownPort);  // this supervisor reaches the chip through its own port
    sw.model.config->ovikDescIs(segment->ovikDescIs(sw.chip));
    sw.ntBridge = Hardware::PciDeviceAddr(0, bus, 0, 0);
    sw.upstreamDevice = Hardware::PciDeviceAddr(0, U16(bus + 1), 0, 0);

    auto up = sw.model.bridge("up");
    up->hamIs(Fru::Ham::hamIs("up", sw.chip->pciHamImplIs(Zel::Name(n + ".up"), sw.ntBridge)));
    up->nonTransparentHamIs(
        Fru::Ham::hamIs("2", sw.chip->pciHamImplIs(Zel::Name(n + ".win2"), sw.ntBridge)));
    auto dma = Fru::Ham::hamIs("dma0");
    dma->deviceNameIs(Zel::Name(n + ".dma"));
    sw.model.ntDevice("dma0")->deviceHamIs(dma);

    statusDir->pciDeviceStatusIs(deviceStatus(Zel::Name(n + ".upDev"), sw.ntBridge));
    statusDir->pciDeviceStatusIs(
        deviceStatus(Zel::Name(Zel::format("%s.upDev.%u", n.c_str(), unsigned{ownPort}).str()),
                     sw.upstreamDevice));
    Zel::Name const rootPort(n + ".rp");
    auto rp = Zel::makePtr<Hardware::PciDeviceConfig>(rootPort);
    cellDir->pciDeviceConfigIs(rp);
    domainRoot.childBusIs(rp);
    statusDir->pciDeviceStatusIs(
        deviceStatus(rootPort, Hardware::PciDeviceAddr(0, 0, U8(bus >> 4), 0, bus, U16(bus + 1))));

    auto peerDma = deviceStatus(Zel::Name(n + ".dma"), Hardware::PciDeviceAddr(0, 0x80, 0, 0));
    peerDma->barIs(2, Hardware::PciBar{0xf0000000u + (U64{bus} << 20)});
    peerDir->pciDeviceStatusIs(peerDma);

    std::filesystem::create_directories(devicePath(sw.ntBridge));
    std::ofstream(devicePath(sw.ntBridge) / "config", std::ios::binary) << std::string(64, '\0');
    std::filesystem::create_directories(fastResetFile(sw.upstreamDevice).parent_path());
    Sim::HostTree::fastResetFileEmptied(fastResetFile(sw.upstreamDevice).string());
    return sw;
  }

  std::filesystem::path root_;
  Zel::ScopedHostRoot hostRoot_;
  // Outside simulation mode while the rig lives.
  ScopedEnv noSimulation_{"SIMULATION_VMID", nullptr};
};

}  // namespace TestSupport
