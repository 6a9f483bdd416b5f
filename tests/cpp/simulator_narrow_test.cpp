// State-vector runs on the qubits a program touches: the same counts at every seed, and the same
// amplitudes, as runs over every qubit the program declares.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "ir/ir.hpp"
#include "opt/remap.hpp"
#include "program_builder.hpp"
#include "simulator/exec.hpp"
#include "simulator/rng.hpp"
#include "simulator/simd.hpp"
#include "simulator/state.hpp"

namespace {

using namespace vorn::ir;
using namespace vorn::build;
namespace exec = vorn::simulator::exec;
namespace fixture = vorn::fixture;
using vorn::simulator::SplitMix64;
using vorn::simulator::state::State;

Program straight(std::uint32_t qubits, std::vector<Op> ops, std::uint32_t results = 0) {
  return program(Profile::Unrestricted, {.qubits = qubits, .results = results},
                 {block("entry", std::move(ops), ret())});
}

// ---- the copy ----

struct NarrowCase {
  std::string name;
  Program program;
  std::optional<std::vector<QubitId>> kept;    // qubits 0 and 1 fixed; nothing: no copy
  std::optional<std::vector<QubitId>> touched; // the touched qubits alone; likewise
};
void PrintTo(const NarrowCase &c, std::ostream *os) { *os << c.name; }

class Narrowed : public ::testing::TestWithParam<NarrowCase> {};

TEST_P(Narrowed, KeepsTheTouchedQubitsAndQubitsZeroAndOneInOrder) {
  const NarrowCase &c = GetParam();
  for (const bool fixed_low : {true, false}) {
    SCOPED_TRACE(fixed_low ? "0 and 1 fixed" : "touched only");
    const std::optional<std::vector<QubitId>> &kept = fixed_low ? c.kept : c.touched;
    const std::optional<exec::Narrowed> got = exec::narrowed(c.program, fixed_low);
    ASSERT_EQ(got.has_value(), kept.has_value());
    if (!got)
      continue;
    EXPECT_EQ(got->kept, *kept);
    EXPECT_EQ(got->program.num_qubits, kept->size());
    // Every op names, in the copy, the position of its original qubit among the kept ones.
    const auto &ops = c.program.blocks[0].ops, &renamed = got->program.blocks[0].ops;
    ASSERT_EQ(renamed.size(), ops.size());
    for (std::size_t i = 0; i < ops.size(); ++i) {
      std::vector<QubitId> want;
      for (const QubitId q : ops[i].qubits())
        want.push_back(
            static_cast<QubitId>(std::find(kept->begin(), kept->end(), q) - kept->begin()));
      EXPECT_EQ(renamed[i].qubits(), want) << "op " << i;
    }
  }
}

std::vector<NarrowCase> narrow_cases() {
  const Op h9 = gate(GateKind::H, {}, {9});
  const Op cx = gate(GateKind::X, {12}, {3});
  using Qubits = std::vector<QubitId>;
  return {
      {"gates_on_3_9_12", straight(16, {h9, cx, measure(3, 0)}, 1), Qubits{0, 1, 3, 9, 12},
       Qubits{3, 9, 12}},
      {"measure_and_reset_touch", straight(10, {reset(7), measure(5, 0)}, 1), Qubits{0, 1, 5, 7},
       Qubits{5, 7}},
      {"swap_and_qubit_one", straight(8, {gate(GateKind::Swap, {}, {1, 6})}), Qubits{0, 1, 6},
       Qubits{1, 6}},
      {"every_qubit_but_one_touched",
       straight(4, {gate(GateKind::H, {}, {2}), gate(GateKind::X, {0}, {3})}), std::nullopt,
       Qubits{0, 2, 3}},
      {"only_zero_and_one_left", straight(3, {gate(GateKind::H, {}, {2})}), std::nullopt,
       Qubits{2}},
      {"every_qubit_touched", straight(2, {gate(GateKind::X, {0}, {1})}), std::nullopt,
       std::nullopt},
      {"one_qubit", straight(1, {}), std::nullopt, Qubits{}},
      // A qubit beyond the register is the engine's to refuse, with its own message.
      {"qubit_beyond", straight(4, {gate(GateKind::H, {}, {6})}), std::nullopt, std::nullopt},
  };
}
INSTANTIATE_TEST_SUITE_P(Programs, Narrowed, ::testing::ValuesIn(narrow_cases()),
                         [](const auto &info) { return info.param.name; });

// ---- runs ----

// The program with qubit q moved to q * stride + offset, in a register of `width` qubits.
Program spread(const Program &p, std::uint32_t stride, std::uint32_t offset, std::uint32_t width) {
  Program out = p;
  out.num_qubits = width;
  for (Block &b : out.blocks)
    for (Op &op : b.ops)
      op = vorn::opt::remap(std::move(op), [&](QubitId q) { return q * stride + offset; });
  return out;
}

// Random circuits whose rotations carry angles, so that every amplitude has rounding to lose.
Program rotations(std::uint32_t qubits, std::uint64_t seed) {
  Program p = fixture::detail::random_circuit(
      qubits, 30 * qubits, seed,
      {GateKind::H, GateKind::T, GateKind::Rx, GateKind::Ry, GateKind::X, GateKind::Swap});
  std::uint64_t rng = seed;
  for (Block &b : p.blocks)
    for (Op &op : b.ops)
      if (Gate *g = op.as_gate(); g && g->kind.num_params() == 1 && g->params.empty())
        g->params.push_back(real(6.283185307179586 * SplitMix64::next_f64(rng)));
  return p;
}

// The shared engine programs and random rotations, each moved onto a sparse set of qubits:
// qubit 0 touched and 1 not, both untouched, and every other qubit.
std::vector<fixture::EngineProgram> sparse_programs() {
  std::vector<fixture::EngineProgram> base = fixture::engine_programs();
  base.push_back({"rotations5", rotations(5, 3)});
  base.push_back({"rotations6", rotations(6, 8)});
  // A mid-circuit measurement that later gates depend on, as the rotations meet it.
  Program mid = rotations(4, 5);
  std::vector<Op> &ops = mid.blocks[0].ops;
  ops.insert(ops.begin() + 40, measure(2, 2));
  base.push_back({"rotations_mid_measure", mid});
  std::vector<fixture::EngineProgram> out;
  for (const auto &[name, p] : base) {
    const std::uint32_t n = p.num_qubits;
    if (n <= 4) // the widest spread only where its register stays small
      out.push_back({name + "_stride3", spread(p, 3, 0, 3 * n + 1)});
    out.push_back({name + "_from2", spread(p, 2, 2, 2 * n + 3)});
    out.push_back({name + "_odd", spread(p, 2, 1, 2 * n + 1)});
  }
  return out;
}

// The final state of one shot with the measurements drawn from `seed`, on a state with
// `settings`.
State final_state(const Program &p, std::uint64_t seed, const State::Settings &settings) {
  State s = fixture::StateVectorEngine::make(p);
  s.configure(settings);
  std::uint64_t rng = SplitMix64::measurement_stream(seed);
  exec::run_with(
      p, s, [&](State &e, QubitId q) { return e.measure(q, rng) ? 1 : 0; },
      [](State &, const Op &, bool) {});
  return s;
}

void expect_equal_amplitudes(const State &got, const State &want) {
  ASSERT_EQ(got.num_qubits, want.num_qubits);
  for (std::size_t i = 0; i < want.re.size(); ++i) {
    // == holds for zeros of either sign, which are the only values allowed to differ.
    ASSERT_TRUE(got.re[i] == want.re[i] && got.im[i] == want.im[i])
        << "index " << i << ": " << got.re[i] << " " << got.im[i] << " against " << want.re[i]
        << " " << want.im[i];
  }
}

class NarrowedRun : public ::testing::TestWithParam<fixture::EngineProgram> {};

TEST_P(NarrowedRun, GivesTheAmplitudesOfTheFullRegisterWithEveryKernel) {
  const Program &p = GetParam().program;
  const std::optional<exec::Narrowed> narrow = exec::narrowed(p);
  ASSERT_TRUE(narrow);
  const bool vector = vorn::simulator::simd::avx2_available();
  for (const State::Settings settings :
       {State::Settings{}, State::Settings{.block_qubits = 0}, State::Settings{.block_qubits = 4},
        State::Settings{.kernels = vorn::simulator::simd::Kernels::Avx2},
        State::Settings{.by_shape = false},
        State::Settings{.kernels = vorn::simulator::simd::Kernels::Portable}}) {
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
      const State want = final_state(p, seed, settings);
      const auto got =
          exec::widened(final_state(narrow->program, seed, settings), narrow->kept, p.num_qubits);
      ASSERT_TRUE(got);
      expect_equal_amplitudes(*got, want);
    }
    if (!vector)
      break;
  }
}

