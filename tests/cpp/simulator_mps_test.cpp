// The complex SVD and the matrix-product-state engine. The SVD is checked by what defines it
// (reconstruction, orthonormal factors, ordered values) on seeded random matrices of every shape;
// the engine against the state vector: amplitudes after random circuits with long-range gates,
// collapses after measurement, and the distributions of its shots.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "ir/ir.hpp"
#include "program_builder.hpp"
#include "simulator/exec.hpp"
#include "simulator/matrix.hpp"
#include "simulator/mps.hpp"
#include "simulator/rng.hpp"
#include "simulator/state.hpp"
#include "support/panic.hpp"

namespace {

using vorn::build::gate_of;
using vorn::ir::Gate;
using vorn::ir::GateKind;
using vorn::simulator::SplitMix64;
using vorn::simulator::matrix::Matrix2;
using vorn::simulator::mps::Complex;
using vorn::simulator::mps::Matrix4;
using vorn::simulator::mps::Mps;
using vorn::simulator::mps::svd;
using vorn::simulator::mps::Svd;
using vorn::simulator::mps::SvdKernels;
using vorn::simulator::state::State;

// ---- dense helpers ----

// Row-major rows × cols.
struct Dense {
  std::size_t rows = 0, cols = 0;
  std::vector<Complex> a;
  Complex operator()(std::size_t r, std::size_t c) const { return a[r * cols + c]; }
};

Dense random_dense(std::size_t rows, std::size_t cols, std::uint64_t &rng) {
  Dense d{rows, cols, std::vector<Complex>(rows * cols)};
  for (Complex &x : d.a)
    x = {2 * SplitMix64::next_f64(rng) - 1, 2 * SplitMix64::next_f64(rng) - 1};
  return d;
}

Dense multiply(const Dense &x, const Dense &y) {
  Dense out{x.rows, y.cols, std::vector<Complex>(x.rows * y.cols)};
  for (std::size_t i = 0; i < x.rows; ++i)
    for (std::size_t k = 0; k < x.cols; ++k)
      for (std::size_t j = 0; j < y.cols; ++j)
        out.a[i * y.cols + j] += x(i, k) * y(k, j);
  return out;
}

Dense adjoint(const Dense &x) {
  Dense out{x.cols, x.rows, std::vector<Complex>(x.a.size())};
  for (std::size_t i = 0; i < x.rows; ++i)
    for (std::size_t j = 0; j < x.cols; ++j)
      out.a[j * x.rows + i] = std::conj(x(i, j));
  return out;
}

double frobenius(const Dense &x) {
  double sum = 0;
  for (const Complex &v : x.a)
    sum += std::norm(v);
  return std::sqrt(sum);
}

// A random matrix with orthonormal columns (rows ≥ cols), by modified Gram-Schmidt.
Dense random_isometry(std::size_t rows, std::size_t cols, std::uint64_t &rng) {
  Dense q = random_dense(rows, cols, rng);
  for (std::size_t j = 0; j < cols; ++j) {
    for (std::size_t k = 0; k < j; ++k) {
      Complex dot = 0;
      for (std::size_t i = 0; i < rows; ++i)
        dot += std::conj(q(i, k)) * q(i, j);
      for (std::size_t i = 0; i < rows; ++i)
        q.a[i * cols + j] -= dot * q(i, k);
    }
    double norm = 0;
    for (std::size_t i = 0; i < rows; ++i)
      norm += std::norm(q(i, j));
    for (std::size_t i = 0; i < rows; ++i)
      q.a[i * cols + j] /= std::sqrt(norm);
  }
  return q;
}

// U · diag(s) · V† for random isometries U and V: a matrix with exactly these singular values.
Dense with_singular_values(std::size_t rows, std::size_t cols, const std::vector<double> &s,
                           std::uint64_t &rng) {
  Dense u = random_isometry(rows, s.size(), rng);
  const Dense v = random_isometry(cols, s.size(), rng);
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < s.size(); ++j)
      u.a[i * s.size() + j] *= s[j];
  return multiply(u, adjoint(v));
}

// ---- the SVD ----

struct SvdCase {
  std::string name;
  std::function<Dense(std::uint64_t &)> make;
  std::vector<double> expected; // the singular values when the case fixes them
};
void PrintTo(const SvdCase &c, std::ostream *os) { *os << c.name; }

// Every case runs on the kernels the processor picks and on the portable ones.
class SvdOf : public ::testing::TestWithParam<std::tuple<SvdCase, SvdKernels>> {};

