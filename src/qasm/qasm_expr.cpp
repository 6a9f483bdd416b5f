// The OpenQASM token cursor, the expression grammar and expression evaluation.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "qasm/qasm.hpp"
#include "support/num.hpp"
#include "support/panic.hpp"
#include "support/text.hpp"

namespace vorn::qasm {

namespace {

using diag::Diagnostic;
using diag::Span;

constexpr unsigned kMaxNesting = 256;

// Looks up a function of the fixed table.
double (*function_for(std::string_view name))(double) {
  struct Entry {
    std::string_view name;
    double (*fn)(double);
  };
  static constexpr Entry table[] = {
      {"ln", [](double x) { return std::log(x); }},
      {"sin", [](double x) { return std::sin(x); }},
      {"cos", [](double x) { return std::cos(x); }},
      {"tan", [](double x) { return std::tan(x); }},
      {"exp", [](double x) { return std::exp(x); }},
      {"sqrt", [](double x) { return std::sqrt(x); }},
      {"asin", [](double x) { return std::asin(x); }},
      {"arcsin", [](double x) { return std::asin(x); }},
      {"acos", [](double x) { return std::acos(x); }},
      {"arccos", [](double x) { return std::acos(x); }},
      {"atan", [](double x) { return std::atan(x); }},
      {"arctan", [](double x) { return std::atan(x); }},
  };
  for (const auto &e : table)
    if (e.name == name)
      return e.fn;
  return nullptr;
}

} // namespace

// ---- names ----

std::optional<Bound> Scope::find(std::string_view name) const {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name)
      return Bound{values[i]};
  if (map) {
    auto it = map->find(name);
    if (it != map->end())
      return it->second;
  }
  return std::nullopt;
}

// ---- evaluation ----

namespace {

// The built-in constants other than pi, which a binding of the same name hides.
std::optional<double> named_constant(std::string_view name) {
  if (name == "tau")
    return num::kTwoPi;
  if (name == "euler")
    return std::numbers::e;
  return std::nullopt;
}

bool exact_integer(double x) { return std::fabs(x) <= kMaxExactInteger; }

// One operation on two integers, as OpenQASM 3 reads it. The quotient and remainder of
// integers whose division is not exact depend on how it rounds, which the language leaves open
// for negative operands: those are refused rather than rounded one way.
std::expected<Evaluated, Diagnostic> integer_infix(char op, double a, double b, Span at) {
  const auto x = static_cast<std::int64_t>(a), y = static_cast<std::int64_t>(b);
  switch (op) {
  case '+':
  case '-':
  case '*': {
    const double r = op == '+' ? a + b : op == '-' ? a - b : a * b;
    return Evaluated{r, exact_integer(r)};
  }
  case '/':
  case '%': {
    auto shown = [&] {
      return "the integer division `" + text::format_double(a) + " " + std::string(1, op) + " " +
             text::format_double(b) + "`";
    };
    if (y == 0)
      return std::unexpected(error(shown() + " divides by zero", at, "divided here"));
    if (x % y != 0 && (x < 0 || y < 0))
      return std::unexpected(
          error(shown() + " has a negative operand, and OpenQASM 3 leaves open how it rounds", at,
                "write a real operand, such as 2.0, to divide exactly"));
    return Evaluated{static_cast<double>(op == '/' ? x / y : x % y), true};
  }
  default: {
    const double r = std::pow(a, b);
    return Evaluated{r, b >= 0 && exact_integer(r)};
  }
  }
}

} // namespace

std::expected<double, Diagnostic> Angle::eval(const Scope &scope) const {
  auto v = evaluate(scope);
  if (!v)
    return std::unexpected(std::move(v.error()));
  return v->value;
}

