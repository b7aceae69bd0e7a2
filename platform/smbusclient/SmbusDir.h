// The SMBus client directory: the process-wide entry through which an agent's SMBus
// clients are named. An agent sets it up once at start-up with the system's name and the
// base name its clients take.
//
// TYPICAL USAGE
//   Zel::Ptr<SmbusClient::SmbusDir> d = SmbusClient::SmbusDir::singletonExists();
//   if (!d) d = SmbusClient::SmbusDir::singletonIs();
//   d->sysnameIs(em->sysname());
//   d->clientBaseNameIs("Tolvane");
#pragma once

#include "platform/zel/Attribute.h"

namespace SmbusClient {

class SmbusDir : public Zel::Entity {
 public:
  class NotifieeConst : public Zel::BaseNotifiee<SmbusDir> {
   public:
    virtual void onSysname() {}
    virtual void onClientBaseName() {}

   protected:
    NotifieeConst() = default;
    explicit NotifieeConst(Zel::Ptr<SmbusDir const> const& n) : BaseNotifiee(n) {}
  };

  // The one directory of the process, or null when none has been made.
  static Zel::Ptr<SmbusDir> singletonExists();
  // The one directory of the process, made on the first call.
  static Zel::Ptr<SmbusDir> singletonIs();
  // Forgets the directory (tests start each case without one).
  static void singletonDel();

  ~SmbusDir() override;
  Zel::Type const* fwkType() const override;

  ZEL_ATTR(Zel::String8, sysname, Sysname, {})
  ZEL_ATTR(Zel::String8, clientBaseName, ClientBaseName, {})

 private:
  SmbusDir();
};

}  // namespace SmbusClient
