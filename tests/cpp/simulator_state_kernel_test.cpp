// The kernels of the state vector against the ones they replace: the AVX2 and AVX-512 general
// kernels against the four-lane kernel as it was first written (kept here), bit for bit; the
// flip, diagonal and phase kernels against the general kernel of the same path, with ==; the
// swap against an index-by-index exchange.
#include <bit>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <immintrin.h>

#include "simulator/cpu.hpp"
#include "simulator/rng.hpp"
#include "simulator/simd.hpp"

namespace {

namespace simd = vorn::simulator::simd;
using vorn::simulator::SplitMix64;
using vorn::simulator::matrix::Complex;
using vorn::simulator::matrix::Matrix2;

// ---- the four-lane kernel as first written: one vector of x0 and one of x1 per step for
// targets 2 and up, both halves of a pair in one vector for targets 0 and 1 ----

struct Broadcast {
  __m256d re, im, neg_im;
};

VORN_AVX2_FMA Broadcast broadcast(Complex z) {
  return {_mm256_set1_pd(z.real()), _mm256_set1_pd(z.imag()), _mm256_set1_pd(-z.imag())};
}

// A vector with `row0` on the lanes that hold x0 of the target and `row1` on those with x1.
VORN_AVX2_FMA __m256d pick(std::size_t target, double row0, double row1) {
  return target == 0 ? _mm256_set_pd(row1, row0, row1, row0)
                     : _mm256_set_pd(row1, row1, row0, row0);
}

// Each lane's partner amplitude: neighbours for target 0, the other half for target 1.
VORN_AVX2_FMA __m256d partner(std::size_t target, __m256d v) {
  return target == 0 ? _mm256_permute_pd(v, 0b0101) : _mm256_permute2f128_pd(v, v, 0x01);
}

VORN_AVX2_FMA void reference_avx2(std::vector<double> &re, std::vector<double> &im,
                                  const Matrix2 &m, std::size_t target, std::uint64_t controls) {
  const std::size_t size = re.size();
  const unsigned n = static_cast<unsigned>(std::countr_zero(size));
  if (target >= n || (controls >> target) & 1 || (controls >> n) != 0)
    return;
  const std::uint64_t low = controls & 3, high = controls & ~std::uint64_t{3};
  auto lane = [&](std::int64_t l) -> std::int64_t {
    return (static_cast<std::uint64_t>(l) & low) == low ? -1 : 0;
  };
  const __m256d mask = _mm256_castsi256_pd(_mm256_set_epi64x(lane(3), lane(2), lane(1), lane(0)));
  if (target >= 2) {
    const Broadcast a = broadcast(m.a), b = broadcast(m.b), c = broadcast(m.c), d = broadcast(m.d);
    const std::size_t h = std::size_t{1} << target;
    for (std::size_t i0 = 0; i0 < size; i0 += 4) {
      if ((i0 & h) || (i0 & high) != high)
        continue;
      double *r0p = re.data() + i0, *i0p = im.data() + i0, *r1p = r0p + h, *i1p = i0p + h;
      const __m256d r0 = _mm256_loadu_pd(r0p), i0v = _mm256_loadu_pd(i0p);
      const __m256d r1 = _mm256_loadu_pd(r1p), i1 = _mm256_loadu_pd(i1p);
      __m256d nr0 = _mm256_mul_pd(a.re, r0);
      nr0 = _mm256_fmadd_pd(a.neg_im, i0v, nr0);
      nr0 = _mm256_fmadd_pd(b.re, r1, nr0);
      nr0 = _mm256_fmadd_pd(b.neg_im, i1, nr0);
      __m256d ni0 = _mm256_mul_pd(a.im, r0);
      ni0 = _mm256_fmadd_pd(a.re, i0v, ni0);
      ni0 = _mm256_fmadd_pd(b.re, i1, ni0);
      ni0 = _mm256_fmadd_pd(b.im, r1, ni0);
      __m256d nr1 = _mm256_mul_pd(c.re, r0);
      nr1 = _mm256_fmadd_pd(c.neg_im, i0v, nr1);
      nr1 = _mm256_fmadd_pd(d.re, r1, nr1);
      nr1 = _mm256_fmadd_pd(d.neg_im, i1, nr1);
      __m256d ni1 = _mm256_mul_pd(c.im, r0);
      ni1 = _mm256_fmadd_pd(c.re, i0v, ni1);
      ni1 = _mm256_fmadd_pd(d.re, i1, ni1);
      ni1 = _mm256_fmadd_pd(d.im, r1, ni1);
      _mm256_storeu_pd(r0p, _mm256_blendv_pd(r0, nr0, mask));
      _mm256_storeu_pd(i0p, _mm256_blendv_pd(i0v, ni0, mask));
      _mm256_storeu_pd(r1p, _mm256_blendv_pd(r1, nr1, mask));
      _mm256_storeu_pd(i1p, _mm256_blendv_pd(i1, ni1, mask));
    }
    return;
  }
  const __m256d diag_re = pick(target, m.a.real(), m.d.real()),
                diag_im = pick(target, m.a.imag(), m.d.imag());
  const __m256d diag_neg_im = pick(target, -m.a.imag(), -m.d.imag());
  const __m256d cross_re = pick(target, m.b.real(), m.c.real()),
                cross_im = pick(target, m.b.imag(), m.c.imag());
  const __m256d cross_neg_im = pick(target, -m.b.imag(), -m.c.imag());
  for (std::size_t j = 0; j < size; j += 4) {
    if ((j & high) != high)
      continue;
    const __m256d x = _mm256_loadu_pd(re.data() + j), y = _mm256_loadu_pd(im.data() + j);
    const __m256d px = partner(target, x), py = partner(target, y);
    __m256d nx = _mm256_mul_pd(diag_re, x);
    nx = _mm256_fmadd_pd(diag_neg_im, y, nx);
    nx = _mm256_fmadd_pd(cross_re, px, nx);
    nx = _mm256_fmadd_pd(cross_neg_im, py, nx);
    __m256d ny = _mm256_mul_pd(diag_im, x);
    ny = _mm256_fmadd_pd(diag_re, y, ny);
    ny = _mm256_fmadd_pd(cross_re, py, ny);
    ny = _mm256_fmadd_pd(cross_im, px, ny);
    _mm256_storeu_pd(re.data() + j, _mm256_blendv_pd(x, nx, mask));
    _mm256_storeu_pd(im.data() + j, _mm256_blendv_pd(y, ny, mask));
  }
}

// The exchange of qubits a and b as first written: every index in ascending order with the
// controls and bit a set and bit b clear trades places with its partner.
void reference_swap(std::vector<double> &re, std::vector<double> &im, unsigned a, unsigned b,
                    std::uint64_t controls) {
  const std::size_t bit_a = std::size_t{1} << a, bit_b = std::size_t{1} << b;
  const std::uint64_t need = controls | bit_a, tested = need | bit_b;
  if (a == b || (need & bit_b))
    return;
  for (std::size_t i = 0; i < re.size(); ++i) {
    if ((i & tested) != need)
      continue;
    std::swap(re[i], re[i - bit_a + bit_b]);
    std::swap(im[i], im[i - bit_a + bit_b]);
  }
}

struct Random {
  std::uint64_t rng;
  std::size_t below(std::size_t n) { return SplitMix64::next_u64(rng) % n; }
  double angle() { return SplitMix64::next_f64(rng) * 2 * M_PI; }
  Complex phase() { return std::polar(1.0, angle()); }
  Matrix2 unitary() {
    const Complex p = phase();
    const double g = angle() / 2, s = angle(), t = angle();
    return {p * std::polar(std::cos(g), -(s + t) / 2), -p * std::polar(std::sin(g), -(s - t) / 2),
            p * std::polar(std::sin(g), (s - t) / 2), p * std::polar(std::cos(g), (s + t) / 2)};
  }
  // The matrices whose shape has its own kernel, and their near misses.
  Matrix2 shaped() {
    const double c = std::cos(angle() / 2), s = std::sin(angle() / 2);
    switch (below(9)) {
    case 0:
      return {0.0, 1.0, 1.0, 0.0}; // x
    case 1:
      return {1.0, 0.0, 0.0, -1.0}; // z
    case 2:
      return {1.0, 0.0, 0.0, Complex(0.0, 1.0)}; // s
    case 3:
      return {1.0, 0.0, 0.0, std::polar(1.0, -M_PI / 4)}; // tdg
    case 4:
      return {Complex(c, -s), 0.0, 0.0, Complex(c, s)}; // rz
    case 5:
      return {1.0, 0.0, 0.0, phase()}; // r1
    case 6:
      return {phase(), 0.0, 0.0, 1.0}; // a diagonal whose second entry is 1
    case 7:
      return {0.0, Complex(0.0, -1.0), Complex(0.0, 1.0), 0.0}; // y: general
    default:
      return unitary();
    }
  }
  // Controls: often on qubits 0 to 2, which the vector paths handle as lane masks; now and then
  // beyond the width.
  std::uint64_t controls(unsigned n) {
    std::uint64_t c = 0;
    for (std::size_t k = below(3); k > 0; --k)
      c |= std::uint64_t{1} << (below(2) ? below(std::min(n, 3u)) : below(n));
    if (below(40) == 0)
      c |= std::uint64_t{1} << n;
    return c;
  }
};

struct Arrays {
  std::vector<double> re, im;
};

Arrays random_arrays(Random &r, unsigned n) {
  Arrays a{std::vector<double>(std::size_t{1} << n), std::vector<double>(std::size_t{1} << n)};
  for (std::size_t i = 0; i < a.re.size(); ++i) {
    a.re[i] = SplitMix64::next_f64(r.rng) - 0.5;
    a.im[i] = SplitMix64::next_f64(r.rng) - 0.5;
  }
  return a;
}

bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](double x, double y) {
           return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
         });
}

