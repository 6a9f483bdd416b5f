// The compile pipeline: front end, profile validation, optimisation and targeting of one source,
// with the lowering of deep calls on a stack sized for them.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analysis/observable.hpp"
#include "device/route.hpp"
#include "driver/driver.hpp"
#include "driver/stack.hpp"
#include "ir/sema.hpp"
#include "ir/verify.hpp"
#include "opt/opt.hpp"
#include "opt/reuse.hpp"
#include "opt/synth.hpp"
#include "opt/transpile.hpp"
#include "qasm/qasm.hpp"
#include "qir/lower.hpp"
#include "qir/parse.hpp"
#include "qir/qis.hpp"
#include "support/interrupt.hpp"
#include "support/panic.hpp"
#include "support/sanitizer.hpp"

namespace vorn::driver {

namespace {

using Clock = std::chrono::steady_clock;

void append(std::vector<diag::Diagnostic> &to, std::vector<diag::Diagnostic> &&from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

bool has_error(const std::vector<diag::Diagnostic> &diagnostics) {
  return std::any_of(diagnostics.begin(), diagnostics.end(),
                     [](const diag::Diagnostic &d) { return d.severity == diag::Severity::Error; });
}

void push_violations(std::vector<std::string> &to, const ir::Program &program,
                     std::string_view prefix) {
  for (const verify::Violation &v : verify::verify(program))
    to.push_back(std::string(prefix) + verify::to_string(v));
}

// What each nested call of a defined function takes of the stack while the lowering expands it,
// and what the compilation takes beneath the deepest call, with room to spare over what they
// measure: about 1.5 KiB a call in an optimised build, 4 KiB unoptimised, and 8 KiB in the
// sanitizers' padded frames.
#if VORN_ADDRESS_SANITIZER
constexpr std::size_t kStackPerCall = std::size_t{16} << 10;
constexpr std::size_t kStackBase = std::size_t{4} << 20;
#elif !defined(__OPTIMIZE__)
constexpr std::size_t kStackPerCall = std::size_t{8} << 10;
constexpr std::size_t kStackBase = std::size_t{2} << 20;
#else
constexpr std::size_t kStackPerCall = std::size_t{4} << 10;
constexpr std::size_t kStackBase = std::size_t{1} << 20;
#endif

// How deep the lowering may nest calls of defined functions.
struct Nesting {
  std::uint64_t depth = 0;
  // A function that calls itself, directly or through others; empty when none does.
  std::string_view recursive;
};

// How deep the lowering may nest calls of defined functions, going from the entry point: the
// longest chain of calls, or the lowering's depth limit when a chain comes back to a function on
// it. Callees are found as the lowering finds them: by name, the first definition, unless the
// name is an intrinsic.
Nesting call_depth(const ast::Module &module) {
  const ast::Function *entry = module.entry_point();
  if (entry == nullptr)
    return {};
  const std::vector<ast::Function> &functions = module.functions;
  std::unordered_map<std::string_view, std::size_t> first;
  for (std::size_t i = 0; i < functions.size(); ++i)
    first.try_emplace(functions[i].sig.name, i);
  const auto callee = [&](const ast::Instruction &inst) -> std::optional<std::size_t> {
    const auto *call = inst.kind.get_if<ast::Call>();
    const auto *g = call ? call->callee.get_if<ast::Value::Global>() : nullptr;
    if (g == nullptr)
      return std::nullopt;
    const auto found = first.find(g->name);
    if (found == first.end() || qis::resolve(g->name))
      return std::nullopt;
    return found->second;
  };
  enum class Mark : std::uint8_t { New, Open, Done };
  std::vector<Mark> mark(functions.size(), Mark::New);
  std::vector<std::uint64_t> depth(functions.size(), 0);
  struct Frame {
    std::size_t function, block = 0, inst = 0;
  };
  // A depth-first walk on an explicit stack: a chain of calls is as long as the program makes it.
  // Asked to stop, it ends early, for a caller that looks again before using what it says.
  const auto root = static_cast<std::size_t>(entry - functions.data());
  std::vector<Frame> walk{{root}};
  mark[root] = Mark::Open;
  interrupt::Poll stop_asked(std::size_t{1} << 14);
  while (!walk.empty() && !stop_asked()) {
    Frame &top = walk.back();
    const ast::Function &f = functions[top.function];
    if (top.block == f.blocks.size()) {
      mark[top.function] = Mark::Done;
      const std::uint64_t below = depth[top.function] + 1;
      walk.pop_back();
      if (!walk.empty())
        depth[walk.back().function] = std::max(depth[walk.back().function], below);
      continue;
    }
    const ast::BasicBlock &block = f.blocks[top.block];
    if (top.inst == block.instructions.size()) {
      ++top.block;
      top.inst = 0;
      continue;
    }
    const std::optional<std::size_t> next = callee(block.instructions[top.inst++]);
    if (!next)
      continue;
    if (mark[*next] == Mark::Open)
      return {lower::kMaxDepth, functions[*next].sig.name};
    if (mark[*next] == Mark::Done) {
      depth[top.function] = std::max(depth[top.function], depth[*next] + 1);
      continue;
    }
    mark[*next] = Mark::Open;
    walk.push_back({*next});
  }
  return {std::min(depth[root], lower::kMaxDepth), {}};
}

// The program read through the front end its text is written for. A QIR program whose calls
// nest deeper than `stack` holds is lowered on a worker with the stack they need, or refused.
std::expected<ir::Program, Failure> front_end(std::string_view source, Compilation &c,
                                              std::size_t stack) {
  if (qasm::is_qasm(source)) {
    const Clock::time_point start = Clock::now();
    auto [program, diagnostics] = qasm::lower(source);
    c.parse_time = Clock::now() - start;
    append(c.diagnostics, std::move(diagnostics));
    return std::move(program);
  }
  Clock::time_point start = Clock::now();
  parse::ParseResult parsed = parse::parse_module(source);
  c.parse_time = Clock::now() - start;
  append(c.diagnostics, std::move(parsed.diagnostics));
  // Asked to stop, the parser cut the module short: nothing of it is worth lowering, and the
  // depth of its calls, which a stop cuts short too, must not size a stack.
  if (vorn::interrupted())
    return ir::Program{};
  // Lowering goes on after parse errors: the parser always returns a module.
  start = Clock::now();
  lower::Lowered lowered;
  const Nesting nesting = call_depth(parsed.module);
  if (vorn::interrupted())
    return ir::Program{};
  if (const std::size_t need = stack_for_calls(nesting.depth); need <= stack) {
    lowered = lower::lower(parsed.module);
  } else if (auto ran = stack::on_worker([&] { lowered = lower::lower(parsed.module); }, need);
             !ran) {
    // Only running the recursion tells how deep it goes, so the stack of the whole depth limit
    // is asked for, however shallow it turns out.
    if (!nesting.recursive.empty())
      ran.error().message += ": `" + std::string(nesting.recursive) +
                             "` recurses, and its calls may nest " +
                             std::to_string(lower::kMaxDepth) + " deep";
    return std::unexpected(std::move(ran.error()));
  }
  c.lower_time = Clock::now() - start;
  append(c.diagnostics, std::move(lowered.diagnostics));
  return std::move(lowered.program);
}

// Resynthesis into `set`, then, from level 1 on, the clearing of diagonal gates before
// measurements; the number of changes of both. A routed program passes its map, so that no
// replacement joins qubits the map does not join.
std::uint64_t resynthesize(ir::Program &program, const transpile::GateSet &set, std::size_t length,
                           const Target &target, std::uint8_t level,
                           const route::Coupling *routed_on = nullptr) {
  std::uint64_t changes =
      routed_on ? synth::resynthesize(program, set, length, target.cost_model, routed_on->edges)
                : synth::resynthesize(program, set, length, target.cost_model);
  if (level > 0)
    changes += opt::drop_before_measure(program);
  return changes;
}

// entry i of the result: outer[inner[i]], for every i of `inner`. Both elision layouts and the
// route layout cover every program qubit, so an index outside `outer` is a broken invariant.
std::vector<std::uint64_t> compose(const std::vector<std::uint64_t> &inner,
                                   const std::vector<std::uint64_t> &outer) {
  std::vector<std::uint64_t> out(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] >= outer.size())
      vorn::panic("layout entry " + std::to_string(inner[i]) + " beyond a layout of " +
                  std::to_string(outer.size()) + " qubits");
    out[i] = outer[inner[i]];
  }
  return out;
}

// A layout that `then` carries on: entry i is then[inner[i]] for every i of `inner`, and then's
// own entry beyond (the route layout covers spare physical qubits past the program's).
std::vector<std::uint64_t> carried(const std::vector<std::uint64_t> &inner,
                                   std::vector<std::uint64_t> then) {
  if (inner.size() > then.size())
    vorn::panic("a layout of " + std::to_string(inner.size()) + " qubits carried on by one of " +
                std::to_string(then.size()));
  const std::vector<std::uint64_t> head = compose(inner, then);
  std::copy(head.begin(), head.end(), then.begin());
  return then;
}

// One relabelling step of targeting: its reported layout and its per-block ends.
struct Step {
  const std::vector<std::uint64_t> *layout;
  const std::vector<route::Departures> *ends;
};

// Per block, where the paths that end in it leave the source's qubits, as far as that departs
// from `reported`: the block's own end of every step, composed as the steps' reported layouts
// are into `reported`. A block that no step moves ends where `reported` says.
std::vector<route::Departures> path_ends(std::span<const Step> steps, std::size_t blocks,
                                         const std::vector<std::uint64_t> &reported) {
  std::vector<route::Departures> out(blocks);
  for (std::size_t b = 0; b < blocks; ++b) {
    bool moved = false;
    for (const Step &step : steps) {
      if (step.ends->size() != blocks)
        vorn::panic("the ends of " + std::to_string(step.ends->size()) +
                    " blocks in a program of " + std::to_string(blocks));
      moved = moved || !(*step.ends)[b].empty();
    }
    if (!moved)
      continue;
    std::vector<std::uint64_t> end;
    for (const Step &step : steps) {
      std::vector<std::uint64_t> own = *step.layout;
      for (const auto &[v, q] : (*step.ends)[b])
        own[v] = q;
      end = end.empty() ? std::move(own) : carried(end, std::move(own));
    }
    out[b] = route::departures(end, reported);
  }
  return out;
}

} // namespace

