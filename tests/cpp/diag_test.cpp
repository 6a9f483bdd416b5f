#include "ir/diag.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vorn::diag::Diagnostic;
using vorn::diag::Label;
using vorn::diag::Severity;
using vorn::diag::SourceFile;
using vorn::diag::Span;

// Every line start, in order.
std::vector<std::uint32_t> starts(const SourceFile &file) {
  std::vector<std::uint32_t> out;
  for (std::size_t line = 0; line < file.line_count(); ++line)
    out.push_back(file.line_start(line));
  return out;
}

TEST(SourceFile, LineStarts) {
  struct Case {
    std::string text;
    std::vector<std::uint32_t> starts;
  };
  const Case cases[] = {
      {"", {0}},
      {"abc", {0}},
      {"abc\n", {0, 4}},
      {"a\r\nb\n\nc", {0, 3, 5, 6}},
  };
  for (const Case &c : cases) {
    SourceFile file("f", c.text);
    EXPECT_EQ(starts(file), c.starts) << c.text;
  }
}

// Lines are found from a sparse table of blocks: lines that begin, end or break at block edges,
// long lines and runs of empty ones, checked against a plain scan of the text.
TEST(SourceFile, LinesAcrossBlocksMatchAPlainScan) {
  std::mt19937 rng(7);
  std::string text;
  for (std::size_t edge : {4095u, 4096u, 8191u, 8192u, 8193u, 12288u}) {
    // Feeds, blanks, tabs and two-byte characters, then a feed that ends at the edge.
    while (text.size() + 1 < edge) {
      const unsigned pick = rng() % 8;
      if (pick == 0 && text.size() + 3 <= edge)
        text += "\xC3\xA9";
      else
        text += "\n\n a\tbcd"[pick];
    }
    text += '\n';
  }
  text += std::string(9000, '\n') + std::string(10000, 'x') + "\r\n" + "tail";
  std::vector<std::uint32_t> expected{0};
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n')
      expected.push_back(static_cast<std::uint32_t>(i + 1));
  const SourceFile file("f", text);
  ASSERT_EQ(starts(file), expected);
  for (std::uint32_t offset = 0; offset <= text.size(); offset += 1 + rng() % 97) {
    const auto line = static_cast<std::uint32_t>(
        std::upper_bound(expected.begin(), expected.end(), offset) - expected.begin());
    const std::uint32_t start = expected[line - 1];
    const std::string_view before = std::string_view(text).substr(start, offset - start);
    const auto column =
        static_cast<std::uint32_t>(1 + std::count_if(before.begin(), before.end(), [](char c) {
                                     return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
                                   }));
    ASSERT_EQ(file.line_col(offset), std::make_pair(line, column)) << offset;
  }
  EXPECT_EQ(file.line_text(expected.size() - 2), std::string(10000, 'x'));
  EXPECT_EQ(file.line_text(expected.size() - 1), "tail");
  EXPECT_EQ(file.line_text(1000),
            std::string_view(text).substr(expected[1000], expected[1001] - expected[1000] - 1));
}

TEST(SourceFile, LineColCountsCharactersAndClamps) {
  // Line starts 0, 3, 7, 8; "é" is two bytes.
  const SourceFile file("f", "ab\nc\xC3\xA9\n\nx");
  struct Case {
    std::uint32_t offset, line, column;
  };
  const Case cases[] = {
      {0, 1, 1}, {2, 1, 3}, {3, 2, 1},  {6, 2, 3},          {7, 3, 1},
      {8, 4, 1}, {9, 4, 2}, {10, 4, 2}, {0xFFFFFFFF, 4, 2},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(file.line_col(c.offset), std::make_pair(c.line, c.column)) << c.offset;
  }
  EXPECT_EQ(SourceFile("f", "").line_col(5), std::make_pair(1u, 1u));
}

TEST(SourceFile, LineTextDropsLineBreaks) {
  const SourceFile file("f", "a\r\n\r\nb\tc\r\r\nlast");
  ASSERT_EQ(file.line_count(), 4u);
  EXPECT_EQ(file.line_text(0), "a");
  EXPECT_EQ(file.line_text(1), "");
  EXPECT_EQ(file.line_text(2), "b\tc");
  EXPECT_EQ(file.line_text(3), "last");
  EXPECT_EQ(SourceFile("f", "x\n").line_text(1), "");
}

