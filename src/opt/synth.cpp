#include "opt/synth.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "support/num.hpp"
#include "support/small_vector.hpp"

namespace vorn::synth {

namespace {

constexpr std::size_t kMaxDim = std::size_t{1} << Unitary::kMaxQubits;
constexpr double kKeyScale = 1000000.0;
constexpr double kKeyPivot = 1e-6;

// The complex product written out: the library's operator* takes a slow path for infinities,
// and contraction is off, so every machine gives the same bits.
Complex mul(Complex x, Complex y) {
  return {x.real() * y.real() - x.imag() * y.imag(), x.real() * y.imag() + x.imag() * y.real()};
}

// The position of `q` in `qubits`, or nothing.
std::optional<std::size_t> position(std::span<const ir::QubitId> qubits, ir::QubitId q) {
  const auto it = std::find(qubits.begin(), qubits.end(), q);
  if (it == qubits.end())
    return std::nullopt;
  return static_cast<std::size_t>(it - qubits.begin());
}

// What a gate's matrix on a list of qubits is made of: the bits of its controls and of its
// targets there, its 2x2 matrix, and whether it exchanges two targets.
struct Shape {
  std::size_t mask = 0;
  SmallVector<std::size_t, 2> bits;
  Matrix2 m;
  bool swap = false;
  std::size_t dim = 0;
};

// Nothing when the gate has no matrix on that list.
std::optional<Shape> shape_of(const ir::Gate &gate, std::span<const ir::QubitId> qubits) {
  if (qubits.size() > Unitary::kMaxQubits)
    return std::nullopt;
  Shape s;
  for (ir::QubitId c : gate.controls) {
    const auto k = position(qubits, c);
    if (!k)
      return std::nullopt;
    s.mask |= std::size_t{1} << *k;
  }
  // A malformed gate may name more targets than a well-formed one; each must be in the list.
  for (ir::QubitId t : gate.targets) {
    const auto k = position(qubits, t);
    if (!k)
      return std::nullopt;
    s.bits.push_back(std::size_t{1} << *k);
  }
  // Only the first parameter shapes the matrix, but every one must be known.
  double angle = 0.0;
  for (std::size_t i = 0; i < gate.params.size(); ++i) {
    const auto c = gate.params[i].as_const();
    if (!c)
      return std::nullopt;
    if (i == 0)
      angle = ir::float_view(*c);
  }
  const std::span<const double> params(&angle, gate.params.empty() ? 0 : 1);
  s.m = ir::matrix_for(gate.kind.tag, gate.kind.matrix(), params);
  s.dim = std::size_t{1} << qubits.size();
  s.swap = gate.kind.tag == ir::GateKind::Swap && gate.targets.size() == 2;
  return s;
}

// Writes the dim x dim matrix into `out`, row-major, column by column from one basis vector at a
// time.
void fill_columns(const Shape &s, Complex *out) {
  const std::size_t dim = s.dim, mask = s.mask;
  const Matrix2 &m = s.m;
  std::array<Complex, kMaxDim> v{};
  for (std::size_t c = 0; c < dim; ++c) {
    v.fill(Complex{});
    v[c] = 1.0;
    if (s.swap) {
      const std::size_t b0 = s.bits[0], b1 = s.bits[1];
      for (std::size_t j = 0; j < dim; ++j)
        if ((j & mask) == mask && (j & b0) != 0 && (j & b1) == 0)
          std::swap(v[j], v[j ^ b0 ^ b1]);
    } else {
      for (std::size_t bit : s.bits) {
        for (std::size_t j = 0; j < dim; ++j) {
          if ((j & mask) != mask || (j & bit) != 0)
            continue;
          const Complex x = v[j], y = v[j + bit];
          v[j] = mul(m.a, x) + mul(m.b, y);
          v[j + bit] = mul(m.c, x) + mul(m.d, y);
        }
      }
    }
    for (std::size_t r = 0; r < dim; ++r)
      out[r * dim + c] = v[r];
  }
}

// Writes the gate's dim x dim matrix on `qubits` into `out`, row-major. False when the gate has no
// matrix on that list.
bool fill_gate(const ir::Gate &gate, std::span<const ir::QubitId> qubits, Complex *out) {
  const auto s = shape_of(gate, qubits);
  if (!s)
    return false;
  fill_columns(*s, out);
  return true;
}

bool finite(const Matrix2 &m) {
  for (const Complex &z : {m.a, m.b, m.c, m.d})
    if (!std::isfinite(z.real()) || !std::isfinite(z.imag()))
      return false;
  return true;
}

// The same matrix for the commutation test, written entry by entry when the gate has one target
// or swaps two, on bits apart from its controls, with finite entries: each column is then one or
// two entries of the 2x2 matrix, or a 1. fill_columns reaches the same numbers through products
// with 1 and sums with zeros, which change no nonzero value, only the sign of some zeros; the
// test reads moduli of differences of sums of products, which those signs cannot move.
bool fill_for_commute(const ir::Gate &gate, std::span<const ir::QubitId> qubits, Complex *out) {
  const auto s = shape_of(gate, qubits);
  if (!s)
    return false;
  const std::size_t dim = s->dim, mask = s->mask;
  const std::size_t all = s->bits.empty() ? 0 : s->bits[0] | s->bits.back();
  const bool plain = s->swap ? s->bits[0] != s->bits[1] && (all & mask) == 0
                             : s->bits.size() == 1 && (all & mask) == 0;
  if (!plain || !finite(s->m)) {
    fill_columns(*s, out);
    return true;
  }
  std::fill(out, out + dim * dim, Complex{});
  const std::size_t b0 = s->bits[0], b1 = s->bits.back();
  for (std::size_t c = 0; c < dim; ++c) {
    if ((c & mask) != mask) {
      out[c * dim + c] = 1.0;
    } else if (s->swap) {
      const std::size_t r = ((c & b0) != 0) != ((c & b1) != 0) ? c ^ b0 ^ b1 : c;
      out[r * dim + c] = 1.0;
    } else {
      const std::size_t low = c & ~b0, high = low | b0;
      const bool set = (c & b0) != 0;
      out[low * dim + c] = set ? s->m.b : s->m.a;
      out[high * dim + c] = set ? s->m.d : s->m.c;
    }
  }
  return true;
}

// |z| < tol, with the hypotenuse computed only when the parts alone cannot decide.
bool modulus_below(Complex z, double tol) {
  const double re = std::abs(z.real()), im = std::abs(z.imag());
  if (re >= tol || im >= tol)
    return false;
  // |z| <= re + im; the margin covers the rounding of the sum.
  if ((re + im) * (1 + 0x1p-50) < tol)
    return true;
  return std::abs(z) < tol;
}

// Whether the gate's matrix on any list is diagonal with finite entries: a diagonal kind (with
// any controls) whose angle, if it has one, is a finite constant. Two such matrices commute
// exactly: each product entry is one complex product, and those are the same in either order.
bool finite_diagonal(const ir::Gate &g) {
  switch (g.kind.tag) {
  case ir::GateKind::I:
  case ir::GateKind::Z:
  case ir::GateKind::S:
  case ir::GateKind::Sdg:
  case ir::GateKind::T:
  case ir::GateKind::Tdg:
  case ir::GateKind::Rz:
  case ir::GateKind::R1:
    break;
  default:
    return false;
  }
  for (std::size_t i = 0; i < g.params.size(); ++i) {
    const auto c = g.params[i].as_const();
    if (!c || (i == 0 && !std::isfinite(ir::float_view(*c))))
      return false;
  }
  return true;
}

// out = x * y for dim x dim row-major matrices; exactly-zero entries of x are skipped.
void multiply(const Complex *x, const Complex *y, Complex *out, std::size_t dim) {
  std::fill(out, out + dim * dim, Complex{});
  for (std::size_t i = 0; i < dim; ++i)
    for (std::size_t j = 0; j < dim; ++j) {
      const Complex xij = x[i * dim + j];
      if (xij.real() == 0.0 && xij.imag() == 0.0)
        continue;
      for (std::size_t k = 0; k < dim; ++k)
        out[i * dim + k] += mul(xij, y[j * dim + k]);
    }
}

// The index of the entry of largest modulus, the last one among equals.
std::size_t pivot_of(std::span<const Complex> data) {
  std::size_t p = 0;
  double best = -1.0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const double m = std::abs(data[i]);
    if (m >= best) {
      best = m;
      p = i;
    }
  }
  return p;
}

void key_into(std::span<const Complex> data, std::vector<std::int64_t> &key) {
  Complex phase = 1.0;
  for (const Complex &z : data) {
    const double m = std::abs(z);
    if (m > kKeyPivot) {
      phase = std::conj(z) / m;
      break;
    }
  }
  key.clear();
  key.reserve(2 * data.size());
  for (const Complex &z : data) {
    const Complex w = mul(z, phase);
    key.push_back(num::round_saturate<std::int64_t>(w.real() * kKeyScale));
    key.push_back(num::round_saturate<std::int64_t>(w.imag() * kKeyScale));
  }
}

std::vector<std::int64_t> key_of(std::span<const Complex> data) {
  std::vector<std::int64_t> key;
  key_into(data, key);
  return key;
}

} // namespace