std::expected<Evaluated, Diagnostic> Angle::evaluate(const Scope &scope) const {
  using K = Node::Kind;
  if (nodes.empty())
    panic("an expression tree without nodes");
  // Only a tree with an integer literal or a name can hold an integer; the others, such as the
  // sums of reals that loops repeat, are evaluated as reals alone.
  const bool typed = scope.integers && may_be_integer;
  if (nodes.size() == 1 && nodes[0].kind == K::Num)
    return Evaluated{nodes[0].value, typed && nodes[0].integer};
  // Postfix order: operands are evaluated left before right, so the first failing node met is
  // the one a left-first recursive evaluation would report. Beside each value, whether it is an
  // integer, kept only when typed.
  double small[16];
  std::uint8_t small_integers[16];
  std::vector<double> large;
  std::vector<std::uint8_t> large_integers;
  double *st = small;
  std::uint8_t *integer = small_integers;
  if (stack > std::size(small)) {
    large.resize(stack);
    st = large.data();
    if (typed) {
      large_integers.resize(stack);
      integer = large_integers.data();
    }
  }
  std::size_t top = 0;
  for (const Node &n : nodes) {
    switch (n.kind) {
    case K::Num:
      if (typed)
        integer[top] = n.integer;
      st[top++] = n.value;
      break;
    case K::Name: {
      bool whole = false;
      if (n.name == "pi") {
        st[top] = num::kPi;
      } else if (auto v = scope.find(n.name)) {
        st[top] = v->value;
        whole = v->integer;
      } else if (auto c = named_constant(n.name)) {
        st[top] = *c;
      } else {
        return std::unexpected(
            error("unknown parameter `" + std::string(n.name) + "`", n.span, "not defined here"));
      }
      if (typed)
        integer[top] = whole;
      ++top;
      break;
    }
    case K::Neg:
      st[top - 1] = -st[top - 1];
      break;
    case K::Infix: {
      double b = st[--top];
      double &a = st[top - 1];
      if (typed) {
        if (integer[top - 1] && integer[top]) {
          auto r = integer_infix(n.op, a, b, n.span);
          if (!r)
            return std::unexpected(std::move(r.error()));
          a = r->value;
          integer[top - 1] = r->integer;
          break;
        }
        integer[top - 1] = false;
      }
      switch (n.op) {
      case '+':
        a = a + b;
        break;
      case '-':
        a = a - b;
        break;
      case '*':
        a = a * b;
        break;
      case '/':
        a = a / b;
        break;
      case '%':
        a = std::fmod(a, b);
        break;
      default:
        a = std::pow(a, b);
        break;
      }
      break;
    }
    case K::Call: {
      auto fn = function_for(n.name);
      if (!fn)
        return std::unexpected(error("unknown function `" + std::string(n.name) + "`", n.span));
      st[top - 1] = fn(st[top - 1]);
      if (typed)
        integer[top - 1] = false;
      break;
    }
    }
  }
  return Evaluated{st[0], typed && integer[0] != 0};
}

// ---- the cursor ----

// Collects postfix nodes and tracks the operand stack depth they need.
struct Parser::Emitter {
  Angle angle;
  std::uint32_t depth = 0;
  void push(Angle::Node n) {
    using K = Angle::Node::Kind;
    if (n.kind == K::Num || n.kind == K::Name) {
      ++depth;
      if (depth > angle.stack)
        angle.stack = depth;
    } else if (n.kind == K::Infix) {
      --depth;
    }
    angle.nodes.push_back(n);
  }
};

Parser::Parser(std::string_view source, const Tokens &tokens)
    : source_(source), tokens_(tokens.list), numbers_(tokens.numbers),
      end_(static_cast<std::uint32_t>(source.size())) {}

std::optional<Token> Parser::next() {
  std::optional<Token> t;
  if (!at_end())
    t = tokens_[pos_];
  ++pos_;
  return t;
}

Span Parser::span_at(std::size_t i) const {
  if (i < tokens_.size())
    return tokens_[i].span;
  if (!tokens_.empty())
    return tokens_.back().span;
  return {end_, end_};
}

Span Parser::span() const { return span_at(pos_); }

bool Parser::ident(std::string_view s) const {
  const Token *t = current();
  return t && t->kind == Token::Kind::Ident && text(*t) == s;
}

Parser::Result<Span> Parser::expect(std::string_view s) {
  if (!symbol(s))
    return std::unexpected(error("expected `" + std::string(s) + "`", span()));
  return tokens_[pos_++].span;
}

