// The drawings: the shared column layout, gate labels, angles as fractions of π and XML
// escaping; the SVG and quantikz documents built on them.
#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emit/codegen.hpp"
#include "emit/draw.hpp"
#include "file_fixture.hpp"
#include "program_builder.hpp"
#include "python_check.hpp"
#include "qasm/qasm.hpp"

namespace vorn::draw {
namespace {

using namespace vorn::build;
// The builder's number, not the numeric helpers' namespace.
using ir::GateKind;
using ir::Profile;
using vorn::build::num;

constexpr double kPi = std::numbers::pi;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

ir::Program one_block(std::uint32_t qubits, std::vector<ir::Op> ops) {
  return program(Profile::Unrestricted, {.qubits = qubits, .results = 16},
                 {block("entry", std::move(ops), ret())});
}

// ---- layout ----

Cell W() { return {Cell::Wire{}}; }
Cell G(std::string s) { return {Cell::Gate{std::move(s)}}; }
Cell C(ir::QubitId t) { return {Cell::Control{t}}; }
Cell D() { return {Cell::Dot{}}; }
Cell P() { return {Cell::Plus{}}; }
Cell S(std::optional<ir::QubitId> other = std::nullopt) { return {Cell::Swap{other}}; }
Cell M(ir::ResultId r) { return {Cell::Meter{r}}; }
Cell R() { return {Cell::Reset{}}; }
Cell T() { return {Cell::Through{}}; }

Column col(std::vector<Cell> cells, std::vector<std::pair<ir::QubitId, ir::QubitId>> links = {},
           std::optional<std::string> label = std::nullopt) {
  return Column{std::move(cells), std::move(links), std::move(label)};
}

struct LayoutCase {
  const char *name;
  ir::Program program;
  std::vector<Column> columns;
};

class DrawLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(DrawLayout, Columns) { EXPECT_EQ(columns(GetParam().program, false), GetParam().columns); }

INSTANTIATE_TEST_SUITE_P(
    Table, DrawLayout,
    testing::Values(
        LayoutCase{
            "no_drawable_ops",
            one_block(2, {assign(0, read(0)), record_result(0), message("m"), store(0, num(1))}),
            {}},
        LayoutCase{"disjoint_share_a_column",
                   one_block(2, {gate(GateKind::H, {}, {0}), gate(GateKind::H, {}, {1}),
                                 gate(GateKind::X, {}, {0})}),
                   {col({G("H"), G("H")}), col({G("X"), W()})}},
        LayoutCase{"cx_spans_untouched_qubit",
                   one_block(3, {gate(GateKind::X, {0}, {2}), gate(GateKind::H, {}, {1})}),
                   {col({C(2), T(), P()}, {{0, 2}}), col({W(), G("H"), W()})}},
        LayoutCase{"cx_control_below_target",
                   one_block(3, {gate(GateKind::X, {2}, {0})}),
                   {col({P(), T(), C(0)}, {{0, 2}})}},
        LayoutCase{"cz_is_a_dot",
                   one_block(2, {gate(GateKind::Z, {1}, {0})}),
                   {col({D(), C(0)}, {{0, 1}})}},
        LayoutCase{"swap_3_1",
                   one_block(4, {gate(GateKind::Swap, {}, {3, 1})}),
                   {col({W(), S(), T(), S(1)}, {{1, 3}})}},
        LayoutCase{"controlled_swap",
                   one_block(3, {gate(GateKind::Swap, {0}, {1, 2})}),
                   {col({C(1), S(2), S()}, {{0, 2}})}},
        LayoutCase{"uncontrolled_x_and_z_are_boxes",
                   one_block(2, {gate(GateKind::X, {}, {0}), gate(GateKind::Z, {}, {1})}),
                   {col({G("X"), G("Z")})}},
        LayoutCase{"controlled_h",
                   one_block(2, {gate(GateKind::H, {0}, {1})}),
                   {col({C(1), G("H")}, {{0, 1}})}},
        LayoutCase{"measure_and_reset_on_their_qubit",
                   one_block(2, {measure(1, 3), gate(GateKind::H, {}, {0}), reset(1)}),
                   {col({G("H"), M(3)}), col({W(), R()})}},
        // An op goes right of everything used on its span, never back into an earlier gap.
        LayoutCase{"no_move_back",
                   one_block(3, {gate(GateKind::H, {}, {0}), gate(GateKind::H, {}, {0}),
                                 gate(GateKind::X, {1}, {2}), gate(GateKind::X, {0}, {2}),
                                 gate(GateKind::H, {}, {1})}),
                   {col({G("H"), C(2), P()}, {{1, 2}}), col({G("H"), W(), W()}),
                    col({C(2), T(), P()}, {{0, 2}}), col({W(), G("H"), W()})}},
        LayoutCase{"two_links_in_a_column",
                   one_block(4, {gate(GateKind::X, {0}, {1}), gate(GateKind::Swap, {}, {2, 3})}),
                   {col({C(1), P(), S(3), S()}, {{0, 1}, {2, 3}})}},
        // Qubits at or beyond the count are dropped, with what they would have linked.
        LayoutCase{
            "out_of_range_dropped",
            one_block(2, {gate(GateKind::X, {0}, {5}), measure(7, 0), reset(2),
                          gate(GateKind::Swap, {}, {1, 9}),
                          gate(GateKind::H, {std::numeric_limits<ir::QubitId>::max()}, {1})}),
            {col({C(0), S()}), col({W(), G("H")})}},
        LayoutCase{"no_qubits", one_block(0, {gate(GateKind::H, {}, {0}), measure(0, 0)}), {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(DrawLayout, BlockLabelsOnlyWithSeveralBlocks) {
  auto p = program(Profile::Adaptive, {.qubits = 2, .results = 1},
                   {block("a", {gate(GateKind::H, {}, {0})}, br(1)),
                    block("empty", {assign(0, read(0))}, br(2)),
                    block("b", {gate(GateKind::H, {}, {1}), measure(1, 0)}, ret())});
  // Each block has its own run of columns: b's h on qubit 1 does not join a's column.
  EXPECT_EQ(columns(p, false),
            (std::vector<Column>{col({G("H"), W()}, {}, "a"), col({W(), G("H")}, {}, "b"),
                                 col({W(), M(0)})}));
  EXPECT_EQ(columns(one_block(1, {gate(GateKind::H, {}, {0})}), false),
            std::vector<Column>{col({G("H")})});
}

TEST(DrawLayout, LatexFlavourLabels) {
  auto p =
      one_block(2, {gate(GateKind::Rz, {}, {0}, {real(kPi / 2)}), gate(GateKind::Sdg, {}, {1})});
  EXPECT_EQ(columns(p, true),
            std::vector<Column>{col({G("R_z(\\frac{\\pi}{2})"), G("S^\\dagger")})});
  EXPECT_EQ(columns(p, false), std::vector<Column>{col({G("Rz(π/2)"), G("S†")})});
}

// ---- labels ----

struct LabelCase {
  const char *name;
  ir::Gate gate;
  const char *plain;
  const char *latex;
};

class DrawLabel : public testing::TestWithParam<LabelCase> {};

TEST_P(DrawLabel, BothFlavours) {
  EXPECT_EQ(label(GetParam().gate, false), GetParam().plain);
  EXPECT_EQ(label(GetParam().gate, true), GetParam().latex);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DrawLabel,
    testing::Values(
        LabelCase{"i", gate_of(GateKind::I, {}, {0}), "I", "I"},
        LabelCase{"x", gate_of(GateKind::X, {}, {0}), "X", "X"},
        LabelCase{"y", gate_of(GateKind::Y, {}, {0}), "Y", "Y"},
        LabelCase{"z", gate_of(GateKind::Z, {}, {0}), "Z", "Z"},
        LabelCase{"h", gate_of(GateKind::H, {}, {0}), "H", "H"},
        LabelCase{"s", gate_of(GateKind::S, {}, {0}), "S", "S"},
        LabelCase{"sdg", gate_of(GateKind::Sdg, {}, {0}), "S†", "S^\\dagger"},
        LabelCase{"t", gate_of(GateKind::T, {}, {0}), "T", "T"},
        LabelCase{"tdg", gate_of(GateKind::Tdg, {}, {0}), "T†", "T^\\dagger"},
        LabelCase{"sx", gate_of(GateKind::Sx, {}, {0}), "SX", "\\sqrt{X}"},
        LabelCase{"sxdg", gate_of(GateKind::Sxdg, {}, {0}), "SX†", "\\sqrt{X}^\\dagger"},
        LabelCase{"rx", gate_of(GateKind::Rx, {}, {0}, {real(kPi)}), "Rx(π)", "R_x(\\pi)"},
        LabelCase{"ry", gate_of(GateKind::Ry, {}, {0}, {real(-kPi / 4)}), "Ry(-π/4)",
                  "R_y(-\\frac{\\pi}{4})"},
        LabelCase{"rz_runtime", gate_of(GateKind::Rz, {}, {0}, {val(0)}), "Rz(θ)", "R_z(θ)"},
        LabelCase{"r1", gate_of(GateKind::R1, {}, {0}, {real(0.5)}), "P(0.500)", "P(0.500)"},
        LabelCase{"bool_param", gate_of(GateKind::R1, {}, {0}, {boolean(true)}), "P(1.000)",
                  "P(1.000)"},
        LabelCase{"int_param", gate_of(GateKind::Rx, {}, {0}, {num(0)}), "Rx(0)", "R_x(0)"},
        LabelCase{"two_params", gate_of(GateKind::Rz, {}, {0}, {real(2 * kPi), val(1)}),
                  "Rz(2π, θ)", "R_z(2\\pi, θ)"},
        LabelCase{"unitary", gate_of(GateKind::unitary({}), {}, {0}), "U", "U"},
        LabelCase{"swap", gate_of(GateKind::Swap, {}, {0, 1}), "", ""}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- angles ----

struct AngleCase {
  const char *name;
  double value;
  const char *plain;
  const char *latex;
};

class DrawAngle : public testing::TestWithParam<AngleCase> {};

TEST_P(DrawAngle, BothFlavours) {
  EXPECT_EQ(angle(GetParam().value, false), GetParam().plain);
  EXPECT_EQ(angle(GetParam().value, true), GetParam().latex);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DrawAngle,
    testing::Values(
        AngleCase{"half_pi", kPi / 2, "π/2", "\\frac{\\pi}{2}"},
        AngleCase{"minus_quarter", -kPi / 4, "-π/4", "-\\frac{\\pi}{4}"},
        AngleCase{"three_quarters", 3 * kPi / 4, "3π/4", "\\frac{3\\pi}{4}"},
        AngleCase{"pi", kPi, "π", "\\pi"}, AngleCase{"minus_pi", -kPi, "-π", "-\\pi"},
        AngleCase{"two_pi", 2 * kPi, "2π", "2\\pi"},
        AngleCase{"third", kPi / 3, "π/3", "\\frac{\\pi}{3}"},
        AngleCase{"five_sixths", 5 * kPi / 6, "5π/6", "\\frac{5\\pi}{6}"},
        AngleCase{"eighth", -3 * kPi / 8, "-3π/8", "-\\frac{3\\pi}{8}"},
        AngleCase{"sixteenth", kPi / 16, "π/16", "\\frac{\\pi}{16}"},
        AngleCase{"zero", 0.0, "0", "0"}, AngleCase{"minus_zero", -0.0, "0", "0"},
        AngleCase{"below_tolerance", 1e-10, "0", "0"},
        // A fifth of π fits no denominator in the list: it is written as a decimal.
        AngleCase{"fifth", kPi / 5, "0.628", "0.628"}, AngleCase{"half", 0.5, "0.500", "0.500"},
        AngleCase{"thirty_second", kPi / 32, "0.098", "0.098"},
        AngleCase{"nan", kNaN, "NaN", "NaN"}, AngleCase{"inf", kInf, "inf", "inf"},
        AngleCase{"minus_inf", -kInf, "-inf", "-inf"},
        AngleCase{"huge", 1e300,
                  "1000000000000000052504760255204420248704468581108159154915854115511802457988908"
                  "1957863713750804478640437044438328838781769425232353604305756447921847867069828"
                  "4838720092657580373783023379478809005936895323497079994508111903896764088007465"
                  "2742780142494579258788820056842838115669472196386865459400540160.000",
                  "1000000000000000052504760255204420248704468581108159154915854115511802457988908"
                  "1957863713750804478640437044438328838781769425232353604305756447921847867069828"
                  "4838720092657580373783023379478809005936895323497079994508111903896764088007465"
                  "2742780142494579258788820056842838115669472196386865459400540160.000"},
        // The extreme multiple: its magnitude has no signed 64-bit form.
        AngleCase{"int64_min", -9223372036854775808.0 * kPi, "-9223372036854775808π",
                  "-9223372036854775808\\pi"},
        AngleCase{"beyond_int64", 1e19 * kPi, "31415926535897931776.000",
                  "31415926535897931776.000"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- escaping ----

struct EscapeCase {
  const char *name;
  std::string in;
  std::string out;
};

class DrawEscape : public testing::TestWithParam<EscapeCase> {};

TEST_P(DrawEscape, Text) { EXPECT_EQ(escape(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Table, DrawEscape,
    testing::Values(EscapeCase{"markup", "a<b & c>d", "a&lt;b &amp; c&gt;d"},
                    EscapeCase{"entity_not_reread", "&amp;", "&amp;amp;"},
                    EscapeCase{"quotes_kept", "\"x\" 'y'", "\"x\" 'y'"},
                    EscapeCase{"unicode_kept", "|0⟩ θ S†", "|0⟩ θ S†"},
                    EscapeCase{"tab_lf_cr_kept", "\t\n\r", "\t\n\r"},
                    // What XML 1.0 cannot hold becomes U+FFFD, one character for one.
                    EscapeCase{"controls", std::string("a\x01\x00\x1f\x7f", 5),
                               "a\uFFFD\uFFFD\uFFFD\x7f"},
                    EscapeCase{"nonchars", "\uFFFE\uFFFF", "\uFFFD\uFFFD"},
                    EscapeCase{"invalid_utf8", "\xff\xc3x", "\uFFFD\uFFFDx"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- SVG ----

std::string svg_header(const char *width, const char *height) {
  return std::string("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"") + width +
         "\" height=\"" + height + "\" viewBox=\"0 0 " + width + " " + height + "\">\n" +
         "<style>\n"
         "text { font: 12px ui-monospace, Menlo, Consolas, monospace; fill: #14202b; }\n"
         ".label { fill: #586775; }\n"
         ".block { fill: #586775; font-weight: 600; }\n"
         ".wire { stroke: #9aa8b5; stroke-width: 1; }\n"
         ".link { stroke: #0a6a92; stroke-width: 1.5; fill: none; }\n"
         ".box { fill: #ffffff; stroke: #0a6a92; stroke-width: 1.2; }\n"
         ".meter { fill: #f6f8fa; stroke: #586775; stroke-width: 1.2; }\n"
         ".dot { fill: #0a6a92; }\n"
         ".plus { fill: #ffffff; stroke: #0a6a92; stroke-width: 1.5; }\n"
         ".sep { stroke: #d3dbe2; stroke-dasharray: 4 4; }\n"
         "</style>\n"
         "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
}

TEST(DrawSvg, OneHadamard) {
  EXPECT_EQ(svg(one_block(1, {gate(GateKind::H, {}, {0})})),
            svg_header("102", "64") +
                "<line x1=\"40\" x2=\"94\" y1=\"36\" y2=\"36\" class=\"wire\"/>\n"
                "<text x=\"34\" y=\"40\" text-anchor=\"end\" class=\"label\">q0</text>\n"
                "<rect x=\"51.3\" y=\"24\" width=\"21.4\" height=\"24\" rx=\"4\" class=\"box\"/>\n"
                "<text x=\"62\" y=\"40\" text-anchor=\"middle\">H</text>\n"
                "</svg>\n");
}

TEST(DrawSvg, NoOperations) {
  EXPECT_EQ(svg(one_block(2, {assign(0, read(0))})),
            svg_header("60", "104") +
                "<line x1=\"40\" x2=\"52\" y1=\"36\" y2=\"36\" class=\"wire\"/>\n"
                "<text x=\"34\" y=\"40\" text-anchor=\"end\" class=\"label\">q0</text>\n"
                "<line x1=\"40\" x2=\"52\" y1=\"76\" y2=\"76\" class=\"wire\"/>\n"
                "<text x=\"34\" y=\"80\" text-anchor=\"end\" class=\"label\">q1</text>\n"
                "</svg>\n");
  EXPECT_EQ(svg(one_block(0, {})), svg_header("60", "24") + "</svg>\n");
  EXPECT_EQ(svg(program(Profile::Base, {}, {})), svg_header("60", "24") + "</svg>\n");
}

// Link before dot before circled plus; two measurement boxes widen their column to 43.6.
TEST(DrawSvg, BellWithMeasurements) {
  EXPECT_EQ(svg(one_block(2, {gate(GateKind::H, {}, {0}), gate(GateKind::X, {0}, {1}),
                              measure(0, 0), measure(1, 1)})),
            svg_header("201.6", "104") +
                "<line x1=\"40\" x2=\"193.6\" y1=\"36\" y2=\"36\" class=\"wire\"/>\n"
                "<text x=\"34\" y=\"40\" text-anchor=\"end\" class=\"label\">q0</text>\n"
                "<line x1=\"40\" x2=\"193.6\" y1=\"76\" y2=\"76\" class=\"wire\"/>\n"
                "<text x=\"34\" y=\"80\" text-anchor=\"end\" class=\"label\">q1</text>\n"
                "<rect x=\"51.3\" y=\"24\" width=\"21.4\" height=\"24\" rx=\"4\" class=\"box\"/>\n"
                "<text x=\"62\" y=\"40\" text-anchor=\"middle\">H</text>\n"
                "<line x1=\"104\" x2=\"104\" y1=\"36\" y2=\"76\" class=\"link\"/>\n"
                "<circle cx=\"104\" cy=\"36\" r=\"5\" class=\"dot\"/>\n"
                "<circle cx=\"104\" cy=\"76\" r=\"10\" class=\"plus\"/>"
                "<path d=\"M94 76H114M104 66V86\" class=\"link\"/>\n"
                "<rect x=\"132\" y=\"24\" width=\"43.6\" height=\"24\" rx=\"4\" class=\"meter\"/>\n"
                "<text x=\"153.8\" y=\"40\" text-anchor=\"middle\">M r0</text>\n"
                "<rect x=\"132\" y=\"64\" width=\"43.6\" height=\"24\" rx=\"4\" class=\"meter\"/>\n"
                "<text x=\"153.8\" y=\"80\" text-anchor=\"middle\">M r1</text>\n"
                "</svg>\n");
}

// Rows move down by 18; each block's first column carries its name and a dashed separator.
TEST(DrawSvg, TwoBlocks) {
  auto p = program(Profile::Adaptive, {.qubits = 1},
                   {block("a", {gate(GateKind::H, {}, {0})}, br(1)),
                    block("b<&>", {gate(GateKind::X, {}, {0})}, ret())});
  EXPECT_EQ(svg(p),
            svg_header("144", "82") +
                "<line x1=\"40\" x2=\"136\" y1=\"54\" y2=\"54\" class=\"wire\"/>\n"
                "<text x=\"34\" y=\"58\" text-anchor=\"end\" class=\"label\">q0</text>\n"
                "<text x=\"48\" y=\"14\" class=\"block\">a</text>\n"
                "<line x1=\"41\" x2=\"41\" y1=\"20\" y2=\"74\" class=\"sep\"/>\n"
                "<rect x=\"51.3\" y=\"42\" width=\"21.4\" height=\"24\" rx=\"4\" class=\"box\"/>\n"
                "<text x=\"62\" y=\"58\" text-anchor=\"middle\">H</text>\n"
                "<text x=\"90\" y=\"14\" class=\"block\">b&lt;&amp;&gt;</text>\n"
                "<line x1=\"83\" x2=\"83\" y1=\"20\" y2=\"74\" class=\"sep\"/>\n"
                "<rect x=\"93.3\" y=\"42\" width=\"21.4\" height=\"24\" rx=\"4\" class=\"box\"/>\n"
                "<text x=\"104\" y=\"58\" text-anchor=\"middle\">X</text>\n"
                "</svg>\n");
}

TEST(DrawSvg, SwapCrosses) {
  const std::string out = svg(one_block(2, {gate(GateKind::Swap, {}, {0, 1})})).value();
  EXPECT_NE(out.find("<line x1=\"62\" x2=\"62\" y1=\"36\" y2=\"76\" class=\"link\"/>\n"
                     "<path d=\"M56 30L68 42M68 30L56 42\" class=\"link\"/>\n"
                     "<path d=\"M56 70L68 82M68 70L56 82\" class=\"link\"/>\n"),
            std::string::npos)
      << out;
}

struct BoxCase {
  const char *name;
  ir::Op op;
  const char *rect;  // the box's rectangle
  const char *width; // the document's width
};

class DrawSvgBox : public testing::TestWithParam<BoxCase> {};

TEST_P(DrawSvgBox, Width) {
  const std::string out = svg(one_block(1, {GetParam().op})).value();
  EXPECT_NE(out.find(GetParam().rect), std::string::npos) << out;
  EXPECT_NE(out.find(std::string("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"") +
                     GetParam().width + "\""),
            std::string::npos)
      << out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DrawSvgBox,
    testing::Values(
        // 7.4 * 5 + 14 = 51 widens the column; the box fills it.
        BoxCase{"meter_r12", measure(0, 12),
                "<rect x=\"48\" y=\"24\" width=\"51\" height=\"24\" rx=\"4\" class=\"meter\"/>",
                "125"},
        BoxCase{"sdg", gate(GateKind::Sdg, {}, {0}),
                "<rect x=\"48\" y=\"24\" width=\"28.8\" height=\"24\" rx=\"4\" class=\"box\"/>",
                "102.8"},
        // The reset text does not widen its column: its box is cut to the column's 28.
        BoxCase{"reset", reset(0),
                "<rect x=\"48\" y=\"24\" width=\"28\" height=\"24\" rx=\"4\" class=\"meter\"/>",
                "102"},
        // Seven characters, π among them: widths count characters, not bytes.
        BoxCase{"seven_characters", gate(GateKind::Rz, {}, {0}, {real(kPi / 2)}),
                "<rect x=\"48\" y=\"24\" width=\"65.80000000000001\" height=\"24\" rx=\"4\" "
                "class=\"box\"/>",
                "139.8"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(DrawSvg, ResetText) {
  EXPECT_NE(svg(one_block(1, {reset(0)})).value().find(">|0⟩</text>"), std::string::npos);
}

// ---- xml.etree as the independent reader ----

// Parses every "<i>.svg" named in "manifest" and checks the size and the wires against it.
constexpr const char *kSvgCheck = R"PY(
import os, sys
import xml.etree.ElementTree as ET
d = sys.argv[1]
ns = "{http://www.w3.org/2000/svg}"
bad = 0
for line in open(os.path.join(d, "manifest"), encoding="utf-8"):
    name, qubits, width = line.split()
    try:
        root = ET.parse(os.path.join(d, name)).getroot()
    except Exception as e:
        print(name, "does not parse:", e); bad += 1; continue
    wires = [e for e in root.iter(ns + "line") if e.get("class") == "wire"]
    if root.tag != ns + "svg" or len(wires) != int(qubits) or root.get("width") != width:
        print(name, root.tag, len(wires), root.get("width"), "expected", qubits, width); bad += 1
sys.exit(1 if bad else 0)
)PY";

using vorn::fixture::read_file;

std::string width_of(const std::string &doc) {
  const std::string key = "width=\"";
  const auto at = doc.find(key) + key.size();
  return doc.substr(at, doc.find('"', at) - at);
}

// The mended escaping: a block label with U+0001 and "&" keeps the document well-formed, and
// the drawing as wide as with plain characters in their place.
TEST(DrawSvg, HostileLabelsParse) {
  auto labelled = [](std::string first) {
    return program(Profile::Adaptive, {.qubits = 2, .results = 1},
                   {block(std::move(first), {gate(GateKind::H, {}, {0})}, br(1)),
                    block("b", {measure(1, 0)}, ret())});
  };
  const std::string hostile = svg(labelled(std::string("x\x01&\xff<\uFFFE>", 9))).value();
  const std::string plain = svg(labelled("xxxxxxx")).value();
  EXPECT_EQ(width_of(hostile), width_of(plain));
  EXPECT_NE(hostile.find(">x\uFFFD&amp;\uFFFD&lt;\uFFFD&gt;</text>"), std::string::npos) << hostile;

  std::vector<std::pair<std::string, std::string>> files;
  std::string manifest;
  auto add = [&](const ir::Program &p) {
    const std::string name = std::to_string(files.size()) + ".svg";
    const std::string doc = svg(p).value();
    manifest += name + " " + std::to_string(p.num_qubits) + " " + width_of(doc) + "\n";
    files.emplace_back(name, doc);
  };
  add(labelled(std::string("x\x01&\xff<\uFFFE>", 9)));
  add(one_block(0, {}));
  add(one_block(3, {gate(GateKind::Swap, {1}, {0, 2}), gate(GateKind::Z, {2}, {0}), reset(1),
                    gate(GateKind::Rz, {}, {1}, {real(kNaN)}), gate(GateKind::Sxdg, {}, {2}),
                    gate(GateKind::R1, {}, {0}, {real(1e300)}), measure(2, 7)}));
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
      add(prog);
      ++corpus;
    }
  }
  files.emplace_back("manifest", manifest);
  auto run = fixture::run_python(kSvgCheck, files);
  if (!run)
    GTEST_SKIP() << "python3 cannot be run";
  EXPECT_EQ(run->status, 0) << run->output;
  if (corpus == 0)
    GTEST_SKIP() << "no corpus at " << VORN_CORPUS << "; hand programs checked";
}

// ---- quantikz ----

TEST(DrawQuantikz, HadamardThenCnot) {
  EXPECT_EQ(quantikz(one_block(2, {gate(GateKind::H, {}, {0}), gate(GateKind::X, {0}, {1})})),
            "\\begin{quantikz}\n"
            "\\lstick{$q_{0}$} & \\gate{H} & \\ctrl{1} & \\qw \\\\\n"
            "\\lstick{$q_{1}$} & \\qw & \\targ{} & \\qw\n"
            "\\end{quantikz}\n");
}

TEST(DrawQuantikz, NoQubits) {
  EXPECT_EQ(quantikz(one_block(0, {gate(GateKind::H, {}, {0})})),
            "\\begin{quantikz}\n\\end{quantikz}\n");
  EXPECT_EQ(quantikz(program(Profile::Base, {}, {})), "\\begin{quantikz}\n\\end{quantikz}\n");
}

struct QuantikzCase {
  const char *name;
  ir::Program program;
  std::vector<std::string> rows; // without the "\lstick" and the closing "& \qw"
};

class DrawQuantikz : public testing::TestWithParam<QuantikzCase> {};

TEST_P(DrawQuantikz, Rows) {
  const auto &rows = GetParam().rows;
  std::string want = "\\begin{quantikz}\n";
  for (std::size_t q = 0; q < rows.size(); ++q)
    want += "\\lstick{$q_{" + std::to_string(q) + "}$}" + rows[q] +
            (q + 1 < rows.size() ? " & \\qw \\\\\n" : " & \\qw\n");
  want += "\\end{quantikz}\n";
  EXPECT_EQ(quantikz(GetParam().program), want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DrawQuantikz,
    testing::Values(
        // The control points up to its target; the crossed row is a plain wire.
        QuantikzCase{"cz_2_0",
                     one_block(3, {gate(GateKind::Z, {2}, {0})}),
                     {" & \\control{}", " & \\qw", " & \\ctrl{-2}"}},
        QuantikzCase{"swap_0_2",
                     one_block(3, {gate(GateKind::Swap, {}, {0, 2})}),
                     {" & \\swap{2}", " & \\qw", " & \\targX{}"}},
        QuantikzCase{"swap_2_0",
                     one_block(3, {gate(GateKind::Swap, {}, {2, 0})}),
                     {" & \\targX{}", " & \\qw", " & \\swap{-2}"}},
        QuantikzCase{"controlled_h",
                     one_block(2, {gate(GateKind::H, {1}, {0})}),
                     {" & \\gate{H}", " & \\ctrl{-1}"}},
        QuantikzCase{"meter_and_reset",
                     one_block(1, {measure(0, 0), reset(0)}),
                     {" & \\meter{} & \\gate{\\ket{0}}"}},
        QuantikzCase{
            "rz_quarter_pi",
            one_block(1, {gate(GateKind::Rz, {}, {0}, {real(kPi / 4)}),
                          gate(GateKind::Sxdg, {}, {0}), gate(GateKind::Rx, {}, {0}, {val(0)})}),
            {" & \\gate{R_z(\\frac{\\pi}{4})} & \\gate{\\sqrt{X}^\\dagger} & "
             "\\gate{R_x(θ)}"}},
        // The slice ends the first block's run; nothing marks the start of the first block.
        QuantikzCase{
            "slice",
            program(Profile::Adaptive, {.qubits = 2, .results = 1},
                    {block("entry", {gate(GateKind::H, {}, {1}), gate(GateKind::H, {}, {1})},
                           br(1)),
                     block("b_1", {measure(0, 0)}, br(2)), block("c", {}, br(3)),
                     block("a$b%c_d", {reset(1)}, ret())}),
            {" & \\qw & \\qw \\slice{b\\_1} & \\meter{} \\slice{a\\$b\\%c\\_d} & \\qw",
             " & \\gate{H} & \\gate{H} & \\qw & \\gate{\\ket{0}}"}},
        // Every LaTeX special character of a block label is escaped.
        QuantikzCase{
            "slice_specials",
            program(Profile::Adaptive, {.qubits = 1},
                    {block("a", {reset(0)}, br(1)), block("\\^~$%#&{}_x", {reset(0)}, ret())}),
            {" & \\gate{\\ket{0}} \\slice{\\textbackslash{}\\textasciicircum{}"
             "\\textasciitilde{}\\$\\%\\#\\&\\{\\}\\_x} & \\gate{\\ket{0}}"}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the size bound of the three drawings ----

using Writer = std::expected<std::string, std::string> (*)(const ir::Program &);

class DrawBound : public testing::TestWithParam<Writer> {};

// One h on each of `qubits` qubits, then `extra` more on qubit 0: qubits times (qubits + extra)
// cells by the bound's count, although the packed layouts need only a few columns.
ir::Program hadamards(std::uint32_t qubits, std::size_t extra) {
  std::vector<ir::Op> ops;
  for (std::uint32_t q = 0; q < qubits; ++q)
    ops.push_back(gate(GateKind::H, {}, {q}));
  for (std::size_t k = 0; k < extra; ++k)
    ops.push_back(gate(GateKind::H, {}, {0}));
  return one_block(qubits, std::move(ops));
}

// A huge register with two gates and a measurement is refused before any cell is laid out.
TEST_P(DrawBound, RefusesAHugeRegister) {
  const std::uint32_t n = 16'777'216;
  const auto made = GetParam()(
      one_block(n, {gate(GateKind::H, {}, {0}), gate(GateKind::X, {0}, {n - 1}), measure(0, 0)}));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "16777216 qubits by 3 operations are more than the 4194304 cells a "
                          "drawing may have");
}

// 2048 qubits by 2048 operations are exactly the limit; one more operation passes it.
TEST_P(DrawBound, LimitIsQubitsTimesOperations) {
  EXPECT_TRUE(GetParam()(hadamards(2048, 0)));
  const auto over = GetParam()(hadamards(2048, 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(),
            "2048 qubits by 2049 operations are more than the 4194304 cells a drawing may have");
}

INSTANTIATE_TEST_SUITE_P(Writers, DrawBound,
                         testing::Values(&svg, &quantikz, &codegen::emit_circuit));

} // namespace
} // namespace vorn::draw
