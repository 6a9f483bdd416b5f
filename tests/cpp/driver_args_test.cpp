// The argument parser and options record, the output buffers and the program summary.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "device/calibration.hpp"
#include "device/route.hpp"
#include "driver/driver.hpp"
#include "opt/transpile.hpp"
#include "program_builder.hpp"

namespace vorn::driver {
namespace {

namespace fs = std::filesystem;
using namespace vorn::build;
using ir::GateKind;
using ir::Profile;

constexpr const char *kGoodCalibration = "cx 0 1 0.01\nsingle 0 0.001\nreadout 1 0.02\n";
constexpr const char *kOtherCalibration = "cx 1 2 0.03\n";
constexpr const char *kBadCalibration = "cx 0 1 2\n";

// Calibration files written once per test program: a good one, another good one, one that does
// not parse, one that is not UTF-8; plus a directory and a path that does not exist.
struct Files {
  fs::path dir;
  std::string good, other, bad, latin1, missing, folder;

  Files() {
    dir = fs::path(testing::TempDir()) / ("driver_args_" + std::to_string(::getpid()));
    fs::create_directories(dir / "folder");
    good = write("good.cal", kGoodCalibration);
    other = write("other.cal", kOtherCalibration);
    bad = write("bad.cal", kBadCalibration);
    latin1 = write("latin1.cal", "cx 0 1 0.01\n# caf\xe9\n");
    missing = (dir / "missing.cal").string();
    folder = (dir / "folder").string();
  }
  ~Files() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string write(const char *name, std::string_view text) {
    const fs::path p = dir / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
};

const Files &files() {
  static const Files f;
  return f;
}

calibration::Calibration parsed(const char *text) {
  auto c = calibration::Calibration::parse(text);
  EXPECT_TRUE(c.has_value()) << c.error();
  return *c;
}

transpile::GateSet gate_set(std::string_view text) {
  auto set = transpile::GateSet::parse(text);
  EXPECT_TRUE(set.has_value());
  return *set;
}

transpile::GateSet without(transpile::GateSet set, std::string_view list) {
  auto out = transpile::GateSet::without(std::move(set), list);
  EXPECT_TRUE(out.has_value());
  return *out;
}

// One argument list and either the exact message or a check of the record.
struct Case {
  const char *name;
  std::vector<std::string> args;
  std::optional<std::string> message; // the refusal, or nothing when a record is expected
  std::function<void(const Options &)> check = [](const Options &) {};
};

std::string invalid_level(const char *arg) {
  return std::string("invalid optimisation level `") + arg + "`";
}

std::vector<Case> cases() {
  const Files &f = files();
  const std::string calibration_message =
      "--noisy, --mitigate and --zne need --calibration for its error rates";
  const std::string observable_message = "--zne needs --observable for the value to extrapolate";
  return {
      // Mode word and positional arguments.
      {"empty list", {}, "no input file given"},
      {"diff alone", {"diff"}, "no input file given"},
      {"submit alone", {"submit"}, "no input file given"},
      {"two inputs", {"a.ll", "b.ll"}, "too many input files"},
      {"diff with two inputs",
       {"diff", "a.ll", "b.ll"},
       std::nullopt,
       [](const Options &o) {
         EXPECT_TRUE(o.diff);
         EXPECT_FALSE(o.submit);
         EXPECT_EQ(o.input, "a.ll");
         EXPECT_EQ(o.other, "b.ll");
       }},
      {"diff with three inputs", {"diff", "a.ll", "b.ll", "c.ll"}, "too many input files"},
      {"diff with one input",
       {"diff", "a.ll"},
       std::nullopt,
       [](const Options &o) {
         EXPECT_TRUE(o.diff);
         EXPECT_FALSE(o.other.has_value());
       }},
      {"submit",
       {"submit", "a.ll"},
       std::nullopt,
       [](const Options &o) {
         EXPECT_TRUE(o.submit);
         EXPECT_FALSE(o.diff);
         EXPECT_EQ(o.input, "a.ll");
       }},
      {"mode word only first", {"a.ll", "diff"}, "too many input files"},
      {"empty argument is the input",
       {""},
       std::nullopt,
       [](const Options &o) { EXPECT_EQ(o.input, ""); }},
      {"defaults",
       {"a.ll"},
       std::nullopt,
       [](const Options &o) {
         EXPECT_EQ(o.input, "a.ll");
         EXPECT_FALSE(o.other || o.output || o.seed || o.bond || o.resynth || o.gates ||
                      o.coupling || o.calibration);
         EXPECT_EQ(o.emit, Emit::Run);
         EXPECT_EQ(o.opt_level, 1);
         EXPECT_EQ(o.provider_target, "simulator");
         EXPECT_EQ(o.shots, 0u);
         EXPECT_EQ(o.cost_model, synth::CostModel{0});
         EXPECT_EQ(o.color, Color::Auto);
         EXPECT_TRUE(o.state);
         EXPECT_FALSE(o.verbose || o.verify_each || o.relabel || o.reuse || o.noisy || o.mitigate ||
                      o.zne || o.diff || o.submit);
       }},

      // Optimisation level.
      {"-O3", {"a.ll", "-O3"}, std::nullopt, [](const Options &o) { EXPECT_EQ(o.opt_level, 3); }},
      {"-O0", {"-O0", "a.ll"}, std::nullopt, [](const Options &o) { EXPECT_EQ(o.opt_level, 0); }},
      {"-O+2", {"a.ll", "-O+2"}, std::nullopt, [](const Options &o) { EXPECT_EQ(o.opt_level, 2); }},
      {"-O4", {"a.ll", "-O4"}, "optimisation level 4 is out of range"},
      {"-O255", {"a.ll", "-O255"}, "optimisation level 255 is out of range"},
      {"-O+04", {"a.ll", "-O+04"}, "optimisation level 4 is out of range"},
      {"-O256", {"a.ll", "-O256"}, invalid_level("-O256")},
      {"-Ofast", {"a.ll", "-Ofast"}, invalid_level("-Ofast")},
      {"-O", {"a.ll", "-O"}, invalid_level("-O")},
      {"-O+", {"a.ll", "-O+"}, invalid_level("-O+")},
      {"-O-", {"a.ll", "-O-"}, invalid_level("-O-")},
      {"-O-1", {"a.ll", "-O-1"}, invalid_level("-O-1")},
      {"-O 2", {"a.ll", "-O", "2"}, invalid_level("-O")},
      {"last level wins",
       {"a.ll", "-O3", "-O0"},
       std::nullopt,
       [](const Options &o) { EXPECT_EQ(o.opt_level, 0); }},

      // Emit kinds.
      {"--emit last", {"a.ll", "--emit"}, "--emit needs a kind"},
      {"--emit QIR", {"a.ll", "--emit", "QIR"}, "unknown emit kind `QIR`"},
      {"--emit llvm",
       {"a.ll", "--emit", "llvm"},
       std::nullopt,
       [](const Options &o) { EXPECT_EQ(o.emit, Emit::Qir); }},
      {"--emit=qir", {"a.ll", "--emit=qir"}, "unknown option `--emit=qir`"},

      // Numbers.
      {"--bond 0", {"a.ll", "--bond", "0"}, "invalid bond dimension `0`"},
      {"--bond 1",
       {"a.ll", "--bond", "1"},
       std::nullopt,
       [](const Options &o) { EXPECT_EQ(o.bond, 1u); }},
      {"--shots 0",
       {"a.ll", "--shots", "0"},
       std::nullopt,
       [](const Options &o) { EXPECT_EQ(o.shots, 0u); }},
      {"--shots max",
       {"a.ll", "--shots", "18446744073709551615"},
       std::nullopt,
       [](const Options &o) { EXPECT_EQ(o.shots, UINT64_MAX); }},
      {"--shots overflow",
       {"a.ll", "--shots", "18446744073709551616"},
       "invalid shot count `18446744073709551616`"},
      {"--seed -1", {"a.ll", "--seed", "-1"}, "invalid seed `-1`"},
      {"--seed +7",
       {"a.ll", "--seed", "+7"},
       std::nullopt,
       [](const Options &o) { EXPECT_EQ(o.seed, 7u); }},
      {"--seed +", {"a.ll", "--seed", "+"}, "invalid seed `+`"},
      {"--seed ++7", {"a.ll", "--seed", "++7"}, "invalid seed `++7`"},
      {"--seed empty", {"a.ll", "--seed", ""}, "invalid seed ``"},
      {"--seed 1_000", {"a.ll", "--seed", "1_000"}, "invalid seed `1_000`"},
      {"--seed full-width plus",
       {"a.ll", "--seed",
        "\xef\xbc\x8b"
        "7"},
       "invalid seed `\xef\xbc\x8b"
       "7`"},
      {"--seed space", {"a.ll", "--seed", " 7"}, "invalid seed ` 7`"},
      {"--seed 1 --seed 2",
       {"a.ll", "--seed", "1", "--seed", "2"},
       std::nullopt,
       [](const Options &o) { EXPECT_EQ(o.seed, 2u); }},
      {"--resynth 7", {"a.ll", "--resynth", "7"}, "resynthesis length `7` must be 1 to 6"},
      {"--resynth x", {"a.ll", "--resynth", "x"}, "resynthesis length `x` must be 1 to 6"},
      {"--resynth 0", {"a.ll", "--resynth", "0"}, "resynthesis length `0` must be 1 to 6"},
      {"--resynth +6",
       {"a.ll", "--resynth", "+6"},
       std::nullopt,
       [](const Options &o) { EXPECT_EQ(o.resynth, 6u); }},

      // Gate sets and exclusions.
      {"--gates ibm --exclude sx",
       {"a.ll", "--gates", "ibm", "--exclude", "sx"},
       std::nullopt,
       [](const Options &o) {
         ASSERT_TRUE(o.gates);
         EXPECT_EQ(o.gates->name, "ibm without sx");
         EXPECT_EQ(*o.gates, without(gate_set("ibm"), "sx"));
       }},
      {"--exclude alone",
       {"a.ll", "--exclude", "t"},
       std::nullopt,
       [](const Options &o) {
         ASSERT_TRUE(o.gates);
         EXPECT_EQ(o.gates->name, "native without t");
         EXPECT_EQ(*o.gates, without(transpile::GateSet::native(), "t"));
       }},
      {"--exclude before --gates",
       {"a.ll", "--exclude", "t", "--gates", "ibm"},
       std::nullopt,
       [](const Options &o) {
         ASSERT_TRUE(o.gates);
         EXPECT_EQ(o.gates->name, "ibm without t");
       }},
      {"last --exclude wins",
       {"a.ll", "--exclude", "h", "--exclude", "t"},
       std::nullopt,
       [](const Options &o) { EXPECT_EQ(o.gates->name, "native without t"); }},
      {"--basis",
       {"a.ll", "--basis", "cz"},
       std::nullopt,
       [](const Options &o) { EXPECT_EQ(o.gates, gate_set("cz")); }},
      {"--basis last", {"a.ll", "--basis"}, "--gates needs a gate set"},
      {"--gates bad", {"a.ll", "--gates", "h,foo"}, transpile::GateSet::parse("h,foo").error()},
      {"--exclude bad",
       {"a.ll", "--exclude", "foo"},
       transpile::GateSet::without(transpile::GateSet::native(), "foo").error()},
      // The exclusion is judged before the missing input.
      {"--exclude bad without input",
       {"--exclude", "foo"},
       transpile::GateSet::without(transpile::GateSet::native(), "foo").error()},

      // Coupling, cost, colour, target, output.
      {"--coupling",
       {"a.ll", "--coupling", "line:3"},
       std::nullopt,
       [](const Options &o) { EXPECT_EQ(o.coupling, route::Coupling::parse("line:3")); }},
      {"--coupling bad", {"a.ll", "--coupling", "moon:3"}, "unknown coupling map `moon:3`"},
      {"--cost cx",
       {"a.ll", "--cost", "cx"},
       std::nullopt,
       [](const Options &o) { EXPECT_EQ(o.cost_model, synth::CostModel{1}); }},
      {"--cost ibm",
       {"a.ll", "--cost", "ibm"},
       std::nullopt,
       [](const Options &o) { EXPECT_EQ(o.cost_model, synth::CostModel{2}); }},
      {"--cost CX", {"a.ll", "--cost", "CX"}, "unknown cost model `CX`, expected gates, cx or ibm"},
      {"--color never",
       {"a.ll", "--color", "never"},
       std::nullopt,
       [](const Options &o) { EXPECT_EQ(o.color, Color::Never); }},
      {"--color always",
       {"a.ll", "--color", "always"},
       std::nullopt,
       [](const Options &o) { EXPECT_EQ(o.color, Color::Always); }},
      {"--color yes", {"a.ll", "--color", "yes"}, "unknown color setting `yes`"},
      {"--target -o",
       {"a.ll", "--target", "-o"},
       std::nullopt,
       [](const Options &o) {
         EXPECT_EQ(o.provider_target, "-o");
         EXPECT_FALSE(o.output.has_value());
       }},
      {"-o -x",
       {"a.ll", "-o", "-x"},
       std::nullopt,
       [](const Options &o) { EXPECT_EQ(o.output, "-x"); }},

      // Missing values.
      {"-o last", {"a.ll", "-o"}, "-o needs a path"},
      {"--seed last", {"a.ll", "--seed"}, "--seed needs a number"},
      {"--shots last", {"a.ll", "--shots"}, "--shots needs a count"},
      {"--bond last", {"a.ll", "--bond"}, "--bond needs a bond dimension"},
      {"--cost last", {"a.ll", "--cost"}, "--cost needs a model"},
      {"--color last", {"a.ll", "--color"}, "--color needs auto, always or never"},
      {"--target last", {"a.ll", "--target"}, "--target needs a provider target such as simulator"},
      {"--gates last", {"a.ll", "--gates"}, "--gates needs a gate set"},
      {"--exclude last", {"a.ll", "--exclude"}, "--exclude needs a list of gates"},
      {"--resynth last", {"a.ll", "--resynth"}, "--resynth needs a length"},
      {"--coupling last", {"a.ll", "--coupling"}, "--coupling needs a map"},
      {"--observable last",
       {"a.ll", "--observable"},
       "--observable needs a Pauli sum such as \"Z0 Z1 + 0.5 X2\""},
      {"--calibration last", {"a.ll", "--calibration"}, "--calibration needs a file"},

      // Flags, help and unknown options.
      {"flags",
       {"-v", "--relabel", "--reuse", "--verify-each", "--no-state", "a.ll"},
       std::nullopt,
       [](const Options &o) {
         EXPECT_TRUE(o.verbose && o.relabel && o.reuse && o.verify_each);
         EXPECT_FALSE(o.state);
       }},
      {"--verbose",
       {"a.ll", "--verbose"},
       std::nullopt,
       [](const Options &o) { EXPECT_TRUE(o.verbose); }},
      {"help after input", {"a.ll", "-h"}, ""},
      {"help before input", {"-h", "a.ll"}, ""},
      {"--help before a bad value", {"--help", "--seed", "x"}, ""},
      {"help ends before the input check", {"diff", "-h"}, ""},
      {"unknown option before help", {"-x", "-h"}, "unknown option `-x`"},
      {"dash alone", {"a.ll", "-"}, "unknown option `-`"},
      {"case matters", {"a.ll", "-V"}, "unknown option `-V`"},

      // Calibration and the options that need it.
      {"--noisy alone", {"a.ll", "--noisy"}, calibration_message},
      {"--mitigate alone", {"a.ll", "--mitigate"}, calibration_message},
      {"--zne alone", {"a.ll", "--zne"}, calibration_message},
      {"--noisy without input", {"--noisy"}, "no input file given"},
      {"--noisy with calibration",
       {"a.ll", "--noisy", "--mitigate", "--calibration", f.good},
       std::nullopt,
       [](const Options &o) {
         EXPECT_TRUE(o.noisy && o.mitigate);
         EXPECT_EQ(o.calibration, parsed(kGoodCalibration));
       }},
      {"--zne with calibration", {"a.ll", "--zne", "--calibration", f.good}, observable_message},
      {"--zne with calibration and observable",
       {"a.ll", "--zne", "--calibration", f.good, "--observable", "Z0 - 0.5 X1"},
       std::nullopt,
       [](const Options &o) {
         EXPECT_TRUE(o.zne);
         ASSERT_TRUE(o.observable.has_value());
         EXPECT_EQ(o.observable->text(), "Z0 - 0.5 X1");
       }},
      {"--zne with observable, no calibration",
       {"a.ll", "--zne", "--observable", "Z0"},
       calibration_message},
      {"last calibration wins",
       {"a.ll", "--calibration", f.good, "--calibration", f.other},
       std::nullopt,
       [](const Options &o) { EXPECT_EQ(o.calibration, parsed(kOtherCalibration)); }},
      {"missing calibration first",
       {"a.ll", "--calibration", f.missing, "--calibration", f.good},
       "cannot read calibration " + f.missing + ": No such file or directory"},
      {"every calibration is read",
       {"a.ll", "--calibration", f.bad, "--calibration", f.good},
       "calibration " + f.bad + ": " + calibration::Calibration::parse(kBadCalibration).error()},
      {"calibration is a directory",
       {"a.ll", "--calibration", f.folder},
       "cannot read calibration " + f.folder + ": Is a directory"},
      {"calibration not UTF-8",
       {"a.ll", "--calibration", f.latin1},
       "cannot read calibration " + f.latin1 + ": the file is not valid UTF-8 text"},
      // Not read at all: a device may never end (a FIFO without a writer, which would block
      // the open, is the Python tests' case, where a regression cannot hang the suite).
      {"calibration is a device",
       {"a.ll", "--calibration", "/dev/zero"},
       "cannot read calibration /dev/zero: the file is not a regular file"},
      // Observables.
      {"--observable",
       {"a.ll", "--observable", "-x1*z0"},
       std::nullopt,
       [](const Options &o) {
         ASSERT_TRUE(o.observable.has_value());
         EXPECT_EQ(o.observable->text(), "-Z0 X1");
         EXPECT_EQ(o.observable->width, 2u);
       }},
      {"last --observable wins",
       {"a.ll", "--observable", "Z0", "--observable", "X3"},
       std::nullopt,
       [](const Options &o) { EXPECT_EQ(o.observable->text(), "X3"); }},
      {"--observable with no terms",
       {"a.ll", "--observable", " + "},
       "the observable has no terms"},
      {"--observable not a Pauli ends parsing",
       {"--observable", "Q0", "--seed", "x"},
       "`Q` is not a Pauli, expected I, X, Y or Z"},
      {"no observable by default",
       {"a.ll"},
       std::nullopt,
       [](const Options &o) { EXPECT_FALSE(o.observable.has_value()); }},
  };
}

TEST(ParseArgs, Table) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    const auto got = parse_args(c.args);
    // Every case runs even after a failure, so that one fault shows all the cases it breaks.
    if (c.message) {
      EXPECT_EQ(got.has_value() ? std::string("(a record)") : got.error(), *c.message);
    } else if (got.has_value()) {
      c.check(*got);
    } else {
      ADD_FAILURE() << "refused: " << got.error();
    }
  }
}

// The Python module lists the keywords in table order and turns each into its rule's flag. A
// spelling that two rules share would leave the later one unread, and a keyword rule after the
// others would break the listed order.
TEST(OptionRules, EverySpellingNamesOneRuleAndTheKeywordsComeFirst) {
  std::set<std::string_view> spellings;
  std::set<std::string_view> keywords;
  bool past_keywords = false;
  for (const OptionRule &rule : option_rules()) {
    EXPECT_TRUE(spellings.insert(rule.flag).second) << rule.flag;
    if (!rule.alias.empty()) {
      EXPECT_TRUE(spellings.insert(rule.alias).second) << rule.alias;
    }
    if (rule.keyword.empty()) {
      past_keywords = true;
      continue;
    }
    EXPECT_FALSE(past_keywords) << rule.keyword;
    EXPECT_TRUE(keywords.insert(rule.keyword).second) << rule.keyword;
    EXPECT_NE(rule.keyword, "name") << "the source name is not an option of the list";
  }
  EXPECT_FALSE(keywords.empty());
}

TEST(ParseArgs, CalibrationFarBeyondAnyRealOneIsNotRead) {
  // A regular file just over the limit, written sparse so that the test costs no disk.
  const fs::path p = files().dir / "huge.cal";
  {
    std::ofstream out(p, std::ios::binary);
    out.seekp(static_cast<std::streamoff>(kMaxCalibrationBytes));
    out.put('\n');
  }
  const auto got = parse_args(std::vector<std::string>{"a.ll", "--calibration", p.string()});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(),
            "cannot read calibration " + p.string() + ": the file is larger than 64 MiB");
  fs::remove(p);
}

