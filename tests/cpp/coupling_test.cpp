// Coupling maps: the coupling-map text, grids, hop distances and shortest paths, the searches
// checked against a direct rendering of the edge-rescanning breadth-first search.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "device/route.hpp"

namespace vorn::route {
namespace {

using Edges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
using Path = std::vector<std::uint64_t>;
constexpr std::uint64_t kMax = UINT64_MAX;

struct Accepted {
  std::string_view text;
  std::uint64_t qubits;
  Edges edges;
};

class CouplingAccepted : public ::testing::TestWithParam<Accepted> {};

TEST_P(CouplingAccepted, GivesTheMap) {
  const Accepted &c = GetParam();
  const std::optional<Coupling> map = Coupling::parse(c.text);
  ASSERT_TRUE(map.has_value()) << c.text;
  EXPECT_EQ(map->qubits, c.qubits);
  EXPECT_EQ(map->edges, c.edges);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CouplingAccepted,
    ::testing::Values(
        Accepted{"line:5", 5, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}},
        Accepted{"line:+5", 5, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}}, Accepted{"line:0", 0, {}},
        Accepted{"line:1", 1, {}},
        Accepted{"line:007", 7, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}}},
        Accepted{"ring:1", 1, {}}, Accepted{"ring:2", 2, {{0, 1}}},
        Accepted{"ring:3", 3, {{0, 1}, {1, 2}, {2, 0}}},
        Accepted{"ring:4", 4, {{0, 1}, {1, 2}, {2, 3}, {3, 0}}},
        Accepted{"full:3", 3, {{0, 1}, {0, 2}, {1, 2}}},
        Accepted{"full:4", 4, {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}},
        Accepted{"grid:2x3", 6, {{0, 1}, {0, 3}, {1, 2}, {1, 4}, {2, 5}, {3, 4}, {4, 5}}},
        Accepted{"grid:0x5", 0, {}}, Accepted{"grid:3x1", 3, {{0, 1}, {1, 2}}},
        Accepted{"grid:+1x+2", 2, {{0, 1}}}, Accepted{" 0 - 1 , 2-1", 3, {{0, 1}, {2, 1}}},
        Accepted{"5-5", 6, {{5, 5}}}, Accepted{"\t1-0,1-0\u3000", 2, {{1, 0}, {1, 0}}},
        Accepted{"+3-+0", 4, {{3, 0}}},
        // "line:" is a form only with its exact keyword; otherwise the text is an edge list
        Accepted{"0-1", 2, {{0, 1}}}, Accepted{"999999-0", 1'000'000, {{999999, 0}}}));

class CouplingRefused : public ::testing::TestWithParam<std::string_view> {};

TEST_P(CouplingRefused, GivesNothing) {
  EXPECT_FALSE(Coupling::parse(GetParam()).has_value()) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CouplingRefused,
    ::testing::Values("", "0-1,", "0-1,,1-2", ",0-1", "line:", "line: 4", "line:4 ", "line:-1",
                      "line:+", "line:4.0", "line:1_0", "grid:2x", "grid:x3", "grid:2X3", "LINE:4",
                      "grid:2x3x4", "ring", "0", "0-", "-1", "0--1", "0-1-2", "0 1-2", "+-1", "0-١",
                      "line:18446744073709551616", "18446744073709551616-0",
                      // sizes that are refused before anything is allocated
                      "line:1000001", "ring:18446744073709551615", "full:1415", "full:4294967296",
                      "grid:1001x1000", "grid:4294967296x4294967296", "grid:3x6148914691236517206",
                      // few enough qubits, but more than 1,000,000 edges
                      "grid:2x444423", "grid:708x708", "grid:1000x1000", "1000000-0",
                      "0-18446744073709551615"));

TEST(CouplingSizes, LargestAcceptedMaps) {
  const auto full = Coupling::parse("full:1414");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->edges.size(), 1414u * 1413u / 2);
  EXPECT_EQ(full->edges.back(), std::make_pair(std::uint64_t{1412}, std::uint64_t{1413}));
  const auto line = Coupling::parse("line:1000000");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->edges.size(), 999'999u);
  // 707 x 708 has 999,697 edges; 708 x 708 would have 1,001,112.
  const auto grid = Coupling::parse("grid:707x708");
  ASSERT_TRUE(grid.has_value());
  EXPECT_EQ(grid->edges.size(), 999'697u);
  EXPECT_EQ(Coupling::parse("grid:1x1000000")->qubits, 1'000'000u);
}

TEST(CouplingGrid, ZeroSide) {
  // A zero side gives no edges whatever the other side.
  const Coupling c = Coupling::grid(0, kMax);
  EXPECT_EQ(c.qubits, 0u);
  EXPECT_TRUE(c.edges.empty());
  EXPECT_EQ(Coupling::grid(1, 1).edges, Edges{});
}

// Neighbours as one scan of the edges finds them: the first index matching yields the second,
// else the second matching yields the first.
Path scan_neighbours(const Coupling &c, std::uint64_t t) {
  Path out;
  for (const auto &[a, b] : c.edges) {
    if (a == t)
      out.push_back(b);
    else if (b == t)
      out.push_back(a);
  }
  return out;
}

