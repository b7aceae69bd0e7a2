// The reactor of one configured GPIO pin, SwitchDriver::ZelPinConfig; the driver keeps one
// per pin of the configuration.
#pragma once

#include "driver/SwitchDriver.h"

namespace TolvaneAgent {

// One configured GPIO pin: applies changes of its direction and value to the chip while
// the driver runs; in other states the next configGpios or entry into running does it.
class SwitchDriver::ZelPinConfig : public MemberReactor<PinConfig> {
 public:
  // A reactor built while the driver runs programs its pin at once.
  ZelPinConfig(Zel::Ptr<PinConfig const> const& pin, SwitchDriver* driver);
  ~ZelPinConfig() override;

  Hardware::Gpio::PinId fwkKey() const { return watched() ? watched()->pinId() : 0; }
  // Watches another configuration of the pin; a new one is programmed at once.
  void notifierIs(Zel::Ptr<PinConfig const> const& pin);
  void rebind(Zel::Ptr<PinConfig const> const& pin) { notifierIs(pin); }

  void handleDirection();
  void handleValue();
  // Puts an output pin's code and level into the shadows; the caller writes the output
  // register.
  void setupOneOutputGpio();

  void onDirection() override;
  void onValue() override;

 private:
  // The owner when it runs and the pin is one the chip has; null otherwise.
  SwitchDriver* runningDriver() const;
};

}  // namespace TolvaneAgent
