#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emit/codegen.hpp"
#include "ir/ir.hpp"
#include "opt/synth.hpp"
#include "opt/transpile.hpp"
#include "opt_fixture.hpp"
#include "program_builder.hpp"
#include "simulator/rng.hpp"
#include "unitary_check.hpp"

namespace {

using vorn::build::gate_of;
using vorn::build::real;
using vorn::build::val;
using vorn::ir::Gate;
using vorn::ir::GateKind;
using vorn::synth::Axis;
using vorn::synth::Complex;
using vorn::synth::Matrix2;
using vorn::synth::Synth;
using vorn::synth::Turn;
using vorn::transpile::GateSet;
namespace fixture = vorn::fixture;
namespace matrix = vorn::simulator::matrix;
namespace codegen = vorn::codegen;

constexpr double kPi = std::numbers::pi;

using vorn::fixture::set_of;

Matrix2 of(GateKind::Tag tag, double angle = 0.0) {
  const double params[] = {angle};
  return matrix::matrix_for(tag, {}, params);
}
Matrix2 rx(double t) { return of(GateKind::Rx, t); }
Matrix2 ry(double t) { return of(GateKind::Ry, t); }
Matrix2 rz(double t) { return of(GateKind::Rz, t); }

fixture::Matrix as_fixture(const Matrix2 &m) { return fixture::Matrix(2, {m.a, m.b, m.c, m.d}); }

// A Haar-random SU(2): a uniformly random unit quaternion from four normal deviates.
Matrix2 haar(std::uint64_t &state) {
  double g[4];
  for (int i = 0; i < 4; i += 2) {
    const double u1 = 1.0 - vorn::simulator::SplitMix64::next_f64(state);
    const double u2 = vorn::simulator::SplitMix64::next_f64(state);
    const double r = std::sqrt(-2.0 * std::log(u1));
    g[i] = r * std::cos(2 * kPi * u2);
    g[i + 1] = r * std::sin(2 * kPi * u2);
  }
  const double n = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2] + g[3] * g[3]);
  const Complex a{g[0] / n, g[1] / n}, b{g[2] / n, g[3] / n};
  return {a, -std::conj(b), b, std::conj(a)};
}

// "kind(angle) qN" per gate, joined by "; ": the shape of a gate list, angles to six places.
std::string shape(const std::vector<Gate> &gates) {
  std::string out;
  for (const Gate &g : gates) {
    if (!out.empty())
      out += "; ";
    for (std::size_t i = 0; i < g.controls.size(); ++i)
      out += 'c';
    out += g.kind.name();
    if (!g.params.empty()) {
      char buf[32];
      if (const auto c = g.params[0].as_const())
        std::snprintf(buf, sizeof buf, "(%.6f)", vorn::ir::float_view(*c));
      else
        std::snprintf(buf, sizeof buf, "(%%%u)", *g.params[0].as_value());
      out += buf;
    }
    for (auto q : g.controls)
      out += " q" + std::to_string(q);
    for (auto q : g.targets)
      out += " q" + std::to_string(q);
  }
  return out;
}

// ---- the context of a gate set ----

std::vector<Axis> turn_axes(const Synth &s) {
  std::vector<Axis> out;
  for (const auto &t : s.turns)
    out.push_back(t.first);
  return out;
}

bool native_turn(const Synth &s, std::size_t i) {
  return std::holds_alternative<Turn::Native>(s.turns[i].second.v);
}

using Kinds = std::vector<GateKind>;
using Axes = std::vector<std::pair<Axis, GateKind>>;

TEST(SynthContext, NativeSet) {
  const Synth s(GateSet::native());
  EXPECT_EQ(s.fixed,
            (Kinds{GateKind::X, GateKind::Y, GateKind::Z, GateKind::H, GateKind::S, GateKind::Sdg,
                   GateKind::T, GateKind::Tdg, GateKind::Sx, GateKind::Sxdg}));
  EXPECT_EQ(s.axes,
            (Axes{{Axis::Z, GateKind::Rz}, {Axis::X, GateKind::Rx}, {Axis::Y, GateKind::Ry}}));
  EXPECT_EQ(turn_axes(s), (std::vector<Axis>{Axis::Z, Axis::X, Axis::Y}));
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_TRUE(native_turn(s, i));
  EXPECT_EQ(s.controlled, (Kinds{GateKind::X, GateKind::Z, GateKind::Y, GateKind::H}));
  EXPECT_TRUE(s.has_sx);
  EXPECT_LE(s.words.size(), 2000u);
}

