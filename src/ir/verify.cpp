#include "ir/verify.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "support/interrupt.hpp"

namespace vorn::verify {
namespace {

using ir::BlockId;
using ir::ValueId;

std::string num(std::uint64_t n) { return std::to_string(n); }

std::string gate_name(const ir::Gate &g) { return "`" + std::string(g.kind.name()) + "`"; }

// Successor and predecessor lists of every block, built in one pass so that large programs do not
// pay a scan of all terminators per block. Predecessors are positions in block order, each once,
// which are the blocks' ids wherever the ids are sound.
struct Graph {
  std::vector<std::vector<BlockId>> succ;
  std::vector<std::vector<BlockId>> pred;
};

// How many blocks the graph and dominator walks pass between looks at the stop request. Asked
// to stop, they return what they have, for a caller that drops what it makes of it.
constexpr std::size_t kPollBlocks = std::size_t{1} << 14;

Graph build_graph(const ir::Program &p) {
  const std::size_t n = p.blocks.size();
  Graph g;
  g.succ.resize(n);
  g.pred.resize(n);
  interrupt::Poll stop_asked(kPollBlocks);
  for (std::size_t i = 0; i < n && !stop_asked(); ++i) {
    g.succ[i] = p.blocks[i].term.successors();
    for (BlockId s : g.succ[i]) {
      if (s >= n)
        continue;
      auto &list = g.pred[s];
      if (list.empty() || list.back() != i)
        list.push_back(static_cast<BlockId>(i));
    }
  }
  return g;
}

// Immediate dominators by Lengauer and Tarjan's algorithm with path compression: O(m log n) on
// any graph. The iterative intersection of Cooper, Harvey and Kennedy gives the same tree but
// walks a dominator chain per predecessor, which is quadratic where one block joins the exits of
// a long chain (a ladder of measured branches with a common exit). `succ(b)` gives the
// successors of block b as a span, for each of the `n` blocks. Works in depth-first preorder
// numbers; `kNone` marks a block the search never reached.
template <class Successors>
std::vector<std::optional<BlockId>> dominators(std::size_t n, const Successors &succ,
                                               BlockId entry) {
  std::vector<std::optional<BlockId>> idom(n);
  if (entry >= n)
    return idom;
  interrupt::Poll stop_asked(kPollBlocks);
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  // Depth-first search with an explicit stack of (block, next successor index), numbering each
  // block as it is first reached: `vertex` maps numbers to blocks, `parent` is the number of the
  // block it was reached from.
  std::vector<std::uint32_t> number(n, kNone), vertex, parent;
  vertex.reserve(n);
  parent.reserve(n);
  std::vector<std::pair<BlockId, std::size_t>> stack;
  number[entry] = 0;
  vertex.push_back(entry);
  parent.push_back(kNone);
  stack.emplace_back(entry, 0);
  while (!stack.empty()) {
    if (stop_asked())
      return idom;
    auto &[b, next] = stack.back();
    const std::span<const BlockId> out = succ(b);
    if (next == out.size()) {
      stack.pop_back();
      continue;
    }
    const BlockId s = out[next++];
    if (s < n && number[s] == kNone) {
      number[s] = static_cast<std::uint32_t>(vertex.size());
      vertex.push_back(s);
      parent.push_back(number[b]);
      stack.emplace_back(s, 0); // invalidates b and next, which are not used again
    }
  }
  const std::size_t reached = vertex.size();

  // Predecessors by number, of the reached blocks only, in compressed form.
  std::vector<std::uint32_t> pred_start(reached + 1, 0), preds;
  for (std::size_t v = 0; v < reached; ++v) {
    if (stop_asked())
      return idom;
    for (BlockId s : succ(vertex[v]))
      if (s < n && number[s] != kNone)
        ++pred_start[number[s] + 1];
  }
  for (std::size_t v = 0; v < reached; ++v)
    pred_start[v + 1] += pred_start[v];
  preds.resize(pred_start[reached]);
  {
    std::vector<std::uint32_t> fill(pred_start.begin(), pred_start.end() - 1);
    for (std::size_t v = 0; v < reached; ++v) {
      if (stop_asked())
        return idom;
      for (BlockId s : succ(vertex[v]))
        if (s < n && number[s] != kNone)
          preds[fill[number[s]]++] = static_cast<std::uint32_t>(v);
    }
  }

  // Semidominators, from the last number to the first, over a forest whose paths are compressed
  // as they are evaluated; `label` holds the number of least semidominator on the compressed path.
  std::vector<std::uint32_t> semi(reached), label(reached), ancestor(reached, kNone),
      dom(reached, kNone), bucket_head(reached, kNone), bucket_next(reached, kNone);
  for (std::uint32_t v = 0; v < reached; ++v)
    semi[v] = label[v] = v;
  std::vector<std::uint32_t> path;
  auto eval = [&](std::uint32_t v) {
    if (ancestor[v] == kNone)
      return v;
    path.clear();
    for (std::uint32_t x = v; ancestor[ancestor[x]] != kNone; x = ancestor[x])
      path.push_back(x);
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      const std::uint32_t x = *it, a = ancestor[x];
      if (semi[label[a]] < semi[label[x]])
        label[x] = label[a];
      ancestor[x] = ancestor[a];
    }
    return label[v];
  };
  for (std::size_t i = reached; i-- > 1;) {
    if (stop_asked())
      return idom;
    const auto w = static_cast<std::uint32_t>(i);
    for (std::uint32_t k = pred_start[w]; k < pred_start[w + 1]; ++k)
      semi[w] = std::min(semi[w], semi[eval(preds[k])]);
    bucket_next[w] = bucket_head[semi[w]];
    bucket_head[semi[w]] = w;
    const std::uint32_t p = parent[w];
    ancestor[w] = p;
    for (std::uint32_t v = bucket_head[p]; v != kNone; v = bucket_next[v]) {
      const std::uint32_t u = eval(v);
      dom[v] = semi[u] < semi[v] ? u : p;
    }
    bucket_head[p] = kNone;
  }
  for (std::size_t w = 1; w < reached; ++w) {
    if (dom[w] != semi[w])
      dom[w] = dom[dom[w]];
    idom[vertex[w]] = vertex[dom[w]];
  }
  idom[entry] = entry;
  return idom;
}

std::vector<std::optional<BlockId>> dominators(const Graph &g, BlockId entry) {
  return dominators(
      g.succ.size(), [&](BlockId b) { return std::span<const BlockId>(g.succ[b]); }, entry);
}

// Strict dominance in O(1): D dominates X (D != X) exactly when D is a proper ancestor of X in the
// dominator tree, which the tree's preorder and postorder numbers decide. Unreachable blocks are
// outside the tree and dominate nothing and are dominated by nothing.
class Dominance {
public:
  Dominance(const std::vector<std::optional<BlockId>> &idom, BlockId entry)
      : pre_(idom.size(), kNone), post_(idom.size(), kNone) {
    const std::size_t n = idom.size();
    if (entry >= n)
      return;
    // Children in compressed form: first child index per block, then the children in order.
    std::vector<std::uint32_t> start(n + 1, 0);
    for (std::size_t b = 0; b < n; ++b) {
      if (idom[b] && *idom[b] != b)
        ++start[*idom[b] + 1];
    }
    for (std::size_t b = 0; b < n; ++b)
      start[b + 1] += start[b];
    std::vector<BlockId> children(start[n]);
    std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
    for (std::size_t b = 0; b < n; ++b) {
      if (idom[b] && *idom[b] != b)
        children[fill[*idom[b]]++] = static_cast<BlockId>(b);
    }

    std::uint32_t pre = 0, post = 0;
    std::vector<std::pair<BlockId, std::uint32_t>> stack; // (block, next child index)
    pre_[entry] = pre++;
    stack.emplace_back(entry, start[entry]);
    while (!stack.empty()) {
      auto &[b, next] = stack.back();
      if (next < start[b + 1]) {
        BlockId c = children[next++];
        pre_[c] = pre++;
        stack.emplace_back(c, start[c]);
      } else {
        post_[b] = post++;
        stack.pop_back();
      }
    }
  }

