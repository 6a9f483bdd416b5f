// The tally of sampled shots against the one it replaced, which keyed every outcome by its text in
// a hash map and then summed the entries into the ordered maps: on seeded random streams of
// outcomes, wide and narrow, with few outcomes and with nearly all distinct, without results and
// beyond 64 of them, both give the same maps; and sampled runs of random programs with output
// records give the `returned` tally that writing out every outcome's records gave.
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "ir/ir.hpp"
#include "program_builder.hpp"
#include "simulator/exec.hpp"
#include "simulator/rng.hpp"
#include "support/interrupt.hpp"

namespace {

namespace exec = vorn::simulator::exec;
using vorn::simulator::SplitMix64;
using Map = std::map<std::string, std::uint64_t>;

// The tally read in order into a map under `text(results)`, each key checked to come after the
// one before; false when the reading stopped.
bool read_in_order(const exec::Tally &tally, Map &out,
                   const std::function<std::string(const std::vector<bool> &)> &text) {
  std::string last;
  return tally.ordered([&](const std::vector<bool> &results, std::uint64_t shots) {
    std::string key = text(results);
    EXPECT_TRUE(out.empty() || key > last) << key << " after " << last;
    last = key;
    out[key] += shots;
  });
}

// The tally read in no order under `text(results)`, where outcomes may share a text.
bool read_summed(const exec::Tally &tally, Map &out,
                 const std::function<std::string(const std::vector<bool> &)> &text) {
  return tally.each(
      [&](const std::vector<bool> &results, std::uint64_t shots) { out[text(results)] += shots; });
}

// The tally as it was: each shot's results as a text of "0"/"1" in a hash map; at the end every
// entry, its results read back from the text, summed under its count key and under its text.
class Reference {
public:
  explicit Reference(std::size_t n) : n_(n) {}
  void add(const std::vector<bool> &results, std::uint64_t shots) {
    std::string key;
    for (const bool bit : results)
      key += bit ? '1' : '0';
    seen_[key] += shots;
  }
  Map counts() const {
    return summed([](const std::vector<bool> &results) { return exec::count_key(results); });
  }
  Map summed(const std::function<std::string(const std::vector<bool> &)> &text) const {
    Map out;
    std::vector<bool> results(n_);
    for (const auto &[bits, shots] : seen_) {
      for (std::size_t r = 0; r < n_; ++r)
        results[r] = bits[r] == '1';
      out[text(results)] += shots;
    }
    return out;
  }

private:
  std::size_t n_;
  std::unordered_map<std::string, std::uint64_t> seen_;
};

// A text that many outcomes share: the number of ones and the first three results, as a record
// list of a few of the results would give.
std::string coarse(const std::vector<bool> &results) {
  std::size_t ones = 0;
  for (const bool bit : results)
    ones += bit ? 1 : 0;
  std::string out = std::to_string(ones) + ":";
  for (std::size_t r = 0; r < results.size() && r < 3; ++r)
    out += results[r] ? '1' : '0';
  return out;
}

struct Stream {
  std::string name;
  std::size_t results; // per shot
  std::size_t shots;
  std::size_t pool; // distinct outcomes drawn from; 0: every shot a fresh random outcome
  bool weighted;    // shots counted 1 to 4 times, as the state vector's draws come
  std::uint64_t seed;
};
void PrintTo(const Stream &s, std::ostream *os) { *os << s.name; }

std::vector<bool> random_results(std::size_t n, std::uint64_t &rng) {
  std::vector<bool> out(n);
  for (std::size_t r = 0; r < n; ++r)
    out[r] = (SplitMix64::next_u64(rng) & 1) != 0;
  return out;
}

class TallyStream : public ::testing::TestWithParam<Stream> {};

TEST_P(TallyStream, GivesTheReferenceMaps) {
  const Stream &s = GetParam();
  std::uint64_t rng = s.seed;
  std::vector<std::vector<bool>> pool;
  for (std::size_t i = 0; i < s.pool; ++i)
    pool.push_back(random_results(s.results, rng));
  exec::Tally tally(s.results);
  Reference reference(s.results);
  for (std::size_t shot = 0; shot < s.shots; ++shot) {
    const std::vector<bool> results =
        s.pool == 0 ? random_results(s.results, rng) : pool[SplitMix64::next_u64(rng) % s.pool];
    const std::uint64_t times = s.weighted ? 1 + SplitMix64::next_u64(rng) % 4 : 1;
    std::vector<bool> &next = tally.fresh();
    for (std::size_t r = 0; r < s.results; ++r)
      if (results[r])
        tally.set(static_cast<vorn::ir::ResultId>(r), true);
    // A result id beyond the results is ignored, as the draws' plans may hold one.
    tally.set(static_cast<vorn::ir::ResultId>(s.results), true);
    EXPECT_EQ(next, results);
    tally.add(times);
    reference.add(results, times);
  }
  Map counts, texts;
  ASSERT_TRUE(read_in_order(tally, counts, exec::count_key));
  ASSERT_TRUE(read_summed(tally, texts, coarse));
  EXPECT_EQ(counts, reference.counts());
  EXPECT_EQ(texts, reference.summed(coarse));
  if (s.pool == 0 && s.results >= 40) {
    EXPECT_EQ(tally.size(), s.shots); // the stream had what it was meant to: all distinct
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, TallyStream,
    ::testing::Values(
        // More distinct outcomes than one sorted run holds, so the runs are merged.
        Stream{"wide_all_distinct", 22, 60'000, 0, true, 1},
        Stream{"wide_few_outcomes", 22, 20'000, 5, true, 2},
        Stream{"narrow", 3, 5'000, 0, false, 3}, Stream{"one_result", 1, 1'000, 0, true, 4},
        Stream{"no_results", 0, 1'000, 0, true, 5}, Stream{"sixty_four", 64, 3'000, 0, false, 6},
        Stream{"sixty_five", 65, 3'000, 40, true, 7},
        Stream{"beyond_two_words", 130, 20'000, 0, true, 8},
        Stream{"beyond_two_words_repeated", 130, 20'000, 300, false, 9}),
    [](const auto &info) { return info.param.name; });

// Outcomes that differ only beyond the first word are told apart, and ordered, by the later
// words: "(no measurements)" stands alone for a program without results.
TEST(Tally, KeysInTextOrderAcrossWords) {
  exec::Tally wide(70);
  for (const std::size_t r : {69u, 0u, 64u, 63u}) {
    wide.fresh();
    wide.set(static_cast<vorn::ir::ResultId>(r), true);
    wide.add(r + 1);
  }
  Map counts;
  ASSERT_TRUE(read_in_order(wide, counts, exec::count_key));
  std::vector<std::string> keys;
  for (const auto &[key, shots] : counts) {
    keys.push_back(key);
    EXPECT_EQ(key[shots - 1], '1');
  }
  const auto one_at = [](std::size_t r) {
    std::string key(70, '0');
    key[r] = '1';
    return key;
  };
  EXPECT_EQ(keys, (std::vector<std::string>{one_at(69), one_at(64), one_at(63), one_at(0)}));

  exec::Tally none(0);
  none.fresh();
  none.add(3);
  none.add(4);
  Map empty;
  ASSERT_TRUE(read_in_order(none, empty, exec::count_key));
  EXPECT_EQ(empty, (Map{{"(no measurements)", 7}}));
}

// A tally asked to stop ends its reading at once, with false.
TEST(Tally, ReadingLooksAtTheStopRequest) {
  exec::Tally tally(22);
  std::uint64_t rng = 11;
  for (int shot = 0; shot < 50'000; ++shot) {
    tally.fresh() = random_results(22, rng);
    tally.add();
  }
  vorn::interrupt::Flag flag;
  const vorn::interrupt::Scope scope(&flag);
  Map counts, texts;
  ASSERT_TRUE(read_in_order(tally, counts, exec::count_key));
  flag.set();
  EXPECT_FALSE(read_summed(tally, texts, coarse));
  Map again;
  EXPECT_FALSE(read_in_order(tally, again, exec::count_key));
  EXPECT_TRUE(again.empty());
}

// ---- returned values of sampled runs ----

using vorn::ir::Op;
using vorn::ir::OutputKind;
using vorn::ir::Program;

// The `returned` tally as it was made: for each outcome of `counts`, the items of the records
// made with its results and written out, summed under that text. The records here capture
// constants and results only, so the values of the single run play no part.
Map returned_by_outcome(const Program &p, const Map &counts) {
  Map out;
  for (const auto &[key, shots] : counts) {
    std::vector<bool> results(p.num_results);
    for (std::size_t r = 0; r < p.num_results; ++r)
      results[r] = key[r] == '1';
    std::vector<exec::Returned> items;
    for (const Op &op : p.blocks[0].ops)
      if (auto item = exec::recorded(op, exec::Values{}, results))
        items.push_back(*item);
    out[exec::format_returned(items)] += shots;
  }
  return out;
}

// A straight-line program of `seed`: ry on every qubit and a few cx, measurements of random
// qubits into random results (some twice, some results never), then records. `whole` records
// the results as one array in order; otherwise records of random results (repeated, out of
// order, beyond the register) among containers, ends and constants.
Program recording(std::uint64_t seed, bool whole) {
  namespace build = vorn::build;
  std::uint64_t rng = seed;
  const auto below = [&](std::uint64_t n) { return SplitMix64::next_u64(rng) % n; };
  const auto qubits = static_cast<std::uint32_t>(3 + below(8));
  const auto results = static_cast<std::uint32_t>(qubits - 2 + below(5));
  std::vector<Op> ops;
  for (vorn::ir::QubitId q = 0; q < qubits; ++q)
    ops.push_back(build::gate(vorn::ir::GateKind::Ry, {}, {q},
                              {build::real(0.3 + 2.5 * SplitMix64::next_f64(rng))}));
  for (std::uint32_t i = 0; i < qubits / 2; ++i) {
    const auto a = static_cast<vorn::ir::QubitId>(below(qubits));
    const auto b = static_cast<vorn::ir::QubitId>((a + 1 + below(qubits - 1)) % qubits);
    ops.push_back(build::gate(vorn::ir::GateKind::X, {a}, {b}));
  }
  for (std::uint32_t i = 0; i < results + 1; ++i)
    ops.push_back(build::measure(static_cast<vorn::ir::QubitId>(below(qubits)),
                                 static_cast<vorn::ir::ResultId>(below(results))));
  const auto result = [&](std::uint64_t r) {
    return build::record_result(static_cast<vorn::ir::ResultId>(r));
  };
  if (whole) {
    ops.push_back(build::record(OutputKind::Array, {.count = results}));
    for (std::uint32_t r = 0; r < results; ++r)
      ops.push_back(result(r));
  } else {
    for (std::uint64_t i = 0, n = 2 + below(12); i < n; ++i) {
      switch (below(8)) {
      case 0:
        ops.push_back(build::record(below(2) ? OutputKind::Tuple : OutputKind::Array,
                                    {.count = static_cast<std::int64_t>(below(4))}));
        break;
      case 1:
        ops.push_back(build::record(below(2) ? OutputKind::TupleEnd : OutputKind::ArrayEnd));
        break;
      case 2:
        ops.push_back(build::record(OutputKind::Bool, {.value = build::boolean(below(2) == 1)}));
        break;
      case 3:
        ops.push_back(build::record_value(build::num(static_cast<std::int64_t>(below(200)))));
        break;
      default: // results, now and then one beyond the register
        ops.push_back(result(below(results + 1)));
      }
    }
  }
  return build::program(vorn::ir::Profile::Unrestricted,
                        {.qubits = qubits, .results = results, .values = 4},
                        {build::block("entry", std::move(ops), build::ret())});
}

class SampledReturns : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(SampledReturns, AreThoseOfEveryOutcomeWrittenOut) {
  for (const bool whole : {true, false}) {
    const Program p = recording(GetParam(), whole);
    auto out = exec::execute_vector(p, {.shots = 5000, .seed = GetParam()});
    ASSERT_TRUE(out.has_value());
    ASSERT_FALSE(out->counts.empty());
    EXPECT_EQ(out->returned, returned_by_outcome(p, out->counts)) << (whole ? "whole" : "mixed");
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, SampledReturns, ::testing::Range<std::uint64_t>(1, 41));

} // namespace
