// The address of a PCI device (domain, bus, device, function) and, for a bridge, the range
// of buses behind it. Bus numbers are 16 bits wide so that 256 can mean "not set".
#pragma once

#include <ostream>

#include "platform/zel/Types.h"

namespace Hardware {

class PciDeviceAddr {
 public:
  static constexpr U16 busUnset = 256;

  constexpr PciDeviceAddr() = default;
  constexpr PciDeviceAddr(U16 domain, U16 bus, U8 device, U8 function, U16 secondaryBus = busUnset,
                          U16 subordinateBus = busUnset)
      : domain_(domain),
        bus_(bus),
        device_(device),
        function_(function),
        secondaryBus_(secondaryBus),
        subordinateBus_(subordinateBus) {}

  constexpr U16 domain() const { return domain_; }
  constexpr U16 bus() const { return bus_; }
  constexpr U8 device() const { return device_; }
  constexpr U8 function() const { return function_; }
  constexpr U16 secondaryBus() const { return secondaryBus_; }
  constexpr U16 subordinateBus() const { return subordinateBus_; }

  constexpr void domainIs(U16 v) { domain_ = v; }
  constexpr void busIs(U16 v) { bus_ = v; }
  constexpr void deviceIs(U8 v) { device_ = v; }
  constexpr void functionIs(U8 v) { function_ = v; }
  constexpr void secondaryBusIs(U16 v) { secondaryBus_ = v; }
  constexpr void subordinateBusIs(U16 v) { subordinateBus_ = v; }

  constexpr bool operator==(PciDeviceAddr const&) const = default;

  // "dddd:bb:dd.f" in hexadecimal, as sysfs names the device.
  Zel::String8 text() const;

 private:
  U16 domain_ = 0;
  U16 bus_ = busUnset;
  U8 device_ = 0;
  U8 function_ = 0;
  U16 secondaryBus_ = busUnset;
  U16 subordinateBus_ = busUnset;
};

// "dddd:bb:dd.f", followed by " [secondary-subordinate]" when the bus range is set.
std::ostream& operator<<(std::ostream& os, PciDeviceAddr const& a);

}  // namespace Hardware