// Columns of U (and rows of V†) whose value is positive are orthonormal; the others are zero in
// U. The factor of full size on the short side (V† when tall, U when wide) is unitary.
TEST_P(SvdOf, ReconstructsWithOrthonormalFactorsAndOrderedValues) {
  const SvdCase &c = std::get<0>(GetParam());
  std::uint64_t rng = 0x5eed + c.name.size();
  const Dense a = c.make(rng);
  const Svd d = svd(a.a, a.rows, a.cols, std::get<1>(GetParam()));
  const std::size_t k = std::min(a.rows, a.cols);
  ASSERT_EQ(d.u.size(), a.rows * k);
  ASSERT_EQ(d.s.size(), k);
  ASSERT_EQ(d.vh.size(), k * a.cols);
  const Dense u{a.rows, k, d.u}, vh{k, a.cols, d.vh};

  Dense us = u;
  for (std::size_t i = 0; i < a.rows; ++i)
    for (std::size_t j = 0; j < k; ++j)
      us.a[i * k + j] *= d.s[j];
  Dense diff = multiply(us, vh);
  for (std::size_t i = 0; i < diff.a.size(); ++i)
    diff.a[i] -= a.a[i];
  EXPECT_LE(frobenius(diff), 1e-12 * frobenius(a));

  for (std::size_t j = 0; j + 1 < k; ++j)
    EXPECT_GE(d.s[j], d.s[j + 1]) << "value " << j;
  for (std::size_t j = 0; j < k; ++j)
    EXPECT_GE(d.s[j], 0.0);
  for (std::size_t j = 0; j < c.expected.size(); ++j)
    EXPECT_NEAR(d.s[j], c.expected[j], 1e-12) << "value " << j;

  // Gram matrices: the identity on the live values; on the short side the factor is unitary.
  std::vector<bool> live(k);
  for (std::size_t j = 0; j < k; ++j)
    live[j] = d.s[j] > 0;
  const bool tall = a.rows >= a.cols;
  auto expect_gram = [&](const Dense &g, bool unitary, const char *what) {
    for (std::size_t i = 0; i < k; ++i)
      for (std::size_t j = 0; j < k; ++j) {
        const double want = i == j && (unitary || live[i]) ? 1.0 : 0.0;
        EXPECT_LT(std::abs(g(i, j) - want), 1e-12) << what << " " << i << ", " << j;
      }
  };
  expect_gram(multiply(adjoint(u), u), !tall, "columns of U");
  expect_gram(multiply(vh, adjoint(vh)), tall, "rows of V†");
}

std::vector<SvdCase> svd_cases() {
  auto random = [](std::size_t r, std::size_t c) {
    return [=](std::uint64_t &rng) { return random_dense(r, c, rng); };
  };
  // The product of rows × rank and rank × cols random factors.
  auto low_rank = [](std::size_t r, std::size_t c, std::size_t rank) {
    return [=](std::uint64_t &rng) {
      const Dense x = random_dense(r, rank, rng);
      return multiply(x, random_dense(rank, c, rng));
    };
  };
  auto fixed = [](std::size_t r, std::size_t c, std::vector<double> s) {
    return [=](std::uint64_t &rng) { return with_singular_values(r, c, s, rng); };
  };
  return {
      {"one_by_one", random(1, 1), {}},
      {"square", random(6, 6), {}},
      {"square_large", random(40, 40), {}},
      {"tall", random(9, 4), {}},
      {"wide", random(3, 8), {}},
      {"column", random(5, 1), {}},
      {"row", random(1, 5), {}},
      {"rank_two_tall", low_rank(8, 6, 2), {}},
      {"rank_one_wide", low_rank(4, 7, 1), {}},
      {"rank_three_square", low_rank(12, 12, 3), {}},
      // The shape of a two-site block: rank at most half the side, as after a capped update.
      {"rank_half_block", low_rank(70, 66, 33), {}},
      {"repeated_square", fixed(6, 6, {3, 3, 3, 1, 1, 0.5}), {3, 3, 3, 1, 1, 0.5}},
      {"repeated_tall", fixed(10, 4, {2, 2, 2, 2}), {2, 2, 2, 2}},
      {"repeated_wide", fixed(3, 9, {1.5, 0.25, 0.25}), {1.5, 0.25, 0.25}},
      {"repeated_with_zeros", fixed(7, 7, {1, 1, 1e-3, 1e-3}), {1, 1, 1e-3, 1e-3, 0, 0, 0}},
      {"spread",
       fixed(8, 8, {1e3, 1, 1e-3, 1e-6, 1e-9, 1e-9, 5, 2}),
       {1e3, 5, 2, 1, 1e-3, 1e-6, 1e-9, 1e-9}},
  };
}

