// The state-vector engine: all 2^n complex amplitudes of an n-qubit register, n at most 30.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <new>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "ir/ir.hpp"

namespace vorn::simulator::state {

// The widest register the engine builds: 30 qubits take 16 GiB.
inline constexpr std::size_t kMaxQubits = 30;

// Memory for amplitudes: aligned to a cache line, so the vector kernels' four-lane loads never
// straddle two lines, and backed by huge pages where the system offers them, since a gate on a
// large state walks gigabytes. Failure throws std::bad_alloc like any allocation.
void *allocate_amplitudes(std::size_t bytes);
void release_amplitudes(void *p) noexcept;

template <class T> struct AlignedAllocator {
  using value_type = T;

  AlignedAllocator() = default;
  template <class U> AlignedAllocator(const AlignedAllocator<U> &) {}
  T *allocate(std::size_t count) {
    if (count > std::size_t(-1) / sizeof(T))
      throw std::bad_alloc();
    return static_cast<T *>(allocate_amplitudes(count * sizeof(T)));
  }
  void deallocate(T *p, std::size_t) noexcept { release_amplitudes(p); }
  template <class U> bool operator==(const AlignedAllocator<U> &) const { return true; }
};

using Amplitudes = std::vector<double, AlignedAllocator<double>>;

// Why a state could not be built: the memory for its amplitudes was not available. The Python
// boundary raises it as MemoryError.
struct OutOfMemory {
  std::string message;
};

class State {
public:
  // The state |0...0> over `n` qubits. More than 30 qubits is a broken invariant of the caller
  // (a panic); memory that cannot be had is an error value, never a crash.
  [[nodiscard]] static std::expected<State, OutOfMemory> create(std::size_t n);

  // The engine side of the interpreter (exec::Backend). Targets at or beyond the width are
  // skipped; a control at or beyond the width never holds, so the gate does nothing; a swap
  // acts only with exactly two targets.
  void gate(const ir::Gate &gate, std::span<const double> params);
  // X when `x`, then Z when `z`; nothing for a qubit beyond the width.
  void pauli(std::size_t qubit, bool x, bool z);

  // Exchanges qubits a and b on the indices that have every bit of `controls` set.
  void swap(std::size_t a, std::size_t b, std::uint64_t controls);
  // Measures one qubit with one uniform draw from `rng`, collapses, and returns the outcome.
  bool measure(std::size_t qubit, std::uint64_t &rng);
  // Projects onto `outcome` and renormalises; a projection of weight 0 leaves |0...0>.
  void collapse(std::size_t qubit, bool outcome);
  // The probability of outcome 1 on `qubit`, summed in ascending index order; 0 beyond the width.
  double chance(std::size_t qubit) const;
  // The measurement with a given outcome, as branch exploration forces it: `collapse`.
  void settle(std::size_t qubit, bool outcome) { collapse(qubit, outcome); }

  // The text form: a header and at most 64 rows of the amplitudes that are not negligible.
  std::string render() const;

  Amplitudes re;
  Amplitudes im;
  std::size_t num_qubits = 0;

private:
  State() = default;
};

std::ostream &operator<<(std::ostream &os, const State &s);

} // namespace vorn::simulator::state
