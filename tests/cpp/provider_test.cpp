#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/provider.hpp"
#include "ir/ir.hpp"
#include "program_builder.hpp"

namespace {

namespace build = vorn::build;
namespace provider = vorn::provider;
using build::boolean;
using build::gate;
using build::measure;
using build::num;
using build::real;
using build::val;
using vorn::ir::GateKind;
using vorn::ir::Op;
using vorn::ir::Profile;
using vorn::ir::Program;

Program straight(std::uint32_t qubits, std::vector<Op> ops, std::uint32_t results = 0) {
  return build::program(Profile::Base, {.qubits = qubits, .results = results},
                        {build::block(std::move(ops), build::ret())});
}

std::string job_of(std::string_view circuit, std::uint32_t qubits = 2) {
  return "{\"target\": \"simulator\", \"shots\": 100, \"name\": \"vorn\", \"input\": {\"format\": "
         "\"ionq.circuit.v0\", \"gateset\": \"qis\", \"qubits\": " +
         std::to_string(qubits) + ", \"circuit\": [" + std::string(circuit) + "]}}";
}

// ---- the job writer ----

struct WriterCase {
  const char *name;
  Program program;
  std::string expected; // the whole job, or the refusal
  bool refused = false;
};

void PrintTo(const WriterCase &c, std::ostream *os) { *os << c.name; }

class IonqWriter : public testing::TestWithParam<WriterCase> {};

TEST_P(IonqWriter, WritesTheJobOrRefuses) {
  const auto &c = GetParam();
  const auto job = provider::ionq(c.program, "simulator", 100);
  if (c.refused) {
    ASSERT_FALSE(job) << *job;
    EXPECT_EQ(job.error(), c.expected);
  } else {
    ASSERT_TRUE(job) << job.error();
    EXPECT_EQ(*job, c.expected);
  }
}

const char *const kAfterMeasure =
    "IonQ measures once at the end, so gates and resets cannot follow a measurement";

INSTANTIATE_TEST_SUITE_P(
    Cases, IonqWriter,
    testing::Values(
        WriterCase{"Empty", straight(0, {}), job_of("", 1)},
        WriterCase{"EveryNamedGate",
                   straight(2, {gate(GateKind::X, {}, {0}), gate(GateKind::Y, {}, {1}),
                                gate(GateKind::Z, {}, {0}), gate(GateKind::H, {}, {0}),
                                gate(GateKind::S, {}, {0}), gate(GateKind::T, {}, {0}),
                                gate(GateKind::Sdg, {}, {0}), gate(GateKind::Tdg, {}, {0}),
                                gate(GateKind::Sx, {}, {0}), gate(GateKind::Sxdg, {}, {0}),
                                gate(GateKind::I, {}, {1})}),
                   job_of(R"({"gate": "x", "target": 0}, {"gate": "y", "target": 1}, )"
                          R"({"gate": "z", "target": 0}, {"gate": "h", "target": 0}, )"
                          R"({"gate": "s", "target": 0}, {"gate": "t", "target": 0}, )"
                          R"({"gate": "si", "target": 0}, {"gate": "ti", "target": 0}, )"
                          R"({"gate": "v", "target": 0}, {"gate": "vi", "target": 0})")},
        WriterCase{"BellWithMeasurementsAndRecords",
                   straight(2,
                            {gate(GateKind::H, {}, {0}), gate(GateKind::X, {0}, {1}), measure(0, 0),
                             measure(1, 1), measure(1, 1), build::record_result(0),
                             build::message("done")},
                            2),
                   job_of(R"({"gate": "h", "target": 0}, )"
                          R"({"gate": "x", "target": 1, "controls": [0]})")},
        WriterCase{"Rotations",
                   straight(1, {gate(GateKind::Rz, {}, {0}, {real(0.25)}),
                                gate(GateKind::Rx, {}, {0}, {num(2)}),
                                gate(GateKind::Ry, {}, {0}, {real(M_PI / 2)}),
                                gate(GateKind::Rz, {}, {0}, {real(0.0)}),
                                gate(GateKind::Rz, {}, {0}, {real(-0.0)}),
                                gate(GateKind::Rx, {}, {0}, {boolean(true)}),
                                gate(GateKind::Ry, {}, {0}, {real(1e-7)})}),
                   job_of(R"({"gate": "rz", "target": 0, "rotation": 0.25}, )"
                          R"({"gate": "rx", "target": 0, "rotation": 2}, )"
                          R"({"gate": "ry", "target": 0, "rotation": 1.5707963267948966}, )"
                          R"({"gate": "rz", "target": 0, "rotation": 0}, )"
                          R"({"gate": "rz", "target": 0, "rotation": -0}, )"
                          R"({"gate": "rx", "target": 0, "rotation": 1}, )"
                          R"({"gate": "ry", "target": 0, "rotation": 0.0000001})",
                          1)},
        WriterCase{"SwapAndControlledSwap",
                   straight(3, {gate(GateKind::Swap, {}, {0, 1}), gate(GateKind::Swap, {2}, {1, 0}),
                                gate(GateKind::Z, {2, 0}, {1})}),
                   job_of(R"({"gate": "swap", "targets": [0, 1]}, )"
                          R"({"gate": "swap", "targets": [1, 0], "controls": [2]}, )"
                          R"({"gate": "z", "target": 1, "controls": [2, 0]})",
                          3)},
        WriterCase{"TwoBlocks",
                   build::program(Profile::Adaptive, {.qubits = 1},
                                  {build::block({}, build::br(1)), build::block({}, build::ret())}),
                   "IonQ runs straight line programs, without branches or loops", true},
        WriterCase{"ResetAtTheStart", straight(1, {build::reset(0), gate(GateKind::H, {}, {0})}),
                   kAfterMeasure, true},
        WriterCase{"IdentityAfterMeasurement",
                   straight(1, {measure(0, 0), gate(GateKind::I, {}, {0})}, 1), kAfterMeasure,
                   true},
        WriterCase{
            "R1EvenAsTheLastGate",
            straight(1, {gate(GateKind::H, {}, {0}), gate(GateKind::R1, {}, {0}, {real(0.5)})}),
            "IonQ has no `r1` gate, compile with --gates first", true},
        WriterCase{"Unitary", straight(1, {gate(GateKind::unitary({1, 0, 0, 1}), {}, {0})}),
                   "IonQ has no `unitary` gate, compile with --gates first", true},
        WriterCase{"XWithTwoTargets", straight(2, {gate(GateKind::X, {}, {0, 1})}),
                   "a gate needs one target, or two for swap", true},
        WriterCase{"AngleAtRunTime", straight(1, {gate(GateKind::Rz, {}, {0}, {val(0)})}),
                   "IonQ needs every angle at compile time", true},
        WriterCase{"AngleMissing", straight(1, {gate(GateKind::Ry, {}, {0})}),
                   "IonQ needs every angle at compile time", true},
        // NaN and the infinities have no JSON form: refused rather than written as bare words.
        WriterCase{"NaNAngle",
                   straight(1, {gate(GateKind::Rx, {}, {0},
                                     {real(std::numeric_limits<double>::quiet_NaN())})}),
                   "IonQ needs every angle to be a finite number", true},
        WriterCase{"InfiniteAngle",
                   straight(1, {gate(GateKind::Rz, {}, {0},
                                     {real(-std::numeric_limits<double>::infinity())})}),
                   "IonQ needs every angle to be a finite number", true}),
    [](const testing::TestParamInfo<WriterCase> &info) { return info.param.name; });

TEST(IonqWriter, EscapesTheTargetAsAJsonString) {
  const Program p = straight(1, {gate(GateKind::H, {}, {0})});
  const auto job = provider::ionq(p, "qpu\"x\\y\nz\x01\xff", 7);
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(*job, "{\"target\": \"qpu\\\"x\\\\y\\nz\\u0001\xEF\xBF\xBD\", \"shots\": 7, "
                  "\"name\": \"vorn\", \"input\": {\"format\": \"ionq.circuit.v0\", "
                  "\"gateset\": \"qis\", \"qubits\": 1, \"circuit\": [{\"gate\": \"h\", "
                  "\"target\": 0}]}}");
}

TEST(IonqWriter, EscapedTargetReadsBackAsJson) {
  const std::string target = "a\"b\\c\nd";
  const auto job = provider::ionq(straight(1, {}), target, 1);
  ASSERT_TRUE(job) << job.error();
  const auto parsed = provider::Json::parse(*job);
  ASSERT_TRUE(parsed) << parsed.error();
  const auto *t = parsed->find("target");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(*t, provider::Json{target});
}

// ---- the JSON reader ----

using provider::Json;

Json arr(Json::Array items) { return Json{std::move(items)}; }
Json obj(Json::Object members) { return Json{std::move(members)}; }

struct ReadCase {
  const char *name;
  std::string text;
  std::optional<Json> value; // absent when `message` is expected
  std::string message = {};
};

void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }

