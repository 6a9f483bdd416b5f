// The one kernel through which every gate reaches the amplitudes of a state vector: a 2x2
// matrix applied to one target qubit under a mask of control qubits, with a portable path and
// an AVX2+FMA path chosen at run time.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "simulator/matrix.hpp"

namespace vorn::simulator::simd {

// Whether the processor has both AVX2 and FMA; detected once per process, thread-safely.
bool avx2_available();

// Applies `m` to qubit `target` of the amplitudes (re[i] + i im[i]) on every index pair whose
// target-clear index has all bits of `controls` set. Both spans hold the same power-of-two
// number of entries; a target at or beyond the qubit count changes nothing. Takes the AVX2 path
// when the processor has it and there are at least four amplitudes.
void apply_1q(std::span<double> re, std::span<double> im, const matrix::Matrix2 &m,
              std::size_t target, std::uint64_t controls);

// The two paths themselves, for callers that must pin one (tests and benchmarks). The AVX2
// path needs at least four amplitudes and a processor for which `avx2_available` is true.
void apply_1q_portable(std::span<double> re, std::span<double> im, const matrix::Matrix2 &m,
                       std::size_t target, std::uint64_t controls);
void apply_1q_avx2(std::span<double> re, std::span<double> im, const matrix::Matrix2 &m,
                   std::size_t target, std::uint64_t controls);

// ---- shared by the two kernel files ----
// The portable kernel lives in simd_portable.cpp, built like every other file without
// contraction of multiplies and adds, while simd.cpp, which holds the AVX2 kernels, allows it.
// Keeping them apart holds the portable results bit-exact whatever the baseline instruction set:
// a function attribute cannot, since clang ignores contraction pragmas in a file built with
// -ffp-contract=fast.
namespace detail {

// The index pairs a gate acts on, as contiguous runs: every index whose `fixed` bits equal
// those of `set` (target bit clear, control bits set) and whose other bits are free. Runs are
// as long as the lowest fixed bit allows, so the cost of placing a run is paid once per run
// and a control on a high qubit halves the memory touched instead of testing every index.
struct Runs {
  std::array<unsigned, 64> positions{}; // fixed bit positions, ascending
  unsigned count_fixed = 0;
  std::uint64_t set = 0;  // the value of the fixed bits
  std::size_t length = 0; // amplitudes per run
  std::size_t count = 0;  // number of runs
  unsigned low = 0;       // log2(length)

  Runs(unsigned n, std::uint64_t fixed, std::uint64_t set_bits) : set(set_bits) {
    for (std::uint64_t rest = fixed; rest != 0; rest &= rest - 1)
      positions[count_fixed++] = static_cast<unsigned>(std::countr_zero(rest));
    low = count_fixed == 0 ? n : positions[0];
    length = std::size_t{1} << low;
    count = std::size_t{1} << (n - count_fixed - low);
  }

  // First index of run r: r's bits spread over the free positions above `low`.
  std::size_t base(std::size_t r) const {
    std::uint64_t x = static_cast<std::uint64_t>(r) << low;
    for (unsigned k = 0; k < count_fixed; ++k) {
      const unsigned p = positions[k];
      const std::uint64_t below = x & ((std::uint64_t{1} << p) - 1);
      x = ((x >> p) << (p + 1)) | below;
    }
    return static_cast<std::size_t>(x | set);
  }
};

// The runs of a gate on target bit `h` under `controls`. When the target lies below every
// control it stays free inside the runs, which then hold whole blocks of pairs (long runs even
// for target 0); otherwise it is fixed too and a run holds x0 indices only.
Runs pair_runs(unsigned n, std::size_t h, std::uint64_t controls);

// The qubit count of a pair of amplitude arrays; they must be equal and a power of two (a
// panic otherwise).
unsigned width_of(std::span<double> re, std::span<double> im);

// Whether any index pair can satisfy the controls: a control on the target qubit is tested on
// the target-clear index and so never holds, and neither does one at or beyond the width.
bool can_act(unsigned n, std::size_t target, std::uint64_t controls);

} // namespace detail

} // namespace vorn::simulator::simd