  // Whether d strictly dominates x; ids naming no block dominate nothing.
  bool dominates(BlockId d, BlockId x) const {
    if (d >= pre_.size() || x >= pre_.size())
      return false;
    if (pre_[d] == kNone || pre_[x] == kNone || d == x)
      return false;
    return pre_[d] < pre_[x] && post_[x] < post_[d];
  }

private:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> pre_, post_;
};

void check_structure(const ir::Program &p, std::vector<Violation> &out) {
  const std::size_t n = p.blocks.size();
  if (p.entry >= n)
    out.push_back({"entry block " + num(p.entry) + " does not exist", std::nullopt});
  for (std::size_t pos = 0; pos < n; ++pos) {
    const auto &b = p.blocks[pos];
    if (b.id != pos) {
      out.push_back({"block `" + b.label + "` is stored at index " + num(pos) + " but carries id " +
                         num(b.id),
                     b.label});
    }
    for (BlockId s : b.term.successors()) {
      if (s >= n) {
        std::optional<std::string> owner;
        if (b.id < n)
          owner = p.blocks[b.id].label;
        out.push_back({"branches to block " + num(s) + " which does not exist", std::move(owner)});
      }
    }
  }
}

void check_ranges(const ir::Program &p, std::vector<Violation> &out) {
  std::vector<ir::QubitId> qubits;
  for (const auto &b : p.blocks) {
    auto report = [&](std::string message) { out.push_back({std::move(message), b.label}); };
    for (const auto &op : b.ops) {
      if (const auto *g = op.as_gate()) {
        qubits.assign(g->controls.begin(), g->controls.end());
        qubits.insert(qubits.end(), g->targets.begin(), g->targets.end());
        for (ir::QubitId q : qubits) {
          if (q >= p.num_qubits) {
            report("gate " + gate_name(*g) + " uses q" + num(q) + " but the register holds " +
                   num(p.num_qubits));
          }
        }
        for (std::size_t i = 1; i < qubits.size(); ++i) {
          if (std::find(qubits.begin(), qubits.begin() + i, qubits[i]) != qubits.begin() + i) {
            report("gate " + gate_name(*g) + " names q" + num(qubits[i]) + " twice");
            break;
          }
        }
        if (g->params.size() != g->kind.num_params()) {
          report("gate " + gate_name(*g) + " carries " + num(g->params.size()) +
                 " parameters but takes " + num(g->kind.num_params()));
        }
        if (g->targets.size() != g->kind.num_targets()) {
          report("gate " + gate_name(*g) + " has " + num(g->targets.size()) +
                 " targets but takes " + num(g->kind.num_targets()));
        }
      } else if (const auto *m = op.as<ir::Op::Measure>()) {
        if (m->qubit >= p.num_qubits)
          report("measures q" + num(m->qubit) + " outside the register");
        if (m->result >= p.num_results) {
          report("writes r" + num(m->result) + " outside the result register");
        }
      } else if (const auto *r = op.as<ir::Op::Reset>()) {
        if (r->qubit >= p.num_qubits)
          report("resets q" + num(r->qubit) + " outside the register");
      } else if (const auto *a = op.as<ir::Op::Assign>()) {
        if (const auto *rr = std::get_if<ir::Expr::ReadResult>(&a->expr.v)) {
          if (rr->result >= p.num_results) {
            report("reads r" + num(rr->result) + " outside the result register");
          }
        } else if (const auto *l = std::get_if<ir::Expr::Load>(&a->expr.v)) {
          if (l->slot >= p.num_slots) {
            report("loads slot " + num(l->slot) + " which was never allocated");
          }
        }
      } else if (const auto *s = op.as<ir::Op::Store>()) {
        if (s->slot >= p.num_slots) {
          report("stores to slot " + num(s->slot) + " which was never allocated");
        }
      }
    }
  }
}

struct Definition {
  BlockId block;
  std::size_t position;
};

using Definitions = std::unordered_map<ValueId, Definition>;

// Later definitions replace earlier ones, so uses are measured against the last one.
Definitions collect_definitions(const ir::Program &p, std::vector<Violation> &out) {
  Definitions defs;
  for (const auto &b : p.blocks) {
    for (std::size_t i = 0; i < b.ops.size(); ++i) {
      const auto *a = b.ops[i].as<ir::Op::Assign>();
      if (!a)
        continue;
      auto [it, fresh] = defs.try_emplace(a->dst, Definition{b.id, i});
      if (!fresh) {
        out.push_back({"%" + num(a->dst) + " is assigned more than once", b.label});
        it->second = Definition{b.id, i};
      }
    }
  }
  return defs;
}

std::string no_reaching(std::string_view subject, ValueId v) {
  return std::string(subject) + " uses %" + num(v) + " which has no reaching definition";
}

void check_uses(const ir::Program &p, const Definitions &defs, const Dominance &dom,
                std::vector<Violation> &out) {
  for (const auto &b : p.blocks) {
    auto report = [&](std::string message) { out.push_back({std::move(message), b.label}); };
    // A definition reaches a use at `limit` in this block when it comes earlier here or in a
    // block that dominates this one.
    auto reaches = [&](ValueId v, std::size_t limit) {
      auto it = defs.find(v);
      if (it == defs.end())
        return false;
      if (it->second.block == b.id)
        return it->second.position < limit;
      return dom.dominates(it->second.block, b.id);
    };
    for (std::size_t i = 0; i < b.ops.size(); ++i) {
      const auto &op = b.ops[i];
      const auto *a = op.as<ir::Op::Assign>();
      const auto *phi = a ? std::get_if<ir::Expr::Phi>(&a->expr.v) : nullptr;
      if (!phi) {
        for (const auto &o : op.operands()) {
          if (auto v = o.as_value(); v && !reaches(*v, i))
            report(no_reaching("an operand", *v));
        }
        continue;
      }
      for (const auto &[pred, o] : phi->entries) {
        auto v = o.as_value();
        if (!v)
          continue;
        auto it = defs.find(*v);
        if (it == defs.end()) {
          report(no_reaching("a phi operand", *v));
        } else if (it->second.block != pred && !dom.dominates(it->second.block, pred)) {
          report("phi takes %" + num(*v) + " from block " + num(pred) +
                 " but the definition does not dominate that edge");
        }
      }
    }
    std::optional<ir::Operand> operand;
    if (const auto *r = b.term.as<ir::Term::Ret>()) {
      operand = r->value;
    } else if (const auto *c = b.term.as<ir::Term::CondBr>()) {
      operand = c->cond;
    } else if (const auto *s = b.term.as<ir::Term::Switch>()) {
      operand = s->value;
    }
    if (auto v = operand ? operand->as_value() : std::nullopt;
        v && !reaches(*v, b.ops.size() + 1)) {
      report(no_reaching("the terminator", *v));
    }
  }
}

void check_phi_edges(const ir::Program &p, const Graph &g, std::vector<Violation> &out) {
  std::vector<std::pair<BlockId, std::size_t>> edges; // (predecessor, its edges here)
  std::vector<BlockId> named;
  for (const auto &b : p.blocks) {
    const auto &preds = g.pred[b.id];
    edges.clear();
    for (const auto &op : b.ops) {
      const auto *a = op.as<ir::Op::Assign>();
      const auto *phi = a ? std::get_if<ir::Expr::Phi>(&a->expr.v) : nullptr;
      if (!phi)
        continue;
      for (const auto &entry : phi->entries) {
        // Predecessor lists are in block order, hence sorted.
        if (!std::binary_search(preds.begin(), preds.end(), entry.first)) {
          out.push_back(
              {"phi names block " + num(entry.first) + " which is not a predecessor", b.label});
        }
      }
      // One entry per incoming edge, as LLVM has it: a predecessor that branches here through
      // two switch cases is named twice.
      if (edges.empty())
        for (BlockId pred : preds) {
          const auto &succ = g.succ[pred];
          edges.emplace_back(pred,
                             static_cast<std::size_t>(std::count(succ.begin(), succ.end(), b.id)));
        }
      named.clear();
      for (const auto &entry : phi->entries)
        named.push_back(entry.first);
      std::sort(named.begin(), named.end());
      for (const auto &[pred, count] : edges) {
        const auto [first, last] = std::equal_range(named.begin(), named.end(), pred);
        const auto entries = static_cast<std::uint64_t>(last - first);
        if (entries == 0) {
          out.push_back({"phi has no entry for predecessor block " + num(pred), b.label});
        } else if (entries != count) {
          out.push_back({"phi entries for block " + num(pred) + " number " + num(entries) +
                             " but its edges here number " + num(count),
                         b.label});
        }
      }
    }
  }
}

} // namespace