std::optional<std::vector<double>> gate_params(std::span<const ir::Operand> params) {
  std::vector<double> out;
  out.reserve(params.size());
  for (const ir::Operand &p : params) {
    const auto c = p.as_const();
    if (!c)
      return std::nullopt;
    out.push_back(ir::float_view(*c));
  }
  return out;
}

Unitary Unitary::identity(std::size_t num_qubits) {
  Unitary u;
  u.dim = std::uint64_t{1} << num_qubits;
  u.data.assign(u.dim * u.dim, Complex{});
  for (std::uint64_t i = 0; i < u.dim; ++i)
    u.data[i * u.dim + i] = 1.0;
  return u;
}

std::optional<Unitary> Unitary::gate(const ir::Gate &gate, std::span<const ir::QubitId> qubits) {
  if (qubits.size() > kMaxQubits)
    return std::nullopt;
  Unitary u;
  u.dim = std::uint64_t{1} << qubits.size();
  u.data.resize(u.dim * u.dim);
  if (!fill_gate(gate, qubits, u.data.data()))
    return std::nullopt;
  return u;
}

std::optional<Unitary> Unitary::of(std::span<const ir::Gate> gates,
                                   std::span<const ir::QubitId> qubits) {
  if (qubits.size() > kMaxQubits)
    return std::nullopt;
  Unitary product = identity(qubits.size());
  for (const ir::Gate &g : gates) {
    auto m = Unitary::gate(g, qubits);
    if (!m)
      return std::nullopt;
    product = m->after(product);
  }
  return product;
}

