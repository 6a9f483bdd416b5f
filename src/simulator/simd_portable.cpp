// The portable kernel and the index helpers both kernels share. This file is built without
// contraction (the project's default), so every product and sum below is rounded on its own
// whatever instructions the baseline offers.
#include "simulator/simd.hpp"

#include <algorithm>
#include <string>

#include "support/panic.hpp"

namespace vorn::simulator::simd {

namespace detail {

Runs pair_runs(unsigned n, std::size_t h, std::uint64_t controls) {
  const bool target_free = controls == 0 || h < (controls & -controls);
  return Runs(n, target_free ? controls : controls | h, controls);
}

unsigned width_of(std::span<double> re, std::span<double> im) {
  if (re.size() != im.size() || !std::has_single_bit(re.size()))
    panic("amplitude arrays of sizes " + std::to_string(re.size()) + " and " +
          std::to_string(im.size()) + " do not form a state vector");
  return static_cast<unsigned>(std::countr_zero(re.size()));
}

bool can_act(unsigned n, std::size_t target, std::uint64_t controls) {
  if (target >= n)
    return false;
  if (controls & (std::uint64_t{1} << target))
    return false;
  return n >= 64 || (controls >> n) == 0;
}

} // namespace detail

using detail::can_act;
using detail::pair_runs;
using detail::Runs;
using detail::width_of;

// Plain scalar code for any x86-64; the sums are rounded step by step exactly as written.
void apply_1q_portable(std::span<double> re, std::span<double> im, const matrix::Matrix2 &m,
                       std::size_t target, std::uint64_t controls) {
  const unsigned n = width_of(re, im);
  if (!can_act(n, target, controls))
    return;
  const std::size_t h = std::size_t{1} << target;
  const Runs runs = pair_runs(n, h, controls);
  const double ar = m.a.real(), ai = m.a.imag(), br = m.b.real(), bi = m.b.imag();
  const double cr = m.c.real(), ci = m.c.imag(), dr = m.d.real(), di = m.d.imag();
  double *R = re.data();
  double *I = im.data();
  const std::size_t width = std::min(h, runs.length);
  const std::size_t step = h < runs.length ? 2 * h : runs.length;
  auto pair = [&](std::size_t i0) {
    const std::size_t i1 = i0 + h;
    const double r0 = R[i0], m0 = I[i0], r1 = R[i1], m1 = I[i1];
    R[i0] = (br * r1 + (ar * r0 - ai * m0)) - bi * m1;
    I[i0] = (br * m1 + (ai * r0 + ar * m0)) + bi * r1;
    R[i1] = (dr * r1 + (cr * r0 - ci * m0)) - di * m1;
    I[i1] = (dr * m1 + (ci * r0 + cr * m0)) + di * r1;
  };
  for (std::size_t r = 0; r < runs.count; ++r) {
    const std::size_t start = runs.base(r);
    if (width == 1) { // target 0 inside the run: every other index
      for (std::size_t i0 = start; i0 < start + runs.length; i0 += 2)
        pair(i0);
      continue;
    }
    for (std::size_t block = start; block < start + runs.length; block += step)
      for (std::size_t i0 = block; i0 < block + width; ++i0)
        pair(i0);
  }
}

} // namespace vorn::simulator::simd
