#include "opt/kak.hpp"

#include <cmath>
#include <cstddef>
#include <numbers>

#include "support/num.hpp"

namespace vorn::kak {

namespace {

// Off-diagonal bound of a diagonalisation that counts as exact.
constexpr double kDiagonalTolerance = num::kLooseTolerance;
// Pivots below this make the determinant 0.
constexpr double kPivotTolerance = num::kTolerance;
constexpr int kJacobiSweeps = 64;
constexpr double kJacobiDone = 1e-30;
constexpr double kJacobiSkip = 1e-300;
constexpr std::array<double, 8> kMixingAngles = {0.3, 1.1, 2.0, 0.7, 1.7, 2.6, 0.05, 1.45};
using num::kPi;
constexpr double kSqrtHalf = 0.7071067811865476;

// The 4x4 matrices of the computation live in fixed arrays (row-major); a Unitary is made only
// where the shared operations (same, split) or the interface need one.
using Mat4 = std::array<Complex, 16>;
using Real4 = std::array<double, 16>;

// The complex product written out: the library's operator* takes a slow path for infinities.
Complex mul(Complex x, Complex y) {
  return {x.real() * y.real() - x.imag() * y.imag(), x.real() * y.imag() + x.imag() * y.real()};
}

// x / y for |y| well above 0 (the callers check).
Complex div(Complex x, Complex y) {
  const double n = y.real() * y.real() + y.imag() * y.imag();
  return {(x.real() * y.real() + x.imag() * y.imag()) / n,
          (x.imag() * y.real() - x.real() * y.imag()) / n};
}

Complex expi(double t) { return {std::cos(t), std::sin(t)}; }

// |z|², for comparisons against squared bounds: the hypotenuse is slow and not needed there.
double norm2(Complex z) { return z.real() * z.real() + z.imag() * z.imag(); }

Mat4 mm(const Mat4 &x, const Mat4 &y) {
  Mat4 out{};
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 4; ++j) {
      const Complex xij = x[i * 4 + j];
      if (xij.real() == 0.0 && xij.imag() == 0.0)
        continue;
      for (std::size_t k = 0; k < 4; ++k)
        out[i * 4 + k] += mul(xij, y[j * 4 + k]);
    }
  return out;
}

Mat4 mm(const Mat4 &x, const Mat4 &y, const Mat4 &z) { return mm(mm(x, y), z); }

Mat4 adjoint(const Mat4 &x) {
  Mat4 out;
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 4; ++j)
      out[j * 4 + i] = std::conj(x[i * 4 + j]);
  return out;
}

Mat4 transpose(const Mat4 &x) {
  Mat4 out;
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 4; ++j)
      out[j * 4 + i] = x[i * 4 + j];
  return out;
}

// A 4x4 matrix from a function of row and column.
template <class F> Mat4 build(F f) {
  Mat4 out;
  for (std::size_t r = 0; r < 4; ++r)
    for (std::size_t c = 0; c < 4; ++c)
      out[r * 4 + c] = f(r, c);
  return out;
}

Mat4 identity4() {
  return build([](std::size_t r, std::size_t c) { return Complex(r == c ? 1.0 : 0.0); });
}

Mat4 from(const Unitary &u) {
  Mat4 out;
  for (std::size_t i = 0; i < 16; ++i)
    out[i] = u.data[i];
  return out;
}

Unitary to_unitary(const Mat4 &m) {
  Unitary u;
  u.dim = 4;
  u.data.assign(m.begin(), m.end());
  return u;
}

// Entry [2·r1 + r0][2·c1 + c0] = a[r0][c0] · b[r1][c1]: a on qubit 0, b on qubit 1.
Mat4 kron(const Matrix2 &a, const Matrix2 &b) {
  const Complex am[2][2] = {{a.a, a.b}, {a.c, a.d}};
  const Complex bm[2][2] = {{b.a, b.b}, {b.c, b.d}};
  return build(
      [&](std::size_t r, std::size_t c) { return mul(bm[r / 2][c / 2], am[r % 2][c % 2]); });
}

const Mat4 &magic4() {
  static const Mat4 m = [] {
    const Complex h = kSqrtHalf, ih{0.0, kSqrtHalf};
    return Mat4{h, 0, 0, ih, 0, ih, h, 0, 0, ih, -h, 0, h, 0, 0, -ih};
  }();
  return m;
}

