#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ir/ir.hpp"
#include "opt/phase.hpp"
#include "opt_fixture.hpp"
#include "program_builder.hpp"

namespace {

using namespace vorn::build;
using vorn::fixture::ops_of;
using vorn::fixture::program_of;
using vorn::fixture::text_of;
using vorn::ir::GateKind;
using vorn::ir::Program;
namespace ir = vorn::ir;
namespace fixture = vorn::fixture;
namespace phase = vorn::phase;

constexpr double kPi = 3.141592653589793;

struct FoldCase {
  std::string name;
  std::string before;
  std::uint64_t removed;
  std::string after;
};
void PrintTo(const FoldCase &c, std::ostream *os) { *os << c.name; }

class FoldPhases : public ::testing::TestWithParam<FoldCase> {};

// Each case also keeps the block's unitary up to a global phase (measurements aside).
TEST_P(FoldPhases, Table) {
  const auto &c = GetParam();
  Program p = program_of(c.before, 6);
  const Program before = p;
  EXPECT_EQ(phase::fold(p), c.removed);
  EXPECT_EQ(text_of(p.blocks[0]), c.after);
  // The same when the pass writes its parities over a new basis after every op.
  std::vector<ir::Op> ops = before.blocks[0].ops;
  EXPECT_EQ(phase::fold_block(ops, 6, phase::Schedule{.every_op = true}), c.removed);
  EXPECT_TRUE(ops == p.blocks[0].ops);
  if (c.before.find("measure") == c.before.npos && c.before.find("reset") == c.before.npos &&
      c.before.find('%') == c.before.npos) {
    EXPECT_TRUE(fixture::equal_up_to_phase(fixture::block_unitary(p),
                                           fixture::block_unitary(before), 1e-9));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, FoldPhases,
    ::testing::Values(
        FoldCase{"t_t", "t q0; t q0", 1, "s q0"}, FoldCase{"t_tdg", "t q0; tdg q0", 2, ""},
        FoldCase{"s_s", "s q0; s q0", 1, "z q0"}, FoldCase{"z_z", "z q0; z q0", 2, ""},
        FoldCase{"sdg_t", "sdg q0; t q0", 1, "tdg q0"},
        FoldCase{"across_x", "t q0; x q0; t q0", 2, "x q0"},
        FoldCase{"parity_of_two", "cx q0, q1; t q1; cx q0, q1; cx q0, q1; t q1", 1,
                 "cx q0, q1; s q1; cx q0, q1; cx q0, q1"},
        FoldCase{"h_on_same_qubit", "t q0; h q0; t q0", 0, "t q0; h q0; t q0"},
        FoldCase{"h_elsewhere", "t q1; h q0; t q1", 1, "s q1; h q0"},
        FoldCase{"measure_closes", "t q0; measure q0; t q0", 0, "t q0; measure q0 -> r0; t q0"},
        FoldCase{"measure_elsewhere_closes", "t q0; measure q5; t q0", 0,
                 "t q0; measure q5 -> r0; t q0"},
        FoldCase{"reset_closes", "t q0; reset q1; t q0", 0, "t q0; reset q1; t q0"},
        FoldCase{"ry_closes", "t q0; ry(0.1) q1; t q0", 0, "t q0; ry(0.1) q1; t q0"},
        FoldCase{"runtime_rz_between", "t q0; rz(%1) q0; t q0", 1, "s q0; rz(%1) q0"},
        FoldCase{"cz_between", "t q1; cz q0, q1; t q1", 1, "s q1; cz q0, q1"},
        FoldCase{"i_between", "t q0; ci q1, q0; t q0", 1, "s q0; ci q1, q0"},
        FoldCase{"across_swap", "t q0; swap q0, q1; t q1", 1, "s q0; swap q0, q1"},
        FoldCase{"swap_separates", "t q0; swap q0, q1; t q0", 0, "t q0; swap q0, q1; t q0"},
        FoldCase{"negated_control", "x q0; cx q0, q1; t q1; x q1; t q1", 2,
                 "x q0; cx q0, q1; x q1"},
        FoldCase{"rz_3pi_alone", "rz(3pi) q0", 0, "rz(9.42477796076938) q0"},
        FoldCase{"rz_7_alone", "rz(7) q0", 0, "rz(7) q0"},
        FoldCase{"rz_2pi_alone", "rz(2pi) q0", 1, ""},
        FoldCase{"r1_2pi_alone", "r1(2pi) q0", 1, ""},
        FoldCase{"rz_2_rz_2", "rz(2) q0; rz(2) q0", 1, "rz(-2.2831853071795862) q0"},
        FoldCase{"to_pi_is_z", "rz(pi/2) q0; r1(pi/2) q0", 1, "z q0"},
        FoldCase{"controlled_t_is_not_a_phase", "ct q1, q0; ct q1, q0", 0, "ct q1, q0; ct q1, q0"},
        FoldCase{"ccx_closes", "t q0; ccx q1, q2, q3; t q0", 0, "t q0; ccx q1, q2, q3; t q0"}),
    [](const auto &info) { return info.param.name; });

TEST(FoldPhases, AnchorsThatAreNotRotationsBecomeRz) {
  Program p = program_of("s q0; t q0");
  EXPECT_EQ(phase::fold(p), 1u);
  const ir::Gate &g = *p.blocks[0].ops[0].as_gate();
  EXPECT_EQ(g.kind, GateKind::Rz);
  ASSERT_EQ(g.params.size(), 1u);
  EXPECT_DOUBLE_EQ(std::get<double>(g.params[0].v), 3 * kPi / 4);
  // An r1 anchor stays r1.
  Program q = program_of("r1(0.5) q0; t q0");
  EXPECT_EQ(phase::fold(q), 1u);
  const ir::Gate &r = *q.blocks[0].ops[0].as_gate();
  EXPECT_EQ(r.kind, GateKind::R1);
  EXPECT_DOUBLE_EQ(std::get<double>(r.params[0].v), 0.5 + kPi / 4);
}

TEST(FoldPhases, BlocksAreSeparate) {
  Program p = program(ir::Profile::Unrestricted, {.qubits = 1},
                      {block("a", ops_of("t q0"), br(1)), block("b", ops_of("t q0"), ret())});
  const Program before = p;
  EXPECT_EQ(phase::fold(p), 0u);
  EXPECT_EQ(p, before);
}

TEST(FoldPhases, FreshVariablesNeverMeetQubitIds) {
  // With a huge qubit count, fresh variables start far above every qubit and never collide.
  std::vector<ir::Op> ops = ops_of("t q0; h q0; t q1; t q0");
  EXPECT_EQ(phase::fold_block(ops, 0xFFFFFFFFu), 0u);
  EXPECT_EQ(ops.size(), 4u);
}

} // namespace
