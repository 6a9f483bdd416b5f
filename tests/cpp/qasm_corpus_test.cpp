// Real-world OpenQASM: the published corpus (when present) and small fixtures of the same kind.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "file_fixture.hpp"
#include "ir/sema.hpp"
#include "ir/verify.hpp"
#include "qasm/qasm.hpp"

namespace vorn::qasm {
namespace {

namespace fs = std::filesystem;

using vorn::fixture::read_file;

// A translated program is well formed and passes the checks of its own profile. A condition on
// a bit that nothing measures (QIR0308) is a property of the source, not of the translation:
// shor_n5 compares whole registers of which it measures only some bits.
void expect_valid(const ir::Program &program, const std::string &what) {
  for (const auto &v : verify::verify(program))
    ADD_FAILURE() << what << ": " << verify::to_string(v);
  for (const auto &d : sema::validate(program))
    if (d.severity == diag::Severity::Error && d.code != "QIR0308")
      ADD_FAILURE() << what << ": " << d.message;
}

std::vector<fs::path> qasm_files(const fs::path &dir) {
  std::vector<fs::path> out;
  if (!fs::is_directory(dir))
    return out;
  for (const auto &e : fs::directory_iterator(dir))
    if (e.path().extension() == ".qasm")
      out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Corpus, Qasm2BenchmarksTranslate) {
  const fs::path dir = fs::path(VORN_CORPUS) / "qasm2-qasmbench-small";
  auto files = qasm_files(dir);
  if (files.empty())
    GTEST_SKIP() << "no corpus at " << dir;
  // These three measure a register `q` that the file never declares (it names its qubits
  // `reg`); refusing them is right.
  const std::map<std::string, std::string> refused = {
      {"vqe_uccsd_n4.qasm", "`q` is not a declared qubit register"},
      {"vqe_uccsd_n6.qasm", "`q` is not a declared qubit register"},
      {"vqe_uccsd_n8.qasm", "`q` is not a declared qubit register"},
  };
  for (const auto &f : files) {
    const std::string src = read_file(f);
    ASSERT_TRUE(is_qasm(src)) << f;
    auto [program, diags] = lower(src);
    auto it = refused.find(f.filename().string());
    if (it != refused.end()) {
      ASSERT_EQ(diags.size(), 1u) << f;
      EXPECT_EQ(diags[0].message, it->second) << f;
      continue;
    }
    EXPECT_TRUE(diags.empty())
        << f << "\n"
        << (diags.empty() ? "" : diags[0].render(diag::SourceFile(f.filename().string(), src)));
    EXPECT_GT(program.num_qubits, 0u) << f;
    EXPECT_FALSE(program.gates().empty()) << f;
    expect_valid(program, f.string());
  }
}

// The language's own examples use much that the front end refuses; each must either translate or
// be refused with the one diagnostic listed here.
TEST(Corpus, Qasm3ExamplesTranslateOrAreRefused) {
  const fs::path dir = fs::path(VORN_CORPUS) / "qasm3-openqasm-examples";
  auto files = qasm_files(dir);
  if (files.empty())
    GTEST_SKIP() << "no corpus at " << dir;
  const std::map<std::string, std::string> expected = {
      {"adder.qasm", "34:6 `bool` is not a declared bit register"},
      {"alignment.qasm", "8:1 `stretch` is not supported yet: vorn reads OpenQASM gates, "
                         "registers, measurements, resets, constants, `if`, `for` and `while`"},
      {"arrays.qasm", "97:53 unexpected character `#`"},
      {"cphase.qasm", "1:13 unexpected character `θ`"},
      {"dd.qasm", "8:47 unexpected character `$`"},
      {"defcal.qasm", "3:10 unexpected character `$`"},
      {"gateteleport.qasm", "6:12 expected `;`"},
      {"inverseqft1.qasm", "11:4 `int` is not a declared bit register"},
      {"inverseqft2.qasm", "ok"},
      {"ipe.qasm", "11:10 `c` needs a value, since vorn reads classical values that are set once"},
      {"msd.qasm", "9:1 `def` is not supported yet: vorn reads OpenQASM gates, registers, "
                   "measurements, resets, constants, `if`, `for` and `while`"},
      {"qec.qasm", "9:1 `def` is not supported yet: vorn reads OpenQASM gates, registers, "
                   "measurements, resets, constants, `if`, `for` and `while`"},
      {"qft.qasm", "ok"},
      {"qpt.qasm", "ok"},
      {"rb.qasm", "ok"},
      {"rus.qasm", "12:1 `def` is not supported yet: vorn reads OpenQASM gates, registers, "
                   "measurements, resets, constants, `if`, `for` and `while`"},
      {"scqec.qasm",
       "14:10 `failures` needs a value, since vorn reads classical values that are set once"},
      {"t1.qasm", "28:15 unexpected character `$`"},
      {"teleport.qasm", "ok"},
      {"varteleport.qasm", "9:1 `def` is not supported yet: vorn reads OpenQASM gates, registers, "
                           "measurements, resets, constants, `if`, `for` and `while`"},
      {"vqe.qasm", "17:21 expected `;`"},
  };
  for (const auto &f : files) {
    const std::string src = read_file(f);
    auto [program, diags] = lower(src);
    std::string got = "ok";
    if (!diags.empty()) {
      ASSERT_EQ(diags.size(), 1u) << f;
      EXPECT_EQ(diags[0].code, "QIR0100");
      const auto [line, col] =
          diag::SourceFile(f.filename().string(), src).line_col(diags[0].labels.at(0).span.start);
      got = std::to_string(line) + ":" + std::to_string(col) + " " + diags[0].message;
    }
    if (diags.empty())
      expect_valid(program, f.string());
    auto it = expected.find(f.filename().string());
    ASSERT_NE(it, expected.end()) << f << " gives: " << got;
    EXPECT_EQ(got, it->second) << f;
  }
}

struct Fixture {
  const char *file;
  std::uint32_t qubits;
  std::uint32_t results;
  std::size_t gates;
  ir::Profile profile;
};

class Fixtures : public testing::TestWithParam<Fixture> {};

TEST_P(Fixtures, Translate) {
  const std::string src = read_file(fs::path(VORN_TEST_DATA) / "qasm" / GetParam().file);
  ASSERT_FALSE(src.empty());
  auto [program, diags] = lower(src);
  ASSERT_TRUE(diags.empty()) << diags[0].render(diag::SourceFile(GetParam().file, src));
  EXPECT_EQ(program.num_qubits, GetParam().qubits);
  EXPECT_EQ(program.num_results, GetParam().results);
  EXPECT_EQ(program.gates().size(), GetParam().gates);
  EXPECT_EQ(program.profile, GetParam().profile);
  expect_valid(program, GetParam().file);
}

INSTANTIATE_TEST_SUITE_P(
    Qasm, Fixtures,
    testing::Values(Fixture{"ghz_measure.qasm", 3, 3, 3, ir::Profile::Base},
                    Fixture{"adder_custom_gates.qasm", 4, 2, 9, ir::Profile::Base},
                    Fixture{"teleport_if.qasm", 3, 3, 9, ir::Profile::Adaptive}));

// The exact IR of a fixture, kept beside it.
TEST(Fixtures, ExactIr) {
  for (const char *name : {"ghz_measure", "teleport_if"}) {
    const fs::path base = fs::path(VORN_TEST_DATA) / "qasm" / name;
    const std::string src = read_file(base.string() + ".qasm");
    auto [program, diags] = lower(src);
    ASSERT_TRUE(diags.empty()) << name;
    EXPECT_EQ(ir::render_program(program), read_file(base.string() + ".ir")) << name;
  }
}

} // namespace
} // namespace vorn::qasm
