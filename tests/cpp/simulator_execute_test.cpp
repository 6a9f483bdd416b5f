// The engine choice of a run, the per-shot driver, calibration noise and bond-capped runs.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "device/calibration.hpp"
#include "engine_fixture.hpp"
#include "ir/ir.hpp"
#include "limited_child.hpp"
#include "program_builder.hpp"
#include "simulator/exec.hpp"
#include "simulator/matrix.hpp"
#include "simulator/mps.hpp"
#include "simulator/rng.hpp"
#include "simulator/state.hpp"
#include "simulator/tableau.hpp"

namespace {

using namespace vorn::ir;
using namespace vorn::build;
namespace exec = vorn::simulator::exec;
namespace fixture = vorn::fixture;
namespace calibration = vorn::calibration;
using calibration::Calibration;
using vorn::simulator::SplitMix64;
using vorn::simulator::state::State;

Op h(QubitId q) { return gate(GateKind::H, {}, {q}); }
Op x(QubitId q) { return gate(GateKind::X, {}, {q}); }
Op tee(QubitId q) { return gate(GateKind::T, {}, {q}); }
Op cx(QubitId c, QubitId q) { return gate(GateKind::X, {c}, {q}); }

// One straight-line block over `qubits` qubits and `results` results.
Program straight(std::uint32_t qubits, std::vector<Op> ops, std::uint32_t results = 0) {
  return program(Profile::Unrestricted, {.qubits = qubits, .results = results, .values = 4},
                 {block("entry", std::move(ops), ret())});
}

// x on qubit 0, measured, then copied to the highest qubit and undone: gates after a measurement
// of their qubit make every shot run on its own.
Program classical_per_shot(std::uint32_t qubits) {
  return straight(qubits, {x(0), measure(0, 0), cx(0, qubits - 1), x(0), measure(qubits - 1, 1)},
                  2);
}

// A loop that never ends, with a message and a measurement in its block.
Program forever(std::uint32_t qubits, std::vector<Op> extra = {}) {
  std::vector<Op> ops = std::move(extra);
  ops.push_back(message("pass"));
  ops.push_back(measure(0, 0));
  return program(Profile::Unrestricted, {.qubits = qubits, .results = 1, .values = 4},
                 {block("loop", std::move(ops), br(0))});
}

void expect_same(const exec::ExecOutcome &a, const exec::ExecOutcome &b, int line) {
  SCOPED_TRACE(line);
  EXPECT_EQ(a.counts, b.counts);
  EXPECT_EQ(a.returned, b.returned);
  EXPECT_EQ(a.messages, b.messages);
  EXPECT_EQ(a.outputs, b.outputs);
  EXPECT_EQ(a.stopped, b.stopped);
  EXPECT_EQ(a.sampled, b.sampled);
  EXPECT_EQ(a.discarded, b.discarded);
  EXPECT_EQ(a.state.has_value(), b.state.has_value());
}

std::uint64_t total(const std::map<std::string, std::uint64_t> &tally) {
  std::uint64_t sum = 0;
  for (const auto &[key, count] : tally)
    sum += count;
  return sum;
}

// ---- the roads of `execute` ----

// Runs a per-shot program on one engine through the driver alone, keeping the last state.
template <class Engine>
exec::ExecOutcome direct_shots(const Program &p, const exec::RunSettings &settings) {
  std::optional<Engine> slot;
  auto out = exec::shots(
      p, settings, nullptr, slot,
      [&](std::optional<Engine> &s) { return exec::detail::fresh(s, p.num_qubits); },
      [](const Engine &) {});
  EXPECT_TRUE(out.has_value());
  if constexpr (std::is_same_v<Engine, State>)
    if (settings.keep_state && slot)
      out->state = std::move(*slot);
  return std::move(*out);
}

TEST(Execute, TwentyClassicalQubitsRunOnTheStateVectorAndTwentyOneOnBits) {
  exec::RunSettings settings{.shots = 100, .seed = 7, .keep_state = true};
  const Program narrow = classical_per_shot(20);
  auto got = exec::execute(narrow, settings);
  ASSERT_TRUE(got);
  expect_same(*got, direct_shots<State>(narrow, settings), __LINE__);
  ASSERT_TRUE(got->state);
  EXPECT_EQ(got->state->num_qubits, 20u);

  const Program wide = classical_per_shot(21);
  settings.shots = 1000;
  got = exec::execute(wide, settings);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->state);
  EXPECT_FALSE(got->sampled);
  // One run stands for all 1000 shots.
  EXPECT_EQ(got->counts, (std::map<std::string, std::uint64_t>{{"11", 1000}}));
}

TEST(Execute, FiveThousandCliffordQubitsRunOnTheTableauAndOneMoreOnMatrixProductStates) {
  // Per shot (an x after the measurement of qubit 0), which keeps the stabilizer-rank engine
  // away: it takes straight-line programs only.
  const exec::RunSettings settings{.shots = 24, .seed = 3};
  const auto ghz = [](std::uint32_t n) {
    return straight(n,
                    {h(0), h(1), h(2), cx(0, n - 1), measure(0, 0), measure(1, 1), measure(2, 2),
                     measure(n - 1, 3), x(0)},
                    4);
  };
  const Program tableau_sized = ghz(5000);
  auto got = exec::execute(tableau_sized, settings);
  ASSERT_TRUE(got);
  expect_same(*got, direct_shots<vorn::simulator::tableau::Tableau>(tableau_sized, settings),
              __LINE__);

  const Program chain_sized = ghz(5001);
  got = exec::execute(chain_sized, settings);
  ASSERT_TRUE(got);
  const auto bonded = exec::execute_bonded(chain_sized, settings, 32);
  ASSERT_TRUE(bonded && *bonded);
  expect_same(*got, **bonded, __LINE__);
  EXPECT_EQ(total(got->counts), 24u);
  // Qubit 0 and the last qubit agree in every shot.
  for (const auto &[key, count] : got->counts)
    EXPECT_EQ(key[0], key[3]) << key;
}

