// How the IR stores gates: small ops, no heap for a gate with at most two controls, deep copies.
// This binary replaces the global operator new to count heap allocations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <new>

#include "ir/ir.hpp"

namespace {

std::size_t g_allocations = 0;

} // namespace

// Out of line, so that the compiler does not match malloc() and free() against the operators.
[[gnu::noinline]] void *operator new(std::size_t n) {
  ++g_allocations;
  if (void *p = std::malloc(n == 0 ? 1 : n))
    return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void *p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void *p, std::size_t) noexcept { std::free(p); }

namespace vorn::ir {
namespace {

static_assert(sizeof(Op) <= 96, "an op must stay small: passes rewrite millions of them");

// The heap allocations made while `f` runs.
template <class F> std::size_t allocations_during(F &&f) {
  const std::size_t before = g_allocations;
  f();
  return g_allocations - before;
}

using ir::Matrix2;

struct ControlCase {
  std::uint32_t controls;
  std::size_t allocations; // for building the gate, and again for copying it
};
class GateAllocations : public ::testing::TestWithParam<ControlCase> {};

// Built the way the front ends build gates, then moved into an op, copied and copy-assigned.
TEST_P(GateAllocations, OnlyBeyondTwoControls) {
  const ControlCase c = GetParam();
  Op op;
  const std::size_t built = allocations_during([&] {
    Gate g;
    g.kind = GateKind::Rz;
    for (std::uint32_t i = 0; i < c.controls; ++i)
      g.controls.push_back(10 + i);
    g.targets.push_back(3);
    g.params.push_back(Operand::real(0.25));
    op = Op{std::move(g)};
  });
  EXPECT_EQ(built, c.allocations);

  Op copy;
  const std::size_t copied = allocations_during([&] { copy = op; });
  EXPECT_EQ(copied, c.allocations);
  EXPECT_EQ(copy, op);
  EXPECT_EQ(render_op(copy), c.controls == 3   ? "cccrz(0.25) q10, q11, q12, q3"
                             : c.controls == 2 ? "ccrz(0.25) q10, q11, q3"
                             : c.controls == 1 ? "crz(0.25) q10, q3"
                                               : "rz(0.25) q3");

  // A gate written as one braced expression stays off the heap the same way.
  Op braced;
  EXPECT_EQ(allocations_during([&] {
              braced = Op{Gate{GateKind::Swap, {1, 2}, {3, 4}, {}, {}}};
            }),
            0u);
  EXPECT_EQ(render_op(braced), "ccswap q1, q2, q3, q4");
}

INSTANTIATE_TEST_SUITE_P(Controls, GateAllocations,
                         ::testing::Values(ControlCase{0, 0}, ControlCase{1, 0}, ControlCase{2, 0},
                                           ControlCase{3, 1}));

// The verifier and the profile checks report malformed gates, so they must be representable.
TEST(GateStorage, MalformedGatesKeepEveryQubitAndParameter) {
  Gate g{GateKind::H, {0, 1, 2, 3, 4}, {5, 6, 7}, {Operand::real(1), Operand::value(2)}, {}};
  Gate copy = g;
  EXPECT_EQ(copy, g);
  EXPECT_EQ(render_op(Op{copy}), "ccccch(1, %2) q0, q1, q2, q3, q4, q5, q6, q7");
  copy.targets[2] = 9;
  copy.params.push_back(Operand::integer(4));
  EXPECT_EQ(g.targets[2], 7u);
  EXPECT_EQ(g.params.size(), 2u);
  EXPECT_FALSE(copy == g);
}

TEST(GateStorage, UnitaryMatrixIsCopiedDeeply) {
  const Matrix2 m{{0, 1}, {1, 0}, {1, 0}, {0, -1}};
  Op a{Gate{GateKind::unitary(m), {}, {0}, {}, {}}};
  Op b;
  EXPECT_EQ(allocations_during([&] { b = a; }), 1u); // the matrix alone
  EXPECT_NE(&a.as_gate()->kind.matrix(), &b.as_gate()->kind.matrix());
  b.as_gate()->kind.set_matrix({{1, 0}, {}, {}, {1, 0}});
  EXPECT_EQ(a.as_gate()->kind.matrix(), m);
  EXPECT_FALSE(a == b);

  // Kinds other than Unitary carry nothing, and a Unitary without a matrix reads as zeros.
  EXPECT_EQ(GateKind(GateKind::H).matrix(), Matrix2{});
  EXPECT_EQ(GateKind(GateKind::Unitary), GateKind::unitary(Matrix2{}));
  EXPECT_FALSE(GateKind(GateKind::Unitary) == GateKind::unitary(m));
}

TEST(GateStorage, UnitaryEqualityIsIeee) {
  const Matrix2 nan{{std::nan(""), 0}, {}, {}, {1, 0}};
  Op with_nan{Gate{GateKind::unitary(nan), {}, {0}, {}, {}}};
  const Op copy = with_nan;
  EXPECT_FALSE(copy == with_nan);
  EXPECT_FALSE(with_nan == with_nan);

  Op neg_zero{Gate{GateKind::unitary({{1, 0}, {-0.0, 0}, {0, -0.0}, {1, 0}}), {}, {0}, {}, {}}};
  Op pos_zero{Gate{GateKind::unitary({{1, 0}, {0.0, 0}, {0, 0.0}, {1, 0}}), {}, {0}, {}, {}}};
  EXPECT_EQ(neg_zero, pos_zero);
}

TEST(GateStorage, RecordLabelIsCopiedDeeply) {
  Op bare{Op::Record{OutputKind::Tuple, std::nullopt, std::nullopt, 2, std::nullopt, {}}};
  Op copy;
  EXPECT_EQ(allocations_during([&] { copy = bare; }), 0u);
  EXPECT_EQ(copy, bare);

  Op labelled{Op::Record{OutputKind::Tuple,
                         std::nullopt,
                         std::nullopt,
                         2,
                         std::string("a label too long for the small-string buffer"),
                         {}}};
  EXPECT_FALSE(labelled == bare);
  copy = labelled;
  EXPECT_EQ(copy, labelled);
  *copy.as<Op::Record>()->label = "other";
  EXPECT_EQ(*labelled.as<Op::Record>()->label, "a label too long for the small-string buffer");
  EXPECT_FALSE(copy == labelled);
}

// Operands are held flat; constants must still read back as the Const they were made from.
TEST(GateStorage, OperandsKeepTheirKindAndValue) {
  const std::vector<Const> consts = {Const{true}, Const{std::int64_t{-7}}, Const{0.5}};
  for (const Const &c : consts) {
    const Operand o = Operand::constant(c);
    ASSERT_TRUE(o.as_const());
    EXPECT_EQ(*o.as_const(), c);
    EXPECT_FALSE(o.as_value());
  }
  const Operand v = Operand::value(7);
  EXPECT_FALSE(v.is_const());
  EXPECT_EQ(v.as_value(), 7u);
  // The same number as a constant and as a value id are different operands.
  EXPECT_FALSE(Operand::integer(7) == v);
  EXPECT_FALSE(Operand::integer(1) == Operand::boolean(true));
  EXPECT_FALSE(Operand::real(std::nan("")) == Operand::real(std::nan("")));
  EXPECT_EQ(Operand::real(-0.0), Operand::real(0.0));
}

} // namespace
} // namespace vorn::ir
