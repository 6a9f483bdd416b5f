// The parser's sub-grammars: types, values, operands, attributes, signatures, metadata operands.
#include "qir/parse.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <type_traits>
#include <vector>

#include "parse_harness.hpp"

namespace vorn::parse {
namespace {

using fixture::Harness;
using fixture::show;

// The parser keeps a reference to its tokens: it takes a list that outlives it, never a
// temporary such as `lex::tokenize(text).tokens`.
using Tokens = std::vector<lex::Token>;
static_assert(std::is_constructible_v<Parser, std::string_view, const Tokens &>);
static_assert(!std::is_constructible_v<Parser, std::string_view, Tokens &&>);
static_assert(
    !std::is_constructible_v<Parser, std::string_view, Tokens &&, std::vector<diag::Diagnostic>>);

// Either the shown result and where the cursor stopped, or the diagnostics.
struct GrammarCase {
  std::string text;
  std::string result; // empty when the grammar fails
  std::string errors; // describe_all of the diagnostics
  std::string rest = "<eof>";
};

void PrintTo(const GrammarCase &c, std::ostream *os) { *os << c.text; }

class Types : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(Types, ParseType) {
  const GrammarCase &c = GetParam();
  Harness h(c.text);
  const auto ty = h->parse_type();
  EXPECT_EQ(ty ? show(*ty) : "", c.result);
  EXPECT_EQ(h.errors(), c.errors);
  EXPECT_EQ(h.rest(), c.rest);
}

INSTANTIATE_TEST_SUITE_P(
    Parser, Types,
    ::testing::Values(
        GrammarCase{"i32", "i32", ""}, GrammarCase{"i1 %x", "i1", "", "%x"},
        GrammarCase{"i0", "i0", ""}, GrammarCase{"i99999999999", "i32", ""},
        GrammarCase{"half", "half", ""}, GrammarCase{"bfloat", "half", ""},
        GrammarCase{"ppc_fp128", "fp128", ""}, GrammarCase{"x86_fp80", "x86_fp80", ""},
        GrammarCase{"[4 x i32]", "[4 x i32]", ""}, GrammarCase{"[4 i32]", "[4 x i32]", ""},
        GrammarCase{"[+3 x i8]", "[3 x i8]", ""}, GrammarCase{"[-3 x i8]", "[0 x i8]", ""},
        GrammarCase{"[18446744073709551616 x i8]", "[0 x i8]", ""},
        GrammarCase{"<vscale x 2 x i64>", "<vscale x 2 x i64>", ""},
        GrammarCase{"<4 float>", "<4 x float>", ""}, GrammarCase{"<{i8, i32}>", "<{i8, i32}>", ""},
        GrammarCase{"{}", "{}", ""}, GrammarCase{"{i32,}", "{i32}", ""},
        GrammarCase{"{ i64, { i1, ptr } }", "{i64, {i1, ptr}}", ""}, GrammarCase{"i8*", "i8*", ""},
        GrammarCase{"i8**", "i8**", ""}, GrammarCase{"%Qubit*", "%Qubit*", ""},
        GrammarCase{"%\"a b\"", "%a b", ""}, GrammarCase{"ptr", "ptr", ""},
        GrammarCase{"void (i32, ...)*", "void (i32, ...)*", ""},
        GrammarCase{"i64 (ptr nocapture %p, i32,)", "i64 (ptr, i32)", ""},
        GrammarCase{"void ()", "void ()", ""}, GrammarCase{"label", "label", ""},
        GrammarCase{"[x i32]", "",
                    "expected an integer literal, found an identifier / unexpected here / `x`\n",
                    "x"},
        GrammarCase{"i", "", "expected a type, found an identifier / not a type / `i`\n", "i"},
        GrammarCase{"i8x", "", "expected a type, found an identifier / not a type / `i8x`\n",
                    "i8x"},
        GrammarCase{", i32", "", "expected a type, found `,` / not a type / `,`\n", ","},
        GrammarCase{"{i32", "", "expected `}`, found end of file / unexpected here / ``\n"},
        GrammarCase{"<2 x i64", "", "expected `>`, found end of file / unexpected here / ``\n"},
        GrammarCase{"void (i32", "", "expected `)`, found end of file / unexpected here / ``\n"},
        GrammarCase{"void (i32 = )", "", "expected `)`, found `=` / unexpected here / `=`\n",
                    "="}));

class ParsedValues : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(ParsedValues, ParseValue) {
  const GrammarCase &c = GetParam();
  Harness h(c.text);
  const auto v = h->parse_value();
  EXPECT_EQ(v ? show(*v) : "", c.result);
  EXPECT_EQ(h.errors(), c.errors);
  EXPECT_EQ(h.rest(), c.rest);
}

INSTANTIATE_TEST_SUITE_P(
    Parser, ParsedValues,
    ::testing::Values(
        GrammarCase{"%x", "%x", ""}, GrammarCase{"@\"a\\22b\"", "@a\"b", ""},
        GrammarCase{"-42", "-42", ""}, GrammarCase{"+7", "7", ""},
        GrammarCase{"170141183460469231731687303715884105727",
                    "170141183460469231731687303715884105727", ""},
        GrammarCase{"170141183460469231731687303715884105728", "0", ""},
        GrammarCase{"-170141183460469231731687303715884105728",
                    "-170141183460469231731687303715884105728", ""},
        GrammarCase{"1.5", "f1.5", ""}, GrammarCase{"0xH3C00", "f1", ""},
        GrammarCase{"1.0e400", "finf", ""}, GrammarCase{"-0x1", "f0", ""},
        GrammarCase{"true", "true", ""}, GrammarCase{"zeroinitializer", "zeroinitializer", ""},
        GrammarCase{"none", "none", ""}, GrammarCase{"poison", "poison", ""},
        GrammarCase{"\"s\\0A\"", "\"s\\n\"", ""}, GrammarCase{"!\"qir\"", "\"qir\"", ""},
        GrammarCase{"!7", "!7", ""}, GrammarCase{"c\"a\\00\"", "c\"a\\00\"", ""},
        GrammarCase{"{ i32 1, [2 x i8] c\"a\\00\" }", "{i32 1, [2 x i8] c\"a\\00\"}", ""},
        GrammarCase{"<i32 1, i32 2,>", "{i32 1, i32 2}", ""}, GrammarCase{"[]", "{}", ""},
        GrammarCase{"add (i32 1, i32 2)", "add (i32 1, i32 2)", ""},
        GrammarCase{"trunc (i64 5 i32)", "trunc (i64 5 to i32)", ""},
        GrammarCase{"inttoptr (i64 1 to %Qubit*)", "inttoptr (i64 1 to %Qubit*)", ""},
        GrammarCase{"getelementptr inbounds (i8, ptr @g, i64 4)",
                    "getelementptr inbounds (i8, ptr @g, i64 4)", ""},
        GrammarCase{"getelementptr ([3 x i8], [3 x i8]* @s, i32 0, i32 0)",
                    "getelementptr ([3 x i8], [3 x i8]* @s, i32 0, i32 0)", ""},
        GrammarCase{"blockaddress(@f, %bb) x", "blockaddress", "", "x"},
        GrammarCase{"add nuw (i32 1, i32 2)", "",
                    "expected `(`, found an identifier / unexpected here / `nuw`\n", "nuw"},
        GrammarCase{"select", "", "expected a value, found `select` / not a value / `select`\n",
                    "select"},
        GrammarCase{",", "", "expected a value, found `,` / not a value / `,`\n", ","},
        GrammarCase{"", "", "expected a value, found end of file / not a value / ``\n"},
        GrammarCase{"{ i32 1 i32 2 }", "",
                    "expected `}`, found an identifier / unexpected here / `i32`\n", "i32"},
        // A failing index ends the list; the expression keeps the indices before it.
        GrammarCase{"getelementptr (i8, ptr @g, i64)", "getelementptr (i8, ptr @g)",
                    "expected a value, found `)` / not a value / `)`\n"}));

std::string nested_array(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i)
    text += "[1 x ";
  text += "i32";
  for (int i = 0; i < levels; ++i)
    text += "]";
  return text;
}

TEST(Parser, NestingOf256LevelsIsAcceptedAnd257Refused) {
  Harness ok(nested_array(255)); // 255 arrays and i32 are 256 active levels
  EXPECT_TRUE(ok->parse_type());
  EXPECT_EQ(ok.errors(), "");

  Harness deep(nested_array(256));
  EXPECT_FALSE(deep->parse_type());
  EXPECT_EQ(deep.errors(), "this is nested too deeply / more than 256 levels / `i32`\n");

  // Values and types share the count: n nested aggregate values, the innermost holding i32 1,
  // need n levels for the values and one more for the innermost element's type.
  auto nested_value = [](int n) {
    std::string value;
    for (int i = 1; i < n; ++i)
      value += "{ {} ";
    value += "{ i32 1 }";
    for (int i = 1; i < n; ++i)
      value += " }";
    return value;
  };
  Harness values_ok(nested_value(255));
  EXPECT_TRUE(values_ok->parse_value());
  EXPECT_EQ(values_ok.errors(), "");
  Harness values_deep(nested_value(256));
  EXPECT_FALSE(values_deep->parse_value());
  EXPECT_EQ(values_deep.errors(), "this is nested too deeply / more than 256 levels / `i32`\n");
}

TEST(Parser, TypedValueSpansTypeAndValue) {
  Harness h("  ptr nonnull @g ,");
  const auto v = h->parse_typed_value();
  ASSERT_TRUE(v);
  EXPECT_EQ(show(*v), "ptr @g");
  EXPECT_EQ(v->span, (diag::Span{2, 16}));
  EXPECT_EQ(h.rest(), ",");
}

TEST(Parser, ParamAttributeWordsStopAtValues) {
  Harness h("nocapture readonly align(8) dereferenceable( 16 ) %p");
  EXPECT_EQ(h->parse_param_attrs(),
            (std::vector<std::string>{"nocapture", "readonly", "align", "dereferenceable"}));
  EXPECT_EQ(h.rest(), "%p");
  for (const char *stop : {"null", "true", "inttoptr", "add", "icmp", "fcmp", "select",
                           "blockaddress", "getelementptr", "zeroinitializer"}) {
    Harness s(stop);
    EXPECT_TRUE(s->parse_param_attrs().empty()) << stop;
  }
  Harness quoted("\"param0_attr\"=\"param0 value\" noundef \"flag\" %0");
  EXPECT_EQ(quoted->parse_param_attrs(),
            (std::vector<std::string>{"param0_attr", "noundef", "flag"}));
  EXPECT_EQ(quoted.rest(), "%0");
  Harness type_word("i32 5"); // a type word is not a stop word
  EXPECT_EQ(type_word->parse_param_attrs(), std::vector<std::string>{"i32"});
}

TEST(Parser, Attributes) {
  const std::pair<std::string, std::string> cases[] = {
      {"\"qir_profiles\"=\"base_profile\"", "qir_profiles=base_profile"},
      {"\"entry_point\"", "entry_point"},
      {"align(8)", "align=8"},
      {"allocsize( 0, 1 )", "allocsize=0, 1"},
      {"nounwind", "nounwind"},
      {"key=value", "key=value"},
      {"\"required_num_qubits\"=\"5\"", "required_num_qubits=5"},
      {"uwtable(sync)", "uwtable=sync"},
  };
  for (const auto &[text, expected] : cases) {
    Harness h(text);
    const ast::Attribute a = h->parse_attribute();
    EXPECT_EQ(show(a), expected) << text;
    EXPECT_EQ(h.rest(), "<eof>") << text;
    EXPECT_EQ(a.is<ast::Attribute::Word>(), expected.find('=') == std::string::npos) << text;
  }
}

TEST(Parser, SignatureWithPrefixWordsParametersAndTrailingItems) {
  Harness h("internal fastcc noundef i32 @f(ptr nocapture %p, i32) #0 unnamed_addr align 8 "
            "section \"s\" !dbg !3 {");
  const auto sig = h->parse_signature();
  ASSERT_TRUE(sig);
  EXPECT_EQ(h.errors(), "");
  EXPECT_EQ(sig->name, "f");
  EXPECT_EQ(show(sig->ret), "i32");
  ASSERT_EQ(sig->params.size(), 2u);
  EXPECT_EQ(show(sig->params[0].ty), "ptr");
  EXPECT_EQ(sig->params[0].attrs, std::vector<std::string>{"nocapture"});
  EXPECT_EQ(sig->params[0].name, "p");
  EXPECT_EQ(
      h.text.substr(sig->params[0].span.start, sig->params[0].span.end - sig->params[0].span.start),
      "ptr nocapture %p");
  EXPECT_EQ(show(sig->params[1].ty), "i32");
  EXPECT_FALSE(sig->params[1].name);
  EXPECT_FALSE(sig->vararg);
  EXPECT_EQ(sig->attr_groups, std::vector<std::string>{"0"});
  std::vector<std::string> attrs;
  for (const auto &a : sig->attrs)
    attrs.push_back(show(a));
  EXPECT_EQ(attrs, (std::vector<std::string>{"unnamed_addr", "align", "section", "s"}));
  EXPECT_EQ(h.rest(), "{");
  EXPECT_EQ(sig->span, (diag::Span{0, static_cast<std::uint32_t>(h.text.size() - 2)}));
}

TEST(Parser, SignatureVarargAndQuotedPrefix) {
  Harness h("\"prefix\"=\"x\" dso_local i32 @printf(ptr, ...)\nnext");
  const auto sig = h->parse_signature();
  ASSERT_TRUE(sig);
  EXPECT_TRUE(sig->vararg);
  EXPECT_EQ(sig->params.size(), 1u);
  EXPECT_EQ(h.rest(), "next"); // trailing items stop at the line break
}

TEST(Parser, SignatureFailures) {
  const std::pair<std::string, std::string> cases[] = {
      {"void f()", "expected a global name, found an identifier / unexpected here / `f`\n"},
      {"void @f i32", "expected `(`, found an identifier / unexpected here / `i32`\n"},
      {"void @f(i32 %a i32)", "expected `)`, found an identifier / unexpected here / `i32`\n"},
      {"void @f(,)", "expected a type, found `,` / not a type / `,`\n"
                     "expected `)`, found `,` / unexpected here / `,`\n"},
  };
  for (const auto &[text, errors] : cases) {
    Harness h(text);
    EXPECT_FALSE(h->parse_signature()) << text;
    EXPECT_EQ(h.errors(), errors) << text;
  }
}

TEST(Parser, MetadataOperands) {
  Harness h("!{i32 1, null, !\"s\", !{}, !4, !{!{i1 true}}, ptr @f} !{ i32 2");
  const ast::MetadataItem item = h->parse_metadata_item();
  EXPECT_EQ(show(item), "!{i32 1, null, !\"s\", !{}, !4, !{!{i1 true}}, ptr @f}");
  const auto *node = item.get_if<ast::MetadataItem::Node>();
  ASSERT_TRUE(node);
  EXPECT_TRUE(node->items[0].is<ast::MetadataItem::Value>());
  EXPECT_TRUE(node->items[1].is<ast::MetadataItem::Null>());
  EXPECT_TRUE(node->items[2].is<ast::MetadataItem::Str>());
  EXPECT_TRUE(node->items[3].is<ast::MetadataItem::Node>());
  EXPECT_TRUE(node->items[4].is<ast::MetadataItem::Ref>());
  // A tuple left open at the end keeps what it read, without a message.
  EXPECT_EQ(show(h->parse_metadata_item()), "!{i32 2}");
  EXPECT_EQ(h.errors(), "");
}

TEST(Parser, MetadataOperandThatFailsBecomesNull) {
  Harness h("!{i32 1, foo, i32 2}");
  EXPECT_EQ(show(h->parse_metadata_item()), "!{i32 1, null, i32 2}");
  EXPECT_EQ(h.errors(), "expected a type, found an identifier / not a type / `foo`\n");
}

TEST(Parser, NestedMetadataTuplesHaveTheSameLimit) {
  auto nested = [](int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i)
      text += "!{";
    for (int i = 0; i < levels; ++i)
      text += "}";
    return text + " !0";
  };
  Harness ok(nested(256));
  ok->parse_metadata_item();
  EXPECT_EQ(ok.errors(), "");
  EXPECT_EQ(ok.rest(), "!0");

