/*
 * Infos list themselves on construction and delist themselves on destruction, so a lookup by cell
 * finds live objects only, while the setters store a value before they notify.
 */
#include "platform/drelem/DrelEmInfo.h"

#include "platform/zel/Type.h"

namespace DrelEm {

namespace {
Zel::TypeRegistration const drelEmInfoType("DrelEm::DrelEmInfo");

// Built on first use, so an info constructed during static initialization finds the list ready.
std::vector<DrelEmInfo*>& live() {
  static std::vector<DrelEmInfo*> infos;
  return infos;
}
}  // namespace

// The returned pointers own nothing: one dangles as soon as its info is destroyed.
std::vector<DrelEmInfo*> DrelEmInfo::infosOf(U32 cellId) {
  std::vector<DrelEmInfo*> out;
  for (DrelEmInfo* i : live()) {
    if (i->cellId() == cellId) out.push_back(i);
  }
  return out;
}

DrelEmInfo::DrelEmInfo(Zel::Name name, U32 cellId, bool ssoStandby)
    : Entity(std::move(name)),
      cellId_(cellId),
      ssoStandby_(ssoStandby),
      localRedundancyMode_(ssoStandby ? "standby" : "unknown") {
  live().push_back(this);
}

DrelEmInfo::~DrelEmInfo() { std::erase(live(), this); }
Zel::Type const* DrelEmInfo::fwkType() const { return drelEmInfoType.type(); }

void DrelEmInfo::localRedundancyModeIs(Zel::String8 const& mode) {
  if (Zel::changeIs(localRedundancyMode_, mode)) notify(&NotifieeConst::onLocalRedundancyMode);
}

void DrelEmInfo::kernelEventIs(Zel::String8 const& event) {
  kernelEvent_ = event;
  ++kernelEvents_;
  if (ssoStandby_) notify(&NotifieeConst::onKernelEvent);
}

void DrelEmInfo::peerStateConfigIs(Zel::String8 const& state) {
  // Counted before the comparison: writing "Power on" twice in a row to a new info gives two
  // writes but one notification.
  ++peerStateConfigWrites_;
  if (Zel::changeIs(peerStateConfig_, state)) notify(&NotifieeConst::onPeerStateConfig);
}

}  // namespace DrelEm
