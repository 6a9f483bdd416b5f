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

#include "simulator/mps.hpp"
#include "support/panic.hpp"

namespace vorn::simulator::mps {

namespace {

// A sweep cap bounds the time of a matrix that does not settle.
constexpr int kMaxSweeps = 60;
// A pair counts as orthogonal when |γ| is at most this fraction of the geometric mean of the two
// column norms: relative, so tiny columns converge as well as large ones.
constexpr double kOrthogonal = 1e-15;
// Columns are walked in blocks of this many rows with one partial sum per row of the block, so
// the sums do not wait on one another; the partial sums are combined in a fixed order, which
// keeps the result the same on every machine.
constexpr std::size_t kLanes = 4;

std::size_t padded(std::size_t n) { return (n + kLanes - 1) / kLanes * kLanes; }

// Columns stored one after another, real and imaginary parts apart, each padded with zero rows to
// a multiple of kLanes: the layout the pair sums and rotations stream through.
struct Columns {
  Columns(std::size_t rows, std::size_t cols)
      : stride(padded(rows)), re(stride * cols, 0.0), im(stride * cols, 0.0) {}
  double *real(std::size_t j) { return re.data() + j * stride; }
  double *imag(std::size_t j) { return im.data() + j * stride; }

  std::size_t stride;
  std::vector<double> re, im;
};

// Plain doubles: clang does not emit std::complex's inline constructor for the target clones.
struct PairSums {
  double alpha;    // Σ |W[i][q]|²
  double beta;     // Σ |W[i][p]|²
  double gamma_re; // Σ conj(W[i][p]) · W[i][q]
  double gamma_im;
};

// Four lanes of doubles: two SSE2 registers on the baseline, one AVX register where the processor
// has it. Both do the same operations lane by lane (no fused multiply-add), so the result does not
// depend on which one runs.
using Lanes = double __attribute__((vector_size(kLanes * sizeof(double))));

// Loads and stores are spelled out with memcpy in the kernels: a helper taking or returning a
// vector type would have a different ABI in the two clones.
#define VORN_LOAD(v, p) std::memcpy(&(v), (p), sizeof(Lanes))
#define VORN_STORE(p, v) std::memcpy((p), &(v), sizeof(Lanes))

[[gnu::target_clones("avx2", "default")]] PairSums
pair_sums(const double *pr, const double *pi, const double *qr, const double *qi, std::size_t n) {
  Lanes a = {}, b = {}, gr = {}, gi = {};
  for (std::size_t i = 0; i < n; i += kLanes) {
    Lanes xr, xi, yr, yi;
    VORN_LOAD(xr, pr + i);
    VORN_LOAD(xi, pi + i);
    VORN_LOAD(yr, qr + i);
    VORN_LOAD(yi, qi + i);
    a += yr * yr + yi * yi;
    b += xr * xr + xi * xi;
    gr += xr * yr + xi * yi;
    gi += xr * yi - xi * yr;
  }
  const auto combine = [](const double *v) { return (v[0] + v[1]) + (v[2] + v[3]); };
  double sums[4][kLanes];
  VORN_STORE(sums[0], a);
  VORN_STORE(sums[1], b);
  VORN_STORE(sums[2], gr);
  VORN_STORE(sums[3], gi);
  return {combine(sums[0]), combine(sums[1]), combine(sums[2]), combine(sums[3])};
}

// x = column p, y = column q times the phase e: p becomes c·x − s·y and q becomes c·y + s·x.
[[gnu::target_clones("avx2", "default")]] void rotate(double *pr, double *pi, double *qr,
                                                      double *qi, std::size_t n, double c, double s,
                                                      double er, double ei) {
  for (std::size_t i = 0; i < n; i += kLanes) {
    Lanes xr, xi, zr, zi;
    VORN_LOAD(xr, pr + i);
    VORN_LOAD(xi, pi + i);
    VORN_LOAD(zr, qr + i);
    VORN_LOAD(zi, qi + i);
    const Lanes yr = zr * er - zi * ei, yi = zr * ei + zi * er;
    const Lanes np_r = c * xr - s * yr, np_i = c * xi - s * yi;
    const Lanes nq_r = c * yr + s * xr, nq_i = c * yi + s * xi;
    VORN_STORE(pr + i, np_r);
    VORN_STORE(pi + i, np_i);
    VORN_STORE(qr + i, nq_r);
    VORN_STORE(qi + i, nq_i);
  }
}

#undef VORN_LOAD
#undef VORN_STORE

// The IEEE total order of doubles as a signed integer: negative values have their magnitude bits
// flipped so that they order below the positive ones, NaNs at the ends by sign.
std::int64_t total_order(double x) {
  const auto bits = std::bit_cast<std::int64_t>(x);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

// The tall or square case, rows ≥ cols: U is rows × cols, s has cols values, V† is cols × cols.
Svd jacobi(std::span<const Complex> a, std::size_t m, std::size_t n) {
  Columns w(m, n), v(n, n);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      w.real(j)[i] = a[i * n + j].real();
      w.imag(j)[i] = a[i * n + j].imag();
    }
  for (std::size_t j = 0; j < n; ++j)
    v.real(j)[j] = 1.0;

  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    bool rotated = false;
    for (std::size_t p = 0; p + 1 < n; ++p)
      for (std::size_t q = p + 1; q < n; ++q) {
        const PairSums sums = pair_sums(w.real(p), w.imag(p), w.real(q), w.imag(q), w.stride);
        const Complex gamma(sums.gamma_re, sums.gamma_im);
        // Most pairs of a late sweep are clearly orthogonal: |γ|² far below the bound (and far
        // from underflow) settles the skip without the slower exact hypot.
        const double g2 = std::norm(gamma);
        if (g2 > 1e-280 && g2 < 0.5 * kOrthogonal * kOrthogonal * (sums.alpha * sums.beta))
          continue;
        // hypot guards against overflow and underflow of the squares; inside the safe range the
        // square root of |γ|² is the same length, and much cheaper.
        const bool safe = g2 > 1e-280 && g2 < 1e280;
        const double g = safe ? std::sqrt(g2) : std::hypot(gamma.real(), gamma.imag());
        if (g <= kOrthogonal * std::sqrt(sums.alpha * sums.beta) || g == 0.0)
          continue;
        const Complex e = std::conj(gamma) / g;
        const double zeta = (sums.alpha - sums.beta) / (2.0 * g);
        const double t = std::copysign(1.0, zeta) / (std::abs(zeta) + std::sqrt(zeta * zeta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0);
        const double s = t * c;
        rotate(w.real(p), w.imag(p), w.real(q), w.imag(q), w.stride, c, s, e.real(), e.imag());
        rotate(v.real(p), v.imag(p), v.real(q), v.imag(q), v.stride, c, s, e.real(), e.imag());
        rotated = true;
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

std::vector<Complex> adjoint(std::span<const Complex> a, std::size_t rows, std::size_t cols) {
  std::vector<Complex> out(rows * cols);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c)
      out[c * rows + r] = std::conj(a[r * cols + c]);
  return out;
}

} // namespace

Svd svd(std::span<const Complex> a, std::size_t rows, std::size_t cols) {
  if (a.size() != rows * cols)
    panic("svd of a " + std::to_string(rows) + " x " + std::to_string(cols) + " matrix given " +
          std::to_string(a.size()) + " numbers");
  if (rows >= cols)
    return jacobi(a, rows, cols);
  // Wide: decompose A† = U′ s V′†, so A = (V′†)† s U′†.
  const std::vector<Complex> at = adjoint(a, rows, cols);
  Svd tall = jacobi(at, cols, rows);
  return {adjoint(tall.vh, rows, rows), std::move(tall.s), adjoint(tall.u, cols, rows)};
}

} // namespace vorn::simulator::mps
