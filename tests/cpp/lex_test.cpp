#include "qir/lex.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace vorn::lex {
namespace {

constexpr std::string_view kKindNames[] = {
    "LParen",  "RParen", "LBrace", "RBrace",       "LBracket",    "RBracket", "Less",
    "Greater", "Comma",  "Star",   "Equals",       "Bang",        "Colon",    "Ellipsis",
    "Ident",   "Local",  "Global", "MetadataName", "AttrGroupId", "Integer",  "Float",
    "Str",     "CStr",   "Eof",    "Pipe"};

// "Kind:text" for every token but the final Eof, separated by blanks.
std::string show_tokens(std::string_view text, const std::vector<Token> &tokens) {
  std::string out;
  for (const Token &t : tokens) {
    if (t.kind == TokenKind::Eof)
      break;
    if (!out.empty())
      out += ' ';
    out += kKindNames[static_cast<int>(t.kind)];
    out += ':';
    out += text.substr(t.start, t.end - t.start);
  }
  return out;
}

struct TokenCase {
  std::string_view text;
  std::string_view tokens;
};

class TokenTable : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenTable, ScansTokens) {
  const TokenCase &c = GetParam();
  const Lexed lexed = tokenize(c.text);
  EXPECT_TRUE(lexed.diagnostics.empty()) << lexed.diagnostics.front().message;
  EXPECT_EQ(show_tokens(c.text, lexed.tokens), c.tokens);
  ASSERT_FALSE(lexed.tokens.empty());
  const Token &eof = lexed.tokens.back();
  EXPECT_EQ(eof.kind, TokenKind::Eof);
  EXPECT_EQ(eof.start, c.text.size());
  EXPECT_EQ(eof.end, c.text.size());
}

INSTANTIATE_TEST_SUITE_P(
    Lexer, TokenTable,
    ::testing::Values(
        TokenCase{"", ""}, TokenCase{"  \t\r\n ; only a comment\n", ""},
        TokenCase{"x ; comment without line feed", "Ident:x"},
        TokenCase{"/* block */x/**/y", "Ident:x Ident:y"},
        TokenCase{"/*/ still open */z", "Ident:z"}, TokenCase{"a /* never closed", "Ident:a"},
        TokenCase{"(){}[]<>,*=:",
                  "LParen:( RParen:) LBrace:{ RBrace:} LBracket:[ RBracket:] Less:< Greater:> "
                  "Comma:, Star:* Equals:= Colon::"},
        TokenCase{"... .. .... .x", "Ellipsis:... Ident:.. Ellipsis:... Ident:. Ident:.x"},
        TokenCase{"!0 !llvm.module.flags !\"qir\" ! !{ !",
                  "MetadataName:!0 "
                  "MetadataName:!llvm.module.flags MetadataName:!\"qir\" Bang:! Bang:! LBrace:{ "
                  "Bang:!"},
        TokenCase{"#0 #attrs #", "AttrGroupId:#0 AttrGroupId:#attrs AttrGroupId:#"},
        TokenCase{"%x %0 %\"a b\" @f @\"q\\\"r\" %a.b-c$d_e",
                  "Local:%x Local:%0 Local:%\"a b\" Global:@f Global:@\"q\\\"r\" "
                  "Local:%a.b-c$d_e"},
        TokenCase{"\"a\\\"b\" \"multi\nline\"", "Str:\"a\\\"b\" Str:\"multi\nline\""},
        TokenCase{"c\"ab\\00\" call c c  \"x\" c\t\"y\"",
                  "CStr:c\"ab\\00\" Ident:call Ident:c CStr:c  \"x\" CStr:c\t\"y\""},
        TokenCase{"-1 +7 -x +x - 42", "Integer:-1 Integer:+7 Ident:-x Ident:+x Ident:- Integer:42"},
        TokenCase{"1.5e-3 1.5e 2.5E+7 1.", "Float:1.5e-3 Float:1.5 Ident:e Float:2.5E+7 Float:1."},
        TokenCase{"1e5 1.e5 1.x +1.5 -0.0", "Integer:1 Ident:e5 Integer:1 Ident:.e5 Integer:1 "
                                            "Ident:.x Float:+1.5 Float:-0.0"},
        TokenCase{"0x 0x3FF0000000000000 0xH3C00 0xK1 0xL0 0xM1 0xR2 0XaF",
                  "Float:0x Float:0x3FF0000000000000 Float:0xH3C00 Float:0xK1 Float:0xL0 "
                  "Float:0xM1 Float:0xR2 Float:0XaF"},
        TokenCase{"0xk1 0xG -0x1", "Float:0x Ident:k1 Float:0x Ident:G Float:-0x1"},
        TokenCase{"entry: $c _x i32 x86_fp80", "Ident:entry Colon:: Ident:$c Ident:_x Ident:i32 "
                                               "Ident:x86_fp80"}));

