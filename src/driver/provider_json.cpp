// The small JSON reader of the IonQ client: enough for the service's replies, with byte offsets
// in its messages and a cap on nesting.
#include <charconv>
#include <cstdlib>
#include <string>

#include "driver/provider.hpp"
#include "support/text.hpp"

namespace vorn::provider {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skip_space(std::string_view text, std::size_t &pos) {
  while (pos < text.size() && is_space(text[pos]))
    ++pos;
}

std::string at_byte(std::string_view what, std::size_t pos) {
  return std::string(what) + " at byte " + std::to_string(pos);
}

bool is_valid_utf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    const char32_t c = text::decode_utf8(s, pos);
    // decode_utf8 gives U+FFFD for an invalid byte and then advances by one byte only; the
    // character itself takes three.
    if (c == 0xFFFD && pos - start != 3)
      return false;
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// The longest run of number bytes from `pos`, read as a decimal double. std::from_chars refuses
// a leading "+", which the run may carry, and reports overflow instead of giving infinity.
std::expected<Json, std::string> number(std::string_view text, std::size_t &pos) {
  const std::size_t start = pos;
  std::size_t end = pos;
  while (end < text.size() && is_number_byte(text[end]))
    ++end;
  std::string_view run = text.substr(start, end - start);
  const auto refuse = [&] { return std::unexpected(at_byte("unexpected value", start)); };
  if (!run.empty() && run[0] == '+') {
    run.remove_prefix(1);
    if (!run.empty() && (run[0] == '+' || run[0] == '-'))
      return refuse();
  }
  if (run.empty())
    return refuse();
  double x = 0;
  const auto res = std::from_chars(run.data(), run.data() + run.size(), x);
  if (res.ptr != run.data() + run.size())
    return refuse();
  if (res.ec == std::errc::result_out_of_range) {
    // The run is well formed but beyond the range of a double: strtod gives the infinity or
    // the zero it rounds to. The run holds no locale-dependent characters besides ".".
    x = std::strtod(std::string(run).c_str(), nullptr);
  } else if (res.ec != std::errc()) {
    return refuse();
  }
  pos = end;
  return Json{x};
}

std::expected<Json, std::string> value_at(std::string_view text, std::size_t &pos,
                                          std::size_t depth) {
  skip_space(text, pos);
  if (pos >= text.size())
    return std::unexpected("the JSON ended early");
  const char c = text[pos];
  if (c == '"') {
    auto s = string(text, pos);
    if (!s)
      return std::unexpected(std::move(s.error()));
    return Json{std::move(*s)};
  }
  if (c == '[' || c == '{') {
    if (depth >= Json::kMaxDepth)
      return std::unexpected(at_byte(
          "the JSON nests more than " + std::to_string(Json::kMaxDepth) + " levels deep", pos));
    const bool is_array = c == '[';
    const char close = is_array ? ']' : '}';
    const std::string expected = is_array ? "expected `,` or `]`" : "expected `,` or `}`";
    ++pos;
    skip_space(text, pos);
    Json::Array items;
    Json::Object members;
    if (pos < text.size() && text[pos] == close) {
      ++pos;
    } else {
      for (;;) {
        std::string key;
        if (!is_array) {
          auto k = string(text, pos);
          if (!k)
            return std::unexpected(std::move(k.error()));
          key = std::move(*k);
          skip_space(text, pos);
          if (pos >= text.size() || text[pos] != ':')
            return std::unexpected(at_byte("expected `:`", pos));
          ++pos;
        }
        auto item = value_at(text, pos, depth + 1);
        if (!item)
          return item;
        if (is_array)
          items.push_back(std::move(*item));
        else
          members.emplace_back(std::move(key), std::move(*item));
        skip_space(text, pos);
        if (pos < text.size() && text[pos] == ',') {
          ++pos;
          continue;
        }
        if (pos < text.size() && text[pos] == close) {
          ++pos;
          break;
        }
        return std::unexpected(at_byte(expected, pos));
      }
    }
    if (is_array)
      return Json{std::move(items)};
    return Json{std::move(members)};
  }
  const std::string_view rest = text.substr(pos);
  if (c == 't' && rest.starts_with("true")) {
    pos += 4;
    return Json{true};
  }
  if (c == 'f' && rest.starts_with("false")) {
    pos += 5;
    return Json{false};
  }
  if (c == 'n' && rest.starts_with("null")) {
    pos += 4;
    return Json{Json::Null{}};
  }
  return number(text, pos);
}

} // namespace

bool Json::operator==(const Json &other) const { return v == other.v; }

const Json *Json::find(std::string_view key) const {
  if (const auto *members = as<Object>())
    for (const auto &[k, v] : *members)
      if (k == key)
        return &v;
  return nullptr;
}

std::expected<Json, std::string> Json::parse(std::string_view text) {
  std::size_t pos = 0;
  auto v = value(text, pos);
  if (!v)
    return v;
  skip_space(text, pos);
  if (pos < text.size())
    return std::unexpected(at_byte("unexpected text after the JSON value", pos));
  return v;
}

std::expected<Json, std::string> value(std::string_view text, std::size_t &pos) {
  return value_at(text, pos, 0);
}

std::expected<std::string, std::string> string(std::string_view text, std::size_t &pos) {
  skip_space(text, pos);
  if (pos >= text.size() || text[pos] != '"')
    return std::unexpected(at_byte("expected `\"`", pos));
  ++pos;
  std::string out;
  for (;;) {
    if (pos >= text.size())
      return std::unexpected("unterminated string");
    const char c = text[pos++];
    if (c == '"')
      break;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (pos >= text.size())
      return std::unexpected("unterminated escape");
    const char e = text[pos++];
    switch (e) {
    case 'b':
      out += '\b';
      break;
    case 'f':
      out += '\f';
      break;
    case 'n':
      out += '\n';
      break;
    case 'r':
      out += '\r';
      break;
    case 't':
      out += '\t';
      break;
    case 'u': {
      if (text.size() - pos < 4)
        return std::unexpected("short unicode escape");
      char32_t u = 0;
      for (std::size_t i = 0; i < 4; ++i) {
        const int d = hex_digit(text[pos + i]);
        if (d < 0)
          return std::unexpected("bad unicode escape");
        u = (u << 4) | static_cast<char32_t>(d);
      }
      pos += 4;
      // A lone UTF-16 half has no character of its own; a pair gives two replacements.
      if (u >= 0xD800 && u <= 0xDFFF)
        u = 0xFFFD;
      text::append_utf8(out, u);
      break;
    }
    default:
      out += e;
    }
  }
  if (!is_valid_utf8(out))
    return std::unexpected("invalid text");
  return out;
}

} // namespace vorn::provider
