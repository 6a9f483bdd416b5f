#include "qir/lex.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "support/decimal.hpp"
#include "support/interrupt.hpp"
#include "support/text.hpp"
#include "support/unicode.hpp"

namespace vorn::lex {
namespace {

constexpr std::array<std::string_view, 25> kDescriptions = {
    "`(`",
    "`)`",
    "`{`",
    "`}`",
    "`[`",
    "`]`",
    "`<`",
    "`>`",
    "`,`",
    "`*`",
    "`=`",
    "`!`",
    "`:`",
    "`...`",
    "an identifier",
    "a local value name",
    "a global name",
    "a metadata name",
    "an attribute group id",
    "an integer literal",
    "a floating point literal",
    "a string literal",
    "a byte string literal",
    "end of file",
    "`|`",
};

constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool is_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
constexpr bool is_hex_digit(unsigned char c) {
  return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
constexpr bool is_name_char(unsigned char c) {
  return is_letter(c) || is_digit(c) || c == '$' || c == '-' || c == '.' || c == '_';
}
constexpr int hex_value(unsigned char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// The escaped debug form of one character, as the QIR0001 message shows it.
std::string escape_char(char32_t c) {
  std::string out;
  if (c == '\\' || c == '\'' || c == '"') {
    out += '\\';
    out += static_cast<char>(c);
  } else if (c == 0) {
    out = "\\0";
  } else if (unicode::is_printable(c)) {
    text::append_utf8(out, c);
  } else {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string digits;
    for (char32_t v = c; v != 0 || digits.empty(); v >>= 4)
      digits.insert(digits.begin(), kHex[v & 0xf]);
    out = "\\u{" + digits + "}";
  }
  return out;
}

class Lexer {
public:
  explicit Lexer(std::string_view text) : text_(text) { out_.tokens.reserve(text.size() / 4 + 1); }

  Lexed run() {
    const std::size_t n = text_.size();
    // Editors on some systems begin a UTF-8 file with a byte-order mark; it is no character of
    // the program. Offsets stay those of the whole text.
    if (text_.starts_with("\xEF\xBB\xBF"))
      pos_ = 3;
    // Asked to stop, the text ends here, for a caller that drops what comes of it.
    interrupt::Poll stop_asked(std::size_t{1} << 16);
    for (;;) {
      skip_blanks_and_comments();
      if (pos_ >= n || stop_asked()) {
        push(std::min(pos_, n), std::min(pos_, n), TokenKind::Eof);
        return std::move(out_);
      }
      scan_token();
    }
  }

private:
  unsigned char at(std::size_t i) const {
    return i < text_.size() ? static_cast<unsigned char>(text_[i]) : 0;
  }
  bool has(std::size_t i) const { return i < text_.size(); }

  void push(std::size_t start, std::size_t end, TokenKind kind) {
    out_.tokens.push_back(
        Token{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end), kind});
  }

  void report(std::string message, std::string code, std::size_t start, std::size_t end,
              std::string label) {
    out_.diagnostics.push_back(
        diag::Diagnostic::error(std::move(message))
            .with_code(std::move(code))
            .primary(diag::Span{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)},
                     std::move(label)));
  }

  void skip_blanks_and_comments() {
    const std::size_t n = text_.size();
    while (pos_ < n) {
      const unsigned char c = at(pos_);
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos_;
      } else if (c == ';') {
        const void *nl = std::memchr(text_.data() + pos_, '\n', n - pos_);
        pos_ = nl ? static_cast<std::size_t>(static_cast<const char *>(nl) - text_.data()) : n;
      } else if (c == '/' && at(pos_ + 1) == '*') {
        // The closing pair must begin after the opening one, so "/*/" stays open.
        const std::size_t close = text_.find("*/", pos_ + 2);
        pos_ = close == std::string_view::npos ? n : close + 2;
      } else {
        return;
      }
    }
  }

  std::size_t name_run(std::size_t i) const {
    while (has(i) && is_name_char(at(i)))
      ++i;
    return i;
  }

