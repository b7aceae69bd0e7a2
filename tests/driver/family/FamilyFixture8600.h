// Test support for the 8600-family driver: a driver on a simulated 8600 chip (built by
// its factory with the extra NT virtual BAR request), a direct-access backend that records
// what the driver writes and serves what a test wants it to read, a host root of the test's
// own for the /etc files, and a scoped switch of the trace levels.
//
//   Harness8600 h(ModelBuilder("sw").upstreamBridge("up", {{0, 4}}).build());
//   h.start();
//   EXPECT_TRUE(h.runUntilRunning());
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "TolvaneAgent.h"
#include "driver/family/SwitchDriver8600.h"
#include "platform/cell/Cell.h"
#include "platform/fru/Ham.h"
#include "platform/zel/Trace.h"
#include "sim/PlxChip.h"
#include "sim/SmbusSegment.h"
#include "support/DriverHarness.h"
#include "support/ModelBuilder.h"
#include "support/RecordingBackend.h"
#include "support/SwitchModels.h"
#include "support/TempHostRoot.h"
#include "support/TraceHelpers.h"

namespace TestSupport {

// A host root in a fresh temporary directory while it lives, with the files of the NT
// virtual BAR decision at hand.
class ScopedHostRoot {
 public:
  ScopedHostRoot() { std::filesystem::create_directories(root_ / "etc"); }
  ScopedHostRoot(ScopedHostRoot const&) = delete;
  ScopedHostRoot& operator=(ScopedHostRoot const&) = delete;

  // Writes a file under the root's etc directory.
  void etcFileIs(std::string const& name, std::string const& content) const {
    std::ofstream(root_ / "etc" / name) << content;
  }
  // The two files of the NT virtual BAR decision.
  void markerIs() const { etcFileIs("brunellOxbarrow", ""); }
  void memSizeIs(std::string const& content) const { etcFileIs("brunellMemSize", content); }

 private:
  TempHostRoot host_;
  std::filesystem::path root_ = host_.root();
};

// An 8600 driver on a simulated chip, on the virtual clock; this supervisor is cell 1, as
// the owner records of sharedSwitch expect.
struct Harness8600 : DriverHarness<TolvaneAgent::SwitchDriver8600> {
  explicit Harness8600(SwitchModel m, U32 chipUpstreamPort = 0)
      : DriverHarness(std::move(m), Sim::PlxChip::family8600, chipUpstreamPort) {
    Cell::cellIdIs(1);
  }
};

}  // namespace TestSupport
