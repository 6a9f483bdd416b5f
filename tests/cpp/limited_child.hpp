// Runs part of a test in a forked child whose address space is capped, for the roads that must
// turn memory that cannot be had into an error value rather than an abort.
#pragma once

#include <cstddef>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/sanitizer.hpp"

namespace vorn::fixture {

// AddressSanitizer reserves far more address space than such a cap leaves.
inline constexpr bool kAddressCapsWork = !kAddressSanitizer;

// Exit codes of the child besides the body's own, which stay below them.
inline constexpr int kCapRefused = 100; // setrlimit failed
inline constexpr int kBodyThrew = 101;
// What `in_capped_child` gives when the child could not start or did not exit normally.
inline constexpr int kChildLost = -1;

// Runs `body` (returning an exit code) in a child capped at `bytes` of address space and returns
// the child's exit code.
template <class Body> int in_capped_child(std::size_t bytes, Body body) {
  const pid_t pid = ::fork();
  if (pid == -1)
    return kChildLost;
  if (pid == 0) {
    const rlimit cap{bytes, bytes};
    if (::setrlimit(RLIMIT_AS, &cap) != 0)
      ::_exit(kCapRefused);
    int code = kBodyThrew;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    return kChildLost;
  return WEXITSTATUS(status);
}

} // namespace vorn::fixture
