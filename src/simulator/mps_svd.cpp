// The complex singular value decomposition of the matrix-product-state engine: one-sided Jacobi,
// rotating pairs of columns until all are mutually orthogonal. The matrices are small (at most
// twice the bond cap on a side), so a simple and robust method beats a bidiagonalising one.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>

#include <immintrin.h>

#include "simulator/cpu.hpp"
#include "simulator/mps.hpp"
#include "support/panic.hpp"

namespace vorn::simulator::mps {

namespace {

// A sweep cap bounds the time of a matrix that does not settle.
constexpr int kMaxSweeps = 60;
// A pair counts as orthogonal when |γ| is at most this fraction of the geometric mean of the two
// column norms: relative, so tiny columns converge as well as large ones.
constexpr double kOrthogonal = 1e-15;
// Rows of pairs walked together, along anti-diagonals (see `jacobi`).
constexpr std::size_t kBlock = 4;

// Columns stored one after another, real and imaginary parts apart, each padded with zero rows to
// a multiple of `pad`: the layout the pair sums and rotations stream through. Zero rows add
// nothing to any sum, so the padding never changes a result.
struct Columns {
  Columns(std::size_t rows, std::size_t cols, std::size_t pad)
      : stride((rows + pad - 1) / pad * pad), re(stride * cols, 0.0), im(stride * cols, 0.0) {}
  double *real(std::size_t j) { return re.data() + j * stride; }
  double *imag(std::size_t j) { return im.data() + j * stride; }

  std::size_t stride;
  std::vector<double> re, im;
};

// The rotation of one pair: p = c·x − s·y and q = c·y + s·x with x = column p, y = column q · e.
struct Angle {
  double c, s;
  Complex e;
};

// Whether the pair with α = Σ|W_q|², β = Σ|W_p|² and γ = Σ conj(W_p)·W_q is rotated, and if so
// by which angle.
bool angle(double alpha, double beta, Complex gamma, Angle &out) {
  // Most pairs of a late sweep are clearly orthogonal: |γ|² far below the bound (and far from
  // underflow) settles the skip without the slower exact hypot.
  const double g2 = std::norm(gamma);
  if (g2 > 1e-280 && g2 < 0.5 * kOrthogonal * kOrthogonal * (alpha * beta))
    return false;
  // hypot guards against overflow and underflow of the squares; inside the safe range the
  // square root of |γ|² is the same length, and much cheaper.
  const bool safe = g2 > 1e-280 && g2 < 1e280;
  const double g = safe ? std::sqrt(g2) : std::hypot(gamma.real(), gamma.imag());
  if (g <= kOrthogonal * std::sqrt(alpha * beta) || g == 0.0)
    return false;
  out.e = std::conj(gamma) / g;
  const double zeta = (alpha - beta) / (2.0 * g);
  const double t = std::copysign(1.0, zeta) / (std::abs(zeta) + std::sqrt(zeta * zeta + 1.0));
  out.c = 1.0 / std::sqrt(t * t + 1.0);
  out.s = t * out.c;
  return true;
}

// Up to kBlock pairs that share no column, with their γ and rotations.
struct Batch {
  void add(std::size_t pp, std::size_t qq) {
    p[count] = pp;
    q[count] = qq;
    ++count;
  }
  std::size_t count = 0;
  std::size_t p[kBlock], q[kBlock];
  Complex gamma[kBlock];
  bool rotates[kBlock];
  Angle angles[kBlock];
};

// The column kernels of the sweeps come in two sets with one interface:
//   norm(r, i, n)                    Σ |x|² over the column
//   gammas(w, batch)                 Σ conj(W_p) · W_q for every pair of the batch
//   rotate(pr, pi, qr, qi, n, c, s, e, norms)
//                                    p = c·x − s·y and q = c·y + s·x with x = p and y = q·e; when
//                                    `norms` is given it receives the new Σ|p|² and Σ|q|², summed
//                                    exactly as `norm` sums them.
// The squared norms of W's columns are kept from one pair to the next instead of summed again for
// every pair: a column changes only when it is rotated, and the rotation, which holds its new
// values anyway, sums them in the same order as `norm`, so the cached value is the very number a
// fresh sum would give.

// The portable set: four lanes of doubles (two SSE2 registers on the baseline, one AVX register
// where the processor has it). Both clones do the same operations lane by lane, without fused
// multiply-adds, so their results agree bit for bit.
struct Portable {
  static constexpr std::size_t kLanes = 4;
  using Lanes = double __attribute__((vector_size(kLanes * sizeof(double))));

