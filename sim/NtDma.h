// The DMA engines of the chassis' non-transparent devices, each named by the PCI device
// that the peer supervisor sees behind an NT window, with the BAR address the window
// maps; and the simulated DMA-abort plug-in, registered in the process's plug-in registry
// as a "PlxPlugin" while it lives: it stops the engine of every device that the takeover's
// context names. Nothing is loaded from disk.
//
// TYPICAL USAGE
//   Sim::NtDmaEngines engines;
//   engines.engineIs("sw0:dma0", 0xf0000000);       // running
//   Sim::DmaAbortPlugin plugin(engines);
//   ...                                             // the takeover loads the "PlxPlugin"s
//   engines.engine("sw0:dma0")->running;            // false
#pragma once

#include <map>

#include "platform/zel/Types.h"

namespace Sim {

class NtDmaEngines {
 public:
  struct Engine {
    U64 barAddress = 0;
    bool running = true;
  };

  // A running engine for device (replaces one of that name).
  void engineIs(Zel::Name const& device, U64 barAddress);
  // Null for a device without an engine.
  Engine const* engine(Zel::Name const& device) const;
  std::map<Zel::Name, Engine> const& engines() const { return engines_; }
  // Stops the engine of device; false when it has none or the address is not its BAR's.
  bool stop(Zel::Name const& device, U64 barAddress);

 private:
  std::map<Zel::Name, Engine> engines_;
};

class DmaAbortPlugin {
 public:
  static constexpr char const* kind = "PlxPlugin";
  static constexpr char const* name = "simDmaAbort";

  // Registers the plug-in; the engines must outlive it.
  explicit DmaAbortPlugin(NtDmaEngines& engines);
  ~DmaAbortPlugin();
  DmaAbortPlugin(DmaAbortPlugin const&) = delete;
  DmaAbortPlugin& operator=(DmaAbortPlugin const&) = delete;

  // Runs of the plug-in so far.
  U32 runs() const { return runs_; }

 private:
  NtDmaEngines& engines_;
  U32 runs_ = 0;
};

}  // namespace Sim
