#include "platform/zel/Types.h"

#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace Zel {

String8 format(char const* fmt, ...) {
  // One pass into a buffer on the stack for the usual short text; a longer one is
  // formatted again at its length.
  char buf[256];
  va_list args;
  va_start(args, fmt);
  va_list copy;
  va_copy(copy, args);
  int const n = std::vsnprintf(buf, sizeof buf, fmt, copy);
  va_end(copy);
  String8 out;
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) {
    out.assign(buf, static_cast<std::size_t>(n));
  } else if (n > 0) {
    out.resize(static_cast<std::size_t>(n));
    std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  }
  va_end(args);
  return out;
}

void hexAppend(String8& out, std::uint64_t v, std::size_t width) {
  char buf[16];
  std::size_t const n =
      static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v, 16).ptr - buf);
  if (n < width) out.append(width - n, '0');
  out.append(buf, n);
}

void throwRangeException(String8 const& what) { throw RangeException(what); }

ErrnoException::ErrnoException(String8 const& what, int err)
    : std::runtime_error(what + ": " + std::strerror(err)), errno_(err) {}

}  // namespace Zel
