// The parser's cursor and the sub-grammars shared by the module and body grammars: types,
// values and constant expressions, typed operands, attributes, signatures, metadata operands.
#include "qir/parse.hpp"

#include <algorithm>

#include "support/panic.hpp"
#include "support/text.hpp"

namespace vorn::parse {
namespace {

using lex::TokenKind;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A signed 128-bit decimal with an optional sign; a text that does not fit gives 0.
ast::Int128 read_i128(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty())
    return 0;
  using U128 = unsigned __int128;
  const U128 limit = negative ? (U128(1) << 127) : (U128(1) << 127) - 1;
  U128 v = 0;
  for (char c : s) {
    if (!is_digit(c))
      return 0;
    const U128 d = static_cast<U128>(c - '0');
    if (v > (limit - d) / 10)
      return 0;
    v = v * 10 + d;
  }
  if (!negative)
    return static_cast<ast::Int128>(v);
  // -2^127 has no positive counterpart; negate in unsigned arithmetic.
  return static_cast<ast::Int128>(~v + 1);
}

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && blank(s.back()))
    s.remove_suffix(1);
  return s;
}

// Words that end a run of parameter attributes: they begin a value.
bool is_value_word(std::string_view w) {
  return keyword_value(w) || ast::from_keyword<ast::CastOp>(w) ||
         ast::from_keyword<ast::BinOp>(w) || w == "icmp" || w == "fcmp" || w == "select" ||
         w == "blockaddress" || w == "getelementptr";
}

// Counts the active type and value levels for one parser, whatever way the level is left.
class DepthGuard {
public:
  explicit DepthGuard(std::uint32_t &depth) : depth_(depth) { ++depth_; }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard &) = delete;
  DepthGuard &operator=(const DepthGuard &) = delete;

private:
  std::uint32_t &depth_;
};

} // namespace

std::uint64_t read_u64(std::string_view s) { return text::parse_u64(s).value_or(0); }

std::optional<ast::Ty> keyword_type(std::string_view word) {
  if (word.size() >= 2 && word[0] == 'i') {
    const std::string_view digits = word.substr(1);
    if (!std::all_of(digits.begin(), digits.end(), is_digit))
      return std::nullopt;
    // Too wide for 32 bits: i32.
    return ast::Ty::Int{text::parse_unsigned<std::uint32_t>(digits, UINT32_MAX).value_or(32)};
  }
  if (word == "void")
    return ast::Ty::Void{};
  if (word == "half" || word == "bfloat")
    return ast::Ty::Half{};
  if (word == "float")
    return ast::Ty::Float{};
  if (word == "double")
    return ast::Ty::Double{};
  if (word == "x86_fp80")
    return ast::Ty::X86Fp80{};
  if (word == "fp128" || word == "ppc_fp128")
    return ast::Ty::Fp128{};
  if (word == "ptr")
    return ast::Ty::Ptr{};
  if (word == "label")
    return ast::Ty::Label{};
  if (word == "metadata")
    return ast::Ty::Metadata{};
  if (word == "token")
    return ast::Ty::Token{};
  if (word == "opaque")
    return ast::Ty::Opaque{};
  return std::nullopt;
}

std::optional<ast::Value> keyword_value(std::string_view word) {
  if (word == "null")
    return ast::Value::Null{};
  if (word == "none")
    return ast::Value::None{};
  if (word == "true")
    return ast::Value::Bool{true};
  if (word == "false")
    return ast::Value::Bool{false};
  if (word == "undef")
    return ast::Value::Undef{};
  if (word == "poison")
    return ast::Value::Poison{};
  if (word == "zeroinitializer")
    return ast::Value::ZeroInit{};
  return std::nullopt;
}

Parser::Parser(std::string_view text, const std::vector<lex::Token> &tokens,
               std::vector<diag::Diagnostic> diags)
    : diagnostics(std::move(diags)), text_(text), tokens_(tokens) {
  if (tokens_.empty() || tokens_.back().kind != TokenKind::Eof)
    panic("the parser needs a token list that ends with end of file");
}

lex::Token Parser::bump() {
  const lex::Token t = current();
  if (t.kind != TokenKind::Eof)
    ++pos_;
  return t;
}

