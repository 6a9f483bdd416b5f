// Peak memory and time of compiling one program at levels 1 and 3: 8 qubits of
// `rz(0.k) q[i]; h q[i+3]; cx q[i], q[i+1];` triples (k cycling through 1 to 9, i through the
// qubits, indices modulo 8), on which the phase folding finds nothing to fold while every cx
// passes a fresh variable along the ring, so that a parity written over the block's variables
// grows with the gates before it. Each iteration compiles the source (the whole pipeline, as
// `compile` runs it) in a forked child whose address space is capped at 4 GiB: the peak resident
// size is the child's own (wait4), since a process's peak never comes down, and the time is the
// child's from the source to the compiled program. A child that fails (out of memory under the
// cap) is reported as an error of the benchmark. Run on one core: taskset -c K bench_opt_memory.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "driver/driver.hpp"

namespace {

constexpr std::size_t kCap = std::size_t{4} << 30;

std::string triples(std::size_t gates) {
  std::string src = "OPENQASM 2.0;\ninclude \"qelib1.inc\";\nqreg q[8];\n";
  auto n = [](std::size_t v) { return std::to_string(v); };
  for (std::size_t j = 0; j < gates / 3; ++j) {
    const std::size_t k = j % 9 + 1, i = j % 8;
    src += "rz(0." + n(k) + ") q[" + n(i) + "]; h q[" + n((i + 3) % 8) + "]; cx q[" + n(i) +
           "], q[" + n((i + 1) % 8) + "];\n";
  }
  return src;
}

// What the child sends back.
struct Report {
  double seconds = 0;
  std::uint64_t gates = 0;
};

// Compiles `source` at `level` in a capped child; false, with the state told why, when the child
// could not run or did not finish.
bool compile_in_child(benchmark::State &state, const std::string &source, std::uint8_t level,
                      Report &report, double &peak_mib) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) {
    state.SkipWithError("no pipe");
    return false;
  }
  const pid_t pid = ::fork();
  if (pid == -1) {
    state.SkipWithError("no child");
    return false;
  }
  if (pid == 0) {
    ::close(pipe_fds[0]);
    const rlimit cap{kCap, kCap};
    if (::setrlimit(RLIMIT_AS, &cap) != 0)
      ::_exit(3);
    try {
      const auto start = std::chrono::steady_clock::now();
      const auto compiled = vorn::driver::compile_now(source, level, false, {});
      Report r;
      r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      for (const auto &block : compiled.program.blocks)
        for (const auto &op : block.ops)
          r.gates += op.as_gate() != nullptr ? 1 : 0;
      if (::write(pipe_fds[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r))
        ::_exit(4);
    } catch (...) {
      ::_exit(5); // std::bad_alloc under the cap
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  const ssize_t got = ::read(pipe_fds[0], &report, sizeof report);
  ::close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      got != static_cast<ssize_t>(sizeof report)) {
    state.SkipWithError(WIFEXITED(status) && WEXITSTATUS(status) == 5
                            ? "out of memory under the 4 GiB cap"
                            : "the child did not finish");
    return false;
  }
  peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0; // kilobytes on Linux
  return true;
}

// Arguments: the gate count and the level.
void BM_Triples(benchmark::State &state) {
  const std::string source = triples(static_cast<std::size_t>(state.range(0)));
  const auto level = static_cast<std::uint8_t>(state.range(1));
  Report report;
  double peak = 0;
  for (auto _ : state) {
    double p = 0;
    if (!compile_in_child(state, source, level, report, p))
      return;
    state.SetIterationTime(report.seconds);
    peak = std::max(peak, p);
  }
  state.counters["gates_after"] = static_cast<double>(report.gates);
  state.counters["peak_MiB"] = peak;
}
BENCHMARK(BM_Triples)
    ->ArgNames({"gates", "opt"})
    ->ArgsProduct({{9'000, 30'000, 90'000, 300'000}, {1, 3}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
