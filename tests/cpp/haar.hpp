// Seeded Haar-random unitaries for the synthesis tests and benchmarks: the Q of the QR
// factorisation of a matrix of independent complex Gaussian entries, with R's diagonal made
// positive, is distributed by the Haar measure. Only the standard library, so the benchmarks
// can use it too.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

namespace vorn::fixture {

// SplitMix64 with Box-Muller: the same numbers on every platform and standard library.
struct Gaussian {
  std::uint64_t state;

  double uniform() {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * 0x1.0p-53;
  }
  double next() {
    const double u1 = 1.0 - uniform(); // in (0, 1]
    const double u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
  }
  std::complex<double> complex() {
    const double re = next();
    return {re, next()};
  }
};

// A Haar-random n x n unitary, row-major. Modified Gram-Schmidt on the columns makes R's
// diagonal the columns' norms, real and positive: the phase fix that the Haar measure needs.
inline std::vector<std::complex<double>> haar_unitary(std::size_t n, Gaussian &g) {
  std::vector<std::complex<double>> a(n * n);
  for (auto &z : a)
    z = g.complex();
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t k = 0; k < j; ++k) {
      std::complex<double> dot = 0;
      for (std::size_t r = 0; r < n; ++r)
        dot += std::conj(a[r * n + k]) * a[r * n + j];
      for (std::size_t r = 0; r < n; ++r)
        a[r * n + j] -= dot * a[r * n + k];
    }
    double norm = 0;
    for (std::size_t r = 0; r < n; ++r)
      norm += std::norm(a[r * n + j]);
    norm = std::sqrt(norm);
    for (std::size_t r = 0; r < n; ++r)
      a[r * n + j] /= norm;
  }
  return a;
}

// The determinant by the Leibniz formula: a sum over every permutation, slow but free of any
// pivoting that could share a fault with the code under test.
inline std::complex<double> leibniz_det(const std::vector<std::complex<double>> &a, std::size_t n) {
  std::vector<std::size_t> perm(n);
  for (std::size_t i = 0; i < n; ++i)
    perm[i] = i;
  std::complex<double> sum = 0;
  do {
    std::size_t inversions = 0;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i + 1; j < n; ++j)
        inversions += perm[i] > perm[j] ? 1 : 0;
    std::complex<double> term = inversions % 2 == 0 ? 1.0 : -1.0;
    for (std::size_t i = 0; i < n; ++i)
      term *= a[i * n + perm[i]];
    sum += term;
  } while (std::next_permutation(perm.begin(), perm.end()));
  return sum;
}

// A Haar-random unitary scaled to determinant 1.
inline std::vector<std::complex<double>> haar_special_unitary(std::size_t n, Gaussian &g) {
  auto u = haar_unitary(n, g);
  const std::complex<double> root =
      std::polar(1.0, -std::arg(leibniz_det(u, n)) / static_cast<double>(n));
  for (auto &z : u)
    z *= root;
  return u;
}

} // namespace vorn::fixture
