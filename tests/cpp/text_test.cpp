// Number texts and quoted texts, shared by every writer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "support/text.hpp"

namespace vorn::text {
namespace {

TEST(FormatDouble, ShortestPositional) {
  struct Case {
    double x;
    const char *want;
  };
  const Case cases[] = {
      {0.5, "0.5"},
      {1.0, "1"},
      {2.0, "2"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {M_PI / 2, "1.5707963267948966"},
      {-1.5, "-1.5"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {-9223372036854775808.0, "-9223372036854775808"},
      {6.123233995736766e-17, "0.00000000000000006123233995736766"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(format_double(c.x), c.want);
}

TEST(FormatDouble, ExtremesReadBack) {
  for (double x : {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                   -std::numeric_limits<double>::min()}) {
    std::string s = format_double(x);
    EXPECT_EQ(s.find_first_of("eE"), std::string::npos) << s;
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), x) << s;
  }
}

TEST(FormatDouble, DebugForm) {
  struct Case {
    double x;
    const char *want;
  };
  const Case cases[] = {
      {2.0, "2.0"},
      {-0.0, "-0.0"},
      {0.25, "0.25"},
      {1e-5, "1e-5"},
      {1e-4, "0.0001"},
      {2.5e16, "2.5e16"},
      {1e20, "1e20"},
      {-1.5e-300, "-1.5e-300"},
      {1e15, "1000000000000000.0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto &c : cases) {
    std::string s;
    append_debug_double(s, c.x);
    EXPECT_EQ(s, c.want);
  }
}

TEST(FormatDouble, FixedWithWidth) {
  struct Case {
    double x;
    int precision;
    std::size_t width;
    const char *want;
  };
  const Case cases[] = {
      {0.7071067811865476, 6, 9, " 0.707107"},
      {-0.0000001, 6, 9, "-0.000000"},
      {0.5, 6, 0, "0.500000"},
      {1234567.0, 1, 4, "1234567.0"},
      {std::numeric_limits<double>::quiet_NaN(), 6, 5, "  NaN"},
  };
  for (const auto &c : cases) {
    std::string s;
    append_fixed(s, c.x, c.precision, c.width);
    EXPECT_EQ(s, c.want);
  }
}

// Texts longer than any fixed buffer: the largest magnitudes with many decimals, the smallest
// subnormal with every one of its digits. printf's exact conversion is the reference.
TEST(FormatDouble, FixedLongerThanAnyShortBuffer) {
  struct Case {
    double x;
    int precision;
  };
  const Case cases[] = {
      {1e308, 120},
      {-std::numeric_limits<double>::max(), 400},
      {std::numeric_limits<double>::denorm_min(), 1100},
      {-0.5, 1000},
  };
  for (const auto &c : cases) {
    std::vector<char> want(2000);
    const int n = std::snprintf(want.data(), want.size(), "%.*f", c.precision, c.x);
    ASSERT_GT(n, 0);
    std::string s = "=";
    append_fixed(s, c.x, c.precision, 8);
    EXPECT_EQ(s, "=" + std::string(want.data(), static_cast<std::size_t>(n)))
        << c.x << " with " << c.precision << " decimals";
  }
}

TEST(Quote, Escapes) {
  struct Case {
    std::string in;
    const char *want;
  };
  const Case cases[] = {
      {"plain 'text'", "\"plain 'text'\""},
      {"a\nb", "\"a\\nb\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {std::string("nul\0tab\tcr\r", 11), "\"nul\\0tab\\tcr\\r\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"\xc2\x85", "\"\\u{85}\""},                  // C1 control (NEL)
      {"nb\xc2\xa0sp", "\"nb\\u{a0}sp\""},          // U+00A0, white space
      {"e\xcc\x81", "\"e\\u{301}\""},               // combining acute accent
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},           // é kept
      {"\xe2\x80\x8b", "\"\\u{200b}\""},            // zero-width space, a format character
      {"\xc2\xad", "\"\\u{ad}\""},                  // soft hyphen, format above U+00AC
      {"\xee\x80\x80", "\"\\u{e000}\""},            // private use
      {"\xcd\xb8", "\"\\u{378}\""},                 // unassigned
      {"\xe3\x80\x80", "\"\\u{3000}\""},            // ideographic space
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""}, // an emoji is printable
      {"", "\"\""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Utf8, DecodeCountAndEncode) {
  std::string s = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  EXPECT_EQ(count_chars(s), 4u);
  std::size_t pos = 0;
  std::u32string decoded;
  while (pos < s.size())
    decoded += decode_utf8(s, pos);
  EXPECT_EQ(decoded, U"a\u00e9\u20ac\U0001F600");
  std::string back;
  for (char32_t c : decoded)
    append_utf8(back, c);
  EXPECT_EQ(back, s);
  // Broken sequences advance one byte at a time and never overrun.
  std::string bad = "\xe2\x82";
  pos = 0;
  EXPECT_EQ(decode_utf8(bad, pos), U'\uFFFD');
  EXPECT_EQ(pos, 1u);
}

TEST(TrimWhiteSpace, UnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  0 - 1 ", "0 - 1"},
      // no-break space, ideographic space, next line, line separator
      {"\u00a07\u3000", "7"},
      {"\u0085a b\u2028", "a b"},
      {"\u3000\u3000", ""},
      // not White_Space: zero-width space, and a stray continuation byte
      {"\u200bx\u200b", "\u200bx\u200b"},
      {" \x80 ", "\x80"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(trim_white_space(c.in), c.want) << quote(c.in);
}

} // namespace
} // namespace vorn::text

namespace vorn::text {
namespace {

struct DurationCase {
  std::uint64_t nanos;
  const char *exact;
  const char *three;
};

TEST(FormatDuration, LargestUnitWithNonZeroIntegerPart) {
  const DurationCase cases[] = {
      {0, "0ns", "0.000ns"},
      {999, "999ns", "999.000ns"},
      {500, "500ns", "500.000ns"},
      {1'000, "1µs", "1.000µs"},
      {1'500, "1.5µs", "1.500µs"},
      {250'000, "250µs", "250.000µs"},
      {1'500'000, "1.5ms", "1.500ms"},
      {1'000'000'001, "1.000000001s", "1.000s"},
      // Half up at the first dropped digit, and the carry into the integer part.
      {1'234'500, "1.2345ms", "1.235ms"},
      {1'234'499, "1.234499ms", "1.234ms"},
      {999'999'600, "999.9996ms", "1000.000ms"},
      {999'999, "999.999µs", "999.999µs"},
      {1'999'999'999'500, "1999.9999995s", "2000.000s"},
      {UINT64_MAX, "18446744073.709551615s", "18446744073.710s"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(format_duration(c.nanos), c.exact) << c.nanos;
    EXPECT_EQ(format_duration_3(c.nanos), c.three) << c.nanos;
  }
}

TEST(FormatDuration, AppendsAfterExistingText) {
  std::string out = "took ";
  append_duration(out, 1'500);
  out += ", ";
  append_duration_3(out, 1'500);
  EXPECT_EQ(out, "took 1.5µs, 1.500µs");
}

TEST(FormatScientific, TwoDecimalsBareExponent) {
  struct Case {
    double x;
    const char *want;
  };
  const Case cases[] = {
      {3.2e-7, "3.20e-7"},
      {1.0, "1.00e0"},
      {0.0, "0.00e0"},
      {9.996e-7, "1.00e-6"},
      {12345.0, "1.23e4"},
      {-2.5e-10, "-2.50e-10"},
      {1e100, "1.00e100"},
      {5e-324, "4.94e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(format_scientific_2(c.x), c.want) << c.want;
}

} // namespace
} // namespace vorn::text
