// The driver front end: the input name kept apart from the arguments, the colour decision, the
// product of every emit kind with its refusals and the -o file, and the diff verdict.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "device/calibration.hpp"
#include "device/cost.hpp"
#include "device/pulse.hpp"
#include "driver/driver.hpp"
#include "driver/provider.hpp"
#include "emit/codegen.hpp"
#include "emit/draw.hpp"
#include "emit/qasm2.hpp"
#include "emit/stim.hpp"
#include "file_fixture.hpp"
#include "qasm/qasm.hpp"
#include "qir_front.hpp"

namespace vorn::driver {
namespace {

namespace fs = std::filesystem;

constexpr const char *kBell = "OPENQASM 2.0;\ninclude \"qelib1.inc\";\n"
                              "qreg q[2]; creg c[2];\n"
                              "h q[0]; cx q[0],q[1];\n"
                              "measure q[0] -> c[0]; measure q[1] -> c[1];\n";

constexpr const char *kCalibration = "cx 0 1 0.01\nsingle 0 0.001\nsingle 1 0.001\n"
                                     "readout 0 0.02\nreadout 1 0.02\n"
                                     "time cx 0 1 300\ntime single 0 35\ntime single 1 35\n"
                                     "time readout 0 1000\ntime readout 1 1000\n"
                                     "frequency 0 5.125\nfrequency 1 5\n"
                                     "drive 0 0.25 1.5\ndrive 1 0.25 1.5\ncross 0 1 0.3\n";

ir::Program from_qasm(const std::string &source) {
  auto [program, diagnostics] = qasm::lower(source);
  for (const diag::Diagnostic &d : diagnostics)
    ADD_FAILURE() << d.message << "\n" << source;
  return std::move(program);
}

// OpenQASM, or QIR for what OpenQASM text cannot say (a NaN angle).
ir::Program from_source(const std::string &source) {
  if (qasm::is_qasm(source))
    return from_qasm(source);
  fixture::QirFront front = fixture::qir_front(source);
  for (const diag::Diagnostic &d : front.diagnostics)
    ADD_FAILURE() << d.message << "\n" << source;
  return std::move(front.program);
}

std::vector<std::string> words(std::initializer_list<const char *> list) {
  return {list.begin(), list.end()};
}

Options options_of(std::initializer_list<const char *> list) {
  const std::vector<std::string> args = words(list);
  auto options = parse_call(args, "program.ll");
  if (!options)
    ADD_FAILURE() << options.error();
  return options ? std::move(*options) : Options{};
}

// A folder of its own for files the front end writes, removed afterwards.
class Scratch {
public:
  Scratch() {
    dir_ = fs::path(testing::TempDir()) /
           ("driver_front_" + std::to_string(::getpid()) + "_" + std::to_string(next_++));
    fs::create_directories(dir_);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const char *name) const { return (dir_ / name).string(); }
  std::size_t entries() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}));
  }

private:
  static inline int next_ = 0;
  fs::path dir_;
};

using vorn::fixture::read_file;

// ---- the input name ----

// Whatever the name reads like, it becomes the input and sets nothing else.
class NameStaysName : public testing::TestWithParam<const char *> {};

TEST_P(NameStaysName, InCompileAndDiffCalls) {
  const std::string name = GetParam();
  const std::vector<std::string> single = words({"--emit", "qir", "--color", "never"});
  auto options = parse_call(single, name);
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ(options->input, name);
  EXPECT_FALSE(options->output);
  EXPECT_FALSE(options->submit);
  EXPECT_FALSE(options->diff);
  EXPECT_FALSE(options->verbose);
  EXPECT_FALSE(options->other);
  EXPECT_EQ(options->provider_target, "simulator");
  EXPECT_EQ(options->emit, Emit::Qir);

  const std::vector<std::string> diff = words({"diff", "--color", "never"});
  auto diffed = parse_call(diff, name);
  ASSERT_TRUE(diffed) << diffed.error();
  EXPECT_EQ(diffed->input, name);
  EXPECT_TRUE(diffed->diff);
  EXPECT_FALSE(diffed->other);
  EXPECT_FALSE(diffed->submit);
}

INSTANTIATE_TEST_SUITE_P(Hostile, NameStaysName,
                         testing::Values("-o", "-h", "--help", "submit", "diff", "--target", "-v",
                                         "-O3", "", "program.ll"));