std::vector<std::vector<std::uint64_t>> literal_distances(const Coupling &c) {
  std::vector<std::vector<std::uint64_t>> table;
  for (std::uint64_t s = 0; s < c.qubits; ++s) {
    std::vector<std::uint64_t> row(c.qubits, kMax);
    row[s] = 0;
    std::deque<std::uint64_t> queue{s};
    while (!queue.empty()) {
      const std::uint64_t t = queue.front();
      queue.pop_front();
      for (const std::uint64_t u : scan_neighbours(c, t))
        if (u < c.qubits && row[u] == kMax) {
          row[u] = row[t] + 1;
          queue.push_back(u);
        }
    }
    table.push_back(std::move(row));
  }
  return table;
}

std::optional<Path> literal_path(const Coupling &c, std::uint64_t from, std::uint64_t to) {
  if (from == to)
    return Path{from};
  if (c.edges.empty())
    return std::nullopt;
  std::vector<bool> seen(c.qubits);
  std::vector<std::uint64_t> pred(c.qubits);
  seen[from] = true;
  std::deque<std::uint64_t> queue{from};
  while (!queue.empty()) {
    const std::uint64_t t = queue.front();
    queue.pop_front();
    for (const std::uint64_t u : scan_neighbours(c, t)) {
      if (u >= c.qubits || seen[u])
        continue;
      seen[u] = true;
      pred[u] = t;
      if (u == to) {
        Path back{to};
        while (back.back() != from)
          back.push_back(pred[back.back()]);
        return Path(back.rbegin(), back.rend());
      }
      queue.push_back(u);
    }
  }
  return std::nullopt;
}

TEST(CouplingSearch, IsolatedQubitAndShortestPathTieBreak) {
  const Coupling split = *Coupling::parse("0-1, 3-4");
  const auto d = split.distances();
  ASSERT_EQ(d.size(), 5u);
  for (std::uint64_t q = 0; q < 5; ++q) {
    EXPECT_EQ(d[2][q], q == 2 ? 0 : kMax);
    EXPECT_EQ(d[q][2], q == 2 ? 0 : kMax);
  }
  EXPECT_EQ(d[0][1], 1u);
  EXPECT_EQ(d[4][0], kMax);
  EXPECT_EQ(split.shortest_path(0, 4), std::nullopt);

  const Coupling diamond = *Coupling::parse("0-1,1-2,0-3,3-2");
  EXPECT_EQ(diamond.shortest_path(0, 2), (Path{0, 1, 2}));
  EXPECT_EQ(diamond.shortest_path(2, 0), (Path{2, 1, 0}));
  EXPECT_EQ(diamond.distances()[0][2], 2u);

  const Coupling empty = *Coupling::parse("line:3");
  EXPECT_EQ(Coupling::parse("line:1")->shortest_path(0, 0), Path{0});
  EXPECT_EQ(Coupling::parse("line:1")->shortest_path(0, 1), std::nullopt);
  EXPECT_EQ(empty.shortest_path(0, 2), (Path{0, 1, 2}));
}

TEST(CouplingSearch, OutOfRangeEndpointsAreIgnoredNotRead) {
  // A map built by hand may name qubits at or above its count; the searches skip them.
  const Coupling c{{{0, 7}, {7, 1}, {0, 2}, {2, 1}}, 3};
  const auto d = c.distances();
  EXPECT_EQ(d[0][1], 2u);
  EXPECT_EQ(c.shortest_path(0, 1), (Path{0, 2, 1}));
  EXPECT_EQ(c.shortest_path(0, 7), std::nullopt);
  EXPECT_EQ(c.shortest_path(9, 1), std::nullopt);
}

// Random small maps with loops, repeated edges, isolated qubits and endpoints beyond the count.
TEST(CouplingSearch, MatchesTheEdgeRescanningSearch) {
  std::mt19937_64 rng(0x5eed16);
  for (int round = 0; round < 300; ++round) {
    Coupling c;
    c.qubits = rng() % 9;
    const std::uint64_t edges = rng() % 14;
    for (std::uint64_t e = 0; e < edges; ++e)
      c.edges.emplace_back(rng() % (c.qubits + 2), rng() % (c.qubits + 2));
    ASSERT_EQ(c.distances(), literal_distances(c)) << round;
    for (std::uint64_t from = 0; from < c.qubits; ++from)
      for (std::uint64_t to = 0; to < c.qubits + 2; ++to)
        ASSERT_EQ(c.shortest_path(from, to), literal_path(c, from, to))
            << round << ": " << from << " -> " << to;
  }
}

TEST(CouplingSearch, LargeGridDistances) {
  const Coupling g = *Coupling::parse("grid:32x32");
  const auto d = g.distances();
  ASSERT_EQ(d.size(), 1024u);
  // Manhattan distance on the grid.
  for (std::uint64_t s : {0u, 33u, 1023u, 500u})
    for (std::uint64_t t = 0; t < 1024; ++t) {
      const auto dr = s / 32 > t / 32 ? s / 32 - t / 32 : t / 32 - s / 32;
      const auto dc = s % 32 > t % 32 ? s % 32 - t % 32 : t % 32 - s % 32;
      ASSERT_EQ(d[s][t], dr + dc) << s << " -> " << t;
    }
  EXPECT_EQ(g.shortest_path(0, 1023)->size(), 63u);
}

} // namespace
} // namespace vorn::route
