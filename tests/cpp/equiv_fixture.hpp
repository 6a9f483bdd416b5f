// Seeded random programs for the exploration tests: gates, mid-circuit measurements and resets,
// final measurements and records, straight or branching, and a variant beside each.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/equiv.hpp"
#include "ir/ir.hpp"
#include "observable_fixture.hpp"
#include "program_builder.hpp"

namespace vorn::equiv_fixture {

using namespace vorn::build;
using fixture::Rng;
using ir::GateKind;
using ir::Op;
using ir::Program;

inline Program straight(Sizes sizes, std::vector<Op> ops) {
  return program(ir::Profile::Unrestricted, sizes, {block(std::move(ops), ret())});
}
inline Op g(GateKind kind, std::vector<QubitId> targets, std::vector<Operand> params = {}) {
  return gate(kind, {}, std::move(targets), std::move(params));
}
inline Op cx(QubitId c, QubitId t) { return gate(GateKind::X, {c}, {t}); }
// An h: what follows a mid-circuit measurement so that its qubit is used again. (Outside the
// template below: g++ 12 fails on the enumerator inside it.)
inline Op h(QubitId q) { return g(GateKind::H, {q}); }

// `explore_leaves` keeping final states; a failure is the test's.
inline equiv::Explored explored(const Program &p, bool finals,
                                std::size_t budget = equiv::default_budget()) {
  auto e = equiv::explore_leaves(p, finals, true, budget);
  if (!e)
    ADD_FAILURE() << e.error().message;
  return e ? std::move(*e) : equiv::Explored{};
}

// Final measurements and the records after them, as a QIR or OpenQASM front end writes them:
// every qubit, some twice, some into a result another one also writes, and now and then a
// tuple of result records and a constant.
inline void finish(Rng &rng, std::uint32_t n, std::uint32_t results, std::vector<Op> &ops) {
  for (QubitId q = 0; q < n; ++q) {
    if (rng.below(5) == 0)
      continue; // left unmeasured: its state stays in the comparison
    ops.push_back(measure(q, static_cast<ResultId>(rng.below(results))));
    if (rng.below(6) == 0)
      ops.push_back(measure(q, static_cast<ResultId>(rng.below(results))));
  }
  if (rng.below(2) == 0) {
    ops.push_back(record(ir::OutputKind::Tuple, {.count = 3}));
    ops.push_back(record_result(static_cast<ResultId>(rng.below(results))));
    ops.push_back(record_value(build::num(7)));
    ops.push_back(record_result(static_cast<ResultId>(rng.below(results))));
  }
  if (rng.below(2) == 0) {
    ops.push_back(record(ir::OutputKind::Array, {}));
    for (ResultId r = 0; r < results; ++r)
      ops.push_back(record_result(r));
    ops.push_back(record(ir::OutputKind::ArrayEnd, {}));
  }
}

// What a random program is made of: `make(rng)` gives a gate, `pick(rng)` the qubit of a
// mid-circuit measurement or reset (one in `mid_odds` gates is followed by one, at most three).
template <class Make, class Pick> struct Recipe {
  std::uint32_t qubits;
  std::uint32_t results;
  std::size_t gates;
  std::uint64_t mid_odds;
  QubitId branch_on; // the qubit whose measured result the branching programs test
  Make make;
  Pick pick;
};

// `ops` followed by the recipe's gates and mid-circuit measurements and resets (each qubit used
// again), then final measurements; every third seed branches on a measured result into two
// blocks that end differently.
template <class Make, class Pick>
Program random_program_of(std::uint64_t seed, Rng &rng, std::vector<Op> ops,
                          const Recipe<Make, Pick> &r) {
  std::uint32_t mid = 0;
  for (std::size_t k = 0; k < r.gates; ++k) {
    ops.push_back(r.make(rng));
    if (mid < 3 && rng.below(r.mid_odds) == 0) {
      const QubitId q = r.pick(rng);
      ops.push_back(rng.below(3) == 0 ? reset(q)
                                      : measure(q, static_cast<ResultId>(rng.below(r.results))));
      ops.push_back(h(q)); // used again: not final
      ++mid;
    }
  }
  if (seed % 3 != 0) {
    finish(rng, r.qubits, r.results, ops);
    return straight({.qubits = r.qubits, .results = r.results}, std::move(ops));
  }
  ops.push_back(measure(r.branch_on, 0));
  ops.push_back(assign(0, ir::Scalar::i1(), read(0)));
  std::vector<Op> one = {r.make(rng)}, two = {r.make(rng)};
  finish(rng, r.qubits, r.results, one);
  finish(rng, r.qubits, r.results, two);
  return program(ir::Profile::Unrestricted, {.qubits = r.qubits, .results = r.results, .values = 1},
                 {block(std::move(ops), cond_br(val(0), 1, 2)), block(std::move(one), ret()),
                  block(std::move(two), unreachable())});
}

// A second program beside `p`: itself, or with one more gate from `make(rng)` somewhere in each
// block (which may or may not change what the comparison sees).
template <class Make> Program variant_of(const Program &p, std::uint64_t seed, Make make) {
  Program q = p;
  Rng rng{seed * 7 + 3};
  if (seed % 4 == 0)
    return q;
  for (ir::Block &b : q.blocks) {
    const auto at = static_cast<std::ptrdiff_t>(rng.below(b.ops.size() + 1));
    b.ops.insert(b.ops.begin() + at, make(rng));
  }
  return q;
}

} // namespace vorn::equiv_fixture