TEST(Diagnostic, BuildersChain) {
  const Diagnostic d = Diagnostic::warning("w")
                           .with_code("QIR0308")
                           .primary(Span{4, 6}, "here")
                           .primary(Span{1, 2}, "")
                           .note("n1")
                           .note("n2");
  EXPECT_EQ(d.severity, Severity::Warning);
  EXPECT_EQ(d.code, "QIR0308");
  EXPECT_EQ(d.message, "w");
  EXPECT_EQ(d.labels, (std::vector<Label>{{{4, 6}, "here"}, {{1, 2}, ""}}));
  EXPECT_EQ(d.notes, (std::vector<std::string>{"n1", "n2"}));

  const Diagnostic e = Diagnostic::error("e");
  EXPECT_EQ(e.severity, Severity::Error);
  EXPECT_FALSE(e.code.has_value());
  EXPECT_TRUE(e.labels.empty());
  EXPECT_TRUE(e.notes.empty());
}

// Two diagnostics share an identity exactly when they render alike: each variant below renders
// apart from the first, and so must be reported on its own.
TEST(Diagnostic, IdentityTellsApartWhatRendersApart) {
  const SourceFile file("program.ll", "h q;\ncx q, r;\n");
  auto base = [] { return Diagnostic::error("m").primary(Span{0, 1}, "here").note("n"); };
  const Diagnostic variants[] = {
      Diagnostic::warning("m").primary(Span{0, 1}, "here").note("n"),
      base().with_code("QIR0200"),
      Diagnostic::error("m2").primary(Span{0, 1}, "here").note("n"),
      Diagnostic::error("m").primary(Span{5, 7}, "here").note("n"),
      Diagnostic::error("m").primary(Span{0, 1}, "there").note("n"),
      base().primary(Span{5, 7}, ""),
      base().note("n2"),
  };
  EXPECT_EQ(base().identity(), base().identity());
  for (const Diagnostic &d : variants) {
    ASSERT_NE(d.render(file), base().render(file)) << d;
    EXPECT_NE(d.identity(), base().identity()) << d;
  }
}

// The code table: each name stands for the code that the system's users look up, so a slip
// in one (a duplicate, a wrong digit) would send them to the wrong entry.
TEST(Diagnostic, CodeTable) {
  namespace code = vorn::diag::code;
  const std::pair<const char *, const char *> table[] = {
      {code::kUnexpectedCharacter, "QIR0001"},
      {code::kMissingName, "QIR0002"},
      {code::kUnterminatedString, "QIR0003"},
      {code::kSyntax, "QIR0100"},
      {code::kCannotLower, "QIR0200"},
      {code::kNoEntryPoint, "QIR0201"},
      {code::kCountAboveLimit, "QIR0202"},
      {code::kBranchInBaseProfile, "QIR0300"},
      {code::kResultReadInBaseProfile, "QIR0301"},
      {code::kQubitOutOfRange, "QIR0302"},
      {code::kRepeatedQubit, "QIR0303"},
      {code::kWrongParameterCount, "QIR0304"},
      {code::kWrongTargetCount, "QIR0305"},
      {code::kResultOutOfRange, "QIR0306"},
      {code::kMissingBranchTarget, "QIR0307"},
      {code::kResultNeverMeasured, "QIR0308"},
      {code::kUnroutable, "QIR0400"},
      {code::kUntranslatedGates, "QIR0401"},
  };
  for (const auto &[name, text] : table)
    EXPECT_STREQ(name, text);
}

struct RenderCase {
  const char *name;
  std::string source;
  Diagnostic diagnostic;
  std::string expected;
};

void PrintTo(const RenderCase &c, std::ostream *os) { *os << c.name; }

class Render : public testing::TestWithParam<RenderCase> {};

TEST_P(Render, WholeText) {
  const RenderCase &c = GetParam();
  const SourceFile file("prog", c.source);
  EXPECT_EQ(c.diagnostic.render(file), c.expected);
  EXPECT_EQ(c.diagnostic.render_styled(file, false), c.expected);
}

const std::string kNineLines = "l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nl9\n";

