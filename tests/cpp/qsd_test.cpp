#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "haar.hpp"
#include "opt/qsd.hpp"
#include "piece_check.hpp"
#include "unitary_check.hpp"

namespace {

using vorn::kak::Piece;
using vorn::synth::Complex;
using vorn::synth::Unitary;
namespace fixture = vorn::fixture;
namespace kak = vorn::kak;
namespace qsd = vorn::qsd;
using fixture::adjoint;
using fixture::count_cx;
using fixture::from_unitary;
using fixture::Matrix;
using fixture::rebuild;
using fixture::to_unitary;

Matrix haar(std::size_t n, fixture::Gaussian &g) {
  Matrix m(n);
  m.m = fixture::haar_unitary(n, g);
  return m;
}

// A ⊕ B: A on qubits 0 and 1 when qubit 2 is 0, B when it is 1.
Matrix direct_sum(const Matrix &a, const Matrix &b) {
  Matrix m(8);
  for (std::size_t r = 0; r < 4; ++r)
    for (std::size_t c = 0; c < 4; ++c) {
      m(r, c) = a(r, c);
      m(r + 4, c + 4) = b(r, c);
    }
  return m;
}

Matrix permutation8(std::size_t a, std::size_t b) { // exchanges basis states a and b
  Matrix m = Matrix::identity(8);
  m(a, a) = m(b, b) = 0;
  m(a, b) = m(b, a) = 1;
  return m;
}

// Whether `m` is diagonal within `tol`.
bool is_diagonal(const Matrix &m, double tol) {
  for (std::size_t i = 0; i < m.dim; ++i)
    for (std::size_t j = 0; j < m.dim; ++j)
      if (i != j && std::abs(m(i, j)) > tol)
        return false;
  return true;
}

double max_difference(const Matrix &a, const Matrix &b) {
  double worst = 0;
  for (std::size_t i = 0; i < a.m.size(); ++i)
    worst = std::max(worst, std::abs(a.m[i] - b.m[i]));
  return worst;
}

// ---- whole decompositions ----

struct Case {
  std::string name;
  std::function<Matrix(fixture::Gaussian &)> make;
  std::uint64_t seeds;
  // The CX count every result must have; 0 when only the 12..24 range is required.
  std::size_t cx;
  bool must_succeed; // false: none is allowed, a wrong list never
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class QsdCase : public ::testing::TestWithParam<Case> {};

TEST_P(QsdCase, RebuildsTheInput) {
  const Case &c = GetParam();
  for (std::uint64_t seed = 1; seed <= c.seeds; ++seed) {
    fixture::Gaussian g{seed * 104729};
    const Matrix u = c.make(g);
    const auto pieces = qsd::synthesize(to_unitary(u));
    if (c.must_succeed) {
      ASSERT_TRUE(pieces) << c.name << ", seed " << seed;
    }
    if (!pieces)
      continue;
    const std::size_t n = count_cx(*pieces);
    if (c.cx != 0) {
      EXPECT_EQ(n, c.cx) << c.name << ", seed " << seed;
    }
    EXPECT_GE(n, 12u) << c.name << ", seed " << seed;
    EXPECT_LE(n, 24u) << c.name << ", seed " << seed;
    for (const Piece &p : *pieces) {
      if (const auto *o = p.as<Piece::One>())
        EXPECT_LE(o->qubit, 2u);
      else
        EXPECT_NE(p.as<Piece::Cx>()->control, p.as<Piece::Cx>()->target);
    }
    EXPECT_TRUE(fixture::equal_up_to_phase(rebuild(*pieces, 3), u, 1e-9))
        << c.name << ", seed " << seed;
  }
}

Matrix local3(fixture::Gaussian &g) {
  const Matrix a = haar(2, g), b = haar(2, g);
  return fixture::kron(haar(2, g), fixture::kron(b, a));
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, QsdCase,
    ::testing::Values(Case{"haar_u8", [](auto &g) { return haar(8, g); }, 300, 21, true},
                      Case{"ccx", [](auto &) { return permutation8(3, 7); }, 1, 0, true},
                      Case{"ccx_in_locals",
                           [](auto &g) { return local3(g) * permutation8(3, 7) * local3(g); }, 50,
                           0, true},
                      Case{"ccz",
                           [](auto &) {
                             Matrix m = Matrix::identity(8);
                             m(7, 7) = -1;
                             return m;
                           },
                           1, 0, true},
                      // Controlled swap: control q0, swapping q1 and q2.
                      Case{"cswap", [](auto &) { return permutation8(3, 5); }, 1, 0, true},
                      Case{"local", [](auto &g) { return local3(g); }, 50, 0, true},
                      Case{"two_qubit_and_one",
                           [](auto &g) {
                             const Matrix a = haar(4, g);
                             return fixture::kron(haar(2, g), a);
                           },
                           50, 0, true},
                      Case{"one_and_two_qubit",
                           [](auto &g) {
                             const Matrix a = haar(2, g);
                             return fixture::kron(haar(4, g), a);
                           },
                           50, 0, true},
                      // Block-diagonal and nearly so: the cosine-sine angles vanish or almost.
                      Case{"block_diagonal",
                           [](auto &g) {
                             const Matrix a = haar(4, g);
                             return direct_sum(a, haar(4, g));
                           },
                           50, 0, false},
                      Case{"nearly_block_diagonal",
                           [](auto &g) {
                             const Matrix a = haar(4, g), b = haar(4, g);
                             const double t = 1e-8 * g.uniform();
                             Matrix ry(8);
                             for (std::size_t j = 0; j < 4; ++j) {
                               ry(j, j) = ry(j + 4, j + 4) = std::cos(t);
                               ry(j, j + 4) = -std::sin(t);
                               ry(j + 4, j) = std::sin(t);
                             }
                             return haar(8, g) * direct_sum(a, b) * ry * direct_sum(b, a);
                           },
                           50, 0, false}),
    [](const auto &info) { return info.param.name; });

TEST(QsdSynthesize, IdentityGivesThreeEmptyMultiplexedRotations) {
  const auto pieces = qsd::synthesize(Unitary::identity(3));
  ASSERT_TRUE(pieces);
  ASSERT_EQ(pieces->size(), 24u);
  EXPECT_EQ(count_cx(*pieces), 12u);
  for (std::size_t i = 0; i < 24; ++i) {
    // One{2, identity}, then Cx{0, 2}, One, Cx{1, 2}, ...; the pattern repeats three times.
    if (i % 2 == 0) {
      const auto *o = (*pieces)[i].as<Piece::One>();
      ASSERT_TRUE(o) << i;
      EXPECT_EQ(o->qubit, 2u);
      EXPECT_LT(max_difference(fixture::from2(o->matrix), Matrix::identity(2)), 1e-12) << i;
    } else {
      EXPECT_EQ((*pieces)[i], (Piece{Piece::Cx{i % 4 == 1 ? 0u : 1u, 2}})) << i;
    }
  }
}

// A generic unitary: the two-qubit parts take 2, 2, 2 and 3 CX on qubits 0 and 1, and the
// multiplexed rotations 12 CX onto qubit 2.
TEST(QsdSynthesize, GenericUnitarySplitsItsCxAsExpected) {
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    fixture::Gaussian g{seed};
    const auto pieces = qsd::synthesize(to_unitary(haar(8, g)));
    ASSERT_TRUE(pieces);
    std::vector<std::size_t> runs; // CX on qubits 0 and 1 between multiplexed rotations
    std::size_t mux = 0, run = 0;
    for (const Piece &p : *pieces) {
      const auto *x = p.as<Piece::Cx>();
      if (!x)
        continue;
      if (x->target == 2) {
        ++mux;
        if (mux % 4 == 1) {
          runs.push_back(run);
          run = 0;
        }
      } else {
        ++run;
      }
    }
    runs.push_back(run);
    EXPECT_EQ(mux, 12u);
    EXPECT_EQ(runs, (std::vector<std::size_t>{2, 2, 2, 3})) << "seed " << seed;
  }
}

// ---- the steps ----

TEST(QsdHermitian, ColumnsAreOrthonormalEigenvectors) {
  for (std::uint64_t seed = 1; seed <= 50; ++seed) {
    fixture::Gaussian g{seed};
    Matrix a(4);
    for (auto &z : a.m)
      z = g.complex();
    Matrix h = adjoint(a);
    for (std::size_t i = 0; i < 16; ++i)
      h.m[i] += a.m[i];
    if (seed == 1) { // eigenvalues 1, 1, 2, 2
      const Matrix q = haar(4, g);
      h = adjoint(q) * fixture::kron(Matrix(2, {1, 0, 0, 2}), Matrix::identity(2)) * q;
    }
    std::array<Complex, 16> entries;
    std::copy(h.m.begin(), h.m.end(), entries.begin());
    const Matrix v = from_unitary(qsd::hermitian(entries));
    EXPECT_LT(max_difference(adjoint(v) * v, Matrix::identity(4)), 1e-12) << "seed " << seed;
    EXPECT_TRUE(is_diagonal(adjoint(v) * h * v, 1e-12)) << "seed " << seed;
  }
}

TEST(QsdComplete, FillsMissingColumnsOrthonormally) {
  // Nothing present: the unit vectors in order, the first of equal norms winning.
  qsd::Columns none;
  qsd::complete(none);
  for (std::size_t j = 0; j < 4; ++j)
    for (std::size_t r = 0; r < 4; ++r)
      EXPECT_EQ((*none[j])[r], Complex(r == j ? 1.0 : 0.0));

  fixture::Gaussian g{12};
  const Matrix q = haar(4, g);
  qsd::Columns some;
  for (std::size_t j : {1u, 3u})
    some[j] = qsd::Column{q(0, j), q(1, j), q(2, j), q(3, j)};
  const qsd::Columns before = some;
  qsd::complete(some);
  Matrix m(4);
  for (std::size_t j = 0; j < 4; ++j) {
    ASSERT_TRUE(some[j]);
    for (std::size_t r = 0; r < 4; ++r)
      m(r, j) = (*some[j])[r];
  }
  EXPECT_EQ(some[1], before[1]);
  EXPECT_EQ(some[3], before[3]);
  EXPECT_LT(max_difference(adjoint(m) * m, Matrix::identity(4)), 1e-12);
}

TEST(QsdDemultiplex, RebuildsTheBlockDiagonalExactly) {
  for (std::uint64_t seed = 1; seed <= 50; ++seed) {
    fixture::Gaussian g{seed};
    const Matrix a = haar(4, g), b = haar(4, g);
    const auto d = qsd::demultiplex(to_unitary(a), to_unitary(b));
    ASSERT_TRUE(d) << "seed " << seed;
    Matrix rz(8); // angle j on qubit 2 for control value j
    for (std::size_t j = 0; j < 4; ++j) {
      rz(j, j) = std::polar(1.0, -d->angles[j] / 2);
      rz(j + 4, j + 4) = std::polar(1.0, d->angles[j] / 2);
    }
    const Matrix v = from_unitary(d->v), w = from_unitary(d->w);
    EXPECT_LT(max_difference(direct_sum(v, v) * rz * direct_sum(w, w), direct_sum(a, b)), 1e-12)
        << "seed " << seed;
  }
}

TEST(QsdUpToDiagonal, LeavesADiagonalAndAtMostTwoCx) {
  for (std::uint64_t seed = 1; seed <= 100; ++seed) {
    fixture::Gaussian g{seed};
    const Matrix u = haar(4, g);
    const auto [reduced, diag] = qsd::up_to_diagonal(to_unitary(u));
    const Matrix d = from_unitary(diag);
    EXPECT_TRUE(is_diagonal(d, 0.0));
    EXPECT_LT(max_difference(d * from_unitary(reduced), u), 1e-12);
    EXPECT_LT(max_difference(adjoint(d) * d, Matrix::identity(4)), 1e-12);
    const auto pieces = kak::synthesize(reduced);
    ASSERT_TRUE(pieces) << "seed " << seed;
    EXPECT_LE(count_cx(*pieces), 2u) << "seed " << seed;
  }
}

// ---- inputs that give none ----

struct BadCase {
  std::string name;
  std::function<Unitary()> make;
};

void PrintTo(const BadCase &c, std::ostream *os) { *os << c.name; }

class QsdRefuses : public ::testing::TestWithParam<BadCase> {};

TEST_P(QsdRefuses, GivesNone) { EXPECT_FALSE(qsd::synthesize(GetParam().make())); }

Unitary haar8_with(std::uint64_t seed, std::size_t entry, Complex value) {
  fixture::Gaussian g{seed};
  Unitary u = to_unitary(haar(8, g));
  u.data[entry] = value;
  return u;
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, QsdRefuses,
    ::testing::Values(
        BadCase{"two_qubits", [] { return Unitary::identity(2); }},
        BadCase{"one_qubit", [] { return Unitary::identity(1); }},
        BadCase{"empty", [] { return Unitary{}; }},
        BadCase{"short_data",
                [] {
                  Unitary u = Unitary::identity(3);
                  u.data.resize(60);
                  return u;
                }},
        BadCase{"twice_identity", [] { return to_unitary(2.0 * Matrix::identity(8)); }},
        BadCase{"local_not_unitary",
                [] {
                  return to_unitary(fixture::kron(Matrix::identity(4), Matrix(2, {2, 0, 0, 0.5})));
                }},
        BadCase{"nearly_unitary",
                [] {
                  fixture::Gaussian g{6};
                  Unitary u = to_unitary(haar(8, g));
                  u.data[9] += 1e-6;
                  return u;
                }},
        BadCase{"nan", [] { return haar8_with(7, 20, Complex(0, std::nan(""))); }},
        BadCase{
            "infinite",
            [] { return haar8_with(8, 63, Complex(std::numeric_limits<double>::infinity())); }}),
    [](const auto &info) { return info.param.name; });

} // namespace
