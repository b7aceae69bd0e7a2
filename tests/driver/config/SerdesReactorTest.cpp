#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "driver/config/SerdesReactor.h"
#include "driver/family/FamilyFixture8600.h"
#include "driver/family/SwitchDriver8700.h"

namespace {

using TestSupport::Harness8600;
using TestSupport::ModelBuilder;
using TestSupport::ScopedTraceLevels;
using TolvaneAgent::SwitchDriver;
using BridgePort = Hardware::PcieSwitch::BridgePort;

// The three lane settings: how to change one, the trace's handler and label, and the
// first of the 8600 registers that carry the whole switch's image of it.
struct Setting {
  char const* handler;
  char const* label;
  std::function<void(BridgePort&, U8)> change;
  U32 firstRegister;
};
std::vector<Setting> const kSettings = {
    {"handleSerDesDriveLevel", " level: ", [](BridgePort& p, U8 v) { p.serDesDriveLevelIs(v); },
     0xb98},
    {"handleTxDeEmphasis", " emphasis: ", [](BridgePort& p, U8 v) { p.txDeEmphasisIs(v); }, 0xba8},
    {"handleRxEqualization", " equalization: ", [](BridgePort& p, U8 v) { p.rxEqualizationIs(v); },
     0xbb8},
};

constexpr U32 kUnwritten = 0xdeadbeef;

std::vector<std::string> handlerLines(Zel::TraceCapture const& c) {
  std::vector<std::string> out;
  for (auto const& s : kSettings) {
    for (auto const& r : c.records()) {
      if (r.function == s.handler) out.push_back(r.text);
    }
  }
  return out;
}

// An 8600 driver with its requests bound, parked in reset; run() moves it to running by
// hand, without the clock tick.
struct SerdesReactorTest : ::testing::Test {
  SerdesReactorTest()
      : h([] {
          auto m =
              ModelBuilder("sw").upstreamBridge("up", {{0, 4}}).bridge("slot", {{2, 4}}).build();
          m.config->inResetIs(true);
          return m;
        }()) {}
  void SetUp() override {
    h.start();
    h.env.fastForwardBy(1.0);
  }
  void run() {
    h.driver->stateIs(SwitchDriver::running);
    h.driver->clock()->disarm();
  }
  Zel::Ptr<BridgePort> port() { return h.model.port("slot", 2); }
  SwitchDriver::ZelBridgeConfig& slotReactor() { return *h.driver->bridgeConfig("slot"); }

