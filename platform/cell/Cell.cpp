#include "platform/cell/Cell.h"

namespace Cell {

namespace {
// Process-wide, like the runner's identity: set once at start-up.
U8 theCellId = 1;
}  // namespace

U8 cellId() { return theCellId; }

void cellIdIs(U8 id) { theCellId = id; }

Zel::String8 path(char const* relativePath, U32 cell) {
  return Zel::format("cell/%u/%s", cell, relativePath ? relativePath : "");
}

}  // namespace Cell
