// Swap insertion checked against a second router written plainly from the rule: every score
// summed term by term in list order, neighbours found by scanning the edge list, the lookahead
// set searched with a visited list. Random segments on maps with calibrated (non-integral)
// weights and with hop weights must come out identical, bit for bit: the same swaps, output,
// layout, counts and generator state. Also the stall fallback, reached by a calibration whose
// zero-error edges let the router trade two qubits back and forth at no cost.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "device/calibration.hpp"
#include "device/route.hpp"
#include "opt/remap.hpp"
#include "program_builder.hpp"

namespace vorn::route {
namespace {

using namespace vorn::build;
using ir::GateKind;
using Physical = std::vector<std::uint64_t>;

constexpr std::uint64_t kNone = UINT64_MAX;

ir::Op cx(QubitId c, QubitId t) { return gate(GateKind::X, {c}, {t}); }
ir::Op swap(QubitId a, QubitId b) { return gate(GateKind::Swap, {}, {a, b}); }

// The plain router. It reads the tables (hop distances and weights) from a built router, which
// other tests check against their definitions, and keeps everything else itself.
struct Plain {
  const Router &tables;
  const Coupling &coupling;
  double jitter = 0.0;
  std::uint64_t rng = 0;
  std::uint64_t swaps = 0, cost = 0;
  std::uint64_t fallbacks = 0; // how often the stall fallback ran

  double draw() {
    rng = rng * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(rng >> 11) * 0x1p-53;
  }

  std::vector<std::uint64_t> neighbours(std::uint64_t q) const {
    std::vector<std::uint64_t> out;
    for (const auto &[a, b] : coupling.edges) {
      if (a >= coupling.qubits || b >= coupling.qubits)
        continue;
      if (a == q)
        out.push_back(b);
      else if (b == q)
        out.push_back(a);
    }
    return out;
  }

  void merge(Layout &layout, std::uint64_t a, std::uint64_t b, bool merged,
             std::vector<ir::Op> &out) {
    layout.exchange(a, b);
    ++swaps;
    cost += merged ? 1 : 3;
    out.push_back(swap(static_cast<QubitId>(a), static_cast<QubitId>(b)));
  }

