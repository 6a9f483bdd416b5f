// The compile pipeline: what each step contributes to the compilation, targeting on coupling maps
// and gate sets, outcome distributions kept through every level, and the worker thread.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <expected>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/observable.hpp"
#include "device/calibration.hpp"
#include "driver/driver.hpp"
#include "driver/stack.hpp"
#include "ir/diag.hpp"
#include "ir/ir.hpp"
#include "opt/synth.hpp"
#include "opt/transpile.hpp"
#include "simulator/state.hpp"
#include "support/failure.hpp"
#include "support/interrupt.hpp"
#include "support/panic.hpp"
#include "support/sanitizer.hpp"

#include "stack_fixture.hpp"

namespace {

using namespace vorn;
using driver::Compilation;
using driver::compile_for;
using driver::compile_now;
using driver::Target;
using fixture::on_stack;

// ---- fixtures ----

constexpr const char *kQasmHead = "OPENQASM 2.0;\ninclude \"qelib1.inc\";\n";

std::string qasm(const std::string &body) { return kQasmHead + body; }

// A QIR module whose entry function has `body`, declaring `qubits` qubits and `results`
// results; `extra` goes before the entry function.
std::string qir(const std::string &body, unsigned qubits, unsigned results = 0,
                const std::string &extra = "") {
  return extra + "define void @main() #0 {\nentry:\n" + body +
         "  ret void\n}\n"
         "declare void @__quantum__qis__h__body(ptr)\n"
         "declare void @__quantum__qis__cx__body(ptr, ptr)\n"
         "declare void @__quantum__qis__mz__body(ptr, ptr)\n"
         "attributes #0 = { \"entry_point\" \"qir_profiles\"=\"adaptive_profile\" "
         "\"required_num_qubits\"=\"" +
         std::to_string(qubits) + "\" \"required_num_results\"=\"" + std::to_string(results) +
         "\" }\n";
}

std::string q(unsigned i) {
  return i == 0 ? "ptr null" : "ptr inttoptr (i64 " + std::to_string(i) + " to ptr)";
}
std::string h(unsigned i) { return "  call void @__quantum__qis__h__body(" + q(i) + ")\n"; }
std::string cx(unsigned a, unsigned b) {
  return "  call void @__quantum__qis__cx__body(" + q(a) + ", " + q(b) + ")\n";
}

Target with_gates(const char *text, Target t = {}) {
  auto set = transpile::GateSet::parse(text);
  EXPECT_TRUE(set.has_value()) << text;
  t.gates = *set;
  return t;
}

Target with_coupling(const char *text, Target t = {}) {
  auto map = route::Coupling::parse(text);
  EXPECT_TRUE(map.has_value()) << text;
  t.coupling = *map;
  return t;
}

std::vector<std::string> codes(const Compilation &c) {
  std::vector<std::string> out;
  for (const diag::Diagnostic &d : c.diagnostics)
    out.push_back(d.code.value_or("-"));
  return out;
}

bool has_error(const Compilation &c) {
  return std::any_of(c.diagnostics.begin(), c.diagnostics.end(),
                     [](const diag::Diagnostic &d) { return d.severity == diag::Severity::Error; });
}

std::size_t count_code(const Compilation &c, const char *code) {
  return std::count_if(c.diagnostics.begin(), c.diagnostics.end(),
                       [&](const diag::Diagnostic &d) { return d.code == code; });
}

std::string describe(const Compilation &c) {
  std::string out = ir::render_program(c.program);
  for (const diag::Diagnostic &d : c.diagnostics)
    out += (d.code ? *d.code : "") + ": " + d.message + "\n";
  return out;
}

// The distribution over result strings of a straight-line program, by exploring both outcomes
// of every measurement on the state vector.
std::map<std::string, double> distribution(const ir::Program &program) {
  struct Branch {
    simulator::state::State state;
    std::string results;
    double p;
  };
  auto start = simulator::state::State::create(program.num_qubits);
  EXPECT_TRUE(start.has_value());
  std::vector<Branch> branches;
  branches.push_back({std::move(*start), std::string(program.num_results, '0'), 1.0});
  EXPECT_EQ(program.blocks.size(), 1u);
  for (const ir::Op &op : program.blocks.at(0).ops) {
    if (const ir::Gate *g = op.as_gate()) {
      const auto params = synth::gate_params(g->params);
      EXPECT_TRUE(params.has_value()) << ir::render_op(op);
      for (Branch &b : branches)
        b.state.gate(*g, *params);
    } else if (const auto *m = op.as<ir::Op::Measure>()) {
      std::vector<Branch> next;
      for (Branch &b : branches) {
        const double one = b.state.chance(m->qubit);
        for (bool outcome : {false, true}) {
          const double p = b.p * (outcome ? one : 1.0 - one);
          if (p < 1e-14)
            continue;
          Branch copy = b;
          copy.state.collapse(m->qubit, outcome);
          copy.results.at(m->result) = outcome ? '1' : '0';
          copy.p = p;
          next.push_back(std::move(copy));
        }
      }
      branches = std::move(next);
    } else if (!op.as<ir::Op::Record>()) {
      ADD_FAILURE() << "unexpected op " << ir::render_op(op);
    }
  }
  std::map<std::string, double> out;
  for (const Branch &b : branches)
    out[b.results] += b.p;
  return out;
}

::testing::AssertionResult same_distribution(const std::map<std::string, double> &got,
                                             const std::map<std::string, double> &want) {
  std::map<std::string, double> all = want;
  for (const auto &[k, p] : got)
    all.emplace(k, 0.0);
  for (const auto &[k, unused] : all) {
    const double a = got.contains(k) ? got.at(k) : 0.0;
    const double b = want.contains(k) ? want.at(k) : 0.0;
    if (std::abs(a - b) > 1e-9)
      return ::testing::AssertionFailure() << "outcome " << k << ": " << a << " against " << b;
  }
  return ::testing::AssertionSuccess();
}

// Every two-qubit gate of the program acts on an edge of `map`.
bool on_edges(const ir::Program &program, const route::Coupling &map) {
  for (const ir::Gate *g : program.gates()) {
    std::vector<ir::QubitId> qs(g->controls.begin(), g->controls.end());
    qs.insert(qs.end(), g->targets.begin(), g->targets.end());
    if (qs.size() < 2)
      continue;
    if (qs.size() > 2)
      return false;
    const bool edge = std::any_of(map.edges.begin(), map.edges.end(), [&](const auto &e) {
      return (e.first == qs[0] && e.second == qs[1]) || (e.first == qs[1] && e.second == qs[0]);
    });
    if (!edge)
      return false;
  }
  return true;
}

// ---- front end and timings ----

TEST(Pipeline, QasmTimesTheWholeFrontEndAsParsing) {
  const Compilation c = compile_now(qasm("qreg q[2];\nh q[0];\ncx q[0],q[1];\n"), 1, false, {});
  EXPECT_TRUE(c.diagnostics.empty());
  EXPECT_EQ(c.lower_time.count(), 0);
  EXPECT_GT(c.parse_time.count(), 0);
  EXPECT_EQ(c.program.gates().size(), 2u);
}

TEST(Pipeline, QirIsTimedInBothStages) {
  const Compilation c = compile_now(qir(h(0) + cx(0, 1), 2), 1, false, {});
  EXPECT_EQ(describe(c), ir::render_program(c.program));
  EXPECT_GT(c.parse_time.count(), 0);
  EXPECT_GT(c.lower_time.count(), 0);
}

// An unfinished declaration before the entry function: lowering still runs, the optimiser still
// removes the h pair, and the parser's diagnostic leads the list.
TEST(Pipeline, QirParseErrorStillLowersAndOptimises) {
  const std::string text = qir(h(0) + h(0) + cx(0, 1), 2, 0, "declare void @f(\n");
  for (std::uint8_t level : {0, 1, 3}) {
    const Compilation c = compile_now(text, level, false, {});
    ASSERT_FALSE(c.diagnostics.empty()) << int(level);
    EXPECT_EQ(c.diagnostics.front().code, diag::code::kSyntax) << describe(c);
    EXPECT_EQ(c.program.gates().size(), level == 0 ? 3u : 1u) << describe(c);
    EXPECT_EQ(c.stats.passes.empty(), level == 0) << int(level);
  }
}

// ---- verification ----

// A program whose front end reported errors is the user's to fix: the verifier, which would only
// restate them as internal errors, stays off before and after targeting.
struct FailedFrontEnd {
  const char *name;
  std::string text;
};

void PrintTo(const FailedFrontEnd &c, std::ostream *os) { *os << c.name; }

class ErrorsKeepTheVerifierOff : public testing::TestWithParam<FailedFrontEnd> {};

TEST_P(ErrorsKeepTheVerifierOff, WithAndWithoutTargets) {
  const std::string &text = GetParam().text;
  for (const Target &target : {Target{}, with_gates("ibm"), with_coupling("line:2"),
                               with_coupling("line:2", with_gates("ibm"))}) {
    const Compilation c = compile_now(text, 2, true, target);
    ASSERT_TRUE(has_error(c)) << describe(c);
    EXPECT_TRUE(c.stats.violations.empty()) << c.stats.violations.front();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorsKeepTheVerifierOff,
    testing::Values(
        // A declared count above the lowering's limit leaves an empty register: every gate is
        // then a profile error and a finding of the verifier.
        FailedFrontEnd{"ProfileErrors", qir(h(0) + h(1) + cx(0, 1), 70000)},
        // Text that is no program at all leaves one without blocks; a syntax error in
        // OpenQASM still gives an entry block.
        FailedFrontEnd{"NotAProgram", "this is not a program\n"},
        FailedFrontEnd{"SyntaxError", qasm("qreg q[2];\nh q[0]\ncx q[0],q[1];\n")}),
    [](const testing::TestParamInfo<FailedFrontEnd> &info) { return info.param.name; });

TEST(Pipeline, CleanProgramVerifiesWithoutFindings) {
  const Compilation c =
      compile_now(qir(h(0) + cx(0, 1), 2), 3, true, with_coupling("line:2", with_gates("ibm")));
  EXPECT_TRUE(c.diagnostics.empty()) << describe(c);
  EXPECT_TRUE(c.stats.violations.empty()) << c.stats.violations.front();
  EXPECT_TRUE(c.route.has_value());
}

// ---- resynthesis and the pass list ----

TEST(Pipeline, LevelZeroResynthesisesOnlyWhenAsked) {
  const std::string text = qasm("qreg q[1];\nh q[0];\nh q[0];\n");
  const Compilation plain = compile_now(text, 0, false, {});
  EXPECT_EQ(plain.program.gates().size(), 2u);
  EXPECT_TRUE(plain.stats.passes.empty());

  Target t;
  t.resynth = 1;
  const Compilation resynth = compile_now(text, 0, false, t);
  EXPECT_EQ(resynth.program.gates().size(), 0u) << describe(resynth);
  ASSERT_FALSE(resynth.stats.passes.empty());
  EXPECT_EQ(resynth.stats.passes.back().first, "resynthesize");
  EXPECT_EQ(resynth.stats.gates_after, 0u);
  EXPECT_EQ(resynth.stats.ops_after, 0u);
  EXPECT_EQ(resynth.stats.depth_after, 0u);
  EXPECT_EQ(resynth.stats.gates_before, 2u);
}

// The optimiser cancels four x gates (a row of 4); translation of h into rz-sx-rz leaves an rz
// before the measurement, which the clearing removes: a row of 1 that still comes last, and the
// totals are counted again.
TEST(Pipeline, ResynthesizeRowComesLastWithRecountedTotals) {
  const std::string text =
      qasm("qreg q[1];\ncreg c[1];\nx q[0];\nx q[0];\nx q[0];\nx q[0];\nh q[0];\n"
           "measure q[0] -> c[0];\n");
  const Compilation c = compile_now(text, 1, false, with_gates("ibm"));
  ASSERT_GE(c.stats.passes.size(), 2u) << opt::to_string(c.stats);
  EXPECT_EQ(c.stats.passes.front().second, 4u) << opt::to_string(c.stats);
  EXPECT_EQ(c.stats.passes.back(), (std::pair<std::string_view, std::uint64_t>{"resynthesize", 1}))
      << opt::to_string(c.stats);
  EXPECT_EQ(c.stats.gates_after, c.program.gates().size());
  EXPECT_EQ(c.stats.ops_after, c.program.ops().size());
  EXPECT_EQ(c.stats.depth_after, c.program.depth());
  EXPECT_EQ(c.stats.gates_after, 2u) << ir::render_program(c.program);
}

// ---- gate sets ----

TEST(Pipeline, UntranslatedGatesGiveOneWarning) {
  const std::string text =
      qasm("qreg q[3];\nt q[0];\ncx q[0],q[1];\nt q[1];\ns q[2];\ncx q[1],q[2];\nh q[0];\n");
  const Compilation c = compile_now(text, 0, false, with_gates("h,x"));
  ASSERT_EQ(count_code(c, diag::code::kUntranslatedGates), 1u) << describe(c);
  const diag::Diagnostic &d = c.diagnostics.back();
  EXPECT_EQ(d.severity, diag::Severity::Warning);
  EXPECT_EQ(d.message, "no exact form in gate set h,x for t, cx, s, left as written");
  EXPECT_TRUE(d.labels.empty());
  EXPECT_TRUE(d.notes.empty());
  ASSERT_TRUE(c.transpile.has_value());
  EXPECT_EQ(c.transpile->name, "h,x");

  const Compilation fine = compile_now(text, 0, false, with_gates("ibm"));
  EXPECT_TRUE(fine.diagnostics.empty()) << describe(fine);
}

// ---- coupling maps and relabelling ----

TEST(Pipeline, CalibrationWithoutCouplingRoutesOnItsCxPairs) {
  auto cal = calibration::Calibration::parse("cx 0 1 0.01\ncx 1 2 0.02\n");
  ASSERT_TRUE(cal.has_value()) << cal.error();
  Target t;
  t.calibration = *cal;
  const std::string text = qasm("qreg q[3];\ncreg c[3];\nh q[0];\ncx q[0],q[2];\ncx q[2],q[1];\n"
                                "measure q -> c;\n");
  const Compilation c = compile_now(text, 1, false, t);
  EXPECT_TRUE(c.diagnostics.empty()) << describe(c);
  ASSERT_TRUE(c.route.has_value());
  EXPECT_TRUE(on_edges(c.program, cal->coupling())) << ir::render_program(c.program);
  EXPECT_TRUE(same_distribution(distribution(c.program),
                                distribution(compile_now(text, 0, false, {}).program)));
}

// One swap is elided first; resynthesis (window 3) turns three alternating cx into a swap,
// which the second elision removes. Without a coupling map nothing is routed.
TEST(Pipeline, RelabellingWithoutCouplingRunsBothElisions) {
  const std::string text = qasm("qreg q[3];\ncreg c[3];\nx q[0];\nswap q[0],q[1];\n"
                                "cx q[1],q[2];\ncx q[2],q[1];\ncx q[1],q[2];\nmeasure q -> c;\n");
  Target t;
  t.relabel = true;
  t.resynth = 3;
  const Compilation c = compile_now(text, 0, false, t);
  EXPECT_TRUE(c.diagnostics.empty()) << describe(c);
  EXPECT_FALSE(c.route.has_value());
  EXPECT_EQ(c.program.num_qubits, 3u);
  ASSERT_TRUE(c.relabel.has_value());
  EXPECT_EQ(c.relabel->second, 2u) << ir::render_program(c.program);
  // The source leaves q1's state on q0, q2's on q1 and q0's on q2; the compiled program keeps
  // every state on its own wire.
  EXPECT_EQ(c.relabel->first, (std::vector<std::uint64_t>{1, 2, 0}));
  const std::vector<const ir::Gate *> gates = c.program.gates();
  EXPECT_EQ(std::count_if(gates.begin(), gates.end(),
                          [](const ir::Gate *g) { return g->targets.size() == 2; }),
            0);
  EXPECT_TRUE(same_distribution(distribution(c.program),
                                distribution(compile_now(text, 0, false, {}).program)));

  Target none = t;
  none.relabel = false;
  EXPECT_FALSE(compile_now(text, 0, false, none).relabel.has_value());
}

// The route layout seen through the relabelling: the elided swap moves q0's state to q1, so
// the entry of q0 is where routing put virtual q1.
TEST(Pipeline, RouteLayoutIsComposedWithTheRelabelling) {
  const std::string text = qasm("qreg q[3];\ncreg c[3];\nh q[0];\ncx q[0],q[2];\n"
                                "swap q[0],q[1];\nmeasure q -> c;\n");
  Target t = with_coupling("line:3");
  const Compilation plain = compile_now(text, 1, false, t);
  t.relabel = true;
  const Compilation relabelled = compile_now(text, 1, false, t);
  ASSERT_TRUE(relabelled.route.has_value()) << describe(relabelled);
  ASSERT_TRUE(relabelled.relabel.has_value());
  EXPECT_EQ(relabelled.relabel->first, (std::vector<std::uint64_t>{1, 0, 2}));
  EXPECT_EQ(relabelled.relabel->second, 1u);
  // Routing the program without its swap: compose by hand.
  const Compilation unswapped =
      compile_now(qasm("qreg q[3];\ncreg c[3];\nh q[0];\ncx q[0],q[2];\n"
                       "measure q[1] -> c[0];\nmeasure q[0] -> c[1];\nmeasure q[2] -> c[2];\n"),
                  1, false, with_coupling("line:3"));
  ASSERT_TRUE(unswapped.route.has_value());
  const std::vector<std::uint64_t> &r = unswapped.route->layout;
  std::vector<std::uint64_t> want = r;
  want[0] = r[1];
  want[1] = r[0];
  EXPECT_EQ(relabelled.route->layout, want);
  EXPECT_TRUE(same_distribution(distribution(relabelled.program), distribution(plain.program)));
}

// Three qubits cannot sit on two: one QIR0400 error, no routing statistics, and the program as
// the native local translation leaves it, with nothing done after it.
TEST(Pipeline, RoutingRefusalEndsTargeting) {
  const std::string text = qasm("qreg q[3];\ncreg c[3];\nccx q[0],q[1],q[2];\nt q[2];\n"
                                "measure q -> c;\n");
  for (std::uint8_t level : {0, 1, 2}) {
    const Compilation c = compile_now(text, level, false, with_coupling("line:2"));
    ASSERT_EQ(codes(c), std::vector<std::string>{"QIR0400"}) << describe(c);
    EXPECT_TRUE(c.diagnostics[0].message.starts_with("cannot route this program: "))
        << c.diagnostics[0].message;
    EXPECT_TRUE(c.diagnostics[0].labels.empty());
    EXPECT_FALSE(c.route.has_value());
    const transpile::GateSet local = transpile::GateSet::local(transpile::GateSet::native());
    for (const ir::Gate *g : c.program.gates())
      EXPECT_TRUE(local.contains(g->kind, g->controls.size())) << ir::render_program(c.program);
    Compilation expected = compile_now(text, level, false, {});
    (void)transpile::transpile(expected.program, local);
    EXPECT_EQ(ir::render_program(c.program), ir::render_program(expected.program)) << int(level);
  }
}

// Programs that failed their checks (or hold nothing) go through every step without harm: the
// front end's findings lead the list, and whatever is routed sits on the map.
TEST(Pipeline, FrontEndErrorsPassEveryStep) {
  struct Case {
    std::string text;
    bool error;
  };
  const std::vector<Case> cases = {
      {qir(h(0) + h(1) + cx(1, 0), 70000), true}, // qubits beyond an emptied register
      {qir(h(0) + cx(1, 1) + cx(0, 1), 2), true}, // a gate naming a qubit twice
      {"", true},                                 // no entry point, no blocks
      {qir("", 0), false},                        // nothing to compile
      {qasm("qreg q[2];\nh q[3];\n"), true},
  };
  Target t = with_coupling("line:3", with_gates("ibm"));
  t.relabel = true;
  t.reuse = true;
  t.resynth = 3;
  for (const Case &k : cases) {
    const std::vector<diag::Diagnostic> front = compile_now(k.text, 0, false, {}).diagnostics;
    for (std::uint8_t level : {0, 3}) {
      const Compilation c = compile_now(k.text, level, true, t);
      EXPECT_EQ(has_error(c), k.error) << k.text << describe(c);
      ASSERT_GE(c.diagnostics.size(), front.size()) << k.text;
      EXPECT_TRUE(std::equal(front.begin(), front.end(), c.diagnostics.begin())) << describe(c);
      if (c.route) {
        EXPECT_TRUE(on_edges(c.program, *t.coupling)) << describe(c);
      }
    }
  }
}

// ---- outcome distributions ----

std::string random_program(std::mt19937_64 &rng, unsigned qubits, unsigned gates) {
  static const char *one[] = {"h", "x", "y", "z", "s", "sdg", "t", "tdg", "sx"};
  static const char *angled[] = {"rx", "ry", "rz"};
  static const char *two[] = {"cx", "cz", "swap", "crz(0.7)", "cy"};
  std::uniform_int_distribution<unsigned> pick(0, 99);
  std::uniform_real_distribution<double> angle(-3.2, 3.2);
  auto qubit = [&] { return std::uniform_int_distribution<unsigned>(0, qubits - 1)(rng); };
  std::string body =
      "qreg q[" + std::to_string(qubits) + "];\ncreg c[" + std::to_string(qubits) + "];\n";
  for (unsigned i = 0; i < gates; ++i) {
    const unsigned kind = pick(rng);
    const unsigned a = qubit();
    if (qubits >= 3 && kind < 5) {
      unsigned b = qubit(), c = qubit();
      while (b == a)
        b = qubit();
      while (c == a || c == b)
        c = qubit();
      body += "ccx q[" + std::to_string(a) + "],q[" + std::to_string(b) + "],q[" +
              std::to_string(c) + "];\n";
    } else if (qubits >= 2 && kind < 40) {
      unsigned b = qubit();
      while (b == a)
        b = qubit();
      body += std::string(two[pick(rng) % 5]) + " q[" + std::to_string(a) + "],q[" +
              std::to_string(b) + "];\n";
    } else if (kind < 60) {
      body += std::string(angled[pick(rng) % 3]) + "(" + std::to_string(angle(rng)) + ") q[" +
              std::to_string(a) + "];\n";
    } else {
      body += std::string(one[pick(rng) % 9]) + " q[" + std::to_string(a) + "];\n";
    }
  }
  body += "measure q -> c;\n";
  return qasm(body);
}

TEST(Pipeline, TargetingKeepsTheOutcomeDistribution) {
  std::mt19937_64 rng(20261212);
  Target t = with_coupling("line:6", with_gates("ibm"));
  t.relabel = true;
  for (int trial = 0; trial < 12; ++trial) {
    const unsigned qubits = 1 + trial % 6;
    const std::string text = random_program(rng, qubits, 6 + 3 * trial);
    const Compilation source = compile_now(text, 0, false, {});
    ASSERT_TRUE(source.diagnostics.empty()) << text << describe(source);
    const auto want = distribution(source.program);
    for (std::uint8_t level = 0; level <= 3; ++level) {
      const Compilation c = compile_now(text, level, false, t);
      ASSERT_TRUE(c.diagnostics.empty()) << text << describe(c);
      ASSERT_TRUE(c.route.has_value());
      EXPECT_TRUE(on_edges(c.program, *t.coupling)) << text;
      EXPECT_TRUE(same_distribution(distribution(c.program), want))
          << "level " << int(level) << "\n"
          << text << ir::render_program(c.program);
    }
  }
}

// ---- compiled for an expectation value ----

// The z leaves qubit 1 in |->, which the clearing of diagonal gates before measurements, from
// level 1, would turn into |+>; routing may hold the qubit elsewhere at the end.
TEST(Pipeline, ObservedProgramsKeepTheStateBeforeTheirFinalMeasurements) {
  const std::string text = qasm("qreg q[2];\ncreg c[2];\nh q[1];\nz q[1];\nmeasure q -> c;\n");
  Target observed;
  observed.observed = true;
  for (const Target &t : {observed, with_coupling("line:2", observed)}) {
    for (std::uint8_t level = 0; level <= 3; ++level) {
      const Compilation c = compile_now(text, level, false, t);
      ASSERT_TRUE(c.diagnostics.empty()) << describe(c);
      auto state = simulator::state::State::create(c.program.num_qubits);
      ASSERT_TRUE(state.has_value());
      ASSERT_EQ(c.program.blocks.size(), 1u);
      for (const ir::Op &op : c.program.blocks[0].ops) {
        ASSERT_EQ(op.as<ir::Op::Measure>(), nullptr) << describe(c);
        if (const ir::Gate *g = op.as_gate()) {
          const auto params = synth::gate_params(g->params);
          ASSERT_TRUE(params.has_value()) << ir::render_op(op);
          state->gate(*g, *params);
        }
      }
      const std::size_t one = std::size_t{1} << (c.route ? c.route->layout.at(1) : 1);
      // |0> (|0> - |1>) / sqrt 2 up to a global phase: the two amplitudes are opposite.
      const std::complex<double> zero(state->re[0], state->im[0]);
      const std::complex<double> flipped(state->re[one], state->im[one]);
      EXPECT_NEAR(std::norm(zero), 0.5, 1e-12) << int(level) << "\n" << describe(c);
      EXPECT_NEAR(std::abs(zero + flipped), 0.0, 1e-12) << int(level) << "\n" << describe(c);
    }
  }
}

// The program before targeting, which exact values are computed on, is the same whatever the
// targeting options at each level: at level 0, the program as written without its terminal
// measurements. No qubit is reused for an expectation value, and one compiled for an exact value
// alone reports what any other compilation reports.
TEST(Pipeline, ObservedProgramsKeepTheProgramBeforeTargeting) {
  // Qubit 1 is free for qubit 3's wire once measured; the swap moves what the router sees.
  const std::string text = qasm("qreg q[4];\ncreg c[4];\nh q[0];\ncx q[0],q[1];\nt q[1];\n"
                                "measure q[1] -> c[1];\nh q[3];\ncx q[3],q[2];\nswap q[0],q[2];\n"
                                "ccx q[0],q[2],q[3];\nmeasure q -> c;\n");
  Target observed;
  observed.observed = true;
  Target reused = observed, relabelled = observed, resynthesised = observed;
  reused.reuse = true;
  relabelled.relabel = true;
  resynthesised.resynth = 3;
  const std::vector<Target> targets = {observed, reused, relabelled, resynthesised,
                                       with_coupling("line:6", observed),
                                       with_gates("rz-sx-cx", with_coupling("grid:3x3", observed)),
                                       // "h,cx" has no exact form for t: the warning stays.
                                       with_gates("h,cx", observed),
                                       // A map too small: the routing error stays.
                                       with_coupling("line:3", observed)};
  for (std::uint8_t level = 0; level <= 3; ++level) {
    const Compilation plain = compile_now(text, level, false, observed);
    ASSERT_TRUE(plain.untargeted.has_value());
    if (level == 0) {
      Target unobserved;
      const Compilation as_written = compile_now(text, 0, false, unobserved);
      EXPECT_FALSE(as_written.untargeted.has_value());
      EXPECT_EQ(*plain.untargeted, observable::terminal(as_written.program));
    }
    for (Target t : targets) {
      for (const bool exact : {false, true}) {
        t.exact = exact;
        const Compilation c = compile_now(text, level, false, t);
        ASSERT_TRUE(c.untargeted.has_value());
        EXPECT_EQ(*c.untargeted, *plain.untargeted) << int(level) << "\n" << describe(c);
        EXPECT_FALSE(c.reuse.has_value());
        t.exact = !exact;
        EXPECT_EQ(codes(c), codes(compile_now(text, level, false, t))) << describe(c);
      }
    }
  }
  Target run = with_coupling("line:6");
  run.reuse = true;
  EXPECT_TRUE(compile_now(text, 1, false, run).reuse.has_value());
}

// A three-qubit program whose routed form on a 2x2 grid holds a long run of two-qubit gates on
// a path a-b-c: the window over all of them is worth resynthesising as a whole, and its
// decomposition joins the ends of the path, which the grid does not.
constexpr const char *kPathProgram =
    "qreg q[3];\ncreg c[1];\n"
    "cx q[0],q[1]; rz(-3*pi/4) q[1]; cx q[0],q[1]; cx q[0],q[2]; cx q[0],q[2]; cx q[1],q[2];\n"
    "cx q[0],q[2]; rz(pi/4) q[2]; cx q[1],q[2]; cx q[0],q[1]; rz(-pi/4) q[1]; cx q[0],q[1];\n"
    "cx q[0],q[1]; rz(-3*pi/4) q[1]; sx q[1]; rz(-3*pi/4) q[1]; cx q[0],q[1]; cx q[0],q[2];\n"
    "rz(-pi/4) q[2]; cx q[1],q[2]; cx q[0],q[2]; cx q[0],q[1]; rz(-pi/4) q[1]; cx q[0],q[1];\n"
    "cx q[0],q[1]; rz(-3*pi/4) q[1]; sx q[1]; rz(-3*pi/4) q[1]; cx q[0],q[1];\n"
    "measure q[0] -> c[0];\n";

// An exact value is that of the program before targeting, so a compilation for it alone is not
// resynthesised, whatever the option says; a noisy value runs the compiled program, resynthesised
// as for a run.
TEST(Pipeline, OnlyProgramsThatRunAreResynthesised) {
  std::mt19937_64 rng(20261214);
  std::string text = random_program(rng, 3, 60);
  // Without the measurements, which a compilation for a value would take out first.
  text.erase(text.find("measure"));
  Target run = with_gates("rz-sx-cx");
  run.resynth = 5;
  run.cost_model = synth::CostModel::Cx;
  Target noisy = run;
  noisy.observed = true;
  Target exact = noisy;
  exact.exact = true;
  Target exact_alone = exact;
  exact_alone.resynth.reset();
  exact_alone.cost_model = synth::CostModel::Gates;
  for (std::uint8_t level = 0; level <= 3; ++level) {
    const Compilation ran = compile_now(text, level, false, run);
    const Compilation e = compile_now(text, level, false, exact);
    ASSERT_NE(ran.program, e.program) << "level " << int(level) << ": nothing to resynthesise";
    EXPECT_EQ(compile_now(text, level, false, noisy).program, ran.program)
        << "level " << int(level);
    EXPECT_EQ(compile_now(text, level, false, exact_alone).program, e.program)
        << "level " << int(level);
  }
}

// A noisy value runs on the qubits the program touches, which routing never lowers: a program
// that touches more than a state vector holds is not routed, and the value refuses it; one that
// touches as many is routed. The map's refusals stay.
TEST(Pipeline, ProgramsTooWideForANoisyValueAreNotRouted) {
  const auto touching = [](unsigned n) {
    std::string body = "qreg q[" + std::to_string(n + 5) + "];\nh q[0];\n";
    for (unsigned i = 0; i + 1 < n; ++i)
      body += "cx q[" + std::to_string(i) + "],q[" + std::to_string(i + 1) + "];\n";
    return qasm(body);
  };
  Target noisy = with_coupling("line:40");
  noisy.observed = true;
  const auto sum = observable::Observable::parse("Z0 + X1");
  ASSERT_TRUE(sum.has_value());
  const auto quiet = calibration::Calibration::parse("cx 0 1 0\n");
  ASSERT_TRUE(quiet.has_value()) << quiet.error();
  for (const unsigned n : {30u, 31u}) {
    const Compilation c = compile_now(touching(n), 1, false, noisy);
    EXPECT_TRUE(c.diagnostics.empty()) << describe(c);
    EXPECT_EQ(c.route.has_value(), n <= 30) << n;
    EXPECT_EQ(observable::noisy_qubits(c.program).size(), n);
  }
  const Compilation wide = compile_now(touching(31), 1, false, noisy);
  const auto placed = driver::placement(wide, *sum);
  ASSERT_TRUE(placed.has_value());
  const auto value = observable::noisy_expectation(wide.program, *placed, *sum, *quiet, 10, 1);
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().message,
            "expectation values need a state vector, which supports at most 30 qubits");
  const Compilation small_map =
      compile_now(touching(31), 1, false, with_coupling("line:20", noisy));
  ASSERT_EQ(codes(small_map), std::vector<std::string>{"QIR0400"});
  EXPECT_EQ(small_map.diagnostics.front().message,
            "cannot route this program: the program needs 36 qubits but the coupling map has 20");
}

// Resynthesis may spare a program the map's refusal by taking away the gates that join two
// parts of it: an exact value is refused only when the resynthesised program would be.
TEST(Pipeline, AnExactValueIsRefusedWhatTheResynthesisedProgramIsRefused) {
  // The two cx gates cancel; the map keeps qubits 0 and 2 apart.
  const std::string text =
      qasm("qreg q[4];\nh q[0];\ncx q[0],q[2];\ncx q[0],q[2];\nry(0.4) q[3];\n");
  Target t = with_coupling("0-1,2-3");
  t.observed = true;
  for (const bool exact : {false, true}) {
    t.exact = exact;
    t.resynth.reset();
    EXPECT_EQ(codes(compile_now(text, 0, false, t)), std::vector<std::string>{"QIR0400"});
    t.resynth = 1;
    EXPECT_TRUE(compile_now(text, 0, false, t).diagnostics.empty()) << exact;
  }
}

TEST(Pipeline, ResynthesisAfterRoutingKeepsGatesOnEdges) {
  const std::string text = qasm(kPathProgram);
  Target t = with_coupling("grid:2x2", with_gates("rz-sx-cx"));
  t.cost_model = synth::CostModel::Cx;
  const auto want = distribution(compile_now(text, 0, false, {}).program);
  for (std::uint8_t level = 0; level <= 3; ++level) {
    const Compilation c = compile_now(text, level, false, t);
    ASSERT_TRUE(c.diagnostics.empty()) << describe(c);
    ASSERT_TRUE(c.route.has_value());
    EXPECT_TRUE(on_edges(c.program, *t.coupling)) << "level " << int(level) << "\n"
                                                  << ir::render_program(c.program);
    EXPECT_TRUE(same_distribution(distribution(c.program), want)) << "level " << int(level);
  }
}

// A random three-qubit program of 50 gates, long enough for windows of 22 two-qubit gates on three
// wires after routing, on every kind of map, cost model, window length and level: the output stays
// on the map's edges and gives every outcome the probability the untouched program gives it.
struct RoutedCase {
  const char *map;
  const char *gates; // none: routed and resynthesised in the native gates
};

void PrintTo(const RoutedCase &c, std::ostream *out) {
  *out << c.map << " " << (c.gates ? c.gates : "native");
}

class RoutedResynthesis : public ::testing::TestWithParam<RoutedCase> {};

TEST_P(RoutedResynthesis, KeepsEdgesAndOutcomes) {
  const auto [text_of_map, gates] = GetParam();
  const auto map = route::Coupling::parse(text_of_map);
  ASSERT_TRUE(map.has_value());
  std::mt19937_64 rng(20261213);
  const std::string text = random_program(rng, 3, 50);
  const Compilation source = compile_now(text, 0, false, {});
  ASSERT_TRUE(source.diagnostics.empty()) << text << describe(source);
  const auto want = distribution(source.program);
  for (synth::CostModel model :
       {synth::CostModel::Gates, synth::CostModel::Cx, synth::CostModel::Ibm})
    for (std::size_t length = 1; length <= 6; ++length)
      for (std::uint8_t level = 0; level <= 3; ++level) {
        Target t = with_coupling(text_of_map, gates ? with_gates(gates) : Target{});
        t.cost_model = model;
        t.resynth = length;
        const Compilation c = compile_now(text, level, false, t);
        const std::string where = std::string(gates ? gates : "native") + " " +
                                  std::string(synth::keyword(model)) + " length " +
                                  std::to_string(length) + " level " + std::to_string(level);
        ASSERT_TRUE(c.route.has_value()) << where << "\n" << describe(c);
        ASSERT_TRUE(on_edges(c.program, *map)) << where << "\n"
                                               << text << ir::render_program(c.program);
        EXPECT_TRUE(same_distribution(distribution(c.program), want)) << where << "\n" << text;
      }
}

INSTANTIATE_TEST_SUITE_P(Maps, RoutedResynthesis,
                         ::testing::Values(RoutedCase{"line:4", "rz-sx-cx"},
                                           RoutedCase{"ring:5", nullptr},
                                           RoutedCase{"grid:2x2", "rz-ry-cz"},
                                           RoutedCase{"0-1,1-2,1-3,3-4", "rz-sx-cx"}),
                         [](const auto &info) {
                           std::string name;
                           for (const char ch : std::string(info.param.map))
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

// ---- the worker thread ----

// A compile-time recursion just under the lowering's call-depth limit: far deeper than a small
// thread stack holds.
std::string deep_qir() {
  return "define void @f(i64 %n) {\nentry:\n  %z = icmp eq i64 %n, 0\n"
         "  br i1 %z, label %done, label %rec\n"
         "rec:\n  %m = sub i64 %n, 1\n  call void @f(i64 %m)\n" +
         h(0) + "  br label %done\ndone:\n  ret void\n}\n" + qir("  call void @f(i64 9999)\n", 1);
}

// OpenQASM at its nesting limits: gate definitions 64 deep, and parentheses 250 deep.
std::string deep_qasm() {
  std::string text = "OPENQASM 2.0;\nqreg q[1];\ngate g0 a { U(0,0,0) a; }\n";
  for (int i = 1; i < 64; ++i)
    text += "gate g" + std::to_string(i) + " a { g" + std::to_string(i - 1) + " a; }\n";
  text += "g63 q[0];\nU(" + std::string(250, '(') + "0.5" + std::string(250, ')') + ",0,0) q[0];\n";
  return text;
}

// OpenQASM 3 with `if` bodies nested 64 deep, the most the front end accepts.
std::string nested_qasm() {
  std::string text = "OPENQASM 3.0;\ninclude \"stdgates.inc\";\nqubit[1] q;\nbit[1] c;\n"
                     "h q[0];\nc[0] = measure q[0];\n";
  for (int i = 0; i < 64; ++i)
    text += "if (c[0]) {\n";
  text += "x q[0];\n" + std::string(64, '}') + "\n";
  return text;
}

// QIR whose entry function starts a chain of `depth` nested calls of defined functions, the last
// of which applies h: each of one block (expanded in place), or each branching on a constant
// (run at compile time).
std::string call_chain(unsigned depth, bool branching) {
  std::string text;
  for (unsigned i = 0; i < depth; ++i) {
    const std::string next =
        i + 1 < depth ? "  call void @f" + std::to_string(i + 1) + "()\n" : h(0);
    text += "define void @f" + std::to_string(i) + "() {\nentry:\n";
    text += branching ? "  br i1 true, label %go, label %go\ngo:\n" + next : next;
    text += "  ret void\n}\n";
  }
  return qir("  call void @f0()\n", 1, 0, text);
}

// A stack larger than any program needs, made by hand.
constexpr std::size_t kLargeStack = std::size_t{256} << 20;

// From a 256 KiB thread: only the stacks the pipeline finds hold these compilations, and they
// give what the pipeline gives on a thread made large by hand. The calls of the recursion take
// about twice the work's own stack, so its lowering moves to a larger one.
TEST(Worker, DeepInputCompilesFromASmallStack) {
  for (const std::string &text : {deep_qir(), deep_qasm(), nested_qasm()}) {
    Compilation want, got;
    on_stack(kLargeStack, [&] { want = compile_now(text, 1, true, {}); });
    on_stack(std::size_t{256} << 10, [&] { got = compile_for(text, 1, true, {}).value(); });
    EXPECT_TRUE(got.diagnostics.empty()) << describe(got);
    EXPECT_TRUE(got.stats.violations.empty());
    EXPECT_EQ(describe(got), describe(want));
  }
  Compilation deep;
  on_stack(std::size_t{256} << 10, [&] { deep = compile_for(deep_qir(), 0, false, {}).value(); });
  EXPECT_EQ(deep.program.gates().size(), 9999u);
}

TEST(Worker, GivesWhatTheCallersThreadGives) {
  Target t = with_coupling("line:3", with_gates("ibm"));
  t.relabel = true;
  for (const std::string &text :
       {qasm("qreg q[3];\ncreg c[3];\nh q[0];\nccx q[0],q[1],q[2];\nmeasure q -> c;\n"),
        qir(h(0) + h(4), 2)}) {
    const Compilation here = compile_now(text, 2, true, t);
    const Compilation there = compile_for(text, 2, true, t).value();
    EXPECT_EQ(describe(there), describe(here));
    EXPECT_EQ(there.stats, here.stats);
    EXPECT_EQ(there.route, here.route);
    EXPECT_EQ(there.relabel, here.relabel);
    EXPECT_EQ(there.transpile, here.transpile);
  }
}

// The current footprint plus `room`, as the address-space limit of this process.
bool limit_room(std::size_t room) {
  std::FILE *f = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (f == nullptr)
    return false;
  const bool read = std::fscanf(f, "%lu", &pages) == 1;
  std::fclose(f);
  const rlim_t cap = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + room;
  // The soft limit only, so that it can be drawn again wider.
  rlimit capped{};
  return read && getrlimit(RLIMIT_AS, &capped) == 0 &&
         (capped.rlim_cur = cap, setrlimit(RLIMIT_AS, &capped) == 0);
}

// A child process whose address space has no room for the stacks asked for. Without room for a
// worker's stack nothing runs; from a thread whose own stack holds the work, it runs there. A
// program that calls itself needs the stack of the lowering's whole depth limit before it is
// lowered, and without it is refused with a message that says why; a chain of calls that fits
// in the same room compiles.
TEST(Worker, NoRoomForTheStackRunsOnlyWhereAStackHoldsIt) {
  if (kAddressSanitizer)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
  const std::string recursive = deep_qir();
  const std::string chain = call_chain(300, false);
  const std::string refusal = "cannot reserve " +
                              std::to_string(driver::stack_for_calls(10000) >> 20) +
                              " MiB for the call's stack: `f` recurses, and its calls may nest "
                              "10000 deep";
  constexpr std::size_t kAsked = std::size_t{32} << 20;
  const pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    int code = 0;
    // No room for a worker: nothing runs. Of a size that no stack kept for reuse has.
    if (!limit_room(std::size_t{2} << 20))
      code = 3;
    if (code == 0) {
      bool ran = false;
      const auto refused = stack::on_worker([&] { ran = true; }, std::size_t{24} << 20);
      if (refused || ran || refused.error().kind != Failure::Kind::OutOfMemory ||
          refused.error().message != "cannot reserve 24 MiB for the call's stack")
        code = 6;
    }
    // A thread with a 48 MiB stack, made without the limit, runs 32 MiB work itself.
    if (code == 0 && !limit_room(std::size_t{1} << 40))
      code = 3;
    on_stack(std::size_t{48} << 20, [&] {
      if (code != 0)
        return;
      if (!limit_room(std::size_t{16} << 20)) {
        code = 3;
        return;
      }
      std::thread::id seen;
      std::size_t given = 0;
      const auto ran = stack::on_worker(
          [&] {
            seen = std::this_thread::get_id();
            given = stack::work_stack();
          },
          kAsked);
      if (!ran || seen != std::this_thread::get_id() || given < kAsked)
        code = 1;
    });
    // Room for the work's stack and a chain's, not for the recursion's.
    if (code == 0 && !limit_room(std::size_t{1} << 40))
      code = 3;
    if (code == 0 && !limit_room(std::size_t{24} << 20))
      code = 3;
    if (code == 0) {
      interrupt::Flag flag;
      std::optional<std::expected<Compilation, Failure>> refused, compiled;
      const auto ran = stack::on_own_stack(
          flag,
          [&] {
            refused = compile_for(recursive, 0, false, {});
            compiled = compile_for(chain, 0, false, {});
          },
          [] {});
      if (!ran || !refused || *refused || refused->error().kind != Failure::Kind::OutOfMemory ||
          refused->error().message != refusal)
        code = 5;
      else if (!compiled || !*compiled || (*compiled)->program.gates().size() != 1)
        code = 2;
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: not on the caller's large stack, 2: the chain did not compile, 3: limits, 5: the "
         "recursion was not refused so, 6: not refused without room";
}

// A program compiles on work whose stack holds its calls, without another stack, and gives
// there what it gives when it moves to a larger one. OpenQASM nests only to fixed limits, which
// the work's stack holds.
TEST(Worker, CallsNestAsDeepAsTheStackHolds) {
  constexpr unsigned kDepth = 2000;
  const std::size_t stack = driver::stack_for_calls(kDepth);
  ASSERT_GT(stack, stack::kWorkStack);
  for (const bool branching : {false, true}) {
    const std::string text = call_chain(kDepth, branching);
    std::optional<std::expected<Compilation, Failure>> fits;
    on_stack(stack, [&] { fits = driver::compile_on_stack(text, 0, false, {}, stack); });
    ASSERT_TRUE(fits && *fits) << branching;
    EXPECT_FALSE(
        std::any_of((*fits)->diagnostics.begin(), (*fits)->diagnostics.end(),
                    [](const diag::Diagnostic &d) { return d.severity == diag::Severity::Error; }))
        << describe(**fits);
    EXPECT_EQ((*fits)->program.gates().size(), 1u);
    EXPECT_EQ(describe(**fits), describe(compile_for(text, 0, false, {}).value()));
  }
  for (const std::string &text : {deep_qasm(), nested_qasm()}) {
    std::optional<std::expected<Compilation, Failure>> got;
    on_stack(stack::kWorkStack,
             [&] { got = driver::compile_on_stack(text, 1, true, {}, stack::kWorkStack); });
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(describe(**got), describe(compile_now(text, 1, true, {})));
  }
}

} // namespace
