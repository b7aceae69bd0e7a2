// Stuck downstream port detection and recovery on the running driver's tick.
#include "TolvaneAgent.h"
#include "driver/SwitchDriver.h"

namespace TolvaneAgent {

void SwitchDriver::handleStuckDownstreamPortReqest() {
  completion(stuckDownstreamPortRequest(), __func__);
}

void SwitchDriver::doStuckDownstreamPortDetection() {
  TRACE(3, "doStuckDownstreamPortDetection " << name());
}

}  // namespace TolvaneAgent
