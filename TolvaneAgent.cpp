// Load-time set-up of the agent library. Everything here is in one translation unit so
// its construction order is fixed: the type names first, then the log catalogue, then
// the stage texts.
#include "TolvaneAgent.h"

#include "agent/Agent.h"
#include "platform/stage/Stage.h"
#include "platform/zel/HostRoot.h"
#include "platform/zel/Type.h"

namespace TolvaneAgent {

// First of all: every other object here may trace while it is built or destroyed.
__attribute__((init_priority(101)))
Zel::TraceHandle _defaultTraceHandleObject("TolvaneAgent", false);

namespace {

// The program's types, by name, in the order the framework learns them. Each type
// attaches its factory when its own code registers it again.
Zel::TypeRegistration const typeNames[] = {
    Zel::TypeRegistration("TolvaneAgent::SwitchDriver::State"),
    Zel::TypeRegistration("TolvaneAgent::SwitchDriver::InResetState"),
    Zel::TypeRegistration("TolvaneAgent::SwitchDriver::StuckDownstreamPortState"),
    Zel::TypeRegistration("TolvaneAgent::RegisterOffset"),
    Zel::TypeRegistration("TolvaneAgent::RegisterMask"),
    Zel::TypeRegistration("TolvaneAgent::RegisterIndex"),
    Zel::TypeRegistration("TolvaneAgent::SwitchDriverBase"),
    Zel::TypeRegistration("TolvaneAgent::SwitchDriver"),
    Zel::TypeRegistration("TolvaneAgent::SwitchDriver8600"),
    Zel::TypeRegistration("TolvaneAgent::SwitchDriver8700"),
    Zel::TypeRegistration("TolvaneAgent::StandbySwitchDriver"),
    Zel::TypeRegistration("TolvaneAgent::StandbySwitchDriver8600"),
    Zel::TypeRegistration("TolvaneAgent::StandbySwitchDriver8700"),
    Zel::TypeRegistration("TolvaneAgent::SwitchDirReactor"),
    Zel::TypeRegistration("TolvaneAgent::Agent", &agentTypeFactory),
    Zel::TypeRegistration("TolvaneAgent::RedundancyStatusSm"),
    Zel::TypeRegistration("TolvaneAgent::TolvaneSsoStatusSm"),
    Zel::TypeRegistration("TolvaneAgent::PeerPciDeviceStatusDirMounter"),
};

// None of the catalogue's messages is rate limited.
constexpr double rateLimitValue1 = 0.0;
// These values close the argument list of all nine handles below, so a change here alters the
// logging behaviour of the whole catalogue. To give one message its own limit, pass it different
// values instead of editing the shared ones.
constexpr double rateLimitValue2 = 1.0;
constexpr U8 rateLimitArgs = 0;

}  // namespace

// A const object at namespace scope has internal linkage unless an earlier declaration says
// extern, so the declarations in TolvaneAgent.h are what let other sources link to these handles.
// A new message needs its extern line there as well as its definition here. The single %s takes
// the switch name.
Zel::LogHandle const HARDWARE_PCIE_COMM_ERROR(
    "HARDWARE_PCIE_COMM_ERROR", Zel::LogSeverity::error,
    "Multiple smbus access to Pcie switch %s have failed",
    "Software detected a problem communicating to a pcie switch in the system",
    "If this problem persists, please contact your support representative for assistance.",
    rateLimitValue1, rateLimitValue2, rateLimitArgs);

// The explanation is two adjacent literals which the compiler joins, so the space before the
// closing quote of the first one keeps "may" and "cause" apart.
Zel::LogHandle const HARDWARE_PCIE_SUPE_INIT_COMM_ERROR(
    "HARDWARE_PCIE_SUPE_INIT_COMM_ERROR", Zel::LogSeverity::error,
    "Smbus access to the supervisors Pcie switch %s has failed ",
    "Software detected a problem communicating to a pcie switch in the system, this may "
    "cause linecard or fabric cards to fail to power on.",
    "If this problem persists, please contact your support representative for assistance.",
    rateLimitValue1, rateLimitValue2, rateLimitArgs);

// The format has no %s, so callers pass no arguments. This and the switch configuration error are
// the two emergency messages of the catalogue.
Zel::LogHandle const HARDWARE_SUPERVISOR_PCIE_LINK_ERROR(
    "HARDWARE_SUPERVISOR_PCIE_LINK_ERROR", Zel::LogSeverity::emergency,
    "The Pcie link to the CPU has failed ",
    "Software detected a link failure between the CPU and one of its two Pcie switches, "
    "this will prevent the system operating correctly",
    "Reboot the switch to try to recover the failure and contact your support "
    "representative for assistance.",
    rateLimitValue1, rateLimitValue2, rateLimitArgs);

// Two names are needed, the switch first and the port second. Both are %s, so the format itself
// does not reveal a swapped pair.
Zel::LogHandle const HARDWARE_SUPERVISOR_PCIE_SWITCH_CONFIG_ERROR(
    "HARDWARE_SUPERVISOR_PCIE_SWITCH_CONFIG_ERROR", Zel::LogSeverity::emergency,
    "The Pcie switch %s port %s is misconfigured, one or more cards will fail to operate",
    "Software detected a configuration error in the Pcie switch, this will prevent the "
    "system operating correctly",
    "Reboot the switch to try to recover the failure and contact your support "
    "representative for assistance.",
    rateLimitValue1, rateLimitValue2, rateLimitArgs);

Zel::LogHandle const HARDWARE_SUPERVISOR_PCIE_SWITCHOVER(
    "HARDWARE_SUPERVISOR_PCIE_SWITCHOVER", Zel::LogSeverity::informational,
    "%s is being switched over to the standby supervisor",
    "Software detected a change in the active supervisor, hardware control is being "
    "transferred to the this supervisor",
    "No action required.", rateLimitValue1, rateLimitValue2, rateLimitArgs);

// HARDWARE_SUPERVISOR_PCIE_SWITCH_BUS_ERROR has this same format and severity. The message id, the
// explanation and the recommended action are what tell the two apart, so search logs by id and not
// by text.
Zel::LogHandle const HARDWARE_SUPERVISOR_PCIE_SWITCHOVER_FAILURE(
    "HARDWARE_SUPERVISOR_PCIE_SWITCHOVER_FAILURE", Zel::LogSeverity::error,
    "Unable to switch %s over to the standby supervisor",
    "Software detected a change in the active supervisor, but was unable to switch this "
    "card over to the standby supervisor",
    "If this problem persists, please contact your support representative for assistance.",
    rateLimitValue1, rateLimitValue2, rateLimitArgs);

// Kept apart from the switchover failure above because the cause given here is removed hardware,
// for which the operator is told to do nothing instead of contacting support.
Zel::LogHandle const HARDWARE_SUPERVISOR_PCIE_SWITCH_BUS_ERROR(
    "HARDWARE_SUPERVISOR_PCIE_SWITCH_BUS_ERROR", Zel::LogSeverity::error,
    "Unable to switch %s over to the standby supervisor", "Possible hardware removal.",
    "No action required -- this message if for information only", rateLimitValue1, rateLimitValue2,
    rateLimitArgs);

Zel::LogHandle const HARDWARE_PCIE_SWITCH_NO_UPSTREAM(
    "HARDWARE_PCIE_SWITCH_NO_UPSTREAM", Zel::LogSeverity::error,
    "Unable to find upstream device for %s", "Possible hardware removal.",
    "No action required -- this message if for information only", rateLimitValue1, rateLimitValue2,
    rateLimitArgs);

// Takes the switch name, then the port, in the same order as the configuration error.
Zel::LogHandle const HARDWARE_PCIE_SWITCH_EGRESS_CREDIT_TIMEOUT(
    "HARDWARE_PCIE_SWITCH_EGRESS_CREDIT_TIMEOUT", Zel::LogSeverity::informational,
    "PCIE switch %s detected egress credit timeout on port %s", "Possible hardware reset.",
    "No action required -- this message if for information only", rateLimitValue1, rateLimitValue2,
    rateLimitArgs);

// Must stay above pcieAcquiredDeclared, which is built from it: dynamic initialisation within one
// source follows the order of definition. Agent::doMountsComplete uses the same object to create
// the event and to mark it on the redundancy manager, so the declared and the used name cannot
// drift apart.
Zel::String8 const pcieAcquiredStage("PCIEAcquired");
// A runner checks the stage names of its scenario against the ones the agent takes part in.
Stage::EventNameDeclaration const pcieAcquiredDeclared(pcieAcquiredStage);
// One value for the whole process, not one per agent. The system agent clears it in doPreInit,
// fills it in doInit and reads it back in doMountsComplete; a per-cell agent never touches it.
Zel::String8 stageConfigPath;

// No root is stored in this namespace. These three functions forward to the platform, so code that
// calls Zel directly and code that goes through the agent work with one and the same root.
Zel::String8 const& hostRoot() { return Zel::hostRoot(); }

// Set the root before building paths: a string already returned by hostPath is a separate value
// and does not follow a later change.
void hostRootIs(Zel::String8 const& root) { Zel::hostRootIs(root); }

// Returns a new string by value, so the caller may keep it after the argument is gone.
Zel::String8 hostPath(Zel::String8 const& absolutePath) { return Zel::hostPath(absolutePath); }

}  // namespace TolvaneAgent