bool Parser::eat(TokenKind kind) {
  if (!at(kind))
    return false;
  ++pos_;
  return true;
}

bool Parser::at_keyword(std::string_view word) const {
  const lex::Token &t = current();
  return t.kind == TokenKind::Ident && text(t) == word;
}

bool Parser::eat_keyword(std::string_view word) {
  if (!at_keyword(word))
    return false;
  ++pos_;
  return true;
}

std::optional<lex::Token> Parser::expect(TokenKind kind) {
  const lex::Token t = current();
  if (t.kind == kind) {
    ++pos_;
    return t;
  }
  error("expected " + std::string(lex::describe(kind)) + ", found " +
            std::string(lex::describe(t.kind)),
        "unexpected here", diag::Span{t.start, t.end});
  return std::nullopt;
}

bool Parser::starts_new_line(std::size_t index) const {
  if (index == 0)
    return true;
  const lex::Token &prev = token(index - 1);
  const lex::Token &here = token(index);
  if (here.start <= prev.end)
    return false;
  return text_.substr(prev.end, here.start - prev.end).find('\n') != std::string_view::npos;
}

void Parser::skip_to_next_line() {
  if (at(TokenKind::Eof))
    return;
  ++pos_;
  while (!at(TokenKind::Eof) && !starts_new_line(pos_))
    ++pos_;
}

void Parser::skip_balanced(TokenKind open, TokenKind close) {
  if (!at(open))
    return;
  std::size_t depth = 0;
  while (!at(TokenKind::Eof)) {
    const TokenKind k = bump().kind;
    if (k == open) {
      ++depth;
    } else if (k == close && --depth == 0) {
      return;
    }
  }
}

void Parser::error(std::string message, std::string label, diag::Span span) {
  diagnostics.push_back(diag::Diagnostic::error(std::move(message))
                            .with_code(diag::code::kSyntax)
                            .primary(span, std::move(label)));
}

void Parser::type_error(const lex::Token &t) {
  error("expected a type, found " + std::string(lex::describe(t.kind)), "not a type",
        diag::Span{t.start, t.end});
}

diag::Span Parser::span_from(std::size_t first) const {
  const std::size_t last = pos_ > first ? pos_ - 1 : first;
  const lex::Token &a = token(first);
  const lex::Token &b = token(last);
  return diag::Span{std::min(a.start, b.start), std::max(a.end, b.end)};
}

bool Parser::depth_exceeded() {
  if (depth_ < kMaxDepth)
    return false;
  const lex::Token &t = current();
  error("this is nested too deeply", "more than " + std::to_string(kMaxDepth) + " levels",
        diag::Span{t.start, t.end});
  return true;
}

std::optional<ast::Ty> Parser::parse_type() {
  if (depth_exceeded())
    return std::nullopt;
  DepthGuard guard(depth_);
  const lex::Token t = current();
  std::optional<ast::Ty> ty;
  switch (t.kind) {
  case TokenKind::Ident:
    ty = keyword_type(text(t));
    if (!ty) {
      type_error(t);
      return std::nullopt;
    }
    ++pos_;
    break;
  case TokenKind::Local:
    ++pos_;
    ty = ast::Ty::Named{name(t)};
    break;
  case TokenKind::LBrace: {
    ++pos_;
    auto fields = parse_type_list();
    if (!fields)
      return std::nullopt;
    ty = ast::Ty::Struct{false, std::move(*fields)};
    break;
  }
  case TokenKind::Less: {
    ++pos_;
    if (eat(TokenKind::LBrace)) {
      auto fields = parse_type_list();
      if (!fields || !expect(TokenKind::Greater))
        return std::nullopt;
      ty = ast::Ty::Struct{true, std::move(*fields)};
      break;
    }
    bool scalable = false;
    if (eat_keyword("vscale")) {
      scalable = true;
      eat_keyword("x");
    }
    const auto len = expect(TokenKind::Integer);
    if (!len)
      return std::nullopt;
    eat_keyword("x");
    auto elem = parse_type();
    if (!elem || !expect(TokenKind::Greater))
      return std::nullopt;
    ty = ast::Ty::Vector{read_u64(text(*len)), scalable, ast::Box<ast::Ty>(std::move(*elem))};
    break;
  }
  case TokenKind::LBracket: {
    ++pos_;
    const auto len = expect(TokenKind::Integer);
    if (!len)
      return std::nullopt;
    eat_keyword("x");
    auto elem = parse_type();
    if (!elem || !expect(TokenKind::RBracket))
      return std::nullopt;
    ty = ast::Ty::Array{read_u64(text(*len)), ast::Box<ast::Ty>(std::move(*elem))};
    break;
  }
  default:
    type_error(t);
    return std::nullopt;
  }
  for (;;) {
    if (eat(TokenKind::Star)) {
      ty = ast::Ty::Ptr{ast::Box<ast::Ty>(std::move(*ty))};
    } else if (eat(TokenKind::LParen)) {
      ast::Ty::Function fn{ast::Box<ast::Ty>(std::move(*ty)), {}, false};
      while (!at(TokenKind::RParen) && !at(TokenKind::Eof)) {
        if (eat(TokenKind::Ellipsis)) {
          fn.vararg = true;
          break;
        }
        auto param = parse_type();
        if (!param)
          break;
        parse_param_attrs();
        eat(TokenKind::Local);
        fn.params.push_back(std::move(*param));
        if (!eat(TokenKind::Comma))
          break;
      }
      if (!expect(TokenKind::RParen))
        return std::nullopt;
      ty = std::move(fn);
    } else {
      return ty;
    }
  }
}

