#include "opt/qsd.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "support/num.hpp"

namespace vorn::qsd {

namespace {

constexpr int kJacobiSweeps = 100;
constexpr double kJacobiDone = 1e-30;
constexpr double kJacobiSkip = 1e-300;
// Off-diagonal bound of an eigen-decomposition that counts as exact.
constexpr double kDiagonalTolerance = num::kFineTolerance;
// Columns of the cosine-sine split shorter than this are rebuilt by completion.
constexpr double kColumnTolerance = num::kLooseTolerance;
constexpr std::array<double, 6> kMixingAngles = {0.3, 1.1, 2.0, 0.7, 1.7, 2.6};

// The complex product written out: the library's operator* takes a slow path for infinities.
Complex mul(Complex x, Complex y) {
  return {x.real() * y.real() - x.imag() * y.imag(), x.real() * y.imag() + x.imag() * y.real()};
}

Complex expi(double t) { return {std::cos(t), std::sin(t)}; }

// An n x n matrix from a function of row and column.
template <class F> Unitary square(std::size_t n, F f) {
  Unitary u;
  u.dim = n;
  u.data.resize(n * n);
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < n; ++c)
      u.data[r * n + c] = f(r, c);
  return u;
}

// Block (r, s) of an 8x8 matrix with respect to qubit 2: rows 4r.., columns 4s...
Unitary block(const Unitary &u, std::size_t r, std::size_t s) {
  return square(4, [&](std::size_t i, std::size_t j) { return u(4 * r + i, 4 * s + j); });
}

Column column(const Unitary &u, std::size_t j) { return {u(0, j), u(1, j), u(2, j), u(3, j)}; }

Unitary from_columns(const Columns &cols) {
  return square(4, [&](std::size_t r, std::size_t c) { return (*cols[c])[r]; });
}

double norm(const Column &v) {
  double s = 0.0;
  for (const Complex &z : v)
    s += z.real() * z.real() + z.imag() * z.imag();
  return std::sqrt(s);
}

// The Hermitian matrix cos(w)·(X + X†)/2 + sin(w)·(X − X†)/(2i), whose eigenvectors are those of
// the normal matrix X when the mixing angle separates its eigenvalues.
std::array<Complex, 16> eigen(const Unitary &x, double w) {
  const double cw = std::cos(w), sw = std::sin(w);
  std::array<Complex, 16> h;
  for (std::size_t r = 0; r < 4; ++r)
    for (std::size_t c = 0; c < 4; ++c) {
      const Complex a = x(r, c), b = std::conj(x(c, r));
      const Complex sum = (a + b) * 0.5, diff = (a - b) * 0.5;
      // diff / i = (Im diff, −Re diff)
      h[r * 4 + c] = cw * sum + sw * Complex(diff.imag(), -diff.real());
    }
  return h;
}

// The eight pieces of a rotation on qubit 2 multiplexed by qubits 0 and 1: four rotations
// between CX from qubits 0, 1, 0, 1, whose signs combine into angle j for control value j.
template <class R> void multiplexed(std::vector<Piece> &out, const std::array<double, 4> &t, R r) {
  const double phi[4] = {
      (t[0] + t[1] + t[2] + t[3]) / 4,
      (t[0] - t[1] + t[2] - t[3]) / 4,
      (t[0] - t[1] - t[2] + t[3]) / 4,
      (t[0] + t[1] - t[2] - t[3]) / 4,
  };
  for (std::size_t k = 0; k < 4; ++k) {
    out.push_back(Piece{Piece::One{2, r(phi[k])}});
    out.push_back(Piece{Piece::Cx{k % 2 == 0 ? 0u : 1u, 2}});
  }
}

synth::Matrix2 rz(double t) { return {expi(-t / 2), 0, 0, expi(t / 2)}; }

synth::Matrix2 ry(double t) {
  const double c = std::cos(t / 2), s = std::sin(t / 2);
  return {c, -s, s, c};
}

// The matrix of the pieces on qubits 0, 1, 2, through the gates they stand for.
std::optional<Unitary> product(const std::vector<Piece> &pieces) {
  std::vector<ir::Gate> gates;
  gates.reserve(pieces.size());
  for (const Piece &p : pieces) {
    ir::Gate g;
    if (const auto *o = p.as<Piece::One>()) {
      g.kind = ir::GateKind::unitary(o->matrix);
      g.targets = {static_cast<ir::QubitId>(o->qubit)};
    } else {
      const auto &x = std::get<Piece::Cx>(p.v);
      g.kind = ir::GateKind::X;
      g.controls = {static_cast<ir::QubitId>(x.control)};
      g.targets = {static_cast<ir::QubitId>(x.target)};
    }
    gates.push_back(std::move(g));
  }
  const ir::QubitId qubits[3] = {0, 1, 2};
  return Unitary::of(gates, qubits);
}

// The cosine-sine step's right factor R1, row by row from whichever of the two blocks divides by
// the larger of cos and sin.
Unitary csd(const Unitary &l0, const Unitary &l1, const Unitary &a01, const Unitary &a11,
            const std::array<double, 4> &c, const std::array<double, 4> &s) {
  const Unitary from_c = l1.adjoint().after(a11);
  const Unitary from_s = l0.adjoint().after(a01);
  return square(4, [&](std::size_t r, std::size_t k) {
    return c[r] >= s[r] ? from_c(r, k) / c[r] : -from_s(r, k) / s[r];
  });
}

} // namespace