  Harness8600 h;
};

TEST_F(SerdesReactorTest, RunningChangeIsTracedAsTheRawByteAndWritten) {
  run();
  for (auto const& s : kSettings) {
    SCOPED_TRACE(s.handler);
    for (U32 r = 0; r < 2; ++r) h.chip->regIs(s.firstRegister + 4 * r, kUnwritten);
    ScopedTraceLevels levels;
    Zel::TraceCapture capture;
    s.change(*port(), 65);
    h.env.fastForwardBy(0.1);
    EXPECT_EQ(handlerLines(capture),
              (std::vector<std::string>{std::string(s.handler) + " slot.2" + s.label + "A"}));
    // The image of the whole switch went out, not only the changed port's lanes.
    EXPECT_NE(h.chip->reg(s.firstRegister), kUnwritten);
    EXPECT_NE(h.chip->reg(s.firstRegister + 4), kUnwritten);
  }
}

// The registers take the image of the whole switch: every port's lanes, the changed
// port's new value among them.
TEST_F(SerdesReactorTest, RunningChangeWritesTheWholeSwitchsImage) {
  auto const up = h.model.port("up", 0);
  up->serDesDriveLevelIs(0x3);
  up->txDeEmphasisIs(0x3);
  up->rxEqualizationIs(0x3);
  run();
  std::vector<std::vector<U32>> const images = {
      {0x83838383, 0x85858585, 0x80808080, 0x80808080},  // drive level: lanes 0-3, 4-7
      {0x83838383, 0x85858585, 0x80808080, 0x80808080},  // de-emphasis
      {0x55553333, 0x0},                                 // equalization: four bits a lane
  };
  for (std::size_t k = 0; k < kSettings.size(); ++k) {
    Setting const& s = kSettings[k];
    SCOPED_TRACE(s.handler);
    s.change(*port(), 0x5);
    h.env.fastForwardBy(0.1);
    for (std::size_t r = 0; r < images[k].size(); ++r) {
      EXPECT_EQ(h.chip->reg(s.firstRegister + 4 * static_cast<U32>(r)), images[k][r]) << r;
    }
  }
}

// The 8700 family programs no lane registers: a running change is traced and puts
// nothing on the bus.
TEST(SerdesReactor8700, RunningChangeIsTracedAndWritesNothing) {
  auto m = ModelBuilder("sw")
               .family(Hardware::PcieSwitch::plx8700)
               .upstreamBridge("up", {{0, 4}})
               .bridge("slot", {{2, 4}})
               .build();
  m.config->inResetIs(true);
  TestSupport::DriverHarness<TolvaneAgent::SwitchDriver8700> h(m, Sim::PlxChip::family8700);
  h.requests = SwitchDriver::freshRequests(*h.desc->ovik());
  h.driver = TolvaneAgent::SwitchDriver8700::SwitchDriver8700Is(
      m.config, m.status, nullptr, nullptr, nullptr, nullptr, m.config, h.requests);
  h.start();
  h.env.fastForwardBy(1.0);
  h.driver->stateIs(SwitchDriver::running);
  h.driver->clock()->disarm();
  U64 const transactions = h.segment->transactionCount();
  ScopedTraceLevels levels;
  Zel::TraceCapture capture;
  for (auto const& s : kSettings) s.change(*m.port("slot", 2), 0x5);
  h.env.fastForwardBy(0.1);
  EXPECT_EQ(handlerLines(capture).size(), 3u);
  EXPECT_EQ(h.segment->transactionCount(), transactions);
  EXPECT_EQ(h.driver->state(), SwitchDriver::running);
}

TEST_F(SerdesReactorTest, ChangesOutsideRunningAreLeftToTheNextPass) {
  for (auto const& s : kSettings) {
    SCOPED_TRACE(s.handler);
    h.chip->regIs(s.firstRegister, kUnwritten);
    ScopedTraceLevels levels;
    Zel::TraceCapture capture;
    s.change(*port(), 66);
    h.env.fastForwardBy(0.1);
    EXPECT_TRUE(handlerLines(capture).empty());
    EXPECT_EQ(h.chip->reg(s.firstRegister), kUnwritten);
  }
}

TEST_F(SerdesReactorTest, PortAddedWhileRunningAppliesAllThreeAtOnce) {
  run();
  ScopedTraceLevels levels;
  Zel::TraceCapture capture;
  auto const added = Zel::makePtr<BridgePort>("slot.4", 4);
  added->serDesDriveLevelIs('1');
  added->txDeEmphasisIs('2');
  added->rxEqualizationIs('3');
  h.model.bridge("slot")->upstreamPortIs(added);
  ASSERT_NE(slotReactor().bridgePortConfig(4), nullptr);
  EXPECT_EQ(handlerLines(capture),
            (std::vector<std::string>{"handleSerDesDriveLevel slot.4 level: 1",
                                      "handleTxDeEmphasis slot.4 emphasis: 2",
                                      "handleRxEqualization slot.4 equalization: 3"}));
}

TEST_F(SerdesReactorTest, PortMapFollowsTheBridgesPorts) {
  run();
  auto* reactor = slotReactor().bridgePortConfig(2);
  ASSERT_NE(reactor, nullptr);
  ScopedTraceLevels levels;
  Zel::TraceCapture capture;

  // The same entry again: nothing happens.
  slotReactor().bridgePortConfigIs(port());
  port()->upstreamBridgeIs("elsewhere");  // not one of the three settings
  EXPECT_TRUE(handlerLines(capture).empty());

  // A new entry under the same port number re-targets the reactor and re-applies.
  auto const replacement = Zel::makePtr<BridgePort>("slot.2b", 2);
  h.model.bridge("slot")->upstreamPortIs(replacement);
  EXPECT_EQ(slotReactor().bridgePortConfig(2), reactor);
  EXPECT_EQ(handlerLines(capture).size(), 3u);

  // Removed: the reactor goes and ignores its old entry; nothing is re-applied.
  capture.clear();
  Zel::Ptr<SwitchDriver::ZelBridgeConfig::ZelBridgePortConfig> keep(reactor);
  h.model.bridge("slot")->upstreamPortDel(2);
  EXPECT_EQ(slotReactor().bridgePortConfig(2), nullptr);
  EXPECT_TRUE(keep->zelZombie());
  replacement->serDesDriveLevelIs(9);
  EXPECT_TRUE(handlerLines(capture).empty());
}

TEST_F(SerdesReactorTest, NullPortIsRefusedWithTheFrameworksText) {
  try {
    slotReactor().bridgePortConfigIs(nullptr);
    FAIL() << "no exception";
  } catch (Zel::RangeException const& e) {
    EXPECT_STREQ(e.what(),
                 "null _bridgePortConfig parameter to mutator for "
                 "TolvaneAgent::SwitchDriver::ZelBridgeConfig::bridgePortConfig not allowed\"");
  }
}

}  // namespace