TEST(ParseCall, ArgumentErrorsAreStillTheParsers) {
  const std::vector<std::string> stray = words({"--reuse", "1"});
  auto refused = parse_call(stray, "a.ll");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "too many input files");

  const std::vector<std::string> bare_level = words({"-O"});
  EXPECT_EQ(parse_call(bare_level, "a.ll").error(), "invalid optimisation level `-O`");
}

// ---- colour ----

TEST(Colour, NeverAlwaysAndNoColor) {
  EXPECT_FALSE(use_color(Color::Never));
  EXPECT_TRUE(use_color(Color::Always));
  const char *saved = std::getenv("NO_COLOR");
  const std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("NO_COLOR", "", 1); // present and empty still turns colour off
  EXPECT_FALSE(use_color(Color::Auto));
  EXPECT_TRUE(use_color(Color::Always));
  if (keep)
    ::setenv("NO_COLOR", keep->c_str(), 1);
  else
    ::unsetenv("NO_COLOR");
}

// ---- emit dispatch ----

struct EmitCase {
  const char *keyword;
  // The producer's own text for the program, called directly.
  std::function<std::string(const ir::Program &)> producer;
};

std::string must(const std::expected<std::string, std::string> &made) {
  if (!made)
    ADD_FAILURE() << made.error();
  return made.value_or("");
}

class EmitKeyword : public testing::TestWithParam<EmitCase> {};

TEST_P(EmitKeyword, StdoutIsTheProducersText) {
  const EmitCase &c = GetParam();
  const ir::Program program = from_qasm(kBell);
  Output out;
  const Options options = options_of({"--emit", c.keyword});
  EXPECT_EQ(produce(options, program, out), 0);
  EXPECT_EQ(out.std_out, c.producer(program));
  EXPECT_EQ(out.std_err, "");
}

const EmitCase kEmitCases[] = {
    {"ir", [](const ir::Program &p) { return ir::render_program(p); }},
    {"qasm2", [](const ir::Program &p) { return must(qasm2::emit(p)); }},
    {"stim", [](const ir::Program &p) { return must(stim::emit(p)); }},
    {"qir", [](const ir::Program &p) { return must(codegen::emit_qir(p)); }},
    {"qasm", [](const ir::Program &p) { return must(codegen::emit_qasm3(p)); }},
    {"qasm3", [](const ir::Program &p) { return must(codegen::emit_qasm3(p)); }},
    {"llvm", [](const ir::Program &p) { return must(codegen::emit_qir(p)); }},
    {"json", [](const ir::Program &p) { return codegen::emit_json(p); }},
    {"circuit", [](const ir::Program &p) { return must(codegen::emit_circuit(p)); }},
    {"latex", [](const ir::Program &p) { return must(draw::quantikz(p)); }},
    {"quantikz", [](const ir::Program &p) { return must(draw::quantikz(p)); }},
    {"svg", [](const ir::Program &p) { return must(draw::svg(p)); }},
    {"cost", [](const ir::Program &p) { return cost::to_string(cost::analyse(p)); }},
    {"check", [](const ir::Program &p) { return "ok: " + summary(p) + "\n"; }},
    // The job gets the one line feed it lacks, and at least one shot.
    {"ionq", [](const ir::Program &p) { return must(provider::ionq(p, "simulator", 1)) + "\n"; }},
};

INSTANTIATE_TEST_SUITE_P(Producers, EmitKeyword, testing::ValuesIn(kEmitCases),
                         [](const auto &info) { return std::string(info.param.keyword); });

// Producers that read the calibration: the pulse forms, and Stim's noise only with --noisy.
TEST(Emit, CalibrationReadingProducers) {
  Scratch scratch;
  const std::string file = scratch.path("device.cal");
  std::ofstream(file) << kCalibration;
  auto calibration = calibration::Calibration::parse(kCalibration);
  ASSERT_TRUE(calibration) << calibration.error();
  const ir::Program program = from_qasm(kBell);

  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const Case cases[] = {
      {{"--emit", "pulse", "--calibration", file}, must(pulse::emit(program, *calibration))},
      {{"--emit", "openpulse", "--calibration", file}, must(pulse::emit(program, *calibration))},
      {{"--emit", "schedule", "--calibration", file}, must(pulse::schedule(program, *calibration))},
      {{"--emit", "stim", "--calibration", file}, must(stim::emit(program))},
      {{"--emit", "stim", "--calibration", file, "--noisy"},
       must(stim::emit(program, &*calibration))},
      {{"--emit", "cost", "--calibration", file},
       cost::to_string(cost::analyse(program, &*calibration))},
  };
  for (const Case &c : cases) {
    auto options = parse_call(c.args, "program.ll");
    ASSERT_TRUE(options) << options.error();
    Output out;
    EXPECT_EQ(produce(*options, program, out), 0) << out.std_err;
    EXPECT_EQ(out.std_out, c.expected) << c.args[1];
  }
  // The noisy Stim text differs from the plain one, so the case above tells them apart.
  EXPECT_NE(must(stim::emit(program, &*calibration)), must(stim::emit(program)));
}

