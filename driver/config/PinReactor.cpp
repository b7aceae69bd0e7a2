// The GPIO pin reactors: one per configured pin, applying a change of the pin's direction
// or value to the chip while the driver runs. In other states nothing is queued: the next
// configGpios programs every pin, and entering running re-drives changed outputs.
#include "driver/config/PinReactor.h"

#include "TolvaneAgent.h"

namespace TolvaneAgent {

using PinReactor = SwitchDriver::ZelPinConfig;
using Hardware::Gpio::PinConfig;

PinReactor::ZelPinConfig(Zel::Ptr<PinConfig const> const& pin, SwitchDriver* driver)
    : MemberReactor(pin, driver) {
  if (!pin) return;
  handleDirection();
  handleValue();
}

PinReactor::~ZelPinConfig() { zelDoZombieReactors(true); }

void PinReactor::notifierIs(Zel::Ptr<PinConfig const> const& pin) {
  if (pin == watched()) return;
  bind(pin);
  if (!pin) return;
  if (!zelZombie()) handleDirection();
  if (!zelZombie()) handleValue();
}

SwitchDriver* PinReactor::runningDriver() const {
  SwitchDriver* d = switchDriver();
  if (!d || !watched() || d->state() != SwitchDriver::running) return nullptr;
  if (!d->gpioPinOnChip(*watched(), "ZelPinConfig")) return nullptr;
  return d;
}

void PinReactor::handleDirection() {
  SwitchDriver* d = runningDriver();
  if (!d) return;
  PinConfig const& pin = *watched();
  TRACE(3, "handleDirection"
               << " " << pin.name() << " " << pin.direction());
  U8 const code = d->gpioConfigDirectionToRegVal(watched());
  // No valid level until the direction write completes and republishes the pins.
  if (auto st = d->gpioPinStatus(pin.pinId(), "handleDirection")) {
    st->valueIs(Hardware::Gpio::valueNotSet);
  }
  d->setGpioDirectionInRegister(pin.pinId(), code);
  SwitchDriver::restart(d->gpioDirectionRequest());
}

void PinReactor::handleValue() {
  SwitchDriver* d = runningDriver();
  if (!d || watched()->direction() != PinConfig::output) return;
  TRACE(3, "handleValue"
               << " " << watched()->name() << " " << watched()->value());
  setupOneOutputGpio();
  SwitchDriver::restart(d->gpioOutRequest());
}

void PinReactor::setupOneOutputGpio() {
  SwitchDriver* d = switchDriver();
  if (!d || !watched() || watched()->direction() != PinConfig::output) return;
  PinConfig const& pin = *watched();
  if (!d->gpioPinOnChip(pin, "setupOneOutputGpio")) return;
  U8 const level = SwitchDriver::gpioOutputLevel(pin);
  // A value crossing a setToInput rule changes the pin's code as well.
  if (d->gpioConfigDirectionToRegVal(watched()) != d->getGpioDirectionInRegister(pin.pinId())) {
    handleDirection();
  }
  if (level) {
    d->setGpioOutputRegister(pin.pinId(), 1);
  } else {
    d->resetGpioOutputRegister(pin.pinId(), 1);
  }
}

void PinReactor::onDirection() {
  if (!zelZombie()) handleDirection();
}

void PinReactor::onValue() {
  if (!zelZombie()) handleValue();
}

}  // namespace TolvaneAgent