TEST(Emit, ParseIsExactWithAliases) {
  const std::pair<const char *, Emit> keywords[] = {
      {"run", Emit::Run},        {"ir", Emit::Ir},           {"qasm", Emit::Qasm3},
      {"qasm3", Emit::Qasm3},    {"qasm2", Emit::Qasm2},     {"stim", Emit::Stim},
      {"pulse", Emit::Pulse},    {"openpulse", Emit::Pulse}, {"schedule", Emit::Schedule},
      {"ionq", Emit::Ionq},      {"qir", Emit::Qir},         {"llvm", Emit::Qir},
      {"json", Emit::Json},      {"circuit", Emit::Circuit}, {"latex", Emit::Latex},
      {"quantikz", Emit::Latex}, {"svg", Emit::Svg},         {"cost", Emit::Cost},
      {"check", Emit::Check},
  };
  for (const auto &[word, emit] : keywords)
    EXPECT_EQ(Emit::parse(word), emit) << word;
  for (const char *word : {"", "Run", "QASM", "qasm 3", " run", "run ", "llvm-ir", "tex"})
    EXPECT_FALSE(Emit::parse(word).has_value()) << word;
  // The variants keep their order.
  EXPECT_EQ(static_cast<int>(Emit::Run), 0);
  EXPECT_EQ(static_cast<int>(Emit::Check), 14);
}

