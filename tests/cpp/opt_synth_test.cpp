#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ir/ir.hpp"
#include "opt/synth.hpp"
#include "opt_fixture.hpp"
#include "program_builder.hpp"
#include "unitary_check.hpp"

namespace {

using vorn::build::boolean;
using vorn::build::gate_of;
using vorn::build::num;
using vorn::build::real;
using vorn::build::val;
using vorn::ir::Gate;
using vorn::ir::GateKind;
using vorn::ir::QubitId;
using vorn::synth::Complex;
using vorn::synth::Matrix2;
using vorn::synth::Unitary;
namespace fixture = vorn::fixture;
namespace synth = vorn::synth;
namespace matrix = vorn::simulator::matrix;

fixture::Matrix as_fixture(const Unitary &u) {
  fixture::Matrix m(u.dim);
  m.m = u.data;
  return m;
}

Unitary scaled(Unitary u, Complex f) {
  for (auto &z : u.data)
    z *= f;
  return u;
}

Matrix2 matrix_of(GateKind::Tag tag) { return matrix::matrix_for(tag, {}, {}); }

// Renames each qubit of `g` to its position in `list`, so that the gate acts on qubits 0, 1, 2
// the way it acts on the list.
Gate relabelled(Gate g, const std::vector<QubitId> &list) {
  auto pos = [&](QubitId q) {
    for (std::size_t i = 0; i < list.size(); ++i)
      if (list[i] == q)
        return static_cast<QubitId>(i);
    throw std::logic_error("qubit not in the list");
  };
  for (std::size_t i = 0; i < g.controls.size(); ++i)
    g.controls.data()[i] = pos(g.controls[i]);
  for (std::size_t i = 0; i < g.targets.size(); ++i)
    g.targets.data()[i] = pos(g.targets[i]);
  return g;
}

// ---- gate_params ----

TEST(GateParams, EveryConstantOrNothing) {
  const std::vector<vorn::ir::Operand> mixed = {boolean(true), boolean(false), num(-3), real(0.25)};
  EXPECT_EQ(synth::gate_params(mixed), (std::vector<double>{1.0, 0.0, -3.0, 0.25}));
  EXPECT_EQ(synth::gate_params({}), std::vector<double>{});
  // One run-time value anywhere refuses the whole list.
  const std::vector<vorn::ir::Operand> runtime = {real(0.5), val(7)};
  EXPECT_EQ(synth::gate_params(runtime), std::nullopt);
  const std::vector<vorn::ir::Operand> big = {num(std::numeric_limits<std::int64_t>::min())};
  EXPECT_EQ(synth::gate_params(big), (std::vector<double>{-9223372036854775808.0}));
}

// ---- Unitary::gate ----

TEST(UnitaryGate, CxFollowsTheQubitList) {
  const Gate cx = gate_of(GateKind::X, {0}, {1});
  const std::vector<QubitId> forward = {0, 1}, backward = {1, 0};
  const auto u = Unitary::gate(cx, forward);
  ASSERT_TRUE(u);
  ASSERT_EQ(u->dim, 4u);
  // Column c is the image of state c: 1 <-> 3, 0 and 2 kept.
  EXPECT_EQ((*u)(3, 1), Complex(1));
  EXPECT_EQ((*u)(1, 3), Complex(1));
  EXPECT_EQ((*u)(0, 0), Complex(1));
  EXPECT_EQ((*u)(2, 2), Complex(1));
  const auto v = Unitary::gate(cx, backward);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)(3, 2), Complex(1));
  EXPECT_EQ((*v)(2, 3), Complex(1));
  EXPECT_EQ((*v)(1, 1), Complex(1));
}

TEST(UnitaryGate, RefusesWhatHasNoMatrix) {
  const std::vector<QubitId> two = {0, 1}, none = {}, four = {0, 1, 2, 3};
  EXPECT_FALSE(Unitary::gate(gate_of(GateKind::X, {2}, {1}), two));  // control missing
  EXPECT_FALSE(Unitary::gate(gate_of(GateKind::X, {0}, {0}), none)); // control, empty list
  EXPECT_FALSE(Unitary::gate(gate_of(GateKind::H, {}, {5}), two));   // target missing
  EXPECT_FALSE(Unitary::gate(gate_of(GateKind::Rz, {}, {0}, {val(1)}), two));
  EXPECT_FALSE(Unitary::gate(gate_of(GateKind::H, {}, {0}), four));
  // A gate without targets changes nothing; a rotation without a parameter turns by 0.
  EXPECT_EQ(*Unitary::gate(gate_of(GateKind::X, {0}, {}), two), Unitary::identity(2));
  EXPECT_EQ(*Unitary::gate(gate_of(GateKind::Rx, {}, {1}), two), Unitary::identity(2));
}