  Harness deep(nested(257));
  deep->parse_metadata_item();
  EXPECT_EQ(deep.errors(), "this is nested too deeply / more than 256 levels / `!`\n");
  EXPECT_EQ(deep.rest(), "!0"); // the refused tuple is passed over whole

  // Far deeper input returns too, with the one message.
  Harness huge(nested(100000));
  huge->parse_metadata_item();
  EXPECT_EQ(huge->diagnostics.size(), 1u);
}

TEST(Parser, KeywordTables) {
  for (const char *word : {"i", "i8x", "Void", "int", "x", "i-1"})
    EXPECT_FALSE(keyword_type(word)) << word;
  EXPECT_EQ(show(*keyword_type("i4294967295")), "i4294967295");
  EXPECT_EQ(show(*keyword_type("i4294967296")), "i32");
  EXPECT_EQ(show(*keyword_value("false")), "false");
  EXPECT_FALSE(keyword_value("NULL"));
}

TEST(Parser, LineStartsAndBalancedSkips) {
  Harness h("a ; comment\nb /* block\n */ c /* same line */ d\n(x [ ( ] ) y) z");
  EXPECT_TRUE(h->starts_new_line(0));
  EXPECT_TRUE(h->starts_new_line(1));  // b, after a line comment
  EXPECT_TRUE(h->starts_new_line(2));  // c, after a block comment holding a line feed
  EXPECT_FALSE(h->starts_new_line(3)); // d
  EXPECT_TRUE(h->starts_new_line(4));  // (
  h->skip_to_next_line();              // from a: passes over nothing else on its line
  EXPECT_EQ(h.rest(), "b");
  h->skip_balanced(); // not at "(": nothing happens
  EXPECT_EQ(h.rest(), "b");
  h->skip_to_next_line();
  EXPECT_EQ(h.rest(), "c");
  h->skip_to_next_line();
  EXPECT_EQ(h.rest(), "(");
  h->skip_balanced(); // brackets are not counted, parentheses nest
  EXPECT_EQ(h.rest(), "z");
  Harness open("(a (b)");
  open->skip_balanced();
  EXPECT_EQ(open.rest(), "<eof>");
}

TEST(Parser, ExpectAtEndOfFileNeverConsumesIt) {
  Harness h("x");
  EXPECT_TRUE(h->eat_keyword("x"));
  EXPECT_EQ(h->bump().kind, lex::TokenKind::Eof);
  EXPECT_EQ(h->bump().kind, lex::TokenKind::Eof);
  EXPECT_EQ(h->peek_at().kind, lex::TokenKind::Eof);
  h->skip_to_next_line();
  EXPECT_EQ(h->position(), 1u);
}

} // namespace
} // namespace vorn::parse
