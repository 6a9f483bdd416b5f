// The LLVM IR lexer: tokens as byte ranges of the source, and the decoding of names, strings
// and float literals from a token's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ir/diag.hpp"

namespace vorn::lex {

enum class TokenKind : std::uint8_t {
  LParen,
  RParen,
  LBrace,
  RBrace,
  LBracket,
  RBracket,
  Less,
  Greater,
  Comma,
  Star,
  Equals,
  Bang,
  Colon,
  Ellipsis,
  Ident,
  Local,
  Global,
  MetadataName,
  AttrGroupId,
  Integer,
  Float,
  Str,
  CStr,
  Eof,
  // `|` between the flag words of specialised metadata (DIFlagA | DIFlagB); numbered after
  // Eof so that the other kinds keep their numbers.
  Pipe,
};

// How the parser names a token kind in "expected {}, found {}".
std::string_view describe(TokenKind kind);

struct Token {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  TokenKind kind = TokenKind::Eof;
  bool operator==(const Token &) const = default;
};

struct Lexed {
  std::vector<Token> tokens; // always ends with exactly one Eof token
  std::vector<diag::Diagnostic> diagnostics;
};

// Never stops early: bad characters are reported and skipped.
Lexed tokenize(std::string_view text);

// The value of a Float token's text; nothing when the text is not a float form.
std::optional<double> parse_float(std::string_view text);

// Removes one sigil (! % @ #), the quotes of a quoted name and its escapes. Returns a view of
// `text` when nothing changes; otherwise the decoded text is built in `storage`.
std::string_view decode_name(std::string_view text, std::string &storage);
std::string decode_name(std::string_view text);

// The bytes of a c"..." token; empty unless the quote follows the c directly.
std::vector<std::uint8_t> decode_cstring(std::string_view text);

// \XX hex escapes and \\; a view of `bytes` when it holds no backslash, else built in `storage`.
std::string_view decode_escapes(std::string_view bytes, std::string &storage);

} // namespace vorn::lex
