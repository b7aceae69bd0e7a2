// The cell identity of this supervisor: its cell number (1 or 2; the peer supervisor is
// 3 minus it) and the database paths of cell-relative entities.
//
// TYPICAL USAGE
//   U8 peer = 3 - Cell::cellId();
//   Zel::String8 p = Cell::path("hardware/pciDeviceStatusDir", peer);
//   // "cell/2/hardware/pciDeviceStatusDir" on cell 1
#pragma once

#include "platform/zel/Types.h"

namespace Cell {

// This supervisor's cell number; 1 until the runner (or a test) sets it.
U8 cellId();
void cellIdIs(U8 id);

// The database path of relativePath in the given cell: "cell/<cell>/<relativePath>".
Zel::String8 path(char const* relativePath, U32 cell);

}  // namespace Cell