Unitary hermitian(const std::array<Complex, 16> &entries) {
  std::array<Complex, 16> h = entries;
  Unitary v = Unitary::identity(2);
  constexpr std::size_t pairs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
  for (int sweep = 0; sweep < kJacobiSweeps; ++sweep) {
    double off = 0.0;
    for (const auto &pq : pairs)
      off += std::norm(h[pq[0] * 4 + pq[1]]);
    if (off < kJacobiDone)
      break;
    for (const auto &pq : pairs) {
      const std::size_t p = pq[0], q = pq[1];
      const Complex a = h[p * 4 + q];
      const double abs_a = std::abs(a);
      if (abs_a < kJacobiSkip)
        continue;
      const double theta = (h[q * 4 + q].real() - h[p * 4 + p].real()) / (2 * abs_a);
      const double t = std::copysign(1.0, theta) / (std::abs(theta) + std::sqrt(theta * theta + 1));
      const double c = 1 / std::sqrt(t * t + 1), s = t * c;
      const double phi = std::atan2(a.imag(), a.real());
      const Complex e = expi(-phi), e_conj = std::conj(e);
      // X ← X·J on columns p and q, for H and then V.
      auto columns = [&](Complex *x) {
        for (std::size_t k = 0; k < 4; ++k) {
          const Complex xp = x[k * 4 + p], xq = x[k * 4 + q];
          x[k * 4 + p] = c * xp - s * mul(e, xq);
          x[k * 4 + q] = s * xp + c * mul(e, xq);
        }
      };
      columns(h.data());
      columns(v.data.data());
      // H ← J†·H on rows p and q.
      for (std::size_t k = 0; k < 4; ++k) {
        const Complex hp = h[p * 4 + k], hq = h[q * 4 + k];
        h[p * 4 + k] = c * hp - s * mul(e_conj, hq);
        h[q * 4 + k] = s * hp + c * mul(e_conj, hq);
      }
    }
  }
  return v;
}

void complete(Columns &columns) {
  for (std::size_t i = 0; i < 4; ++i) {
    if (columns[i])
      continue;
    Column best{};
    double best_norm = -1.0;
    for (std::size_t j = 0; j < 4; ++j) {
      Column v{};
      v[j] = 1.0;
      for (const auto &x : columns) {
        if (!x)
          continue;
        Complex dot = 0.0; // x†·v
        for (std::size_t r = 0; r < 4; ++r)
          dot += mul(std::conj((*x)[r]), v[r]);
        for (std::size_t r = 0; r < 4; ++r)
          v[r] -= mul(dot, (*x)[r]);
      }
      const double n = norm(v);
      if (n > best_norm) {
        best_norm = n;
        best = v;
      }
    }
    for (Complex &z : best)
      z /= best_norm;
    columns[i] = best;
  }
}

std::optional<Demultiplexed> demultiplex(const Unitary &a, const Unitary &b) {
  const Unitary x = a.after(b.adjoint());
  for (const double w : kMixingAngles) {
    const Unitary v = hermitian(eigen(x, w));
    const Unitary d = v.adjoint().after(x).after(v);
    bool diagonal = true;
    for (std::size_t i = 0; i < 4; ++i)
      for (std::size_t j = 0; j < 4; ++j)
        if (i != j && !(std::abs(d(i, j)) < kDiagonalTolerance))
          diagonal = false;
    if (!diagonal)
      continue;
    std::array<Complex, 4> dsq{};
    Demultiplexed out;
    for (std::size_t j = 0; j < 4; ++j) {
      const double phi = std::atan2(d(j, j).imag(), d(j, j).real()) / 2;
      dsq[j] = expi(phi);
      out.angles[j] = -2 * phi;
    }
    // W = Dsq·V†·B: row j of V†·B scaled by dsq[j].
    const Unitary vb = v.adjoint().after(b);
    out.w = square(4, [&](std::size_t r, std::size_t c) { return mul(dsq[r], vb(r, c)); });
    out.v = v;
    return out;
  }
  return std::nullopt;
}

