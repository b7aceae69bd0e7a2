#include "runner/Expect.h"

namespace Runner {

namespace {

std::string yesNo(bool b) { return b ? "true" : "false"; }

}  // namespace

std::vector<std::string> unmetOf(Sim::Expectation const& x, Sim::Chassis const& chassis,
                                 StateTracker const& tracker, LogCounts const& logs) {
  std::vector<std::string> out;
  auto const miss = [&](std::string const& what, std::string const& got, std::string const& want) {
    out.push_back(what + " is " + got + ", expected " + want);
  };
  if (!x.switchName.empty()) {
    std::string const sw = x.switchName.string();
    Sim::Chassis::Switch const* s = chassis.switchOf(x.switchName);
    if (!s) return {sw + " is not in the chassis"};
    Hardware::PcieSwitch::PcieSwitchStatus const& status = *s->status;
    if (x.state && tracker.state(sw) != *x.state) miss(sw + " state", tracker.state(sw), *x.state);
    if (x.inService && status.inService() != *x.inService) {
      miss(sw + " inService", yesNo(status.inService()), yesNo(*x.inService));
    }
    if (x.ntConfigured && status.ntModeConfigured() != *x.ntConfigured) {
      miss(sw + " ntConfigured", yesNo(status.ntModeConfigured()), yesNo(*x.ntConfigured));
    }
    if (x.registerAccessErrors &&
        !x.registerAccessErrors->has(status.registerAccessErrorCounter())) {
      miss(sw + " registerAccessErrors", std::to_string(status.registerAccessErrorCounter()),
           x.registerAccessErrors->text());
    }
    if (x.writes && !x.writes->has(s->chip->writes())) {
      miss(sw + " writes", std::to_string(s->chip->writes()), x.writes->text());
    }
    for (auto const& [pin, value] : x.gpio) {
      Zel::Ptr<Hardware::Gpio::PinStatus> p;
      for (Sim::ScenarioPin const& sp : s->spec->pins) {
        if (sp.name == pin) p = status.pin(sp.id);
      }
      U32 const got = p ? p->value() : Hardware::Gpio::valueNotSet;
      if (got != value) {
        miss(sw + " gpio " + pin,
             got == Hardware::Gpio::valueNotSet ? "unset" : std::to_string(got),
             std::to_string(value));
      }
    }
    for (auto const& [name, b] : x.bridges) {
      std::string const what = sw + " bridge " + name.string();
      auto const bs = status.bridge(name);
      if (!bs) {
        out.push_back(what + " has no status");
        continue;
      }
      if (b.disabled && bs->disableDownstreamPort() != *b.disabled) {
        miss(what + " disabled", yesNo(bs->disableDownstreamPort()), yesNo(*b.disabled));
      }
      if (b.resetBridge && bs->resetBridge() != *b.resetBridge) {
        miss(what + " resetBridge", std::to_string(bs->resetBridge()),
             std::to_string(*b.resetBridge));
      }
    }
    for (auto const& [port, up] : x.links) {
      if (s->chip->linkUp(port) != up) {
        miss(sw + " link of port " + std::to_string(port), s->chip->linkUp(port) ? "up" : "down",
             up ? "up" : "down");
      }
    }
    for (Sim::Expectation::Register const& r : x.registers) {
      U32 const got = s->chip->reg(r.offset) & r.mask;
      if (got != (r.value & r.mask)) {
        miss(Zel::format("%s register 0x%x & 0x%x", sw.c_str(), r.offset, r.mask),
             Zel::format("0x%x", got), Zel::format("0x%x", r.value & r.mask));
      }
    }
  }
  for (auto const& [name, range] : x.logs) {
    auto it = logs.find(name);
    U64 const n = it == logs.end() ? 0 : it->second;
    if (!range.has(n)) miss("log " + name + " count", std::to_string(n), range.text());
  }
  return out;
}

}  // namespace Runner
