#include "agent/TolvaneSsoStatusSm.h"

#include "platform/zel/Type.h"

namespace TolvaneAgent {

Zel::Ptr<TolvaneSsoStatusSm> TolvaneSsoStatusSm::TolvaneSsoStatusSmIs(
    PciStatusDirPtr const& local, PciStatusDirPtr const& remote,
    SsoStatusPtr const& pcieSsoStatus) {
  return Zel::Ptr<TolvaneSsoStatusSm>(new TolvaneSsoStatusSm(local, remote, pcieSsoStatus));
}

TolvaneSsoStatusSm::TolvaneSsoStatusSm(PciStatusDirPtr const& local, PciStatusDirPtr const& remote,
                                       SsoStatusPtr const& pcieSsoStatus)
    : local_(local), remote_(remote), pcieSsoStatus_(pcieSsoStatus) {}

TolvaneSsoStatusSm::~TolvaneSsoStatusSm() = default;

Zel::Type const* TolvaneSsoStatusSm::fwkType() const {
  static Zel::Type const* const type =
      Zel::TypeRegistry::instance().type("TolvaneAgent::TolvaneSsoStatusSm");
  return type;
}

// Nothing is published yet, so there is nothing to withdraw.
void TolvaneSsoStatusSm::doPrepareToDie() {}

}  // namespace TolvaneAgent
