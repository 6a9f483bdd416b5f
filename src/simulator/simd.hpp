// The one kernel through which every gate reaches the amplitudes of a state vector: a 2x2
// matrix applied to one target qubit under a mask of control qubits, with a portable path and
// an AVX2+FMA path chosen at run time.
#pragma once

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

} // namespace vorn::simulator::simd
