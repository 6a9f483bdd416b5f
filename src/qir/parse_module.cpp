// The module grammar: top-level items, function bodies split into labelled blocks, LLVM's
// implicit numbering of unnamed values, and recovery that never stops the parse.
#include "qir/parse.hpp"
#include "support/text.hpp"

namespace vorn::parse {
namespace {

using lex::TokenKind;

// The value of a name that LLVM's implicit numbering counts: "+"? digits, fitting 32 bits.
std::optional<std::uint32_t> implicit_number(std::string_view s) {
  return text::parse_unsigned<std::uint32_t>(s, UINT32_MAX);
}

bool is_terminator_keyword(std::string_view w) {
  return w == "br" || w == "ret" || w == "switch" || w == "unreachable" || w == "invoke" ||
         w == "resume" || w == "callbr" || w == "catchswitch" || w == "catchret" ||
         w == "cleanupret";
}

bool all_digits(std::string_view s) {
  if (s.empty())
    return false;
  for (char c : s)
    if (c < '0' || c > '9')
      return false;
  return true;
}

} // namespace

void Parser::number(std::string_view name) {
  if (const auto n = implicit_number(name)) {
    const std::uint64_t next = std::uint64_t{*n} + 1;
    // A name of 4294967295 would need a counter past 32 bits; the counter stays at its top.
    const std::uint32_t capped = next > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(next);
    if (capped > next_unnamed_)
      next_unnamed_ = capped;
  }
}

bool Parser::at_label() const {
  const TokenKind k = current().kind;
  return (k == TokenKind::Ident || k == TokenKind::Integer || k == TokenKind::Str) &&
         peek_at().kind == TokenKind::Colon && starts_new_line(pos_);
}

bool Parser::stop_asked() {
  if (!stop_poll_())
    return false;
  pos_ = tokens_.empty() ? 0 : tokens_.size() - 1;
  return true;
}

// A block longer than this makes room for the rest of its lines at once, and a function longer
// than this for the rest of its blocks: grown by doubling, a block of a few hundred thousand
// instructions would move them all in one stretch, a tenth of a second with no look at the stop
// request.
constexpr std::size_t kShortBlock = std::size_t{1} << 12;

void Parser::parse_function_body(ast::Function &function) {
  // Calls `visit` with the index of each token that begins a line, from the cursor on, until it
  // returns false or the tokens end; asked to stop, sooner.
  const auto each_line = [&](auto &&visit) {
    for (std::size_t i = pos_; i < tokens_.size(); ++i) {
      if (stop_asked())
        return;
      if (starts_new_line(i) && !visit(i))
        return;
    }
  };
  // The lines from the cursor to the end of its block (a label, a terminator, the function's
  // end), as many as the instructions left as written; a block with more grows past them as
  // before. Asked to stop, fewer.
  const auto lines_left = [&] {
    std::size_t lines = 0;
    each_line([&](std::size_t i) {
      const lex::Token &t = tokens_[i];
      if (t.kind == TokenKind::RBrace || t.kind == TokenKind::Eof ||
          (t.kind == TokenKind::Ident && is_terminator_keyword(text(t))) ||
          (i + 1 < tokens_.size() && tokens_[i + 1].kind == TokenKind::Colon))
        return false;
      ++lines;
      return true;
    });
    return lines;
  };
  // The blocks from the cursor to the function's end, as many as the terminators that begin a
  // line; a function with more grows past them as before. Asked to stop, fewer.
  const auto blocks_left = [&] {
    std::size_t blocks = 0;
    each_line([&](std::size_t i) {
      const lex::Token &t = tokens_[i];
      if (t.kind == TokenKind::RBrace || t.kind == TokenKind::Eof)
        return false;
      if (t.kind == TokenKind::Ident && is_terminator_keyword(text(t)))
        ++blocks;
      return true;
    });
    return blocks;
  };
  for (;;) {
    if (eat(TokenKind::RBrace) || at(TokenKind::Eof))
      return;
    const std::size_t first = pos_;
    ast::BasicBlock block;
    if (at_label()) {
      block.label = name(current());
      pos_ += 2;
      number(block.label);
    } else {
      block.label = std::to_string(next_unnamed_);
      if (next_unnamed_ < UINT32_MAX)
        ++next_unnamed_;
    }
    for (;;) {
      if (stop_asked() || at(TokenKind::RBrace) || at(TokenKind::Eof) || at_label())
        break;
      if (at_invoke()) {
        block.terminator = parse_invoke(block);
        break;
      }
      if (at(TokenKind::Ident) && is_terminator_keyword(text(current()))) {
        block.terminator = parse_terminator();
        break;
      }
      const std::size_t before = pos_;
      if (auto inst = parse_instruction()) {
        if (block.instructions.size() == kShortBlock)
          block.instructions.reserve(kShortBlock + 1 + lines_left());
        block.instructions.push_back(std::move(*inst));
      }
      if (pos_ == before)
        skip_to_next_line();
    }
    block.span = span_from(first);
    if (function.blocks.size() == kShortBlock)
      function.blocks.reserve(kShortBlock + 1 + blocks_left());
    function.blocks.push_back(std::move(block));
    if (pos_ == first)
      bump();
  }
}

void Parser::parse_global(ast::Module &module) {
  const std::size_t first = pos_;
  ast::GlobalVar global;
  global.name = name(bump());
  if (!expect(TokenKind::Equals))
    return;
  while (at(TokenKind::Ident)) {
    const std::string_view word = text(current());
    if (word == "global" || word == "constant") {
      global.constant = word == "constant";
      ++pos_;
      break;
    }
    if (keyword_type(word))
      break;
    global.attrs.emplace_back(word);
    ++pos_;
    if (at(TokenKind::LParen))
      skip_balanced();
  }
  auto ty = parse_type();
  if (!ty)
    return;
  global.ty = std::move(*ty);
  if (!at(TokenKind::Comma) && !starts_new_line(pos_))
    global.init = parse_value();
  if (at(TokenKind::Comma)) {
    ++pos_;
    while (!at(TokenKind::Eof) && !starts_new_line(pos_))
      ++pos_;
  }
  global.span = span_from(first);
  module.globals.push_back(std::move(global));
}

void Parser::parse_metadata_def(ast::Module &module) {
  const std::size_t first = pos_;
  const lex::Token head = bump();
  std::string def_name = name(head);
  if (!all_digits(def_name)) {
    ast::NamedMetadata named{std::move(def_name), {}, {}};
    if (!expect(TokenKind::Equals) || !expect(TokenKind::Bang) || !expect(TokenKind::LBrace))
      return;
    while (!at(TokenKind::Eof)) {
      if (eat(TokenKind::RBrace))
        break;
      if (at(TokenKind::MetadataName)) {
        named.nodes.push_back(name(bump()));
        eat(TokenKind::Comma);
      } else {
        ++pos_;
      }
    }
    named.span = span_from(first);
    module.named_metadata.push_back(std::move(named));
    return;
  }
  ast::MetadataDef def;
  def.name = std::move(def_name);
  if (!expect(TokenKind::Equals))
    return;
  def.distinct = eat_keyword("distinct");
  const lex::Token t = current();
  // Specialised nodes (!DILocation(...)) are kept as text; the metadata-name form is what
  // LLVM writes for them.
  const bool special_name =
      t.kind == TokenKind::MetadataName && !(text(t).size() > 1 && text(t)[1] == '"');
  if (t.kind == TokenKind::Ident || special_name) {
    ast::MetadataNode::Special special;
    special.kind = t.kind == TokenKind::Ident ? std::string(text(t)) : name(t);
    ++pos_;
    if (at(TokenKind::LParen)) {
      const std::uint32_t open_end = current().end;
      skip_balanced();
      const lex::Token &last = token(pos_ - 1);
      const std::uint32_t close_start = last.kind == TokenKind::RParen ? last.start : last.end;
      if (close_start > open_end)
        special.body = text_.substr(open_end, close_start - open_end);
    }
    def.node = std::move(special);
  } else {
    if (!expect(TokenKind::Bang) || !expect(TokenKind::LBrace))
      return;
    ast::MetadataNode::Tuple tuple;
    while (!at(TokenKind::Eof)) {
      if (eat(TokenKind::RBrace))
        break;
      const std::size_t before = pos_;
      tuple.items.push_back(parse_metadata_item());
      if (pos_ == before)
        bump();
      eat(TokenKind::Comma);
    }
    def.node = std::move(tuple);
  }
  def.span = span_from(first);
  module.metadata.push_back(std::move(def));
}

ast::Module Parser::parse_module() {
  ast::Module module;
  while (!stop_asked() && !at(TokenKind::Eof)) {
    const std::size_t start = pos_;
    const lex::Token t = current();
    const std::string_view word = t.kind == TokenKind::Ident ? text(t) : std::string_view{};
    if (word == "source_filename") {
      ++pos_;
      eat(TokenKind::Equals);
      if (const auto s = expect(TokenKind::Str))
        module.source_filename = name(*s);
    } else if (word == "target") {
      ++pos_;
      const lex::Token which = bump();
      eat(TokenKind::Equals);
      if (const auto s = expect(TokenKind::Str)) {
        if (text(which) == "triple")
          module.target_triple = name(*s);
        else
          module.data_layout = name(*s);
      }
    } else if (word == "define") {
      const std::size_t first = pos_;
      ++pos_;
      next_unnamed_ = 0;
      auto sig = parse_signature();
      if (!sig) {
        while (!at(TokenKind::Eof) && !starts_new_line(pos_))
          ++pos_;
      } else {
        for (const ast::Param &p : sig->params) {
          if (p.name)
            number(*p.name);
          else if (next_unnamed_ < UINT32_MAX)
            ++next_unnamed_;
        }
        if (expect(TokenKind::LBrace)) {
          ast::Function function{std::move(*sig), {}, {}};
          parse_function_body(function);
          function.span = span_from(first);
          module.functions.push_back(std::move(function));
        }
      }
    } else if (word == "declare") {
      ++pos_;
      if (auto sig = parse_signature())
        module.declarations.push_back(std::move(*sig));
      else
        while (!at(TokenKind::Eof) && !starts_new_line(pos_))
          ++pos_;
    } else if (word == "attributes") {
      const std::size_t first = pos_;
      ++pos_;
      const auto id = expect(TokenKind::AttrGroupId);
      if (id && expect(TokenKind::Equals) && expect(TokenKind::LBrace)) {
        ast::AttrGroup group{name(*id), {}, {}};
        while (!at(TokenKind::Eof) && !eat(TokenKind::RBrace))
          group.attrs.push_back(parse_attribute());
        group.span = span_from(first);
        module.attr_groups.push_back(std::move(group));
      }
    } else if (t.kind == TokenKind::Local && peek_at().kind == TokenKind::Equals &&
               token(pos_ + 2).kind == TokenKind::Ident && text(token(pos_ + 2)) == "type") {
      const std::size_t first = pos_;
      std::string type_name = name(t);
      pos_ += 3;
      if (auto ty = parse_type())
        module.types.push_back(
            ast::TypeDef{std::move(type_name), std::move(*ty), span_from(first)});
    } else if (t.kind == TokenKind::Global) {
      parse_global(module);
    } else if (t.kind == TokenKind::MetadataName) {
      parse_metadata_def(module);
    } else {
      // Lines that start no item (module asm, comdats, uselistorder, stray tokens).
      skip_to_next_line();
    }
    if (pos_ == start)
      ++pos_;
  }
  return module;
}

ParseResult parse_module(std::string_view text) {
  lex::Lexed lexed = lex::tokenize(text);
  Parser parser(text, lexed.tokens, std::move(lexed.diagnostics));
  ast::Module module = parser.parse_module();
  return ParseResult{std::move(module), std::move(parser.diagnostics)};
}

} // namespace vorn::parse
