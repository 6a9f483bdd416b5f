#include "simulator/mps.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "simulator/rng.hpp"
#include "support/panic.hpp"

namespace vorn::simulator::mps {

static_assert(exec::Backend<Mps>, "matrix product states drive the interpreter");
static_assert(exec::Sample<Mps, Mps>, "matrix product states sample from a prepared copy");

namespace {

// Singular values at most this fraction of the largest (or of 1e-14 itself, for a state that
// has almost vanished) are dropped by every split, capped or not.
constexpr double kNegligible = 1e-14;
// What a vanishing probability is raised to before it divides.
constexpr double kSmallestNormal = std::numeric_limits<double>::min();

// The product without the checks for infinities that std::complex adds: the hot loops below
// multiply finite numbers, and the plain formula keeps them fast.
inline Complex mul(Complex a, Complex b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

const Matrix4 kSwap = {1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1};

// The controlled form of a one-qubit matrix: identity while the control (the first qubit) is 0.
Matrix4 controlled(const matrix::Matrix2 &u) {
  return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, u.a, u.b, 0, 0, u.c, u.d};
}

// S · m · S with S the swap: the same gate with its two qubits exchanged.
Matrix4 exchanged(const Matrix4 &m) {
  constexpr std::size_t perm[4] = {0, 2, 1, 3};
  Matrix4 out;
  for (std::size_t r = 0; r < 4; ++r)
    for (std::size_t c = 0; c < 4; ++c)
      out[r * 4 + c] = m[perm[r] * 4 + perm[c]];
  return out;
}

// The number of leading singular values that are not negligible, at least 1.
std::size_t significant(const std::vector<double> &s) {
  if (s.empty())
    return 1;
  const double cut = std::max(s[0], kNegligible) * kNegligible;
  std::size_t g = 0;
  while (g < s.size() && s[g] > cut)
    ++g;
  return std::max<std::size_t>(g, 1);
}

// out[j] += x · row[j] for j < n, on complex numbers as pairs of doubles: two numbers per step of
// four lanes, each product formed as mul forms it (xr·rr − xi·ri, xr·ri + xi·rr), so the result
// is the same to the bit as the plain loop.
using Pairs = double __attribute__((vector_size(4 * sizeof(double))));

[[gnu::target_clones("avx2", "default")]] void axpy(Complex x, const Complex *row, Complex *out,
                                                    std::size_t n) {
  const Pairs re = {x.real(), x.real(), x.real(), x.real()};
  const Pairs im = {-x.imag(), x.imag(), -x.imag(), x.imag()};
  const double *in = reinterpret_cast<const double *>(row);
  double *acc = reinterpret_cast<double *>(out);
  std::size_t j = 0;
  for (; j + 2 <= n; j += 2) {
    Pairs r, o;
    std::memcpy(&r, in + 2 * j, sizeof r);
    std::memcpy(&o, acc + 2 * j, sizeof o);
    const Pairs swapped = __builtin_shufflevector(r, r, 1, 0, 3, 2);
    o += r * re + swapped * im;
    std::memcpy(acc + 2 * j, &o, sizeof o);
  }
  for (; j < n; ++j)
    out[j] += mul(x, row[j]);
}

// (rows × inner) · (inner × cols), row-major; exactly zero entries of the left factor are
// skipped, which keeps product-state stretches of the chain cheap.
std::vector<Complex> product(const Complex *a, const Complex *b, std::size_t rows,
                             std::size_t inner, std::size_t cols) {
  std::vector<Complex> c(rows * cols);
  for (std::size_t i = 0; i < rows; ++i) {
    Complex *out = c.data() + i * cols;
    for (std::size_t k = 0; k < inner; ++k) {
      const Complex x = a[i * inner + k];
      if (x == Complex(0.0, 0.0))
        continue;
      axpy(x, b + k * cols, out, cols);
    }
  }
  return c;
}

void check_qubit(std::size_t qubit, std::size_t n) {
  if (qubit >= n)
    exec::detail::beyond("matrix product state", qubit, n);
}

} // namespace

Mps Mps::create(std::size_t num_qubits, std::size_t bond) {
  Mps m;
  m.sites.assign(num_qubits, Site{{1.0, 0.0}, 1, 1});
  m.site_of.resize(num_qubits);
  m.qubit_at.resize(num_qubits);
  for (std::size_t q = 0; q < num_qubits; ++q)
    m.site_of[q] = m.qubit_at[q] = q;
  m.max_bond = std::max<std::size_t>(bond, 1);
  return m;
}

void Mps::gate(const ir::Gate &gate, std::span<const double> params) {
  const auto unsupported = [&] {
    panic("matrix product state: a " + std::string(gate.kind.name()) + " gate with " +
          std::to_string(gate.controls.size()) + " controls and " +
          std::to_string(gate.targets.size()) +
          " targets; only one- and two-qubit gates reach this engine");
  };
  const auto one_qubit = [&] {
    return matrix::matrix_for(gate.kind.tag, gate.kind.matrix(), params);
  };
  if (gate.controls.empty() && gate.targets.size() == 2 && gate.kind.tag == ir::GateKind::Swap)
    two(gate.targets[0], gate.targets[1], kSwap);
  else if (gate.controls.empty() && gate.targets.size() == 1)
    one(gate.targets[0], one_qubit());
  else if (gate.controls.size() == 1 && gate.targets.size() == 1)
    two(gate.controls[0], gate.targets[0], controlled(one_qubit()));
  else
    unsupported();
}

void Mps::pauli(std::size_t qubit, bool x, bool z) {
  if (x)
    one(qubit, {0, 1, 1, 0});
  if (z)
    one(qubit, {1, 0, 0, -1});
}

void Mps::one(std::size_t qubit, const matrix::Matrix2 &m) {
  check_qubit(qubit, sites.size());
  Site &s = sites[site_of[qubit]];
  for (std::size_t l = 0; l < s.left; ++l) {
    Complex *zero = s.data.data() + (l * 2) * s.right;
    Complex *one = zero + s.right;
    for (std::size_t r = 0; r < s.right; ++r) {
      const Complex x0 = zero[r], x1 = one[r];
      zero[r] = mul(m.a, x0) + mul(m.b, x1);
      one[r] = mul(m.c, x0) + mul(m.d, x1);
    }
  }
}

void Mps::two(std::size_t first, std::size_t second, const Matrix4 &m) {
  check_qubit(first, sites.size());
  check_qubit(second, sites.size());
  if (first == second)
    panic("matrix product state: a two-qubit gate names qubit " + std::to_string(first) + " twice");
  const std::size_t sa = site_of[first];
  while (site_of[second] > sa + 1)
    swap_sites(site_of[second] - 1);
  while (site_of[second] + 1 < sa)
    swap_sites(site_of[second]);
  if (sa < site_of[second])
    adjacent(sa, m);
  else
    adjacent(site_of[second], exchanged(m));
}

void Mps::swap_sites(std::size_t site) {
  adjacent(site, kSwap);
  std::swap(qubit_at[site], qubit_at[site + 1]);
  site_of[qubit_at[site]] = site;
  site_of[qubit_at[site + 1]] = site + 1;
}

void Mps::move_center(std::size_t target) {
  if (target >= sites.size())
    panic("matrix product state: centre moved to site " + std::to_string(target) +
          " of a chain of " + std::to_string(sites.size()));
  while (centre < target)
    step_right();
  while (centre > target)
    step_left();
}

// The centre site as a (2L) × R matrix U s V†: it keeps U, and s V† moves into the next site.
void Mps::step_right() {
  Site &here = sites[centre];
  Site &next = sites[centre + 1];
  const std::size_t rows = 2 * here.left, cols = here.right, k = std::min(rows, cols);
  const Svd d = svd(here.data, rows, cols);
  const std::size_t g = significant(d.s);
  std::vector<Complex> u(rows * g);
  for (std::size_t i = 0; i < rows; ++i)
    std::copy_n(d.u.begin() + i * k, g, u.begin() + i * g);
  std::vector<Complex> sv(g * cols);
  for (std::size_t j = 0; j < g; ++j)
    for (std::size_t c = 0; c < cols; ++c)
      sv[j * cols + c] = d.vh[j * cols + c] * d.s[j];
  next.data = product(sv.data(), next.data.data(), g, cols, 2 * next.right);
  next.left = g;
  here.data = std::move(u);
  here.right = g;
  ++centre;
}

// The centre site as an L × (2R) matrix U s V†: it keeps V†, and U s moves into the previous site.
void Mps::step_left() {
  Site &here = sites[centre];
  Site &prev = sites[centre - 1];
  const std::size_t rows = here.left, cols = 2 * here.right, k = std::min(rows, cols);
  const Svd d = svd(here.data, rows, cols);
  const std::size_t g = significant(d.s);
  std::vector<Complex> us(rows * g);
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < g; ++j)
      us[i * g + j] = d.u[i * k + j] * d.s[j];
  prev.data = product(prev.data.data(), us.data(), 2 * prev.left, rows, g);
  prev.right = g;
  here.data.assign(d.vh.begin(), d.vh.begin() + static_cast<std::ptrdiff_t>(g * cols));
  here.left = g;
  --centre;
}