INSTANTIATE_TEST_SUITE_P(Shapes, SvdOf,
                         ::testing::Combine(::testing::ValuesIn(svd_cases()),
                                            ::testing::Values(SvdKernels::Best,
                                                              SvdKernels::Portable)),
                         [](const ::testing::TestParamInfo<std::tuple<SvdCase, SvdKernels>> &info) {
                           return std::get<0>(info.param).name +
                                  (std::get<1>(info.param) == SvdKernels::Best ? "_best"
                                                                               : "_portable");
                         });

// Columns that are already orthogonal are not rotated: V† is the identity with its rows in the
// order of the column norms, and U holds the normalised columns.
TEST(Svd, OrthogonalColumnsAreOnlySorted) {
  const Complex i(0, 1);
  // Columns (2, 0, 0), (0, 3i, 0) and (0, 0, 1).
  const std::vector<Complex> a = {2, 0, 0, 0, 3.0 * i, 0, 0, 0, 1};
  const Svd d = svd(a, 3, 3);
  EXPECT_EQ(d.s, (std::vector<double>{3, 2, 1}));
  EXPECT_EQ(d.vh, (std::vector<Complex>{0, 1, 0, 1, 0, 0, 0, 0, 1}));
  EXPECT_EQ(d.u, (std::vector<Complex>{0, 1, 0, i, 0, 0, 0, 0, 1}));
}

// Equal values keep their column order.
TEST(Svd, EqualValuesKeepColumnOrder) {
  const double h = 1 / std::sqrt(2.0);
  const Svd d = svd(std::vector<Complex>{h, 0, 0, h}, 2, 2);
  EXPECT_EQ(d.s, (std::vector<double>{h, h}));
  EXPECT_EQ(d.u, (std::vector<Complex>{1, 0, 0, 1}));
  EXPECT_EQ(d.vh, (std::vector<Complex>{1, 0, 0, 1}));
}

TEST(Svd, SingleRowIsItsOwnDirection) {
  const std::vector<Complex> a = {{3, 1}, {0, -2}, {1, 1}};
  const double norm = std::sqrt(16.0);
  const Svd d = svd(a, 1, 3);
  EXPECT_EQ(d.u, (std::vector<Complex>{1}));
  ASSERT_EQ(d.s.size(), 1u);
  EXPECT_DOUBLE_EQ(d.s[0], norm);
  for (std::size_t j = 0; j < 3; ++j)
    EXPECT_LT(std::abs(d.vh[j] - a[j] / norm), 1e-15);
}

TEST(Svd, ZeroMatrixHasZeroValuesAndZeroU) {
  const Svd d = svd(std::vector<Complex>(6), 3, 2);
  EXPECT_EQ(d.s, (std::vector<double>{0, 0}));
  EXPECT_EQ(d.u, std::vector<Complex>(6));
  EXPECT_EQ(d.vh, (std::vector<Complex>{1, 0, 0, 1}));
}

TEST(Svd, WrongSizeIsABrokenInvariant) {
  EXPECT_THROW(svd(std::vector<Complex>(5), 2, 3), vorn::Panic);
}

// ---- the engine ----

State make_state(std::size_t n) {
  auto s = State::create(n);
  if (!s)
    throw std::runtime_error(s.error().message);
  return std::move(*s);
}

// Every amplitude of the chain, by contracting it in chain order; bit q of the index is the value
// of qubit q wherever the chain holds it.
std::vector<Complex> amplitudes(const Mps &m) {
  const std::size_t n = m.sites.size();
  // For each basis index of the qubits contracted so far, the row vector over the open bond.
  std::vector<std::pair<std::size_t, std::vector<Complex>>> partial = {{0, {1.0}}};
  for (std::size_t site = 0; site < n; ++site) {
    const auto &s = m.sites[site];
    std::vector<std::pair<std::size_t, std::vector<Complex>>> next;
    for (const auto &[index, v] : partial)
      for (std::size_t a = 0; a < 2; ++a) {
        std::vector<Complex> w(s.right);
        for (std::size_t l = 0; l < s.left; ++l)
          for (std::size_t r = 0; r < s.right; ++r)
            w[r] += v[l] * s.data[(l * 2 + a) * s.right + r];
        next.push_back({index | (a << m.qubit_at[site]), std::move(w)});
      }
    partial = std::move(next);
  }
  std::vector<Complex> out(std::size_t{1} << n);
  for (const auto &[index, v] : partial)
    out[index] = v.at(0);
  return out;
}

