// Control-flow analyses of the OpenQASM 3 writer: which blocks lie on a cycle, and where the
// nested form of a conditional branch joins again. Both run in (near) linear time over the
// edges, with explicit stacks, so a program of 100,000 branches costs neither gigabytes of
// post-dominator sets nor a deep native stack.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "emit/codegen.hpp"
#include "support/interrupt.hpp"

namespace vorn::codegen {

namespace {

// How many blocks each analysis passes between looks at the stop request. An analysis asked to
// stop returns what it has, which the writer, seeing the request, drops.
constexpr std::size_t kPollBlocks = std::size_t{1} << 14;

// Successor lists by block position; targets that name no block are left out, since no path
// can continue through them.
std::vector<std::vector<ir::BlockId>> successor_lists(const ir::Program &program) {
  const auto n = program.blocks.size();
  std::vector<std::vector<ir::BlockId>> succ(n);
  interrupt::Poll stop_asked(kPollBlocks);
  for (std::size_t b = 0; b < n && !stop_asked(); ++b)
    for (ir::BlockId s : program.blocks[b].term.successors())
      if (s < n)
        succ[b].push_back(s);
  return succ;
}

} // namespace

std::vector<ir::BlockId> looping_blocks(const ir::Program &program) {
  // Tarjan's strongly connected components, iteratively: a block loops when its component has
  // more than one block, or when it has an edge to itself.
  const auto succ = successor_lists(program);
  const auto n = succ.size();
  constexpr std::uint32_t kUnseen = UINT32_MAX;
  std::vector<std::uint32_t> index(n, kUnseen), low(n, 0);
  std::vector<bool> on_stack(n, false), looping(n, false);
  std::vector<ir::BlockId> scc_stack;
  std::vector<std::pair<ir::BlockId, std::size_t>> work; // (block, next successor)
  std::uint32_t counter = 0;
  interrupt::Poll stop_asked(kPollBlocks);
  for (std::size_t root = 0; root < n; ++root) {
    if (index[root] != kUnseen)
      continue;
    auto visit = [&](ir::BlockId b) {
      index[b] = low[b] = counter++;
      scc_stack.push_back(b);
      on_stack[b] = true;
      work.emplace_back(b, 0);
    };
    visit(static_cast<ir::BlockId>(root));
    while (!work.empty()) {
      if (stop_asked())
        return {};
      auto &[b, next] = work.back();
      if (next < succ[b].size()) {
        const ir::BlockId s = succ[b][next++];
        if (s == b)
          looping[b] = true;
        if (index[s] == kUnseen)
          visit(s); // invalidates b and next; the loop re-reads the top
        else if (on_stack[s])
          low[b] = std::min(low[b], index[s]);
        continue;
      }
      const ir::BlockId done = b;
      work.pop_back();
      if (!work.empty())
        low[work.back().first] = std::min(low[work.back().first], low[done]);
      if (low[done] != index[done])
        continue;
      // `done` roots a component: everything above it on the stack belongs to it.
      const auto first = std::find(scc_stack.rbegin(), scc_stack.rend(), done).base() - 1;
      const bool cycle = scc_stack.end() - first > 1;
      for (auto it = first; it != scc_stack.end(); ++it) {
        on_stack[*it] = false;
        if (cycle)
          looping[*it] = true;
      }
      scc_stack.erase(first, scc_stack.end());
    }
  }
  std::vector<ir::BlockId> out;
  for (std::size_t b = 0; b < n; ++b)
    if (looping[b])
      out.push_back(static_cast<ir::BlockId>(b));
  return out;
}

std::optional<std::vector<std::optional<ir::BlockId>>> join_blocks(const ir::Program &program) {
  const auto n = program.blocks.size();
  for (const auto &block : program.blocks)
    if (std::holds_alternative<ir::Term::Switch>(block.term.v))
      return std::nullopt;
  std::vector<std::optional<ir::BlockId>> joins(n);
  if (n == 0 || program.entry >= n)
    return joins;
  const auto succ = successor_lists(program);

  // Depth-first search from the entry: a successor still on the stack closes a cycle; otherwise
  // the postorder lists every successor before its predecessors.
  std::vector<bool> visited(n, false), on_stack(n, false);
  std::vector<ir::BlockId> postorder;
  std::vector<std::pair<ir::BlockId, std::size_t>> work;
  visited[program.entry] = on_stack[program.entry] = true;
  work.emplace_back(program.entry, 0);
  interrupt::Poll stop_asked(kPollBlocks);
  while (!work.empty()) {
    if (stop_asked())
      return std::nullopt;
    auto &[b, next] = work.back();
    if (next < succ[b].size()) {
      const ir::BlockId s = succ[b][next++];
      if (on_stack[s])
        return std::nullopt;
      if (!visited[s]) {
        visited[s] = on_stack[s] = true;
        work.emplace_back(s, 0);
      }
      continue;
    }
    on_stack[b] = false;
    postorder.push_back(b);
    work.pop_back();
  }

  // The post-dominator tree rooted at a virtual exit (node n) that follows every block without
  // successors. A block's immediate post-dominator is the nearest common ancestor of its
  // successors; ancestors are found by binary lifting, so each query costs O(log n).
  const std::size_t exit = n;
  const int levels = std::bit_width(n + 1);
  std::vector<std::vector<std::uint32_t>> up(static_cast<std::size_t>(levels),
                                             std::vector<std::uint32_t>(n + 1, exit));
  std::vector<std::uint32_t> depth(n + 1, 0);
  auto ancestor_at = [&](std::uint32_t x, std::uint32_t d) { // the ancestor of x at depth d
    for (int k = levels - 1; k >= 0; --k)
      if (depth[x] - d >= (std::uint32_t{1} << k))
        x = up[static_cast<std::size_t>(k)][x];
    return x;
  };
  auto common = [&](std::uint32_t x, std::uint32_t y) {
    if (depth[x] > depth[y])
      x = ancestor_at(x, depth[y]);
    else if (depth[y] > depth[x])
      y = ancestor_at(y, depth[x]);
    if (x == y)
      return x;
    for (int k = levels - 1; k >= 0; --k) {
      const auto &row = up[static_cast<std::size_t>(k)];
      if (row[x] != row[y]) {
        x = row[x];
        y = row[y];
      }
    }
    return up[0][x];
  };
  for (ir::BlockId b : postorder) {
    if (stop_asked())
      return std::nullopt;
    std::uint32_t parent = static_cast<std::uint32_t>(exit);
    if (!succ[b].empty()) {
      parent = succ[b].front();
      for (std::size_t i = 1; i < succ[b].size(); ++i)
        parent = common(parent, succ[b][i]);
    }
    depth[b] = depth[parent] + 1;
    up[0][b] = parent;
    for (std::size_t k = 1; k < static_cast<std::size_t>(levels); ++k)
      up[k][b] = up[k - 1][up[k - 1][b]];
    if (parent != exit)
      joins[b] = parent;
  }
  return joins;
}

} // namespace vorn::codegen
