// Software power fuses: why a card must stay powered off, and the requests to power-cycle
// a card. Both are keyed by the card's name ("Supervisor2", "Linecard3").
//
// TYPICAL USAGE
//   fuse->powerOffReasonIs("Supervisor2", "operator");
//   if (fuse->powerOffReason("Supervisor2").empty()) powerOn();
//   fuse->powerCycleRequestedIs("Linecard3", Zel::now());
#pragma once

#include "platform/zel/Attribute.h"

namespace Power {

class SoftwareFuse : public Zel::Entity {
 public:
  class NotifieeConstKeyless : public Zel::BaseNotifiee<SoftwareFuse> {
   public:
    // Keyless collection hooks sit here, one level below the keyed ones, so that taking
    // the keyed hook's address stays unambiguous.
    virtual void onPowerOffReason() {}
    virtual void onPowerCycleRequested() {}

   protected:
    NotifieeConstKeyless() = default;
    explicit NotifieeConstKeyless(Zel::Ptr<SoftwareFuse const> const& f) : BaseNotifiee(f) {}
  };
  class NotifieeConst : public NotifieeConstKeyless {
   public:
    virtual void onPowerOffReason(Zel::String8) {}
    virtual void onPowerOffReasonzelImmediate() {}
    virtual void onPowerCycleRequested(Zel::String8) {}
    virtual void onPowerCycleRequestedzelImmediate() {}

   protected:
    NotifieeConst() = default;
    explicit NotifieeConst(Zel::Ptr<SoftwareFuse const> const& f) : NotifieeConstKeyless(f) {}
  };

  explicit SoftwareFuse(Zel::Name name);
  ~SoftwareFuse() override;
  Zel::Type const* fwkType() const override;

  // Why a card is held powered off, by card name; the empty text when none is recorded.
  // Written by the platform's power management; a non-empty reason keeps the card off.
  Zel::String8 powerOffReason(Zel::String8 const& card) const { return powerOffReason_.get(card); }
  Zel::HashMap<Zel::String8, Zel::String8> const& powerOffReasonIter() const {
    return powerOffReason_;
  }
  std::size_t powerOffReasonSize() const { return powerOffReason_.size(); }
  void powerOffReasonIs(Zel::String8 const& card, Zel::String8 const& reason);
  void powerOffReasonDel(Zel::String8 const& card);
  void powerOffReasonNotifyAll() const { notify(&NotifieeConst::onPowerOffReasonzelImmediate); }

  // Power-cycle requests by card name, valued with the time of the request (Zel::now()
  // seconds); 0 when the card has none. Written by the agents, carried out by the platform.
  double powerCycleRequested(Zel::String8 const& card) const {
    return powerCycleRequested_.get(card);
  }
  Zel::HashMap<Zel::String8, double> const& powerCycleRequestedIter() const {
    return powerCycleRequested_;
  }
  std::size_t powerCycleRequestedSize() const { return powerCycleRequested_.size(); }
  // Records (or renews) the request; a repeated request at a new time notifies again.
  void powerCycleRequestedIs(Zel::String8 const& card, double time);
  void powerCycleRequestedDel(Zel::String8 const& card);
  void powerCycleRequestedNotifyAll() const {
    notify(&NotifieeConst::onPowerCycleRequestedzelImmediate);
  }

 private:
  Zel::HashMap<Zel::String8, Zel::String8> powerOffReason_;
  Zel::HashMap<Zel::String8, double> powerCycleRequested_;
};

}  // namespace Power