class Widths : public ::testing::TestWithParam<unsigned> {};

// Every target, random controls and matrices of every shape: the general kernels of both vector
// widths give the first four-lane kernel's amplitudes bit for bit.
TEST_P(Widths, VectorKernelsMatchTheFirstFourLaneKernel) {
  if (!simd::avx2_available())
    GTEST_SKIP() << "no AVX2/FMA on this processor";
  const unsigned n = GetParam();
  if (n < 2)
    GTEST_SKIP() << "fewer amplitudes than a vector: the portable path";
  Random r{0xA5A50000u + n};
  Arrays want = random_arrays(r, n), avx2 = want, avx512 = want;
  for (int step = 0; step < 300; ++step) {
    const Matrix2 m = r.below(2) ? r.unitary() : r.shaped();
    const std::size_t target = r.below(n + (step % 50 == 0 ? 1 : 0));
    const std::uint64_t controls = r.controls(n);
    reference_avx2(want.re, want.im, m, target, controls);
    simd::apply_1q_avx2(avx2.re, avx2.im, m, target, controls);
    ASSERT_TRUE(same_bits(avx2.re, want.re) && same_bits(avx2.im, want.im))
        << "AVX2, step " << step << ", target " << target << ", controls " << controls;
    if (simd::avx512_available()) {
      simd::apply_1q_avx512(avx512.re, avx512.im, m, target, controls);
      ASSERT_TRUE(same_bits(avx512.re, want.re) && same_bits(avx512.im, want.im))
          << "AVX-512, step " << step << ", target " << target << ", controls " << controls;
    }
  }
}

