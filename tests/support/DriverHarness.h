// A switch driver on a simulated chip, for tests: the model, an SMBus segment with one
// chip, the upstream bridge's direct-access object, fresh requests and the driver, on the
// virtual clock. Also records the in-reset steps the sequencer walks, from its trace lines.
//
//   DriverHarness<TestSwitchDriver> h(ModelBuilder("sw").upstreamBridge("up", {{0}}).build());
//   h.start();                       // family init, then initializing
//   h.env.fastForwardBy(10);
//   EXPECT_EQ(h.driver->state(), SwitchDriver::running);
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "TolvaneAgent.h"
#include "driver/SwitchDriver.h"
#include "platform/fru/Ham.h"
#include "platform/zel/Trace.h"
#include "sim/PlxChip.h"
#include "sim/SmbusSegment.h"
#include "support/ModelBuilder.h"
#include "support/TaskEnvironment.h"
#include "support/TraceHelpers.h"

namespace TestSupport {

// Records the sequencer's steps ("... Init: <switch> state: <step>") while it lives.
class StepRecorder {
 public:
  StepRecorder() : saved_(TolvaneAgent::_defaultTraceHandle().facility().levels()) {
    TolvaneAgent::_defaultTraceHandle().facility().enabledIs(1, true);
  }
  ~StepRecorder() { TolvaneAgent::_defaultTraceHandle().facility().levelsIs(saved_); }

  // The steps whose completion the sequencer handled, in order.
  std::vector<std::string> steps() const { return stepsOf(capture_); }
  void clear() { capture_.clear(); }

 private:
  U32 saved_;
  Zel::TraceCapture capture_;
};

template <typename Driver>
struct DriverHarness {
  Zel::TaskEnvironment env;  // first: the activity is reset before anything uses it

  explicit DriverHarness(SwitchModel m, Sim::PlxChip::Family family = Sim::PlxChip::family8600,
                         U32 chipUpstreamPort = 0)
      : model(std::move(m)),
        segment(Sim::SmbusSegment::smbusSegmentIs("smbus0")),
        chip(Sim::PlxChip::plxChipIs(model.config->name(), family, chipUpstreamPort)),
        desc(segment->ovikDescIs(chip)) {
    model.config->ovikDescIs(desc);
    if (auto up = model.bridge(model.config->upstreamBridge())) {
      ham = chip->pciHamImplIs(Zel::format("%s.up", model.config->name().c_str()).str(),
                               Hardware::PciDeviceAddr(0, 2, 0, 0));
      up->hamIs(Fru::Ham::hamIs(up->name(), ham));
      // The device is there while the chip's upstream link is, as a hot-plug controller
      // reports it.
      chip->hostLinkHandlerIs([h = ham](bool up) { h->hardwarePresentIs(up); });
    }
    for (auto const& [n, b] : model.config->bridgeIter()) {
      for (auto const& [p, port] : b->upstreamPortIter()) {
        if (p < chip->portCount()) chip->cardPresentIs(p, true);
      }
    }
  }
  ~DriverHarness() {
    driver = nullptr;
    chip->hostLinkHandlerIs(nullptr);  // it holds the device, whose backend holds the chip
  }

  // Builds the driver on fresh requests; a family that takes the NT virtual BAR request
  // gets one more.
  Driver& make() {
    requests = TolvaneAgent::SwitchDriver::freshRequests(*desc->ovik());
    using RequestPtr = TolvaneAgent::SwitchDriver::RequestPtr;
    if constexpr (requires(RequestPtr r) {
                    new Driver(model.config, model.status, nullptr, nullptr, nullptr, nullptr,
                               model.config, requests, r);
                  }) {
      ntVirtBar = desc->ovik()->newRequest();
      driver = Zel::makePtr<Driver>(model.config, model.status, nullptr, nullptr, nullptr, nullptr,
                                    model.config, requests, ntVirtBar);
    } else {
      driver = Zel::makePtr<Driver>(model.config, model.status, nullptr, nullptr, nullptr, nullptr,
                                    model.config, requests);
    }
    driver->hasNotificationActiveIs(true);
    return *driver;
  }
  // The family set-up, still in state unknown.
  Driver& init() {
    if (!driver) make();
    driver->doFamilySepcificDriverInit(desc->ovik());
    return *driver;
  }
  // Family set-up, then initializing, as the switch directory does.
  Driver& start(bool egressCreditTimeoutRequired = false) {
    init();
    driver->egressCreditTimeoutRequiredIs(egressCreditTimeoutRequired);
    driver->stateIs(TolvaneAgent::SwitchDriver::initializing);
    return *driver;
  }
  // The SMBus writes of the segment's log, in order, each named by the first label whose
  // register (port window included) it wrote, with the value written; other writes are left
  // out.
  std::vector<std::string> labelledWrites(std::vector<std::pair<U32, std::string>> const& labels) const {
    std::vector<std::string> out;
    for (auto const& t : segment->log()) {
      if (!t.write) continue;
      U32 const offset = chip->smbusDecode(t.word).offset;
      for (auto const& [reg, label] : labels) {
        if (reg != offset) continue;
        out.push_back(Zel::format("%s=0x%x", label.c_str(), t.value).str());
        break;
      }
    }
    return out;
  }
  // Runs the virtual clock until the driver runs or the time is up; tells whether it runs.
  bool runUntilRunning(double limit = 60) {
    double const end = env.now() + limit;
    while (driver->state() != TolvaneAgent::SwitchDriver::running && env.now() < end) {
      if (!env.advanceToNextExpiry()) break;
    }
    return driver->state() == TolvaneAgent::SwitchDriver::running;
  }

  SwitchModel model;
  Zel::Ptr<Sim::SmbusSegment> segment;
  Zel::Ptr<Sim::PlxChip> chip;
  Zel::Ptr<Hardware::OvikDesc> desc;
  Zel::Ptr<Fru::PciHamImpl> ham;
  TolvaneAgent::SwitchDriver::Requests requests;
  Zel::Ptr<Hardware::OvikRequest> ntVirtBar;  // the 8600 family's NT virtual BAR request
  Zel::Ptr<Driver> driver;
};

}  // namespace TestSupport
