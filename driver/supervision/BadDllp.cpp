// The bad DLLP counters of every port, read after a failed link-up check so that the trace
// shows each port's data link layer error count.
#include "TolvaneAgent.h"
#include "driver/SwitchDriver.h"

namespace TolvaneAgent {

void SwitchDriver::doGetBadDLLPCount() { restart(badDLLPCountOvik()); }

void SwitchDriver::handleBadDLLPCountOvik() {
  // Only traced: the sequence goes on without waiting for the counts.
  if (completion(badDLLPCountOvik(), __func__) != Completion::success) return;
  // The counters sit in the binding's order: bridge by bridge, port by port.
  for (BoundPort const& b : boundPorts()) {
    TRACE(1, "handleBadDLLPCountOvik " << name() << " Bad DLLP Count:" << badDLLPCountReg(b.index));
  }
}

}  // namespace TolvaneAgent