::testing::AssertionResult same_amplitudes(const Mps &m, const State &s, double tol) {
  const std::vector<Complex> got = amplitudes(m);
  for (std::size_t i = 0; i < got.size(); ++i) {
    const Complex want(s.re[i], s.im[i]);
    if (!(std::abs(got[i] - want) <= tol))
      return ::testing::AssertionFailure()
             << "amplitude " << i << " is " << got[i] << ", the state vector has " << want;
  }
  return ::testing::AssertionSuccess();
}

double centre_norm(const Mps &m) {
  double sum = 0;
  for (const Complex &x : m.sites[m.centre].data)
    sum += std::norm(x);
  return std::sqrt(sum);
}

// Bonds agree, the permutation is one, and the sites left of the centre are left-orthonormal and
// those right of it right-orthonormal.
::testing::AssertionResult canonical(const Mps &m) {
  const std::size_t n = m.sites.size();
  for (std::size_t q = 0; q < n; ++q)
    if (m.qubit_at.at(m.site_of.at(q)) != q)
      return ::testing::AssertionFailure() << "site_of and qubit_at disagree at qubit " << q;
  for (std::size_t i = 0; i < n; ++i) {
    const auto &s = m.sites[i];
    if (s.data.size() != s.left * 2 * s.right || (i + 1 < n && s.right != m.sites[i + 1].left) ||
        (i == 0 && s.left != 1) || (i + 1 == n && s.right != 1) || s.right > m.max_bond)
      return ::testing::AssertionFailure() << "the bonds of site " << i << " are wrong";
    if (i == m.centre)
      continue;
    // Left of the centre: the (2L) × R matrix has orthonormal columns; right of it the L × (2R)
    // matrix has orthonormal rows.
    const bool left_of = i < m.centre;
    const std::size_t dim = left_of ? s.right : s.left;
    for (std::size_t x = 0; x < dim; ++x)
      for (std::size_t y = 0; y < dim; ++y) {
        Complex dot = 0;
        if (left_of)
          for (std::size_t row = 0; row < 2 * s.left; ++row)
            dot += std::conj(s.data[row * s.right + x]) * s.data[row * s.right + y];
        else
          for (std::size_t col = 0; col < 2 * s.right; ++col)
            dot += s.data[x * 2 * s.right + col] * std::conj(s.data[y * 2 * s.right + col]);
        if (std::abs(dot - (x == y ? 1.0 : 0.0)) > 1e-10)
          return ::testing::AssertionFailure()
                 << "site " << i << " is not " << (left_of ? "left" : "right") << "-orthonormal";
      }
  }
  return ::testing::AssertionSuccess();
}

struct Step {
  Gate gate;
  std::vector<double> params;
};

Matrix2 random_unitary(std::uint64_t &rng) {
  const double a = SplitMix64::next_f64(rng) * 6.28, b = SplitMix64::next_f64(rng) * 6.28,
               c = SplitMix64::next_f64(rng) * 6.28, d = SplitMix64::next_f64(rng) * 6.28;
  const Complex phase = std::polar(1.0, a);
  const double cs = std::cos(c / 2), sn = std::sin(c / 2);
  return {phase * std::polar(cs, -(b + d) / 2), -phase * std::polar(sn, -(b - d) / 2),
          phase * std::polar(sn, (b - d) / 2), phase * std::polar(cs, (b + d) / 2)};
}

// A random circuit whose two-qubit gates join any two qubits, however far apart: controlled
// one-qubit gates of every shape (either qubit the control) and swaps.
std::vector<Step> random_steps(std::uint32_t qubits, std::size_t count, std::uint64_t seed) {
  std::uint64_t rng = seed;
  auto pick = [&](std::uint64_t n) { return SplitMix64::next_u64(rng) % n; };
  const std::vector<GateKind::Tag> kinds = {GateKind::H,  GateKind::T,  GateKind::Sx,
                                            GateKind::Y,  GateKind::Rx, GateKind::Ry,
                                            GateKind::Rz, GateKind::R1, GateKind::Unitary};
  std::vector<Step> out;
  for (std::size_t i = 0; i < count; ++i) {
    GateKind kind = kinds[pick(kinds.size())];
    if (kind.tag == GateKind::Unitary)
      kind = GateKind::unitary(random_unitary(rng));
    const std::vector<double> params = {SplitMix64::next_f64(rng) * 6 - 3};
    const auto a = static_cast<vorn::ir::QubitId>(pick(qubits));
    const auto b =
        qubits < 2 ? a : static_cast<vorn::ir::QubitId>((a + 1 + pick(qubits - 1)) % qubits);
    switch (qubits < 2 ? 0 : pick(3)) {
    case 0:
      out.push_back({gate_of(kind, {}, {a}), params});
      break;
    case 1:
      out.push_back({gate_of(kind, {a}, {b}), params});
      break;
    default:
      if (pick(2) == 0)
        out.push_back({gate_of(GateKind::Swap, {}, {a, b}), {}});
      else
        out.push_back({gate_of(GateKind::X, {b}, {a}), {}});
      break;
    }
  }
  return out;
}