  // Scans the body of a quoted text whose opening quote is at `quote`. Returns the offset
  // past the closing quote, or nothing when the text ends first.
  std::optional<std::size_t> scan_string(std::size_t quote) const {
    const std::size_t n = text_.size();
    std::size_t i = quote + 1;
    while (i < n) {
      const unsigned char c = at(i);
      if (c == '\\') {
        i += 2;
      } else if (c == '"') {
        return i + 1;
      } else {
        ++i;
      }
    }
    return std::nullopt;
  }

  // A quoted token of `kind` from `start` (its sigil, c or quote) with the quote at `quote`.
  void quoted(std::size_t start, std::size_t quote, TokenKind kind) {
    if (auto end = scan_string(quote)) {
      push(start, *end, kind);
      pos_ = *end;
    } else {
      report("unterminated string literal", diag::code::kUnterminatedString, start, text_.size(),
             "this string is never closed");
      pos_ = text_.size();
    }
  }

  void number(std::size_t start) {
    std::size_t i = start;
    if (at(i) == '+' || at(i) == '-')
      ++i;
    if (at(i) == '0' && (at(i + 1) == 'x' || at(i + 1) == 'X')) {
      i += 2;
      const unsigned char p = at(i);
      if (has(i) && (p == 'H' || p == 'K' || p == 'L' || p == 'M' || p == 'R'))
        ++i;
      while (has(i) && is_hex_digit(at(i)))
        ++i;
      push(start, i, TokenKind::Float);
      pos_ = i;
      return;
    }
    while (has(i) && is_digit(at(i)))
      ++i;
    TokenKind kind = TokenKind::Integer;
    if (at(i) == '.' && has(i) &&
        !(has(i + 1) && (is_letter(at(i + 1)) || at(i + 1) == '$' || at(i + 1) == '-' ||
                         at(i + 1) == '.' || at(i + 1) == '_'))) {
      kind = TokenKind::Float;
      ++i;
      while (has(i) && is_digit(at(i)))
        ++i;
      if (at(i) == 'e' || at(i) == 'E') {
        std::size_t j = i + 1;
        if (at(j) == '+' || at(j) == '-')
          ++j;
        if (has(j) && is_digit(at(j))) {
          while (has(j) && is_digit(at(j)))
            ++j;
          i = j;
        }
      }
    }
    push(start, i, kind);
    pos_ = i;
  }

