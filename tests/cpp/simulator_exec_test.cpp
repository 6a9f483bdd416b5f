#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ir/ir.hpp"
#include "program_builder.hpp"
#include "simulator/exec.hpp"
#include "simulator/rng.hpp"
#include "simulator/state.hpp"
#include "support/panic.hpp"

namespace {

using namespace vorn::ir;
using namespace vorn::build;
// The builder's number, not the numeric helpers' namespace.
using vorn::build::num;
namespace ast = vorn::ast;
namespace exec = vorn::simulator::exec;
using exec::Returned;
using vorn::simulator::SplitMix64;
using vorn::simulator::state::State;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The programs of this file: unrestricted, one qubit unless told otherwise, and value ids below 8
// held in the interpreter's table (ids beyond it go to its map).
Program program(std::vector<Block> blocks, Sizes sizes = {.qubits = 1}) {
  sizes.values = sizes.values ? sizes.values : 8;
  return vorn::build::program(Profile::Unrestricted, sizes, std::move(blocks));
}

// ---- engines and hooks ----

// Counts gates and writes down everything it is asked to do: on any qubit and every gate unless
// told otherwise.
struct Recorder {
  std::uint64_t gates = 0;
  bool keep_log = true;
  std::vector<std::string> log;
  std::size_t qubits = std::numeric_limits<std::size_t>::max();
  bool takes_all = true;
  std::size_t width() const { return qubits; }
  bool supports(const Gate &) const { return takes_all; }
  void gate(const Gate &g, std::span<const double> params) {
    ++gates;
    if (!keep_log)
      return;
    std::string line = std::string(g.kind.name());
    for (double p : params)
      line += " " + std::to_string(p);
    log.push_back(line);
  }
  void pauli(std::size_t q, bool x, bool z) {
    log.push_back("pauli " + std::to_string(q) + (x ? " x" : "") + (z ? " z" : ""));
  }
};

auto zero_hook = [](auto &, QubitId) { return 0; };
auto quiet_hook = [](auto &, const Op &, bool) {};

exec::ShotRun run(const Program &p) {
  Recorder engine;
  return exec::run_with(p, engine, zero_hook, quiet_hook);
}

std::string returned_text(const exec::ShotRun &r) { return exec::format_returned(r.returned); }

// ---- the block walk ----

TEST(Interpreter, EndlessLoopStopsAtTheStepLimit) {
  const Program p = program({block({gate(GateKind::X, {}, {0})}, br(0))});
  Recorder engine;
  engine.keep_log = false;
  const exec::ShotRun r = exec::run_with(p, engine, zero_hook, quiet_hook);
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(engine.gates, 1'000'000u);
}

// Entry, `iterations` passes through a counting loop, then an exit block that leaves a message:
// 1,000,000 blocks in all end normally; one more is cut before the exit is entered.
class StepLimitBoundary : public ::testing::TestWithParam<std::pair<std::int64_t, bool>> {};

TEST_P(StepLimitBoundary, LastBlockDecides) {
  const auto [iterations, stopped] = GetParam();
  const Scalar i64 = Scalar::integer(64);
  const Program p = program(
      {block({}, br(1)),
       block({assign(0, i64, phi({{0, num(0)}, {1, val(1)}})),
              assign(1, i64, binary(ast::BinOp::Add, val(0), num(1))),
              assign(2, Scalar::i1(), icmp(ast::IntPredicate::Eq, val(1), num(iterations), i64)),
              gate(GateKind::X, {}, {0})},
             cond_br(val(2), 2, 1)),
       block({message("done")}, ret())});
  Recorder engine;
  engine.keep_log = false;
  const exec::ShotRun r = exec::run_with(p, engine, zero_hook, quiet_hook);
  EXPECT_EQ(r.stopped, stopped);
  EXPECT_EQ(engine.gates, static_cast<std::uint64_t>(iterations));
  EXPECT_EQ(r.messages.size(), stopped ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Counts, StepLimitBoundary,
                         ::testing::Values(std::pair<std::int64_t, bool>{999'998, false},
                                           std::pair<std::int64_t, bool>{999'999, true}));

TEST(Interpreter, PhisReadTheValuesOfBlockEntry) {
  // a and b swap on every pass; evaluated one after the other they would both become 2.
  const Scalar i64 = Scalar::integer(64);
  const Program p =
      program({block({}, br(1)),
               block({assign(0, i64, phi({{0, num(1)}, {1, val(1)}})),
                      assign(1, i64, phi({{0, num(2)}, {1, val(0)}})),
                      assign(2, i64, phi({{0, num(0)}, {1, val(3)}})),
                      assign(3, i64, binary(ast::BinOp::Add, val(2), num(1))),
                      assign(4, Scalar::i1(), icmp(ast::IntPredicate::Eq, val(3), num(3), i64)),
                      record(OutputKind::Int, {.value = val(0)}),
                      record(OutputKind::Int, {.value = val(1)})},
                     cond_br(val(4), 2, 1)),
               block({}, ret())});
  const exec::ShotRun r = run(p);
  EXPECT_EQ(returned_text(r), "1, 2, 2, 1, 1, 2");
  EXPECT_EQ(r.outputs, std::vector<std::string>(6, "INT"));
}

TEST(Interpreter, PhiInTheEntryBlockAndWithoutAMatchingPredecessorGivesNothing) {
  const Scalar i64 = Scalar::integer(64);
  const Program p = program(
      {block({assign(0, i64, phi({{0, num(5)}})), record(OutputKind::Int, {.value = val(0)})},
             br(1)),
       block({assign(1, i64, phi({{3, num(5)}})), record(OutputKind::Int, {.value = val(1)}),
              assign(2, i64, phi({{0, num(9)}, {0, num(8)}})),
              record(OutputKind::Int, {.value = val(2)})},
             ret())});
  EXPECT_EQ(returned_text(run(p)), "9");
}

// A conditional branch on each kind of condition: then leaves "then", else leaves "else".
class Condition : public ::testing::TestWithParam<std::pair<Operand, const char *>> {};

TEST_P(Condition, ChoosesItsTarget) {
  const auto &[cond, expected] = GetParam();
  const Program p = program({block({}, cond_br(cond, 1, 2)), block({message("then")}, ret()),
                             block({message("else")}, ret())});
  const exec::ShotRun r = run(p);
  EXPECT_EQ(r.messages, std::vector<std::string>{expected});
  // The run records the block it ended in.
  EXPECT_EQ(r.end, std::string_view(expected) == "then" ? 1u : 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Condition,
    ::testing::Values(std::pair{real(kNaN), "then"}, std::pair{real(-0.0), "else"},
                      std::pair{real(0.0), "else"}, std::pair{real(0.25), "then"},
                      std::pair{num(0), "else"}, std::pair{num(-3), "then"},
                      std::pair{boolean(true), "then"}, std::pair{boolean(false), "else"},
                      std::pair{val(7), "else"})); // never assigned

// A switch over cases 0, 1, 2, -2 and the ends of the 64-bit range, each leaving its key.
class SwitchKey : public ::testing::TestWithParam<std::pair<Operand, const char *>> {};

TEST_P(SwitchKey, TruncatesAndSaturates) {
  const auto &[key, expected] = GetParam();
  std::vector<std::pair<std::int64_t, BlockId>> cases{{0, 1},  {1, 2},    {2, 3},
                                                      {-2, 4}, {kMax, 5}, {kMin, 6}};
  std::vector<Block> blocks{block({}, switch_(key, cases, 7))};
  for (const char *name : {"0", "1", "2", "-2", "max", "min", "default"})
    blocks.push_back(block({message(name)}, ret()));
  EXPECT_EQ(run(program(std::move(blocks))).messages, std::vector<std::string>{expected});
}

INSTANTIATE_TEST_SUITE_P(Keys, SwitchKey,
                         ::testing::Values(std::pair{real(2.9), "2"}, std::pair{real(-2.9), "-2"},
                                           std::pair{real(kNaN), "0"},
                                           std::pair{real(1e300), "max"},
                                           std::pair{real(-kInf), "min"},
                                           std::pair{real(0.99), "0"},
                                           std::pair{boolean(true), "1"},
                                           std::pair{num(7), "default"}, std::pair{val(3), "0"}));

TEST(Interpreter, BranchToAMissingBlockEndsNormally) {
  const exec::ShotRun r = run(program({block({message("a")}, br(9))}));
  EXPECT_FALSE(r.stopped);
  EXPECT_EQ(r.messages, std::vector<std::string>{"a"});
  EXPECT_EQ(r.end, 0u); // the last block that ran
}

// ---- slots and assignments ----

struct LoadCase {
  Operand stored;
  Scalar ty;
  const char *expected; // the captured Int or Double record, "" for nothing
};
class SlotLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(SlotLoad, ConvertsToTheAssignmentType) {
  const LoadCase &c = GetParam();
  const bool as_float = c.ty.kind == Scalar::Float || c.ty.kind == Scalar::Double;
  const OutputKind kind = c.ty.kind == Scalar::I1 ? OutputKind::Bool
                          : as_float              ? OutputKind::Double
                                                  : OutputKind::Int;
  const Program p =
      program({block({store(0, c.stored), assign(0, c.ty, load(0)), assign(1, c.ty, load(1)),
                      record(kind, {.value = val(0)}), record(kind, {.value = val(1)})},
                     ret())},
              {.qubits = 1, .slots = 1});
  EXPECT_EQ(returned_text(run(p)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Types, SlotLoad,
    ::testing::Values(
        LoadCase{num(255), Scalar::integer(8), "-1"}, LoadCase{real(3.7), Scalar::i1(), "true"},
        LoadCase{real(2.7), Scalar::i1(), "false"}, LoadCase{num(1), Scalar::integer(1), "-1"},
        LoadCase{real(kNaN), Scalar::integer(64), "0"},
        LoadCase{real(1e300), Scalar::integer(64), "9223372036854775807"},
        LoadCase{real(-1e300), Scalar::integer(32), "0"}, // saturated, then low 32 bits
        LoadCase{real(-7.9), Scalar::integer(16), "-7"},
        LoadCase{boolean(true), Scalar::integer(8), "1"},
        LoadCase{real(0.1), Scalar::f32(), "0.10000000149011612"},
        LoadCase{num(3), Scalar::f64(), "3.0"}));

TEST(Interpreter, SlotsStartAtZeroAndUnknownStoresAreSkipped) {
  const Scalar i64 = Scalar::integer(64);
  const Program p =
      program({block({assign(0, i64, load(0)), store(0, val(9)), assign(1, i64, load(0)),
                      store(5, num(4)), record(OutputKind::Int, {.value = val(0)}),
                      record(OutputKind::Int, {.value = val(1)})},
                     ret())},
              {.qubits = 1, .slots = 1});
  EXPECT_EQ(returned_text(run(p)), "0, 0");
}

TEST(Interpreter, UnknownOperandsLeaveTheDestinationAsItWas) {
  const Scalar i64 = Scalar::integer(64);
  const Program p = program({block({assign(0, i64, constant(std::int64_t{4})),
                                    assign(0, i64, binary(ast::BinOp::Mul, val(8), num(0))),
                                    record(OutputKind::Int, {.value = val(0)})},
                                   ret())});
  EXPECT_EQ(returned_text(run(p)), "4");
}

TEST(Interpreter, ValueIdsBeyondTheDeclaredCountStillHoldValues) {
  const Scalar i64 = Scalar::integer(64);
  const Program p =
      program({block({assign(4'000'000'000u, i64, constant(std::int64_t{6})),
                      assign(9, i64, binary(ast::BinOp::Add, val(4'000'000'000u), num(1))),
                      record(OutputKind::Int, {.value = val(4'000'000'000u)}),
                      record(OutputKind::Int, {.value = val(9)}),
                      record(OutputKind::Int, {.value = val(10)})},
                     ret())},
              {.qubits = 1, .values = 8});
  EXPECT_EQ(returned_text(run(p)), "6, 7");
}

TEST(Interpreter, GateParametersAreEvaluatedAsFloats) {
  const Program p = program(
      {block({assign(0, Scalar::f64(), constant(2.5)), gate(GateKind::Rx, {}, {0}, {boolean(true)}),
              gate(GateKind::Ry, {}, {0}, {num(-3)}), gate(GateKind::Rz, {}, {0}, {val(0)}),
              gate(GateKind::R1, {}, {0}, {val(6)})},
             ret())});
  Recorder engine;
  exec::run_with(p, engine, zero_hook, quiet_hook);
  EXPECT_EQ(engine.log, (std::vector<std::string>{"rx 1.000000", "ry -3.000000", "rz 2.500000",
                                                  "r1 0.000000"}));
}

// ---- the check before each gate ----

struct AdmitCase {
  std::string name;
  std::vector<Op> ops;          // on a program of three qubits and one result
  std::size_t width;            // the engine's
  bool supported;               // what the engine answers for every gate
  std::vector<std::string> log; // what reached the engine before the panic
};
void PrintTo(const AdmitCase &c, std::ostream *os) { *os << c.name; }

class Admit : public ::testing::TestWithParam<AdmitCase> {};

// A gate or a measured qubit the engine cannot take never reaches it: the interpreter panics
// first, whatever the engine would have done.
TEST_P(Admit, PanicsBeforeTheEngineSeesTheOp) {
  const AdmitCase &c = GetParam();
  const Program p = program({block(c.ops, ret())}, {.qubits = 3, .results = 1});
  std::vector<std::string> measured;
  Recorder engine;
  engine.qubits = c.width;
  engine.takes_all = c.supported;
  const auto measure_hook = [&](Recorder &, QubitId q) {
    measured.push_back("measure " + std::to_string(q));
    return 1;
  };
  EXPECT_THROW(exec::run_with(p, engine, measure_hook, quiet_hook), vorn::Panic);
  std::vector<std::string> seen = engine.log;
  seen.insert(seen.end(), measured.begin(), measured.end());
  EXPECT_EQ(seen, c.log);
}

INSTANTIATE_TEST_SUITE_P(
    Interpreter, Admit,
    ::testing::Values(
        AdmitCase{
            "target", {gate(GateKind::X, {}, {0}), gate(GateKind::H, {}, {2})}, 2, true, {"x"}},
        AdmitCase{"control", {gate(GateKind::X, {2}, {0})}, 2, true, {}},
        AdmitCase{"second_target", {gate(GateKind::Swap, {}, {0, 2})}, 2, true, {}},
        AdmitCase{"unsupported", {gate(GateKind::X, {}, {0})}, 3, false, {}},
        AdmitCase{"measure", {measure(0, 0), measure(2, 0)}, 2, true, {"measure 0"}},
        AdmitCase{"reset", {reset(2)}, 2, true, {}}),
    [](const auto &info) { return info.param.name; });

// ---- measurements, resets and hooks ----

TEST(Interpreter, MeasurementsResetsAndHooks) {
  const Program p = program(
      {block({measure(0, 1), reset(0), reset(1), measure(1, 0),
              record(OutputKind::Result, {.result = 1}), record(OutputKind::Result, {.result = 0}),
              record(OutputKind::Result, {.result = 9}), measure(1, 9)},
             ret())},
      {.qubits = 2, .results = 2});
  std::vector<int> answers{1, 1, 0, 0, 1};
  std::size_t next = 0;
  std::vector<std::string> events;
  Recorder engine;
  const exec::ShotRun r = exec::run_with(
      p, engine,
      [&](Recorder &, QubitId q) {
        events.push_back("measure " + std::to_string(q));
        return answers[next++];
      },
      [&](Recorder &, const Op &op, bool after) {
        events.push_back((after ? "after " : "before ") + std::to_string(op.number()));
      });
  EXPECT_EQ(r.results, (std::vector<bool>{false, true}));
  EXPECT_EQ(engine.log, std::vector<std::string>{"pauli 0 x"});
  EXPECT_EQ(returned_text(r), "1, 0, 0");
  EXPECT_EQ(r.outputs, (std::vector<std::string>{"RESULT r1", "RESULT r0", "RESULT r9"}));
  EXPECT_EQ(events, (std::vector<std::string>{"before 17", "measure 0", "after 17", "before 18",
                                              "measure 0", "after 18", "before 18", "measure 1",
                                              "after 18", "before 17", "measure 1", "after 17",
                                              "before 17", "measure 1", "after 17"}));
  EXPECT_FALSE(r.stopped);
}

TEST(Interpreter, HookAnsweringTwoStopsAtOnce) {
  const Program p =
      program({block({measure(0, 0), message("not reached")}, ret())}, {.qubits = 1, .results = 1});
  std::vector<std::string> events;
  Recorder engine;
  const exec::ShotRun r = exec::run_with(
      p, engine, [](Recorder &, QubitId) { return 2; },
      [&](Recorder &, const Op &, bool after) { events.push_back(after ? "after" : "before"); });
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.results, std::vector<bool>{false});
  EXPECT_EQ(events, std::vector<std::string>{"before"});
  EXPECT_TRUE(r.messages.empty());

  const Program q =
      program({block({reset(0), message("not reached")}, ret())}, {.qubits = 1, .results = 1});
  Recorder other;
  const exec::ShotRun s = exec::run_with(
      q, other, [](Recorder &, QubitId) { return 2; }, quiet_hook);
  EXPECT_TRUE(s.stopped);
  EXPECT_TRUE(other.log.empty());
}

TEST(Interpreter, ReadResultSeesMeasurements) {
  const Program p = program(
      {block({measure(0, 0), assign(0, Scalar::i1(), read(0)), assign(1, Scalar::i1(), read(4))},
             cond_br(val(0), 1, 2)),
       block({record(OutputKind::Bool, {.value = val(1)})}, ret()), block({}, ret())},
      {.qubits = 1, .results = 1});
  Recorder engine;
  const exec::ShotRun r = exec::run_with(
      p, engine, [](Recorder &, QubitId) { return 1; }, quiet_hook);
  EXPECT_EQ(returned_text(r), "false");
}

// The Bell program on the state vector, measured with the measurement stream.
TEST(Interpreter, BellProgramOnTheStateVector) {
  const Program p = program(
      {block({gate(GateKind::H, {}, {0}), gate(GateKind::X, {0}, {1})}, ret())}, {.qubits = 2});
  auto state = State::create(2);
  ASSERT_TRUE(state);
  exec::run_with(p, *state, zero_hook, quiet_hook);
  EXPECT_EQ(state->render(), "State vector (2 qubits, 4 amplitudes):\n"
                             "  |00>  0.707107 + 0.000000i   p = 0.500000\n"
                             "  |11>  0.707107 + 0.000000i   p = 0.500000\n");

  Program measured = p;
  measured.num_results = 2;
  measured.blocks[0].ops.push_back(measure(0, 0));
  measured.blocks[0].ops.push_back(measure(1, 1));
  std::uint64_t rng = SplitMix64::measurement_stream(12345);
  int ones = 0;
  for (int shot = 0; shot < 64; ++shot) {
    auto s = State::create(2);
    const exec::ShotRun r = exec::run_with(
        measured, *s, [&](State &st, QubitId q) { return st.measure(q, rng) ? 1 : 0; }, quiet_hook);
    ASSERT_EQ(r.results[0], r.results[1]);
    ones += r.results[0];
    const std::string key = exec::format_results(r.results);
    EXPECT_TRUE(key == "00" || key == "11") << key;
  }
  EXPECT_GT(ones, 10);
  EXPECT_LT(ones, 54);
  EXPECT_EQ(rng, SplitMix64::measurement_stream(12345) + 128 * SplitMix64::kGamma);
}

TEST(Interpreter, ResultKeysAndMeasurementPlan) {
  EXPECT_EQ(exec::format_results({false, true, false}), "010");
  EXPECT_EQ(exec::format_results({}), "");
  const Program p = program({block({measure(2, 0), gate(GateKind::H, {}, {0})}, br(1)),
                             block({measure(0, 1), measure(1, 1)}, ret())},
                            {.qubits = 3, .results = 2});
  EXPECT_EQ(exec::measurement_plan(p), (exec::Plan{{2, 0}, {0, 1}, {1, 1}}));
}

// ---- output records and returned values ----

struct LineCase {
  Op op;
  const char *line;
};
class OutputLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(OutputLine, Renders) {
  const auto &r = *GetParam().op.as<Op::Record>();
  EXPECT_EQ(exec::render_output(r.kind, r.result, r.count, r.label), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, OutputLine,
    ::testing::Values(LineCase{record(OutputKind::Result, {.result = 3}), "RESULT r3"},
                      LineCase{record(OutputKind::Result), "RESULT"},
                      LineCase{record(OutputKind::Bool, {.value = boolean(true), .label = "flag"}),
                               "BOOL \"flag\""},
                      LineCase{record(OutputKind::Int, {.value = num(5), .label = ""}), "INT"},
                      LineCase{record(OutputKind::Double, {.value = real(1.5)}), "DOUBLE"},
                      LineCase{record(OutputKind::Tuple, {.count = -2}), "TUPLE -2"},
                      LineCase{record(OutputKind::Tuple), "TUPLE"},
                      LineCase{
                          record(OutputKind::Array, {.count = 3, .label = "a\"b\\c\td\n\x7f'"}),
                          "ARRAY 3 \"a\\\"b\\\\c\\td\\n\\u{7f}'\""},
                      LineCase{record(OutputKind::TupleEnd), "TUPLE_END"},
                      LineCase{record(OutputKind::ArrayEnd), "ARRAY_END"}));

struct ReturnedCase {
  std::vector<Op> records;
  const char *text;
};
class ReturnedText : public ::testing::TestWithParam<ReturnedCase> {};

TEST_P(ReturnedText, Formats) {
  const Program p = program({block(GetParam().records, ret())});
  EXPECT_EQ(returned_text(run(p)), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ReturnedText,
    ::testing::Values(
        ReturnedCase{{record(OutputKind::Tuple, {.count = 2}),
                      record(OutputKind::Int, {.value = num(5)}),
                      record(OutputKind::Bool, {.value = boolean(true)})},
                     "(5, true)"},
        ReturnedCase{{record(OutputKind::Array), record(OutputKind::Int, {.value = num(1)}),
                      record(OutputKind::Int, {.value = num(2)}), record(OutputKind::ArrayEnd)},
                     "[1, 2]"},
        ReturnedCase{{record(OutputKind::ArrayEnd)}, "(nothing)"}, ReturnedCase{{}, "(nothing)"},
        ReturnedCase{{record(OutputKind::Int), record(OutputKind::Bool, {.value = val(4)})},
                     "(nothing)"},
        ReturnedCase{{record(OutputKind::Tuple, {.count = 0})}, "()"},
        ReturnedCase{{record(OutputKind::Array), record(OutputKind::ArrayEnd)}, "[]"},
        ReturnedCase{{record(OutputKind::Array)}, "[]"},
        ReturnedCase{
            {record(OutputKind::Tuple, {.count = 2}), record(OutputKind::Int, {.value = num(7)})},
            "(7)"},
        ReturnedCase{{record(OutputKind::Tuple, {.count = 2}), record(OutputKind::TupleEnd),
                      record(OutputKind::Int, {.value = num(1)}),
                      record(OutputKind::Int, {.value = num(2)}),
                      record(OutputKind::Int, {.value = num(3)})},
                     "(1, 2), 3"},
        ReturnedCase{
            {record(OutputKind::Tuple, {.count = -4}), record(OutputKind::Int, {.value = num(1)})},
            "(), 1"},
        ReturnedCase{{record(OutputKind::Array, {.value = num(2)}), record(OutputKind::Tuple),
                      record(OutputKind::Int, {.value = num(1)}),
                      record(OutputKind::Bool, {.value = num(0)}), record(OutputKind::TupleEnd),
                      record(OutputKind::Array, {.value = real(-1.0)}),
                      record(OutputKind::Int, {.value = num(9)})},
                     "[(1, false), []], 9"},
        ReturnedCase{{record(OutputKind::Int, {.value = real(kNaN)}),
                      record(OutputKind::Int, {.value = real(-1e300)}),
                      record(OutputKind::Int, {.value = real(-2.5)}),
                      record(OutputKind::Int, {.value = boolean(true)})},
                     "0, -9223372036854775808, -2, 1"},
        ReturnedCase{{record(OutputKind::Bool, {.value = real(kNaN)}),
                      record(OutputKind::Bool, {.value = real(-0.0)}),
                      record(OutputKind::Bool, {.value = num(-1)})},
                     "true, false, true"},
        ReturnedCase{
            {record(OutputKind::Double, {.value = real(1e20)}),
             record(OutputKind::Double, {.value = real(0.5)}),
             record(OutputKind::Double, {.value = num(2)}),
             record(OutputKind::Double, {.value = real(-0.0)}),
             record(OutputKind::Double, {.value = real(1e-5)}),
             record(OutputKind::Double, {.value = real(2.5e16)}),
             record(OutputKind::Double, {.value = real(1e16)}),
             record(OutputKind::Double, {.value = real(9999999999999998.0)}),
             record(OutputKind::Double, {.value = real(0.0001)}),
             record(OutputKind::Double, {.value = real(-1.25e-7)}),
             record(OutputKind::Double, {.value = real(kNaN)}),
             record(OutputKind::Double, {.value = real(-kInf)}),
             record(OutputKind::Double, {.value = boolean(true)}),
             record(OutputKind::Double, {.value = real(0.1 + 0.2)})},
            "1e20, 0.5, 2.0, -0.0, 1e-5, 2.5e16, 1e16, 9999999999999998.0, 0.0001, -1.25e-7, "
            "NaN, -inf, 1.0, 0.30000000000000004"}));

TEST(Returned, TakeConsumesOneValueWithItsChildren) {
  const std::vector<Returned> items{{OutputKind::Tuple, Returned::Start{1}},
                                    {OutputKind::Array, Returned::Open{}},
                                    {OutputKind::Result, Returned::Bit{true}},
                                    {OutputKind::ArrayEnd, Returned::End{}},
                                    {OutputKind::Int, Returned::Int{4}}};
  std::span<const Returned> cursor = items;
  EXPECT_EQ(exec::take_returned(cursor), "([1])");
  EXPECT_EQ(cursor.size(), 1u);
  EXPECT_EQ(exec::take_returned(cursor), "4");
  EXPECT_EQ(exec::take_returned(cursor), std::nullopt);
}

TEST(Returned, DeepNestingNeedsNoDeepStack) {
  // A looping program can open containers a million times; the walk must not recurse.
  const std::size_t depth = 2'000'000;
  std::vector<Returned> items(depth, Returned{OutputKind::Tuple, Returned::Open{}});
  items.push_back({OutputKind::Int, Returned::Int{1}});
  const std::string text = exec::format_returned(items);
  ASSERT_EQ(text.size(), 2 * depth + 1);
  EXPECT_EQ(text.substr(depth - 2, 5), "((1))");
}

} // namespace
