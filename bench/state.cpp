// One-qubit gate sweeps over large state vectors, on the AVX2 and the portable path, beside
// the memory floor: a loop that reads and writes every amplitude once over the same arrays.
// The counter ns_per_amp is the time of one pass divided by the number of amplitudes.
#include <complex>
#include <cstdint>
#include <memory>

#include <benchmark/benchmark.h>
#include <immintrin.h>

#include "simulator/matrix.hpp"
#include "simulator/simd.hpp"
#include "simulator/state.hpp"

namespace {

namespace simd = vorn::simulator::simd;
using vorn::simulator::matrix::Matrix2;
using vorn::simulator::state::Amplitudes;

// The arrays of the width last asked for; one width at a time keeps 26 qubits within memory.
struct Arrays {
  unsigned n = 0;
  Amplitudes re, im;
};

Arrays &arrays(unsigned n) {
  static Arrays a;
  if (a.n != n || a.re.empty()) {
    a = Arrays{};
    a.n = n;
    a.re.resize(std::size_t{1} << n);
    a.im.resize(std::size_t{1} << n);
    // A spread of non-zero values; unitaries and sign flips keep them far from denormals.
    const double scale = 1.0 / static_cast<double>(std::size_t{1} << (n / 2));
    for (std::size_t i = 0; i < a.re.size(); ++i) {
      a.re[i] = scale * (1.0 + static_cast<double>(i % 7) / 7.0);
      a.im[i] = -scale * (1.0 + static_cast<double>(i % 5) / 5.0);
    }
  }
  return a;
}

// A generic unitary (no zero or real-only entries), so no path can take a shortcut.
Matrix2 generic_unitary() {
  const double c = std::cos(0.7), s = std::sin(0.7);
  const std::complex<double> p = std::polar(1.0, 0.3), q = std::polar(1.0, -1.1);
  return {p * c, -q * s, std::conj(q) * s, std::conj(p) * c};
}

void ns_per_amp(benchmark::State &state, unsigned n) {
  state.counters["ns_per_amp"] = benchmark::Counter(
      static_cast<double>(std::size_t{1} << n) * 1e-9, // amplitudes per ns

      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Arguments: width, target (-1: the highest qubit), control (0 none, 1 a high qubit), path
// (0 portable, 1 AVX2).
void BM_Gate(benchmark::State &state) {
  const auto n = static_cast<unsigned>(state.range(0));
  const std::size_t target = state.range(1) < 0 ? n - 1 : static_cast<std::size_t>(state.range(1));
  const std::uint64_t controls =
      state.range(2) ? std::uint64_t{1} << (target == n - 1 ? n - 2 : n - 1) : 0;
  const bool avx2 = state.range(3) != 0;
  if (avx2 && !simd::avx2_available()) {
    state.SkipWithError("no AVX2/FMA on this processor");
    return;
  }
  Arrays &a = arrays(n);
  const Matrix2 m = generic_unitary();
  for (auto _ : state) {
    if (avx2)
      simd::apply_1q_avx2(a.re, a.im, m, target, controls);
    else
      simd::apply_1q_portable(a.re, a.im, m, target, controls);
    benchmark::ClobberMemory();
  }
  ns_per_amp(state, n);
}

// A sign flip of both arrays, four lanes at a time: exact and stable, and as cheap per byte as
// a pass over memory can be, so the kernels are measured against the memory and not against
// a slow loop.
__attribute__((target("avx2"))) void flip(double *re, double *im, std::size_t size) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  for (std::size_t i = 0; i < size; i += 4) {
    _mm256_storeu_pd(re + i, _mm256_xor_pd(_mm256_loadu_pd(re + i), sign));
    _mm256_storeu_pd(im + i, _mm256_xor_pd(_mm256_loadu_pd(im + i), sign));
  }
}

// The floor: every amplitude read and written once.
void BM_Floor(benchmark::State &state) {
  const auto n = static_cast<unsigned>(state.range(0));
  if (!simd::avx2_available()) {
    state.SkipWithError("no AVX2/FMA on this processor");
    return;
  }
  Arrays &a = arrays(n);
  for (auto _ : state) {
    flip(a.re.data(), a.im.data(), a.re.size());
    benchmark::ClobberMemory();
  }
  ns_per_amp(state, n);
}

void register_all() {
  for (int n : {20, 24, 26}) {
    benchmark::RegisterBenchmark("floor", BM_Floor)->Args({n})->Unit(benchmark::kMillisecond);
    for (int target : {0, 1, 6, -1})
      for (int control : {0, 1})
        for (int path : {1, 0})
          benchmark::RegisterBenchmark(path ? "avx2" : "portable", BM_Gate)
              ->ArgNames({"n", "t", "ctl", "avx2"})
              ->Args({n, target, control, path})
              ->Unit(benchmark::kMillisecond);
  }
}

const int registered = (register_all(), 0);

} // namespace