std::string to_string(const Violation &v) {
  if (v.block)
    return "[" + *v.block + "] " + v.message;
  return v.message;
}

std::ostream &operator<<(std::ostream &os, const Violation &v) { return os << to_string(v); }

std::vector<std::optional<BlockId>> immediate_dominators(const ir::Program &program) {
  return dominators(build_graph(program), program.entry);
}

std::vector<std::optional<BlockId>> immediate_dominators(std::span<const std::size_t> first,
                                                         std::span<const BlockId> targets,
                                                         BlockId entry) {
  return dominators(
      first.empty() ? 0 : first.size() - 1,
      [&](BlockId b) { return targets.subspan(first[b], first[b + 1] - first[b]); }, entry);
}

std::vector<Violation> verify(const ir::Program &program) {
  std::vector<Violation> out;
  if (program.blocks.empty()) {
    out.push_back({"program has no blocks", std::nullopt});
    return out;
  }
  check_structure(program, out);
  if (!out.empty())
    return out;

  check_ranges(program, out);
  Definitions defs = collect_definitions(program, out);
  const Graph graph = build_graph(program);
  const Dominance dom(dominators(graph, program.entry), program.entry);
  check_uses(program, defs, dom, out);
  check_phi_edges(program, graph, out);
  return out;
}

} // namespace vorn::verify
