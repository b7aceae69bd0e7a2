#include "sim/HostTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "platform/zel/HostRoot.h"

namespace Sim {

namespace {

constexpr U32 kConfigSpaceSize = 0x100;

std::string removeFailure(std::string const& path, int error) {
  return "cannot remove " + path + ": " + std::strerror(error);
}

}  // namespace

std::string HostTree::removeTree(std::string const& root) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return errno == ENOENT ? "" : removeFailure(root, errno);
  if (!S_ISDIR(st.st_mode)) {
    return ::unlink(root.c_str()) == 0 || errno == ENOENT ? "" : removeFailure(root, errno);
  }
  // The names first, with the directory closed again before going down.
  std::vector<std::string> names;
  DIR* const dir = ::opendir(root.c_str());
  if (!dir) return removeFailure(root, errno);
  while (dirent const* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      names.emplace_back(e->d_name);
    }
  }
  ::closedir(dir);
  for (std::string const& n : names) {
    std::string const failure = removeTree(root + "/" + n);
    if (!failure.empty()) return failure;
  }
  return ::rmdir(root.c_str()) == 0 || errno == ENOENT ? "" : removeFailure(root, errno);
}

Zel::String8 HostTree::pciDevicePath(Hardware::PciDeviceAddr const& a) {
  return "/sys/bus/pci/devices/" + a.text();
}

HostTree::HostTree(Chassis const& chassis,
                   std::function<void(Zel::String8 const& root)> const& rootMade) {
  std::string dir = baseDirectory() + "/tolvane-host-XXXXXX";
  if (!::mkdtemp(dir.data())) throw Zel::ErrnoException("HostTree: mkdtemp " + dir, errno);
  root_ = dir;
  if (rootMade) rootMade(root_);
  try {
    // The directories above the devices' once, each device's own as it comes.
    std::string devices = root_.str();
    for (char const* d : {"/sys", "/bus", "/pci", "/devices"}) dirIs(devices += d);
    // What goes below is made (and removed) relative to the devices' directory, held open,
    // so that each call looks up its own few names only.
    devicesFd_ = ::open(devices.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (devicesFd_ < 0) throw Zel::ErrnoException("HostTree: cannot open " + devices, errno);
    devices_ = devices + "/";
    // Only what the agents open: the upstream bridge's configuration space (the chip's
    // own, whose command register the standby driver sets) and the empty fast-reset file
    // of each device on an upstream port (which the takeover writes), each device's made
    // as a path first names it. A device listed twice keeps the last switch's space.
    for (Chassis::Switch const& sw : chassis.switches()) {
      if (auto const up = sw.config->bridge(sw.spec->upstreamBridge)) {
        Zel::String8 config(kConfigSpaceSize, '\0');
        for (U32 off = 0; off < kConfigSpaceSize; off += 4) {
          U32 const v = sw.chip->reg(sw.chip->configSpaceBase() + off);
          if (v == 0) continue;  // most of the space: the text starts zeroed
          for (U32 b = 0; b < 4; ++b) config[off + b] = static_cast<char>((v >> (8 * b)) & 0xff);
        }
        reachable_[up->pciAddress().text().str()].config = std::move(config);
      }
      for (Chassis::UpstreamDevice const& d : chassis.upstreamDevices(sw)) {
        reachable_[d.address.text().str()].fastReset = true;
      }
    }
    for (auto const& [file, content] : chassis.scenario().etcFiles) {
      std::error_code ec;
      std::filesystem::path const p = root_.str() + "/etc/" + file.str();
      std::filesystem::create_directories(p.parent_path(), ec);
      if (ec) throw Zel::ErrnoException("HostTree: cannot make " + p.parent_path().string(), ec.value());
      fileIs(root_.str() + "/etc/" + file.str(), content);
    }
  } catch (...) {
    removeMade();
    throw;
  }
  reachedBefore_ = Zel::hostPathReachedIs([this](Zel::String8 const& path) { reached(path); });
}

HostTree::~HostTree() {
  Zel::hostPathReachedIs(std::move(reachedBefore_));
  removeMade();
}

void HostTree::reached(Zel::String8 const& path) {
  static constexpr std::string_view devices = "/sys/bus/pci/devices/";
  std::string_view const p(path);
  if (Zel::hostRoot() != root_ || !p.starts_with(devices)) return;
  std::string_view const rest = p.substr(devices.size());
  auto const it = reachable_.find(std::string(rest.substr(0, rest.find('/'))));
  if (it == reachable_.end() || it->second.made) return;
  it->second.made = true;
  try {
    deviceMake(it->first, it->second);
  } catch (Zel::ErrnoException const&) {
    // The agent's open finds what is missing, as it would on the host.
  }
}

void HostTree::deviceMake(std::string const& name, Device const& d) {
  std::string path = devices_ + name;
  dirIs(path);
  if (!d.config.empty()) fileIs(path + "/config", d.config);
  if (d.fastReset) {
    path.append("/").append(name).append(":pcie24");
    dirIs(path);
    path.append("/fastreset");
    auto const [dir, file] = at(path);
    if (!fastResetFileEmptied(dir, file)) return;
    made_.emplace_back(path, false);
  }
}

HostTree::At HostTree::at(std::string const& path) const {
  if (devicesFd_ >= 0 && path.starts_with(devices_)) {
    return {devicesFd_, path.c_str() + devices_.size()};
  }
  return {AT_FDCWD, path.c_str()};
}

void HostTree::removeMade() {
  // What this object made, newest first, then whatever else is there.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    auto const [dir, name] = at(it->first);
    ::unlinkat(dir, name, it->second ? AT_REMOVEDIR : 0);
  }
  if (devicesFd_ >= 0) ::close(devicesFd_);
  devicesFd_ = -1;
  removeTree(root_.str());
}

