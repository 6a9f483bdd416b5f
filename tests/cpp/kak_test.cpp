#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <numbers>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "haar.hpp"
#include "opt/kak.hpp"
#include "piece_check.hpp"
#include "unitary_check.hpp"

namespace {

using vorn::kak::Piece;
using vorn::synth::Complex;
using vorn::synth::Matrix2;
using vorn::synth::Unitary;
namespace fixture = vorn::fixture;
namespace kak = vorn::kak;
using fixture::adjoint;
using fixture::count_cx;
using fixture::from2;
using fixture::from_unitary;
using fixture::Matrix;
using fixture::rebuild;
using fixture::to2;
using fixture::to_unitary;
using fixture::two;

constexpr double kPi = std::numbers::pi;
const Complex kI(0, 1);

// ---- the fixed matrices ----

// `low` on qubit 0, `high` on qubit 1.
Matrix local(const Matrix &low, const Matrix &high) { return fixture::kron(high, low); }

const Matrix kX2 = two(0, 1, 1, 0);
const Matrix kY2 = two(0, -kI, kI, 0);
const Matrix kZ2 = two(1, 0, 0, -1);
const Matrix kId2 = Matrix::identity(2);
const Matrix kId4 = Matrix::identity(4);

// exp(i·(c0·XX + c1·YY + c2·ZZ)) as the product of the three commuting factors
// cos(ck)·I + i·sin(ck)·Pk⊗Pk.
Matrix canonical_gate(double c0, double c1, double c2) {
  Matrix acc = kId4;
  const Matrix *paulis[3] = {&kX2, &kY2, &kZ2};
  const double c[3] = {c0, c1, c2};
  for (std::size_t k = 0; k < 3; ++k) {
    Matrix f = std::cos(c[k]) * kId4;
    const Matrix pp = fixture::kron(*paulis[k], *paulis[k]);
    for (std::size_t i = 0; i < 16; ++i)
      f.m[i] += kI * std::sin(c[k]) * pp.m[i];
    acc = acc * f;
  }
  return acc;
}

Matrix perm4(std::size_t a, std::size_t b) { // exchanges basis states a and b
  Matrix m = kId4;
  m(a, a) = m(b, b) = 0;
  m(a, b) = m(b, a) = 1;
  return m;
}

Matrix diag4(Complex a, Complex b, Complex c, Complex d) {
  Matrix m(4);
  m(0, 0) = a;
  m(1, 1) = b;
  m(2, 2) = c;
  m(3, 3) = d;
  return m;
}

Matrix haar(std::size_t n, fixture::Gaussian &g) {
  Matrix m(n);
  m.m = fixture::haar_unitary(n, g);
  return m;
}

Matrix random_local(fixture::Gaussian &g) {
  const Matrix a = haar(2, g);
  return local(a, haar(2, g));
}

// Whether a 4x4 matrix is a tensor product: rearranged with the first qubit's (row, column) as
// the row index and the second qubit's as the column, it must have rank 1.
bool is_local(const Matrix &m, double tol) {
  auto at = [&](std::size_t i, std::size_t j) { // i = 2·r0 + c0, j = 2·r1 + c1
    return m(2 * (j / 2) + i / 2, 2 * (j % 2) + i % 2);
  };
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t k = 0; k < 4; ++k)
      for (std::size_t j = 0; j < 4; ++j)
        for (std::size_t l = 0; l < 4; ++l)
          if (std::abs(at(i, j) * at(k, l) - at(i, l) * at(k, j)) > tol)
            return false;
  return true;
}

// Whether two one-qubit pieces on one qubit stand with no CX between them, or a one-qubit
// piece is a multiple of the identity.
::testing::AssertionResult merged(const std::vector<Piece> &pieces) {
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto *o = pieces[i].as<Piece::One>();
    if (!o)
      continue;
    const Matrix2 &m = o->matrix;
    if (std::abs(m.b) <= 1e-9 && std::abs(m.c) <= 1e-9 && std::abs(m.a - m.d) <= 1e-9)
      return ::testing::AssertionFailure() << "piece " << i << " is a multiple of the identity";
    for (std::size_t j = i + 1; j < pieces.size() && !pieces[j].as<Piece::Cx>(); ++j)
      if (pieces[j].as<Piece::One>()->qubit == o->qubit)
        return ::testing::AssertionFailure()
               << "pieces " << i << " and " << j << " on qubit " << o->qubit << " not merged";
  }
  return ::testing::AssertionSuccess();
}

// ---- the CX count of each kind of two-qubit unitary ----

