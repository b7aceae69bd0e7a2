#include "sim/NtDma.h"

#include "platform/plugin/Loader.h"
#include "platform/plugin/SsoSwitchoverPluginContext.h"

namespace Sim {

void NtDmaEngines::engineIs(Zel::Name const& device, U64 barAddress) {
  engines_[device] = Engine{barAddress, true};
}

NtDmaEngines::Engine const* NtDmaEngines::engine(Zel::Name const& device) const {
  auto it = engines_.find(device);
  return it == engines_.end() ? nullptr : &it->second;
}

bool NtDmaEngines::stop(Zel::Name const& device, U64 barAddress) {
  auto it = engines_.find(device);
  if (it == engines_.end() || it->second.barAddress != barAddress) return false;
  it->second.running = false;
  return true;
}

DmaAbortPlugin::DmaAbortPlugin(NtDmaEngines& engines) : engines_(engines) {
  Plugin::Registry::instance().pluginIs(kind, name, [this](Plugin::Impl::LoaderImpl& loader) {
    ++runs_;
    auto* ctx = dynamic_cast<TolvaneAgent::SsoSwitchoverPluginContext*>(loader.context());
    if (!ctx) return;
    // The abort goes through the NT bridge and the window: without either nothing stops.
    Zel::Ptr<Fru::HamImpl> const bar0 = ctx->bar0HamImpl();
    if (!bar0 || !ctx->bar2HamImpl()) return;
    // Reads the window's translation as a real plug-in does before it redirects it; on a
    // removed chip this is where the bus error strikes.
    U32 lower = 0;
    U32 upper = 0;
    bar0->read32(ctx->ntbTranslationRegLowerOffset(), &lower);
    bar0->read32(ctx->ntbTranslationRegUpperOffset(), &upper);
    bool stopped = !ctx->deviceAddress().empty();
    for (TolvaneAgent::DeviceAddress const& d : ctx->deviceAddress()) {
      stopped = engines_.stop(d.name, d.address) && stopped;
    }
    ctx->resultIs(stopped ? TolvaneAgent::SsoSwitchoverPluginContext::dmaAborted : 0);
  });
}

DmaAbortPlugin::~DmaAbortPlugin() { Plugin::Registry::instance().pluginDel(kind, name); }

}  // namespace Sim
