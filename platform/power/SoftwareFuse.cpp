/*
 * Keeps two independent maps keyed by card and tells notifiees when an entry changes. A
 * notification carries just the card, so a listener reads the value back through the getters. The
 * type is registered with a factory, so the entity can be built by type name.
 */
#include "platform/power/SoftwareFuse.h"

#include "platform/zel/Type.h"

namespace Power {

namespace {

Zel::Ptr<Zel::PtrInterface> makeFuse(std::vector<Zel::String8> const& args) {
  return Zel::makePtr<SoftwareFuse>(args.empty() ? Zel::Name() : Zel::Name(args.front().str()));
}

Zel::TypeRegistration const softwareFuseType("Power::SoftwareFuse", &makeFuse);

}  // namespace

SoftwareFuse::SoftwareFuse(Zel::Name name) : Entity(std::move(name)) {}
SoftwareFuse::~SoftwareFuse() = default;
Zel::Type const* SoftwareFuse::fwkType() const { return softwareFuseType.type(); }

void SoftwareFuse::powerOffReasonIs(Zel::String8 const& card, Zel::String8 const& reason) {
  if (powerOffReason_.is(card, reason)) notify(&NotifieeConst::onPowerOffReason, card);
}

void SoftwareFuse::powerOffReasonDel(Zel::String8 const& card) {
  // An entry holding an empty reason reads the same as a missing one, so presence is tested rather
  // than the value.
  if (!powerOffReason_.contains(card)) return;
  powerOffReason_.del(card);
  notify(&NotifieeConst::onPowerOffReason, card);
}

void SoftwareFuse::powerCycleRequestedIs(Zel::String8 const& card, double time) {
  if (powerCycleRequested_.is(card, time)) notify(&NotifieeConst::onPowerCycleRequested, card);
}

void SoftwareFuse::powerCycleRequestedDel(Zel::String8 const& card) {
  if (!powerCycleRequested_.contains(card)) return;
  powerCycleRequested_.del(card);
  notify(&NotifieeConst::onPowerCycleRequested, card);
}

}  // namespace Power
