// The control flow of the module as the lowering needs it: every phi of the module as written
// checked against the edges that reach its block, as an LLVM parser checks them (a phi that names
// a block which does not branch to it, or lacks the value of one that does, is no program), and
// the qubits that allocations in loops and constant addresses use.
#include <algorithm>
#include <map>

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

// Per block, whether it lies on a cycle of the blocks' branches: whether it may run more than
// once. Strongly connected components by Tarjan's algorithm, with an explicit stack.
std::vector<bool> blocks_on_cycles(const ast::Function &f, const ast::LabelTable &ids) {
  const std::size_t n = f.blocks.size();
  std::vector<std::vector<std::size_t>> succ(n);
  std::vector<bool> out(n, false);
  for (std::size_t b = 0; b < n; ++b)
    for (const std::string *label : f.blocks[b].terminator.targets())
      if (auto it = ids.find(*label); it != ids.end()) {
        succ[b].push_back(it->second);
        if (it->second == b)
          out[b] = true;
      }
  constexpr std::size_t kUnseen = SIZE_MAX;
  std::vector<std::size_t> order(n, kUnseen), low(n, 0), component;
  std::vector<bool> held(n, false);
  std::vector<std::pair<std::size_t, std::size_t>> walk; // block, successors entered so far
  std::size_t next = 0;
  for (std::size_t root = 0; root < n; ++root) {
    if (order[root] != kUnseen)
      continue;
    walk.emplace_back(root, 0);
    order[root] = low[root] = next++;
    component.push_back(root);
    held[root] = true;
    while (!walk.empty()) {
      auto &[b, i] = walk.back();
      if (i < succ[b].size()) {
        const std::size_t s = succ[b][i++];
        if (order[s] == kUnseen) {
          order[s] = low[s] = next++;
          component.push_back(s);
          held[s] = true;
          walk.emplace_back(s, 0);
        } else if (held[s]) {
          low[b] = std::min(low[b], order[s]);
        }
        continue;
      }
      const std::size_t done = b;
      walk.pop_back();
      if (!walk.empty())
        low[walk.back().first] = std::min(low[walk.back().first], low[done]);
      if (low[done] != order[done])
        continue;
      // `done` roots a component: every block of it above `done` on the stack.
      const auto first = std::find(component.begin(), component.end(), done);
      const bool cycle = component.end() - first > 1;
      for (auto it = first; it != component.end(); ++it) {
        held[*it] = false;
        out[*it] = out[*it] || cycle;
      }
      component.erase(first, component.end());
    }
  }
  return out;
}

} // namespace

void Lowerer::hand_out_qubits(ir::QubitId first, std::uint64_t count,
                              const std::optional<std::string> &name, diag::Span span) {
  // A qubit the program already used by its constant address is not free: the runtime gives
  // the allocation another one, which this numbering cannot.
  for (std::uint64_t q = first; q < first + count && q < static_qubits.size(); ++q) {
    if (!static_qubits[q])
      continue;
    diag::Diagnostic d = diag::Diagnostic::error(
                             (name ? "the allocation of " + local_name(*name) : "an allocation") +
                             " would get qubit " + std::to_string(q) +
                             ", which the program already uses by its constant address")
                             .with_code(diag::code::kCannotLower)
                             .primary(span, "the runtime allocates a qubit of its own here");
    d.labels.push_back(diag::Label{static_qubit_at.at(static_cast<ir::QubitId>(q)),
                                   "qubit " + std::to_string(q) + " is used here"});
    report(std::move(d));
    // One cause, one error: the uses of the allocated qubits add nothing.
    bind(name, Binding{Binding::Unknown{{}, span, {}, true}});
    return;
  }
  // Lowered block by block, an allocation in a loop runs on every pass, each time for a new qubit
  // in |0>. The one qubit it stands for is reset there instead: a qubit of an earlier pass is
  // never used again (a choice between it and another is refused), so what follows cannot tell.
  bool again = false;
  if (!executing && structural && current_label) {
    if (looping.empty())
      looping = blocks_on_cycles(*structural, block_ids);
    if (auto it = block_ids.find(*current_label); it != block_ids.end() && looping[it->second]) {
      again = true;
      for (std::uint64_t q = first; q < first + count; ++q)
        new_op().v.emplace<ir::Op::Reset>(static_cast<ir::QubitId>(q), span);
    }
  }
  if (!allocations)
    allocations = Allocations{first, span, name};
  allocations->last = span;
  allocations->name = name;
  allocated += count;
  allocated_in_loop = allocated_in_loop || again;
}

