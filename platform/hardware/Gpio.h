// The GPIO model of a switch chip: the configuration of one pin (direction, wanted level,
// polarity) and its published status. The switch configuration and status hold one of
// each per pin, keyed by the pin id.
//
// TYPICAL USAGE
//   auto pin = Zel::makePtr<Hardware::Gpio::PinConfig>("ledAmber", 3);
//   pin->directionIs(Hardware::Gpio::PinConfig::output);
//   pin->valueIs(1);                       // logical level; activeLow inverts it on the wire
//   status->pin(3)->valueIs(1);            // what the driver publishes
#pragma once

#include "platform/zel/Attribute.h"
#include "platform/zel/Enum.h"

namespace Hardware::Gpio {

// The pin number on the chip (0 .. the family's pin count - 1).
using PinId = U8;

// A pin value that was never set (configuration) or is being changed (status).
inline constexpr U32 valueNotSet = 0xffffffff;

// One pin as the platform configures it. Written by the platform; the switch driver only
// reads it and reacts to changes of direction and value.
class PinConfig : public Zel::Entity {
 public:
  enum Direction : U32 { input = 0, output = 1, unmonitored = 2, familySpecific = 3 };
  ZEL_ENUM_TEXT(Direction, "Hardware::Gpio::PinConfig::Direction", "input", "output", "unmonitored",
                "familySpecific")

  class NotifieeConst : public Zel::BaseNotifiee<PinConfig> {
   public:
    virtual void onPinName() {}
    virtual void onActiveLow() {}
    virtual void onSetToInputIfInactive() {}
    virtual void onSetToInputIfActive() {}
    virtual void onDirection() {}
    virtual void onValue() {}

   protected:
    NotifieeConst() = default;
    explicit NotifieeConst(Zel::Ptr<PinConfig const> const& p) : BaseNotifiee(p) {}
  };
  using RawPtrConst = PinConfig const*;

  // The entity name doubles as the pin's name.
  PinConfig(Zel::Name name, PinId pinId);
  ~PinConfig() override;

  // The collection key; fixed.
  PinId pinId() const { return pinId_; }

  // The board signal's name, for traces.
  ZEL_ATTR(Zel::String8, pinName, PinName, {})
  // Nonzero: the electrical level is the inverse of the logical one (inputs and outputs).
  ZEL_ATTR(U32, activeLow, ActiveLow, 0)
  // An output whose value is 0 is programmed as an input (the board pulls it).
  ZEL_ATTR(bool, setToInputIfInactive, SetToInputIfInactive, false)
  // An output whose value is nonzero is programmed as an input.
  ZEL_ATTR(bool, setToInputIfActive, SetToInputIfActive, false)
  ZEL_ATTR(Direction, direction, Direction, input)
  // Logical level of an output: 0 inactive, 1 active, valueNotSet while unset.
  ZEL_ATTR(U32, value, Value, valueNotSet)

 private:
  PinId const pinId_;
};

// One pin as the switch driver publishes it.
class PinStatus : public Zel::Entity {
 public:
  class NotifieeConst : public Zel::BaseNotifiee<PinStatus> {
   public:
    virtual void onValue() {}

   protected:
    NotifieeConst() = default;
    explicit NotifieeConst(Zel::Ptr<PinStatus const> const& p) : BaseNotifiee(p) {}
  };

  PinStatus(Zel::Name name, PinId pinId);
  ~PinStatus() override;

  // The collection key; fixed.
  PinId pinId() const { return pinId_; }

  // The published logical level: 0 or 1; valueNotSet until the driver first publishes it
  // and while a direction change is under way.
  ZEL_ATTR(U32, value, Value, valueNotSet)

 private:
  PinId const pinId_;
};

}  // namespace Hardware::Gpio
