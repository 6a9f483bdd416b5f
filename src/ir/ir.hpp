// The circuit IR: the one program representation shared by every stage after the front ends,
// its text form, its queries and the evaluation of classical expressions.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ir/diag.hpp"
#include "ir/gate_tag.hpp"
#include "ir/gates.hpp"
#include "ir/matrix.hpp"
#include "ir/operators.hpp"
#include "support/optional_box.hpp"
#include "support/small_vector.hpp"

namespace vorn::ir {

using QubitId = std::uint32_t;
using ResultId = std::uint32_t;
using ValueId = std::uint32_t;
using BlockId = std::uint32_t;
using SlotId = std::uint32_t;

enum class Profile : std::uint8_t { Base, Adaptive, Unrestricted };
std::string_view profile_name(Profile p); // "base_profile", "adaptive_profile", "unrestricted"

// A gate kind; `Unitary` carries the 2x2 matrix of its one-qubit operation, kept out of line so
// that the other kinds stay small. Two kinds are equal when their tags are equal and, for
// Unitary, all eight matrix numbers are IEEE-equal.
struct GateKind {
  using Tag = GateTag;
  using enum GateTag;
  static constexpr int kCount = kGateTagCount;

  Tag tag = I;

  GateKind() = default;
  GateKind(Tag t) : tag(t) {} // NOLINT: implicit, so `GateKind k = GateKind::H` reads well
  static GateKind unitary(const Matrix2 &m) {
    GateKind k(Unitary);
    k.matrix_ = m;
    return k;
  }

  // The payload of a Unitary; all zeros for a kind that carries none.
  const Matrix2 &matrix() const;
  // Replaces the payload (in place when there is one).
  void set_matrix(const Matrix2 &m);

  std::string_view name() const;
  std::uint8_t number() const { return static_cast<std::uint8_t>(tag); }
  unsigned num_targets() const { return gate_info(tag).targets; }
  unsigned num_params() const { return gate_info(tag).params; }

  friend bool operator==(const GateKind &x, const GateKind &y) {
    return x.tag == y.tag && (x.tag != Unitary || x.matrix() == y.matrix());
  }

private:
  OptionalBox<Matrix2> matrix_;
};

// A compile-time constant: Bool, signed 64-bit Int or 64-bit Double (in this variant order).
// Integers narrower than 64 bits are held sign-extended from their width.
using Const = std::variant<bool, std::int64_t, double>;

// A classical operand: a constant or the value of an earlier Assign. Held flat (the three
// constant kinds in Const's order, then the value id) so that it takes 16 bytes, not 24.
struct Operand {
  std::variant<bool, std::int64_t, double, ValueId> v;

  static Operand constant(const Const &c) {
    return std::visit([](auto x) { return Operand{x}; }, c);
  }
  static Operand boolean(bool b) { return Operand{b}; }
  static Operand integer(std::int64_t i) { return Operand{i}; }
  static Operand real(double d) { return Operand{d}; }
  static Operand value(ValueId id) {
    Operand o;
    o.v.emplace<3>(id);
    return o;
  }

  bool is_const() const { return v.index() < 3; }
  std::optional<Const> as_const() const {
    switch (v.index()) {
    case 0:
      return Const{std::get<0>(v)};
    case 1:
      return Const{std::get<1>(v)};
    case 2:
      return Const{std::get<2>(v)};
    default:
      return std::nullopt;
    }
  }
  std::optional<ValueId> as_value() const {
    if (auto p = std::get_if<3>(&v))
      return *p;
    return std::nullopt;
  }
  bool operator==(const Operand &) const = default;
};

// The type of a classical value. `width` is meaningful only for Int.
struct Scalar {
  enum Kind : std::uint8_t { I1, Int, Float, Double };
  Kind kind = I1;
  std::uint32_t width = 0;

  static constexpr Scalar i1() { return {I1, 0}; }
  static constexpr Scalar integer(std::uint32_t w) { return {Int, w}; }
  static constexpr Scalar f32() { return {Float, 0}; }
  static constexpr Scalar f64() { return {Double, 0}; }
  bool operator==(const Scalar &) const = default;
};

// Rust-like output kinds of Record ops; the names are also the text form.
enum class OutputKind : std::uint8_t {
  Result,
  Bool,
  Int,
  Double,
  Tuple,
  Array,
  TupleEnd,
  ArrayEnd
};
std::string_view output_kind_name(OutputKind k);

struct Expr {
  struct Binary {
    ast::BinOp op;
    Operand a, b;
    bool operator==(const Binary &) const = default;
  };
  struct ICmp {
    ast::IntPredicate pred;
    Operand a, b;
    Scalar ty; // the operands' type
    bool operator==(const ICmp &) const = default;
  };
  struct FCmp {
    ast::FloatPredicate pred;
    Operand a, b;
    Scalar ty;
    bool operator==(const FCmp &) const = default;
  };
  struct Select {
    Operand cond, a, b; // a when cond is true
    bool operator==(const Select &) const = default;
  };
  struct Cast {
    ast::CastOp op;
    Operand value;
    Scalar from; // the target type is the Assign's type
    bool operator==(const Cast &) const = default;
  };
  struct Phi {
    std::vector<std::pair<BlockId, Operand>> entries; // (predecessor, operand), source order
    bool operator==(const Phi &) const = default;
  };
  struct ReadResult {
    ResultId result;
    bool operator==(const ReadResult &) const = default;
  };
  struct Load {
    SlotId slot;
    bool operator==(const Load &) const = default;
  };

