/*
 * Publishes switchover progress and an agent's stage marks as maps keyed by stage name; a write
 * notifies with the stage when the map reports a change. The two entities share no state. The
 * status type has a factory and can be built by name, while the manager type is registered without
 * one.
 */
#include "platform/redundancy/RedundancyStatus.h"

#include "platform/zel/Type.h"

namespace Redundancy {

namespace {

Zel::Ptr<Zel::PtrInterface> makeStatus(std::vector<Zel::String8> const& args) {
  return Zel::makePtr<RedundancyStatus>(args.empty() ? Zel::Name("status")
                                                     : Zel::Name(args.front().str()));
}

Zel::TypeRegistration const redundancyStatusType("Redundancy::RedundancyStatus", &makeStatus);
// With no factory, mounting an empty path with this type leaves the path empty, so the entity has
// to be put there beforehand.
Zel::TypeRegistration const managerType("Redundancy::Agent::RedundancyStatusManager");

}  // namespace

RedundancyStatus::RedundancyStatus(Zel::Name name) : Entity(std::move(name)) {}
RedundancyStatus::~RedundancyStatus() = default;
Zel::Type const* RedundancyStatus::fwkType() const { return redundancyStatusType.type(); }

void RedundancyStatus::switchoverStageIs(Zel::String8 const& stage, bool reached) {
  if (stages_.is(stage, reached)) notify(&NotifieeConst::onSwitchoverStage, stage);
}

void RedundancyStatus::switchoverStageDel(Zel::String8 const& stage) {
  // A false entry and an absent one read alike; testing presence lets a false entry be removed and
  // announced too.
  if (!stages_.contains(stage)) return;
  stages_.del(stage);
  notify(&NotifieeConst::onSwitchoverStage, stage);
}

void RedundancyStatus::switchoverStageDelAll() {
  for (auto const& entry : stages_) switchoverStageDel(Zel::String8(entry.first));
}

namespace Agent {

RedundancyStatusManager::RedundancyStatusManager(Zel::Name name) : Entity(std::move(name)) {}
RedundancyStatusManager::~RedundancyStatusManager() = default;
Zel::Type const* RedundancyStatusManager::fwkType() const { return managerType.type(); }

void RedundancyStatusManager::vantorIndependentIs(Zel::String8 const& stage, bool independent) {
  if (independent_.is(stage, independent)) {
    notify(&NotifieeConst::onVantorIndependent, stage);
  }
}

}  // namespace Agent
}  // namespace Redundancy