struct Refusal {
  const char *name;
  const char *source;
  std::vector<std::string> args;
  // The expected stderr, built from the producer's own message where it has one.
  std::function<std::string(const ir::Program &)> expected;
};

class EmitRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(EmitRefusal, OneErrorLineAndExitOne) {
  const Refusal &r = GetParam();
  const ir::Program program = from_source(r.source);
  auto options = parse_call(r.args, "program.ll");
  ASSERT_TRUE(options) << options.error();
  Output out;
  EXPECT_EQ(produce(*options, program, out), 1);
  EXPECT_EQ(out.std_out, "");
  EXPECT_EQ(out.std_err, r.expected(program));
}

// A mid-circuit measurement deciding a gate: no straight-line writer takes it.
constexpr const char *kConditional = "OPENQASM 2.0;\ninclude \"qelib1.inc\";\n"
                                     "qreg q[2]; creg c[2];\n"
                                     "h q[0]; measure q[0] -> c[0];\n"
                                     "if (c==1) x q[1];\nmeasure q[1] -> c[1];\n";
// A rotation by a NaN angle, measured: QIR carries the constant, which the OpenQASM front end
// refuses.
constexpr const char *kNaNAngle =
    "%Qubit = type opaque\n%Result = type opaque\n\n"
    "define void @main() #0 {\nentry:\n"
    "  call void @__quantum__qis__rx__body(double 0x7FF8000000000000, %Qubit* null)\n"
    "  call void @__quantum__qis__mz__body(%Qubit* null, %Result* null)\n"
    "  call void @__quantum__rt__result_record_output(%Result* null, i8* null)\n"
    "  ret void\n}\n\n"
    "declare void @__quantum__qis__rx__body(double, %Qubit*)\n"
    "declare void @__quantum__qis__mz__body(%Qubit*, %Result*)\n"
    "declare void @__quantum__rt__result_record_output(%Result*, i8*)\n\n"
    "attributes #0 = { \"entry_point\" \"qir_profiles\"=\"base_profile\" "
    "\"required_num_qubits\"=\"1\" \"required_num_results\"=\"1\" }\n";
constexpr const char *kTGate = "OPENQASM 2.0;\ninclude \"qelib1.inc\";\n"
                               "qreg q[1]; creg c[1]; t q[0]; measure q[0] -> c[0];\n";

std::string error_line(std::string prefix, const std::expected<std::string, std::string> &made) {
  EXPECT_FALSE(made) << "the producer was expected to refuse";
  return "error: " + prefix + (made ? std::string() : made.error()) + "\n";
}

const Refusal kRefusals[] = {
    {"pulse_without_calibration",
     kBell,
     {"--emit", "pulse"},
     [](const ir::Program &) {
       return std::string(
           "error: a pulse schedule needs --calibration for gate times and frequencies\n");
     }},
    {"schedule_without_calibration",
     kBell,
     {"--emit", "schedule"},
     [](const ir::Program &) {
       return std::string(
           "error: a pulse schedule needs --calibration for gate times and frequencies\n");
     }},
    {"qasm2_of_a_branch",
     kConditional,
     {"--emit", "qasm2"},
     [](const ir::Program &p) { return error_line("cannot emit OpenQASM 2: ", qasm2::emit(p)); }},
    // The writer's refusal comes with a hint.
    {"qasm3_of_a_nan_angle",
     kNaNAngle,
     {"--emit", "qasm3"},
     [](const ir::Program &p) {
       return error_line("cannot emit OpenQASM 3: ", codegen::emit_qasm3(p)) +
              "note: --emit qir keeps the whole program\n";
     }},
    {"stim_of_t",
     kTGate,
     {"--emit", "stim"},
     [](const ir::Program &p) { return error_line("cannot emit Stim: ", stim::emit(p)); }},
    {"ionq_of_a_branch",
     kConditional,
     {"--emit", "ionq"},
     [](const ir::Program &p) {
       return error_line("cannot write an IonQ job: ", provider::ionq(p, "simulator", 1));
     }},
};

