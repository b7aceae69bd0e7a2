/*
 * Checks that Cell::path uses the cell passed in: with this cell 1, 3 - 1 names cell 2, and a null
 * path leaves the bare prefix.
 */
#include <gtest/gtest.h>

#include "platform/cell/Cell.h"

namespace {

TEST(CellTest, PathNamesTheGivenCellNotThisOne) {
  U8 const saved = Cell::cellId();
  Cell::cellIdIs(1);
  EXPECT_EQ(Cell::path("hardware/pciDeviceStatusDir", 3 - Cell::cellId()),
            "cell/2/hardware/pciDeviceStatusDir");
  Cell::cellIdIs(2);
  EXPECT_EQ(Cell::cellId(), 2);
  EXPECT_EQ(Cell::path("redundancy/status", 3 - Cell::cellId()), "cell/1/redundancy/status");
  EXPECT_EQ(Cell::path(nullptr, 1), "cell/1/");
  Cell::cellIdIs(saved);
}

}  // namespace
