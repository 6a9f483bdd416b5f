// The OpenQASM builder: the translation as a whole, the statement dispatch, declarations,
// measurements and constants.
#include <algorithm>
#include <array>
#include <cmath>

#include "qasm/qasm.hpp"
#include "support/interrupt.hpp"
#include "support/num.hpp"
#include "support/panic.hpp"
#include "support/text.hpp"

namespace vorn::qasm {

namespace {

using diag::Diagnostic;
using diag::Span;

constexpr std::string_view kPrelude =
    "\n"
    "gate u0(gamma) q { }\n"
    "gate rzz(theta) a, b { cx a, b; rz(theta) b; cx a, b; }\n"
    "gate rxx(theta) a, b { h a; h b; cx a, b; rz(theta) b; cx a, b; h a; h b; }\n"
    "gate ryy(theta) a, b { rx(pi / 2) a; rx(pi / 2) b; cx a, b; rz(theta) b; cx a, b; "
    "rx(-pi / 2) a; rx(-pi / 2) b; }\n"
    "gate cu3(theta, phi, lambda) c, t { p((lambda + phi) / 2) c; p((lambda - phi) / 2) t; "
    "cx c, t; u3(-theta / 2, 0, -(phi + lambda) / 2) t; cx c, t; u3(theta / 2, phi, 0) t; }\n"
    "gate cu(theta, phi, lambda, gamma) c, t { p(gamma) c; cu3(theta, phi, lambda) c, t; }\n"
    "gate rccx a, b, c { u2(0, pi) c; p(pi / 4) c; cx b, c; p(-pi / 4) c; cx a, c; "
    "p(pi / 4) c; cx b, c; p(-pi / 4) c; u2(0, pi) c; }\n";

// The words that begin a statement other than a gate call or an assignment.
enum class Keyword : std::uint8_t {
  None,
  Openqasm,
  Include,
  Qubit,
  Bit,
  Qreg,
  Creg,
  Const,
  Int,
  Uint,
  Float,
  Angle,
  Gate,
  Opaque,
  Measure,
  Reset,
  Barrier,
  If,
  For,
  While,
  Refused
};

constexpr std::pair<std::string_view, Keyword> kKeywords[] = {
    {"OPENQASM", Keyword::Openqasm}, {"include", Keyword::Include}, {"qubit", Keyword::Qubit},
    {"bit", Keyword::Bit},           {"qreg", Keyword::Qreg},       {"creg", Keyword::Creg},
    {"const", Keyword::Const},       {"int", Keyword::Int},         {"uint", Keyword::Uint},
    {"float", Keyword::Float},       {"angle", Keyword::Angle},     {"gate", Keyword::Gate},
    {"opaque", Keyword::Opaque},     {"measure", Keyword::Measure}, {"reset", Keyword::Reset},
    {"barrier", Keyword::Barrier},   {"if", Keyword::If},           {"for", Keyword::For},
    {"while", Keyword::While},       {"def", Keyword::Refused},     {"let", Keyword::Refused},
    {"box", Keyword::Refused},       {"bool", Keyword::Refused},    {"input", Keyword::Refused},
    {"delay", Keyword::Refused},     {"break", Keyword::Refused},   {"output", Keyword::Refused},
    {"return", Keyword::Refused},    {"complex", Keyword::Refused}, {"stretch", Keyword::Refused},
    {"duration", Keyword::Refused},  {"continue", Keyword::Refused}};

// Most statements are gate calls, which a length and a first letter tell from nearly every
// keyword before any text is compared; a keyword is compared once.
Keyword keyword_of(std::string_view word) {
  for (const auto &[text, k] : kKeywords)
    if (text.size() == word.size() && text[0] == word[0] && text == word)
      return k;
  return Keyword::None;
}

std::string decimal(std::uint64_t v) { return std::to_string(v); }

ir::Block new_block(std::string label, ir::BlockId id) {
  ir::Block b;
  b.label = std::move(label);
  b.term = ir::Term{ir::Term::Unreachable{}};
  b.span = {0, 0};
  b.id = id;
  return b;
}

ir::Program empty_program() {
  ir::Program p;
  p.name = "main";
  p.blocks.push_back(new_block("entry", 0));
  p.entry = 0;
  p.profile = ir::Profile::Base;
  return p;
}

} // namespace

std::string_view prelude() { return kPrelude; }

Builder::Builder() : program_(empty_program()) {}

Builder::Result<void> Builder::poll(Span at) {
  if (!stop_asked_())
    return {};
  return std::unexpected(stopped(at));
}

ir::BlockId Builder::append_block(std::string label) {
  auto id = static_cast<ir::BlockId>(program_.blocks.size());
  program_.blocks.push_back(new_block(std::move(label), id));
  return id;
}

Builder::Result<void> Builder::read(Parser &p, bool prelude) {
  in_prelude_ = prelude;
  while (p.pos() < p.size())
    if (auto r = statement(p, 0); !r)
      return r;
  in_prelude_ = false;
  return {};
}

ir::Program Builder::finish() && {
  auto &ops = program_.blocks[current_].ops;
  if (num_bits_ != 0) {
    ops.reserve(ops.size() + num_bits_ + 1);
    ops.push_back(
        ir::Op{ir::Op::Record{ir::OutputKind::Array, std::nullopt, std::nullopt,
                              static_cast<std::int64_t>(num_bits_), std::nullopt, Span{0, 0}}});
    for (std::uint64_t b = 0; b < num_bits_; ++b)
      ops.push_back(ir::Op{ir::Op::Record{ir::OutputKind::Result, static_cast<ir::ResultId>(b),
                                          std::nullopt, std::nullopt, std::nullopt, Span{0, 0}}});
  }
  program_.blocks[current_].term = ir::Term{ir::Term::Ret{}};
  program_.num_qubits = static_cast<std::uint32_t>(num_qubits_);
  program_.num_results = static_cast<std::uint32_t>(num_bits_);
  program_.profile = adaptive_ ? ir::Profile::Adaptive : ir::Profile::Base;
  return std::move(program_);
}

// ---- shared operations ----

void Builder::push(ir::Op o) {
  auto touch = [&](ir::QubitId q) {
    if (q < measured_.size() && measured_[q])
      adaptive_ = true;
  };
  if (auto *g = o.as_gate()) {
    for (auto q : g->controls)
      touch(q);
    for (auto q : g->targets)
      touch(q);
  } else if (auto *m = o.as<ir::Op::Measure>()) {
    touch(m->qubit);
    if (m->qubit < measured_.size())
      measured_[m->qubit] = true;
  } else if (auto *r = o.as<ir::Op::Reset>()) {
    touch(r->qubit);
  }
  ++num_ops_;
  program_.blocks[current_].ops.push_back(std::move(o));
}

Builder::Result<std::uint64_t> Builder::budget(std::uint64_t count, std::uint64_t add,
                                               Span blame) const {
  const std::uint64_t sum = num::add_saturating(count, add);
  if (sum <= kMaxOps)
    return sum;
  return std::unexpected(over_the_limit(blame));
}

// The operation limit is tested before every statement that makes ops, as before a gate call:
// the last one may carry the count past the limit, as the measurements after a program of
// exactly the limit do. A statement over whole registers makes one op per element, up to
// 16777216 of them, so one that alone would make more than the limit is refused before it makes
// any: no statement past the limit can take gigabytes.
Builder::Result<void> Builder::broadcast(std::uint64_t count, std::uint64_t per, Span blame) const {
  if (num_ops_ > kMaxOps || count > kMaxOps / per)
    return std::unexpected(over_the_limit(blame));
  return {};
}

Diagnostic Builder::over_the_limit(Span blame) const {
  return error("the program expands to more than " + decimal(kMaxOps) + " operations", blame,
               "while expanding this");
}

Diagnostic Builder::unrolled_too_far(Span at, const char *label) const {
  return error("the program unrolls to more than " + decimal(kMaxUnrolled) +
                   " tokens of statements",
               at, label);
}

Builder::Result<void> Builder::unroll(std::uint64_t tokens, Span at, const char *label) const {
  if (tokens <= kMaxUnrolled - std::min(unrolled_, kMaxUnrolled))
    return {};
  return std::unexpected(unrolled_too_far(at, label));
}

Builder::Result<std::uint64_t> Builder::whole(const Angle &a, Span blame) const {
  auto v = a.eval(constants_scope());
  if (!v)
    return std::unexpected(std::move(v.error()));
  double x = *v;
  if (x >= 0 && x <= 4294967295.0 && x - std::trunc(x) == 0)
    return num::saturate<std::uint64_t>(x);
  return std::unexpected(
      error(text::format_double(x) + " is not a whole number of at least 0", blame));
}

Builder::Result<void> Builder::body(Parser &p, unsigned depth) {
  if (!p.symbol("{"))
    return statement(p, depth + 1);
  p.next();
  for (;;) {
    if (p.at_end())
      return std::unexpected(error("unclosed `{`", p.span(), "file ends here"));
    if (p.symbol("}")) {
      p.next();
      return {};
    }
    if (auto r = statement(p, depth + 1); !r)
      return r;
  }
}

// ---- statements ----

Builder::Result<void> Builder::statement(Parser &p, unsigned depth) {
  if (depth > kMaxBlockDepth)
    return std::unexpected(error("blocks nest too deeply", p.span()));
  if (p.at_end()) {
    p.next();
    return {};
  }
  const Token tok = *p.next();
  if (auto r = poll(tok.span); !r)
    return r;
  if (tok.kind != Token::Kind::Ident)
    return std::unexpected(error("expected a statement", tok.span));
  const std::string_view word = p.text(tok);
  auto fail = [](Diagnostic d) -> Result<void> { return std::unexpected(std::move(d)); };

  const Keyword k = keyword_of(word);
  if (k != Keyword::None) {
    if (k == Keyword::Openqasm || k == Keyword::Include) {
      const std::optional<Token> t = p.next();
      if (auto r = p.expect(";"); !r)
        return fail(std::move(r.error()));
      if (k == Keyword::Openqasm && !versioned_ && t && t->kind == Token::Kind::Number) {
        versioned_ = true;
        version_ = p.source_number(*t) < 3 ? Version::Two : Version::Three;
      }
      // No file is read: the gates of the two standard files are built in, and including one
      // makes its gates the ones that a definition under the same name cannot replace.
      if (k == Keyword::Include && t && t->kind == Token::Kind::Str) {
        const std::string_view file =
            p.source().substr(t->span.start + 1, t->span.end - t->span.start - 2);
        qelib1_ = qelib1_ || file == "qelib1.inc";
        stdgates_ = stdgates_ || file == "stdgates.inc";
      }
      return {};
    }
    if (k == Keyword::Qubit || k == Keyword::Bit) {
      std::uint64_t size = 1;
      bool indexed = false;
      Span size_span{};
      if (p.symbol("[")) {
        p.next();
        std::size_t first = p.pos();
        Span blame = p.span();
        auto e = p.expr();
        if (!e)
          return fail(std::move(e.error()));
        size_span = {p.span_at(first).start, p.span_at(p.pos() - 1).end};
        auto n = whole(*e, blame);
        if (!n)
          return fail(std::move(n.error()));
        if (auto r = p.expect("]"); !r)
          return fail(std::move(r.error()));
        size = *n;
        indexed = true;
      }
      auto name = p.name();
      if (!name)
        return fail(std::move(name.error()));
      if (auto r = p.expect(";"); !r)
        return fail(std::move(r.error()));
      if (!indexed)
        size_span = name->second;
      return declare(name->first, k == Keyword::Bit, size, indexed, name->second, size_span);
    }
    if (k == Keyword::Qreg || k == Keyword::Creg) {
      auto name = p.name();
      if (!name)
        return fail(std::move(name.error()));
      if (auto r = p.expect("["); !r)
        return fail(std::move(r.error()));
      std::size_t first = p.pos();
      auto e = p.expr();
      if (!e)
        return fail(std::move(e.error()));
      Span size_span{p.span_at(first).start, p.span_at(p.pos() - 1).end};
      auto n = whole(*e, name->second);
      if (!n)
        return fail(std::move(n.error()));
      if (auto r = p.expect("]"); !r)
        return fail(std::move(r.error()));
      if (auto r = p.expect(";"); !r)
        return fail(std::move(r.error()));
      return declare(name->first, k == Keyword::Creg, *n, true, name->second, size_span);
    }
    if (k == Keyword::Const || k == Keyword::Int || k == Keyword::Uint || k == Keyword::Float ||
        k == Keyword::Angle)
      return constant(p, word, tok.span);
    if (k == Keyword::Gate)
      return definition(p);
    if (k == Keyword::Opaque)
      return fail(error("opaque gates have no definition to compile", tok.span));
    if (k == Keyword::Measure)
      return measure_arrow(p, tok.span);
    if (k == Keyword::Reset) {
      auto w = p.operand();
      if (!w)
        return fail(std::move(w.error()));
      if (auto r = p.expect(";"); !r)
        return fail(std::move(r.error()));
      adaptive_ = true;
      auto ids = resolve(*w, false);
      if (!ids)
        return fail(std::move(ids.error()));
      if (auto r = broadcast(ids->count, 1, tok.span); !r)
        return r;
      for (std::uint64_t i = 0; i < ids->count; ++i)
        push(ir::Op{ir::Op::Reset{static_cast<ir::QubitId>(ids->first + i), tok.span}});
      return {};
    }
    if (k == Keyword::Barrier)
      return p.skip_statement();
    if (k == Keyword::If)
      return branch(p, depth);
    if (k == Keyword::For)
      return repeat_for(p, depth);
    if (k == Keyword::While)
      return repeat_while(p, depth);
    return fail(error("`" + std::string(word) +
                          "` is not supported yet: vorn reads OpenQASM gates, registers, "
                          "measurements, resets, constants, `if`, `for` and `while`",
                      tok.span, "unsupported here"));
  }

  if (constants_.contains(word))
    return fail(error("`" + std::string(word) +
                          "` cannot change, since vorn reads classical values that are set once",
                      tok.span, "assigned here"));
  if (p.symbol("=")) {
    p.seek(p.pos() - 1);
    return measure_assign(p);
  }
  if (p.symbol("[")) {
    auto it = registers_.find(word);
    if (it != registers_.end() && it->second.bit) {
      p.seek(p.pos() - 1);
      return measure_assign(p);
    }
  }
  // A gate call. The call storage is reused between top-level calls; nested reads (a gate
  // definition's body) use their own.
  Call c = std::move(call_);
  auto r = p.call_into(word, tok.span, c);
  if (r)
    r = apply(c, constants_scope(), QubitScope{}, 0, std::nullopt);
  call_ = std::move(c);
  return r;
}

// ---- declarations ----

Builder::Result<void> Builder::declare(std::string_view name, bool bit, std::uint64_t size,
                                       bool indexed, Span name_span, Span size_span) {
  if (registers_.contains(name))
    return std::unexpected(
        error("`" + std::string(name) + "` is already declared", name_span, "declared again here"));
  // Ids are 32-bit in the IR; a far smaller bound keeps a tiny text from allocating gigabytes.
  std::uint64_t &count = bit ? num_bits_ : num_qubits_;
  if (size > kMaxDeclared - count)
    return std::unexpected(error("a program may declare at most " + decimal(kMaxDeclared) +
                                     (bit ? " bits" : " qubits"),
                                 size_span));
  Register reg{0, size, bit, indexed};
  if (bit) {
    reg.offset = num_bits_;
    num_bits_ += size;
  } else {
    num_qubits_ += size;
    measured_.resize(num_qubits_, false);
    in_use_.resize(num_qubits_, false);
    reg.offset = num_qubits_ - size;
  }
  registers_.emplace(name, reg);
  return {};
}

Builder::Result<Ids> Builder::resolve(const Wire &w, bool bit) const {
  auto it = registers_.find(w.name);
  const char *kind = bit ? "bit" : "qubit";
  if (it == registers_.end() || it->second.bit != bit)
    return std::unexpected(
        error("`" + std::string(w.name) + "` is not a declared " + kind + " register", w.span,
              "unknown here"));
  const Register &reg = it->second;
  if (!w.index)
    return Ids{reg.offset, reg.size};
  auto idx = whole(*w.index, w.span);
  if (!idx)
    return std::unexpected(std::move(idx.error()));
  if (*idx >= reg.size)
    return std::unexpected(error("index " + decimal(*idx) + " is out of range for `" +
                                     std::string(w.name) + "`, which has " + decimal(reg.size) +
                                     " " + kind + "s",
                                 w.span, "out of range"));
  return Ids{reg.offset + *idx, 1};
}

Builder::Result<void> Builder::measure(Ids qubits, Ids bits, Span span) {
  if (qubits.count != bits.count)
    return std::unexpected(error("cannot measure " + decimal(qubits.count) + " qubit(s) into " +
                                     decimal(bits.count) + " bit(s)",
                                 span));
  if (auto r = broadcast(qubits.count, 1, span); !r)
    return r;
  for (std::uint64_t i = 0; i < qubits.count; ++i)
    push(ir::Op{ir::Op::Measure{static_cast<ir::QubitId>(qubits.first + i),
                                static_cast<ir::ResultId>(bits.first + i), span}});
  return {};
}

Builder::Result<void> Builder::measure_arrow(Parser &p, Span keyword) {
  auto q = p.operand();
  if (!q)
    return std::unexpected(std::move(q.error()));
  auto qubits = resolve(*q, false);
  if (!qubits)
    return std::unexpected(std::move(qubits.error()));
  if (!p.symbol("->"))
    return std::unexpected(error("a measurement needs somewhere to store its result", keyword,
                                 "write `c = measure q;` or `measure q -> c;`"));
  p.next();
  auto b = p.operand();
  if (!b)
    return std::unexpected(std::move(b.error()));
  auto bits = resolve(*b, true);
  if (!bits)
    return std::unexpected(std::move(bits.error()));
  if (auto r = measure(*qubits, *bits, keyword); !r)
    return r;
  if (auto r = p.expect(";"); !r)
    return std::unexpected(std::move(r.error()));
  return {};
}

Builder::Result<void> Builder::measure_assign(Parser &p) {
  auto b = p.operand();
  if (!b)
    return std::unexpected(std::move(b.error()));
  if (auto r = p.expect("="); !r)
    return std::unexpected(std::move(r.error()));
  if (!p.word())
    return std::unexpected(error("only measurements can be assigned to bits", p.span()));
  p.next();
  auto q = p.operand();
  if (!q)
    return std::unexpected(std::move(q.error()));
  if (auto r = p.expect(";"); !r)
    return std::unexpected(std::move(r.error()));
  auto bits = resolve(*b, true);
  if (!bits)
    return std::unexpected(std::move(bits.error()));
  auto qubits = resolve(*q, false);
  if (!qubits)
    return std::unexpected(std::move(qubits.error()));
  return measure(*qubits, *bits, b->span);
}

Builder::Result<void> Builder::constant(Parser &p, std::string_view keyword, Span) {
  std::string_view type = keyword;
  if (keyword == "const") {
    auto t = p.name();
    if (!t)
      return std::unexpected(std::move(t.error()));
    type = t->first;
  }
  if (type != "int" && type != "uint" && type != "float" && type != "angle")
    return std::unexpected(error("`" + std::string(type) +
                                     "` values are not supported, only int, uint, float and angle",
                                 p.span()));
  if (p.symbol("[")) {
    p.next();
    auto d = p.expr();
    if (!d)
      return std::unexpected(std::move(d.error()));
    if (auto r = p.expect("]"); !r)
      return std::unexpected(std::move(r.error()));
  }
  auto name = p.name();
  if (!name)
    return std::unexpected(std::move(name.error()));
  if (auto r = bindable(name->first, name->second); !r)
    return r;
  if (!p.symbol("="))
    return std::unexpected(error("`" + std::string(name->first) +
                                     "` needs a value, since vorn reads classical values that "
                                     "are set once",
                                 name->second, "declared here"));
  p.next();
  auto e = p.expr();
  if (!e)
    return std::unexpected(std::move(e.error()));
  auto v = e->eval(constants_scope());
  if (!v)
    return std::unexpected(std::move(v.error()));
  if (auto r = p.expect(";"); !r)
    return std::unexpected(std::move(r.error()));
  if (constants_.contains(name->first) || registers_.contains(name->first))
    return std::unexpected(error("`" + std::string(name->first) + "` is already declared",
                                 name->second, "declared again here"));
  constants_.emplace(name->first, typed(type, *v));
  return {};
}

Bound Builder::typed(std::string_view type, double value) const {
  const bool integral = (type == "int" || type == "uint") && integers() &&
                        value - std::trunc(value) == 0 && std::fabs(value) <= kMaxExactInteger;
  return Bound{value, integral};
}

Builder::Result<void> Builder::bindable(std::string_view name, Span span) const {
  if (name == "pi" || (integers() && (name == "tau" || name == "euler")))
    return std::unexpected(error("`" + std::string(name) +
                                     "` is a built-in constant, so it cannot name a parameter or "
                                     "a variable",
                                 span, "declared here"));
  return {};
}

// ---- the translation ----

Diagnostic error(std::string message, Span span, std::string label) {
  return Diagnostic::error(std::move(message)).primary(span, std::move(label));
}

Diagnostic stopped(Span at) { return error(interrupt::failure().message, at); }

std::pair<ir::Program, std::vector<Diagnostic>> lower(std::string_view source) {
  Builder b;
  {
    auto tokens = lex(kPrelude);
    if (!tokens)
      panic("the built-in gate definitions do not lex");
    Parser p(kPrelude, *tokens);
    if (auto r = b.read(p, true); !r)
      panic("the built-in gate definitions do not read");
  }
  auto failure = [&](Diagnostic d) {
    ir::Program p = empty_program();
    p.blocks[0].term = ir::Term{ir::Term::Ret{}};
    p.num_qubits = static_cast<std::uint32_t>(b.num_qubits());
    p.num_results = static_cast<std::uint32_t>(b.num_bits());
    std::vector<Diagnostic> ds;
    ds.push_back(std::move(d).with_code(diag::code::kSyntax));
    return std::pair{std::move(p), std::move(ds)};
  };
  auto tokens = lex(source);
  if (!tokens)
    return failure(std::move(tokens.error()));
  // Room for an op per statement, up to the operation limit, spares a long program the copies
  // of its growing block, each of which takes hundreds of milliseconds that no stop request can
  // cut short.
  b.reserve(static_cast<std::size_t>(std::min(tokens->semicolons, kMaxOps)));
  Parser p(source, *tokens);
  if (auto r = b.read(p, false); !r)
    return failure(std::move(r.error()));
  // Built in place: a braced pair with `{}` would pick the copying constructor.
  std::pair<ir::Program, std::vector<Diagnostic>> out;
  out.second = b.take_warnings();
  out.first = std::move(b).finish();
  return out;
}

} // namespace vorn::qasm
