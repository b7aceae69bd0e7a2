#include "agent/Switchover.h"

#include <unistd.h>

#include <chrono>

#include "agent/Agent.h"
#include "platform/zel/Sleep.h"

namespace TolvaneAgent {

volatile sig_atomic_t gotSigBusAtSwitchover = 0;
sigjmp_buf switchoverJmpBuf;
volatile sig_atomic_t switchoverJmpBufArmed = 0;

namespace {

constexpr char sigbusText[] =
    "SIGBUS caught during switchover,                  likely due to hardware hot removal.\n";

// How long the switches stay under their new upstream port before the fast resets.
constexpr std::chrono::microseconds settleTime{50000};

// What is in progress, one mark per kind of claim.
bool switchoverRunning = false;
bool takeoverStepRunning = false;

bool& running(SwitchoverClaim::Kind kind) {
  return kind == SwitchoverClaim::Kind::switchover ? switchoverRunning : takeoverStepRunning;
}

}  // namespace

// ---- Claims and a fresh start ------------------------------------------------------------------

SwitchoverClaim::SwitchoverClaim(Kind kind) : kind_(kind), claimed_(!running(kind)) {
  if (claimed_) running(kind) = true;
}

SwitchoverClaim::~SwitchoverClaim() {
  if (claimed_) running(kind_) = false;
}

bool switchoverInProgress() { return switchoverRunning; }

void switchoverStateFresh() {
  if (switchoverRunning || takeoverStepRunning) return;
  gotSigBusAtSwitchover = 0;
  switchoverJmpBufArmed = 0;
}

// ---- The bus-error handler and the wait ---------------------------------------------------------

void sigbusHandlerIs(void (*handler)(int), struct sigaction* kept) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(SIGBUS, &sa, kept);
}

SwitchoverSigbusHandler::SwitchoverSigbusHandler() {
  kept_ = {};
  kept_.sa_handler = SIG_DFL;
  sigbusHandlerIs(switchover_sigbus_handler, &kept_);
}

SwitchoverSigbusHandler::~SwitchoverSigbusHandler() { sigaction(SIGBUS, &kept_, nullptr); }

void switchover_sigbus_handler(int signal) {
  if (!switchoverJmpBufArmed) {
    // No takeover step owns the jump point: it belongs to a step that has returned, and
    // jumping there would resume a dead frame.
    sigbus_handler(signal);
    return;
  }
  // write(2) only: the fault may have struck inside a stream or the allocator.
  ssize_t const n = write(STDERR_FILENO, sigbusText, sizeof sigbusText - 1);
  (void)n;
  gotSigBusAtSwitchover = 1;
  // The step's report runs with the jump point spent; a second bus error there is fatal.
  switchoverJmpBufArmed = 0;
  siglongjmp(switchoverJmpBuf, 1);
}

void switchoverWait() { Zel::sleepFor(settleTime); }

}  // namespace TolvaneAgent