  // The partial sums of the lanes are combined in one fixed order. (Through memory: a vector
  // argument would have a different ABI in the two clones.)
  static double combine(const void *lanes) {
    double x[kLanes];
    std::memcpy(x, lanes, sizeof x);
    return (x[0] + x[1]) + (x[2] + x[3]);
  }
};

// Loads and stores are spelled out with memcpy in the kernels: a helper taking or returning a
// vector type would have a different ABI in the two clones.
#define VORN_LOAD(v, p) std::memcpy(&(v), (p), sizeof(Portable::Lanes))
#define VORN_STORE(p, v) std::memcpy((p), &(v), sizeof(Portable::Lanes))

[[gnu::target_clones("avx2", "default")]] double portable_norm(const double *r, const double *i,
                                                               std::size_t n) {
  Portable::Lanes a = {};
  for (std::size_t k = 0; k < n; k += Portable::kLanes) {
    Portable::Lanes xr, xi;
    VORN_LOAD(xr, r + k);
    VORN_LOAD(xi, i + k);
    a += xr * xr + xi * xi;
  }
  return Portable::combine(&a);
}

// The sum comes back through `out` (real, imaginary): clang's clones of a function returning a
// std::complex leave its constructor undefined.
[[gnu::target_clones("avx2", "default")]] void portable_gamma(const double *pr, const double *pi,
                                                              const double *qr, const double *qi,
                                                              std::size_t n, double *out) {
  Portable::Lanes gr = {}, gi = {};
  for (std::size_t k = 0; k < n; k += Portable::kLanes) {
    Portable::Lanes xr, xi, yr, yi;
    VORN_LOAD(xr, pr + k);
    VORN_LOAD(xi, pi + k);
    VORN_LOAD(yr, qr + k);
    VORN_LOAD(yi, qi + k);
    gr += xr * yr + xi * yi;
    gi += xr * yi - xi * yr;
  }
  out[0] = Portable::combine(&gr);
  out[1] = Portable::combine(&gi);
}

template <bool Norms>
[[gnu::always_inline]] inline void
portable_rotate_body(double *pr, double *pi, double *qr, double *qi, std::size_t n, double c,
                     double s, double er, double ei, double *norms) {
  Portable::Lanes np = {}, nq = {};
  for (std::size_t k = 0; k < n; k += Portable::kLanes) {
    Portable::Lanes xr, xi, zr, zi;
    VORN_LOAD(xr, pr + k);
    VORN_LOAD(xi, pi + k);
    VORN_LOAD(zr, qr + k);
    VORN_LOAD(zi, qi + k);
    const Portable::Lanes yr = zr * er - zi * ei, yi = zr * ei + zi * er;
    const Portable::Lanes np_r = c * xr - s * yr, np_i = c * xi - s * yi;
    const Portable::Lanes nq_r = c * yr + s * xr, nq_i = c * yi + s * xi;
    VORN_STORE(pr + k, np_r);
    VORN_STORE(pi + k, np_i);
    VORN_STORE(qr + k, nq_r);
    VORN_STORE(qi + k, nq_i);
    if constexpr (Norms) {
      np += np_r * np_r + np_i * np_i;
      nq += nq_r * nq_r + nq_i * nq_i;
    }
  }
  if constexpr (Norms) {
    norms[0] = Portable::combine(&np);
    norms[1] = Portable::combine(&nq);
  }
}

[[gnu::target_clones("avx2", "default")]] void portable_rotate(double *pr, double *pi, double *qr,
                                                               double *qi, std::size_t n, double c,
                                                               double s, double er, double ei) {
  portable_rotate_body<false>(pr, pi, qr, qi, n, c, s, er, ei, nullptr);
}

[[gnu::target_clones("avx2", "default")]] void
portable_rotate_norms(double *pr, double *pi, double *qr, double *qi, std::size_t n, double c,
                      double s, double er, double ei, double *norms) {
  portable_rotate_body<true>(pr, pi, qr, qi, n, c, s, er, ei, norms);
}

#undef VORN_LOAD
#undef VORN_STORE

struct PortableKernels {
  static constexpr std::size_t kPad = Portable::kLanes;
  static double norm(const double *r, const double *i, std::size_t n) {
    return portable_norm(r, i, n);
  }
  static void gammas(Columns &w, Batch &b) {
    for (std::size_t k = 0; k < b.count; ++k) {
      double sum[2];
      portable_gamma(w.real(b.p[k]), w.imag(b.p[k]), w.real(b.q[k]), w.imag(b.q[k]), w.stride, sum);
      b.gamma[k] = {sum[0], sum[1]};
    }
  }
  static void rotate(double *pr, double *pi, double *qr, double *qi, std::size_t n, double c,
                     double s, Complex e, double *norms) {
    if (norms != nullptr)
      portable_rotate_norms(pr, pi, qr, qi, n, c, s, e.real(), e.imag(), norms);
    else
      portable_rotate(pr, pi, qr, qi, n, c, s, e.real(), e.imag());
  }
};

// The AVX-512 set: eight lanes with fused multiply-adds. Its rounding differs from the portable
// set's (as the state vector's AVX2 kernels differ from their portable twin), within the same
// bounds; on one machine it is as deterministic as the other.

// The lanes combined in one fixed order.
VORN_AVX512_FMA inline double avx512_sum(__m512d v) {
  double x[8];
  _mm512_storeu_pd(x, v);
  return ((x[0] + x[1]) + (x[2] + x[3])) + ((x[4] + x[5]) + (x[6] + x[7]));
}

struct Avx512Kernels {
  static constexpr std::size_t kPad = 8;

