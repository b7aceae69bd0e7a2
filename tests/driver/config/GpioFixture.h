// Test support for the GPIO tests: a driver of either real chip family on its simulated
// chip, built through the family factory, with lookups of the chip's GPIO registers and
// a scoped switch of the trace levels.
//
//   GpioRig rig(GpioRig::f8600, ModelBuilder("sw").upstreamBridge("up", {{0}}).pin(3, out, 1));
//   ASSERT_TRUE(rig.bringUp());
//   EXPECT_EQ(rig.chip->reg(rig.offsets().plxGpioOutputLow()), 0x8u);
#pragma once

#include <utility>

#include "TolvaneAgent.h"
#include "driver/family/SwitchDriver8600.h"
#include "driver/family/SwitchDriver8700.h"
#include "platform/cell/Cell.h"
#include "platform/zel/Trace.h"
#include "support/DriverHarness.h"
#include "support/ModelBuilder.h"
#include "support/TraceHelpers.h"

namespace TestSupport {

struct GpioRig : DriverHarness<TolvaneAgent::SwitchDriver> {
  enum Family { f8600, f8700 };

  GpioRig(Family f, ModelBuilder& builder)
      : DriverHarness(withFamily(f, builder),
                      f == f8600 ? Sim::PlxChip::family8600 : Sim::PlxChip::family8700),
        family(f) {
    Cell::cellIdIs(1);
    requests = TolvaneAgent::SwitchDriver::freshRequests(*desc->ovik());
    if (f == f8600) {
      ntVirtBar = desc->ovik()->newRequest();
      driver = TolvaneAgent::SwitchDriver8600::SwitchDriver8600Is(
          model.config, model.status, nullptr, nullptr, nullptr, nullptr, model.config, requests,
          ntVirtBar);
    } else {
      driver = TolvaneAgent::SwitchDriver8700::SwitchDriver8700Is(
          model.config, model.status, nullptr, nullptr, nullptr, nullptr, model.config, requests);
    }
  }
  GpioRig(Family f, ModelBuilder&& builder) : GpioRig(f, builder) {}

  // The driver after its family set-up, still in state unknown.
  TolvaneAgent::SwitchDriver& init() {
    driver->doFamilySepcificDriverInit(desc->ovik());
    return *driver;
  }
  // Family set-up, then initializing, as the switch directory does.
  TolvaneAgent::SwitchDriver& start() {
    init();
    driver->egressCreditTimeoutRequiredIs(false);
    driver->stateIs(TolvaneAgent::SwitchDriver::initializing);
    return *driver;
  }
  // Family set-up, initializing, then the in-reset sequence until the driver runs and
  // every request it started on the way has completed.
  bool bringUp() {
    start();
    if (!runUntilRunning()) return false;
    settle();
    return true;
  }
  // Lets the SMBus work under way finish without reaching the next one-second tick.
  void settle() { env.fastForwardBy(0.2); }

  TolvaneAgent::RegisterOffset const& offsets() const { return driver->regOffset(); }
  U32 chipReg(U32 offset) const { return chip->reg(offset); }

  Family family;
  Zel::Ptr<Hardware::OvikRequest> ntVirtBar;

 private:
  static SwitchModel withFamily(Family f, ModelBuilder& builder) {
    builder.family(f == f8600 ? Hardware::PcieSwitch::plx8600 : Hardware::PcieSwitch::plx8700);
    return builder.build();
  }
};

}  // namespace TestSupport