std::optional<std::vector<ast::Ty>> Parser::parse_type_list() {
  std::vector<ast::Ty> list;
  if (!at(TokenKind::RBrace) && !at(TokenKind::Eof)) {
    for (;;) {
      auto ty = parse_type();
      if (!ty)
        return std::nullopt;
      list.push_back(std::move(*ty));
      if (!eat(TokenKind::Comma))
        break;
      if (at(TokenKind::RBrace) || at(TokenKind::Eof))
        break;
    }
  }
  if (!expect(TokenKind::RBrace))
    return std::nullopt;
  return list;
}

std::optional<ast::Value> Parser::parse_value() {
  if (depth_exceeded())
    return std::nullopt;
  DepthGuard guard(depth_);
  const lex::Token t = current();
  switch (t.kind) {
  case TokenKind::LBrace:
  case TokenKind::LBracket:
  case TokenKind::Less: {
    ++pos_;
    const TokenKind closing = t.kind == TokenKind::LBrace     ? TokenKind::RBrace
                              : t.kind == TokenKind::LBracket ? TokenKind::RBracket
                                                              : TokenKind::Greater;
    auto elems = parse_value_list(closing);
    if (!elems)
      return std::nullopt;
    return ast::Value::Aggregate{std::move(*elems)};
  }
  case TokenKind::Local:
    ++pos_;
    return ast::Value::Local{name(t)};
  case TokenKind::Global:
    ++pos_;
    return ast::Value::Global{name(t)};
  case TokenKind::MetadataName: {
    ++pos_;
    const std::string_view raw = text(t);
    if (raw.size() > 1 && raw[1] == '"')
      return ast::Value::Str{name(t)};
    return ast::Value::Metadata{name(t)};
  }
  case TokenKind::Integer:
    ++pos_;
    return ast::Value::Int{read_i128(text(t))};
  case TokenKind::Float:
    ++pos_;
    return ast::Value::Float{lex::parse_float(text(t)).value_or(0.0)};
  case TokenKind::Str:
    ++pos_;
    return ast::Value::Str{name(t)};
  case TokenKind::CStr:
    ++pos_;
    return ast::Value::Bytes{lex::decode_cstring(text(t))};
  case TokenKind::Ident:
    break;
  default:
    error("expected a value, found " + std::string(lex::describe(t.kind)), "not a value",
          diag::Span{t.start, t.end});
    return std::nullopt;
  }

  const std::string_view word = text(t);
  if (auto v = keyword_value(word)) {
    ++pos_;
    return v;
  }
  if (const auto op = ast::from_keyword<ast::CastOp>(word)) {
    ++pos_;
    if (!expect(TokenKind::LParen))
      return std::nullopt;
    auto value = parse_typed_value();
    if (!value)
      return std::nullopt;
    eat_keyword("to");
    auto to = parse_type();
    if (!to || !expect(TokenKind::RParen))
      return std::nullopt;
    return ast::Value::Expr{
        ast::Box<ast::ConstExpr>(ast::ConstExpr::Cast{*op, std::move(*value), std::move(*to)})};
  }
  if (word == "getelementptr") {
    ++pos_;
    const bool inbounds = eat_keyword("inbounds");
    if (!expect(TokenKind::LParen))
      return std::nullopt;
    auto ty = parse_type();
    if (!ty || !expect(TokenKind::Comma))
      return std::nullopt;
    auto base = parse_typed_value();
    if (!base)
      return std::nullopt;
    std::vector<ast::TypedValue> indices;
    while (eat(TokenKind::Comma)) {
      auto index = parse_typed_value();
      if (!index)
        break;
      indices.push_back(std::move(*index));
    }
    if (!expect(TokenKind::RParen))
      return std::nullopt;
    return ast::Value::Expr{ast::Box<ast::ConstExpr>(ast::ConstExpr::GetElementPtr{
        inbounds, std::move(*ty), std::move(*base), std::move(indices)})};
  }
  if (const auto op = ast::from_keyword<ast::BinOp>(word)) {
    ++pos_;
    if (!expect(TokenKind::LParen))
      return std::nullopt;
    auto lhs = parse_typed_value();
    if (!lhs || !expect(TokenKind::Comma))
      return std::nullopt;
    auto rhs = parse_typed_value();
    if (!rhs || !expect(TokenKind::RParen))
      return std::nullopt;
    return ast::Value::Expr{
        ast::Box<ast::ConstExpr>(ast::ConstExpr::Binary{*op, std::move(*lhs), std::move(*rhs)})};
  }
  if (word == "blockaddress") {
    ++pos_;
    skip_balanced();
    return ast::Value::BlockAddress{};
  }
  error("expected a value, found `" + std::string(word) + "`", "not a value",
        diag::Span{t.start, t.end});
  return std::nullopt;
}

