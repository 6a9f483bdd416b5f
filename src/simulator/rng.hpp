// The one random-number generator of the simulators and the two streams of a run.
#pragma once

#include <cstdint>

namespace vorn::simulator {

// SplitMix64. Its whole state is one 64-bit word, which callers own and pass by reference, so a
// stream is never shared or boxed and continues across shots simply by keeping the word.
struct SplitMix64 {
  static constexpr std::uint64_t kGamma = 0x9E3779B97F4A7C15ULL;

  static std::uint64_t next_u64(std::uint64_t &state) {
    state += kGamma;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

  // Uniform in [0, 1): the top 53 bits of one output times 2^-53.
  static double next_f64(std::uint64_t &state) {
    return static_cast<double>(next_u64(state) >> 11) * 0x1.0p-53;
  }

  // Initial states of the two streams of a run. Both are created once per run, before the
  // first shot, and never reseeded.
  static constexpr std::uint64_t measurement_stream(std::uint64_t seed) { return seed ^ kGamma; }
  static constexpr std::uint64_t noise_stream(std::uint64_t seed) {
    return (seed + kGamma) ^ kGamma;
  }
};

} // namespace vorn::simulator