INSTANTIATE_TEST_SUITE_P(
    Layout, Render,
    testing::Values(
        RenderCase{"header_only_with_code", "x",
                   Diagnostic::error("the Base Profile forbids branching").with_code("QIR0300"),
                   "error[QIR0300]: the Base Profile forbids branching\n"},
        RenderCase{"warning_without_code", "x", Diagnostic::warning("unused result"),
                   "warning: unused result\n"},
        RenderCase{"notes_without_labels", "x",
                   Diagnostic::error("boom").note("first").note("second"),
                   "error: boom\n"
                   "  |\n"
                   "  = note: first\n"
                   "  = note: second\n"},
        RenderCase{"example_layout", "one\ntwo\n    abcd efg\n",
                   Diagnostic::error("the Base Profile forbids branching")
                       .with_code("QIR0300")
                       .primary(Span{12, 16}, "here")
                       .note("use the adaptive profile"),
                   "error[QIR0300]: the Base Profile forbids branching\n"
                   " --> prog:3:5\n"
                   "  |\n"
                   "3 |     abcd efg\n"
                   "  |     ^^^^ here\n"
                   "  |\n"
                   "  = note: use the adaptive profile\n"},
        RenderCase{"gutter_width_from_tenth_line", kNineLines,
                   Diagnostic::error("m").primary(Span{3, 5}, "a").primary(Span{27, 27}, "b"),
                   "error: m\n"
                   "  --> prog:2:1\n"
                   "   |\n"
                   " 2 | l2\n"
                   "   | ^^ a\n"
                   "10 | \n"
                   "   | ^ b\n"},
        RenderCase{"labels_in_text_order_stable", "alpha beta\ngamma\n",
                   Diagnostic::error("m")
                       .primary(Span{6, 10}, "first added")
                       .primary(Span{0, 5}, "earlier")
                       .primary(Span{6, 8}, "same start")
                       .primary(Span{11, 16}, ""),
                   "error: m\n"
                   " --> prog:1:7\n"
                   "  |\n"
                   "1 | alpha beta\n"
                   "  | ^^^^^ earlier\n"
                   "1 | alpha beta\n"
                   "  |       ^^^^ first added\n"
                   "1 | alpha beta\n"
                   "  |       ^^ same start\n"
                   "2 | gamma\n"
                   "  | ^^^^^\n"},
        RenderCase{"start_past_the_end", "ab\ncd",
                   Diagnostic::error("m").primary(Span{100, 200}, "eof"),
                   "error: m\n"
                   " --> prog:2:3\n"
                   "  |\n"
                   "2 | cd\n"
                   "  |   ^ eof\n"},
        RenderCase{"past_the_end_after_final_line_feed", "ab\n",
                   Diagnostic::error("m").primary(Span{7, 7}, "eof"),
                   "error: m\n"
                   " --> prog:2:1\n"
                   "  |\n"
                   "2 | \n"
                   "  | ^ eof\n"},
        RenderCase{"multi_line_label_marks_first_line", "abc\ndef\n",
                   Diagnostic::error("m").primary(Span{1, 6}, "span"),
                   "error: m\n"
                   " --> prog:1:2\n"
                   "  |\n"
                   "1 | abc\n"
                   "  |  ^^ span\n"},
        RenderCase{"end_before_start_gives_one_caret", "abcdef",
                   Diagnostic::error("m").primary(Span{3, 1}, "x"),
                   "error: m\n"
                   " --> prog:1:4\n"
                   "  |\n"
                   "1 | abcdef\n"
                   "  |    ^ x\n"},
        RenderCase{"tab_counts_one_character", "\tx = 1\n",
                   Diagnostic::error("m").primary(Span{1, 2}, "name"),
                   "error: m\n"
                   " --> prog:1:2\n"
                   "  |\n"
                   "1 | \tx = 1\n"
                   "  |  ^ name\n"},
        RenderCase{"multi_byte_characters", "\xC3\xA9 = \xCE\xB1\xCE\xB2\xCE\xB3;\n",
                   Diagnostic::error("m").primary(Span{5, 11}, "greek"),
                   "error: m\n"
                   " --> prog:1:5\n"
                   "  |\n"
                   "1 | \xC3\xA9 = \xCE\xB1\xCE\xB2\xCE\xB3;\n"
                   "  |     ^^^ greek\n"},
        RenderCase{"crlf_lines", "ab\r\ncd\r\n",
                   Diagnostic::error("m").primary(Span{4, 9}, "to end").primary(Span{2, 3}, "cr"),
                   "error: m\n"
                   " --> prog:2:1\n"
                   "  |\n"
                   "1 | ab\n"
                   "  |   ^ cr\n"
                   "2 | cd\n"
                   "  | ^^ to end\n"},
        RenderCase{"empty_line", "a\n\nb", Diagnostic::error("m").primary(Span{2, 2}, "blank"),
                   "error: m\n"
                   " --> prog:2:1\n"
                   "  |\n"
                   "2 | \n"
                   "  | ^ blank\n"},
        RenderCase{"empty_source", "",
                   Diagnostic::warning("m").primary(Span{0, 0}, "").primary(Span{5, 9}, "beyond"),
                   "warning: m\n"
                   " --> prog:1:1\n"
                   "  |\n"
                   "1 | \n"
                   "  | ^\n"
                   "1 | \n"
                   "  | ^ beyond\n"}),
    [](const testing::TestParamInfo<RenderCase> &info) { return std::string(info.param.name); });

