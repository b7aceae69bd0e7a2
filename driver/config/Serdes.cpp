// SerDes drive level, transmit de-emphasis, receive equalization, signal detect and the
// electrical-idle erratum: the completion of each write and the signal-detect step. The
// families compose the lane images and the erratum values; the signal-detect images keep
// the family's constant from construction.
#include "TolvaneAgent.h"
#include "driver/SwitchDriver.h"

namespace TolvaneAgent {

namespace {

// The chip needs this long after the electrical-idle workaround before its enumeration
// settles.
constexpr double kEnumerationDelay = 5.0;

}  // namespace

void SwitchDriver::doSetSignalDetectLevel() { restart(signalDetectLevel()); }

void SwitchDriver::handleSerDesDriveLevel() {
  if (completion(serDesDriveLevel(), "handleSerDesDriveLevel") == Completion::success) {
    continueInReset();
  }
}

void SwitchDriver::handleTxDeEmpahsis() {
  if (completion(txDeEmphasis(), "handleTxDeEmpahsis") == Completion::success) continueInReset();
}

void SwitchDriver::handleRxEqualization() {
  if (completion(rxEqualization(), "handleRxEqualization") == Completion::success) {
    continueInReset();
  }
}

void SwitchDriver::handleSignalDetectLevel() {
  if (completion(signalDetectLevel(), "handleSignalDetectLevel") == Completion::success) {
    continueInReset();
  }
}

void SwitchDriver::handleErratum15() {
  if (completion(thisPcieSwitchIsBuggyErratum15(), "handleErratum15") != Completion::success) {
    return;
  }
  // The sequence goes on when the delay expires (handleEnumerationDelay).
  if (state() == inReset && enumerationDelay()) enumerationDelay()->armIn(kEnumerationDelay);
}

}  // namespace TolvaneAgent
