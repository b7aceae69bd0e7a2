// The attribute log's outputs: the state machines that carry attribute changes out of the
// process. A socket output holds what it has not written yet until its socket is
// writable; handleWritableCount pushes that out. The output manager is published in the
// mount facility's directory under "OutManagerSm".
//
// TYPICAL USAGE
//   auto w = Zel::makePtr<Zel::NboAttrLog::OutManagerSmWrapper>();     // "OutManagerSm"
//   w->outManagerSm()->outSmIs(Zel::makePtr<Zel::NboAttrLog::SocketOutSm>("peer", fd));
//   Zel::MountFacility::dir()->entityIs(w);
//   socketOut->doWrite("stage complete\n");      // held
//   socketOut->handleWritableCount();             // written to fd
#pragma once

#include "platform/zel/Attribute.h"

namespace Zel::NboAttrLog {

// One output of the attribute log. The plain output writes nothing of its own.
class OutSm : public Entity {
 public:
  explicit OutSm(Name name);
  ~OutSm() override;
};

// An output over a socket (any file descriptor).
class SocketOutSm : public OutSm {
 public:
  // fd is not owned; -1 for an output without a socket, which keeps what it holds.
  SocketOutSm(Name name, int fd);
  ~SocketOutSm() override;

  int fd() const { return fd_; }
  // Queues text for the socket.
  void doWrite(String8 const& text) { pending_ += text; }
  String8 const& pending() const { return pending_; }
  // Writes all pending text to the socket (blocking, retried on interruption and short
  // writes). On a write error the rest is dropped: the peer is gone.
  void handleWritableCount();
  U32 flushes() const { return flushes_; }

 private:
  int fd_;
  String8 pending_;
  U32 flushes_ = 0;
};

// The attribute log's output manager: its outputs by name.
class OutManagerSm : public Entity {
 public:
  class NotifieeConst : public BaseNotifiee<OutManagerSm> {
   public:
    virtual void onOutSm(Name) {}
    virtual void onOutSmzelImmediate() {}

   protected:
    NotifieeConst() = default;
  };

  explicit OutManagerSm(Name name = "outManagerSm");
  ~OutManagerSm() override;

  ZEL_COLLECTION(Name, OutSm, outSm, OutSm, name)
};

// The entity "OutManagerSm" of the mount facility's directory, which holds the manager.
class OutManagerSmWrapper : public Entity {
 public:
  explicit OutManagerSmWrapper(Name name = "OutManagerSm");
  ~OutManagerSmWrapper() override;
  Ptr<OutManagerSm> const& outManagerSm() const { return manager_; }

 private:
  Ptr<OutManagerSm> manager_;
};

}  // namespace Zel::NboAttrLog
