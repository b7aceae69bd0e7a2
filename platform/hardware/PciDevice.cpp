/*
 * Registers the two PCI directory types with factories, so they can be created from a type name
 * and a list of texts. Each directory reports its type from that same registration object. The
 * device classes are not registered here and are constructed directly with a name.
 */
#include "platform/hardware/PciDevice.h"

#include "platform/zel/Type.h"

namespace Hardware {

namespace {

// The database builds the directories it mounts by type name; the first text names the
// entity.
template <typename T>
Zel::Ptr<Zel::PtrInterface> makeNamed(std::vector<Zel::String8> const& args) {
  // No text gives an empty name; texts after the first are ignored.
  return Zel::makePtr<T>(args.empty() ? Zel::Name() : Zel::Name(args.front().str()));
}

Zel::TypeRegistration const pciDeviceConfigDirType("Hardware::PciDeviceConfigDir",
                                                   &makeNamed<PciDeviceConfigDir>);
Zel::TypeRegistration const pciDeviceStatusDirType("Hardware::PciDeviceStatusDir",
                                                   &makeNamed<PciDeviceStatusDir>);

}  // namespace

PciDeviceConfig::PciDeviceConfig(Zel::Name name) : Entity(std::move(name)) {}
PciDeviceConfig::~PciDeviceConfig() = default;

PciDeviceConfigDir::PciDeviceConfigDir(Zel::Name name) : Entity(std::move(name)) {}
PciDeviceConfigDir::~PciDeviceConfigDir() = default;
// Reads a static of this file, so it is valid only once that has been constructed.
Zel::Type const* PciDeviceConfigDir::fwkType() const { return pciDeviceConfigDirType.type(); }

PciDeviceStatus::PciDeviceStatus(Zel::Name name) : Entity(std::move(name)) {}
PciDeviceStatus::~PciDeviceStatus() = default;

PciDeviceStatusDir::PciDeviceStatusDir(Zel::Name name) : Entity(std::move(name)) {}
PciDeviceStatusDir::~PciDeviceStatusDir() = default;
Zel::Type const* PciDeviceStatusDir::fwkType() const { return pciDeviceStatusDirType.type(); }

}  // namespace Hardware
