// The lowering driver: the choice between the execution path and the structural path, the
// structural lowering of the entry function with its terminators, and the settled counts.
#include <algorithm>
#include <functional>
#include <queue>
#include <span>

#include "ir/verify.hpp"
#include "qir/inline.hpp"
#include "qir/lower.hpp"
#include "support/interrupt.hpp"
#include "support/text.hpp"

namespace vorn::lower {

namespace {

// How many blocks a walk over the blocks of the entry function takes between looks at the stop
// request: a walk of a hundred thousand blocks takes tens of milliseconds.
constexpr std::size_t kPollBlocks = std::size_t{1} << 10;

// An unsigned 32-bit decimal with an optional leading "+"; nothing for anything else.
std::optional<std::uint32_t> decimal_u32(std::string_view s) {
  return text::parse_unsigned<std::uint32_t>(s, UINT32_MAX);
}

ir::Profile profile_of(const std::vector<const ast::Attribute *> &attributes) {
  for (const ast::Attribute *a : attributes) {
    if (a->key() != "qir_profiles")
      continue;
    const auto *kv = a->get_if<ast::Attribute::KeyValue>();
    if (kv && (kv->value == "base_profile" || kv->value == "base"))
      return ir::Profile::Base;
    if (kv && (kv->value == "adaptive_profile" || kv->value == "adaptive"))
      return ir::Profile::Adaptive;
    return ir::Profile::Unrestricted;
  }
  return ir::Profile::Unrestricted;
}

// An LLVM parser refuses a function in which two blocks share a label; so do we, once, before
// either path runs, so that the outcome does not depend on which of them lowers the program.
// Asked to stop, it ends early: the caller drops what it reports.
void report_duplicate_labels(const ast::Module &module, std::vector<diag::Diagnostic> &out) {
  interrupt::Poll stop_asked(kPollBlocks);
  for (const ast::Function &f : module.functions) {
    ast::LabelTable seen;
    seen.reserve(f.blocks.size());
    for (std::size_t i = 0; i < f.blocks.size(); ++i) {
      if (stop_asked())
        return;
      const ast::BasicBlock &b = f.blocks[i];
      if (!seen.insert_or_assign(b.label, static_cast<std::uint32_t>(i)))
        out.push_back(diag::Diagnostic::error("label `" + b.label + "` is defined twice")
                          .with_code(diag::code::kCannotLower)
                          .primary(b.span, "defined again here"));
    }
  }
}

void settle_counts(Lowerer &lowerer, ir::Program &program) {
  program.num_qubits = lowerer.num_qubits;
  program.num_results = lowerer.num_results;
  if (lowerer.num_qubits > kMaxIds || lowerer.num_results > kMaxIds || lowerer.too_wide) {
    lowerer.diagnostics.push_back(diag::Diagnostic::error("the program uses more than " +
                                                          std::to_string(kMaxIds) +
                                                          " qubits or results")
                                      .with_code(diag::code::kCountAboveLimit));
    program.num_qubits = 0;
    program.num_results = 0;
  }
}

// The blocks that each block of a function branches to, by index, each once and in ascending
// order; labels that name no block are left out. In compressed form, one list after another:
// block b's are targets[first[b]] up to targets[first[b + 1]]. A list per block would cost an
// allocation per block.
struct Flow {
  std::vector<std::size_t> first{0};
  std::vector<ir::BlockId> targets;

