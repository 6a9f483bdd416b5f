// The classical-bits engine against the state vector on random permutation circuits (through the
// engine fixture), and the edge cases of controls, swaps and measurement.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "ir/ir.hpp"
#include "program_builder.hpp"
#include "simulator/bits.hpp"
#include "simulator/exec.hpp"
#include "simulator/rng.hpp"
#include "support/panic.hpp"

namespace vorn::fixture {
namespace {

using build::gate_of;
using ir::GateKind;
using ir::QubitId;
using simulator::SplitMix64;
using simulator::bits::Bits;

// A random circuit of basis permutations and phases over `qubits` qubits: x on a few qubits
// first, then gates with up to two controls, and every qubit measured at the end.
ir::Program random_classical(std::uint32_t qubits, std::size_t gates, std::uint64_t seed) {
  using namespace build;
  const std::vector<GateKind::Tag> kinds = {
      GateKind::X,   GateKind::Y,  GateKind::Z,  GateKind::S, GateKind::Sdg,  GateKind::T,
      GateKind::Tdg, GateKind::Rz, GateKind::R1, GateKind::I, GateKind::Swap, GateKind::X};
  std::uint64_t rng = seed;
  auto pick = [&](std::uint64_t n) { return SplitMix64::next_u64(rng) % n; };
  std::vector<ir::Op> ops;
  for (QubitId q = 0; q < qubits; ++q)
    if (pick(2) == 0)
      ops.push_back(gate(GateKind::X, {}, {q}));
  for (std::size_t i = 0; i < gates; ++i) {
    GateKind::Tag kind = kinds[pick(kinds.size())];
    if (kind == GateKind::Swap && qubits < 2)
      kind = GateKind::X;
    // Distinct qubits: targets first, then up to two controls.
    std::vector<QubitId> order(qubits);
    for (QubitId q = 0; q < qubits; ++q)
      order[q] = q;
    for (std::size_t j = 0; j < 4 && j + 1 < qubits; ++j)
      std::swap(order[j], order[j + pick(qubits - j)]);
    const std::size_t num_targets = kind == GateKind::Swap ? 2 : 1;
    const std::size_t num_controls = pick(std::min<std::size_t>(3, qubits - num_targets + 1));
    std::vector<QubitId> targets(order.begin(), order.begin() + num_targets);
    std::vector<QubitId> controls(order.begin() + num_targets,
                                  order.begin() + num_targets + num_controls);
    std::vector<ir::Operand> params;
    if (kind == GateKind::Rz || kind == GateKind::R1)
      params.push_back(real(0.3 * static_cast<double>(pick(20))));
    ops.push_back(gate(kind, controls, targets, params));
  }
  for (QubitId q = 0; q < qubits; ++q)
    ops.push_back(measure(q, q));
  return program(ir::Profile::Base, {.qubits = qubits, .results = qubits},
                 {block("entry", std::move(ops), ret())});
}

std::vector<EngineProgram> classical_programs() {
  using namespace build;
  std::vector<EngineProgram> out;
  for (const auto &[qubits, seed] : std::vector<std::pair<std::uint32_t, std::uint64_t>>{
           {1, 1}, {2, 2}, {3, 3}, {5, 5}, {8, 8}, {10, 10}})
    out.push_back({"random_" + std::to_string(qubits), random_classical(qubits, 60, seed)});
  // Measured bits steer a branch, a reset clears a qubit that is 1, and the qubit is used again.
  out.push_back(
      {"branch_reset",
       program(
           ir::Profile::Adaptive, {.qubits = 3, .results = 3, .values = 1},
           {block("entry",
                  {gate(GateKind::X, {}, {0}), gate(GateKind::X, {0}, {1}), measure(1, 0),
                   assign(0, ir::Scalar::i1(), read(0)), reset(1)},
                  cond_br(val(0), 1, 2)),
            block("one", {gate(GateKind::X, {0}, {2}), gate(GateKind::Swap, {2}, {0, 1})}, br(3)),
            block("zero", {gate(GateKind::X, {}, {2})}, br(3)),
            block("end", {measure(0, 1), measure(2, 2)}, ret())})});
  return out;
}

// Classical bits as an engine of the fixture: measurements read bits and draw nothing, so the
// one run gives the whole distribution.
struct BitsEngine {
  using Engine = Bits;
  static Engine make(const ir::Program &p) { return Bits::create(p.num_qubits); }
  static int measure(Engine &e, ir::QubitId q, std::uint64_t &rng) {
    return e.measure(q, rng) ? 1 : 0;
  }
  static std::optional<Distribution> probabilities(const ir::Program &program) {
    Bits bits = make(program);
    std::uint64_t rng = 0;
    const auto run = simulator::exec::run_with(
        program, bits, [&](Bits &b, ir::QubitId q) { return b.measure(q, rng) ? 1 : 0; },
        [](Bits &, const ir::Op &, bool) {});
    return Distribution{{simulator::exec::format_results(run.results), 1.0}};
  }
};

class BitsRuns : public ::testing::TestWithParam<EngineProgram> {};

TEST_P(BitsRuns, MatchTheReference) { EXPECT_TRUE(check_engine<BitsEngine>(GetParam(), 200)); }

INSTANTIATE_TEST_SUITE_P(Engines, BitsRuns, ::testing::ValuesIn(classical_programs()),
                         [](const ::testing::TestParamInfo<EngineProgram> &info) {
                           return info.param.name;
                         });

// ---- single gates ----

struct GateCase {
  std::string name;
  std::vector<QubitId> ones; // qubits set before the gate
  ir::Gate gate;
  std::vector<QubitId> after; // qubits set after it
};
void PrintTo(const GateCase &c, std::ostream *os) { *os << c.name; }

class BitsGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(BitsGate, SetsTheExpectedBits) {
  const GateCase &c = GetParam();
  Bits bits = Bits::create(4);
  for (QubitId q : c.ones)
    bits.pauli(q, true, false);
  bits.gate(c.gate, {});
  std::vector<QubitId> got;
  for (QubitId q = 0; q < 4; ++q)
    if (bits.get(q))
      got.push_back(q);
  EXPECT_EQ(got, c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BitsGate,
    ::testing::Values(
        GateCase{"cx_control_zero", {}, gate_of(GateKind::X, {0}, {1}), {}},
        GateCase{"cx_control_one", {0}, gate_of(GateKind::X, {0}, {1}), {0, 1}},
        GateCase{"ccx_one_control_zero", {1}, gate_of(GateKind::X, {0, 1}, {2}), {1}},
        GateCase{"ccx_first_control_zero", {0}, gate_of(GateKind::X, {1, 0}, {2}), {0}},
        GateCase{"ccx_both_one", {0, 1}, gate_of(GateKind::X, {0, 1}, {2}), {0, 1, 2}},
        GateCase{"cswap_exchanges", {0, 1}, gate_of(GateKind::Swap, {0}, {1, 2}), {0, 2}},
        GateCase{"cswap_equal_bits", {0, 1, 2}, gate_of(GateKind::Swap, {0}, {1, 2}), {0, 1, 2}},
        GateCase{"cswap_control_zero", {1}, gate_of(GateKind::Swap, {0}, {1, 2}), {1}},
        GateCase{"swap_one_target", {1}, gate_of(GateKind::Swap, {}, {1}), {1}},
        GateCase{"y_flips", {}, gate_of(GateKind::Y, {}, {3}), {3}},
        GateCase{"cy_flips", {2}, gate_of(GateKind::Y, {2}, {3}), {2, 3}},
        GateCase{"z_keeps", {1}, gate_of(GateKind::Z, {}, {1}), {1}},
        GateCase{"s_keeps", {1}, gate_of(GateKind::S, {}, {1}), {1}},
        GateCase{"t_keeps", {}, gate_of(GateKind::T, {}, {1}), {}},
        GateCase{"rz_keeps", {2}, gate_of(GateKind::Rz, {}, {2}, {build::real(1.0)}), {2}},
        GateCase{"x_two_targets", {0}, gate_of(GateKind::X, {}, {0, 3}), {3}}),
    [](const ::testing::TestParamInfo<GateCase> &info) { return info.param.name; });

// Qubits in different words: a chain of controlled flips across word boundaries.
TEST(Bits, GatesReachAcrossWords) {
  Bits bits = Bits::create(130);
  ASSERT_EQ(bits.words.size(), 3u);
  bits.gate(gate_of(GateKind::X, {}, {0}), {});
  bits.gate(gate_of(GateKind::X, {0}, {63}), {});
  bits.gate(gate_of(GateKind::X, {63}, {64}), {});
  bits.gate(gate_of(GateKind::X, {0, 64}, {129}), {});
  bits.gate(gate_of(GateKind::Swap, {129}, {1, 128}), {}); // equal bits: nothing
  bits.gate(gate_of(GateKind::Swap, {}, {64, 127}), {});
  EXPECT_EQ(bits.words[0], (std::uint64_t{1} << 63) | 1);
  EXPECT_EQ(bits.words[1], std::uint64_t{1} << 63);
  EXPECT_EQ(bits.words[2], std::uint64_t{1} << 1);
}

TEST(Bits, MeasuringReadsWithoutADrawOrAChange) {
  Bits bits = Bits::create(3);
  bits.pauli(1, true, false);
  bits.pauli(2, false, true); // a Z changes nothing
  const std::vector<std::uint64_t> before = bits.words;
  std::uint64_t rng = 12345;
  EXPECT_FALSE(bits.measure(0, rng));
  EXPECT_TRUE(bits.measure(1, rng));
  EXPECT_TRUE(bits.measure(1, rng));
  EXPECT_FALSE(bits.measure(2, rng));
  EXPECT_EQ(rng, 12345u);
  EXPECT_EQ(bits.words, before);
}

TEST(Bits, WordCount) {
  EXPECT_EQ(Bits::create(0).words, std::vector<std::uint64_t>{0});
  EXPECT_EQ(Bits::create(64).words.size(), 1u);
  EXPECT_EQ(Bits::create(65).words.size(), 2u);
}

// What the engine choice keeps away, and qubits at or past the width, stop with a panic rather
// than a wrong register or a stray write (also inside the last word).
TEST(Bits, BrokenInvariantsPanic) {
  Bits bits = Bits::create(3);
  EXPECT_THROW(bits.gate(gate_of(GateKind::H, {}, {0}), {}), Panic);
  EXPECT_THROW(bits.gate(gate_of(GateKind::Rx, {}, {0}, {build::real(0.5)}), {}), Panic);
  EXPECT_THROW(bits.pauli(64, true, false), Panic);
  EXPECT_THROW(bits.pauli(3, true, false), Panic);
  EXPECT_THROW(bits.gate(gate_of(GateKind::X, {3}, {0}), {}), Panic);
  EXPECT_EQ(bits.words, std::vector<std::uint64_t>{0}); // nothing was flipped
  EXPECT_NO_THROW(bits.pauli(2, true, false));
}

} // namespace
} // namespace vorn::fixture