TEST(UnitaryGate, QubitNamedTwiceActsAsNothing) {
  // A malformed cx whose control is its target has no state with the control set and the
  // target clear, and a swap of a qubit with itself exchanges nothing.
  const std::vector<QubitId> one = {4};
  EXPECT_EQ(*Unitary::gate(gate_of(GateKind::X, {4}, {4}), one), Unitary::identity(1));
  EXPECT_EQ(*Unitary::gate(gate_of(GateKind::Swap, {}, {4, 4}), one), Unitary::identity(1));
}

// Every kind, with and without controls, on a list in any order, against the state vector.
TEST(UnitaryGate, MatchesTheStateVectorOnRandomGates) {
  fixture::Random rng{12};
  for (int round = 0; round < 400; ++round) {
    const std::uint32_t n = 1 + static_cast<std::uint32_t>(rng.below(3));
    // Qubit ids far apart and in any order: only the list positions matter.
    std::vector<QubitId> list;
    while (list.size() < n) {
      const auto q = static_cast<QubitId>(rng.below(40));
      if (std::find(list.begin(), list.end(), q) == list.end())
        list.push_back(q);
    }
    Gate g = rng.gate(n);
    for (std::size_t i = 0; i < g.controls.size(); ++i)
      g.controls.data()[i] = list[g.controls[i]];
    for (std::size_t i = 0; i < g.targets.size(); ++i)
      g.targets.data()[i] = list[g.targets[i]];
    const auto u = Unitary::gate(g, list);
    ASSERT_TRUE(u) << round;
    const auto want = fixture::gates_unitary({relabelled(g, list)}, n);
    EXPECT_TRUE(fixture::equal_up_to_phase(as_fixture(*u), want, 1e-12)) << round;
    // Exact, not only up to phase: the entry of largest modulus agrees too.
    double worst = 0;
    for (std::size_t i = 0; i < want.m.size(); ++i)
      worst = std::max(worst, std::abs(u->data[i] - want.m[i]));
    EXPECT_LT(worst, 1e-12) << round;
  }
}

// ---- Unitary::of, after, adjoint, kron ----

TEST(UnitaryOf, EmptyListAndTwoHadamards) {
  const std::vector<QubitId> one = {0}, three = {0, 1, 2};
  EXPECT_EQ(*Unitary::of({}, three), Unitary::identity(3));
  const std::vector<Gate> hh = {gate_of(GateKind::H, {}, {0}), gate_of(GateKind::H, {}, {0})};
  const auto u = Unitary::of(hh, one);
  ASSERT_TRUE(u);
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_LT(std::abs(u->data[i] - Unitary::identity(1).data[i]), 1e-15);
  // One gate without a matrix spoils the whole product.
  const std::vector<Gate> runtime = {hh[0], gate_of(GateKind::Rz, {}, {0}, {val(3)})};
  EXPECT_FALSE(Unitary::of(runtime, one));
}

TEST(UnitaryOf, MatchesTheStateVectorOnRandomSequences) {
  fixture::Random rng{99};
  const std::vector<QubitId> three = {0, 1, 2};
  for (int round = 0; round < 60; ++round) {
    std::vector<Gate> gates;
    for (std::uint64_t i = 0, n = rng.below(12); i < n; ++i)
      gates.push_back(rng.gate(3));
    const auto u = Unitary::of(gates, three);
    ASSERT_TRUE(u);
    EXPECT_TRUE(fixture::equal_up_to_phase(as_fixture(*u), fixture::gates_unitary(gates, 3), 1e-9))
        << round;
    // The adjoint undoes it, and `after` multiplies in the stated order.
    const Unitary back = u->adjoint().after(*u);
    for (std::size_t i = 0; i < back.data.size(); ++i)
      EXPECT_LT(std::abs(back.data[i] - Unitary::identity(3).data[i]), 1e-9);
  }
}

TEST(UnitaryAfter, OtherActsFirst) {
  const std::vector<QubitId> one = {0};
  const auto h = *Unitary::gate(gate_of(GateKind::H, {}, {0}), one);
  const auto s = *Unitary::gate(gate_of(GateKind::S, {}, {0}), one);
  // s after h maps |0> to (|0> + i|1>)/sqrt(2); h after s maps it to (|0> + |1>)/sqrt(2).
  const Unitary sh = s.after(h);
  EXPECT_NEAR(sh(1, 0).imag(), std::sqrt(0.5), 1e-15);
  const Unitary hs = h.after(s);
  EXPECT_NEAR(hs(1, 0).real(), std::sqrt(0.5), 1e-15);
}

