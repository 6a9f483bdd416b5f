// Every engine runs the programs of the engine fixture as the state vector does. The state vector
// itself is checked by two routes that share no code with its sampling: its exact outcome
// distribution (every measurement outcome followed with its probability) against the counts of
// per-shot runs, and against its amplitudes where the measurements all come last.
#include <algorithm>
#include <functional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "program_builder.hpp"
#include "simulator/bits.hpp"
#include "simulator/mps.hpp"
#include "simulator/rank.hpp"
#include "simulator/tableau.hpp"
#include "support/panic.hpp"

namespace vorn::fixture {
namespace {

class StateVectorRuns : public ::testing::TestWithParam<EngineProgram> {};

TEST_P(StateVectorRuns, MatchTheReference) {
  EXPECT_TRUE(check_engine<StateVectorEngine>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Engines, StateVectorRuns, ::testing::ValuesIn(engine_programs()),
                         [](const ::testing::TestParamInfo<EngineProgram> &info) {
                           return info.param.name;
                         });

// The reference itself, on programs whose distribution is known by hand.
TEST(EngineFixture, ReferenceOfKnownPrograms) {
  const auto programs = engine_programs();
  auto find = [&](const std::string &name) {
    for (const auto &p : programs)
      if (p.name == name)
        return p.program;
    throw std::runtime_error("no program " + name);
  };
  EXPECT_TRUE(
      distributions_match(reference_distribution(find("bell")), {{"00", 0.5}, {"11", 0.5}}, 1e-12));
  EXPECT_TRUE(distributions_match(reference_distribution(find("ghz")),
                                  {{"0000", 0.5}, {"1111", 0.5}}, 1e-12));
  // r0 is 1 with probability sin^2(0.45); then qubit 1 is 1 with probability sin^2(1.1) after
  // ry(2.2), or 1/2 after h.
  const double p0 = std::pow(std::sin(0.45), 2), p1 = std::pow(std::sin(1.1), 2);
  EXPECT_TRUE(distributions_match(
      reference_distribution(find("branch")),
      {{"00", (1 - p0) / 2}, {"01", (1 - p0) / 2}, {"10", p0 * (1 - p1)}, {"11", p0 * p1}}, 1e-12));
  // r0 and r2 (qubit 1) agree; after the reset, qubit 0 is 1 with probability sin^2(0.55), and
  // qubit 2 copies it.
  const double p2 = std::pow(std::sin(0.55), 2);
  EXPECT_TRUE(distributions_match(
      reference_distribution(find("measure_reset")),
      {{"0000", (1 - p2) / 2}, {"0101", p2 / 2}, {"1010", (1 - p2) / 2}, {"1111", p2 / 2}}, 1e-12));
}

// The chi-square check rejects counts drawn from another distribution, and impossible outcomes.
TEST(EngineFixture, CountsCheckRejectsWrongCounts) {
  const Distribution fair{{"0", 0.5}, {"1", 0.5}};
  EXPECT_TRUE(counts_match({{"0", 2040}, {"1", 1960}}, fair));
  EXPECT_FALSE(counts_match({{"0", 2200}, {"1", 1800}}, fair));
  EXPECT_FALSE(counts_match({{"0", 3999}, {"2", 1}}, {{"0", 1.0}}));
  // Rare outcomes are pooled rather than dropped: never seeing a 1% outcome in 4000 shots fails.
  EXPECT_FALSE(counts_match({{"0", 1980}, {"1", 2020}},
                            {{"0", 0.495}, {"1", 0.495}, {"2", 0.005}, {"3", 0.005}}));
}

// An engine that ignores controls is caught.
struct DropsControls {
  struct Engine {
    simulator::state::State state;
    std::size_t width() const { return state.num_qubits; }
    static bool supports(const ir::Gate &) { return true; }
    void gate(const ir::Gate &g, std::span<const double> params) {
      state.gate(
          build::gate_of(g.kind, {}, std::vector<ir::QubitId>(g.targets.begin(), g.targets.end())),
          params);
    }
    void pauli(std::size_t q, bool x, bool z) { state.pauli(q, x, z); }
  };
  static Engine make(const ir::Program &p) { return {StateVectorEngine::make(p)}; }
  static int measure(Engine &e, ir::QubitId q, std::uint64_t &rng) {
    return e.state.measure(q, rng) ? 1 : 0;
  }
};

TEST(EngineFixture, CatchesAnEngineThatDropsControls) {
  for (const auto &p : engine_programs()) {
    const auto gates = p.program.gates();
    if (std::none_of(gates.begin(), gates.end(), [](auto *g) { return !g->controls.empty(); }))
      continue;
    EXPECT_FALSE(check_engine<DropsControls>(p)) << p.name;
  }
}

// ---- one contract for every engine ----

// A program of `qubits` qubits: the ops, then qubit 0 measured.
ir::Program contract_program(std::uint32_t qubits, std::vector<ir::Op> ops) {
  using namespace build;
  ops.push_back(measure(0, 0));
  return program(ir::Profile::Base, {.qubits = qubits, .results = 1},
                 {block("entry", std::move(ops), ret())});
}

template <class Engine> void run_once(const ir::Program &program, Engine &engine) {
  simulator::exec::run_with(
      program, engine, [](Engine &, ir::QubitId) { return 0; },
      [](Engine &, const ir::Op &, bool) {});
}

struct ContractCase {
  std::string name;
  std::function<void()> run; // must panic
};
void PrintTo(const ContractCase &c, std::ostream *os) { *os << c.name; }

class EngineContract : public ::testing::TestWithParam<ContractCase> {};

// A gate on a qubit beyond the engine, or one the engine does not support, is a broken invariant
// of the engine choice on every road: a panic, never a gate skipped, rounded or left unapplied.
TEST_P(EngineContract, GatesTheEngineCannotTakePanic) { EXPECT_THROW(GetParam().run(), Panic); }

using ir::GateKind;
const simulator::exec::RunSettings kTenShots{.shots = 10, .seed = 1};

INSTANTIATE_TEST_SUITE_P(
    Engines, EngineContract,
    ::testing::Values(
        ContractCase{"vector_target_beyond",
                     [] {
                       auto engine = StateVectorEngine::make(contract_program(2, {}));
                       run_once(contract_program(3, {build::gate(GateKind::X, {}, {2})}), engine);
                     }},
        ContractCase{"vector_control_beyond",
                     [] {
                       auto engine = StateVectorEngine::make(contract_program(2, {}));
                       run_once(contract_program(3, {build::gate(GateKind::X, {2}, {0})}), engine);
                     }},
        ContractCase{"vector_measure_beyond",
                     [] {
                       auto engine = StateVectorEngine::make(contract_program(2, {}));
                       run_once(contract_program(3, {build::measure(2, 0)}), engine);
                     }},
        ContractCase{"bits_inside_the_last_word",
                     [] {
                       (void)simulator::exec::execute_sampled(
                           contract_program(4, {build::gate(GateKind::X, {}, {3})}), 10,
                           simulator::bits::Bits::create(3));
                     }},
        ContractCase{"bits_superposing",
                     [] {
                       (void)simulator::exec::execute_sampled(
                           contract_program(3, {build::gate(GateKind::H, {}, {0})}), 10,
                           simulator::bits::Bits::create(3));
                     }},
        ContractCase{"tableau_rotation_off_a_quarter_turn",
                     [] {
                       (void)simulator::exec::execute_sampled(
                           contract_program(
                               3, {build::gate(GateKind::Rx, {}, {0}, {build::real(0.3)})}),
                           kTenShots, simulator::tableau::Tableau::create(3));
                     }},
        ContractCase{"tableau_per_shot_t",
                     [] {
                       auto engine = simulator::tableau::Tableau::create(3);
                       run_once(contract_program(3, {build::gate(GateKind::T, {}, {0})}), engine);
                     }},
        ContractCase{"rank_hadamard",
                     [] {
                       (void)simulator::exec::execute_ranked(
                           contract_program(3, {build::gate(GateKind::H, {}, {0})}), 3, kTenShots);
                     }},
        ContractCase{"rank_control_beyond",
                     [] {
                       (void)simulator::exec::execute_ranked(
                           contract_program(4, {build::gate(GateKind::X, {3}, {0})}), 3, kTenShots);
                     }},
        ContractCase{"mps_two_controls",
                     [] {
                       auto engine = simulator::mps::Mps::create(3, 4);
                       (void)simulator::exec::execute_sampled(
                           contract_program(3, {build::gate(GateKind::X, {0, 1}, {2})}), kTenShots,
                           engine);
                     }}),
    [](const ::testing::TestParamInfo<ContractCase> &info) { return info.param.name; });

// Every engine applies pauli(q, x, z) as X, then Z: on |0>, both together give -|1>, whose
// amplitude each engine shows in its own way.
TEST(EngineContract, PauliAppliesXThenZ) {
  auto state = StateVectorEngine::make(contract_program(2, {}));
  state.pauli(1, true, true);
  EXPECT_EQ(state.re[0b10], -1.0);

  auto rank = simulator::rank::Rank::create(2, 0, 1);
  ASSERT_TRUE(rank);
  rank->pauli(1, true, true);
  const std::vector<std::uint64_t> one{0b10};
  EXPECT_NEAR(rank->amplitude(one).real(), -1.0, 1e-15);
  EXPECT_NEAR(rank->amplitude(one).imag(), 0.0, 1e-15);

  auto mps = simulator::mps::Mps::create(2, 4);
  mps.pauli(1, true, true);
  // Site 1 holds qubit 1; with bonds of 1 its tensor is the qubit's two amplitudes.
  ASSERT_EQ(mps.sites[1].data.size(), 2u);
  EXPECT_EQ(mps.sites[0].data[0] * mps.sites[1].data[1], simulator::mps::Complex(-1.0));
}

} // namespace
} // namespace vorn::fixture