struct CountCase {
  std::string name;
  std::function<Matrix(fixture::Gaussian &)> make;
  bool wrap;            // surround with random local unitaries on both sides
  std::size_t cx;       // the number of CX expected
  std::size_t max_ones; // the most one-qubit pieces expected
  std::uint64_t seeds;  // how many random draws
};

void PrintTo(const CountCase &c, std::ostream *os) { *os << c.name; }

class KakCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(KakCount, CxCountAndRebuild) {
  const CountCase &c = GetParam();
  for (std::uint64_t seed = 1; seed <= c.seeds; ++seed) {
    fixture::Gaussian g{seed * 7919};
    Matrix u = c.make(g);
    if (c.wrap)
      u = random_local(g) * u * random_local(g);
    const auto pieces = kak::synthesize(to_unitary(u));
    ASSERT_TRUE(pieces) << c.name << ", seed " << seed;
    EXPECT_EQ(count_cx(*pieces), c.cx) << c.name << ", seed " << seed;
    EXPECT_LE(pieces->size() - count_cx(*pieces), c.max_ones) << c.name << ", seed " << seed;
    EXPECT_TRUE(fixture::equal_up_to_phase(rebuild(*pieces, 2), u, 1e-9))
        << c.name << ", seed " << seed;
    EXPECT_TRUE(merged(*pieces)) << c.name << ", seed " << seed;
  }
}

// After merging, n CX leave at most 2·(n + 1) one-qubit pieces.
INSTANTIATE_TEST_SUITE_P(
    Forms, KakCount,
    ::testing::Values(
        CountCase{"identity", [](auto &) { return kId4; }, false, 0, 0, 1},
        CountCase{"product", [](auto &g) { return random_local(g); }, false, 0, 2, 200},
        CountCase{"one factor", [](auto &g) { return local(haar(2, g), kId2); }, false, 0, 1, 50},
        CountCase{"phase times identity", [](auto &) { return Complex(0.6, 0.8) * kId4; }, false, 0,
                  0, 1},
        CountCase{"cx 0->1", [](auto &) { return perm4(1, 3); }, false, 1, 4, 1},
        CountCase{"cx 1->0", [](auto &) { return perm4(2, 3); }, false, 1, 4, 1},
        CountCase{"cz", [](auto &) { return diag4(1, 1, 1, -1); }, false, 1, 4, 1},
        CountCase{"cx 0->1 in locals", [](auto &) { return perm4(1, 3); }, true, 1, 4, 100},
        CountCase{"cx 1->0 in locals", [](auto &) { return perm4(2, 3); }, true, 1, 4, 100},
        CountCase{"cz in locals", [](auto &) { return diag4(1, 1, 1, -1); }, true, 1, 4, 100},
        CountCase{"iswap",
                  [](auto &) {
                    Matrix m = diag4(1, 0, 0, 1);
                    m(1, 2) = m(2, 1) = kI;
                    return m;
                  },
                  true, 2, 6, 50},
        CountCase{"exp(0.3i XX)", [](auto &) { return canonical_gate(0.3, 0, 0); }, true, 2, 6, 50},
        CountCase{"crz(0.6)",
                  [](auto &) { return diag4(1, std::polar(1.0, -0.3), 1, std::polar(1.0, 0.3)); },
                  true, 2, 6, 50},
        CountCase{"canonical(a, b, 0)",
                  [](auto &g) {
                    // a and b in (0, π/4], both signs.
                    const double a = (kPi / 4) * (1.0 - g.uniform());
                    const double b = (kPi / 4) * (1.0 - g.uniform());
                    return canonical_gate(g.uniform() < 0.5 ? a : -a, b, 0);
                  },
                  true, 2, 6, 200},
        CountCase{"swap", [](auto &) { return perm4(1, 2); }, false, 3, 8, 1},
        CountCase{"sqrt swap",
                  [](auto &) {
                    Matrix m = diag4(1, Complex(0.5, 0.5), Complex(0.5, 0.5), 1);
                    m(1, 2) = m(2, 1) = Complex(0.5, -0.5);
                    return m;
                  },
                  true, 3, 8, 20},
        CountCase{"haar su(4)",
                  [](auto &g) {
                    Matrix m(4);
                    m.m = fixture::haar_special_unitary(4, g);
                    return m;
                  },
                  false, 3, 8, 2000},
        CountCase{"haar u(4)", [](auto &g) { return haar(4, g); }, false, 3, 8, 2000}),
    [](const auto &info) {
      std::string s = info.param.name;
      for (char &ch : s)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
          ch = '_';
      return s;
    });

TEST(KakSynthesize, IdentityIsEmpty) {
  const auto pieces = kak::synthesize(Unitary::identity(2));
  ASSERT_TRUE(pieces);
  EXPECT_TRUE(pieces->empty());
}

// ---- the decomposition step ----

