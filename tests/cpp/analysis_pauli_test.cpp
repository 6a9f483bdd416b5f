#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/observable.hpp"
#include "analysis/pauli.hpp"
#include "observable_fixture.hpp"
#include "program_builder.hpp"

namespace {

using namespace vorn;
using namespace vorn::build;
// The builder's number, not the numeric helpers' namespace.
using ir::GateKind;
using pauli::Factor;
using pauli::Terms;
using vorn::build::num;
using C = std::complex<double>;

// ---- the conjugation rules against matrices ----

// 2x2 and 4x4 matrices, row-major.
using M2 = std::array<C, 4>;
using M4 = std::array<C, 16>;

const M2 kPaulis[4] = {
    {1, 0, 0, 1},              // I
    {0, 1, 1, 0},              // X
    {0, C(0, -1), C(0, 1), 0}, // Y
    {1, 0, 0, -1},             // Z
};

// Index 0 I, 1 X, 2 Y, 3 Z from the string bits.
int index_of(bool x, bool z) { return x ? (z ? 2 : 1) : (z ? 3 : 0); }
std::pair<bool, bool> bits_of(int i) { return {i == 1 || i == 2, i == 2 || i == 3}; }

template <std::size_t N>
std::array<C, N * N> mul(const std::array<C, N * N> &a, const std::array<C, N * N> &b) {
  std::array<C, N * N> out{};
  for (std::size_t r = 0; r < N; ++r)
    for (std::size_t c = 0; c < N; ++c)
      for (std::size_t k = 0; k < N; ++k)
        out[r * N + c] += a[r * N + k] * b[k * N + c];
  return out;
}
template <std::size_t N> std::array<C, N * N> dagger(const std::array<C, N * N> &a) {
  std::array<C, N * N> out{};
  for (std::size_t r = 0; r < N; ++r)
    for (std::size_t c = 0; c < N; ++c)
      out[r * N + c] = std::conj(a[c * N + r]);
  return out;
}
template <std::size_t N>
C trace_of_product(const std::array<C, N * N> &a, const std::array<C, N * N> &b) {
  C t = 0;
  for (std::size_t r = 0; r < N; ++r)
    for (std::size_t k = 0; k < N; ++k)
      t += a[r * N + k] * b[k * N + r];
  return t;
}
// Qubit 0 is the low bit of the index: (A on 1) ⊗ (B on 0).
M4 kron(const M2 &high, const M2 &low) {
  M4 out{};
  for (int r1 = 0; r1 < 2; ++r1)
    for (int c1 = 0; c1 < 2; ++c1)
      for (int r0 = 0; r0 < 2; ++r0)
        for (int c0 = 0; c0 < 2; ++c0)
          out[(r1 * 2 + r0) * 4 + c1 * 2 + c0] = high[r1 * 2 + c1] * low[r0 * 2 + c0];
  return out;
}

// The weights of a sum over two qubits, by (Pauli on qubit 0, Pauli on qubit 1).
std::array<double, 16> weights(const Terms &terms) {
  std::array<double, 16> out{};
  for (const auto &[s, w] : terms.map()) {
    const int p0 = index_of(s[0] & 1, s[1] & 1);
    const int p1 = index_of((s[0] >> 1) & 1, (s[1] >> 1) & 1);
    out[p0 * 4 + p1] += w;
  }
  return out;
}

pauli::String two_qubit_string(int p0, int p1) {
  const auto [x0, z0] = bits_of(p0);
  const auto [x1, z1] = bits_of(p1);
  return {std::uint64_t(x0) | std::uint64_t(x1) << 1, std::uint64_t(z0) | std::uint64_t(z1) << 1};
}

// Every two-qubit Pauli string through CX(control 0, target 1) and CX(control 1, target 0)
// equals CX · P · CX expanded in the Pauli basis.
TEST(PauliTerms, CxConjugatesEveryTwoQubitString) {
  // CX with control 0 and target 1: |q1 q0> -> |q1 ^ q0, q0>.
  M4 cx01{}, cx10{};
  for (int i = 0; i < 4; ++i) {
    const int q0 = i & 1, q1 = i >> 1;
    cx01[((q1 ^ q0) << 1 | q0) * 4 + i] = 1;
    cx10[(q1 << 1 | (q0 ^ q1)) * 4 + i] = 1;
  }
  for (const bool forward : {true, false}) {
    const M4 &u = forward ? cx01 : cx10;
    for (int p0 = 0; p0 < 4; ++p0)
      for (int p1 = 0; p1 < 4; ++p1) {
        SCOPED_TRACE(std::to_string(p0) + "," + std::to_string(p1) + (forward ? " 0->1" : " 1->0"));
        Terms terms(2);
        terms.add(two_qubit_string(p0, p1), 1.0);
        if (forward)
          terms.cx(0, 1);
        else
          terms.cx(1, 0);
        ASSERT_EQ(terms.size(), 1u);
        const M4 conj = mul<4>(mul<4>(dagger<4>(u), kron(kPaulis[p1], kPaulis[p0])), u);
        const std::array<double, 16> got = weights(terms);
        for (int a = 0; a < 4; ++a)
          for (int b = 0; b < 4; ++b) {
            const C want = trace_of_product<4>(kron(kPaulis[b], kPaulis[a]), conj) / 4.0;
            EXPECT_NEAR(want.imag(), 0.0, 1e-12);
            EXPECT_NEAR(got[a * 4 + b], want.real(), 1e-12) << a << "," << b;
          }
      }
  }
}

// A rotation exp(-i θ P / 2) about each axis carries each one-qubit Pauli Q into
// G† Q G, G the rotation: its Heisenberg-picture image.
TEST(PauliTerms, RotationConjugatesEveryOneQubitString) {
  const double theta = 0.7;
  for (int axis = 1; axis <= 3; ++axis)
    for (int q = 1; q <= 3; ++q) {
      SCOPED_TRACE("axis " + std::to_string(axis) + " string " + std::to_string(q));
      const auto [px, pz] = bits_of(axis);
      const auto [x, z] = bits_of(q);
      Terms terms(1);
      terms.add({std::uint64_t(x), std::uint64_t(z)}, 1.0);
      terms.rotate(0, px, pz, theta);
      M2 g{};
      for (int k = 0; k < 4; ++k)
        g[k] = (k == 0 || k == 3 ? C(std::cos(theta / 2)) : C(0)) -
               C(0, std::sin(theta / 2)) * kPaulis[axis][k];
      const M2 conj = mul<2>(mul<2>(dagger<2>(g), kPaulis[q]), g);
      std::array<double, 4> got{};
      for (const auto &[s, w] : terms.map())
        got[index_of(s[0] & 1, s[1] & 1)] += w;
      for (int b = 0; b < 4; ++b) {
        const C want = trace_of_product<2>(kPaulis[b], conj) / 2.0;
        EXPECT_NEAR(got[b], want.real(), 1e-12) << b;
      }
    }
}

// The value in |0...0> adds the diagonal strings in one fixed order, whatever order the map
// visits them in: weights whose sum depends on the order of addition give one answer.
TEST(PauliTerms, ZeroStateSumDoesNotFollowMapOrder) {
  const double ws[] = {1e16, 1.0, -1e16, 1.0, 3.0, -2.5e-3};
  auto make = [&](bool reversed, std::size_t buckets) {
    Terms terms(70);
    for (std::size_t k = 0; k < std::size(ws); ++k) {
      const std::size_t i = reversed ? std::size(ws) - 1 - k : k;
      pauli::String s(4, 0);
      s[2] = std::uint64_t{1} << i; // Z on qubit i: diagonal
      terms.add(s, ws[i]);
    }
    pauli::String offdiagonal(4, 0);
    offdiagonal[1] = 1; // X on qubit 64
    terms.add(offdiagonal, 100.0);
    const_cast<std::unordered_map<pauli::String, double, pauli::StringHash> &>(terms.map())
        .rehash(buckets);
    return terms.expectation_in_zero();
  };
  const double first = make(false, 8);
  for (const bool reversed : {false, true})
    for (const std::size_t buckets : {1, 7, 64, 1000})
      EXPECT_EQ(make(reversed, buckets), first);
}

// ---- propagate ----

double pi = std::numbers::pi;

Factor fx(std::uint64_t q) { return {q, true, false}; }
Factor fy(std::uint64_t q) { return {q, true, true}; }
Factor fz(std::uint64_t q) { return {q, false, true}; }

ir::Program circuit(std::uint32_t qubits, std::vector<ir::Op> ops) {
  return program(ir::Profile::Unrestricted, {.qubits = qubits, .values = 4},
                 {block("entry", std::move(ops), ret())});
}

struct Case {
  const char *name;
  ir::Program program;
  std::vector<Factor> factors;
  double want;
};

TEST(Propagate, SmallCases) {
  const ir::Program h = circuit(1, {gate(GateKind::H, {}, {0})});
  const ir::Program bell = circuit(2, {gate(GateKind::H, {}, {0}), gate(GateKind::X, {0}, {1})});
  const ir::Program hth = circuit(
      1, {gate(GateKind::H, {}, {0}), gate(GateKind::T, {}, {0}), gate(GateKind::H, {}, {0})});
  const std::vector<Case> cases = {
      {"empty Z", circuit(3, {}), {fz(0), fz(2)}, 1.0},
      {"empty X", circuit(3, {}), {fz(0), fx(1)}, 0.0},
      {"empty Y", circuit(3, {}), {fy(2)}, 0.0},
      {"no factors", circuit(1, {gate(GateKind::H, {}, {0})}), {}, 1.0},
      {"H then Z", h, {fz(0)}, 0.0},
      {"H then X", h, {fx(0)}, 1.0},
      {"Bell Z target", bell, {fz(1)}, 0.0},
      {"Bell ZZ", bell, {fz(0), fz(1)}, 1.0},
      {"Bell XX", bell, {fx(0), fx(1)}, 1.0},
      {"Bell YY", bell, {fy(0), fy(1)}, -1.0},
      {"H T H", hth, {fz(0)}, std::cos(pi / 4)},
      {"x flips", circuit(1, {gate(GateKind::X, {}, {0})}), {fz(0)}, -1.0},
      {"integer angle",
       circuit(1, {gate(GateKind::Rx, {}, {0}, {num(2)})}),
       {fz(0)},
       std::cos(2.0)},
      // Every weight the rotation touches becomes NaN and is dropped, not summed.
      {"NaN angle",
       circuit(1, {gate(GateKind::Rx, {}, {0}, {real(std::numeric_limits<double>::quiet_NaN())})}),
       {fz(0)},
       0.0},
      {"boolean angle",
       circuit(1, {gate(GateKind::Ry, {}, {0}, {boolean(true)})}),
       {fz(0)},
       std::cos(1.0)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = pauli::propagate(c.program, c.factors);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_NEAR(*got, c.want, 1e-12);
  }
}

TEST(Propagate, RunTimeAngleFailsWhateverTheString) {
  const ir::Program p =
      circuit(2, {gate(GateKind::Rz, {}, {1}, {val(0)}), gate(GateKind::H, {}, {0})});
  for (const std::vector<Factor> &factors :
       {std::vector<Factor>{fz(0)}, std::vector<Factor>{fx(0)}, std::vector<Factor>{}}) {
    const auto got = pauli::propagate(p, factors);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(),
              "cannot propagate a Pauli through a rotation whose angle is only known at run time");
  }
}

// Gates that the translation into rz, sx and cx leaves as written have no rule; the message
// names the base kind, and a controlled gate fails before its angle is looked at.
TEST(Propagate, GatesWithoutRule) {
  struct NoRule {
    ir::Op op;
    const char *name;
  };
  const std::vector<NoRule> cases = {
      {gate(GateKind::X, {0, 1, 2}, {3}), "x"},      {gate(GateKind::Y, {0, 1}, {3}), "y"},
      {gate(GateKind::I, {0, 1, 2}, {3}), "i"},      {gate(GateKind::Rz, {0}, {3}, {val(0)}), "rz"},
      {gate(GateKind::Swap, {}, {0, 1, 2}), "swap"},
  };
  for (const NoRule &c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = pauli::propagate(circuit(4, {c.op}), {fz(3)});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), std::string("cannot propagate a Pauli through `") + c.name + "`");
  }
}

