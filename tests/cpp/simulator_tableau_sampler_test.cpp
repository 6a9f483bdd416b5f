// The tableau's fast paths against its per-row, per-shot reference: gates on the transposed
// layout leave the same tableau, and a plan compiled once draws the same results from the same
// stream as measuring a copy of the tableau per shot, at every seed tried.
#include <algorithm>
#include <cstdint>
#include <map>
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

} // namespace
} // namespace vorn::fixture
