/*
 * Turns scripted events, each a time, an action name and text parameters, into calls on a
 * simulated chassis. The action table pairs every action name with its parameter specs and a
 * function; the same specs drive the up-front check of an event and the order in which its text
 * form lists parameters. checkEvent compares an event with the scenario and throws ScenarioError,
 * while the functions in the table look up live objects when the event falls due and throw
 * EventError if one is missing. Timeline does not call checkEvent itself: it queues events
 * relative to one start time, runs each through the table and hands failures to a fault callback
 * so that later events still run. Parameters stay text until a function reads them, so the check
 * and the run parse them with the same helpers.
 */
#include "sim/Timeline.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "platform/drelem/DrelEmInfo.h"
#include "sim/Chassis.h"

namespace Sim {

namespace {

using Hardware::PcieSwitch::BridgeConfig;
using Hardware::PcieSwitch::PcieSwitchConfig;
using Redundancy::RedundancyModeEnum;
using Redundancy::RedundancyProtocolEnum;

// Parses the whole text as an unsigned 32-bit value and leaves *out untouched on failure. Base 0
// lets the prefix choose the radix: "31" and "0x1f" both give 31, and "010" is octal and gives 8.
bool parseU32(Zel::String8 const& s, U32* out) {
  // strtoull itself skips leading blanks and accepts a sign, negating modulo 2^64, so
  // "-18446744073709551615" would come back as 1. Ruling these out by the first character keeps
  // such text from passing as a small number. The cast matters because isspace is undefined for
  // negative char values.
  if (s.empty() || s[0] == '-' || s[0] == '+' || std::isspace(static_cast<unsigned char>(s[0]))) {
    return false;
  }
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so a value left by an
  // earlier call would make good input fail below.
  errno = 0;
  unsigned long long const n = std::strtoull(s.c_str(), &end, 0);
  // Trailing text such as "12x" leaves end before the terminator. The explicit limit is needed
  // because n has at least 64 bits: 4294967296 is refused here instead of being cut to 0 by the
  // cast.
  if (!end || *end != 0 || errno != 0 || n > 0xffffffffu) return false;
  *out = static_cast<U32>(n);
  return true;
}

// Parses the whole text as a finite number. Unlike parseU32 it accepts a sign, so callers that
// need a range must test it themselves, as the share check does.
bool parseReal(Zel::String8 const& s, double* out) {
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return false;
  char* end = nullptr;
  double const v = std::strtod(s.c_str(), &end);
  // strtod accepts "inf" and "nan" and returns infinity for overflow such as "1e999"; the isfinite
  // test turns all of these into failures.
  if (!end || *end != 0 || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// The parts of the chassis an event names; EventError when one is gone by now.
Chassis::Switch const& switchOf(Event const& e, Chassis& c) {
  // The result refers to the object the chassis lookup returned, not to a copy, so actions look it
  // up for each event and do not keep it.
  Chassis::Switch const* sw = c.switchOf(Zel::Name(e.param("switch")));
  if (!sw) throw EventError("no switch \"" + e.param("switch") + "\"");
  return *sw;
}
// Resolves the switch first, so a missing switch is reported before a missing bridge. The search
// is in the switch's current configuration, not in the scenario, so a bridge that passed
// checkEvent can still be absent here.
Zel::Ptr<BridgeConfig> bridgeOf(Event const& e, Chassis& c) {
  Chassis::Switch const& sw = switchOf(e, c);
  Zel::Ptr<BridgeConfig> b = sw.config->bridge(Zel::Name(e.param("bridge")));
  if (!b) throw EventError("the switch has no bridge \"" + e.param("bridge") + "\" now");
  return b;
}
// Translates the pin text to an id through the chassis, then requires a PinConfig for that id.
// Actions that only need the id, such as gpioInput, call pinIdOf directly and so work for a pin
// without a configuration.
Zel::Ptr<Hardware::Gpio::PinConfig> pinOf(Event const& e, Chassis& c) {
  Chassis::Switch const& sw = switchOf(e, c);
  Hardware::Gpio::PinId const id = c.pinIdOf(sw, e.param("pin"));
  Zel::Ptr<Hardware::Gpio::PinConfig> pin = sw.config->pin(id);
  if (!pin) throw EventError("the switch has no pin \"" + e.param("pin") + "\" configured now");
  return pin;
}

// The name given here is the key the action later passes to param, number or flag. The two must
// match, or the event passes checkEvent and then fails when it is applied.
ParamSpec req(char const* name, ParamKind kind) { return {name, kind, true}; }
ParamSpec opt(char const* name, ParamKind kind, std::vector<Zel::String8> choices = {}) {
  return {name, kind, false, std::move(choices)};
}

// One action per switch flag of the configuration.
Action switchFlag(void (PcieSwitchConfig::*set)(bool const&)) {
  // The setter pointer is captured by value because the Action is stored in the table and outlives
  // this call. The false after the specs is takesArgs, which makes checkEvent refuse positional
  // arguments.
  return {
      {req("switch", ParamKind::switchName), req("value", ParamKind::flag)},
      false,
      [set](Event const& e, Chassis& c) { (switchOf(e, c).config.ptr()->*set)(e.flag("value")); }};
}
// One action per flag of a bridge, and of a pin.
Action bridgeFlag(void (BridgeConfig::*set)(bool const&)) {
  // The bridge is looked up each time the event is applied, so after a replacement under the same
  // name the setter reaches the new object.
  return {{req("switch", ParamKind::switchName), req("bridge", ParamKind::bridge),
           req("value", ParamKind::flag)},
          false,
          [set](Event const& e, Chassis& c) { (bridgeOf(e, c).ptr()->*set)(e.flag("value")); }};
}
// Works like bridgeFlag, but through pinOf, so the pin must be configured at the moment the event
// is applied.
Action pinFlag(void (Hardware::Gpio::PinConfig::*set)(bool const&)) {
  return {{req("switch", ParamKind::switchName), req("pin", ParamKind::pin),
           req("value", ParamKind::flag)},
          false,
          [set](Event const& e, Chassis& c) { (pinOf(e, c).ptr()->*set)(e.flag("value")); }};
}
// One action per SerDes value of a bridge port.
Action portValue(void (Hardware::PcieSwitch::BridgePort::*set)(U8 const&)) {
  // ParamKind::byte is what keeps the narrowing to U8 below exact: without that check a value of
  // 300 would reach the setter as 44.
  return {{req("switch", ParamKind::switchName), req("bridge", ParamKind::bridge),
           req("port", ParamKind::port), req("value", ParamKind::byte)},
          false,
          [set](Event const& e, Chassis& c) {
            // A port known to the scenario may have been deleted by an earlier event, so the
            // lookup result is tested before the setter is called through it.
            auto const port = bridgeOf(e, c)->upstreamPort(static_cast<U8>(e.number("port")));
            if (!port) throw EventError("the bridge has no port " + e.param("port") + " now");
            (port.ptr()->*set)(static_cast<U8>(e.number("value")));
          }};
}
// Wraps a function that acts on the chip model of one port, leaving the configuration entities
// alone. The function receives just the chip and the port number, so an action that needs the
// chassis or further parameters has to spell out its own Action.
Action chipPort(std::function<void(PlxChip&, U32)> f) {
  return {{req("switch", ParamKind::switchName), req("port", ParamKind::port)},
          false,
          [f = std::move(f)](Event const& e, Chassis& c) {
            f(*switchOf(e, c).chip, e.number("port"));
          }};
}
// The variant of chipPort for actions on the chip as a whole.
Action chipOnly(std::function<void(PlxChip&)> f) {
  return {{req("switch", ParamKind::switchName)},
          false,
          [f = std::move(f)](Event const& e, Chassis& c) { f(*switchOf(e, c).chip); }};
}

// Fills the table by assignment, so a name already present is replaced. The keys and parameter
// names are the vocabulary of scenario events: renaming one here makes checkEvent refuse the
// events that use the old name.
void addChassisActions(std::map<Zel::String8, Action>& t) {
  // ---- SMBus ----------------------------------------------------------------------------
  t["smbusFailureShare"] = {{req("segment", ParamKind::segment), req("share", ParamKind::share),
                             opt("seed", ParamKind::u32)},
                            false,
                            [](Event const& e, Chassis& c) {
                              // Without a seed the call passes 1, so runs of one scenario start
                              // from the same seed unless the event asks for another.
                              c.segment(Zel::Name(e.param("segment")))
                                  ->randomFailureShareIs(e.real("share"),
                                                         e.has("seed") ? e.number("seed") : 1);
                            }};
  t["chipStopsAnswering"] = chipOnly([](PlxChip& chip) { chip.absentIs(true); });
  // Written out in full because it calls the chassis, which chipOnly does not pass to its
  // function.
  t["chipAnswers"] = {{req("switch", ParamKind::switchName)},
                      false,
                      [](Event const& e, Chassis& c) { c.chipAnswers(switchOf(e, c)); }};
  t["chipRemoved"] = chipOnly([](PlxChip& chip) { chip.hardwareRemovedIs(true); });

  // ---- Chip and link state --------------------------------------------------------------
  t["cardInserted"] = chipPort([](PlxChip& chip, U32 p) { chip.cardPresentIs(p, true); });
  // Sets the same per-port state as cardInserted, with the opposite value.
  t["cardRemoved"] = chipPort([](PlxChip& chip, U32 p) { chip.cardPresentIs(p, false); });
  // linkNeverTrains, linkStuckUntilReenabled and linkTrains all write the one training fault of a
  // port, so the latest of them to be applied replaces the earlier ones; linkTrains writes none.
  t["linkNeverTrains"] = chipPort(
      [](PlxChip& chip, U32 p) { chip.trainingFaultIs(p, PlxChip::TrainingFault::never); });
  t["linkStuckUntilReenabled"] = chipPort([](PlxChip& chip, U32 p) {
    chip.trainingFaultIs(p, PlxChip::TrainingFault::untilReenabled);
  });
  t["linkTrains"] =
      chipPort([](PlxChip& chip, U32 p) { chip.trainingFaultIs(p, PlxChip::TrainingFault::none); });
  t["egressCreditTimeout"] = chipPort([](PlxChip& chip, U32 p) { chip.egressCreditTimeoutIs(p); });
  t["cardSpeed"] = {{req("switch", ParamKind::switchName), req("port", ParamKind::port),
                     req("speed", ParamKind::u32)},
                    false,
                    [](Event const& e, Chassis& c) {
                      // The parameter is declared as plain u32, so checkEvent lets 16 through. The
                      // range is enforced here instead, which means the fault surfaces when the
                      // event is applied and goes to the fault callback.
                      if (e.number("speed") > 0xf) throw EventError("a speed code is 0..15");
                      switchOf(e, c).chip->cardSpeedIs(e.number("port"), e.number("speed"));
                    }};
  t["ntWritesIgnored"] = {{req("switch", ParamKind::switchName), req("attempts", ParamKind::u32)},
                          false,
                          [](Event const& e, Chassis& c) {
                            switchOf(e, c).chip->ntWritesIgnoredIs(e.number("attempts"));
                          }};
  t["badDllps"] = {{req("switch", ParamKind::switchName), req("port", ParamKind::port),
                    req("count", ParamKind::u32)},
                   false,
                   [](Event const& e, Chassis& c) {
                     switchOf(e, c).chip->badDllpCountIs(e.number("port"), e.number("count"));
                   }};
  t["requestFails"] = {{req("switch", ParamKind::switchName), req("request", ParamKind::positive),
                        req("run", ParamKind::positive)},
                       false,
                       [](Event const& e, Chassis& c) {
                         // The failure is armed on the switch's SMBus segment, not on its chip.
                         // The switch is still needed, both to find that segment and to turn the
                         // request number into the name the segment is given.
                         Chassis::Switch const& sw = switchOf(e, c);
                         sw.segment->runFailureIs(Chassis::requestNameOf(sw, e.number("request")),
                                                  e.number("run"));
                       }};
  // The bridge's PCI device as the supervisors enumerate it, whatever the chip does.
  t["pciDevicePresent"] = {{req("switch", ParamKind::switchName), req("bridge", ParamKind::bridge),
                            req("value", ParamKind::flag), opt("cell", ParamKind::cell)},
                           false,
                           [](Event const& e, Chassis& c) {
                             // Stays empty when the event names no cell, so the chassis can tell
                             // "no cell given" from a particular one. The cast is exact because
                             // checkEvent accepts only values found in the scenario's list of U16
                             // cells.
                             std::optional<U16> cell;
                             if (e.has("cell")) cell = static_cast<U16>(e.number("cell"));
                             c.pciDevicePresentIs(switchOf(e, c), *bridgeOf(e, c), e.flag("value"),
                                                  cell);
                           }};
  // Writes a chip register by raw offset. checkEvent only makes sure that offset and value are
  // 32-bit numbers, with no test that the offset belongs to a register.
  t["register"] = {{req("switch", ParamKind::switchName), req("offset", ParamKind::u32),
                    req("value", ParamKind::u32)},
                   false,
                   [](Event const& e, Chassis& c) {
                     switchOf(e, c).chip->regIs(e.number("offset"), e.number("value"));
                   }};
  t["gpioInput"] = {{req("switch", ParamKind::switchName), req("pin", ParamKind::pin),
                     req("value", ParamKind::flag)},
                    false,
                    [](Event const& e, Chassis& c) {
                      // Drives the input on the chip model and needs just the pin id, whereas
                      // gpioOutput and gpioDirection change the pin's configuration object and
                      // fail when there is none.
                      Chassis::Switch const& sw = switchOf(e, c);
                      sw.chip->gpioPinInputIs(c.pinIdOf(sw, e.param("pin")), e.flag("value"));
                    }};

  // ---- Configuration through the database entities --------------------------------------
  t["inReset"] = switchFlag(&PcieSwitchConfig::inResetIs);
  t["diagsMode"] = switchFlag(&PcieSwitchConfig::diagsModeIs);
  t["configReady"] = switchFlag(&PcieSwitchConfig::configReadyIs);
  t["disableDownstreamPort"] = bridgeFlag(&BridgeConfig::disableDownstreamPortIs);
  t["resetDownstreamPort"] = {
      {req("switch", ParamKind::switchName), req("bridge", ParamKind::bridge)},
      false,
      [](Event const& e, Chassis& c) {
        Zel::Ptr<BridgeConfig> const b = bridgeOf(e, c);
        // resetBridge is a count, not a flag. Raising it by one, say from 2 to 3, makes each event
        // a change of value, which setting the same value twice would not be.
        b->resetBridgeIs(b->resetBridge() + 1);
      }};
  t["bridgeAdded"] = {
      {req("switch", ParamKind::switchName), req("bridge", ParamKind::newBridge),
       req("port", ParamKind::newPort), opt("pciAddress", ParamKind::pciAddress),
       opt("linkWidth", ParamKind::u32), opt("hotplugCapable", ParamKind::flag)},
      false,
      [](Event const& e, Chassis& c) {
        Chassis::Switch const& sw = switchOf(e, c);
        // checkEvent compares the new name only with the bridges the scenario lists for the
        // switch. A name taken since then by another bridgeAdded event is caught here, before
        // anything is built.
        if (sw.config->bridge(Zel::Name(e.param("bridge")))) {
          throw EventError("the switch has a bridge \"" + e.param("bridge") + "\" already");
        }
        // The bridge is described with the scenario's own structures and handed to the chassis in
        // one call. Optional parameters left out keep the defaults of those structures.
        ScenarioBridge b;
        b.name = Zel::Name(e.param("bridge"));
        ScenarioPort p;
        p.port = static_cast<U8>(e.number("port"));
        if (e.has("linkWidth")) p.linkWidth = static_cast<U8>(e.number("linkWidth"));
        b.ports.push_back(p);
        if (e.has("pciAddress")) b.pciAddress = pciAddressOf(e.param("pciAddress"));
        if (e.has("hotplugCapable")) b.hotplugCapable = e.flag("hotplugCapable");
        c.bridgeAdd(sw, b);
      }};
  t["bridgeRemoved"] = {
      {req("switch", ParamKind::switchName), req("bridge", ParamKind::bridge)},
      false,
      [](Event const& e, Chassis& c) {
        Chassis::Switch const& sw = switchOf(e, c);
        // The deletion reports whether there was such a bridge, so no separate lookup is needed
        // and a second removal of one bridge becomes a fault.
        if (!sw.config->bridgeDel(Zel::Name(e.param("bridge")))) {
          throw EventError("the switch has no bridge \"" + e.param("bridge") + "\" now");
        }
      }};
  t["portAdded"] = {{req("switch", ParamKind::switchName), req("bridge", ParamKind::bridge),
                     req("port", ParamKind::newPort), opt("linkWidth", ParamKind::u32)},
                    false,
                    [](Event const& e, Chassis& c) {
                      // Looks the bridge up before the port is described, so a missing bridge is
                      // reported with nothing changed.
                      Zel::Ptr<BridgeConfig> const b = bridgeOf(e, c);
                      ScenarioPort p;
                      p.port = static_cast<U8>(e.number("port"));
                      if (e.has("linkWidth")) p.linkWidth = static_cast<U8>(e.number("linkWidth"));
                      c.portAdd(switchOf(e, c), *b, p);
                    }};
  t["portRemoved"] = {{req("switch", ParamKind::switchName), req("bridge", ParamKind::bridge),
                       req("port", ParamKind::port)},
                      false,
                      [](Event const& e, Chassis& c) {
                        // Takes the answer of the deletion as the existence test, as bridgeRemoved
                        // does.
                        if (!bridgeOf(e, c)->upstreamPortDel(static_cast<U8>(e.number("port")))) {
                          throw EventError("the bridge has no port " + e.param("port") + " now");
                        }
                      }};
  t["switchRemoved"] = {{req("switch", ParamKind::switchName)},
                        false,
                        [](Event const& e, Chassis& c) { c.switchEntryIs(switchOf(e, c), false); }};
  // Still resolves the switch through switchOf, so this works after switchRemoved only as long as
  // the chassis goes on finding a switch whose entry is gone.
  t["switchAdded"] = {{req("switch", ParamKind::switchName)},
                      false,
                      [](Event const& e, Chassis& c) { c.switchEntryIs(switchOf(e, c), true); }};
  // The value is a 32-bit number here, unlike gpioInput, which takes true or false.
  t["gpioOutput"] = {{req("switch", ParamKind::switchName), req("pin", ParamKind::pin),
                      req("value", ParamKind::u32)},
                     false,
                     [](Event const& e, Chassis& c) { pinOf(e, c)->valueIs(e.number("value")); }};
  t["gpioDirection"] = {{req("switch", ParamKind::switchName), req("pin", ParamKind::pin),
                         req("direction", ParamKind::direction)},
                        false,
                        [](Event const& e, Chassis& c) {
                          // The text is converted by name; checkEvent has matched it against
                          // DirectionNames, the list this type publishes.
                          pinOf(e, c)->directionIs(
                              Hardware::Gpio::PinConfig::DirectionInstance(e.param("direction")));
                        }};
  t["bridgeEnabled"] = bridgeFlag(&BridgeConfig::enabledIs);
  // Takes the pin by number alone (pinNumber), since a pin that is about to be added has no name
  // to be found by yet.
  t["gpioPinAdded"] = {
      {req("switch", ParamKind::switchName), req("pin", ParamKind::pinNumber),
       opt("name", ParamKind::text), opt("direction", ParamKind::direction),
       opt("value", ParamKind::u32), opt("activeLow", ParamKind::flag),
       opt("setToInputIfInactive", ParamKind::flag), opt("setToInputIfActive", ParamKind::flag)},
      false,
      [](Event const& e, Chassis& c) {
        ScenarioPin p;
        p.id = static_cast<Hardware::Gpio::PinId>(e.number("pin"));
        // A pin added without a name gets one from its number, 5 giving "pin5". pinAddedBefore
        // looks only at names given in events, so later events should refer to such a pin by
        // number to pass checkEvent.
        p.name = e.has("name") ? e.param("name") : Zel::format("pin%u", unsigned{p.id});
        if (e.has("direction")) {
          p.direction = Hardware::Gpio::PinConfig::DirectionInstance(e.param("direction"));
        }
        if (e.has("value")) p.value = e.number("value");
        if (e.has("activeLow")) p.activeLow = e.flag("activeLow");
        if (e.has("setToInputIfInactive")) p.setToInputIfInactive = e.flag("setToInputIfInactive");
        if (e.has("setToInputIfActive")) p.setToInputIfActive = e.flag("setToInputIfActive");
        c.pinAdd(switchOf(e, c), p);
      }};
  // Goes through pinOf and not just the id, so removing a pin that is not configured is a fault
  // and not a silent no-op.
  t["gpioPinRemoved"] = {
      {req("switch", ParamKind::switchName), req("pin", ParamKind::pin)},
      false,
      [](Event const& e, Chassis& c) { c.pinRemove(switchOf(e, c), pinOf(e, c)->pinId()); }};
  t["gpioSetToInputIfInactive"] = pinFlag(&Hardware::Gpio::PinConfig::setToInputIfInactiveIs);
  t["gpioSetToInputIfActive"] = pinFlag(&Hardware::Gpio::PinConfig::setToInputIfActiveIs);
  // A new object under the old name, with the old one's settings, in the old one's place.
  t["bridgeReplaced"] = {
      {req("switch", ParamKind::switchName), req("bridge", ParamKind::bridge)},
      false,
      [](Event const& e, Chassis& c) { c.bridgeReplace(switchOf(e, c), *bridgeOf(e, c)); }};
  t["portReplaced"] = {{req("switch", ParamKind::switchName), req("bridge", ParamKind::bridge),
                        req("port", ParamKind::port)},
                       false,
                       [](Event const& e, Chassis& c) {
                         // The bridge is held in a Ptr for the whole action because both it and
                         // the port found in it are passed to portReplace.
                         Zel::Ptr<BridgeConfig> const b = bridgeOf(e, c);
                         auto const port = b->upstreamPort(static_cast<U8>(e.number("port")));
                         if (!port)
                           throw EventError("the bridge has no port " + e.param("port") + " now");
                         c.portReplace(*b, *port);
                       }};
  t["pinReplaced"] = {
      {req("switch", ParamKind::switchName), req("pin", ParamKind::pin)},
      false,
      [](Event const& e, Chassis& c) { c.pinReplace(switchOf(e, c), *pinOf(e, c)); }};
  t["switchReplaced"] = {{req("switch", ParamKind::switchName)},
                         false,
                         [](Event const& e, Chassis& c) { c.switchReplace(switchOf(e, c)); }};
  t["serDesDriveLevel"] = portValue(&Hardware::PcieSwitch::BridgePort::serDesDriveLevelIs);
  t["txDeEmphasis"] = portValue(&Hardware::PcieSwitch::BridgePort::txDeEmphasisIs);
  t["rxEqualization"] = portValue(&Hardware::PcieSwitch::BridgePort::rxEqualizationIs);

  // ---- Redundancy -----------------------------------------------------------------------
  t["redundancyMode"] = {
      {req("mode", ParamKind::mode)}, false, [](Event const& e, Chassis& c) {
        // The name is one checkEvent has matched against RedundancyModeNames, so the conversion
        // starts from known text.
        c.redundancyStatus()->modeIs(RedundancyModeEnum::RedundancyModeInstance(e.param("mode")));
      }};
  t["redundancyProtocol"] = {
      {req("protocol", ParamKind::protocol)}, false, [](Event const& e, Chassis& c) {
        c.redundancyStatus()->protocolIs(
            RedundancyProtocolEnum::RedundancyProtocolInstance(e.param("protocol")));
      }};
  // What the system controller's kernel reports to this supervisor ("switchover", say).
  // To the infos of one agent when it is named, else to every info of this supervisor.
  t["kernelEvent"] = {
      {req("event", ParamKind::text), opt("mode", ParamKind::text),
       opt("agent", ParamKind::choice, {"cell", "system"})},
      false,
      [](Event const& e, Chassis& c) {
        // Three cases fill this list: no agent named takes every info of the scenario's cell, a
        // named agent asks the chassis callback, and a named agent with no callback installed
        // leaves it empty and ends in the error below.
        std::vector<DrelEm::DrelEmInfo*> infos;
        if (!e.has("agent")) {
          infos = DrelEm::DrelEmInfo::infosOf(c.scenario().cell);
        } else if (c.agentInfos()) {
          // The callback takes true for "system" and false for "cell". The choice list admits only
          // those two words, so one comparison is enough.
          infos = c.agentInfos()(e.param("agent") == "system");
        }
        // Without this test the loop would run zero times and the event would look as if it had
        // been delivered.
        if (infos.empty()) {
          throw EventError(e.has("agent")
                               ? "the " + e.param("agent") + " agent listens for no kernel events"
                               : "no agent listens for kernel events");
        }
        for (DrelEm::DrelEmInfo* info : infos) {
          // The mode goes in before the event, so that anything reacting to the event already sees
          // the new local mode. Reversing the two calls would let it act on the old one.
          if (e.has("mode")) info->localRedundancyModeIs(e.param("mode"));
          info->kernelEventIs(e.param("event"));
        }
      }};
  t["upstreamPortOwnerPresent"] = {
      {req("switch", ParamKind::switchName), req("value", ParamKind::flag)},
      false,
      [](Event const& e, Chassis& c) { c.upstreamPortOwnerIs(switchOf(e, c), e.flag("value")); }};
  t["powerOffReason"] = {{req("card", ParamKind::card), req("reason", ParamKind::anyText),
                          opt("fuse", ParamKind::choice, {"all", "plx"})},
                         false,
                         [](Event const& e, Chassis& c) {
                           // Leaving fuse out means the same as "all"; "plx" is the only other
                           // word checkEvent admits and gives false.
                           bool const all = !e.has("fuse") || e.param("fuse") == "all";
                           c.powerFuse(all)->powerOffReasonIs(e.param("card"), e.param("reason"));
                         }};
  t["powerOffReasonCleared"] = {
      {req("card", ParamKind::card), opt("fuse", ParamKind::choice, {"all", "plx"})},
      false,
      [](Event const& e, Chassis& c) {
        // Uses the same default as powerOffReason, so an event without fuse clears the reason on
        // the fuse where an event without fuse set it.
        bool const all = !e.has("fuse") || e.param("fuse") == "all";
        c.powerFuse(all)->powerOffReasonDel(e.param("card"));
      }};
  // The agents read SIMULATION_VMID at each step that tests it; the chassis holds it for
  // the run alone.
  t["simulationVmidSet"] = {
      {opt("value", ParamKind::anyText)}, false, [](Event const& e, Chassis& c) {
        c.simulationVmidIs(e.has("value") ? e.param("value") : "");
      }};
  // Passes nullopt, which no text given to simulationVmidSet can produce, so "not set" stays
  // distinct from every set value.
  t["simulationVmidCleared"] = {
      {}, false, [](Event const&, Chassis& c) { c.simulationVmidIs(std::nullopt); }};
  // The stage is free text: checkEvent only requires it to be non-empty and does not know the
  // valid names.
  t["switchoverStage"] = {{req("stage", ParamKind::text), req("value", ParamKind::flag)},
                          false,
                          [](Event const& e, Chassis& c) {
                            c.redundancyStatus()->switchoverStageIs(e.param("stage"),
                                                                    e.flag("value"));
                          }};
}

// Builds "source: where.member: what", for example "a.json: events[2].port: port 16 is above 15";
// with an empty member the dot goes too. Because it never returns, checkEvent can use a looked-up
// pointer after the null test that calls it.
[[noreturn]] void refuse(Scenario const& s, Event const& e, Zel::String8 const& member,
                         Zel::String8 const& what) {
  // Events built in code with Event::make carry no location, so the message falls back to the
  // plain word "event".
  Zel::String8 const where = e.where.empty() ? Zel::String8("event") : e.where;
  throw ScenarioError(Zel::format("%s: %s%s%s: %s", s.source.c_str(), where.c_str(),
                                  member.empty() ? "" : ".", member.c_str(), what.c_str()));
}

// "a, b, c", for a message.
Zel::String8 listOf(std::vector<Zel::String8> const& words) {
  Zel::String8 out;
  for (Zel::String8 const& w : words) out += (out.empty() ? "" : ", ") + w;
  return out;
}

// A pin name that an earlier event of the scenario gives a pin it adds to the switch.
bool pinAddedBefore(Scenario const& s, ScenarioSwitch const& sw, Zel::String8 const& pin) {
  for (Event const& e : s.events) {
    auto const name = e.params.find("name");
    auto const at = e.params.find("switch");
    // The switch has to match as well as the name, since two switches may each have a pin of the
    // same name. The end tests come before each dereference because both parameters may be absent.
    if (e.action == "gpioPinAdded" && name != e.params.end() && name->second == pin &&
        at != e.params.end() && at->second == sw.name.string()) {
      return true;
    }
  }
  return false;
}

// Empty when text is one of the names; else the fault, listing them.
Zel::String8 enumFault(Zel::EnumNames const& names, Zel::String8 const& text, char const* what) {
  Zel::String8 list;
  // Collects the list while searching, so a match returns early and the text is used only when the
  // loop finds nothing. The comparison is exact, including case.
  for (std::size_t i = 0; i < names.count; ++i) {
    if (text == names.names[i]) return {};
    list += (i ? ", " : "") + Zel::String8(names.names[i]);
  }
  return Zel::format("unknown %s \"%s\" (one of %s)", what, text.c_str(), list.c_str());
}

}  // namespace

// ---- Event ----------------------------------------------------------------------------------

Event Event::make(double at, Zel::String8 action, std::map<Zel::String8, Zel::String8> params,
                  std::vector<Zel::String8> args) {
  // Sets only these four fields; where keeps its default.
  Event e;
  e.at = at;
  e.action = std::move(action);
  e.params = std::move(params);
  e.args = std::move(args);
  return e;
}

// Throws when the parameter is absent, which lets actions read required ones without a test;
// optional ones need has() first. The reference points into this event's map and lives no longer
// than the event.
Zel::String8 const& Event::param(Zel::String8 const& name) const {
  auto it = params.find(name);
  if (it == params.end()) throw EventError("the event has no \"" + name + "\"");
  return it->second;
}

// Parses on each call and follows the rules of parseU32, so "0x10" reads as 16. Narrower ranges
// are up to the caller.
U32 Event::number(Zel::String8 const& name) const {
  U32 v = 0;
  if (!parseU32(param(name), &v)) throw EventError("\"" + name + "\" is not a 32-bit value");
  return v;
}

// Guarantees a finite value and nothing about its sign or size.
double Event::real(Zel::String8 const& name) const {
  double v = 0;
  if (!parseReal(param(name), &v)) throw EventError("\"" + name + "\" is not a number");
  return v;
}

// Accepts exactly "true" and "false"; "1", "yes" or "True" are faults and are not read as false.
bool Event::flag(Zel::String8 const& name) const {
  Zel::String8 const& v = param(name);
  if (v != "true" && v != "false") throw EventError("\"" + name + "\" is not true or false");
  return v == "true";
}

// Lists parameters in the order of the action's specs and not in the alphabetical order of the
// map: a cardSpeed event reads "cardSpeed switch=a port=4 speed=3", where the map would put port
// first. Optional parameters that are absent are skipped, and positional arguments follow in
// brackets.
Zel::String8 Event::text() const {
  Zel::String8 out = action;
  Action const* a = ActionTable::instance().action(action);
  std::vector<Zel::String8> order;
  if (a) {
    for (ParamSpec const& p : a->params) order.push_back(p.name);
  } else {
    // An unknown action has no specs, so the map's own order is used and the event can still be
    // printed in a fault report.
    for (auto const& [k, v] : params) order.push_back(k);
  }
  for (Zel::String8 const& k : order) {
    auto it = params.find(k);
    if (it != params.end()) out += " " + k + "=" + it->second;
  }
  if (!args.empty()) {
    out += " (";
    for (std::size_t i = 0; i < args.size(); ++i) out += (i ? ", " : "") + args[i];
    out += ")";
  }
  return out;
}

// ---- ActionTable ----------------------------------------------------------------------------

ActionTable& ActionTable::instance() {
  // Built on first use, with the constructor filling in the chassis actions, so no caller sees the
  // table without them, even during static initialisation.
  static ActionTable table;
  return table;
}

ActionTable::ActionTable() { addChassisActions(actions_); }

// Adds an action or replaces the one of that name. Callers can extend the vocabulary this way, but
// must do so before checkEvent sees events that use the new name.
void ActionTable::actionIs(Zel::String8 const& name, Action action) {
  actions_[name] = std::move(action);
}

// Returns null for an unknown name. The pointer stays valid while other actions are added, because
// std::map does not move its nodes; replacing this action through actionIs changes the object it
// points to.
Action const* ActionTable::action(Zel::String8 const& name) const {
  auto it = actions_.find(name);
  return it == actions_.end() ? nullptr : &it->second;
}

// The names come out sorted, since they are the keys of a std::map.
std::vector<Zel::String8> ActionTable::names() const {
  std::vector<Zel::String8> out;
  for (auto const& [name, a] : actions_) out.push_back(name);
  return out;
}

// ---- Checking -------------------------------------------------------------------------------

void checkEvent(Scenario const& s, Event const& e) {
  // Stops at the first fault, going from the time to the action and then to its parameters. The
  // isfinite test is needed besides the comparison because NaN < 0 is false, so NaN would
  // otherwise pass both time checks.
  if (!std::isfinite(e.at) || e.at < 0) {
    refuse(s, e, "at", "expected a number of seconds >= 0");
  }
  if (e.at > Scenario::maxEventTime) {
    refuse(s, e, "at", Zel::format("%g s is beyond %g s", e.at, Scenario::maxEventTime));
  }
  Action const* a = ActionTable::instance().action(e.action);
  if (!a) {
    Zel::String8 const list = listOf(ActionTable::instance().names());
    refuse(s, e, "action", "unknown action \"" + e.action + "\" (one of " + list + ")");
  }
  // Refusing names the action does not declare catches a misspelt optional parameter, such as
  // "sed" for "seed", which would otherwise be ignored and leave the default in force.
  for (auto const& [name, value] : e.params) {
    bool known = false;
    for (ParamSpec const& p : a->params) known = known || p.name == name;
    if (!known) refuse(s, e, "", "the action \"" + e.action + "\" takes no \"" + name + "\"");
  }
  if (!a->takesArgs && !e.args.empty()) {
    refuse(s, e, "args", "the action \"" + e.action + "\" takes no arguments");
  }
  // Found once before the loop because bridge, port and pin checks all depend on it. It stays null
  // when the event names no switch or an unknown one; the switchName case reports the latter, and
  // the other cases skip what they cannot compare.
  ScenarioSwitch const* sw = nullptr;
  if (e.has("switch")) {
    for (ScenarioSwitch const& c : s.switches) {
      if (c.name.string() == e.params.at("switch")) sw = &c;
    }
  }
  // Walks the specs and not the event's parameters, since only this way does a missing required
  // one show up. Faults are reported in spec order.
  for (ParamSpec const& p : a->params) {
    auto it = e.params.find(p.name);
    if (it == e.params.end()) {
      if (p.required) refuse(s, e, "", "the action \"" + e.action + "\" needs \"" + p.name + "\"");
      continue;
    }
    Zel::String8 const& v = it->second;
    // Every call throws, so code after a failed test can rely on it: once past the parse check, n
    // holds the parsed number.
    auto const fail = [&](Zel::String8 const& what) { refuse(s, e, p.name, what); };
    U32 n = 0;
    double d = 0;
    // There is no default branch: a kind without a case here would be accepted with any text.
    switch (p.kind) {
      case ParamKind::switchName:
        if (!sw) fail("no switch \"" + v + "\" in the scenario");
        break;
      case ParamKind::bridge:
        // Asks the scenario whether the name is known, not the chassis, so passing does not
        // promise that the bridge exists when the event is due. bridgeOf settles that later.
        if (sw && !s.bridgeKnown(*sw, v)) {
          fail("no bridge \"" + v + "\" on switch \"" + sw->name.string() + "\"");
        }
        break;
      case ParamKind::newBridge:
        if (v.empty()) fail("a name must not be empty");
        if (sw && sw->bridge(Zel::Name(v))) {
          fail("switch \"" + sw->name.string() + "\" has a bridge \"" + v + "\" already");
        }
        break;
      case ParamKind::port:
      case ParamKind::newPort: {
        // The highest port depends on the chip family: 15 for plx8600, so port 16 is refused
        // there, and Scenario::maxPort for the others or when no switch was found.
        U32 const last = sw && sw->family == Hardware::PcieSwitch::plx8600 ? 15 : Scenario::maxPort;
        if (!parseU32(v, &n)) fail("expected a port number");
        if (n > last) fail(Zel::format("port %u is above %u", n, last));
        // Applies to port alone. A newPort names a port that is still to be added, so requiring a
        // bridge to use it already would refuse it.
        if (p.kind == ParamKind::port && sw && !s.portKnown(*sw, n)) {
          fail(Zel::format("no bridge of switch \"%s\" uses port %u", sw->name.c_str(), n));
        }
        break;
      }
      case ParamKind::segment: {
        // Segments have no list of their own; one exists if at least one switch of the scenario is
        // attached to it.
        bool found = false;
        for (ScenarioSwitch const& c : s.switches) found = found || c.smbusSegment.string() == v;
        if (!found) fail("no SMBus segment \"" + v + "\" in the scenario");
        break;
      }
      case ParamKind::pin: {
        if (!sw) break;
        // A pin may be given by name or by number. Names are tried first, from events that add
        // pins and from the switch's own pins, so a pin whose name looks like a number is accepted
        // whatever the limit.
        bool found = pinAddedBefore(s, *sw, v);
        for (ScenarioPin const& pin : sw->pins) found = found || pin.name == v;
        U32 const pins = sw->family == Hardware::PcieSwitch::plx8600 ? 32 : 12;
        // Numbers run from 0 to 31 on plx8600 and from 0 to 11 otherwise, so "11" passes on
        // another family while "12" fails unless it is a pin's name. The pinNumber case uses the
        // same limits and has to be kept in step.
        if (!found && (!parseU32(v, &n) || n >= pins)) {
          fail(Zel::format("no pin \"%s\" on switch \"%s\" (a pin name, or a number below %u)",
                           v.c_str(), sw->name.c_str(), pins));
        }
        break;
      }
      case ParamKind::share:
        // Both ends are allowed, 0 and 1 included. parseReal has already ruled out NaN, which
        // would slip through these two comparisons.
        if (!parseReal(v, &d) || d < 0 || d > 1) fail("expected a share 0..1, not " + v);
        break;
      case ParamKind::u32:
        if (!parseU32(v, &n)) fail("expected a 32-bit value, not " + v);
        break;
      case ParamKind::byte:
        if (!parseU32(v, &n) || n > 0xff) fail("expected a value 0..255, not " + v);
        break;
      case ParamKind::flag:
        if (v != "true" && v != "false") fail("expected true or false");
        break;
      case ParamKind::pciAddress:
        if (!pciAddressOf(v)) fail("expected \"dddd:bb:dd.f\", not \"" + v + "\"");
        break;
      case ParamKind::mode:
        // An empty result from enumFault means the name matched, so a non-empty one is itself the
        // message. The protocol and direction cases work the same way.
        if (auto const f =
                enumFault(RedundancyModeEnum::RedundancyModeNames(), v, "redundancy mode");
            !f.empty()) {
          fail(f);
        }
        break;
      case ParamKind::protocol:
        if (auto const f = enumFault(RedundancyProtocolEnum::RedundancyProtocolNames(), v,
                                     "redundancy protocol");
            !f.empty()) {
          fail(f);
        }
        break;
      case ParamKind::direction:
        if (auto const f =
                enumFault(Hardware::Gpio::PinConfig::DirectionNames(), v, "pin direction");
            !f.empty()) {
          fail(f);
        }
        break;
      case ParamKind::text:
        if (v.empty()) fail("must not be empty");
        break;
      // Accepts an empty value, unlike text. A required parameter of this kind must still be
      // present, because that test comes before the switch.
      case ParamKind::anyText:
        break;
      case ParamKind::cell:
        // n is compared as a 32-bit number with U16 cells, so 65537 does not match cell 1 by
        // truncation.
        if (!parseU32(v, &n) || std::find(s.cells.begin(), s.cells.end(), n) == s.cells.end()) {
          Zel::String8 list;
          for (U16 c : s.cells) list += Zel::format("%s%u", list.empty() ? "" : ", ", unsigned{c});
          fail("no cell " + v + " in the scenario (one of " + list + ")");
        }
        break;
      case ParamKind::pinNumber: {
        if (!sw) break;
        U32 const pins = sw->family == Hardware::PcieSwitch::plx8600 ? 32 : 12;
        // Takes a number only, with no fallback to names as in the pin case.
        if (!parseU32(v, &n) || n >= pins) {
          fail(Zel::format("expected a pin number below %u, not \"%s\"", pins, v.c_str()));
        }
        break;
      }
      case ParamKind::positive:
        // Zero is refused because requests and runs are counted from 1.
        if (!parseU32(v, &n) || n == 0) fail("expected an integer from 1, not " + v);
        break;
      case ParamKind::card: {
        std::vector<Zel::String8> cards;
        // Valid cards are one supervisor per cell plus the card of each switch: cells 1 and 2 give
        // "Supervisor1" and "Supervisor2".
        for (U16 c : s.cells) cards.push_back(Zel::format("Supervisor%u", unsigned{c}));
        for (ScenarioSwitch const& c : s.switches) cards.push_back(c.cardName);
        if (std::find(cards.begin(), cards.end(), v) == cards.end()) {
          fail("no card \"" + v + "\" in the scenario (one of " + listOf(cards) + ")");
        }
        break;
      }
      case ParamKind::choice:
        // The allowed words come from the spec. A choice parameter declared without any would
        // refuse every value, so opt must be given the list for this kind.
        if (std::find(p.choices.begin(), p.choices.end(), v) == p.choices.end()) {
          fail("unknown " + p.name + " \"" + v + "\" (one of " + listOf(p.choices) + ")");
        }
        break;
    }
  }
}

// ---- Timeline -------------------------------------------------------------------------------

Timeline::Timeline(Chassis& chassis, Report onApply, Fault onFault)
    : chassis_(chassis), onApply_(std::move(onApply)), onFault_(std::move(onFault)) {}

// The queued callbacks hold a plain this pointer. Cancelling those still pending keeps them from
// calling into a destroyed timeline.
Timeline::~Timeline() {
  for (auto const& [key, entry] : pending_) Zel::Activity::instance().cancel(entry.second);
}

// Fixes time zero on the first call only. Calling it again queues more events against the same
// origin.
void Timeline::start(std::vector<Event> const& events) {
  if (!started_) {
    start_ = Zel::now();
    started_ = true;
  }
  for (Event const& e : events) eventIs(e);
}

void Timeline::eventIs(Event const& event) {
  // An event queued before start() sets time zero itself, and a later start() keeps it, so all
  // events share one origin. With start_ at 100 s, an event at 2.5 is due at 102.5.
  if (!started_) {
    start_ = Zel::now();
    started_ = true;
  }
  // The callback needs something to find its event by, and the activity id is not known until at()
  // has returned. A counter that only goes up gives each event its own key, even when two events
  // are identical.
  std::uint64_t const key = nextKey_++;
  // Items due at one time run in the order they were queued: events keep their order.
  auto const id = Zel::Activity::instance().at(
      start_ + event.at, [this, key] { apply(key); }, "scenario event");
  // The id is stored beside the event so that the destructor can cancel it. The entry is made
  // after at() returns, which relies on the callback running later and not from inside at().
  pending_.emplace(key, std::make_pair(event, id));
}

void Timeline::apply(std::uint64_t key) {
  auto it = pending_.find(key);
  if (it == pending_.end()) return;
  // The event is moved out and its entry erased before anything else runs, so the callbacks and
  // the action can queue further events without touching this one, and pending_ holds only events
  // still to come.
  Event const event = std::move(it->second.first);
  pending_.erase(it);
  // Looked up when the event is due and not when it is queued, so an action registered or replaced
  // in between takes effect.
  Action const* a = ActionTable::instance().action(event.action);
  // Reported before the action runs, so an event that fails is announced first and its fault
  // follows.
  if (onApply_) onApply_(event);
  try {
    // Thrown inside the try so that an unknown action takes the same path to the fault callback as
    // a failing one. This covers events queued without checkEvent.
    if (!a) throw EventError("unknown action \"" + event.action + "\"");
    a->apply(event, chassis_);
  } catch (std::exception const& e) {
    // Catches any standard exception, not just EventError, so one failing event does not stop the
    // ones after it. With no fault callback set, the error is dropped.
    if (onFault_) onFault_(event, e.what());
  }
}

}  // namespace Sim