  void scan_token() {
    const std::size_t start = pos_;
    const unsigned char c = at(start);
    auto single = [&](TokenKind kind) {
      push(start, start + 1, kind);
      pos_ = start + 1;
    };
    auto ident = [&](std::size_t from) {
      const std::size_t end = name_run(from);
      push(start, end, TokenKind::Ident);
      pos_ = end;
    };
    switch (c) {
    case '(':
      return single(TokenKind::LParen);
    case ')':
      return single(TokenKind::RParen);
    case '{':
      return single(TokenKind::LBrace);
    case '}':
      return single(TokenKind::RBrace);
    case '[':
      return single(TokenKind::LBracket);
    case ']':
      return single(TokenKind::RBracket);
    case '<':
      return single(TokenKind::Less);
    case '>':
      return single(TokenKind::Greater);
    case ',':
      return single(TokenKind::Comma);
    case '*':
      return single(TokenKind::Star);
    case '=':
      return single(TokenKind::Equals);
    case ':':
      return single(TokenKind::Colon);
    case '|':
      return single(TokenKind::Pipe);
    case '.':
      if (at(start + 1) == '.' && at(start + 2) == '.') {
        push(start, start + 3, TokenKind::Ellipsis);
        pos_ = start + 3;
        return;
      }
      return ident(start);
    case '!':
      if (has(start + 1) && is_name_char(at(start + 1))) {
        const std::size_t end = name_run(start + 1);
        push(start, end, TokenKind::MetadataName);
        pos_ = end;
        return;
      }
      if (at(start + 1) == '"')
        return quoted(start, start + 1, TokenKind::MetadataName);
      return single(TokenKind::Bang);
    case '#': {
      const std::size_t end = name_run(start + 1);
      push(start, end, TokenKind::AttrGroupId);
      pos_ = end;
      return;
    }
    case '%':
    case '@': {
      const TokenKind kind = c == '%' ? TokenKind::Local : TokenKind::Global;
      if (at(start + 1) == '"' && has(start + 1))
        return quoted(start, start + 1, kind);
      const std::size_t end = name_run(start + 1);
      if (end == start + 1) {
        report("expected a name after the sigil", diag::code::kMissingName, start, start + 1,
               "a `%` or `@` must be followed by a name");
        pos_ = start + 1;
        return;
      }
      push(start, end, kind);
      pos_ = end;
      return;
    }
    case '"':
      return quoted(start, start, TokenKind::Str);
    case 'c': {
      std::size_t i = start + 1;
      while (has(i) && (at(i) == ' ' || at(i) == '\t'))
        ++i;
      if (has(i) && at(i) == '"')
        return quoted(start, i, TokenKind::CStr);
      return ident(start);
    }
    default:
      break;
    }
    if (is_digit(c) || ((c == '+' || c == '-') && has(start + 1) && is_digit(at(start + 1))))
      return number(start);
    if (c == '+' || c == '-')
      return ident(start + 1);
    if (is_letter(c) || c == '$' || c == '_')
      return ident(start);
    // Not a token: report the whole character and go on after it.
    std::size_t next = start;
    const char32_t ch = text::decode_utf8(text_, next);
    report("unexpected character `" + escape_char(ch) + "` in LLVM IR",
           diag::code::kUnexpectedCharacter, start, next, "not valid here");
    pos_ = next;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  Lexed out_;
};

std::optional<std::uint64_t> read_hex(std::string_view digits, std::size_t max_digits) {
  // Leading zeros do not count towards the width.
  std::size_t i = 0;
  while (i < digits.size() && digits[i] == '0')
    ++i;
  if (digits.size() - i > max_digits)
    return std::nullopt;
  std::uint64_t v = 0;
  for (; i < digits.size(); ++i) {
    if (!is_hex_digit(static_cast<unsigned char>(digits[i])))
      return std::nullopt;
    v = (v << 4) | static_cast<std::uint64_t>(hex_value(static_cast<unsigned char>(digits[i])));
  }
  return v;
}

double half_to_double(std::uint16_t bits) {
  const double sign = (bits & 0x8000) ? -1.0 : 1.0;
  const int e = (bits >> 10) & 0x1f;
  const int m = bits & 0x3ff;
  if (e == 0)
    return sign * std::ldexp(static_cast<double>(m), -24);
  if (e == 31)
    return m == 0 ? sign * std::numeric_limits<double>::infinity()
                  : std::numeric_limits<double>::quiet_NaN();
  return sign * std::ldexp(1.0 + m / 1024.0, e - 15);
}

std::optional<double> parse_decimal(std::string_view s) {
  std::string_view body = s;
  // The decimal reader takes no leading plus sign.
  if (!body.empty() && body[0] == '+') {
    body.remove_prefix(1);
    if (!body.empty() && body[0] == '-')
      return std::nullopt;
  }
  return decimal::read(body);
}

// Decoded bytes need not be UTF-8: every maximal invalid subpart becomes one U+FFFD.
std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  for (std::size_t i = 0; i < n;) {
    const unsigned char b = byte(i);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xbf;
    if (b >= 0xc2 && b <= 0xdf) {
      len = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
      len = 3;
      if (b == 0xe0)
        lo = 0xa0;
      if (b == 0xed)
        hi = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      len = 4;
      if (b == 0xf0)
        lo = 0x90;
      if (b == 0xf4)
        hi = 0x8f;
    }
    std::size_t k = 1;
    if (len != 0) {
      for (; k < len && i + k < n; ++k) {
        const unsigned char c = byte(i + k);
        const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xbf);
        if (!ok)
          break;
      }
    }
    if (len != 0 && k == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += k;
  }
  return out;
}

} // namespace

