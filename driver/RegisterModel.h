// The register model: byte offsets of the switch-chip registers per chip family, the
// masks and constants of the register fields, and the bounded index types of the
// per-port register arrays and of NT device BARs.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <ostream>
#include <string_view>

#include "platform/zel/Strep.h"
#include "platform/zel/Types.h"

namespace TolvaneAgent {

// Register offsets: field, 8600 family, 8700 family. Offsets below 0x1000 lie in one
// 4 KiB port window (port p's copy at p * 0x1000 + offset; over SMBus the dword address
// offset >> 2 plus the port fields of the address word). Offsets from 0x10000 up are the
// NT link and virtual endpoint registers, reached by direct access only. 0: the family has
// no such register and never reads the field.
// clang-format off
#define TOLVANE_REGISTER_OFFSETS(X)                                                          \
  /* PCI Express capability, standard layout */                                            \
  X(plxLinkStatus,                 0x78,    0x78)    /* Link Control / Link Status */        \
  X(plxLinkCapability,             0x74,    0x74)    /* Link Capabilities */                 \
  X(plxSlotCapability,             0x7c,    0x7c)    /* Slot Capabilities */                 \
  X(plxSlotStatus,                 0x80,    0x80)    /* Slot Control / Slot Status */        \
  X(plxLinkStatus2,                0x98,    0x98)    /* Link Control 2 / Link Status 2 */    \
  X(plxBridgeControl,              0x3c,    0x3c)    /* Bridge Control: secondary reset */   \
  /* PLX device-specific registers */                                                      \
  X(plxConfigUpstreamPort,         0x1dc,   0x360)   /* upstream and NT port selection */    \
  X(plxDebugControl,               0,       0xa30)   /* debug control */                     \
  X(plxSoftwareConfigEnable,       0,       0x350)   /* software configuration enable */     \
  X(plxBadDllpCount,               0x1ec,   0xfb0)   /* bad DLLP counter */                  \
  X(plxElectIdleMaskLow,           0x200,   0x200)   /* rx detect / electrical idle, low */  \
  X(plxElectIdleMaskHigh,          0x204,   0)       /* rx detect / electrical idle, high */ \
  X(plxPhyLayerTestLow,            0x228,   0x224)   /* physical layer test, low */          \
  X(plxPhyLayerTestHigh,           0x22c,   0x228)   /* physical layer test, high */         \
  X(plxPortEnableLow,              0x230,   0x208)   /* port disable bits (8700: station) */ \
  X(plxPortEnableHigh,             0x234,   0)       /* port disable bits, high */           \
  X(plxPhySafetyAndTest,           0x23c,   0x22c)   /* physical layer safety and test */    \
  X(plxGpioDirectionLow,           0x62c,   0x600)   /* GPIO direction, first */             \
  X(plxGpioDirectionHigh,          0x630,   0x604)   /* GPIO direction, second */            \
  X(plxGpioInputLow,               0x63c,   0x61c)   /* GPIO input, first */                 \
  X(plxGpioInputHigh,              0x640,   0)       /* GPIO input, second (8700: unused) */ \
  X(plxGpioOutputLow,              0x644,   0x624)   /* GPIO output, first */                \
  X(plxGpioOutputHigh,             0x648,   0)       /* GPIO output, second */               \
  X(plxSerdesDriveLevel0,          0xb98,   0xb98)   /* SerDes drive level */                \
  X(plxSerdesDriveLevel1,          0xb9c,   0xb9c)                                           \
  X(plxSerdesDriveLevel2,          0xba0,   0xba0)                                           \
  X(plxSerdesDriveLevel3,          0xba4,   0xba4)                                           \
  X(plxDeEmphasis0,                0xba8,   0xba8)   /* transmit de-emphasis */              \
  X(plxDeEmphasis1,                0xbac,   0xbac)                                           \
  X(plxDeEmphasis2,                0xbb0,   0xbb0)                                           \
  X(plxDeEmphasis3,                0xbb4,   0xbb4)                                           \
  X(plxRxEqualization0,            0xbb8,   0xbb8)   /* receive equalization */              \
  X(plxRxEqualization1,            0xbbc,   0xbbc)                                           \
  X(plxSignalDetectLevel,          0xbc0,   0xbdc)   /* signal detect level */               \
  X(plxAcsCapability,              0,       0)       /* ACS capability (standby only) */     \
  /* NT link and virtual endpoints, direct access only */                                  \
  X(plxNtLinkBar2TranslationLower, 0x11c3c, 0x3fc3c) /* link BAR2 translation, lower */      \
  X(plxNtLinkBar2TranslationUpper, 0x11c40, 0x3fc40) /* link BAR2 translation, upper */      \
  X(plxNtLinkLut01,                0x11db4, 0x3fdb4) /* link lookup table, entries 0, 1 */   \
  X(plxNtLinkBar2Setup,            0x110e8, 0x3f0e8) /* link BAR2 setup */                   \
  X(plxNtLinkCmdStatus,            0x11004, 0x3f004) /* link Command / Status */             \
  X(plxNtVirtCmdStatus,            0x10004, 0x3e004) /* virtual Command / Status */          \
  X(plxNtLinkStatus2,              0x11098, 0x3f098) /* link Link Control 2 / Status 2 */    \
  /* NT port, in the port window (8600 only) */                                            \
  X(plxNtBar2Setup,                0xd4,    0)       /* NT BAR2 setup */                     \
  X(plxNtBar3Setup,                0xd8,    0)       /* NT BAR3 setup */                     \
  X(plxNtVirtBar2SetupShadow,      0xd84,   0)       /* NT virtual BAR2 setup shadow */      \
  X(plxNtVirtBar3SetupShadow,      0xd88,   0)       /* NT virtual BAR3 setup shadow */      \
  /* egress */                                                                             \
  X(plxEgressControl,              0x1e4,   0xf30)   /* egress control: credit time-out */
// clang-format on

// The byte offsets of the registers of one chip family, 47 fields in a fixed order (the
// order of the text form). Each field has a reader named after it and a setter with the
// suffix Is.
class RegisterOffset {
 public:
  enum class Field : std::size_t {
#define TOLVANE_X(name, v8600, v8700) name,
    TOLVANE_REGISTER_OFFSETS(TOLVANE_X)
#undef TOLVANE_X
  };
  static constexpr std::size_t fieldCount = 0
#define TOLVANE_X(name, v8600, v8700) +1
      TOLVANE_REGISTER_OFFSETS(TOLVANE_X)
#undef TOLVANE_X
      ;
  // Field names in field order; the keys of the text form.
  static constexpr std::array<std::string_view, fieldCount> fieldNames = {
#define TOLVANE_X(name, v8600, v8700) #name,
      TOLVANE_REGISTER_OFFSETS(TOLVANE_X)
#undef TOLVANE_X
  };

