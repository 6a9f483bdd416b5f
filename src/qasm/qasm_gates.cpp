// OpenQASM gate calls: the built-in gate names, broadcasting, and gate definitions with their
// expansion.
#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "qasm/qasm.hpp"
#include "support/num.hpp"
#include "support/text.hpp"

namespace vorn::qasm {

// A built-in gate: the ops it makes, its parameters and its qubits.
struct Builtin {
  enum class Form { One, Controlled, CX, CCX, CCZ, Swap, CSwap, U, U2 };
  Form form;
  ir::GateKind::Tag kind = ir::GateKind::Tag::I;
  unsigned params = 0;
  unsigned qubits = 1;
};

namespace {

using diag::Span;
using Tag = ir::GateKind::Tag;

// A short list that lives on the stack unless it grows long.
template <class T, std::size_t N> class Small {
public:
  void push_back(T v) {
    if (size_ < N && heap_.empty()) {
      buf_[size_++] = v;
      return;
    }
    if (heap_.empty())
      heap_.assign(buf_, buf_ + size_);
    heap_.push_back(v);
    ++size_;
  }
  T *data() { return heap_.empty() ? buf_ : heap_.data(); }
  const T *data() const { return heap_.empty() ? buf_ : heap_.data(); }
  std::size_t size() const { return size_; }
  T &operator[](std::size_t i) { return data()[i]; }
  std::span<const T> span() const { return {data(), size_}; }

private:
  T buf_[N];
  std::vector<T> heap_;
  std::size_t size_ = 0;
};

// A one-qubit built-in: a kind's OpenQASM 3 or 2 name, or one of the other spellings both
// accept.
std::optional<Tag> one_qubit(std::string_view name) {
  for (const auto field : {&ir::GateInfo::qasm3, &ir::GateInfo::qasm2})
    if (const std::optional<Tag> t = ir::gate_named(name, field)) {
      const ir::GateInfo &info = ir::gate_info(*t);
      if (info.targets == 1 && info.source != ir::MatrixSource::Payload)
        return t;
    }
  if (name == "i")
    return Tag::I;
  if (name == "phase")
    return Tag::R1;
  return std::nullopt;
}

using Form = Builtin::Form;

// Every built-in name but the controlled forms, with what it makes. Built once per process:
// every instance of a call looks its name up, and this spares it two scans of the gate table.
const std::unordered_map<std::string_view, Builtin> &builtin_names() {
  static const std::unordered_map<std::string_view, Builtin> names = [] {
    std::unordered_map<std::string_view, Builtin> t{
        {"CX", {Form::CX, Tag::X, 0, 2}},          {"cnot", {Form::CX, Tag::X, 0, 2}},
        {"ccx", {Form::CCX, Tag::X, 0, 3}},        {"toffoli", {Form::CCX, Tag::X, 0, 3}},
        {"ccz", {Form::CCZ, Tag::Z, 0, 3}},        {"swap", {Form::Swap, Tag::Swap, 0, 2}},
        {"cswap", {Form::CSwap, Tag::Swap, 0, 3}}, {"fredkin", {Form::CSwap, Tag::Swap, 0, 3}},
        {"U", {Form::U, Tag::Rz, 3, 1}},           {"u", {Form::U, Tag::Rz, 3, 1}},
        {"u3", {Form::U, Tag::Rz, 3, 1}},          {"u2", {Form::U2, Tag::Rz, 2, 1}}};
    auto add = [&](std::string_view name) {
      if (const std::optional<Tag> k = one_qubit(name))
        t.insert_or_assign(name, Builtin{Form::One, *k, ir::gate_info(*k).params, 1});
    };
    for (const ir::GateInfo &g : ir::kGates) {
      add(g.qasm3);
      add(g.qasm2);
    }
    add("i");
    add("phase");
    return t;
  }();
  return names;
}

// A one-qubit name comes first, then "c" and a one-qubit name, then the other names.
std::optional<Builtin> builtin(std::string_view name) {
  const auto &names = builtin_names();
  if (auto it = names.find(name); it != names.end() && it->second.form == Form::One)
    return it->second;
  if (name.size() > 1 && name[0] == 'c')
    if (auto it = names.find(name.substr(1)); it != names.end() && it->second.form == Form::One)
      return Builtin{Form::Controlled, it->second.kind, it->second.params, 2};
  if (auto it = names.find(name); it != names.end())
    return it->second;
  return std::nullopt;
}

// Ops that one instance of a built-in gate makes.
std::uint64_t ops_per_instance(const Builtin &b) {
  return b.form == Form::U || b.form == Form::U2 ? 3 : 1;
}

// The gates of the two standard include files, as the languages define them.
constexpr std::string_view kQelib1[] = {"u3", "u2", "u1", "cx",  "id",  "u0",  "x",   "y",
                                        "z",  "h",  "s",  "sdg", "t",   "tdg", "rx",  "ry",
                                        "rz", "cz", "cy", "ch",  "ccx", "crz", "cu1", "cu3"};
constexpr std::string_view kStdgates[] = {
    "p",   "x",     "y",  "z",  "h",     "s",      "sdg", "t",   "tdg", "sx", "rx",
    "ry",  "rz",    "cx", "cy", "cz",    "cp",     "crx", "cry", "crz", "ch", "swap",
    "ccx", "cswap", "cu", "CX", "phase", "cphase", "id",  "u1",  "u2",  "u3"};

bool among(std::string_view name, std::span<const std::string_view> names) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// The qubit arguments of one definition. The first lookups scan the list; a body that names
// many operands gets a hash set, which a short body of a gate of many arguments need not pay for.
class Arguments {
public:
  explicit Arguments(std::span<const std::string_view> names) : names_(names) {}