Parser::Result<std::pair<std::string_view, Span>> Parser::name() {
  const Token *t = current();
  if (!t || t->kind != Token::Kind::Ident)
    return std::unexpected(error("expected a name", span()));
  ++pos_;
  return std::pair{text(*t), t->span};
}

Parser::Result<void> Parser::skip_statement() {
  while (!at_end() && !symbol(";"))
    ++pos_;
  if (auto r = expect(";"); !r)
    return std::unexpected(std::move(r.error()));
  return {};
}

std::uint64_t Parser::length(std::size_t from, std::size_t to) const {
  std::uint64_t n = to - from;
  for (std::size_t i = from; i < to; ++i)
    if (tokens_[i].kind == Token::Kind::Ident)
      n += (tokens_[i].span.end - tokens_[i].span.start) / kNameBytes;
  return n;
}

bool Parser::holds(std::size_t from, std::size_t to, std::string_view word) const {
  for (std::size_t i = from; i < to; ++i)
    if (tokens_[i].kind == Token::Kind::Ident && text(tokens_[i]) == word)
      return true;
  return false;
}

bool Parser::declares(std::size_t from, std::size_t to) const {
  static constexpr std::string_view kAlways[] = {"qubit", "bit", "qreg", "creg", "const", "gate"};
  static constexpr std::string_view kTypes[] = {"int", "uint", "float", "angle"};
  auto among = [](std::string_view w, std::span<const std::string_view> words) {
    return std::find(words.begin(), words.end(), w) != words.end();
  };
  for (std::size_t i = from; i < to; ++i) {
    if (tokens_[i].kind != Token::Kind::Ident)
      continue;
    const std::string_view w = text(tokens_[i]);
    const bool after_for =
        i > 0 && tokens_[i - 1].kind == Token::Kind::Ident && text(tokens_[i - 1]) == "for";
    if (among(w, kAlways) || (among(w, kTypes) && !after_for))
      return true;
  }
  return false;
}

Parser::Result<void> Parser::skip_body() {
  std::size_t counter = 0;
  while (!at_end()) {
    const Token &t = tokens_[pos_++];
    bool ended = false;
    if (t.kind == Token::Kind::Symbol && kSymbols[t.symbol].size() == 1) {
      char c = kSymbols[t.symbol][0];
      if (c == '{') {
        ++counter;
      } else if (c == ';' && counter == 0) {
        ended = true;
      } else if (c == '}') {
        ended = counter <= 1;
        if (counter > 0)
          --counter;
      }
    }
    if (ended) {
      // An else part belongs to the statement just skipped.
      if (!ident("else"))
        return {};
      ++pos_;
      counter = 0;
    }
  }
  Span where = tokens_.empty() ? Span{end_, end_} : tokens_.back().span;
  return std::unexpected(error("the loop body never ends", where));
}

Parser::Result<Angle> Parser::expr() {
  Emitter e;
  const std::size_t first = pos_;
  if (auto r = expr_into(e); !r)
    return std::unexpected(std::move(r.error()));
  e.angle.span = {span_at(first).start, span_at(pos_ - 1).end};
  return std::move(e.angle);
}

Parser::Result<void> Parser::expr_into(Emitter &e) {
  if (auto r = term_into(e); !r)
    return r;
  while (symbol("+") || symbol("-")) {
    char op = kSymbols[tokens_[pos_].symbol][0];
    const Span at = tokens_[pos_++].span;
    if (auto r = term_into(e); !r)
      return r;
    e.push({Angle::Node::Kind::Infix, op, false, 0, {}, at});
  }
  return {};
}

Parser::Result<void> Parser::term_into(Emitter &e) {
  if (auto r = unary_into(e); !r)
    return r;
  while (symbol("*") || symbol("/") || symbol("%")) {
    char op = kSymbols[tokens_[pos_].symbol][0];
    const Span at = tokens_[pos_++].span;
    if (auto r = unary_into(e); !r)
      return r;
    e.push({Angle::Node::Kind::Infix, op, false, 0, {}, at});
  }
  return {};
}

