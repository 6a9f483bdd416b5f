#include "qir/ast.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace vorn {
namespace {

// The label table against a hash map of the same labels, on random sequences of insertions and
// look-ups: labels that repeat (a later index wins), the empty label, labels that differ in one
// byte, and tables that grow from empty or are sized first.
TEST(LabelTable, MatchesAMapOnRandomLabels) {
  std::mt19937_64 rng(112);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const std::size_t count = round % 20 == 0 ? 50'000 : rng() % 300;
    const std::size_t distinct = 1 + rng() % (count + 1);
    std::vector<std::string> labels;
    for (std::size_t i = 0; i < distinct; ++i)
      labels.push_back(i == 0 ? std::string() : "b" + std::to_string(rng() % (2 * distinct)));
    ast::LabelTable table;
    if (round % 2 == 1)
      table.reserve(count);
    std::unordered_map<std::string, std::uint32_t> reference;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::string &label = labels[rng() % labels.size()];
      ASSERT_EQ(table.insert_or_assign(label, i), !reference.contains(label));
      reference.insert_or_assign(label, i);
    }
    ASSERT_EQ(table.size(), reference.size());
    for (std::size_t i = 0; i < 2 * distinct; ++i) {
      const std::string label = i == 0 ? std::string() : "b" + std::to_string(i);
      const auto *found = table.find(label);
      const auto it = reference.find(label);
      ASSERT_EQ(found != table.end(), it != reference.end()) << label;
      ASSERT_EQ(table.contains(label), it != reference.end());
      if (found != table.end()) {
        EXPECT_EQ(found->first, label);
        EXPECT_EQ(found->second, it->second);
      }
    }
  }
}

TEST(LabelTable, EmptyFindsNothing) {
  const ast::LabelTable table;
  EXPECT_EQ(table.find(""), table.end());
  EXPECT_FALSE(table.contains("entry"));
  EXPECT_EQ(table.size(), 0u);
}

} // namespace
} // namespace vorn
