// Runs a test body in a forked child, for what only a child may do: end the process, take
// a bus error, leave signal handlers changed.
//
//   auto const [code, out] = inChild([&] { ... }, ChildOutput::stderrOnly);
//   EXPECT_EQ(code, 0);
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>

namespace TestSupport {

// Which of the child's streams go to the pipe the parent reads.
enum class ChildOutput { stdoutOnly, stderrOnly, both };

// Returns the child's exit status (-1 when it did not exit) and what it printed. A body
// that returns exits 99 and one that throws exits 98: the child never returns into the
// test runner.
inline std::pair<int, std::string> inChild(std::function<void()> const& body,
                                           ChildOutput output = ChildOutput::stdoutOnly) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, ""};
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t const pid = fork();
  if (pid < 0) return {-1, ""};
  if (pid == 0) {
    close(fds[0]);
    if (output != ChildOutput::stderrOnly) dup2(fds[1], STDOUT_FILENO);
    if (output != ChildOutput::stdoutOnly) dup2(fds[1], STDERR_FILENO);
    try {
      body();
    } catch (...) {
      _exit(98);
    }
    _exit(99);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
  close(fds[0]);
  int wstatus = 0;
  if (waitpid(pid, &wstatus, 0) != pid || !WIFEXITED(wstatus)) return {-1, out};
  return {WEXITSTATUS(wstatus), out};
}

}  // namespace TestSupport
