/*
 * Keeps register access tied to presence: a change of presence recomputes the one pointer that
 * accesses test, then tells the reactors. Parameter reads go through the same pointer and leave
 * their text in a member for the caller to fetch. Ham only holds the access object and the device
 * name, and notifies when either changes.
 */
#include "platform/fru/Ham.h"

#include <cerrno>

namespace Fru {

HamBackend::~HamBackend() = default;

// Presence starts false, so even with a backend, accesses are refused until
// hardwarePresentIs(true).
HamImpl::HamImpl(Zel::Name name, Zel::Ptr<HamBackend> backend)
    : Entity(std::move(name)), backend_(std::move(backend)) {}

HamImpl::~HamImpl() = default;

Zel::Ptr<HamImpl> HamImpl::hamImplIs(Zel::Name name, Zel::Ptr<HamBackend> backend) {
  return Zel::Ptr<HamImpl>(new HamImpl(std::move(name), std::move(backend)));
}

void HamImpl::hardwarePresentIs(bool present) {
  if (!Zel::changeIs(hardwarePresent_, present)) return;
  // Done before notify, so a reactor that reads registers on arrival already gets the backend.
  accessUpdate();
  notify(&Notifiee::onHardwarePresent);
}

void HamImpl::readDriverParameter(Zel::String8 const& name) {
  if (!access_) {
    throw Zel::ErrnoException(Zel::format("%s: cannot read %s", this->name().c_str(), name.c_str()),
                              ENODEV);
  }
  // Read into a local, so a failed read keeps the previous result.
  Zel::String8 out;
  if (int const err = access_->parameterRead(name, &out)) {
    throw Zel::ErrnoException(Zel::format("%s: cannot read %s", this->name().c_str(), name.c_str()),
                              err);
  }
  readDriverParameterResult_ = std::move(out);
}

PciHamImpl::PciHamImpl(Zel::Name name, Hardware::PciDeviceAddr address,
                       Zel::Ptr<HamBackend> backend)
    : HamImpl(std::move(name), std::move(backend)), address_(address) {}

Zel::Ptr<PciHamImpl> PciHamImpl::pciHamImplIs(Zel::Name name, Hardware::PciDeviceAddr address,
                                              Zel::Ptr<HamBackend> backend) {
  return Zel::Ptr<PciHamImpl>(new PciHamImpl(std::move(name), address, std::move(backend)));
}

Ham::Ham(Zel::Name name, Zel::Ptr<HamImpl> impl)
    : Entity(std::move(name)), hamImpl_(std::move(impl)) {}

Zel::Ptr<Ham> Ham::hamIs(Zel::Name name, Zel::Ptr<HamImpl> impl) {
  return Zel::Ptr<Ham>(new Ham(std::move(name), std::move(impl)));
}

void Ham::hamImplIs(Zel::Ptr<HamImpl> const& impl) {
  // Compares pointers: setting the same object again notifies nobody.
  if (impl == hamImpl_) return;
  hamImpl_ = impl;
  notify(&NotifieeConst::onHamImpl);
}

void Ham::deviceNameIs(Zel::Name const& n) {
  if (Zel::changeIs(deviceName_, n)) notify(&NotifieeConst::onDeviceName);
}

}  // namespace Fru
