// Process-wide state of the switchover: the SIGBUS handler that is in force while the
// standby supervisor takes the switches over, the flag it leaves behind, the jump point it
// returns to, and the seam of the wait that lets the switches settle before their fast
// reset.
//
// A takeover step arms the jump point at its start and disarms it before it returns:
//   if (sigsetjmp(switchoverJmpBuf, 1) != 0) { /* bus error: report, return */ }
//   SwitchoverGuard armed;                 // the handler may jump from here on
//   ... register accesses ...
// A bus error outside an armed step finds no valid jump point; the handler then takes the
// fatal path of the process's own SIGBUS handler.
#pragma once

#include <csetjmp>
#include <csignal>
#include <functional>

namespace TolvaneAgent {

// Set to 1 by switchover_sigbus_handler before it jumps; never cleared.
extern volatile sig_atomic_t gotSigBusAtSwitchover;
// The jump point of the takeover step that runs; armed with sigsetjmp(buf, 1).
extern sigjmp_buf switchoverJmpBuf;
// Non-zero while a takeover step has a valid jump point in switchoverJmpBuf.
extern volatile sig_atomic_t switchoverJmpBufArmed;

// Marks the jump point valid for its lifetime.
class SwitchoverGuard {
 public:
  SwitchoverGuard() { switchoverJmpBufArmed = 1; }
  ~SwitchoverGuard() { switchoverJmpBufArmed = 0; }
  SwitchoverGuard(SwitchoverGuard const&) = delete;
  SwitchoverGuard& operator=(SwitchoverGuard const&) = delete;
};

// The SIGBUS handler of the switchover: reports the bus error, sets gotSigBusAtSwitchover
// and jumps back into the armed takeover step with the value 1 (restoring its signal
// mask). Without an armed step it ends the process like sigbus_handler.
void switchover_sigbus_handler(int signal);

// The wait between the takeovers and the fast resets: 50 ms, so that the switches settle
// under their new upstream port. Tests replace it; an empty function restores the sleep.
void switchoverWait();
void switchoverWaitIs(std::function<void()> wait);

}  // namespace TolvaneAgent