  bool segment(const std::vector<ir::Op> &ops, Layout &layout, std::vector<ir::Op> &out) {
    const std::size_t count = ops.size();
    const std::uint64_t n = coupling.qubits;
    std::vector<std::vector<std::size_t>> successors(count);
    std::vector<std::size_t> pending(count, 0);
    std::vector<std::optional<std::size_t>> last_on(n), last_into(64);
    for (std::size_t i = 0; i < count; ++i) {
      std::vector<std::size_t> preds;
      for (const QubitId q : ops[i].qubits()) {
        if (last_on[q])
          preds.push_back(*last_on[q]);
        last_on[q] = i;
      }
      if (const auto *m = ops[i].as<ir::Op::Measure>()) {
        if (last_into[m->result])
          preds.push_back(*last_into[m->result]);
        last_into[m->result] = i;
      }
      std::sort(preds.begin(), preds.end());
      preds.erase(std::unique(preds.begin(), preds.end()), preds.end());
      for (const std::size_t p : preds)
        successors[p].push_back(i);
      pending[i] = preds.size();
    }
    std::vector<std::size_t> front;
    for (std::size_t i = 0; i < count; ++i)
      if (pending[i] == 0)
        front.push_back(i);
    std::vector<double> decay(n, 1.0);
    std::vector<std::uint64_t> partner(n, kNone);
    std::uint64_t stall = 1;
    auto blocked = [&](std::size_t i) {
      const auto p = pair(ops[i], layout.to_physical);
      return p && tables.distance(p->first, p->second) > 1;
    };
    while (!front.empty()) {
      bool ran = false;
      for (std::size_t pos = 0; pos < front.size();) {
        const std::size_t i = front[pos];
        if (blocked(i)) {
          ++pos;
          continue;
        }
        if (const auto p = pair(ops[i], layout.to_physical)) {
          partner[p->first] = p->second;
          partner[p->second] = p->first;
        } else if (!ops[i].as_gate()) {
          partner[layout.to_physical[ops[i].qubits()[0]]] = kNone;
        }
        out.push_back(opt::remap(ops[i], layout.to_physical));
        front[pos] = front.back();
        front.pop_back();
        for (const std::size_t s : successors[i])
          if (--pending[s] == 0)
            front.push_back(s);
        ran = true;
      }
      if (ran) {
        std::fill(decay.begin(), decay.end(), 1.0);
        stall = 1;
        continue;
      }

      std::vector<PhysicalPair> fronts;
      for (const std::size_t f : front)
        fronts.push_back(*pair(ops[f], layout.to_physical));
      for (const auto &[p, q] : fronts)
        if (tables.distance(p, q) == kUnreachable)
          return false;
      if (stall > 2 * n + 8) {
        ++fallbacks;
        const std::vector<std::uint64_t> path =
            *coupling.shortest_path(fronts[0].first, fronts[0].second);
        for (std::size_t i = 0; i + 2 < path.size(); ++i) {
          merge(layout, path[i], path[i + 1], false, out);
          partner[path[i]] = partner[path[i + 1]] = kNone;
        }
        stall = 1;
        continue;
      }

      std::vector<PhysicalPair> look;
      std::vector<std::size_t> visited(front.begin(), front.end()), queue;
      for (const std::size_t f : front)
        queue.insert(queue.end(), successors[f].begin(), successors[f].end());
      for (std::size_t head = 0; look.size() < 20 && head < queue.size(); ++head) {
        const std::size_t o = queue[head];
        if (std::find(visited.begin(), visited.end(), o) != visited.end())
          continue;
        visited.push_back(o);
        if (const auto p = pair(ops[o], layout.to_physical))
          look.push_back(*p);
        queue.insert(queue.end(), successors[o].begin(), successors[o].end());
      }

      double best = 0.0;
      std::uint64_t best_a = kNone, best_b = kNone;
      for (const auto &[fp, fq] : fronts) {
        for (const std::uint64_t a : {fp, fq}) {
          for (const std::uint64_t b : neighbours(a)) {
            if (b == a)
              continue;
            auto sigma = [&](std::uint64_t x) { return x == a ? b : x == b ? a : x; };
            double front_sum = 0.0;
            for (const auto &[p, q] : fronts)
              front_sum += tables.weight(sigma(p), sigma(q));
            const double front_mean = front_sum / static_cast<double>(fronts.size());
            double look_sum = 0.0, norm = 0.0, w = 1.0;
            for (const auto &[e, f] : look) {
              look_sum += w * tables.weight(sigma(e), sigma(f));
              norm += w;
              w *= 0.9;
            }
            const double ahead = look.empty() ? 0.0 : look_sum / norm;
            const double bonus = partner[a] == b ? 0.25 : 0.0;
            const double h = 0.3 * (tables.weight(a, b) - 1.0) + (front_mean + 0.5 * ahead) - bonus;
            const double u = draw();
            const double s = (1.0 + jitter * u) * (std::max(decay[a], decay[b]) * h);
            if (best_a == kNone || s < best) {
              best = s;
              best_a = a;
              best_b = b;
            }
          }
        }
      }
      merge(layout, best_a, best_b, partner[best_a] == best_b, out);
      partner[best_a] = partner[best_b] = kNone;
      decay[best_a] += 0.001;
      decay[best_b] += 0.001;
      ++stall;
    }
    return true;
  }
};

// A random connected map: a random spanning tree, then extra edges (repeats and a loop included).
Coupling random_map(std::uint64_t n, std::mt19937_64 &rng) {
  Coupling c;
  c.qubits = n;
  for (std::uint64_t q = 1; q < n; ++q)
    c.edges.emplace_back(rng() % q, q);
  for (std::uint64_t k = 0; k < n / 2; ++k)
    c.edges.emplace_back(rng() % n, rng() % n);
  std::shuffle(c.edges.begin(), c.edges.end(), rng);
  return c;
}

// An error rate per edge, with several digits, or exactly zero on a share of the edges.
calibration::Calibration random_errors(const Coupling &c, std::mt19937_64 &rng, int zero_in) {
  std::string text;
  std::vector<PhysicalPair> named;
  for (const auto &[a, b] : c.edges) {
    const PhysicalPair key{std::min(a, b), std::max(a, b)};
    if (a == b || std::find(named.begin(), named.end(), key) != named.end())
      continue;
    named.push_back(key);
    const bool zero = zero_in > 0 && static_cast<int>(rng() % zero_in) == 0;
    text += "cx " + std::to_string(a) + " " + std::to_string(b) + " " +
            (zero ? std::string("0") : std::to_string(0.001 + 0.05 * (rng() % 100000) / 1e5)) +
            "\n";
  }
  auto cal = calibration::Calibration::parse(text);
  if (!cal)
    ADD_FAILURE() << cal.error();
  return cal ? *std::move(cal) : calibration::Calibration{};
}

std::vector<ir::Op> random_ops(std::uint32_t n, std::size_t count, std::mt19937_64 &rng) {
  std::vector<ir::Op> ops;
  for (std::size_t i = 0; i < count; ++i) {
    const auto a = static_cast<QubitId>(rng() % n);
    switch (rng() % 12) {
    case 0:
      ops.push_back(gate(GateKind::H, {}, {a}));
      break;
    case 1:
      ops.push_back(measure(a, static_cast<ResultId>(rng() % 3)));
      break;
    case 2:
      ops.push_back(reset(a));
      break;
    default: {
      auto b = static_cast<QubitId>(rng() % (n - 1));
      b += b >= a;
      ops.push_back(rng() % 4 == 0 ? gate(GateKind::Swap, {}, {a, b}) : cx(a, b));
    }
    }
  }
  return ops;
}

struct Kind {
  std::string name;
  std::string coupling; // empty: a random map
  int weights;          // 0: hops; 1: calibrated; 2: calibrated with zero-error edges
};
void PrintTo(const Kind &k, std::ostream *os) { *os << k.name; }

class AgainstPlain : public ::testing::TestWithParam<Kind> {};

TEST_P(AgainstPlain, SameBits) {
  const Kind &kind = GetParam();
  std::uint64_t fallbacks = 0;
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed * 7919 + kind.weights);
    const Coupling coupling =
        kind.coupling.empty() ? random_map(6 + rng() % 10, rng) : *Coupling::parse(kind.coupling);
    const auto n = static_cast<std::uint32_t>(coupling.qubits);
    const calibration::Calibration cal =
        kind.weights ? random_errors(coupling, rng, kind.weights == 2 ? 2 : 0)
                     : calibration::Calibration{};
    auto made = Router::make(coupling, kind.weights ? &cal : nullptr);
    ASSERT_TRUE(made.has_value()) << made.error();
    Router &fast = *made;
    Plain plain{fast, coupling};
    fast.jitter = plain.jitter = seed % 3 == 0 ? 0.0 : 0.05;
    fast.rng = plain.rng = seed;

