// The writes that leave the process for the hardware as the platform carries them out: a
// register word through a hardware-access object (Fru::HamImpl::write32), and bytes to a
// host file such as a sysfs attribute (HostFile, opened under the host root). Whoever hosts
// the agents may watch them, to time the agents' work between two writes; while nothing
// watches, a write costs no clock read.
//
// TYPICAL USAGE
//   Zel::HostFile f("/sys/bus/pci/devices/0000:05:00.0/0000:05:00.0:pcie24/fastreset");
//   if (f.isOpen() && f.write("1\n", 2) != 2) { /* short write */ }
//   Zel::hostWriteWatchIs([](Zel::HostWrite const& w) { last = w.at; });
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>

#include "platform/zel/Sleep.h"
#include "platform/zel/Types.h"

namespace Zel {

// One write as it went out, and when it returned.
struct HostWrite {
  enum class Kind { registerWord, hostFile };
  Kind kind = Kind::registerWord;
  SleepClock::time_point at;
};

// Told of every write once it has returned; empty for none.
void hostWriteWatchIs(std::function<void(HostWrite const& write)> watch);

namespace detail {
extern bool hostWriteWatched;
void hostWriteTell(HostWrite::Kind kind);
}  // namespace detail

// Tells the watch, if there is one, of a write of kind that has just returned. Inline: a
// register write asks on every call.
inline void hostWriteDone(HostWrite::Kind kind) {
  if (detail::hostWriteWatched) detail::hostWriteTell(kind);
}

// A host file open for writing only, closed with the object. The path is the host's own
// ("/sys/..."), reached under the host root (hostPath).
class HostFile {
 public:
  HostFile() = default;
  explicit HostFile(String8 const& absolutePath);
  ~HostFile() { close(); }
  HostFile(HostFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  HostFile& operator=(HostFile&& other) noexcept;
  HostFile(HostFile const&) = delete;
  HostFile& operator=(HostFile const&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  // write(2) of the n bytes at data; what it returned (-1 when the file is not open).
  ssize_t write(char const* data, std::size_t n);
  void close();

 private:
  int fd_ = -1;
};

}  // namespace Zel
