/*
 * Checks how the base driver derives its upstream and NT port numbers from the upstream bridge's
 * ports, the ownership record and the current cell, and how it keeps register offsets and port
 * enable values. A result of 255 means that no port could be determined. The cell id and the trace
 * levels are shared beyond a single driver, so the tests that change them put the old values back.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "driver/SwitchDriverBase.h"
#include "platform/cell/Cell.h"
#include "support/DriverHarness.h"
#include "support/TestSwitchDriver.h"
#include "support/TraceHelpers.h"

namespace {

using TestSupport::DriverHarness;
using TestSupport::ModelBuilder;
using TestSupport::TestSwitchDriver;

// Sets the cell id for one scope and restores the earlier one on exit, also when a failed
// assertion leaves the test early.
class CellScope {
 public:
  // The old id is saved in the initializer list, which runs before the body overwrites it.
  explicit CellScope(U8 cell) : saved_(Cell::cellId()) { Cell::cellIdIs(cell); }
  ~CellScope() { Cell::cellIdIs(saved_); }

 private:
  U8 saved_;
};

struct PortCase {
  char const* name;
  std::vector<TestSupport::PortSpec> upstreamPorts;
  std::vector<std::pair<U8, U8>> owner;  // empty: no ownership record yet
  U8 cell;
  U8 upstream;
  U8 nt;
};

TEST(SwitchDriverBase, UpstreamAndNtPortRules) {
  // One port is upstream without a record. With two, the port whose entry names this cell is
  // upstream and the other is the NT port: cell 2 with {0, 1} and {8, 2} gets 8 and 0. If no entry
  // names the cell, both results are 255.
  PortCase const cases[] = {
      {"one upstream port", {{4}}, {}, 1, 4, 255},
      {"two ports, no record yet", {{0}, {8}}, {}, 1, 255, 255},
      {"two ports, cell 1", {{0}, {8}}, {{0, 1}, {8, 2}}, 1, 0, 8},
      {"two ports, cell 2", {{0}, {8}}, {{0, 1}, {8, 2}}, 2, 8, 0},
      {"record names no port of this cell", {{0}, {8}}, {{0, 2}, {8, 2}}, 1, 255, 255},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the harness, so the driver is built, asked and destroyed in the cell of this
    // case.
    CellScope cell(c.cell);
    ModelBuilder b("sw");
    b.upstreamBridge("up", c.upstreamPorts);
    if (!c.owner.empty()) b.upstreamPortOwner("dev", c.owner);
    DriverHarness<TestSwitchDriver> h(b.build());
    auto& d = h.make();
    EXPECT_EQ(d.upstreamPortNum(), c.upstream);
    EXPECT_EQ(d.ntPortNum(), c.nt);
  }
}

// The rules hold between calls only while nothing they read has changed: every change of
// the ownership record, of the upstream bridge's ports or of the cell shows in the next call.
TestSupport::SwitchModel sharedSwitch() {
  return ModelBuilder("sw")
      .upstreamBridge("up", {{0}, {8}})
      .upstreamPortOwner("dev", {{0, 1}, {8, 2}})
      .build();
}

TEST(SwitchDriverBase, PortRulesFollowEveryChangeOfTheirInputs) {
  CellScope cell(1);
  DriverHarness<TestSwitchDriver> h(sharedSwitch());
  auto& d = h.make();
  // These are the live objects the driver reads, so the steps below can change its inputs without
  // telling it.
  auto const status = h.model.bridgeStatus("up");
  auto const owner = status->upstreamPortOwner();
  auto const bridge = h.model.bridge("up");
  auto const portOf = [](U8 p) {
    return Zel::makePtr<Hardware::PcieSwitch::BridgePort>(Zel::format("up.%u", unsigned{p}).str(),
                                                          p);
  };
  struct Step {
    char const* what;
    std::function<void()> change;
    U8 upstream;
    U8 nt;
  };
  // Steps build on each other, so their order matters. After the swap port 0 belongs to cell 2,
  // which is why moving this supervisor to cell 2 gives 0 and 8 again. Port 4 has no record entry,
  // yet it is the NT port because it is the bridge's other port.
  std::vector<Step> const steps = {
      {"as configured", [] {}, 0, 8},
      {"the cells swapped",
       [&] {
         owner->port(0)->cellIdIs(2);
         owner->port(8)->cellIdIs(1);
       },
       8, 0},
      {"this supervisor in cell 2", [&] { Cell::cellIdIs(2); }, 0, 8},
      {"no ownership record", [&] { status->upstreamPortOwnerIs(nullptr); }, 255, 255},
      {"the record back", [&] { status->upstreamPortOwnerIs(owner); }, 0, 8},
      {"port 8 gone from the bridge", [&] { bridge->upstreamPortDel(8); }, 0, 255},
      {"port 4 in its place", [&] { bridge->upstreamPortIs(portOf(4)); }, 0, 4},
      {"port 8 back, the record's port 0 gone",
       [&] {
         // Brings the bridge back to ports 0 and 8, so that only the lost entry for port 0, the
         // one naming cell 2, can cause the two 255 results.
         bridge->upstreamPortDel(4);
         bridge->upstreamPortIs(portOf(8));
         owner->portDel(0);
       },
       255, 255},
  };
  for (Step const& s : steps) {
    s.change();
    EXPECT_EQ(d.upstreamPortNum(), s.upstream) << s.what;
    EXPECT_EQ(d.ntPortNum(), s.nt) << s.what;
  }
}

// Each call traces what it finds, whether it works the ports out or not.
TEST(SwitchDriverBase, EveryCallTracesThePortsItFinds) {
  CellScope cell(1);
  DriverHarness<TestSwitchDriver> h(sharedSwitch());
  auto& d = h.make();
  Zel::TraceCapture capture;
  {
    // Turns on trace level 3 for this block only; the old levels return before the records are
    // read.
    TestSupport::ScopedTraceLevels levels(1u << 3);
    // Nothing changes between the two rounds, so the second shows that an unchanged answer is
    // traced as well.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(d.upstreamPortNum(), 0);
      EXPECT_EQ(d.ntPortNum(0), 8);
    }
    EXPECT_EQ(d.ntPortNum(8), 0);  // beside another upstream port
  }
  std::vector<std::string> texts;
  for (auto const& r : capture.records()) texts.push_back(r.text);
  EXPECT_EQ(texts,
            (std::vector<std::string>{"up Upstream port 0", "up NT port 8", "up Upstream port 0",
                                      "up NT port 8", "up NT port 0"}));
}

TEST(SwitchDriverBase, NtPortTraceOfASingleUpstreamPort) {
  DriverHarness<TestSwitchDriver> h(ModelBuilder("sw").upstreamBridge("up", {{4}}).build());
  auto& d = h.make();
  auto& facility = TolvaneAgent::_defaultTraceHandle().facility();
  U32 const saved = facility.levels();
  facility.enabledIs(3, true);
  Zel::TraceCapture capture;
  EXPECT_EQ(d.ntPortNum(), 255);
  // Restored before the assertions, since a failing ASSERT would return and leave the level on for
  // later tests.
  facility.levelsIs(saved);
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].text,
            "ntPortNum sw No NtPort found: Only one upstream port configured");
}

TEST(SwitchDriverBase, WithoutAConfiguration) {
  Zel::TaskEnvironment env;
  // All seven pointers are null and the request set is empty; the getters must still answer with
  // empty or 255 values.
  auto d = Zel::makePtr<TestSwitchDriver>(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, TolvaneAgent::SwitchDriver::Requests{});
  EXPECT_EQ(d->upstreamBr(), "");
  EXPECT_TRUE(d->name().empty());
  EXPECT_EQ(d->upstreamPortNum(), 255);
  EXPECT_EQ(d->ntPortNum(), 255);
  EXPECT_EQ(d->switchConfigCopy(), nullptr);
  EXPECT_EQ(d->pinConfigIter().size(), 0u);
}

TEST(SwitchDriverBase, RegisterOffsetsAndPortEnableImage) {
  DriverHarness<TestSwitchDriver> h(ModelBuilder("sw").upstreamBridge("up", {{0}}).build());
  auto& d = h.make();
  EXPECT_EQ(d.regOffset(), TolvaneAgent::RegisterOffset());
  d.regOffsetIs(TolvaneAgent::RegisterOffset::family8700());
  EXPECT_EQ(d.regOffset(), TolvaneAgent::RegisterOffset::family8700());
  EXPECT_EQ(d.regOffset().plxEgressControl(), 0xf30u);

  d.portEnableRegIs(2, 0x81);
  // Del returns the stored value and leaves 0 in its place.
  EXPECT_EQ(d.portEnableRegDel(2), 0x81u);
  EXPECT_EQ(d.portEnableReg(2), 0u);
  // Fills the first and the last of the four entries, so a clear that misses either end is
  // noticed.
  d.portEnableRegIs(0, 1);
  d.portEnableRegIs(3, 1);
  d.portEnableRegDelAll();
  for (U8 i = 0; i < 4; ++i) EXPECT_EQ(d.portEnableReg(i), 0u);
  EXPECT_THROW(d.portEnableReg(4), Zel::RangeException);
}

}  // namespace
