// The inline-then-heap vector behind a gate's qubit and parameter lists, against std::vector.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "support/small_vector.hpp"

namespace vorn {
namespace {

using Small = SmallVector<std::uint32_t, 2>;

std::vector<std::uint32_t> as_vector(const Small &v) { return {v.begin(), v.end()}; }

// Random pushes, clears, copies and moves, mirrored on std::vector, across the inline/heap edge.
TEST(SmallVector, BehavesAsAVectorAcrossTheSpill) {
  std::mt19937 rng(37);
  Small v;
  std::vector<std::uint32_t> ref;
  for (int step = 0; step < 4000; ++step) {
    switch (rng() % 8) {
    case 0:
      v.clear();
      ref.clear();
      break;
    case 1: { // copy, then check the copy is independent
      Small copy = v;
      ASSERT_EQ(as_vector(copy), ref);
      if (!copy.empty())
        copy[0] += 1;
      ASSERT_EQ(as_vector(v), ref);
      break;
    }
    case 2: { // move out and back
      Small moved = std::move(v);
      ASSERT_TRUE(v.empty());
      v = std::move(moved);
      break;
    }
    case 3: { // copy-assign over a vector of another size
      Small other{1, 2, 3, 4, 5};
      other = v;
      ASSERT_EQ(other, v);
      break;
    }
    case 4: // push an element of the vector itself, which growing may free
      if (!v.empty()) {
        const std::uint32_t first = v[0];
        v.push_back(v[0]);
        ref.push_back(first);
        break;
      }
      [[fallthrough]];
    default: {
      const auto x = static_cast<std::uint32_t>(rng());
      v.push_back(x);
      ref.push_back(x);
    }
    }
    ASSERT_EQ(v.size(), ref.size());
    ASSERT_EQ(as_vector(v), ref);
  }
}

TEST(SmallVector, SpillsOnlyBeyondItsInlineCapacity) {
  Small v{1, 2};
  EXPECT_FALSE(v.spilled());
  v.push_back(3);
  EXPECT_TRUE(v.spilled());
  EXPECT_EQ(as_vector(v), (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST(SmallVector, EqualityComparesElementsWhateverTheStorage) {
  Small spilled{7, 8, 9};
  spilled.clear();
  spilled.push_back(7);
  EXPECT_TRUE(spilled.spilled());
  EXPECT_EQ(spilled, (Small{7}));
  EXPECT_FALSE(spilled == (Small{7, 8}));
  EXPECT_FALSE(spilled == Small{});
}

TEST(SmallVector, ConvertsFromAndToTheStandardForms) {
  const std::vector<std::uint32_t> items{4, 5, 6};
  Small v = items;
  std::span<const std::uint32_t> view = v;
  EXPECT_EQ(std::vector<std::uint32_t>(view.begin(), view.end()), items);
  EXPECT_EQ(view.data(), v.data());
}

} // namespace
} // namespace vorn
