/*
 * Checks that loading the registered plug-in stops the DMA engines a switchover context names, and
 * what result it leaves there. Each case builds a Window, adds device addresses to its context,
 * then compares the value load() returns and the engines' running flags with what is expected. A
 * DmaAbortPlugin has to be alive during load(): without one the result stays 0 and both engines
 * keep running.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/plugin/Loader.h"
#include "platform/plugin/SsoSwitchoverPluginContext.h"
#include "sim/NtDma.h"
#include "sim/PlxChip.h"

namespace {

using TolvaneAgent::DeviceAddress;
using TolvaneAgent::SsoSwitchoverPluginContext;

// Two NT devices behind one chip's window, the plug-in registered, and a context as the
// takeover fills it.
struct Window {
  Window() {
    engines.engineIs("sw0:dma0", 0xf0000000);
    engines.engineIs("sw0:dma1", 0xf0100000);
    ctx->bar0HamImplIs(chip->pciHamImplIs("sw0.up", {0, 2, 0, 0}));
    ctx->bar2HamImplIs(chip->pciHamImplIs("sw0.win2", {0, 2, 0, 0}));
    ctx->ntbTranslationRegLowerOffsetIs(0x11c3c);
    ctx->ntbTranslationRegUpperOffsetIs(0x11c40);
  }
  U32 load() {
    Plugin::Impl::LoaderImpl& loader = TolvaneAgent::DefaultPluginLoader();
    loader.contextIs(ctx.ptr());
    loader.loadPlugins(loader.text(), "PlxPlugin", "", "");
    // The loader is reached through a shared accessor, so the context is taken back before this
    // Window can release it.
    loader.contextIs(nullptr);
    return ctx->result();
  }
  // One flag per engine, in the order engines() yields them: sw0:dma0 first, then sw0:dma1.
  std::vector<bool> running() const {
    std::vector<bool> out;
    for (auto const& [name, e] : engines.engines()) out.push_back(e.running);
    return out;
  }

  Sim::NtDmaEngines engines;
  Zel::Ptr<Sim::PlxChip> chip = Sim::PlxChip::plxChipIs("sw0", Sim::PlxChip::family8600);
  Zel::Ptr<SsoSwitchoverPluginContext> ctx =
      SsoSwitchoverPluginContext::SsoSwitchoverPluginContextIs();
};

class DmaAbort : public ::testing::Test, protected Window {};

TEST_F(DmaAbort, StopsTheNamedEnginesAndReportsTheAbort) {
  Sim::DmaAbortPlugin plugin(engines);
  ctx->deviceAddressIs(DeviceAddress("sw0:dma1", 0xf0100000, Inventory::ntdDma));
  EXPECT_EQ(load(), SsoSwitchoverPluginContext::dmaAborted);
  EXPECT_EQ(running(), (std::vector<bool>{true, false}));
  EXPECT_EQ(plugin.runs(), 1u);
}

// What the plug-in cannot abort leaves the result at "not aborted"; what it can still
// stops.
TEST_F(DmaAbort, WhatCannotBeAbortedFailsTheResult) {
  struct Case {
    char const* what;
    std::function<void(Window&)> setUp;
    std::vector<bool> running;
  } const cases[] = {
      {"unknown device",
       [](Window& t) {
         t.ctx->deviceAddressIs(DeviceAddress("sw0:dma0", 0xf0000000, Inventory::ntdDma));
         // Same base as sw0:dma0, but no engine has this name. The first address still stops its
         // engine, giving {false, true}, while this one keeps the result at 0.
         t.ctx->deviceAddressIs(DeviceAddress("sw9:dma0", 0xf0000000, Inventory::ntdDma));
       },
       {false, true}},
      {"address not the engine's BAR",
       [](Window& t) {
         // The name matches, but the engine was set up at 0xf0000000, so it keeps running.
         t.ctx->deviceAddressIs(DeviceAddress("sw0:dma0", 0xe0000000, Inventory::ntdDma));
       },
       {true, true}},
      {"no window",
       [](Window& t) {
         t.ctx->deviceAddressIs(DeviceAddress("sw0:dma0", 0xf0000000, Inventory::ntdDma));
         t.ctx->bar2HamImplIs(nullptr);
       },
       {true, true}},
      {"no device", [](Window&) {}, {true, true}},
  };
  for (Case const& c : cases) {
    // A fresh Window per case, because stopped engines and added addresses would carry over into
    // the next one.
    Window t;
    // Declared after the Window, so it is destroyed before the engines it was built on.
    Sim::DmaAbortPlugin plugin(t.engines);
    c.setUp(t);
    EXPECT_EQ(t.load(), 0u) << c.what;
    EXPECT_EQ(t.running(), c.running) << c.what;
  }
}

TEST_F(DmaAbort, RegisteredOnlyWhileItLives) {
  // Compared with a starting count, as the registry is shared and may already hold plug-ins under
  // this name.
  std::size_t const before = Plugin::Registry::instance().pluginCount("PlxPlugin");
  {
    Sim::DmaAbortPlugin plugin(engines);
    EXPECT_EQ(Plugin::Registry::instance().pluginCount("PlxPlugin"), before + 1);
  }
  EXPECT_EQ(Plugin::Registry::instance().pluginCount("PlxPlugin"), before);
  ctx->deviceAddressIs(DeviceAddress("sw0:dma0", 0xf0000000, Inventory::ntdDma));
  EXPECT_EQ(load(), 0u);
  EXPECT_EQ(running(), (std::vector<bool>{true, true}));
}

}  // namespace
