// The tableau's fast paths against its per-row, per-shot reference: gates on the transposed
// layout leave the same tableau, a plan compiled once draws the same results from the same
// stream as measuring a copy of the tableau per shot, and a program with measurements and
// resets among its gates, compiled by one symbolic run, gives the per-shot run's results from
// the same stream, at every seed tried.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ir/ir.hpp"
#include "program_builder.hpp"
#include "random_clifford.hpp"
#include "simulator/exec.hpp"
#include "simulator/rng.hpp"
#include "simulator/tableau.hpp"
#include "support/panic.hpp"

namespace vorn::fixture {
namespace {

using ir::Gate;
using ir::GateKind;
using ir::QubitId;
using simulator::SplitMix64;
using simulator::exec::Plan;
using simulator::tableau::clifford;
using simulator::tableau::Columns;
using simulator::tableau::Sampler;
using simulator::tableau::Tableau;

// Random gates, `per_qubit` of them per qubit, half of them of the kinds only a matrix decides.
std::vector<Gate> random_gates(std::uint32_t n, std::uint32_t per_qubit, std::uint64_t &rng) {
  std::vector<Gate> out;
  for (std::uint32_t g = 0; g < per_qubit * n; ++g)
    out.push_back(SplitMix64::next_u64(rng) % 2 ? matrix_gate(n, rng) : random_gate(n, rng));
  return out;
}

void apply_all(Tableau &t, const std::vector<Gate> &gates) {
  for (const Gate &g : gates)
    t.gate(g, *clifford(g));
}

// ---- gates on the transposed layout ----

class ColumnsGates : public ::testing::TestWithParam<std::uint32_t> {};

// From the initial state and from states part-measured (so that signs and destabilizers are
// arbitrary): the columns after the gates, written back, equal the tableau after the same gates,
// the scratch row untouched.
TEST_P(ColumnsGates, LeaveTheSameTableau) {
  const std::uint32_t n = GetParam();
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    std::uint64_t rng = seed * 6151 + n;
    Tableau t = Tableau::create(n);
    for (int round = 0; round < 3; ++round) {
      const std::vector<Gate> gates = random_gates(n, 4, rng);
      Columns columns = Columns::of(t);
      for (const Gate &g : gates)
        columns.gate(g, *clifford(g));
      Tableau got = t;
      got.x[2 * n * got.words] = 0x5A; // the scratch row keeps whatever it held
      columns.into(got);
      apply_all(t, gates);
      ASSERT_EQ(got.x[2 * n * got.words], 0x5Au);
      got.x[2 * n * got.words] = t.x[2 * n * t.words];
      ASSERT_EQ(got.x, t.x) << "seed " << seed << ", round " << round;
      ASSERT_EQ(got.z, t.z) << "seed " << seed << ", round " << round;
      ASSERT_EQ(got.phase, t.phase) << "seed " << seed << ", round " << round;
      for (std::uint32_t m = 0; m < n / 3 + 1; ++m)
        t.measure(static_cast<QubitId>(SplitMix64::next_u64(rng) % n), rng);
    }
  }
}

// Widths around the word and block edges of both layouts.
INSTANTIATE_TEST_SUITE_P(Widths, ColumnsGates,
                         ::testing::Values(1u, 2u, 3u, 31u, 32u, 33u, 63u, 64u, 65u, 130u));

TEST(ColumnsGates, QubitsBeyondTheWidthPanic) {
  Columns columns = Columns::of(Tableau::create(3));
  EXPECT_THROW(columns.gate(build::gate_of(GateKind::H, {}, {3}), {}), vorn::Panic);
  EXPECT_THROW(columns.gate(build::gate_of(GateKind::X, {3}, {0}), {}), vorn::Panic);
  EXPECT_THROW(columns.pauli(3, true, false), vorn::Panic);
  Tableau wider = Tableau::create(4);
  EXPECT_THROW(columns.into(wider), vorn::Panic);
}

// ---- the compiled sampler ----

// Plans over a prepared state: every qubit in order; a random order; random qubits with
// repeats, some results shared and some beyond the results vector.
std::vector<Plan> plans(std::uint32_t n, std::uint64_t &rng) {
  std::vector<Plan> out(3);
  std::vector<QubitId> order(n);
  for (QubitId q = 0; q < n; ++q) {
    out[0].push_back({q, q});
    order[q] = q;
  }
  for (std::uint32_t i = n - 1; i >= 1; --i)
    std::swap(order[i], order[SplitMix64::next_u64(rng) % (i + 1)]);
  for (QubitId q = 0; q < n; ++q)
    out[1].push_back({order[q], q});
  for (std::uint32_t k = 0; k < n + n / 2 + 2; ++k)
    out[2].push_back({static_cast<QubitId>(SplitMix64::next_u64(rng) % n),
                      static_cast<ir::ResultId>(SplitMix64::next_u64(rng) % (n + 2))});
  return out;
}

struct SamplerCase {
  std::uint32_t qubits;
  std::uint32_t gates_per_qubit; // few gates leave many outcomes determined
  std::uint64_t shots;
};
void PrintTo(const SamplerCase &c, std::ostream *os) {
  *os << c.qubits << " qubits, " << c.gates_per_qubit << " gates per qubit";
}

class SamplerShots : public ::testing::TestWithParam<SamplerCase> {};

// Shot by shot against `Tableau::draw`: the same results and the same stream state after every
// shot, so counts are equal at every seed.
TEST_P(SamplerShots, EqualThePerShotMeasurement) {
  const auto [n, per_qubit, shots] = GetParam();
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    std::uint64_t rng = seed * 7723 + n;
    Tableau t = Tableau::create(n);
    apply_all(t, random_gates(n, per_qubit, rng));
    for (const Plan &plan : plans(n, rng)) {
      Sampler sampler = Sampler::compile(t, plan);
      std::uint64_t want_rng = SplitMix64::measurement_stream(seed), got_rng = want_rng;
      for (std::uint64_t shot = 0; shot < shots; ++shot) {
        std::vector<bool> want(n), got(n);
        t.draw(plan, want_rng, want);
        sampler.draw(got_rng, got);
        ASSERT_EQ(got, want) << "seed " << seed << ", shot " << shot << ", plan of " << plan.size();
        ASSERT_EQ(got_rng, want_rng) << "seed " << seed << ", shot " << shot;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, SamplerShots,
                         ::testing::Values(SamplerCase{2, 3, 200}, SamplerCase{3, 1, 200},
                                           SamplerCase{5, 4, 100}, SamplerCase{64, 1, 30},
                                           SamplerCase{65, 6, 30}, SamplerCase{130, 1, 10},
                                           SamplerCase{200, 5, 5}, SamplerCase{300, 2, 3}));

// The number of draws per shot is the plan's count of random outcomes: none for a basis state,
// one for a GHZ state measured whole, two for a Bell pair beside |+>.
TEST(SamplerShots, DrawsOnlyForRandomOutcomes) {
  using build::gate_of;
  Tableau basis = Tableau::create(4);
  basis.gate(gate_of(GateKind::X, {}, {2}), {});
  const Plan all{{0, 0}, {1, 1}, {2, 2}, {3, 3}};
  EXPECT_EQ(Sampler::compile(basis, all).draws(), 0u);
  Tableau ghz = Tableau::create(4);
  ghz.gate(gate_of(GateKind::H, {}, {0}), {});
  for (QubitId q = 1; q < 4; ++q)
    ghz.gate(gate_of(GateKind::X, {0}, {q}), {});
  EXPECT_EQ(Sampler::compile(ghz, all).draws(), 1u);
  Tableau pair = Tableau::create(4);
  pair.gate(gate_of(GateKind::H, {}, {0}), {});
  pair.gate(gate_of(GateKind::X, {0}, {1}), {});
  pair.gate(gate_of(GateKind::H, {}, {3}), {});
  EXPECT_EQ(Sampler::compile(pair, Plan{{1, 0}, {0, 1}, {3, 2}, {1, 3}}).draws(), 2u);
}

// ---- the sampled run ----

// A random Clifford program with its measurements last, run through the sampled path: its counts
// equal a tally of `Tableau::draw` on the prepared tableau, with the run's stream, per seed.
class SampledRun : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(SampledRun, CountsEqualThePerShotTally) {
  const std::uint32_t n = GetParam();
  std::uint64_t rng = n;
  const std::vector<Gate> gates = random_gates(n, 3, rng);
  std::vector<ir::Op> ops;
  for (const Gate &g : gates)
    ops.push_back(ir::Op{g});
  const Plan plan = plans(n, rng)[2];
  for (const auto &[q, r] : plan)
    ops.push_back(build::measure(q, r));
  const ir::Program program =
      build::program(ir::Profile::Adaptive, {.qubits = n, .results = n + 2, .values = 0},
                     {build::block("entry", std::move(ops), build::ret())});
  Tableau prepared = Tableau::create(n);
  apply_all(prepared, gates);
  for (std::uint64_t seed : {0u, 1u, 2u, 99u}) {
    const simulator::exec::RunSettings settings{.shots = 300, .seed = seed};
    const auto [outcome, engine] =
        simulator::exec::execute_sampled(program, settings, Tableau::create(n));
    EXPECT_EQ(engine.x, prepared.x);
    EXPECT_EQ(engine.phase, prepared.phase);
    std::map<std::string, std::uint64_t> want;
    std::uint64_t stream = SplitMix64::measurement_stream(seed);
    for (std::uint64_t shot = 0; shot < settings.shots; ++shot) {
      std::vector<bool> results(n + 2);
      prepared.draw(plan, stream, results);
      ++want[simulator::exec::format_results(results)];
    }
    EXPECT_EQ(outcome.counts, want) << "seed " << seed;
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, SampledRun, ::testing::Values(2u, 9u, 70u));

// ---- the symbolic run of mid-circuit measurements and resets ----

using simulator::exec::RunSettings;
using simulator::tableau::Symbolic;

// A random program over n qubits: gates, with a measurement (into one of n + 2 results, so some
// repeat and some lie beyond the n results) or a reset mixed in at random, then a measurement of
// a random half of the qubits, and output records of some results after their last measurement.
// Measurements and resets come at about 2 ops in `one_in`.
std::vector<ir::Op> random_ops(std::uint32_t n, std::uint32_t count, std::uint64_t one_in,
                               std::uint64_t &rng) {
  auto pick = [&](std::uint64_t k) { return SplitMix64::next_u64(rng) % k; };
  std::vector<ir::Op> ops;
  for (std::uint32_t k = 0; k < count; ++k) {
    switch (std::min<std::uint64_t>(pick(one_in), 3)) {
    case 0:
      ops.push_back(
          build::measure(static_cast<QubitId>(pick(n)), static_cast<ir::ResultId>(pick(n + 2))));
      break;
    case 1:
      ops.push_back(build::reset(static_cast<QubitId>(pick(n))));
      break;
    case 2:
      ops.push_back(ir::Op{matrix_gate(n, rng)});
      break;
    default:
      ops.push_back(ir::Op{random_gate(n, rng)});
      break;
    }
  }
  return ops;
}

ir::Program random_program(std::uint32_t n, std::uint64_t &rng) {
  auto pick = [&](std::uint64_t k) { return SplitMix64::next_u64(rng) % k; };
  std::vector<ir::Op> ops = random_ops(n, 6 * n + 4, 6, rng);
  for (QubitId q = 0; q < n; ++q)
    if (pick(2) == 0)
      ops.push_back(build::measure(q, q));
  ops.push_back(build::message("done"));
  for (ir::ResultId r = 0; r < n; r += 3)
    ops.push_back(build::record_result(r));
  ops.push_back(build::measure(0, n + 1)); // beyond the results: recorded by nothing
  return build::program(ir::Profile::Adaptive, {.qubits = n, .results = n, .values = 0},
                        {build::block("entry", std::move(ops), build::ret())});
}

// The per-shot reference: the whole program on a fresh tableau, drawing from `rng`.
std::vector<bool> per_shot(const ir::Program &program, std::uint64_t &rng) {
  Tableau t = Tableau::create(program.num_qubits);
  return simulator::exec::run_with(
             program, t, [&](Tableau &e, QubitId q) { return e.measure(q, rng) ? 1 : 0; },
             [](Tableau &, const ir::Op &, bool) {})
      .results;
}

// The symbolic run of the program's one block, compiled.
Sampler symbolic(const ir::Program &program) {
  Symbolic run(Tableau::create(program.num_qubits));
  for (const ir::Op &op : program.blocks[0].ops) {
    if (const Gate *g = op.as_gate())
      run.gate(*g, *clifford(*g));
    else if (const auto *m = op.as<ir::Op::Measure>())
      run.measure(m->qubit, m->result);
    else if (const auto *r = op.as<ir::Op::Reset>())
      run.reset(r->qubit);
  }
  return std::move(run).finish();
}

// The per-shot driver on the tableau: what `execute` ran before the symbolic run existed.
simulator::exec::ExecOutcome per_shot_run(const ir::Program &program, const RunSettings &settings) {
  std::optional<Tableau> slot;
  auto out = simulator::exec::shots(
      program, settings, nullptr, slot,
      [&](std::optional<Tableau> &s) {
        return simulator::exec::detail::fresh(s, program.num_qubits);
      },
      [](const Tableau &) {});
  if (!out)
    ADD_FAILURE() << out.error().message;
  return out ? std::move(*out) : simulator::exec::ExecOutcome{};
}

// Equal outcomes: counts, records, output lines and messages.
void expect_same(const simulator::exec::ExecOutcome &got, const simulator::exec::ExecOutcome &want,
                 std::uint64_t seed) {
  EXPECT_EQ(got.counts, want.counts) << "seed " << seed;
  EXPECT_EQ(got.returned, want.returned) << "seed " << seed;
  EXPECT_EQ(got.outputs, want.outputs) << "seed " << seed;
  EXPECT_EQ(got.messages, want.messages) << "seed " << seed;
  EXPECT_EQ(got.sampled, want.sampled) << "seed " << seed;
}

class SymbolicShots : public ::testing::TestWithParam<std::uint32_t> {};

// Shot by shot against the per-shot run: the same results and the same stream state after every
// shot.
TEST_P(SymbolicShots, EqualThePerShotRun) {
  const std::uint32_t n = GetParam();
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    std::uint64_t rng = seed * 4099 + n;
    const ir::Program program = random_program(n, rng);
    Sampler sampler = symbolic(program);
    std::uint64_t want_rng = SplitMix64::measurement_stream(seed), got_rng = want_rng;
    const std::uint64_t shots = n > 100 ? 10 : 50;
    for (std::uint64_t shot = 0; shot < shots; ++shot) {
      const std::vector<bool> want = per_shot(program, want_rng);
      std::vector<bool> got(n);
      sampler.draw(got_rng, got);
      ASSERT_EQ(got, want) << "seed " << seed << ", shot " << shot;
      ASSERT_EQ(got_rng, want_rng) << "seed " << seed << ", shot " << shot;
    }
  }
}

// Widths around the word edges of the rows and of the outcome strings (more than 64 draws).
INSTANTIATE_TEST_SUITE_P(Widths, SymbolicShots,
                         ::testing::Values(2u, 3u, 5u, 21u, 64u, 65u, 130u, 200u));

class SymbolicRun : public ::testing::TestWithParam<std::uint32_t> {};

// Through `execute`, which picks the symbolic run for these programs: the per-shot driver's
// counts, records, output lines and messages, at every seed tried.
TEST_P(SymbolicRun, EqualsThePerShotDriver) {
  const std::uint32_t n = GetParam();
  std::uint64_t rng = n * 31;
  const ir::Program program = random_program(n, rng);
  ASSERT_TRUE(simulator::exec::feeds_nothing(program));
  ASSERT_TRUE(simulator::exec::needs_per_shot(program));
  for (std::uint64_t seed : {0u, 1u, 7u, 12345u}) {
    const RunSettings settings{.shots = 200, .seed = seed};
    auto got = simulator::exec::execute(program, settings);
    ASSERT_TRUE(got.has_value());
    expect_same(*got, per_shot_run(program, settings), seed);
    const std::optional<simulator::exec::ExecOutcome> direct =
        simulator::exec::execute_symbolic(program, settings);
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(direct->counts, got->counts);
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, SymbolicRun, ::testing::Values(21u, 40u, 150u));

// No shot, or no measurement: nothing compiled, the per-shot run serves (it runs one shot, and
// tallies a program without measurements under its own key).
TEST(SymbolicRun, LeavesNoShotsAndNoMeasurementsToThePerShotRun) {
  std::vector<ir::Op> ops{build::gate(GateKind::H, {}, {0}), build::reset(0),
                          build::gate(GateKind::H, {}, {0})};
  const ir::Program unmeasured = build::program(ir::Profile::Adaptive, {.qubits = 21, .results = 1},
                                                {build::block("entry", ops, build::ret())});
  EXPECT_FALSE(simulator::exec::execute_symbolic(unmeasured, {.shots = 10, .seed = 1}));
  auto got = simulator::exec::execute(unmeasured, {.shots = 10, .seed = 1});
  ASSERT_TRUE(got.has_value());
  expect_same(*got, per_shot_run(unmeasured, {.shots = 10, .seed = 1}), 1);
  ops.push_back(build::measure(0, 0));
  const ir::Program measured = build::program(ir::Profile::Adaptive, {.qubits = 21, .results = 1},
                                              {build::block("entry", ops, build::ret())});
  EXPECT_FALSE(simulator::exec::execute_symbolic(measured, {.shots = 0, .seed = 1}));
  got = simulator::exec::execute(measured, {.shots = 0, .seed = 1});
  ASSERT_TRUE(got.has_value());
  expect_same(*got, per_shot_run(measured, {.shots = 0, .seed = 1}), 1);
}

// Programs whose results decide something, or are recorded before a later measurement into
// them, stay per shot.
TEST(SymbolicRun, LeavesFeedbackToThePerShotRun) {
  const auto one_block = [](std::vector<ir::Op> ops) {
    return build::program(ir::Profile::Adaptive, {.qubits = 21, .results = 2, .values = 1},
                          {build::block("entry", std::move(ops), build::ret())});
  };
  EXPECT_TRUE(simulator::exec::feeds_nothing(
      one_block({build::measure(0, 0), build::gate(GateKind::H, {}, {0}), build::reset(0),
                 build::measure(0, 0), build::record_result(0)})));
  EXPECT_FALSE(simulator::exec::feeds_nothing(
      one_block({build::measure(0, 0), build::assign(0, build::read(0))})));
  EXPECT_FALSE(simulator::exec::feeds_nothing(
      one_block({build::measure(0, 0), build::record_result(0), build::measure(1, 0)})));
  EXPECT_FALSE(simulator::exec::feeds_nothing(
      one_block({build::measure(0, 0), build::record_value(build::val(0))})));
  ir::Program branching = one_block({build::measure(0, 0)});
  branching.blocks[0].term = build::br(1);
  branching.blocks.push_back(build::block("next", {build::measure(1, 1)}, build::ret()));
  branching.blocks[1].id = 1;
  EXPECT_FALSE(simulator::exec::feeds_nothing(branching));
}

// ---- per-shot runs on both layouts ----

using simulator::tableau::Hybrid;

struct HybridCase {
  std::uint32_t qubits;
  std::uint64_t one_in; // measurements and resets at about 2 ops in this many
};
void PrintTo(const HybridCase &c, std::ostream *os) {
  *os << c.qubits << " qubits, measurements at 2 in " << c.one_in;
}

class HybridShots : public ::testing::TestWithParam<HybridCase> {};

// Short stretches of gates (on the rows) and long ones (moved to the columns): the same results,
// stream and final tableau as the tableau itself, shot by shot.
TEST_P(HybridShots, EqualTheTableau) {
  const auto [n, one_in] = GetParam();
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    std::uint64_t rng = seed * 8191 + n;
    std::vector<ir::Op> ops = random_ops(n, 8 * n + 40, one_in, rng);
    ops.push_back(build::measure(0, 0));
    const ir::Program program =
        build::program(ir::Profile::Adaptive, {.qubits = n, .results = n + 2},
                       {build::block("entry", std::move(ops), build::ret())});
    std::uint64_t want_rng = SplitMix64::measurement_stream(seed), got_rng = want_rng;
    for (int shot = 0; shot < 4; ++shot) {
      Tableau want = Tableau::create(n);
      Hybrid got(Tableau::create(n));
      const auto hook = [](auto &, const ir::Op &, bool) {};
      const auto a = simulator::exec::run_with(
          program, want, [&](Tableau &e, QubitId q) { return e.measure(q, want_rng) ? 1 : 0; },
          hook);
      const auto b = simulator::exec::run_with(
          program, got, [&](Hybrid &e, QubitId q) { return e.measure(q, got_rng) ? 1 : 0; }, hook);
      ASSERT_EQ(b.results, a.results) << "seed " << seed << ", shot " << shot;
      ASSERT_EQ(got_rng, want_rng) << "seed " << seed << ", shot " << shot;
      ASSERT_EQ(got.rows().x, want.x) << "seed " << seed;
      ASSERT_EQ(got.rows().z, want.z) << "seed " << seed;
      ASSERT_EQ(got.rows().phase, want.phase) << "seed " << seed;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stretches, HybridShots,
                         ::testing::Values(HybridCase{3, 6}, HybridCase{21, 6}, HybridCase{21, 200},
                                           HybridCase{65, 40}, HybridCase{130, 6},
                                           HybridCase{130, 400}));

// A program whose measurements decide its branch runs per shot on both layouts: the counts of
// the per-shot driver on the tableau, at every seed tried.
TEST(HybridShots, FeedbackEqualsTheTableauDriver) {
  const std::uint32_t n = 70;
  std::uint64_t rng = 11;
  std::vector<ir::Op> entry = random_ops(n, 300, 100, rng);
  entry.push_back(build::measure(5, 0));
  entry.push_back(build::assign(0, build::read(0)));
  std::vector<ir::Op> one = random_ops(n, 200, 40, rng), other = random_ops(n, 20, 4, rng);
  for (std::vector<ir::Op> *ops : {&one, &other})
    for (QubitId q = 0; q < 10; ++q)
      ops->push_back(build::measure(q, q + 1));
  const ir::Program program =
      build::program(ir::Profile::Adaptive, {.qubits = n, .results = 11, .values = 1},
                     {build::block("entry", std::move(entry), build::cond_br(build::val(0), 1, 2)),
                      build::block("one", std::move(one), build::ret()),
                      build::block("other", std::move(other), build::ret())});
  ASSERT_FALSE(simulator::exec::feeds_nothing(program));
  for (std::uint64_t seed : {0u, 5u, 77u}) {
    const RunSettings settings{.shots = 40, .seed = seed};
    auto got = simulator::exec::execute(program, settings);
    ASSERT_TRUE(got.has_value());
    expect_same(*got, per_shot_run(program, settings), seed);
    EXPECT_GT(got->counts.size(), 1u);
  }
}

struct SurfaceCase {
  std::uint32_t distance;
  std::uint32_t rounds;
};
void PrintTo(const SurfaceCase &c, std::ostream *os) {
  *os << "distance " << c.distance << ", " << c.rounds << " rounds";
}

class SurfaceMemory : public ::testing::TestWithParam<SurfaceCase> {};

// The surface-code memory experiment: the per-shot driver's counts at every seed; one draw per
// X check (its first round) and per data qubit beyond the Z checks and the logical Z; and in
// every shot, every Z check 0, every X check the same in every round, and the data's parities
// over every Z check and over the first row (the logical Z) 0.
TEST_P(SurfaceMemory, EqualsThePerShotRunAndKeepsTheChecks) {
  const auto [d, rounds] = GetParam();
  const SurfaceCode code = surface_code(d, rounds, std::max(21u, 2 * d * d - 1));
  const std::size_t checks = code.support.size();
  const auto x_checks =
      static_cast<std::size_t>(std::count(code.x_check.begin(), code.x_check.end(), true));
  EXPECT_EQ(symbolic(code.program).draws(), x_checks + (d * d - (checks - x_checks) - 1));
  for (std::uint64_t seed : {0u, 3u, 2026u}) {
    const RunSettings settings{.shots = 300, .seed = seed};
    auto got = simulator::exec::execute(code.program, settings);
    ASSERT_TRUE(got.has_value());
    expect_same(*got, per_shot_run(code.program, settings), seed);
    for (const auto &[key, count] : got->counts) {
      const auto bit = [&](std::size_t r) { return key[r] == '1'; };
      for (std::size_t k = 0; k < checks; ++k)
        for (std::uint32_t round = 0; round < rounds; ++round)
          ASSERT_EQ(bit(round * checks + k), code.x_check[k] && bit(k)) << key;
      const std::size_t data = rounds * checks;
      for (std::size_t k = 0; k < checks; ++k) {
        bool parity = false;
        for (const QubitId q : code.support[k])
          parity ^= bit(data + q);
        EXPECT_TRUE(code.x_check[k] || !parity) << key;
      }
      bool logical = false;
      for (QubitId q = 0; q < d; ++q)
        logical ^= bit(data + q);
      EXPECT_FALSE(logical) << key;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, SurfaceMemory,
                         ::testing::Values(SurfaceCase{3, 3}, SurfaceCase{5, 5},
                                           SurfaceCase{7, 2}));

} // namespace
} // namespace vorn::fixture
