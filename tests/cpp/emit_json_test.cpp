// The JSON summary: its fixed layout, op lines, string escaping, and json.loads as the
// independent reader of every text, the shared corpus's included.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emit/codegen.hpp"
#include "file_fixture.hpp"
#include "program_builder.hpp"
#include "python_check.hpp"
#include "qasm/qasm.hpp"
#include "support/interrupt.hpp"

namespace vorn::codegen {
namespace {

using namespace vorn::build;
// The builder's number, not the numeric helpers' namespace.
using ir::GateKind;
using ir::OutputKind;
using ir::Profile;
using vorn::build::num;

TEST(EmitJson, WholeDocument) {
  auto p = program(Profile::Adaptive, {.qubits = 2, .results = 2},
                   {block("entry",
                          {gate(GateKind::H, {}, {0}), gate(GateKind::X, {0}, {1}), measure(0, 0),
                           assign(0, read(0)), record_result(0)},
                          br(1)),
                    block("done", {measure(1, 1)}, ret())});
  EXPECT_EQ(emit_json(p), "{\n"
                          "  \"name\": \"main\",\n"
                          "  \"profile\": \"adaptive_profile\",\n"
                          "  \"qubits\": 2,\n"
                          "  \"results\": 2,\n"
                          "  \"depth\": 2,\n"
                          "  \"gateCount\": 2,\n"
                          "  \"blocks\": [\n"
                          "    {\n"
                          "      \"label\": \"entry\",\n"
                          "      \"ops\": [\n"
                          "        { \"op\": \"gate\", \"name\": \"h\", \"controls\": [], "
                          "\"targets\": [0], \"params\": [] },\n"
                          "        { \"op\": \"gate\", \"name\": \"x\", \"controls\": [0], "
                          "\"targets\": [1], \"params\": [] },\n"
                          "        { \"op\": \"measure\", \"qubit\": 0, \"result\": 0 },\n"
                          "        { \"op\": \"record\", \"kind\": \"result\", \"result\": 0 }\n"
                          "      ],\n"
                          "      \"terminator\": \"br done\"\n"
                          "    },\n"
                          "    {\n"
                          "      \"label\": \"done\",\n"
                          "      \"ops\": [\n"
                          "        { \"op\": \"measure\", \"qubit\": 1, \"result\": 1 }\n"
                          "      ],\n"
                          "      \"terminator\": \"ret\"\n"
                          "    }\n"
                          "  ]\n"
                          "}\n");
}

// A summary of megabytes, written in pieces: every op line once, in order, between the same
// head and tail as a small one's.
TEST(EmitJson, LongSummaryKeepsEveryLineInOrder) {
  std::vector<ir::Op> ops;
  for (int i = 0; i < 40000; ++i)
    ops.push_back(gate(GateKind::Rx, {}, {static_cast<QubitId>(i % 3)}, {real(i * 0.25)}));
  const auto p = program(Profile::Base, {.qubits = 3}, {block("entry", ops, ret())});
  const std::string json = emit_json(p);
  ASSERT_GT(json.size(), std::size_t{3} << 20);
  std::string lines;
  for (const ir::Op &op : ops)
    lines += (lines.empty() ? "" : ",\n") + *json_op(op);
  const std::string head = "      \"ops\": [\n";
  const std::size_t at = json.find(head);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(json.substr(at + head.size(), lines.size()), lines);
  EXPECT_EQ(json.substr(at + head.size() + lines.size()),
            "\n      ],\n      \"terminator\": \"ret\"\n    }\n  ]\n}\n");
}

// Asked to stop, the summary ends early: a caller that asked drops it.
TEST(EmitJson, StopsWhenAsked) {
  std::vector<ir::Op> ops(100000, gate(GateKind::H, {}, {0}));
  const auto p = program(Profile::Base, {.qubits = 1}, {block("entry", ops, ret())});
  const std::string whole = emit_json(p);
  interrupt::Flag flag;
  flag.set();
  const interrupt::Scope scope(&flag);
  const std::string cut = emit_json(p);
  EXPECT_LT(cut.size(), whole.size() / 2);
  EXPECT_EQ(whole.substr(0, cut.size()), cut);
}

TEST(EmitJson, NoBlocks) {
  auto p = program(Profile::Base, {}, {});
  EXPECT_EQ(emit_json(p), "{\n"
                          "  \"name\": \"main\",\n"
                          "  \"profile\": \"base_profile\",\n"
                          "  \"qubits\": 0,\n"
                          "  \"results\": 0,\n"
                          "  \"depth\": 0,\n"
                          "  \"gateCount\": 0,\n"
                          "  \"blocks\": [\n"
                          "  ]\n"
                          "}\n");
}

TEST(EmitJson, BlockWithoutListedOpsHasAnEmptyList) {
  auto p =
      program(Profile::Unrestricted, {.qubits = 1},
              {block("b", {assign(0, constant(std::int64_t{1})), message("hi"), store(0, num(1))},
                     unreachable())});
  EXPECT_NE(
      emit_json(p).find("      \"ops\": [\n      ],\n      \"terminator\": \"unreachable\"\n"),
      std::string::npos)
      << emit_json(p);
}

// The gate count includes identity gates; the depth is the IR's own.
TEST(EmitJson, CountsIdentityGates) {
  auto p = program(Profile::Unrestricted, {.qubits = 1},
                   {block("b", {gate(GateKind::I, {}, {0}), gate(GateKind::I, {}, {0})}, ret())});
  const std::string json = emit_json(p);
  EXPECT_NE(json.find("  \"depth\": 2,\n  \"gateCount\": 2,\n"), std::string::npos) << json;
}

struct TermCase {
  const char *name;
  ir::Term term;
  const char *text;
};

class EmitJsonTerminator : public testing::TestWithParam<TermCase> {};

TEST_P(EmitJsonTerminator, Text) {
  auto p = program(
      Profile::Unrestricted, {},
      {block("a", {}, GetParam().term), block("then", {}, ret()), block("else \"x\"", {}, ret())});
  const std::string want = "      \"terminator\": " + json_string(GetParam().text) + "\n    },\n";
  EXPECT_NE(emit_json(p).find(want), std::string::npos) << emit_json(p);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EmitJsonTerminator,
    testing::Values(TermCase{"ret", ret(), "ret"}, TermCase{"retval", ret(num(3)), "ret"},
                    TermCase{"br", br(1), "br then"},
                    TermCase{"condbr", cond_br(val(0), 1, 2), "condbr then else \"x\""},
                    TermCase{"switch", switch_(val(0), {{1, 1}}, 2), "switch else \"x\""},
                    TermCase{"unreachable", unreachable(), "unreachable"},
                    // A malformed target still gives a text rather than a read past the list.
                    TermCase{"missing", br(7), "br <missing block 7>"}),
    [](const auto &info) { return std::string(info.param.name); });

struct OpCase {
  const char *name;
  ir::Op op;
  std::optional<std::string> line;
};

class EmitJsonOp : public testing::TestWithParam<OpCase> {};

TEST_P(EmitJsonOp, Line) { EXPECT_EQ(json_op(GetParam().op), GetParam().line); }

std::string gate_line(const char *name, const char *controls, const char *targets,
                      const char *params) {
  return std::string("        { \"op\": \"gate\", \"name\": \"") + name + "\", \"controls\": [" +
         controls + "], \"targets\": [" + targets + "], \"params\": [" + params + "] }";
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Table, EmitJsonOp,
    testing::Values(
        OpCase{"cx", gate(GateKind::X, {0}, {1}), gate_line("x", "0", "1", "")},
        OpCase{"ccx", gate(GateKind::X, {4, 2}, {3}), gate_line("x", "4, 2", "3", "")},
        OpCase{"swap", gate(GateKind::Swap, {}, {1, 0}), gate_line("swap", "", "1, 0", "")},
        OpCase{"unitary", gate(GateKind::unitary({}), {}, {0}), gate_line("unitary", "", "0", "")},
        OpCase{"rz_runtime", gate(GateKind::Rz, {}, {0}, {val(3)}),
               gate_line("rz", "", "0", "null")},
        OpCase{"rz_one", gate(GateKind::Rz, {}, {0}, {real(1.0)}), gate_line("rz", "", "0", "1")},
        OpCase{"rx_half", gate(GateKind::Rx, {}, {0}, {real(0.5)}),
               gate_line("rx", "", "0", "0.5")},
        OpCase{"ry_minus_pi", gate(GateKind::Ry, {}, {0}, {real(-std::numbers::pi)}),
               gate_line("ry", "", "0", "-3.141592653589793")},
        OpCase{"r1_tiny", gate(GateKind::R1, {}, {0}, {real(1e-7)}),
               gate_line("r1", "", "0", "0.0000001")},
        OpCase{"r1_large", gate(GateKind::R1, {}, {0}, {real(1e21)}),
               gate_line("r1", "", "0", "1000000000000000000000")},
        OpCase{"rz_bool", gate(GateKind::Rz, {}, {0}, {boolean(true)}),
               gate_line("rz", "", "0", "1")},
        OpCase{"rz_false", gate(GateKind::Rz, {}, {0}, {boolean(false)}),
               gate_line("rz", "", "0", "0")},
        OpCase{"rz_int", gate(GateKind::Rz, {}, {0}, {num(-3)}), gate_line("rz", "", "0", "-3")},
        OpCase{"rz_nan", gate(GateKind::Rz, {}, {0}, {real(kNaN)}),
               gate_line("rz", "", "0", "null")},
        OpCase{"rz_inf", gate(GateKind::Rz, {}, {0}, {real(-kInf)}),
               gate_line("rz", "", "0", "null")},
        OpCase{"two_params", gate(GateKind::Rz, {}, {0}, {real(0.25), val(1)}),
               gate_line("rz", "", "0", "0.25, null")},
        OpCase{"measure", measure(3, 5),
               "        { \"op\": \"measure\", \"qubit\": 3, "
               "\"result\": 5 }"},
        OpCase{"reset", reset(4), "        { \"op\": \"reset\", \"qubit\": 4 }"},
        OpCase{"record_result", record_result(2),
               "        { \"op\": \"record\", \"kind\": \"result\", \"result\": 2 }"},
        OpCase{"record_tupleend", record(OutputKind::TupleEnd),
               "        { \"op\": \"record\", \"kind\": \"tupleend\", \"result\": null }"},
        OpCase{"record_arrayend", record(OutputKind::ArrayEnd),
               "        { \"op\": \"record\", \"kind\": \"arrayend\", \"result\": null }"},
        OpCase{"record_int", record_value(val(0)),
               "        { \"op\": \"record\", \"kind\": \"int\", \"result\": null }"},
        OpCase{"assign", assign(0, constant(std::int64_t{1})), std::nullopt},
        OpCase{"message", message("m"), std::nullopt},
        OpCase{"store", store(0, num(1)), std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

struct StringCase {
  const char *name;
  std::string in;
  std::string out;
};

class EmitJsonString : public testing::TestWithParam<StringCase> {};

TEST_P(EmitJsonString, Escapes) { EXPECT_EQ(json_string(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Table, EmitJsonString,
    testing::Values(
        StringCase{"empty", "", "\"\""}, StringCase{"quote_tab", "a\"b\tc", "\"a\\\"b\\u0009c\""},
        StringCase{"backslash", "a\\b", "\"a\\\\b\""}, StringCase{"line_feed", "\n", "\"\\u000a\""},
        StringCase{"nul_and_1f", std::string("\0\x1f", 2), "\"\\u0000\\u001f\""},
        StringCase{"del_and_unicode", "\x7f\xce\xb8\xe2\x9f\xa9", "\"\x7f\xce\xb8\xe2\x9f\xa9\""},
        // JSON text is UTF-8: bytes that are not become U+FFFD, one for one.
        StringCase{"invalid_utf8", "a\xff\xc3", "\"a\xef\xbf\xbd\xef\xbf\xbd\""}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- json.loads as the independent reader ----

// Loads every "<i>.json" named in "manifest" and checks the counts written beside it.
constexpr const char *kJsonCheck = R"PY(
import json, os, sys
d = sys.argv[1]
bad = 0
for line in open(os.path.join(d, "manifest"), encoding="utf-8"):
    name, qubits, results, gates, blocks, ops = line.split()
    try:
        doc = json.loads(open(os.path.join(d, name), encoding="utf-8").read())
    except Exception as e:
        print(name, "does not load:", e); bad += 1; continue
    got = (doc["qubits"], doc["results"], doc["gateCount"], len(doc["blocks"]),
           sum(len(b["ops"]) for b in doc["blocks"]))
    want = tuple(int(x) for x in (qubits, results, gates, blocks, ops))
    if got != want:
        print(name, "counts", got, "expected", want); bad += 1
    if list(doc) != ["name", "profile", "qubits", "results", "depth", "gateCount", "blocks"]:
        print(name, "keys", list(doc)); bad += 1
sys.exit(1 if bad else 0)
)PY";

using vorn::fixture::read_file;

void add_checked(std::vector<std::pair<std::string, std::string>> &files, std::string &manifest,
                 const ir::Program &p) {
  std::size_t gates = 0, listed = 0;
  for (const auto &b : p.blocks)
    for (const auto &op : b.ops) {
      gates += op.as_gate() != nullptr;
      listed += json_op(op).has_value();
    }
  const std::string name = std::to_string(files.size()) + ".json";
  manifest += name + " " + std::to_string(p.num_qubits) + " " + std::to_string(p.num_results) +
              " " + std::to_string(gates) + " " + std::to_string(p.blocks.size()) + " " +
              std::to_string(listed) + "\n";
  files.emplace_back(name, emit_json(p));
}

TEST(EmitJson, LoadsWithPythonJson) {
  std::vector<std::pair<std::string, std::string>> files;
  std::string manifest;
  // Hand programs with every op kind and hostile texts.
  add_checked(files, manifest, program(Profile::Base, {}, {}));
  auto odd = program(
      Profile::Unrestricted, {.qubits = 3, .results = 2},
      {block(std::string("l\"a\\b\tc\n\x01\x7f\xff\xe2\x9f\xa9", 13),
             {gate(GateKind::Rz, {}, {0}, {real(kNaN)}), gate(GateKind::Rx, {}, {1}, {real(-kInf)}),
              gate(GateKind::Ry, {2}, {0}, {val(0)}), gate(GateKind::R1, {}, {2}, {real(1e300)}),
              gate(GateKind::R1, {}, {2}, {real(-0.0)}), gate(GateKind::Swap, {0}, {1, 2}),
              measure(0, 1), reset(2), record(OutputKind::Tuple, {.count = 2}), assign(0, read(1)),
              record(OutputKind::TupleEnd)},
             cond_br(val(0), 1, 9)),
       block("", {}, switch_(val(0), {}, 0))});
  odd.name = "name with \"quotes\" and \\";
  add_checked(files, manifest, odd);

  // The shared corpus, as the OpenQASM front end translates it.
  namespace fs = std::filesystem;
  std::size_t corpus = 0;
  for (const char *folder : {"qasm2-qasmbench-small", "qasm3-openqasm-examples"}) {
    const fs::path dir = fs::path(VORN_CORPUS) / folder;
    if (!fs::is_directory(dir))
      continue;
    std::vector<fs::path> paths;
    for (const auto &e : fs::directory_iterator(dir))
      if (e.path().extension() == ".qasm")
        paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    for (const auto &path : paths) {
      auto [prog, diags] = qasm::lower(read_file(path));
      if (!diags.empty())
        continue;
      add_checked(files, manifest, prog);
      ++corpus;
    }
  }
  files.emplace_back("manifest", manifest);
  auto run = fixture::run_python(kJsonCheck, files);
  if (!run)
    GTEST_SKIP() << "python3 cannot be run";
  EXPECT_EQ(run->status, 0) << run->output;
  if (corpus == 0)
    GTEST_SKIP() << "no corpus at " << VORN_CORPUS << "; hand programs checked";
}

} // namespace
} // namespace vorn::codegen
