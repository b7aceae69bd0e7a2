// Keeps shadow words for the 8600 family's registers and carries them to the chip along two paths.
// Requests that were given the addresses of shadow words at set-up send them when restarted, while
// the port-enable writes and the periodic GPIO input read can go straight through the upstream
// bridge's hardware access. A method that changes only a shadow has no effect on the chip until
// one of these paths is used. doFamilySepcificDriverInit has to come first, because it installs
// the register offsets that the binding of requests and the direct accesses read.
#define TOLVANE_TRACE_SOURCE "Tolvane8600"

#include "driver/family/SwitchDriver8600.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "TolvaneAgent.h"
#include "driver/SmbusAddress.h"
#include "platform/fru/Ham.h"
#include "platform/zel/Type.h"

namespace TolvaneAgent {

using Hardware::OvikOp;

namespace {

// The type is registered with the program's others at load; looked up on first use so that
// this source never registers it first.
Zel::Type const* registeredType() {
  // The lookup runs once, on the first call; C++ makes a concurrent first caller wait for it, and
  // later calls reuse the pointer.
  static Zel::Type const* const type =
      Zel::TypeRegistry::instance().typeIs("TolvaneAgent::SwitchDriver8600");
  return type;
}

// The files that decide whether the NT port's virtual BARs are sized: the marker counts
// by its presence, the other holds the memory size behind the window.
constexpr char kMarkerFile[] = "/etc/brunellOxbarrow";
constexpr char kMemSizeFile[] = "/etc/brunellMemSize";

// First lane of each port: even ports on lanes 0..7, odd ports on lanes 8..15.
constexpr U8 kPort2Lane[SwitchDriver8600::familyPortCount] = {0, 8,  4, 12, 1, 9,  2, 10,
                                                              3, 11, 5, 13, 6, 14, 7, 15};

// The memory size of the file's first line: an unsigned number with automatic base,
// leading blanks skipped, trailing text ignored. False for a line without a number, a
// negative one, or one that does not fit 32 bits.
bool parseMemSize(std::string const& line, U64* size) {
  char const* p = line.c_str();
  while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
  // strtoull accepts a minus sign and wraps the result, so "-18446744073709551615" would come back
  // as 1 and pass the range check below. The sign has to be refused before the conversion.
  if (*p == '-') return false;
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an ERANGE left by an
  // earlier call would make a good number look too large.
  errno = 0;
  // Base 0 takes the base from the prefix: "4096 kB" gives 4096, "0x1000" also gives 4096, and
  // "010" is octal and gives 8.
  unsigned long long const v = std::strtoull(p, &end, 0);
  // end == p means that no digit was consumed, as for an empty line. On any refusal *size keeps
  // the caller's value.
  if (end == p || errno == ERANGE || v > 0xFFFFFFFFull) return false;
  *size = static_cast<U32>(v);
  return true;
}

}  // namespace

SwitchDriver8600::SwitchDriver8600(ConfigPtr const& switchConfig, StatusPtr const& switchStatus,
                                   PciConfigDirPtr const& sysPciDeviceConfigDir,
                                   PciConfigDirPtr const& cellPciDeviceConfigDir,
                                   PciStatusDirPtr const& pciDeviceStatusDir,
                                   Zel::Ptr<Power::SoftwareFuse> const& powerFuse,
                                   ConfigPtr const& configToMirror, Requests const& requests,
                                   RequestPtr const& enableNtVirtBar)
    : SwitchDriver(switchConfig, switchStatus, sysPciDeviceConfigDir, cellPciDeviceConfigDir,
                   pciDeviceStatusDir, powerFuse, configToMirror, requests) {
  // This request travels outside the Requests bundle and may be null;
  // doSwitchFamilySpecificInitialization then binds no NT BAR writes.
  enableNtVirtBarIs(enableNtVirtBar);
}

SwitchDriver8600::~SwitchDriver8600() = default;

Zel::Ptr<SwitchDriver8600> SwitchDriver8600::SwitchDriver8600Is(
    ConfigPtr const& switchConfig, StatusPtr const& switchStatus,
    PciConfigDirPtr const& sysPciDeviceConfigDir, PciConfigDirPtr const& cellPciDeviceConfigDir,
    PciStatusDirPtr const& pciDeviceStatusDir, Zel::Ptr<Power::SoftwareFuse> const& powerFuse,
    ConfigPtr const& configToMirror, Requests const& requests, RequestPtr const& enableNtVirtBar) {
  auto driver = Zel::makePtr<SwitchDriver8600>(
      switchConfig, switchStatus, sysPciDeviceConfigDir, cellPciDeviceConfigDir, pciDeviceStatusDir,
      powerFuse, configToMirror, requests, enableNtVirtBar);
  // Turned on only once the object is complete: a virtual call made while the base constructor
  // runs would not reach this class's overrides.
  driver->hasNotificationActiveIs(true);
  return driver;
}

Zel::Type const* SwitchDriver8600::fwkType() const { return registeredType(); }

void SwitchDriver8600::hasNotificationActiveIs(bool on) {
  // A repeated call with the current value stops here, so the base class does not go through
  // switching on or off twice.
  if (on == notificationActive()) return;
  SwitchDriver::hasNotificationActiveIs(on);
}

// ---- Set-up ---------------------------------------------------------------------------------

void SwitchDriver8600::doFamilySepcificDriverInit(Zel::Ptr<Hardware::Ovik> const&) {
  TRACE(3, "virtual void TolvaneAgent::SwitchDriver8600::doFamilySepcificDriverInit(const Ptr&)"
               << name());
  // The offsets must be in place before doSwitchFamilySpecificInitialization, which copies them
  // into the request operations it appends.
  setupRegOffsets();
  maxPortCountIs(familyPortCount);
  maxPinCountIs(familyPinCount);
}

void SwitchDriver8600::setupRegOffsets() { regOffsetIs(RegisterOffset::family8600()); }

void SwitchDriver8600::doSwitchFamilySpecificInitialization() {
  RegisterOffset const& o = regOffset();
  auto const W = OvikOp::opWrite;
  auto const R = OvikOp::opRead;

  // Switch-wide registers: all in port 0's window.
  setupSmbusAddrPlxGeneric();
  // Each operation receives the address of a shadow word rather than a value, so the words must
  // stay where they are as long as the requests exist, and a shadow is filled before its request
  // is restarted.
  appendOp(enablePort(), W, o.plxPortEnableLow(), &portEnableReg_[0]);
  appendOp(enablePort(), W, o.plxPortEnableHigh(), &portEnableReg_[1]);
  appendOp(gpioInRequest(), R, o.plxGpioInputHigh(), inputGpioRegField(1));
  appendOp(gpioOutRequest(), W, o.plxGpioOutputHigh(), outputGpioRegField(1));
  appendOp(signalDetectLevel(), W, o.plxSignalDetectLevel(), &signalDetectLevelReg_[0]);

  // Has to run before the test below: it computes both BAR images and raises the flag that the
  // test reads.
  checkNtVirtBarSetupRequired();
  U8 const ntPort = ntPortNum();
  if (!ntVirtBarSetupRequired() || ntPort == noPort) return;
  if (!enableNtVirtBar()) {
    TRACE(0, name() << " doSwitchFamilySpecificInitialization: no enableNtVirtBar request,"
                       " NT virtual BARs not bound");
    return;
  }
  // The NT port's own BAR2/BAR3 set-up, then their shadows in port 0's window.
  setupSmbusPlxPortSelector(ntPort);
  // appendOp is told no port; the window comes from the selector set just before, so the selector
  // calls and the appends must keep this order. The same two shadow words feed the NT port's
  // registers and their copies in port 0, which keeps the pairs equal.
  appendOp(enableNtVirtBar(), W, o.plxNtBar2Setup(), &ntVirtBar2SetupReg_);
  appendOp(enableNtVirtBar(), W, o.plxNtBar3Setup(), &ntVirtBar3SetupReg_);
  // Besides reaching the shadow registers, this leaves the address word on port 0 for whatever is
  // appended afterwards.
  setupSmbusPlxPortSelector(0);
  appendOp(enableNtVirtBar(), W, o.plxNtVirtBar2SetupShadow(), &ntVirtBar2SetupReg_);
  appendOp(enableNtVirtBar(), W, o.plxNtVirtBar3SetupShadow(), &ntVirtBar3SetupReg_);
}

// Derives the NT window's BAR images from the memory size file. Every early return leaves the
// images and the flag untouched, and the flag is only ever raised here, never lowered.
void SwitchDriver8600::checkNtVirtBarSetupRequired() {
  static char const kSignature[] =
      "void TolvaneAgent::SwitchDriver8600::checkNtVirtBarSetupRequired()";
  auto const cfg = switchConfig();
  if (!cfg) return;
  if (cfg->supervisorSwitch()) return;
  if (cfg->switchLocation() != 3) return;
  if (cfg->switchFamily() != Hardware::PcieSwitch::plx8600) {
    TRACE(0, name() << " " << kSignature
                    << ": refused, switchConfig()->switchFamily() == "
                       "Hardware::PcieSwitch::plx8600() does not hold");
    return;
  }

  // Presence is tested by opening the marker for reading, so one that exists but cannot be opened
  // counts as absent.
  std::ifstream marker(hostPath(kMarkerFile));
  if (!marker.is_open()) return;
  std::ifstream memSizeFile(hostPath(kMemSizeFile));
  if (!memSizeFile.is_open()) return;

  std::string line;
  // An empty file leaves the line empty, which parseMemSize refuses like any other line without a
  // number.
  std::getline(memSizeFile, line);
  U64 size = 0;
  if (!parseMemSize(line, &size)) {
    // No usable size: the window is left as the chip has it.
    TRACE(5, kSignature << " " << name() << " no memory size in " << kMemSizeFile << ": \"" << line
                        << "\"");
    return;
  }
  TRACE(5, kSignature << " " << name() << " " << size);
  memSizeFile.close();
  marker.close();

  // The smallest power of two that holds the size.
  U32 k = 0;
  while (k < 64 && size > (U64{1} << k)) ++k;
  TRACE(5, kSignature << " v = " << k);
  // parseMemSize admits at most 0xFFFFFFFF, so k ends at 32 or below; the upper bound guards the
  // next shift, since shifting a 64-bit value by 64 is undefined. Windows below the minimum
  // exponent are not set up.
  if (k < ntVirtBarMinExponent || k > 63) return;

  // The mask has ones from bit k upwards. A size of 0x30000000 lies between 2^29 and 2^30, so k is
  // 30 and the mask is 0xFFFFFFFFC0000000: the low word gets 0xC0000000 plus the type bits, the
  // high word 0xFFFFFFFF. An exact 0x40000000 also gives k = 30.
  U64 const mask = ~U64{0} << k;
  // PCI reserves the lowest four bits of a memory BAR for type flags. The mask is zero there for
  // any k of 4 or more, so the flags can be ORed in without disturbing the size.
  ntVirtBar2SetupRegIs(static_cast<U32>(mask) | ntBarType64Prefetchable);
  ntVirtBar3SetupRegIs(static_cast<U32>(mask >> 32));
  // Raised last, when both images are complete, because the caller binds them as soon as it sees
  // the flag.
  ntVirtBarSetupRequiredIs(true);
  U64 const val = (U64{ntVirtBar3SetupReg()} << 32) | ntVirtBar2SetupReg();
  TRACE(5, kSignature << " val = " << std::hex << val << std::dec);
  TRACE(5, kSignature << " valL = " << std::hex << ntVirtBar2SetupReg() << std::dec);
  TRACE(5, kSignature << " valU = " << std::hex << ntVirtBar3SetupReg() << std::dec);
}

// ---- SMBus address word ---------------------------------------------------------------------

void SwitchDriver8600::setupSmbusPlxPortSelector(U32 port) {
  smbusAddrPlxIs(smbusWithPort8600(smbusAddrPlx(), port));
}

// The family has no stations: the port field alone selects the register window.
void SwitchDriver8600::setupSmbusPlxStationSelect(U32) {}

// ---- Port enable ----------------------------------------------------------------------------

void SwitchDriver8600::setPortDisableInRegister(U32 portNum) {
  // The register works by disabling: a set bit holds the port down and a cleared bit releases it.
  // Only the shadow changes here; the enablePort request or doWritePortEnableRegister carries it
  // to the chip.
  portEnableReg_[portEnableWord(portNum)] |= portEnableBit(portNum);
}

void SwitchDriver8600::setPortEnableInRegister(U32 portNum, Zel::Ptr<Fru::HamImpl> const& hamImpl) {
  // The shadow is updated even when there is no hardware access, so the next write of the
  // port-enable words still includes this port.
  portEnableReg_[portEnableWord(portNum)] &= ~portEnableBit(portNum);
  if (!hamImpl) {
    TRACE(6, name() << " setPortEnableInRegister " << portNum
                    << ": no hardware access, port enable not written");
    return;
  }
  // Both words go out although one bit changed, so disables that so far exist only in the shadow
  // take effect with this write too.
  hamImpl->write32(regOffset().plxPortEnableLow(), portEnableReg_[0]);
  hamImpl->write32(regOffset().plxPortEnableHigh(), portEnableReg_[1]);
}

void SwitchDriver8600::doWritePortEnableRegister() {
  // The direct counterpart of the enablePort request: it sends the same two shadow words through
  // the upstream bridge. Without access nothing is written and the shadow is kept for a later
  // attempt.
  Zel::Ptr<Fru::HamImpl> const ham = upstreamHamImpl();
  if (!ham) {
    TRACE(6, name() << " doWritePortEnableRegister: no upstream bridge access " << upstreamBr());
    return;
  }
  ham->write32(regOffset().plxPortEnableLow(), portEnableReg_[0]);
  ham->write32(regOffset().plxPortEnableHigh(), portEnableReg_[1]);
}

// ---- GPIO -----------------------------------------------------------------------------------

bool SwitchDriver8600::gpioPlace(U8 pinId, RegisterIndex* entry, U32* position,
                                 char const* op) const {
  // Each register word serves gpioHalf() pins: if that were 8, pin 11 would be found in entry 1 at
  // position 3. The pin must already be known to be on the chip, as the pin reactor ensures with
  // gpioPinOnChip.
  U32 const half = gpioHalf();
  // A zero half would make the division below fault. The outputs stay unset in that case, so
  // callers must test the result before using them.
  if (half == 0) {
    // A null op refuses silently, without a trace.
    if (op) {
      TRACE(0, name() << " " << op << " before the family set-up");
    }
    return false;
  }
  *entry = RegisterIndex(pinId / half);
  *position = pinId % half;
  return true;
}

void SwitchDriver8600::setGpioDirectionInRegister(U8 pinId, U8 dirVal) {
  RegisterIndex entry;
  U32 position = 0;
  if (!gpioPlace(pinId, &entry, &position, "setGpioDirectionInRegister")) return;
  U32 const shift = gpioDirectionBits * position;
  U32 v = directionGpioReg(entry);
  // The pin's old code is cleared first, since ORing over it would mix the two codes. dirVal
  // itself is not masked and must fit the field, or it would change the next pin's code.
  v &= ~(gpioDirectionMask << shift);
  v |= static_cast<U32>(dirVal) << shift;
  directionGpioRegIs(entry, v);
}

U8 SwitchDriver8600::getGpioDirectionInRegister(U8 pinId) {
  RegisterIndex entry;
  U32 position = 0;
  if (!gpioPlace(pinId, &entry, &position)) return 0;
  U32 const shift = gpioDirectionBits * position;
  // Returned shifted down to the bottom, so that setupOneOutputGpio can compare it directly with a
  // freshly computed code. The 0 returned before set-up looks the same as a stored code of 0.
  return static_cast<U8>((directionGpioReg(entry) >> shift) & gpioDirectionMask);
}

// Answers from the shadow, so the level is as old as the last good read of the input register and
// not a fresh sample of the pin.
bool SwitchDriver8600::getGpioInputRegister(U8 pinId) {
  RegisterIndex entry;
  U32 position = 0;
  return gpioPlace(pinId, &entry, &position) &&
         (inputGpioReg(entry) & RegisterBits::bit(position)) != 0;
}

void SwitchDriver8600::doReadInputGpioRegister(TickPlan const& plan) {
  // The plan brings a plain pointer and ready offsets, so this periodic read needs no lookups of
  // its own; whoever fills the plan must keep the access object alive during the call.
  Fru::HamImpl* const ham = plan.upstreamHam;
  if (!ham) {
    TRACE(6, name() << " doReadInputGpioRegister: no upstream bridge access " << upstreamBr());
    return;
  }
  U32 const offsets[2] = {plan.gpioInputLow, plan.gpioInputHigh};
  // Unrolled: the two reads run straight, with no loop to count.
#pragma GCC unroll 2
  for (U32 entry = 0; entry < 2; ++entry) {
    // The trace names the offset, not the entry, which so stays in a register.
    U32 const offset = offsets[entry];
    // Preset to the no-answer pattern, so a read that fails without storing anything is caught by
    // the same test as a bus that returns all ones.
    U32 v = RegisterBits::noAnswer;
    ham->read32(offset, &v);
    if (v == RegisterBits::noAnswer) {
      // All ones: the chip did not answer; keep the last good value.
      TRACE(6, "doReadInputGpioRegister"
                   << " Failed to read GPIO Input Register 0x" << std::hex << offset << " = 0x" << v
                   << std::dec);
      // The words are judged separately: a failed low word does not keep the high word from being
      // refreshed.
      continue;
    }
    inputGpioRegIs(entry, v);
  }
}

void SwitchDriver8600::setGpioOutputRegister(U8 pinId, U8 pinVal) {
  RegisterIndex entry;
  U32 position = 0;
  if (!gpioPlace(pinId, &entry, &position, "setGpioOutputRegister")) return;
  // With pinVal 1 and position 3 this sets 0x8, while pinVal 0 changes nothing. A low level
  // therefore needs resetGpioOutputRegister, which clears the bit when it is likewise given 1.
  outputGpioRegIs(entry, outputGpioReg(entry) | (static_cast<U32>(pinVal) << position));
}

void SwitchDriver8600::resetGpioOutputRegister(U8 pinId, U8 pinVal) {
  RegisterIndex entry;
  U32 position = 0;
  if (!gpioPlace(pinId, &entry, &position, "resetGpioOutputRegister")) return;
  outputGpioRegIs(entry, outputGpioReg(entry) & ~(static_cast<U32>(pinVal) << position));
}

// Reports the level last placed in the shadow, whether or not the output request has carried it to
// the chip yet.
bool SwitchDriver8600::getGpioOutputRegister(U8 pinId) {
  RegisterIndex entry;
  U32 position = 0;
  return gpioPlace(pinId, &entry, &position) &&
         (outputGpioReg(entry) & RegisterBits::bit(position)) != 0;
}

U8 SwitchDriver8600::gpioDirectionToRegVal(PinConfig::Direction direction) {
  return gpioDirectionCode(direction, gpioDirectionInput, gpioDirectionOutput,
                           gpioDirectionFamilySpecific);
}

// ---- Upstream-port register and NT mode -----------------------------------------------------

void SwitchDriver8600::checkUpstreamPortRegConfigured() {
  U32 const reg = upstreamPortReg();
  U32 const u = upstreamPortNum();
  U32 const n = ntPortNum();
  // All the NT mode bits must be set and both port fields must match. An unknown port is 255,
  // which is wider than a port field, so the register never counts as configured while either port
  // is unknown.
  bool const configured = (reg & ntModeBits) == ntModeBits &&
                          ((reg >> ntPortShift) & portFieldMask) == n &&
                          ((reg >> upstreamPortShift) & portFieldMask) == u;
  upstreamPortRegConfiguredIs(configured);
  TRACE(2, "checkUpstreamPortRegConfigured " << name() << " upstreamPortRegConfigured is "
                                             << (configured ? 1 : 0));
}

bool SwitchDriver8600::checkFailedSwitchover() {
  TRACE(2, "checkFailedSwitchover " << name());
  // With upstream port 4 and NT port 0, a register in NT mode naming upstream 0 and NT 4 is the
  // swapped view and returns true. handleUpstreamPort asks this first, because a true result ends
  // its sequence in a power-cycle request instead of a new default.
  U32 const reg = upstreamPortReg();
  U32 const u = upstreamPortNum();
  U32 const n = ntPortNum();
  // NT mode with the two port fields swapped: the peer's view of the switch.
  return (reg & ntModeBits) == ntModeBits && ((reg >> ntPortShift) & portFieldMask) == u &&
         ((reg >> upstreamPortShift) & portFieldMask) == n;
}

void SwitchDriver8600::setDefaultUpstreamPortMask() {
  // Comes before setUpstreamPortInRegister, which only ORs its port in: port 4 over a leftover 8
  // would read as 12.
  upstreamPortRegIs(upstreamPortReg() & ~defaultUpstreamPortClear);
}

void SwitchDriver8600::setUpstreamPortInRegister() {
  U8 const u = upstreamPortNum();
  if (u == noPort) {
    // Not known yet: ORing 255 would spill into the fields above the port field.
    TRACE(3, name() << " setUpstreamPortInRegister: upstream port not known, register kept");
    return;
  }
  upstreamPortRegIs(upstreamPortReg() | (static_cast<U32>(u) << upstreamPortShift));
}

void SwitchDriver8600::setNtModeInRegister(U32 ntPort) {
  // Besides keeping the number within four bits, this turns away the unknown-port value 255.
  if (ntPort > 15) {
    TRACE(0, name() << " setNtModeInRegister " << ntPort
                    << " refused: ntPort >= 0 && ntPort <= 15 does not hold");
    return;
  }
  // The NT field is ORed in, not cleared first.
  upstreamPortRegIs(upstreamPortReg() | ntModeBits | (ntPort << ntPortShift));
}

// Looks at the shadow, not the chip; configNtLinkBar2 relies on it to decide whether the NT link
// is to be programmed at all.
bool SwitchDriver8600::checkNtModeEnabled() { return (upstreamPortReg() & ntModeEnabled) != 0; }

void SwitchDriver8600::doEnableSoftwareConfig() {
  // The bit lives in the same register as the NT mode bits, so the NT mode request can deliver it.
  upstreamPortRegIs(upstreamPortReg() | softwareConfig);
  restart(enableNtMode());
}

// ---- Errata ---------------------------------------------------------------------------------

void SwitchDriver8600::doApplyElectricalIdleErratum() {
  // Erratum 15: the family's electrical-idle mask words, with NT port 4's or NT port 0's
  // bit cleared in the low word.
  U32 low = RegisterMask::plxErratum15RegLowValue();
  // Any other NT port, the unknown one included, leaves the low mask word whole.
  U8 const nt = ntPortNum();
  if (nt == 4) {
    low &= ~erratum15NtPort4Bit;
  } else if (nt == 0) {
    low &= ~erratum15NtPort0Bit;
  }
  workaroundLowValForErratum15Is(low);
  workaroundHighValForErratum15Is(RegisterMask::plxErratum15RegHighValue());
  workaroundValueForErratum15Part2Is(RegisterMask::plxErratum15RegValuePart2());
  // The three words must be stored before this restart sends them. On success handleErratum15
  // holds the in-reset sequence for a delay before it goes on.
  restart(thisPcieSwitchIsBuggyErratum15());
}

void SwitchDriver8600::handleLinkStatusErrata() {
  // Erratum 12: fire and forget; nothing waits for the write.
  if (erratum12_) erratum12_->stateIs(Zel::Request::started);
}

// ---- Per-lane images ------------------------------------------------------------------------

U8 SwitchDriver8600::plxPort2Lane(U8 port) {
  // Keeps the lookup inside the table; composeLaneImage skips a port that gets noLane. As an
  // example, port 3 starts at lane 12.
  if (port >= familyPortCount) {
    TRACE(0, name() << " plxPort2Lane: port " << unsigned{port} << " is not on the chip");
    return noLane;
  }
  return kPort2Lane[port];
}

template <typename Setting>
void SwitchDriver8600::composeLaneImage(Zel::DynArray<U32, RegisterIndex>& image, U32 resetCount,
                                        U32 initial, U32 fieldBits, Setting setting) {
  // Settings are ORed in below, so every word must start from its initial value, or bits of an
  // earlier setting would survive. Lanes without a configured port keep that initial value.
  for (U32 e = 0; e < resetCount; ++e) image[e] = initial;
  auto const cfg = switchConfig();
  // The image then holds just the initial values, and the callers still restart their request, so
  // those values are what gets written.
  if (!cfg) return;
  U32 const lanesPerEntry = 32u / fieldBits;
  for (auto const& [brName, bridge] : cfg->bridgeIter()) {
    for (auto const& [p, port] : bridge->upstreamPortIter()) {
      U8 const first = plxPort2Lane(port->port());
      if (first == noLane) continue;
      U32 const value = setting(*port);
      for (U32 i = 0; i < port->linkWidth(); ++i) {
        U8 const lane = static_cast<U8>(first + i);  // lanes count modulo 256
        // With 8-bit fields a word holds four lanes: port 1 at width 4 covers lanes 8 to 11, which
        // fill entry 2 at shifts 0, 8, 16 and 24. With 4-bit fields lane 13 falls in entry 1 at
        // shift 20.
        RegisterIndex const e(lane / lanesPerEntry);
        image[e] |= value << ((lane % lanesPerEntry) * fieldBits);
      }
    }
  }
}

// Rebuilds the image for every configured port even when a single port changed, because several
// ports can share one register word.
void SwitchDriver8600::doSetTxDeEmphaisis() {
  composeLaneImage(txDeEmphasisReg_, laneByteWords, laneByteDefault, laneByteBits,
                   [](Hardware::PcieSwitch::BridgePort const& p) { return p.txDeEmphasis(); });
  restart(txDeEmphasis());
}

void SwitchDriver8600::doSetSerdesDriveLevel() {
  composeLaneImage(serDesDriveLevelReg_, laneByteWords, laneByteDefault, laneByteBits,
                   [](Hardware::PcieSwitch::BridgePort const& p) { return p.serDesDriveLevel(); });
  restart(serDesDriveLevel());
}

void SwitchDriver8600::doSetRxEqualization() {
  // The nibble image starts from 0, so a lane's field holds exactly the configured value, without
  // the default that lies under the byte images.
  composeLaneImage(rxEqualizationReg_, laneNibbleWords, 0, laneNibbleBits,
                   [](Hardware::PcieSwitch::BridgePort const& p) { return p.rxEqualization(); });
  restart(rxEqualization());
}

// ---- Supervision ----------------------------------------------------------------------------

bool SwitchDriver8600::doCheckReceiverDetectedOnPort(U32 port, BridgeConfig const* bridge) {
  // Checked from left to right so that no null link is followed. False covers both an absent
  // receiver and a port that could not be examined.
  if (!bridge || !bridge->ham() || !bridge->ham()->hamImpl()) {
    TRACE(6, name() << " doCheckReceiverDetectedOnPort " << port << ": no hardware access");
    return false;
  }
  if (port >= familyPortCount) {
    TRACE(0, name() << " doCheckReceiverDetectedOnPort: port " << port << " is not on the chip");
    return false;
  }
  U8 const lane = plxPort2Lane(static_cast<U8>(port));
  // Odd ports sit on lanes 8 to 15 and even ports on lanes 0 to 7, so the port's parity picks the
  // high or low register. Only the port's first lane is examined.
  U32 const offset =
      (port & 1u) ? regOffset().plxElectIdleMaskHigh() : regOffset().plxElectIdleMaskLow();
  U32 v = 0;
  if (bridge->ham()->hamImpl()->read32(offset, &v) != Fru::HamImpl::resultOk) return false;
  return (v & RegisterBits::bit(receiverDetectShift + (lane & receiverDetectLaneMask))) != 0;
}

// Judges the port by its last stored status words: a card that is present without an active link
// counts as stuck, and so does a port the caller reports as a stuck NT port.
void SwitchDriver8600::unstuckDownstreamPort(U8 portNum, bool ntPortStuck) {
  RegisterIndex const p(portNum);
  bool const present = (portSlotStatusReg(p) & RegisterMask::plxSlotStatusPresenceMask()) != 0;
  bool const linkActive = (portLinkStatusReg(p) & RegisterMask::plxLinkStatusActiveMask()) != 0;
  if ((present && !linkActive) || ntPortStuck) {
    // Only the polling state collects ports; the later states work on what it found.
    if (stuckDownstreamPortState() == polling) {
      stuckDownstreamPortMaskIs(stuckDownstreamPortMask() | RegisterBits::bit(portNum));
    }
    return;
  }
  // Clearing is not tied to the polling state, so a port that recovers or loses its card during a
  // later state drops out of the mask.
  stuckDownstreamPortMaskIs(stuckDownstreamPortMask() & ~RegisterBits::bit(portNum));
}

void SwitchDriver8600::setEgressControlAndStatusRegister(U32 index) {
  RegisterIndex const i(index);
  // Starts from the value last read, so the other bits go back as the chip reported them; that
  // read has to come first.
  egressControlAndStatusRegIs(i, egressControlAndStatusReadReg(i) | egressControlSetBits);
}

void SwitchDriver8600::setLinkSpeedInRegister(U32 index, U32 speed) {
  RegisterIndex const i(index);
  // The old speed is masked out first, since ORing 1 over 2 would give 3. The new speed is not
  // shifted or masked, so it must already be in register form.
  speedRegIs(i, (speedReadReg(i) & ~RegisterMask::plxLinkStatus2SpeedMask()) | speed);
}

}  // namespace TolvaneAgent