// Per shot: every tally, line and the kept state equal to the run over the full register. Sampled:
// the counts equal to shots drawn from the full register's prepared state.
TEST_P(NarrowedRun, CountsEqualTheFullRegistersAtEverySeed) {
  const Program &p = GetParam().program;
  const bool per_shot = exec::needs_per_shot(p);
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    const exec::RunSettings settings{.shots = 300, .seed = seed, .keep_state = true};
    const auto got = exec::execute(p, settings);
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->state);
    EXPECT_EQ(got->sampled, !per_shot);
    if (per_shot) {
      std::optional<State> slot;
      const auto want = exec::shots(
          p, settings, nullptr, slot,
          [&](std::optional<State> &s) { return exec::detail::fresh(s, p.num_qubits); },
          [](const State &) {});
      ASSERT_TRUE(want && slot);
      EXPECT_EQ(got->counts, want->counts) << "seed " << seed;
      EXPECT_EQ(got->returned, want->returned);
      EXPECT_EQ(got->outputs, want->outputs);
      expect_equal_amplitudes(*got->state, *slot);
      continue;
    }
    // The prepared state: the gates alone, the measurements left to the draws.
    State prepared = fixture::StateVectorEngine::make(p);
    exec::run_with(
        p, prepared, [](State &, QubitId) { return 0; }, [](State &, const Op &, bool) {});
    expect_equal_amplitudes(*got->state, prepared);
    const exec::Plan plan = exec::measurement_plan(p);
    std::map<std::string, std::uint64_t> want;
    std::uint64_t rng = SplitMix64::measurement_stream(seed);
    exec::draw_indices({prepared.re.data(), prepared.re.size()},
                       {prepared.im.data(), prepared.im.size()}, settings.shots, rng,
                       [&](std::size_t index, std::uint64_t times) {
                         std::vector<bool> results(p.num_results);
                         for (const auto &[q, r] : plan)
                           results.at(r) = (index >> q) & 1;
                         want[exec::count_key(results)] += times;
                       });
    EXPECT_EQ(got->counts, want) << "seed " << seed;
  }
}