INSTANTIATE_TEST_SUITE_P(Producers, EmitRefusal, testing::ValuesIn(kRefusals),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Emit, OutputFileTakesTheTextAndStdoutStaysEmpty) {
  Scratch scratch;
  const std::string file = scratch.path("bell.qasm");
  const ir::Program program = from_qasm(kBell);
  const std::vector<std::string> args = {"--emit", "qasm2", "-o", file};
  auto options = parse_call(args, "program.ll");
  ASSERT_TRUE(options);
  Output out;
  EXPECT_EQ(produce(*options, program, out), 0);
  EXPECT_EQ(out.std_out, "");
  EXPECT_EQ(out.std_err, "wrote " + file + "\n");
  EXPECT_EQ(read_file(file), must(qasm2::emit(program)));
}

TEST(Emit, OutputFileThatCannotBeWritten) {
  Scratch scratch;
  const std::string file = scratch.path("missing/folder/out.ll");
  const std::vector<std::string> args = {"--emit", "qir", "-o", file};
  auto options = parse_call(args, "program.ll");
  ASSERT_TRUE(options);
  Output out;
  EXPECT_EQ(produce(*options, from_qasm(kBell), out), 1);
  EXPECT_EQ(out.std_out, "");
  EXPECT_EQ(out.std_err, "error: cannot write " + file + ": No such file or directory\n");
}

TEST(Emit, CheckIgnoresTheOutputFile) {
  Scratch scratch;
  const std::string file = scratch.path("check.txt");
  const std::vector<std::string> args = {"--emit", "check", "-o", file};
  auto options = parse_call(args, "program.ll");
  ASSERT_TRUE(options);
  const ir::Program program = from_qasm(kBell);
  Output out;
  EXPECT_EQ(produce(*options, program, out), 0);
  EXPECT_EQ(out.std_out, "ok: 2 qubits, 2 results, 2 gates, depth 2, profile " +
                             std::string(ir::profile_name(program.profile)) + "\n");
  EXPECT_EQ(out.std_err, "");
  EXPECT_EQ(scratch.entries(), 0u);
}

// ---- diff verdict ----

std::string qasm_program(int qubits, const std::string &body) {
  return "OPENQASM 2.0;\ninclude \"qelib1.inc\";\nqreg q[" + std::to_string(qubits) + "]; creg c[" +
         std::to_string(qubits) + "];\n" + body;
}

std::string measure_all(int qubits) {
  std::string s;
  for (int i = 0; i < qubits; ++i)
    s += "measure q[" + std::to_string(i) + "] -> c[" + std::to_string(i) + "];\n";
  return s;
}

struct Verdict {
  const char *name;
  std::string first;
  std::string second;
  bool states;
  int code;
  std::string std_out;
};

class DiffVerdict : public testing::TestWithParam<Verdict> {};

TEST_P(DiffVerdict, LinesAndExitCode) {
  const Verdict &v = GetParam();
  Output out;
  const auto code = judge(from_source(v.first), from_source(v.second), v.states, out);
  ASSERT_TRUE(code) << code.error().message;
  EXPECT_EQ(*code, v.code);
  EXPECT_EQ(out.std_out, v.std_out);
  EXPECT_EQ(out.std_err, "");
}

const std::string kBellText = kBell;
const std::string kMoved = "note: final states are not compared because the compiled program "
                           "moves qubits\n";