// Every word of the table makes its matrix, and that matrix has the entry's key.
TEST(SynthContext, WordsMakeTheirMatrices) {
  for (const char *text : {"native", "rz-sx-cx", "h,t,cx", "sx,sdg"}) {
    const Synth s(std::string(text) == "native" ? GateSet::native() : set_of(text));
    for (const auto &[key, word] : s.words) {
      ASSERT_LE(word.second.size(), 8u);
      EXPECT_EQ(vorn::synth::Unitary::key(word.first), key);
      std::vector<Gate> gates;
      for (const GateKind &k : word.second)
        gates.push_back(gate_of(k, {}, {0}));
      ASSERT_TRUE(fixture::equal_up_to_phase(fixture::gates_unitary(gates, 1),
                                             as_fixture(word.first), 1e-9))
          << text << ": " << shape(gates);
    }
  }
  // x and sx make four matrices up to phase: I, sx, x, sxdg.
  EXPECT_EQ(Synth(set_of("rz-sx-cx")).words.size(), 4u);
}

TEST(SynthContext, RzSxCx) {
  const Synth s(set_of("rz-sx-cx"));
  EXPECT_EQ(s.fixed, (Kinds{GateKind::X, GateKind::Sx}));
  EXPECT_EQ(s.axes, (Axes{{Axis::Z, GateKind::Rz}}));
  EXPECT_EQ(s.controlled, (Kinds{GateKind::X}));
  EXPECT_TRUE(s.has_sx);
  EXPECT_EQ(turn_axes(s), (std::vector<Axis>{Axis::Z, Axis::X, Axis::Y}));
  EXPECT_TRUE(native_turn(s, 0));
  EXPECT_FALSE(native_turn(s, 1));
  EXPECT_FALSE(native_turn(s, 2));
  // x and sx generate a finite group: the table holds all of it, the identity with no word.
  const auto id = s.words.find(vorn::synth::Unitary::key(of(GateKind::I)));
  ASSERT_NE(id, s.words.end());
  EXPECT_TRUE(id->second.second.empty());
}

TEST(SynthContext, RzRyCz) {
  const Synth s(set_of("rz-ry-cz"));
  EXPECT_TRUE(s.fixed.empty());
  EXPECT_EQ(s.words.size(), 1u);
  EXPECT_EQ(s.axes, (Axes{{Axis::Z, GateKind::Rz}, {Axis::Y, GateKind::Ry}}));
  EXPECT_EQ(s.controlled, (Kinds{GateKind::Z}));
  EXPECT_FALSE(s.has_sx);
  ASSERT_EQ(turn_axes(s), (std::vector<Axis>{Axis::Z, Axis::Y, Axis::X}));
  const auto &x = std::get<Turn::Conjugated>(s.turns[2].second.v);
  EXPECT_EQ(x.kind, GateKind(GateKind::Rz));
  EXPECT_EQ(shape(x.before), "ry(-1.570796) q0");
  EXPECT_EQ(shape(x.after), "ry(1.570796) q0");
}

TEST(SynthContext, AxesFromRotationKinds) {
  // r1 stands for Z only when rz is absent.
  EXPECT_EQ(Synth(set_of("r1,h")).axes, (Axes{{Axis::Z, GateKind::R1}}));
  EXPECT_EQ(Synth(set_of("r1,rz,rx")).axes,
            (Axes{{Axis::Z, GateKind::Rz}, {Axis::X, GateKind::Rx}}));
  // Rotations held only with controls make no axis; ccx is no CX.
  const Synth controlled_only(set_of("crz,ccx,h"));
  EXPECT_TRUE(controlled_only.axes.empty());
  EXPECT_TRUE(controlled_only.turns.empty());
  EXPECT_TRUE(controlled_only.controlled.empty());
  // No fixed kinds at all: the identity alone.
  const Synth bare(set_of("rz"));
  ASSERT_EQ(bare.words.size(), 1u);
  EXPECT_TRUE(bare.words.begin()->second.second.empty());
  EXPECT_EQ(turn_axes(bare), (std::vector<Axis>{Axis::Z}));
}

