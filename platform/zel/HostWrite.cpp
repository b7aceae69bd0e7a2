/*
 * Writes host files through an owned descriptor and reports finished writes, with their time, to a
 * single process-wide watcher.
 */
#include "platform/zel/HostWrite.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "platform/zel/HostRoot.h"

namespace Zel {

namespace {

std::function<void(HostWrite const&)>& watcher() {
  static std::function<void(HostWrite const&)> fn;
  return fn;
}

}  // namespace

namespace detail {

bool hostWriteWatched = false;

void hostWriteTell(HostWrite::Kind kind) {
  HostWrite w;
  w.kind = kind;
  w.at = SleepClock::now();
  if (watcher()) watcher()(w);
}

}  // namespace detail

void hostWriteWatchIs(std::function<void(HostWrite const&)> watch) {
  watcher() = std::move(watch);
  // hostWriteDone tests only this flag, so it must change together with the watcher.
  detail::hostWriteWatched = static_cast<bool>(watcher());
}

// Without O_CREAT a missing file is not made; fd_ stays negative and isOpen() is false.
HostFile::HostFile(String8 const& absolutePath)
    : fd_(::open(hostPath(absolutePath).c_str(), O_WRONLY)) {}

HostFile& HostFile::operator=(HostFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ssize_t HostFile::write(char const* data, std::size_t n) {
  if (fd_ < 0) return -1;
  ssize_t const written = ::write(fd_, data, n);
  // Failed and short writes are reported too.
  hostWriteDone(HostWrite::Kind::hostFile);
  return written;
}

void HostFile::close() {
  // fd_ is reset first, so a repeated close does nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace Zel