TEST(Execute, StraightLineRunsAreSampledOnTheirEngine) {
  const exec::RunSettings settings{.shots = 24, .seed = 3};
  const Program clifford =
      straight(5000, {h(0), h(1), cx(0, 4999), measure(0, 0), measure(1, 1), measure(4999, 2)}, 3);
  const auto got = exec::execute(clifford, settings);
  ASSERT_TRUE(got);
  const auto [want, engine] =
      exec::execute_sampled(clifford, settings, vorn::simulator::tableau::Tableau::create(5000));
  expect_same(*got, want, __LINE__);
  EXPECT_TRUE(got->sampled);
}

TEST(Execute, TenTGatesRunOnTheStabilizerRankEngineAndElevenOnMatrixProductStates) {
  const exec::RunSettings settings{.shots = 200, .seed = 11};
  const auto circuit = [](std::size_t t_gates) {
    std::vector<Op> ops = {h(0)};
    for (QubitId q = 1; q < 40; ++q)
      ops.push_back(cx(q - 1, q));
    for (std::size_t i = 0; i < t_gates; ++i)
      ops.push_back(tee(static_cast<QubitId>(i)));
    ops.push_back(h(0));
    ops.push_back(measure(0, 0));
    ops.push_back(measure(39, 1));
    return straight(40, std::move(ops), 2);
  };
  const Program ten = circuit(10);
  const std::optional<Program> copy = exec::ranked(ten);
  ASSERT_TRUE(copy);
  auto got = exec::execute(ten, settings);
  ASSERT_TRUE(got);
  auto want = exec::execute_ranked(*copy, 40, settings);
  ASSERT_TRUE(want);
  expect_same(*got, *want, __LINE__);

  const Program eleven = circuit(11);
  ASSERT_FALSE(exec::ranked(eleven));
  got = exec::execute(eleven, settings);
  ASSERT_TRUE(got);
  const auto bonded = exec::execute_bonded(eleven, settings, 32);
  ASSERT_TRUE(bonded && *bonded);
  expect_same(*got, **bonded, __LINE__);
  EXPECT_TRUE(got->sampled);
}

// ---- the per-shot driver ----

struct PerShotCase {
  std::string name;
  Program program;
};
void PrintTo(const PerShotCase &c, std::ostream *os) { *os << c.name; }

class PerShot : public ::testing::TestWithParam<PerShotCase> {};

TEST_P(PerShot, ZeroShotsTallyOneShotAndMessagesAreTheFirstShots) {
  for (const std::uint64_t shots : {0u, 5u}) {
    const auto got = exec::execute(GetParam().program, {.shots = shots, .seed = 1});
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->sampled);
    EXPECT_FALSE(got->stopped);
    EXPECT_EQ(total(got->counts), std::max<std::uint64_t>(shots, 1));
    EXPECT_EQ(got->messages, std::vector<std::string>{"hello"});
    EXPECT_FALSE(got->state); // not asked for
  }
}

TEST_P(PerShot, AForeverLoopStopsWithEmptyTallies) {
  const Program &p = GetParam().program;
  const Program looping = forever(p.num_qubits, {p.blocks[0].ops[0]});
  const auto got = exec::execute(looping, {.shots = 3, .seed = 1, .keep_state = true});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->stopped);
  EXPECT_TRUE(got->counts.empty());
  EXPECT_TRUE(got->returned.empty());
  EXPECT_TRUE(got->messages.empty());
  EXPECT_FALSE(got->state);
}

INSTANTIATE_TEST_SUITE_P(
    Engines, PerShot,
    ::testing::Values(
        PerShotCase{"state_vector",
                    straight(2, {h(0), measure(0, 0), x(0), message("hello"), measure(0, 1)}, 2)},
        PerShotCase{"bits",
                    straight(25, {x(3), measure(3, 0), x(3), message("hello"), measure(3, 1)}, 2)},
        PerShotCase{"tableau",
                    straight(25, {h(3), measure(3, 0), x(3), message("hello"), measure(3, 1)}, 2)}),
    [](const auto &info) { return info.param.name; });

TEST(PerShot, MessagesAndOutputsAreThoseOfTheFirstShotAlone) {
  // Each shot leaves "one" or "zero" by its own measurement.
  const Program p = program(
      Profile::Unrestricted, {.qubits = 1, .results = 1, .values = 4},
      {block({h(0), measure(0, 0), assign(0, Scalar::i1(), read(0))}, cond_br(val(0), 1, 2)),
       block({message("one"), record_result(0)}, ret()), block({message("zero")}, ret())});
  for (const std::uint64_t seed : {1u, 2u, 3u, 4u}) {
    const auto first = exec::execute(p, {.shots = 1, .seed = seed});
    const auto many = exec::execute(p, {.shots = 40, .seed = seed});
    ASSERT_TRUE(first && many);
    ASSERT_EQ(first->messages.size(), 1u);
    EXPECT_EQ(many->messages, first->messages);
    EXPECT_EQ(many->outputs, first->outputs);
    EXPECT_EQ(many->counts.size(), 2u);
    // Shots that took the branch without a record tally "(nothing)".
    EXPECT_EQ(many->returned.at("(nothing)"), many->counts.at("0"));
    EXPECT_EQ(many->returned.at("1"), many->counts.at("1"));
  }
}

