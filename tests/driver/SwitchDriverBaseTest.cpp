#include <gtest/gtest.h>

#include "driver/SwitchDriverBase.h"
#include "platform/cell/Cell.h"
#include "support/DriverHarness.h"
#include "support/TestSwitchDriver.h"

namespace {

using TestSupport::DriverHarness;
using TestSupport::ModelBuilder;
using TestSupport::TestSwitchDriver;

class CellScope {
 public:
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
  PortCase const cases[] = {
      {"one upstream port", {{4}}, {}, 1, 4, 255},
      {"two ports, no record yet", {{0}, {8}}, {}, 1, 255, 255},
      {"two ports, cell 1", {{0}, {8}}, {{0, 1}, {8, 2}}, 1, 0, 8},
      {"two ports, cell 2", {{0}, {8}}, {{0, 1}, {8, 2}}, 2, 8, 0},
      {"record names no port of this cell", {{0}, {8}}, {{0, 2}, {8, 2}}, 1, 255, 255},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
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

TEST(SwitchDriverBase, NtPortTraceOfASingleUpstreamPort) {
  DriverHarness<TestSwitchDriver> h(ModelBuilder("sw").upstreamBridge("up", {{4}}).build());
  auto& d = h.make();
  auto& facility = TolvaneAgent::_defaultTraceHandle().facility();
  U32 const saved = facility.levels();
  facility.enabledIs(3, true);
  Zel::TraceCapture capture;
  EXPECT_EQ(d.ntPortNum(), 255);
  facility.levelsIs(saved);
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].text,
            "ntPortNum sw No NtPort found: Only one upstream port configured");
}

TEST(SwitchDriverBase, WithoutAConfiguration) {
  Zel::TaskEnvironment env;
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
  EXPECT_EQ(d.portEnableRegDel(2), 0x81u);
  EXPECT_EQ(d.portEnableReg(2), 0u);
  d.portEnableRegIs(0, 1);
  d.portEnableRegIs(3, 1);
  d.portEnableRegDelAll();
  for (U8 i = 0; i < 4; ++i) EXPECT_EQ(d.portEnableReg(i), 0u);
  EXPECT_THROW(d.portEnableReg(4), Zel::RangeException);
}

}  // namespace
