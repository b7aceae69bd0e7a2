#include "platform/hardware/PciDeviceAddr.h"

namespace Hardware {

std::ostream& operator<<(std::ostream& os, PciDeviceAddr const& a) {
  os << Zel::format("%04x:%02x:%02x.%01x", a.domain(), a.bus(), a.device(), a.function());
  if (a.secondaryBus() != PciDeviceAddr::busUnset ||
      a.subordinateBus() != PciDeviceAddr::busUnset) {
    os << Zel::format(" [%02x-%02x]", a.secondaryBus(), a.subordinateBus());
  }
  return os;
}

}  // namespace Hardware