const Verdict kVerdicts[] = {
    {"bell_with_itself", kBellText, kBellText, true, 0,
     "equivalent: 2 outcomes agree in probability and final state\n"},
    {"one_outcome", qasm_program(1, "x q[0];\n" + measure_all(1)),
     qasm_program(1, "x q[0];\n" + measure_all(1)), true, 0,
     "equivalent: 1 outcome agrees in probability and final state\n"},
    {"probabilities_only_with_the_note", kBellText, kBellText, false, 0,
     "equivalent: 2 outcomes agree in probability\n" + kMoved},
    {"different_counts", qasm_program(1, "x q[0];\n" + measure_all(1)),
     qasm_program(1, measure_all(1)), true, 1,
     "different:\n  outcome 0 returning [0]: probability 0.000000 vs 1.000000\n"
     "  outcome 1 returning [1]: probability 1.000000 vs 0.000000\n"},
    // Nothing measured, so the final states alone tell them apart.
    {"different_states", qasm_program(1, "h q[0];\n"), qasm_program(1, ""), true, 1,
     "different:\n  outcome 0 returning [0]: final states differ, overlap 0.707107\n"},
    {"global_phase_is_no_difference", qasm_program(1, "x q[0];\n"), qasm_program(1, "y q[0];\n"),
     true, 0, "equivalent: 1 outcome agrees in probability and final state\n"},
    // A gate angle that is not a number leaves everything unexplored: never equivalent.
    {"nan_angle_is_inconclusive", kNaNAngle, kNaNAngle, true, 2,
     "inconclusive: 0 outcomes agree in probability and final state, but 1.00e0 of the "
     "probability was not explored\n"},
};

INSTANTIATE_TEST_SUITE_P(Programs, DiffVerdict, testing::ValuesIn(kVerdicts),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Diff, OnlyTheFirstEightDifferencesShow) {
  // Four qubits in superposition against a fixed |0000>: all sixteen keys differ.
  std::string uniform;
  for (int i = 0; i < 4; ++i)
    uniform += "h q[" + std::to_string(i) + "];\n";
  Output out;
  const auto code = judge(from_qasm(qasm_program(4, uniform + measure_all(4))),
                          from_qasm(qasm_program(4, measure_all(4))), true, out);
  ASSERT_TRUE(code) << code.error().message;
  EXPECT_EQ(*code, 1);
  std::istringstream lines(out.std_out);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);)
    got.push_back(line);
  ASSERT_EQ(got.size(), 9u) << out.std_out;
  EXPECT_EQ(got[0], "different:");
  EXPECT_EQ(got[1], "  outcome 0000 returning [0, 0, 0, 0]: probability 0.062500 vs 1.000000");
  for (std::size_t i = 2; i < got.size(); ++i)
    EXPECT_TRUE(got[i].starts_with("  outcome ")) << got[i];
}

TEST(Diff, SizeLimit) {
  auto wide = [](int qubits, const std::string &extra) {
    std::string body = "h q[0];\n";
    for (int i = 1; i < qubits; ++i)
      body += "cx q[0],q[" + std::to_string(i) + "];\n";
    return from_qasm(qasm_program(qubits, body + extra + "measure q[0] -> c[0];\n"));
  };
  struct Case {
    ir::Program program;
    bool fits;
  };
  const Case cases[] = {
      {wide(20, "t q[1];\n"), true},  // any gate up to 20 qubits
      {wide(25, ""), true},           // Clifford beyond that
      {wide(25, "t q[1];\n"), false}, // one t gate too many
      {wide(5001, ""), false},        // too wide even for the tableau
      {wide(5000, ""), true},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(diff_fits(c.program), c.fits) << c.program.num_qubits;
    if (c.fits)
      continue;
    Output out;
    const auto code = judge(c.program, c.program, true, out);
    ASSERT_TRUE(code) << code.error().message;
    EXPECT_EQ(*code, 1);
    EXPECT_EQ(out.std_out, "");
    EXPECT_EQ(out.std_err, "error: diff follows every branch and supports at most 20 qubits "
                           "unless the program only uses Clifford gates\n");
  }
}

// ---- diagnostics report ----

TEST(Report, AbortLinesCountErrorsAndViolations) {
  const diag::SourceFile file("prog.ll", "x\n");
  struct Case {
    std::vector<diag::Diagnostic> diagnostics;
    std::vector<std::string> violations;
    bool goes_on;
    std::string last_line;
  };
  const Case cases[] = {
      {{diag::Diagnostic::error("one")}, {}, false, "error: aborting due to 1 previous error\n"},
      {{diag::Diagnostic::error("a"), diag::Diagnostic::warning("w"), diag::Diagnostic::error("b"),
        diag::Diagnostic::error("c")},
       {},
       false,
       "error: aborting due to 3 previous errors\n"},
      {{diag::Diagnostic::warning("only a warning")}, {}, true, ""},
      // Violations are reported first and abort even without an error.
      {{diag::Diagnostic::warning("w")},
       {"after lowering: x", "after fold: y"},
       false,
       "error: aborting after 2 verifier violation(s)\n"},
  };
  for (const Case &c : cases) {
    Compilation compilation;
    compilation.diagnostics = c.diagnostics;
    compilation.stats.violations = c.violations;
    Output out;
    EXPECT_EQ(report(file, compilation, false, out), c.goes_on);
    std::string expected;
    for (const std::string &v : c.violations)
      expected += "internal error: verifier: " + v + "\n";
    for (const diag::Diagnostic &d : c.diagnostics)
      expected += d.render(file) + "\n";
    EXPECT_EQ(out.std_err, expected + c.last_line);
    EXPECT_EQ(out.std_out, "");
  }
}

