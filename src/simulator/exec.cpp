#include "simulator/exec.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "support/panic.hpp"
#include "support/text.hpp"

namespace vorn::simulator::exec {

static_assert(Backend<state::State>, "the state vector drives the interpreter");

namespace {

using Kind = ir::OutputKind;

std::optional<ir::Const> resolve(const ir::Operand &operand, const Values &values) {
  if (auto c = operand.as_const())
    return c;
  return values.get(*operand.as_value());
}

bool is_end(const Returned &item) { return std::holds_alternative<Returned::End>(item.v); }

void append_item(std::string &out, const Returned &item) {
  std::visit(
      [&](const auto &v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Returned::Bit>)
          out += v.value ? "1" : "0";
        else if constexpr (std::is_same_v<T, Returned::Bool>)
          out += v.value ? "true" : "false";
        else if constexpr (std::is_same_v<T, Returned::Int>)
          out += std::to_string(v.value);
        else if constexpr (std::is_same_v<T, Returned::Double>)
          text::append_debug_double(out, v.value);
      },
      item.v);
}

} // namespace

std::string format_results(const std::vector<bool> &results) {
  std::string out;
  out.reserve(results.size());
  for (bool bit : results)
    out += bit ? '1' : '0';
  return out;
}

Plan measurement_plan(const ir::Program &program) {
  Plan plan;
  for (const ir::Block &block : program.blocks)
    for (const ir::Op &op : block.ops)
      if (const auto *m = op.as<ir::Op::Measure>())
        plan.emplace_back(m->qubit, m->result);
  return plan;
}

std::optional<ir::Const> eval(const ir::Expr &expr, ir::Scalar ty, const Values &values,
                              const std::vector<bool> &results, std::span<const ir::Const> slots,
                              std::optional<ir::BlockId> previous) {
  if (const auto *phi = std::get_if<ir::Expr::Phi>(&expr.v)) {
    if (!previous)
      return std::nullopt;
    for (const auto &[block, operand] : phi->entries)
      if (block == *previous)
        return resolve(operand, values);
    return std::nullopt;
  }
  if (const auto *read = std::get_if<ir::Expr::ReadResult>(&expr.v))
    return ir::Const{read->result < results.size() && results[read->result]};
  if (const auto *load = std::get_if<ir::Expr::Load>(&expr.v)) {
    if (load->slot >= slots.size())
      return std::nullopt;
    return ir::convert(slots[load->slot], ty);
  }
  return expr.fold(ty, [&](ir::ValueId id) { return values.get(id); });
}

std::string render_output(ir::OutputKind kind, std::optional<ir::ResultId> result,
                          std::optional<std::int64_t> count,
                          const OptionalBox<std::string> &label) {
  std::string out;
  switch (kind) {
  case Kind::Result:
    out = "RESULT";
    if (result)
      out += " r" + std::to_string(*result);
    break;
  case Kind::Bool:
    out = "BOOL";
    break;
  case Kind::Int:
    out = "INT";
    break;
  case Kind::Double:
    out = "DOUBLE";
    break;
  case Kind::Tuple:
  case Kind::Array:
    out = kind == Kind::Tuple ? "TUPLE" : "ARRAY";
    if (count)
      out += " " + std::to_string(*count);
    break;
  case Kind::TupleEnd:
    out = "TUPLE_END";
    break;
  case Kind::ArrayEnd:
    out = "ARRAY_END";
    break;
  }
  if (label && !label->empty()) {
    out += ' ';
    text::append_quoted(out, *label);
  }
  return out;
}

std::optional<Returned> recorded(const ir::Op &op, const Values &values,
                                 const std::vector<bool> &results) {
  const auto *record = op.as<ir::Op::Record>();
  if (!record)
    return std::nullopt;
  const Kind kind = record->kind;
  if (kind == Kind::Result) {
    const bool bit = record->result && *record->result < results.size() && results[*record->result];
    return Returned{kind, Returned::Bit{bit}};
  }
  if (kind == Kind::TupleEnd || kind == Kind::ArrayEnd)
    return Returned{kind, Returned::End{}};
  std::optional<ir::Const> known;
  if (record->value)
    known = resolve(*record->value, values);
  switch (kind) {
  case Kind::Bool:
    if (!known)
      return std::nullopt;
    return Returned{kind, Returned::Bool{ir::is_true(*known)}};
  case Kind::Int:
    if (!known)
      return std::nullopt;
    return Returned{kind, Returned::Int{ir::int_view(*known)}};
  case Kind::Double:
    if (!known)
      return std::nullopt;
    return Returned{kind, Returned::Double{ir::float_view(*known)}};
  default: // Tuple, Array
    if (record->count)
      return Returned{kind, Returned::Start{std::max<std::int64_t>(*record->count, 0)}};
    if (known)
      return Returned{kind, Returned::Start{std::max<std::int64_t>(ir::int_view(*known), 0)}};
    return Returned{kind, Returned::Open{}};
  }
}

