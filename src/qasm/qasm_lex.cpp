// OpenQASM detection and lexer.
#include <array>
#include <cstring>
#include <optional>

#include "qasm/qasm.hpp"
#include "support/decimal.hpp"
#include "support/interrupt.hpp"
#include "support/text.hpp"
#include "support/unicode.hpp"

namespace vorn::qasm {

namespace {

bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(unsigned char c) { return is_letter(c) || is_digit(c) || c == '_'; }

diag::Span span_of(std::size_t start, std::size_t end) {
  return {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)};
}

// Parses a stretch of digits and points with an optional exponent as a decimal literal: at most
// one point, at least one digit before the exponent and at least one in it.
std::optional<double> parse_number(std::string_view s) {
  std::size_t i = 0, mantissa_digits = 0, points = 0;
  for (; i < s.size() && (is_digit(s[i]) || s[i] == '.'); ++i) {
    if (s[i] == '.')
      ++points;
    else
      ++mantissa_digits;
  }
  if (points > 1 || mantissa_digits == 0)
    return std::nullopt;
  if (i < s.size()) {
    ++i; // 'e' or 'E'
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
      ++i;
    std::size_t exp_digits = 0;
    for (; i < s.size() && is_digit(s[i]); ++i)
      ++exp_digits;
    if (exp_digits == 0 || i != s.size())
      return std::nullopt;
  }
  return decimal::read(s);
}

constexpr std::uint8_t kNoSymbol = 0xFF;

// For each byte, the table index of the one-character symbol it spells, or kNoSymbol.
constexpr auto kSingle = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(kNoSymbol);
  for (std::uint8_t k = 0; k < std::size(kSymbols); ++k)
    if (kSymbols[k].size() == 1)
      t[static_cast<unsigned char>(kSymbols[k][0])] = k;
  return t;
}();

// The symbol at position i, longest match first, as the table's order gives it.
std::uint8_t symbol_at(std::string_view s, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (i + 1 < s.size()) {
    const char d = s[i + 1];
    for (std::uint8_t k = 0; k < std::size(kSymbols) && kSymbols[k].size() == 2; ++k)
      if (kSymbols[k][0] == static_cast<char>(c) && kSymbols[k][1] == d)
        return k;
  }
  return kSingle[c];
}

// A look at the caller's stop request every so many bytes.
constexpr std::size_t kPollBytes = std::size_t{1} << 18;

// At most how many tokens the lexer can make of `s`: every byte outside blanks, comments and
// strings, and one per string. Comments and strings are passed as the lexer passes them, and no
// token holds "//", "/*" or a quote, so no byte of a token is passed over. Nothing when asked to
// stop on the way.
std::optional<std::size_t> token_room(std::string_view s) {
  const std::size_t n = s.size();
  std::size_t room = 0, i = 0, poll_at = kPollBytes;
  while (i < n) {
    if (i >= poll_at) {
      poll_at = i + kPollBytes;
      if (vorn::interrupted())
        return std::nullopt;
    }
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      ++i;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '/') {
      const void *nl = std::memchr(s.data() + i, '\n', n - i);
      i = nl ? static_cast<std::size_t>(static_cast<const char *>(nl) - s.data()) : n;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      const std::size_t close = s.find("*/", i + 2);
      i = close == std::string_view::npos ? n : close + 2;
    } else if (c == '"') {
      const void *q = std::memchr(s.data() + i + 1, '"', n - i - 1);
      i = q ? static_cast<std::size_t>(static_cast<const char *>(q) - s.data()) + 1 : n;
      ++room;
    } else {
      ++i;
      ++room;
    }
  }
  return room;
}

} // namespace

bool is_qasm(std::string_view s) {
  for (;;) {
    std::size_t pos = 0;
    while (pos < s.size()) {
      std::size_t next = pos;
      char32_t c = text::decode_utf8(s, next);
      if (!unicode::is_white_space(c))
        break;
      pos = next;
    }
    s.remove_prefix(pos);
    if (s.size() < 2)
      return false;
    if (s.starts_with("//")) {
      std::size_t nl = s.find('\n');
      if (nl == std::string_view::npos)
        return false;
      s.remove_prefix(nl);
    } else if (s.starts_with("/*")) {
      std::size_t close = s.find("*/", 2);
      if (close == std::string_view::npos)
        return false;
      s.remove_prefix(close + 2);
    } else {
      return s.starts_with("OPENQASM");
    }
  }
}

