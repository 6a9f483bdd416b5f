// The grammar of instructions and terminators inside a function body. Lenient by design:
// flags, orderings and alignments are passed over, unknown opcodes become Unsupported and
// unknown terminators Unreachable.
#include "qir/parse.hpp"

namespace vorn::parse {
namespace {

using lex::TokenKind;

} // namespace

// Flags, calling conventions and return attributes before a type; an attribute's argument
// (dereferenceable_or_null(40), align 8) goes with its word.
void Parser::skip_words() {
  while (at(TokenKind::Ident) && !keyword_type(text(current())))
    skip_attr_argument(text(bump()));
}

// A metadata name or string as any value; an inline node (!{...}), a specialised node
// (!DIExpression(...)) or a wrapped typed value (i1 true, ptr %x) is read and kept as a
// metadata operand without a name, which later stages pass over like any metadata.
std::optional<ast::Value> Parser::parse_metadata_operand() {
  const lex::Token &t = current();
  if (t.kind == TokenKind::MetadataName && peek_at().kind == TokenKind::LParen) {
    ++pos_;
    skip_balanced();
    return ast::Value::Metadata{};
  }
  if (t.kind == TokenKind::Bang && peek_at().kind == TokenKind::LBrace) {
    parse_metadata_item();
    return ast::Value::Metadata{};
  }
  if (t.kind == TokenKind::MetadataName)
    return parse_value();
  if (!parse_typed_value())
    return std::nullopt;
  return ast::Value::Metadata{};
}

// The operands of a line whose keyword has been consumed and that the tree does not keep.
// A keyword that ends its line takes nothing from the next one.
void Parser::skip_line_operands() {
  if (at(TokenKind::Eof) || starts_new_line(pos_))
    return;
  skip_to_next_line();
}

void Parser::skip_attachments(bool allow_align) {
  while (at(TokenKind::Comma)) {
    const lex::Token &next = peek_at();
    if (allow_align && next.kind == TokenKind::Ident && text(next) == "align") {
      pos_ += 2;
      eat(TokenKind::Integer);
    } else if (next.kind == TokenKind::MetadataName) {
      pos_ += 2;
      if (at(TokenKind::Bang) || at(TokenKind::MetadataName)) {
        ++pos_;
        skip_balanced(TokenKind::LBrace, TokenKind::RBrace);
      }
    } else {
      return;
    }
  }
}

std::optional<ast::InstKind> Parser::parse_call(bool tail) {
  const std::size_t first = pos_;
  ++pos_; // "call"
  skip_words();
  auto ty = parse_type();
  if (!ty)
    return std::nullopt;
  ast::Call call;
  call.tail = tail;
  if (auto *fn = ty->get_if<ast::Ty::Function>()) {
    call.ret = *fn->ret;
    call.fn_ty = std::move(*ty);
  } else {
    call.ret = std::move(*ty);
  }
  auto callee = parse_value();
  if (!callee)
    return std::nullopt;
  call.callee = std::move(*callee);
  if (!expect(TokenKind::LParen))
    return std::nullopt;
  if (!at(TokenKind::RParen)) {
    while (!at(TokenKind::Eof)) {
      const std::size_t arg_first = pos_;
      auto arg_ty = parse_type();
      if (!arg_ty)
        break;
      // A metadata operand carries no attributes; the words after `metadata` are its own.
      const bool metadata = arg_ty->is<ast::Ty::Metadata>();
      auto attrs = metadata ? std::vector<std::string>{} : parse_param_attrs();
      auto value = metadata ? parse_metadata_operand() : parse_value();
      if (!value)
        break;
      call.args.push_back(ast::Argument{std::move(*arg_ty), std::move(attrs), std::move(*value),
                                        span_from(arg_first)});
      if (!eat(TokenKind::Comma))
        break;
    }
  }
  if (!expect(TokenKind::RParen))
    return std::nullopt;
  while (at(TokenKind::AttrGroupId))
    call.attr_groups.push_back(name(bump()));
  call.span = span_from(first);
  return ast::InstKind{std::move(call)};
}

std::optional<std::vector<std::uint64_t>> Parser::parse_indices() {
  std::vector<std::uint64_t> indices;
  while (eat(TokenKind::Comma)) {
    const auto index = expect(TokenKind::Integer);
    if (!index)
      return std::nullopt;
    indices.push_back(read_u64(text(*index)));
  }
  return indices;
}

std::optional<ast::Instruction> Parser::parse_instruction() {
  const std::size_t first = pos_;
  ast::Instruction inst;
  if (at(TokenKind::Local) && peek_at().kind == TokenKind::Equals) {
    inst.result = name(current());
    pos_ += 2;
    number(*inst.result);
  }
  if (!at(TokenKind::Ident)) {
    const lex::Token t = current();
    error("expected an instruction, found " + std::string(lex::describe(t.kind)), "not an opcode",
          diag::Span{t.start, t.end});
    skip_to_next_line();
    return std::nullopt;
  }
  // The word after a tail marker is the opcode; whatever it is, it is dispatched like one.
  bool tail = false;
  if (at_keyword("tail") || at_keyword("musttail") || at_keyword("notail")) {
    ++pos_;
    tail = true;
  }
  auto kind = parse_operation(tail);
  if (!kind)
    return std::nullopt;
  skip_attachments(true);
  inst.kind = std::move(*kind);
  inst.span = span_from(first);
  return inst;
}

std::optional<ast::InstKind> Parser::parse_operation(bool tail) {
  const std::string_view op = text(current());
  if (op == "call")
    return parse_call(tail); // shared with invoke, so it reads its own opcode
  bump();
  if (const auto bin = ast::from_keyword<ast::BinOp>(op))
    return parse_binary(*bin);
  if (const auto cast = ast::from_keyword<ast::CastOp>(op))
    return parse_cast(*cast);
  using Rule = std::optional<ast::InstKind> (Parser::*)();
  static constexpr std::pair<std::string_view, Rule> kRules[] = {
      {"phi", &Parser::parse_phi},
      {"fneg", &Parser::parse_fneg},
      {"icmp", &Parser::parse_icmp},
      {"fcmp", &Parser::parse_fcmp},
      {"load", &Parser::parse_load},
      {"store", &Parser::parse_store},
      {"fence", &Parser::parse_fence},
      {"select", &Parser::parse_select},
      {"alloca", &Parser::parse_alloca},
      {"freeze", &Parser::parse_freeze},
      {"extractvalue", &Parser::parse_extractvalue},
      {"insertvalue", &Parser::parse_insertvalue},
      {"getelementptr", &Parser::parse_getelementptr},
  };
  for (const auto &[word, rule] : kRules)
    if (op == word)
      return (this->*rule)();
  skip_line_operands();
  // A landing pad's clauses often stand on lines of their own.
  if (op == "landingpad")
    while ((at_keyword("cleanup") || at_keyword("catch") || at_keyword("filter")) &&
           peek_at().kind != TokenKind::Colon)
      skip_to_next_line();
  return ast::InstKind::Unsupported{std::string(op)};
}

std::optional<Parser::Operands> Parser::parse_operands() {
  auto ty = parse_type();
  if (!ty)
    return std::nullopt;
  auto lhs = parse_value();
  if (!lhs || !expect(TokenKind::Comma))
    return std::nullopt;
  auto rhs = parse_value();
  if (!rhs)
    return std::nullopt;
  return Operands{std::move(*ty), std::move(*lhs), std::move(*rhs)};
}

std::optional<ast::InstKind> Parser::parse_binary(ast::BinOp op) {
  skip_words();
  auto operands = parse_operands();
  if (!operands)
    return std::nullopt;
  return ast::InstKind::Binary{op, std::move(operands->ty), std::move(operands->lhs),
                               std::move(operands->rhs)};
}

// fneg is read as its subtraction from -0.0: the same value for every operand, a NaN's sign
// aside, which nothing here reads.
std::optional<ast::InstKind> Parser::parse_fneg() {
  skip_words(); // fast-math flags
  auto ty = parse_type();
  if (!ty)
    return std::nullopt;
  auto value = parse_value();
  if (!value)
    return std::nullopt;
  return ast::InstKind::Binary{ast::BinOp::FSub, std::move(*ty),
                               ast::Value{ast::Value::Float{-0.0}}, std::move(*value)};
}

std::optional<ast::InstKind> Parser::parse_cast(ast::CastOp op) {
  skip_words(); // nneg, nuw, nsw
  auto value = parse_typed_value();
  if (!value)
    return std::nullopt;
  eat_keyword("to");
  auto to = parse_type();
  if (!to)
    return std::nullopt;
  return ast::InstKind::Cast{op, std::move(*value), std::move(*to)};
}

std::optional<ast::InstKind> Parser::parse_phi() {
  skip_words();
  auto ty = parse_type();
  if (!ty)
    return std::nullopt;
  ast::InstKind::Phi phi{std::move(*ty), {}};
  do {
    if (!expect(TokenKind::LBracket))
      return std::nullopt;
    auto value = parse_value();
    if (!value || !expect(TokenKind::Comma))
      return std::nullopt;
    const auto label = expect(TokenKind::Local);
    if (!label || !expect(TokenKind::RBracket))
      return std::nullopt;
    phi.incoming.emplace_back(std::move(*value), name(*label));
  } while (eat(TokenKind::Comma));
  return phi;
}

namespace {

// A comparison's predicate; flags (samesign, fast-math flags) come before it.
template <class Predicate> std::optional<Predicate> parse_predicate(Parser &p) {
  while (p.at(TokenKind::Ident))
    if (const auto predicate = ast::from_keyword<Predicate>(p.text(p.bump())))
      return predicate;
  return std::nullopt;
}

} // namespace

std::optional<ast::InstKind> Parser::parse_icmp() {
  std::optional<ast::IntPredicate> predicate;
  if (at(TokenKind::Ident))
    predicate = parse_predicate<ast::IntPredicate>(*this);
  else
    bump(); // not a predicate, whatever it is
  if (!predicate)
    return std::nullopt;
  auto operands = parse_operands();
  if (!operands)
    return std::nullopt;
  return ast::InstKind::ICmp{*predicate, std::move(operands->ty), std::move(operands->lhs),
                             std::move(operands->rhs)};
}

std::optional<ast::InstKind> Parser::parse_fcmp() {
  const auto predicate = parse_predicate<ast::FloatPredicate>(*this);
  if (!predicate)
    return std::nullopt;
  auto operands = parse_operands();
  if (!operands)
    return std::nullopt;
  return ast::InstKind::FCmp{*predicate, std::move(operands->ty), std::move(operands->lhs),
                             std::move(operands->rhs)};
}

std::optional<ast::InstKind> Parser::parse_load() {
  eat_keyword("volatile");
  auto ty = parse_type();
  if (!ty || !expect(TokenKind::Comma))
    return std::nullopt;
  auto ptr = parse_typed_value();
  if (!ptr)
    return std::nullopt;
  return ast::InstKind::Load{std::move(*ty), std::move(*ptr)};
}

std::optional<ast::InstKind> Parser::parse_store() {
  eat_keyword("volatile");
  auto value = parse_typed_value();
  if (!value || !expect(TokenKind::Comma))
    return std::nullopt;
  auto ptr = parse_typed_value();
  if (!ptr)
    return std::nullopt;
  return ast::InstKind::Store{std::move(*value), std::move(*ptr)};
}

std::optional<ast::InstKind> Parser::parse_fence() {
  skip_line_operands();
  return ast::InstKind::Fence{};
}

std::optional<ast::InstKind> Parser::parse_select() {
  auto cond = parse_typed_value();
  if (!cond || !expect(TokenKind::Comma))
    return std::nullopt;
  auto if_true = parse_typed_value();
  if (!if_true || !expect(TokenKind::Comma))
    return std::nullopt;
  auto if_false = parse_typed_value();
  if (!if_false)
    return std::nullopt;
  return ast::InstKind::Select{std::move(*cond), std::move(*if_true), std::move(*if_false)};
}

std::optional<ast::InstKind> Parser::parse_alloca() {
  eat_keyword("inalloca");
  auto ty = parse_type();
  if (!ty)
    return std::nullopt;
  ast::InstKind::Alloca alloca{std::move(*ty), std::nullopt};
  if (at(TokenKind::Comma)) {
    const lex::Token &next = peek_at();
    const bool attachment = next.kind == TokenKind::MetadataName ||
                            (next.kind == TokenKind::Ident && text(next) == "align");
    if (!attachment) {
      ++pos_;
      alloca.count = parse_typed_value(); // a count that fails is left out
    }
  }
  return alloca;
}

std::optional<ast::InstKind> Parser::parse_freeze() {
  auto value = parse_typed_value();
  if (!value)
    return std::nullopt;
  return ast::InstKind::Freeze{std::move(*value)};
}

std::optional<ast::InstKind> Parser::parse_extractvalue() {
  auto aggregate = parse_typed_value();
  if (!aggregate)
    return std::nullopt;
  auto indices = parse_indices();
  if (!indices)
    return std::nullopt;
  return ast::InstKind::ExtractValue{std::move(*aggregate), std::move(*indices)};
}

std::optional<ast::InstKind> Parser::parse_insertvalue() {
  auto aggregate = parse_typed_value();
  if (!aggregate || !expect(TokenKind::Comma))
    return std::nullopt;
  auto element = parse_typed_value();
  if (!element)
    return std::nullopt;
  auto indices = parse_indices();
  if (!indices)
    return std::nullopt;
  return ast::InstKind::InsertValue{std::move(*aggregate), std::move(*element),
                                    std::move(*indices)};
}

std::optional<ast::InstKind> Parser::parse_getelementptr() {
  // inbounds is kept; the other flags (nuw, nusw) are passed over.
  bool inbounds = false;
  while (at(TokenKind::Ident) && !keyword_type(text(current())))
    inbounds |= text(bump()) == "inbounds";
  auto ty = parse_type();
  if (!ty || !expect(TokenKind::Comma))
    return std::nullopt;
  auto base = parse_typed_value();
  if (!base)
    return std::nullopt;
  ast::InstKind::GetElementPtr gep{inbounds, std::move(*ty), std::move(*base), {}};
  while (at(TokenKind::Comma) && peek_at().kind != TokenKind::MetadataName) {
    ++pos_;
    auto index = parse_typed_value();
    if (!index)
      break; // the indices read so far are kept
    gep.indices.push_back(std::move(*index));
  }
  return gep;
}

bool Parser::at_invoke() const {
  if (at_keyword("invoke"))
    return true;
  const lex::Token &op = token(pos_ + 2);
  return at(TokenKind::Local) && peek_at().kind == TokenKind::Equals &&
         op.kind == TokenKind::Ident && text(op) == "invoke";
}

// Nothing in a quantum program throws, so an invoke is its call followed by a branch to the
// normal label; the unwind label is never taken. The call goes into `block` only when the whole
// invoke was read, and a malformed one closes the block as unreachable after its error.
ast::Terminator Parser::parse_invoke(ast::BasicBlock &block) {
  const std::size_t first = pos_;
  ast::Instruction inst;
  if (at(TokenKind::Local)) {
    inst.result = name(current());
    pos_ += 2;
    number(*inst.result);
  }
  auto kind = parse_call(false); // its first word is passed over like "call"
  if (!kind)
    return ast::Terminator::Unreachable{};
  inst.kind = std::move(*kind);
  inst.span = span_from(first);
  // Function attributes and operand bundles stand between the arguments and "to".
  while (!at_keyword("to")) {
    if (at(TokenKind::Ident))
      skip_attr_argument(text(bump()));
    else if (at(TokenKind::AttrGroupId))
      ++pos_;
    else if (at(TokenKind::LBracket))
      skip_balanced(TokenKind::LBracket, TokenKind::RBracket);
    else
      break;
  }
  if (!eat_keyword("to") || !eat_keyword("label")) {
    const lex::Token t = current();
    error("expected `to label`, found " + std::string(lex::describe(t.kind)), "unexpected here",
          diag::Span{t.start, t.end});
    return ast::Terminator::Unreachable{};
  }
  const auto normal = expect(TokenKind::Local);
  if (!normal)
    return ast::Terminator::Unreachable{};
  if (eat_keyword("unwind")) {
    eat_keyword("label");
    eat(TokenKind::Local);
  }
  skip_attachments(false);
  block.instructions.push_back(std::move(inst));
  return ast::Terminator::Br{name(*normal)};
}

ast::Terminator Parser::parse_terminator() {
  const std::string_view keyword = text(bump());
  auto result = [&]() -> ast::Terminator {
    if (keyword == "ret") {
      if (eat_keyword("void"))
        return ast::Terminator::Ret{};
      return ast::Terminator::Ret{parse_typed_value()};
    }
    if (keyword == "br") {
      if (eat_keyword("label")) {
        const auto target = expect(TokenKind::Local);
        if (!target)
          return ast::Terminator::Unreachable{};
        return ast::Terminator::Br{name(*target)};
      }
      auto cond = parse_typed_value();
      if (!cond || !expect(TokenKind::Comma))
        return ast::Terminator::Unreachable{};
      eat_keyword("label");
      const auto if_true = expect(TokenKind::Local);
      if (!if_true || !expect(TokenKind::Comma))
        return ast::Terminator::Unreachable{};
      eat_keyword("label");
      const auto if_false = expect(TokenKind::Local);
      if (!if_false)
        return ast::Terminator::Unreachable{};
      return ast::Terminator::CondBr{std::move(*cond), name(*if_true), name(*if_false)};
    }
    if (keyword == "switch") {
      auto value = parse_typed_value();
      if (!value || !expect(TokenKind::Comma))
        return ast::Terminator::Unreachable{};
      eat_keyword("label");
      const auto def = expect(TokenKind::Local);
      if (!def || !expect(TokenKind::LBracket))
        return ast::Terminator::Unreachable{};
      ast::Terminator::Switch sw{std::move(*value), name(*def), {}};
      while (!at(TokenKind::RBracket) && !at(TokenKind::Eof)) {
        auto case_value = parse_typed_value();
        if (!case_value)
          break; // the cases read so far are kept
        if (!expect(TokenKind::Comma))
          return ast::Terminator::Unreachable{};
        eat_keyword("label");
        const auto target = expect(TokenKind::Local);
        if (!target)
          return ast::Terminator::Unreachable{};
        sw.cases.emplace_back(std::move(*case_value), name(*target));
        eat(TokenKind::Comma);
      }
      eat(TokenKind::RBracket);
      return sw;
    }
    if (keyword != "unreachable")
      skip_line_operands();
    return ast::Terminator::Unreachable{};
  }();
  skip_attachments(false);
  return result;
}

} // namespace vorn::parse
