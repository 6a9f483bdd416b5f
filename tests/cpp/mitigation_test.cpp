// Readout mitigation: the examples worked by hand, the reading of outcome texts, the limits on
// the result count, and a seeded round trip in which counts made by the forward flip model are
// mitigated back to the distribution they came from.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "device/calibration.hpp"
#include "program_builder.hpp"

namespace vorn::calibration {
namespace {

using Counts = std::map<std::string, std::uint64_t>;
using Outcomes = std::vector<Outcome>;

Calibration parsed(std::string_view text) {
  auto c = Calibration::parse(text);
  if (!c)
    ADD_FAILURE() << "refused: " << c.error();
  return c ? *std::move(c) : Calibration{};
}

// A program with `results` results; measurement i takes qubit measured[i].first into result
// measured[i].second, all in one block.
ir::Program measuring(std::uint32_t results,
                      std::vector<std::pair<ir::QubitId, ir::ResultId>> measured) {
  std::vector<ir::Op> ops;
  for (const auto &[q, r] : measured)
    ops.push_back(build::measure(q, r));
  return build::program(ir::Profile::Unrestricted, {.qubits = 8, .results = results},
                        {build::block(std::move(ops), build::ret())});
}

const Calibration &device() {
  static const Calibration c =
      parsed("cx 0 1 0.1\nreadout 0 0.25\nreadout 1 0.5\nreadout 2 0.7\nreadout 3 0\n");
  return c;
}

TEST(Mitigate, ResultCountOutsideOneToTwentyGivesNothing) {
  const Counts counts = {{"0", 5}};
  EXPECT_EQ(device().mitigate(measuring(0, {}), counts), std::nullopt);
  EXPECT_EQ(device().mitigate(measuring(21, {{0, 0}}), counts), std::nullopt);
  EXPECT_EQ(device().mitigate(measuring(1, {{0, 0}}), Counts{}), std::optional(Outcomes{}));
  // the largest count is taken: 2^20 outcomes, the one counted kept
  const auto wide = device().mitigate(measuring(20, {}), {{std::string(20, '1'), 3}});
  EXPECT_EQ(wide, std::optional(Outcomes{{std::string(20, '1'), 1.0}}));
}

TEST(Mitigate, UndoesTheFlips) {
  // p("1") = (0.75 * 0.25 - 0.25 * 0.75) * 2 = 0 is dropped; p("0") = 1
  EXPECT_EQ(device().mitigate(measuring(1, {{0, 0}}), {{"0", 3}, {"1", 1}}),
            std::optional(Outcomes{{"0", 1.0}}));
  // no rates: shares of the counts, most probable first, ties by text, zeros left out
  EXPECT_EQ(device().mitigate(measuring(2, {{4, 0}, {5, 1}}), {{"01", 5}, {"10", 5}, {"11", 10}}),
            std::optional(Outcomes{{"11", 0.5}, {"01", 0.25}, {"10", 0.25}}));
}

struct Uncorrected {
  const char *why;
  std::uint32_t results;
  std::vector<std::pair<ir::QubitId, ir::ResultId>> measured;
};

void PrintTo(const Uncorrected &u, std::ostream *os) { *os << u.why; }

class NotCorrected : public testing::TestWithParam<Uncorrected> {};

// The counts 3 "0" and 1 "1" on result 0 come back as their shares.
TEST_P(NotCorrected, KeepsTheShares) {
  const Uncorrected &u = GetParam();
  EXPECT_EQ(device().mitigate(measuring(u.results, u.measured), {{"0", 3}, {"1", 1}}),
            std::optional(Outcomes{{"0", 0.75}, {"1", 0.25}}));
}

INSTANTIATE_TEST_SUITE_P(
    Results, NotCorrected,
    testing::Values(Uncorrected{"no measurement", 1, {}},
                    Uncorrected{"a qubit without a rate", 1, {{5, 0}}},
                    Uncorrected{"a rate of 0", 1, {{3, 0}}},
                    Uncorrected{"a rate of 0.5", 1, {{1, 0}}},
                    Uncorrected{"a rate above 0.5", 1, {{2, 0}}},
                    Uncorrected{"a result beyond the count", 1, {{0, 1}}},
                    Uncorrected{"a later measurement replaces the rate", 1, {{0, 0}, {5, 0}}}));

TEST(Mitigate, TheLastMeasurementIntoAResultSetsItsRate) {
  // across blocks, in block order
  const ir::Program p = build::program(ir::Profile::Unrestricted, {.qubits = 8, .results = 1},
                                       {build::block({build::measure(5, 0)}, build::br(1)),
                                        build::block({build::measure(0, 0)}, build::ret())});
  EXPECT_EQ(device().mitigate(p, {{"0", 3}, {"1", 1}}), std::optional(Outcomes{{"0", 1.0}}));
}

TEST(Mitigate, ReadsOutcomeTextsByCharacter) {
  const Calibration &c = device();
  // a longer text is folded onto its first n characters, a shorter one reads 0 where it ends,
  // and any character but "1" is a zero
  EXPECT_EQ(c.mitigate(measuring(2, {}), {{"0111", 2}, {"1", 1}, {"x1", 1}}),
            std::optional(Outcomes{{"01", 0.75}, {"10", 0.25}}));
  // characters, not bytes: "é" is two bytes but one result
  EXPECT_EQ(c.mitigate(measuring(3, {}), {{"1\u00e91", 1}}), std::optional(Outcomes{{"101", 1.0}}));
  EXPECT_EQ(c.mitigate(measuring(2, {}), {{"\u00e91", 1}}), std::optional(Outcomes{{"01", 1.0}}));
}

TEST(Mitigate, DropsSharesUpToOneInABillion) {
  const Calibration &c = device();
  const ir::Program p = measuring(1, {});
  // the share of "1" comes out exactly at the threshold: dropped
  const double at = (1.0 / 1e9) / ((999'999'999 / 1e9) + (1.0 / 1e9));
  ASSERT_EQ(at, 1e-9);
  const auto dropped = c.mitigate(p, {{"0", 999'999'999}, {"1", 1}});
  ASSERT_TRUE(dropped.has_value());
  ASSERT_EQ(dropped->size(), 1u);
  EXPECT_EQ(dropped->front().first, "0");
  // just above it: kept, last
  const auto kept = c.mitigate(p, {{"0", 999'999'998}, {"1", 2}});
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_EQ(kept->back().first, "1");
  EXPECT_DOUBLE_EQ(kept->back().second, 2e-9);
}

// Counts made from a known distribution by the forward model (each result flipped with its
// qubit's rate, independently) are mitigated back to that distribution.
TEST(Mitigate, InvertsTheForwardFlipModel) {
  std::mt19937_64 rng(20240517);
  std::uniform_real_distribution<double> weight(0.05, 1.0), flip(0.01, 0.3);
  for (int round = 0; round < 5; ++round) {
    constexpr std::uint32_t n = 4;
    // results 0..3 measured on qubits 3, 1, 0, 2; qubit 2 has no rate
    const std::vector<ir::QubitId> qubit_of = {3, 1, 0, 2};
    std::vector<double> rate(n, 0.0);
    std::string text = "cx 0 1 0.1\n";
    for (std::uint32_t k = 0; k < n; ++k) {
      if (qubit_of[k] == 2)
        continue;
      rate[k] = flip(rng);
      text += "readout " + std::to_string(qubit_of[k]) + " " + std::to_string(rate[k]) + "\n";
    }
    const Calibration c = parsed(text);
    for (std::uint32_t k = 0; k < n; ++k) // the file holds the rates as printed
      if (const double *e = c.readout_error.find(qubit_of[k]))
        rate[k] = *e;

    std::vector<double> truth(1u << n);
    double sum = 0.0;
    for (double &t : truth)
      sum += t = weight(rng);
    for (double &t : truth)
      t /= sum;
    Counts counts;
    for (std::size_t i = 0; i < truth.size(); ++i) {
      double noisy = 0.0;
      for (std::size_t j = 0; j < truth.size(); ++j) {
        double chance = truth[j];
        for (std::uint32_t k = 0; k < n; ++k)
          chance *= ((i ^ j) >> k & 1) ? rate[k] : 1.0 - rate[k];
        noisy += chance;
      }
      std::string outcome(n, '0');
      for (std::uint32_t k = 0; k < n; ++k)
        outcome[k] = (i >> k & 1) ? '1' : '0';
      counts[outcome] = static_cast<std::uint64_t>(std::llround(noisy * 1e15));
    }

    std::vector<std::pair<ir::QubitId, ir::ResultId>> measured;
    for (std::uint32_t k = 0; k < n; ++k)
      measured.emplace_back(qubit_of[k], k);
    const auto out = c.mitigate(measuring(n, measured), counts);
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->size(), truth.size());
    for (std::size_t r = 0; r < out->size(); ++r) {
      const auto &[outcome, share] = (*out)[r];
      std::size_t i = 0;
      for (std::uint32_t k = 0; k < n; ++k)
        i |= std::size_t{outcome[k] == '1'} << k;
      EXPECT_NEAR(share, truth[i], 1e-9) << outcome;
      if (r > 0) {
        EXPECT_GE((*out)[r - 1].second, share);
      }
    }
  }
}

} // namespace
} // namespace vorn::calibration