  // Variant order is the expression's number: 0 Const ... 8 Load.
  std::variant<Const, Binary, ICmp, FCmp, Select, Cast, Phi, ReadResult, Load> v;

  std::vector<Operand> operands() const;

  // Evaluates the expression with the result type `ty`; `lookup(ValueId)` returns an
  // std::optional<Const>. Gives nothing when an operand that is needed does not resolve, and
  // always for Phi, ReadResult and Load.
  template <class Lookup> std::optional<Const> fold(Scalar ty, Lookup &&lookup) const;

  bool operator==(const Expr &) const = default;
};

// Qubit and parameter lists of a gate: inline up to what a well-formed gate needs (two controls
// before spilling, two targets, one parameter), on the heap beyond, so that malformed gates stay
// representable for the checks that report them.
using GateQubits = SmallVector<QubitId, 2>;
using GateParams = SmallVector<Operand, 1>;

struct Gate {
  GateKind kind;
  GateQubits controls;
  GateQubits targets;
  GateParams params;
  diag::Span span;

  // Constant parameters as floats (Bool 1.0/0.0, Int to nearest, Double itself); run-time
  // values are skipped.
  std::vector<double> constant_params() const;
  bool operator==(const Gate &) const = default;
};

struct Op {
  struct Measure {
    QubitId qubit;
    ResultId result;
    diag::Span span;
    bool operator==(const Measure &) const = default;
  };
  struct Reset {
    QubitId qubit;
    diag::Span span;
    bool operator==(const Reset &) const = default;
  };
  struct Assign {
    ValueId dst;
    Scalar ty;
    Expr expr;
    diag::Span span;
    bool operator==(const Assign &) const = default;
  };
  struct Record {
    OutputKind kind;
    std::optional<ResultId> result;
    std::optional<Operand> value;
    std::optional<std::int64_t> count;
    OptionalBox<std::string> label; // boxed: rarely present, and keeps every Op small
    diag::Span span;
    bool operator==(const Record &) const = default;
  };
  struct Message {
    std::string text;
    diag::Span span;
    bool operator==(const Message &) const = default;
  };
  struct Store {
    SlotId slot;
    Operand value;
    diag::Span span;
    bool operator==(const Store &) const = default;
  };

  std::variant<Gate, Measure, Reset, Assign, Record, Message, Store> v;

  // The op's kind number: a gate's GateKind number (0-16), else 17 Measure ... 22 Store.
  unsigned number() const;
  diag::Span span() const;
  const Gate *as_gate() const { return std::get_if<Gate>(&v); }
  Gate *as_gate() { return std::get_if<Gate>(&v); }
  template <class T> const T *as() const { return std::get_if<T>(&v); }
  template <class T> T *as() { return std::get_if<T>(&v); }
  // Controls then targets of a gate; the qubit of a measurement or reset; else nothing.
  std::vector<QubitId> qubits() const;
  // The same appended to `out`, for callers that reuse one buffer from op to op.
  void append_qubits(std::vector<QubitId> &out) const;
  std::vector<Operand> operands() const;

  bool operator==(const Op &) const = default;
};

struct Term {
  struct Ret {
    std::optional<Operand> value;
    bool operator==(const Ret &) const = default;
  };
  struct Br {
    BlockId target;
    bool operator==(const Br &) const = default;
  };
  struct CondBr {
    Operand cond;
    BlockId then; // taken when cond is true
    BlockId else_;
    bool operator==(const CondBr &) const = default;
  };
  struct Switch {
    Operand value;
    std::vector<std::pair<std::int64_t, BlockId>> cases; // source order
    BlockId default_;
    bool operator==(const Switch &) const = default;
  };
  struct Unreachable {
    bool operator==(const Unreachable &) const = default;
  };

  // Variant order is the terminator's number: 0 Ret ... 4 Unreachable.
  std::variant<Ret, Br, CondBr, Switch, Unreachable> v;

  // Repeated targets stay repeated.
  std::vector<BlockId> successors() const;
  template <class T> const T *as() const { return std::get_if<T>(&v); }
  template <class T> T *as() { return std::get_if<T>(&v); }
  bool operator==(const Term &) const = default;
};

struct Block {
  std::string label;
  std::vector<Op> ops;
  Term term{Term::Unreachable{}};
  diag::Span span;
  BlockId id = 0;
  bool operator==(const Block &) const = default;
};

struct Program {
  std::string name;
  std::vector<Block> blocks;
  std::uint32_t num_qubits = 0;
  std::uint32_t num_results = 0;
  BlockId entry = 0;
  std::uint32_t num_values = 0;
  std::uint32_t num_slots = 0;
  Profile profile = Profile::Unrestricted;