void Mps::adjacent(std::size_t site, const Matrix4 &m) {
  if (site + 1 >= sites.size())
    panic("matrix product state: two-site update at site " + std::to_string(site) +
          " of a chain of " + std::to_string(sites.size()));
  move_center(site);
  Site &a = sites[site];
  Site &b = sites[site + 1];
  const std::size_t left = a.left, right = b.right;
  // θ[l][2a+b][r], which read as a (2L) × (2R) matrix is the product of the two sites.
  std::vector<Complex> theta = product(a.data.data(), b.data.data(), 2 * left, a.right, 2 * right);
  for (std::size_t l = 0; l < left; ++l)
    for (std::size_t r = 0; r < right; ++r) {
      Complex *base = theta.data() + l * 4 * right + r;
      const Complex x[4] = {base[0], base[right], base[2 * right], base[3 * right]};
      for (std::size_t row = 0; row < 4; ++row) {
        Complex sum = 0;
        for (std::size_t col = 0; col < 4; ++col)
          sum += mul(m[row * 4 + col], x[col]);
        base[row * right] = sum;
      }
    }

  const std::size_t rows = 2 * left, cols = 2 * right, k = std::min(rows, cols);
  const Svd d = svd(theta, rows, cols);
  const std::size_t keep = std::min(std::clamp<std::size_t>(significant(d.s), 1, max_bond), k);
  double total = 0.0, kept = 0.0;
  for (std::size_t j = 0; j < k; ++j) {
    total += d.s[j] * d.s[j];
    if (j < keep)
      kept += d.s[j] * d.s[j];
  }
  if (total > 0.0)
    discarded += (total - kept) / total;
  // The kept values are scaled up so that the state keeps the norm it had.
  const double f = kept > 0.0 ? std::sqrt(total / kept) : 1.0;

  a.data.resize(rows * keep);
  for (std::size_t i = 0; i < rows; ++i)
    std::copy_n(d.u.begin() + i * k, keep, a.data.begin() + i * keep);
  a.right = keep;
  b.data.resize(keep * cols);
  for (std::size_t j = 0; j < keep; ++j) {
    const double scale = d.s[j] * f;
    for (std::size_t c = 0; c < cols; ++c)
      b.data[j * cols + c] = d.vh[j * cols + c] * scale;
  }
  b.left = keep;
  centre = site + 1;
}

