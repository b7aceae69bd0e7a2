/*
 * Holds the process-wide directory in one static pointer that the three singleton functions read,
 * fill and clear.
 */
#include "platform/smbusclient/SmbusDir.h"

#include "platform/zel/Type.h"

namespace SmbusClient {

namespace {

Zel::TypeRegistration const smbusDirType("SmbusClient::SmbusDir");

Zel::Ptr<SmbusDir>& singleton() {
  static Zel::Ptr<SmbusDir> dir;
  return dir;
}

}  // namespace

SmbusDir::SmbusDir() : Entity("SmbusDir") {}
SmbusDir::~SmbusDir() = default;
Zel::Type const* SmbusDir::fwkType() const { return smbusDirType.type(); }

Zel::Ptr<SmbusDir> SmbusDir::singletonExists() { return singleton(); }

Zel::Ptr<SmbusDir> SmbusDir::singletonIs() {
  if (!singleton()) singleton() = Zel::Ptr<SmbusDir>(new SmbusDir);
  return singleton();
}

// Drops just this reference: a caller still holding the old directory keeps it, while the next
// singletonIs makes a different one.
void SmbusDir::singletonDel() { singleton() = nullptr; }

}  // namespace SmbusClient