TEST(Report, ColourOnlyWhenDecided) {
  const diag::SourceFile file("prog.ll", "x\n");
  Compilation compilation;
  compilation.diagnostics = {diag::Diagnostic::error("broken")};
  Output plain, coloured;
  report(file, compilation, false, plain);
  report(file, compilation, true, coloured);
  EXPECT_EQ(plain.std_err.find('\x1b'), std::string::npos);
  EXPECT_NE(coloured.std_err.find('\x1b'), std::string::npos);
}

// ---- one call ----

Output call(std::vector<std::string> args, const std::string &source,
            const std::optional<std::string> &other, int expected_code) {
  auto options = parse_call(args, "prog.qasm");
  EXPECT_TRUE(options) << options.error();
  Output out;
  if (!options)
    return out;
  const diag::SourceFile file("prog.qasm", source);
  const std::optional<diag::SourceFile> second =
      other ? std::optional<diag::SourceFile>(diag::SourceFile("other.ll", *other)) : std::nullopt;
  const auto code = run_source(*options, file, second ? &*second : nullptr, out);
  EXPECT_TRUE(code) << code.error().message;
  EXPECT_EQ(code.value_or(255), expected_code) << out.std_err;
  return out;
}

TEST(RunSource, CompilesThenProducesTheEmittedText) {
  const Compilation compiled = compile_for(kBell, 1, false, Target{}).value();
  const Output out = call({"--emit", "qasm2", "--color", "never"}, kBell, std::nullopt, 0);
  EXPECT_EQ(out.std_out, must(qasm2::emit(compiled.program)));
  EXPECT_EQ(out.std_err, "");
}

TEST(RunSource, ErrorsStopBeforeTheProducer) {
  const std::string broken = "OPENQASM 2.0;\nqreg q[1];\nfoo q[0];\n";
  const Output out = call({"--emit", "qir", "--color", "never"}, broken, std::nullopt, 1);
  EXPECT_EQ(out.std_out, "");
  EXPECT_TRUE(out.std_err.ends_with("error: aborting due to 1 previous error\n")) << out.std_err;
}

TEST(RunSource, WarningsStayOnStderrAndTheTextComes) {
  // The gate set cannot express t exactly: a warning, not an error.
  const std::string source = qasm_program(1, "h q[0];\nt q[0];\nh q[0];\n" + measure_all(1));
  const std::vector<std::string> args = {"--emit", "qir", "--color", "never", "--gates", "h,cx"};
  const Output out = call(args, source, std::nullopt, 0);
  const Compilation compiled =
      compile_for(source, 1, false, options_of({"--gates", "h,cx"}).target()).value();
  EXPECT_EQ(out.std_out, must(codegen::emit_qir(compiled.program)));
  EXPECT_NE(out.std_err.find("QIR0401"), std::string::npos) << out.std_err;
  EXPECT_EQ(out.std_err.find("aborting"), std::string::npos) << out.std_err;
}

TEST(RunSource, VerboseLinesPrecedeNothingOnStdout) {
  const Output out =
      call({"--emit", "check", "--color", "never", "-v", "--relabel"}, kBell, std::nullopt, 0);
  EXPECT_TRUE(out.std_out.starts_with("ok: ")) << out.std_out;
  EXPECT_TRUE(out.std_err.starts_with("parse ")) << out.std_err;
  EXPECT_NE(out.std_err.find(", lower "), std::string::npos);
  EXPECT_NE(out.std_err.find("\ngates "), std::string::npos) << out.std_err;
  EXPECT_NE(out.std_err.find("relabelling removed 0 swap(s), final layout [0, 1]\n"),
            std::string::npos)
      << out.std_err;
}

