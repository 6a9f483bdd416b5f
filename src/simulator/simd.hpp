// The kernels through which gates reach the amplitudes of a state vector: a 2x2 matrix applied
// to one target qubit under a mask of control qubits, with a portable path, an AVX2+FMA path and
// an AVX-512 path chosen at run time; and beside the general kernel, ones for the gates that only
// exchange amplitudes or only multiply them, which give the general kernel's amplitudes with a
// fraction of its arithmetic.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "simulator/matrix.hpp"
#include "support/interrupt.hpp"

namespace vorn::simulator::simd {

// Whether the processor has both AVX2 and FMA; detected once per process, thread-safely.
bool avx2_available();
// Whether it also has AVX-512F: the eight-lane kernels, which give the AVX2 kernels' amplitudes
// bit for bit (each lane does the same operations in the same order).
bool avx512_available();

// Which kernels a call may use: the widest the processor has, at most AVX2, or the portable
// ones. Tests and benchmarks pin one to compare.
enum class Kernels { Best, Avx2, Portable };

// Applies `m` to qubit `target` of the amplitudes (re[i] + i im[i]) on every index pair whose
// target-clear index has all bits of `controls` set. Both spans hold the same power-of-two
// number of entries; a target at or beyond the qubit count changes nothing. Takes the AVX-512
// path when `kernels` allows it, the processor has it and there are at least eight amplitudes,
// else the AVX2 path likewise from four amplitudes on, else the portable one.
void apply_1q(std::span<double> re, std::span<double> im, const matrix::Matrix2 &m,
              std::size_t target, std::uint64_t controls, Kernels kernels = Kernels::Best);

// The paths themselves, for callers that must pin one (tests and benchmarks). The AVX2 path
// needs a processor for which `avx2_available` is true, the AVX-512 path one for which
// `avx512_available` is; narrower arrays than a vector take the next narrower path.
void apply_1q_portable(std::span<double> re, std::span<double> im, const matrix::Matrix2 &m,
                       std::size_t target, std::uint64_t controls);
void apply_1q_avx2(std::span<double> re, std::span<double> im, const matrix::Matrix2 &m,
                   std::size_t target, std::uint64_t controls);
void apply_1q_avx512(std::span<double> re, std::span<double> im, const matrix::Matrix2 &m,
                     std::size_t target, std::uint64_t controls);

// What a matrix asks of the amplitudes: [[0, 1], [1, 0]] only exchanges them, a diagonal one
// (b = c = 0) only multiplies them, anything else takes the general kernel.
enum class Shape { General, Flip, Diagonal };
Shape shape_of(const matrix::Matrix2 &m);

// `apply_1q` through the kernel of the matrix's shape: the same amplitudes (==; the sign of a
// zero may differ), with no arithmetic for a flip and, for a diagonal matrix, only the products
// of the amplitudes whose entry is not 1 - each computed as the general kernel of the same path
// computes it.
void apply_gate(std::span<double> re, std::span<double> im, const matrix::Matrix2 &m,
                std::size_t target, std::uint64_t controls, Kernels kernels = Kernels::Best);

// One row of a diagonal gate whose target lies outside the arrays (qubit 2 or above of a wider
// register, the same for every index here): multiplies the amplitudes whose index has every bit
// of `controls` by `k`, as `apply_gate` multiplies the x0 amplitudes (row 0) or the x1 ones
// (row 1) of such a gate.
void apply_phase(std::span<double> re, std::span<double> im, matrix::Complex k,
                 std::uint64_t controls, bool row, Kernels kernels = Kernels::Best);

// Exchanges qubits a and b on the indices that have every bit of `controls` set: each index in
// ascending order with bit a set and bit b clear trades places with its partner. A swap of a
// qubit with itself, a qubit at or beyond the width, or a control on b, changes nothing.
void apply_swap(std::span<double> re, std::span<double> im, std::size_t a, std::size_t b,
                std::uint64_t controls);

// ---- shared by the two kernel files ----
// The portable kernels live in simd_portable.cpp, built like every other file without
// contraction of multiplies and adds, while simd.cpp, which holds the vector kernels, allows it.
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

// Whether z is exactly 1 (an entry that leaves its amplitudes as they are in every kernel).
inline bool is_one(matrix::Complex z) { return z.real() == 1.0 && z.imag() == 0.0; }

// The most amplitudes a kernel goes over without looking at the caller's stop request: about a
// millisecond of work.
inline constexpr unsigned kSliceBits = 18;

// Calls each(first, end) on the stretches of [0, size) that hold 2^kSliceBits indices, looking at
// the caller's stop request between two: for sweeps over whole arrays outside the kernels. False
// when it stopped early.
template <class Each> bool by_stretches(std::size_t size, Each &&each) {
  constexpr std::size_t kStretch = std::size_t{1} << kSliceBits;
  for (std::size_t first = 0; first < size; first += kStretch) {
    if (first != 0 && vorn::interrupted())
      return false;
    each(first, std::min(size, first + kStretch));
  }
  return true;
}

// Calls each(re, im, controls) on the slices that the top qubits of the arrays cut them into,
// from the highest qubit down to the first one of `inside` (the qubits that a call needs whole),
// until a slice holds 2^kSliceBits amplitudes. A slice gets the controls below the cut; one
// where a control among the cut qubits fails is passed over. Every pair a kernel acts on lies
// in one slice, so the values are those of one call over all of the arrays, which is what
// `each` gets when nothing can be cut. Between two slices the caller's stop request is looked
// at; on one the arrays are left part done, for a computation that drops them.
template <class Each>
void by_slices(std::span<double> re, std::span<double> im, std::uint64_t inside,
               std::uint64_t controls, Each &&each) {
  const std::size_t size = re.size();
  const auto n = static_cast<unsigned>(std::countr_zero(size));
  // Arrays that small, malformed ones, and qubits beyond the width go to the kernel whole.
  if (size <= (std::size_t{1} << kSliceBits) || size != im.size() || !std::has_single_bit(size) ||
      (n < 64 && ((inside | controls) >> n) != 0)) {
    each(re, im, controls);
    return;
  }
  unsigned width = n;
  while (width > kSliceBits && ((inside >> (width - 1)) & 1) == 0)
    --width;
  const std::size_t slice = std::size_t{1} << width;
  const std::uint64_t below = controls & (slice - 1);
  const std::uint64_t cut = controls >> width;
  for (std::size_t v = 0; v < size / slice; ++v) {
    if (v != 0 && vorn::interrupted())
      return;
    if ((v & cut) == cut)
      each(re.subspan(v * slice, slice), im.subspan(v * slice, slice), below);
  }
}

// The portable kernels of the two shapes and of one row of a diagonal outside the arrays.
void diagonal_portable(std::span<double> re, std::span<double> im, matrix::Complex a,
                       matrix::Complex d, std::size_t target, std::uint64_t controls);
void phase_portable(std::span<double> re, std::span<double> im, matrix::Complex k,
                    std::uint64_t controls);
void flip_portable(std::span<double> re, std::span<double> im, std::size_t target,
                   std::uint64_t controls);

} // namespace detail

} // namespace vorn::simulator::simd