Unitary Unitary::kron(const Matrix2 &a, const Matrix2 &b) {
  const Complex am[2][2] = {{a.a, a.b}, {a.c, a.d}};
  const Complex bm[2][2] = {{b.a, b.b}, {b.c, b.d}};
  Unitary u;
  u.dim = 4;
  u.data.resize(16);
  for (std::size_t r = 0; r < 4; ++r)
    for (std::size_t c = 0; c < 4; ++c)
      u.data[r * 4 + c] = mul(bm[r / 2][c / 2], am[r % 2][c % 2]);
  return u;
}

Unitary Unitary::after(const Unitary &other) const {
  Unitary u;
  u.dim = dim;
  u.data.resize(dim * dim);
  multiply(data.data(), other.data.data(), u.data.data(), dim);
  return u;
}

Unitary Unitary::adjoint() const {
  Unitary u;
  u.dim = dim;
  u.data.resize(data.size());
  for (std::uint64_t i = 0; i < dim; ++i)
    for (std::uint64_t j = 0; j < dim; ++j)
      u.data[j * dim + i] = std::conj(data[i * dim + j]);
  return u;
}

bool Unitary::same(const Unitary &other) const {
  if (dim != other.dim || data.empty() || other.data.size() < data.size())
    return false;
  const std::size_t p = pivot_of(data);
  if (!(std::abs(other.data[p]) >= num::kTolerance))
    return false;
  const Complex f = other.data[p] / data[p];
  if (!(std::abs(std::abs(f) - 1.0) < num::kTolerance))
    return false;
  const std::size_t n = std::min(data.size(), other.data.size());
  for (std::size_t i = 0; i < n; ++i)
    if (!(std::abs(mul(f, data[i]) - other.data[i]) < num::kTolerance))
      return false;
  return true;
}