struct ErrorCase {
  std::string_view text;
  std::string_view message;
  std::string_view code;
  std::string_view label;
  diag::Span span;
  std::string_view tokens; // what the lexer produced around the problem
};

class LexErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(LexErrors, ReportsAndGoesOn) {
  const ErrorCase &c = GetParam();
  const Lexed lexed = tokenize(c.text);
  ASSERT_EQ(lexed.diagnostics.size(), 1u);
  const diag::Diagnostic &d = lexed.diagnostics[0];
  EXPECT_EQ(d.severity, diag::Severity::Error);
  EXPECT_EQ(d.message, c.message);
  EXPECT_EQ(d.code, std::string(c.code));
  ASSERT_EQ(d.labels.size(), 1u);
  EXPECT_EQ(d.labels[0].message, c.label);
  EXPECT_EQ(d.labels[0].span, c.span);
  EXPECT_EQ(show_tokens(c.text, lexed.tokens), c.tokens);
  EXPECT_EQ(lexed.tokens.back().kind, TokenKind::Eof);
}

constexpr std::string_view kBadChar = "not valid here";
constexpr std::string_view kNoName = "a `%` or `@` must be followed by a name";
constexpr std::string_view kOpen = "this string is never closed";

INSTANTIATE_TEST_SUITE_P(
    Lexer, LexErrors,
    ::testing::Values(
        ErrorCase{"x é y",
                  "unexpected character `é` in LLVM IR",
                  "QIR0001",
                  kBadChar,
                  {2, 4},
                  "Ident:x Ident:y"},
        ErrorCase{"a\fb",
                  "unexpected character `\\u{c}` in LLVM IR",
                  "QIR0001",
                  kBadChar,
                  {1, 2},
                  "Ident:a Ident:b"},
        ErrorCase{
            "/ x", "unexpected character `/` in LLVM IR", "QIR0001", kBadChar, {0, 1}, "Ident:x"},
        ErrorCase{"'", "unexpected character `\\'` in LLVM IR", "QIR0001", kBadChar, {0, 1}, ""},
        ErrorCase{"\\", "unexpected character `\\\\` in LLVM IR", "QIR0001", kBadChar, {0, 1}, ""},
        ErrorCase{std::string_view("\0", 1),
                  "unexpected character `\\0` in LLVM IR",
                  "QIR0001",
                  kBadChar,
                  {0, 1},
                  ""},
        ErrorCase{
            "\x7f", "unexpected character `\\u{7f}` in LLVM IR", "QIR0001", kBadChar, {0, 1}, ""},
        ErrorCase{
            "😀x", "unexpected character `😀` in LLVM IR", "QIR0001", kBadChar, {0, 4}, "Ident:x"},
        ErrorCase{"%", "expected a name after the sigil", "QIR0002", kNoName, {0, 1}, ""},
        ErrorCase{"x % y",
                  "expected a name after the sigil",
                  "QIR0002",
                  kNoName,
                  {2, 3},
                  "Ident:x Ident:y"},
        ErrorCase{"@(", "expected a name after the sigil", "QIR0002", kNoName, {0, 1}, "LParen:("},
        ErrorCase{"x \"abc", "unterminated string literal", "QIR0003", kOpen, {2, 6}, "Ident:x"},
        ErrorCase{"\"a\\\"", "unterminated string literal", "QIR0003", kOpen, {0, 4}, ""},
        ErrorCase{"\"ab\\", "unterminated string literal", "QIR0003", kOpen, {0, 4}, ""},
        ErrorCase{"c\"ab", "unterminated string literal", "QIR0003", kOpen, {0, 4}, ""},
        ErrorCase{"!\"md", "unterminated string literal", "QIR0003", kOpen, {0, 4}, ""},
        ErrorCase{"%\"q", "unterminated string literal", "QIR0003", kOpen, {0, 3}, ""}));

