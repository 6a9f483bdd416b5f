// Swap elision: removed swaps, rewritten ops and the final layout, with random circuits checked
// against the unitary of the unchanged program permuted by the reported layout.
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "device/route.hpp"
#include "program_builder.hpp"
#include "unitary_check.hpp"

namespace vorn::route {
namespace {

using namespace vorn::build;
using ir::GateKind;
using ir::Profile;
using Layout = std::vector<std::uint64_t>;

ir::Op swap(QubitId a, QubitId b) { return gate(GateKind::Swap, {}, {a, b}); }
ir::Op cx(QubitId c, QubitId t) { return gate(GateKind::X, {c}, {t}); }

struct Case {
  std::string name;
  ir::Program before;
  std::vector<std::vector<ir::Op>> after; // the ops of each block
  Layout layout;
  std::uint64_t removed;
};
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

ir::Program one_block(std::uint32_t qubits, std::vector<ir::Op> ops, ir::Term term = ret()) {
  return program(Profile::Adaptive, {.qubits = qubits, .results = 2},
                 {block(std::move(ops), std::move(term))});
}

class Elide : public ::testing::TestWithParam<Case> {};

TEST_P(Elide, RemovesSwapsAndReportsTheLayout) {
  const Case &c = GetParam();
  ir::Program p = c.before;
  const auto [layout, removed] = elide_swaps(p);
  EXPECT_EQ(layout, c.layout);
  EXPECT_EQ(removed, c.removed);
  ASSERT_EQ(p.blocks.size(), c.after.size());
  for (std::size_t b = 0; b < c.after.size(); ++b)
    EXPECT_EQ(p.blocks[b].ops, c.after[b]) << "block " << b;
  // Only ops change.
  for (std::size_t b = 0; b < c.after.size(); ++b)
    p.blocks[b].ops = c.before.blocks[b].ops;
  EXPECT_EQ(p, c.before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Elide,
    ::testing::Values(
        Case{"one_swap", one_block(2, {swap(0, 1), measure(0, 0)}), {{measure(1, 0)}}, {1, 0}, 1},
        Case{"two_swaps_cancel",
             one_block(2, {swap(0, 1), swap(0, 1), measure(0, 0)}),
             {{measure(0, 0)}},
             {0, 1},
             2},
        Case{"three_qubits",
             one_block(3, {swap(0, 1), cx(0, 2), swap(1, 2)}),
             {{cx(1, 2)}},
             {1, 2, 0},
             2},
        Case{"controlled_swap_kept",
             one_block(3, {swap(0, 2), gate(GateKind::Swap, {0}, {1, 2}), measure(2, 1)}),
             {{gate(GateKind::Swap, {2}, {1, 0}), measure(0, 1)}},
             {2, 1, 0},
             1},
        // A swap after the last op still moves the layout.
        Case{"trailing_and_inner",
             one_block(3, {gate(GateKind::H, {}, {2}), swap(2, 0), cx(2, 1), swap(1, 0)},
                       unreachable()),
             {{gate(GateKind::H, {}, {2}), cx(0, 1)}},
             {1, 2, 0},
             2},
        Case{"self_branch",
             one_block(2, {swap(0, 1), measure(0, 0)}, br(0)),
             {{swap(0, 1), measure(0, 0)}},
             {0, 1},
             0},
        Case{"no_swaps",
             one_block(2, {cx(0, 1), measure(1, 0)}),
             {{cx(0, 1), measure(1, 0)}},
             {0, 1},
             0},
        Case{"two_returning_blocks",
             program(Profile::Adaptive, {.qubits = 2, .results = 2},
                     {block({swap(0, 1), measure(0, 0)}, ret()),
                      block({swap(1, 0), swap(0, 1), measure(1, 1)}, ret())}),
             {{measure(1, 0)}, {measure(1, 1)}},
             {0, 1},
             3},
        // Only the block that ends the program is processed.
        Case{"branch_then_return",
             program(Profile::Adaptive, {.qubits = 2, .results = 2},
                     {block({swap(0, 1), measure(0, 0)}, br(1)),
                      block({swap(0, 1), measure(0, 1)}, ret())}),
             {{swap(0, 1), measure(0, 0)}, {measure(1, 1)}},
             {0, 1},
             1},
        // A qubit beyond the count (after a front-end error) leaves its block unchanged.
        Case{"qubit_beyond_count",
             one_block(2, {swap(0, 1), measure(5, 0)}),
             {{swap(0, 1), measure(5, 0)}},
             {0, 1},
             0},
        Case{"swap_beyond_count",
             one_block(2, {swap(0, 9), measure(0, 0)}),
             {{swap(0, 9), measure(0, 0)}},
             {0, 1},
             0}));

// Random circuits of one block: the unchanged program's unitary equals the elided one's with
// the output qubits renamed by the layout (what was on v ends on layout[v]).
TEST(ElideUnitary, LayoutAccountsForEveryRemovedSwap) {
  std::mt19937_64 rng(0xe11de);
  for (int round = 0; round < 60; ++round) {
    const std::uint32_t n = 2 + rng() % 3;
    std::vector<ir::Op> ops;
    for (int k = 0, len = 2 + rng() % 10; k < len; ++k) {
      const QubitId a = rng() % n, b = (a + 1 + rng() % (n - 1)) % n;
      switch (rng() % 4) {
      case 0:
        ops.push_back(swap(a, b));
        break;
      case 1:
        ops.push_back(cx(a, b));
        break;
      case 2:
        ops.push_back(gate(GateKind::Ry, {}, {a}, {real(0.2 + 0.3 * (rng() % 9))}));
        break;
      default:
        ops.push_back(gate(GateKind::Rz, {b}, {a}, {real(0.7)}));
      }
    }
    const ir::Program before = one_block(n, ops);
    ir::Program after = before;
    const auto [layout, removed] = elide_swaps(after);
    std::uint64_t swaps = 0;
    for (const ir::Op &op : ops)
      swaps += op.as_gate()->kind.tag == GateKind::Swap;
    ASSERT_EQ(removed, swaps);
    const auto u = fixture::unitary_of(before);
    const auto v = fixture::unitary_of(after);
    ASSERT_TRUE(u && v);
    for (std::size_t i = 0; i < u->dim; ++i) {
      std::size_t moved = 0;
      for (std::uint32_t q = 0; q < n; ++q)
        moved |= ((i >> q) & 1) << layout[q];
      for (std::size_t k = 0; k < u->dim; ++k)
        ASSERT_LT(std::abs((*u)(i, k) - (*v)(moved, k)), 1e-9)
            << round << ": row " << i << " column " << k;
    }
  }
}

} // namespace
} // namespace vorn::route
