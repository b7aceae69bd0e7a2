/*
 * Builds a switch pin's configuration and status objects.
 */
#include "platform/hardware/Gpio.h"

namespace Hardware::Gpio {

PinConfig::PinConfig(Zel::Name name, PinId pinId) : Entity(std::move(name)), pinId_(pinId) {
  // The parameter has been moved from, so this reads the entity's own name.
  pinName_ = this->name().string();
}

PinConfig::~PinConfig() = default;

PinStatus::PinStatus(Zel::Name name, PinId pinId) : Entity(std::move(name)), pinId_(pinId) {}

PinStatus::~PinStatus() = default;

}  // namespace Hardware::Gpio
