// Which globals the program may write into. The text of a message or an output label is read
// from a global's initializer, which is the text that the program sees only while nothing has
// written into the global.
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "qir/lower.hpp"

namespace vorn::lower {

namespace {

using Globals = std::set<std::string>;
// Per local name of one function: the globals whose address it may hold.
using Derived = std::unordered_map<std::string, Globals>;

// The globals whose address the value may be: the global itself, constant casts and element
// addresses of it, or a local that holds one.
void addresses(const ast::Value &v, const Derived &derived, Globals &out) {
  if (const auto *g = v.get_if<ast::Value::Global>()) {
    out.insert(g->name);
  } else if (const auto *l = v.get_if<ast::Value::Local>()) {
    if (auto it = derived.find(l->name); it != derived.end())
      out.insert(it->second.begin(), it->second.end());
  } else if (const auto *e = v.get_if<ast::Value::Expr>()) {
    if (const auto *c = e->expr->get_if<ast::ConstExpr::Cast>())
      addresses(c->value.value, derived, out);
    else if (const auto *p = e->expr->get_if<ast::ConstExpr::GetElementPtr>())
      addresses(p->base.value, derived, out);
  } else if (const auto *a = v.get_if<ast::Value::Aggregate>()) {
    for (const ast::TypedValue &x : a->elems)
      addresses(x.value, derived, out);
  }
}

class Writes {
public:
  explicit Writes(const ast::Module &m) : module_(m) {
    for (const ast::Function &f : m.functions)
      functions_.try_emplace(f.sig.name, &f);
  }

  std::unordered_set<std::string> run() {
    // An address in an initializer may be loaded and written through.
    for (const ast::GlobalVar &g : module_.globals)
      if (g.init) {
        Globals from;
        addresses(*g.init, {}, from);
        write(from);
      }
    for (const ast::Function &f : module_.functions)
      work_.push_back(&f);
    while (!work_.empty()) {
      const ast::Function *f = work_.back();
      work_.pop_back();
      // Phis may name values defined further down: go round until nothing grows.
      while (visit(*f)) {
      }
    }
    return std::move(written_);
  }

private:
  const ast::Module &module_;
  std::unordered_map<std::string_view, const ast::Function *> functions_; // the first of a name
  std::unordered_map<const ast::Function *, Derived> derived_;
  std::vector<const ast::Function *> work_;
  std::unordered_set<std::string> written_;

  // Adds the globals that `from` may address to the local `name`; true when that set grew.
  static bool add(Derived &derived, const std::string &name, const Globals &from) {
    if (from.empty())
      return false;
    Globals &to = derived[name];
    const std::size_t before = to.size();
    to.insert(from.begin(), from.end());
    return to.size() != before;
  }

  void write(const Globals &globals) { written_.insert(globals.begin(), globals.end()); }

  // One pass over the function; true when a local of it came to hold more addresses.
  bool visit(const ast::Function &f) {
    using K = ast::InstKind;
    Derived &derived = derived_[&f];
    bool grew = false;
    for (const ast::BasicBlock &b : f.blocks) {
      for (const ast::Instruction &inst : b.instructions) {
        Globals from;
        std::visit(
            [&](const auto &k) {
              using X = std::decay_t<decltype(k)>;
              if constexpr (std::is_same_v<X, K::Store>) {
                addresses(k.ptr.value, derived, from);
                // An address kept in memory may be written through once loaded back.
                addresses(k.value.value, derived, from);
                write(from);
                from.clear();
              } else if constexpr (std::is_same_v<X, ast::Call>) {
                call(k, derived);
              } else if constexpr (std::is_same_v<X, K::GetElementPtr>) {
                addresses(k.base.value, derived, from);
              } else if constexpr (std::is_same_v<X, K::Cast> || std::is_same_v<X, K::Freeze>) {
                addresses(k.value.value, derived, from);
              } else if constexpr (std::is_same_v<X, K::Select>) {
                addresses(k.if_true.value, derived, from);
                addresses(k.if_false.value, derived, from);
              } else if constexpr (std::is_same_v<X, K::Phi>) {
                for (const auto &[v, label] : k.incoming)
                  addresses(v, derived, from);
              } else if constexpr (std::is_same_v<X, K::InsertValue>) {
                addresses(k.element.value, derived, from);
                write(from); // an address inside an aggregate is not followed
                from.clear();
              }
            },
            inst.kind.v);
        if (inst.result)
          grew = add(derived, *inst.result, from) || grew;
      }
      // A returned address reaches the callers, which are not followed.
      if (const auto *ret = b.terminator.get_if<ast::Terminator::Ret>(); ret && ret->value) {
        Globals out;
        addresses(ret->value->value, derived, out);
        write(out);
      }
    }
    return grew;
  }

  // The runtime reads the strings and labels passed to it; any other function may write through
  // an address it is given. A defined function is followed through its parameter.
  void call(const ast::Call &c, const Derived &derived) {
    const auto *g = c.callee.get_if<ast::Value::Global>();
    if (g && qis::resolve(g->name))
      return;
    auto found = g ? functions_.find(g->name) : functions_.end();
    const ast::Function *callee = found == functions_.end() ? nullptr : found->second;
    for (std::size_t i = 0; i < c.args.size(); ++i) {
      Globals from;
      addresses(c.args[i].value, derived, from);
      if (from.empty())
        continue;
      const ast::Param *p =
          callee && i < callee->sig.params.size() ? &callee->sig.params[i] : nullptr;
      if (p && p->name) {
        if (add(derived_[callee], *p->name, from))
          work_.push_back(callee);
      } else {
        write(from);
      }
    }
  }
};

} // namespace

bool Lowerer::global_written(std::string_view name) const {
  if (!written_globals)
    written_globals = Writes(module).run();
  if (!written_globals->contains(std::string(name)))
    return false;
  // A write into a constant is undefined: a program that runs holds the initializer there.
  for (const ast::GlobalVar &g : module.globals)
    if (g.name == name)
      return !g.constant;
  return true;
}

} // namespace vorn::lower
