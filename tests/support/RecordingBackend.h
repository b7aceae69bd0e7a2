// Direct register access for tests: records every read and write in order and reads from
// a register map (all ones for a register never set, as an absent device answers); with
// fail set every access fails and reads all ones.
//
//   auto backend = Zel::makePtr<RecordingBackend>();
//   bridge->hamIs(Fru::Ham::hamIs("up", recordingHamImpl(backend)));
#pragma once

#include <cerrno>
#include <map>
#include <utility>
#include <vector>

#include "platform/fru/Ham.h"

namespace TestSupport {

class RecordingBackend : public Fru::HamBackend {
 public:
  std::vector<std::pair<U32, U32>> writes;
  std::vector<U32> reads;
  std::map<U32, U32> regs;
  bool fail = false;

  bool read32(U32 offset, U32* value) override {
    reads.push_back(offset);
    auto const it = regs.find(offset);
    *value = fail || it == regs.end() ? 0xFFFFFFFFu : it->second;
    return !fail;
  }
  bool write32(U32 offset, U32 value) override {
    writes.emplace_back(offset, value);
    regs[offset] = value;
    return !fail;
  }
  int parameterRead(Zel::String8 const&, Zel::String8*) override { return ENOENT; }
};

// A present access object on a recording backend.
inline Zel::Ptr<Fru::HamImpl> recordingHamImpl(Zel::Ptr<RecordingBackend> const& backend,
                                               Zel::Name name = "rec") {
  auto impl = Fru::HamImpl::hamImplIs(std::move(name), backend);
  impl->hardwarePresentIs(true);
  return impl;
}

}  // namespace TestSupport