std::string_view token_text(std::string_view source, const Token &t) {
  if (t.kind == Token::Kind::Symbol)
    return kSymbols[t.symbol];
  if (t.pi)
    return "pi";
  return source.substr(t.span.start, t.span.end - t.span.start);
}

std::expected<Tokens, diag::Diagnostic> lex(std::string_view s) {
  Tokens result;
  std::vector<Token> &out = result.list;
  // Room for every token the source can hold: no list of tens of millions of tokens is copied
  // to grow, in one stretch that no stop request could cut short, and blanks and comments cost
  // no room.
  const std::optional<std::size_t> room = token_room(s);
  if (!room)
    return std::unexpected(stopped(span_of(0, 0)));
  out.reserve(*room);
  const std::size_t n = s.size();
  std::size_t i = 0;
  // A stopped lexer's error is dropped with the call.
  std::size_t poll_at = kPollBytes;
  while (i < n) {
    if (i >= poll_at) {
      poll_at = i + kPollBytes;
      if (vorn::interrupted())
        return std::unexpected(stopped(span_of(i, i)));
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '/' && i + 1 < n && s[i + 1] == '/') {
      const void *nl = std::memchr(s.data() + i, '\n', n - i);
      i = nl ? static_cast<std::size_t>(static_cast<const char *>(nl) - s.data()) : n;
      continue;
    }
    if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      std::size_t close = s.find("*/", i + 2);
      // Left open, it would drop the rest of the program without a word.
      if (close == std::string_view::npos)
        return std::unexpected(error("unterminated comment", span_of(i, i + 2), "starts here"));
      i = close + 2;
      continue;
    }
    if (c == 0xCF && i + 1 < n && static_cast<unsigned char>(s[i + 1]) == 0x80) {
      out.push_back({Token::Kind::Ident, 0, true, false, 0, span_of(i, i + 2)});
      i += 2;
      continue;
    }
    if (is_letter(c) || c == '_') {
      std::size_t j = i + 1;
      while (j < n && is_ident_char(static_cast<unsigned char>(s[j])))
        ++j;
      out.push_back({Token::Kind::Ident, 0, false, false, 0, span_of(i, j)});
      i = j;
      continue;
    }
    if (is_digit(c) || (c == '.' && i + 1 < n && is_digit(static_cast<unsigned char>(s[i + 1])))) {
      std::size_t j = i;
      while (j < n && (is_digit(static_cast<unsigned char>(s[j])) || s[j] == '.'))
        ++j;
      if (j < n && (s[j] == 'e' || s[j] == 'E')) {
        ++j;
        if (j < n && (s[j] == '+' || s[j] == '-'))
          ++j;
        while (j < n && is_digit(static_cast<unsigned char>(s[j])))
          ++j;
      }
      std::string_view stretch = s.substr(i, j - i);
      auto value = parse_number(stretch);
      if (!value)
        return std::unexpected(
            error("`" + std::string(stretch) + "` is not a number", span_of(i, j)));
      const bool integer = stretch.find_first_not_of("0123456789") == std::string_view::npos;
      out.push_back({Token::Kind::Number, 0, false, integer,
                     static_cast<std::uint32_t>(result.numbers.size()), span_of(i, j)});
      result.numbers.push_back(*value);
      i = j;
      continue;
    }
    if (c == '"') {
      const void *q = std::memchr(s.data() + i + 1, '"', n - i - 1);
      if (!q)
        return std::unexpected(error("unterminated string", span_of(i, i + 1), "starts here"));
      std::size_t j = static_cast<std::size_t>(static_cast<const char *>(q) - s.data()) + 1;
      out.push_back({Token::Kind::Str, 0, false, false, 0, span_of(i, j)});
      i = j;
      continue;
    }
    if (auto k = symbol_at(s, i); k != kNoSymbol) {
      result.semicolons += kSymbols[k] == ";";
      out.push_back({Token::Kind::Symbol, k, false, false, 0, span_of(i, i + kSymbols[k].size())});
      i += kSymbols[k].size();
      continue;
    }
    std::size_t j = i;
    char32_t ch = text::decode_utf8(s, j);
    std::string shown;
    text::append_utf8(shown, ch);
    return std::unexpected(
        error("unexpected character `" + shown + "`", span_of(i, j), "not part of OpenQASM"));
  }
  return result;
}

} // namespace vorn::qasm