TEST(KakDecompose, LocalFactorsAndCanonicalGateRebuildTheInput) {
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    fixture::Gaussian g{seed};
    const Matrix u = seed == 1 ? perm4(1, 2) : haar(4, g);
    const auto k = kak::decompose(to_unitary(u));
    ASSERT_TRUE(k) << "seed " << seed;
    const Matrix left = from_unitary(k->left), right = from_unitary(k->right);
    EXPECT_TRUE(is_local(left, 1e-9)) << "seed " << seed;
    EXPECT_TRUE(is_local(right, 1e-9)) << "seed " << seed;
    EXPECT_TRUE(fixture::equal_up_to_phase(adjoint(left) * left, kId4, 1e-9));
    EXPECT_TRUE(fixture::equal_up_to_phase(adjoint(right) * right, kId4, 1e-9));
    const auto &c = k->coefficients;
    EXPECT_TRUE(
        fixture::equal_up_to_phase(left * canonical_gate(c[0], c[1], c[2]) * right, u, 1e-9))
        << "seed " << seed;
  }
}

TEST(KakCanonical, IsTheExponentialOfThePauliProducts) {
  fixture::Gaussian g{5};
  for (int i = 0; i < 20; ++i) {
    const std::array<double, 3> c = {4 * g.next(), 4 * g.next(), 4 * g.next()};
    const Matrix got = from_unitary(kak::canonical(c));
    const Matrix want = canonical_gate(c[0], c[1], c[2]);
    for (std::size_t j = 0; j < 16; ++j) // equal outright: the phase is part of the definition
      EXPECT_LT(std::abs(got.m[j] - want.m[j]), 1e-12) << "entry " << j;
  }
}

TEST(KakCanonical, MagicBasisGivesTheWeights) {
  const Matrix m = from_unitary(kak::magic());
  EXPECT_TRUE(fixture::equal_up_to_phase(adjoint(m) * m, kId4, 1e-15));
  const Matrix *paulis[3] = {&kX2, &kY2, &kZ2};
  for (std::size_t k = 0; k < 3; ++k) {
    const Matrix d = adjoint(m) * fixture::kron(*paulis[k], *paulis[k]) * m;
    for (std::size_t i = 0; i < 4; ++i)
      for (std::size_t j = 0; j < 4; ++j)
        EXPECT_NEAR(std::abs(d(i, j) - (i == j ? kak::weights[k][j] : 0.0)), 0.0, 1e-15)
            << "P" << k << " at " << i << "," << j;
  }
}

TEST(KakDet, MatchesTheLeibnizFormula) {
  fixture::Gaussian g{11};
  for (int i = 0; i < 50; ++i) {
    Matrix a(4);
    for (auto &z : a.m)
      z = g.complex();
    const Complex want = fixture::leibniz_det(a.m, 4);
    EXPECT_LT(std::abs(kak::det(to_unitary(a)) - want), 1e-12 * (1 + std::abs(want)));
  }
  // Rank 3: a pivot vanishes and the determinant is exactly 0.
  Matrix singular(4);
  for (auto &z : singular.m)
    z = g.complex();
  for (std::size_t c = 0; c < 4; ++c)
    singular(3, c) = singular(1, c);
  EXPECT_EQ(kak::det(to_unitary(singular)), Complex(0));
  EXPECT_EQ(kak::det(to_unitary(diag4(1, 1, 0, 1))), Complex(0));
}

// ---- the pieces ----

TEST(KakProduct, MatchesTheIndependentProduct) {
  fixture::Gaussian g{3};
  std::vector<Piece> pieces;
  for (int i = 0; i < 12; ++i) {
    switch (i % 4) {
    case 0:
      pieces.push_back(Piece{Piece::Cx{0, 1}});
      break;
    case 2:
      pieces.push_back(Piece{Piece::Cx{1, 0}});
      break;
    default:
      pieces.push_back(Piece{Piece::One{static_cast<std::uint64_t>(i % 3 == 0), to2(haar(2, g))}});
    }
  }
  const Matrix got = from_unitary(kak::product(pieces));
  const Matrix want = rebuild(pieces, 2);
  for (std::size_t j = 0; j < 16; ++j)
    EXPECT_LT(std::abs(got.m[j] - want.m[j]), 1e-14) << "entry " << j;
}

