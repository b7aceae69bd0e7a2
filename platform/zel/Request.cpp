/*
 * Stores a request's state and status, and passes on only real changes: a repeated value triggers
 * nothing.
 */
#include "platform/zel/Request.h"

namespace Zel {

Request::~Request() = default;

void Request::stateIs(State s) {
  if (!changeIs(state_, s)) return;
  handleState();
  notify(&NotifieeConst::onState);
}

void Request::statusIs(Status s) {
  if (changeIs(status_, s)) notify(&NotifieeConst::onStatus);
}

}  // namespace Zel