Parser::Result<void> Parser::unary_into(Emitter &e) {
  if (depth_ >= kMaxNesting)
    return std::unexpected(error("the expression nests too deeply", span()));
  ++depth_;
  struct Leave {
    unsigned &d;
    ~Leave() { --d; }
  } leave{depth_};
  if (symbol("+")) {
    ++pos_;
    return unary_into(e);
  }
  if (symbol("-")) {
    ++pos_;
    if (auto r = unary_into(e); !r)
      return r;
    e.push({Angle::Node::Kind::Neg, 0, false, 0, {}, {}});
    return {};
  }
  if (auto r = primary_into(e); !r)
    return r;
  if (symbol("**")) {
    const Span at = tokens_[pos_++].span;
    if (auto r = unary_into(e); !r)
      return r;
    e.push({Angle::Node::Kind::Infix, '^', false, 0, {}, at});
  }
  return {};
}

Parser::Result<void> Parser::primary_into(Emitter &e) {
  const Token *t = current();
  if (t && t->kind == Token::Kind::Number) {
    ++pos_;
    const double v = numbers_[t->number];
    const bool integer = t->integer && v <= kMaxExactInteger;
    e.angle.may_be_integer |= integer;
    e.push({Angle::Node::Kind::Num, 0, integer, v, {}, {}});
    return {};
  }
  if (t && t->kind == Token::Kind::Ident) {
    std::string_view id = text(*t);
    Span sp = t->span;
    if (pos_ + 1 < tokens_.size() && is_symbol(tokens_[pos_ + 1], "(")) {
      pos_ += 2;
      if (auto r = expr_into(e); !r)
        return r;
      if (auto r = expect(")"); !r)
        return std::unexpected(std::move(r.error()));
      e.push({Angle::Node::Kind::Call, 0, false, 0, id, sp});
      return {};
    }
    ++pos_;
    e.angle.may_be_integer = true;
    e.push({Angle::Node::Kind::Name, 0, false, 0, id, sp});
    return {};
  }
  if (symbol("(")) {
    ++pos_;
    if (auto r = expr_into(e); !r)
      return r;
    if (auto r = expect(")"); !r)
      return std::unexpected(std::move(r.error()));
    return {};
  }
  return std::unexpected(error("expected an expression", span()));
}

Parser::Result<Wire> Parser::operand() {
  auto n = name();
  if (!n)
    return std::unexpected(std::move(n.error()));
  Wire w{n->first, std::nullopt, n->second};
  if (symbol("[")) {
    ++pos_;
    auto idx = expr();
    if (!idx)
      return std::unexpected(std::move(idx.error()));
    w.index = std::move(*idx);
    if (auto r = expect("]"); !r)
      return std::unexpected(std::move(r.error()));
  }
  return w;
}

Parser::Result<void> Parser::call_into(std::string_view name, Span span, Call &out) {
  const std::size_t first = pos_;
  out.name = name;
  out.span = span;
  out.args.clear();
  out.wires.clear();
  if (symbol("(")) {
    ++pos_;
    if (!symbol(")")) {
      for (;;) {
        if (stop_asked_at(out.args.size()))
          return std::unexpected(stopped(this->span()));
        auto a = expr();
        if (!a)
          return std::unexpected(std::move(a.error()));
        out.args.push_back(std::move(*a));
        if (!symbol(","))
          break;
        ++pos_;
      }
    }
    if (auto r = expect(")"); !r)
      return std::unexpected(std::move(r.error()));
  }
  for (;;) {
    if (stop_asked_at(out.wires.size()))
      return std::unexpected(stopped(this->span()));
    auto w = operand();
    if (!w)
      return std::unexpected(std::move(w.error()));
    out.wires.push_back(std::move(*w));
    if (!symbol(","))
      break;
    ++pos_;
  }
  if (auto r = expect(";"); !r)
    return std::unexpected(std::move(r.error()));
  out.tokens = length(first - 1, pos_); // the name before, which the caller has passed
  return {};
}

Parser::Result<Call> Parser::call(std::string_view name, Span span) {
  Call c;
  if (auto r = call_into(name, span, c); !r)
    return std::unexpected(std::move(r.error()));
  return c;
}

} // namespace vorn::qasm