  std::span<const ir::BlockId> of(std::size_t b) const {
    return std::span<const ir::BlockId>(targets).subspan(first[b], first[b + 1] - first[b]);
  }
};

// Asked to stop, it ends early with part of the blocks, for a caller that looks again before
// using it.
Flow flow_of(const ast::Function &f, const ast::LabelTable &ids) {
  Flow flow;
  flow.first.reserve(f.blocks.size() + 1);
  flow.targets.reserve(f.blocks.size());
  interrupt::Poll stop_asked(kPollBlocks);
  for (const ast::BasicBlock &block : f.blocks) {
    if (stop_asked())
      return flow;
    const auto from = static_cast<std::ptrdiff_t>(flow.targets.size());
    block.terminator.for_each_target([&](const std::string &label) {
      if (auto it = ids.find(label); it != ids.end())
        flow.targets.push_back(it->second);
    });
    std::sort(flow.targets.begin() + from, flow.targets.end());
    flow.targets.erase(std::unique(flow.targets.begin() + from, flow.targets.end()),
                       flow.targets.end());
    flow.first.push_back(flow.targets.size());
  }
  return flow;
}

// The order in which the structural path lowers the blocks: the written order, except that no
// block comes before its immediate dominator, so that every value is lowered before the uses
// that it dominates. The inliner appends a callee's blocks, and the rest of the block that
// called it, after the caller's blocks, so the written order can place a use above its value.
// Unreachable blocks keep their place. Asked to stop, it ends early with part of the order, for
// a caller that looks again before using it.
std::vector<std::size_t> lowering_order(const Flow &flow) {
  const std::size_t n = flow.first.size() - 1;
  const auto idom = verify::immediate_dominators(flow.first, flow.targets, 0);
  if (vorn::interrupted())
    return {};

  // The children of each block in the dominator tree, in ascending order, in compressed form.
  interrupt::Poll stop_asked(kPollBlocks);
  std::vector<std::size_t> child_start(n + 1, 0), children;
  std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> ready;
  for (std::size_t b = 0; b < n; ++b) {
    if (stop_asked())
      return {};
    if (b != 0 && idom[b])
      ++child_start[*idom[b] + 1];
    else
      ready.push(b); // the first block and the unreachable ones
  }
  for (std::size_t b = 0; b < n; ++b)
    child_start[b + 1] += child_start[b];
  children.resize(child_start[n]);
  {
    std::vector<std::size_t> fill(child_start.begin(), child_start.end() - 1);
    for (std::size_t b = 1; b < n; ++b) {
      if (stop_asked())
        return {};
      if (idom[b])
        children[fill[*idom[b]]++] = b;
    }
  }
  std::vector<std::size_t> order;
  order.reserve(n);
  while (!ready.empty()) {
    if (stop_asked())
      return {};
    const std::size_t b = ready.top();
    ready.pop();
    order.push_back(b);
    for (std::size_t k = child_start[b]; k < child_start[b + 1]; ++k)
      ready.push(children[k]);
  }
  return order;
}

// Whether each block can be reached from the first one, when a branch on a constant known
// before any block is lowered (as the inliner leaves a constant argument) takes only its way.
// Asked to stop, it ends early, for a caller that looks again before using what it says.
std::vector<bool> reached_blocks(const Lowerer &lowerer, const ast::Function &f, const Flow &flow) {
  std::vector<bool> reached(f.blocks.size(), false);
  if (f.blocks.empty())
    return reached;
  std::vector<std::size_t> todo{0};
  reached[0] = true;
  auto reach = [&](std::size_t b) {
    if (!reached[b]) {
      reached[b] = true;
      todo.push_back(b);
    }
  };
  interrupt::Poll stop_asked(kPollBlocks);
  while (!todo.empty() && !stop_asked()) {
    const std::size_t b = todo.back();
    todo.pop_back();
    if (const std::string *target = lowerer.constant_target(f.blocks[b].terminator)) {
      if (auto it = lowerer.block_ids.find(*target); it != lowerer.block_ids.end())
        reach(it->second);
    } else {
      for (ir::BlockId s : flow.of(b))
        reach(s);
    }
  }
  return reached;
}

// Phi operands that were never assigned, by span start, then by name. One whose name ends up
// bound to an unknown value reports where that comes from.
void report_pending_phis(Lowerer &lowerer) {
  std::vector<std::pair<std::string, diag::Span>> pending;
  pending.reserve(lowerer.pending_phis.size());
  for (auto &[name, entry] : lowerer.pending_phis)
    pending.emplace_back(name, entry.second);
  lowerer.pending_phis.clear();
  std::sort(pending.begin(), pending.end(), [](const auto &a, const auto &b) {
    if (a.second.start != b.second.start)
      return a.second.start < b.second.start;
    return a.first < b.first;
  });
  for (const auto &[name, span] : pending)
    if (!lowerer.report_unknown(ast::Value{ast::Value::Local{name}}, span))
      lowerer.error(lowerer.local_name(name) + " is not defined", span,
                    "a phi refers to a value that is never assigned");
}

std::vector<diag::Diagnostic> joined(std::vector<diag::Diagnostic> first,
                                     std::vector<diag::Diagnostic> &&then) {
  first.insert(first.end(), std::make_move_iterator(then.begin()),
               std::make_move_iterator(then.end()));
  return first;
}

} // namespace

std::uint32_t attribute_count(const std::vector<const ast::Attribute *> &attributes,
                              std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    auto it = std::find_if(attributes.begin(), attributes.end(),
                           [&](const ast::Attribute *a) { return a->key() == key; });
    if (it == attributes.end())
      continue;
    if (const auto *kv = (*it)->get_if<ast::Attribute::KeyValue>())
      if (auto n = decimal_u32(kv->value))
        return *n;
  }
  return 0;
}

