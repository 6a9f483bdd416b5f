// The dispatch and the vector kernels. This file is built with contraction allowed; the
// portable kernels are kept in simd_portable.cpp so that they never are.
//
// Every vector kernel is written once, over a set of lanes (four doubles for AVX2+FMA, eight for
// AVX-512F), and instantiated inside an entry point built for that instruction set and
// flattened, so that every lane operation is inlined there and nothing built for an extension
// runs on a processor without it. The eight-lane kernels do for each amplitude exactly what the
// four-lane ones do, in the same order, so both give the same values.
#include "simulator/simd.hpp"

#include <algorithm>

#include <immintrin.h>

#include "simulator/cpu.hpp"

// The lane helpers below pass vectors by value between functions built for the baseline and
// inlined into the flattened entry points; no such call is left in the built code.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace vorn::simulator::simd {

namespace {

using detail::can_act;
using detail::is_one;
using detail::pair_runs;
using detail::Runs;
using detail::width_of;
using matrix::Complex;
using matrix::Matrix2;

// clang gives a lambda no target of its own and refuses vectors passed to or from a function
// built without their instruction set, even where flattening inlines the call. Built by clang,
// the templates below are all built for AVX2+FMA (they run only inside the entry points, which
// are), and the AVX-512 entry points run the four-lane kernels, which give the same values.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#endif

// ---- the lanes ----

// What both sets of lanes do alike, written with the compiler's vector types (which the
// intrinsics' types are): loads and stores without alignment, broadcasts and products. Built for
// the baseline, they take the instructions of the entry point they are inlined into.
template <class V, unsigned Bits> struct LanesOf {
  using Vec = V;
  static constexpr unsigned kBits = Bits;
  static constexpr unsigned kCount = 1u << Bits;

  static Vec load(const double *p) {
    Vec v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
  }
  static void store(double *p, Vec v) { __builtin_memcpy(p, &v, sizeof v); }
  static Vec set1(double x) {
    Vec v;
    for (unsigned l = 0; l < kCount; ++l)
      v[l] = x;
    return v;
  }
  static Vec mul(Vec a, Vec b) { return a * b; }
};

struct Lanes4 : LanesOf<__v4df, 2> {
  using Mask = __m256d;

  VORN_AVX2_FMA static Vec fmadd(Vec a, Vec b, Vec c) { return _mm256_fmadd_pd(a, b, c); }
  // `b` on the lanes of `m`, `a` on the others.
  VORN_AVX2_FMA static Vec select(Mask m, Vec a, Vec b) { return _mm256_blendv_pd(a, b, m); }
  // The lanes whose bit is set in `lanes`.
  VORN_AVX2_FMA static Mask mask(unsigned lanes) {
    auto lane = [&](unsigned l) -> std::int64_t { return (lanes >> l) & 1 ? -1 : 0; };
    return _mm256_castsi256_pd(_mm256_set_epi64x(lane(3), lane(2), lane(1), lane(0)));
  }
  // Lane l takes the value of lane l xor 2^T.
  template <unsigned T> VORN_AVX2_FMA static Vec partner(Vec v) {
    if constexpr (T == 0)
      return _mm256_permute_pd(v, 0b0101);
    else
      return _mm256_permute2f128_pd(v, v, 0x01);
  }
};

#if !defined(__clang__)
struct Lanes8 : LanesOf<__v8df, 3> {
  using Mask = __mmask8;