  bool contains(std::string_view name) {
    if (scans_ < kScans) {
      ++scans_;
      return std::find(names_.begin(), names_.end(), name) != names_.end();
    }
    if (set_.empty())
      set_.insert(names_.begin(), names_.end());
    return set_.contains(name);
  }

private:
  static constexpr unsigned kScans = 16;
  std::span<const std::string_view> names_;
  std::unordered_set<std::string_view> set_;
  unsigned scans_ = 0;
};

// A gate's body acts on its own qubit arguments alone, each one qubit: a register of the
// program, or an element of one, is not the gate's to use.
std::expected<void, diag::Diagnostic> own_qubits(const Call &c, std::string_view gate,
                                                 Arguments &args) {
  for (const Wire &w : c.wires) {
    if (!args.contains(w.name))
      return std::unexpected(error("`" + std::string(w.name) + "` is not a qubit argument of `" +
                                       std::string(gate) + "`",
                                   w.span, "a gate's body can use only its qubit arguments"));
    if (w.index)
      return std::unexpected(error("`" + std::string(w.name) + "` is one qubit of `" +
                                       std::string(gate) + "`, which cannot be indexed",
                                   w.span, "indexed here"));
  }
  return {};
}

std::string arity_message(std::string_view name, std::size_t want_p, std::size_t want_q,
                          std::size_t p, std::size_t q) {
  return "`" + std::string(name) + "` takes " + std::to_string(want_p) + " parameter(s) and " +
         std::to_string(want_q) + " qubit(s), not " + std::to_string(p) + " and " +
         std::to_string(q);
}

} // namespace

ir::Op op(ir::GateKind kind, std::span<const std::uint64_t> controls,
          std::span<const std::uint64_t> targets, std::span<const double> angles, Span span) {
  ir::Gate g;
  g.kind = kind;
  g.controls.reserve(controls.size());
  for (auto q : controls)
    g.controls.push_back(static_cast<ir::QubitId>(q));
  g.targets.reserve(targets.size());
  for (auto q : targets)
    g.targets.push_back(static_cast<ir::QubitId>(q));
  g.params.reserve(angles.size());
  for (double a : angles)
    g.params.push_back(ir::Operand::real(a));
  g.span = span;
  return ir::Op{std::move(g)};
}

bool Builder::predefined(std::string_view name) const {
  // OpenQASM 2 builds in U and CX, OpenQASM 3 U and gphase (which vorn does not know).
  if (name == "U" || (version_ == Version::Two && name == "CX"))
    return true;
  return (qelib1_ && among(name, kQelib1)) || (stdgates_ && among(name, kStdgates));
}

const Definition *Builder::definition_of(std::string_view name) const {
  auto it = definitions_.find(name);
  return it == definitions_.end() || it->second.hidden ? nullptr : &it->second;
}

Builder::Result<void> Builder::definition(Parser &p) {
  auto name = p.name();
  if (!name)
    return std::unexpected(std::move(name.error()));
  Definition def;
  def.prelude = in_prelude_;
  if (p.symbol("(")) {
    p.next();
    while (!p.symbol(")")) {
      if (stop_asked_at(def.params.size()))
        return std::unexpected(stopped(p.span()));
      auto n = p.name();
      if (!n)
        return std::unexpected(std::move(n.error()));
      if (auto r = bindable(n->first, n->second); !r)
        return r;
      def.params.push_back(n->first);
      if (p.symbol(","))
        p.next();
    }
    p.next();
  }
  for (;;) {
    if (stop_asked_at(def.qubits.size()))
      return std::unexpected(stopped(p.span()));
    auto n = p.name();
    if (!n)
      return std::unexpected(std::move(n.error()));
    def.qubits.push_back(n->first);
    if (!p.symbol(","))
      break;
    p.next();
  }
  if (auto r = p.expect("{"); !r)
    return std::unexpected(std::move(r.error()));
  Arguments args(def.qubits);
  while (!p.symbol("}")) {
    auto n = p.name();
    if (!n)
      return std::unexpected(std::move(n.error()));
    if (n->first == "barrier") {
      if (auto r = p.skip_statement(); !r)
        return r;
      continue;
    }
    auto c = p.call(n->first, n->second);
    if (!c)
      return std::unexpected(std::move(c.error()));
    if (auto r = own_qubits(*c, name->first, args); !r)
      return std::unexpected(std::move(r.error()));
    def.body.push_back(std::move(*c));
  }
  p.next();
  for (const Call &c : def.body) {
    auto it = definitions_.find(c.name);
    def.size = num::add_saturating(def.size, it != definitions_.end() ? it->second.size : 3);
    def.tokens = num::add_saturating(def.tokens, c.tokens);
    if (const Definition *called = definition_of(c.name))
      def.work = num::add_saturating(def.work, num::add_saturating(c.tokens, called->work));
  }
  def.work = num::add_saturating(def.work, def.tokens);
  // A gate the language or the included file gives keeps its built-in reading, so this
  // definition would be silently ignored. Any other name is the program's own gate, also one
  // that vorn knows beyond those files.
  const bool named_builtin = !in_prelude_ && builtin(name->first);
  def.hidden = named_builtin && predefined(name->first);
  shadowing_ = shadowing_ || (named_builtin && !def.hidden);
  if (def.hidden)
    warnings_.push_back(diag::Diagnostic::warning("`" + std::string(name->first) +
                                                  "` is a built-in gate; this definition is "
                                                  "never used")
                            .primary(name->second, "defined here"));
  definitions_.insert_or_assign(name->first, std::move(def));
  return {};
}

Builder::Result<void> Builder::apply(const Call &c, const Scope &params, const QubitScope &qubits,
                                     unsigned depth, std::optional<Span> site) {
  const Span blame = site.value_or(c.span);
  if (depth > kMaxGateDepth)
    return std::unexpected(
        error("gate definitions nest too deeply", blame, "while expanding this"));
  if (num_ops_ > kMaxOps)
    return std::unexpected(over_the_limit(blame));
  Small<double, 8> angles;
  for (const Angle &a : c.args) {
    if (stop_asked_at(angles.size()))
      return std::unexpected(stopped(blame));
    auto v = a.eval(params);
    if (!v)
      return std::unexpected(std::move(v.error()));
    // No gate has a matrix for such an angle: run, it would spoil the whole state.
    if (!std::isfinite(*v))
      return std::unexpected(error("an infinite or NaN angle cannot be compiled",
                                   site.value_or(a.span), "this is " + text::format_double(*v)));
    angles.push_back(*v);
  }
  Small<Ids, 4> lists;
  for (const Wire &w : c.wires) {
    if (stop_asked_at(lists.size()))
      return std::unexpected(stopped(blame));
    if (!w.index) {
      bool bound = false;
      for (std::size_t i = 0; i < qubits.names.size(); ++i) {
        if (qubits.names[i] == w.name) {
          lists.push_back(Ids{qubits.ids[i], 1});
          bound = true;
          break;
        }
      }
      if (bound)
        continue;
    }
    auto ids = resolve(w, false);
    if (!ids)
      return std::unexpected(std::move(ids.error()));
    lists.push_back(*ids);
  }
  std::uint64_t n = 0;
  for (std::size_t k = 0; k < lists.size(); ++k)
    n = std::max(n, lists[k].count);
  for (std::size_t k = 0; k < lists.size(); ++k)
    if (lists[k].count != 1 && lists[k].count != n)
      return std::unexpected(
          error("registers of different sizes cannot be broadcast together", blame));
  // What the name stands for: a definition, else a built-in gate. Until the program defines a
  // gate under a built-in name, built-in names need no look at the definitions. A built-in
  // definition means vorn's gates, whatever the program defines under their names.
  const Definition *def = nullptr;
  if (shadowing_) {
    def = definition_of(c.name);
    if (def && qubits.prelude && !def->prelude && builtin(c.name))
      def = nullptr;
  }
  std::optional<Builtin> known;
  if (!def) {
    known = builtin(c.name);
    if (!known)
      def = definition_of(c.name);
  }
  // A built-in gate over whole registers alone must fit in the limit; a defined one is held to
  // it at every instance.
  if (n > 1 && known && n > kMaxOps / ops_per_instance(*known))
    return std::unexpected(over_the_limit(blame));
  Small<std::uint64_t, 4> inst;
  for (std::size_t k = 0; k < lists.size(); ++k)
    inst.push_back(0);
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < lists.size(); ++k)
      inst[k] = lists[k].first + (lists[k].count == 1 ? 0 : i);
    if (repeats(inst.span()))
      return std::unexpected(error("a gate cannot use the same qubit twice", blame));
    if (auto r = gate(c, def, known ? &*known : nullptr, angles.span(), inst.span(), depth, site);
        !r)
      return r;
  }
  return {};
}

