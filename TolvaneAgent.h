// Agent-wide definitions shared by agent/ and driver/: the log-message catalogue, the
// switchover stage texts, and the trace handle with the TRACE convention.
//
// TRACE(level, streamExpr) writes one trace line at level 0..9 through the program's one
// trace handle "TolvaneAgent"; the stream expression is evaluated only when the level is
// enabled (or a coverage stream is set). Each line carries the source name, which is
// TOLVANE_TRACE_SOURCE: "TolvaneAgent" unless a source defines it before its first include,
// as the family drivers do:
//   #define TOLVANE_TRACE_SOURCE "Tolvane8600"
//   #include "TolvaneAgent.h"
#pragma once

#include "platform/zel/Log.h"
#include "platform/zel/Trace.h"
#include "platform/zel/Types.h"

#ifndef TOLVANE_TRACE_SOURCE
#define TOLVANE_TRACE_SOURCE "TolvaneAgent"
#endif

namespace TolvaneAgent {

// The log-message catalogue. Every message takes the switch (and port) names its format
// asks for, in order; HARDWARE_SUPERVISOR_PCIE_LINK_ERROR takes none.
extern Zel::LogHandle const HARDWARE_PCIE_COMM_ERROR;
extern Zel::LogHandle const HARDWARE_PCIE_SUPE_INIT_COMM_ERROR;
extern Zel::LogHandle const HARDWARE_SUPERVISOR_PCIE_LINK_ERROR;
extern Zel::LogHandle const HARDWARE_SUPERVISOR_PCIE_SWITCH_CONFIG_ERROR;
extern Zel::LogHandle const HARDWARE_SUPERVISOR_PCIE_SWITCHOVER;
extern Zel::LogHandle const HARDWARE_SUPERVISOR_PCIE_SWITCHOVER_FAILURE;
extern Zel::LogHandle const HARDWARE_SUPERVISOR_PCIE_SWITCH_BUS_ERROR;
extern Zel::LogHandle const HARDWARE_PCIE_SWITCH_NO_UPSTREAM;
extern Zel::LogHandle const HARDWARE_PCIE_SWITCH_EGRESS_CREDIT_TIMEOUT;

// Name of the agent's switchover stage event, "PCIEAcquired".
extern Zel::String8 const pcieAcquiredStage;
// Path of the agent's stage configuration; empty until the agent's doInit sets it.
extern Zel::String8 stageConfigPath;

// The program's one trace handle, "TolvaneAgent", built before any other object of the
// program's or library's own (traces may run from other objects' static construction);
// what a program follows reaches it whenever that is set (Zel::traceFollowIs). Inline:
// every trace call asks for it, and its levels lie at a fixed address.
extern Zel::TraceHandle _defaultTraceHandleObject;
[[gnu::always_inline]] inline Zel::TraceHandle& _defaultTraceHandle() {
  return _defaultTraceHandleObject;
}

// Files of the host (/etc, /sys) are reached under the platform's host root (see
// platform/zel/HostRoot.h): hostPath("/etc/x") is "<root>/etc/x".
Zel::String8 hostPath(Zel::String8 const& absolutePath);
Zel::String8 const& hostRoot();
void hostRootIs(Zel::String8 const& root);

}  // namespace TolvaneAgent

#define TRACE(level, ...) \
  ZEL_TRACE(::TolvaneAgent::_defaultTraceHandle(), TOLVANE_TRACE_SOURCE, level, __VA_ARGS__)
