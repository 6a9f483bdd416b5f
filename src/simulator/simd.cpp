// The dispatch and the AVX2+FMA kernels. This file is built with contraction allowed; the
// portable kernel is kept in simd_portable.cpp so that it never is.
#include "simulator/simd.hpp"

#include <algorithm>

#include <immintrin.h>

#include "simulator/cpu.hpp"

namespace vorn::simulator::simd {

namespace {

using detail::can_act;
using detail::pair_runs;
using detail::Runs;
using detail::width_of;

// ---- AVX2 + FMA ----

struct Broadcast {
  __m256d re, im, neg_im;
};

VORN_AVX2_FMA inline Broadcast broadcast(std::complex<double> z) {
  return {_mm256_set1_pd(z.real()), _mm256_set1_pd(z.imag()), _mm256_set1_pd(-z.imag())};
}

// Lanes 0-3 of a vector: active when the lane offset has every low control bit (qubits 0, 1).
VORN_AVX2_FMA inline __m256d lane_mask(std::uint64_t low_controls) {
  auto lane = [&](std::int64_t l) -> std::int64_t {
    return (static_cast<std::uint64_t>(l) & low_controls) == low_controls ? -1 : 0;
  };
  return _mm256_castsi256_pd(_mm256_set_epi64x(lane(3), lane(2), lane(1), lane(0)));
}

// Target 2 and above: x0 and x1 come from two vectors 2^t apart.
template <bool Masked>
VORN_AVX2_FMA void avx2_high(double *re, double *im, const matrix::Matrix2 &m, const Runs &runs,
                             std::size_t h, __m256d mask) {
  const Broadcast a = broadcast(m.a), b = broadcast(m.b), c = broadcast(m.c), d = broadcast(m.d);
  // Within a run, blocks of `width` x0 indices each, followed by their x1 partners.
  const std::size_t width = std::min(h, runs.length);
  const std::size_t step = h < runs.length ? 2 * h : runs.length;
  for (std::size_t r = 0; r < runs.count; ++r) {
    const std::size_t start = runs.base(r);
    for (std::size_t block = start; block < start + runs.length; block += step) {
      double *r0p = re + block, *i0p = im + block;
      double *r1p = r0p + h, *i1p = i0p + h;
      for (std::size_t j = 0; j < width; j += 4) {
        const __m256d r0 = _mm256_loadu_pd(r0p + j), i0 = _mm256_loadu_pd(i0p + j);
        const __m256d r1 = _mm256_loadu_pd(r1p + j), i1 = _mm256_loadu_pd(i1p + j);
        __m256d nr0 = _mm256_mul_pd(a.re, r0);
        nr0 = _mm256_fmadd_pd(a.neg_im, i0, nr0);
        nr0 = _mm256_fmadd_pd(b.re, r1, nr0);
        nr0 = _mm256_fmadd_pd(b.neg_im, i1, nr0);
        __m256d ni0 = _mm256_mul_pd(a.im, r0);
        ni0 = _mm256_fmadd_pd(a.re, i0, ni0);
        ni0 = _mm256_fmadd_pd(b.re, i1, ni0);
        ni0 = _mm256_fmadd_pd(b.im, r1, ni0);
        __m256d nr1 = _mm256_mul_pd(c.re, r0);
        nr1 = _mm256_fmadd_pd(c.neg_im, i0, nr1);
        nr1 = _mm256_fmadd_pd(d.re, r1, nr1);
        nr1 = _mm256_fmadd_pd(d.neg_im, i1, nr1);
        __m256d ni1 = _mm256_mul_pd(c.im, r0);
        ni1 = _mm256_fmadd_pd(c.re, i0, ni1);
        ni1 = _mm256_fmadd_pd(d.re, i1, ni1);
        ni1 = _mm256_fmadd_pd(d.im, r1, ni1);
        if constexpr (Masked) {
          nr0 = _mm256_blendv_pd(r0, nr0, mask);
          ni0 = _mm256_blendv_pd(i0, ni0, mask);
          nr1 = _mm256_blendv_pd(r1, nr1, mask);
          ni1 = _mm256_blendv_pd(i1, ni1, mask);
        }
        _mm256_storeu_pd(r0p + j, nr0);
        _mm256_storeu_pd(i0p + j, ni0);
        _mm256_storeu_pd(r1p + j, nr1);
        _mm256_storeu_pd(i1p + j, ni1);
      }
    }
  }
}

// A vector with `row0` on the lanes that hold x0 of the target and `row1` on those with x1.
template <unsigned Target> VORN_AVX2_FMA inline __m256d pick(double row0, double row1) {
  if constexpr (Target == 0)
    return _mm256_set_pd(row1, row0, row1, row0);
  else
    return _mm256_set_pd(row1, row1, row0, row0);
}

// Each lane's partner amplitude: neighbours for target 0, the other half for target 1.
template <unsigned Target> VORN_AVX2_FMA inline __m256d partner(__m256d v) {
  if constexpr (Target == 0)
    return _mm256_permute_pd(v, 0b0101);
  else
    return _mm256_permute2f128_pd(v, v, 0x01);
}

// Targets 0 and 1: both amplitudes of a pair sit in one vector. `diag` holds each lane's own
// coefficient (a on row-0 lanes, d on row-1 lanes), `cross` its partner's (b or c).
template <unsigned Target, bool Masked>
VORN_AVX2_FMA void avx2_low(double *re, double *im, const matrix::Matrix2 &m, const Runs &runs,
                            __m256d mask) {
  const __m256d diag_re = pick<Target>(m.a.real(), m.d.real()),
                diag_im = pick<Target>(m.a.imag(), m.d.imag());
  const __m256d diag_neg_im = pick<Target>(-m.a.imag(), -m.d.imag());
  const __m256d cross_re = pick<Target>(m.b.real(), m.c.real()),
                cross_im = pick<Target>(m.b.imag(), m.c.imag());
  const __m256d cross_neg_im = pick<Target>(-m.b.imag(), -m.c.imag());
  for (std::size_t r = 0; r < runs.count; ++r) {
    const std::size_t start = runs.base(r);
    double *rp = re + start;
    double *ip = im + start;
    for (std::size_t j = 0; j < runs.length; j += 4) {
      const __m256d x = _mm256_loadu_pd(rp + j), y = _mm256_loadu_pd(ip + j);
      const __m256d px = partner<Target>(x), py = partner<Target>(y);
      __m256d nx = _mm256_mul_pd(diag_re, x);
      nx = _mm256_fmadd_pd(diag_neg_im, y, nx);
      nx = _mm256_fmadd_pd(cross_re, px, nx);
      nx = _mm256_fmadd_pd(cross_neg_im, py, nx);
      __m256d ny = _mm256_mul_pd(diag_im, x);
      ny = _mm256_fmadd_pd(diag_re, y, ny);
      ny = _mm256_fmadd_pd(cross_re, py, ny);
      ny = _mm256_fmadd_pd(cross_im, px, ny);
      if constexpr (Masked) {
        nx = _mm256_blendv_pd(x, nx, mask);
        ny = _mm256_blendv_pd(y, ny, mask);
      }
      _mm256_storeu_pd(rp + j, nx);
      _mm256_storeu_pd(ip + j, ny);
    }
  }
}

} // namespace

bool avx2_available() { return cpu::features().avx2_fma; }

void apply_1q(std::span<double> re, std::span<double> im, const matrix::Matrix2 &m,
              std::size_t target, std::uint64_t controls) {
  if (re.size() >= 4 && avx2_available())
    apply_1q_avx2(re, im, m, target, controls);
  else
    apply_1q_portable(re, im, m, target, controls);
}

VORN_AVX2_FMA void apply_1q_avx2(std::span<double> re, std::span<double> im,
                                 const matrix::Matrix2 &m, std::size_t target,
                                 std::uint64_t controls) {
  const unsigned n = width_of(re, im);
  if (n < 2) {
    apply_1q_portable(re, im, m, target, controls);
    return;
  }
  if (!can_act(n, target, controls))
    return;
  // Controls on qubits 0 and 1 select lanes; higher ones select whole vectors.
  const std::uint64_t low_controls = controls & 3;
  const std::uint64_t high_controls = controls & ~std::uint64_t{3};
  const bool masked = low_controls != 0;
  const __m256d mask = lane_mask(low_controls);
  if (target >= 2) {
    const std::size_t h = std::size_t{1} << target;
    const Runs runs = pair_runs(n, h, high_controls);
    if (masked)
      avx2_high<true>(re.data(), im.data(), m, runs, h, mask);
    else
      avx2_high<false>(re.data(), im.data(), m, runs, h, mask);
    return;
  }
  const Runs runs(n, high_controls, high_controls);
  if (target == 0) {
    if (masked)
      avx2_low<0, true>(re.data(), im.data(), m, runs, mask);
    else
      avx2_low<0, false>(re.data(), im.data(), m, runs, mask);
  } else {
    if (masked)
      avx2_low<1, true>(re.data(), im.data(), m, runs, mask);
    else
      avx2_low<1, false>(re.data(), im.data(), m, runs, mask);
  }
}

} // namespace vorn::simulator::simd
