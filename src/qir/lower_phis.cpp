// The check of every phi of the module as written against the edges that reach its block, as an
// LLVM parser checks them: a phi that names a block which does not branch to it, or that lacks
// the value of one that does, is no program.
#include <algorithm>

#include "qir/lower.hpp"

namespace vorn::lower {

namespace {

// A block that an unwinding edge reaches (its first instruction after the phis is a pad, or it
// ends in a `catchswitch`): the parser keeps no unwinding edge, so its phis cannot be checked.
bool unwind_destination(const ast::BasicBlock &block) {
  for (const ast::Instruction &inst : block.instructions) {
    if (inst.kind.is<ast::InstKind::Phi>())
      continue;
    const auto *u = inst.kind.get_if<ast::InstKind::Unsupported>();
    return u && u->opcode.ends_with("pad");
  }
  return block.terminator.is<ast::Terminator::Unreachable>();
}

} // namespace

void Lowerer::report_phi_edges(const ast::Module &written) {
  const ast::Function *entry_function = written.entry_point();
  for (const ast::Function &f : written.functions) {
    // Labels in messages are those of the entry function, or say which function holds them.
    const std::string where = &f == entry_function ? "" : " in `@" + f.sig.name + "`";
    auto named = [&](const std::string &label) { return "`" + label + "`" + where; };
    std::unordered_map<std::string_view, std::size_t> index; // a later block wins
    for (std::size_t b = 0; b < f.blocks.size(); ++b)
      index.insert_or_assign(f.blocks[b].label, b);
    // The blocks that branch to each block, once per edge, by position.
    std::vector<std::vector<std::size_t>> preds(f.blocks.size());
    for (std::size_t b = 0; b < f.blocks.size(); ++b) {
      if (stop_asked())
        return;
      for (const std::string *target : f.blocks[b].terminator.targets())
        if (auto it = index.find(*target); it != index.end())
          preds[it->second].push_back(b);
    }
    for (std::size_t b = 0; b < f.blocks.size(); ++b) {
      const ast::BasicBlock &block = f.blocks[b];
      if (stop_asked())
        return;
      if (block.instructions.empty() || !block.instructions.front().kind.is<ast::InstKind::Phi>() ||
          unwind_destination(block))
        continue;
      for (const ast::Instruction &inst : block.instructions) {
        const auto *phi = inst.kind.get_if<ast::InstKind::Phi>();
        if (!phi)
          break;
        // The first fault of each phi, in the order of its entries, then of the edges.
        auto fault = [&]() -> std::optional<std::pair<std::string, std::string>> {
          for (const auto &[value, label] : phi->incoming) {
            auto it = index.find(label);
            if (it == index.end())
              return std::pair{"phi refers to unknown block " + named(label), "no such block"};
            // A block that ends in a terminator the parser does not keep may branch anywhere.
            if (std::find(preds[b].begin(), preds[b].end(), it->second) == preds[b].end() &&
                !f.blocks[it->second].terminator.is<ast::Terminator::Unreachable>())
              return std::pair{"phi names block " + named(label) + ", which does not branch to " +
                                   named(block.label),
                               "not a predecessor"};
          }
          for (std::size_t p : preds[b]) {
            const std::string &from = f.blocks[p].label;
            const ast::Value *first = nullptr;
            std::size_t values = 0;
            for (const auto &[value, label] : phi->incoming) {
              if (label != from)
                continue;
              if (first && !(value == *first))
                return std::pair{"phi takes different values from block " + named(from),
                                 "one block passes one value"};
              first = first ? first : &value;
              ++values;
            }
            const auto edges =
                static_cast<std::size_t>(std::count(preds[b].begin(), preds[b].end(), p));
            if (values == 0)
              return std::pair{"phi has no value for block " + named(from) +
                                   ", which branches to " + named(block.label),
                               "every block that branches here needs an entry"};
            if (values != edges)
              return std::pair{"phi takes " + std::to_string(values) +
                                   (values == 1 ? " value" : " values") + " from block " +
                                   named(from) + ", which branches to " + named(block.label) + " " +
                                   std::to_string(edges) + (edges == 1 ? " time" : " times"),
                               "one entry per branch"};
          }
          return std::nullopt;
        }();
        if (fault)
          error(std::move(fault->first), inst.span, std::move(fault->second));
      }
    }
  }
}

} // namespace vorn::lower