const Mat4 &magic4_adjoint() {
  static const Mat4 m = adjoint(magic4());
  return m;
}

// ---- fixed one-qubit matrices ----

const Matrix2 kX{0, 1, 1, 0};
const Matrix2 kY{0, Complex(0, -1), Complex(0, 1), 0};
const Matrix2 kZ{1, 0, 0, -1};
const Matrix2 kH{kSqrtHalf, kSqrtHalf, kSqrtHalf, -kSqrtHalf};
const Matrix2 kS{1, 0, 0, Complex(0, 1)};
const Matrix2 kSdg{1, 0, 0, Complex(0, -1)};
const Matrix2 kSX{Complex(0.5, 0.5), Complex(0.5, -0.5), Complex(0.5, -0.5), Complex(0.5, 0.5)};

Matrix2 rx(double t) {
  const double c = std::cos(t / 2), s = std::sin(t / 2);
  return {c, Complex(0, -s), Complex(0, -s), c};
}

Matrix2 ry(double t) {
  const double c = std::cos(t / 2), s = std::sin(t / 2);
  return {c, -s, s, c};
}

Matrix2 rz(double t) { return {expi(-t / 2), 0, 0, expi(t / 2)}; }

// ---- determinant and diagonalisation ----

Complex det4(Mat4 m) {
  double sign = 1.0;
  for (std::size_t i = 0; i < 4; ++i) {
    std::size_t p = i;
    double best = norm2(m[i * 4 + i]);
    for (std::size_t r = i + 1; r < 4; ++r) {
      const double a = norm2(m[r * 4 + i]);
      if (a >= best) {
        best = a;
        p = r;
      }
    }
    if (best < kPivotTolerance * kPivotTolerance)
      return 0.0;
    if (p != i) {
      for (std::size_t k = 0; k < 4; ++k)
        std::swap(m[i * 4 + k], m[p * 4 + k]);
      sign = -sign;
    }
    for (std::size_t r = i + 1; r < 4; ++r) {
      const Complex f = div(m[r * 4 + i], m[i * 4 + i]);
      for (std::size_t k = 0; k < 4; ++k)
        m[r * 4 + k] -= mul(f, m[i * 4 + k]);
    }
  }
  Complex d = mul(mul(m[0], m[5]), mul(m[10], m[15]));
  return sign * d;
}

// Cyclic Jacobi on a real symmetric 4x4 matrix; the orthogonal matrix of its eigenvectors.
Real4 jacobi(Real4 s) {
  Real4 v{};
  for (std::size_t i = 0; i < 4; ++i)
    v[i * 4 + i] = 1.0;
  constexpr std::size_t pairs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
  for (int sweep = 0; sweep < kJacobiSweeps; ++sweep) {
    double off = 0.0;
    for (const auto &pq : pairs)
      off += s[pq[0] * 4 + pq[1]] * s[pq[0] * 4 + pq[1]];
    if (off < kJacobiDone)
      break;
    for (const auto &pq : pairs) {
      const std::size_t p = pq[0], q = pq[1];
      const double spq = s[p * 4 + q];
      if (std::abs(spq) < kJacobiSkip)
        continue;
      const double theta = (s[q * 4 + q] - s[p * 4 + p]) / (2 * spq);
      const double t = std::copysign(1.0, theta) / (std::abs(theta) + std::sqrt(theta * theta + 1));
      const double c = 1 / std::sqrt(t * t + 1), sn = t * c;
      for (std::size_t k = 0; k < 4; ++k) {
        const double a = s[k * 4 + p], b = s[k * 4 + q];
        s[k * 4 + p] = c * a - sn * b;
        s[k * 4 + q] = sn * a + c * b;
      }
      for (std::size_t k = 0; k < 4; ++k) {
        const double a = s[p * 4 + k], b = s[q * 4 + k];
        s[p * 4 + k] = c * a - sn * b;
        s[q * 4 + k] = sn * a + c * b;
      }
      for (std::size_t k = 0; k < 4; ++k) {
        const double a = v[k * 4 + p], b = v[k * 4 + q];
        v[k * 4 + p] = c * a - sn * b;
        v[k * 4 + q] = sn * a + c * b;
      }
    }
  }
  return v;
}