template <class Engine> void run(Engine &e, const std::vector<Step> &steps) {
  for (const Step &s : steps)
    e.gate(s.gate, s.params);
}

struct Width {
  std::uint32_t qubits;
  std::size_t gates;
};
void PrintTo(const Width &w, std::ostream *os) { *os << w.qubits << " qubits"; }

class MpsAgainstStateVector : public ::testing::TestWithParam<Width> {};

// With a cap that never binds, the chain is exact: every amplitude equals the state vector's,
// nothing is discarded, and the chain stays canonical after every gate.
TEST_P(MpsAgainstStateVector, AmplitudesAgreeOnRandomLongRangeCircuits) {
  const auto [qubits, gates] = GetParam();
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    const std::vector<Step> steps = random_steps(qubits, gates, seed * 7919 + qubits);
    Mps m = Mps::create(qubits, 1024);
    State s = make_state(qubits);
    for (const Step &step : steps) {
      m.gate(step.gate, step.params);
      s.gate(step.gate, step.params);
      ASSERT_TRUE(canonical(m)) << "seed " << seed;
    }
    EXPECT_TRUE(same_amplitudes(m, s, 1e-10)) << "seed " << seed;
    EXPECT_EQ(m.discarded, 0.0);
    EXPECT_NEAR(centre_norm(m), 1.0, 1e-12);
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, MpsAgainstStateVector,
                         ::testing::Values(Width{1, 10}, Width{2, 30}, Width{3, 40}, Width{5, 80},
                                           Width{8, 120}, Width{12, 200}),
                         [](const ::testing::TestParamInfo<Width> &info) {
                           return std::to_string(info.param.qubits) + "_qubits";
                         });

Gate g(GateKind kind, std::vector<vorn::ir::QubitId> controls,
       std::vector<vorn::ir::QubitId> targets) {
  return gate_of(kind, std::move(controls), std::move(targets));
}

