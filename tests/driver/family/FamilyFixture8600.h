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

namespace TestSupport {

// Direct access that records every write in order and reads from a register map (all ones
// for a register never set, as an absent device answers).
class RecordingBackend : public Fru::HamBackend {
 public:
  std::vector<std::pair<U32, U32>> writes;
  std::map<U32, U32> regs;

  bool read32(U32 offset, U32* value) override {
    auto const it = regs.find(offset);
    *value = it == regs.end() ? 0xFFFFFFFFu : it->second;
    return true;
  }
  bool write32(U32 offset, U32 value) override {
    writes.emplace_back(offset, value);
    regs[offset] = value;
    return true;
  }
  int parameterRead(Zel::String8 const&, Zel::String8*) override { return ENOENT; }
};

// A present access object on a recording backend.
inline Zel::Ptr<Fru::HamImpl> recordingHamImpl(Zel::Ptr<RecordingBackend> const& backend,
                                               Zel::Name name = "rec") {
  auto impl = Fru::HamImpl::hamImplIs(std::move(name), backend);
  impl->hardwarePresentIs(true);
  return impl;
}

// A host root in a fresh temporary directory while it lives; "/" again afterwards.
class ScopedHostRoot {
 public:
  ScopedHostRoot() {
    char templ[] = "/tmp/tolvane8600.XXXXXX";
    char* const dir = ::mkdtemp(templ);
    root_ = dir ? dir : "";
    std::filesystem::create_directories(root_ / "etc");
    TolvaneAgent::hostRootIs(root_.string());
  }
  ~ScopedHostRoot() {
    TolvaneAgent::hostRootIs("/");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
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
  std::filesystem::path root_;
};

// Enables the given trace levels of the agent's handle while it lives.
class ScopedTraceLevels {
 public:
  explicit ScopedTraceLevels(U32 levels = Zel::TraceFacility::allLevels)
      : saved_(TolvaneAgent::_defaultTraceHandle().facility().levels()) {
    TolvaneAgent::_defaultTraceHandle().facility().levelsIs(levels);
  }
  ~ScopedTraceLevels() { TolvaneAgent::_defaultTraceHandle().facility().levelsIs(saved_); }
  ScopedTraceLevels(ScopedTraceLevels const&) = delete;
  ScopedTraceLevels& operator=(ScopedTraceLevels const&) = delete;

 private:
  U32 saved_;
};

// An 8600 driver on a simulated chip, on the virtual clock; this supervisor is cell 1, as
// the owner records of sharedSwitch expect.
struct Harness8600 : DriverHarness<TolvaneAgent::SwitchDriver8600> {
  explicit Harness8600(SwitchModel m, U32 chipUpstreamPort = 0)
      : DriverHarness(std::move(m), Sim::PlxChip::family8600, chipUpstreamPort) {
    Cell::cellIdIs(1);
  }
};

// A switch with one upstream bridge of one port (no NT port).
inline SwitchModel singleUpstream(U8 port = 0, U8 lanes = 4) {
  return ModelBuilder("sw").upstreamBridge("up", {{port, lanes}}).bridge("slot", {{2, 4}}).build();
}

// A switch shared by two supervisors: this one (cell 1) on port up, the peer on port nt.
inline SwitchModel sharedSwitch(U8 up, U8 nt, U32 location = 0) {
  return ModelBuilder("sw")
      .switchLocation(location)
      .upstreamBridge("up", {{up, 4}, {nt, 4}})
      .upstreamPortOwner("upDevice", {{up, 1}, {nt, 2}})
      .bridge("slot", {{2, 4}})
      .build();
}

}  // namespace TestSupport