bool Mps::measure(std::size_t qubit, std::uint64_t &rng) {
  check_qubit(qubit, sites.size());
  move_center(site_of[qubit]);
  Site &s = sites[centre];
  double p0 = 0.0, p1 = 0.0;
  for (std::size_t l = 0; l < s.left; ++l) {
    for (std::size_t r = 0; r < s.right; ++r)
      p0 += std::norm(s.data[(l * 2) * s.right + r]);
    for (std::size_t r = 0; r < s.right; ++r)
      p1 += std::norm(s.data[(l * 2 + 1) * s.right + r]);
  }
  const double u = SplitMix64::next_f64(rng) * (p0 + p1);
  const bool outcome = u < p1;
  const double p = outcome ? p1 : p0;
  const double f = p > 0.0 ? std::sqrt(p0 + p1) * (1.0 / std::sqrt(p)) : 0.0;
  for (std::size_t l = 0; l < s.left; ++l) {
    Complex *kept = s.data.data() + (l * 2 + (outcome ? 1 : 0)) * s.right;
    Complex *gone = s.data.data() + (l * 2 + (outcome ? 0 : 1)) * s.right;
    for (std::size_t r = 0; r < s.right; ++r) {
      kept[r] *= f;
      gone[r] = 0.0;
    }
  }
  return outcome;
}

Mps Mps::prepared() const {
  Mps copy = *this;
  if (!copy.sites.empty())
    copy.move_center(0);
  return copy;
}

