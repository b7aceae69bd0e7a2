#include "agent/StandbySwitchDriver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "TolvaneAgent.h"
#include "agent/Switchover.h"
#include "platform/plugin/SsoSwitchoverPluginContext.h"
#include "platform/zel/HostWrite.h"
#include "platform/zel/Type.h"

namespace TolvaneAgent {

namespace {

// The type is registered with the program's others at load; looked up on first use so that
// this source never registers it first.
Zel::Type const* registeredType() {
  static Zel::Type const* const type =
      Zel::TypeRegistry::instance().typeIs("TolvaneAgent::StandbySwitchDriver");
  return type;
}

Zel::TypeRegistration const zelHamImplType("TolvaneAgent::StandbySwitchDriver::ZelHamImpl");

// Set in the environment of a simulated supervisor: there is no sysfs to touch.
bool simulation() { return std::getenv("SIMULATION_VMID") != nullptr; }

Zel::String8 hex(U64 v) {
  Zel::String8 out;
  Zel::hexAppend(out, v);
  return out;
}

// "dddd:bb:dd.f", the device as sysfs names it.
Zel::String8 sysfsDevice(Hardware::PciDeviceAddr const& a) { return a.text(); }

// Writes a console line in one piece and flushes it: standard error is unbuffered, and
// every part put to it apart would be a write of its own.
void lineOut(std::ostream& os, Zel::String8 line) {
  line += '\n';
  os.write(line.data(), static_cast<std::streamsize>(line.size()));
  os.flush();
}

// The PCI command register sits in the low half of the configuration word at offset 4,
// the status register in the high half; configuration space is little-endian.
constexpr off_t commandWordOffset = 4;

U32 fromLittleEndian(unsigned char const* b) {
  return U32{b[0]} | U32{b[1]} << 8 | U32{b[2]} << 16 | U32{b[3]} << 24;
}

void toLittleEndian(U32 v, unsigned char* b) {
  for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Sets the command bits in the configuration space open on fd; name labels the messages.
void modifyCmdReg(int fd, Zel::Name const& name) {
  auto const report = [&name](char const* text) {
    std::cerr << "modifyCmdReg " << name << text << "\n";
  };
  unsigned char buf[4];
  if (lseek(fd, commandWordOffset, SEEK_SET) < 0) {
    report(" read lseek failed");
    TRACE(1, "modifyCmdReg read lseek failed");
    return;
  }
  if (read(fd, buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) {
    report(" read failed");
    TRACE(1, "modifyCmdReg read failed");
    return;
  }
  // The NT bridge must decode its BARs and forward the peer's requests, and this supervisor
  // takes no legacy interrupts from it. The status half goes back as read: its bits are
  // write-1-to-clear.
  U32 const word = fromLittleEndian(buf) | RegisterBits::commandNtEnable;
  toLittleEndian(word, buf);
  std::cerr << "modifyCmdReg " << name << " writing 0x" << hex(word) << std::endl;
  TRACE(3, "modifyCmdReg set command register to 0x" << hex(word));
  if (lseek(fd, commandWordOffset, SEEK_SET) < 0) {
    TRACE(1, "modifyCmdReg write lseek failed");
    report(" write lseek failed");
    return;
  }
  if (write(fd, buf, sizeof buf) < 0) {
    TRACE(1, "modifyCmdReg write failed");
    report(" write failed");
    return;
  }
  if (lseek(fd, commandWordOffset, SEEK_SET) < 0) {
    report(" readback lseek failed");
    TRACE(1, "modifyCmdReg readback lseek failed");
    return;
  }
  if (read(fd, buf, sizeof buf) == static_cast<ssize_t>(sizeof buf)) {
    std::cerr << "modifyCmdReg " << name << " read back 0x" << hex(fromLittleEndian(buf))
              << std::endl;
  } else {
    report(" readback failed");
    TRACE(1, "modifyCmdReg readback failed");
  }
}

// Configuration space dumped when the chip does not answer: 32 words.
constexpr std::size_t configDumpBytes = 0x80;
// The only NT window the takeover supports.
constexpr U8 ntWindow = 2;

}  // namespace

// ---- Hardware-presence reactor ------------------------------------------------------------

StandbySwitchDriver::ZelHamImpl::ZelHamImpl(HamImplPtr const& hamImpl, StandbySwitchDriver* driver)
    : Fru::HamImpl::Notifiee(hamImpl), hamImpl_(hamImpl), standbySwitchDriver_(driver) {}

StandbySwitchDriver::ZelHamImpl::~ZelHamImpl() {
  PtrInterface::zelDoZombieReactors(true);
  bind(nullptr);
}

Zel::Type const* StandbySwitchDriver::ZelHamImpl::fwkType() const { return zelHamImplType.type(); }

void StandbySwitchDriver::ZelHamImpl::notifierIs(HamImplPtr const& h) {
  if (h == hamImpl_) return;
  hamImpl_ = h;
  bind(h);
  if (h && !zelZombie() && standbySwitchDriver_) standbySwitchDriver_->handleHardwarePresent();
}

void StandbySwitchDriver::ZelHamImpl::onHardwarePresent() {
  if (zelZombie() || !standbySwitchDriver_) return;
  standbySwitchDriver_->handleHardwarePresent();
}

void StandbySwitchDriver::ZelHamImpl::zelDoZombieReactors(bool on) {
  if (on != zelZombie()) PtrInterface::zelDoZombieReactors(on);
}

// ---- Construction and teardown --------------------------------------------------------------

StandbySwitchDriver::StandbySwitchDriver(ConfigPtr const& switchConfig,
                                         StatusPtr const& switchStatus,
                                         PciConfigDirPtr const& sysPciDeviceConfigDir,
                                         PciConfigDirPtr const& cellPciDeviceConfigDir,
                                         PciStatusDirPtr const& pciDeviceStatusDir)
    : SwitchDriverBase(switchConfig, switchStatus, sysPciDeviceConfigDir, cellPciDeviceConfigDir,
                       pciDeviceStatusDir) {}

StandbySwitchDriver::~StandbySwitchDriver() {
  StandbySwitchDriver::zelDoZombieReactors(true);
  if (hamImpl_) hamImpl_->standbySwitchDriverIs(nullptr);
  pciDeviceStatusDirRemote_ = nullptr;
  hamImpl_ = nullptr;
  upstreamBrSts_ = nullptr;
  upstreamBrCfg_ = nullptr;
  pluginContext_ = nullptr;
}

Zel::Type const* StandbySwitchDriver::fwkType() const { return registeredType(); }

void StandbySwitchDriver::hasNotificationActiveIs(bool on) {
  if (on == notificationActive()) return;
  SwitchDriverBase::hasNotificationActiveIs(on);
  if (hamImpl_) hamImpl_->hasNotificationActiveIs(on);
}

void StandbySwitchDriver::zelDoZombieReactors(bool on) {
  if (on == zelZombie()) return;
  if (hamImpl_) hamImpl_->zelDoZombieReactors(on);
  SwitchDriverBase::zelDoZombieReactors(on);
}

// ---- Register access for the families ------------------------------------------------------

// Raw pointers only: the takeover runs these under its jump point, and a bus error must not
// leave a reference behind on the stack.
U32 StandbySwitchDriver::readRegister(U32 offset) const {
  U32 v = RegisterBits::noAnswer;
  if (Fru::HamImpl* const h = hamImplReactor() ? hamImplReactor()->hamImpl().ptr() : nullptr) {
    h->read32(offset, &v);
  }
  return v;
}

void StandbySwitchDriver::doWriteUpstreamPort() {
  if (Fru::HamImpl* const h = hamImplReactor() ? hamImplReactor()->hamImpl().ptr() : nullptr) {
    h->write32(regOffset().plxConfigUpstreamPort(), upstreamPortReg());
  }
}

namespace {

Fru::HamImpl* configuredHam(Hardware::PcieSwitch::BridgeConfig const* bridge) {
  return bridge && bridge->ham() ? bridge->ham()->hamImpl().ptr() : nullptr;
}

}  // namespace

void StandbySwitchDriver::writePortEnableWords(std::initializer_list<U32> offsets) {
  Fru::HamImpl* const h = configuredHam(
      switchConfig() ? switchConfig()->bridge(Zel::Name(upstreamBr())).ptr() : nullptr);
  if (!h) {
    TRACE(1, "doWritePortEnableRegister " << name() << " upstream bridge has no hardware access");
    return;
  }
  std::size_t word = 0;
  for (U32 const offset : offsets) h->write32(offset, portEnableReg_[word++]);
}

// ---- Plain attributes ---------------------------------------------------------------------

void StandbySwitchDriver::upstreamBrCfgIs(BridgeConfigPtr const& cfg) { upstreamBrCfg_ = cfg; }
void StandbySwitchDriver::upstreamBrStsIs(BridgeStatusPtr const& sts) { upstreamBrSts_ = sts; }
void StandbySwitchDriver::pciDeviceStatusDirRemoteIs(PciStatusDirPtr const& dir) {
  pciDeviceStatusDirRemote_ = dir;
}

void StandbySwitchDriver::initializedIs(bool value) {
  if (value == initialized_) return;
  initialized_ = value;
  handleInitialized();
}

// ---- The presence reactor -----------------------------------------------------------------

StandbySwitchDriver::HamImplPtr StandbySwitchDriver::hamImpl() const {
  return hamImpl_ ? hamImpl_->hamImpl() : nullptr;
}

void StandbySwitchDriver::hamImplIs(HamImplPtr const& h) {
  if (!h) {
    hamImplDel();
    return;
  }
  if (hamImpl_ && hamImpl_->hamImpl() == h) return;
  if (!hamImpl_) {
    hamImpl_ = Zel::makePtr<ZelHamImpl>(nullptr, this);
    hamImpl_->hasNotificationActiveIs(notificationActive());
  }
  hamImpl_->zelDoZombieReactors(zelZombie());
  // The reactor is in place before it binds: the presence handling it runs goes through
  // hamImpl().
  Zel::Ptr<ZelHamImpl> const reactor = hamImpl_;
  reactor->notifierIs(h);
}

StandbySwitchDriver::HamImplPtr StandbySwitchDriver::hamImplDel() {
  if (!hamImpl_) return nullptr;
  Zel::Ptr<ZelHamImpl> const reactor = std::move(hamImpl_);
  HamImplPtr watched = reactor->hamImpl();
  reactor->zelDoZombieReactors(true);
  reactor->standbySwitchDriverIs(nullptr);
  reactor->hasNotificationActiveIs(false);
  return watched;
}

// ---- Initialisation -------------------------------------------------------------------------

void StandbySwitchDriver::handleInitialized() {
  stateTrace("standby");
  Zel::Name const br(upstreamBr());
  upstreamBrCfgIs(switchConfig() ? switchConfig()->bridge(br) : nullptr);
  upstreamBrStsIs(switchStatus() ? switchStatus()->bridge(br) : nullptr);
  if (!upstreamBrCfg_) {
    TRACE(1, "handleInitialized " << name() << " upstream bridge " << br
                                  << " not configured, the switch is not followed");
    return;
  }
  if (!upstreamBrSts_) {
    TRACE(1, "handleInitialized " << name() << " upstream bridge " << br << " has no status");
  }
  Zel::Ptr<Fru::Ham> const ham = upstreamBrCfg_->ham();
  if (!ham || !ham->hamImpl()) {
    TRACE(1, "handleInitialized " << name() << " upstream bridge " << br
                                  << " has no hardware access, the switch is not followed");
    return;
  }
  hamImplIs(ham->hamImpl());
  // This driver survives the bridge's removal: the takeover catches the bus error itself.
  if (auto pci = Zel::dynamicCast<Fru::PciHamImpl>(hamImpl())) {
    pci->terminateOnHardwareRemovalIs(false);
  }
}

// ---- Presence handling ----------------------------------------------------------------------

bool StandbySwitchDriver::setCommandRegister(Zel::String8 const& path) {
  int const fd = path.empty() ? -1 : open(path.c_str(), O_RDWR);
  if (fd < 0) {
    TRACE(1, "handleHardwarePresent unable to open switch config file " << path);
    return false;
  }
  modifyCmdReg(fd, name());
  close(fd);
  return true;
}

void StandbySwitchDriver::handleHardwarePresent() {
  HamImplPtr const h = hamImpl();
  if (!h) return;
  bool const present = h->hardwarePresent();
  TRACE(3, "handleHardwarePresent " << upstreamBr() << " hardwarePresent " << (present ? 1 : 0));

  Zel::String8 path;
  if (auto pci = Zel::dynamicCast<Fru::PciHamImpl>(h)) {
    path = hostPath("/sys/bus/pci/devices/" + sysfsDevice(pci->address()) + "/config");
  }
  if (!simulation() && present && !setCommandRegister(path)) {
    std::cerr << "handleHardwarePresent" << name() << "cannot open config file" << std::endl;
    return;
  }
  if (!switchConfig() || switchConfig()->nonTransparentDeviceSize() == 0) return;
  if (!present) return;
  // Set once more on a switch with NT devices: the NT link brings the bridge up anew.
  if (!simulation() && !setCommandRegister(path)) return;

  // The NT link's lookup table must name this supervisor's requester ID, the device below
  // the domain root through which the upstream bridge is reached.
  auto const owner = upstreamBrSts_ ? upstreamBrSts_->upstreamPortOwner() : nullptr;
  if (!owner) {
    TRACE(1, "handleHardwarePresent " << name() << " no upstream port owner, lookup table not set");
    return;
  }
  auto const ownerStatus =
      pciDeviceStatusDir() ? pciDeviceStatusDir()->pciDeviceStatus(owner->name()) : nullptr;
  if (!ownerStatus) {
    TRACE(1, "handleHardwarePresent " << name() << " no device status for " << owner->name()
                                      << ", lookup table not set");
    return;
  }
  U16 const upstreamBus = ownerStatus->address().bus() & 0xff;
  Hardware::PciDeviceAddr found;
  if (!findUpstreamDevice(upstreamBus, &found)) {
    TRACE(1, "handleHardwarePresent " << name() << " no upstream device for bus " << upstreamBus
                                      << ", lookup table not set");
    return;
  }
  U32 const requesterId = U32{found.bus()} << RegisterBits::lutRequesterBusShift |
                          U32{found.device()} << RegisterBits::lutRequesterDeviceShift;
  h->write32(regOffset().plxNtLinkLut01(),
             requesterId | RegisterBits::lutEntry0Valid | RegisterBits::lutEntry1Valid);
}

bool StandbySwitchDriver::findUpstreamDevice(U16 upstreamBus,
                                             Hardware::PciDeviceAddr* found) const {
  auto const root =
      cellPciDeviceConfigDir() ? cellPciDeviceConfigDir()->pciDeviceConfig("DomainRoot0") : nullptr;
  if (!root) {
    TRACE(1, "handleHardwarePresent " << name() << " no DomainRoot0 in the PCI device tree");
    return false;
  }
  Hardware::PciDeviceAddr const unset;
  for (auto const& [key, device] : root->childBusIter()) {
    auto const status =
        pciDeviceStatusDir() ? pciDeviceStatusDir()->pciDeviceStatus(device->name()) : nullptr;
    if (!status || status->address() == unset) continue;
    Hardware::PciDeviceAddr const& a = status->address();
    TRACE(3, "Testing upstream device " << device->name() << " address " << a);
    if (a.secondaryBus() <= upstreamBus && upstreamBus <= a.subordinateBus()) {
      TRACE(3, "Found upstream device " << device->name() << " address " << a);
      *found = a;
      return true;
    }
  }
  return false;
}

// ---- Fast reset -----------------------------------------------------------------------------

void StandbySwitchDriver::fastResetReady() {
  fastReset_ = {};
  fastReset_.ready = true;
  HamImplPtr const h = hamImpl();
  if (!h || !h->hardwarePresent()) return;
  U8 const up = upstreamPortNum();
  auto const owner = upstreamBrSts_ ? upstreamBrSts_->upstreamPortOwner() : nullptr;
  auto const member = owner ? owner->port(up) : nullptr;
  auto const status = member && pciDeviceStatusDir()
                          ? pciDeviceStatusDir()->pciDeviceStatus(member->name())
                          : nullptr;
  if (!status) {
    fastReset_.step = FastReset::Step::noDevice;
    fastReset_.up = up;
    return;
  }
  if (simulation()) return;
  fastReset_.step = FastReset::Step::write;
  fastReset_.device = sysfsDevice(status->address());
  Zel::String8 const& device = fastReset_.device;
  constexpr char devices[] = "/sys/bus/pci/devices/";
  constexpr char file[] = ":pcie24/fastreset";
  Zel::String8& path = fastReset_.path;
  path.reserve(sizeof devices - 1 + 2 * device.size() + 1 + sizeof file - 1);
  path.append(devices).append(device).append("/").append(device).append(file);
  fastReset_.file = Zel::HostFile(path);
}

void StandbySwitchDriver::doFastReset() {
  bool const readiedAhead = fastReset_.ready;
  if (!readiedAhead) fastResetReady();
  fastReset_.ready = false;
  fastResetWrite();
  // Readied ahead, the file stays open until the driver readies again or goes, so that
  // closing it holds up no other switch's write; readied here, it is done with at once.
  if (!readiedAhead) fastReset_ = {};
}

void StandbySwitchDriver::fastResetWrite() {
  FastReset& r = fastReset_;
  switch (r.step) {
    case FastReset::Step::none:
      return;
    case FastReset::Step::noDevice:
      TRACE(1, "doFastReset " << name() << " no device known on upstream port " << unsigned{r.up}
                              << ", no fast reset");
      return;
    case FastReset::Step::write:
      break;
  }
  TRACE(3, "doFastReset" << name() << " fastreset " << hostPath(r.path));
  if (!r.file.isOpen()) {
    std::cerr << "void TolvaneAgent::StandbySwitchDriver::doFastReset()"
              << ": " << r.device << ": fd < 0" << std::endl;
    return;
  }
  ssize_t const n = r.file.write("1\n", 2);
  if (n != 2) {
    std::cerr << "void TolvaneAgent::StandbySwitchDriver::doFastReset()"
              << ": " << r.device << ": fastreset took " << n << " of 2 bytes" << std::endl;
  }
}

// ---- Takeover -------------------------------------------------------------------------------

void StandbySwitchDriver::doChangeUpstreamPort() {
  SwitchoverClaim const step(SwitchoverClaim::Kind::takeoverStep);
  if (!step.claimed()) {
    // Entered from inside a takeover step: that step owns the jump point and the plug-in
    // context.
    TRACE(0, "doChangeUpstreamPort " << name() << ": a takeover is in progress, refused");
    return;
  }
  takeoverStep();
}

void StandbySwitchDriver::takeoverStep() {
  TRACE(3, "doChangeUpstreamPort " << name());
  U8 up = noPort;
  U8 nt = noPort;
  takenOver_ = false;
  if (!takeoverReady(&up, &nt)) {
    stateTrace("takeoverFailed");
    return;
  }
  // Nothing with a destructor lives in this frame past this point: a bus error jumps
  // back here from inside a register access.
  if (sigsetjmp(switchoverJmpBuf, 1) != 0) {
    // The handler has set gotSigBusAtSwitchover.
    releaseTakeoverState();
    std::cout << "void TolvaneAgent::StandbySwitchDriver::doChangeUpstreamPort()"
              << ": " << name() << ": got SIGBUS\n"
              << std::flush;
    Zel::log(HARDWARE_SUPERVISOR_PCIE_SWITCH_BUS_ERROR, name());
    stateTrace("takeoverFailed");
    return;
  }
  takeOverArmed(up, nt);
  releaseTakeoverState();
  stateTrace(takenOver_ ? "takenOver" : "takeoverFailed");
}

void StandbySwitchDriver::stateTrace(char const* state) const {
  // The same line as an active driver's state change, so that whoever follows the
  // switches' states sees the standby driver's too.
  TRACE(1, "Switch handle state: " << name() << " " << state);
}

bool StandbySwitchDriver::takeoverReady(U8* up, U8* nt) {
  HamImplPtr const h = hamImpl();
  if (!h || !h->hardwarePresent()) {
    std::cerr << "doChangeUpstreamPort " << name()
              << " unable to switch hardware over because non-transparent bridge  pci device "
                 "was not detected"
              << std::endl;
    Zel::log(HARDWARE_SUPERVISOR_PCIE_SWITCH_BUS_ERROR, name());
    return false;
  }
  *up = upstreamPortNum();
  *nt = ntPortNum();
  if (*up == noPort || *nt == noPort) {
    // Without both ports the per-port addresses and the register fields would be wrong.
    std::cerr << "doChangeUpstreamPort " << name()
              << " unable to switch hardware over because the upstream port (" << unsigned{*up}
              << ") or the NT port (" << unsigned{*nt} << ") is not known" << std::endl;
    Zel::log(HARDWARE_SUPERVISOR_PCIE_SWITCH_BUS_ERROR, name());
    return false;
  }
  // The ports whose hot-plug enables and ACS controls are cleared: every port of every
  // bridge but the upstream one, enabled or not.
  takeoverPorts_.clear();
  Zel::Name const upstream(upstreamBr());
  for (auto const& [brName, br] : switchConfig()->bridgeIter()) {
    if (brName == upstream || !br) continue;
    for (auto const& [port, member] : br->upstreamPortIter()) takeoverPorts_.push_back(port);
  }
  return true;
}

void StandbySwitchDriver::takeOverArmed(U8 up, U8 nt) {
  // Whatever ends the step, the jump point is disarmed before anything is reported: a bus
  // error from here on takes the fatal path instead of a jump into a finished frame.
  try {
    SwitchoverGuard armed;
    takeOver(up, nt);
  } catch (Zel::RangeException const&) {
    std::cout << " caught a Range exception\n" << std::flush;
    if (gotSigBusAtSwitchover) Zel::log(HARDWARE_SUPERVISOR_PCIE_SWITCH_BUS_ERROR, name());
  } catch (std::exception const& e) {
    takeoverFailed(e.what());
  } catch (...) {
    takeoverFailed("of unknown type");
  }
}

void StandbySwitchDriver::takeoverFailed(char const* what) {
  // The switch stays with the peer; the switchover goes on with the next one.
  std::cerr << "doChangeUpstreamPort " << name() << " takeover ended by an exception: " << what
            << std::endl;
  Zel::log(HARDWARE_SUPERVISOR_PCIE_SWITCH_BUS_ERROR, name());
}

void StandbySwitchDriver::releaseTakeoverState() {
  if (pluginContext_ && DefaultPluginLoader().context() == pluginContext_.ptr()) {
    DefaultPluginLoader().contextIs(nullptr);
  }
  pluginContext_ = nullptr;
  takeoverPorts_.clear();
}

void StandbySwitchDriver::takeOver(U8 up, U8 nt) {
  // Borrowed: the reactor holds the reference for as long as the driver lives.
  Fru::HamImpl* const h = hamImpl_->hamImpl().ptr();
  RegisterOffset const& o = regOffset();
  // Asked once: nothing in the step sets the environment.
  bool const simulated = simulation();

  doReadUpstreamPort();
  if (upstreamPortReg() == RegisterBits::noAnswer) {
    std::cout << name() << " read all Fs from debug control\n" << std::flush;
    if (simulated) return;
    try {
      h->readDriverParameter("config");
      Zel::String8 const& config = h->readDriverParameterResult();
      for (std::size_t at = 0; at < configDumpBytes && at + 4 <= config.size(); at += 4) {
        auto const* b = reinterpret_cast<unsigned char const*>(config.data() + at);
        std::cout << "reg 0x" << hex(at) << " = 0x" << hex(fromLittleEndian(b)) << std::endl;
      }
    } catch (Zel::ErrnoException const&) {
      std::cout << "cannot read config file\n" << std::flush;
    }
    return;
  }

  if (!simulated) {
    U32 virtCmdStatus = 0;
    U32 linkCmdStatus = 0;
    U32 lookupTable = 0;
    h->read32(o.plxNtVirtCmdStatus(), &virtCmdStatus);
    h->read32(o.plxNtLinkCmdStatus(), &linkCmdStatus);
    h->read32(o.plxNtLinkLut01(), &lookupTable);
    lineOut(std::cerr, name().string() + " NT virt cmdStatus = 0x" + hex(virtCmdStatus) +
                           " NT link cmdStatus = 0x" + hex(linkCmdStatus) +
                           " lookup table entry = 0x" + hex(lookupTable));
  }

  // The peer's port is the switch's upstream port until the register is rewritten; with
  // it disabled the peer can no longer reach the switch.
  setPortDisableInRegister(nt);
  doWritePortEnableRegister();

  // The peer's hot-plug events must not reach this supervisor while the switch changes
  // hands: the downstream ports' hot-plug event enables go off.
  for (U32 const p : takeoverPorts_) {
    U32 const slot = RegisterBits::portWindow(p) + o.plxSlotStatus();
    U32 v = 0;
    h->read32(slot, &v);
    h->write32(slot, v & ~RegisterBits::slotControlHotPlugEnables);
    h->write32(RegisterBits::portWindow(p) + o.plxAcsCapability(), 0);
  }
  h->write32(RegisterBits::portWindow(up) + o.plxAcsCapability(), 0);

  if (!simulated && !doAbortNtDma()) return;

  if (doGetUpstreamPort() == up) {
    std::cout << name() << " upstream Port already set raw reg 0x" << hex(upstreamPortReg())
              << std::endl;
    takenOver_ = true;
    return;
  }
  doSetNtPortAndUpstreamPort();
  takenOver_ = true;
  TRACE(3, "doChangeUpstreamPort " << name() << " upstream port "
                                   << " " << unsigned{up} << " nt port " << unsigned{nt}
                                   << " raw reg 0x" << hex(upstreamPortReg()));
  lineOut(std::cout, "doChangeUpstreamPort " + name().string() + " upstream port  " +
                        std::to_string(up) + " nt port " + std::to_string(nt) + " raw reg 0x" +
                        hex(upstreamPortReg()));
}

bool StandbySwitchDriver::doAbortNtDma() {
  pluginContext_ = SsoSwitchoverPluginContext::SsoSwitchoverPluginContextIs();
  SsoSwitchoverPluginContext* const ctx = pluginContext_.ptr();
  ctx->bar0HamImplIs(hamImpl());
  ctx->ntbTranslationRegLowerOffsetIs(regOffset().plxNtLinkBar2TranslationLower());
  ctx->ntbTranslationRegUpperOffsetIs(regOffset().plxNtLinkBar2TranslationUpper());

  // A configuration the takeover cannot serve ends it: the DMA through the window would
  // keep running under the new upstream port.
  auto const unsupported = [this](Zel::Name const& device, char const* what) {
    std::cerr << "doChangeUpstreamPort " << name() << " NT device " << device << " " << what
              << ", dma not aborted" << std::endl;
    return false;
  };
  for (auto const& [key, d] : switchConfig()->nonTransparentDeviceIter()) {
    if (!pciDeviceStatusDirRemote_) {
      std::cerr << "missing peer cell's pciDeviceStatusDir\n" << std::flush;
      return false;
    }
    if (d->window() != ntWindow) return unsupported(d->name(), "uses a window other than 2");
    auto const nth =
        upstreamBrCfg_
            ? upstreamBrCfg_->nonTransparentHam(Zel::Name(std::to_string(unsigned{d->window()})))
            : nullptr;
    if (!nth || !nth->hamImpl()) {
      return unsupported(d->name(), "has no window 2 on the upstream bridge");
    }
    ctx->bar2HamImplIs(nth->hamImpl());
    if (!d->deviceHam()) return unsupported(d->name(), "has no device");
    Zel::Name const& deviceName = d->deviceHam()->deviceName();
    auto const s = pciDeviceStatusDirRemote_->pciDeviceStatus(deviceName);
    if (!s) {
      std::cerr << "missing peer cell's pciDeviceStatus for " << deviceName << std::endl;
      return false;
    }
    BarIndex const b(d->bar());
    U64 const addr = s->bar(b).address;
    if (d->type() == Inventory::ntdNone_) return unsupported(d->name(), "has no device type");
    TRACE(9, "doChangeUpstreamPort"
                 << "Adding to plugin ctx, name " << deviceName << " barAddr 0x" << hex(addr) << " "
                 << d->name());
    ctx->deviceAddressIs(DeviceAddress(deviceName, addr, d->type()));
  }
  if (ctx->deviceAddressSize() == 0) return true;

  Plugin::Impl::LoaderImpl& loader = DefaultPluginLoader();
  loader.contextIs(ctx);
  loader.loadPlugins(loader.text(), "PlxPlugin", "", "");
  loader.contextIs(nullptr);
  if (ctx->result() != SsoSwitchoverPluginContext::dmaAborted) {
    std::cerr << "Plx plugin failed to abort dma during switchover.\n" << std::flush;
    return false;
  }
  return true;
}

}  // namespace TolvaneAgent
