// OpenQASM expressions: the grammar, its nesting limit and evaluation.
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include <gtest/gtest.h>

#include "qasm/qasm.hpp"

namespace vorn::qasm {
namespace {

struct Parsed {
  Tokens tokens;
  std::expected<Angle, diag::Diagnostic> angle;
  std::size_t pos = 0;
};

Parsed parse(const std::string &src) {
  Parsed out{*lex(src), std::unexpected(diag::Diagnostic::error("unparsed")), 0};
  Parser p(src, out.tokens);
  out.angle = p.expr();
  out.pos = p.pos();
  return out;
}

// The cursor keeps a view of its tokens: it takes a list that outlives it, never a temporary.
static_assert(std::is_constructible_v<Parser, std::string_view, const Tokens &>);
static_assert(!std::is_constructible_v<Parser, std::string_view, Tokens &&>);
static_assert(!std::is_constructible_v<Parser, std::string_view, const Tokens &&>);

std::string render(const std::string &src, const diag::Diagnostic &d) {
  return d.render(diag::SourceFile("t.qasm", src));
}

struct ValueCase {
  const char *src;
  double expected;
};

class Value : public testing::TestWithParam<ValueCase> {};

struct IntegerCase {
  const char *src;
  double value;
  bool integer;
};

class IntegerValue : public testing::TestWithParam<IntegerCase> {};

TEST_P(Value, Evaluates) {
  const std::string src = GetParam().src;
  auto parsed = parse(src);
  ASSERT_TRUE(parsed.angle) << render(src, parsed.angle.error());
  EXPECT_EQ(parsed.pos, parsed.tokens.list.size()) << "the whole text is one expression";
  const std::unordered_map<std::string_view, Bound> consts{
      {"a", 2}, {"pi", 100}, {"tau", 1}, {"euler", 1.5}};
  auto v = parsed.angle->eval(Scope{&consts, {}, {}});
  ASSERT_TRUE(v) << render(src, v.error());
  const double want = GetParam().expected;
  if (std::isnan(want))
    EXPECT_TRUE(std::isnan(*v)) << src;
  else
    EXPECT_EQ(*v, want) << src;
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kHalfPi = 1.5707963267948966;

INSTANTIATE_TEST_SUITE_P(
    Qasm, Value,
    testing::Values(ValueCase{"-2**2", -4}, ValueCase{"2**3**2", 512}, ValueCase{"2**-1", 0.5},
                    ValueCase{"-7 % 3", -1}, ValueCase{"7 % -3", 1}, ValueCase{"1 - 2 - 3", -4},
                    ValueCase{"12 / 2 / 3", 2}, ValueCase{"1 + 2 * 3", 7},
                    ValueCase{"(1 + 2) * 3", 9}, ValueCase{"--3", 3}, ValueCase{"+-+3", -3},
                    ValueCase{"a * a", 4},
                    // pi is always the constant; tau and euler are a binding's when there
                    // is one (OpenQASM 2 reserves only pi)
                    ValueCase{"pi", 3.141592653589793}, ValueCase{"tau", 1},
                    ValueCase{"euler", 1.5}, ValueCase{"\xCF\x80 / 2", 1.5707963267948966},
                    ValueCase{"ln(0)", -kInf}, ValueCase{"1/0", kInf}, ValueCase{"-1/0", -kInf},
                    ValueCase{"0/0", kNaN}, ValueCase{"5 % 0", kNaN}, ValueCase{"sqrt(-1)", kNaN},
                    ValueCase{"asin(2)", kNaN}, ValueCase{"arccos(1)", 0},
                    ValueCase{"exp(0) + cos(0) + sin(0) + tan(0) + atan(0) + arctan(0)", 2},
                    ValueCase{"acos(1) + arcsin(0) + asin(0)", 0}, ValueCase{"sqrt(4)", 2},
                    ValueCase{"ln(2.718281828459045)", 1},
                    // Without integer typing, as in OpenQASM 2, integers divide as reals.
                    ValueCase{"7 / 2", 3.5}, ValueCase{"-7 / 2", -3.5},
                    ValueCase{"1/2*pi", kHalfPi}));

// Unbound, tau and euler are the constants.
TEST(Expr, NamedConstants) {
  for (const auto &[text, want] :
       {std::pair{"tau", 6.283185307179586}, std::pair{"euler", 2.718281828459045},
        std::pair{"ln(euler)", 1.0}}) {
    // The parsed names are views into the text, which must outlive them.
    const std::string src = text;
    auto parsed = parse(src);
    EXPECT_EQ(parsed.angle->eval(Scope{}).value(), want) << src;
  }
}

// OpenQASM 3 typing: literals without point or exponent, and integer bindings, are integers;
// their quotient and remainder are integers; anything real makes the operation real.
TEST_P(IntegerValue, Evaluates) {
  const std::string src = GetParam().src;
  auto parsed = parse(src);
  ASSERT_TRUE(parsed.angle) << render(src, parsed.angle.error());
  const std::unordered_map<std::string_view, Bound> consts{
      {"n", Bound{7, true}}, {"m", Bound{-6, true}}, {"f", Bound{7, false}}};
  const std::string_view names[] = {"t"};
  const double values[] = {4};
  auto v = parsed.angle->evaluate(Scope{&consts, names, values, true});
  ASSERT_TRUE(v) << render(src, v.error());
  EXPECT_EQ(v->value, GetParam().value) << src;
  EXPECT_EQ(v->integer, GetParam().integer) << src;
}

INSTANTIATE_TEST_SUITE_P(
    Qasm, IntegerValue,
    testing::Values(IntegerCase{"7", 7, true}, IntegerCase{"7.0", 7, false},
                    IntegerCase{"70e-1", 7, false}, IntegerCase{"7 / 2", 3, true},
                    IntegerCase{"1/2*pi", 0, false}, IntegerCase{"7 / 2.0", 3.5, false},
                    IntegerCase{"7.0 / 2", 3.5, false}, IntegerCase{"n / 2", 3, true},
                    IntegerCase{"f / 2", 3.5, false}, IntegerCase{"t / 8", 0.5, false},
                    IntegerCase{"n % 4", 3, true}, IntegerCase{"-6 / 3", -2, true},
                    IntegerCase{"m / -3", 2, true}, IntegerCase{"m % 3", 0, true},
                    IntegerCase{"0 / -5", 0, true}, IntegerCase{"-7.0 / 2", -3.5, false},
                    IntegerCase{"-7 / 2.0", -3.5, false}, IntegerCase{"2 ** 3 / 3", 2, true},
                    IntegerCase{"2 ** -1", 0.5, false}, IntegerCase{"-(7 / 2)", -3, true},
                    IntegerCase{"(2 + 3) * 4 - 1", 19, true},
                    IntegerCase{"sqrt(4) / 3", 2.0 / 3.0, false},
                    IntegerCase{"tau / 2", 3.141592653589793, false},
                    IntegerCase{"9007199254740992 / 2", 4503599627370496, true},
                    // Past 2^53 an integer is no longer exact, and is read as a real.
                    IntegerCase{"9007199254740994 / 2", 4503599627370497, false},
                    IntegerCase{"4503599627370496 * 4 / 8", 2251799813685248, false}));

TEST(Expr, ShapesOfTrees) {
  using K = Angle::Node::Kind;
  auto kinds = [](const std::string &src) {
    auto parsed = parse(src);
    std::vector<K> out;
    for (const auto &n : parsed.angle.value().nodes)
      out.push_back(n.kind);
    return out;
  };
  EXPECT_EQ(kinds("1"), std::vector<K>{K::Num});
  EXPECT_EQ(kinds("x"), std::vector<K>{K::Name});
  EXPECT_EQ(kinds("((x))"), std::vector<K>{K::Name});
  EXPECT_EQ(kinds("--x"), (std::vector<K>{K::Name, K::Neg, K::Neg}));
  EXPECT_EQ(kinds("+x"), std::vector<K>{K::Name});
  EXPECT_EQ(kinds("f(x)"), (std::vector<K>{K::Name, K::Call}));
  EXPECT_EQ(kinds("a - b * c"), (std::vector<K>{K::Name, K::Name, K::Name, K::Infix, K::Infix}));
}

struct ErrorCase {
  const char *src;
  const char *rendered;
  bool integers = false;
};

class ExprErrors : public testing::TestWithParam<ErrorCase> {};

// Parse errors, else evaluation errors (with a binding for `t` only).
TEST_P(ExprErrors, RenderExactly) {
  const std::string src = GetParam().src;
  auto parsed = parse(src);
  std::string got;
  if (!parsed.angle) {
    got = render(src, parsed.angle.error());
  } else {
    const std::string_view names[] = {"t"};
    const double values[] = {0.5};
    auto v = parsed.angle->eval(Scope{nullptr, names, values, GetParam().integers});
    ASSERT_FALSE(v) << src;
    got = render(src, v.error());
  }
  EXPECT_EQ(got, GetParam().rendered);
}

INSTANTIATE_TEST_SUITE_P(
    Qasm, ExprErrors,
    testing::Values(
        ErrorCase{"1 +", "error: expected an expression\n --> t.qasm:1:3\n  |\n1 | 1 +\n"
                         "  |   ^ here\n"},
        ErrorCase{"", "error: expected an expression\n --> t.qasm:1:1\n  |\n1 | \n  | ^ here\n"},
        ErrorCase{"\"s\"", "error: expected an expression\n --> t.qasm:1:1\n  |\n1 | \"s\"\n"
                           "  | ^^^ here\n"},
        ErrorCase{"sin(1, 2)", "error: expected `)`\n --> t.qasm:1:6\n  |\n1 | sin(1, 2)\n"
                               "  |      ^ here\n"},
        ErrorCase{"(1", "error: expected `)`\n --> t.qasm:1:2\n  |\n1 | (1\n  |  ^ here\n"},
        ErrorCase{"t + PI", "error: unknown parameter `PI`\n --> t.qasm:1:5\n  |\n1 | t + PI\n"
                            "  |     ^^ not defined here\n"},
        ErrorCase{"a + b", "error: unknown parameter `a`\n --> t.qasm:1:1\n  |\n1 | a + b\n"
                           "  | ^ not defined here\n"},
        ErrorCase{"nope(t)", "error: unknown function `nope`\n --> t.qasm:1:1\n  |\n"
                             "1 | nope(t)\n  | ^^^^ here\n"},
        ErrorCase{"nope(y)", "error: unknown parameter `y`\n --> t.qasm:1:6\n  |\n"
                             "1 | nope(y)\n  |      ^ not defined here\n"},
        // An integer quotient or remainder whose rounding the language leaves open, or that has
        // none, at its operator.
        ErrorCase{"1 + -7 / 2",
                  "error: the integer division `-7 / 2` has a negative operand, and OpenQASM 3 "
                  "leaves open how it rounds\n --> t.qasm:1:8\n  |\n1 | 1 + -7 / 2\n"
                  "  |        ^ write a real operand, such as 2.0, to divide exactly\n",
                  true},
        ErrorCase{"7 % -2",
                  "error: the integer division `7 % -2` has a negative operand, and OpenQASM 3 "
                  "leaves open how it rounds\n --> t.qasm:1:3\n  |\n1 | 7 % -2\n"
                  "  |   ^ write a real operand, such as 2.0, to divide exactly\n",
                  true},
        ErrorCase{"t * (3 / 0)",
                  "error: the integer division `3 / 0` divides by zero\n --> t.qasm:1:8\n"
                  "  |\n1 | t * (3 / 0)\n  |        ^ divided here\n",
                  true}));

TEST(Expr, NestingLimit) {
  auto nested = [](int n, const char *open, const char *close) {
    std::string s;
    for (int i = 0; i < n; ++i)
      s += open;
    s += "1";
    for (int i = 0; i < n; ++i)
      s += close;
    return s;
  };
  EXPECT_TRUE(parse(nested(255, "(", ")")).angle);
  EXPECT_TRUE(parse(nested(255, "-", "")).angle);
  const std::string deep = nested(256, "(", ")");
  auto refused = parse(deep);
  ASSERT_FALSE(refused.angle);
  EXPECT_EQ(refused.angle.error().message, "the expression nests too deeply");
  // The 256th parenthesis opens level 257, which the number inside would need.
  EXPECT_EQ(refused.angle.error().labels.at(0).span, (diag::Span{256, 257}));
  EXPECT_FALSE(parse(nested(256, "-", "")).angle);

  // A chain of "**": 2**2**...**2 with k operators nests k + 1 levels.
  auto powers = [](int k) {
    std::string s = "1";
    for (int i = 0; i < k; ++i)
      s += "**1";
    return s;
  };
  EXPECT_TRUE(parse(powers(255)).angle);
  EXPECT_FALSE(parse(powers(256)).angle);
  // A parser that failed deep inside must not keep the depth: a fresh expression works.
  const std::string src = nested(256, "(", ")") + " 1";
  auto tokens = *lex(src);
  Parser p(src, tokens);
  EXPECT_FALSE(p.expr());
  p.seek(tokens.list.size() - 1);
  EXPECT_TRUE(p.expr());
}

// A long flat expression must be parsed, evaluated, copied and freed without recursion.
TEST(Expr, MillionTermSumDoesNotRecurse) {
  std::string src = "1";
  src.reserve(2000000);
  for (int i = 1; i < 1000000; ++i)
    src += "+1";
  auto parsed = parse(src);
  ASSERT_TRUE(parsed.angle);
  Angle copy = parsed.angle->clone();
  auto v = copy.eval(Scope{});
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 1000000);
  // The same for a product and a difference chain mixed with names.
  std::string mixed = "t";
  for (int i = 0; i < 300000; ++i)
    mixed += i % 2 ? "*t" : "-t";
  auto m = parse(mixed);
  ASSERT_TRUE(m.angle);
  const std::string_view names[] = {"t"};
  const double values[] = {1};
  auto mv = m.angle->eval(Scope{nullptr, names, values});
  ASSERT_TRUE(mv);
  EXPECT_EQ(*mv, -149999); // t - t*t - t*t ... with t = 1
}

TEST(Parser, SkipBody) {
  struct Case {
    const char *src;
    std::size_t stop; // position after the skip
  };
  const Case cases[] = {
      {"x q; y q;", 3},
      {"{ x q; { y q; } } z q;", 10},
      {"if (c) { x q; } else { y q; } z q;", 15},
      {"if (c) x q; else y q; z q;", 11},
      {"} z", 1},
  };
  for (const auto &c : cases) {
    std::string src = c.src;
    auto tokens = *lex(src);
    Parser p(src, tokens);
    ASSERT_TRUE(p.skip_body()) << src;
    EXPECT_EQ(p.pos(), c.stop) << src;
  }
  std::string open = "{ x q;";
  auto tokens = *lex(open);
  Parser p(open, tokens);
  auto r = p.skip_body();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(diag::SourceFile("t.qasm", open)),
            "error: the loop body never ends\n --> t.qasm:1:6\n  |\n1 | { x q;\n"
            "  |      ^ here\n");
  const Tokens none;
  Parser empty("", none);
  EXPECT_EQ(empty.skip_body().error().labels.at(0).span, (diag::Span{0, 0}));
}

TEST(Parser, Calls) {
  std::string src = "(0.5, t) a, b[1];";
  auto tokens = *lex(src);
  Parser p(src, tokens);
  auto c = p.call("g", {0, 1});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->args.size(), 2u);
  ASSERT_EQ(c->wires.size(), 2u);
  EXPECT_EQ(c->wires[0].name, "a");
  EXPECT_FALSE(c->wires[0].index);
  EXPECT_EQ(c->wires[1].name, "b");
  EXPECT_TRUE(c->wires[1].index);
  EXPECT_EQ(c->wires[1].span, (diag::Span{12, 13}));
  EXPECT_TRUE(p.at_end());

  std::string no_operand = "();";
  auto t2 = *lex(no_operand);
  Parser p2(no_operand, t2);
  auto c2 = p2.call("h", {});
  ASSERT_FALSE(c2);
  EXPECT_EQ(c2.error().message, "expected a name");

  std::string colon = "q[0:1];";
  auto t3 = *lex(colon);
  Parser p3(colon, t3);
  auto c3 = p3.call("h", {});
  ASSERT_FALSE(c3);
  EXPECT_EQ(c3.error().message, "expected `]`");
}

} // namespace
} // namespace vorn::qasm
