// The 32-bit address word of the PLX switches' SMBus register-access command: which
// register (dword address and byte enables), of which port, and whether to write or read.
#pragma once

#include <ios>
#include <ostream>

#include "platform/zel/Types.h"

namespace HalTolvaneSwitch {

class SmbusRegAddrPlx {
 public:
  // Bits 24-26 of the word.
  enum CmdType : U32 { cmdWrite = 3, cmdRead = 4 };

  // Register dword address: the register's byte offset >> 2.
  static constexpr U32 kDwordAddrMask = 0x000003ff;
  static constexpr U32 kDwordAddrShift = 0;
  // Byte enables, one per byte of the 32-bit register.
  static constexpr U32 kByteEnableMask = 0x00003c00;
  static constexpr U32 kByteEnableShift = 10;
  static constexpr U32 kByteEnableAll = 0xf;
  // Bit 14 is reserved (0).
  // 8600 family: port number 0..15.
  static constexpr U32 kPort8600Mask = 0x00078000;
  static constexpr U32 kPort8600Shift = 15;
  // 8700 family: port within its station (port & 7) ...
  static constexpr U32 kPortInStationMask = 0x00038000;
  static constexpr U32 kPortInStationShift = 15;
  // ... and the station (port >> 3), 0..3.
  static constexpr U32 kStationMask = 0x000c0000;
  static constexpr U32 kStationShift = 18;
  // Bits 20-23 are reserved (0).
  // Command, a CmdType.
  static constexpr U32 kCmdMask = 0x07000000;
  static constexpr U32 kCmdShift = 24;
  // Bits 27-31 are reserved (0).

  constexpr SmbusRegAddrPlx() = default;
  constexpr explicit SmbusRegAddrPlx(U32 value) : value_(value) {}

  constexpr U32 value() const { return value_; }
  constexpr void valueIs(U32 value) { value_ = value; }

  constexpr bool operator==(SmbusRegAddrPlx const&) const = default;

 private:
  U32 value_ = 0;
};

inline std::ostream& operator<<(std::ostream& os, SmbusRegAddrPlx const& word) {
  auto const flags = os.flags();
  os << "SmbusRegAddrPlx(0x" << std::hex << word.value() << ")";
  os.flags(flags);
  return os;
}

}  // namespace HalTolvaneSwitch
