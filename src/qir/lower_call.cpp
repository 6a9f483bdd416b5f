// Calls of functions that the module defines.
#include "qir/lower.hpp"

namespace vorn::lower {

Bindings Lowerer::scope(const std::vector<ast::Param> &params,
                        const std::vector<ast::Argument> &args) {
  Bindings out;
  const std::size_t n = std::min(params.size(), args.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!params[i].name)
      continue;
    if (auto b = binding_for(args[i].value))
      out.insert_or_assign(*params[i].name, std::move(*b));
  }
  return out;
}

void Lowerer::inline_call(const std::optional<std::string> &name, const ast::Call &call,
                          const ast::Function &callee, diag::Span span) {
  if (depth >= kMaxDepth) {
    error("`" + callee.sig.name + "` recurses more than " + std::to_string(kMaxDepth) +
              " calls deep",
          span, "while expanding this call");
    return;
  }
  if (executing) {
    // Running a callee at compile time is not available on this path yet; giving up hands the
    // whole program to the structural path, which expands what it can.
    give_up();
    return;
  }
  if (callee.blocks.size() != 1) {
    error("`" + callee.sig.name + "` calls itself in a way that depends on a measurement", span,
          "only calls in tail position can become a loop");
    return;
  }
  Bindings saved = std::exchange(bindings, scope(callee.sig.params, call.args));
  ++depth;
  const ast::BasicBlock &block = callee.blocks.front();
  for (const ast::Instruction &inst : block.instructions)
    lower_instruction(inst);
  std::optional<Binding> returned;
  if (const auto *ret = block.terminator.get_if<ast::Terminator::Ret>(); ret && ret->value)
    returned = binding_for(ret->value->value);
  --depth;
  bindings = std::move(saved);
  if (returned)
    bind(name, std::move(*returned));
}

} // namespace vorn::lower
