// The LLVM IR parser: tokens of the lexer into an ast::Module. It never stops early: every
// syntax error is reported with QIR0100 and the parse goes on, so a module always comes back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ir/diag.hpp"
#include "qir/ast.hpp"
#include "qir/lex.hpp"
#include "support/interrupt.hpp"

namespace vorn::parse {

struct ParseResult {
  ast::Module module;
  std::vector<diag::Diagnostic> diagnostics; // the lexer's first, then the parser's
};

// Lexes and parses a whole module. Never fails.
ParseResult parse_module(std::string_view text);

// iN and the other primitive type words.
std::optional<ast::Ty> keyword_type(std::string_view word);
// null, none, true, false, undef, poison, zeroinitializer.
std::optional<ast::Value> keyword_value(std::string_view word);
// An unsigned 64-bit decimal with an optional leading "+" (array lengths, aggregate indices);
// anything else, or a number too large, is 0.
std::uint64_t read_u64(std::string_view s);

// The state of one parse. A sub-grammar returns its node, or nothing after a diagnostic has
// been pushed; it leaves the cursor where the failure was found.
class Parser {
public:
  static constexpr std::uint32_t kMaxDepth = 256;

  // The parser keeps a reference to the tokens, so they must outlive it: no temporary list.
  Parser(std::string_view text, const std::vector<lex::Token> &tokens,
         std::vector<diag::Diagnostic> diagnostics = {});
  Parser(std::string_view text, const std::vector<lex::Token> &&tokens,
         std::vector<diag::Diagnostic> diagnostics = {}) = delete;

  std::vector<diag::Diagnostic> diagnostics;

  // Cursor. Reads past the end see the Eof token, which only eat/expect(Eof) consume.
  const lex::Token &current() const { return tokens_[clamp(pos_)]; }
  std::size_t position() const { return pos_; }
  lex::Token bump();
  bool at(lex::TokenKind kind) const { return current().kind == kind; }
  bool eat(lex::TokenKind kind);
  bool at_keyword(std::string_view word) const;
  bool eat_keyword(std::string_view word);
  const lex::Token &peek_at() const { return tokens_[clamp(pos_ + 1)]; }
  std::optional<lex::Token> expect(lex::TokenKind kind);
  std::string_view text(const lex::Token &token) const {
    return text_.substr(token.start, token.end - token.start);
  }
  std::string name(const lex::Token &token) const { return lex::decode_name(text(token)); }
  bool starts_new_line(std::size_t index) const;
  void skip_to_next_line();
  // At an opening bracket, skips up to and including its matching closing one.
  void skip_balanced(lex::TokenKind open = lex::TokenKind::LParen,
                     lex::TokenKind close = lex::TokenKind::RParen);
  void error(std::string message, std::string label, diag::Span span);
  void type_error(const lex::Token &token);

  // Sub-grammars of types, values, attributes, signatures and metadata operands.
  std::optional<ast::Ty> parse_type();
  std::optional<std::vector<ast::Ty>> parse_type_list();
  std::optional<ast::Value> parse_value();
  std::optional<std::vector<ast::TypedValue>> parse_value_list(lex::TokenKind closing);
  std::optional<ast::TypedValue> parse_typed_value();
  std::vector<std::string> parse_param_attrs();
  ast::Attribute parse_attribute();
  std::optional<ast::FuncSig> parse_signature();
  ast::MetadataItem parse_metadata_item();

  // Function bodies.
  std::optional<ast::Instruction> parse_instruction();
  ast::Terminator parse_terminator();

  // The module grammar, from the current token to the end of file.
  ast::Module parse_module();

private:
  std::size_t clamp(std::size_t i) const { return i < tokens_.size() ? i : tokens_.size() - 1; }
  const lex::Token &token(std::size_t i) const { return tokens_[clamp(i)]; }
  // From the token at `first` to the last consumed one, whichever way round they lie.
  diag::Span span_from(std::size_t first) const;
  bool depth_exceeded();
  void number(std::string_view name);
  void skip_words();
  // After an attribute word: its parenthesised argument, or the number after align.
  void skip_attr_argument(std::string_view word);
  // The operand of an argument of type metadata.
  std::optional<ast::Value> parse_metadata_operand();
  void skip_line_operands();
  bool at_label() const;
  void skip_attachments(bool allow_align);
  std::optional<ast::InstKind> parse_call(bool tail);
  // The opcode at the cursor (after any tail marker) and its operands, by the opcode's rule;
  // an opcode without one becomes Unsupported with its line passed over.
  std::optional<ast::InstKind> parse_operation(bool tail);
  // The rules of the opcodes, each from the token after its opcode.
  std::optional<ast::InstKind> parse_binary(ast::BinOp op);
  std::optional<ast::InstKind> parse_fneg();
  std::optional<ast::InstKind> parse_cast(ast::CastOp op);
  std::optional<ast::InstKind> parse_phi();
  std::optional<ast::InstKind> parse_icmp();
  std::optional<ast::InstKind> parse_fcmp();
  std::optional<ast::InstKind> parse_load();
  std::optional<ast::InstKind> parse_store();
  std::optional<ast::InstKind> parse_fence();
  std::optional<ast::InstKind> parse_select();
  std::optional<ast::InstKind> parse_alloca();
  std::optional<ast::InstKind> parse_freeze();
  std::optional<ast::InstKind> parse_extractvalue();
  std::optional<ast::InstKind> parse_insertvalue();
  std::optional<ast::InstKind> parse_getelementptr();
  // "ty lhs, rhs": the operands of a binary operation or a comparison.
  struct Operands {
    ast::Ty ty;
    ast::Value lhs, rhs;
  };
  std::optional<Operands> parse_operands();
  // At "invoke", or at a result name and "=" before it.
  bool at_invoke() const;
  // An invoke at the current token: appends its call to `block` and returns the branch to its
  // normal label.
  ast::Terminator parse_invoke(ast::BasicBlock &block);
  std::optional<std::vector<std::uint64_t>> parse_indices();
  ast::MetadataItem parse_metadata_node();
  void parse_function_body(ast::Function &function);
  void parse_global(ast::Module &module);
  void parse_metadata_def(ast::Module &module);

  // Looks at the caller's stop request every so many items; once asked, the parse goes on at
  // the last token, so that it ends part done, for a caller that drops what it returns.
  bool stop_asked();

  std::string_view text_;
  const std::vector<lex::Token> &tokens_;
  std::size_t pos_ = 0;
  std::uint32_t depth_ = 0;
  std::uint32_t next_unnamed_ = 0;
  interrupt::Poll stop_poll_{4096};
};

} // namespace vorn::parse
