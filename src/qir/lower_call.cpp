// Compile-time execution of functions and the calls of functions that the module defines.
#include <algorithm>
#include <utility>

#include "qir/inline.hpp"
#include "qir/lower.hpp"
#include "support/interrupt.hpp"
#include "support/num.hpp"

namespace vorn::lower {

namespace {

// A branch condition: a bool as is, an integer when it is not 0, a double unless it is +0.0 or
// -0.0 (so NaN is true).
bool truth(const ir::Const &c) {
  if (const bool *b = std::get_if<bool>(&c))
    return *b;
  if (const auto *i = std::get_if<std::int64_t>(&c))
    return *i != 0;
  return std::get<double>(c) != 0.0;
}

std::int64_t switch_key(const ir::Const &c) {
  if (const bool *b = std::get_if<bool>(&c))
    return *b ? 1 : 0;
  if (const auto *i = std::get_if<std::int64_t>(&c))
    return *i;
  return num::saturate<std::int64_t>(std::get<double>(c));
}

// The first case whose value is the key (an integer read at the switch's type, as the key is
// held; a bool as 0 or 1; other case values never match), else the default label.
const std::string &switch_target(const ast::Terminator::Switch &sw, std::int64_t key) {
  for (const auto &[value, label] : sw.cases) {
    if (const auto *i = value.value.get_if<ast::Value::Int>()) {
      if (switch_case(*i, sw.value.ty) == key)
        return label;
    } else if (const auto *b = value.value.get_if<ast::Value::Bool>()) {
      if ((b->value ? 1 : 0) == key)
        return label;
    }
  }
  return sw.default_;
}

// Instructions lowered between two looks at the caller's stop request: a few tenths of a
// millisecond.
constexpr std::uint64_t kPollInstructions = 1024;

} // namespace

const std::string *Lowerer::constant_target(const ast::Terminator &term) const {
  if (const auto *cb = term.get_if<ast::Terminator::CondBr>()) {
    if (auto c = const_of(cb->cond.value))
      return truth(*c) ? &cb->if_true : &cb->if_false;
  } else if (const auto *sw = term.get_if<ast::Terminator::Switch>()) {
    if (auto c = const_of(sw->value.value))
      return &switch_target(*sw, switch_key(*c));
  }
  return nullptr;
}

const ast::Function *Lowerer::function_named(std::string_view name) {
  if (!functions_by_name) {
    functions_by_name.emplace();
    for (const ast::Function &f : module.functions)
      functions_by_name->try_emplace(f.sig.name, &f);
  }
  auto it = functions_by_name->find(name);
  return it == functions_by_name->end() ? nullptr : it->second;
}

bool Lowerer::stop_asked() {
  if (!stopped && ++stop_polls % kPollInstructions == 0 && vorn::interrupted())
    stopped = true;
  return stopped;
}

bool Lowerer::within_expansion_bound() {
  ++expanded_instructions;
  return expanded_instructions <= kMaxOps && expanded_ops <= kMaxOps;
}

const Lowerer::LabelMap &Lowerer::labels_of(const ast::Function &function) {
  auto [it, fresh] = label_maps.try_emplace(&function);
  if (fresh) {
    it->second.reserve(function.blocks.size());
    for (std::size_t i = 0; i < function.blocks.size() && !stop_asked(); ++i)
      it->second.insert_or_assign(function.blocks[i].label,
                                  static_cast<std::uint32_t>(i)); // a later block wins
  }
  return it->second;
}

std::optional<Binding> Lowerer::execute_function(const ast::Function &function) {
  const LabelMap &labels = labels_of(function);
  std::optional<std::string> prev;
  std::size_t index = 0;
  auto stop = [&]() -> std::optional<Binding> {
    give_up();
    return std::nullopt;
  };
  if (++steps > kMaxSteps)
    return stop();
  std::vector<std::pair<const std::optional<std::string> *, Binding>> phi_values;
  for (;;) {
    if (ops.size() > kMaxOps || stop_asked())
      return stop();
    if (abandoned || overrun != kNoOverrun)
      return std::nullopt;
    if (index >= function.blocks.size())
      return stop();
    const ast::BasicBlock &block = function.blocks[index];
    came_from = prev;

    // Every phi of the block reads the bindings as they were before the block.
    std::size_t next = 0;
    phi_values.clear();
    for (; next < block.instructions.size(); ++next) {
      const ast::Instruction &inst = block.instructions[next];
      const auto *phi = inst.kind.get_if<ast::InstKind::Phi>();
      if (!phi)
        break;
      if (++executed > kMaxExecuted)
        return stop();
      std::optional<Binding> value;
      if (came_from)
        for (const auto &[v, label] : phi->incoming)
          if (label == *came_from) {
            value = typed_binding(v, phi->ty);
            if (!value && numberless(v))
              value = numberless_phi(v, inst.span);
            break;
          }
      if (abandoned)
        return std::nullopt;
      if (!value)
        return stop();
      phi_values.emplace_back(&inst.result, std::move(*value));
    }
    for (auto &[name, value] : phi_values)
      bind(*name, std::move(value));

    for (; next < block.instructions.size(); ++next) {
      if (++executed > kMaxExecuted || diagnostics.size() > kMaxExecutionDiagnostics ||
          stop_asked())
        return stop();
      if (depth > 0 && !within_expansion_bound()) {
        // A recursion that runs over the bound would run over it on the structural path too,
        // which cannot expand it at all: the outermost recursive call is refused. Calls without
        // recursion may still fit there, as calls from a loop that it keeps.
        overrun = std::find_if(calls.begin(), calls.end(),
                               [&](const auto &call) {
                                 return recursion().recursive.contains(call.first);
                               }) -
                  calls.begin();
        if (overrun == calls.size())
          return stop();
        return std::nullopt;
      }
      lower_instruction(block.instructions[next]);
      if (abandoned || overrun != kNoOverrun)
        return std::nullopt;
    }

    const ast::Terminator &term = block.terminator;
    const std::string *target = nullptr;
    if (const auto *ret = term.get_if<ast::Terminator::Ret>()) {
      if (!ret->value)
        return std::nullopt;
      return typed_binding(ret->value->value, ret->value->ty);
    }
    if (term.is<ast::Terminator::Unreachable>())
      return std::nullopt;
    if (const auto *br = term.get_if<ast::Terminator::Br>()) {
      target = &br->target;
    } else if (const auto *cb = term.get_if<ast::Terminator::CondBr>()) {
      auto c = const_of(cb->cond.value);
      if (!c) {
        note_measured_branch(cb->cond);
        return stop();
      }
      target = truth(*c) ? &cb->if_true : &cb->if_false;
    } else if (const auto *sw = term.get_if<ast::Terminator::Switch>()) {
      auto c = const_of(sw->value.value);
      if (!c) {
        note_measured_branch(sw->value);
        return stop();
      }
      target = &switch_target(*sw, switch_key(*c));
    }
    auto found = labels.find(*target);
    if (found == labels.end())
      return stop();
    prev = block.label;
    index = found->second;
    if (++steps > kMaxSteps)
      return stop();
  }
}

void Lowerer::note_measured_branch(const ast::TypedValue &cond) {
  // On this path a value computed at run time comes from reading measurements.
  const auto *l = cond.value.get_if<ast::Value::Local>();
  auto it = l ? bindings.find(l->name) : bindings.end();
  const auto *o = it != bindings.end() ? it->second.get_if<Binding::Operand>() : nullptr;
  if (!o || o->operand.is_const())
    return;
  MeasuredBranch branch{cond.span, {}};
  for (const auto &call : calls)
    branch.within.push_back(call.first);
  measured_branch = std::move(branch);
}

void Lowerer::refuse_recursion(const ast::Function &callee, diag::Span span) {
  const std::string name = "`" + callee.sig.name + "`";
  // The compile-time run of this recursion went deeper than calls may nest: that, not the
  // lowering block by block, is what stops it.
  if (depth_reached && std::find(depth_reached->within.begin(), depth_reached->within.end(),
                                 &callee) != depth_reached->within.end()) {
    diag::Diagnostic d = diag::Diagnostic::error(depth_message(callee))
                             .with_code(diag::code::kCannotLower)
                             .primary(span, "while expanding this call");
    d.labels.push_back(diag::Label{depth_reached->at, "the limit is reached at this call"});
    report(std::move(d));
    return;
  }
  const auto &within =
      measured_branch ? measured_branch->within : std::vector<const ast::Function *>{};
  // The compile-time run stopped at a branch on a measurement inside the recursion itself.
  if (std::find(within.begin(), within.end(), &callee) != within.end()) {
    error(name + " calls itself in a way that depends on a measurement", span,
          "only calls in tail position can become a loop");
    return;
  }
  // Nothing in it may depend on a measurement: what stops it is that the whole program could
  // not run at compile time, which is where such a function is expanded.
  diag::Diagnostic d =
      diag::Diagnostic::error(
          name + " calls itself, which cannot be expanded where the program is lowered block by "
                 "block")
          .with_code(diag::code::kCannotLower)
          .primary(span, "a function that calls itself is expanded only when the whole program "
                         "runs at compile time");
  if (measured_branch)
    d.labels.push_back(diag::Label{measured_branch->at, "this branch on a measurement makes the "
                                                        "program be lowered block by block"});
  report(std::move(d).note("block by block, only calls in tail position can become a loop"));
}

std::string Lowerer::depth_message(const ast::Function &callee) {
  return "`" + callee.sig.name + "` recurses more than " + std::to_string(kMaxDepth) +
         " calls deep";
}

Bindings Lowerer::scope(const std::vector<ast::Param> &params,
                        const std::vector<ast::Argument> &args) {
  Bindings out;
  const std::size_t n = std::min(params.size(), args.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!params[i].name)
      continue;
    if (auto b = typed_binding(args[i].value, args[i].ty))
      out.insert_or_assign(*params[i].name, std::move(*b));
  }
  return out;
}