// Containers nest as deeply as a looping program records them, so the walk keeps its own stack
// instead of recursing, and writes every text once, left to right.
std::optional<std::string> take_returned(std::span<const Returned> &cursor) {
  struct Frame {
    bool array;
    bool open;
    std::int64_t want; // children still to collect, for a counted container
    std::int64_t have; // children that produced text
  };
  std::vector<Frame> stack;
  std::string out;
  auto pop = [&]() -> const Returned & {
    const Returned &item = cursor.front();
    cursor = cursor.subspan(1);
    return item;
  };
  for (;;) {
    // Begin the next value at the front of the cursor.
    bool begin_child = false;
    if (!cursor.empty()) {
      const Returned &item = pop();
      if (is_end(item)) {
        if (stack.empty())
          return std::nullopt;
      } else {
        if (!stack.empty() && stack.back().have++ > 0)
          out += ", ";
        const auto *start = std::get_if<Returned::Start>(&item.v);
        const bool open = std::holds_alternative<Returned::Open>(item.v);
        if (!start && !open) {
          append_item(out, item);
        } else {
          const bool array = item.kind == Kind::Array;
          out += array ? '[' : '(';
          if (open && !cursor.empty() && is_end(cursor.front())) {
            cursor = cursor.subspan(1);
            out += array ? ']' : ')';
          } else {
            stack.push_back({array, open, start ? start->count : 0, 0});
            begin_child = open; // an open container always takes its first child
          }
        }
      }
    } else if (stack.empty()) {
      return std::nullopt;
    }
    if (begin_child)
      continue;
    // Close every container that has what it needs; stop at one that wants another child.
    for (;;) {
      if (stack.empty())
        return out;
      const Frame &top = stack.back();
      bool more;
      if (top.open) {
        more = !cursor.empty();
        if (more && is_end(cursor.front())) {
          cursor = cursor.subspan(1);
          more = false;
        }
      } else {
        more = top.have < top.want && !cursor.empty();
      }
      if (more)
        break;
      out += top.array ? ']' : ')';
      stack.pop_back();
    }
  }
}

std::string format_returned(std::span<const Returned> items) {
  std::string out;
  bool any = false;
  while (!items.empty()) {
    if (auto text = take_returned(items)) {
      if (any)
        out += ", ";
      out += *text;
      any = true;
    }
  }
  return any ? out : "(nothing)";
}

namespace detail {

void admit(const ir::Gate &gate, std::size_t width, bool supported) {
  for (const ir::GateQubits *list : {&gate.controls, &gate.targets})
    for (const ir::QubitId q : *list)
      if (q >= width)
        panic("simulator: the gate " + std::string(gate.kind.name()) + " on qubit " +
              std::to_string(q) + " reached an engine of " + std::to_string(width) + " qubits");
  if (!supported)
    panic("simulator: the gate " + std::string(gate.kind.name()) + " with " +
          std::to_string(gate.controls.size()) + " controls and " +
          std::to_string(gate.targets.size()) + " targets reached an engine that cannot apply it");
}

void admit(ir::QubitId qubit, std::size_t width) {
  if (qubit >= width)
    panic("simulator: a measurement or reset of qubit " + std::to_string(qubit) +
          " reached an engine of " + std::to_string(width) + " qubits");
}

void beyond(std::string_view engine, std::size_t qubit, std::size_t width) {
  panic(std::string(engine) + ": qubit " + std::to_string(qubit) + " is beyond the " +
        std::to_string(width) + " qubits of the " + std::string(engine));
}

Walk::Walk(const ir::Program &program)
    : values_(program.num_values), slots_(program.num_slots, ir::Const{std::int64_t{0}}) {
  run.results.assign(program.num_results, false);
}

void Walk::enter(const ir::Block &block) {
  phis_.clear();
  for (const ir::Op &op : block.ops) {
    const auto *assign = op.as<ir::Op::Assign>();
    if (!assign || !std::holds_alternative<ir::Expr::Phi>(assign->expr.v))
      continue;
    if (auto value = eval(assign->expr, assign->ty, values_, run.results, slots_, previous))
      phis_.emplace_back(assign->dst, *value);
  }
  for (const auto &[dst, value] : phis_)
    values_.set(dst, value);
}

void Walk::classical(const ir::Op &op) {
  if (const auto *assign = op.as<ir::Op::Assign>()) {
    if (std::holds_alternative<ir::Expr::Phi>(assign->expr.v))
      return; // done on entry
    if (auto value = eval(assign->expr, assign->ty, values_, run.results, slots_, previous))
      values_.set(assign->dst, *value);
  } else if (const auto *record = op.as<ir::Op::Record>()) {
    run.outputs.push_back(
        render_output(record->kind, record->result, record->count, record->label));
    if (auto item = recorded(op, values_, run.results))
      run.returned.push_back(*item);
  } else if (const auto *message = op.as<ir::Op::Message>()) {
    run.messages.push_back(message->text);
  } else if (const auto *store = op.as<ir::Op::Store>()) {
    const std::optional<ir::Const> value = resolve(store->value, values_);
    if (value && store->slot < slots_.size())
      slots_[store->slot] = *value;
  }
}

std::span<const double> Walk::params(const ir::Gate &gate) {
  params_.clear();
  for (const ir::Operand &operand : gate.params) {
    const std::optional<ir::Const> value = resolve(operand, values_);
    params_.push_back(value ? ir::float_view(*value) : 0.0);
  }
  return params_;
}

std::optional<ir::BlockId> Walk::next(const ir::Term &term) const {
  if (const auto *br = term.as<ir::Term::Br>())
    return br->target;
  if (const auto *cond = term.as<ir::Term::CondBr>()) {
    const std::optional<ir::Const> value = resolve(cond->cond, values_);
    return value && ir::is_true(*value) ? cond->then : cond->else_;
  }
  if (const auto *sw = term.as<ir::Term::Switch>()) {
    const std::optional<ir::Const> value = resolve(sw->value, values_);
    // A float key truncates and saturates (NaN 0); an unknown value reads as 0.
    const std::int64_t key = value ? ir::int_view(*value) : 0;
    for (const auto &[case_key, target] : sw->cases)
      if (case_key == key)
        return target;
    return sw->default_;
  }
  return std::nullopt; // return, unreachable
}

} // namespace detail

} // namespace vorn::simulator::exec
