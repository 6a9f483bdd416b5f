// The one way the tests start another program and read its answer: a python3 check, llvm-as, or
// a second run of the test binary itself.
#pragma once

#include <cstdio>
#include <string>

#include <sys/wait.h>

namespace vorn::fixture {

struct CommandRun {
  int status = -1;    // the exit status; -1 when it could not start or did not exit
  std::string output; // what it printed on both streams
};

// Runs a shell command with its standard error joined to its standard output.
inline CommandRun run_command(const std::string &command) {
  CommandRun run;
  FILE *pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    run.output = "cannot start: " + command;
    return run;
  }
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
    run.output.append(buffer, n);
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

} // namespace vorn::fixture
