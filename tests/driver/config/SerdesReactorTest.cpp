#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "driver/family/FamilyFixture8600.h"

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