  VORN_AVX512_FMA static Vec fmadd(Vec a, Vec b, Vec c) { return _mm512_fmadd_pd(a, b, c); }
  VORN_AVX512_FMA static Vec select(Mask m, Vec a, Vec b) { return _mm512_mask_blend_pd(m, a, b); }
  VORN_AVX512_FMA static Mask mask(unsigned lanes) { return static_cast<Mask>(lanes); }
  // (The masked forms over all lanes: the plain ones start from an undefined vector, which
  // GCC 12 reports as used uninitialised.)
  template <unsigned T> VORN_AVX512_FMA static Vec partner(Vec v) {
    if constexpr (T == 0)
      return _mm512_mask_permute_pd(v, 0xFF, v, 0x55);
    else if constexpr (T == 1)
      return _mm512_mask_permutex_pd(v, 0xFF, v, 0b01001110);
    else
      return _mm512_mask_shuffle_f64x2(v, 0xFF, v, v, 0b01001110);
  }
  // Every lane takes the value of its pair's lane with bit 2 clear (`High` false) or set.
  template <bool High> VORN_AVX512_FMA static Vec spread(Vec v) {
    return _mm512_mask_shuffle_f64x2(v, 0xFF, v, v, High ? 0b11101110 : 0b01000100);
  }
};
#endif

// The lanes (bit l for lane l) whose offset l has every bit of `low`.
template <class V> unsigned lanes_with(std::uint64_t low) {
  unsigned bits = 0;
  for (unsigned l = 0; l < V::kCount; ++l)
    if ((l & low) == low)
      bits |= 1u << l;
  return bits;
}

template <class V> struct Coefficient { typename V::Vec re, im, neg_im; };

template <class V> Coefficient<V> splat(Complex z) {
  return {V::set1(z.real()), V::set1(z.imag()), V::set1(-z.imag())};
}

// Lane l takes pick(l).
template <class V, class Pick> Coefficient<V> per_lane(Pick pick) {
  alignas(64) double re[V::kCount], im[V::kCount], neg_im[V::kCount];
  for (unsigned l = 0; l < V::kCount; ++l) {
    const Complex z = pick(l);
    re[l] = z.real();
    im[l] = z.imag();
    neg_im[l] = -z.imag();
  }
  return {V::load(re), V::load(im), V::load(neg_im)};
}

// c1 x1 + c2 x2, each component as one product and three fused multiply-adds: real part from
// x1's real, x1's imaginary, x2's real, x2's imaginary term; imaginary part likewise but with
// x2's imaginary term before its real one.
template <class V>
inline void combine(const Coefficient<V> &c1, typename V::Vec r1, typename V::Vec i1,
                    const Coefficient<V> &c2, typename V::Vec r2, typename V::Vec i2,
                    typename V::Vec &nr, typename V::Vec &ni) {
  nr = V::mul(c1.re, r1);
  nr = V::fmadd(c1.neg_im, i1, nr);
  nr = V::fmadd(c2.re, r2, nr);
  nr = V::fmadd(c2.neg_im, i2, nr);
  ni = V::mul(c1.im, r1);
  ni = V::fmadd(c1.re, i1, ni);
  ni = V::fmadd(c2.re, i2, ni);
  ni = V::fmadd(c2.im, r2, ni);
}

// Calls f(x0 index) for every vector of x0 amplitudes of a pair layout (target at or above the
// lanes): within a run, blocks of `width` x0 indices each, followed by their x1 partners.
template <class V, class F> inline void each_pair(const Runs &runs, std::size_t h, F f) {
  const std::size_t width = std::min(h, runs.length);
  const std::size_t step = h < runs.length ? 2 * h : runs.length;
  for (std::size_t r = 0; r < runs.count; ++r) {
    const std::size_t start = runs.base(r);
    for (std::size_t block = start; block < start + runs.length; block += step)
      for (std::size_t j = block; j < block + width; j += V::kCount)
        f(j);
  }
}

// Calls f(index) for every vector of the runs.
template <class V, class F> inline void each_vector(const Runs &runs, F f) {
  for (std::size_t r = 0; r < runs.count; ++r) {
    const std::size_t start = runs.base(r);
    for (std::size_t j = start; j < start + runs.length; j += V::kCount)
      f(j);
  }
}

// ---- the general kernel ----

// Target at or above the lanes: x0 and x1 come from two vectors 2^t apart.
template <class V, bool Masked>
void general_pairs(double *re, double *im, const Matrix2 &m, const Runs &runs, std::size_t h,
                   typename V::Mask mask) {
  const auto a = splat<V>(m.a), b = splat<V>(m.b), c = splat<V>(m.c), d = splat<V>(m.d);
  each_pair<V>(runs, h, [&](std::size_t j) {
    const auto r0 = V::load(re + j), i0 = V::load(im + j);
    const auto r1 = V::load(re + j + h), i1 = V::load(im + j + h);
    typename V::Vec nr0, ni0, nr1, ni1;
    combine<V>(a, r0, i0, b, r1, i1, nr0, ni0);
    combine<V>(c, r0, i0, d, r1, i1, nr1, ni1);
    if constexpr (Masked) {
      nr0 = V::select(mask, r0, nr0);
      ni0 = V::select(mask, i0, ni0);
      nr1 = V::select(mask, r1, nr1);
      ni1 = V::select(mask, i1, ni1);
    }
    V::store(re + j, nr0);
    V::store(im + j, ni0);
    V::store(re + j + h, nr1);
    V::store(im + j + h, ni1);
  });
}

// Target T below the lanes: both amplitudes of a pair sit in one vector. On targets 0 and 1 each
// lane adds its own terms first, then its partner's (a, b on row-0 lanes; d, c on row-1 lanes),
// as the four-lane kernel always has; on target 2, which the four-lane kernel handles as pairs
// of vectors, every lane adds the x0 terms first, then the x1 ones, as that kernel does there.
template <class V, unsigned T, bool Masked>
void general_lanes(double *re, double *im, const Matrix2 &m, const Runs &runs,
                   typename V::Mask mask) {
  constexpr bool kOwnFirst = T < 2;
  auto row = [](unsigned l) { return ((l >> T) & 1) != 0; };
  const auto c1 = per_lane<V>([&](unsigned l) { return row(l) ? (kOwnFirst ? m.d : m.c) : m.a; });
  const auto c2 = per_lane<V>([&](unsigned l) { return row(l) ? (kOwnFirst ? m.c : m.d) : m.b; });
  each_vector<V>(runs, [&](std::size_t j) {
    const auto x = V::load(re + j), y = V::load(im + j);
    typename V::Vec nx, ny;
    if constexpr (kOwnFirst) {
      combine<V>(c1, x, y, c2, V::template partner<T>(x), V::template partner<T>(y), nx, ny);
    } else {
      combine<V>(c1, V::template spread<false>(x), V::template spread<false>(y), c2,
                 V::template spread<true>(x), V::template spread<true>(y), nx, ny);
    }
    if constexpr (Masked) {
      nx = V::select(mask, x, nx);
      ny = V::select(mask, y, ny);
    }
    V::store(re + j, nx);
    V::store(im + j, ny);
  });
}

// Unless the gate cannot act, calls lanes.template operator()<T, Masked>(runs, mask) for a target
// T below the lanes, or pairs(runs, h, masked, mask) for a target at or above them, with the
// runs and lane mask the target and controls give.
template <class V, class Pairs, class Lanes>
void by_layout(std::span<double> re, std::span<double> im, std::size_t target,
               std::uint64_t controls, Pairs pairs, Lanes lanes) {
  const unsigned n = width_of(re, im);
  if (!can_act(n, target, controls))
    return;
  // Controls on the qubits inside a vector select lanes; higher ones select whole vectors.
  const std::uint64_t low = controls & (V::kCount - 1);
  const std::uint64_t high = controls & ~std::uint64_t{V::kCount - 1};
  const bool masked = low != 0;
  const typename V::Mask mask = V::mask(lanes_with<V>(low));
  if (target >= V::kBits) {
    const std::size_t h = std::size_t{1} << target;
    pairs(pair_runs(n, h, high), h, masked, mask);
    return;
  }
  const Runs runs(n, high, high);
  auto go = [&]<unsigned T>() {
    if (masked)
      lanes.template operator()<T, true>(runs, mask);
    else
      lanes.template operator()<T, false>(runs, mask);
  };
  if (target == 0)
    go.template operator()<0>();
  else if (target == 1 || V::kBits == 2)
    go.template operator()<1>();
  else
    go.template operator()<2>();
}

template <class V>
void general(std::span<double> re, std::span<double> im, const Matrix2 &m, std::size_t target,
             std::uint64_t controls) {
  double *r = re.data(), *i = im.data();
  by_layout<V>(
      re, im, target, controls,
      [&](const Runs &runs, std::size_t h, bool masked, typename V::Mask mask) {
        if (masked)
          general_pairs<V, true>(r, i, m, runs, h, mask);
        else
          general_pairs<V, false>(r, i, m, runs, h, mask);
      },
      [&]<unsigned T, bool Masked>(const Runs &runs, typename V::Mask mask) {
        if constexpr (T < V::kBits)
          general_lanes<V, T, Masked>(r, i, m, runs, mask);
      });
}

// ---- the flip ----

template <class V>
void flip(std::span<double> re, std::span<double> im, std::size_t target, std::uint64_t controls) {
  double *r = re.data(), *i = im.data();
  by_layout<V>(
      re, im, target, controls,
      [&](const Runs &runs, std::size_t h, bool masked, typename V::Mask mask) {
        each_pair<V>(runs, h, [&](std::size_t j) {
          const auto r0 = V::load(r + j), i0 = V::load(i + j);
          const auto r1 = V::load(r + j + h), i1 = V::load(i + j + h);
          V::store(r + j, masked ? V::select(mask, r0, r1) : r1);
          V::store(i + j, masked ? V::select(mask, i0, i1) : i1);
          V::store(r + j + h, masked ? V::select(mask, r1, r0) : r0);
          V::store(i + j + h, masked ? V::select(mask, i1, i0) : i0);
        });
      },
      [&]<unsigned T, bool Masked>(const Runs &runs, typename V::Mask mask) {
        if constexpr (T < V::kBits)
          each_vector<V>(runs, [&](std::size_t j) {
            const auto x = V::load(r + j), y = V::load(i + j);
            const auto px = V::template partner<T>(x), py = V::template partner<T>(y);
            V::store(r + j, Masked ? V::select(mask, x, px) : px);
            V::store(i + j, Masked ? V::select(mask, y, py) : py);
          });
      });
}

// ---- the diagonal ----

// How the general kernel forms the imaginary part of k x when the other column's entry is 0:
// Own, k.im x.re first and then k.re x.im fused (x0 of a pair of vectors, and every lane of the
// in-vector layouts of targets 0 and 1); Partner, k.re x.im first and then k.im x.re fused (x1
// of a pair of vectors); Mixed, Own on the lanes outside `partner_lanes` and Partner on them.
enum class Form { Own, Partner, Mixed };

// k times the vector at j. For Mixed, `partner_lanes` are the lanes of the Partner form.
template <class V, Form F, bool Masked>
inline void scale_at(double *re, double *im, std::size_t j, const Coefficient<V> &k,
                     typename V::Mask mask, typename V::Mask partner_lanes) {
  const auto x = V::load(re + j), y = V::load(im + j);
  auto nx = V::fmadd(k.neg_im, y, V::mul(k.re, x));
  typename V::Vec ny;
  if constexpr (F == Form::Own) {
    ny = V::fmadd(k.re, y, V::mul(k.im, x));
  } else if constexpr (F == Form::Partner) {
    ny = V::fmadd(k.im, x, V::mul(k.re, y));
  } else {
    // The factors and operands of the fused step and of the first product, lane by lane.
    const auto fused = V::select(partner_lanes, k.re, k.im);
    const auto first = V::select(partner_lanes, k.im, k.re);
    const auto q = V::select(partner_lanes, y, x), s = V::select(partner_lanes, x, y);
    ny = V::fmadd(fused, q, V::mul(first, s));
  }
  if constexpr (Masked) {
    nx = V::select(mask, x, nx);
    ny = V::select(mask, y, ny);
  }
  V::store(re + j, nx);
  V::store(im + j, ny);
}

template <class V>
void diagonal(std::span<double> re, std::span<double> im, Complex a, Complex d, std::size_t target,
              std::uint64_t controls) {
  double *r = re.data(), *i = im.data();
  const typename V::Mask none = V::mask(0);
  by_layout<V>(
      re, im, target, controls,
      [&](const Runs &runs, std::size_t h, bool masked, typename V::Mask mask) {
        // Only a row whose entry is not 1.
        const bool row0 = !is_one(a), row1 = !is_one(d);
        const auto ka = splat<V>(a), kd = splat<V>(d);
        auto go = [&]<bool Masked>() {
          each_pair<V>(runs, h, [&](std::size_t j) {
            if (row0)
              scale_at<V, Form::Own, Masked>(r, i, j, ka, mask, none);
            if (row1)
              scale_at<V, Form::Partner, Masked>(r, i, j + h, kd, mask, none);
          });
        };
        if (masked)
          go.template operator()<true>();
        else
          go.template operator()<false>();
      },
      [&]<unsigned T, bool Masked>(const Runs &runs, typename V::Mask mask) {
        if constexpr (T < V::kBits) {
          const auto k = per_lane<V>([&](unsigned l) { return (l >> T) & 1 ? d : a; });
          constexpr Form kForm = T < 2 ? Form::Own : Form::Mixed;
          const auto partner_lanes = V::mask(lanes_with<V>(std::uint64_t{1} << T));
          each_vector<V>(runs, [&](std::size_t j) {
            scale_at<V, kForm, Masked>(r, i, j, k, mask, partner_lanes);
          });
        }
      });
}

template <class V>
void phase(std::span<double> re, std::span<double> im, Complex k, std::uint64_t controls,
           bool row) {
  const unsigned n = width_of(re, im);
  if ((n < 64 && (controls >> n) != 0) || is_one(k))
    return;
  const std::uint64_t low = controls & (V::kCount - 1);
  const std::uint64_t high = controls & ~std::uint64_t{V::kCount - 1};
  const Runs runs(n, high, high);
  const auto mask = V::mask(lanes_with<V>(low)), none = V::mask(0);
  const auto kk = splat<V>(k);
  double *r = re.data(), *i = im.data();
  auto go = [&]<Form F, bool Masked>() {
    each_vector<V>(runs, [&](std::size_t j) { scale_at<V, F, Masked>(r, i, j, kk, mask, none); });
  };
  if (row)
    low != 0 ? go.template operator()<Form::Partner, true>()
             : go.template operator()<Form::Partner, false>();
  else
    low != 0 ? go.template operator()<Form::Own, true>()
             : go.template operator()<Form::Own, false>();
}

#if defined(__clang__)
#pragma clang attribute pop
#endif

// ---- the entry points of each instruction set ----

#define VORN_FLAT_AVX2 [[gnu::flatten]] VORN_AVX2_FMA
#define VORN_FLAT_AVX512 [[gnu::flatten]] VORN_AVX512_FMA

#if defined(__clang__)
using Wide = Lanes4;
#else
using Wide = Lanes8;
#endif

VORN_FLAT_AVX2 void flip_avx2(std::span<double> re, std::span<double> im, std::size_t target,
                              std::uint64_t controls) {
  flip<Lanes4>(re, im, target, controls);
}
VORN_FLAT_AVX512 void flip_avx512(std::span<double> re, std::span<double> im, std::size_t target,
                                  std::uint64_t controls) {
  flip<Wide>(re, im, target, controls);
}
VORN_FLAT_AVX2 void diagonal_avx2(std::span<double> re, std::span<double> im, Complex a, Complex d,
                                  std::size_t target, std::uint64_t controls) {
  diagonal<Lanes4>(re, im, a, d, target, controls);
}
VORN_FLAT_AVX512 void diagonal_avx512(std::span<double> re, std::span<double> im, Complex a,
                                      Complex d, std::size_t target, std::uint64_t controls) {
  diagonal<Wide>(re, im, a, d, target, controls);
}
VORN_FLAT_AVX2 void phase_avx2(std::span<double> re, std::span<double> im, Complex k,
                               std::uint64_t controls, bool row) {
  phase<Lanes4>(re, im, k, controls, row);
}
VORN_FLAT_AVX512 void phase_avx512(std::span<double> re, std::span<double> im, Complex k,
                                   std::uint64_t controls, bool row) {
  phase<Wide>(re, im, k, controls, row);
}

enum class Path { Portable, Avx2, Avx512 };

// The widest path `kernels` allows, the processor has and the arrays fill.
Path path_for(Kernels kernels, std::size_t size) {
  if (kernels == Kernels::Portable || size < Lanes4::kCount || !avx2_available())
    return Path::Portable;
  if (kernels == Kernels::Best && size >= Wide::kCount && avx512_available())
    return Path::Avx512;
  return Path::Avx2;
}

} // namespace

