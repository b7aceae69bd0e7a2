/*
 * Builds the address word through one helper, withField, which changes a copy, so callers must
 * keep the returned word; the setters of one family touch separate bits and may run in any order.
 */
#include "driver/SmbusAddress.h"

#include "driver/RegisterModel.h"

namespace TolvaneAgent {

namespace {

// The mask is in word position and applies after the shift, so excess high bits of fieldValue
// can't spill into a neighbouring field.
SmbusRegAddrPlx withField(SmbusRegAddrPlx word, U32 mask, U32 shift, U32 fieldValue) {
  return SmbusRegAddrPlx((word.value() & ~mask) | ((fieldValue << shift) & mask));
}

}  // namespace

SmbusRegAddrPlx smbusGeneric() {
  return withField(SmbusRegAddrPlx(), SmbusRegAddrPlx::kByteEnableMask,
                   SmbusRegAddrPlx::kByteEnableShift, SmbusRegAddrPlx::kByteEnableAll);
}

SmbusRegAddrPlx smbusWithCommand(SmbusRegAddrPlx word, SmbusRegAddrPlx::CmdType cmd) {
  // The field's mask keeps the low three bits of cmd.
  return withField(word, SmbusRegAddrPlx::kCmdMask, SmbusRegAddrPlx::kCmdShift,
                   static_cast<U32>(cmd));
}

SmbusRegAddrPlx smbusWithRegAddr(SmbusRegAddrPlx word, U32 regAddr) {
  // The U10 check has to come before withField, whose mask would quietly turn 0x400 into address
  // 0.
  U10 const dwordAddr(regAddr);
  return withField(word, SmbusRegAddrPlx::kDwordAddrMask, SmbusRegAddrPlx::kDwordAddrShift,
                   dwordAddr.value());
}

// Bit 18 is the port's top bit here but the station's low bit on the 8700, so don't mix both
// families' setters on one word.
SmbusRegAddrPlx smbusWithPort8600(SmbusRegAddrPlx word, U32 port) {
  U4 const field(static_cast<U8>(port));
  return withField(word, SmbusRegAddrPlx::kPort8600Mask, SmbusRegAddrPlx::kPort8600Shift,
                   field.value());
}

SmbusRegAddrPlx smbusWithPort8700(SmbusRegAddrPlx word, U32 port) {
  return withField(word, SmbusRegAddrPlx::kPortInStationMask, SmbusRegAddrPlx::kPortInStationShift,
                   port & RegisterBits::portInStationMask);
}

SmbusRegAddrPlx smbusWithStation8700(SmbusRegAddrPlx word, U32 port) {
  // Takes the whole port number, as smbusWithPort8700 does: port 13 gives station 1 here and port
  // 5 there.
  U2 const station(static_cast<U8>(port2StnNum(port)));
  return withField(word, SmbusRegAddrPlx::kStationMask, SmbusRegAddrPlx::kStationShift,
                   station.value());
}

U32 port2StnNum(U32 port) { return port >> RegisterBits::stationShift; }

}  // namespace TolvaneAgent
