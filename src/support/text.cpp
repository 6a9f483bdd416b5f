#include "support/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include "support/panic.hpp"
#include "support/unicode.hpp"

namespace vorn::text {

namespace {

// NaN and the infinities, which every number form writes alike. Returns false for finite x.
bool append_special(std::string &out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

} // namespace

void append_double(std::string &out, double x) {
  if (append_special(out, x))
    return;
  // Fixed notation without a precision is the shortest text that reads back exactly; the
  // longest such texts (the largest finite value, the smallest subnormal) stay below 330.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  (void)ec; // cannot fail with this buffer
  out.append(buf, end);
}

void append_debug_double(std::string &out, double x) {
  if (append_special(out, x))
    return;
  char buf[400];
  const double magnitude = std::fabs(x);
  if (magnitude != 0.0 && (magnitude < 1e-4 || magnitude >= 1e16)) {
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    const std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t e = s.find('e');
    out.append(s.substr(0, e));
    out += 'e';
    // to_chars writes "e+16" and "e-05"; the debugging form has neither sign nor padding.
    std::string_view digits = s.substr(e + 1);
    if (!digits.empty() && digits.front() == '+')
      digits.remove_prefix(1);
    int exponent = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
    out += std::to_string(exponent);
    return;
  }
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  const std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  out.append(s);
  if (s.find('.') == std::string_view::npos)
    out += ".0";
}

void append_fixed(std::string &out, double x, int precision, std::size_t width) {
  std::string body;
  if (!append_special(body, x)) {
    // A sign, the 309 integer digits of the largest double, the point and the decimals (six for
    // a negative precision): room for every value, so the conversion cannot run out of space.
    body.resize(312 + static_cast<std::size_t>(std::max(precision, 6)));
    auto res = std::to_chars(body.data(), body.data() + body.size(), x, std::chars_format::fixed,
                             precision);
    if (res.ec != std::errc())
      panic("fixed notation of a double did not fit its buffer");
    body.resize(static_cast<std::size_t>(res.ptr - body.data()));
  }
  if (body.size() < width)
    out.append(width - body.size(), ' ');
  out += body;
}

std::string format_double(double x) {
  std::string s;
  append_double(s, x);
  return s;
}

namespace {

struct DurationUnit {
  std::uint64_t nanos; // nanoseconds in one unit, a power of ten
  int decimals;        // digits of that power
  std::string_view name;
};

// The largest unit whose integer part is not zero; ns for zero itself.
DurationUnit duration_unit(std::uint64_t nanos) {
  static constexpr DurationUnit kUnits[] = {
      {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\xC2\xB5s"}, {1, 0, "ns"}};
  for (const DurationUnit &unit : kUnits)
    if (nanos / unit.nanos != 0)
      return unit;
  return kUnits[3];
}

// `value` in decimal, left-padded with zeros to `width` digits.
void append_padded(std::string &out, std::uint64_t value, int width) {
  const std::string digits = std::to_string(value);
  if (digits.size() < static_cast<std::size_t>(width))
    out.append(static_cast<std::size_t>(width) - digits.size(), '0');
  out += digits;
}

} // namespace

void append_duration(std::string &out, std::uint64_t nanos) {
  // Integer arithmetic throughout: every decimal is exact, so no float rounding can creep in.
  const DurationUnit unit = duration_unit(nanos);
  out += std::to_string(nanos / unit.nanos);
  std::uint64_t fraction = nanos % unit.nanos;
  if (fraction != 0) {
    int decimals = unit.decimals;
    while (fraction % 10 == 0) {
      fraction /= 10;
      --decimals;
    }
    out += '.';
    append_padded(out, fraction, decimals);
  }
  out += unit.name;
}

std::string format_duration(std::uint64_t nanos) {
  std::string s;
  append_duration(s, nanos);
  return s;
}

void append_duration_3(std::string &out, std::uint64_t nanos) {
  const DurationUnit unit = duration_unit(nanos);
  // Thousandths of the unit, rounded half up at the first dropped digit; the carry may reach the
  // integer part (999.9996 ms gives 1000.000 ms: the unit was chosen before rounding).
  std::uint64_t thousandths;
  if (unit.nanos == 1) {
    thousandths = nanos * 1000; // below 1000 here, so no overflow
  } else {
    const std::uint64_t step = unit.nanos / 1000;
    thousandths = nanos / step;
    if (2 * (nanos % step) >= step)
      ++thousandths;
  }
  out += std::to_string(thousandths / 1000);
  out += '.';
  append_padded(out, thousandths % 1000, 3);
  out += unit.name;
}

std::string format_duration_3(std::uint64_t nanos) {
  std::string s;
  append_duration_3(s, nanos);
  return s;
}

void append_scientific_2(std::string &out, double x) {
  if (append_special(out, x))
    return;
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, 2);
  if (res.ec != std::errc())
    panic("scientific notation of a double did not fit its buffer");
  const std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = s.find('e');
  out.append(s.substr(0, e + 1));
  // to_chars writes "e-07" and "e+00"; this form has neither the plus sign nor the padding.
  std::string_view digits = s.substr(e + 1);
  if (digits.front() == '-') {
    out += '-';
    digits.remove_prefix(1);
  } else if (digits.front() == '+') {
    digits.remove_prefix(1);
  }
  while (digits.size() > 1 && digits.front() == '0')
    digits.remove_prefix(1);
  out.append(digits);
}

std::string format_scientific_2(double x) {
  std::string s;
  append_scientific_2(s, x);
  return s;
}

char32_t decode_utf8(std::string_view s, std::size_t &pos) {
  constexpr char32_t kReplacement = 0xFFFD;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len;
  char32_t c;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return kReplacement;
  }
  if (pos + len > s.size()) {
    ++pos;
    return kReplacement;
  }
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return kReplacement;
    }
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return kReplacement;
  }
  pos += len;
  return c;
}

