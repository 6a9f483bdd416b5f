// The two-qubit KAK synthesis over 10,000 Haar-random SU(4) and the three-qubit Shannon
// synthesis over 1,000 Haar-random U(8): one iteration runs the whole set, and the counters give
// the time per decomposition and the share that gave a circuit.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "../tests/cpp/haar.hpp"
#include "opt/kak.hpp"
#include "opt/qsd.hpp"

namespace {

using vorn::synth::Unitary;

std::vector<Unitary> inputs(std::size_t count, std::size_t dim, bool special) {
  vorn::fixture::Gaussian g{20261212};
  std::vector<Unitary> out(count);
  for (Unitary &u : out) {
    u.dim = dim;
    u.data =
        special ? vorn::fixture::haar_special_unitary(dim, g) : vorn::fixture::haar_unitary(dim, g);
  }
  return out;
}

template <class F> void run(benchmark::State &state, const std::vector<Unitary> &set, F synth) {
  std::size_t found = 0, cx = 0;
  for (auto _ : state) {
    found = 0;
    cx = 0;
    for (const Unitary &u : set) {
      const auto pieces = synth(u);
      benchmark::DoNotOptimize(pieces);
      if (!pieces)
        continue;
      ++found;
      for (const auto &p : *pieces)
        cx += p.template as<vorn::kak::Piece::Cx>() ? 1 : 0;
    }
  }
  const double n = static_cast<double>(set.size());
  state.counters["time_per_op"] = benchmark::Counter(
      n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["success"] = static_cast<double>(found) / n;
  state.counters["cx_mean"] = found ? static_cast<double>(cx) / static_cast<double>(found) : 0.0;
}

void BM_KakHaarSU4(benchmark::State &state) {
  static const std::vector<Unitary> set = inputs(10000, 4, true);
  run(state, set, [](const Unitary &u) { return vorn::kak::synthesize(u); });
}
BENCHMARK(BM_KakHaarSU4)->Unit(benchmark::kMillisecond);

void BM_ShannonHaarU8(benchmark::State &state) {
  static const std::vector<Unitary> set = inputs(1000, 8, false);
  run(state, set, [](const Unitary &u) { return vorn::qsd::synthesize(u); });
}
BENCHMARK(BM_ShannonHaarU8)->Unit(benchmark::kMillisecond);

} // namespace