std::optional<Entry> Lowerer::entry() const {
  const ast::Function *f = module.entry_point();
  if (!f)
    return std::nullopt;
  const auto attributes = module.attributes_of(*f);
  return Entry{
      f, profile_of(attributes),
      // The last spelling is that of the older "EntryPoint" generators.
      attribute_count(attributes, {"required_num_qubits", "num_required_qubits", "requiredQubits"}),
      attribute_count(attributes,
                      {"required_num_results", "num_required_results", "requiredResults"})};
}

ir::Program Lowerer::run(const Entry &entry) {
  const ast::Function &f = *entry.function;
  ir::Program program;
  program.name = f.sig.name;
  program.profile = entry.profile;
  block_ids.reserve(f.blocks.size());
  for (std::size_t i = 0; i < f.blocks.size(); ++i) {
    if (stop_asked())
      return program;
    block_ids.insert_or_assign(f.blocks[i].label, static_cast<ir::BlockId>(i));
  }
  bind_params(f.sig.params);

  // Made in stretches: a million blocks take tens of milliseconds to make.
  program.blocks.reserve(f.blocks.size());
  while (program.blocks.size() < f.blocks.size()) {
    if (vorn::interrupted()) {
      stopped = true;
      return program;
    }
    program.blocks.resize(std::min(program.blocks.size() + kPollBlocks, f.blocks.size()));
  }
  structural = &f;
  const Flow flow = flow_of(f, block_ids);
  // The walks here end early when asked to stop, and what they give is then not to be used.
  if (!vorn::interrupted())
    reachable = reached_blocks(*this, f, flow);
  const std::vector<std::size_t> order =
      vorn::interrupted() ? std::vector<std::size_t>{} : lowering_order(flow);
  if (vorn::interrupted()) {
    stopped = true;
    return program;
  }
  for (std::size_t i : order) {
    // Asked to stop, the caller drops the program: no block more is worth a look.
    if (stop_asked())
      return program;
    const ast::BasicBlock &block = f.blocks[i];
    current_label = &block.label;
    for (const ast::Instruction &inst : block.instructions) {
      if (stop_asked())
        break;
      lower_instruction(inst);
    }
    current_label = nullptr;
    ir::Term term = terminator(block);
    unknown_use.reset(); // a terminator computes no value
    ir::Block &out = program.blocks[i];
    out.label = block.label;
    out.ops = std::exchange(ops, {});
    out.term = std::move(term);
    out.span = block.span;
    // The id is the position even where two blocks share a label (reported beforehand).
    out.id = static_cast<ir::BlockId>(i);
  }
  if (f.blocks.empty()) {
    ir::Block &out = program.blocks.emplace_back();
    out.label = "entry";
    out.term = ir::Term{ir::Term::Ret{}};
    out.span = f.span;
    out.id = 0;
  }
  for (ir::Block &block : program.blocks) {
    if (stop_asked())
      return program;
    drop_unread_choices(block.ops);
  }
  program.entry = 0;
  program.num_values = next_value;
  program.num_slots = next_slot;
  return program;
}

ir::Term Lowerer::terminator(const ast::BasicBlock &block) {
  using T = ast::Terminator;
  const T &term = block.terminator;
  auto block_id = [&](const std::string &label) -> std::optional<ir::BlockId> {
    auto it = block_ids.find(label);
    if (it == block_ids.end())
      return std::nullopt;
    return it->second;
  };
  if (const auto *ret = term.get_if<T::Ret>()) {
    if (!ret->value)
      return ir::Term{ir::Term::Ret{}};
    return ir::Term{ir::Term::Ret{operand(ret->value->value, block.span)}};
  }
  if (const auto *br = term.get_if<T::Br>()) {
    if (auto id = block_id(br->target))
      return ir::Term{ir::Term::Br{*id}};
    error("branch to unknown block " + label_name(br->target), block.span, "no such block");
    return ir::Term{ir::Term::Unreachable{}};
  }
  if (const auto *cb = term.get_if<T::CondBr>()) {
    const ir::Operand cond =
        operand(cb->cond.value, block.span).value_or(ir::Operand::boolean(false));
    auto then = block_id(cb->if_true);
    auto else_ = block_id(cb->if_false);
    if (!then || !else_) {
      error("conditional branch to unknown block", block.span, "no such block");
      return ir::Term{ir::Term::Unreachable{}};
    }
    return ir::Term{ir::Term::CondBr{cond, *then, *else_}};
  }
  if (const auto *sw = term.get_if<T::Switch>()) {
    const ir::Operand value =
        operand(sw->value.value, block.span).value_or(ir::Operand::integer(0));
    auto default_ = block_id(sw->default_);
    if (!default_) {
      error("switch default targets an unknown block", block.span, "no such block");
      return ir::Term{ir::Term::Unreachable{}};
    }
    ir::Term::Switch out{value, {}, *default_};
    for (const auto &[v, label] : sw->cases) {
      auto id = block_id(label);
      if (!id) {
        error("switch case targets unknown block " + label_name(label), block.span,
              "no such block");
        continue;
      }
      if (const auto *i = v.value.get_if<ast::Value::Int>())
        out.cases.emplace_back(switch_case(*i, sw->value.ty), *id);
      else if (const auto *b = v.value.get_if<ast::Value::Bool>())
        out.cases.emplace_back(b->value ? 1 : 0, *id);
    }
    return ir::Term{std::move(out)};
  }
  return ir::Term{ir::Term::Unreachable{}};
}

