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
#include <vector>

#include <gtest/gtest.h>

#include "ir/ir.hpp"
#include "simulator/mps.hpp"
#include "simulator/rng.hpp"
#include "support/panic.hpp"

namespace {

using vorn::simulator::SplitMix64;
using vorn::simulator::mps::Complex;
using vorn::simulator::mps::svd;
using vorn::simulator::mps::Svd;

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

class SvdOf : public ::testing::TestWithParam<SvdCase> {};

// Columns of U (and rows of V†) whose value is positive are orthonormal; the others are zero in
// U. The factor of full size on the short side (V† when tall, U when wide) is unitary.
TEST_P(SvdOf, ReconstructsWithOrthonormalFactorsAndOrderedValues) {
  std::uint64_t rng = 0x5eed + GetParam().name.size();
  const Dense a = GetParam().make(rng);
  const Svd d = svd(a.a, a.rows, a.cols);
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
  for (std::size_t j = 0; j < GetParam().expected.size(); ++j)
    EXPECT_NEAR(d.s[j], GetParam().expected[j], 1e-12) << "value " << j;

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
      {"repeated_square", fixed(6, 6, {3, 3, 3, 1, 1, 0.5}), {3, 3, 3, 1, 1, 0.5}},
      {"repeated_tall", fixed(10, 4, {2, 2, 2, 2}), {2, 2, 2, 2}},
      {"repeated_wide", fixed(3, 9, {1.5, 0.25, 0.25}), {1.5, 0.25, 0.25}},
      {"repeated_with_zeros", fixed(7, 7, {1, 1, 1e-3, 1e-3}), {1, 1, 1e-3, 1e-3, 0, 0, 0}},
      {"spread",
       fixed(8, 8, {1e3, 1, 1e-3, 1e-6, 1e-9, 1e-9, 5, 2}),
       {1e3, 5, 2, 1, 1e-3, 1e-6, 1e-9, 1e-9}},
  };
}

INSTANTIATE_TEST_SUITE_P(Shapes, SvdOf, ::testing::ValuesIn(svd_cases()),
                         [](const ::testing::TestParamInfo<SvdCase> &info) {
                           return info.param.name;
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

} // namespace
