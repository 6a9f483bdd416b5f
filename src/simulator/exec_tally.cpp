// Tallies of shots by their results, as every sampled road keeps them: hundreds of thousands of
// distinct outcomes cost a packed key and a hash probe each, and their texts are written once, in
// order, at the end.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "simulator/exec.hpp"
#include "support/interrupt.hpp"
#include "support/panic.hpp"

namespace vorn::simulator::exec {

namespace {

// Outcomes handled between two looks at the stop request: each costs tens of nanoseconds.
constexpr std::size_t kPollEntries = std::size_t{1} << 14;
// The runs that the sort below orders whole, a millisecond or so each, before merging them.
constexpr std::size_t kSortRun = std::size_t{1} << 14;

// SplitMix64's finaliser: every bit of the key moves every bit of the hash.
std::uint64_t mix(std::uint64_t x) {
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EB;
  return x ^ (x >> 31);
}

// Sorts `items` by `less` in pieces between looks at the stop request: runs of kSortRun items
// sorted whole, then merged two by two through a buffer. False, part done, when asked to stop.
template <class T, class Less> bool sort_looking(std::vector<T> &items, Less less) {
  const std::size_t n = items.size();
  for (std::size_t first = 0; first < n; first += kSortRun) {
    if (vorn::interrupted())
      return false;
    std::sort(items.begin() + static_cast<std::ptrdiff_t>(first),
              items.begin() + static_cast<std::ptrdiff_t>(std::min(n, first + kSortRun)), less);
  }
  if (n <= kSortRun)
    return true;
  std::vector<T> merged(n);
  interrupt::Poll stop_asked(kPollEntries);
  for (std::size_t width = kSortRun; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(n, lo + width);
      const std::size_t hi = std::min(n, lo + 2 * width);
      std::size_t a = lo, b = mid, to = lo;
      while (a < mid && b < hi) {
        if (stop_asked())
          return false;
        merged[to++] = std::move(less(items[b], items[a]) ? items[b++] : items[a++]);
      }
      to = static_cast<std::size_t>(std::move(items.begin() + static_cast<std::ptrdiff_t>(a),
                                              items.begin() + static_cast<std::ptrdiff_t>(mid),
                                              merged.begin() + static_cast<std::ptrdiff_t>(to)) -
                                    merged.begin());
      std::move(items.begin() + static_cast<std::ptrdiff_t>(b),
                items.begin() + static_cast<std::ptrdiff_t>(hi),
                merged.begin() + static_cast<std::ptrdiff_t>(to));
    }
    items.swap(merged);
  }
  return true;
}

} // namespace

Tally::Tally(std::size_t num_results)
    : width_(num_results), words_(std::max<std::size_t>(1, (num_results + 63) / 64)),
      results_(num_results), key_(words_) {}

std::vector<bool> &Tally::fresh() {
  std::fill(results_.begin(), results_.end(), false);
  return results_;
}

std::uint64_t Tally::hash(const std::uint64_t *key) const {
  std::uint64_t h = 0;
  for (std::size_t w = 0; w < words_; ++w)
    h = mix(h ^ (key[w] + 0x9E3779B97F4A7C15));
  return h;
}

void Tally::add(std::uint64_t shots) {
  if (results_.size() != width_)
    panic("a draw changed the number of results of a shot");
  std::fill(key_.begin(), key_.end(), 0);
  std::size_t r = 0;
  for (const bool bit : results_) {
    if (bit)
      key_[r / 64] |= std::uint64_t{1} << (63 - r % 64);
    ++r;
  }
  if (2 * (size() + 1) > slots_.size())
    grow();
  const std::uint64_t h = hash(key_.data());
  const auto tag = static_cast<std::uint32_t>(h >> 32);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = h & mask;; at = (at + 1) & mask) {
    Slot &slot = slots_[at];
    if (slot.entry == 0) {
      if (size() >= std::numeric_limits<std::uint32_t>::max())
        throw std::bad_alloc();
      keys_.insert(keys_.end(), key_.begin(), key_.end());
      shots_.push_back(shots);
      slot = {tag, static_cast<std::uint32_t>(size())};
      return;
    }
    if (slot.tag == tag &&
        std::equal(key_.begin(), key_.end(),
                   keys_.begin() + static_cast<std::ptrdiff_t>((slot.entry - 1) * words_))) {
      shots_[slot.entry - 1] += shots;
      return;
    }
  }
}

void Tally::grow() {
  slots_.assign(std::max<std::size_t>(16, 2 * slots_.size()), Slot{0, 0});
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t entry = 0; entry < size(); ++entry) {
    const std::uint64_t h = hash(keys_.data() + entry * words_);
    std::size_t at = h & mask;
    while (slots_[at].entry != 0)
      at = (at + 1) & mask;
    slots_[at] = {static_cast<std::uint32_t>(h >> 32), static_cast<std::uint32_t>(entry + 1)};
  }
}

void Tally::unpack(const std::uint64_t *key, std::vector<bool> &results) const {
  results.assign(width_, false);
  for (std::size_t w = 0; w < words_; ++w)
    for (std::uint64_t bits = key[w]; bits != 0; bits &= bits - 1)
      results[w * 64 + 63 - static_cast<std::size_t>(std::countr_zero(bits))] = true;
}

bool Tally::ordered(
    const std::function<void(const std::vector<bool> &, std::uint64_t)> &each) const {
  // Ordered by the first word, the whole key where it fits one (later words only break ties),
  // with the shots at hand: the outcomes are then read in order without a look elsewhere.
  struct Row {
    std::uint64_t first;
    std::uint64_t shots;
    std::size_t entry;
  };
  std::vector<Row> order(size());
  for (std::size_t entry = 0; entry < size(); ++entry)
    order[entry] = {keys_[entry * words_], shots_[entry], entry};
  const auto key = [&](const Row &row) {
    return words_ == 1 ? &row.first : keys_.data() + row.entry * words_;
  };
  if (!sort_looking(order, [&](const Row &a, const Row &b) {
        if (a.first != b.first || words_ == 1)
          return a.first < b.first;
        return std::lexicographical_compare(key(a), key(a) + words_, key(b), key(b) + words_);
      }))
    return false;
  std::vector<bool> results;
  interrupt::Poll stop_asked(kPollEntries);
  for (const Row &row : order) {
    if (stop_asked())
      return false;
    unpack(key(row), results);
    each(results, row.shots);
  }
  return true;
}

bool Tally::each(const std::function<void(const std::vector<bool> &, std::uint64_t)> &each) const {
  std::vector<bool> results;
  interrupt::Poll stop_asked(kPollEntries);
  for (std::size_t entry = 0; entry < size(); ++entry) {
    if (stop_asked())
      return false;
    unpack(keys_.data() + entry * words_, results);
    each(results, shots_[entry]);
  }
  return true;
}

} // namespace vorn::simulator::exec
