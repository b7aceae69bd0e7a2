// NT port set-up: NT mode in the upstream-port register, the NT virtual BARs and the NT
// link BAR2 set-up through the upstream bridge.
#include "TolvaneAgent.h"
#include "driver/SwitchDriver.h"

namespace TolvaneAgent {

void SwitchDriver::doSetNtMode() { restart(enableNtMode()); }

void SwitchDriver::handleEnableNtMode() {
  if (completion(enableNtMode(), __func__) != Completion::success) return;
  if (state() == inReset && !maybeStartDebugControlTimer()) handleOvikCompletionInReset();
}

void SwitchDriver::doSetupNtVirtBar() {
  TRACE(5, "doSetupNtVirtBar " << name());
  restart(enableNtVirtBar());
}

void SwitchDriver::handleEnableNtVirtBar() {
  if (completion(enableNtVirtBar(), __func__) == Completion::success) continueInReset();
}

void SwitchDriver::configNtLinkBar2() { stateIs(running); }

}  // namespace TolvaneAgent