Mat4 canonical4(const std::array<double, 3> &c) {
  Mat4 d{};
  for (std::size_t j = 0; j < 4; ++j) {
    double t = 0.0;
    for (std::size_t k = 0; k < 3; ++k)
      t += weights[k][j] * c[k];
    d[j * 4 + j] = expi(t);
  }
  return mm(magic4(), d, magic4_adjoint());
}

bool well_formed(const Unitary &u, std::uint64_t dim) {
  return u.dim == dim && u.data.size() == dim * dim;
}

// ---- synthesis ----

void cx(std::vector<Piece> &out, std::uint64_t control, std::uint64_t target) {
  out.push_back(Piece{Piece::Cx{control, target}});
}

void one(std::vector<Piece> &out, std::uint64_t qubit, const Matrix2 &m) {
  out.push_back(Piece{Piece::One{qubit, m}});
}

// The fixed three-CX sequence around the canonical gate.
void three_cx(std::vector<Piece> &out, const std::array<double, 3> &c) {
  cx(out, 1, 0);
  one(out, 1, rx(2 * c[0] + kPi / 2));
  one(out, 0, ry(2 * c[1] + kPi / 2));
  cx(out, 0, 1);
  one(out, 0, ry(2 * c[2] + kPi / 2));
  cx(out, 1, 0);
}

bool locals4(const Mat4 &m, std::vector<Piece> &out) { return locals(to_unitary(m), out); }

// The raw piece list of the chosen form, before merging; none when a local factor does not split.
std::optional<std::vector<Piece>> raw_pieces(const Mat4 &left, const Mat4 &right,
                                             const std::array<double, 3> &c) {
  std::array<std::size_t, 3> zero{};
  std::size_t zeros = 0;
  for (std::size_t k = 0; k < 3; ++k)
    if (std::abs(c[k]) < num::kTolerance)
      zero[zeros++] = k;

  std::vector<Piece> out;
  out.reserve(12);
  if (zeros == 3) {
    if (!locals4(mm(left, right), out))
      return std::nullopt;
    return out;
  }
  if (zeros == 2) {
    const std::size_t j = 3 - zero[0] - zero[1];
    if (std::abs(std::abs(c[j]) - kPi / 4) < num::kTolerance) {
      const Mat4 b = j == 2   ? identity4()
                     : j == 0 ? kron(kH, kH)
                              : [] {
                                  const Matrix2 sh = kS.multiply(kH);
                                  return kron(sh, sh);
                                }();
      const Matrix2 &s = c[j] > 0 ? kSdg : kS;
      if (!locals4(mm(adjoint(b), right), out))
        return std::nullopt;
      one(out, 1, kH);
      cx(out, 0, 1);
      one(out, 1, kH);
      if (!locals4(mm(left, b, kron(s, s)), out))
        return std::nullopt;
      return out;
    }
  }
  if (zeros > 0) {
    Mat4 b;
    double alpha = 0.0, beta = 0.0;
    switch (zero[0]) {
    case 0:
      b = kron(kS, kS);
      alpha = c[1];
      beta = c[2];
      break;
    case 1:
      b = identity4();
      alpha = c[0];
      beta = c[2];
      break;
    default:
      b = kron(rx(kPi / 2), rx(kPi / 2));
      alpha = c[0];
      beta = c[1];
      break;
    }
    if (!locals4(mm(adjoint(b), right), out))
      return std::nullopt;
    cx(out, 0, 1);
    one(out, 0, rx(-2 * alpha));
    one(out, 1, rz(-2 * beta));
    cx(out, 0, 1);
    if (!locals4(mm(left, b), out))
      return std::nullopt;
    return out;
  }
  // C = (SX ⊗ Z)† and B = C·T(0, 0, 0) are constants.
  static const Mat4 cm = adjoint(kron(kSX, kZ));
  static const Mat4 b = [] {
    std::vector<Piece> t0;
    three_cx(t0, {0.0, 0.0, 0.0});
    return mm(cm, from(product(t0)));
  }();
  if (!locals4(mm(adjoint(b), right), out))
    return std::nullopt;
  three_cx(out, c);
  if (!locals4(mm(left, cm), out))
    return std::nullopt;
  return out;
}

} // namespace

