// The signals the runner acts on, caught from its first instruction to its last: a stop
// (SIGINT, SIGTERM, SIGHUP) or a status request (SIGUSR1) that comes before the run has
// started is kept until it starts, and one that comes after it has ended does nothing.
// SIGPIPE and SIGXFSZ are ignored: a closed output or a file over its size limit fails
// the write, with its cause, instead of ending the process.
//
// TYPICAL USAGE
//   Runner::runSignalsCatch();                // first thing in main
//   Runner::activityLiveIs(&activity);        // a stop now stops it, a request wakes it
//   activity.run();
//   Runner::activityLiveIs(nullptr);
#pragma once

#include <signal.h>

namespace Zel {
class Activity;
}

namespace Runner {

inline constexpr int stopSignals[] = {SIGINT, SIGTERM, SIGHUP};
inline constexpr int statusSignal = SIGUSR1;

void runSignalsCatch();
// The activity that a stop stops and a status request wakes; nullptr: none runs. A stop
// or request already noted applies at once.
void activityLiveIs(Zel::Activity* activity);
bool stopRequested();
// True once per status request.
bool statusRequestTake();

}  // namespace Runner
