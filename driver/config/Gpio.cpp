// GPIO configuration: the in-reset programming of every configured pin, the completions
// that chain the direction, output and input writes and publish the pin levels, and the
// re-driving of output pins when the driver enters running.
#include "TolvaneAgent.h"
#include "driver/SwitchDriver.h"
#include "driver/config/PinReactor.h"

namespace TolvaneAgent {

using Hardware::Gpio::PinConfig;
using Hardware::Gpio::PinStatus;

// ---- Helpers ------------------------------------------------------------------------------

void SwitchDriver::initGpioDirectionRegister() {
  directionGpioRegIs(0, 0);
  directionGpioRegIs(1, 0);
}

void SwitchDriver::initGpioOutputRegister() {
  outputGpioRegIs(0, 0);
  outputGpioRegIs(1, 0);
}

U8 SwitchDriver::gpioOutputLevel(PinConfig const& pin) {
  if (pin.activeLow() != 0) return pin.value() == 0 ? 1 : 0;
  return (pin.value() & 0xffu) != 0 ? 1 : 0;
}

bool SwitchDriver::gpioPinNotOnChip(PinConfig const& pin, char const* caller) const {
  TRACE(6, caller << " " << name() << " pin " << unsigned{pin.pinId()} << " beyond the "
                  << unsigned{maxPinCount()} << " pins of the chip, ignored");
  return false;
}

PinStatus* SwitchDriver::gpioPinStatus(Hardware::Gpio::PinId id, char const* caller) const {
  auto const* const st = switchStatus() ? switchStatus()->pinIter().find(id) : nullptr;
  if (!st) {
    TRACE(6, caller << " " << name() << " pin " << unsigned{id} << " has no status");
    return nullptr;
  }
  return st->ptr();
}

// ---- Register code of a pin ---------------------------------------------------------------

U8 SwitchDriver::gpioDirectionCode(PinConfig::Direction direction, U8 input, U8 output,
                                   U8 familySpecific) {
  switch (direction) {
    case PinConfig::input:
    case PinConfig::unmonitored:
      return input;
    case PinConfig::output:
      return output;
    case PinConfig::familySpecific:
      return familySpecific;
  }
  // Not a direction of the model: leave the pin an input, which drives nothing.
  TRACE(0, name() << " gpioDirectionToRegVal: no such direction " << static_cast<U32>(direction));
  return input;
}

U8 SwitchDriver::gpioConfigDirectionToRegVal(Zel::Ptr<PinConfig const> const& pin) {
  U8 const inputCode = gpioDirectionToRegVal(PinConfig::input);
  if (!pin) return inputCode;
  U8 const code = gpioDirectionToRegVal(pin->direction());
  if (pin->direction() != PinConfig::output) return code;

  // An output the board must not drive in this state is left an input.
  U32 const value = pin->value();
  bool const asInput = value == Hardware::Gpio::valueNotSet ||
                       (pin->setToInputIfInactive() && value == 0) ||
                       (pin->setToInputIfActive() && value != 0);
  U8 const result = asInput ? inputCode : code;
  TRACE(9,
        "virtual U8 TolvaneAgent::SwitchDriver::gpioConfigDirectionToRegVal(const "
        "Zel::Ptr<const Hardware::Gpio::PinConfig>&)"
            << " : " << name() << " : GPIO direction in register (afterward): "
            << getGpioDirectionInRegister(pin->pinId()) << "; pin : " << pin->pinId()
            << "; pinName : " << pin->pinName() << "; logicalValue : " << value
            << "; actualOutputValue : " << gpioOutputLevel(*pin) << "; actualConfigValue : "
            << result << "; logicalConfigValue : " << gpioDirectionToRegVal(PinConfig::output));
  return result;
}

// ---- In-reset step ------------------------------------------------------------------------

void SwitchDriver::doConfigGpios() {
  initGpioDirectionRegister();
  initGpioOutputRegister();
  if (switchConfig()) {
    for (auto const& [id, pin] : switchConfig()->pinIter()) {
      if (!pin || !gpioPinOnChip(*pin, "doConfigGpios")) continue;
      setGpioDirectionInRegister(pin->pinId(), gpioConfigDirectionToRegVal(pin));
      // The output bit follows the value even when the pin is programmed as an input, so
      // the published level is the one it would drive.
      if (pin->direction() == PinConfig::output) {
        setGpioOutputRegister(pin->pinId(), gpioOutputLevel(*pin));
      }
    }
  }
  restart(gpioDirectionRequest());
}

// ---- Completions --------------------------------------------------------------------------

void SwitchDriver::handleGpioDirectionRequest() {
  if (completion(gpioDirectionRequest(), "handleGpioDirectionRequest") != Completion::success) {
    return;
  }
  // New directions: write the outputs, then read back every input.
  restart(gpioOutRequest());
  restart(gpioInRequest());
}

void SwitchDriver::handleGpioOutRequest() {
  if (completion(gpioOutRequest(), "handleGpioOutRequest") != Completion::success) return;
  if (!switchConfig()) return;
  for (auto const& [id, pin] : switchConfig()->pinIter()) {
    if (!pin || pin->direction() != PinConfig::output) continue;
    if (!gpioPinOnChip(*pin, "handleGpioOutRequest")) continue;
    auto const st = gpioPinStatus(pin->pinId(), "handleGpioOutRequest");
    if (!st) continue;
    bool const level = getGpioOutputRegister(pin->pinId()) != (pin->activeLow() != 0);
    st->valueIs(level ? 1u : 0u);
  }
}

void SwitchDriver::handleGpioInRequest() {
  Completion const c = completion(gpioInRequest(), "handleGpioInRequest");
  if (c == Completion::none) return;
  if (c == Completion::success) {
    setGpioInStatusValues(tickPlan());
    continueInReset();
  }
  // Polling goes on after a failed read as after a good one.
  if (state() == running && clock()) clock()->armIn(1.0);
}

void SwitchDriver::setGpioInStatusValues(TickPlan const& valid) {
  if (!switchConfig()) return;
  TickPlan const* plan = &valid;
  for (std::size_t i = 0; i < plan->pins.size();) {
    TickPin const& pin = plan->pins[i++];
    if (!gpioPinOnChip(pin, "setGpioInStatusValues")) continue;
    if (!pin.status) {
      gpioPinStatus(pin.id, "setGpioInStatusValues");  // traces the missing entry
      continue;
    }
    bool const level = getGpioInputRegister(pin.id) != pin.activeLow;
    // Taken first: a plan worked out anew while the publish notifies moves its pins.
    Hardware::Gpio::PinId const id = pin.id;
    U64 const before = Zel::NotifierBase::notifications();
    pin.status->valueIs(level ? 1u : 0u);
    if (Zel::NotifierBase::notifications() == before) continue;
    // Whoever watches the pin may have changed the pins: the walk goes on after this
    // one's id in the plan worked out again.
    plan = &tickPlan();
    i = 0;
    while (i < plan->pins.size() && plan->pins[i].id <= id) ++i;
  }
}

// ---- Entering running ---------------------------------------------------------------------

void SwitchDriver::maybeWriteGpioOutput() {
  TRACE(3, "maybeWriteGpioOutput"
               << " " << name());
  bool written = false;
  for (auto const& [id, reactor] : pinConfig_.reactors()) {
    auto const pin = switchConfig() ? switchConfig()->pin(id) : nullptr;
    if (!pin) {
      TRACE(6, "maybeWriteGpioOutput " << name() << " pin " << unsigned{id}
                                       << " has no configuration");
      continue;
    }
    auto const st = gpioPinStatus(id, "maybeWriteGpioOutput");
    if (!st || pin->value() == st->value()) continue;
    // A value changed while the driver was not running reaches the chip here.
    reactor->setupOneOutputGpio();
    TRACE(4, "maybeWriteGpioOutput"
                 << "writing Gpio output pin " << unsigned{id});
    written = true;
  }
  if (written) restart(gpioOutRequest());
}

}  // namespace TolvaneAgent