TEST(PerShot, KeepsTheLastShotsStateOnlyWhenAsked) {
  // Qubit 1 copies the measured qubit 0, so the last shot's state is one of two basis states.
  const Program p = straight(2, {h(0), measure(0, 0), cx(0, 1), measure(1, 1)}, 2);
  const auto kept = exec::execute(p, {.shots = 9, .seed = 5, .keep_state = true});
  ASSERT_TRUE(kept && kept->state);
  const State &s = *kept->state;
  EXPECT_NEAR(s.re[0] * s.re[0] + s.re[3] * s.re[3], 1.0, 1e-12);
  const auto plain = exec::execute(p, {.shots = 9, .seed = 5});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->state);
  EXPECT_EQ(plain->counts, kept->counts);
}

TEST(PerShot, CountsFollowTheExactDistribution) {
  for (const fixture::EngineProgram &p : fixture::engine_programs()) {
    const auto got = exec::execute(p.program, {.shots = 4000, .seed = 17});
    ASSERT_TRUE(got) << p.name;
    EXPECT_TRUE(fixture::counts_match(got->counts, fixture::reference_distribution(p.program)))
        << p.name;
  }
}

// ---- noise: the hooks and their draws ----

// The inverse of the generator's increment modulo 2^64: a stream's state moves by one
// increment per draw, so (now - start) times this is the number of draws taken.
std::uint64_t increment_inverse() {
  std::uint64_t inv = SplitMix64::kGamma;
  for (int i = 0; i < 6; ++i)
    inv *= 2 - SplitMix64::kGamma * inv;
  return inv;
}

// An engine that writes down each call with the draws taken from both streams so far; its
// measurement takes one uniform and answers 0.
struct Tracer {
  const exec::Streams *streams;
  exec::Streams start;
  std::vector<std::string> log;

  std::string at() const {
    const std::uint64_t inv = increment_inverse();
    return " @" + std::to_string((streams->measurement - start.measurement) * inv) + "," +
           std::to_string((streams->noise - start.noise) * inv);
  }
  static std::size_t width() { return 2; }
  static bool supports(const Gate &) { return true; }
  void gate(const Gate &g, std::span<const double>) {
    log.push_back(std::string(g.kind.name()) + at());
  }
  void pauli(std::size_t q, bool, bool) { log.push_back("pauli " + std::to_string(q) + at()); }
  bool measure(std::size_t q, std::uint64_t &rng) {
    log.push_back("measure " + std::to_string(q) + at());
    (void)SplitMix64::next_f64(rng);
    return false;
  }
};

struct DrawCase {
  std::string name;
  bool noisy;
  std::vector<std::string> log; // with the draws (measurement, noise) taken before each call
  std::string end;
  std::string key;
};
void PrintTo(const DrawCase &c, std::ostream *os) { *os << c.name; }

class Draws : public ::testing::TestWithParam<DrawCase> {};

TEST_P(Draws, FollowTheOrderOfEachOp) {
  const DrawCase &c = GetParam();
  // The x on qubit 0 always fails and draws its Pauli; the cx never fails; qubit 1 always reads
  // wrong. No T1 or T2: every idle channel is drawn but never applies anything.
  Calibration cal;
  cal.single_error = {{0, 1.0}};
  cal.cx_error = {{{0, 1}, 0.0}};
  cal.readout_error = {{1, 1.0}};
  const Program p = straight(2, {x(0), cx(0, 1), measure(1, 0), reset(0)}, 1);
  exec::Streams streams(42);
  Tracer engine{&streams, streams, {}};
  exec::Hooks<Tracer> hooks(c.noisy ? &cal : nullptr, streams);
  hooks.start_shot();
  const exec::ShotRun run = exec::run_with(
      p, engine, [&](Tracer &e, QubitId q) { return hooks.measure_hook(e, q); },
      [&](Tracer &e, const Op &op, bool after) { hooks.op_hook(e, op, after); });
  EXPECT_EQ(engine.log, c.log);
  EXPECT_EQ(engine.at(), c.end);
  EXPECT_EQ(exec::format_results(run.results), c.key);
}

INSTANTIATE_TEST_SUITE_P(
    Hooks, Draws,
    ::testing::Values(
        // Measurement and reset each take the engine's draw alone; noise is never drawn.
        DrawCase{
            "ideal", false, {"x @0,0", "x @0,0", "measure 1 @0,0", "measure 0 @1,0"}, " @2,0", "0"},
        // x: no idle (first use), depolarising test and its Pauli index, the Pauli. cx: the idle
        // channel of qubit 0 only, then a test that does not fire. Measure: the idle channel of
        // qubit 1, the engine's draw, a readout uniform that flips. Reset: the idle channel, the
        // engine's draw and a readout uniform, although qubit 0 has no readout error.
        DrawCase{"noisy",
                 true,
                 {"x @0,0", "pauli 0 @0,2", "x @0,3", "measure 1 @0,5", "measure 0 @2,6"},
                 " @4,6",
                 "1"}),
    [](const auto &info) { return info.param.name; });

// Writes down the Pauli string that one depolarising error applies, "I" for untouched qubits.
struct PauliLog {
  std::string current;
  std::size_t width() const { return current.size(); }
  static bool supports(const Gate &) { return true; }
  void gate(const Gate &, std::span<const double>) {}
  void pauli(std::size_t q, bool x, bool z) {
    char &c = current.at(q);
    ASSERT_EQ(c, 'I') << "qubit " << q << " got two Paulis";
    c = x && z ? 'Y' : x ? 'X' : 'Z';
  }
};