  // All fields 0.
  RegisterOffset() = default;
  // Parses one text form at pos and leaves pos after it (trailing whitespace included).
  RegisterOffset(Zel::String8::IteratorConst& pos, Zel::String8::IteratorConst const& end);

  // The active drivers' offsets of each chip family.
  static RegisterOffset family8600();
  static RegisterOffset family8700();
  // A copy holding only the fields in keep; every other field 0.
  RegisterOffset only(std::initializer_list<Field> keep) const;

#define TOLVANE_X(name, v8600, v8700)                                         \
  U32 name() const { return fields_[static_cast<std::size_t>(Field::name)]; } \
  void name##Is(U32 v) { fields_[static_cast<std::size_t>(Field::name)] = v; }
  TOLVANE_REGISTER_OFFSETS(TOLVANE_X)
#undef TOLVANE_X

  U32 field(Field f) const { return fields_[static_cast<std::size_t>(f)]; }
  void fieldIs(Field f, U32 v) { fields_[static_cast<std::size_t>(f)] = v; }
  static std::string_view fieldName(Field f) { return fieldNames[static_cast<std::size_t>(f)]; }

  bool operator==(RegisterOffset const&) const = default;

 private:
  std::array<U32, fieldCount> fields_{};
};

Zel::String8 valueToStrep(RegisterOffset const& value);
std::ostream& operator<<(std::ostream& os, RegisterOffset const& value);

// Masks and constants of register fields. Read-only, no storage.
class RegisterMask {
 public:
  // Slot Capabilities: hot-plug surprise and hot-plug capable.
  static constexpr U32 plxHotPlugSlotConfigMask() { return 0x60; }
  // Electrical-idle erratum 15 workaround: low word, high word, second value.
  static constexpr U32 plxErratum15RegLowValue() { return 0x3ff; }
  static constexpr U32 plxErratum15RegHighValue() { return 0xff; }
  static constexpr U32 plxErratum15RegValuePart2() { return 0x800; }
  // Slot Control / Slot Status: presence detect state.
  static constexpr U32 plxSlotStatusPresenceMask() { return 0x400000; }
  // Link Capabilities: data link layer link active reporting capable.
  static constexpr U32 plxLinkCapabilityActiveMask() { return 0x100000; }
  // Link Control / Link Status: data link layer link active.
  static constexpr U32 plxLinkStatusActiveMask() { return 0x20000000; }
  // Link Control 2: target link speed field and its codes.
  static constexpr U32 plxLinkStatus2SpeedMask() { return 0xf; }
  static constexpr U32 plxLinkSpeed25() { return 1; }  // 2.5 GT/s
  static constexpr U32 plxLinkSpeed5() { return 2; }   // 5 GT/s
  static constexpr U32 plxDesiredSpeed() { return 1; }
  // Egress control and status: credit time-out enable (control half), and detected.
  static constexpr U32 plxEgressCreditTimeoutMask() { return 0x400; }
  static constexpr U32 plxEgressCreditStatusMask() { return 0x10000; }