void Mps::draw(const std::vector<std::vector<std::size_t>> &plan, std::uint64_t &rng,
               std::vector<bool> &results) const {
  const auto planned = [&](std::size_t site) {
    const std::size_t q = qubit_at[site];
    return q < plan.size() && !plan[q].empty();
  };
  std::size_t end = sites.size(); // one past the last planned site
  while (end > 0 && !planned(end - 1))
    --end;
  if (end == 0)
    return;
  const auto write = [&](std::size_t site, bool outcome) {
    for (const std::size_t r : plan[qubit_at[site]]) {
      if (r >= results.size())
        panic("matrix product state: result " + std::to_string(r) + " of " +
              std::to_string(results.size()) + " in a sampling plan");
      results[r] = outcome;
    }
  };
  const auto choose = [&](double p0, double p1) {
    return SplitMix64::next_f64(rng) * (p0 + p1) < p1;
  };

  // While every site so far was planned, the boundary is a vector over the bond; past the first
  // unplanned site it is a density matrix over it.
  bool vector_mode = true;
  std::vector<Complex> v = {1.0};
  std::vector<Complex> rho;
  for (std::size_t site = 0; site < end; ++site) {
    const Site &s = sites[site];
    const std::size_t left = s.left, right = s.right;
    if (vector_mode) {
      std::vector<Complex> w[2] = {std::vector<Complex>(right), std::vector<Complex>(right)};
      for (std::size_t j = 0; j < left; ++j)
        for (std::size_t a = 0; a < 2; ++a) {
          const Complex *row = s.data.data() + (j * 2 + a) * right;
          for (std::size_t r = 0; r < right; ++r)
            w[a][r] += mul(v[j], row[r]);
        }
      if (planned(site)) {
        double p[2] = {0.0, 0.0};
        for (std::size_t a = 0; a < 2; ++a)
          for (const Complex &x : w[a])
            p[a] += std::norm(x);
        const bool outcome = choose(p[0], p[1]);
        write(site, outcome);
        double n = std::sqrt(p[outcome ? 1 : 0]);
        if (!(n > kSmallestNormal))
          n = kSmallestNormal;
        v = std::move(w[outcome ? 1 : 0]);
        for (Complex &x : v)
          x /= n;
      } else {
        rho.assign(right * right, 0.0);
        for (std::size_t a = 0; a < 2; ++a)
          for (std::size_t k = 0; k < right; ++k)
            for (std::size_t l = 0; l < right; ++l)
              rho[k * right + l] += mul(w[a][k], std::conj(w[a][l]));
        vector_mode = false;
      }
      continue;
    }
    // M_a[k][l] = Σ_j A[j][a][k] · T_a[j][l] with T_a[j][l] = Σ_i ρ[j][i] · conj(A[i][a][l]).
    std::vector<Complex> m[2];
    for (std::size_t a = 0; a < 2; ++a) {
      std::vector<Complex> t(left * right);
      for (std::size_t j = 0; j < left; ++j)
        for (std::size_t i = 0; i < left; ++i) {
          const Complex x = rho[j * left + i];
          if (x == Complex(0.0, 0.0))
            continue;
          const Complex *row = s.data.data() + (i * 2 + a) * right;
          for (std::size_t l = 0; l < right; ++l)
            t[j * right + l] += mul(x, std::conj(row[l]));
        }
      m[a].assign(right * right, 0.0);
      for (std::size_t j = 0; j < left; ++j) {
        const Complex *row = s.data.data() + (j * 2 + a) * right;
        for (std::size_t k = 0; k < right; ++k) {
          const Complex x = row[k];
          if (x == Complex(0.0, 0.0))
            continue;
          for (std::size_t l = 0; l < right; ++l)
            m[a][k * right + l] += mul(x, t[j * right + l]);
        }
      }
    }
    if (planned(site)) {
      double p[2] = {0.0, 0.0};
      for (std::size_t a = 0; a < 2; ++a)
        for (std::size_t k = 0; k < right; ++k)
          p[a] += m[a][k * right + k].real();
      const bool outcome = choose(p[0], p[1]);
      write(site, outcome);
      const double n = std::max(p[outcome ? 1 : 0], kSmallestNormal);
      rho = std::move(m[outcome ? 1 : 0]);
      for (Complex &x : rho)
        x /= n;
    } else {
      rho = std::move(m[0]);
      for (std::size_t i = 0; i < rho.size(); ++i)
        rho[i] += m[1][i];
    }
  }
}

void Mps::sample(const Mps &prepared, const exec::Plan &pairs, std::uint64_t &rng,
                 std::vector<bool> &results) {
  std::vector<std::vector<std::size_t>> plan(prepared.sites.size());
  for (const auto &[qubit, result] : pairs) {
    if (result >= results.size())
      continue;
    check_qubit(qubit, plan.size());
    plan[qubit].push_back(result);
  }
  prepared.draw(plan, rng, results);
}

} // namespace vorn::simulator::mps