const Unitary &magic() {
  static const Unitary m = to_unitary(magic4());
  return m;
}

bool is_unitary(const Unitary &u) {
  const std::uint64_t n = u.dim;
  if (n == 0 || n > (std::uint64_t{1} << Unitary::kMaxQubits) || u.data.size() != n * n)
    return false;
  for (const Complex &z : u.data)
    if (!std::isfinite(z.real()) || !std::isfinite(z.imag()))
      return false;
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j < n; ++j) {
      // (u†·u)[i][j] = Σk conj(u[k][i])·u[k][j]
      Complex s = 0.0;
      for (std::uint64_t k = 0; k < n; ++k)
        s += mul(std::conj(u.data[k * n + i]), u.data[k * n + j]);
      if (!(norm2(s - Complex(i == j ? 1.0 : 0.0)) < num::kTolerance * num::kTolerance))
        return false;
    }
  return true;
}

Complex det(const Unitary &u) {
  if (!well_formed(u, 4))
    return 0.0;
  return det4(from(u));
}

Unitary canonical(const std::array<double, 3> &c) { return to_unitary(canonical4(c)); }

std::optional<Kak> decompose(const Unitary &u) {
  if (!well_formed(u, 4) || !is_unitary(u))
    return std::nullopt;
  const Mat4 m = from(u);
  const Complex d = det4(m);
  const double phi = std::atan2(d.imag(), d.real());
  const Complex unphase = expi(-phi / 4);
  Mat4 u1;
  for (std::size_t i = 0; i < 16; ++i)
    u1[i] = mul(m[i], unphase);
  const Mat4 up = mm(magic4_adjoint(), u1, magic4());
  const Mat4 m2 = mm(transpose(up), up);

  for (const double w : kMixingAngles) {
    const double cw = std::cos(w), sw = std::sin(w);
    Real4 s;
    for (std::size_t i = 0; i < 4; ++i)
      for (std::size_t j = 0; j < 4; ++j) {
        const Complex ms = (m2[i * 4 + j] + m2[j * 4 + i]) * 0.5;
        s[i * 4 + j] = cw * ms.real() + sw * ms.imag();
      }
    const Real4 v = jacobi(s);
    Mat4 p;
    for (std::size_t i = 0; i < 16; ++i)
      p[i] = v[i];
    if (det4(p).real() < 0)
      for (std::size_t r = 0; r < 4; ++r)
        p[r * 4] = -p[r * 4];

    const Mat4 dm = mm(transpose(p), m2, p);
    bool diagonal = true;
    for (std::size_t i = 0; i < 4 && diagonal; ++i)
      for (std::size_t j = 0; j < 4; ++j)
        if (i != j && !(norm2(dm[i * 4 + j]) <= kDiagonalTolerance * kDiagonalTolerance)) {
          diagonal = false;
          break;
        }
    if (!diagonal)
      continue;

    std::array<double, 4> theta{};
    double sum = 0.0;
    for (std::size_t j = 0; j < 4; ++j) {
      theta[j] = std::atan2(dm[j * 4 + j].imag(), dm[j * 4 + j].real()) / 2;
      sum += theta[j];
    }
    // det(M2) = 1 makes Σθ a multiple of π; an odd multiple would leave Q1 with determinant -1.
    const std::int64_t n = num::round_saturate<std::int64_t>(sum / kPi);
    std::int64_t parity = n % 2;
    if (parity < 0)
      parity += 2;
    if (parity == 1)
      theta[0] += kPi;

    Mat4 q1 = mm(up, p);
    for (std::size_t j = 0; j < 4; ++j) {
      const Complex f = expi(-theta[j]);
      for (std::size_t r = 0; r < 4; ++r)
        q1[r * 4 + j] = mul(q1[r * 4 + j], f);
    }
    std::array<double, 3> c{};
    for (std::size_t k = 0; k < 3; ++k) {
      double t = 0.0;
      for (std::size_t j = 0; j < 4; ++j)
        t += weights[k][j] * theta[j];
      c[k] = t / 4;
    }
    const Mat4 left = mm(magic4(), q1, magic4_adjoint());
    const Mat4 right = mm(magic4(), transpose(p), magic4_adjoint());
    if (to_unitary(mm(left, canonical4(c), right)).same(u))
      return Kak{to_unitary(left), to_unitary(right), c};
  }
  return std::nullopt;
}

