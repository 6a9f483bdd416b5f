#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "ir/ir.hpp"
#include "opt/transpile.hpp"
#include "program_builder.hpp"
#include "simulator/bits.hpp"
#include "simulator/exec.hpp"
#include "simulator/rng.hpp"
#include "simulator/simd.hpp"
#include "simulator/tableau.hpp"
#include "unitary_check.hpp"

namespace {

using namespace vorn::ir;
using namespace vorn::build;
namespace exec = vorn::simulator::exec;
namespace fixture = vorn::fixture;
using vorn::simulator::SplitMix64;

constexpr double kHalfPi = std::numbers::pi / 2;

Program straight(std::uint32_t qubits, std::vector<Op> ops, std::uint32_t results = 0,
                 Profile profile = Profile::Unrestricted) {
  return program(profile, {.qubits = qubits, .results = results, .values = 4},
                 {block("entry", std::move(ops), ret())});
}

Op h(QubitId q) { return gate(GateKind::H, {}, {q}); }
Op x(QubitId q) { return gate(GateKind::X, {}, {q}); }
Op t(QubitId q) { return gate(GateKind::T, {}, {q}); }
Op cx(QubitId c, QubitId q) { return gate(GateKind::X, {c}, {q}); }
Op rz(QubitId q, double a) { return gate(GateKind::Rz, {}, {q}, {real(a)}); }

// h on qubit 0, a chain of cx over `qubits`, then `ts` t gates spread over the qubits.
Program clifford_t(std::uint32_t qubits, int ts, std::vector<Op> extra = {}) {
  std::vector<Op> ops = {h(0)};
  for (QubitId q = 1; q < qubits; ++q)
    ops.push_back(cx(q - 1, q));
  for (int i = 0; i < ts; ++i)
    ops.push_back(t(static_cast<QubitId>(i) % qubits));
  for (Op &op : extra)
    ops.push_back(std::move(op));
  return straight(qubits, std::move(ops));
}

// ---- predicates ----

struct KernelCase {
  std::string name;
  Program program;
  std::string want; // "" for the state vector's kernel
};
void PrintTo(const KernelCase &c, std::ostream *os) { *os << c.name; }

class Kernel : public ::testing::TestWithParam<KernelCase> {};

TEST_P(Kernel, NamesTheEngine) {
  const KernelCase &c = GetParam();
  const std::string vector =
      vorn::simulator::simd::avx2_available() ? "AVX2 + FMA (4 x f64 lanes)" : "scalar";
  EXPECT_EQ(exec::kernel(c.program), c.want.empty() ? vector : c.want);
}

std::vector<KernelCase> kernel_cases() {
  return {
      {"classical_20", straight(20, {x(0), cx(0, 19)}), ""},
      {"classical_21", straight(21, {x(0), cx(0, 20)}), "classical bits"},
      {"clifford_20", clifford_t(20, 0), ""},
      {"clifford_21", clifford_t(21, 0), "stabilizer tableau"},
      {"clifford_t_30", clifford_t(30, 1), ""},
      {"rank_40", clifford_t(40, 10), "stabilizer rank"},
      {"mps_40", clifford_t(40, 11), "matrix product state"},
  };
}
INSTANTIATE_TEST_SUITE_P(Programs, Kernel, ::testing::ValuesIn(kernel_cases()),
                         [](const auto &info) { return info.param.name; });

struct WideCase {
  std::string name;
  Program program;
  bool wide;
};
void PrintTo(const WideCase &c, std::ostream *os) { *os << c.name; }

class Wide : public ::testing::TestWithParam<WideCase> {};

TEST_P(Wide, Holds) { EXPECT_EQ(exec::wide(GetParam().program), GetParam().wide); }

std::vector<WideCase> wide_cases() {
  return {
      {"t_on_30", clifford_t(30, 1), false},
      {"t_on_31", clifford_t(31, 1), true},
      {"classical_31", straight(31, {x(0), t(0)}), false},
      {"classical_beyond_bits", straight(16'777'217, {x(0)}), true},
      {"clifford_5000", straight(5000, {h(0), cx(0, 4999)}), false},
      {"clifford_5001", straight(5001, {h(0), cx(0, 5000)}), true},
      {"superposing_classical_kinds_5001", straight(5001, {x(0)}), false},
  };
}
INSTANTIATE_TEST_SUITE_P(Programs, Wide, ::testing::ValuesIn(wide_cases()),
                         [](const auto &info) { return info.param.name; });

TEST(Ranked, TenRotationsTakeTheRankEngineElevenDoNot) {
  const std::optional<Program> ten = exec::ranked(clifford_t(40, 10));
  ASSERT_TRUE(ten);
  std::size_t rotations = 0;
  for (const Gate *g : ten->gates()) {
    const bool fits = (g->kind.tag == GateKind::Rz && g->controls.empty()) ||
                      (g->kind.tag == GateKind::Sx && g->controls.empty()) ||
                      (g->kind.tag == GateKind::X && g->controls.size() <= 1);
    EXPECT_TRUE(fits) << g->kind.name();
    if (g->kind.tag == GateKind::Rz) {
      const double quarters = g->constant_params().at(0) / kHalfPi;
      rotations += std::abs(quarters - std::round(quarters)) >= 1e-9 ? 1 : 0;
    }
  }
  EXPECT_EQ(rotations, 10u);
  EXPECT_FALSE(exec::ranked(clifford_t(40, 11)));
}

class RankedAngle : public ::testing::TestWithParam<std::pair<double, bool>> {};

// Ten t gates and one more rz: within 1e-9 of a quarter turn it is Clifford and not counted.
TEST_P(RankedAngle, CountsOnlyRotationsOffTheQuarterTurns) {
  const auto [angle, taken] = GetParam();
  EXPECT_EQ(exec::ranked(clifford_t(40, 10, {rz(3, angle)})).has_value(), taken);
}
INSTANTIATE_TEST_SUITE_P(Angles, RankedAngle,
                         ::testing::Values(std::pair{kHalfPi + 5e-10, true},
                                           std::pair{kHalfPi - 5e-10, true},
                                           std::pair{-3 * kHalfPi, true},
                                           std::pair{kHalfPi + 2e-9, false},
                                           std::pair{0.3, false}));

TEST(Ranked, NeedsAWideStraightLineProgram) {
  EXPECT_FALSE(exec::ranked(clifford_t(30, 2)));             // not wide
  EXPECT_FALSE(exec::ranked(clifford_t(40, 2, {reset(1)}))); // per shot
}

struct PerShotCase {
  std::string name;
  Program program;
  bool per_shot;
};
void PrintTo(const PerShotCase &c, std::ostream *os) { *os << c.name; }

class NeedsPerShot : public ::testing::TestWithParam<PerShotCase> {};

TEST_P(NeedsPerShot, Holds) {
  EXPECT_EQ(exec::needs_per_shot(GetParam().program), GetParam().per_shot);
}

std::vector<PerShotCase> per_shot_cases() {
  const Sizes two{.qubits = 2, .results = 2, .values = 2};
  return {
      {"measured_last", straight(2, {h(0), cx(0, 1), measure(0, 0), measure(1, 1)}, 2), false},
      {"measured_twice", straight(1, {h(0), measure(0, 0), measure(0, 1)}, 2), false},
      {"gate_on_another_qubit", straight(2, {h(0), measure(0, 0), h(1)}, 1), false},
      {"gate_after_measure", straight(1, {h(0), measure(0, 0), h(0)}, 1), true},
      {"control_after_measure", straight(2, {measure(0, 0), cx(0, 1)}, 1), true},
      {"reset", straight(2, {reset(1), h(0), measure(0, 0)}, 1), true},
      {"reads_a_result", straight(1, {measure(0, 0), assign(0, Scalar::i1(), read(0))}, 1), true},
      {"records_a_constant",
       straight(1, {h(0), measure(0, 0), record_result(0), record_value(num(3))}, 1), false},
      {"records_a_value", straight(1, {assign(0, constant(std::int64_t{3})), record_value(val(0))}),
       true},
      {"measures_into_a_recorded_result", straight(1, {record_result(0), measure(0, 0)}, 1), true},
      {"branch_to_itself", program(Profile::Unrestricted, two, {block({h(0)}, br(0))}), true},
      {"two_blocks",
       program(Profile::Unrestricted, two, {block({h(0)}, br(1)), block({measure(0, 0)}, ret())}),
       true},
      {"no_block", program(Profile::Unrestricted, two, {}), true},
  };
}
INSTANTIATE_TEST_SUITE_P(Programs, NeedsPerShot, ::testing::ValuesIn(per_shot_cases()),
                         [](const auto &info) { return info.param.name; });

TEST(Local, BringsWideGatesToOneAndTwoQubitsWithTheSameUnitary) {
  const Program p =
      straight(3, {h(0), gate(GateKind::X, {0, 1}, {2}), gate(GateKind::Swap, {2}, {0, 1}),
                   gate(GateKind::Ry, {0}, {1}, {real(0.7)})});
  const std::optional<Program> copy = exec::local(p);
  ASSERT_TRUE(copy);
  for (const Gate *g : copy->gates()) {
    if (g->kind.tag == GateKind::Swap)
      EXPECT_TRUE(g->controls.empty() && g->targets.size() == 2);
    else
      EXPECT_TRUE(g->controls.size() <= 1 && g->targets.size() == 1) << g->kind.name();
  }
  const auto want = fixture::unitary_of(p), got = fixture::unitary_of(*copy);
  ASSERT_TRUE(want && got);
  EXPECT_TRUE(fixture::equal_up_to_phase(*got, *want, 1e-9));
}

TEST(Local, RefusesAGateWithoutAnExactForm) {
  // Two controls on a rotation, which translation leaves as written.
  EXPECT_FALSE(exec::local(straight(3, {gate(GateKind::Ry, {0, 2}, {1}, {real(0.7)})})));
  const Program p = straight(
      3, {assign(0, Scalar::f64(), constant(0.5)), gate(GateKind::Rz, {0, 1}, {2}, {val(0)})});
  EXPECT_FALSE(exec::local(p));
  // Wide and local: scalable. Wide without a local copy: not.
  std::vector<Op> ops = {h(0), t(0)};
  EXPECT_TRUE(exec::scalable(straight(40, ops)));
  ops.push_back(gate(GateKind::Rz, {0, 1}, {2}, {val(0)}));
  ops.insert(ops.begin(), assign(0, Scalar::f64(), constant(0.5)));
  EXPECT_FALSE(exec::scalable(straight(40, ops)));
}

TEST(Scalable, ClassicalAndTableauRangesAndNarrowPrograms) {
  EXPECT_TRUE(exec::scalable(straight(16'777'216, {x(0)})));
  EXPECT_TRUE(exec::scalable(straight(5000, {h(0), cx(0, 1)})));
  EXPECT_FALSE(exec::scalable(clifford_t(30, 1))); // the state vector's, not beyond
}

} // namespace