Lowered lower(const ast::Module &input) {
  // Asked to stop, the caller drops whatever comes back: nothing more is done.
  if (vorn::interrupted())
    return Lowered{};
  inliner::Inlined inlined = inliner::inline_module(input);
  if (vorn::interrupted())
    return Lowered{};
  const ast::Module &module = inlined.module();
  std::vector<diag::Diagnostic> diagnostics = std::move(inlined.diagnostics);
  // On the module as written: a callee's blocks copied into the entry function would report
  // the same duplicate twice.
  report_duplicate_labels(input, diagnostics);

  // The execution path: the entry function run at compile time into one block.
  std::optional<Lowerer::MeasuredBranch> measured_branch, depth_reached;
  {
    Lowerer lowerer(module, true);
    lowerer.source_names = &inlined.names;
    lowerer.report_phi_edges(input);
    if (auto entry = lowerer.entry()) {
      if (entry->qubits > kMaxIds || entry->results > kMaxIds) {
        lowerer.too_wide = true;
      } else {
        lowerer.next_qubit = lowerer.num_qubits = entry->qubits;
        lowerer.next_result = lowerer.num_results = entry->results;
      }
      const ast::Function &f = *entry->function;
      lowerer.bind_params(f.sig.params);
      (void)lowerer.execute_function(f);
      // Asked to stop: the caller drops whatever comes back.
      if (lowerer.stopped)
        return Lowered{ir::Program{}, std::move(diagnostics)};
      measured_branch = std::move(lowerer.measured_branch);
      depth_reached = std::move(lowerer.depth_reached);
      if (!lowerer.abandoned) {
        ir::Program program;
        program.name = f.sig.name;
        ir::Block &block = program.blocks.emplace_back();
        block.label = "entry";
        lowerer.drop_unread_choices(lowerer.ops);
        block.ops = std::move(lowerer.ops);
        block.term = ir::Term{ir::Term::Ret{}};
        block.span = f.span;
        block.id = 0;
        program.entry = 0;
        program.num_values = lowerer.next_value;
        program.num_slots = 0;
        program.profile = entry->profile;
        settle_counts(lowerer, program);
        return Lowered{std::move(program),
                       joined(std::move(diagnostics), std::move(lowerer.diagnostics))};
      }
    }
  } // an abandoned attempt is dropped whole: ops, cells, ids and diagnostics

  // The structural path, from a fresh state, knowing only where the execution stopped.
  Lowerer lowerer(module, false);
  lowerer.measured_branch = std::move(measured_branch);
  lowerer.depth_reached = std::move(depth_reached);
  lowerer.source_names = &inlined.names;
  auto entry = lowerer.entry();
  if (!entry) {
    diagnostics.push_back(
        diag::Diagnostic::error("no entry point found")
            .with_code(diag::code::kNoEntryPoint)
            .note("expected a function with the \"entry_point\" attribute, or one named @main"));
    ir::Program program;
    program.name = "empty";
    program.profile = ir::Profile::Unrestricted;
    return Lowered{std::move(program), std::move(diagnostics)};
  }
  lowerer.next_qubit = lowerer.num_qubits = entry->qubits;
  lowerer.next_result = lowerer.num_results = entry->results;
  lowerer.report_phi_edges(input);
  ir::Program program = lowerer.run(*entry);
  if (lowerer.stopped)
    return Lowered{ir::Program{}, std::move(diagnostics)};
  settle_counts(lowerer, program);
  report_pending_phis(lowerer);
  return Lowered{std::move(program),
                 joined(std::move(diagnostics), std::move(lowerer.diagnostics))};
}

} // namespace vorn::lower
