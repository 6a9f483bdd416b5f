#include "ir/verify.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "program_builder.hpp"

namespace vorn {
namespace {

using namespace vorn::build;
// The builder's number, not the numeric helpers' namespace.
using ir::GateKind;
using ir::Profile;
using verify::Violation;
using vorn::build::num;

constexpr auto U = Profile::Unrestricted;

Violation at(std::string label, std::string message) {
  return {std::move(message), std::move(label)};
}
Violation whole(std::string message) { return {std::move(message), std::nullopt}; }

struct VerifyCase {
  const char *name;
  std::function<ir::Program()> build;
  std::vector<Violation> expected;
};

const std::vector<VerifyCase> &verify_cases() {
  static const std::vector<VerifyCase> cases = {
      {"no blocks", [] { return program(U, {}, {}); }, {whole("program has no blocks")}},

      {"structure findings stop the contents checks",
       [] {
         // The gate is broken too, but contents are not looked at while the structure is not.
         auto p = program(U, {.qubits = 1}, {block("a", {gate(GateKind::H, {}, {9})}, br(9))});
         p.entry = 5;
         return p;
       },
       {whole("entry block 5 does not exist"),
        at("a", "branches to block 9 which does not exist")}},

      {"ids that differ from positions",
       [] {
         auto p = program(
             U, {},
             {block("a", {}, ret()), block("b", {}, br(4)), block("c", {}, cond_br(num(1), 0, 8))});
         p.blocks[1].id = 0; // its dangling edge is charged to the block at position 0
         p.blocks[2].id = 7; // no block sits at position 7, so no label
         return p;
       },
       {at("b", "block `b` is stored at index 1 but carries id 0"),
        at("a", "branches to block 4 which does not exist"),
        at("c", "block `c` is stored at index 2 but carries id 7"),
        whole("branches to block 8 which does not exist")}},

      {"switch cases and default out of range",
       [] {
         return program(
             U, {},
             {block("s", {}, switch_(num(0), {{0, 1}, {1, 5}, {2, 2}}, 6)), block("t", {}, ret())});
       },
       {at("s", "branches to block 5 which does not exist"),
        at("s", "branches to block 2 which does not exist"),
        at("s", "branches to block 6 which does not exist")}},

      {"gate ranges and arities",
       [] {
         return program(
             U, {.qubits = 3},
             {block("entry", {message("fine")}, br(1)),
              block("body",
                    {gate(GateKind::X, {3}, {4}), gate(GateKind::Z, {0, 1}, {0}),
                     gate(GateKind::Rz, {}, {0}), gate(GateKind::Swap, {}, {1}),
                     gate(GateKind::H, {}, {2}, {num(1)}), gate(GateKind::Swap, {2}, {0, 1})},
                    ret())});
       },
       {at("body", "gate `x` uses q3 but the register holds 3"),
        at("body", "gate `x` uses q4 but the register holds 3"),
        at("body", "gate `z` names q0 twice"),
        at("body", "gate `rz` carries 0 parameters but takes 1"),
        at("body", "gate `swap` has 1 targets but takes 2"),
        at("body", "gate `h` carries 1 parameters but takes 0")}},

      {"measurement, reset, result and slot ranges",
       [] {
         auto p = program(U, {.qubits = 2, .results = 1},
                          {block("entry",
                                 {measure(2, 1), reset(5), assign(0, read(3)), assign(1, load(1)),
                                  store(2, num(0)), record_result(9), assign(2, load(0)),
                                  measure(1, 0), record_value(val(1))},
                                 ret())});
         p.num_slots = 1; // num_values stays 0: value ids are never range-checked
         return p;
       },
       {at("entry", "measures q2 outside the register"),
        at("entry", "writes r1 outside the result register"),
        at("entry", "resets q5 outside the register"),
        at("entry", "reads r3 outside the result register"),
        at("entry", "loads slot 1 which was never allocated"),
        at("entry", "stores to slot 2 which was never allocated")}},

      {"a value assigned twice is measured against its last definition",
       [] {
         return program(U, {},
                        {block("entry", {assign(0, constant(1)), record_value(val(0))}, br(1)),
                         block("again", {assign(0, constant(2))}, ret())});
       },
       {at("again", "%0 is assigned more than once"),
        at("entry", "an operand uses %0 which has no reaching definition")}},

      {"uses without a reaching definition",
       [] {
         return program(
             U, {.qubits = 1},
             {block("entry",
                    {assign(0, add(val(1), num(1))), assign(1, constant(1)),
                     assign(2, add(val(2), num(0))), record_value(val(9))},
                    cond_br(val(3), 1, 2)),
              block("then",
                    {assign(3, constant(0)), gate(GateKind::Rz, {}, {0}, {val(0)}),
                     assign(4, constant(0))},
                    ret(val(4))),
              block("else", {}, ret(val(3))),
              block("dead", {assign(5, constant(0)), record_value(val(5)), record_value(val(1))},
                    ret())});
       },
       {at("entry", "an operand uses %1 which has no reaching definition"),
        at("entry", "an operand uses %2 which has no reaching definition"),
        at("entry", "an operand uses %9 which has no reaching definition"),
        at("entry", "the terminator uses %3 which has no reaching definition"),
        at("else", "the terminator uses %3 which has no reaching definition"),
        at("dead", "an operand uses %1 which has no reaching definition")}},

      {"phi entries",
       [] {
         return program(U, {},
                        {block("entry", {assign(0, constant(1))}, cond_br(val(0), 1, 2)),
                         // A phi may take %1 from here although an earlier use here lacks it.
                         block("left", {record_value(val(1)), assign(1, constant(5))}, br(3)),
                         block("right", {assign(2, constant(6))}, br(3)),
                         block("join",
                               {assign(3, phi({{1, val(1)}, {2, val(2)}})),
                                assign(4, phi({{1, val(2)}, {2, val(0)}})),
                                assign(5, phi({{0, val(0)}, {1, val(7)}})),
                                assign(6, phi({{9, val(0)}})), assign(7, phi({{2, num(3)}}))},
                               ret(val(3)))});
       },
       {at("left", "an operand uses %1 which has no reaching definition"),
        at("join", "phi takes %2 from block 1 but the definition does not dominate that edge"),
        at("join", "phi takes %7 from block 1 but the definition does not dominate that edge"),
        at("join", "phi takes %0 from block 9 but the definition does not dominate that edge"),
        at("join", "phi names block 0 which is not a predecessor"),
        at("join", "phi has no entry for predecessor block 2"),
        at("join", "phi names block 9 which is not a predecessor"),
        at("join", "phi has no entry for predecessor block 1"),
        at("join", "phi has no entry for predecessor block 2"),
        at("join", "phi has no entry for predecessor block 1")}},

      {"one phi entry per edge",
       [] {
         // The entry reaches `two` through two switch cases and the join through the default:
         // `two` needs two entries for it, the join one.
         return program(
             U, {.results = 1},
             {block("entry", {assign(0, read(0))}, switch_(val(0), {{0, 1}, {1, 1}}, 2)),
              block("two",
                    {assign(1, phi({{0, num(1)}, {0, num(1)}})), assign(2, phi({{0, num(1)}})),
                     assign(3, phi({{0, num(1)}, {0, num(1)}, {0, num(1)}}))},
                    br(2)),
              block("join",
                    {assign(4, phi({{1, num(2)}})), assign(5, phi({{0, num(3)}, {1, val(2)}}))},
                    ret())});
       },
       {at("two", "phi entries for block 0 number 1 but its edges here number 2"),
        at("two", "phi entries for block 0 number 3 but its edges here number 2"),
        at("join", "phi has no entry for predecessor block 0")}},

      {"undefined phi operand",
       [] {
         return program(
             U, {},
             {block("entry", {}, br(1)), block("next", {assign(0, phi({{0, val(7)}}))}, ret())});
       },
       {at("next", "a phi operand uses %7 which has no reaching definition")}},

      {"a well-formed loop",
       [] {
         auto p =
             program(U, {.qubits = 2, .results = 1},
                     {block("entry", {assign(0, constant(0)), gate(GateKind::H, {}, {0})}, br(2)),
                      block("latch", {assign(2, add(val(1), num(1))), store(0, val(2))}, br(2)),
                      block("header",
                            {assign(1, phi({{0, val(0)}, {1, val(2)}})),
                             gate(GateKind::X, {0}, {1}), measure(1, 0), assign(3, read(0))},
                            switch_(val(3), {{0, 1}}, 3)),
                      block("exit", {record_value(val(1)), record_result(0)}, ret(val(0)))});
         p.num_slots = 1;
         return p;
       },
       {}},
  };
  return cases;
}

class VerifyTable : public ::testing::TestWithParam<std::size_t> {};

TEST_P(VerifyTable, Findings) {
  const auto &c = verify_cases()[GetParam()];
  SCOPED_TRACE(c.name);
  EXPECT_EQ(verify::verify(c.build()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Programs, VerifyTable,
                         ::testing::Range<std::size_t>(0, verify_cases().size()));

TEST(Violation, TextForm) {
  EXPECT_EQ(verify::to_string(at("loop", "gate `x` names q0 twice")),
            "[loop] gate `x` names q0 twice");
  std::ostringstream os;
  os << whole("program has no blocks");
  EXPECT_EQ(os.str(), "program has no blocks");
}

struct DomCase {
  const char *name;
  std::vector<ir::Term> terms;
  ir::BlockId entry;
  std::vector<std::optional<ir::BlockId>> expected;
};

TEST(ImmediateDominators, Shapes) {
  const auto none = std::nullopt;
  const std::vector<DomCase> cases = {
      {"chain", {br(1), br(2), br(3), ret()}, 0, {0, 0, 1, 2}},
      {"diamond", {cond_br(num(1), 1, 2), br(3), br(3), ret()}, 0, {0, 0, 0, 0}},
      // The latch comes before the header in block order, so it is the header's first
      // predecessor but has no dominator yet on the first pass.
      {"loop entered from the entry",
       {br(2), br(2), cond_br(num(1), 1, 3), ret()},
       0,
       {0, 2, 0, 2}},
      {"loop entered from a preheader",
       {br(1), br(2), cond_br(num(1), 3, 4), br(2), ret()},
       0,
       {0, 0, 1, 2, 2}},
      {"unreachable block", {br(2), br(2), ret()}, 0, {0, none, 0}},
      {"self loop on the entry", {cond_br(num(1), 0, 1), ret()}, 0, {0, 0}},
      {"entry not first", {br(1), ret(), br(0)}, 2, {2, 0, 2}},
      {"dangling successor ignored", {cond_br(num(1), 1, 7), ret()}, 0, {0, 0}},
      {"entry out of range", {br(1), ret()}, 4, {none, none}},
      // Irreducible graph that needs more than one pass to settle.
      {"irreducible",
       {cond_br(num(1), 1, 2), br(3), cond_br(num(1), 4, 5), br(4), cond_br(num(1), 3, 5), br(4)},
       0,
       {0, 0, 0, 0, 0, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ir::Block> blocks;
    for (std::size_t i = 0; i < c.terms.size(); ++i) {
      blocks.push_back(block("b" + std::to_string(i), {}, c.terms[i]));
    }
    auto p = program(U, {}, std::move(blocks));
    p.entry = c.entry;
    EXPECT_EQ(verify::immediate_dominators(p), c.expected);
  }
}

// A chain deep enough to exhaust the stack if anything recursed along it.
TEST(ImmediateDominators, LongChain) {
  constexpr std::uint32_t n = 100'000;
  std::vector<ir::Block> blocks;
  blocks.reserve(n);
  blocks.push_back(block("b0", {assign(0, constant(1))}, br(1)));
  for (std::uint32_t i = 1; i + 1 < n; ++i) {
    blocks.push_back(block("b" + std::to_string(i), {}, br(i + 1)));
  }
  blocks.push_back(block("last", {record_value(val(0))}, ret(val(0))));
  auto p = program(U, {}, std::move(blocks));

  const auto idom = verify::immediate_dominators(p);
  ASSERT_EQ(idom.size(), n);
  EXPECT_EQ(idom[0], 0u);
  for (std::uint32_t i = 1; i < n; ++i)
    ASSERT_EQ(idom[i], i - 1) << "block " << i;

  EXPECT_TRUE(verify::verify(p).empty());
  // The use at the far end must not reach a definition that only the dead entry path had.
  p.blocks[n - 1].term = ret(val(1));
  EXPECT_EQ(verify::verify(p),
            std::vector<Violation>{at("last", "the terminator uses %1 which has no reaching "
                                              "definition")});
}

// The iterative intersection of Cooper, Harvey and Kennedy, which the verifier used before: the
// reference for the dominator trees on random graphs.
std::vector<std::optional<ir::BlockId>>
reference_dominators(const std::vector<std::vector<ir::BlockId>> &succ, ir::BlockId entry) {
  const std::size_t n = succ.size();
  std::vector<std::optional<ir::BlockId>> idom(n);
  if (entry >= n)
    return idom;
  std::vector<std::vector<ir::BlockId>> pred(n);
  for (std::size_t b = 0; b < n; ++b)
    for (ir::BlockId s : succ[b])
      if (s < n && (pred[s].empty() || pred[s].back() != b))
        pred[s].push_back(static_cast<ir::BlockId>(b));
  std::vector<char> visited(n, 0);
  std::vector<ir::BlockId> postorder;
  std::vector<std::pair<ir::BlockId, std::size_t>> stack{{entry, 0}};
  visited[entry] = 1;
  while (!stack.empty()) {
    auto [b, next] = stack.back();
    if (next < succ[b].size()) {
      ++stack.back().second;
      const ir::BlockId s = succ[b][next];
      if (s < n && !visited[s]) {
        visited[s] = 1;
        stack.emplace_back(s, 0);
      }
    } else {
      postorder.push_back(b);
      stack.pop_back();
    }
  }
  const std::vector<ir::BlockId> rpo(postorder.rbegin(), postorder.rend());
  std::vector<std::size_t> order(n, SIZE_MAX);
  for (std::size_t i = 0; i < rpo.size(); ++i)
    order[rpo[i]] = i;
  idom[entry] = entry;
  auto intersect = [&](ir::BlockId a, ir::BlockId b) {
    while (a != b) {
      while (order[a] > order[b])
        a = *idom[a];
      while (order[b] > order[a])
        b = *idom[b];
    }
    return a;
  };
  for (bool changed = true; changed;) {
    changed = false;
    for (ir::BlockId b : rpo) {
      if (b == entry)
        continue;
      std::optional<ir::BlockId> candidate;
      for (ir::BlockId q : pred[b])
        if (idom[q])
          candidate = candidate ? intersect(q, *candidate) : q;
      if (candidate && idom[b] != candidate) {
        idom[b] = candidate;
        changed = true;
      }
    }
  }
  return idom;
}

// A random control-flow graph of `n` blocks: mostly forward edges, so that long chains are
// reached, with back edges, repeated and dangling successors, and, with `join`, a block that
// most others also branch to (the common exit of a ladder).
std::vector<std::vector<ir::BlockId>> random_graph(std::mt19937_64 &rng, std::size_t n, bool join) {
  std::vector<std::vector<ir::BlockId>> succ(n);
  auto pick = [&](std::size_t lo, std::size_t hi) {
    return static_cast<ir::BlockId>(std::uniform_int_distribution<std::size_t>(lo, hi)(rng));
  };
  const ir::BlockId exit = pick(0, n - 1);
  for (std::size_t b = 0; b < n; ++b) {
    const std::size_t edges = pick(0, 3);
    for (std::size_t e = 0; e < edges; ++e) {
      switch (pick(0, 9)) {
      case 0:
        succ[b].push_back(pick(0, n - 1)); // anywhere, back edges included
        break;
      case 1:
        succ[b].push_back(static_cast<ir::BlockId>(n + pick(0, 2))); // no such block
        break;
      case 2:
        if (!succ[b].empty())
          succ[b].push_back(succ[b].back());
        break;
      default:
        succ[b].push_back(pick(std::min(b + 1, n - 1), std::min(b + 3, n - 1)));
      }
    }
    if (join && b != exit && pick(0, 3) != 0)
      succ[b].push_back(exit);
  }
  return succ;
}

// The dominator trees of random graphs, given in compressed form and as programs whose
// terminators branch that way, against the reference.
TEST(ImmediateDominators, RandomGraphsMatchTheIterativeIntersection) {
  std::mt19937_64 rng(75);
  for (int round = 0; round < 600; ++round) {
    SCOPED_TRACE(round);
    const std::size_t n = round % 50 == 0 ? 3000 : 1 + rng() % 60;
    const auto succ = random_graph(rng, n, round % 3 == 0);
    // Now and then an entry other than the first block, or one out of range.
    const auto entry = static_cast<ir::BlockId>(round % 4 == 1    ? rng() % n
                                                : round % 97 == 5 ? n + 1
                                                                  : 0);
    std::vector<std::size_t> first{0};
    std::vector<ir::BlockId> targets;
    for (const auto &s : succ) {
      targets.insert(targets.end(), s.begin(), s.end());
      first.push_back(targets.size());
    }
    ASSERT_EQ(verify::immediate_dominators(first, targets, entry),
              reference_dominators(succ, entry));

    // A program whose terminators branch to those blocks, against the reference on the
    // successors as the terminators list them.
    std::vector<ir::Block> blocks;
    std::vector<std::vector<ir::BlockId>> written(n);
    for (std::size_t b = 0; b < n; ++b) {
      const auto &s = succ[b];
      ir::Term term = ret();
      if (s.size() == 1) {
        term = br(s[0]);
      } else if (s.size() == 2) {
        term = cond_br(val(0), s[0], s[1]);
      } else if (s.size() > 2) {
        std::vector<std::pair<std::int64_t, ir::BlockId>> cases;
        for (std::size_t k = 1; k < s.size(); ++k)
          cases.emplace_back(static_cast<std::int64_t>(k), s[k]);
        term = switch_(val(0), std::move(cases), s[0]);
      }
      written[b] = term.successors();
      blocks.push_back(block("b" + std::to_string(b), {}, std::move(term)));
    }
    auto p = program(U, {}, std::move(blocks));
    p.entry = entry;
    ASSERT_EQ(verify::immediate_dominators(p), reference_dominators(written, entry));
  }
}

} // namespace
} // namespace vorn
