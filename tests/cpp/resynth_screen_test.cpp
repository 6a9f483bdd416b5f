// Narrow window search passes over windows that no single gate makes without synthesising them.
// The results must be those of the search that synthesises every window: both run side by side
// on circuits full of windows that are one gate in disguise, and on the optimised corpus.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_fixture.hpp"
#include "ir/ir.hpp"
#include "opt/opt.hpp"
#include "opt/synth.hpp"
#include "opt/transpile.hpp"
#include "opt_fixture.hpp"
#include "program_builder.hpp"
#include "qasm/qasm.hpp"

namespace {

namespace fs = std::filesystem;
namespace fixture = vorn::fixture;
namespace synth = vorn::synth;
namespace ir = vorn::ir;
using ir::GateKind;
using synth::CostModel;
using vorn::transpile::GateSet;

struct Outcome {
  ir::Program program;
  std::uint64_t replacements = 0;
  synth::Search search;
};

// Narrow resynthesis of `program` into `set`, screening windows or synthesising every one.
Outcome narrow(ir::Program program, const GateSet &set, bool screen) {
  synth::Search search = synth::Search::assemble(set, 1, CostModel::Gates);
  search.screen = screen;
  const std::uint64_t n = synth::resynthesize(program, search);
  return {std::move(program), n, std::move(search)};
}

// Screened and unscreened search give the same program and count; the screened one synthesises
// no window the other did not. Returns the screened outcome for further checks.
Outcome expect_same(const ir::Program &program, const GateSet &set, const std::string &what) {
  Outcome screened = narrow(program, set, true);
  const Outcome full = narrow(program, set, false);
  EXPECT_EQ(screened.replacements, full.replacements) << what;
  EXPECT_TRUE(screened.program == full.program)
      << what << "\nscreened: " << fixture::text_of(screened.program.blocks[0])
      << "\nfull:     " << fixture::text_of(full.program.blocks[0]);
  EXPECT_EQ(full.search.screened, 0u) << what;
  EXPECT_LE(screened.search.misses, full.search.misses) << what;
  return screened;
}

ir::Operand angle(fixture::Random &rng) {
  // Quarter turns, tiny angles and plain random ones: the first two make windows that are a
  // fixed gate, the identity or nearly so.
  switch (rng.below(4)) {
  case 0:
    return vorn::build::real(static_cast<double>(rng.below(8)) * 0.7853981633974483);
  case 1:
    return vorn::build::real((rng.uniform() - 0.5) * 1e-5);
  default:
    return vorn::build::real(rng.angle());
  }
}

// One gate on qubit a, or on a and b: a fixed kind, a rotation, either under one control, a swap,
// or a random one-qubit unitary. Most are one gate of the native set, some are not.
ir::Gate single(fixture::Random &rng, ir::QubitId a, ir::QubitId b) {
  static const GateKind::Tag fixed[] = {GateKind::X,  GateKind::Y,   GateKind::Z, GateKind::H,
                                        GateKind::S,  GateKind::Sdg, GateKind::T, GateKind::Tdg,
                                        GateKind::Sx, GateKind::Sxdg};
  static const GateKind::Tag turns[] = {GateKind::Rx, GateKind::Ry, GateKind::Rz, GateKind::R1};
  static const GateKind::Tag controlled[] = {GateKind::X, GateKind::Y, GateKind::Z, GateKind::H};
  switch (rng.below(6)) {
  case 0:
    return vorn::build::gate_of(fixed[rng.below(std::size(fixed))], {}, {a});
  case 1:
    return vorn::build::gate_of(turns[rng.below(std::size(turns))], {}, {a}, {angle(rng)});
  case 2:
    return vorn::build::gate_of(controlled[rng.below(std::size(controlled))], {a}, {b});
  case 3:
    return vorn::build::gate_of(turns[rng.below(std::size(turns))], {a}, {b}, {angle(rng)});
  case 4:
    return vorn::build::gate_of(GateKind::Swap, {}, {a, b});
  default:
    return vorn::build::gate_of(GateKind::unitary(rng.unitary()), {}, {a});
  }
}

// The inverse of a gate that `single` makes on the same qubits; nothing for a unitary.
std::optional<ir::Gate> inverse(const ir::Gate &g) {
  if (g.kind.tag == GateKind::Unitary)
    return std::nullopt;
  ir::Gate inv = g;
  if (g.params.empty()) {
    inv.kind = ir::gate_info(g.kind.tag).inverse;
  } else {
    inv.params = {vorn::build::real(-ir::float_view(*g.params[0].as_const()))};
  }
  return inv;
}

// Runs on two qubits of the register: one gate, a few more, then some of the few undone in
// reverse, so that many windows multiply out to that one gate, a phase times it, the identity,
// or a near miss.
ir::Program planted(fixture::Random &rng, std::uint32_t qubits, std::size_t runs) {
  std::vector<ir::Op> ops;
  for (std::size_t r = 0; r < runs; ++r) {
    const auto a = static_cast<ir::QubitId>(rng.below(qubits));
    const auto b = static_cast<ir::QubitId>((a + 1 + rng.below(qubits - 1)) % qubits);
    auto pick = [&] {
      const bool flip = rng.below(2) == 0;
      return single(rng, flip ? a : b, flip ? b : a);
    };
    ops.push_back(ir::Op{pick()});
    std::vector<ir::Gate> run;
    const std::size_t n = 1 + rng.below(3);
    for (std::size_t i = 0; i < n; ++i)
      run.push_back(pick());
    for (const ir::Gate &g : run)
      ops.push_back(ir::Op{g});
    const std::size_t undo = rng.below(n + 1);
    for (std::size_t i = 0; i < undo; ++i)
      if (auto inv = inverse(run[n - 1 - i]))
        ops.push_back(ir::Op{std::move(*inv)});
  }
  return fixture::program_of(std::move(ops), qubits);
}

class NarrowScreen : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(NarrowScreen, SameResultAsSynthesisingEveryWindow) {
  const std::uint32_t qubits = GetParam();
  fixture::Random rng{900 + qubits};
  std::uint64_t replaced = 0, passed_over = 0;
  for (const GateSet &set : {GateSet::native(), fixture::set_of("ibm")})
    for (int trial = 0; trial < 6; ++trial) {
      const Outcome o =
          expect_same(planted(rng, qubits, 60), set, set.name + " trial " + std::to_string(trial));
      replaced += o.replacements;
      passed_over += o.search.screened;
    }
  // Both kinds of window occur, or the comparison proves nothing.
  EXPECT_GT(replaced, 50u);
  EXPECT_GT(passed_over, 50u);
}

INSTANTIATE_TEST_SUITE_P(Qubits, NarrowScreen, ::testing::Values(2u, 3u));

TEST(NarrowScreen, RandomGatesOfEveryKind) {
  fixture::Random rng{31};
  for (int trial = 0; trial < 20; ++trial) {
    std::vector<ir::Op> ops;
    for (int i = 0; i < 40; ++i)
      ops.push_back(ir::Op{rng.gate(2 + static_cast<std::uint32_t>(trial % 2))});
    expect_same(fixture::program_of(std::move(ops), 3), GateSet::native(),
                "trial " + std::to_string(trial));
  }
}

TEST(NarrowScreen, GenericTwoQubitBlockIsNeverSynthesised) {
  // Random one-qubit unitaries between CX: no window of it is one gate.
  fixture::Random rng{5};
  std::vector<ir::Op> ops;
  for (int layer = 0; layer < 4; ++layer) {
    ops.push_back(ir::Op{vorn::build::gate_of(GateKind::unitary(rng.unitary()), {}, {0})});
    ops.push_back(ir::Op{vorn::build::gate_of(GateKind::unitary(rng.unitary()), {}, {1})});
    ops.push_back(ir::Op{
        vorn::build::gate_of(GateKind::X, {layer % 2 == 0 ? 0u : 1u}, {layer % 2 == 0 ? 1u : 0u})});
  }
  const Outcome o = expect_same(fixture::program_of(std::move(ops), 2), GateSet::native(), "block");
  EXPECT_EQ(o.replacements, 0u);
  EXPECT_EQ(o.search.misses, 0u);
  EXPECT_EQ(o.search.hits, 0u);
  EXPECT_GT(o.search.screened, 20u);
}

TEST(NarrowScreen, WindowsThatAreOneGateAreStillReplaced) {
  // Each makes one gate: the identity, s, cz, cx (s commutes with the control), a swap, and the
  // identity up to a phase.
  const char *cases[] = {"h q0; h q0",
                         "t q1; t q1",
                         "h q1; cx q0, q1; h q1",
                         "s q0; cx q0, q1; sdg q0",
                         "cx q0, q1; cx q1, q0; cx q0, q1",
                         "rz(0.25) q1; r1(-0.25) q1"};
  for (const char *text : cases) {
    const Outcome o = expect_same(fixture::program_of(text, 2), GateSet::native(), text);
    EXPECT_GE(o.replacements, 1u) << text;
    EXPECT_LE(o.program.blocks[0].ops.size(), 1u) << text;
  }
}

TEST(NarrowScreen, OptimisedCorpusResynthesisedAsBefore) {
  const std::vector<fs::path> files =
      fixture::files_in(fs::path(VORN_CORPUS) / "qasm2-qasmbench-small", ".qasm");
  if (files.empty())
    GTEST_SKIP() << "no corpus at " << VORN_CORPUS;
  std::uint64_t replaced = 0, passed_over = 0;
  for (const fs::path &file : files)
    for (std::uint8_t level : {2, 3}) {
      auto [program, diagnostics] = vorn::qasm::lower(fixture::read_file(file));
      (void)vorn::opt::optimise(program, level, false);
      const Outcome o =
          expect_same(program, GateSet::native(),
                      file.filename().string() + " at level " + std::to_string(level));
      replaced += o.replacements;
      passed_over += o.search.screened;
    }
  EXPECT_GT(replaced, 0u);
  EXPECT_GT(passed_over, 0u);
}

} // namespace