  bool operator==(RegisterMask const&) const = default;
};

// Register fields that both chip families lay out alike, each under the register that
// holds it (offsets in RegisterOffset). The families' own layouts (upstream-port register,
// port enable, GPIO packing, per-lane images) are named in their drivers.
namespace RegisterBits {

// What a read returns when the chip does not answer: all ones.
inline constexpr U32 noAnswer = 0xffffffff;

// Bit n of a 32-bit image, n taken modulo 32 so that no port or pin shifts out of the word.
constexpr U32 bitNumber(U32 n) { return n & 31u; }
constexpr U32 bit(U32 n) { return 1u << bitNumber(n); }

// Byte offset to the SMBus dword address of a register.
inline constexpr U32 dwordShift = 2;

// Port windows: port p's copy of a register below 0x1000 lies at portWindow(p) + offset.
inline constexpr U32 portWindowSize = 0x1000;
constexpr U32 portWindow(U32 port) { return port * portWindowSize; }

// Stations (8700 family): eight ports each; a station register lies in the window of the
// station's first port.
inline constexpr U32 stationShift = 3;         // station = port >> 3
inline constexpr U32 portInStationMask = 0x7;  // position of the port within its station
inline constexpr U32 portsPerStation = 1u << stationShift;
constexpr U32 stationWindow(U32 station) { return portWindow(station * portsPerStation); }

// PCI Command, low half of plxNtVirtCmdStatus / plxNtLinkCmdStatus and of the bridge's
// configuration word at offset 4
inline constexpr U32 commandMemorySpace = 0x2;         // memory space enable
inline constexpr U32 commandBusMaster = 0x4;           // bus master enable
inline constexpr U32 commandInterruptDisable = 0x400;  // INTx emulation disable
// An NT side or NT bridge that decodes its BARs, forwards requests and raises no INTx.
inline constexpr U32 commandNtEnable =
    commandMemorySpace | commandBusMaster | commandInterruptDisable;

// plxBridgeControl: interrupt line and pin, Bridge Control in the upper half
inline constexpr U32 bridgeControlSecondaryBusReset = 0x400000;  // Bridge Control bit 6

// plxLinkStatus: Link Control in the low half, Link Status in the upper half
inline constexpr U32 linkStatusWidthShift = 20;  // Negotiated Link Width, bits 20-25
inline constexpr U32 linkStatusWidthMask = 0x3f;
inline constexpr U32 linkStatusWidthLowBits = 0xfu << linkStatusWidthShift;  // bits 20-23

// plxSlotStatus: Slot Control in the low half, Slot Status in the upper half
inline constexpr U32 slotControlPresenceChangedEnable = 0x8;    // presence detect changed
inline constexpr U32 slotControlCommandCompletedEnable = 0x10;  // command completed interrupt
inline constexpr U32 slotControlHotPlugInterruptEnable = 0x20;  // hot-plug interrupt
inline constexpr U32 slotControlLinkChangedEnable = 0x1000;     // data link layer state changed
inline constexpr U32 slotControlHotPlugEnables =
    slotControlPresenceChangedEnable | slotControlCommandCompletedEnable |
    slotControlHotPlugInterruptEnable | slotControlLinkChangedEnable;

// plxNtLinkStatus2: Link Control 2 in the low half
inline constexpr U32 ntLinkTargetSpeedMask = 0x3;  // the NT set-up's part of target link speed

// plxNtLinkLut01: lookup table entries 0 (low half) and 1 (upper half)
inline constexpr U32 lutEntry0Valid = 0x1;
inline constexpr U32 lutEntry1Valid = 0x10000;
inline constexpr U32 lutRequesterBusShift = 8;     // requester ID: bus in bits 8-15
inline constexpr U32 lutRequesterDeviceShift = 3;  // device in bits 3-7

}  // namespace RegisterBits

// An index 0..Max whose conversion from an integer checks the range and raises
// RangeException with Tag::text. Indexes fixed arrays through Index::max and value().
template <U32 Max, typename Tag>
class BoundedIndex {
 public:
  static constexpr U32 min = 0;
  static constexpr U32 max = Max;