std::optional<std::vector<ast::TypedValue>> Parser::parse_value_list(TokenKind closing) {
  std::vector<ast::TypedValue> list;
  if (!at(closing) && !at(TokenKind::Eof)) {
    for (;;) {
      auto value = parse_typed_value();
      if (!value)
        return std::nullopt;
      list.push_back(std::move(*value));
      if (!eat(TokenKind::Comma))
        break;
      if (at(closing) || at(TokenKind::Eof))
        break;
    }
  }
  if (!expect(closing))
    return std::nullopt;
  return list;
}

std::optional<ast::TypedValue> Parser::parse_typed_value() {
  const std::size_t first = pos_;
  auto ty = parse_type();
  if (!ty)
    return std::nullopt;
  parse_param_attrs();
  auto value = parse_value();
  if (!value)
    return std::nullopt;
  return ast::TypedValue{std::move(*ty), std::move(*value), span_from(first)};
}

std::vector<std::string> Parser::parse_param_attrs() {
  std::vector<std::string> words;
  for (;;) {
    if (at(TokenKind::Str)) {
      // A string attribute ("key"="value"), as QIR generators write on parameters: its key
      // is the word, the value is passed over.
      words.push_back(name(bump()));
      if (eat(TokenKind::Equals))
        bump();
      continue;
    }
    if (!at(TokenKind::Ident))
      break;
    const std::string_view word = text(current());
    if (is_value_word(word))
      break;
    words.emplace_back(word);
    ++pos_;
    skip_attr_argument(word);
  }
  return words;
}

void Parser::skip_attr_argument(std::string_view word) {
  // An argument is written in parentheses (dereferenceable(8)), or for align also as a bare
  // number (align 8); either way it is passed over.
  if (at(TokenKind::LParen))
    skip_balanced();
  else if (word == "align" && at(TokenKind::Integer))
    ++pos_;
}