TEST(Lexer, ReportsEveryBadCharacterInOrder) {
  const Lexed lexed = tokenize("a & b ^ c");
  ASSERT_EQ(lexed.diagnostics.size(), 2u);
  EXPECT_EQ(lexed.diagnostics[0].message, "unexpected character `&` in LLVM IR");
  EXPECT_EQ(lexed.diagnostics[1].message, "unexpected character `^` in LLVM IR");
  EXPECT_EQ(show_tokens("a & b ^ c", lexed.tokens), "Ident:a Ident:b Ident:c");
}

// Flag words of debug-information nodes are joined by `|`.
TEST(Lexer, PipeBetweenFlagWords) {
  const std::string text = "flags: DIFlagPrototyped | DIFlagArtificial|DIFlagObjectPointer";
  const Lexed lexed = tokenize(text);
  EXPECT_TRUE(lexed.diagnostics.empty());
  EXPECT_EQ(show_tokens(text, lexed.tokens), "Ident:flags Colon:: Ident:DIFlagPrototyped Pipe:| "
                                             "Ident:DIFlagArtificial Pipe:| "
                                             "Ident:DIFlagObjectPointer");
  EXPECT_EQ(describe(TokenKind::Pipe), "`|`");
}

// A byte-order mark is passed over only at the very start; offsets stay those of the text.
TEST(Lexer, ByteOrderMarkAtTheStart) {
  const std::string bom = "\xEF\xBB\xBF";
  const Lexed lexed = tokenize(bom + "declare");
  EXPECT_TRUE(lexed.diagnostics.empty());
  ASSERT_EQ(lexed.tokens.size(), 2u);
  EXPECT_EQ(lexed.tokens[0], (Token{3, 10, TokenKind::Ident}));
  EXPECT_EQ(tokenize(bom).tokens, (std::vector<Token>{Token{3, 3, TokenKind::Eof}}));
  const Lexed later = tokenize("x " + bom);
  ASSERT_EQ(later.diagnostics.size(), 1u);
  EXPECT_EQ(later.diagnostics[0].message, "unexpected character `\\u{feff}` in LLVM IR");
}

TEST(Lexer, RendersAMultiByteCharacterByCharacters) {
  const std::string text = "define void @f() {\n  ¤ ret void\n}\n";
  const Lexed lexed = tokenize(text);
  ASSERT_EQ(lexed.diagnostics.size(), 1u);
  const diag::SourceFile file("t.ll", text);
  EXPECT_EQ(lexed.diagnostics[0].render(file),
            "error[QIR0001]: unexpected character `¤` in LLVM IR\n"
            " --> t.ll:2:3\n"
            "  |\n"
            "2 |   ¤ ret void\n"
            "  |   ^ not valid here\n");
}

struct FloatCase {
  std::string_view text;
  std::optional<double> value;
};

class FloatTable : public ::testing::TestWithParam<FloatCase> {};

TEST_P(FloatTable, ParsesFloat) {
  const FloatCase &c = GetParam();
  const std::optional<double> got = parse_float(c.text);
  ASSERT_EQ(got.has_value(), c.value.has_value()) << c.text;
  if (!got)
    return;
  // Bit-exact: the sign of zero and of infinity matter.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(*got), std::bit_cast<std::uint64_t>(*c.value))
      << c.text << " gave " << *got;
}

