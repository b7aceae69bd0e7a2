// The agents of a scenario's supervisor on its simulated chassis, hosted in this process
// on the virtual clock from 0: the chassis, its own host root, and the per-cell and the
// system agent started on it, as the runner starts them. Destroying it releases the
// agents (the last one takes its bus-error handler back; a new system agent starts from a
// fresh switchover state) and drops what they left queued and the SMBus client directory,
// so that the next one starts afresh (fuzzing, exploration, soak).
//
//   Sim::Scenario s = Sim::Scenario::fromFile(path);
//   TestSupport::ChassisAgents run(s);
//   run.runFor(60);
//   run.chassis().switchOf("fabricSwitch")->status->inService();
#pragma once

#include <memory>
#include <vector>

#include "TolvaneAgent.h"
#include "agent/Agent.h"
#include "platform/cell/Cell.h"
#include "platform/smbusclient/SmbusDir.h"
#include "platform/zel/HostRoot.h"
#include "sim/Chassis.h"
#include "sim/HostTree.h"
#include "support/TaskEnvironment.h"

namespace TestSupport {

class ChassisAgents {
 public:
  // Builds the chassis; the agents start at once unless start is false. The scenario
  // must outlive this object.
  explicit ChassisAgents(Sim::Scenario const& scenario, bool start = true)
      : chassis_(std::make_unique<Sim::Chassis>(scenario)),
        host_(std::make_unique<Sim::HostTree>(*chassis_)),
        hostRoot_(std::make_unique<Zel::ScopedHostRoot>(host_->root())) {
    Cell::cellIdIs(static_cast<U8>(scenario.cell));
    if (start) this->start();
  }
  ~ChassisAgents() {
    agents_.clear();
    task_.activity().reset();
    hostRoot_.reset();
    host_.reset();
    chassis_.reset();
    SmbusClient::SmbusDir::singletonDel();
  }
  ChassisAgents(ChassisAgents const&) = delete;
  ChassisAgents& operator=(ChassisAgents const&) = delete;

  // The per-cell agent drives this supervisor's own switches, the system agent the
  // chassis-wide ones and redundancy.
  void start() {
    for (bool system : {false, true}) {
      Zel::Ptr<TolvaneAgent::Agent> agent =
          TolvaneAgent::agentFactory(system ? "TolvaneSystem" : "Tolvane");
      agent->environmentIs(chassis_->agentEnvironment(system));
      agents_.push_back(agent);
    }
    for (auto const& a : agents_) a->doStart();
  }

  Sim::Chassis& chassis() { return *chassis_; }
  std::vector<Zel::Ptr<TolvaneAgent::Agent>> const& agents() const { return agents_; }
  Zel::TaskEnvironment& task() { return task_; }
  double now() const { return task_.now(); }
  // Runs everything due in the next seconds of simulated time.
  void runFor(double seconds) { task_.fastForwardBy(seconds); }

  // Every switch running and in service, by the status the chassis publishes.
  bool allInService() const {
    for (Sim::Chassis::Switch const& sw : chassis_->switches()) {
      if (!sw.status->inService()) return false;
    }
    return true;
  }

 private:
  Zel::TaskEnvironment task_;
  std::unique_ptr<Sim::Chassis> chassis_;
  std::unique_ptr<Sim::HostTree> host_;
  std::unique_ptr<Zel::ScopedHostRoot> hostRoot_;
  std::vector<Zel::Ptr<TolvaneAgent::Agent>> agents_;
};

}  // namespace TestSupport