bool avx2_available() { return cpu::features().avx2_fma; }

bool avx512_available() { return cpu::features().avx2_fma && cpu::features().avx512_fma; }

void apply_1q(std::span<double> re, std::span<double> im, const Matrix2 &m, std::size_t target,
              std::uint64_t controls, Kernels kernels) {
  const std::uint64_t inside = target < 64 ? std::uint64_t{1} << target : 0;
  detail::by_slices(re, im, inside, controls,
                    [&](std::span<double> r, std::span<double> i, std::uint64_t c) {
                      switch (path_for(kernels, r.size())) {
                      case Path::Avx512:
                        return apply_1q_avx512(r, i, m, target, c);
                      case Path::Avx2:
                        return apply_1q_avx2(r, i, m, target, c);
                      case Path::Portable:
                        return apply_1q_portable(r, i, m, target, c);
                      }
                    });
}

void apply_gate(std::span<double> re, std::span<double> im, const Matrix2 &m, std::size_t target,
                std::uint64_t controls, Kernels kernels) {
  const Shape shape = shape_of(m);
  if (shape == Shape::General)
    return apply_1q(re, im, m, target, controls, kernels);
  const std::uint64_t inside = target < 64 ? std::uint64_t{1} << target : 0;
  detail::by_slices(re, im, inside, controls,
                    [&](std::span<double> r, std::span<double> i, std::uint64_t c) {
                      const Path path = path_for(kernels, r.size());
                      if (shape == Shape::Flip) {
                        if (path == Path::Avx512)
                          return flip_avx512(r, i, target, c);
                        if (path == Path::Avx2)
                          return flip_avx2(r, i, target, c);
                        return detail::flip_portable(r, i, target, c);
                      }
                      if (path == Path::Avx512)
                        return diagonal_avx512(r, i, m.a, m.d, target, c);
                      if (path == Path::Avx2)
                        return diagonal_avx2(r, i, m.a, m.d, target, c);
                      return detail::diagonal_portable(r, i, m.a, m.d, target, c);
                    });
}