struct DepolarizeCase {
  std::string name;
  Gate gate;
  Calibration calibration;
  std::size_t qubits;
  std::uint64_t draws_per_call;
  std::size_t strings; // how many distinct strings may appear, each equally likely
};
void PrintTo(const DepolarizeCase &c, std::ostream *os) { *os << c.name; }

class Depolarize : public ::testing::TestWithParam<DepolarizeCase> {};

TEST_P(Depolarize, PicksEveryNonIdentityPauliAlike) {
  const DepolarizeCase &c = GetParam();
  const std::uint64_t calls = 200 * std::max<std::size_t>(c.strings, 1);
  std::uint64_t rng = 9;
  fixture::Counts counts;
  PauliLog engine;
  for (std::uint64_t i = 0; i < calls; ++i) {
    engine.current.assign(c.qubits, 'I');
    const std::uint64_t before = rng;
    exec::depolarize(engine, c.gate, c.calibration, rng);
    ASSERT_EQ((rng - before) * increment_inverse(), c.draws_per_call);
    ++counts[engine.current];
  }
  if (c.strings == 0) {
    EXPECT_EQ(counts, (fixture::Counts{{std::string(c.qubits, 'I'), calls}}));
    return;
  }
  EXPECT_FALSE(counts.contains(std::string(c.qubits, 'I')));
  fixture::Distribution want;
  std::vector<std::string> all = {""};
  for (std::size_t q = 0; q < c.qubits; ++q) {
    std::vector<std::string> longer;
    for (const std::string &s : all)
      for (const char p : std::string("IXYZ"))
        longer.push_back(s + p);
    all = std::move(longer);
  }
  for (const std::string &s : all)
    if (s != std::string(c.qubits, 'I'))
      want[s] = 1.0 / static_cast<double>(c.strings);
  EXPECT_TRUE(fixture::counts_match(counts, want));
}

Calibration single_error(double e) {
  Calibration cal;
  cal.single_error = {{0, e}};
  return cal;
}
Calibration cx_error(double e) {
  Calibration cal;
  cal.cx_error = {{{0, 1}, e}};
  return cal;
}

INSTANTIATE_TEST_SUITE_P(
    Errors, Depolarize,
    ::testing::Values(
        DepolarizeCase{"one_qubit", gate_of(GateKind::H, {}, {0}), single_error(1.0), 1, 2, 3},
        DepolarizeCase{"cx", gate_of(GateKind::X, {0}, {1}), cx_error(1.0), 2, 2, 15},
        DepolarizeCase{"swap", gate_of(GateKind::Swap, {}, {0, 1}), cx_error(1.0), 2, 2, 15},
        DepolarizeCase{"no_error", gate_of(GateKind::X, {0}, {1}), cx_error(0.0), 2, 1, 0}),
    [](const auto &info) { return info.param.name; });

// Gates on 32 or more qubits: one word per 32 qubits, never the identity, and each qubit gets an
// X part and a Z part in half of the errors each.
class WideDepolarize : public ::testing::TestWithParam<std::size_t> {};

TEST_P(WideDepolarize, FlipsEachQubitInHalfTheErrors) {
  const std::size_t m = GetParam();
  std::vector<QubitId> controls;
  for (QubitId q = 0; q + 1 < m; ++q)
    controls.push_back(q);
  const Gate g = gate_of(GateKind::X, controls, {static_cast<QubitId>(m - 1)});
  const Calibration cal = cx_error(1.0); // every pair reads the mean error, 1
  const std::uint64_t calls = 2000;
  std::vector<fixture::Counts> x_parts(m), z_parts(m);
  std::uint64_t rng = 5;
  PauliLog engine;
  for (std::uint64_t i = 0; i < calls; ++i) {
    engine.current.assign(m, 'I');
    exec::depolarize(engine, g, cal, rng);
    ASSERT_NE(engine.current, std::string(m, 'I'));
    for (std::size_t q = 0; q < m; ++q) {
      const char c = engine.current[q];
      ++x_parts[q][c == 'X' || c == 'Y' ? "1" : "0"];
      ++z_parts[q][c == 'Z' || c == 'Y' ? "1" : "0"];
    }
  }
  const fixture::Distribution half = {{"0", 0.5}, {"1", 0.5}};
  for (std::size_t q = 0; q < m; ++q) {
    EXPECT_TRUE(fixture::counts_match(x_parts[q], half)) << "X on qubit " << q;
    EXPECT_TRUE(fixture::counts_match(z_parts[q], half)) << "Z on qubit " << q;
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, WideDepolarize, ::testing::Values(31, 32, 33, 34, 64, 65));

TEST(Noise, ThirtyThreeControlsOnBitsFlipEachGateQubitInHalfTheShots) {
  // 40 qubits, classical: the bits engine. The controls are all 0, so only the noise acts.
  std::vector<QubitId> controls;
  for (QubitId q = 0; q < 33; ++q)
    controls.push_back(q);
  std::vector<Op> ops = {gate(GateKind::X, controls, {33})};
  for (QubitId q = 0; q < 34; ++q)
    ops.push_back(measure(q, q));
  const Program p = straight(40, std::move(ops), 34);
  const Calibration cal = cx_error(1.0);
  const exec::RunSettings settings{.shots = 2000, .seed = 21};
  const auto got = exec::execute_noisy(p, settings, cal);
  ASSERT_TRUE(got);
  const auto again = exec::execute_noisy(p, settings, cal);
  ASSERT_TRUE(again);
  EXPECT_EQ(got->counts, again->counts);
  std::vector<fixture::Counts> flips(34);
  for (const auto &[key, count] : got->counts)
    for (std::size_t q = 0; q < 34; ++q)
      flips[q][std::string(1, key[q])] += count;
  const fixture::Distribution half = {{"0", 0.5}, {"1", 0.5}};
  for (std::size_t q = 0; q < 34; ++q)
    EXPECT_TRUE(fixture::counts_match(flips[q], half)) << "qubit " << q;
}

// ---- noise: whole runs ----

TEST(Noise, AnAllZeroCalibrationOnBitsGivesTheIdealCounts) {
  Calibration zero;
  zero.single_error = {{0, 0.0}, {1, 0.0}};
  zero.cx_error = {{{0, 1}, 0.0}};
  zero.readout_error = {{0, 0.0}, {1, 0.0}, {24, 0.0}};
  zero.single_time = {{0, 30.0}};
  zero.cx_time = {{{0, 1}, 200.0}};
  const Program p = program(
      Profile::Unrestricted, {.qubits = 25, .results = 2, .values = 4},
      {block({x(0), measure(0, 0), assign(0, Scalar::i1(), read(0))}, cond_br(val(0), 1, 2)),
       block({cx(0, 24), record_result(0)}, br(2)),
       block({measure(24, 1), record_result(1)}, ret())});
  const exec::RunSettings settings{.shots = 50, .seed = 8};
  const auto ideal = exec::execute(p, settings);
  const auto noisy = exec::execute_noisy(p, settings, zero);
  ASSERT_TRUE(ideal && noisy);
  EXPECT_EQ(noisy->counts, ideal->counts);
  EXPECT_EQ(noisy->returned, ideal->returned);
  EXPECT_EQ(noisy->outputs, ideal->outputs);
  EXPECT_EQ(noisy->counts, (std::map<std::string, std::uint64_t>{{"11", 50}}));
}

// Readout error 1 on qubits 0 to 2, none on qubit 3. Qubit 0 is reset: its |0> reads 1, so the
// reset applies X and leaves |1>, which the cx copies to qubit 3.
class ReadoutOne : public ::testing::TestWithParam<PerShotCase> {};

TEST_P(ReadoutOne, InvertsEveryBitAndAResetOfZeroLeavesOne) {
  Calibration cal;
  cal.readout_error = {{0, 1.0}, {1, 1.0}, {2, 1.0}};
  const exec::RunSettings settings{.shots = 40, .seed = 2};
  const auto got = exec::execute_noisy(GetParam().program, settings, cal);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->counts, (std::map<std::string, std::uint64_t>{{"0011", 40}}));
  EXPECT_FALSE(got->sampled);
}

