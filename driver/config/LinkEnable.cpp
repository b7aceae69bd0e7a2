// Port enable and the link-up check of the in-reset sequence.
#include "TolvaneAgent.h"
#include "driver/SwitchDriver.h"
#include "platform/fru/Ham.h"

namespace TolvaneAgent {

void SwitchDriver::doSetLinkEnable(bool disableUpstream, bool disableNt, U32 mask) {
  TRACE(3, "doSetLinkEnable " << name() << " disableUpstream " << disableUpstream << " disableNt "
                              << disableNt << " disableMask 0x" << std::hex << mask);
  restart(enablePort());
}

void SwitchDriver::handleEnablePort() {
  if (completion(enablePort(), __func__) == Completion::success) continueInReset();
}

void SwitchDriver::doCheckLinkUp() {
  if (!portLinkStatusReadDone()) {
    if (clock()) clock()->armIn(0.5);
    return;
  }
  if (hamTimer()) hamTimer()->armIn(8.0);
}

void SwitchDriver::handlePortStatus() {
  if (completion(portLinkStatus(), __func__) != Completion::success) return;
  if (state() != inReset) return;
  portLinkStatusReadDone_ = true;
  handleOvikCompletionInReset();
}

}  // namespace TolvaneAgent
