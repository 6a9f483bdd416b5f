// The run report: whole reports of compiled programs with a fixed seed, the width refusal, the
// drawing limit, the engine line, per-shot and sampled runs, the tally block, readout mitigation,
// expectation values carried through the final layout, extrapolation and the clock seed.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <new>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/observable.hpp"
#include "device/calibration.hpp"
#include "driver/driver.hpp"
#include "emit/codegen.hpp"
#include "file_fixture.hpp"
#include "ir/diag.hpp"
#include "ir/ir.hpp"
#include "limited_child.hpp"
#include "program_builder.hpp"
#include "simulator/exec.hpp"
#include "support/text.hpp"

namespace {

using namespace vorn;
using namespace vorn::build;
using driver::Compilation;
using driver::Options;
using driver::Output;
using ir::GateKind;
namespace exec = vorn::simulator::exec;

// ---- fixtures ----

std::string qasm(const std::string &body) {
  return "OPENQASM 2.0;\ninclude \"qelib1.inc\";\n" + body;
}

using vorn::fixture::read_file;

// A calibration file in the test's temporary folder; its path.
std::string calibration_file(const std::string &name, const std::string &text) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Two qubits joined by one edge, with readout errors that mitigation can undo.
const std::string kPairCalibration = "cx 0 1 0.02\nsingle 0 0.001\nsingle 1 0.002\n"
                                     "readout 0 0.03\nreadout 1 0.05\n";

Options options_of(std::vector<std::string> args) {
  auto options = driver::parse_args(args);
  EXPECT_TRUE(options.has_value()) << options.error();
  return options.value_or(Options{});
}

Compilation compile(const std::string &source, const Options &options) {
  Compilation c =
      driver::compile_for(source, options.opt_level, options.verify_each, options.target()).value();
  for (const diag::Diagnostic &d : c.diagnostics)
    EXPECT_NE(d.severity, diag::Severity::Error) << d.message;
  return c;
}

// A compilation that holds `program` as it is, for programs no source text writes directly.
Compilation holding(ir::Program program) {
  Compilation c;
  c.source_qubits = program.num_qubits;
  c.program = std::move(program);
  return c;
}

// The exit code of a report that must not fail.
std::uint8_t exit_code(const std::expected<std::uint8_t, Failure> &code) {
  EXPECT_TRUE(code.has_value()) << code.error().message;
  return code.value_or(255);
}

struct Report {
  Output out;
  std::uint8_t code = 0;
  Compilation compilation;
  std::optional<Compilation> observed; // compiled for the observable, as the front end does
};

Report run(const std::string &source, const std::vector<std::string> &args) {
  Report r;
  const Options options = options_of(args);
  r.compilation = compile(source, options);
  if (options.observable) {
    driver::Target target = options.target();
    target.observed = true;
    r.observed = driver::compile_for(source, options.opt_level, false, target).value();
  }
  r.code = exit_code(
      driver::execute(options, r.compilation, r.out, r.observed ? &*r.observed : nullptr));
  return r;
}

Report run(ir::Program program, const std::vector<std::string> &args) {
  Report r;
  r.compilation = holding(std::move(program));
  r.code = exit_code(driver::execute(options_of(args), r.compilation, r.out));
  return r;
}

// The report without its closing time, which must have the three-decimal duration's shape.
std::string untimed(const std::string &report) {
  static const std::regex kTime("\nsimulated in [0-9]+\\.[0-9]{3}(s|ms|µs|ns)\n$");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(report, m, kTime)) << report;
  return m.empty() ? report : report.substr(0, static_cast<std::size_t>(m.position(0)));
}

