// The portable kernels and the index helpers all kernels share. This file is built without
// contraction (the project's default), so every product and sum below is rounded on its own
// whatever instructions the baseline offers.
#include "simulator/simd.hpp"

#include <algorithm>
#include <string>

#include "support/panic.hpp"

namespace vorn::simulator::simd {

using matrix::Complex;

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

namespace {

// Every amplitude whose index has the `fixed` bits of `set` trades places with the one `delta`
// further on; the runs visit them in ascending order.
void exchange(std::span<double> re, std::span<double> im, const Runs &runs, std::ptrdiff_t delta) {
  double *R = re.data();
  double *I = im.data();
  for (std::size_t r = 0; r < runs.count; ++r) {
    const std::size_t start = runs.base(r);
    double *r0 = R + start, *i0 = I + start;
    double *r1 = r0 + delta, *i1 = i0 + delta;
    for (std::size_t x = 0; x < runs.length; ++x) {
      std::swap(r0[x], r1[x]);
      std::swap(i0[x], i1[x]);
    }
  }
}

// Multiplies the amplitudes of the runs by k, rounding each product and sum on its own as the
// general portable kernel does when the other column's entry is 0.
void scale(std::span<double> re, std::span<double> im, const Runs &runs, Complex k) {
  const double kr = k.real(), ki = k.imag();
  double *R = re.data();
  double *I = im.data();
  for (std::size_t r = 0; r < runs.count; ++r) {
    const std::size_t start = runs.base(r);
    for (std::size_t i = start; i < start + runs.length; ++i) {
      const double x = R[i], y = I[i];
      R[i] = kr * x - ki * y;
      I[i] = ki * x + kr * y;
    }
  }
}

} // namespace

void diagonal_portable(std::span<double> re, std::span<double> im, Complex a, Complex d,
                       std::size_t target, std::uint64_t controls) {
  const unsigned n = width_of(re, im);
  if (!can_act(n, target, controls))
    return;
  const std::uint64_t h = std::uint64_t{1} << target;
  if (!is_one(a))
    scale(re, im, Runs(n, controls | h, controls), a);
  if (!is_one(d))
    scale(re, im, Runs(n, controls | h, controls | h), d);
}

void phase_portable(std::span<double> re, std::span<double> im, Complex k, std::uint64_t controls) {
  const unsigned n = width_of(re, im);
  if ((n < 64 && (controls >> n) != 0) || is_one(k))
    return;
  scale(re, im, Runs(n, controls, controls), k);
}

void flip_portable(std::span<double> re, std::span<double> im, std::size_t target,
                   std::uint64_t controls) {
  const unsigned n = width_of(re, im);
  if (!can_act(n, target, controls))
    return;
  const std::uint64_t h = std::uint64_t{1} << target;
  exchange(re, im, Runs(n, controls | h, controls), static_cast<std::ptrdiff_t>(h));
}

} // namespace detail

Shape shape_of(const matrix::Matrix2 &m) {
  if (m.b == 0.0 && m.c == 0.0)
    return Shape::Diagonal;
  if (m.a == 0.0 && m.d == 0.0 && detail::is_one(m.b) && detail::is_one(m.c))
    return Shape::Flip;
  return Shape::General;
}

void apply_swap(std::span<double> re, std::span<double> im, std::size_t a, std::size_t b,
                std::uint64_t controls) {
  const unsigned n = detail::width_of(re, im);
  if (a == b || a >= n || b >= n || (n < 64 && (controls >> n) != 0))
    return;
  const std::uint64_t bit_a = std::uint64_t{1} << a, bit_b = std::uint64_t{1} << b;
  if (controls & bit_b)
    return; // a control on b contradicts the clear b bit
  detail::by_slices(re, im, bit_a | bit_b, controls,
                    [&](std::span<double> r, std::span<double> i, std::uint64_t c) {
                      const detail::Runs runs(detail::width_of(r, i), c | bit_a | bit_b, c | bit_a);
                      detail::exchange(r, i, runs,
                                       static_cast<std::ptrdiff_t>(bit_b) -
                                           static_cast<std::ptrdiff_t>(bit_a));
                    });
}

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