// Long lines: a line of more than 512 characters shows a window of 512 of them around the
// label, with "..." where it is cut; the carets stay under their characters.

// n characters, each telling its position modulo 36, so a window shows where it was taken.
std::string pattern(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i)
    s += "0123456789abcdefghijklmnopqrstuvwxyz"[i % 36];
  return s;
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i)
    s += piece;
  return s;
}

// The rendering of one label "x" on line 1 at `column`: the shown text and the caret line.
std::string one_label(std::uint32_t column, const std::string &shown, std::size_t indent,
                      std::size_t carets) {
  return "error: m\n --> prog:1:" + std::to_string(column) + "\n  |\n1 | " + shown + "\n  | " +
         std::string(indent, ' ') + std::string(carets, '^') + " x\n";
}

const std::string kLong = pattern(1000);
const std::string kE = "\xC3\xA9"; // é, two bytes

INSTANTIATE_TEST_SUITE_P(
    LongLines, Render,
    testing::Values(
        RenderCase{"exactly_512_characters_are_shown_whole", pattern(512) + "\nnext",
                   Diagnostic::error("m").primary(Span{511, 512}, "x"),
                   one_label(512, pattern(512), 511, 1)},
        RenderCase{"513_characters_are_cut", pattern(513),
                   Diagnostic::error("m").primary(Span{0, 1}, "x"),
                   one_label(1, pattern(512) + "...", 0, 1)},
        RenderCase{"label_near_the_start", kLong + "\n",
                   Diagnostic::error("m").primary(Span{10, 13}, "x"),
                   one_label(11, kLong.substr(0, 512) + "...", 10, 3)},
        RenderCase{"label_in_the_middle", kLong,
                   Diagnostic::error("m").primary(Span{500, 510}, "x"),
                   // 251 characters on each side of the ten marked ones
                   one_label(501, "..." + kLong.substr(249, 512) + "...", 3 + 251, 10)},
        RenderCase{"label_near_the_end", kLong + "\r\n",
                   Diagnostic::error("m").primary(Span{995, 1000}, "x"),
                   one_label(996, "..." + kLong.substr(488), 3 + 507, 5)},
        RenderCase{"label_at_the_end_of_the_line", kLong + "\nnext",
                   Diagnostic::error("m").primary(Span{1000, 1000}, "x"),
                   one_label(1001, "..." + kLong.substr(488), 3 + 512, 1)},
        RenderCase{"label_wider_than_the_window", pattern(2000),
                   Diagnostic::error("m").primary(Span{100, 1500}, "x"),
                   one_label(101, "..." + pattern(2000).substr(100, 512) + "...", 3, 512)},
        RenderCase{"label_running_past_the_line", kLong + "\n" + kLong,
                   Diagnostic::error("m").primary(Span{900, 1800}, "x"),
                   one_label(901, "..." + kLong.substr(488), 3 + 412, 100)},
        // 400 two-byte characters: 800 bytes but only 400 characters, so shown whole.
        RenderCase{"short_in_characters_though_long_in_bytes", repeat(kE, 400),
                   Diagnostic::error("m").primary(Span{600, 602}, "x"),
                   one_label(301, repeat(kE, 400), 300, 1)},
        // 600 two-byte characters, label on characters 300 and 301.
        RenderCase{"multi_byte_characters_count_as_one", repeat(kE, 600),
                   Diagnostic::error("m").primary(Span{600, 604}, "x"),
                   one_label(301, "..." + repeat(kE, 512) + "...", 3 + 255, 2)},
        // The label is character 400 (byte 700); the window starts 255 characters before it,
        // among the two-byte ones.
        RenderCase{
            "window_across_multi_byte_characters", repeat(kE, 300) + kLong,
            Diagnostic::error("m").primary(Span{700, 701}, "x"),
            one_label(401, "..." + repeat(kE, 155) + kLong.substr(0, 357) + "...", 3 + 255, 1)}),
    [](const testing::TestParamInfo<RenderCase> &info) { return std::string(info.param.name); });

