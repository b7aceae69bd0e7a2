// A preloaded library that watches what a program opens: every path under /sys or /etc
// that the program tries to open is appended, one per line, to the file named by
// TOLVANE_OPEN_GUARD_LOG. The end-to-end tests start tolvane-run with it, so that a run
// that would reach the real host's files fails the test (whether or not the file exists).
// Fortified builds turn open into an inline wrapper; the real entry points are wanted.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>

namespace {

bool guarded(char const* path) {
  if (!path) return false;
  for (char const* top : {"/sys", "/etc"}) {
    size_t const n = strlen(top);
    if (strncmp(path, top, n) == 0 && (path[n] == 0 || path[n] == '/')) return true;
  }
  return false;
}

template <typename F>
F next(char const* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void record(char const* path) {
  if (!guarded(path)) return;
  char const* log = getenv("TOLVANE_OPEN_GUARD_LOG");
  if (!log || !*log) return;
  using OpenFn = int (*)(char const*, int, ...);
  static OpenFn const realOpen = next<OpenFn>("open");
  int const fd = realOpen(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t r = write(fd, path, strlen(path));
  r = write(fd, "\n", 1);
  (void)r;
  close(fd);
}

mode_t modeOf(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

#define GUARD_OPEN(fn)                                                  \
  extern "C" int fn(char const* path, int flags, ...) {                 \
    va_list ap;                                                         \
    va_start(ap, flags);                                                \
    mode_t const mode = modeOf(flags, ap);                              \
    va_end(ap);                                                         \
    record(path);                                                       \
    static auto const real = next<int (*)(char const*, int, ...)>(#fn); \
    return real(path, flags, mode);                                     \
  }
#define GUARD_OPENAT(fn)                                                     \
  extern "C" int fn(int dir, char const* path, int flags, ...) {             \
    va_list ap;                                                              \
    va_start(ap, flags);                                                     \
    mode_t const mode = modeOf(flags, ap);                                   \
    va_end(ap);                                                              \
    record(path);                                                            \
    static auto const real = next<int (*)(int, char const*, int, ...)>(#fn); \
    return real(dir, path, flags, mode);                                     \
  }
#define GUARD_FORTIFIED(fn)                                        \
  extern "C" int fn(char const* path, int flags) {                 \
    record(path);                                                  \
    static auto const real = next<int (*)(char const*, int)>(#fn); \
    return real(path, flags);                                      \
  }
#define GUARD_FOPEN(fn)                                                      \
  extern "C" FILE* fn(char const* path, char const* mode) {                  \
    record(path);                                                            \
    static auto const real = next<FILE* (*)(char const*, char const*)>(#fn); \
    return real(path, mode);                                                 \
  }

GUARD_OPEN(open)
GUARD_OPEN(open64)
GUARD_OPENAT(openat)
GUARD_OPENAT(openat64)
GUARD_FORTIFIED(__open_2)
GUARD_FORTIFIED(__open64_2)
GUARD_FOPEN(fopen)
GUARD_FOPEN(fopen64)