INSTANTIATE_TEST_SUITE_P(Sparse, NarrowedRun, ::testing::ValuesIn(sparse_programs()),
                         [](const auto &info) { return info.param.name; });

TEST(NarrowedRun, KeptStateSpansEveryDeclaredQubit) {
  // ry on qubit 21 of 22 runs on qubits 0, 1 and 21; the kept state has all 2^22 amplitudes,
  // those of ry on qubit 2 of 3 (a target of the same kind) at indices 0 and 2^21.
  const Op ry = gate(GateKind::Ry, {}, {21}, {real(0.3)});
  const auto out = exec::execute(straight(22, {ry}), {.shots = 0, .seed = 1, .keep_state = true});
  ASSERT_TRUE(out && out->state);
  State want = fixture::StateVectorEngine::make(straight(3, {}));
  want.gate(gate_of(GateKind::Ry, {}, {2}, {real(0.3)}), std::vector<double>{0.3});
  const State &got = *out->state;
  EXPECT_EQ(got.num_qubits, 22u);
  EXPECT_EQ(got.re[0], want.re[0]);
  EXPECT_EQ(got.re[std::size_t{1} << 21], want.re[4]);
  std::size_t nonzero = 0;
  for (std::size_t i = 0; i < got.re.size(); ++i)
    nonzero += got.re[i] != 0 || got.im[i] != 0 ? 1 : 0;
  EXPECT_EQ(nonzero, 2u);
}

} // namespace