// X on 20 qubits each behind h and t: backwards, every t doubles the sum, which passes 65,536
// strings at the seventeenth.
TEST(Propagate, ExpansionIsCapped) {
  std::vector<ir::Op> ops;
  for (QubitId q = 0; q < 20; ++q)
    ops.push_back(gate(GateKind::H, {}, {q}));
  for (QubitId q = 0; q < 20; ++q)
    ops.push_back(gate(GateKind::T, {}, {q}));
  std::vector<Factor> factors;
  for (std::uint64_t q = 0; q < 20; ++q)
    factors.push_back(fx(q));
  const auto got = pauli::propagate(circuit(20, std::move(ops)), factors);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "the light cone of a term is too wide for a state vector and its Pauli "
                         "expansion grew past 65536 strings");

  // Sixteen of them stay below the cap: 2^16 strings, and the value is the product of cos(π/4).
  std::vector<ir::Op> fewer;
  for (QubitId q = 0; q < 16; ++q)
    fewer.push_back(gate(GateKind::H, {}, {q}));
  for (QubitId q = 0; q < 16; ++q)
    fewer.push_back(gate(GateKind::T, {}, {q}));
  factors.resize(16);
  const auto fits = pauli::propagate(circuit(16, std::move(fewer)), factors);
  ASSERT_TRUE(fits.has_value()) << fits.error();
  EXPECT_NEAR(*fits, std::pow(std::cos(pi / 4), 16), 1e-12);
}

// Random circuits on up to 12 qubits with at most 6 non-Clifford rotations, against the state
// vector, for random products.
TEST(Propagate, MatchesStateVectorOnRandomCircuits) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    const auto qubits = static_cast<std::uint32_t>(3 + seed % 10);
    const ir::Program p = fixture::random_circuit(
        qubits, 12 + 3 * qubits, seed, {.rotations = static_cast<std::size_t>(seed % 7)});
    const auto state = fixture::full_state(p);
    const observable::Observable o = fixture::random_observable(qubits, 4, 4, seed * 77);
    for (const observable::Product &term : o.terms) {
      std::vector<std::uint64_t> identity(qubits);
      for (std::uint32_t q = 0; q < qubits; ++q)
        identity[q] = q;
      const auto got = pauli::propagate(p, term.propagated(identity));
      ASSERT_TRUE(got.has_value()) << got.error();
      observable::Observable one;
      one.terms = {term};
      one.terms[0].coefficient = 1.0;
      EXPECT_NEAR(*got, fixture::reference_value(state, one), 1e-10)
          << "seed " << seed << " term " << one.text() << "\n"
          << p;
    }
  }
}

} // namespace