void HostTree::dirIs(std::string const& path) {
  auto const [dir, name] = at(path);
  if (::mkdirat(dir, name, 0755) != 0) {
    if (errno == EEXIST) return;
    throw Zel::ErrnoException("HostTree: cannot make " + path, errno);
  }
  made_.emplace_back(path, true);
}

std::string HostTree::baseDirectory() {
  if (std::getenv("TMPDIR") == nullptr) {
    struct stat st {};
    if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0) {
      return "/dev/shm";
    }
  }
  return std::filesystem::temp_directory_path().string();
}

Zel::String8 HostTree::fastResetDir(Zel::String8 const& device) {
  // Built in one buffer of its final size: the tree makes one per upstream device.
  std::string_view const leaf = std::string_view(device).substr(device.rfind('/') + 1);
  static constexpr std::string_view suffix = ":pcie24";
  Zel::String8 dir;
  dir.reserve(device.size() + 1 + leaf.size() + suffix.size());
  dir.append(device).append("/").append(leaf).append(suffix);
  return dir;
}

Zel::String8 HostTree::fastResetPath(Hardware::PciDeviceAddr const& a) {
  return fastResetDir(pciDevicePath(a)) + "/fastreset";
}

std::vector<HostTree::FastReset> HostTree::fastResetsTake(Chassis const& chassis) const {
  std::vector<FastReset> done;
  for (Chassis::Switch const& sw : chassis.switches()) {
    for (Chassis::UpstreamDevice const& d : chassis.upstreamDevices(sw)) {
      // A file not made yet holds nothing.
      auto const it = reachable_.find(d.address.text().str());
      if (it == reachable_.end() || !it->second.made || !it->second.fastReset) continue;
      std::filesystem::path const p = root_.str() + fastResetPath(d.address).str();
      std::error_code ec;
      if (std::filesystem::file_size(p, ec) == 0 || ec) continue;
      fastResetFileEmptied(p);
      sw.chip->linkResetIs(d.port);
      done.push_back({sw.config->name(), d.port});
    }
  }
  return done;
}

bool HostTree::fastResetFileEmptied(std::string const& path) {
  return fastResetFileEmptied(AT_FDCWD, path.c_str());
}

bool HostTree::fastResetFileEmptied(int dir, char const* path) {
  int const fd = ::openat(dir, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // Where it cannot be held the write makes its own room, as without this.
  (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 4096);
  ::close(fd);
  return true;
}

void HostTree::fileIs(std::string const& p, Zel::String8 const& content) {
  auto const [dir, name] = at(p);
  int const fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw Zel::ErrnoException("HostTree: cannot write " + p, errno);
  made_.emplace_back(p, false);
  std::size_t done = 0;
  int error = 0;
  while (done < content.size() && error == 0) {
    ssize_t const n = ::write(fd, content.data() + done, content.size() - done);
    if (n > 0) done += static_cast<std::size_t>(n);
    if (n < 0 && errno != EINTR) error = errno;
    if (n == 0) error = EIO;
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) throw Zel::ErrnoException("HostTree: cannot write " + p, error);
}

}  // namespace Sim