TEST(Options, TargetOutlivesTheOptions) {
  auto options = std::make_unique<Options>(*parse_args(std::vector<std::string>{
      "a.ll", "--gates", "ibm", "--coupling", "ring:4", "--calibration", files().good, "--resynth",
      "3", "--cost", "ibm", "--relabel", "--reuse", "-O0", "--shots", "9"}));
  const Target target = options->target();
  options.reset();
  EXPECT_EQ(target.resynth, 3u);
  EXPECT_EQ(target.gates, gate_set("ibm"));
  EXPECT_EQ(target.coupling, route::Coupling::parse("ring:4"));
  ASSERT_TRUE(target.calibration);
  EXPECT_EQ(*target.calibration, parsed(kGoodCalibration));
  EXPECT_EQ(target.calibration->coupling().edges.size(), 1u);
  EXPECT_TRUE(target.relabel);
  EXPECT_TRUE(target.reuse);
  EXPECT_EQ(target.cost_model, synth::CostModel{2});
}

TEST(Options, DefaultTargetAsksForNothing) {
  const Target target = parse_args(std::vector<std::string>{"a.ll"})->target();
  EXPECT_FALSE(target.resynth || target.gates || target.coupling || target.calibration);
  EXPECT_FALSE(target.relabel || target.reuse);
  EXPECT_EQ(target.cost_model, synth::CostModel{0});
}