// Many labels on one huge line: each shows at most its window, so the text grows with the
// number of labels, not with labels times the line's length.
TEST(Rendering, ManyLabelsOnAHugeLineStayBounded) {
  const SourceFile file("prog", pattern(200000) + "\n");
  Diagnostic d = Diagnostic::error("m");
  for (std::uint32_t i = 0; i < 200; ++i)
    d = std::move(d).primary(Span{i * 1000, i * 1000 + 5}, "x");
  const std::string text = d.render(file);
  std::istringstream lines(text);
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line); ++count)
    EXPECT_LE(line.size(), 4 + 3 + 512 + 3) << line.substr(0, 40);
  EXPECT_EQ(count, 3 + 2 * 200u);
}

// A span inside a multi-byte character is never produced by a front end; it must still render.
TEST(Rendering, OffsetsInsideMultiByteCharactersDoNotCrash) {
  const SourceFile file("prog", "\xE2\x82\xAC\xF0\x9F\x98\x80\n\xC3");
  for (std::uint32_t start = 0; start <= 10; ++start) {
    for (std::uint32_t end = 0; end <= 10; ++end) {
      const std::string text = Diagnostic::error("m").primary(Span{start, end}, "x").render(file);
      EXPECT_EQ(text.rfind("error: m\n --> prog:", 0), 0u) << text;
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << text;
    }
  }
}

#define ESC "\x1b["
#define RESET "\x1b[0m"
#define BLUE(x) ESC "1;34m" x RESET

TEST(Rendering, ErrorColours) {
  const SourceFile file("prog", kNineLines);
  const Diagnostic d = Diagnostic::error("bad thing")
                           .with_code("QIR0100")
                           .primary(Span{3, 5}, "here")
                           .primary(Span{27, 27}, "")
                           .note("a note");
  EXPECT_EQ(
      d.render_styled(file, true),
      ESC "1;31merror[QIR0100]" RESET ESC "1m: bad thing" RESET "\n"
          "  " BLUE(
              "-->") " prog:2:1\n"
                     "   " BLUE("|") "\n" BLUE(" 2") " " BLUE(
                         "|") " l2\n"
                              "   " BLUE("|") " " ESC "1;31m^^ here" RESET "\n" BLUE("10") " " BLUE(
                                  "|") " \n"
                                       "   " BLUE("|") " " ESC "1;31m^" RESET "\n"
                                                       "   " BLUE("|") "\n"
                                                                       "   " BLUE(
                                                                           "= note:") " a note\n");
}

TEST(Rendering, WarningColours) {
  const SourceFile file("prog", "ab cd");
  EXPECT_EQ(Diagnostic::warning("w").primary(Span{3, 5}, "unused").render_styled(file, true),
            ESC "1;33mwarning" RESET ESC "1m: w" RESET "\n"
                " " BLUE("-->") " prog:1:4\n"
                                "  " BLUE("|") "\n" BLUE("1") " " BLUE(
                                    "|") " ab cd\n"
                                         "  " BLUE("|") "    " ESC "1;33m^^ unused" RESET "\n");
  EXPECT_EQ(Diagnostic::warning("w").note("n").render_styled(file, true),
            ESC "1;33mwarning" RESET ESC "1m: w" RESET "\n"
                "  " BLUE("|") "\n"
                               "  " BLUE("= note:") " n\n");
}

TEST(Diagnostic, DebugForms) {
  std::ostringstream os;
  os << Diagnostic::error("say \"hi\"\n")
            .with_code("QIR0001")
            .primary(Span{1, 2}, "not valid here")
            .note("n");
  EXPECT_EQ(os.str(), "Diagnostic { severity: Error, code: Some(\"QIR0001\"), "
                      "message: \"say \\\"hi\\\"\\n\", labels: [Label { span: Span { start: 1, "
                      "end: 2 }, message: \"not valid here\" }], notes: [\"n\"] }");
  std::ostringstream os2;
  os2 << Diagnostic::warning("w") << ' ' << Severity::Warning;
  EXPECT_EQ(os2.str(),
            "Diagnostic { severity: Warning, code: None, message: \"w\", labels: [], notes: [] } "
            "Warning");
}

} // namespace