std::pair<Unitary, Unitary> up_to_diagonal(const Unitary &u) {
  // Built per call rather than held in a static: a static is freed at process exit, while a
  // worker of a call that the exit cut short may still be reading it.
  const Unitary yy = square(4, [](std::size_t r, std::size_t c) {
    return r + c == 3 ? Complex(r == 0 || r == 3 ? -1.0 : 1.0) : Complex(0.0);
  });
  const Unitary ut = square(4, [&](std::size_t r, std::size_t c) { return u(c, r); });
  const Unitary g = u.after(yy).after(ut);
  const Complex d = kak::det(u);
  const Complex z = expi(-std::atan2(d.imag(), d.real()) / 2);
  const Complex t0 = g(0, 3) + g(3, 0), t1 = g(1, 2) + g(2, 1);
  const Complex zt0 = mul(z, t0), zt1 = mul(z, t1);
  const double a = std::atan2(zt1.imag() - zt0.imag(), zt0.real() + zt1.real());
  Unitary reduced = u;
  const Complex f = expi(2 * a);
  for (std::size_t c = 0; c < 4; ++c)
    reduced.data[12 + c] = mul(f, u(3, c));
  Unitary diag = Unitary::identity(2);
  diag.data[15] = expi(-2 * a);
  return {std::move(reduced), std::move(diag)};
}

std::optional<std::vector<Piece>> synthesize(const Unitary &u) {
  if (u.dim != 8 || !kak::is_unitary(u))
    return std::nullopt;
  const Unitary a00 = block(u, 0, 0), a01 = block(u, 0, 1);
  const Unitary a10 = block(u, 1, 0), a11 = block(u, 1, 1);

  // Cosine-sine split: u = (L0 ⊕ L1) · RY-mux(θ) · (V† ⊕ R1).
  const Unitary h = a00.adjoint().after(a00);
  std::array<Complex, 16> entries;
  std::copy(h.data.begin(), h.data.end(), entries.begin());
  const Unitary v = hermitian(entries);
  const Unitary x0 = a00.after(v), x1 = a10.after(v);
  std::array<double, 4> c{}, s{};
  Columns l0, l1;
  for (std::size_t j = 0; j < 4; ++j) {
    Column col0 = column(x0, j), col1 = column(x1, j);
    c[j] = norm(col0);
    s[j] = norm(col1);
    if (c[j] > kColumnTolerance) {
      for (Complex &z : col0)
        z /= c[j];
      l0[j] = col0;
    }
    if (s[j] > kColumnTolerance) {
      for (Complex &z : col1)
        z /= s[j];
      l1[j] = col1;
    }
  }
  complete(l0);
  complete(l1);
  const Unitary left0 = from_columns(l0), left1 = from_columns(l1);
  const Unitary r1 = csd(left0, left1, a01, a11, c, s);
  std::array<double, 4> theta{};
  for (std::size_t j = 0; j < 4; ++j)
    theta[j] = 2 * std::atan2(s[j], c[j]);

  const auto right = demultiplex(v.adjoint(), r1);
  const auto left = demultiplex(left0, left1);
  if (!right || !left)
    return std::nullopt;

  // Each diagonal commutes with the multiplexed rotation after it, so it moves into the next
  // two-qubit factor.
  auto [u1, d1] = up_to_diagonal(right->w);
  auto [u2, d2] = up_to_diagonal(right->v.after(d1));
  auto [u3, d3] = up_to_diagonal(left->w.after(d2));
  const Unitary u4 = left->v.after(d3);

  std::vector<Piece> out;
  out.reserve(48);
  auto two_qubit = [&](const Unitary &m) {
    auto pieces = kak::synthesize(m);
    if (!pieces)
      return false;
    out.insert(out.end(), pieces->begin(), pieces->end());
    return true;
  };
  if (!two_qubit(u1))
    return std::nullopt;
  multiplexed(out, right->angles, rz);
  if (!two_qubit(u2))
    return std::nullopt;
  multiplexed(out, theta, ry);
  if (!two_qubit(u3))
    return std::nullopt;
  multiplexed(out, left->angles, rz);
  if (!two_qubit(u4))
    return std::nullopt;

  const auto p = qsd::product(out);
  if (!p || !p->same(u))
    return std::nullopt;
  return out;
}

} // namespace vorn::qsd