Program readout_program(std::uint32_t qubits, std::vector<Op> filler) {
  std::vector<Op> ops = std::move(filler);
  for (Op op :
       {x(1), reset(0), cx(0, 3), measure(0, 0), measure(1, 1), measure(2, 2), measure(3, 3)})
    ops.push_back(op);
  return straight(qubits, std::move(ops), 4);
}

INSTANTIATE_TEST_SUITE_P(
    Engines, ReadoutOne,
    ::testing::Values(PerShotCase{"state_vector", readout_program(4, {})},
                      PerShotCase{"bits", readout_program(21, {})},
                      PerShotCase{"tableau", readout_program(30, {h(29), h(29)})},
                      PerShotCase{"matrix_product_state", readout_program(40, {h(39), tee(39)})}),
    [](const auto &info) { return info.param.name; });

TEST(Noise, TheSeedDecidesTheCounts) {
  Calibration cal;
  cal.single_error = {{0, 0.05}, {1, 0.05}, {2, 0.05}};
  cal.cx_error = {{{0, 1}, 0.1}, {{1, 2}, 0.1}};
  cal.readout_error = {{0, 0.05}, {2, 0.05}};
  const Program p =
      straight(3, {h(0), cx(0, 1), cx(1, 2), measure(0, 0), measure(1, 1), measure(2, 2)}, 3);
  const auto a = exec::execute_noisy(p, {.shots = 2000, .seed = 4}, cal);
  const auto b = exec::execute_noisy(p, {.shots = 2000, .seed = 4}, cal);
  const auto c = exec::execute_noisy(p, {.shots = 2000, .seed = 5}, cal);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->counts, b->counts);
  EXPECT_NE(a->counts, c->counts);
  EXPECT_GT(a->counts.size(), 2u); // the errors reach beyond the two ideal outcomes
}

TEST(Noise, ZeroShotsRunOneAndAStoppedFirstShotLeavesNothing) {
  Calibration cal;
  cal.readout_error = {{0, 0.5}};
  const Program p = straight(1, {h(0), message("m"), measure(0, 0)}, 1);
  const auto one = exec::execute_noisy(p, {.shots = 0, .seed = 1}, cal);
  ASSERT_TRUE(one);
  EXPECT_EQ(total(one->counts), 1u);
  EXPECT_EQ(one->messages, std::vector<std::string>{"m"});
  const auto stopped = exec::execute_noisy(forever(1), {.shots = 4, .seed = 1}, cal);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->stopped);
  EXPECT_TRUE(stopped->counts.empty());
  EXPECT_TRUE(stopped->messages.empty());
}

// ---- noise against an exact density matrix ----

using Complex = std::complex<double>;
using Dense = std::vector<std::vector<Complex>>;

Dense times(const Dense &a, const Dense &b) {
  const std::size_t d = a.size();
  Dense out(d, std::vector<Complex>(d));
  for (std::size_t i = 0; i < d; ++i)
    for (std::size_t k = 0; k < d; ++k)
      if (a[i][k] != Complex{})
        for (std::size_t j = 0; j < d; ++j)
          out[i][j] += a[i][k] * b[k][j];
  return out;
}

Dense adjoint(const Dense &a) {
  Dense out = a;
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < a.size(); ++j)
      out[i][j] = std::conj(a[j][i]);
  return out;
}