bool has_line(const std::string &text, const std::string &line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// The number after the last ": " of the line that starts with `head`.
double value_after(const std::string &text, const std::string &head) {
  const std::size_t at = ("\n" + text).find("\n" + head);
  EXPECT_NE(at, std::string::npos) << head << " in\n" << text;
  if (at == std::string::npos)
    return 0.0;
  const std::string line = text.substr(at, text.find('\n', at) - at);
  return std::stod(line.substr(line.rfind(": ") + 2));
}

ir::Op h(QubitId q) { return gate(GateKind::H, {}, {q}); }
ir::Op x(QubitId q) { return gate(GateKind::X, {}, {q}); }

// A gate that neither the tableau nor a local copy can take: ry with two controls.
ir::Op double_controlled_ry(QubitId c0, QubitId c1, QubitId t) {
  return gate(GateKind::Ry, {c0, c1}, {t}, {real(0.7)});
}

ir::Program straight(std::uint32_t qubits, std::vector<ir::Op> ops, std::uint32_t results = 0) {
  return program(ir::Profile::Unrestricted, {.qubits = qubits, .results = results, .values = 4},
                 {block("entry", std::move(ops), ret())});
}

// ---- the whole report ----

TEST(Report, BellWithSeedGivesTheWholeReport) {
  const std::string source = read_file(VORN_TEST_DATA "/ll/qir_bell.ll");
  ASSERT_FALSE(source.empty());
  const Report r = run(source, {"a.ll", "--seed", "7", "--shots", "100"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.std_err, "");
  const std::string expected =
      "source:  a.ll\n"
      "kernel:  " +
      exec::kernel(r.compilation.program) +
      "\n"
      "program: 2 qubits, 2 results, 2 gates, depth 2, profile base_profile\n"
      "\n"
      "q0: H-*-M---\n"
      "q1: --+---M-\n"
      "\n"
      "State vector (2 qubits, 4 amplitudes):\n"
      "  |00>  0.707107 + 0.000000i   p = 0.500000\n"
      "  |11>  0.707107 + 0.000000i   p = 0.500000\n"
      "\n"
      "  P(q0 = 1) = 0.500000\n"
      "  P(q1 = 1) = 0.500000\n"
      "\n"
      "output recording:\n"
      "  ARRAY 2\n"
      "  RESULT r0 \"r0\"\n"
      "  RESULT r1 \"r1\"\n"
      "\n"
      "returned over 100 shots:\n"
      "  [0, 0]        54   0.5400\n"
      "  [1, 1]        46   0.4600\n"
      "\n"
      "measurement over 100 shots (sampled from the final state):\n"
      "  00        54   0.5400\n"
      "  11        46   0.4600\n";
  EXPECT_EQ(untimed(r.out.std_out), expected);
}

TEST(Report, OptimisedLineCountsTheGatesRemoved) {
  const Report r = run(qasm("qreg q[2];\ncreg c[2];\nh q[0];\nh q[0];\nx q[1];\nmeasure q -> c;\n"),
                       {"o.qasm", "--seed", "1", "--shots", "10"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(has_line(r.out.std_out, "optimised: 2 gates removed (3 -> 1)")) << r.out.std_out;
  EXPECT_TRUE(has_line(r.out.std_out, "  01        10   1.0000")) << r.out.std_out;
}

// ---- the width refusal ----

struct WidthCase {
  const char *name;
  std::uint32_t qubits;
  const char *note;
};

void PrintTo(const WidthCase &c, std::ostream *os) { *os << c.name; }

class WidthRefusal : public ::testing::TestWithParam<WidthCase> {};

TEST_P(WidthRefusal, ProgramsOnlyTheStateVectorCouldRunAreRefused) {
  const WidthCase &c = GetParam();
  const Report r = run(straight(c.qubits, {h(0), double_controlled_ry(0, 2, 1), measure(1, 0)}, 1),
                       {"wide.ll", "--seed", "1", "--shots", "10"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out.std_out, "");
  EXPECT_EQ(r.out.std_err, "error: this program needs " + std::to_string(c.qubits) +
                               " qubits, but the simulator supports at most 30\n" + c.note +
                               "\nnote: use --emit qir, qasm3, json or circuit to compile "
                               "without simulating\n");
}

INSTANTIATE_TEST_SUITE_P(
    Widths, WidthRefusal,
    ::testing::Values(
        WidthCase{"q31", 31, "note: a 31 qubit state vector would need 32.0 GiB of memory"},
        WidthCase{"q40", 40, "note: a 40 qubit state vector would need 16384.0 GiB of memory"},
        WidthCase{"q59", 59, "note: a 59 qubit state vector would need 8589934592.0 GiB of memory"},
        WidthCase{"q60", 60, "note: a 60 qubit state vector does not fit in memory"}),
    [](const auto &info) { return info.param.name; });

TEST(WidthRefusalObservable, WithAnObservableOnlyTheExpectationRunsAndDecides) {
  // Z2 is untouched by the ry (qubit 2 only controls it), so its value is 1.
  const ir::Program p = straight(31, {h(0), double_controlled_ry(0, 2, 1)});
  const Report good = run(p, {"wide.ll", "--observable", "Z2"});
  EXPECT_EQ(good.code, 0);
  EXPECT_EQ(good.out.std_out, "expectation of Z2: 1.000000\n");
  EXPECT_EQ(good.out.std_err, "");

  const Report bad = run(p, {"wide.ll", "--observable", "Z40"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out.std_out, "");
  EXPECT_EQ(bad.out.std_err, "error: cannot compute the expectation: the observable names qubit "
                             "40 but the program has 31\n");
}

// ---- drawing, engine line, state block ----

struct DrawCase {
  std::uint32_t qubits;
  std::uint32_t depth;
  bool drawn;
};

void PrintTo(const DrawCase &c, std::ostream *os) {
  *os << c.qubits << " qubits by depth " << c.depth;
}

class DrawingLimit : public ::testing::TestWithParam<DrawCase> {};

TEST_P(DrawingLimit, DrawnUpToTwoHundredThousandCells) {
  const DrawCase &c = GetParam();
  std::string body = "qreg q[" + std::to_string(c.qubits) + "];\n";
  for (std::uint32_t i = 0; i < c.depth; ++i)
    body += "h q[0];\n";
  const Report r = run(qasm(body), {"deep.qasm", "-O0", "--seed", "1", "--no-state"});
  ASSERT_EQ(r.code, 0) << r.out.std_err;
  ASSERT_EQ(r.compilation.program.depth(), c.depth);
  const std::string refusal = "circuit: " + std::to_string(c.qubits) + " qubits by depth " +
                              std::to_string(c.depth) +
                              " is too large to draw here, use --emit circuit";
  EXPECT_EQ(has_line(r.out.std_out, refusal), !c.drawn);
  EXPECT_EQ(r.out.std_out.find(codegen::emit_circuit(r.compilation.program).value()) !=
                std::string::npos,
            c.drawn);
}

INSTANTIATE_TEST_SUITE_P(Cells, DrawingLimit,
                         ::testing::Values(DrawCase{1, 200'000, true}, DrawCase{1, 200'001, false},
                                           DrawCase{2, 100'000, true}, DrawCase{3, 66'667, false}));

TEST(EngineLine, BondNamesMatrixProductStatesAlsoWhenTheBondedRunDeclines) {
  // The bonded run declines the doubly controlled ry (no local copy) and the state vector runs
  // it; Bell takes the bonded run, which keeps no state.
  const ir::Program declined =
      straight(3, {h(0), h(2), double_controlled_ry(0, 2, 1), measure(1, 0)}, 1);
  const auto bonded = exec::execute_bonded(declined, {.shots = 10, .seed = 1}, 4);
  ASSERT_TRUE(bonded.has_value());
  ASSERT_FALSE(bonded->has_value());
  const Report fallback = run(declined, {"d.ll", "--bond", "4", "--seed", "1", "--shots", "10"});
  EXPECT_EQ(fallback.code, 0);
  EXPECT_TRUE(has_line(fallback.out.std_out, "kernel:  matrix product state"));
  EXPECT_TRUE(has_line(fallback.out.std_out, "State vector (3 qubits, 8 amplitudes):"));

  const Report chain = run(qasm("qreg q[2];\ncreg c[2];\nh q[0];\ncx q[0], q[1];\nmeasure q -> "
                                "c;\n"),
                           {"b.qasm", "--bond", "4", "--seed", "1", "--shots", "10"});
  EXPECT_EQ(chain.code, 0);
  EXPECT_TRUE(has_line(chain.out.std_out, "kernel:  matrix product state"));
  EXPECT_EQ(chain.out.std_out.find("State vector"), std::string::npos);
}

TEST(Truncation, ACappedBondReportsTheDiscardedWeight) {
  // Bond 1 cannot hold the Bell pair's entanglement.
  const std::string bell =
      qasm("qreg q[2];\ncreg c[2];\nh q[0];\ncx q[0], q[1];\nmeasure q -> c;\n");
  const Report r = run(bell, {"b.qasm", "--bond", "1", "--seed", "3", "--shots", "300"});
  EXPECT_EQ(r.code, 0);
  const auto direct = exec::execute_bonded(r.compilation.program, {.shots = 300, .seed = 3}, 1);
  ASSERT_TRUE(direct && *direct);
  ASSERT_GT((*direct)->discarded, 0.0);
  EXPECT_TRUE(has_line(r.out.std_out, "truncation: bonds were capped at 1, discarding " +
                                          text::format_scientific_2((*direct)->discarded) +
                                          " of the weight, so the counts are approximate"))
      << r.out.std_out;
}

// With the shot count 0 that Python passes: a sampled run draws nothing, a per-shot run one shot.
TEST(ZeroShots, SampledRunsShowOnlyTheStateAndPerShotRunsOneShot) {
  const Report sampled =
      run(qasm("qreg q[2];\ncreg c[2];\nh q[0];\ncx q[0], q[1];\nmeasure q -> c;\n"), {"s.qasm"});
  EXPECT_EQ(sampled.code, 0);
  const std::string text = untimed(sampled.out.std_out);
  EXPECT_TRUE(text.ends_with("\n\nState vector (2 qubits, 4 amplitudes):\n"
                             "  |00>  0.707107 + 0.000000i   p = 0.500000\n"
                             "  |11>  0.707107 + 0.000000i   p = 0.500000\n"
                             "\n"
                             "  P(q0 = 1) = 0.500000\n"
                             "  P(q1 = 1) = 0.500000\n"
                             "\n"
                             "output recording:\n"
                             "  ARRAY 2\n"
                             "  RESULT r0\n"
                             "  RESULT r1\n"))
      << text;
  EXPECT_EQ(text.find("state after the last shot:"), std::string::npos);
  EXPECT_EQ(text.find(" over "), std::string::npos);

  // The x after the measurement makes every shot run on its own; the last shot ends in |00>.
  const Report per_shot =
      run(qasm("qreg q[2];\ncreg c[1];\nx q[0];\nmeasure q[0] -> c[0];\nx q[0];\n"), {"p.qasm"});
  EXPECT_EQ(per_shot.code, 0);
  EXPECT_TRUE(untimed(per_shot.out.std_out)
                  .ends_with("\n\nstate after the last shot:\n"
                             "State vector (2 qubits, 4 amplitudes):\n"
                             "  |00>  1.000000 + 0.000000i   p = 1.000000\n"
                             "\n"
                             "  P(q0 = 1) = 0.000000\n"
                             "  P(q1 = 1) = 0.000000\n"
                             "\n"
                             "output recording:\n"
                             "  ARRAY 1\n"
                             "  RESULT r0\n"
                             "\n"
                             "returned over 1 shots:\n"
                             "  [1]         1   1.0000\n"
                             "\n"
                             "measurement over 1 shots (simulated per shot):\n"
                             "  1         1   1.0000\n"))
      << per_shot.out.std_out;
}

TEST(StepLimit, AProgramThatLoopsKeepsTheReportSoFarAndFails) {
  const ir::Program loop = program(ir::Profile::Unrestricted, {.qubits = 1, .results = 1},
                                   {block("entry", {h(0)}, br(1)), block("loop", {}, br(1))});
  const Report r = run(loop, {"loop.ll", "--seed", "1", "--shots", "5"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out.std_err, "error: execution did not terminate within the step limit\n");
  EXPECT_EQ(r.out.std_out, "source:  loop.ll\nkernel:  " + exec::kernel(loop) +
                               "\nprogram: " + driver::summary(loop) + "\n\n" +
                               codegen::emit_circuit(loop).value());
}

// ---- tally block ----

struct TallyCase {
  const char *name;
  std::map<std::string, std::uint64_t> tally;
  const char *suffix;
  const char *expected;
};

void PrintTo(const TallyCase &c, std::ostream *os) { *os << c.name; }

class TallyRows : public ::testing::TestWithParam<TallyCase> {};

TEST_P(TallyRows, RowsByCountThenKeyWithExactColumns) {
  const TallyCase &c = GetParam();
  Output out;
  driver::print_tally(out, "measurement", c.suffix, c.tally);
  EXPECT_EQ(out.std_out, c.expected);
  EXPECT_EQ(out.std_err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, TallyRows,
    ::testing::Values(TallyCase{"ties_by_key",
                                {{"10", 5}, {"01", 5}, {"11", 7}},
                                " (simulated per shot)",
                                "\nmeasurement over 17 shots (simulated per shot):\n"
                                "  11         7   0.4118\n"
                                "  01         5   0.2941\n"
                                "  10         5   0.2941\n"},
                      TallyCase{"keys_padded",
                                {{"[1, 2, 3]", 1}, {"0", 2}, {"(nothing)", 1}, {"7, 8", 4}},
                                "",
                                "\nmeasurement over 8 shots:\n"
                                "  7, 8              4   0.5000\n"
                                "  0                 2   0.2500\n"
                                "  (nothing)         1   0.1250\n"
                                "  [1, 2, 3]         1   0.1250\n"},
                      TallyCase{"wide_counts_widen",
                                {{"0", 123'456'789}, {"1", 1}},
                                "",
                                "\nmeasurement over 123456790 shots:\n"
                                "  0  123456789   1.0000\n"
                                "  1         1   0.0000\n"},
                      TallyCase{"empty_writes_nothing", {}, " (sampled from the final state)", ""}),
    [](const auto &info) { return info.param.name; });

// ---- calibration: noise, mitigation, extrapolation ----

const std::string kBell =
    qasm("qreg q[2];\ncreg c[2];\nh q[0];\ncx q[0], q[1];\nmeasure q -> c;\n");

TEST(Calibrated, NoisyRunsSayThatNoiseWasApplied) {
  const std::string cal = calibration_file("report_noisy.cal", kPairCalibration);
  const Report r =
      run(kBell, {"b.qasm", "--calibration", cal, "--noisy", "--seed", "4", "--shots", "50"});
  EXPECT_EQ(r.code, 0);
  // Right after the drawing, and the tally is per shot.
  EXPECT_NE(r.out.std_out.find(codegen::emit_circuit(r.compilation.program).value() +
                               "noise:   calibration error rates applied to every gate and "
                               "measurement\n"),
            std::string::npos)
      << r.out.std_out;
  EXPECT_NE(r.out.std_out.find("\nmeasurement over 50 shots (simulated per shot):\n"),
            std::string::npos);
  const Report quiet = run(kBell, {"b.qasm", "--calibration", cal, "--seed", "4", "--shots", "50"});
  EXPECT_EQ(quiet.out.std_out.find("noise:"), std::string::npos);
}

TEST(Calibrated, MitigationPrintsOneRowPerOutcome) {
  const std::string cal = calibration_file("report_mitigate.cal", kPairCalibration);
  const Report r =
      run(kBell, {"b.qasm", "--calibration", cal, "--mitigate", "--seed", "5", "--shots", "400"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.std_err, "");
  const std::string head = "\nmitigated measurement, readout errors undone:\n";
  const std::size_t at = r.out.std_out.find(head);
  ASSERT_NE(at, std::string::npos) << r.out.std_out;
  // Rows "  key  p" with p to four decimals; the probabilities add up to 1 within rounding.
  std::istringstream rows(r.out.std_out.substr(at + head.size()));
  static const std::regex kRow("  ([01]{2})  ([0-9]\\.[0-9]{4}|-[0-9]\\.[0-9]{4})");
  double sum = 0.0;
  std::size_t count = 0;
  for (std::string line; std::getline(rows, line) && !line.empty();) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kRow)) << line;
    sum += std::stod(m[2]);
    ++count;
  }
  EXPECT_GE(count, 2u);
  EXPECT_NEAR(sum, 1.0, 5e-4 * static_cast<double>(count));
}

TEST(Calibrated, MitigationOfTwentyOneResultsIsDeclinedWithANote) {
  std::string cal_text;
  for (int i = 0; i < 20; ++i)
    cal_text += "cx " + std::to_string(i) + " " + std::to_string(i + 1) + " 0.01\n";
  cal_text += "readout 0 0.02\n";
  const std::string cal = calibration_file("report_wide.cal", cal_text);
  const Report r =
      run(qasm("qreg q[21];\ncreg c[21];\nx q[3];\nmeasure q -> c;\n"),
          {"w.qasm", "--calibration", cal, "--mitigate", "--seed", "1", "--shots", "20"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.std_err, "note: readout mitigation needs between 1 and 20 measured results\n");
  EXPECT_EQ(r.out.std_out.find("mitigated"), std::string::npos);
  EXPECT_NE(r.out.std_out.find("\nmeasurement over 20 shots"), std::string::npos);
}

struct ZneCase {
  std::uint64_t shots;
  std::uint64_t used; // the shots the extrapolation runs
};

void PrintTo(const ZneCase &c, std::ostream *os) { *os << c.shots << " shots"; }

class Extrapolation : public ::testing::TestWithParam<ZneCase> {};

TEST_P(Extrapolation, RunsWithAtLeastAThousandShotsAndTheRunsSeed) {
  const ZneCase &c = GetParam();
  const std::string cal = calibration_file("report_zne.cal", kPairCalibration);
  const Report r = run(kBell, {"b.qasm", "--calibration", cal, "--zne", "--observable", "Z0 Z1",
                               "--seed", "11", "--shots", std::to_string(c.shots)});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.std_err, "");
  EXPECT_TRUE(has_line(r.out.std_out, "expectation of Z0 Z1: 1.000000")) << r.out.std_out;

  const auto parsed = calibration::Calibration::parse(kPairCalibration);
  ASSERT_TRUE(parsed);
  const auto zz = observable::Observable::parse("Z0 Z1");
  ASSERT_TRUE(zz);
  ASSERT_TRUE(r.observed);
  const auto placed = driver::placement(*r.observed, *zz);
  ASSERT_TRUE(placed) << placed.error();
  const auto want = observable::extrapolate(r.observed->program, *placed, *zz, *parsed, c.used, 11);
  ASSERT_TRUE(want) << want.error().message;

  const std::string head =
      "noisy expectation at 1x, 2x and 3x noise over " + std::to_string(c.used) + " shots: ";
  const std::size_t at = r.out.std_out.find("\n" + head);
  ASSERT_NE(at, std::string::npos) << r.out.std_out;
  std::istringstream values(r.out.std_out.substr(at + 1 + head.size()));
  double e1 = 0, e2 = 0, e3 = 0;
  char comma = 0;
  values >> e1 >> comma >> e2 >> comma >> e3;
  EXPECT_NEAR(e1, want->e1, 5e-7);
  EXPECT_NEAR(e2, want->e2, 5e-7);
  EXPECT_NEAR(e3, want->e3, 5e-7);
  EXPECT_NEAR(value_after(r.out.std_out, "zero noise extrapolation: "), want->extrapolated, 5e-7);
}

INSTANTIATE_TEST_SUITE_P(Shots, Extrapolation,
                         ::testing::Values(ZneCase{200, 1000}, ZneCase{1500, 1500}));

// ---- expectation values ----

struct ObserveCase {
  const char *name;
  const char *body;
  std::vector<std::string> flags;
  const char *observable;
  const char *out; // the expected line on stdout, or nothing
  const char *err; // the expected text on stderr
};

void PrintTo(const ObserveCase &c, std::ostream *os) { *os << c.name; }

class Observe : public ::testing::TestWithParam<ObserveCase> {};

TEST_P(Observe, TheObservableNamesTheSourceProgramsQubits) {
  const ObserveCase &c = GetParam();
  std::vector<std::string> args = {"o.qasm", "--seed",       "2",         "--shots",
                                   "10",     "--observable", c.observable};
  args.insert(args.end(), c.flags.begin(), c.flags.end());
  const Report r = run(qasm(c.body), args);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.std_err, c.err);
  if (*c.out)
    EXPECT_TRUE(has_line(r.out.std_out, c.out)) << r.out.std_out;
  else
    EXPECT_EQ(r.out.std_out.find("expectation of"), std::string::npos);
}

const char *const kSwapped = "qreg q[2];\nx q[0];\nswap q[0], q[1];\n";
const char *const kJoinedSwap = "qreg q[3];\ncreg c[1];\nry(0.4) q[2];\nh q[0];\nmeasure q[0] -> "
                                "c[0];\nif (c == 1) x q[1];\nswap q[0], q[2];\n";

INSTANTIATE_TEST_SUITE_P(
    Layouts, Observe,
    ::testing::Values(
        ObserveCase{"plain_z1", kSwapped, {}, "Z1", "expectation of Z1: -1.000000", ""},
        ObserveCase{
            "relabelled_z1", kSwapped, {"--relabel"}, "Z1", "expectation of Z1: -1.000000", ""},
        ObserveCase{
            "relabelled_z0", kSwapped, {"--relabel"}, "Z0", "expectation of Z0: 1.000000", ""},
        ObserveCase{"routed_z1",
                    kSwapped,
                    {"--coupling", "line:3"},
                    "Z1",
                    "expectation of Z1: -1.000000",
                    ""},
        ObserveCase{"negative_zero",
                    "qreg q[1];\nh q[0];\n",
                    {},
                    "-Z0",
                    "expectation of -Z0: 0.000000",
                    ""},
        ObserveCase{"beyond_the_program",
                    "qreg q[2];\nh q[0];\n",
                    {},
                    "Z5",
                    "",
                    "error: cannot compute the expectation: the observable names qubit 5 but the "
                    "program has 2\n"},
        // The map has 8 qubits; the observable names the program's own.
        ObserveCase{"beyond_the_program_on_a_map",
                    "qreg q[2];\nh q[0];\n",
                    {"--coupling", "line:8"},
                    "Z5",
                    "",
                    "error: cannot compute the expectation: the observable names qubit 5 but the "
                    "program has 2\n"},
        // Measurements that compiling leaves with nothing after them still dephase their qubit.
        ObserveCase{"measured_then_cancelled",
                    "qreg q[2];\ncreg c[1];\nh q[0];\nmeasure q[0] -> c[0];\nh q[0];\nh q[0];\n",
                    {"-O3"},
                    "X0",
                    "expectation of X0: 0.000000",
                    ""},
        ObserveCase{"measured_before_an_elided_swap",
                    "qreg q[2];\ncreg c[1];\nry(0.7106) q[1];\nmeasure q[1] -> c[0];\n"
                    "swap q[1], q[0];\n",
                    {"--relabel"},
                    "X0",
                    "expectation of X0: 0.000000",
                    ""},
        // Every path ends in the last block, whose swap moves the ry(0.4) qubit onto qubit 0.
        ObserveCase{"several_blocks_relabelled",
                    kJoinedSwap,
                    {"--relabel"},
                    "Z0",
                    "expectation of Z0: 0.921061",
                    ""},
        ObserveCase{"several_blocks_routed",
                    kJoinedSwap,
                    {"--coupling", "line:3"},
                    "Z0",
                    "expectation of Z0: 0.921061",
                    ""}),
    [](const auto &info) { return info.param.name; });

// The run reuses a wire; the expectation reads the program without reuse, which keeps qubit 0's
// state where qubit 1 would have taken its wire.
TEST(ObserveReuse, TheValueIsThatWithoutReuse) {
  // No error anywhere, so the extrapolation is exact too.
  const std::string cal = calibration_file("report_quiet.cal", "cx 0 1 0\nsingle 0 0\n"
                                                               "single 1 0\nreadout 0 0\n");
  const Report r = run(qasm("qreg q[2];\ncreg c[2];\nx q[0];\nmeasure q[0] -> c[0];\nx q[1];\n"
                            "measure q[1] -> c[1];\n"),
                       {"r.qasm", "--reuse", "--seed", "1", "--shots", "10", "--observable",
                        "Z1 + 0.5 Z0", "--calibration", cal, "--zne"});
  ASSERT_TRUE(r.compilation.reuse.has_value());
  ASSERT_TRUE(r.observed);
  EXPECT_FALSE(r.observed->reuse.has_value());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.std_err, "");
  EXPECT_TRUE(has_line(r.out.std_out, "expectation of Z1 + 0.5 Z0: -1.500000")) << r.out.std_out;
  EXPECT_NEAR(value_after(r.out.std_out, "zero noise extrapolation: "), -1.5, 1e-12)
      << r.out.std_out;
}

// Three qubits that all meet cannot sit on a line without a swap; the observable follows them.
// They end in |1>, |0> and |+>, so any qubit read in the wrong place gives another value.
TEST(ObserveRouted, EachSourceQubitIsReadWhereRoutingLeftIt) {
  const std::string source = qasm(
      "qreg q[3];\nx q[0];\ncx q[0], q[1];\ncx q[1], q[2];\ncx q[0], q[2];\nx q[1];\nh q[2];\n");
  for (const auto &[observable, line] : std::vector<std::pair<std::string, std::string>>{
           {"Z0", "expectation of Z0: -1.000000"},
           {"Z1", "expectation of Z1: 1.000000"},
           {"Z2", "expectation of Z2: 0.000000"},
           {"X2", "expectation of X2: 1.000000"},
           {"Z0 X2", "expectation of Z0 X2: -1.000000"}}) {
    const Report r =
        run(source, {"r.qasm", "--coupling", "line:3", "--seed", "1", "--observable", observable});
    ASSERT_TRUE(r.compilation.route.has_value());
    ASSERT_GT(r.compilation.route->swaps, 0u);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(has_line(r.out.std_out, line)) << r.out.std_out << r.out.std_err;
  }
}

TEST(ObserveRefusal, AFailedExpectationAlsoFailsTheExtrapolationButNotTheRun) {
  const std::string cal = calibration_file("report_zne_fail.cal", kPairCalibration);
  const Report r = run(kBell, {"b.qasm", "--calibration", cal, "--zne", "--observable", "Z7",
                               "--seed", "1", "--shots", "10"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.std_err,
            "error: cannot compute the expectation: the observable names qubit 7 but the program "
            "has 2\nerror: cannot extrapolate: the observable names qubit 7 but the program has "
            "2\n");
}

// ---- the clock seed ----

TEST(ClockSeed, NanosecondsSinceTheEpochWrappingAndOneBeforeIt) {
  struct Case {
    std::int64_t seconds;
    std::int64_t nanos;
  };
  for (const Case c : {Case{0, 0}, Case{1, 5}, Case{1'700'000'000, 123'456'789},
                       Case{18'446'744'074, 0}, Case{9'223'372'036, 854'775'807}}) {
    const unsigned __int128 exact =
        static_cast<unsigned __int128>(c.seconds) * 1'000'000'000u + c.nanos;
    EXPECT_EQ(driver::clock_seed(c.seconds, c.nanos), static_cast<std::uint64_t>(exact))
        << c.seconds << " s " << c.nanos << " ns";
  }
  EXPECT_EQ(driver::clock_seed(-1, 999'999'999), 1u);
  EXPECT_EQ(driver::clock_seed(-1'700'000'000, 0), 1u);
}

// ---- memory ----

TEST(Memory, AStateThatCannotBeAllocatedFailsWithTheEnginesMessage) {
  if (!vorn::fixture::kAddressCapsWork)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the cap allows";
  // Per shot on 28 qubits: 4 GiB of amplitudes under a 1 GiB address space.
  const Compilation c =
      holding(straight(28, {h(0), gate(GateKind::T, {}, {0}), measure(0, 0), x(0)}, 1));
  const Options options = options_of({"big.ll", "--seed", "1", "--shots", "2"});
  const int code = vorn::fixture::in_capped_child(std::size_t{1} << 30, [&] {
    Output out;
    const auto got = driver::execute(options, c, out);
    if (got)
      return 1;
    if (got.error().kind != Failure::Kind::OutOfMemory)
      return 2;
    return got.error().message == "cannot allocate a state vector over 28 qubits: out of memory"
               ? 0
               : 3;
  });
  EXPECT_EQ(code, 0) << "1: ran, 2: another kind, 3: another message, 100: cap refused, "
                        "101: threw";
}

} // namespace