class JsonRead : public testing::TestWithParam<ReadCase> {};

TEST_P(JsonRead, ReadsOrReportsWhere) {
  const auto &c = GetParam();
  const auto got = Json::parse(c.text);
  if (c.value) {
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, *c.value);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonRead,
    testing::Values(
        ReadCase{
            "Nested",
            " {\"id\": \"j1\", \"a\": [true, false, null, -1.5e2, {}], \"b\": [], \"id\": 3}\n",
            obj({{"id", Json{"j1"}},
                 {"a", arr({Json{true}, Json{false}, Json{Json::Null{}}, Json{-150.0}, obj({})})},
                 {"b", arr({})},
                 {"id", Json{3.0}}})},
        ReadCase{"Escapes", R"("q\"\\\/\b\f\n\r\t\u00e9\u0041x")",
                 Json{"q\"\\/\b\f\n\r\t\xC3\xA9"
                      "Ax"}},
        ReadCase{"SurrogatePairGivesTwoReplacements", R"("\ud83d\ude00")",
                 Json{"\xEF\xBF\xBD\xEF\xBF\xBD"}},
        ReadCase{"RawUtf8", "\"\xC3\xA9\"", Json{"\xC3\xA9"}},
        ReadCase{"PlusSign", "+5", Json{5.0}},
        ReadCase{"BareFractions", "[.5, 5., 1E2]", arr({Json{0.5}, Json{5.0}, Json{100.0}})},
        ReadCase{"BeyondTheDoubles", "[1e400, -1e400, 1e-400]",
                 arr({Json{std::numeric_limits<double>::infinity()},
                      Json{-std::numeric_limits<double>::infinity()}, Json{0.0}})},
        ReadCase{"ArrayStopsAfterTwo", "[1, 2", std::nullopt, "expected `,` or `]` at byte 5"},
        ReadCase{"ArrayTrailingComma", "[1,]", std::nullopt, "unexpected value at byte 3"},
        ReadCase{"MemberWithoutColon", "{\"a\" 1}", std::nullopt, "expected `:` at byte 5"},
        ReadCase{"MembersWithoutComma", "{\"a\": 1 \"b\": 2}", std::nullopt,
                 "expected `,` or `}` at byte 8"},
        ReadCase{"KeyNotAString", "{1: 2}", std::nullopt, "expected `\"` at byte 1"},
        ReadCase{"Nul", "nul", std::nullopt, "unexpected value at byte 0"},
        ReadCase{"LiteralByPrefix", "truex", std::nullopt,
                 "unexpected text after the JSON value at byte 4"},
        ReadCase{"TwoValues", "1 2", std::nullopt,
                 "unexpected text after the JSON value at byte 2"},
        ReadCase{"NotANumber", "1-2", std::nullopt, "unexpected value at byte 0"},
        ReadCase{"TwoSigns", "+-5", std::nullopt, "unexpected value at byte 0"},
        ReadCase{"LoneExponent", "[1, e5]", std::nullopt, "unexpected value at byte 4"},
        ReadCase{"Empty", " \n", std::nullopt, "the JSON ended early"},
        ReadCase{"EndsInsideArray", "[1, ", std::nullopt, "the JSON ended early"},
        ReadCase{"UnterminatedString", "\"abc", std::nullopt, "unterminated string"},
        ReadCase{"UnterminatedEscape", "\"ab\\", std::nullopt, "unterminated escape"},
        ReadCase{"ShortUnicodeEscape", "\"\\u12\"", std::nullopt, "short unicode escape"},
        ReadCase{"BadUnicodeEscape", "\"\\u12g4\"", std::nullopt, "bad unicode escape"},
        ReadCase{"InvalidUtf8", "\"a\xFF\"", std::nullopt, "invalid text"},
        ReadCase{"TruncatedUtf8", "\"\xC3\"", std::nullopt, "invalid text"}),
    [](const testing::TestParamInfo<ReadCase> &info) { return info.param.name; });

