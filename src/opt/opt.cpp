#include "opt/opt.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_set>

#include "ir/verify.hpp"
#include "opt/phase.hpp"
#include "support/interrupt.hpp"
#include "support/num.hpp"

namespace vorn::opt {

namespace {

using PassFn = std::uint64_t (*)(ir::Program &);

// Bit L is set when the pass runs at level L.
constexpr std::uint8_t kFrom1 = 0b1110, kFrom2 = 0b1100, kOnly3 = 0b1000;

// The ops a pass goes through between two looks at the caller's stop request.
constexpr std::size_t kPollOps = std::size_t{1} << 13;

struct Pass {
  std::string_view name;
  PassFn run;
  std::uint8_t levels;
};

// The order of a round. "dead-code" stays last, after everything that may stop using a value.
constexpr std::array<Pass, 10> kPasses = {{
    {"drop-identity", drop_identity_gates, kFrom1},
    {"drop-before-measure", drop_before_measure, kFrom1},
    {"cancel-inverses", cancel_inverses, kFrom1},
    {"merge-rotations", merge_rotations, kFrom1},
    {"fold-constants", fold_constants, kFrom1},
    {"peephole", peephole, kFrom2},
    {"fold-phases", phase::fold, kFrom2},
    {"simplify-cfg", simplify_cfg, kFrom2},
    {"fuse-single-qubit", fuse_single_qubit, kOnly3},
    {"dead-code", eliminate_dead_code, kFrom1},
}};

constexpr std::uint64_t kMaxRounds = 16;

struct Measure {
  std::uint64_t gates = 0, depth = 0, ops = 0;
};

Measure measure(const ir::Program &program) {
  Measure m;
  for (const auto &block : program.blocks) {
    m.ops += block.ops.size();
    for (const auto &op : block.ops)
      if (op.as_gate() != nullptr)
        ++m.gates;
  }
  m.depth = program.depth();
  return m;
}

// A constant operand as an angle: Bool 1.0 or 0.0, Int converted, Double itself.
bool constant_below(const ir::Operand &o, double bound) {
  const auto c = o.as_const();
  return c && std::abs(ir::float_view(*c)) < bound;
}

} // namespace

std::string to_string(const OptStats &s) {
  std::string out = "gates " + std::to_string(s.gates_before) + " -> " +
                    std::to_string(s.gates_after) + ", depth " + std::to_string(s.depth_before) +
                    " -> " + std::to_string(s.depth_after) + ", ops " +
                    std::to_string(s.ops_before) + " -> " + std::to_string(s.ops_after) + " (" +
                    std::to_string(s.rounds) + " rounds)\n";
  for (const auto &[name, count] : s.passes) {
    out += "  ";
    out += name;
    out += ": ";
    out += std::to_string(count);
    out += '\n';
  }
  return out;
}

std::ostream &operator<<(std::ostream &os, const OptStats &s) { return os << to_string(s); }

OptStats optimise(ir::Program &program, std::uint8_t level, bool verify_each) {
  OptStats stats;
  // Asked to stop, the statistics are part made, for a caller that drops them: measuring a long
  // program takes a while.
  if (vorn::interrupted())
    return stats;
  const Measure before = measure(program);
  stats.gates_before = before.gates;
  stats.depth_before = before.depth;
  stats.ops_before = before.ops;
  if (vorn::interrupted())
    return stats;
  if (level == 0) {
    stats.gates_after = before.gates;
    stats.depth_after = before.depth;
    stats.ops_after = before.ops;
    return stats;
  }
  level = std::min<std::uint8_t>(level, 3);
  const std::uint64_t limit = level == 1 ? 1 : kMaxRounds;
  std::array<std::uint64_t, kPasses.size()> totals{};
  for (;;) {
    std::uint64_t changed = 0;
    for (std::size_t i = 0; i < kPasses.size(); ++i) {
      const Pass &pass = kPasses[i];
      if ((pass.levels & (1u << level)) == 0 || vorn::interrupted())
        continue;
      const std::uint64_t n = pass.run(program);
      if (verify_each)
        for (const auto &v : verify::verify(program))
          stats.violations.push_back("after " + std::string(pass.name) + ": " +
                                     verify::to_string(v));
      totals[i] += n;
      changed += n;
    }
    ++stats.rounds;
    if (changed == 0 || stats.rounds >= limit)
      break;
  }
  for (std::size_t i = 0; i < kPasses.size(); ++i)
    if (totals[i] != 0)
      stats.passes.emplace_back(kPasses[i].name, totals[i]);
  std::sort(stats.passes.begin(), stats.passes.end(), [](const auto &x, const auto &y) {
    return x.second != y.second ? x.second > y.second : x.first < y.first;
  });
  if (vorn::interrupted())
    return stats;
  const Measure after = measure(program);
  stats.gates_after = after.gates;
  stats.depth_after = after.depth;
  stats.ops_after = after.ops;
  return stats;
}

// ---- drop-identity ----

bool is_identity_gate(const ir::Gate &gate) {
  using K = ir::GateKind;
  switch (gate.kind.tag) {
  case K::I:
    return true;
  case K::Rx:
  case K::Ry:
  case K::Rz:
  case K::R1:
    return !gate.params.empty() && constant_below(gate.params[0], num::kTightTolerance);
  case K::Swap:
    return gate.targets.size() == 2 && gate.targets[0] == gate.targets[1];
  case K::Unitary: {
    const auto &m = gate.kind.matrix();
    const double t = num::kTightTolerance;
    return std::abs(m.a - 1.0) < t && std::abs(m.b) < t && std::abs(m.c) < t &&
           std::abs(m.d - 1.0) < t;
  }
  default:
    return false;
  }
}

std::uint64_t drop_identity_gates(ir::Program &program) {
  return ir::drop_marked(program, [](const ir::Block &block, std::vector<bool> &keep) {
    for (std::size_t i = 0; i < block.ops.size(); ++i) {
      // Marks asked to stop are part made, for a caller that drops the program.
      if (i % kPollOps == 0 && vorn::interrupted())
        return;
      if (const ir::Gate *g = block.ops[i].as_gate(); g != nullptr && is_identity_gate(*g))
        keep[i] = false;
    }
  });
}

// ---- dead-code ----

std::uint64_t eliminate_dead_code(ir::Program &program) {
  // Built once, before anything goes: uses by assignments this run removes still count, so a
  // chain loses one link per run.
  std::unordered_set<ir::ValueId> used;
  auto use = [&](const ir::Operand &o) {
    if (auto v = o.as_value())
      used.insert(*v);
  };
  interrupt::Poll stop_asked(kPollOps);
  for (const auto &block : program.blocks) {
    if (stop_asked())
      return 0;
    for (const auto &op : block.ops) {
      if (stop_asked())
        return 0;
      for (const auto &o : op.operands())
        use(o);
    }
    if (const auto *r = block.term.as<ir::Term::Ret>(); r != nullptr && r->value)
      use(*r->value);
    else if (const auto *c = block.term.as<ir::Term::CondBr>())
      use(c->cond);
    else if (const auto *s = block.term.as<ir::Term::Switch>())
      use(s->value);
  }
  return ir::drop_marked(program, [&](const ir::Block &block, std::vector<bool> &keep) {
    for (std::size_t i = 0; i < block.ops.size(); ++i) {
      const auto *a = block.ops[i].as<ir::Op::Assign>();
      if (a == nullptr || used.contains(a->dst))
        continue;
      // Reads of a measurement result or of a slot stay even when nothing uses them.
      if (std::holds_alternative<ir::Expr::ReadResult>(a->expr.v) ||
          std::holds_alternative<ir::Expr::Load>(a->expr.v))
        continue;
      keep[i] = false;
    }
  });
}

} // namespace vorn::opt