TEST(UnitaryKron, FirstFactorOnTheFirstQubit) {
  const Unitary u = Unitary::kron(matrix_of(GateKind::X), matrix_of(GateKind::I));
  ASSERT_EQ(u.dim, 4u);
  for (std::size_t r = 0; r < 4; ++r)
    for (std::size_t c = 0; c < 4; ++c) {
      const bool one =
          (r == 0 && c == 1) || (r == 1 && c == 0) || (r == 2 && c == 3) || (r == 3 && c == 2);
      EXPECT_EQ(u(r, c), Complex(one ? 1 : 0)) << r << "," << c;
    }
  // Against the state vector: h on qubit 0, s on qubit 1.
  const std::vector<Gate> hs = {gate_of(GateKind::H, {}, {0}), gate_of(GateKind::S, {}, {1})};
  EXPECT_TRUE(fixture::equal_up_to_phase(
      as_fixture(Unitary::kron(matrix_of(GateKind::H), matrix_of(GateKind::S))),
      fixture::gates_unitary(hs, 2), 1e-15));
}

// ---- same, split, key ----

TEST(UnitarySame, PhaseAndEdgeCases) {
  const Unitary i = Unitary::identity(1);
  EXPECT_TRUE(i.same(scaled(i, -1)));
  EXPECT_FALSE(i.same(scaled(i, 2))); // |f| = 2
  EXPECT_FALSE(scaled(i, 0).same(scaled(i, 0)));
  EXPECT_FALSE(i.same(Unitary::identity(2)));
  EXPECT_FALSE(Unitary{}.same(Unitary{}));
  const Unitary cx = *Unitary::gate(gate_of(GateKind::X, {0}, {1}), std::vector<QubitId>{0, 1});
  EXPECT_TRUE(cx.same(scaled(cx, std::polar(1.0, 2.1))));
  Unitary off = scaled(cx, std::polar(1.0, 2.1));
  off.data[5] += 2e-9;
  EXPECT_FALSE(cx.same(off));
  off.data[5] -= 1.5e-9; // now within 1e-9
  EXPECT_TRUE(cx.same(off));
}

TEST(UnitarySplit, TensorProductsOnly) {
  const Unitary hs = Unitary::kron(matrix_of(GateKind::H), matrix_of(GateKind::S));
  const auto f = hs.split();
  ASSERT_TRUE(f);
  EXPECT_TRUE(Unitary::kron(f->first, f->second).same(hs));
  // Random products, each factor with its own phase.
  fixture::Random rng{5};
  for (int round = 0; round < 50; ++round) {
    const Unitary u = Unitary::kron(rng.unitary(), rng.unitary());
    const auto p = u.split();
    ASSERT_TRUE(p) << round;
    EXPECT_TRUE(Unitary::kron(p->first, p->second).same(u)) << round;
  }
  const Unitary cx = *Unitary::gate(gate_of(GateKind::X, {0}, {1}), std::vector<QubitId>{0, 1});
  EXPECT_FALSE(cx.split());
  EXPECT_FALSE(Unitary::identity(1).split());
  EXPECT_FALSE(Unitary::identity(3).split());
}