// The full matrix of a gate with one target and any controls.
Dense full(const Gate &g, std::span<const double> params, std::size_t n) {
  const auto m = vorn::simulator::matrix::matrix_for(g.kind.tag, g.kind.matrix(), params);
  const Complex entry[2][2] = {{m.a, m.b}, {m.c, m.d}};
  const std::size_t d = std::size_t{1} << n, t = g.targets[0];
  std::size_t controls = 0;
  for (const QubitId c : g.controls)
    controls |= std::size_t{1} << c;
  Dense u(d, std::vector<Complex>(d));
  for (std::size_t j = 0; j < d; ++j) {
    if ((j & controls) != controls) {
      u[j][j] = 1;
      continue;
    }
    const std::size_t bit = (j >> t) & 1;
    for (std::size_t out = 0; out < 2; ++out)
      u[(j & ~(std::size_t{1} << t)) | (out << t)][j] = entry[out][bit];
  }
  return u;
}

// P rho P for a Pauli string given by its X and Z masks.
Dense conjugated(const Dense &rho, std::size_t xs, std::size_t zs) {
  const std::size_t d = rho.size();
  Dense out(d, std::vector<Complex>(d));
  for (std::size_t i = 0; i < d; ++i)
    for (std::size_t j = 0; j < d; ++j) {
      const int sign = std::popcount((i & zs) ^ (j & zs)) % 2 ? -1 : 1;
      out[i][j] = static_cast<double>(sign) * rho[i ^ xs][j ^ xs];
    }
  return out;
}

void mix(Dense &rho, const Dense &other, double weight) {
  for (std::size_t i = 0; i < rho.size(); ++i)
    for (std::size_t j = 0; j < rho.size(); ++j)
      rho[i][j] += weight * other[i][j];
}

// The exact result distribution of a noisy straight-line program whose measurements all come at
// the end, one per qubit into the result of the same index: the density matrix through every
// idle channel, gate and depolarising channel, then the readout errors on the diagonal.
fixture::Distribution exact_noisy(const Program &p, const Calibration &cal) {
  const std::size_t n = p.num_qubits, d = std::size_t{1} << n;
  Dense rho(d, std::vector<Complex>(d));
  rho[0][0] = 1;
  calibration::Clock clock;
  for (const Op &op : p.blocks[0].ops) {
    for (const calibration::IdleChannel &c : clock.begin(cal, op)) {
      const std::size_t bit = std::size_t{1} << c.qubit;
      const Dense before = rho;
      const auto [px, py, pz] = c.rates;
      for (auto &row : rho)
        for (Complex &v : row)
          v *= 1 - px - py - pz;
      mix(rho, conjugated(before, bit, 0), px);
      mix(rho, conjugated(before, bit, bit), py);
      mix(rho, conjugated(before, 0, bit), pz);
    }
    if (const Gate *g = op.as_gate()) {
      std::vector<double> params;
      for (const Operand &o : g->params)
        params.push_back(vorn::ir::float_view(*o.as_const()));
      const Dense u = full(*g, params, n);
      rho = times(times(u, rho), adjoint(u));
      const double e = cal.gate_error(*g);
      std::vector<std::size_t> qubits(g->controls.begin(), g->controls.end());
      qubits.insert(qubits.end(), g->targets.begin(), g->targets.end());
      const std::size_t strings = (std::size_t{1} << (2 * qubits.size())) - 1;
      const Dense before = rho;
      for (auto &row : rho)
        for (Complex &v : row)
          v *= 1 - e;
      for (std::size_t k = 1; k <= strings; ++k) {
        std::size_t xs = 0, zs = 0;
        for (std::size_t i = 0; i < qubits.size(); ++i) {
          xs |= ((k >> (2 * i)) & 1) << qubits[i];
          zs |= ((k >> (2 * i + 1)) & 1) << qubits[i];
        }
        mix(rho, conjugated(before, xs, zs), e / static_cast<double>(strings));
      }
    }
    clock.end(cal, op);
  }
  fixture::Distribution out;
  for (std::size_t truth = 0; truth < d; ++truth)
    for (std::size_t seen = 0; seen < d; ++seen) {
      double p_seen = rho[truth][truth].real();
      std::string key;
      for (std::size_t q = 0; q < n; ++q) {
        const double *e = cal.readout_error.find(q);
        const double flip = e ? *e : 0.0;
        const bool differs = ((truth ^ seen) >> q) & 1;
        p_seen *= differs ? flip : 1 - flip;
        key += ((seen >> q) & 1) ? '1' : '0';
      }
      out[key] += p_seen;
    }
  return out;
}

