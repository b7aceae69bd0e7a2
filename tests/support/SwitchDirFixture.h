// Test helpers for the switch-directory reactor and the switchover: a fixture with a
// simulated SMBus segment and the reactor's inputs, the drivers a holder holds, and the
// trace lines of chosen levels.
//
//   class HolderTest : public TestSupport::SwitchDirFixture {};
//   TEST_F(HolderTest, X) {
//     auto r = build(TestSupport::configDirOf({sw("plx0")}), /*systemAgent=*/false);
//     EXPECT_NE(TestSupport::activeDriver(r->swConfig("plx0")), nullptr);
//   }
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "TolvaneAgent.h"
#include "agent/SwitchHolder.h"
#include "platform/zel/Trace.h"
#include "sim/PlxChip.h"
#include "sim/SmbusSegment.h"
#include "support/ModelBuilder.h"
#include "support/TaskEnvironment.h"
#include "support/TempHostRoot.h"
#include "support/TraceHelpers.h"

namespace TestSupport {

// Enables trace levels of the program's handle on top of those already on, and collects
// the lines while it lives.
class Traces {
 public:
  explicit Traces(std::vector<int> const& levels) : levels_(withLevels(levels)) {}
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (auto const& r : capture_.records()) out.push_back(r.text);
    return out;
  }
  bool has(std::string const& text) const { return hasTrace(capture_, text); }
  void clear() { capture_.clear(); }

 private:
  static U32 withLevels(std::vector<int> const& levels) {
    U32 on = TolvaneAgent::_defaultTraceHandle().facility().levels();
    for (int l : levels) on |= 1u << l;
    return on;
  }
  ScopedTraceLevels levels_;
  Zel::TraceCapture capture_;
};

// The active driver a holder holds, whichever family.
inline TolvaneAgent::SwitchDriver* activeDriver(
    TolvaneAgent::SwitchDirReactor::ZelSwConfig const* h) {
  if (!h) return nullptr;
  if (h->switchDriver8600()) return h->switchDriver8600().ptr();
  return h->switchDriver8700().ptr();
}

// The standby driver a holder holds, whichever family.
inline TolvaneAgent::StandbySwitchDriver* standbyDriver(
    TolvaneAgent::SwitchDirReactor::ZelSwConfig const* h) {
  if (!h) return nullptr;
  if (h->standbySwitchDriver8600()) return h->standbySwitchDriver8600().ptr();
  return h->standbySwitchDriver8700().ptr();
}

// A simulated SMBus segment, the inputs of a switch-directory reactor and a builder of
// switches on chips of their own.
class SwitchDirFixture : public ::testing::Test {
 protected:
  // A ready switch of the family on a simulated chip of its own.
  SwitchModel sw(Zel::Name const& name,
                 Hardware::PcieSwitch::PcieSwitchFamily family = Hardware::PcieSwitch::plx8600,
                 bool ready = true) {
    SwitchModel m =
        ModelBuilder(name).family(family).upstreamBridge("up", {{0}}).configReady(ready).build();
    auto chip = Sim::PlxChip::plxChipIs(name, family == Hardware::PcieSwitch::plx8700
                                                  ? Sim::PlxChip::family8700
                                                  : Sim::PlxChip::family8600);
    m.config->ovikDescIs(segment->ovikDescIs(chip));
    return m;
  }

  Zel::Ptr<TolvaneAgent::SwitchDirReactor> build(
      Zel::Ptr<Hardware::PcieSwitch::PcieSwitchConfigDir> const& d, bool systemAgent) {
    auto r = TolvaneAgent::SwitchDirReactor::SwitchDirReactorIs(uio, d, status, systemAgent,
                                                                cellDir, sysDir, statusDir);
    r->hasNotificationActiveIs(true);
    return r;
  }

  Zel::TaskEnvironment env;
  TestSupport::TempHostRoot hostRoot;
  Zel::Ptr<Sim::SmbusSegment> segment = Sim::SmbusSegment::smbusSegmentIs("smbus0");
  Zel::Ptr<DrelEm::DrelEmInfo> uio = Zel::makePtr<DrelEm::DrelEmInfo>("uio", 1, false);
  Zel::Ptr<Redundancy::RedundancyStatus> status = Zel::makePtr<Redundancy::RedundancyStatus>();
  Zel::Ptr<Hardware::PciDeviceConfigDir> cellDir =
      Zel::makePtr<Hardware::PciDeviceConfigDir>("cellConfig");
  Zel::Ptr<Hardware::PciDeviceConfigDir> sysDir =
      Zel::makePtr<Hardware::PciDeviceConfigDir>("sysConfig");
  Zel::Ptr<Hardware::PciDeviceStatusDir> statusDir =
      Zel::makePtr<Hardware::PciDeviceStatusDir>("statusDir");
};

}  // namespace TestSupport