TEST(Mps, FreshChain) {
  Mps m = Mps::create(3, 0);
  EXPECT_EQ(m.max_bond, 1u);
  EXPECT_EQ(m.centre, 0u);
  EXPECT_EQ(m.discarded, 0.0);
  EXPECT_EQ(m.site_of, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(m.qubit_at, (std::vector<std::size_t>{0, 1, 2}));
  std::uint64_t rng = 5;
  for (std::size_t q : {2u, 0u, 1u}) {
    EXPECT_FALSE(m.measure(q, rng));
    for (const auto &s : m.sites) {
      EXPECT_EQ(s.left, 1u);
      EXPECT_EQ(s.right, 1u);
      EXPECT_EQ(s.data, (std::vector<Complex>{1.0, 0.0}));
    }
  }
}

// Bell pair: the bond between the two sites carries two values 1/√2.
TEST(Mps, BellPairHasBondTwo) {
  Mps m = Mps::create(2, 2);
  m.gate(g(GateKind::H, {}, {0}), {});
  m.gate(g(GateKind::X, {0}, {1}), {});
  ASSERT_EQ(m.centre, 1u);
  EXPECT_EQ(m.sites[0].right, 2u);
  EXPECT_EQ(m.discarded, 0.0);
  // Site 0 is left-orthonormal, so the values of the bond are those of site 1 as a 2 × 2 matrix.
  const Svd d = svd(m.sites[1].data, 2, 2);
  EXPECT_NEAR(d.s[0], 1 / std::sqrt(2.0), 1e-15);
  EXPECT_NEAR(d.s[1], 1 / std::sqrt(2.0), 1e-15);
}

// With bond 1 the pair loses half its weight and keeps |00>, rescaled to norm 1: every shot,
// measured or sampled, reads 00.
TEST(Mps, BellPairUnderBondOne) {
  Mps m = Mps::create(2, 1);
  m.gate(g(GateKind::H, {}, {0}), {});
  m.gate(g(GateKind::X, {0}, {1}), {});
  EXPECT_NEAR(m.discarded, 0.5, 1e-15);
  EXPECT_EQ(m.sites[0].right, 1u);
  EXPECT_NEAR(centre_norm(m), 1.0, 1e-15);
  const std::vector<Complex> amps = amplitudes(m);
  EXPECT_NEAR(std::abs(amps[0]), 1.0, 1e-15);
  std::uint64_t rng = 99;
  const Mps prepared = m.prepared();
  const vorn::simulator::exec::Plan plan = {{0, 0}, {1, 1}};
  for (int shot = 0; shot < 200; ++shot) {
    std::vector<bool> results(2, true);
    Mps::sample(prepared, plan, rng, results);
    EXPECT_EQ(results, (std::vector<bool>{false, false}));
    Mps copy = m;
    EXPECT_FALSE(copy.measure(0, rng));
    EXPECT_FALSE(copy.measure(1, rng));
  }
}

// cx(0, 3) brings qubit 3 to site 1 by two swaps and leaves it there; later gates find the qubits
// where they are.
TEST(Mps, LongRangeGateLeavesThePermutation) {
  Mps m = Mps::create(4, 16);
  State s = make_state(4);
  const std::vector<Step> first = {{g(GateKind::H, {}, {0}), {}}, {g(GateKind::X, {0}, {3}), {}}};
  run(m, first);
  run(s, first);
  EXPECT_EQ(m.qubit_at, (std::vector<std::size_t>{0, 3, 1, 2}));
  EXPECT_EQ(m.site_of, (std::vector<std::size_t>{0, 2, 3, 1}));
  EXPECT_TRUE(same_amplitudes(m, s, 1e-12));
  const std::vector<Step> later = {{g(GateKind::Ry, {}, {3}), {0.7}},
                                   {g(GateKind::X, {3}, {2}), {}},
                                   {g(GateKind::Rz, {1}, {0}), {1.3}},
                                   {g(GateKind::H, {}, {1}), {}}};
  run(m, later);
  run(s, later);
  EXPECT_TRUE(same_amplitudes(m, s, 1e-12));
  EXPECT_TRUE(canonical(m));
}

// A controlled gate whose control sits on the right-hand site of the pair is applied with its
// qubits exchanged in the matrix.
TEST(Mps, ControlOnTheRightHandSite) {
  for (const GateKind::Tag kind : {GateKind::X, GateKind::Ry, GateKind::H}) {
    Mps m = Mps::create(2, 4);
    State s = make_state(2);
    const std::vector<Step> steps = {{g(GateKind::Rx, {}, {1}), {1.1}},
                                     {g(GateKind::Ry, {}, {0}), {0.4}},
                                     {g(kind, {1}, {0}), {0.9}}};
    run(m, steps);
    run(s, steps);
    EXPECT_TRUE(same_amplitudes(m, s, 1e-12)) << GateKind(kind).name();
    EXPECT_EQ(m.qubit_at, (std::vector<std::size_t>{0, 1}));
  }
}

// Under a cap that binds, the norm stays 1 after every truncation, the bonds stay within the cap
// and the discarded weight grows.
TEST(Mps, TruncationKeepsTheNorm) {
  const std::vector<Step> steps = random_steps(10, 150, 424242);
  Mps m = Mps::create(10, 4);
  double before = 0;
  for (const Step &step : steps) {
    m.gate(step.gate, step.params);
    ASSERT_NEAR(centre_norm(m), 1.0, 1e-12);
    ASSERT_TRUE(canonical(m));
    ASSERT_GE(m.discarded, before);
    before = m.discarded;
  }
  EXPECT_GT(m.discarded, 0.01);
  double norm = 0;
  for (const Complex &a : amplitudes(m))
    norm += std::norm(a);
  EXPECT_NEAR(norm, 1.0, 1e-12);
}

// Measurement collapses the chain as the state vector collapses, whatever the outcome.
TEST(Mps, MeasurementCollapsesLikeTheStateVector) {
  std::uint64_t rng = 2026;
  for (std::uint64_t seed = 0; seed < 8; ++seed) {
    const std::vector<Step> steps = random_steps(6, 60, 100 + seed);
    Mps m = Mps::create(6, 64);
    State s = make_state(6);
    run(m, steps);
    run(s, steps);
    for (std::size_t q : {3u, 0u, 5u}) {
      const bool outcome = m.measure(q, rng);
      EXPECT_GT(outcome ? s.chance(q) : 1 - s.chance(q), 1e-12);
      s.collapse(q, outcome);
      EXPECT_NEAR(centre_norm(m), 1.0, 1e-12);
      ASSERT_TRUE(same_amplitudes(m, s, 1e-10)) << "seed " << seed << ", qubit " << q;
    }
    // Gates after a measurement act on the collapsed chain.
    const std::vector<Step> more = random_steps(6, 20, 900 + seed);
    run(m, more);
    run(s, more);
    EXPECT_TRUE(same_amplitudes(m, s, 1e-10)) << "seed " << seed;
  }
}

TEST(Mps, BrokenInvariantsPanic) {
  Mps m = Mps::create(3, 8);
  EXPECT_THROW(m.two(1, 1, Matrix4{}), vorn::Panic);
  EXPECT_THROW(m.gate(g(GateKind::X, {0, 1}, {2}), {}), vorn::Panic);
  EXPECT_THROW(m.gate(g(GateKind::X, {}, {0, 1}), {}), vorn::Panic);
  EXPECT_THROW(m.gate(g(GateKind::Swap, {0}, {1, 2}), {}), vorn::Panic);
  EXPECT_THROW(m.gate(g(GateKind::H, {}, {3}), {}), vorn::Panic);
  std::uint64_t rng = 0;
  EXPECT_THROW(m.measure(7, rng), vorn::Panic);
  // Nothing was changed by the refused calls.
  EXPECT_EQ(amplitudes(m)[0], Complex(1.0));
}

// ---- sampling from a prepared copy ----

using vorn::fixture::Counts;
using vorn::fixture::counts_match;
using vorn::fixture::Distribution;

// The distribution of the result keys of a plan, from the state vector's amplitudes.
Distribution planned_distribution(const State &s, const vorn::simulator::exec::Plan &plan,
                                  std::size_t num_results) {
  Distribution out;
  for (std::size_t i = 0; i < s.re.size(); ++i) {
    std::vector<bool> results(num_results);
    for (const auto &[q, r] : plan)
      if (r < num_results)
        results[r] = (i >> q) & 1;
    out[vorn::simulator::exec::format_results(results)] += s.re[i] * s.re[i] + s.im[i] * s.im[i];
  }
  return out;
}

Counts sampled_counts(const Mps &prepared, const vorn::simulator::exec::Plan &plan,
                      std::size_t num_results, std::uint64_t shots) {
  std::uint64_t rng = SplitMix64::measurement_stream(77);
  Counts counts;
  for (std::uint64_t i = 0; i < shots; ++i) {
    std::vector<bool> results(num_results);
    Mps::sample(prepared, plan, rng, results);
    ++counts[vorn::simulator::exec::format_results(results)];
  }
  return counts;
}

struct PlanCase {
  std::string name;
  std::uint32_t qubits;
  std::uint64_t seed;
  vorn::simulator::exec::Plan plan;
  std::size_t num_results;
};
void PrintTo(const PlanCase &c, std::ostream *os) { *os << c.name; }

class SampledShots : public ::testing::TestWithParam<PlanCase> {};

// Shots drawn from the prepared copy follow the state vector's distribution, in vector mode (all
// planned), in matrix mode (an unplanned site before a planned one), after swaps have put the
// chain out of qubit order, and under a cap that binds (the truncated chain's own distribution).
TEST_P(SampledShots, FollowTheStateVector) {
  const PlanCase &c = GetParam();
  const std::vector<Step> steps = random_steps(c.qubits, 12 * c.qubits, c.seed);
  Mps m = Mps::create(c.qubits, 64);
  State s = make_state(c.qubits);
  run(m, steps);
  run(s, steps);
  const Mps prepared = m.prepared();
  EXPECT_TRUE(same_amplitudes(prepared, s, 1e-10));
  EXPECT_EQ(prepared.centre, 0u);
  ASSERT_TRUE(canonical(prepared));
  EXPECT_TRUE(counts_match(sampled_counts(prepared, c.plan, c.num_results, 20000),
                           planned_distribution(s, c.plan, c.num_results)));
}

INSTANTIATE_TEST_SUITE_P(
    Plans, SampledShots,
    ::testing::Values(
        PlanCase{"all_of_three", 3, 11, {{0, 0}, {1, 1}, {2, 2}}, 3},
        PlanCase{"outer_two_of_three", 3, 12, {{0, 0}, {2, 1}}, 2},
        PlanCase{"middle_of_three", 3, 13, {{1, 0}}, 1},
        PlanCase{"permuted_six", 6, 14, {{5, 0}, {0, 1}, {3, 2}, {1, 3}}, 4},
        PlanCase{"permuted_six_all", 6, 14, {{5, 0}, {0, 1}, {3, 2}, {1, 3}, {2, 4}, {4, 5}}, 6},
        PlanCase{"every_other_of_seven", 7, 15, {{0, 0}, {2, 1}, {4, 2}, {6, 3}}, 4},
        PlanCase{"twice_named", 4, 16, {{2, 0}, {2, 2}, {1, 1}}, 3},
        PlanCase{"result_beyond", 4, 17, {{0, 0}, {3, 5}, {1, 1}}, 2}),
    [](const ::testing::TestParamInfo<PlanCase> &info) { return info.param.name; });

// The outer qubits of a three-qubit chain, with the middle one unplanned: the boundary turns
// into a matrix at site 1 and qubit 2 is drawn from its marginal given qubit 0.
TEST(MpsSample, MatrixModeOnAKnownState) {
  // (|000> + |111>)/√2 with qubit 1 rotated: qubits 0 and 2 always agree.
  Mps m = Mps::create(3, 8);
  run(m, {{g(GateKind::H, {}, {0}), {}},
          {g(GateKind::X, {0}, {1}), {}},
          {g(GateKind::X, {1}, {2}), {}},
          {g(GateKind::Ry, {}, {1}), {0.8}}});
  const Mps prepared = m.prepared();
  const Counts counts = sampled_counts(prepared, {{0, 0}, {2, 1}}, 2, 2000);
  EXPECT_TRUE(counts_match(counts, {{"00", 0.5}, {"11", 0.5}}));
}

TEST(MpsSample, DrawsOncePerPlannedSiteAndLeavesThePreparedCopy) {
  const std::vector<Step> steps = random_steps(5, 60, 31);
  Mps m = Mps::create(5, 64);
  run(m, steps);
  const Mps prepared = m.prepared();
  const auto draws = [&](const vorn::simulator::exec::Plan &plan, std::size_t num_results) {
    std::uint64_t rng = 1234, count = 0;
    std::vector<bool> results(num_results);
    Mps::sample(prepared, plan, rng, results);
    for (std::uint64_t at = 1234; at != rng && count < 10; ++count)
      SplitMix64::next_u64(at);
    return count;
  };
  // An empty plan draws nothing and writes nothing.
  std::uint64_t rng = 1234;
  std::vector<bool> results(3, true);
  Mps::sample(prepared, {}, rng, results);
  EXPECT_EQ(rng, 1234u);
  EXPECT_EQ(results, (std::vector<bool>(3, true)));
  EXPECT_EQ(draws({{0, 0}}, 1), 1u);
  EXPECT_EQ(draws({{4, 0}, {1, 1}, {1, 2}}, 3), 2u);
  EXPECT_EQ(draws({{4, 0}, {1, 1}, {2, 7}}, 3), 2u);
  for (std::size_t i = 0; i < m.sites.size(); ++i)
    EXPECT_EQ(prepared.sites[i].data, m.prepared().sites[i].data);
}

// A qubit named by two pairs is drawn once: both results always agree.
TEST(MpsSample, TwiceNamedQubitGivesOneValue) {
  Mps m = Mps::create(2, 4);
  run(m, {{g(GateKind::H, {}, {0}), {}}, {g(GateKind::X, {0}, {1}), {}}});
  const Counts counts = sampled_counts(m.prepared(), {{0, 0}, {0, 1}, {1, 2}}, 3, 1000);
  EXPECT_TRUE(counts_match(counts, {{"000", 0.5}, {"111", 0.5}}));
}

// ---- the engine fixture ----

struct MpsEngine {
  using Engine = Mps;
  static Engine make(const vorn::ir::Program &p) { return Mps::create(p.num_qubits, 64); }
  static int measure(Engine &e, vorn::ir::QubitId q, std::uint64_t &rng) {
    return e.measure(q, rng) ? 1 : 0;
  }
};

class MpsRuns : public ::testing::TestWithParam<vorn::fixture::EngineProgram> {};

TEST_P(MpsRuns, MatchTheReference) {
  EXPECT_TRUE(vorn::fixture::check_engine<MpsEngine>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Engines, MpsRuns, ::testing::ValuesIn(vorn::fixture::engine_programs()),
                         [](const ::testing::TestParamInfo<vorn::fixture::EngineProgram> &info) {
                           return info.param.name;
                         });

} // namespace
