// What the standby takeover hands to the DMA-abort plug-ins: the NT bridge device's
// access object (BAR 0), the offsets of the NT link's BAR 2 translation registers, the
// access object of the NT window (BAR 2) and the devices behind that window, each with
// its BAR address. The plug-in leaves its verdict in result: 1 when the DMA through the
// NT window was aborted. The context is the platform's, as the plug-ins are: one type in
// the process, whichever library a plug-in comes from.
//
// TYPICAL USAGE
//   auto ctx = SsoSwitchoverPluginContext::SsoSwitchoverPluginContextIs();
//   ctx->bar0HamImplIs(bridgeHam);
//   ctx->deviceAddressIs(DeviceAddress("dma0", 0xf0000000, Inventory::ntdDma));
//   Plugin::Impl::LoaderImpl& loader = DefaultPluginLoader();
//   loader.contextIs(ctx.ptr());
//   loader.loadPlugins(loader.text(), "PlxPlugin", "", "");
//   bool const aborted = ctx->result() == SsoSwitchoverPluginContext::dmaAborted;
#pragma once

#include <vector>

#include "platform/fru/Ham.h"
#include "platform/hardware/PcieSwitch.h"
#include "platform/plugin/Loader.h"
#include "platform/zel/Ptr.h"
#include "platform/zel/Types.h"

namespace TolvaneAgent {

// One device behind the NT window: its PCI device name, the address of the BAR the window
// maps, and what kind of device it is.
struct DeviceAddress {
  DeviceAddress(Zel::Name n, U64 barAddress, Inventory::NonTransparentDeviceType t)
      : name(std::move(n)), address(barAddress), type(t) {}
  bool operator==(DeviceAddress const&) const = default;

  Zel::Name name;
  U64 address;
  Inventory::NonTransparentDeviceType type;
};

class SsoSwitchoverPluginContext : public Zel::PtrInterface {
 public:
  // The result word of a plug-in that aborted the DMA.
  static constexpr U32 dmaAborted = 1;

  static Zel::Ptr<SsoSwitchoverPluginContext> SsoSwitchoverPluginContextIs();

  Zel::Type const* fwkType() const override;

  Zel::Ptr<Fru::HamImpl> const& bar0HamImpl() const { return bar0HamImpl_; }
  void bar0HamImplIs(Zel::Ptr<Fru::HamImpl> const& h) { bar0HamImpl_ = h; }
  U32 ntbTranslationRegLowerOffset() const { return ntbTranslationRegLowerOffset_; }
  void ntbTranslationRegLowerOffsetIs(U32 v) { ntbTranslationRegLowerOffset_ = v; }
  U32 ntbTranslationRegUpperOffset() const { return ntbTranslationRegUpperOffset_; }
  void ntbTranslationRegUpperOffsetIs(U32 v) { ntbTranslationRegUpperOffset_ = v; }
  Zel::Ptr<Fru::HamImpl> const& bar2HamImpl() const { return bar2HamImpl_; }
  void bar2HamImplIs(Zel::Ptr<Fru::HamImpl> const& h) { bar2HamImpl_ = h; }

  // The devices, in the order they were added; deviceAddressIs appends.
  std::vector<DeviceAddress> const& deviceAddress() const { return deviceAddress_; }
  std::size_t deviceAddressSize() const { return deviceAddress_.size(); }
  void deviceAddressIs(DeviceAddress const& a) { deviceAddress_.push_back(a); }

  // Left by the plug-in; 0 until one runs.
  U32 result() const { return result_; }
  void resultIs(U32 v) { result_ = v; }

 protected:
  SsoSwitchoverPluginContext();
  ~SsoSwitchoverPluginContext() override;

 private:
  Zel::Ptr<Fru::HamImpl> bar0HamImpl_;
  U32 ntbTranslationRegLowerOffset_ = 0;
  U32 ntbTranslationRegUpperOffset_ = 0;
  Zel::Ptr<Fru::HamImpl> bar2HamImpl_;
  std::vector<DeviceAddress> deviceAddress_;
  U32 result_ = 0;
};

// The process-wide plug-in loader the takeover uses.
Plugin::Impl::LoaderImpl& DefaultPluginLoader();

}  // namespace TolvaneAgent
