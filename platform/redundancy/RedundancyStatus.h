// Supervisor redundancy: this supervisor's redundancy status (protocol, mode and the
// stages of a switchover) as the redundancy service publishes it, and the manager through
// which an agent tells that service how its switchover stages behave.
//
// TYPICAL USAGE
//   auto rs = Zel::makePtr<Redundancy::RedundancyStatus>("status");
//   rs->protocolIs(Redundancy::RedundancyProtocol::sso);
//   rs->modeIs(Redundancy::RedundancyMode::standby);      // onMode() once
//   rs->switchoverStageIs("PCIEAcquired", true);          // onSwitchoverStage("PCIEAcquired")
#pragma once

#include "platform/zel/Attribute.h"
#include "platform/zel/Enum.h"

namespace Redundancy {

// The redundancy protocol the two supervisors run.
struct RedundancyProtocolEnum {
  enum RedundancyProtocol : U32 { unknownProtocol = 0, simplex = 1, rpr = 2, sso = 3 };
  ZEL_ENUM_TEXT(RedundancyProtocol, "Redundancy::RedundancyProtocol", "unknownProtocol", "simplex",
                "rpr", "sso")
};
using RedundancyProtocol = RedundancyProtocolEnum::RedundancyProtocol;

// This supervisor's role.
struct RedundancyModeEnum {
  enum RedundancyMode : U32 {
    unknownMode = 0,
    disabled = 1,
    initializing = 2,
    standby = 3,
    switchover = 4,
    active = 5
  };
  ZEL_ENUM_TEXT(RedundancyMode, "Redundancy::RedundancyMode", "unknownMode", "disabled",
                "initializing", "standby", "switchover", "active")
};
using RedundancyMode = RedundancyModeEnum::RedundancyMode;

// This supervisor's redundancy status. switchoverStage holds, per stage name, whether the
// switchover has reached that stage.
class RedundancyStatus : public Zel::Entity {
 public:
  class NotifieeConst : public Zel::BaseNotifiee<RedundancyStatus> {
   public:
    virtual void onProtocol() {}
    virtual void onMode() {}
    virtual void onSwitchoverStage(Zel::String8) {}
    virtual void onSwitchoverStagezelImmediate() {}

   protected:
    NotifieeConst() = default;
    explicit NotifieeConst(Zel::Ptr<RedundancyStatus const> const& n) : BaseNotifiee(n) {}
  };

  explicit RedundancyStatus(Zel::Name name = "status");
  ~RedundancyStatus() override;
  Zel::Type const* fwkType() const override;

  ZEL_ATTR(RedundancyProtocol, protocol, Protocol, RedundancyProtocol::unknownProtocol)
  ZEL_ATTR(RedundancyMode, mode, Mode, RedundancyMode::unknownMode)

  // Whether the stage is reached; false for a stage not in the collection.
  bool switchoverStage(Zel::String8 const& stage) const { return stages_.get(stage); }
  bool switchoverStageExists(Zel::String8 const& stage) const { return stages_.contains(stage); }
  Zel::HashMap<Zel::String8, bool> const& switchoverStageIter() const { return stages_; }
  // Adds or sets a stage; notifies onSwitchoverStage(stage) when the entry changed.
  void switchoverStageIs(Zel::String8 const& stage, bool reached);
  void switchoverStageDel(Zel::String8 const& stage);
  void switchoverStageDelAll();
  void switchoverStageNotifyAll() const { notify(&NotifieeConst::onSwitchoverStagezelImmediate); }

 private:
  Zel::HashMap<Zel::String8, bool> stages_;
};

namespace Agent {

// The agent-side handle on the redundancy service: an agent marks which of its
// switchover stages do not depend on the database being in sync.
class RedundancyStatusManager : public Zel::Entity {
 public:
  class NotifieeConst : public Zel::BaseNotifiee<RedundancyStatusManager> {
   public:
    virtual void onVantorIndependent(Zel::String8) {}

   protected:
    NotifieeConst() = default;
    explicit NotifieeConst(Zel::Ptr<RedundancyStatusManager const> const& n) : BaseNotifiee(n) {}
  };

  explicit RedundancyStatusManager(Zel::Name name = "redundancyStatusManager");
  ~RedundancyStatusManager() override;
  Zel::Type const* fwkType() const override;

  // Whether the stage is marked independent of the database; false when never marked.
  bool vantorIndependent(Zel::String8 const& stage) const { return independent_.get(stage); }
  Zel::HashMap<Zel::String8, bool> const& vantorIndependentIter() const { return independent_; }
  void vantorIndependentIs(Zel::String8 const& stage, bool independent);

 private:
  Zel::HashMap<Zel::String8, bool> independent_;
};

}  // namespace Agent
}  // namespace Redundancy