TEST(SynthContext, TwentyFourCliffordsBreadthFirst) {
  for (const char *text : {"rz-sx-cx", "h,t,cx", "rz"}) {
    const Synth s(set_of(text));
    ASSERT_EQ(s.cliffords.size(), 24u);
    const double r = 1 / std::sqrt(2.0);
    const Matrix2 h{r, r, r, -r}, sg{1, 0, 0, Complex(0, 1)};
    const std::vector<Matrix2> head = {of(GateKind::I), h, sg, sg.multiply(h), h.multiply(sg),
                                       sg.multiply(sg)};
    for (std::size_t i = 0; i < head.size(); ++i)
      EXPECT_TRUE(
          fixture::equal_up_to_phase(as_fixture(s.cliffords[i]), as_fixture(head[i]), 1e-12))
          << i;
    // Distinct up to phase, and each maps Z to plus or minus a Pauli.
    for (std::size_t i = 0; i < 24; ++i)
      for (std::size_t j = 0; j < i; ++j)
        EXPECT_FALSE(fixture::equal_up_to_phase(as_fixture(s.cliffords[i]),
                                                as_fixture(s.cliffords[j]), 1e-6));
  }
}

// Every turn, native or conjugated, makes the rotation it stands for.
TEST(SynthContext, TurnsMakeTheirRotations) {
  const std::pair<Axis, GateKind::Tag> rotations[] = {
      {Axis::X, GateKind::Rx}, {Axis::Y, GateKind::Ry}, {Axis::Z, GateKind::Rz}};
  const std::pair<const char *, std::size_t> sets[] = {{"rz-sx-cx", 3},
                                                       {"rz-ry-cz", 3},
                                                       {"rx,h", 3},
                                                       {"r1,sx", 3},
                                                       {"native", 3},
                                                       // No Clifford from s and ry maps Y onto Z
                                                       // in one fixed gate and one rotation.
                                                       {"ry,s", 2}};
  for (const auto &[text, count] : sets) {
    const Synth s(std::string(text) == "native" ? GateSet::native() : set_of(text));
    for (const auto &[axis, tag] : rotations) {
      const auto gates = s.rotate(axis, real(0.7), 0, {});
      if (!gates)
        continue;
      EXPECT_TRUE(fixture::equal_up_to_phase(fixture::gates_unitary(*gates, 1),
                                             as_fixture(of(tag, 0.7)), 1e-9))
          << text << " axis " << static_cast<int>(axis) << ": " << shape(*gates);
    }
    EXPECT_EQ(s.turns.size(), count) << text;
  }
}

// ---- rotate ----

TEST(SynthRotate, TurnsAndRuntimeAngles) {
  // No turn for X where only Z rotations and no Clifford can be made.
  const Synth z_only(set_of("rz,cx"));
  EXPECT_EQ(z_only.rotate(Axis::X, real(0.3), 0, {}), std::nullopt);
  EXPECT_EQ(shape(*z_only.rotate(Axis::Z, val(4), 2, {})), "rz(%4) q2");

  const Synth r1(set_of("r1,h"));
  EXPECT_EQ(shape(*r1.rotate(Axis::Z, real(0.25), 1, {})), "r1(0.250000) q1");

  // A run-time angle passes through a conjugated turn, onto the qubit and span given.
  const Synth cz(set_of("rz-ry-cz"));
  const auto x = cz.rotate(Axis::X, val(7), 3, {5, 9});
  ASSERT_TRUE(x.has_value());
  EXPECT_EQ(shape(*x), "ry(-1.570796) q3; rz(%7) q3; ry(1.570796) q3");
  for (const Gate &g : *x)
    EXPECT_EQ(g.span, (vorn::diag::Span{5, 9}));
}

TEST(SynthRotate, RotReducesAndDropsTinyAngles) {
  const Synth s(GateSet::native());
  EXPECT_EQ(s.rot(Axis::Z, 4.0, 0, {})->at(0).params[0], real(4.0 - 2 * kPi));
  EXPECT_EQ(shape(*s.rot(Axis::X, -3 * kPi, 0, {})), "rx(3.141593) q0");
  EXPECT_TRUE(s.rot(Axis::Y, 2 * kPi + 1e-12, 0, {})->empty());
  EXPECT_TRUE(s.rot(Axis::Y, std::nan(""), 0, {})->empty());
  EXPECT_EQ(Synth(set_of("rz,cx")).rot(Axis::Y, 1.0, 0, {}), std::nullopt);
}