bool locals(const Unitary &u, std::vector<Piece> &pieces) {
  const auto ab = u.split();
  if (!ab)
    return false;
  pieces.push_back(Piece{Piece::One{0, ab->first}});
  pieces.push_back(Piece{Piece::One{1, ab->second}});
  return true;
}

Unitary product(const std::vector<Piece> &pieces) {
  // Each piece acts on the rows of the accumulated matrix: acc ← G·acc without forming G.
  Mat4 acc = identity4();
  for (const Piece &piece : pieces) {
    if (const auto *x = piece.as<Piece::Cx>()) {
      Mat4 next{};
      for (std::size_t col = 0; col < 4; ++col) {
        std::size_t image = col;
        if (x->control < 2 && ((col >> x->control) & 1) != 0)
          image = x->target < 2 ? col ^ (std::size_t{1} << x->target) : 4;
        if (image == 4)
          continue; // a target outside the two qubits maps the state nowhere
        for (std::size_t k = 0; k < 4; ++k)
          next[image * 4 + k] += acc[col * 4 + k];
      }
      acc = next;
    } else {
      const auto &o = std::get<Piece::One>(piece.v);
      const std::size_t bit = o.qubit == 0 ? 1 : 2;
      for (std::size_t r = 0; r < 4; ++r) {
        if ((r & bit) != 0)
          continue;
        for (std::size_t k = 0; k < 4; ++k) {
          const Complex x0 = acc[r * 4 + k], x1 = acc[(r | bit) * 4 + k];
          acc[r * 4 + k] = mul(o.matrix.a, x0) + mul(o.matrix.b, x1);
          acc[(r | bit) * 4 + k] = mul(o.matrix.c, x0) + mul(o.matrix.d, x1);
        }
      }
    }
  }
  return to_unitary(acc);
}

std::vector<Piece> merge(const std::vector<Piece> &raw) {
  std::vector<Piece> out;
  out.reserve(raw.size());
  for (const Piece &piece : raw) {
    const auto *o = piece.as<Piece::One>();
    if (!o) {
      out.push_back(piece);
      continue;
    }
    Piece::One *earlier = nullptr;
    for (std::size_t i = out.size(); i-- > 0;) {
      if (out[i].as<Piece::Cx>())
        break;
      auto *p = out[i].as<Piece::One>();
      if (p->qubit == o->qubit) {
        earlier = p;
        break;
      }
    }
    if (earlier)
      earlier->matrix = o->matrix.multiply(earlier->matrix);
    else
      out.push_back(piece);
  }
  std::erase_if(out, [](const Piece &piece) {
    const auto *o = piece.as<Piece::One>();
    return o && std::abs(o->matrix.b) <= num::kTolerance &&
           std::abs(o->matrix.c) <= num::kTolerance &&
           std::abs(o->matrix.a - o->matrix.d) <= num::kTolerance;
  });
  return out;
}

std::optional<std::vector<Piece>> synthesize(const Unitary &u) {
  auto kak = decompose(u);
  if (!kak)
    return std::nullopt;
  Mat4 right = from(kak->right);
  const Mat4 left = from(kak->left);
  std::array<double, 3> c = kak->coefficients;
  // exp(i·π/2·P⊗P) = i·P⊗P: whole quarter turns move into the right-hand local factor.
  const Matrix2 *paulis[3] = {&kX, &kY, &kZ};
  for (std::size_t k = 0; k < 3; ++k) {
    const std::int64_t n = num::round_saturate<std::int64_t>(c[k] / (kPi / 2));
    c[k] -= static_cast<double>(n) * (kPi / 2);
    if (n % 2 != 0)
      right = mm(kron(*paulis[k], *paulis[k]), right);
  }
  const auto raw = raw_pieces(left, right, c);
  if (!raw)
    return std::nullopt;
  std::vector<Piece> out = merge(*raw);
  if (!product(out).same(u))
    return std::nullopt;
  return out;
}

} // namespace vorn::kak