  // Whether each block can be reached from the entry; ids that name no block are ignored. Asked
  // to stop, part done.
  std::vector<bool> reachable() const;
  // Every block whose terminator branches to `b`, in block order, each once.
  std::vector<BlockId> predecessors(BlockId b) const;
  // Every op / gate of every block, blocks in order, ops in order.
  std::vector<const Op *> ops() const;
  std::vector<const Gate *> gates() const;
  // Circuit depth over all blocks, whatever the control flow.
  std::size_t depth() const;

  bool operator==(const Program &) const = default;
};

// Whether `set` holds a pair equal to (kind, controls).
bool contains_kind(std::span<const std::pair<GateKind, std::uint32_t>> set, const GateKind &kind,
                   std::uint32_t controls);

// Keeps op i when i is past the end of the marks or mark i is true; order is kept. Returns how
// many ops went.
std::uint64_t keep_marked(std::vector<Op> &ops, const std::vector<bool> &marks);

// The passes that drop ops block by block: `mark(block, keep)` reads a block and clears keep[i]
// for each op i that goes (one entry per op, all true at first); then those ops go, the rest
// keeping their order. Returns how many ops went in all blocks.
template <class Mark> std::uint64_t drop_marked(Program &program, Mark &&mark) {
  std::uint64_t removed = 0;
  std::vector<bool> keep;
  for (Block &block : program.blocks) {
    keep.assign(block.ops.size(), true);
    mark(std::as_const(block), keep);
    removed += keep_marked(block.ops, keep);
  }
  return removed;
}

// ---- text form ----
std::string render_operand(const Operand &o);
std::string render_const(const Const &c);
std::string render_scalar(const Scalar &s);
std::string render_expr(const Expr &e);
// Block labels come from the program, so terminators and ops that name blocks need it.
std::string render_op(const Op &op);
std::string render_term(const Term &t, const Program &p);
std::string render_program(const Program &p);
std::ostream &operator<<(std::ostream &os, const Program &p);
std::ostream &operator<<(std::ostream &os, const Scalar &s);
std::ostream &operator<<(std::ostream &os, OutputKind k);

// ---- classical evaluation ----
// The two views through which every operation reads a constant.
std::int64_t int_view(const Const &c); // saturating for doubles
double float_view(const Const &c);
// The gate's first parameter, as the float view, when it is a constant; nothing without one.
std::optional<double> constant_angle(const Gate &gate);
// A constant converted to a type (I1: bit 0; Int: sign-extended from its width; Float: nearest
// single-precision value held as a double; Double: the float view).
Const convert(const Const &c, Scalar to);
Const apply(ast::BinOp op, Scalar ty, const Const &x, const Const &y);
bool test(ast::IntPredicate pred, Scalar ty, const Const &x, const Const &y);
bool test(ast::FloatPredicate pred, const Const &x, const Const &y);
Const apply(ast::CastOp op, Scalar from, Scalar to, const Const &x);
// Truthiness of a Select condition: Bool true, Int not 0, Double other than +-0.0.
bool is_true(const Const &c);

template <class Lookup> std::optional<Const> Expr::fold(Scalar ty, Lookup &&lookup) const {
  auto resolve = [&](const Operand &o) -> std::optional<Const> {
    if (auto c = o.as_const())
      return *c;
    return lookup(*o.as_value());
  };
  switch (v.index()) {
  case 0:
    return convert(std::get<Const>(v), ty);
  case 1: {
    const auto &e = std::get<Binary>(v);
    auto a = resolve(e.a);
    if (!a)
      return std::nullopt;
    auto b = resolve(e.b);
    if (!b)
      return std::nullopt;
    return apply(e.op, ty, *a, *b);
  }
  case 2: {
    const auto &e = std::get<ICmp>(v);
    auto a = resolve(e.a);
    if (!a)
      return std::nullopt;
    auto b = resolve(e.b);
    if (!b)
      return std::nullopt;
    return Const{test(e.pred, e.ty, *a, *b)};
  }
  case 3: {
    const auto &e = std::get<FCmp>(v);
    auto a = resolve(e.a);
    if (!a)
      return std::nullopt;
    auto b = resolve(e.b);
    if (!b)
      return std::nullopt;
    return Const{test(e.pred, *a, *b)};
  }
  case 4: {
    const auto &e = std::get<Select>(v);
    auto c = resolve(e.cond);
    if (!c)
      return std::nullopt;
    auto chosen = resolve(is_true(*c) ? e.a : e.b);
    if (!chosen)
      return std::nullopt;
    return convert(*chosen, ty);
  }
  case 5: {
    const auto &e = std::get<Cast>(v);
    auto x = resolve(e.value);
    if (!x)
      return std::nullopt;
    return apply(e.op, e.from, ty, *x);
  }
  default:
    return std::nullopt;
  }
}

} // namespace vorn::ir
