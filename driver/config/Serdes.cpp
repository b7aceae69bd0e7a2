// SerDes drive level, transmit de-emphasis, receive equalization, signal detect and the
// electrical-idle erratum.
#include "TolvaneAgent.h"
#include "driver/SwitchDriver.h"

namespace TolvaneAgent {

void SwitchDriver::doSetSignalDetectLevel() { restart(signalDetectLevel()); }

void SwitchDriver::handleSerDesDriveLevel() {
  if (completion(serDesDriveLevel(), __func__) == Completion::success) continueInReset();
}

void SwitchDriver::handleTxDeEmpahsis() {
  if (completion(txDeEmphasis(), __func__) == Completion::success) continueInReset();
}

void SwitchDriver::handleRxEqualization() {
  if (completion(rxEqualization(), __func__) == Completion::success) continueInReset();
}

void SwitchDriver::handleSignalDetectLevel() {
  if (completion(signalDetectLevel(), __func__) == Completion::success) continueInReset();
}

void SwitchDriver::handleErratum15() {
  if (completion(thisPcieSwitchIsBuggyErratum15(), __func__) != Completion::success) return;
  // The chip needs this long after the workaround before its enumeration settles.
  if (state() == inReset && enumerationDelay()) enumerationDelay()->armIn(5.0);
}

}  // namespace TolvaneAgent