  // Summed as `rotate` sums the columns it writes.
  VORN_AVX512_FMA static double norm(const double *r, const double *i, std::size_t n) {
    __m512d a = _mm512_setzero_pd(), b = a;
    for (std::size_t k = 0; k < n; k += 8) {
      const __m512d xr = _mm512_loadu_pd(r + k), xi = _mm512_loadu_pd(i + k);
      a = _mm512_fmadd_pd(xr, xr, a);
      b = _mm512_fmadd_pd(xi, xi, b);
    }
    return avx512_sum(_mm512_add_pd(a, b));
  }

  // The γ of every pair of the batch in one pass over the rows, each with its own sums; a batch
  // of fewer than four repeats its first pair in the empty places.
  VORN_AVX512_FMA static void gammas(Columns &w, Batch &b) {
    static_assert(kBlock == 4);
    const double *pr[4], *pi[4], *qr[4], *qi[4];
    for (std::size_t k = 0; k < 4; ++k) {
      const std::size_t j = k < b.count ? k : 0;
      pr[k] = w.real(b.p[j]);
      pi[k] = w.imag(b.p[j]);
      qr[k] = w.real(b.q[j]);
      qi[k] = w.imag(b.q[j]);
    }
    // Written out pair by pair: accumulators in an indexed array would live in memory.
    __m512d r0 = _mm512_setzero_pd(), r1 = r0, r2 = r0, r3 = r0;
    __m512d i0 = r0, i1 = r0, i2 = r0, i3 = r0;
#define VORN_GAMMA_STEP(k, re, im)                                                                 \
  {                                                                                                \
    const __m512d xr = _mm512_loadu_pd(pr[k] + i), xi = _mm512_loadu_pd(pi[k] + i);                \
    const __m512d yr = _mm512_loadu_pd(qr[k] + i), yi = _mm512_loadu_pd(qi[k] + i);                \
    re = _mm512_fmadd_pd(xi, yi, _mm512_fmadd_pd(xr, yr, re));                                     \
    im = _mm512_fnmadd_pd(xi, yr, _mm512_fmadd_pd(xr, yi, im));                                    \
  }
    for (std::size_t i = 0; i < w.stride; i += 8) {
      VORN_GAMMA_STEP(0, r0, i0)
      VORN_GAMMA_STEP(1, r1, i1)
      VORN_GAMMA_STEP(2, r2, i2)
      VORN_GAMMA_STEP(3, r3, i3)
    }
#undef VORN_GAMMA_STEP
    const Complex out[4] = {{avx512_sum(r0), avx512_sum(i0)},
                            {avx512_sum(r1), avx512_sum(i1)},
                            {avx512_sum(r2), avx512_sum(i2)},
                            {avx512_sum(r3), avx512_sum(i3)}};
    for (std::size_t k = 0; k < b.count; ++k)
      b.gamma[k] = out[k];
  }