std::string_view describe(TokenKind kind) { return kDescriptions[static_cast<std::size_t>(kind)]; }

Lexed tokenize(std::string_view text) { return Lexer(text).run(); }

std::optional<double> parse_float(std::string_view text) {
  if (text.size() < 2 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
    return parse_decimal(text);
  std::string_view rest = text.substr(2);
  if (rest.empty())
    return std::nullopt;
  const char prefix = rest[0];
  if (prefix == 'K' || prefix == 'L' || prefix == 'M' || prefix == 'R') {
    std::string_view digits = rest.substr(1);
    if (digits.empty())
      return std::nullopt;
    // The leading sixteen digits are the bit pattern as they stand, for every one of these.
    digits = digits.substr(0, 16);
    std::uint64_t bits = 0;
    for (char d : digits) {
      if (!is_hex_digit(static_cast<unsigned char>(d)))
        return std::nullopt;
      bits = (bits << 4) | static_cast<std::uint64_t>(hex_value(static_cast<unsigned char>(d)));
    }
    return std::bit_cast<double>(bits);
  }
  if (prefix == 'H') {
    const std::string_view digits = rest.substr(1);
    if (digits.empty())
      return std::nullopt;
    const auto bits = read_hex(digits, 4);
    if (!bits)
      return std::nullopt;
    return half_to_double(static_cast<std::uint16_t>(*bits));
  }
  const auto bits = read_hex(rest, 16);
  if (!bits)
    return std::nullopt;
  return std::bit_cast<double>(*bits);
}

std::string_view decode_escapes(std::string_view bytes, std::string &storage) {
  const std::size_t first = bytes.find('\\');
  if (first == std::string_view::npos)
    return bytes;
  storage.clear();
  storage.reserve(bytes.size());
  storage.append(bytes.substr(0, first));
  for (std::size_t i = first; i < bytes.size();) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\\' && i + 2 < bytes.size() &&
        is_hex_digit(static_cast<unsigned char>(bytes[i + 1])) &&
        is_hex_digit(static_cast<unsigned char>(bytes[i + 2]))) {
      storage += static_cast<char>(hex_value(static_cast<unsigned char>(bytes[i + 1])) * 16 +
                                   hex_value(static_cast<unsigned char>(bytes[i + 2])));
      i += 3;
    } else if (c == '\\' && i + 1 < bytes.size() && bytes[i + 1] == '\\') {
      storage += '\\';
      i += 2;
    } else {
      storage += static_cast<char>(c);
      ++i;
    }
  }
  return storage;
}

std::string_view decode_name(std::string_view text, std::string &storage) {
  if (!text.empty() && (text[0] == '!' || text[0] == '%' || text[0] == '@' || text[0] == '#'))
    text.remove_prefix(1);
  if (text.empty() || text[0] != '"')
    return text;
  if (text.size() > 1 && text.back() == '"')
    text = text.substr(1, text.size() - 2);
  if (text.find('\\') == std::string_view::npos)
    return text;
  std::string bytes;
  const std::string_view decoded = decode_escapes(text, bytes);
  storage = to_utf8_lossy(decoded);
  return storage;
}

std::string decode_name(std::string_view text) {
  std::string storage;
  const std::string_view v = decode_name(text, storage);
  if (v.data() == storage.data() && !storage.empty())
    return storage;
  return std::string(v);
}

std::vector<std::uint8_t> decode_cstring(std::string_view text) {
  if (!text.empty() && text[0] == 'c')
    text.remove_prefix(1);
  if (text.size() < 2 || text.front() != '"' || text.back() != '"')
    return {};
  std::string storage;
  const std::string_view body = decode_escapes(text.substr(1, text.size() - 2), storage);
  return std::vector<std::uint8_t>(body.begin(), body.end());
}

} // namespace vorn::lex
