// The phase folding checked against the plain rule it replaced (phase_reference.hpp), which
// copies every parity over the block's variables into each open term: on seeded random blocks
// the pass must remove the same ops and leave the same ops, bit for bit, whether it writes its
// parities over a new basis when the work calls for it or after every op. Also the long ring of
// cx gates fed by h gates on which the plain rule's parities grow with the gates, folded in a
// child whose address space is capped far below what the plain rule needs there, and the looks
// at the stop request.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ir/ir.hpp"
#include "limited_child.hpp"
#include "opt/phase.hpp"
#include "opt_fixture.hpp"
#include "phase_reference.hpp"
#include "program_builder.hpp"
#include "support/interrupt.hpp"

namespace {

using namespace vorn::build;
using vorn::ir::GateKind;
using vorn::ir::Op;
namespace ir = vorn::ir;
namespace fixture = vorn::fixture;
namespace phase = vorn::phase;
namespace interrupt = vorn::interrupt;

constexpr double kPi = 3.141592653589793;

// What a random block is made of, by weight.
struct Mix {
  std::uint32_t qubits;
  std::uint32_t phases;  // z, s, sdg, t, tdg, rz, r1 (some with a Bool or Int angle)
  std::uint32_t moves;   // x, cx, swap
  std::uint32_t h;       // h, which gives a fresh variable and closes nothing
  std::uint32_t closers; // measure, reset, ry, ccx, h with a control, any gate at all
  std::uint32_t neutral; // i, cz, ct, rz of a runtime value: change no wire
};

ir::Operand some_angle(fixture::Random &rng) {
  static const double kAngles[] = {kPi / 4, -kPi / 4, kPi / 2, -kPi / 2, kPi,
                                   0.5,     -0.5,     2 * kPi, 3 * kPi,  1e-13};
  switch (rng.below(8)) {
  case 0:
    return num(static_cast<std::int64_t>(rng.below(5)) - 2);
  case 1:
    return boolean(rng.below(2) == 0);
  default:
    return real(kAngles[rng.below(std::size(kAngles))]);
  }
}

std::vector<Op> random_block(fixture::Random &rng, const Mix &mix, std::size_t n) {
  const std::uint32_t total = mix.phases + mix.moves + mix.h + mix.closers + mix.neutral;
  auto qubit = [&] { return static_cast<ir::QubitId>(rng.below(mix.qubits)); };
  auto other = [&](ir::QubitId q) {
    return static_cast<ir::QubitId>((q + 1 + rng.below(mix.qubits - 1)) % mix.qubits);
  };
  std::vector<Op> ops;
  while (ops.size() < n) {
    std::uint32_t pick = static_cast<std::uint32_t>(rng.below(total));
    const ir::QubitId q = qubit();
    if (pick < mix.phases) {
      static const GateKind::Tag kFixed[] = {GateKind::Z, GateKind::S, GateKind::Sdg, GateKind::T,
                                             GateKind::Tdg};
      const std::uint64_t k = rng.below(7);
      if (k < 5)
        ops.push_back(gate(kFixed[k], {}, {q}));
      else
        ops.push_back(gate(k == 5 ? GateKind::Rz : GateKind::R1, {}, {q}, {some_angle(rng)}));
      continue;
    }
    pick -= mix.phases;
    if (pick < mix.moves) {
      const std::uint64_t k = rng.below(mix.qubits > 1 ? 4 : 1);
      if (k == 0)
        ops.push_back(gate(GateKind::X, {}, {q}));
      else if (k == 3)
        ops.push_back(gate(GateKind::Swap, {}, {q, other(q)}));
      else
        ops.push_back(gate(GateKind::X, {q}, {other(q)}));
      continue;
    }
    pick -= mix.moves;
    if (pick < mix.h) {
      ops.push_back(gate(GateKind::H, {}, {q}));
      continue;
    }
    pick -= mix.h;
    if (pick < mix.closers) {
      switch (rng.below(5)) {
      case 0:
        ops.push_back(measure(q, 0));
        break;
      case 1:
        ops.push_back(reset(q));
        break;
      case 2:
        ops.push_back(gate(GateKind::Ry, {}, {q}, {real(0.3)}));
        break;
      case 3:
        ops.push_back(mix.qubits > 1 ? gate(GateKind::H, {other(q)}, {q})
                                     : gate(GateKind::Y, {}, {q}));
        break;
      default:
        ops.push_back(Op{rng.gate(mix.qubits)});
      }
      continue;
    }
    switch (rng.below(4)) {
    case 0:
      ops.push_back(gate(GateKind::I, {}, {q}));
      break;
    case 1:
      ops.push_back(gate(GateKind::Rz, {}, {q}, {val(1)}));
      break;
    default:
      if (mix.qubits > 1)
        ops.push_back(gate(rng.below(2) == 0 ? GateKind::Z : GateKind::T, {other(q)}, {q}));
    }
  }
  return ops;
}

// 8 qubits (or `qubits`) of `rz(0.k) q[i]; h q[i+3]; cx q[i], q[i+1];` triples, indices modulo
// the qubits: nothing folds, and the plain rule's parities grow with the triples before them.
std::vector<Op> ring(std::size_t triples, std::uint32_t qubits = 8) {
  std::vector<Op> ops;
  ops.reserve(3 * triples);
  for (std::size_t j = 0; j < triples; ++j) {
    const auto i = static_cast<ir::QubitId>(j % qubits);
    ops.push_back(gate(GateKind::Rz, {}, {i}, {real(0.1 * static_cast<double>(j % 9 + 1))}));
    ops.push_back(gate(GateKind::H, {}, {(i + 3) % qubits}));
    ops.push_back(gate(GateKind::X, {i}, {(i + 1) % qubits}));
  }
  return ops;
}

// Folds `ops` by the plain rule, by the pass as it runs, and by the pass rebasing after every
// op; the three must agree.
void expect_same_fold(const std::vector<Op> &ops, std::uint32_t qubits, const std::string &what) {
  std::vector<Op> plain = ops, adaptive = ops, every = ops;
  const std::uint64_t want = fixture::plain_phase::fold_block(plain, qubits);
  EXPECT_EQ(phase::fold_block(adaptive, qubits), want) << what;
  EXPECT_EQ(phase::fold_block(every, qubits, phase::Schedule{.every_op = true}), want) << what;
  EXPECT_TRUE(adaptive == plain) << what;
  EXPECT_TRUE(every == plain) << what;
}

struct MixCase {
  std::string name;
  Mix mix;
  std::size_t min_ops, max_ops;
  int blocks;
};
void PrintTo(const MixCase &c, std::ostream *os) { *os << c.name; }

class FoldLikeThePlainRule : public ::testing::TestWithParam<MixCase> {};

TEST_P(FoldLikeThePlainRule, RandomBlocks) {
  const MixCase &c = GetParam();
  fixture::Random rng{0x9e3779b97f4a7c15ULL + c.mix.qubits};
  std::uint64_t removed = 0;
  for (int round = 0; round < c.blocks; ++round) {
    const std::size_t n = c.min_ops + rng.below(c.max_ops - c.min_ops + 1);
    const std::vector<Op> ops = random_block(rng, c.mix, n);
    std::vector<Op> plain = ops;
    removed += fixture::plain_phase::fold_block(plain, c.mix.qubits);
    expect_same_fold(ops, c.mix.qubits, c.name + " block " + std::to_string(round));
  }
  // The blocks give the pass something to fold.
  EXPECT_GT(removed, 10u);
}

INSTANTIATE_TEST_SUITE_P(
    Mixes, FoldLikeThePlainRule,
    ::testing::Values(
        // Short blocks on few qubits: many folds, anchors rewritten and removed.
        MixCase{"one_qubit", {1, 6, 2, 1, 1, 1}, 0, 30, 300},
        MixCase{"three_qubits", {3, 5, 4, 1, 1, 1}, 0, 60, 300},
        // No h: the parities are sums of the block's own variables.
        MixCase{"cx_and_phases", {5, 4, 6, 0, 0, 1}, 50, 400, 100},
        // Many h and few closers: fresh variables, long-lived terms, and terms that leave the
        // span of the wires.
        MixCase{"h_and_cx", {6, 3, 6, 2, 0, 1}, 200, 3000, 40},
        MixCase{"wide", {24, 3, 6, 2, 0, 1}, 500, 3000, 20},
        MixCase{"with_closers", {6, 4, 6, 2, 1, 1}, 100, 1500, 40}),
    [](const auto &info) { return info.param.name; });

// The ring of the benchmark, where the pass rebases as it runs, at a few widths and lengths; at
// the widest, some rebases cost more than their budget and are given up.
TEST(FoldLikeThePlainRule, Rings) {
  for (const std::uint32_t qubits : {3u, 8u, 20u, 48u})
    for (const std::size_t triples : {10u, 700u, 2000u})
      expect_same_fold(ring(triples, qubits), qubits,
                       std::to_string(qubits) + " qubits, " + std::to_string(triples) + " triples");
}

// The ring with a phase gate now and then on a sum of wires that an earlier term still holds.
TEST(FoldLikeThePlainRule, RingsThatFold) {
  fixture::Random rng{5};
  std::vector<Op> ops = ring(3000);
  std::vector<Op> mixed;
  for (auto &op : ops) {
    mixed.push_back(std::move(op));
    if (rng.below(4) == 0)
      mixed.push_back(gate(GateKind::T, {}, {static_cast<ir::QubitId>(rng.below(8))}));
    if (rng.below(6) == 0) {
      const auto a = static_cast<ir::QubitId>(rng.below(8));
      mixed.push_back(
          gate(GateKind::X, {a}, {(a + 1 + static_cast<ir::QubitId>(rng.below(7))) % 8}));
    }
  }
  std::vector<Op> plain = mixed;
  EXPECT_GT(fixture::plain_phase::fold_block(plain, 8), 100u);
  expect_same_fold(mixed, 8, "ring with t and cx");
}

// Whole programs through phase::fold: block by block, as the plain rule folds each.
TEST(FoldLikeThePlainRule, ProgramsOfManyBlocks) {
  fixture::Random rng{17};
  const Mix mix{4, 5, 4, 1, 1, 1};
  std::vector<ir::Block> blocks;
  for (int b = 0; b < 6; ++b)
    blocks.push_back(block("b" + std::to_string(b), random_block(rng, mix, 40 + rng.below(200)),
                           b + 1 < 6 ? br(static_cast<ir::BlockId>(b + 1)) : ret()));
  ir::Program p = program(ir::Profile::Unrestricted, {.qubits = 4}, std::move(blocks));
  ir::Program want = p;
  std::uint64_t removed = 0;
  for (auto &b : want.blocks)
    removed += fixture::plain_phase::fold_block(b.ops, want.num_qubits);
  EXPECT_GT(removed, 0u);
  EXPECT_EQ(phase::fold(p), removed);
  EXPECT_EQ(p, want);
}

// A qubit at or above the program's count: both leave the block as it is.
TEST(FoldLikeThePlainRule, QubitsBeyondTheCount) {
  const std::vector<Op> ops = fixture::ops_of("t q0; t q0; cx q0, q3; t q3");
  expect_same_fold(ops, 3, "q3 of 3");
  std::vector<Op> copy = ops;
  EXPECT_EQ(phase::fold_block(copy, 3), 0u);
  EXPECT_TRUE(copy == ops);
}

// The ring of 90,000 gates, on which the plain rule's open terms hold about 7 GB, folds in a
// child capped at 256 MiB of address space.
TEST(FoldPhasesLongBlocks, RingFoldsInLittleMemory) {
  if (!fixture::kAddressCapsWork)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the cap allows";
  const std::vector<Op> ops = ring(30'000);
  const int code = fixture::in_capped_child(std::size_t{256} << 20, [&] {
    std::vector<Op> copy = ops;
    return phase::fold_block(copy, 8) == 0 && copy == ops ? 0 : 1;
  });
  EXPECT_EQ(code, 0) << "1: the ring changed, 100: cap refused, 101: threw (out of memory)";
}

// Asked to stop before it starts, or at a later look, the pass leaves the block as it is, even
// where it would fold (the two t gates ahead of the ring); on a long block it looks many times.
TEST(FoldPhasesLongBlocks, StopsWhenAsked) {
  std::vector<Op> ops = fixture::ops_of("t q0; t q0");
  for (auto &op : ring(30'000))
    ops.push_back(std::move(op));
  {
    interrupt::Flag flag;
    flag.set();
    const interrupt::Scope scope(&flag);
    std::vector<Op> copy = ops;
    EXPECT_EQ(phase::fold_block(copy, 8), 0u);
    EXPECT_TRUE(copy == ops);
  }
  // Every look runs the tick, which counts it and asks to stop at look `stop_at`.
  auto fold_with_looks = [&](std::vector<Op> &copy, std::uint64_t stop_at) {
    interrupt::Flag flag;
    std::uint64_t looks = 0;
    const std::function<void()> run = [&] {
      if (++looks == stop_at)
        flag.set();
      flag.mark_due();
    };
    flag.mark_due();
    const interrupt::Scope scope(&flag);
    const interrupt::Tick tick(flag, run);
    const std::uint64_t removed = phase::fold_block(copy, 8);
    return std::pair{removed, looks};
  };
  std::vector<Op> whole = ops;
  const auto [removed, looks] = fold_with_looks(whole, 0);
  EXPECT_EQ(removed, 2u); // the second t and the ring's first rz fold into the first t
  EXPECT_EQ(whole.size(), ops.size() - 2);
  EXPECT_GT(looks, 20u);
  for (const std::uint64_t stop_at : {2u, 5u, 19u}) {
    std::vector<Op> copy = ops;
    EXPECT_EQ(fold_with_looks(copy, stop_at).first, 0u) << stop_at;
    EXPECT_TRUE(copy == ops) << stop_at;
  }
}

} // namespace
