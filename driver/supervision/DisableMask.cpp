// The port disable mask: the ports that operators' disable and reset requests hold
// link-disabled, passed to every recomputation of the port enables.
#include "driver/SwitchDriver.h"

namespace TolvaneAgent {

// Switch ports are numbered below 32; a larger number wraps instead of shifting out.
void SwitchDriver::setPortDisableMask(U32 portNum) {
  disableMaskIs(disableMask() | RegisterBits::bit(portNum));
}

void SwitchDriver::clearPortDisableMask(U32 portNum) {
  disableMaskIs(disableMask() & ~RegisterBits::bit(portNum));
}

}  // namespace TolvaneAgent
