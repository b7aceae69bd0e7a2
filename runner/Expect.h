// The scenario's expectations, checked against what the run shows: each switch's driver
// state (as the runner follows it), its published status, its chip, and the log messages
// raised so far.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "runner/Status.h"
#include "sim/Chassis.h"

namespace Runner {

// Log messages raised so far, by name.
using LogCounts = std::map<std::string, U64>;

// One text per unmet part of the expectation ("fabricSwitch state is inReset, expected
// running"); empty when it is met.
std::vector<std::string> unmetOf(Sim::Expectation const& x, Sim::Chassis const& chassis,
                                 StateTracker const& tracker, LogCounts const& logs);

}  // namespace Runner