std::size_t stack_for_calls(std::uint64_t depth) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::size_t bytes =
      kStackBase + static_cast<std::size_t>(std::min(depth, lower::kMaxDepth)) * kStackPerCall;
  return (bytes + kMiB - 1) / kMiB * kMiB;
}

Compilation compile_now(std::string_view source, std::uint8_t level, bool verify,
                        const Target &target) {
  // The caller vouches for the stack, so nothing moves to another thread and nothing is refused.
  return *compile_on_stack(source, level, verify, target, SIZE_MAX);
}

std::expected<Compilation, Failure> compile_on_stack(std::string_view source, std::uint8_t level,
                                                     bool verify, const Target &target,
                                                     std::size_t stack) {
  Compilation c;
  // A compilation asked to stop ends after the step it is in, part done, for a caller that
  // drops it; the longer steps also look for the request themselves.
  const auto stopped = [&](ir::Program &program) {
    if (!vorn::interrupted())
      return false;
    c.program = std::move(program);
    return true;
  };
  std::expected<ir::Program, Failure> read = front_end(source, c, stack);
  if (!read)
    return std::unexpected(std::move(read.error()));
  ir::Program program = std::move(*read);
  c.source_qubits = program.num_qubits;
  if (stopped(program))
    return c;
  append(c.diagnostics, sema::validate(program));
  const bool errors = has_error(c.diagnostics);
  // Which measurements end the program is decided here, on the program as written, and only
  // here: the passes below may cancel what follows a measurement (h h, a swap elided into a
  // relabelling) so that it ends its block when compiled, but its outcome was seen all the same,
  // and it stays. Decided after them, the value would depend on the options.
  if (target.observed)
    program = observable::terminal(program);

  // Verification of a program with errors only restates them.
  std::vector<std::string> lowering;
  if (verify && !errors)
    push_violations(lowering, program, "after lowering: ");
  const Clock::time_point start = Clock::now();
  c.stats = opt::optimise(program, level, verify && !errors);
  c.optimise_time = Clock::now() - start;
  c.stats.violations.insert(c.stats.violations.begin(), std::make_move_iterator(lowering.begin()),
                            std::make_move_iterator(lowering.end()));
  if (stopped(program))
    return c;

  if (target.observed)
    c.untargeted = program;
  // An expectation value reads every qubit's final state, which reuse would hand to a later
  // qubit with a reset: compiled for one, the program keeps its qubits on their own wires.
  if (target.reuse && !target.observed)
    if (std::optional<reuse::Counts> counts = reuse::reuse(program))
      c.reuse = *counts;

  std::optional<route::Coupling> from_calibration;
  const route::Coupling *coupling = nullptr;
  if (target.coupling) {
    coupling = &*target.coupling;
  } else if (target.calibration) {
    from_calibration = target.calibration->coupling();
    coupling = &*from_calibration;
  }

  // Each relabelling step's layout and per-block ends, for the ends of the program's paths.
  std::optional<std::pair<std::vector<std::uint64_t>, std::uint64_t>> first;
  std::vector<route::Departures> first_ends, second_ends;
  std::vector<route::Departures> route_ends;
  std::vector<std::uint64_t> second_layout, route_layout;
  std::vector<Step> steps;
  if (coupling != nullptr || target.relabel) {
    first = route::elide_swaps(program, &first_ends);
    steps.push_back({&first->first, &first_ends});
  }

  if (target.gates) {
    c.transpile = transpile::transpile(program, *target.gates);
    if (!c.transpile->untranslated.empty()) {
      std::string names;
      for (const std::string &name : c.transpile->untranslated)
        names += (names.empty() ? "" : ", ") + name;
      c.diagnostics.push_back(diag::Diagnostic::warning("no exact form in gate set " +
                                                        target.gates->name + " for " + names +
                                                        ", left as written")
                                  .with_code(diag::code::kUntranslatedGates));
    }
  }

  const std::size_t length = target.resynth.value_or(level >= 2 ? 1 : 0);
  std::optional<transpile::GateSet> native;
  if (!target.gates)
    native = transpile::GateSet::native();
  const transpile::GateSet &set = target.gates ? *target.gates : *native;
  if (stopped(program))
    return c;
  // An exact value is computed on the untargeted program, so it is not resynthesised: that only
  // lowers what running the targeted one would cost, and takes seconds on a long program. It can
  // spare a program routing's refusal, by taking gates away, so for that case the program it
  // would have rewritten is kept.
  const bool value_only = target.observed && target.exact;
  std::optional<ir::Program> unresynthesised;
  if (value_only && coupling != nullptr && length > 0)
    unresynthesised = program;
  const std::uint64_t changes = resynthesize(program, set, value_only ? 0 : length, target, level);
  if (stopped(program))
    return c;

  if (first) {
    auto [second, count] = route::elide_swaps(program, &second_ends);
    second_layout = std::move(second);
    steps.push_back({&second_layout, &second_ends});
    c.relabel.emplace(compose(first->first, second_layout), first->second + count);
  }

  if (changes != 0) {
    c.stats.passes.emplace_back("resynthesize", changes);
    c.stats.gates_after = program.gates().size();
    c.stats.depth_after = program.depth();
    c.stats.ops_after = program.ops().size();
  }

  if (stopped(program))
    return c;
  bool routed = false;
  if (coupling != nullptr) {
    const auto to_local = [&](ir::Program &p) {
      if (!target.gates)
        (void)transpile::transpile(p, transpile::GateSet::local(transpile::GateSet::native()));
    };
    to_local(program);
    std::optional<std::string> refused;
    if (value_only) {
      // An exact value is computed on the untargeted program: where routing would place it
      // changes nothing but the cost, which routing would decide. Only what the map refuses
      // whatever the placement is reported, as routing reports it, of the program routing
      // would be given.
      refused = route::refusal(program, *coupling);
      if (refused && unresynthesised) {
        ir::Program &p = *unresynthesised;
        (void)resynthesize(p, set, length, target, level);
        if (first)
          (void)route::elide_swaps(p);
        to_local(p);
        refused = route::refusal(p, *coupling);
      }
    } else if (target.observed &&
               observable::noisy_qubits(program).size() > observable::kMaxStateQubits) {
      // A noisy value is simulated on the qubits the program touches, which routing never
      // lowers: this one is refused for its width wherever routing would place it, and routing
      // thousands of qubits takes minutes. The map's own refusals are still reported.
      refused = route::refusal(program, *coupling);
    } else {
      const calibration::Calibration *calibration =
          target.calibration ? &*target.calibration : nullptr;
      std::expected<route::RouteStats, std::string> stats =
          route::route(program, *coupling, calibration, &route_ends);
      if (!stats) {
        refused = std::move(stats.error());
      } else {
        route_layout = stats->layout;
        if (c.relabel)
          stats->layout = carried(c.relabel->first, std::move(stats->layout));
        c.route = std::move(*stats);
        steps.push_back({&route_layout, &route_ends});
        routed = true;
        if (target.gates)
          (void)transpile::transpile(program, *target.gates);
        (void)resynthesize(program, set, length, target, level, coupling);
      }
    }
    if (refused)
      c.diagnostics.push_back(diag::Diagnostic::error("cannot route this program: " + *refused)
                                  .with_code(diag::code::kUnroutable));
  }

  if (program.blocks.size() > 1 && !steps.empty())
    c.ends = path_ends(steps, program.blocks.size(), c.route ? c.route->layout : c.relabel->first);

  if (verify && !errors && (target.gates || routed))
    push_violations(c.stats.violations, program, "after targeting: ");
  c.program = std::move(program);
  return c;
}

std::expected<Compilation, Failure> compile_for(std::string_view source, std::uint8_t level,
                                                bool verify, const Target &target) {
  std::optional<std::expected<Compilation, Failure>> out;
  if (auto ran = stack::on_worker(
          [&] { out = compile_on_stack(source, level, verify, target, stack::work_stack()); });
      !ran)
    return std::unexpected(std::move(ran.error()));
  if (!out)
    vorn::panic("the compile worker ended without a compilation");
  return std::move(*out);
}

} // namespace vorn::driver