ast::Attribute Parser::parse_attribute() {
  const lex::Token t = bump();
  std::string key = t.kind == TokenKind::Str ? name(t) : std::string(text(t));
  if (at(TokenKind::LParen)) {
    const std::uint32_t open_end = current().end;
    skip_balanced();
    const std::uint32_t close_start = token(pos_ - 1).start;
    std::string_view inner;
    if (close_start > open_end)
      inner = text_.substr(open_end, close_start - open_end);
    return ast::Attribute::KeyValue{std::move(key), std::string(trim(inner))};
  }
  if (eat(TokenKind::Equals)) {
    const lex::Token v = bump();
    std::string value = v.kind == TokenKind::Str ? name(v) : std::string(text(v));
    return ast::Attribute::KeyValue{std::move(key), std::move(value)};
  }
  return ast::Attribute::Word{std::move(key)};
}

std::optional<ast::FuncSig> Parser::parse_signature() {
  const std::size_t first = pos_;
  ast::FuncSig sig;
  // Linkage, visibility, calling convention and return attributes.
  for (;;) {
    if (at(TokenKind::Str)) {
      ++pos_;
      if (eat(TokenKind::Equals))
        bump();
    } else if (at(TokenKind::Ident) && !keyword_type(text(current()))) {
      skip_attr_argument(text(bump()));
    } else {
      break;
    }
  }
  auto ret = parse_type();
  if (!ret)
    return std::nullopt;
  sig.ret = std::move(*ret);
  const auto global = expect(TokenKind::Global);
  if (!global)
    return std::nullopt;
  sig.name = name(*global);
  if (!expect(TokenKind::LParen))
    return std::nullopt;
  while (!at(TokenKind::RParen) && !at(TokenKind::Eof)) {
    if (eat(TokenKind::Ellipsis)) {
      sig.vararg = true;
      break;
    }
    const std::size_t param_first = pos_;
    auto ty = parse_type();
    if (!ty)
      break;
    ast::Param param;
    param.ty = std::move(*ty);
    param.attrs = parse_param_attrs();
    if (at(TokenKind::Local))
      param.name = name(bump());
    param.span = span_from(param_first);
    sig.params.push_back(std::move(param));
    if (!eat(TokenKind::Comma))
      break;
  }
  if (!expect(TokenKind::RParen))
    return std::nullopt;
  while (!at(TokenKind::LBrace) && !at(TokenKind::Eof) && !starts_new_line(pos_)) {
    if (at(TokenKind::Ident) || at(TokenKind::Str)) {
      sig.attrs.push_back(parse_attribute());
    } else if (at(TokenKind::AttrGroupId)) {
      sig.attr_groups.push_back(name(bump()));
    } else {
      ++pos_;
    }
  }
  sig.span = span_from(first);
  return sig;
}

ast::MetadataItem Parser::parse_metadata_item() {
  const lex::Token t = current();
  if (t.kind == TokenKind::MetadataName) {
    ++pos_;
    const std::string_view raw = text(t);
    if (raw.size() > 1 && raw[1] == '"')
      return ast::MetadataItem::Str{name(t)};
    return ast::MetadataItem::Ref{name(t)};
  }
  if (t.kind == TokenKind::Bang && peek_at().kind == TokenKind::LBrace)
    return parse_metadata_node();
  if (!at_keyword("null")) {
    if (auto value = parse_typed_value())
      return ast::MetadataItem::Value{std::move(*value)};
  }
  bump();
  return ast::MetadataItem::Null{};
}

ast::MetadataItem Parser::parse_metadata_node() {
  // Nested tuples share the limit of types and values; beyond it the whole tuple is passed
  // over with one message so that no input can exhaust the stack.
  if (depth_exceeded()) {
    std::size_t open = 0;
    ++pos_; // the "!"
    while (!at(TokenKind::Eof)) {
      const TokenKind k = bump().kind;
      if (k == TokenKind::LBrace) {
        ++open;
      } else if (k == TokenKind::RBrace && --open == 0) {
        break;
      }
    }
    return ast::MetadataItem::Null{};
  }
  DepthGuard guard(depth_);
  pos_ += 2; // "!" "{"
  ast::MetadataItem::Node node;
  while (!at(TokenKind::Eof)) {
    if (eat(TokenKind::RBrace))
      break;
    const std::size_t before = pos_;
    node.items.push_back(parse_metadata_item());
    if (pos_ == before)
      bump();
    eat(TokenKind::Comma);
  }
  return node;
}

} // namespace vorn::parse