constexpr double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Lexer, FloatTable,
    ::testing::Values(FloatCase{"1.5", 1.5}, FloatCase{"+1.5", 1.5}, FloatCase{"-2.5e3", -2500.0},
                      FloatCase{"1.", 1.0}, FloatCase{"1.5e-3", 1.5e-3}, FloatCase{"-0.0", -0.0},
                      FloatCase{"0.1", 0.1}, FloatCase{"1.0e400", kInf},
                      FloatCase{"-1.0e400", -kInf}, FloatCase{"0.0001e313", kInf},
                      FloatCase{"0.0001e309", 1e305}, FloatCase{"1.0e-400", 0.0},
                      FloatCase{"-1.0e-400", -0.0}, FloatCase{"1e-310", 1e-310},
                      FloatCase{"1.0e99999999999999999999", kInf}, FloatCase{"1e", std::nullopt},
                      FloatCase{"+-1.0", std::nullopt}, FloatCase{"abc", std::nullopt},
                      FloatCase{"", std::nullopt}, FloatCase{"0x3FF0000000000000", 1.0},
                      FloatCase{"0x4000000000000000", 2.0}, FloatCase{"0x0", 0.0},
                      FloatCase{"0x00000000000000001", 4.9406564584124654e-324},
                      FloatCase{"0x10000000000000000", std::nullopt}, FloatCase{"0x", std::nullopt},
                      FloatCase{"-0x1", std::nullopt}, FloatCase{"0xH3C00", 1.0},
                      FloatCase{"0xH7C00", kInf}, FloatCase{"0xHFC00", -kInf},
                      FloatCase{"0xH0001", 0x1p-24}, FloatCase{"0xH01000", 0x1p-11},
                      FloatCase{"0xH1000", 0x1p-11}, FloatCase{"0xHC000", -2.0},
                      FloatCase{"0xH10000", std::nullopt}, FloatCase{"0xH", std::nullopt},
                      FloatCase{"0xK", std::nullopt}, FloatCase{"0xK3FF00000000000000000", 1.0},
                      FloatCase{"0xL4000000000000000", 2.0}, FloatCase{"0xM3FF0000000000000", 1.0},
                      FloatCase{"0xR4000000000000000", 2.0}));

TEST(Lexer, HalfWithAllExponentBitsAndAMantissaIsNaN) {
  const auto v = parse_float("0xH7C01");
  ASSERT_TRUE(v);
  EXPECT_TRUE(std::isnan(*v));
}

TEST(Lexer, DecodesNames) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"%x", "x"},
      {"@\"a b\"", "a b"},
      {"!0", "0"},
      {"#0", "0"},
      {"!\"str\"", "str"},
      {"\"a\\22b\"", "a\"b"},
      {"\"a\\\\b\"", "a\\b"},
      {"%a\\22", "a\\22"}, // bare names keep their backslashes
      {"%\"open", "\"open"},
      {"\"\"", ""},
      {"\"\\ff\\e2\\82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"}, // invalid UTF-8 after decoding
      {"\"\\e2\\82\\ac\"", "€"},
  };
  for (const auto &[in, out] : cases)
    EXPECT_EQ(decode_name(in), out) << in;
}

TEST(Lexer, DecodingWithoutChangesReturnsTheInputItself) {
  const std::string_view in = "@\"plain name\"";
  std::string storage;
  const std::string_view out = decode_name(in, storage);
  EXPECT_EQ(out, "plain name");
  EXPECT_EQ(out.data(), in.data() + 2);
  const std::string_view bytes = "no backslash";
  EXPECT_EQ(decode_escapes(bytes, storage).data(), bytes.data());
}

TEST(Lexer, DecodesEscapesAndByteStrings) {
  std::string storage;
  EXPECT_EQ(decode_escapes("a\\41\\5a\\\\\\", storage), "aAZ\\\\");
  EXPECT_EQ(decode_escapes("\\4g\\", storage), "\\4g\\");
  EXPECT_EQ(decode_cstring("c\"ab\\00\""), (std::vector<std::uint8_t>{'a', 'b', 0}));
  EXPECT_EQ(decode_cstring("c\"\\FF\\\\\""), (std::vector<std::uint8_t>{0xff, '\\'}));
  EXPECT_TRUE(decode_cstring("c  \"x\"").empty());
  EXPECT_TRUE(decode_cstring("c\"").empty());
}

} // namespace
} // namespace vorn::lex
