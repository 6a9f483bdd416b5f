// The shared decimal reader, and the two front ends that read numbers through it: at the edges
// of the double range both must give the nearest double, an infinity past the top and a zero
// below the smallest subnormal. The C library's strtod, which rounds to nearest and saturates
// the same way, is the independent reference.
#include "support/decimal.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "qasm/qasm.hpp"
#include "qir/lex.hpp"

namespace {

using vorn::decimal::read;

std::string zeros(std::size_t n) { return std::string(n, '0'); }

struct Case {
  std::string text;
  double want;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.text.substr(0, 60); }

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kTiny = std::numeric_limits<double>::denorm_min();

class Edges : public testing::TestWithParam<Case> {};

// Bit patterns, so that 0 and -0 and the last bit of a subnormal all count.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

TEST_P(Edges, BothFrontEndsAgreeWithTheReference) {
  const Case &c = GetParam();
  const double reference = std::strtod(c.text.c_str(), nullptr);
  EXPECT_EQ(bits(reference), bits(c.want)) << "the table itself is wrong";

  const auto shared = read(c.text);
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(bits(*shared), bits(c.want));

  const auto llvm = vorn::lex::parse_float(c.text);
  ASSERT_TRUE(llvm.has_value());
  EXPECT_EQ(bits(*llvm), bits(c.want));

  const auto tokens = vorn::qasm::lex(c.text);
  ASSERT_TRUE(tokens.has_value());
  ASSERT_EQ(tokens->list.size(), 1u);
  ASSERT_EQ(tokens->list[0].kind, vorn::qasm::Token::Kind::Number);
  EXPECT_EQ(bits(tokens->number(tokens->list[0])), bits(c.want));
}

INSTANTIATE_TEST_SUITE_P(
    Decimal, Edges,
    testing::Values(
        // Overflow and the largest finite value.
        Case{"1e400", kInf}, Case{"1.7976931348623157e308", kMax},
        Case{"1.7976931348623159e308", kInf}, Case{"1" + zeros(400) + ".0", kInf},
        Case{"1e99999999999999999999999", kInf}, Case{"0.0001e99999999999", kInf},
        // Underflow, subnormals and the rounding at half the smallest one.
        Case{"1e-400", 0.0}, Case{"4.9406564584124654e-324", kTiny},
        Case{"2.4703282292062328e-324", kTiny}, Case{"2.4703282292062327e-324", 0.0},
        Case{"2.2250738585072011e-308", 2.2250738585072011e-308}, Case{"1e-310", 1e-310},
        Case{"0." + zeros(400) + "1", 0.0}, Case{"1e-99999999999999999999999", 0.0},
        Case{"10000e-99999999999", 0.0},
        // Zeros stay zero however large the exponent.
        Case{"0e99999999999999999999999", 0.0}, Case{"0.000E-5", 0.0},
        // Long digit strings: the position of the leading digit and the exponent together
        // decide, however many digits there are.
        Case{"1" + zeros(1000) + "e-1000", 1.0}, Case{"1" + zeros(1000) + "e-1310", 1e-310},
        Case{"0." + zeros(1000) + "1e1300", 1e299}, Case{"1" + zeros(308) + "e-1", 1e307},
        Case{"0." + zeros(320) + "1e1", 1e-320},
        Case{"1" + zeros(300) + "." + zeros(300) + "e-700", 0.0},
        Case{"1" + zeros(300) + "." + zeros(300) + "e8", 1e308},
        Case{"1" + zeros(300) + "." + zeros(300) + "e9", kInf},
        // The forms each accepts: a bare point, a leading point, leading zeros.
        Case{"3.", 3.0}, Case{"007", 7.0}, Case{"2.5E-3", 2.5e-3}),
    [](const testing::TestParamInfo<Case> &info) { return std::to_string(info.index); });

TEST(Decimal, SignedOutOfRangeKeepsTheSign) {
  EXPECT_EQ(read("-1e400"), -kInf);
  EXPECT_EQ(bits(*read("-1e-400")), bits(-0.0));
  EXPECT_EQ(vorn::lex::parse_float("+1e400"), kInf);
  EXPECT_EQ(bits(*vorn::lex::parse_float("-1e-400")), bits(-0.0));
}

TEST(Decimal, TextThatIsNotWhollyANumberReadsAsNothing) {
  for (const char *text : {"", "1e", "1e+", "1x", "--1", "+1", " 1", "1 ", "."})
    EXPECT_FALSE(read(text).has_value()) << text;
}

} // namespace
