/*
 * Runs the start hooks in order, pre-init before init, and latches the first stop request together
 * with its exit status.
 */
#include "platform/agentbase/CAgent.h"

namespace AgentBase {

CAgent::CAgent(Zel::Name name) : Mounter(std::move(name)) {}
CAgent::~CAgent() = default;

void CAgent::doPreInit() {}
void CAgent::doInit() {}
void CAgent::doMountsComplete(Vantor::MountStatus, Zel::Ptr<Vantor::EntityManager> const&) {}

void CAgent::doStart() {
  doPreInit();
  doInit();
}

void CAgent::doStop(int exitStatus) {
  if (stopped_) return;
  // Flag and status are set before the notification, so a notifiee that reads them or calls doStop
  // again finds the final values.
  stopped_ = true;
  exitStatus_ = exitStatus;
  notify(&NotifieeConst::onStopped);
}

Zel::String8 CAgent::attributeText(Zel::Name const& attribute) const {
  Zel::String8 const& a = attribute.string();
  if (a == "agentVantorName") return agentVantorName();
  if (a == "warm") return warm() ? "true" : "false";
  if (a == "cellId") return Zel::String8(std::to_string(cellId()));
  return {};
}

}  // namespace AgentBase
