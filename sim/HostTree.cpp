#include "sim/HostTree.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace Sim {

namespace {

constexpr U32 kConfigSpaceSize = 0x100;

}  // namespace

Zel::String8 HostTree::pciDevicePath(Hardware::PciDeviceAddr const& a) {
  return Zel::format("/sys/bus/pci/devices/%04x:%02x:%02x.%01x", unsigned{a.domain()},
                     unsigned{a.bus()}, unsigned{a.device()}, unsigned{a.function()});
}

HostTree::HostTree(Chassis const& chassis) {
  std::string dir = (std::filesystem::temp_directory_path() / "tolvane-host-XXXXXX").string();
  if (!::mkdtemp(dir.data())) throw Zel::ErrnoException("HostTree: mkdtemp " + dir, errno);
  root_ = dir;
  try {
    for (Chassis::Switch const& sw : chassis.switches()) {
      for (auto const& [name, bridge] : sw.config->bridgeIter()) {
        Hardware::PciDeviceAddr const& a = bridge->pciAddress();
        Zel::String8 const device = pciDevicePath(a);
        // The upstream bridge's configuration space is the chip's own; the others read
        // as an empty header.
        Zel::String8 config(kConfigSpaceSize, '\0');
        if (name == sw.spec->upstreamBridge) {
          for (U32 off = 0; off < kConfigSpaceSize; off += 4) {
            U32 const v = sw.chip->reg(sw.chip->configSpaceBase() + off);
            for (U32 b = 0; b < 4; ++b) config[off + b] = static_cast<char>((v >> (8 * b)) & 0xff);
          }
        }
        fileIs(device + "/config", config);
        fileIs(fastResetPath(a), "");
      }
      for (Chassis::UpstreamDevice const& d : chassis.upstreamDevices(sw)) {
        fileIs(pciDevicePath(d.address) + "/config", Zel::String8(kConfigSpaceSize, '\0'));
        fileIs(fastResetPath(d.address), "");
      }
    }
    for (auto const& [file, content] : chassis.scenario().etcFiles) fileIs("/etc/" + file, content);
  } catch (...) {
    std::error_code ec;
    std::filesystem::remove_all(root_.str(), ec);
    throw;
  }
}

HostTree::~HostTree() {
  std::error_code ec;
  std::filesystem::remove_all(root_.str(), ec);
}

Zel::String8 HostTree::fastResetPath(Hardware::PciDeviceAddr const& a) {
  Zel::String8 const device = pciDevicePath(a);
  return device + "/" + device.substr(device.rfind('/') + 1) + ":pcie24/fastreset";
}

std::vector<HostTree::FastReset> HostTree::fastResetsTake(Chassis const& chassis) const {
  std::vector<FastReset> done;
  for (Chassis::Switch const& sw : chassis.switches()) {
    for (Chassis::UpstreamDevice const& d : chassis.upstreamDevices(sw)) {
      std::filesystem::path const p = root_.str() + fastResetPath(d.address).str();
      std::error_code ec;
      if (std::filesystem::file_size(p, ec) == 0 || ec) continue;
      std::filesystem::resize_file(p, 0, ec);
      sw.chip->linkResetIs(d.port);
      done.push_back({sw.config->name(), d.port});
    }
  }
  return done;
}

void HostTree::fileIs(Zel::String8 const& hostPath, Zel::String8 const& content) {
  std::filesystem::path const p = root_.str() + hostPath;
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw Zel::ErrnoException("HostTree: cannot write " + p.string(), EIO);
}

}  // namespace Sim