// The qubits are marked as they are met and unmarked again, so that a call of many operands
// costs as many steps, not their pairs.
bool Builder::repeats(std::span<const std::uint64_t> ids) {
  std::size_t met = 0;
  while (met < ids.size() && !in_use_[ids[met]])
    in_use_[ids[met++]] = true;
  for (std::size_t k = 0; k < met; ++k)
    in_use_[ids[k]] = false;
  return met < ids.size();
}

Builder::Result<void> Builder::gate(const Call &c, const Definition *definition, const Builtin *b,
                                    std::span<const double> A, std::span<const std::uint64_t> Q,
                                    unsigned depth, std::optional<Span> site) {
  const Span span = site.value_or(c.span);
  if (auto r = poll(span); !r)
    return r;
  if (b) {
    if (A.size() != b->params || Q.size() != b->qubits)
      return std::unexpected(
          error(arity_message(c.name, b->params, b->qubits, A.size(), Q.size()), span));
    auto none = std::span<const std::uint64_t>{};
    switch (b->form) {
    case Form::One:
      push(op(b->kind, none, Q, A, span));
      break;
    case Form::Controlled:
    case Form::CX:
      push(op(b->kind, Q.subspan(0, 1), Q.subspan(1, 1), A, span));
      break;
    case Form::CCX:
    case Form::CCZ:
      push(op(b->kind, Q.subspan(0, 2), Q.subspan(2, 1), A, span));
      break;
    case Form::Swap:
      push(op(b->kind, none, Q, A, span));
      break;
    case Form::CSwap:
      push(op(b->kind, Q.subspan(0, 1), Q.subspan(1, 2), A, span));
      break;
    case Form::U:
    case Form::U2: {
      const double theta = b->form == Form::U ? A[0] : num::kHalfPi;
      const double phi = b->form == Form::U ? A[1] : A[0];
      const double lambda = b->form == Form::U ? A[2] : A[1];
      push(op(Tag::Rz, none, Q, {&lambda, 1}, span));
      push(op(Tag::Ry, none, Q, {&theta, 1}, span));
      push(op(Tag::Rz, none, Q, {&phi, 1}, span));
      break;
    }
    }
    return {};
  }
  if (!definition)
    return std::unexpected(error("unknown gate `" + std::string(c.name) + "`", span,
                                 "not a standard gate or one defined in this file"));
  const Definition &def = *definition;
  if (A.size() != def.params.size() || Q.size() != def.qubits.size())
    return std::unexpected(error(
        arity_message(c.name, def.params.size(), def.qubits.size(), A.size(), Q.size()), span));
  if (auto r = budget(num_ops_, def.size, span); !r)
    return std::unexpected(std::move(r.error()));
  // Every use reads the body again, and the call itself once per instance: what makes nothing
  // costs all the same. The whole expansion is refused before any of it is made.
  if (auto r = unroll(num::add_saturating(c.tokens, def.work), span, "while expanding this"); !r)
    return r;
  unrolled_ += c.tokens + def.tokens;
  // Ops expanded from a built-in definition point at the call in the user's text, not into the
  // built-in text.
  std::optional<Span> inner = site;
  if (!inner && def.prelude && !in_prelude_)
    inner = c.span;
  const Scope scope{nullptr, def.params, A};
  const QubitScope qubits{def.qubits, Q, def.prelude};
  for (const Call &body_call : def.body)
    if (auto r = apply(body_call, scope, qubits, depth + 1, inner); !r)
      return r;
  return {};
}

} // namespace vorn::qasm