class NoisyCircuits : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(NoisyCircuits, CountsMatchTheExactDensityMatrix) {
  std::uint64_t rng = GetParam();
  const auto uniform = [&](double lo, double hi) {
    return lo + (hi - lo) * SplitMix64::next_f64(rng);
  };
  const auto pick = [&](std::uint64_t k) { return SplitMix64::next_u64(rng) % k; };
  const auto n = static_cast<std::uint32_t>(1 + GetParam() % 3);
  Calibration cal;
  for (QubitId q = 0; q < n; ++q) {
    cal.single_error.set(q, uniform(0.0, 0.1));
    if (q != 1)
      cal.readout_error.set(q, uniform(0.0, 0.15));
    cal.single_time.set(q, uniform(20, 60));
    cal.readout_time.set(q, uniform(300, 900));
    cal.t1.set(q, uniform(2000, 6000));
    if (q != 2)
      cal.t2.set(q, uniform(1500, 5000));
    for (QubitId r = q + 1; r < n; ++r) {
      cal.cx_error.set({q, r}, uniform(0.02, 0.2));
      cal.cx_time.set({q, r}, uniform(150, 400));
    }
  }
  std::vector<Op> ops;
  const std::vector<GateKind::Tag> kinds = {GateKind::H, GateKind::X,  GateKind::S,
                                            GateKind::T, GateKind::Rx, GateKind::Sx};
  for (int i = 0; i < 8; ++i) {
    const auto q = static_cast<QubitId>(pick(n));
    if (n > 1 && pick(3) == 0) {
      ops.push_back(cx(q, static_cast<QubitId>((q + 1 + pick(n - 1)) % n)));
      continue;
    }
    const GateKind::Tag kind = kinds[pick(kinds.size())];
    if (kind == GateKind::Rx)
      ops.push_back(gate(kind, {}, {q}, {real(uniform(-3, 3))}));
    else
      ops.push_back(gate(kind, {}, {q}));
  }
  for (QubitId q = 0; q < n; ++q)
    ops.push_back(measure(q, q));
  const Program p = straight(n, std::move(ops), n);
  const auto got = exec::execute_noisy(p, {.shots = 20000, .seed = GetParam() * 31 + 1}, cal);
  ASSERT_TRUE(got);
  EXPECT_TRUE(fixture::counts_match(got->counts, exact_noisy(p, cal)));
}

INSTANTIATE_TEST_SUITE_P(Seeds, NoisyCircuits, ::testing::Range<std::uint64_t>(1, 13));

// ---- the average over noisy trajectories ----

TEST(AverageNoisy, AveragesTheFunctionOverTrajectories) {
  // x with error 0.3 on qubit 0: a trajectory ends in |1> unless X or Y hit it (2/3 of the
  // errors), so its chance of 1 is exactly 1 or 0, and the mean over trajectories is the fraction
  // that end in |1>, 1 - 0.3 * 2/3 = 0.8 in expectation.
  const Calibration cal = single_error(0.3);
  const Program p = straight(1, {x(0)});
  const std::uint64_t shots = 20000;
  std::uint64_t calls = 0;
  const auto mean = exec::average_noisy(p, {.shots = shots, .seed = 6}, cal, [&](const State &s) {
    ++calls;
    return s.chance(0);
  });
  ASSERT_TRUE(mean);
  EXPECT_EQ(calls, shots);
  const double ones = *mean * static_cast<double>(shots);
  ASSERT_EQ(ones, std::round(ones));
  const auto k = static_cast<std::uint64_t>(ones);
  EXPECT_TRUE(fixture::counts_match({{"1", k}, {"0", shots - k}}, {{"1", 0.8}, {"0", 0.2}}));
  // Zero shots still run and average one trajectory.
  const auto single = exec::average_noisy(p, {.shots = 0, .seed = 6}, cal,
                                          [](const State &s) { return s.chance(0); });
  ASSERT_TRUE(single);
  EXPECT_TRUE(*single == 0.0 || *single == 1.0);
}

TEST(AverageNoisy, ALoopIsAStepLimitErrorNotANumber) {
  const Calibration cal = single_error(0.1);
  const auto got = exec::average_noisy(forever(1, {x(0)}), {.shots = 10, .seed = 1}, cal,
                                       [](const State &) { return 1.0; });
  ASSERT_FALSE(got);
  const auto *limit = std::get_if<exec::StepLimit>(&got.error());
  ASSERT_NE(limit, nullptr);
  EXPECT_EQ(limit->message, "execution did not terminate within the step limit");
}

// ---- bond-capped runs ----

Program bell(bool per_shot) {
  std::vector<Op> ops = {h(0), cx(0, 1), measure(0, 0)};
  if (per_shot)
    ops.push_back(x(0)); // a gate after a measurement of its qubit
  ops.push_back(measure(1, 1));
  return straight(2, std::move(ops), 2);
}

struct BondCase {
  std::string name;
  bool per_shot;
  std::size_t bond;
  bool discards;
};
void PrintTo(const BondCase &c, std::ostream *os) { *os << c.name; }

class Bonded : public ::testing::TestWithParam<BondCase> {};

TEST_P(Bonded, BellDiscardsOnlyUnderBondOne) {
  const BondCase &c = GetParam();
  const auto got = exec::execute_bonded(bell(c.per_shot), {.shots = 300, .seed = 3}, c.bond);
  ASSERT_TRUE(got && *got);
  const exec::ExecOutcome &out = **got;
  EXPECT_EQ(out.discarded > 0, c.discards) << out.discarded;
  EXPECT_EQ(out.sampled, !c.per_shot);
  EXPECT_EQ(total(out.counts), 300u);
  EXPECT_FALSE(out.state);
  if (!c.discards) {
    EXPECT_TRUE(
        fixture::counts_match(out.counts, fixture::reference_distribution(bell(c.per_shot))));
  }
}

INSTANTIATE_TEST_SUITE_P(Bonds, Bonded,
                         ::testing::Values(BondCase{"sampled_bond_1", false, 1, true},
                                           BondCase{"sampled_bond_2", false, 2, false},
                                           BondCase{"per_shot_bond_1", true, 1, true},
                                           BondCase{"per_shot_bond_2", true, 2, false}),
                         [](const auto &info) { return info.param.name; });

TEST(Bonded, ZeroShotsSampleNothingAndRunOnePerShot) {
  const auto sampled = exec::execute_bonded(bell(false), {.shots = 0, .seed = 1}, 4);
  ASSERT_TRUE(sampled && *sampled);
  EXPECT_TRUE((*sampled)->counts.empty());
  EXPECT_TRUE((*sampled)->sampled);
  const auto per_shot = exec::execute_bonded(bell(true), {.shots = 0, .seed = 1}, 4);
  ASSERT_TRUE(per_shot && *per_shot);
  EXPECT_EQ(total((*per_shot)->counts), 1u);
}

