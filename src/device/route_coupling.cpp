// Coupling maps: the coupling-map text, the grid builder, hop distances and shortest paths.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "device/route.hpp"
#include "support/text.hpp"

namespace vorn::route {

namespace {

using Edge = std::pair<std::uint64_t, std::uint64_t>;

Coupling line(std::uint64_t n) {
  Coupling c;
  c.qubits = n;
  if (n >= 2) {
    c.edges.reserve(n - 1);
    for (std::uint64_t i = 0; i + 1 < n; ++i)
      c.edges.emplace_back(i, i + 1);
  }
  return c;
}

Coupling ring(std::uint64_t n) {
  Coupling c = line(n);
  if (n >= 3)
    c.edges.emplace_back(n - 1, 0);
  return c;
}

Coupling full(std::uint64_t n) {
  Coupling c;
  c.qubits = n;
  if (n >= 2)
    c.edges.reserve(n * (n - 1) / 2);
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = i + 1; j < n; ++j)
      c.edges.emplace_back(i, j);
  return c;
}

std::optional<Coupling> edge_list(std::string_view text) {
  Coupling c;
  std::uint64_t largest = 0;
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = text::trim_white_space(text.substr(0, comma));
    const std::size_t dash = piece.find('-');
    if (dash == piece.npos)
      return std::nullopt;
    const auto a = text::parse_u64(text::trim_white_space(piece.substr(0, dash)));
    const auto b = text::parse_u64(text::trim_white_space(piece.substr(dash + 1)));
    if (!a || !b)
      return std::nullopt;
    largest = std::max({largest, *a, *b});
    // The count is one past the largest index, so it must stay within the limit.
    if (largest >= Coupling::kMaxQubits)
      return std::nullopt;
    c.edges.emplace_back(*a, *b);
    if (comma == text.npos)
      break;
    text.remove_prefix(comma + 1);
  }
  c.qubits = largest + 1;
  return c;
}

} // namespace

Adjacency::Adjacency(const Coupling &c) : start(c.qubits + 1, 0) {
  const std::uint64_t n = c.qubits;
  auto each = [&](auto &&visit) {
    for (const auto &[a, b] : c.edges) {
      if (a < n && b < n) {
        visit(a, b);
        if (a != b)
          visit(b, a);
      }
    }
  };
  each([&](std::uint64_t t, std::uint64_t) { ++start[t + 1]; });
  for (std::uint64_t t = 0; t < n; ++t)
    start[t + 1] += start[t];
  next.resize(start[n]);
  std::vector<std::size_t> fill(start.begin(), start.end() - 1);
  each([&](std::uint64_t t, std::uint64_t u) { next[fill[t]++] = u; });
}

std::optional<Coupling> Coupling::parse(std::string_view text) {
  if (text.size() >= 5) {
    const std::string_view form = text.substr(0, 5), arg = text.substr(5);
    if (form == "line:" || form == "ring:" || form == "full:") {
      const auto n = text::parse_u64(arg);
      if (!n || *n > kMaxQubits)
        return std::nullopt;
      if (form == "line:")
        return line(*n);
      if (form == "ring:")
        return ring(*n);
      if (*n >= 2 && *n * (*n - 1) / 2 > kMaxEdges)
        return std::nullopt;
      return full(*n);
    }
    if (form == "grid:") {
      const std::size_t x = arg.find('x');
      if (x == arg.npos)
        return std::nullopt;
      const auto rows = text::parse_u64(arg.substr(0, x));
      const auto columns = text::parse_u64(arg.substr(x + 1));
      if (!rows || !columns)
        return std::nullopt;
      // The product is checked by division, so an overflowing one is refused too.
      if (*rows != 0 && *columns > kMaxQubits / *rows)
        return std::nullopt;
      if (*rows != 0 && *columns != 0 && 2 * *rows * *columns - *rows - *columns > kMaxEdges)
        return std::nullopt; // r (c - 1) + (r - 1) c edges
      return grid(*rows, *columns);
    }
  }
  return edge_list(text);
}

Coupling Coupling::grid(std::uint64_t rows, std::uint64_t columns) {
  Coupling c;
  c.qubits = rows * columns; // modulo 2^64, as the count is defined
  if (rows == 0 || columns == 0)
    return c;
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t col = 0; col < columns; ++col) {
      const std::uint64_t q = r * columns + col;
      if (col + 1 < columns)
        c.edges.emplace_back(q, q + 1);
      if (r + 1 < rows)
        c.edges.emplace_back(q, q + columns);
    }
  }
  return c;
}

std::vector<std::vector<std::uint64_t>> Coupling::distances() const {
  std::vector<std::vector<std::uint64_t>> table(qubits,
                                                std::vector<std::uint64_t>(qubits, kUnreachable));
  const Adjacency adjacency(*this);
  std::vector<std::uint64_t> queue;
  queue.reserve(qubits);
  for (std::uint64_t s = 0; s < qubits; ++s) {
    std::vector<std::uint64_t> &row = table[s];
    row[s] = 0;
    queue.assign(1, s);
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const std::uint64_t t = queue[head];
      for (const std::uint64_t u : adjacency.of(t)) {
        if (row[u] == kUnreachable) {
          row[u] = row[t] + 1;
          queue.push_back(u);
        }
      }
    }
  }
  return table;
}

std::optional<std::vector<std::uint64_t>> Coupling::shortest_path(std::uint64_t from,
                                                                  std::uint64_t to) const {
  if (from == to)
    return std::vector<std::uint64_t>{from};
  if (edges.empty() || from >= qubits || to >= qubits)
    return std::nullopt;
  std::vector<std::uint64_t> predecessor(qubits, kUnreachable);
  std::vector<bool> seen(qubits, false);
  const Adjacency adjacency(*this);
  seen[from] = true;
  std::vector<std::uint64_t> queue{from};
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::uint64_t t = queue[head];
    for (const std::uint64_t u : adjacency.of(t)) {
      if (seen[u])
        continue;
      seen[u] = true;
      predecessor[u] = t;
      if (u == to) {
        std::vector<std::uint64_t> path{to};
        for (std::uint64_t v = to; v != from;) {
          v = predecessor[v];
          path.push_back(v);
        }
        std::reverse(path.begin(), path.end());
        return path;
      }
      queue.push_back(u);
    }
  }
  return std::nullopt;
}

} // namespace vorn::route