TEST(JsonRead, ValueAndStringAdvanceThePosition) {
  const std::string_view text = "  [1] \"x\\ty\" tail";
  std::size_t pos = 0;
  const auto v = provider::value(text, pos);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(*v, arr({Json{1.0}}));
  EXPECT_EQ(pos, 5u);
  const auto s = provider::string(text, pos);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, "x\ty");
  EXPECT_EQ(pos, 12u);
  EXPECT_EQ(provider::string(text, pos).error(), "expected `\"` at byte 13");
}

// A reply nested a million levels deep is refused with a message, not a stack overflow; the
// deepest accepted nesting still reads.
TEST(JsonRead, NestingIsCapped) {
  const std::size_t deep = 1'000'000;
  const auto refused = Json::parse(std::string(deep, '[') + std::string(deep, ']'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the JSON nests more than 256 levels deep at byte 256");
  const std::size_t cap = Json::kMaxDepth;
  // Objects count too: the 257th opening, an object's, is refused where it stands.
  std::string nested;
  for (std::size_t i = 0; i < cap; ++i)
    nested += "{\"k\": [";
  const auto too_deep = Json::parse(nested);
  EXPECT_EQ(too_deep.error(),
            "the JSON nests more than 256 levels deep at byte " + std::to_string(cap / 2 * 7));
  const auto ok = Json::parse(std::string(cap, '[') + std::string(cap, ']'));
  ASSERT_TRUE(ok) << ok.error();
  const Json *inner = &*ok;
  for (std::size_t i = 1; i < cap; ++i)
    inner = &inner->as<Json::Array>()->at(0);
  EXPECT_EQ(*inner, arr({}));
}

} // namespace
