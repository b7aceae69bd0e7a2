#include "platform/zel/Types.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace Zel {

String8 format(char const* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  va_copy(copy, args);
  int const n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  String8 out;
  if (n > 0) {
    out.resize(static_cast<std::size_t>(n));
    std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  }
  va_end(args);
  return out;
}

void throwRangeException(String8 const& what) { throw RangeException(what); }

ErrnoException::ErrnoException(String8 const& what, int err)
    : std::runtime_error(what + ": " + std::strerror(err)), errno_(err) {}

}  // namespace Zel