  // With c = 1 (an angle so small that its cosine rounds to one, common in late sweeps) the
  // products by c drop out: p = x − (s·e)·z and q = e·z + s·x.
  template <bool Norms, bool Unit>
  VORN_AVX512_FMA static void rotate_body(double *pr, double *pi, double *qr, double *qi,
                                          std::size_t n, double c_, double s_, Complex e,
                                          double *norms) {
    const __m512d c = _mm512_set1_pd(c_), s = _mm512_set1_pd(s_);
    const __m512d er = _mm512_set1_pd(e.real()), ei = _mm512_set1_pd(e.imag());
    const __m512d ar = _mm512_set1_pd(s_ * e.real()), ai = _mm512_set1_pd(s_ * e.imag());
    __m512d np0 = _mm512_setzero_pd(), np1 = np0, nq0 = np0, nq1 = np0;
    for (std::size_t k = 0; k < n; k += 8) {
      const __m512d xr = _mm512_loadu_pd(pr + k), xi = _mm512_loadu_pd(pi + k);
      const __m512d zr = _mm512_loadu_pd(qr + k), zi = _mm512_loadu_pd(qi + k);
      __m512d np_r, np_i, nq_r, nq_i;
      if constexpr (Unit) {
        np_r = _mm512_fnmadd_pd(ar, zr, _mm512_fmadd_pd(ai, zi, xr));
        np_i = _mm512_fnmadd_pd(ar, zi, _mm512_fnmadd_pd(ai, zr, xi));
        nq_r = _mm512_fmadd_pd(s, xr, _mm512_fmsub_pd(zr, er, _mm512_mul_pd(zi, ei)));
        nq_i = _mm512_fmadd_pd(s, xi, _mm512_fmadd_pd(zr, ei, _mm512_mul_pd(zi, er)));
      } else {
        const __m512d yr = _mm512_fmsub_pd(zr, er, _mm512_mul_pd(zi, ei));
        const __m512d yi = _mm512_fmadd_pd(zr, ei, _mm512_mul_pd(zi, er));
        np_r = _mm512_fmsub_pd(c, xr, _mm512_mul_pd(s, yr));
        np_i = _mm512_fmsub_pd(c, xi, _mm512_mul_pd(s, yi));
        nq_r = _mm512_fmadd_pd(c, yr, _mm512_mul_pd(s, xr));
        nq_i = _mm512_fmadd_pd(c, yi, _mm512_mul_pd(s, xi));
      }
      _mm512_storeu_pd(pr + k, np_r);
      _mm512_storeu_pd(pi + k, np_i);
      _mm512_storeu_pd(qr + k, nq_r);
      _mm512_storeu_pd(qi + k, nq_i);
      if constexpr (Norms) {
        np0 = _mm512_fmadd_pd(np_r, np_r, np0);
        np1 = _mm512_fmadd_pd(np_i, np_i, np1);
        nq0 = _mm512_fmadd_pd(nq_r, nq_r, nq0);
        nq1 = _mm512_fmadd_pd(nq_i, nq_i, nq1);
      }
    }
    if constexpr (Norms) {
      norms[0] = avx512_sum(_mm512_add_pd(np0, np1));
      norms[1] = avx512_sum(_mm512_add_pd(nq0, nq1));
    }
  }

  static void rotate(double *pr, double *pi, double *qr, double *qi, std::size_t n, double c,
                     double s, Complex e, double *norms) {
    const bool unit = c == 1.0;
    if (norms != nullptr)
      (unit ? rotate_body<true, true> : rotate_body<true, false>)(pr, pi, qr, qi, n, c, s, e,
                                                                  norms);
    else
      (unit ? rotate_body<false, true> : rotate_body<false, false>)(pr, pi, qr, qi, n, c, s, e,
                                                                    nullptr);
  }
};

// The IEEE total order of doubles as a signed integer: negative values have their magnitude bits
// flipped so that they order below the positive ones, NaNs at the ends by sign.
std::int64_t total_order(double x) {
  const auto bits = std::bit_cast<std::int64_t>(x);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

// The tall or square case, rows ≥ cols: U is rows × cols, s has cols values, V† is cols × cols.
template <class K> Svd jacobi(std::span<const Complex> a, std::size_t m, std::size_t n) {
  Columns w(m, n, K::kPad), v(n, n, K::kPad);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      w.real(j)[i] = a[i * n + j].real();
      w.imag(j)[i] = a[i * n + j].imag();
    }
  for (std::size_t j = 0; j < n; ++j)
    v.real(j)[j] = 1.0;
  // Σ |W[i][j]|² for every column j, renewed whenever the column is rotated.
  std::vector<double> norms(n);
  for (std::size_t j = 0; j < n; ++j)
    norms[j] = K::norm(w.real(j), w.imag(j), w.stride);

  // The pairs (p, q) in the order p ascending, then q ascending, taken kBlock rows of p at a
  // time along anti-diagonals: for d ascending, the pairs (p, d − p) of the block. A pair moves
  // only past pairs that share no column with it, so every rotation sees the very columns it
  // would see in the plain order, and the result is the same to the bit. Meanwhile the pairs of
  // one anti-diagonal are independent: their sums are taken in one pass and their rotation
  // angles computed side by side, instead of each waiting on the one before, and the columns of
  // the block stay in the first-level cache.
  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    bool rotated = false;
    for (std::size_t p0 = 0; p0 + 1 < n; p0 += kBlock) {
      const std::size_t p_end = std::min(p0 + kBlock, n - 1);
      for (std::size_t d = 2 * p0 + 1; d + 1 < p_end + n; ++d) {
        Batch batch;
        for (std::size_t p = std::max(p0, d + 1 > n ? d + 1 - n : 0); p < p_end && 2 * p < d; ++p)
          batch.add(p, d - p);
        K::gammas(w, batch);
        for (std::size_t k = 0; k < batch.count; ++k)
          batch.rotates[k] =
              angle(norms[batch.q[k]], norms[batch.p[k]], batch.gamma[k], batch.angles[k]);
        for (std::size_t k = 0; k < batch.count; ++k) {
          if (!batch.rotates[k])
            continue;
          const std::size_t p = batch.p[k], q = batch.q[k];
          const Angle &r = batch.angles[k];
          double renewed[2];
          K::rotate(w.real(p), w.imag(p), w.real(q), w.imag(q), w.stride, r.c, r.s, r.e, renewed);
          norms[p] = renewed[0];
          norms[q] = renewed[1];
          K::rotate(v.real(p), v.imag(p), v.real(q), v.imag(q), v.stride, r.c, r.s, r.e, nullptr);
          rotated = true;
        }
      }
    }
    if (!rotated)
      break;
  }