struct Path {
  const char *name;
  simd::Kernels kernels;
};

const Path kPaths[] = {{"best", simd::Kernels::Best},
                       {"avx2", simd::Kernels::Avx2},
                       {"portable", simd::Kernels::Portable}};

// Flips and diagonal matrices through their own kernels give the general kernel's amplitudes on
// every path (compared with ==: the sign of a zero may differ).
TEST_P(Widths, ShapesGiveTheGeneralKernelsAmplitudes) {
  const unsigned n = GetParam();
  for (const Path &path : kPaths) {
    Random r{0x5A5A0000u + n};
    Arrays general = random_arrays(r, n), shaped = general;
    for (int step = 0; step < 300; ++step) {
      const Matrix2 m = r.shaped();
      const std::size_t target = r.below(n + (step % 50 == 0 ? 1 : 0));
      const std::uint64_t controls = r.controls(n);
      simd::apply_1q(general.re, general.im, m, target, controls, path.kernels);
      simd::apply_gate(shaped.re, shaped.im, m, target, controls, path.kernels);
      ASSERT_EQ(shaped.re, general.re) << path.name << ", step " << step << ", target " << target;
      ASSERT_EQ(shaped.im, general.im) << path.name << ", step " << step << ", target " << target;
    }
  }
}

// A diagonal matrix on the highest qubit, applied to each half of the arrays as one row of it.
TEST_P(Widths, PhaseIsOneRowOfADiagonalGate) {
  const unsigned n = GetParam();
  if (n < 2)
    GTEST_SKIP() << "the rows are those of a target at or above qubit 2";
  for (const Path &path : kPaths) {
    Random r{0x9E3Au + n};
    Arrays whole = random_arrays(r, n + 1), halves = whole;
    const std::size_t half = std::size_t{1} << n;
    for (int step = 0; step < 60; ++step) {
      Matrix2 m = r.shaped();
      m.b = m.c = 0.0;
      const std::uint64_t controls = r.controls(n) & (half - 1);
      simd::apply_gate(whole.re, whole.im, m, n, controls, path.kernels);
      for (const bool row : {false, true})
        simd::apply_phase({halves.re.data() + (row ? half : 0), half},
                          {halves.im.data() + (row ? half : 0), half}, row ? m.d : m.a, controls,
                          row, path.kernels);
      ASSERT_EQ(halves.re, whole.re) << path.name << ", step " << step;
      ASSERT_EQ(halves.im, whole.im) << path.name << ", step " << step;
    }
  }
}

