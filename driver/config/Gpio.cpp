// GPIO configuration: pin directions and output levels, and the published input levels.
#include "TolvaneAgent.h"
#include "driver/SwitchDriver.h"

namespace TolvaneAgent {

void SwitchDriver::doConfigGpios() { restart(gpioDirectionRequest()); }

void SwitchDriver::handleGpioDirectionRequest() {
  if (completion(gpioDirectionRequest(), __func__) != Completion::success) return;
  restart(gpioOutRequest());
  restart(gpioInRequest());
}

void SwitchDriver::handleGpioOutRequest() { completion(gpioOutRequest(), __func__); }

void SwitchDriver::handleGpioInRequest() {
  Completion const c = completion(gpioInRequest(), __func__);
  if (c == Completion::none) return;
  if (c == Completion::success) {
    setGpioInStatusValues();
    continueInReset();
  }
  if (state() == running && clock()) clock()->armIn(1.0);
}

void SwitchDriver::setGpioInStatusValues() {}

void SwitchDriver::maybeWriteGpioOutput() {}

U8 SwitchDriver::gpioConfigDirectionToRegVal(Zel::Ptr<PinConfig const> const& pin) {
  return pin ? gpioDirectionToRegVal(pin->direction()) : 0;
}

}  // namespace TolvaneAgent
