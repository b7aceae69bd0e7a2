// Test helpers for the standby drivers: an access backend that records every direct
// register access in order, and can raise a bus error at a chosen access, as a device
// removed under the access does.
#pragma once

#include <csignal>
#include <map>
#include <optional>
#include <vector>

#include "platform/fru/Ham.h"

namespace StandbyTest {

struct Access {
  bool write;
  U32 offset;
  U32 value;
  bool operator==(Access const&) const = default;
};
inline Access rd(U32 offset, U32 value) { return {false, offset, value}; }
inline Access wr(U32 offset, U32 value) { return {true, offset, value}; }

class RecordingBackend : public Fru::HamBackend {
 public:
  static Zel::Ptr<RecordingBackend> recordingBackendIs() {
    return Zel::Ptr<RecordingBackend>(new RecordingBackend);
  }

  bool read32(U32 offset, U32* value) override {
    faultAt(offset, false);
    auto it = regs.find(offset);
    *value = it == regs.end() ? 0 : it->second;
    log.push_back(rd(offset, *value));
    return true;
  }
  bool write32(U32 offset, U32 value) override {
    faultAt(offset, true);
    regs[offset] = value;
    log.push_back(wr(offset, value));
    return true;
  }
  int parameterRead(Zel::String8 const& name, Zel::String8* out) override {
    if (parameterError) return parameterError;
    *out = name == "config" ? config : Zel::String8();
    return 0;
  }

  std::vector<Access> writes() const {
    std::vector<Access> out;
    for (Access const& a : log) {
      if (a.write) out.push_back(a);
    }
    return out;
  }

  std::map<U32, U32> regs;
  std::vector<Access> log;
  Zel::String8 config;
  int parameterError = 0;
  // The access at this offset raises SIGBUS (once), before it reads or stores anything;
  // with sigbusOnWrite only a write does.
  std::optional<U32> sigbusAt;
  bool sigbusOnWrite = false;

 private:
  RecordingBackend() = default;
  void faultAt(U32 offset, bool write) {
    if (sigbusAt && *sigbusAt == offset && (write || !sigbusOnWrite)) {
      sigbusAt.reset();
      std::raise(SIGBUS);
    }
  }
};

// A present PCI access object on a recording backend.
inline Zel::Ptr<Fru::PciHamImpl> presentHam(Zel::Ptr<RecordingBackend> const& backend,
                                            Hardware::PciDeviceAddr address = {0, 2, 0, 0},
                                            Zel::Name name = "up.ham") {
  auto h = Fru::PciHamImpl::pciHamImplIs(std::move(name), address, backend);
  h->hardwarePresentIs(true);
  return h;
}

}  // namespace StandbyTest