const inliner::Recursion &Lowerer::recursion() {
  if (!recursion_)
    recursion_ = inliner::find_recursion(module);
  return *recursion_;
}

bool Lowerer::refuse_call(const std::optional<std::string> &name, const ast::Function &callee,
                          diag::Span span) {
  if (!refused_functions.contains(&callee)) {
    if (!recursion().endless.contains(&callee))
      return false;
    // Expanding it would only find the depth limit, at a cost of its size times that depth.
    refused_functions.insert(&callee);
    error("`" + callee.sig.name + "` calls itself again on every way through it", span,
          "this call never returns");
  }
  // One cause, one error: a later call of it adds nothing, and neither do the uses of its value.
  bind(name, Binding{Binding::Unknown{{}, span, {}, true}});
  return true;
}

void Lowerer::inline_call(const std::optional<std::string> &name, const ast::Call &call,
                          const ast::Function &callee, diag::Span span) {
  if (refuse_call(name, callee, span))
    return;
  if (depth >= kMaxDepth) {
    error(depth_message(callee), span, "while expanding this call");
    if (executing && !depth_reached) {
      MeasuredBranch reached{span, {}};
      for (const auto &call : calls)
        if (std::find(reached.within.begin(), reached.within.end(), call.first) ==
            reached.within.end())
          reached.within.push_back(call.first);
      depth_reached = std::move(reached);
    }
    // A function that calls itself many times at the limit would otherwise raise this error
    // without end; each one costs a step, which bounds the execution.
    if (executing && ++steps > kMaxSteps)
      give_up();
    return;
  }
  if (executing) {
    Bindings caller = std::exchange(bindings, scope(callee.sig.params, call.args));
    std::optional<std::string> from = std::exchange(came_from, std::nullopt);
    calls.emplace_back(&callee, span);
    ++depth;
    std::optional<Binding> returned = execute_function(callee);
    --depth;
    calls.pop_back();
    bindings = std::move(caller);
    came_from = std::move(from);
    if (overrun != kNoOverrun) {
      if (overrun < calls.size())
        return; // unwinding to the call that is refused
      overrun = kNoOverrun;
      refused_functions.insert(&callee);
      error("`" + callee.sig.name + "` expands to more than " + std::to_string(kMaxOps) +
                " operations",
            span, "while expanding this call");
      return;
    }
    if (returned)
      bind(name, std::move(*returned));
    return;
  }
  if (callee.blocks.size() != 1) {
    // The inliner copies every branching function it can into the entry function; one that is
    // still a call here either lies on a cycle of calls or was left when inlining stopped.
    if (recursion().recursive.contains(&callee))
      refuse_recursion(callee, span);
    else
      error("`" + callee.sig.name + "` branches and was not inlined at this call", span,
            "only functions without branches can be expanded in place");
    return;
  }
  // Each level of a one-block function expands its body again, so functions that call others
  // twice grow exponentially: what expansions add is bounded over the whole lowering, and
  // passing the bound unwinds to the entry function's call.
  const std::size_t mark = ops.size();
  Bindings caller = std::exchange(bindings, scope(callee.sig.params, call.args));
  ++depth;
  const ast::BasicBlock &block = callee.blocks.front();
  for (const ast::Instruction &inst : block.instructions) {
    if (expansion_overflow || stop_asked())
      break;
    if (!within_expansion_bound()) {
      expansion_overflow = true;
      break;
    }
    lower_instruction(inst);
  }
  expansion_overflow = expansion_overflow || expanded_ops > kMaxOps;
  std::optional<Binding> returned;
  if (const auto *ret = block.terminator.get_if<ast::Terminator::Ret>();
      ret && ret->value && !expansion_overflow)
    returned = typed_binding(ret->value->value, ret->value->ty);
  --depth;
  bindings = std::move(caller);
  if (expansion_overflow) {
    if (depth == 0) {
      expansion_overflow = false;
      ops.erase(ops.begin() + static_cast<std::ptrdiff_t>(mark), ops.end());
      error("`" + callee.sig.name + "` expands to more than " + std::to_string(kMaxOps) +
                " operations",
            span, "while expanding this call");
    }
    return;
  }
  if (returned)
    bind(name, std::move(*returned));
}

} // namespace vorn::lower
