/*
 * Exercises the context object that carries switchover inputs to a plugin and brings its result
 * back. A test puts the context on the default loader, the plugin finds it there by a cast, reads
 * an input and writes the result, and the test then reads that result from its own pointer. The
 * other tests pin the state of a new context and how its address list grows.
 */
#include <gtest/gtest.h>

#include "platform/plugin/SsoSwitchoverPluginContext.h"
#include "platform/zel/Type.h"

namespace {

using TolvaneAgent::DeviceAddress;
using TolvaneAgent::SsoSwitchoverPluginContext;

TEST(SsoSwitchoverPluginContext, FactoryGivesTheOnlyReferenceToAnEmptyContext) {
  auto ctx = SsoSwitchoverPluginContext::SsoSwitchoverPluginContextIs();
  EXPECT_EQ(ctx->references(), 1);
  EXPECT_EQ(ctx->deviceAddressSize(), 0u);
  EXPECT_EQ(ctx->result(), 0u);
  EXPECT_EQ(ctx->bar0HamImpl(), nullptr);
  ASSERT_NE(ctx->fwkType(), nullptr);
  EXPECT_EQ(ctx->fwkType()->name(), "TolvaneAgent::SsoSwitchoverPluginContext");
}

TEST(SsoSwitchoverPluginContext, DeviceAddressesAccumulateInOrder) {
  auto ctx = SsoSwitchoverPluginContext::SsoSwitchoverPluginContextIs();
  // The input is unsorted and holds a duplicate on purpose: the list must neither sort by name or
  // address nor merge equal entries.
  ctx->deviceAddressIs(DeviceAddress("b", 0x2000, Inventory::ntdDma));
  ctx->deviceAddressIs(DeviceAddress("a", 0x1000, Inventory::ntdDma));
  ctx->deviceAddressIs(DeviceAddress("a", 0x1000, Inventory::ntdDma));
  EXPECT_EQ(ctx->deviceAddress(), (std::vector<DeviceAddress>{{"b", 0x2000, Inventory::ntdDma},
                                                              {"a", 0x1000, Inventory::ntdDma},
                                                              {"a", 0x1000, Inventory::ntdDma}}));
}

TEST(SsoSwitchoverPluginContext, PluginSeesTheContextThroughTheDefaultLoader) {
  auto ctx = SsoSwitchoverPluginContext::SsoSwitchoverPluginContextIs();
  ctx->ntbTranslationRegLowerOffsetIs(0x11c3c);
  Plugin::Registry::instance().pluginIs("PlxPlugin", "test", [](Plugin::Impl::LoaderImpl& l) {
    // A context of another type gives null here, and the result then keeps its initial 0.
    auto* c = dynamic_cast<SsoSwitchoverPluginContext*>(l.context());
    if (c && c->ntbTranslationRegLowerOffset() == 0x11c3c) c->resultIs(1);
  });
  Plugin::Impl::LoaderImpl& loader = TolvaneAgent::DefaultPluginLoader();
  // Both accessors must give one object, or the context set through one would be missing for users
  // of the other.
  EXPECT_EQ(&loader, &Plugin::Impl::LoaderImpl::defaultLoader());
  loader.contextIs(ctx.ptr());
  loader.loadPlugins(loader.text(), "PlxPlugin", "", "");
  // Loader and registry are shared by the process and this test has no fixture to clean them, so
  // it removes both the context and its plugin by hand.
  loader.contextIs(nullptr);
  Plugin::Registry::instance().pluginDel("PlxPlugin", "test");
  EXPECT_EQ(ctx->result(), SsoSwitchoverPluginContext::dmaAborted);
}

}  // namespace
