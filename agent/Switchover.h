// Process-wide state of the switchover: the SIGBUS handler that is in force while the
// standby supervisor takes the switches over, the flag it leaves behind, the jump point it
// returns to, the marks of a switchover and of a takeover step in progress, and the wait
// between the takeovers and the fast resets. Nothing here knows a switch.
//
// The switch-directory reactor's redundancy policy, which decides when the switches are
// taken over (handleRedundancyMode, redundancyMode, handleKernelEvent, doSwitchover,
// doPowerOnPeer, maybeExitAfterSwitchover and the holders' takeover steps), is in
// SwitchDirRedundancy.cpp, declared with the reactor and its holder.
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

namespace TolvaneAgent {

// Set to 1 by switchover_sigbus_handler before it jumps; cleared only when a fresh agent
// starts (switchoverStateFresh).
extern volatile sig_atomic_t gotSigBusAtSwitchover;
// The jump point of the takeover step that runs; armed with sigsetjmp(buf, 1).
extern sigjmp_buf switchoverJmpBuf;
// Non-zero while a takeover step has a valid jump point in switchoverJmpBuf.
extern volatile sig_atomic_t switchoverJmpBufArmed;

// Marks the jump point valid for its lifetime. A bus error leaves the guard's frame by the
// jump, the handler disarms first; an exception leaves it through the destructor.
class SwitchoverGuard {
 public:
  SwitchoverGuard() { switchoverJmpBufArmed = 1; }
  ~SwitchoverGuard() { switchoverJmpBufArmed = 0; }
  SwitchoverGuard(SwitchoverGuard const&) = delete;
  SwitchoverGuard& operator=(SwitchoverGuard const&) = delete;
};

// Marks a switchover (the takeover of every switch) or one switch's takeover step in
// progress for its lifetime. A second claim of the same kind while one holds is not
// granted: a notification from inside a takeover (a plug-in, a log sink) that asks for
// another one must not run it under the first, which owns the jump point, the plug-in
// context and the wait.
class SwitchoverClaim {
 public:
  enum class Kind { switchover, takeoverStep };
  explicit SwitchoverClaim(Kind kind);
  ~SwitchoverClaim();
  SwitchoverClaim(SwitchoverClaim const&) = delete;
  SwitchoverClaim& operator=(SwitchoverClaim const&) = delete;

  // False when one of its kind was in progress already; then it holds nothing.
  bool claimed() const { return claimed_; }

 private:
  Kind kind_;
  bool claimed_;
};
// A switchover claim holds.
bool switchoverInProgress();

// The switchover state a new process starts with: no bus error caught, the jump point
// disarmed. A fresh agent starts so; nothing changes while a switchover is in progress.
void switchoverStateFresh();

// Installs handler for SIGBUS with sigaction: no flags and an empty mask, so that only
// SIGBUS itself is blocked while the handler runs (the switchover handler's jump then
// restores the mask its step saved). kept, when given, receives the replaced action.
void sigbusHandlerIs(void (*handler)(int), struct sigaction* kept = nullptr);

// Holds switchover_sigbus_handler as the SIGBUS handler for its lifetime and puts back the
// action it replaced, on every way out of the switchover.
class SwitchoverSigbusHandler {
 public:
  SwitchoverSigbusHandler();
  ~SwitchoverSigbusHandler();
  SwitchoverSigbusHandler(SwitchoverSigbusHandler const&) = delete;
  SwitchoverSigbusHandler& operator=(SwitchoverSigbusHandler const&) = delete;

 private:
  struct sigaction kept_;
};

// The SIGBUS handler of the switchover: reports the bus error, sets gotSigBusAtSwitchover
// and jumps back into the armed takeover step with the value 1 (restoring its signal
// mask). Without an armed step it ends the process like sigbus_handler.
void switchover_sigbus_handler(int signal);

// The wait between the takeovers and the fast resets: 50 ms, slept through the platform's
// sleep (Zel::sleepFor), which a test replaces and the agents' host may watch.
void switchoverWait();

}  // namespace TolvaneAgent
