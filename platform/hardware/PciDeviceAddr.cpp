/*
 * Renders a PCI address as hexadecimal text, to which streaming adds a bridge's bus range.
 */
#include "platform/hardware/PciDeviceAddr.h"

namespace Hardware {

Zel::String8 PciDeviceAddr::text() const {
  Zel::String8 out;
  // Four, two, two and one digits plus three separators.
  out.reserve(12);
  Zel::hexAppend(out, domain_, 4);
  out += ':';
  Zel::hexAppend(out, bus_, 2);
  out += ':';
  Zel::hexAppend(out, device_, 2);
  out += '.';
  Zel::hexAppend(out, function_);
  return out;
}

std::ostream& operator<<(std::ostream& os, PciDeviceAddr const& a) {
  os << a.text();
  // One set end prints both; an unset 256 then shows as 100.
  if (a.secondaryBus() != PciDeviceAddr::busUnset ||
      a.subordinateBus() != PciDeviceAddr::busUnset) {
    os << Zel::format(" [%02x-%02x]", a.secondaryBus(), a.subordinateBus());
  }
  return os;
}

}  // namespace Hardware