  // A rotation by a tiny angle rounds c to exactly 1, so c² + s² exceeds 1 by t²: over many
  // sweeps the columns of V (and with them those of W = A·V, which took the same rotations) grow
  // by some 1e-14, and a chain of updates would gain norm steadily. Dividing both by the norm of
  // V's column takes that growth out; U is W's column made a unit vector.
  std::vector<double> w_norm(n), v_norm(n), sigma(n);
  for (std::size_t j = 0; j < n; ++j) {
    double sum = 0.0;
    for (std::size_t i = 0; i < m; ++i)
      sum += w.real(j)[i] * w.real(j)[i] + w.imag(j)[i] * w.imag(j)[i];
    w_norm[j] = std::sqrt(sum);
    sum = 0.0;
    for (std::size_t i = 0; i < n; ++i)
      sum += v.real(j)[i] * v.real(j)[i] + v.imag(j)[i] * v.imag(j)[i];
    v_norm[j] = std::sqrt(sum);
    sigma[j] = w_norm[j] / v_norm[j];
  }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Largest first; equal values keep their column order. (A sort with the index as tie-break
  // rather than stable_sort: libstdc++ 12's uses the deprecated get_temporary_buffer.)
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    const std::int64_t kx = total_order(sigma[x]), ky = total_order(sigma[y]);
    return kx != ky ? kx > ky : x < y;
  });

  Svd out{std::vector<Complex>(m * n), std::vector<double>(n), std::vector<Complex>(n * n)};
  for (std::size_t r = 0; r < n; ++r) {
    const std::size_t j = order[r];
    out.s[r] = sigma[j];
    if (sigma[j] > 0.0)
      for (std::size_t i = 0; i < m; ++i)
        out.u[i * n + r] = Complex(w.real(j)[i], w.imag(j)[i]) / w_norm[j];
    for (std::size_t i = 0; i < n; ++i)
      out.vh[r * n + i] = Complex(v.real(j)[i], -v.imag(j)[i]) / v_norm[j];
  }
  return out;
}

Svd tall(std::span<const Complex> a, std::size_t rows, std::size_t cols, SvdKernels kernels) {
  if (kernels == SvdKernels::Best && cpu::features().avx512_fma)
    return jacobi<Avx512Kernels>(a, rows, cols);
  return jacobi<PortableKernels>(a, rows, cols);
}

std::vector<Complex> adjoint(std::span<const Complex> a, std::size_t rows, std::size_t cols) {
  std::vector<Complex> out(rows * cols);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c)
      out[c * rows + r] = std::conj(a[r * cols + c]);
  return out;
}

} // namespace

Svd svd(std::span<const Complex> a, std::size_t rows, std::size_t cols, SvdKernels kernels) {
  if (a.size() != rows * cols)
    panic("svd of a " + std::to_string(rows) + " x " + std::to_string(cols) + " matrix given " +
          std::to_string(a.size()) + " numbers");
  if (rows >= cols)
    return tall(a, rows, cols, kernels);
  // Wide: decompose A† = U′ s V′†, so A = (V′†)† s U′†.
  const std::vector<Complex> at = adjoint(a, rows, cols);
  Svd tall_svd = tall(at, cols, rows, kernels);
  return {adjoint(tall_svd.vh, rows, rows), std::move(tall_svd.s), adjoint(tall_svd.u, cols, rows)};
}

} // namespace vorn::simulator::mps