// ---- one ----

struct OneCase {
  std::string set;
  Matrix2 m;
  std::string want;
};

class SynthOneExamples : public ::testing::TestWithParam<OneCase> {};

TEST_P(SynthOneExamples, ShortestList) {
  const OneCase &c = GetParam();
  const Synth s(c.set == "native" ? GateSet::native() : set_of(c.set));
  const auto gates = s.one(c.m, 0, {3, 4});
  ASSERT_TRUE(gates.has_value());
  EXPECT_EQ(shape(*gates), c.want);
  EXPECT_TRUE(fixture::equal_up_to_phase(fixture::gates_unitary(*gates, 1), as_fixture(c.m), 1e-9));
  for (const Gate &g : *gates)
    EXPECT_EQ(g.span, (vorn::diag::Span{3, 4}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SynthOneExamples,
    ::testing::Values(
        OneCase{"native", of(GateKind::H), "h q0"}, OneCase{"native", of(GateKind::T), "t q0"},
        OneCase{"native", rz(3 * kPi / 2), "sdg q0"}, OneCase{"native", rz(4), "rz(-2.283185) q0"},
        OneCase{"native", rx(0.3), "rx(0.300000) q0"}, OneCase{"native", of(GateKind::I), ""},
        OneCase{"native", rz(1e-10), ""}, OneCase{"rz-sx-cx", of(GateKind::X), "x q0"},
        OneCase{"rz-sx-cx", of(GateKind::Z), "rz(3.141593) q0"},
        OneCase{"rz-sx-cx", of(GateKind::H), "rz(1.570796) q0; sx q0; rz(1.570796) q0"},
        OneCase{"rz-sx-cx", rz(1e-10), ""},
        OneCase{"rz-ry-cz", of(GateKind::H), "rz(3.141593) q0; ry(1.570796) q0"},
        OneCase{"rz-ry-cz", of(GateKind::I), ""}, OneCase{"h,t,cx", of(GateKind::S), "t q0; t q0"},
        OneCase{"h,t,cx", of(GateKind::I), ""}));

TEST(SynthOne, RzOfFourIsReduced) {
  const auto gates = Synth(GateSet::native()).one(rz(4), 0, {});
  ASSERT_EQ(gates->size(), 1u);
  EXPECT_NEAR(vorn::ir::float_view(*gates->at(0).params[0].as_const()), 4 - 2 * kPi, 1e-12);
}

// Haar-random SU(2) matrices come back as verified lists in every set with rotations.
TEST(SynthOne, HaarRandomInEverySet) {
  struct Limit {
    const char *set;
    std::size_t max_gates;
  };
  for (const Limit &l : {Limit{"native", 3}, Limit{"rz-sx-cx", 5}, Limit{"rz-ry-cz", 3},
                         Limit{"rx,ry", 3}, Limit{"r1,sx", 5}, Limit{"rz,h", 5}}) {
    const Synth s(std::string(l.set) == "native" ? GateSet::native() : set_of(l.set));
    std::uint64_t seed = 42;
    for (int i = 0; i < 60; ++i) {
      const Matrix2 m = haar(seed);
      const auto gates = s.one(m, 1, {});
      ASSERT_TRUE(gates.has_value()) << l.set << " #" << i;
      EXPECT_LE(gates->size(), l.max_gates) << l.set << ": " << shape(*gates);
      EXPECT_TRUE(fixture::equal_up_to_phase(
          fixture::gates_unitary(*gates, 2),
          fixture::kron(as_fixture(m), fixture::Matrix::identity(2)), 1e-9))
          << l.set << " #" << i << ": " << shape(*gates);
    }
  }
  // A discrete set has no exact form for a generic matrix.
  std::uint64_t seed = 7;
  EXPECT_EQ(Synth(set_of("h,t,cx")).one(haar(seed), 0, {}), std::nullopt);
}

// Tiny rotations about two axes: their Euler angle theta is near 1e-8, where a cosine-based
// formula loses every digit and no candidate would reproduce the matrix.
TEST(SynthOne, TinyRotationsAreExpressed) {
  const Matrix2 m = ry(1e-8).multiply(rx(1e-8));
  for (const char *text : {"rz-sx-cx", "rz-ry-cz"}) {
    const auto gates = Synth(set_of(text)).one(m, 0, {});
    ASSERT_TRUE(gates.has_value()) << text;
    EXPECT_TRUE(fixture::equal_up_to_phase(fixture::gates_unitary(*gates, 1), as_fixture(m), 1e-12))
        << text << ": " << shape(*gates);
  }
}

// ---- cx ----

TEST(SynthCx, ThroughControlledKinds) {
  EXPECT_EQ(shape(*Synth(GateSet::native()).cx(1, 0, {})), "cx q1 q0");
  EXPECT_EQ(shape(*Synth(set_of("rz-ry-cz")).cx(0, 1, {})),
            "rz(3.141593) q1; ry(1.570796) q1; cz q0 q1; rz(3.141593) q1; ry(1.570796) q1");
  EXPECT_EQ(Synth(set_of("rz,ry,rx,ccx,swap")).cx(0, 1, {}), std::nullopt);

  const fixture::Matrix cx = fixture::gates_unitary({gate_of(GateKind::X, {0}, {1})}, 2);
  for (const char *text : {"cy,rz,sx", "ch,rz,ry", "ch,rz,sx", "cz,h", "cy,rx,ry"}) {
    const auto gates = Synth(set_of(text)).cx(0, 1, {});
    ASSERT_TRUE(gates.has_value()) << text;
    EXPECT_TRUE(fixture::equal_up_to_phase(fixture::gates_unitary(*gates, 2), cx, 1e-9))
        << text << ": " << shape(*gates);
  }
  // cy alone with Z rotations cannot make the basis change; cz then serves.
  EXPECT_EQ(Synth(set_of("cy,rz")).cx(0, 1, {}), std::nullopt);
}

// ---- solve ----

TEST(SynthSolve, AngleInTheFirstMatchingFrame) {
  const Synth s(GateSet::native());
  EXPECT_NEAR(*Synth::solve(s.cliffords, rx(0.4), Axis::X), 0.4, 1e-12);
  EXPECT_NEAR(*Synth::solve(s.cliffords, ry(-2.5), Axis::Y), -2.5, 1e-12);
  EXPECT_NEAR(*Synth::solve(s.cliffords, rz(1.0), Axis::Z), 1.0, 1e-12);
  EXPECT_EQ(Synth::solve(s.cliffords, rx(0.4), Axis::Z), std::nullopt);
  // Ry(-pi/2) maps Z onto -X: it is no frame for X, whatever follows.
  const std::vector<Matrix2> minus_only = {ry(-kPi / 2)};
  EXPECT_EQ(Synth::solve(minus_only, rx(0.4), Axis::X), std::nullopt);
  const std::vector<Matrix2> plus = {ry(kPi / 2)};
  EXPECT_NEAR(*Synth::solve(plus, rx(0.4), Axis::X), 0.4, 1e-12);
}

// ---- Z-Y-Z angles ----

TEST(ZyzAngles, Examples) {
  auto near = [](codegen::ZyzAngles got, codegen::ZyzAngles want) {
    EXPECT_NEAR(got.theta, want.theta, 1e-12);
    EXPECT_NEAR(got.phi, want.phi, 1e-12);
    EXPECT_NEAR(got.lambda, want.lambda, 1e-12);
  };
  near(codegen::zyz_angles(of(GateKind::I)), {0, 0, 0});
  near(codegen::zyz_angles(of(GateKind::X)), {kPi, kPi, 0});
  near(codegen::zyz_angles({1, 0, 0, Complex(0, 1)}), {0, kPi / 2, 0});
  near(codegen::zyz_angles(of(GateKind::H)), {kPi / 2, 0, kPi});
}

TEST(ZyzAngles, RebuildRandomUnitaries) {
  fixture::Random rng{11};
  for (int i = 0; i < 200; ++i) {
    const Matrix2 m = rng.unitary();
    const auto [theta, phi, lambda] = codegen::zyz_angles(m);
    EXPECT_TRUE(fixture::equal_up_to_phase(
        as_fixture(rz(phi).multiply(ry(theta)).multiply(rz(lambda))), as_fixture(m), 1e-12));
  }
}

// The angle of a tiny Y rotation keeps its relative precision.
TEST(ZyzAngles, SmallAnglesKeepTheirDigits) {
  for (double t : {1e-8, 3e-10, 1e-11}) {
    const auto a = codegen::zyz_angles(ry(t));
    EXPECT_NEAR(a.theta, t, t * 1e-9);
  }
}

} // namespace