TEST(KakMerge, FoldsIntoThePreviousPieceOnTheQubitAndDropsIdentities) {
  fixture::Gaussian g{9};
  const Matrix2 a = to2(haar(2, g)), b = to2(haar(2, g)), c = to2(haar(2, g)), d = to2(haar(2, g));
  const Matrix2 phase{Complex(0, 1), 0, 0, Complex(0, 1)};
  const std::vector<Piece> raw = {
      Piece{Piece::One{0, a}},
      Piece{Piece::One{1, b}},
      Piece{Piece::One{0, c}},
      Piece{Piece::Cx{1, 0}},
      Piece{Piece::One{0, phase}},
      Piece{Piece::One{1, d}},
      Piece{Piece::Cx{0, 1}},
      Piece{Piece::One{1, c}},
      Piece{Piece::One{1, to2(adjoint(from2(c)))}},
  };
  const auto out = kak::merge(raw);
  // c·a on qubit 0, b on qubit 1; the phase alone after the first CX, and c·c† after the
  // second, are multiples of the identity.
  ASSERT_EQ(out.size(), 5u);
  const auto *first = out[0].as<Piece::One>();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->qubit, 0u);
  EXPECT_TRUE(fixture::equal_up_to_phase(from2(first->matrix), from2(c) * from2(a), 1e-15));
  EXPECT_EQ(out[1], raw[1]);
  EXPECT_EQ(out[2], raw[3]);
  EXPECT_EQ(out[3], raw[5]);
  EXPECT_EQ(out[4], raw[6]);
  EXPECT_TRUE(fixture::equal_up_to_phase(rebuild(out, 2), rebuild(raw, 2), 1e-12));
}

TEST(KakLocals, SplitsATensorProductOrAppendsNothing) {
  fixture::Gaussian g{4};
  const Matrix a = haar(2, g), b = haar(2, g);
  std::vector<Piece> pieces = {Piece{Piece::Cx{0, 1}}};
  ASSERT_TRUE(kak::locals(to_unitary(local(a, b)), pieces));
  ASSERT_EQ(pieces.size(), 3u);
  ASSERT_TRUE(pieces[1].as<Piece::One>());
  ASSERT_TRUE(pieces[2].as<Piece::One>());
  EXPECT_EQ(pieces[1].as<Piece::One>()->qubit, 0u);
  EXPECT_EQ(pieces[2].as<Piece::One>()->qubit, 1u);
  EXPECT_TRUE(fixture::equal_up_to_phase(from2(pieces[1].as<Piece::One>()->matrix), a, 1e-12));
  EXPECT_TRUE(fixture::equal_up_to_phase(from2(pieces[2].as<Piece::One>()->matrix), b, 1e-12));
  EXPECT_FALSE(kak::locals(to_unitary(perm4(1, 3)), pieces));
  EXPECT_EQ(pieces.size(), 3u);
}

// ---- inputs that give none ----

struct BadCase {
  std::string name;
  std::function<Unitary()> make;
};

void PrintTo(const BadCase &c, std::ostream *os) { *os << c.name; }

class KakRefuses : public ::testing::TestWithParam<BadCase> {};

TEST_P(KakRefuses, SynthesizeAndDecomposeGiveNone) {
  const Unitary u = GetParam().make();
  EXPECT_FALSE(kak::synthesize(u)) << "synthesize";
  EXPECT_FALSE(kak::decompose(u)) << "decompose";
}

Unitary haar_with(std::uint64_t seed, std::size_t entry, Complex value) {
  fixture::Gaussian g{seed};
  Unitary u = to_unitary(haar(4, g));
  u.data[entry] = value;
  return u;
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, KakRefuses,
    ::testing::Values(
        BadCase{"one_qubit", [] { return Unitary::identity(1); }},
        BadCase{"three_qubits", [] { return Unitary::identity(3); }},
        BadCase{"empty", [] { return Unitary{}; }},
        BadCase{"short_data",
                [] {
                  Unitary u = Unitary::identity(2);
                  u.data.pop_back();
                  return u;
                }},
        BadCase{"twice_identity", [] { return to_unitary(2.0 * kId4); }},
        BadCase{"gaussian",
                [] {
                  fixture::Gaussian g{2};
                  Matrix m(4);
                  for (auto &z : m.m)
                    z = g.complex();
                  return to_unitary(m);
                }},
        // Determinant 1 and a tensor product: the decomposition alone reproduces it exactly.
        BadCase{"local_not_unitary", [] { return to_unitary(local(two(2, 0, 0, 0.5), kId2)); }},
        BadCase{"nearly_unitary",
                [] {
                  fixture::Gaussian g{6};
                  Unitary u = to_unitary(haar(4, g));
                  u.data[5] += 1e-6;
                  return u;
                }},
        BadCase{"nan", [] { return haar_with(7, 6, Complex(std::nan(""), 0)); }},
        BadCase{
            "infinite",
            [] { return haar_with(8, 0, Complex(0, std::numeric_limits<double>::infinity())); }}),
    [](const auto &info) { return info.param.name; });

} // namespace