TEST(UnitaryKey, PhaseFreeAndRoundedAwayFromZero) {
  const Unitary cx = *Unitary::gate(gate_of(GateKind::X, {0}, {1}), std::vector<QubitId>{0, 1});
  EXPECT_EQ(cx.key().size(), 32u);
  const Unitary h = *Unitary::gate(gate_of(GateKind::H, {}, {0}), std::vector<QubitId>{0});
  for (double phi : {0.3, 1.7, -2.9})
    EXPECT_EQ(scaled(h, std::polar(1.0, phi)).key(), h.key()) << phi;
  // The pivot is the first entry above 1e-6; later small entries round half away from zero.
  const Matrix2 small{{1, 0}, {2.5e-6, -2.5e-6}, {0, 0}, {1, 0}};
  EXPECT_EQ(Unitary::key(small), (std::vector<std::int64_t>{1000000, 0, 3, -3, 0, 0, 1000000, 0}));
  // Below the pivot threshold everywhere: the phase is 1.
  const Matrix2 tiny{{0, 5e-7}, {0, 0}, {0, 0}, {0, 0}};
  EXPECT_EQ(Unitary::key(tiny), (std::vector<std::int64_t>{0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Unitary::key(Matrix2{}), std::vector<std::int64_t>(8, 0));
  // NaN gives 0 and huge entries saturate instead of being undefined.
  const Matrix2 wild{{1, 0}, {1e300, -1e300}, {std::nan(""), 0}, {1, 0}};
  const auto k = Unitary::key(wild);
  EXPECT_EQ(k[2], std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(k[3], std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(k[4], 0);
  EXPECT_EQ(k[5], 0);
}

// ---- commute ----

struct CommuteCase {
  std::string name;
  Gate a, b;
  bool commute;
};
void PrintTo(const CommuteCase &c, std::ostream *os) { *os << c.name; }

class Commute : public ::testing::TestWithParam<CommuteCase> {};

TEST_P(Commute, Table) {
  const auto &c = GetParam();
  EXPECT_EQ(synth::commute(c.a, c.b), c.commute);
  EXPECT_EQ(synth::commute(c.b, c.a), c.commute);
}

INSTANTIATE_TEST_SUITE_P(
    Gates, Commute,
    ::testing::Values(
        CommuteCase{"four_qubits", gate_of(GateKind::X, {0}, {1}), gate_of(GateKind::X, {2}, {3}),
                    false},
        CommuteCase{"z_on_control", gate_of(GateKind::Z, {}, {0}), gate_of(GateKind::X, {0}, {1}),
                    true},
        CommuteCase{"x_on_target", gate_of(GateKind::X, {}, {1}), gate_of(GateKind::X, {0}, {1}),
                    true},
        CommuteCase{"h_on_control", gate_of(GateKind::H, {}, {0}), gate_of(GateKind::X, {0}, {1}),
                    false},
        CommuteCase{"runtime_angle", gate_of(GateKind::Rz, {}, {0}, {val(1)}),
                    gate_of(GateKind::Z, {}, {0}), false},
        CommuteCase{"disjoint", gate_of(GateKind::H, {}, {0}), gate_of(GateKind::X, {1}, {2}),
                    true},
        CommuteCase{"rz_rx_same_qubit", gate_of(GateKind::Rz, {}, {0}, {real(0.4)}),
                    gate_of(GateKind::Rx, {}, {0}, {real(0.4)}), false},
        // x and z anticommute: equal up to the phase -1 only, which does not count.
        CommuteCase{"x_z", gate_of(GateKind::X, {}, {0}), gate_of(GateKind::Z, {}, {0}), false},
        CommuteCase{"ccz_t", gate_of(GateKind::Z, {0, 1}, {2}), gate_of(GateKind::T, {}, {1}),
                    true},
        CommuteCase{"swap_symmetric", gate_of(GateKind::Swap, {}, {0, 1}),
                    gate_of(GateKind::X, {0}, {1}), false},
        CommuteCase{"cz_cz", gate_of(GateKind::Z, {0}, {1}), gate_of(GateKind::Z, {1}, {2}), true}),
    [](const auto &info) { return info.param.name; });

// The commutation test by the dense matrices of Unitary::gate multiplied both ways, entry by entry
// within 1e-9: the computation `commute` must agree with, however it builds its matrices.
bool commute_by_products(const Gate &a, const Gate &b) {
  std::vector<QubitId> list;
  for (const Gate *g : {&a, &b})
    for (const auto *qs : {&g->controls, &g->targets})
      for (QubitId q : *qs)
        if (std::find(list.begin(), list.end(), q) == list.end())
          list.push_back(q);
  if (list.size() > 3)
    return false;
  const auto ma = Unitary::gate(a, list), mb = Unitary::gate(b, list);
  if (!ma || !mb)
    return false;
  const Unitary ab = ma->after(*mb), ba = mb->after(*ma);
  for (std::size_t i = 0; i < ab.data.size(); ++i)
    if (!(std::abs(ab.data[i] - ba.data[i]) < 1e-9))
      return false;
  return true;
}

TEST(CommuteProducts, AgreeWithDenseProducts) {
  fixture::Random rng{77};
  // Angles at the tolerance, not finite, and plain: the matrices differ by about the angle.
  const double angles[] = {2e-9,         1e-9,     5e-10, -1e-9,
                           std::nan(""), HUGE_VAL, 0.0,   3.141592653589793};
  auto draw = [&](std::uint32_t qubits) {
    Gate g = rng.gate(qubits);
    if (!g.params.empty() && rng.below(3) == 0)
      g.params[0] = real(angles[rng.below(std::size(angles))]);
    // Now and then a malformed gate: a target repeated or also a control.
    if (rng.below(12) == 0)
      g.targets.push_back(g.targets.front());
    else if (rng.below(12) == 0)
      g.controls.push_back(g.targets.front());
    return g;
  };
  int agree_true = 0, agree_false = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    const Gate a = draw(1 + static_cast<std::uint32_t>(rng.below(3)));
    const Gate b = draw(1 + static_cast<std::uint32_t>(rng.below(3)));
    const bool expected = commute_by_products(a, b);
    ASSERT_EQ(synth::commute(a, b), expected) << "trial " << trial;
    ++(expected ? agree_true : agree_false);
  }
  EXPECT_GT(agree_true, 1000);
  EXPECT_GT(agree_false, 1000);
}

} // namespace