TEST(Output, PrintsAppendToTheirOwnBuffer) {
  Output out;
  out.print("a");
  out.println("b");
  out.eprint("c");
  out.eprintln("d");
  out.println();
  out.eprintln();
  EXPECT_EQ(out.std_out, "ab\n\n");
  EXPECT_EQ(out.std_err, "cd\n\n");
}

TEST(Summary, CountsGatesOnly) {
  struct SummaryCase {
    const char *name;
    ir::Profile profile;
    Sizes sizes;
    std::vector<ir::Block> blocks;
    const char *want;
  };
  const SummaryCase summary_cases[] = {
      {"one result stays plural",
       Profile::Base,
       {.qubits = 1, .results = 1},
       {block("entry", {gate(GateKind::H, {}, {0}), measure(0, 0)}, ret())},
       "1 qubits, 1 results, 1 gates, depth 1, profile base_profile"},
      {"measurements and resets are not gates",
       Profile::Adaptive,
       {.qubits = 2, .results = 2},
       {block("entry", {measure(0, 0), reset(0), measure(1, 1), record_result(0)}, ret())},
       "2 qubits, 2 results, 0 gates, depth 0, profile adaptive_profile"},
      {"every block counts",
       Profile::Unrestricted,
       {.qubits = 3},
       {block("a", {gate(GateKind::H, {}, {0}), gate(GateKind::X, {0}, {1})}, br(1)),
        block("b", {gate(GateKind::X, {1}, {2}), gate(GateKind::H, {}, {0})}, ret())},
       "3 qubits, 0 results, 4 gates, depth 3, profile unrestricted"},
  };
  for (const auto &c : summary_cases) {
    const ir::Program p = program(c.profile, c.sizes, c.blocks);
    EXPECT_EQ(summary(p), c.want) << c.name;
  }
}

} // namespace
} // namespace vorn::driver