TEST_P(Widths, SwapMatchesTheIndexByIndexExchange) {
  const unsigned n = GetParam();
  Random r{0x5A9u + n};
  Arrays want = random_arrays(r, n), got = want;
  for (int step = 0; step < 200; ++step) {
    const auto a = static_cast<unsigned>(r.below(n)), b = static_cast<unsigned>(r.below(n));
    const std::uint64_t controls = r.controls(n);
    if ((controls >> n) == 0)
      reference_swap(want.re, want.im, a, b, controls);
    simd::apply_swap(got.re, got.im, a, b, controls);
    ASSERT_TRUE(same_bits(got.re, want.re) && same_bits(got.im, want.im))
        << "step " << step << ": swap " << a << ", " << b << " controls " << controls;
  }
}

INSTANTIATE_TEST_SUITE_P(Qubits, Widths, ::testing::Range(1u, 11u));

// Arrays wider than a slice go through the kernels slice by slice, with looks at the stop request
// between them: the amplitudes are those of one call over the whole arrays, bit for bit (==
// where a shape's kernel stands for the general one). Targets and controls on the qubits that
// cut the slices, on the highest one, which cuts none, and below.
TEST(Slices, WideArraysGiveWhatOneCallGives) {
  constexpr unsigned n = simd::detail::kSliceBits + 2;
  Random r{0x51CE5u};
  auto qubit = [&] { return static_cast<unsigned>(r.below(2) ? n - 1 - r.below(3) : r.below(n)); };
  auto controls = [&] {
    std::uint64_t c = r.controls(n) & ((std::uint64_t{1} << n) - 1);
    return r.below(2) ? c | std::uint64_t{1} << qubit() : c;
  };
  using Unsliced =
      void (*)(std::span<double>, std::span<double>, const Matrix2 &, std::size_t, std::uint64_t);
  struct Kernel {
    Path path;
    Unsliced whole;
  };
  std::vector<Kernel> kernels = {{{"portable", simd::Kernels::Portable}, simd::apply_1q_portable}};
  if (simd::avx2_available())
    kernels.push_back({{"avx2", simd::Kernels::Avx2}, simd::apply_1q_avx2});
  if (simd::avx512_available())
    kernels.push_back({{"best", simd::Kernels::Best}, simd::apply_1q_avx512});
  for (const Kernel &kernel : kernels) {
    Arrays want = random_arrays(r, n), general = want, shaped = want;
    for (int step = 0; step < 16; ++step) {
      const Matrix2 m = r.unitary(), s = r.shaped();
      const std::size_t target = qubit();
      const std::uint64_t c = controls();
      kernel.whole(want.re, want.im, m, target, c);
      simd::apply_1q(general.re, general.im, m, target, c, kernel.path.kernels);
      ASSERT_TRUE(same_bits(general.re, want.re) && same_bits(general.im, want.im))
          << kernel.path.name << ", step " << step << ", target " << target << ", controls " << c;
      kernel.whole(want.re, want.im, s, target, c);
      kernel.whole(general.re, general.im, s, target, c);
      simd::apply_gate(shaped.re, shaped.im, m, target, c, kernel.path.kernels);
      simd::apply_gate(shaped.re, shaped.im, s, target, c, kernel.path.kernels);
      ASSERT_EQ(shaped.re, want.re) << kernel.path.name << ", step " << step;
      ASSERT_EQ(shaped.im, want.im) << kernel.path.name << ", step " << step;
      shaped = want;
    }
    // A phase row over the wide arrays against the diagonal gate on the highest qubit of arrays
    // twice as wide, which no slice can cut.
    Arrays whole = random_arrays(r, n + 1), halves = whole;
    const std::size_t half = std::size_t{1} << n;
    for (int step = 0; step < 8; ++step) {
      Matrix2 m = r.shaped();
      m.b = m.c = 0.0;
      const std::uint64_t c = controls();
      simd::apply_gate(whole.re, whole.im, m, n, c, kernel.path.kernels);
      for (const bool row : {false, true})
        simd::apply_phase({halves.re.data() + (row ? half : 0), half},
                          {halves.im.data() + (row ? half : 0), half}, row ? m.d : m.a, c, row,
                          kernel.path.kernels);
      ASSERT_EQ(halves.re, whole.re) << kernel.path.name << ", step " << step;
      ASSERT_EQ(halves.im, whole.im) << kernel.path.name << ", step " << step;
    }
  }
  Arrays want = random_arrays(r, n), got = want;
  for (int step = 0; step < 24; ++step) {
    const unsigned a = qubit(), b = qubit();
    const std::uint64_t c = controls();
    reference_swap(want.re, want.im, a, b, c);
    simd::apply_swap(got.re, got.im, a, b, c);
    ASSERT_TRUE(same_bits(got.re, want.re) && same_bits(got.im, want.im))
        << "step " << step << ": swap " << a << ", " << b << " controls " << c;
  }
}

TEST(Shapes, OfTheMatrices) {
  EXPECT_EQ(simd::shape_of({0.0, 1.0, 1.0, 0.0}), simd::Shape::Flip);
  EXPECT_EQ(simd::shape_of({1.0, 0.0, 0.0, Complex(0.0, 1.0)}), simd::Shape::Diagonal);
  EXPECT_EQ(simd::shape_of({1.0, 0.0, 0.0, 1.0}), simd::Shape::Diagonal);
  EXPECT_EQ(simd::shape_of({0.0, Complex(0.0, -1.0), Complex(0.0, 1.0), 0.0}),
            simd::Shape::General);
  EXPECT_EQ(simd::shape_of({0.0, 1.0, -1.0, 0.0}), simd::Shape::General);
  EXPECT_EQ(simd::shape_of({1.0, 1e-300, 0.0, 1.0}), simd::Shape::General);
}

} // namespace
