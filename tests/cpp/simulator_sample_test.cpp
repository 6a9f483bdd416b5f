#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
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
// The builder's number, not the numeric helpers' namespace.
using vorn::build::num;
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

class SampleKernel : public ::testing::TestWithParam<KernelCase> {};

TEST_P(SampleKernel, NamesTheEngine) {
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
INSTANTIATE_TEST_SUITE_P(Programs, SampleKernel, ::testing::ValuesIn(kernel_cases()),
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

// ---- sampling ----

exec::ExecOutcome vector_run(const Program &p, std::uint64_t shots, std::uint64_t seed,
                             bool keep = false) {
  auto out = exec::execute_vector(p, {.shots = shots, .seed = seed, .keep_state = keep});
  if (!out)
    throw std::runtime_error(out.error().message);
  return std::move(*out);
}

TEST(SampleVector, OneUniformPerShotSplitsAtTheCumulativeWeight) {
  const Program p = straight(1, {h(0), measure(0, 0)}, 1);
  const exec::ExecOutcome a = vector_run(p, 1000, 42);
  // h gives c = (0.5, 1): a draw below 0.5 reads 0, any other 1.
  std::uint64_t rng = SplitMix64::measurement_stream(42), ones = 0;
  for (int i = 0; i < 1000; ++i)
    ones += SplitMix64::next_f64(rng) >= 0.5 ? 1 : 0;
  EXPECT_EQ(a.counts, (std::map<std::string, std::uint64_t>{{"0", 1000 - ones}, {"1", ones}}));
  EXPECT_EQ(vector_run(p, 1000, 42).counts, a.counts);
  EXPECT_NE(vector_run(p, 1000, 43).counts, a.counts);
  EXPECT_TRUE(a.sampled);
  EXPECT_FALSE(a.stopped);
  EXPECT_TRUE(a.returned.empty());
}

TEST(SampleVector, UnnormalisedWeightsSampleByTheirShare) {
  const double r = std::sqrt(2.0);
  // h on |0> gives weights (0.5, 0.5); twice h's matrix gives (2, 2).
  const auto doubled = GateKind::unitary({{r, 0}, {r, 0}, {r, 0}, {-r, 0}});
  const Program half = straight(1, {h(0), measure(0, 0)}, 1);
  const Program two = straight(1, {gate(doubled, {}, {0}), measure(0, 0)}, 1);
  for (const std::uint64_t seed : {1u, 7u, 2026u})
    EXPECT_EQ(vector_run(two, 500, seed).counts, vector_run(half, 500, seed).counts);
}

TEST(SampleVector, AQubitMeasuredTwiceGivesEqualBits) {
  const Program p = straight(
      2,
      {h(0), gate(GateKind::Ry, {}, {1}, {real(0.8)}), measure(0, 0), measure(0, 1), measure(1, 2)},
      3);
  const exec::ExecOutcome out = vector_run(p, 2000, 5);
  std::uint64_t total = 0;
  for (const auto &[key, n] : out.counts) {
    EXPECT_EQ(key[0], key[1]) << key;
    total += n;
  }
  EXPECT_EQ(total, 2000u);
  EXPECT_EQ(out.counts.size(), 4u);
}

TEST(SampleVector, NothingDrawnWithoutMeasurementsOrRecords) {
  const Program p = straight(2, {h(0), cx(0, 1), message("hello")});
  for (const std::uint64_t shots : {0u, 1u, 100u}) {
    const exec::ExecOutcome out = vector_run(p, shots, 3);
    EXPECT_TRUE(out.counts.empty());
    EXPECT_TRUE(out.returned.empty());
    EXPECT_EQ(out.messages, std::vector<std::string>{"hello"});
    EXPECT_TRUE(out.sampled);
  }
}

TEST(SampleVector, RecordsWithoutMeasurementTallyTheReturnedValuesOnly) {
  const Program p =
      straight(1, {h(0), record(OutputKind::Tuple, {.count = 2}), record_value(num(5)),
                   record(OutputKind::Bool, {.value = boolean(true)})});
  const exec::ExecOutcome out = vector_run(p, 9, 3);
  EXPECT_TRUE(out.counts.empty());
  EXPECT_EQ(out.returned, (std::map<std::string, std::uint64_t>{{"(5, true)", 9}}));
  EXPECT_EQ(out.outputs, (std::vector<std::string>{"TUPLE 2", "INT", "BOOL"}));
}

TEST(SampleVector, ResultRecordsFollowEachShot) {
  const Program p = straight(2,
                             {h(0), cx(0, 1), measure(0, 0), measure(1, 1), record_result(0),
                              record_result(1), message("once")},
                             2);
  const exec::ExecOutcome out = vector_run(p, 3000, 11);
  ASSERT_EQ(out.counts.size(), 2u);
  EXPECT_EQ(out.returned.at("0, 0"), out.counts.at("00"));
  EXPECT_EQ(out.returned.at("1, 1"), out.counts.at("11"));
  EXPECT_EQ(out.returned.size(), 2u);
  EXPECT_EQ(out.outputs, (std::vector<std::string>{"RESULT r0", "RESULT r1"}));
  EXPECT_EQ(out.messages, std::vector<std::string>{"once"});
}

TEST(SampleVector, ZeroShotsStillPrepareTheState) {
  const Program p = straight(1, {h(0), measure(0, 0), record_result(0)}, 1);
  const exec::ExecOutcome kept = vector_run(p, 0, 1, true);
  EXPECT_TRUE(kept.counts.empty());
  EXPECT_TRUE(kept.returned.empty());
  EXPECT_TRUE(kept.sampled);
  EXPECT_EQ(kept.outputs, std::vector<std::string>{"RESULT r0"});
  ASSERT_TRUE(kept.state);
  EXPECT_NEAR(kept.state->re[0], std::sqrt(0.5), 1e-15);
  EXPECT_NEAR(kept.state->re[1], std::sqrt(0.5), 1e-15);
  EXPECT_FALSE(vector_run(p, 0, 1, false).state);
  // The state before any measurement, also after drawing shots.
  const exec::ExecOutcome drawn = vector_run(p, 50, 1, true);
  ASSERT_TRUE(drawn.state);
  EXPECT_NEAR(drawn.state->re[1], std::sqrt(0.5), 1e-15);
}

TEST(SampleVector, ProgramWithoutResultsKeysItsMeasurementsAsNone) {
  // A measurement into a result the program does not have: drawn, but writes nothing.
  const Program p = straight(1, {h(0), measure(0, 3)}, 0);
  const exec::ExecOutcome out = vector_run(p, 20, 1);
  EXPECT_EQ(out.counts, (std::map<std::string, std::uint64_t>{{"(no measurements)", 20}}));
  EXPECT_EQ(exec::count_key({false, true}), "01");
}

// ---- drawing indices ----

// Drawing as it was first built, kept as the reference: a table of the running sums of the
// weights and, per shot, a partition-point search for the first sum above the draw.
std::map<std::size_t, std::uint64_t> drawn_by_table(const std::vector<double> &re,
                                                    const std::vector<double> &im,
                                                    std::uint64_t shots, std::uint64_t seed) {
  std::vector<double> c(re.size());
  double total = 0;
  for (std::size_t i = 0; i < re.size(); ++i) {
    const double weight = re[i] * re[i] + im[i] * im[i];
    total += weight;
    c[i] = total;
  }
  std::uint64_t rng = seed;
  std::map<std::size_t, std::uint64_t> out;
  for (std::uint64_t shot = 0; shot < shots; ++shot) {
    const double u = SplitMix64::next_f64(rng) * total;
    std::size_t lo = 0, size = c.size();
    while (size > 1) {
      const std::size_t half = size / 2;
      if (c[lo + half] <= u)
        lo += half;
      size -= half;
    }
    ++out[std::min(u < c[lo] ? lo : lo + 1, c.size() - 1)];
  }
  return out;
}

struct Weights {
  std::vector<double> re, im;
};
struct WeightsCase {
  std::string name;
  // Made when the test runs: every test process registers every case, and a copy of 2^17
  // amplitudes held by each registered test cost every one of those processes.
  std::function<Weights()> make;
};
void PrintTo(const WeightsCase &c, std::ostream *os) { *os << c.name; }

class DrawIndices
    : public ::testing::TestWithParam<std::tuple<WeightsCase, std::uint64_t, std::uint64_t>> {};

TEST_P(DrawIndices, LandWhereTheSearchOfTheRunningSumsLands) {
  const auto &[c, shots, seed] = GetParam();
  const Weights weights = c.make();
  std::map<std::size_t, std::uint64_t> got;
  std::uint64_t rng = seed;
  exec::draw_indices(weights.re, weights.im, shots, rng,
                     [&](std::size_t index, std::uint64_t times) { got[index] += times; });
  EXPECT_EQ(got, drawn_by_table(weights.re, weights.im, shots, seed));
  // One draw per shot, as before: the stream goes on from the same place.
  std::uint64_t after = seed;
  for (std::uint64_t shot = 0; shot < shots; ++shot)
    SplitMix64::next_f64(after);
  EXPECT_EQ(rng, after);
}

std::vector<WeightsCase> weights_cases() {
  const auto random = [](std::string name, std::size_t size, std::uint64_t seed,
                         std::size_t zero_bits) {
    return WeightsCase{std::move(name), [=] {
                         Weights w{std::vector<double>(size), std::vector<double>(size)};
                         std::uint64_t rng = seed;
                         for (std::size_t i = 0; i < size; ++i) {
                           // Indices with any of `zero_bits` set stay 0, as the qubits a run
                           // leaves out do.
                           if ((i & zero_bits) != 0)
                             continue;
                           w.re[i] = SplitMix64::next_f64(rng) - 0.5;
                           w.im[i] = SplitMix64::next_f64(rng) - 0.5;
                         }
                         return w;
                       }};
  };
  const auto given = [](std::string name, Weights w) {
    return WeightsCase{std::move(name), [w] { return w; }};
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<WeightsCase> out;
  out.push_back(random("random_1024", 1024, 1, 0));
  // Runs of zeros between the weights, and a zero tail.
  out.push_back(random("sparse_4096", 4096, 2, 0b1000100100 | 2048));
  // Many amplitudes; with more shots than the draws held at once (`Rounds`), several rounds.
  out.push_back(random("random_2e17", std::size_t{1} << 17, 3, 0));
  out.push_back(given("single", {{0.6}, {0.8}}));
  out.push_back(given("unnormalised", {{std::sqrt(2.0), 0, 0, std::sqrt(2.0)}, {0, 0, 0, 0}}));
  // Weights too small to add to the total beside a large one, and some that underflow to 0.
  out.push_back(
      given("skewed", {{1e-160, 1.0, 1e-9, 1e-170, 1e-9, 0}, {0, 1e-20, 0, 1e-155, 0, 0}}));
  out.push_back(given("all_zero", {{0, 0, 0, 0}, {0, 0, 0, 0}}));
  out.push_back(given("infinite", {{0.5, inf, 0.5, 0}, {0, 0, 0, 0}}));
  out.push_back(given("nan", {{0.5, 0.5, nan, 0.5}, {0, 0, 0, 0}}));
  return out;
}

std::string draws_name(const ::testing::TestParamInfo<DrawIndices::ParamType> &info) {
  return std::get<0>(info.param).name + "_" + std::to_string(std::get<1>(info.param)) +
         "_shots_seed" + std::to_string(std::get<2>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Weights, DrawIndices,
                         ::testing::Combine(::testing::ValuesIn(weights_cases()),
                                            ::testing::Values(std::uint64_t{1}, std::uint64_t{1000},
                                                              std::uint64_t{150'000}),
                                            ::testing::Values(std::uint64_t{7},
                                                              std::uint64_t{2026})),
                         draws_name);

// More shots than the 2^19 draws held at once for a small state, so that they come in three
// rounds.
std::vector<WeightsCase> rounds_cases() {
  std::vector<WeightsCase> out;
  for (WeightsCase &c : weights_cases())
    if (c.name == "random_2e17" || c.name == "single" || c.name == "nan")
      out.push_back(std::move(c));
  return out;
}
INSTANTIATE_TEST_SUITE_P(Rounds, DrawIndices,
                         ::testing::Combine(::testing::ValuesIn(rounds_cases()),
                                            ::testing::Values(std::uint64_t{1'200'000}),
                                            ::testing::Values(std::uint64_t{7})),
                         draws_name);

// Random circuits of up to 12 qubits, sampled and compared with their exact distribution.
class SampledRandomCircuit
    : public ::testing::TestWithParam<std::tuple<std::uint32_t, std::uint64_t>> {};

TEST_P(SampledRandomCircuit, MatchesTheExactProbabilities) {
  const auto [qubits, seed] = GetParam();
  const std::vector<GateKind::Tag> kinds = {GateKind::H,  GateKind::T,  GateKind::S,
                                            GateKind::Sx, GateKind::Rx, GateKind::Ry,
                                            GateKind::X,  GateKind::Z,  GateKind::Swap};
  Program p = fixture::detail::random_circuit(qubits, 12 * qubits, seed, kinds);
  // The rotations of the generator carry no angle; give each one from the seed.
  std::uint64_t rng = seed;
  for (Block &b : p.blocks)
    for (Op &op : b.ops)
      if (Gate *g = op.as_gate(); g && g->kind.num_params() == 1 && g->params.empty())
        g->params.push_back(real(6.283185307179586 * SplitMix64::next_f64(rng)));
  const std::optional<fixture::Distribution> want = fixture::StateVectorEngine::probabilities(p);
  ASSERT_TRUE(want);
  const exec::ExecOutcome out = vector_run(p, 20000, seed * 31 + 1);
  EXPECT_TRUE(fixture::counts_match(out.counts, *want));
}
INSTANTIATE_TEST_SUITE_P(Widths, SampledRandomCircuit,
                         ::testing::Combine(::testing::Values(2u, 5u, 9u, 12u),
                                            ::testing::Values(1u, 2u)));

// The sampled roads as engines of the shared table, on its straight-line programs.
struct SampledVector {
  static fixture::Counts counts(const Program &p, std::uint64_t shots, std::uint64_t seed) {
    return vector_run(p, shots, seed).counts;
  }
};
struct SampledTableau {
  static fixture::Counts counts(const Program &p, std::uint64_t shots, std::uint64_t seed) {
    return exec::execute_sampled(p, {.shots = shots, .seed = seed},
                                 vorn::simulator::tableau::Tableau::create(p.num_qubits))
        .first.counts;
  }
};
// The rank road on the program's rz-sx-cx copy.
struct SampledRank {
  static fixture::Counts counts(const Program &p, std::uint64_t shots, std::uint64_t seed) {
    Program copy = p;
    (void)vorn::transpile::transpile(copy, *vorn::transpile::GateSet::parse("rz-sx-cx"));
    auto out = exec::execute_ranked(copy, p.num_qubits, {.shots = shots, .seed = seed});
    if (!out)
      throw std::runtime_error(out.error().message);
    return out->counts;
  }
};

class SampledTable : public ::testing::TestWithParam<fixture::EngineProgram> {};

TEST_P(SampledTable, VectorMatchesTheReference) {
  if (exec::needs_per_shot(GetParam().program))
    GTEST_SKIP() << "simulated shot by shot";
  EXPECT_TRUE(fixture::check_engine<SampledVector>(GetParam()));
}

TEST_P(SampledTable, TableauMatchesTheReference) {
  const Program &p = GetParam().program;
  if (exec::needs_per_shot(p))
    GTEST_SKIP() << "simulated shot by shot";
  for (const Gate *g : p.gates())
    if (!vorn::simulator::tableau::clifford(*g))
      GTEST_SKIP() << "not Clifford";
  EXPECT_TRUE(fixture::check_engine<SampledTableau>(GetParam()));
}

TEST_P(SampledTable, RankMatchesTheReference) {
  if (exec::needs_per_shot(GetParam().program))
    GTEST_SKIP() << "simulated shot by shot";
  EXPECT_TRUE(fixture::check_engine<SampledRank>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Engines, SampledTable, ::testing::ValuesIn(fixture::engine_programs()),
                         [](const auto &info) { return info.param.name; });

TEST(SampleTableau, SameSeedSameCountsAndZeroShotsDrawNothing) {
  const Program p =
      straight(3, {h(0), cx(0, 1), h(2), measure(0, 0), measure(1, 1), measure(2, 2)}, 3);
  const auto run = [&](std::uint64_t shots, std::uint64_t seed) {
    return exec::execute_sampled(p, {.shots = shots, .seed = seed},
                                 vorn::simulator::tableau::Tableau::create(3));
  };
  const auto [a, prepared] = run(1000, 9);
  EXPECT_EQ(run(1000, 9).first.counts, a.counts);
  EXPECT_NE(run(1000, 10).first.counts, a.counts);
  EXPECT_TRUE(a.sampled);
  EXPECT_FALSE(a.state);
  for (const auto &[key, n] : a.counts)
    EXPECT_EQ(key[0], key[1]) << key;
  // The prepared tableau is handed back unmeasured: a Bell pair and a |+>.
  EXPECT_EQ(prepared.chance(0), 0.5);
  EXPECT_EQ(prepared.chance(2), 0.5);
  EXPECT_TRUE(run(0, 9).first.counts.empty());
}

TEST(SampleBits, EveryShotReadsThePreparedBits) {
  const Program p = straight(
      22, {x(0), cx(0, 21), x(3), measure(21, 0), measure(3, 1), measure(5, 2), record_result(0)},
      3);
  auto [out, engine] = exec::execute_sampled(p, 7, vorn::simulator::bits::Bits::create(22));
  EXPECT_EQ(out.counts, (std::map<std::string, std::uint64_t>{{"110", 7}}));
  EXPECT_EQ(out.returned, (std::map<std::string, std::uint64_t>{{"1", 7}}));
  EXPECT_TRUE(out.sampled);
  EXPECT_TRUE(engine.get(0) && engine.get(21) && engine.get(3) && !engine.get(5));
  const auto none = exec::execute_sampled(p, 0, vorn::simulator::bits::Bits::create(22)).first;
  EXPECT_TRUE(none.counts.empty() && none.returned.empty());
  EXPECT_EQ(none.outputs, std::vector<std::string>{"RESULT r0"});
  const auto prepared = exec::finish(p, vorn::simulator::bits::Bits::create(22));
  EXPECT_EQ(prepared.words, engine.words);
}

TEST(SampleRank, ShotsComeFromTheEngineRecords) {
  // 40 qubits: a GHZ state with 10 t gates, which only change phases.
  const Program base = clifford_t(40, 10);
  std::vector<Op> ops = base.blocks[0].ops;
  for (QubitId q = 0; q < 40; ++q)
    ops.push_back(measure(q, q));
  ops.push_back(record_result(39));
  const Program p = straight(40, std::move(ops), 40);
  const std::optional<Program> copy = exec::ranked(p);
  ASSERT_TRUE(copy);
  const auto out = exec::execute_ranked(*copy, 40, {.shots = 4000, .seed = 5});
  ASSERT_TRUE(out);
  const std::string zeros(40, '0'), ones(40, '1');
  ASSERT_EQ(out->counts.size(), 2u);
  EXPECT_TRUE(fixture::counts_match(out->counts, {{zeros, 0.5}, {ones, 0.5}}));
  EXPECT_EQ(out->returned.at("1"), out->counts.at(ones));
  EXPECT_TRUE(out->sampled);
  const auto again = exec::execute_ranked(*copy, 40, {.shots = 4000, .seed = 5});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->counts, out->counts);
}

} // namespace
