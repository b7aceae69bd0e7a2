#include "agent/RedundancyStatusSm.h"

#include "platform/zel/Type.h"

namespace TolvaneAgent {

Zel::Ptr<RedundancyStatusSm> RedundancyStatusSm::RedundancyStatusSmIs(
    RedundancyStatusPtr const& status, Agent* agent) {
  return Zel::Ptr<RedundancyStatusSm>(new RedundancyStatusSm(status, agent));
}

RedundancyStatusSm::RedundancyStatusSm(RedundancyStatusPtr const& status, Agent* agent)
    : redundancyStatus_(status), tolvaneAgent_(agent) {}

RedundancyStatusSm::~RedundancyStatusSm() = default;

Zel::Type const* RedundancyStatusSm::fwkType() const {
  static Zel::Type const* const type =
      Zel::TypeRegistry::instance().type("TolvaneAgent::RedundancyStatusSm");
  return type;
}

}  // namespace TolvaneAgent
