#include "qir/inline.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "qir/qis.hpp"
#include "support/interrupt.hpp"

namespace vorn::inliner {

// ---- renaming ----

std::string Renamer::renamed(const std::string &name) const {
  std::string out = prefix + name;
  if (names && !prefix.empty()) {
    auto loop = loop_variables.find(name);
    names->try_emplace(out,
                       SourceName{loop != loop_variables.end() ? loop->second : name, function});
  }
  return out;
}

ast::Value Renamer::value(const ast::Value &v) const {
  if (const auto *local = v.get_if<ast::Value::Local>()) {
    if (auto it = bindings.find(local->name); it != bindings.end())
      return it->second;
    return ast::Value::Local{renamed(local->name)};
  }
  if (const auto *agg = v.get_if<ast::Value::Aggregate>()) {
    ast::Value::Aggregate out;
    out.elems.reserve(agg->elems.size());
    for (const ast::TypedValue &e : agg->elems)
      out.elems.push_back(typed(e));
    return out;
  }
  if (const auto *expr = v.get_if<ast::Value::Expr>()) {
    const ast::ConstExpr &e = *expr->expr;
    if (const auto *c = e.get_if<ast::ConstExpr::Cast>()) {
      ast::ConstExpr::Cast out = *c;
      out.value = typed(c->value);
      return ast::Value::Expr{ast::Box<ast::ConstExpr>(std::move(out))};
    }
    if (const auto *g = e.get_if<ast::ConstExpr::GetElementPtr>()) {
      ast::ConstExpr::GetElementPtr out{g->inbounds, g->ty, typed(g->base), {}};
      out.indices.reserve(g->indices.size());
      for (const ast::TypedValue &i : g->indices)
        out.indices.push_back(typed(i));
      return ast::Value::Expr{ast::Box<ast::ConstExpr>(std::move(out))};
    }
    const auto &b = std::get<ast::ConstExpr::Binary>(e.v);
    return ast::Value::Expr{
        ast::Box<ast::ConstExpr>(ast::ConstExpr::Binary{b.op, typed(b.lhs), typed(b.rhs)})};
  }
  return v;
}

ast::TypedValue Renamer::typed(const ast::TypedValue &v) const {
  return ast::TypedValue{v.ty, value(v.value), v.span};
}

ast::InstKind Renamer::kind(const ast::InstKind &k) const {
  using K = ast::InstKind;
  return std::visit(
      [&](const auto &x) -> ast::InstKind {
        using X = std::decay_t<decltype(x)>;
        X out = x;
        if constexpr (std::is_same_v<X, ast::Call>) {
          // A callee held in a local (a call through a pointer) follows its definition's name.
          out.callee = value(x.callee);
          for (ast::Argument &a : out.args)
            a.value = value(a.value);
        } else if constexpr (std::is_same_v<X, K::Binary> || std::is_same_v<X, K::ICmp> ||
                             std::is_same_v<X, K::FCmp>) {
          out.lhs = value(x.lhs);
          out.rhs = value(x.rhs);
        } else if constexpr (std::is_same_v<X, K::Cast> || std::is_same_v<X, K::Freeze>) {
          out.value = typed(x.value);
        } else if constexpr (std::is_same_v<X, K::Select>) {
          out.cond = typed(x.cond);
          out.if_true = typed(x.if_true);
          out.if_false = typed(x.if_false);
        } else if constexpr (std::is_same_v<X, K::Phi>) {
          for (auto &[v, l] : out.incoming) {
            v = value(v);
            l = label(l);
          }
        } else if constexpr (std::is_same_v<X, K::Alloca>) {
          if (x.count)
            out.count = typed(*x.count);
        } else if constexpr (std::is_same_v<X, K::Load>) {
          out.ptr = typed(x.ptr);
        } else if constexpr (std::is_same_v<X, K::Store>) {
          out.value = typed(x.value);
          out.ptr = typed(x.ptr);
        } else if constexpr (std::is_same_v<X, K::GetElementPtr>) {
          out.base = typed(x.base);
          for (ast::TypedValue &i : out.indices)
            i = typed(i);
        } else if constexpr (std::is_same_v<X, K::ExtractValue>) {
          out.aggregate = typed(x.aggregate);
        } else if constexpr (std::is_same_v<X, K::InsertValue>) {
          out.aggregate = typed(x.aggregate);
          out.element = typed(x.element);
        }
        return out;
      },
      k.v);
}

ast::Instruction Renamer::instruction(const ast::Instruction &i) const {
  ast::Instruction out;
  if (i.result)
    out.result = renamed(*i.result);
  out.kind = kind(i.kind);
  out.span = i.span;
  return out;
}

ast::Terminator Renamer::terminator(const ast::Terminator &t) const {
  using T = ast::Terminator;
  if (const auto *r = t.get_if<T::Ret>()) {
    T::Ret out;
    if (r->value)
      out.value = typed(*r->value);
    return out;
  }
  if (const auto *b = t.get_if<T::Br>())
    return T::Br{label(b->target)};
  if (const auto *c = t.get_if<T::CondBr>())
    return T::CondBr{typed(c->cond), label(c->if_true), label(c->if_false)};
  if (const auto *s = t.get_if<T::Switch>()) {
    T::Switch out{typed(s->value), label(s->default_), {}};
    out.cases.reserve(s->cases.size());
    for (const auto &[v, l] : s->cases)
      out.cases.emplace_back(typed(v), label(l));
    return out;
  }
  return t;
}

// ---- tail-call loops ----

namespace {

const ast::Call *self_call(const ast::Instruction &i, const std::string &name) {
  const auto *call = i.kind.get_if<ast::Call>();
  if (!call)
    return nullptr;
  const auto *g = call->callee.get_if<ast::Value::Global>();
  return g && g->name == name ? call : nullptr;
}

bool is_tail_block(const ast::BasicBlock &b, const std::string &name) {
  if (b.instructions.empty())
    return false;
  const auto *ret = b.terminator.get_if<ast::Terminator::Ret>();
  const ast::Instruction &last = b.instructions.back();
  if (!ret || !self_call(last, name))
    return false;
  if (!ret->value)
    return true;
  const auto *local = ret->value->value.get_if<ast::Value::Local>();
  return last.result && local && local->name == *last.result;
}

} // namespace

std::optional<ast::Function> loop_tail_calls(const ast::Function &f) {
  const std::string &name = f.sig.name;
  const auto &params = f.sig.params;
  std::size_t self_calls = 0;
  std::vector<bool> tail(f.blocks.size(), false);
  std::size_t tails = 0;
  // Asked to stop, the function stays as it is, for a caller that looks again.
  interrupt::Poll stop_asked(std::size_t{1} << 10);
  for (std::size_t b = 0; b < f.blocks.size(); ++b) {
    if (stop_asked())
      return std::nullopt;
    for (const ast::Instruction &i : f.blocks[b].instructions)
      if (self_call(i, name))
        ++self_calls;
    if (is_tail_block(f.blocks[b], name)) {
      tail[b] = true;
      ++tails;
    }
  }
  if (tails == 0 || tails != self_calls)
    return std::nullopt;
  for (const ast::Param &p : params)
    if (!p.name)
      return std::nullopt;

  // A tail call that passes fewer arguments than there are parameters has no value for the
  // missing ones to carry round the loop: leave such a function alone.
  std::vector<bool> changes(params.size(), false);
  for (std::size_t b = 0; b < f.blocks.size(); ++b) {
    if (!tail[b])
      continue;
    const ast::Call &call = *self_call(f.blocks[b].instructions.back(), name);
    if (call.args.size() < params.size())
      return std::nullopt;
    for (std::size_t j = 0; j < params.size(); ++j)
      if (!(call.args[j].value == ast::Value(ast::Value::Local{*params[j].name})))
        changes[j] = true;
  }

  const std::string start = name + ".tailrec.start";
  const std::string head = name + ".tailrec.head";
  Renamer renamer;
  std::vector<std::size_t> loop; // positions of the loop parameters
  std::vector<std::vector<std::pair<ast::Value, std::string>>> incoming;
  for (std::size_t j = 0; j < params.size(); ++j) {
    if (!changes[j])
      continue;
    loop.push_back(j);
    renamer.bindings.insert_or_assign(*params[j].name,
                                      ast::Value::Local{*params[j].name + ".tailrec"});
    incoming.push_back({{ast::Value::Local{*params[j].name}, start}});
  }

  std::vector<ast::BasicBlock> body;
  body.reserve(f.blocks.size());
  for (std::size_t b = 0; b < f.blocks.size(); ++b) {
    if (stop_asked())
      return std::nullopt;
    const ast::BasicBlock &old = f.blocks[b];
    ast::BasicBlock nb{old.label, {}, {}, old.span};
    nb.instructions.reserve(old.instructions.size());
    for (const ast::Instruction &i : old.instructions)
      nb.instructions.push_back(renamer.instruction(i));
    if (tail[b]) {
      const ast::Instruction call = std::move(nb.instructions.back());
      nb.instructions.pop_back();
      const auto &args = std::get<ast::Call>(call.kind.v).args;
      for (std::size_t k = 0; k < loop.size(); ++k)
        incoming[k].emplace_back(args[loop[k]].value, old.label);
      nb.terminator = ast::Terminator::Br{head};
    } else {
      nb.terminator = renamer.terminator(old.terminator);
    }
    body.push_back(std::move(nb));
  }

  ast::BasicBlock start_block{start, {}, ast::Terminator::Br{head}, f.span};
  ast::BasicBlock head_block{head, {}, ast::Terminator::Br{f.blocks.front().label}, f.span};
  for (std::size_t k = 0; k < loop.size(); ++k) {
    const ast::Param &p = params[loop[k]];
    head_block.instructions.push_back(ast::Instruction{
        *p.name + ".tailrec", ast::InstKind::Phi{p.ty, std::move(incoming[k])}, p.span});
  }

  ast::Function out{f.sig, {}, f.span};
  out.blocks.reserve(body.size() + 2);
  out.blocks.push_back(std::move(start_block));
  out.blocks.push_back(std::move(head_block));
  for (ast::BasicBlock &b : body)
    out.blocks.push_back(std::move(b));
  return out;
}

// ---- inlining ----

std::unordered_map<std::string, std::string> loop_variables(const ast::Function &f) {
  std::unordered_map<std::string, std::string> out;
  const std::string &name = f.sig.name;
  if (f.blocks.size() < 2 || f.blocks[0].label != name + ".tailrec.start" ||
      f.blocks[1].label != name + ".tailrec.head")
    return out;
  constexpr std::string_view kSuffix = ".tailrec";
  for (const ast::Instruction &i : f.blocks[1].instructions) {
    if (!i.result || !i.result->ends_with(kSuffix) || !i.kind.is<ast::InstKind::Phi>())
      continue;
    std::string param = i.result->substr(0, i.result->size() - kSuffix.size());
    if (std::any_of(f.sig.params.begin(), f.sig.params.end(),
                    [&](const ast::Param &p) { return p.name == param; }))
      out.emplace(*i.result, std::move(param));
  }
  return out;
}

ast::Function expand(ast::Function f, std::size_t block, std::size_t index,
                     const ast::Function &callee, std::uint32_t step, SourceNames *names) {
  ast::BasicBlock &split = f.blocks[block];
  const ast::Instruction call_inst = std::move(split.instructions[index]);
  const ast::Call &call = std::get<ast::Call>(call_inst.kind.v);

  Renamer renamer;
  renamer.prefix = callee.sig.name + "." + std::to_string(step) + ".";
  if (names) {
    renamer.names = names;
    renamer.function = callee.sig.name;
    renamer.loop_variables = loop_variables(callee);
  }
  const std::string cont = renamer.prefix + "continue";
  const std::size_t bound = std::min(callee.sig.params.size(), call.args.size());
  for (std::size_t j = 0; j < bound; ++j)
    if (const auto &name = callee.sig.params[j].name)
      renamer.bindings.insert_or_assign(*name, call.args[j].value);

  const auto at = [&](std::size_t i) {
    return std::make_move_iterator(split.instructions.begin() + static_cast<std::ptrdiff_t>(i));
  };
  std::vector<ast::BasicBlock> blocks;
  blocks.reserve(f.blocks.size() + callee.blocks.size() + 1);
  for (std::size_t b = 0; b < f.blocks.size(); ++b) {
    if (b != block) {
      blocks.push_back(std::move(f.blocks[b]));
      continue;
    }
    ast::BasicBlock head{
        split.label, {}, ast::Terminator::Br{renamer.label(callee.blocks[0].label)}, split.span};
    head.instructions.assign(at(0), at(index));
    blocks.push_back(std::move(head));
  }

  std::vector<std::pair<ast::Value, std::string>> returns;
  for (const ast::BasicBlock &g : callee.blocks) {
    ast::BasicBlock nb{renamer.label(g.label), {}, {}, g.span};
    nb.instructions.reserve(g.instructions.size());
    for (const ast::Instruction &i : g.instructions)
      nb.instructions.push_back(renamer.instruction(i));
    nb.terminator = renamer.terminator(g.terminator);
    if (auto *ret = nb.terminator.get_if<ast::Terminator::Ret>()) {
      if (ret->value)
        returns.emplace_back(std::move(ret->value->value), nb.label);
      nb.terminator = ast::Terminator::Br{cont};
    }
    blocks.push_back(std::move(nb));
  }

  ast::BasicBlock tail{cont, {}, std::move(split.terminator), split.span};
  if (call_inst.result && !returns.empty())
    tail.instructions.push_back(
        ast::Instruction{call_inst.result, ast::InstKind::Phi{call.ret, returns}, call_inst.span});
  tail.instructions.insert(tail.instructions.end(), at(index + 1), at(split.instructions.size()));
  blocks.push_back(std::move(tail));

  // The edges that left the split block now leave the continuation block.
  const std::string &split_label = blocks[block].label;
  for (ast::BasicBlock &b : blocks) {
    if (b.label.starts_with(renamer.prefix) && b.label != cont)
      continue;
    for (ast::Instruction &i : b.instructions)
      if (auto *phi = i.kind.get_if<ast::InstKind::Phi>())
        for (auto &[v, l] : phi->incoming)
          if (l == split_label)
            l = cont;
  }
  return ast::Function{std::move(f.sig), std::move(blocks), f.span};
}

namespace {

// The module's functions by name, the first of each name: the function that a call names. The
// names are copies, since the inliner replaces the entry function while it looks things up.
using FunctionIndex = std::unordered_map<std::string, const ast::Function *>;

FunctionIndex index_functions(const ast::Module &m) {
  FunctionIndex out;
  out.reserve(m.functions.size());
  for (const ast::Function &f : m.functions)
    out.try_emplace(f.sig.name, &f);
  return out;
}

// Walks the calls reachable from `g` through the module's defined functions, each function once:
// true as soon as `found(function)` holds for a function reached (g's own included) or
// `found_call(callee)` for a call; calls for which `follow(callee)` is false are not entered.
template <class Found, class FoundCall, class Follow>
bool search_calls(const FunctionIndex &functions, const std::string &g, Found found,
                  FoundCall found_call, Follow follow) {
  std::vector<std::string> stack{g};
  std::unordered_set<std::string> visited{g};
  while (!stack.empty()) {
    const std::string name = std::move(stack.back());
    stack.pop_back();
    auto it = functions.find(name);
    if (it == functions.end())
      continue;
    const ast::Function &f = *it->second;
    if (found(f))
      return true;
    for (const ast::BasicBlock &b : f.blocks) {
      for (const ast::Instruction &i : b.instructions) {
        const auto *call = i.kind.get_if<ast::Call>();
        const auto *h = call ? call->callee.get_if<ast::Value::Global>() : nullptr;
        if (!h)
          continue;
        if (found_call(h->name))
          return true;
        if (follow(h->name) && visited.insert(h->name).second)
          stack.push_back(h->name);
      }
    }
  }
  return false;
}

// Whether a call of `g` leads, through the module's defined functions, to one with several
// blocks. The lowering can expand a one-block function in place, but not one with branches, so
// a one-block function on the way to such a function has to be copied into the entry function
// for the branching one to become a call the inliner can reach. QIS names are intrinsics and the
// entry function stays a call, so neither is followed.
bool reaches_branches(const FunctionIndex &functions, const std::string &g,
                      const std::string &entry) {
  return search_calls(
      functions, g, [](const ast::Function &f) { return f.blocks.size() > 1; },
      [](const std::string &) { return false; },
      [&](const std::string &callee) { return callee != entry && !qis::resolve(callee); });
}

bool calls_itself(const FunctionIndex &functions, const std::string &g) {
  return search_calls(
      functions, g, [](const ast::Function &) { return false; },
      [&](const std::string &callee) { return callee == g; },
      [](const std::string &) { return true; });
}

constexpr std::size_t kNone = SIZE_MAX;

// The strongly connected components of a graph given by its edge lists: the component of each
// node. Tarjan's algorithm on an explicit stack, since a chain of calls is as long as the
// program makes it.
std::vector<std::size_t> components(const std::vector<std::vector<std::size_t>> &edges) {
  const std::size_t n = edges.size();
  std::vector<std::size_t> order(n, kNone), low(n, 0), component(n, kNone), open;
  std::vector<bool> on_stack(n, false);
  std::vector<std::pair<std::size_t, std::size_t>> walk; // node, next edge
  std::size_t counter = 0, count = 0;
  auto enter = [&](std::size_t v) {
    order[v] = low[v] = counter++;
    open.push_back(v);
    on_stack[v] = true;
    walk.emplace_back(v, 0);
  };
  for (std::size_t root = 0; root < n; ++root) {
    if (order[root] != kNone)
      continue;
    enter(root);
    while (!walk.empty()) {
      const std::size_t v = walk.back().first;
      if (walk.back().second < edges[v].size()) {
        const std::size_t w = edges[v][walk.back().second++];
        if (order[w] == kNone)
          enter(w);
        else if (on_stack[w])
          low[v] = std::min(low[v], order[w]);
        continue;
      }
      if (low[v] == order[v]) {
        for (std::size_t w = kNone; w != v;) {
          w = open.back();
          open.pop_back();
          on_stack[w] = false;
          component[w] = count;
        }
        ++count;
      }
      walk.pop_back();
      if (!walk.empty())
        low[walk.back().first] = std::min(low[walk.back().first], low[v]);
    }
  }
  return component;
}

// Instructions between looks at the stop request where each costs little: copying, searching.
constexpr std::size_t kPollInstructions = std::size_t{1} << 12;

// A copy of `m`, in stretches between looks at the stop request. Asked to stop, nothing.
std::optional<ast::Module> copy_module(const ast::Module &m) {
  ast::Module out{m.types,         m.globals,        m.declarations, {},
                  m.attr_groups,   m.named_metadata, m.metadata,     m.source_filename,
                  m.target_triple, m.data_layout};
  interrupt::Poll stop_asked(kPollInstructions);
  out.functions.reserve(m.functions.size());
  for (const ast::Function &f : m.functions) {
    ast::Function &copy = out.functions.emplace_back(ast::Function{f.sig, {}, f.span});
    copy.blocks.reserve(f.blocks.size());
    for (const ast::BasicBlock &b : f.blocks) {
      ast::BasicBlock &to =
          copy.blocks.emplace_back(ast::BasicBlock{b.label, {}, b.terminator, b.span});
      to.instructions.reserve(b.instructions.size());
      for (const ast::Instruction &i : b.instructions) {
        if (stop_asked())
          return std::nullopt;
        to.instructions.push_back(i);
      }
    }
  }
  return out;
}

} // namespace

// Whether `g` can reach a call of itself through the module's defined functions.
bool recursive(const ast::Module &m, const std::string &g) {
  return calls_itself(index_functions(m), g);
}

Recursion find_recursion(const ast::Module &m) {
  const std::vector<ast::Function> &fs = m.functions;
  const std::size_t n = fs.size();
  std::unordered_map<std::string_view, std::size_t> first;
  for (std::size_t f = 0; f < n; ++f)
    first.try_emplace(fs[f].sig.name, f);

  // The defined functions that each block calls, each once, and the calls of each function.
  std::vector<std::vector<std::vector<std::size_t>>> calls(n);
  std::vector<std::vector<std::size_t>> edges(n);
  for (std::size_t f = 0; f < n; ++f) {
    calls[f].resize(fs[f].blocks.size());
    for (std::size_t b = 0; b < fs[f].blocks.size(); ++b) {
      std::vector<std::size_t> &here = calls[f][b];
      for (const ast::Instruction &i : fs[f].blocks[b].instructions) {
        const auto *call = i.kind.get_if<ast::Call>();
        const auto *g = call ? call->callee.get_if<ast::Value::Global>() : nullptr;
        if (!g || qis::resolve(g->name))
          continue;
        if (auto it = first.find(g->name); it != first.end())
          here.push_back(it->second);
      }
      std::sort(here.begin(), here.end());
      here.erase(std::unique(here.begin(), here.end()), here.end());
      edges[f].insert(edges[f].end(), here.begin(), here.end());
    }
    std::sort(edges[f].begin(), edges[f].end());
    edges[f].erase(std::unique(edges[f].begin(), edges[f].end()), edges[f].end());
  }
  const std::vector<std::size_t> component = components(edges);
  std::vector<std::size_t> size(n, 0);
  for (std::size_t c : component)
    ++size[c];
  std::vector<bool> cyclic(n, false);
  Recursion out;
  for (std::size_t f = 0; f < n; ++f) {
    cyclic[f] = size[component[f]] > 1 || std::binary_search(edges[f].begin(), edges[f].end(), f);
    if (cyclic[f])
      out.recursive.insert(&fs[f]);
  }

  // Which functions of a cycle can return: a block is passed when control reaches it and every
  // function of its own cycle that it calls can return; a function returns once a passed block
  // ends it. Each block is passed at most once, and each call lowers its block's count once.
  enum : std::uint8_t { kUnseen, kReached, kPassed };
  std::vector<std::vector<std::uint32_t>> pending(n);
  std::vector<std::vector<std::uint8_t>> state(n);
  std::vector<std::vector<std::pair<std::size_t, std::size_t>>> uses(n); // callee -> (f, block)
  std::vector<std::unordered_map<std::string_view, std::size_t>> labels(n);
  std::vector<bool> returns(n, false);
  std::vector<std::size_t> returned;
  for (std::size_t f = 0; f < n; ++f) {
    if (!cyclic[f])
      continue;
    const std::size_t blocks = fs[f].blocks.size();
    pending[f].assign(blocks, 0);
    state[f].assign(blocks, kUnseen);
    for (std::size_t b = 0; b < blocks; ++b) {
      labels[f].insert_or_assign(fs[f].blocks[b].label, b); // a later block wins
      for (std::size_t g : calls[f][b])
        if (component[g] == component[f]) {
          ++pending[f][b];
          uses[g].emplace_back(f, b);
        }
    }
  }
  auto pass = [&](std::size_t f, std::size_t from) {
    std::vector<std::size_t> todo{from};
    state[f][from] = kPassed;
    while (!todo.empty()) {
      const std::size_t b = todo.back();
      todo.pop_back();
      const ast::Terminator &t = fs[f].blocks[b].terminator;
      bool ends = t.is<ast::Terminator::Ret>() || t.is<ast::Terminator::Unreachable>();
      for (const std::string *label : t.targets()) {
        auto it = labels[f].find(*label);
        if (it == labels[f].end()) {
          ends = true;
          continue;
        }
        std::uint8_t &s = state[f][it->second];
        if (s != kUnseen)
          continue;
        s = kReached;
        if (pending[f][it->second] == 0) {
          s = kPassed;
          todo.push_back(it->second);
        }
      }
      if (ends && !returns[f]) {
        returns[f] = true;
        returned.push_back(f);
      }
    }
  };
  for (std::size_t f = 0; f < n; ++f) {
    if (!cyclic[f] || fs[f].blocks.empty())
      continue;
    state[f][0] = kReached;
    if (pending[f][0] == 0)
      pass(f, 0);
  }
  while (!returned.empty()) {
    const std::size_t g = returned.back();
    returned.pop_back();
    for (const auto &[f, b] : uses[g])
      if (--pending[f][b] == 0 && state[f][b] == kReached)
        pass(f, b);
  }
  for (std::size_t f = 0; f < n; ++f)
    if (cyclic[f] && !returns[f] && !fs[f].blocks.empty())
      out.endless.insert(&fs[f]);
  return out;
}

Inlined inline_module(const ast::Module &module) {
  Inlined out{&module, std::nullopt, {}, {}};
  // The module is copied when the first thing in it changes; until then the rewrites read the
  // module given, which the copy equals.
  auto rewritable = [&]() -> ast::Module * {
    if (!out.rewritten)
      out.rewritten = copy_module(module);
    return out.rewritten ? &*out.rewritten : nullptr;
  };
  for (std::size_t k = 0; k < module.functions.size(); ++k) {
    if (vorn::interrupted())
      return out;
    if (auto looped = loop_tail_calls(out.module().functions[k])) {
      ast::Module *m = rewritable();
      if (!m)
        return out;
      m->functions[k] = std::move(*looped);
    }
  }

  const ast::Function *selected = module.entry_point();
  if (!selected)
    return out;
  const std::vector<ast::Function> &fs = out.module().functions;
  std::size_t entry = fs.size();
  for (std::size_t k = 0; k < fs.size(); ++k)
    if (fs[k].sig.name == selected->sig.name) {
      entry = k;
      break;
    }
  if (entry == fs.size() || fs[entry].blocks.empty())
    return out;
  for (auto &[variable, param] : loop_variables(fs[entry]))
    out.names.emplace(variable, SourceName{std::move(param), {}});

  // Whether a name qualifies cannot change while only the entry function grows: a callee that
  // reaches the entry function is already recursive through the call being tested, and the
  // search for branches does not enter the entry function. So each name is tested once per run.
  const std::string entry_name = fs[entry].sig.name;
  FunctionIndex functions = index_functions(out.module());
  std::unordered_map<std::string, bool> qualifies;
  auto candidate = [&](const ast::Instruction &i) -> bool {
    const auto *call = i.kind.get_if<ast::Call>();
    const auto *g = call ? call->callee.get_if<ast::Value::Global>() : nullptr;
    if (!g || qis::resolve(g->name) || g->name == entry_name)
      return false;
    auto found = functions.find(g->name);
    if (found == functions.end() || found->second->blocks.empty())
      return false;
    auto [it, fresh] = qualifies.try_emplace(g->name, false);
    if (fresh)
      it->second =
          reaches_branches(functions, g->name, entry_name) && !calls_itself(functions, g->name);
    return it->second;
  };

  interrupt::Poll stop_asked(kPollInstructions);
  for (std::uint32_t step = 1;; ++step) {
    if (vorn::interrupted())
      return out;
    std::optional<std::pair<std::size_t, std::size_t>> site;
    {
      const ast::Function &f = out.module().functions[entry];
      for (std::size_t b = 0; b < f.blocks.size() && !site; ++b)
        for (std::size_t i = 0; i < f.blocks[b].instructions.size(); ++i) {
          if (stop_asked())
            return out;
          if (candidate(f.blocks[b].instructions[i])) {
            site.emplace(b, i);
            break;
          }
        }
    }
    if (!site)
      return out;
    if (!out.rewritten) {
      if (!rewritable())
        return out;
      functions = index_functions(*out.rewritten);
    }
    ast::Function &f = out.rewritten->functions[entry];
    const auto &call = std::get<ast::Call>(f.blocks[site->first].instructions[site->second].kind.v);
    // The callee is another function of the module, so it stays where it is while the entry
    // function is rewritten.
    const ast::Function &callee = *functions.at(call.callee.get_if<ast::Value::Global>()->name);
    f = expand(std::move(f), site->first, site->second, callee, step, &out.names);
    if (step == kMaxExpansions) {
      out.diagnostics.push_back(diag::Diagnostic::warning("stopped inlining after the round limit")
                                    .note("the program may call helper functions recursively"));
      return out;
    }
  }
}

} // namespace vorn::inliner