void apply_phase(std::span<double> re, std::span<double> im, Complex k, std::uint64_t controls,
                 bool row, Kernels kernels) {
  detail::by_slices(re, im, 0, controls,
                    [&](std::span<double> r, std::span<double> i, std::uint64_t c) {
                      switch (path_for(kernels, r.size())) {
                      case Path::Avx512:
                        return phase_avx512(r, i, k, c, row);
                      case Path::Avx2:
                        return phase_avx2(r, i, k, c, row);
                      case Path::Portable:
                        return detail::phase_portable(r, i, k, c);
                      }
                    });
}

VORN_FLAT_AVX2 void apply_1q_avx2(std::span<double> re, std::span<double> im, const Matrix2 &m,
                                  std::size_t target, std::uint64_t controls) {
  if (re.size() < Lanes4::kCount) {
    apply_1q_portable(re, im, m, target, controls);
    return;
  }
  general<Lanes4>(re, im, m, target, controls);
}

VORN_FLAT_AVX512 void apply_1q_avx512(std::span<double> re, std::span<double> im, const Matrix2 &m,
                                      std::size_t target, std::uint64_t controls) {
  if (re.size() < Wide::kCount) {
    apply_1q_avx2(re, im, m, target, controls);
    return;
  }
  general<Wide>(re, im, m, target, controls);
}

} // namespace vorn::simulator::simd
