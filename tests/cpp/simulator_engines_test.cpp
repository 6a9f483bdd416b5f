// Every engine runs the programs of the engine fixture as the state vector does. The state vector
// itself is checked by two routes that share no code with its sampling: its exact outcome
// distribution (every measurement outcome followed with its probability) against the counts of
// per-shot runs, and against its amplitudes where the measurements all come last.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "program_builder.hpp"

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

} // namespace
} // namespace vorn::fixture