TEST(Bonded, AProgramWithoutALocalCopyIsDeclined) {
  const Program p =
      straight(40, {h(0), gate(GateKind::Ry, {0, 2}, {1}, {real(0.7)}), measure(1, 0)}, 1);
  const auto got = exec::execute_bonded(p, {.shots = 10, .seed = 1}, 32);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

// ---- memory that cannot be had ----

// Runs `run` in a child whose address space is capped at 1 GiB; the child's exit code says what
// it got: 0 the expected error text, 1 an outcome, 2 another text, 3 no limit, 4 an exception.
template <class Run> void expect_out_of_memory(Run run, const std::string &message) {
  if (!vorn::fixture::kAddressCapsWork)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the cap allows";
  const int code = vorn::fixture::in_capped_child(std::size_t{1} << 30, [&] {
    const std::optional<std::string> error = run();
    return !error ? 1 : *error == message ? 0 : 2;
  });
  EXPECT_EQ(code, 0) << "1: ran, 2: another message, 100: cap refused, 101: threw";
}

template <class T>
std::optional<std::string>
message_of(const std::expected<T, vorn::simulator::state::OutOfMemory> &r) {
  return r ? std::nullopt : std::optional<std::string>(r.error().message);
}

// A per-shot program that touches all of its 28 qubits needs 4 GiB of amplitudes.
const Program kBigPerShot = [] {
  std::vector<Op> ops = {h(0), tee(0), measure(0, 0), x(0)};
  for (QubitId q = 1; q < 28; ++q)
    ops.push_back(x(q));
  return straight(28, std::move(ops), 1);
}();
// A wide per-shot program of 30 million qubits: its chain's sites alone need more than 1 GiB.
const Program kLongChain = straight(30'000'000, {h(0), tee(0), measure(0, 0), x(0)}, 1);
const std::string kStateMessage = "cannot allocate a state vector over 28 qubits: out of memory";

TEST(OutOfMemory, ExecuteReportsAnUnallocatableState) {
  expect_out_of_memory([] { return message_of(exec::execute(kBigPerShot, {.shots = 2})); },
                       kStateMessage);
}

TEST(OutOfMemory, NoisyRunsReportAnUnallocatableState) {
  const Calibration cal = single_error(0.1);
  expect_out_of_memory(
      [&] { return message_of(exec::execute_noisy(kBigPerShot, {.shots = 2}, cal)); },
      kStateMessage);
  expect_out_of_memory(
      [&]() -> std::optional<std::string> {
        const auto r =
            exec::average_noisy(kBigPerShot, {.shots = 2}, cal, [](const State &) { return 0.0; });
        if (r)
          return std::nullopt;
        const auto *oom = std::get_if<vorn::simulator::state::OutOfMemory>(&r.error());
        return oom ? oom->message : "step limit";
      },
      kStateMessage);
}

TEST(OutOfMemory, BondedRunsReportAnUnallocatableChain) {
  const std::string chain =
      "cannot allocate a matrix-product state over 30000000 qubits: out of memory";
  expect_out_of_memory(
      [] {
        const auto r = exec::execute_bonded(kLongChain, {.shots = 2}, 4);
        return r ? std::optional<std::string>() : std::optional<std::string>(r.error().message);
      },
      chain);
  expect_out_of_memory([] { return message_of(exec::execute(kLongChain, {.shots = 2})); }, chain);
}

// Runs `run` (an outcome, or an out-of-memory message) in a child capped at `bytes` of address
// space and expects an outcome.
template <class Run> void expect_room(std::size_t bytes, Run run) {
  if (!vorn::fixture::kAddressCapsWork)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the cap allows";
  const int code = vorn::fixture::in_capped_child(bytes, [&] { return run() ? 1 : 0; });
  EXPECT_EQ(code, 0) << "1: out of memory, 100: cap refused, 101: threw";
}

TEST(OutOfMemory, AProgramThatTouchesFewOfItsQubitsNeedsRoomForThoseOnly) {
  // 28 declared qubits would take 4 GiB; these programs touch 3 of them, 9, 20 and 27.
  const std::vector<Op> gates = {h(9), tee(9), gate(GateKind::X, {9}, {20}), h(27)};
  std::vector<Op> per_shot = gates, sampled = gates;
  per_shot.insert(per_shot.begin() + 2, measure(9, 0));
  for (const QubitId q : {9u, 20u, 27u}) {
    per_shot.push_back(measure(q, q % 3));
    sampled.push_back(measure(q, q % 3));
  }
  for (const Program &p : {straight(28, per_shot, 3), straight(28, sampled, 3)})
    expect_room(std::size_t{1} << 30, [&] { return message_of(exec::execute(p, {.shots = 50})); });
}

TEST(OutOfMemory, SamplingNeedsLittleRoomBesideTheState) {
  // 25 qubits take 512 MiB of amplitudes; the cap leaves a quarter of that for everything else,
  // half of what a table of running sums would take.
  std::vector<Op> ops;
  for (QubitId q = 0; q < 25; ++q)
    ops.push_back(gate(GateKind::Ry, {}, {q}, {real(0.1 * q + 0.3)}));
  for (QubitId q = 0; q < 25; ++q)
    ops.push_back(measure(q, q));
  const Program p = straight(25, std::move(ops), 25);
  ASSERT_FALSE(exec::needs_per_shot(p));
  expect_room(std::size_t{640} << 20,
              [&] { return message_of(exec::execute(p, {.shots = 100'000, .seed = 3})); });
}

} // namespace