std::optional<std::pair<Matrix2, Matrix2>> Unitary::split() const {
  if (dim != 4 || data.size() != 16)
    return std::nullopt;
  const std::size_t k = pivot_of(data);
  const std::size_t i = k & ~std::size_t{0b0101};
  const std::size_t j = k & ~std::size_t{0b1010};
  const Matrix2 a{data[i], data[i + 1], data[i + 4], data[i + 5]};
  const Matrix2 b{data[j], data[j + 2], data[j + 8], data[j + 10]};
  const double sa = std::sqrt(std::abs(mul(a.a, a.d) - mul(a.b, a.c)));
  const double sb = std::sqrt(std::abs(mul(b.a, b.d) - mul(b.b, b.c)));
  if (!(sa > num::kTolerance) || !(sb > num::kTolerance))
    return std::nullopt;
  const Matrix2 p{a.a / sa, a.b / sa, a.c / sa, a.d / sa};
  const Matrix2 q{b.a / sb, b.b / sb, b.c / sb, b.d / sb};
  if (!kron(p, q).same(*this))
    return std::nullopt;
  return std::pair{p, q};
}

std::vector<std::int64_t> Unitary::key() const { return key_of(data); }

std::vector<std::int64_t> Unitary::key(const Matrix2 &m) {
  const std::array<Complex, 4> entries{m.a, m.b, m.c, m.d};
  return key_of(entries);
}

void Unitary::key(const Matrix2 &m, std::vector<std::int64_t> &out) {
  const std::array<Complex, 4> entries{m.a, m.b, m.c, m.d};
  key_into(entries, out);
}

bool commute(const ir::Gate &a, const ir::Gate &b) {
  std::array<ir::QubitId, Unitary::kMaxQubits> list{};
  std::size_t n = 0;
  bool too_many = false;
  auto add = [&](ir::QubitId q) {
    if (std::find(list.begin(), list.begin() + n, q) != list.begin() + n)
      return;
    if (n == list.size())
      too_many = true;
    else
      list[n++] = q;
  };
  for (const ir::Gate *g : {&a, &b}) {
    for (ir::QubitId q : g->controls)
      add(q);
    for (ir::QubitId q : g->targets)
      add(q);
  }
  if (too_many)
    return false;
  if (finite_diagonal(a) && finite_diagonal(b))
    return true;
  const std::span<const ir::QubitId> qubits(list.data(), n);
  const std::size_t dim = std::size_t{1} << n;
  // Scratch for the four matrices, left uninitialised: every entry used is written first, and
  // zeroing 256 complex numbers per call would cost more than the products.
  alignas(Complex) unsigned char scratch[4 * kMaxDim * kMaxDim * sizeof(Complex)];
  Complex *ma = reinterpret_cast<Complex *>(scratch), *mb = ma + dim * dim;
  Complex *ab = mb + dim * dim, *ba = ab + dim * dim;
  if (!fill_for_commute(a, qubits, ma) || !fill_for_commute(b, qubits, mb))
    return false;
  multiply(ma, mb, ab, dim);
  multiply(mb, ma, ba, dim);
  for (std::size_t i = 0; i < dim * dim; ++i)
    if (!modulus_below(ab[i] - ba[i], num::kTolerance))
      return false;
  return true;
}

} // namespace vorn::synth
