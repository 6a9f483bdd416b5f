// OpenQASM detection and lexing.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "qasm/qasm.hpp"

namespace vorn::qasm {
namespace {

// Tokens in a compact form: identifiers as themselves, numbers as #value, strings as "str",
// symbols in single quotes, with the span of each as @start-end.
std::string describe(std::string_view src) {
  auto tokens = lex(src);
  if (!tokens)
    return "error: " + tokens.error().message;
  std::string out;
  for (const Token &t : tokens->list) {
    if (!out.empty())
      out += ' ';
    char buf[64];
    switch (t.kind) {
    case Token::Kind::Ident:
      out += token_text(src, t);
      break;
    case Token::Kind::Number:
      std::snprintf(buf, sizeof buf, "#%.17g", tokens->number(t));
      out += buf;
      break;
    case Token::Kind::Str:
      out += "str";
      break;
    case Token::Kind::Symbol:
      out += "'" + std::string(token_text(src, t)) + "'";
      break;
    }
    std::snprintf(buf, sizeof buf, "@%u-%u", t.span.start, t.span.end);
    out += buf;
  }
  return out;
}

struct DetectCase {
  const char *src;
  bool expected;
};

class Detect : public testing::TestWithParam<DetectCase> {};

TEST_P(Detect, RecognisesTheHeader) {
  EXPECT_EQ(is_qasm(GetParam().src), GetParam().expected) << GetParam().src;
}

INSTANTIATE_TEST_SUITE_P(
    Qasm, Detect,
    testing::Values(
        DetectCase{"OPENQASM 3.0;", true}, DetectCase{"", false}, DetectCase{"  \n\t", false},
        DetectCase{"// only a comment", false}, DetectCase{"// first line\nOPENQASM 2.0;", true},
        DetectCase{"/* block */ OPENQASM 3;", true}, DetectCase{"/* never closed OPENQASM", false},
        DetectCase{"/*/ OPENQASM */OPENQASM", true},
        DetectCase{"/*/OPENQASM",
                   false}, // the star of "/*" closes nothing DetectCase{"openqasm 3;", false},
        DetectCase{"OPENQASMX", true}, DetectCase{"OPENQAS", false},
        DetectCase{"\xC2\xA0OPENQASM 3;", true},        // NBSP is white space here
        DetectCase{"\xE3\x80\x80\n OPENQASM 3;", true}, // ideographic space
        DetectCase{"// a\n// b\n\n/* c */ /**/OPENQASM", true}, DetectCase{"; OPENQASM", false},
        DetectCase{"%0 = call void @__quantum__qis__h__body()", false}));

struct LexCase {
  const char *src;
  const char *tokens;
};

class Lex : public testing::TestWithParam<LexCase> {};

TEST_P(Lex, Tokens) { EXPECT_EQ(describe(GetParam().src), GetParam().tokens) << GetParam().src; }

INSTANTIATE_TEST_SUITE_P(
    Qasm, Lex,
    testing::Values(LexCase{"", ""}, LexCase{"  // c\n /* d */ ", ""},
                    LexCase{"a /**/ b", "a@0-1 b@7-8"}, LexCase{"a /*/ */ b", "a@0-1 b@9-10"},
                    LexCase{"x**y * *", "x@0-1 '**'@1-3 y@3-4 '*'@5-6 '*'@7-8"},
                    LexCase{"-> >= << +=", "'->'@0-2 '>='@3-5 '<'@6-7 '<'@7-8 '+'@9-10 '='@10-11"},
                    LexCase{"\xCF\x80/2", "pi@0-2 '/'@2-3 #2@3-4"},
                    LexCase{"2\xCF\x80", "#2@0-1 pi@1-3"}, LexCase{"\xCF\x80x", "pi@0-2 x@2-3"},
                    LexCase{"1_000", "#1@0-1 _000@1-5"}, LexCase{"0x1F", "#0@0-1 x1F@1-4"},
                    LexCase{"3 3. .5 1e9 2.5E-3 007 20e-1",
                            "#3@0-1 #3@2-4 #0.5@5-7 #1000000000@8-11 "
                            "#0.0025000000000000001@12-18 #7@19-22 #2@23-28"},
                    LexCase{"1e999 1e-999 0.0e999", "#inf@0-5 #0@6-12 #0@13-20"},
                    LexCase{"include \"qelib1.inc\";", "include@0-7 str@8-20 ';'@20-21"},
                    LexCase{"\"a\nb\"", "str@0-5"},
                    LexCase{"q_1[0]", "q_1@0-3 '['@3-4 #0@4-5 ']'@5-6"},
                    LexCase{"a//x\nb", "a@0-1 b@5-6"}));

// The list keeps room for the tokens the source can hold, not one per byte: comments, blanks
// and what strings hold take none, and no token is left without room (which would copy the
// list to grow it).
TEST(Lex, RoomForTheTokensTheSourceCanHold) {
  std::string filler;
  for (int i = 0; i < 20000; ++i)
    filler += "// a comment \"with\" /* marks */\n   \t\n/* a block // comment */\n";
  const std::string src = "OPENQASM 3;\n" + filler + "include \"a//b/*c\";\nh q; // end";
  auto tokens = lex(src);
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->list.size(), 9u);
  EXPECT_GE(tokens->list.capacity(), tokens->list.size());
  // At most a token per byte of "OPENQASM3;", "include", ";" and "hq;", and one for the string.
  EXPECT_LE(tokens->list.capacity(), 22u);
  // Dense text needs about a token a byte, and gets its room at once.
  const std::string dense = "OPENQASM 2.0;\ncx q[0],q[1];\n";
  auto many = lex(dense);
  ASSERT_TRUE(many);
  EXPECT_GE(many->list.capacity(), many->list.size());
  EXPECT_LE(many->list.capacity(), dense.size());
}

TEST(Lex, EverySymbol) {
  std::string src;
  for (auto s : kSymbols)
    src += std::string(s) + " ";
  auto tokens = lex(src);
  ASSERT_TRUE(tokens);
  ASSERT_EQ(tokens->list.size(), std::size(kSymbols));
  for (std::size_t i = 0; i < tokens->list.size(); ++i) {
    EXPECT_EQ(tokens->list[i].kind, Token::Kind::Symbol);
    EXPECT_EQ(token_text(src, tokens->list[i]), kSymbols[i]);
  }
  EXPECT_EQ(std::size(kSymbols), 31u);
}

struct LexError {
  const char *src;
  const char *rendered;
};

class QasmLexErrors : public testing::TestWithParam<LexError> {};

TEST_P(QasmLexErrors, RenderExactly) {
  auto tokens = lex(GetParam().src);
  ASSERT_FALSE(tokens);
  EXPECT_FALSE(tokens.error().code);
  diag::SourceFile file("t.qasm", GetParam().src);
  EXPECT_EQ(tokens.error().render(file), GetParam().rendered);
}

INSTANTIATE_TEST_SUITE_P(
    Qasm, QasmLexErrors,
    testing::Values(
        LexError{"x = 1.2.3;", "error: `1.2.3` is not a number\n"
                               " --> t.qasm:1:5\n"
                               "  |\n"
                               "1 | x = 1.2.3;\n"
                               "  |     ^^^^^ here\n"},
        LexError{"1..2", "error: `1..2` is not a number\n --> t.qasm:1:1\n  |\n1 | 1..2\n"
                         "  | ^^^^ here\n"},
        LexError{"2e", "error: `2e` is not a number\n --> t.qasm:1:1\n  |\n1 | 2e\n  | ^^ here\n"},
        LexError{"2e+;", "error: `2e+` is not a number\n --> t.qasm:1:1\n  |\n1 | 2e+;\n"
                         "  | ^^^ here\n"},
        LexError{"2ex",
                 "error: `2e` is not a number\n --> t.qasm:1:1\n  |\n1 | 2ex\n  | ^^ here\n"},
        // A comment left open would take the rest of the text with it.
        LexError{"x q; /* note\nx q;\n", "error: unterminated comment\n --> t.qasm:1:6\n  |\n"
                                         "1 | x q; /* note\n  |      ^^ starts here\n"},
        LexError{"a /*/", "error: unterminated comment\n --> t.qasm:1:3\n  |\n1 | a /*/\n"
                          "  |   ^^ starts here\n"},
        LexError{"include \"x;\n", "error: unterminated string\n --> t.qasm:1:9\n  |\n"
                                   "1 | include \"x;\n  |         ^ starts here\n"},
        LexError{"a $b", "error: unexpected character `$`\n --> t.qasm:1:3\n  |\n1 | a $b\n"
                         "  |   ^ not part of OpenQASM\n"},
        LexError{"\xCE\xB8 = 1;", "error: unexpected character `\xCE\xB8`\n --> t.qasm:1:1\n"
                                  "  |\n1 | \xCE\xB8 = 1;\n  | ^ not part of OpenQASM\n"},
        LexError{"\xC2\xA0OPENQASM 3;", "error: unexpected character `\xC2\xA0`\n"
                                        " --> t.qasm:1:1\n  |\n1 | \xC2\xA0OPENQASM 3;\n"
                                        "  | ^ not part of OpenQASM\n"},
        LexError{"a\vb", "error: unexpected character `\v`\n --> t.qasm:1:2\n  |\n1 | a\vb\n"
                         "  |  ^ not part of OpenQASM\n"},
        LexError{"a . b", "error: unexpected character `.`\n --> t.qasm:1:3\n  |\n1 | a . b\n"
                          "  |   ^ not part of OpenQASM\n"}));

TEST(Lex, ErrorSpansCoverTheWholeCharacter) {
  auto theta = lex("\xCE\xB8");
  ASSERT_FALSE(theta);
  EXPECT_EQ(theta.error().labels.at(0).span, (diag::Span{0, 2}));
  auto dollar = lex("$");
  ASSERT_FALSE(dollar);
  EXPECT_EQ(dollar.error().labels.at(0).span, (diag::Span{0, 1}));
}

} // namespace
} // namespace vorn::qasm
