// The calibration file: every refusal with its exact message, the number and index grammars at
// their edges, line splitting, and the coupling map, scaled copies and mean fallback built on
// the parsed tables.
#include "device/calibration.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace vorn::calibration {
namespace {

constexpr std::string_view kExpected =
    "expected `cx a b error`, `single q error`, `readout q error`, `time cx a b ns`, "
    "`time single q ns`, `time readout q ns`, `t1 q us`, `t2 q us`, `frequency q GHz`, "
    "`drive q amplitude beta` or `cross a b amplitude`";

std::string expected_at(int line) {
  return "line " + std::to_string(line) + ": " + std::string(kExpected);
}

Calibration parsed(std::string_view text) {
  auto c = Calibration::parse(text);
  if (!c)
    ADD_FAILURE() << "refused: " << c.error() << "\n" << text;
  return c ? *std::move(c) : Calibration{};
}

struct Refusal {
  std::string text;
  std::string message;
};

void PrintTo(const Refusal &r, std::ostream *os) { *os << testing::PrintToString(r.text); }

class CalibrationRefused : public testing::TestWithParam<Refusal> {};

TEST_P(CalibrationRefused, WithTheExactMessage) {
  const auto c = Calibration::parse(GetParam().text);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CalibrationRefused,
    testing::Values(
        // a remark after a line is a sixth field, not a comment
        Refusal{"cx 0 1 0.01 # note\n", expected_at(1)},
        Refusal{"cx 0 1 #0.01", "line 1: error rate `#0.01` must be at least 0 and below 1"},
        // equal qubits are reported before the value is read
        Refusal{"cx 2 2 abc", "line 1: a cx edge needs two different qubits"},
        Refusal{"cx 0 1 abc", "line 1: error rate `abc` must be at least 0 and below 1"},
        Refusal{"cx -0 1 0.1", expected_at(1)}, Refusal{"cx 0 1a 0.1", expected_at(1)},
        Refusal{"cx 0 \u0661 0.1", expected_at(1)}, Refusal{"cx 0 ++1 0.1", expected_at(1)},
        Refusal{"cx 0 + 0.1", expected_at(1)},
        // an index beyond 64 bits, and one beyond any device, before a table is touched
        Refusal{"cx 0 18446744073709551616 0.1", expected_at(1)},
        Refusal{"t1 99999999999999999999999999 5", expected_at(1)},
        Refusal{"cx 0 1 0.1\nsingle 1000000 0.1", expected_at(2)},
        Refusal{"cx 0 1 0.1\ntime cx 0 18446744073709551615 5", expected_at(2)},
        // forms: field count and keywords compared exactly
        Refusal{"CX 0 1 0.1", expected_at(1)}, Refusal{"cx 0 1", expected_at(1)},
        Refusal{"time cx 0 1", expected_at(1)}, Refusal{"time single 0", expected_at(1)},
        Refusal{"time t1 0 5", expected_at(1)}, Refusal{"single 0 0.1 0.2", expected_at(1)},
        Refusal{"drive 0 0.5", expected_at(1)}, Refusal{"frequency 0 5 GHz", expected_at(1)},
        Refusal{"cx\n", expected_at(1)},
        // line numbers count blank and comment lines; CRLF is a line end, a lone CR is not
        Refusal{"# device\n\n  \ncx 0 1 2",
                "line 4: error rate `2` must be at least 0 and below 1"},
        Refusal{"# device\r\n\r\ncx 0 1 0.5\r\nreadout 0 1\r\n",
                "line 4: error rate `1` must be at least 0 and below 1"},
        Refusal{"cx 0 1 0.1\rsingle 0 0.1\n", expected_at(1)},
        // range checks and their messages
        Refusal{"readout 0 1", "line 1: error rate `1` must be at least 0 and below 1"},
        Refusal{"single 3 -0.001", "line 1: error rate `-0.001` must be at least 0 and below 1"},
        Refusal{"time single 0 -1", "line 1: `-1` must be a time of at least 0"},
        Refusal{"cx 0 1 0.1\nt2 0 1e400", "line 2: `1e400` must be a time of at least 0"},
        Refusal{"cx 0 1 0.1\nfrequency 0 1000.5",
                "line 2: `1000.5` must be above 0 and at most 1000"},
        Refusal{"frequency 0 0", "line 1: `0` must be above 0 and at most 1000"},
        Refusal{"cx 0 1 0.1\n\n# f\nfrequency 2 1500",
                "line 4: `1500` must be above 0 and at most 1000"},
        Refusal{"cx 0 1 0.1\ndrive 0 0.5 -100",
                "line 2: `-100` must be above -100 and at most 100"},
        // the beta, written last, is checked first
        Refusal{"drive 0 1.5 200", "line 1: `200` must be above -100 and at most 100"},
        Refusal{"drive 0 1.5 20", "line 1: `1.5` must be above 0 and at most 1"},
        Refusal{"drive 0 abc 20", "line 1: `abc` must be above 0 and at most 1"},
        Refusal{"cross 0 1 0", "line 1: `0` must be above 0 and at most 1"},
        // inf, infinity and nan in any case are numbers that fail every check
        Refusal{"single 0 NaN", "line 1: error rate `NaN` must be at least 0 and below 1"},
        Refusal{"single 0 -nan", "line 1: error rate `-nan` must be at least 0 and below 1"},
        Refusal{"time single 0 Infinity", "line 1: `Infinity` must be a time of at least 0"},
        Refusal{"time readout 0 +INF", "line 1: `+INF` must be a time of at least 0"},
        Refusal{"cross 0 1 -inf", "line 1: `-inf` must be above 0 and at most 1"},
        Refusal{"frequency 0 nan(1)", "line 1: `nan(1)` must be above 0 and at most 1000"},
        // the number grammar: no hexadecimal, no bare point or exponent, one sign only
        Refusal{"single 0 0x0.1", "line 1: error rate `0x0.1` must be at least 0 and below 1"},
        Refusal{"time single 0 0x10", "line 1: `0x10` must be a time of at least 0"},
        Refusal{"time single 0 .", "line 1: `.` must be a time of at least 0"},
        Refusal{"time single 0 1e", "line 1: `1e` must be a time of at least 0"},
        Refusal{"time single 0 1e+", "line 1: `1e+` must be a time of at least 0"},
        Refusal{"time single 0 +-1", "line 1: `+-1` must be a time of at least 0"},
        Refusal{"time single 0 1.5.", "line 1: `1.5.` must be a time of at least 0"},
        Refusal{"time single 0 e5", "line 1: `e5` must be a time of at least 0"},
        // a file without cx edges
        Refusal{"", "the calibration lists no cx edges"},
        Refusal{"# only a comment\n\n \t\n", "the calibration lists no cx edges"},
        Refusal{"single 0 0.1\nreadout 0 0.1\ntime cx 0 1 5\ntime single 0 5\n"
                "time readout 0 5\nt1 0 5\nt2 0 5\nfrequency 0 5\ndrive 0 0.5 1\ncross 0 1 0.5\n",
                "the calibration lists no cx edges"},
        // the first failing line wins
        Refusal{"cx 0 1 2\ncx 3 3 0.1", "line 1: error rate `2` must be at least 0 and below 1"}));

TEST(Calibration, ReadsEveryForm) {
  const Calibration c = parsed("# a small device\n"
                               "cx 0 1 0.01\n"
                               "single 2 0.001\n"
                               "readout 1 0.02\n"
                               "time cx 1 0 300\n"
                               "time single 2 35.5\n"
                               "time readout 0 700\n"
                               "t1 0 50\n"
                               "t2 0 70.5\n"
                               "frequency 1 5.1\n"
                               "drive 1 0.25 -1.5\n"
                               "cross 1 0 0.75\n");
  EXPECT_EQ(c.cx_error, (Table<Pair>{{{0, 1}, 0.01}}));
  EXPECT_EQ(c.single_error, (Table<Qubit>{{2, 0.001}}));
  EXPECT_EQ(c.readout_error, (Table<Qubit>{{1, 0.02}}));
  EXPECT_EQ(c.cx_time, (Table<Pair>{{{0, 1}, 300.0}}));
  EXPECT_EQ(c.single_time, (Table<Qubit>{{2, 35.5}}));
  EXPECT_EQ(c.readout_time, (Table<Qubit>{{0, 700.0}}));
  EXPECT_EQ(c.t1, (Table<Qubit>{{0, 50'000.0}})); // microseconds in the file, ns inside
  EXPECT_EQ(c.t2, (Table<Qubit>{{0, 70'500.0}}));
  EXPECT_EQ(c.frequency, (Table<Qubit>{{1, 5.1}}));
  ASSERT_EQ(c.drive.size(), 1u);
  EXPECT_EQ(c.drive.at(1), (Drive{0.25, -1.5}));
  EXPECT_EQ(c.cross, (Table<Pair>{{{1, 0}, 0.75}}));
  EXPECT_EQ(c.qubits, 3u);
}

TEST(Calibration, LaterLinesReplaceAndPairsAreNormalisedExceptCross) {
  const Calibration c = parsed("cx 1 0 0.02\ncx 0 1 0.03\ncross 1 0 0.5\ncross 0 1 0.4\n"
                               "time cx 3 3 10\ncross 2 2 0.1\nsingle 0 0.1\nsingle 0 0.2");
  EXPECT_EQ(c.cx_error, (Table<Pair>{{{0, 1}, 0.03}}));
  EXPECT_EQ(c.cross, (Table<Pair>{{{1, 0}, 0.5}, {{0, 1}, 0.4}, {{2, 2}, 0.1}}));
  EXPECT_EQ(c.cx_time, (Table<Pair>{{{3, 3}, 10.0}})); // only a cx line needs two qubits
  EXPECT_EQ(c.single_error, (Table<Qubit>{{0, 0.2}}));
  EXPECT_EQ(c.qubits, 4u);
}

TEST(Calibration, QubitCountIsOnePastTheLargestIndex) {
  EXPECT_EQ(parsed("cx 0 1 0.1\nt1 5 0").qubits, 6u);
  EXPECT_EQ(parsed("cx +0 +1 0.1").cx_error, (Table<Pair>{{{0, 1}, 0.1}}));
  // the largest index accepted: the count is then the largest a coupling map may have
  const Calibration c = parsed("cx 0 999999 0.1");
  EXPECT_EQ(c.qubits, route::Coupling::kMaxQubits);
  EXPECT_EQ(c.cx_error, (Table<Pair>{{{0, 999999}, 0.1}}));
}

TEST(Calibration, LineEndsAndWhiteSpace) {
  const std::string lf = "# d\ncx 0 1 0.5\n\nsingle 0 0.25\nt1 0 3";
  const std::string crlf = "# d\r\ncx 0 1 0.5\r\n\r\nsingle 0 0.25\r\nt1 0 3\r\n";
  EXPECT_EQ(parsed(lf), parsed(crlf));
  // Unicode white space separates fields; a carriage return inside a line is white space too
  const Calibration spaced =
      parsed("\tcx\u00a00\u30001\u2003 0.5 \ncx 0\r1 0.75\r\r\nsingle\u20280 0.25\nt1 0 3\r");
  EXPECT_EQ(spaced.cx_error, (Table<Pair>{{{0, 1}, 0.75}}));
  EXPECT_EQ(spaced.single_error, (Table<Qubit>{{0, 0.25}}));
  EXPECT_EQ(spaced.t1, (Table<Qubit>{{0, 3000.0}}));
  // a comment is a first field that starts with "#", whatever follows
  EXPECT_EQ(parsed("  #cx 0 0 x\n#\ncx 0 1 0.5").cx_error.size(), 1u);
}

TEST(Calibration, NumberEdges) {
  const Calibration c = parsed("cx 0 1 -0\n"
                               "single 0 1e-400\n"  // too small: zero
                               "readout 0 0\n"      // the lower end is in
                               "single 1 .5\n"      // no digit before the point
                               "single 2 5.E-1\n"   // none after it
                               "time single 0 -0\n" // negative zero is a time
                               "time readout 0 +2.5e+2\n"
                               "t1 0 0\n"           // accepted, and 0 ns
                               "t2 0 1e306\n"       // finite in the file, infinite in ns
                               "frequency 0 1000\n" // the upper end is in
                               "drive 0 1 100\n"
                               "cross 0 1 1\n");
  EXPECT_EQ(*c.cx_error.find({0, 1}), 0.0);
  EXPECT_EQ(*c.single_error.find(0), 0.0);
  EXPECT_EQ(*c.readout_error.find(0), 0.0);
  EXPECT_EQ(*c.single_error.find(1), 0.5);
  EXPECT_EQ(*c.single_error.find(2), 0.5);
  EXPECT_EQ(*c.single_time.find(0), 0.0);
  EXPECT_FALSE(std::signbit(*c.single_time.find(0)));
  EXPECT_EQ(*c.readout_time.find(0), 250.0);
  EXPECT_EQ(*c.t1.find(0), 0.0);
  EXPECT_EQ(*c.t2.find(0), std::numeric_limits<double>::infinity());
  EXPECT_EQ(*c.frequency.find(0), 1000.0);
  EXPECT_EQ(c.drive.at(0), (Drive{1.0, 100.0}));
  EXPECT_EQ(*c.cross.find({0, 1}), 1.0);
  // a t1 of -0 is 0 ns, never a negative time
  EXPECT_FALSE(std::signbit(*parsed("cx 0 1 0.1\nt1 0 -0").t1.find(0)));
}

TEST(Calibration, CouplingIsSortedByPair) {
  const route::Coupling map = parsed("cx 2 1 0.1\ncx 3 0 0.1\ncx 0 1 0.1\nt1 7 1").coupling();
  EXPECT_EQ(map.edges,
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}, {0, 3}, {1, 2}}));
  EXPECT_EQ(map.qubits, 8u);
}

TEST(Calibration, ScaledCapsErrorsAndDividesCoherence) {
  const Calibration c = parsed("cx 0 1 0.6\ncx 1 2 0.1\nsingle 0 0.3\nreadout 0 0.125\n"
                               "t1 0 90\nt2 0 60\ntime cx 0 1 300\ntime single 0 20\n"
                               "time readout 0 500\nfrequency 0 5\ndrive 0 0.5 1\ncross 0 1 0.5");
  const Calibration s = c.scaled(2.0);
  EXPECT_EQ(*s.cx_error.find({0, 1}), 0.99); // 1.2 capped
  EXPECT_EQ(*s.cx_error.find({1, 2}), 0.2);
  EXPECT_EQ(*s.single_error.find(0), 0.6);
  EXPECT_EQ(*s.readout_error.find(0), 0.25);
  EXPECT_EQ(*s.t1.find(0), 45'000.0);
  EXPECT_EQ(*s.t2.find(0), 30'000.0);
  EXPECT_EQ(s.cx_time, c.cx_time);
  EXPECT_EQ(s.single_time, c.single_time);
  EXPECT_EQ(s.readout_time, c.readout_time);
  EXPECT_EQ(s.frequency, c.frequency);
  EXPECT_EQ(s.drive, c.drive);
  EXPECT_EQ(s.cross, c.cross);
  EXPECT_EQ(s.qubits, c.qubits);
  // the fallback mean follows the scaled values
  EXPECT_DOUBLE_EQ(lookup(s.cx_error, Pair{5, 6}), (0.99 + 0.2) / 2);
  EXPECT_EQ(c.scaled(1.0), c);
}

TEST(Calibration, LookupFallsBackToTheMean) {
  const Calibration c = parsed("cx 0 1 0.1\ntime cx 0 1 300\ntime cx 1 2 500\ntime single 0 20\n"
                               "time single 4 40");
  EXPECT_EQ(lookup(c.cx_time, Pair{1, 2}), 500.0);
  EXPECT_EQ(lookup(c.cx_time, Pair{0, 2}), 400.0);
  EXPECT_EQ(lookup(c.single_time, Qubit{3}), 30.0);
  EXPECT_EQ(lookup(c.readout_time, Qubit{0}), 0.0); // an empty table
  // a table built by hand keeps its mean up to date
  Table<Qubit> t;
  EXPECT_EQ(lookup(t, Qubit{9}), 0.0);
  t.set(1, 2.0);
  t.set(2, 4.0);
  EXPECT_EQ(lookup(t, Qubit{9}), 3.0);
  t.set(2, 8.0);
  EXPECT_EQ(lookup(t, Qubit{9}), 5.0);
}

// The mean is summed in ascending key order, so it is the same in every process whatever the
// hash map's order. Here the order matters: 1 + 1 + 1e16 is 1e16 + 2, while 1e16 + 1 rounds back
// to 1e16 (a tie, to even), so the sum from the largest key would be 1e16.
TEST(Calibration, MeanIsSummedInKeyOrder) {
  const double ascending = (1.0 + 1.0) + 1e16;
  ASSERT_NE(ascending, (1e16 + 1.0) + 1.0);
  // every order of the lines, so that some map order differs from key order
  std::vector<std::string> lines = {"time single 0 1\n", "time single 4 1\n",
                                    "time single 9 1e16\n"};
  do {
    const Calibration c = parsed("cx 0 1 0.1\n" + lines[0] + lines[1] + lines[2]);
    EXPECT_EQ(c.single_time.mean(), ascending / 3.0) << lines[0] << lines[1] << lines[2];
    EXPECT_EQ(lookup(c.single_time, Qubit{5}), ascending / 3.0);
  } while (std::next_permutation(lines.begin(), lines.end()));
}

} // namespace
} // namespace vorn::calibration