bool Lowerer::note_static_qubit(ir::QubitId q, diag::Span span) {
  if (q < static_qubits.size() && static_qubits[q])
    return false;
  // One cause, one error: a later use of a qubit refused here adds nothing.
  if (shared_qubits.contains(q))
    return true;
  // The runtime gives an allocation the lowest qubit not in use, whatever the declared count:
  // after allocations, a qubit first used by its constant address may be one of theirs, as one
  // that this numbering gave them is. The two numberings are one while allocations start at 0,
  // none runs in a loop and none is released (a qubit the program used by its constant address
  // before is refused to an allocation).
  const bool same_numbering =
      allocations && allocations->first == 0 && !allocated_in_loop && !released;
  if (allocations && !same_numbering &&
      (q < allocated + static_qubit_at.size() || allocated_in_loop ||
       (q >= allocations->first && q < next_qubit))) {
    const std::string of = allocations->name ? "the allocation of " + local_name(*allocations->name)
                                             : std::string("an allocation");
    diag::Diagnostic d = diag::Diagnostic::error("qubit " + std::to_string(q) +
                                                 " is used by its constant address after " + of +
                                                 ", which the runtime may have given that qubit")
                             .with_code(diag::code::kCannotLower)
                             .primary(span, "qubit " + std::to_string(q) + " is used here");
    d.labels.push_back(diag::Label{allocations->last, "allocated here"});
    report(std::move(d));
    shared_qubits.insert(q);
    return true;
  }
  if (q >= static_qubits.size())
    static_qubits.resize(std::size_t{q} + 1, false);
  static_qubits[q] = true;
  static_qubit_at.emplace(q, span);
  return false;
}

void Lowerer::report_phi_edges(const ast::Module &written) {
  const ast::Function *entry_function = written.entry_point();
  for (const ast::Function &f : written.functions) {
    // Labels in messages are those of the entry function, or say which function holds them.
    const std::string where = &f == entry_function ? "" : " in `@" + f.sig.name + "`";
    auto named = [&](const std::string &label) { return "`" + label + "`" + where; };
    // Only blocks that begin with a phi are checked, and most functions have none: those cost
    // one look at each block, with no table of labels.
    constexpr std::uint32_t kNoPhi = UINT32_MAX;
    std::vector<std::uint32_t> phi_slot;
    std::vector<std::size_t> phi_blocks;
    for (std::size_t b = 0; b < f.blocks.size(); ++b) {
      if (b % 4096 == 0 && stop_asked())
        return;
      const ast::BasicBlock &block = f.blocks[b];
      if (block.instructions.empty() || !block.instructions.front().kind.is<ast::InstKind::Phi>() ||
          unwind_destination(block))
        continue;
      if (phi_slot.empty())
        phi_slot.assign(f.blocks.size(), kNoPhi);
      phi_slot[b] = static_cast<std::uint32_t>(phi_blocks.size());
      phi_blocks.push_back(b);
    }
    if (phi_blocks.empty())
      continue;
    ast::LabelTable index; // a later block wins
    index.reserve(f.blocks.size());
    for (std::size_t b = 0; b < f.blocks.size(); ++b) {
      if (b % 4096 == 0 && stop_asked())
        return;
      index.insert_or_assign(f.blocks[b].label, static_cast<std::uint32_t>(b));
    }
    // The edges into each of those blocks, once per edge, by the position of the block they
    // leave.
    std::vector<std::map<std::size_t, std::size_t>> edges_into(phi_blocks.size());
    for (std::size_t b = 0; b < f.blocks.size(); ++b) {
      if (b % 4096 == 0 && stop_asked())
        return;
      f.blocks[b].terminator.for_each_target([&](const std::string &target) {
        if (auto it = index.find(target); it != index.end() && phi_slot[it->second] != kNoPhi)
          ++edges_into[phi_slot[it->second]][b];
      });
    }
    for (std::size_t slot = 0; slot < phi_blocks.size(); ++slot) {
      if (stop_asked())
        return;
      const ast::BasicBlock &block = f.blocks[phi_blocks[slot]];
      const std::map<std::size_t, std::size_t> &edges = edges_into[slot];
      for (const ast::Instruction &inst : block.instructions) {
        const auto *phi = inst.kind.get_if<ast::InstKind::Phi>();
        if (!phi)
          break;
        // The first fault of each phi, in the order of its entries, then of the edges.
        auto fault = [&]() -> std::optional<std::pair<std::string, std::string>> {
          struct Entries {
            std::size_t count = 0;
            const ast::Value *first = nullptr;
            bool differ = false;
          };
          std::unordered_map<std::size_t, Entries> from;
          for (const auto &[value, label] : phi->incoming) {
            auto it = index.find(label);
            if (it == index.end())
              return std::pair{"phi refers to unknown block " + named(label), "no such block"};
            // A block that ends in a terminator the parser does not keep may branch anywhere.
            if (!edges.contains(it->second) &&
                !f.blocks[it->second].terminator.is<ast::Terminator::Unreachable>())
              return std::pair{"phi names block " + named(label) + ", which does not branch to " +
                                   named(block.label),
                               "not a predecessor"};
            Entries &e = from[it->second];
            ++e.count;
            e.differ = e.differ || (e.first && !(value == *e.first));
            e.first = e.first ? e.first : &value;
          }
          for (const auto &[p, count] : edges) {
            const std::string &pred = f.blocks[p].label;
            const Entries e = from.contains(p) ? from.at(p) : Entries{};
            if (e.differ)
              return std::pair{"phi takes different values from block " + named(pred),
                               "one block passes one value"};
            if (e.count == 0)
              return std::pair{"phi has no value for block " + named(pred) +
                                   ", which branches to " + named(block.label),
                               "every block that branches here needs an entry"};
            if (e.count != count)
              return std::pair{"phi takes " + std::to_string(e.count) +
                                   (e.count == 1 ? " value" : " values") + " from block " +
                                   named(pred) + ", which branches to " + named(block.label) + " " +
                                   std::to_string(count) + (count == 1 ? " time" : " times"),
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