    Physical start(n);
    for (std::uint64_t v = 0; v < n; ++v)
      start[v] = v;
    std::shuffle(start.begin(), start.end(), rng);
    Layout fast_layout(start), plain_layout(start);
    // Several segments in a row: the generator carries over, decay and partners do not.
    for (int part = 0; part < 3; ++part) {
      const std::vector<ir::Op> ops = random_ops(n, 40 + rng() % 80, rng);
      std::vector<ir::Op> fast_out, plain_out;
      const auto done = fast.segment(ops, fast_layout, fast_out);
      ASSERT_TRUE(done.has_value()) << done.error();
      ASSERT_TRUE(plain.segment(ops, plain_layout, plain_out));
      ASSERT_EQ(fast_out, plain_out) << "part " << part;
      ASSERT_EQ(fast_layout, plain_layout);
      ASSERT_EQ(fast.swaps, plain.swaps);
      ASSERT_EQ(fast.cost, plain.cost);
      ASSERT_EQ(fast.rng, plain.rng);
    }
    fallbacks += plain.fallbacks;
  }
  // Zero-error edges stall the score; the comparison must then cover the fallback too.
  if (kind.weights == 2) {
    EXPECT_GT(fallbacks, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Maps, AgainstPlain,
    ::testing::Values(Kind{"random_hops", "", 0}, Kind{"random_calibrated", "", 1},
                      Kind{"random_zero_edges", "", 2}, Kind{"grid_hops", "grid:4x5", 0},
                      Kind{"grid_calibrated", "grid:4x5", 1}, Kind{"ring_calibrated", "ring:13", 1},
                      Kind{"line_zero_edges", "line:9", 2}),
    [](const auto &info) { return info.param.name; });

TEST(Fallback, WalksAlongAShortestPathAfterTooManySwaps) {
  // Edges 0-1, 0-2 and 2-3 have no error and 3-4 some, so the first three weigh 0: every swap
  // of a front qubit along them keeps the front at weight 0 and scores -0.3 times its decay,
  // and the swap just made, its decay raised, wins again. Qubit 0's swap with 1 (its first
  // edge) goes back and forth until the stall limit, 2 x 5 + 8 swaps; then the fallback walks
  // the qubit from 0 towards 3 along the shortest path 0, 2, 3 and the gate runs.
  const auto cal = calibration::Calibration::parse("cx 0 1 0\ncx 0 2 0\ncx 2 3 0\ncx 3 4 0.1\n");
  ASSERT_TRUE(cal.has_value()) << cal.error();
  const Coupling coupling = *Coupling::parse("0-1,0-2,2-3,3-4");
  auto made = Router::make(coupling, &*cal);
  ASSERT_TRUE(made.has_value()) << made.error();
  Router &r = *made;
  ASSERT_EQ(r.weight(0, 3), 0.0);
  Layout layout(Physical{0, 1, 2, 3, 4});
  std::vector<ir::Op> out;
  ASSERT_TRUE(r.segment(std::vector<ir::Op>{cx(0, 3)}, layout, out));

  const std::uint64_t limit = 2 * coupling.qubits + 8;
  std::vector<ir::Op> want;
  for (std::uint64_t k = 0; k < limit; ++k)
    want.push_back(k % 2 == 0 ? swap(0, 1) : swap(1, 0));
  want.push_back(swap(0, 2));
  want.push_back(cx(2, 3));
  EXPECT_EQ(out, want);
  EXPECT_EQ(layout.to_physical, (Physical{2, 1, 0, 3, 4}));
  EXPECT_EQ(r.swaps, limit + 1);
  EXPECT_EQ(r.cost, 3 * (limit + 1));
}

} // namespace
} // namespace vorn::route