  constexpr BoundedIndex() = default;
  template <std::integral I>
  BoundedIndex(I v) : value_(check(v)) {}  // NOLINT: checked conversion is the point
  // Text form: the number alone.
  BoundedIndex(Zel::String8::IteratorConst& pos, Zel::String8::IteratorConst const& end) {
    U32 v = 0;
    Zel::sequenceToValue(pos, end, &v, "value");
    value_ = check(v);
  }

  constexpr U32 value() const { return value_; }
  auto operator<=>(BoundedIndex const&) const = default;

 private:
  template <std::integral I>
  static U32 check(I v) {
    if constexpr (std::is_signed_v<I>) {
      if (v < 0) Zel::throwRangeException(Tag::text);
    }
    if (static_cast<U64>(v) > Max) Zel::throwRangeException(Tag::text);
    return static_cast<U32>(v);
  }
  U32 value_ = 0;
};

struct RegisterIndexTag {
  static constexpr char text[] =
      "RegisterIndex::value < RegisterIndex::min or > RegisterIndex::max not allowed";
};

// Index of the driver's 22-entry per-port register arrays: a PLX port number or a running
// index over the configured bridges and their ports.
class RegisterIndex : public BoundedIndex<21, RegisterIndexTag> {
 public:
  using BoundedIndex::BoundedIndex;
};

Zel::String8 valueToStrep(RegisterIndex const& value);
std::ostream& operator<<(std::ostream& os, RegisterIndex const& value);

}  // namespace TolvaneAgent
