// Hot-plug and link speed: each port's slot capabilities and target link speed are read,
// compared with the configuration and written where they differ.
#include "TolvaneAgent.h"
#include "driver/SwitchDriver.h"

namespace TolvaneAgent {

void SwitchDriver::doReadHotplugAndSpeed() { restart(hotplugAndSpeedReadOvik()); }

// Until the images read back are compared with the configuration, the flag keeps the
// value it has.
void SwitchDriver::doCheckHotplugAndSpeedConfigured() {}

void SwitchDriver::doSetHotplugAndSpeed() { restart(hotplugAndSpeedOvik()); }

void SwitchDriver::handleReadHotplugAndSpeed() {
  if (completion(hotplugAndSpeedReadOvik(), __func__) == Completion::success) continueInReset();
}

void SwitchDriver::handleHotplugAndSpeed() {
  if (completion(hotplugAndSpeedOvik(), __func__) == Completion::success) continueInReset();
}

}  // namespace TolvaneAgent
