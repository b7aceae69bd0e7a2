// The operations an operator calls by name, and the components through which the agent
// runner reaches their objects from an agent: its switch-directory reactor, and a
// switch's driver (active or standby, whichever the switch has).
#include <functional>
#include <vector>

#include "agent/Agent.h"
#include "agent/SwitchHolder.h"
#include "platform/zel/Operation.h"

namespace TolvaneAgent {

namespace {

using Args = std::vector<Zel::String8>;
using Zel::OperationRegistry;

// An operation of type T without arguments and its text result.
template <typename T, typename F>
void noArgs(OperationRegistry& r, char const* type, char const* name, F f) {
  // The lambda copies the name as a pointer, not its text, so callers must pass text that lives as
  // long as the operation can be called; the literals below do.
  r.operationIs(type, name, [name, f](Zel::PtrInterface& target, Args const& args) {
    OperationRegistry::argCountIs(args, 0, name);
    // The reference cast throws std::bad_cast when the target is not a T, so the type name
    // registered and the template argument must denote the same class.
    return f(dynamic_cast<T&>(target));
  });
}

// Stands to the right of the comma in the lambdas below, so that a call without a result and the
// empty text it answers with fit in one return expression.
Zel::String8 none() { return {}; }
Zel::String8 yesNo(bool b) { return b ? "true" : "false"; }

// One list for both standby families keeps their operations alike; T stays the concrete class
// because noArgs casts the target to it.
template <typename T>
void standbyOperations(OperationRegistry& r, char const* type) {
  noArgs<T>(r, type, "handleHardwarePresent",
            [](T& d) { return d.handleHardwarePresent(), none(); });
  noArgs<T>(r, type, "doReadUpstreamPort", [](T& d) { return d.doReadUpstreamPort(), none(); });
  // Sends the register value the driver currently holds, so what reaches the switch depends on the
  // operations called before this one.
  noArgs<T>(r, type, "doWriteUpstreamPort", [](T& d) { return d.doWriteUpstreamPort(), none(); });
  noArgs<T>(r, type, "doGetUpstreamPort",
            [](T& d) { return Zel::String8(std::to_string(unsigned{d.doGetUpstreamPort()})); });
  noArgs<T>(r, type, "doSetNtPortAndUpstreamPort",
            [](T& d) { return d.doSetNtPortAndUpstreamPort(), none(); });
  // The empty result says nothing about success: a refused or failed takeover answers the same way
  // as a completed one, and the outcome shows only in the driver's traces and messages.
  noArgs<T>(r, type, "doChangeUpstreamPort", [](T& d) { return d.doChangeUpstreamPort(), none(); });
  // Called without an earlier fastResetReady(), the driver looks up the device, writes the reset
  // and lets go of the file within this one call.
  noArgs<T>(r, type, "doFastReset", [](T& d) { return d.doFastReset(), none(); });
  // Goes past initializedIs(), which acts only on a changed value, so the bridge lookup and the
  // binding of the hardware access can be repeated at will.
  noArgs<T>(r, type, "handleInitialized", [](T& d) { return d.handleInitialized(), none(); });
}

// The first driver present wins, active ones before standby ones. The last candidate is returned
// untested, so a switch with no driver at all yields null.
Zel::Ptr<Zel::PtrInterface> driverOf(SwitchDirReactor::ZelSwConfig const& h) {
  if (h.switchDriver8600()) return h.switchDriver8600();
  if (h.switchDriver8700()) return h.switchDriver8700();
  if (h.standbySwitchDriver8600()) return h.standbySwitchDriver8600();
  return h.standbySwitchDriver8700();
}

bool registerAll() {
  OperationRegistry& r = OperationRegistry::instance();
  char const* const dirReactor = "TolvaneAgent::SwitchDirReactor";
  Zel::EnumNames const& modes = Redundancy::RedundancyModeEnum::RedundancyModeNames();
  r.operationIs(
      dirReactor, "redundancyMode",
      [](Zel::PtrInterface& t, Args const& args) {
        // Must precede the use of args[0], which has no bounds check of its own.
        OperationRegistry::argCountIs(args, 1, "redundancyMode");
        dynamic_cast<SwitchDirReactor&>(t).redundancyMode(
            Redundancy::RedundancyModeEnum::RedundancyModeInstance(args[0]));
        return none();
      },
      {{"redundancy mode", {modes.names, modes.names + modes.count}}});
  r.operationIs(
      dirReactor, "handleRedundancyMode",
      [](Zel::PtrInterface& t, Args const& args) {
        OperationRegistry::argCountIs(args, 1, "handleRedundancyMode");
        // The stage is handed on as plain text and its description lists no choices, unlike the
        // mode above, which is converted to its enum value first.
        dynamic_cast<SwitchDirReactor&>(t).handleRedundancyMode(args[0]);
        return none();
      },
      {{"switchover stage", {}}});
  noArgs<SwitchDriver8600>(
      r, "TolvaneAgent::SwitchDriver8600", "checkNtVirtBarSetupRequired",
      [](SwitchDriver8600& d) { return d.checkNtVirtBarSetupRequired(), none(); });
  noArgs<SwitchDriver8600>(r, "TolvaneAgent::SwitchDriver8600", "ntLinkBar2Configured",
                           [](SwitchDriver8600& d) { return yesNo(d.ntLinkBar2Configured()); });
  noArgs<SwitchDriver8700>(r, "TolvaneAgent::SwitchDriver8700", "ntLinkBar2Configured",
                           [](SwitchDriver8700& d) { return yesNo(d.ntLinkBar2Configured()); });
  standbyOperations<StandbySwitchDriver8600>(r, "TolvaneAgent::StandbySwitchDriver8600");
  standbyOperations<StandbySwitchDriver8700>(r, "TolvaneAgent::StandbySwitchDriver8700");

  r.componentIs("TolvaneAgent::Agent", "switchDirReactor",
                [](Zel::PtrInterface& a, Zel::String8 const&) -> Zel::Ptr<Zel::PtrInterface> {
                  return dynamic_cast<Agent&>(a).switchDirReactor();
                });
  r.componentIs("TolvaneAgent::Agent", "uio",
                [](Zel::PtrInterface& a, Zel::String8 const&) -> Zel::Ptr<Zel::PtrInterface> {
                  auto const& reactor = dynamic_cast<Agent&>(a).switchDirReactor();
                  return reactor ? reactor->uio() : nullptr;
                });
  r.componentIs("TolvaneAgent::Agent", "switch",
                [](Zel::PtrInterface& a, Zel::String8 const& name) -> Zel::Ptr<Zel::PtrInterface> {
                  // Either lookup can come up empty, for an agent without a reactor or for a name
                  // no switch has; both end in a null component, and driverOf() is reached only
                  // with a holder.
                  auto const& reactor = dynamic_cast<Agent&>(a).switchDirReactor();
                  auto const* holder = reactor ? reactor->swConfig(Zel::Name(name)) : nullptr;
                  return holder ? driverOf(*holder) : nullptr;
                });
  return true;
}

// Initialising this constant is what runs the registration during static initialisation. It looks
// unused, but without it none of the operations and components above would be registered.
bool const registered = registerAll();

}  // namespace

}  // namespace TolvaneAgent
