// Composition of the PLX SMBus address word, field by field, for both chip families. The
// family drivers' setupSmbus... operations call these on their smbusAddrPlx word.
// Composition is incremental: each function clears only its own field and ORs the new
// value in, so a field keeps its value until it is set again; only smbusGeneric starts
// from a fresh word.
#pragma once

#include "platform/hal/SmbusRegAddrPlx.h"
#include "platform/zel/Types.h"

namespace TolvaneAgent {

using HalTolvaneSwitch::SmbusRegAddrPlx;

// A fresh word with all four byte enables set, every other bit 0.
SmbusRegAddrPlx smbusGeneric();

// Bits 24-26 := cmd & 7.
SmbusRegAddrPlx smbusWithCommand(SmbusRegAddrPlx word, SmbusRegAddrPlx::CmdType cmd);

// Bits 0-9 := regAddr, a dword address. Above 0x3ff raises the U10 range exception.
SmbusRegAddrPlx smbusWithRegAddr(SmbusRegAddrPlx word, U32 regAddr);

// 8600 family: bits 15-18 := port, taken as 8 bits; above 15 raises the U4 range exception.
SmbusRegAddrPlx smbusWithPort8600(SmbusRegAddrPlx word, U32 port);

// 8700 family: bits 15-17 := port & 7, the port within its station. No check.
SmbusRegAddrPlx smbusWithPort8700(SmbusRegAddrPlx word, U32 port);

// 8700 family: bits 18-19 := the station of port, port2StnNum(port) taken as 8 bits;
// above 3 raises the U2 range exception.
SmbusRegAddrPlx smbusWithStation8700(SmbusRegAddrPlx word, U32 port);

// The PLX station of a port: eight ports per station.
U32 port2StnNum(U32 port);

}  // namespace TolvaneAgent