TEST(RunSource, RunIsTheReportOfTheCompilation) {
  const std::vector<std::string> args = {"--emit", "run",    "--color", "never", "--shots",
                                         "50",     "--seed", "3",       "-o",    "ignored.txt"};
  auto options = parse_call(args, "prog.qasm");
  ASSERT_TRUE(options);
  Output expected;
  EXPECT_EQ(execute(*options, compile_for(kBell, 1, false, options->target()).value(), expected),
            0);
  const Output out = call(args, kBell, std::nullopt, 0);
  // Everything but the measured simulation time, the report's last line.
  auto untimed = [](const std::string &report) {
    return report.substr(0, report.rfind("simulated in "));
  };
  EXPECT_NE(untimed(out.std_out), out.std_out);
  EXPECT_EQ(untimed(out.std_out), untimed(expected.std_out));
  EXPECT_EQ(out.std_err, expected.std_err);
  EXPECT_FALSE(fs::exists("ignored.txt"));
}

// The expectation line reads the program as written: the measurement that the h h after it keeps
// from ending the program stays when -O2 cancels them, and dephases qubit 0.
TEST(RunSource, RunReportsTheExpectationOfTheProgramAsWritten) {
  const std::string source = qasm_program(2, "h q[0];\nmeasure q[0] -> c[0];\nh q[0];\nh q[0];\n");
  for (const char *level : {"-O0", "-O2"}) {
    const Output out = call({"--emit", "run", "--color", "never", "--shots", "20", "--seed", "1",
                             level, "--observable", "X0"},
                            source, std::nullopt, 0);
    EXPECT_NE(out.std_out.find("\nexpectation of X0: 0.000000\n"), std::string::npos)
        << level << "\n"
        << out.std_out;
  }
}

TEST(RunSource, DiffOfAProgramWithItself) {
  const Output out = call({"diff", "--color", "never"}, kBell, std::nullopt, 0);
  EXPECT_EQ(out.std_out, "equivalent: 2 outcomes agree in probability and final state\n");
}

TEST(RunSource, DiffWithACouplingMapComparesProbabilitiesOnly) {
  const Output out =
      call({"diff", "--color", "never", "--coupling", "line:2"}, kBell, std::nullopt, 0);
  EXPECT_EQ(out.std_out, "equivalent: 2 outcomes agree in probability\n" + kMoved);
}

// A branching program of three qubits routed onto 28: explored over the qubits it touches, not
// refused as a 28-qubit program that is not Clifford.
TEST(RunSource, DiffOfABranchingProgramOnALargeMap) {
  const std::string source = qasm_program(3, "h q[0];\nt q[0];\nh q[0];\nmeasure q[0] -> c[0];\n"
                                             "if (c==1) x q[2];\ncx q[2],q[1];\nt q[1];\n" +
                                                 measure_all(3));
  const Output out =
      call({"diff", "--color", "never", "--coupling", "line:28"}, source, std::nullopt, 0);
  EXPECT_EQ(out.std_out, "equivalent: 2 outcomes agree in probability\n" + kMoved);
}

TEST(RunSource, DiffOfTwoSources) {
  const std::string flipped = qasm_program(2, "x q[0];\n" + measure_all(2));
  const Output out = call({"diff", "--color", "never"}, kBell, flipped, 1);
  EXPECT_TRUE(out.std_out.starts_with("different:\n  outcome 00")) << out.std_out;
}

TEST(RunSource, DiffShowsOnlyTheFirstProgramsErrors) {
  const std::string broken_one = "OPENQASM 2.0;\nqreg q[1];\nfoo q[0];\n";
  const std::string broken_two = "OPENQASM 2.0;\nqreg q[1];\nbar q[0];\n";
  const Output out = call({"diff", "--color", "never"}, broken_one, broken_two, 1);
  EXPECT_EQ(out.std_out, "");
  EXPECT_NE(out.std_err.find("foo"), std::string::npos) << out.std_err;
  EXPECT_EQ(out.std_err.find("bar"), std::string::npos) << out.std_err;
  EXPECT_TRUE(out.std_err.ends_with("error: aborting due to 1 previous error\n"));
}

TEST(RunSource, DiffOfANaNAngleIsInconclusive) {
  const Output out = call({"diff", "--color", "never"}, kNaNAngle, std::nullopt, 2);
  EXPECT_TRUE(out.std_out.starts_with("inconclusive: ")) << out.std_out;
}

} // namespace
} // namespace vorn::driver