void append_utf8(std::string &out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char b : s)
    n += (b & 0xC0) != 0x80;
  return n;
}

std::string_view trim_white_space(std::string_view s) {
  // One forward decode: the kept range runs from the first to the end of the last character that
  // is not white space, so a multi-byte space at the end is recognised without decoding backwards.
  std::size_t begin = s.size(), end = 0, pos = 0;
  while (pos < s.size()) {
    const std::size_t at = pos;
    if (!unicode::is_white_space(decode_utf8(s, pos))) {
      begin = std::min(begin, at);
      end = pos;
    }
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view{};
}

void append_quoted(std::string &out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t c = decode_utf8(s, pos);
    switch (c) {
    case U'\0':
      out += "\\0";
      continue;
    case U'\t':
      out += "\\t";
      continue;
    case U'\n':
      out += "\\n";
      continue;
    case U'\r':
      out += "\\r";
      continue;
    case U'\\':
      out += "\\\\";
      continue;
    case U'"':
      out += "\\\"";
      continue;
    default:
      break;
    }
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (unicode::is_printable(c)) {
      append_utf8(out, c);
    } else {
      out += "\\u{";
      char digits[8];
      int n = 0;
      do {
        digits[n++] = kHex[c & 0xF];
        c >>= 4;
      } while (c != 0);
      while (n > 0)
        out += digits[--n];
      out += '}';
    }
  }
  out += '"';
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_quoted(out, s);
  return out;
}

void append_json_string(std::string &out, std::string_view s, bool short_escapes) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t pos = 0;
  while (pos < s.size()) {
    const char32_t c = decode_utf8(s, pos);
    if (c == U'"') {
      out += "\\\"";
    } else if (c == U'\\') {
      out += "\\\\";
    } else if (short_escapes && c == U'\n') {
      out += "\\n";
    } else if (short_escapes && c == U'\r') {
      out += "\\r";
    } else if (short_escapes && c == U'\t') {
      out += "\\t";
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      append_utf8(out, c);
    }
  }
  out += '"';
}

} // namespace vorn::text
