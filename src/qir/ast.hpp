// The LLVM IR syntax tree. Its operator enumerations live in ir/operators.hpp, which the circuit
// IR stores too.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ir/diag.hpp"
#include "ir/operators.hpp"

namespace vorn::ast {

// ---------------------------------------------------------------------------------------------
// The syntax tree of one LLVM IR module. Every node owns its children; names are decoded texts
// without sigil or quotes; nothing is resolved. Copies are deep.

// The only owner of one node, copied deeply and compared by value. Never empty except after
// being moved from.
template <class T> class Box {
public:
  explicit Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Box(const Box &o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box &&) noexcept = default;
  Box &operator=(const Box &o) {
    if (this != &o)
      p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box &operator=(Box &&) noexcept = default;
  ~Box() = default;

  T &operator*() { return *p_; }
  const T &operator*() const { return *p_; }
  T *operator->() { return p_.get(); }
  const T *operator->() const { return p_.get(); }
  T *get() { return p_.get(); }
  const T *get() const { return p_.get(); }

  bool operator==(const Box &o) const { return *p_ == *o.p_; }

private:
  std::unique_ptr<T> p_;
};

using Int128 = __int128;

// Whether T is one of the variant's alternatives: the node types convert only from those.
template <class T, class Variant> struct is_alternative;
template <class T, class... Ts>
struct is_alternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {
};
template <class T, class Variant>
inline constexpr bool is_alternative_v = is_alternative<T, Variant>::value;

// Shared accessors of the variant-holding node types.
template <class Self> struct VariantNode {
  template <class V> bool is() const {
    return std::holds_alternative<V>(static_cast<const Self &>(*this).v);
  }
  template <class V> const V *get_if() const {
    return std::get_if<V>(&static_cast<const Self &>(*this).v);
  }
  template <class V> V *get_if() { return std::get_if<V>(&static_cast<Self &>(*this).v); }
  std::size_t index() const { return static_cast<const Self &>(*this).v.index(); }
};

struct Ty : VariantNode<Ty> {
  struct Void {
    bool operator==(const Void &) const = default;
  };
  struct Int {
    std::uint32_t width = 0;
    bool operator==(const Int &) const = default;
  };
  struct Half { // half and bfloat
    bool operator==(const Half &) const = default;
  };
  struct Float {
    bool operator==(const Float &) const = default;
  };
  struct Double {
    bool operator==(const Double &) const = default;
  };
  struct X86Fp80 {
    bool operator==(const X86Fp80 &) const = default;
  };
  struct Fp128 { // fp128 and ppc_fp128
    bool operator==(const Fp128 &) const = default;
  };
  struct Ptr {
    std::optional<Box<Ty>> pointee; // absent for the opaque `ptr`
    bool operator==(const Ptr &) const = default;
  };
  struct Array {
    std::uint64_t len = 0;
    Box<Ty> elem;
    bool operator==(const Array &) const = default;
  };
  struct Vector {
    std::uint64_t len = 0;
    bool scalable = false;
    Box<Ty> elem;
    bool operator==(const Vector &) const = default;
  };
  struct Struct {
    bool packed = false;
    std::vector<Ty> fields;
    bool operator==(const Struct &) const = default;
  };
  struct Named { // %T, never looked up
    std::string name;
    bool operator==(const Named &) const = default;
  };
  struct Function {
    Box<Ty> ret;
    std::vector<Ty> params;
    bool vararg = false;
    bool operator==(const Function &) const = default;
  };
  struct Label {
    bool operator==(const Label &) const = default;
  };
  struct Metadata {
    bool operator==(const Metadata &) const = default;
  };
  struct Token {
    bool operator==(const Token &) const = default;
  };
  struct Opaque {
    bool operator==(const Opaque &) const = default;
  };

  using Variant = std::variant<Void, Int, Half, Float, Double, X86Fp80, Fp128, Ptr, Array, Vector,
                               Struct, Named, Function, Label, Metadata, Token, Opaque>;
  Variant v;

  Ty() : v(Void{}) {}
  template <class V>
  requires is_alternative_v<std::decay_t<V>, Variant> Ty(V &&value) : v(std::forward<V>(value)) {}

  bool operator==(const Ty &o) const { return v == o.v; }
};

struct TypedValue;
struct ConstExpr;

struct Value : VariantNode<Value> {
  struct Local {
    std::string name;
    bool operator==(const Local &) const = default;
  };
  struct Global {
    std::string name;
    bool operator==(const Global &) const = default;
  };
  struct Int {
    Int128 value = 0;
    bool operator==(const Int &) const = default;
  };
  struct Float { // NaN equals nothing, 0.0 equals -0.0
    double value = 0.0;
    bool operator==(const Float &) const = default;
  };
  struct Bool {
    bool value = false;
    bool operator==(const Bool &) const = default;
  };
  struct Null {
    bool operator==(const Null &) const = default;
  };
  struct None {
    bool operator==(const None &) const = default;
  };
  struct Undef {
    bool operator==(const Undef &) const = default;
  };
  struct Poison {
    bool operator==(const Poison &) const = default;
  };
  struct ZeroInit {
    bool operator==(const ZeroInit &) const = default;
  };
  struct Bytes {
    std::vector<std::uint8_t> bytes;
    bool operator==(const Bytes &) const = default;
  };
  struct Aggregate { // {...}, [...] and <...> alike
    std::vector<TypedValue> elems;
    bool operator==(const Aggregate &) const;
  };
  struct Expr {
    Box<ConstExpr> expr;
    bool operator==(const Expr &) const = default;
  };
  struct Metadata {
    std::string name;
    bool operator==(const Metadata &) const = default;
  };
  struct Str {
    std::string text;
    bool operator==(const Str &) const = default;
  };
  struct BlockAddress {
    bool operator==(const BlockAddress &) const = default;
  };

  using Variant = std::variant<Local, Global, Int, Float, Bool, Null, None, Undef, Poison, ZeroInit,
                               Bytes, Aggregate, Expr, Metadata, Str, BlockAddress>;
  Variant v;

  Value(); // defined below, once TypedValue and ConstExpr are complete
  template <class V>
  requires is_alternative_v<std::decay_t<V>, Variant> Value(V &&value)
      : v(std::forward<V>(value)) {}

  bool operator==(const Value &o) const { return v == o.v; }
};

// An operand with its type; equal only when written at the same place as well.
struct TypedValue {
  Ty ty;
  Value value;
  diag::Span span;
  bool operator==(const TypedValue &) const = default;
};

inline bool Value::Aggregate::operator==(const Aggregate &o) const { return elems == o.elems; }

struct ConstExpr : VariantNode<ConstExpr> {
  struct Cast { // op (T v to U)
    CastOp op = CastOp::Trunc;
    TypedValue value;
    Ty ty;
    bool operator==(const Cast &) const = default;
  };
  struct GetElementPtr { // getelementptr [inbounds] (T, ptr @g, i64 0, ...)
    bool inbounds = false;
    Ty ty;
    TypedValue base;
    std::vector<TypedValue> indices;
    bool operator==(const GetElementPtr &) const = default;
  };
  struct Binary { // op (T a, T b)
    BinOp op = BinOp::Add;
    TypedValue lhs;
    TypedValue rhs;
    bool operator==(const Binary &) const = default;
  };

  using Variant = std::variant<Cast, GetElementPtr, Binary>;
  Variant v;

  template <class V>
  requires is_alternative_v<std::decay_t<V>, Variant> ConstExpr(V &&value)
      : v(std::forward<V>(value)) {}

  bool operator==(const ConstExpr &o) const { return v == o.v; }
};

inline Value::Value() : v(Null{}) {}

struct Attribute : VariantNode<Attribute> {
  struct Word { // nounwind, "entry_point"
    std::string key;
    bool operator==(const Word &) const = default;
  };
  struct KeyValue { // "qir_profiles"="base_profile", align(8)
    std::string key;
    std::string value;
    bool operator==(const KeyValue &) const = default;
  };

  using Variant = std::variant<Word, KeyValue>;
  Variant v;

  template <class V>
  requires is_alternative_v<std::decay_t<V>, Variant> Attribute(V &&value)
      : v(std::forward<V>(value)) {}

  const std::string &key() const;
  bool operator==(const Attribute &o) const { return v == o.v; }
};

struct AttrGroup {  // attributes #0 = { ... }
  std::string name; // without #
  std::vector<Attribute> attrs;
  diag::Span span;
  bool operator==(const AttrGroup &) const = default;
};

struct Param {
  Ty ty;
  std::vector<std::string> attrs; // attribute words, without their parenthesised arguments
  std::optional<std::string> name;
  diag::Span span;
  bool operator==(const Param &) const = default;
};

struct FuncSig {
  std::string name;
  Ty ret;
  std::vector<Param> params;
  bool vararg = false;
  std::vector<std::string> attr_groups; // #0 gives "0"
  std::vector<Attribute> attrs;
  diag::Span span;
  bool operator==(const FuncSig &) const = default;
};

struct GlobalVar {
  std::string name;
  Ty ty;
  std::optional<Value> init;
  bool constant = false;
  std::vector<std::string> attrs; // linkage, visibility and other words before global/constant
  diag::Span span;
  bool operator==(const GlobalVar &) const = default;
};

struct TypeDef { // %T = type ...
  std::string name;
  Ty ty;
  diag::Span span;
  bool operator==(const TypeDef &) const = default;
};

struct MetadataItem : VariantNode<MetadataItem> {
  struct Value {
    TypedValue value;
    bool operator==(const Value &) const = default;
  };
  struct Ref { // !0, !name
    std::string name;
    bool operator==(const Ref &) const = default;
  };
  struct Str {
    std::string text;
    bool operator==(const Str &) const = default;
  };
  struct Node { // a nested !{ ... }
    std::vector<MetadataItem> items;
    bool operator==(const Node &) const;
  };
  struct Null {
    bool operator==(const Null &) const = default;
  };

  using Variant = std::variant<Value, Ref, Str, Node, Null>;
  Variant v;

  MetadataItem() : v(Null{}) {}
  template <class V>
  requires is_alternative_v<std::decay_t<V>, Variant> MetadataItem(V &&value)
      : v(std::forward<V>(value)) {}

  bool operator==(const MetadataItem &o) const { return v == o.v; }
};

inline bool MetadataItem::Node::operator==(const Node &o) const { return items == o.items; }

struct MetadataNode : VariantNode<MetadataNode> {
  struct Tuple { // !{ ... }
    std::vector<MetadataItem> items;
    bool operator==(const Tuple &) const = default;
  };
  struct Special { // !DILocation(...), kept as text
    std::string kind;
    std::string body; // the raw source between the parentheses
    bool operator==(const Special &) const = default;
  };

  using Variant = std::variant<Tuple, Special>;
  Variant v;

  MetadataNode() : v(Tuple{}) {}
  template <class V>
  requires is_alternative_v<std::decay_t<V>, Variant> MetadataNode(V &&value)
      : v(std::forward<V>(value)) {}

  bool operator==(const MetadataNode &o) const { return v == o.v; }
};

struct MetadataDef { // !N = [distinct] ...
  std::string name;
  MetadataNode node;
  bool distinct = false;
  diag::Span span;
  bool operator==(const MetadataDef &) const = default;
};

struct NamedMetadata { // !name = !{!0, !1}
  std::string name;
  std::vector<std::string> nodes;
  diag::Span span;
  bool operator==(const NamedMetadata &) const = default;
};

// Function bodies.

struct Argument {
  Ty ty;
  std::vector<std::string> attrs;
  Value value;
  diag::Span span;
  bool operator==(const Argument &) const = default;
};

struct Call {
  bool tail = false; // written after tail, musttail or notail
  Ty ret;
  std::optional<Ty> fn_ty; // the whole function type when the call spells one
  Value callee;
  std::vector<Argument> args;
  std::vector<std::string> attr_groups;
  diag::Span span;
  bool operator==(const Call &) const = default;
};

struct InstKind : VariantNode<InstKind> {
  using Call = ast::Call;
  struct Binary {
    BinOp op = BinOp::Add;
    Ty ty;
    Value lhs;
    Value rhs;
    bool operator==(const Binary &) const = default;
  };
  struct ICmp {
    IntPredicate pred = IntPredicate::Eq;
    Ty ty;
    Value lhs;
    Value rhs;
    bool operator==(const ICmp &) const = default;
  };
  struct FCmp {
    FloatPredicate pred = FloatPredicate::False;
    Ty ty;
    Value lhs;
    Value rhs;
    bool operator==(const FCmp &) const = default;
  };
  struct Cast {
    CastOp op = CastOp::Trunc;
    TypedValue value;
    Ty to;
    bool operator==(const Cast &) const = default;
  };
  struct Select {
    TypedValue cond;
    TypedValue if_true;
    TypedValue if_false;
    bool operator==(const Select &) const = default;
  };
  struct Phi {
    Ty ty;
    std::vector<std::pair<Value, std::string>> incoming; // (value, predecessor label)
    bool operator==(const Phi &) const = default;
  };
  struct Alloca {
    Ty ty;
    std::optional<TypedValue> count;
    bool operator==(const Alloca &) const = default;
  };
  struct Load {
    Ty ty;
    TypedValue ptr;
    bool operator==(const Load &) const = default;
  };
  struct Store {
    TypedValue value;
    TypedValue ptr;
    bool operator==(const Store &) const = default;
  };
  struct GetElementPtr {
    bool inbounds = false;
    Ty ty;
    TypedValue base;
    std::vector<TypedValue> indices;
    bool operator==(const GetElementPtr &) const = default;
  };
  struct ExtractValue {
    TypedValue aggregate;
    std::vector<std::uint64_t> indices;
    bool operator==(const ExtractValue &) const = default;
  };
  struct InsertValue {
    TypedValue aggregate;
    TypedValue element;
    std::vector<std::uint64_t> indices;
    bool operator==(const InsertValue &) const = default;
  };
  struct Freeze {
    TypedValue value;
    bool operator==(const Freeze &) const = default;
  };
  struct Fence {
    bool operator==(const Fence &) const = default;
  };
  struct Unsupported {
    std::string opcode;
    bool operator==(const Unsupported &) const = default;
  };

  using Variant =
      std::variant<Call, Binary, ICmp, FCmp, Cast, Select, Phi, Alloca, Load, Store, GetElementPtr,
                   ExtractValue, InsertValue, Freeze, Fence, Unsupported>;
  Variant v;

  InstKind() : v(Fence{}) {}
  template <class V>
  requires is_alternative_v<std::decay_t<V>, Variant> InstKind(V &&value)
      : v(std::forward<V>(value)) {}

  bool operator==(const InstKind &o) const { return v == o.v; }
};

struct Instruction {
  std::optional<std::string> result; // the name before "=", without %
  InstKind kind;
  diag::Span span;
  bool operator==(const Instruction &) const = default;
};

struct Terminator : VariantNode<Terminator> {
  struct Ret {
    std::optional<TypedValue> value;
    bool operator==(const Ret &) const = default;
  };
  struct Br {
    std::string target;
    bool operator==(const Br &) const = default;
  };
  struct CondBr {
    TypedValue cond;
    std::string if_true;
    std::string if_false;
    bool operator==(const CondBr &) const = default;
  };
  struct Switch {
    TypedValue value;
    std::string default_; // the default target label
    std::vector<std::pair<TypedValue, std::string>> cases;
    bool operator==(const Switch &) const = default;
  };
  // Also every other terminator keyword, a terminator that failed to parse, and a block that
  // ends without one.
  struct Unreachable {
    bool operator==(const Unreachable &) const = default;
  };

  using Variant = std::variant<Ret, Br, CondBr, Switch, Unreachable>;
  Variant v;

  Terminator() : v(Unreachable{}) {}
  template <class V>
  requires is_alternative_v<std::decay_t<V>, Variant> Terminator(V &&value)
      : v(std::forward<V>(value)) {}

  bool operator==(const Terminator &o) const { return v == o.v; }

  // The labels it may branch to, in the order written (a label may occur twice).
  std::vector<const std::string *> targets() const;
  // Calls `f` with each of those labels in turn, without making the list.
  template <class F> void for_each_target(F &&f) const {
    if (const auto *br = get_if<Br>()) {
      f(br->target);
    } else if (const auto *cb = get_if<CondBr>()) {
      f(cb->if_true);
      f(cb->if_false);
    } else if (const auto *sw = get_if<Switch>()) {
      f(sw->default_);
      for (const auto &c : sw->cases)
        f(c.second);
    }
  }
};

struct BasicBlock {
  std::string label; // written label, or the number given to an unlabelled block
  std::vector<Instruction> instructions;
  Terminator terminator;
  diag::Span span;
  bool operator==(const BasicBlock &) const = default;
};

struct Function {
  FuncSig sig;
  std::vector<BasicBlock> blocks; // the first is the entry block
  diag::Span span;
  bool operator==(const Function &) const = default;
};

struct Module {
  std::vector<TypeDef> types;
  std::vector<GlobalVar> globals;
  std::vector<FuncSig> declarations;
  std::vector<Function> functions;
  std::vector<AttrGroup> attr_groups;
  std::vector<NamedMetadata> named_metadata;
  std::vector<MetadataDef> metadata;
  std::optional<std::string> source_filename;
  std::optional<std::string> target_triple;
  std::optional<std::string> data_layout;

  // The first definition with this name; declarations are not searched.
  const Function *function(std::string_view name) const;
  // The function's own attributes, then those of each group it names, in order.
  std::vector<const Attribute *> attributes_of(const Function &function) const;
  // The first function with an "entry_point" attribute, else the first with the older
  // "EntryPoint", else the first named "main".
  const Function *entry_point() const;

  bool operator==(const Module &) const = default;
};

// Block indices by label, with the lookups of a map: a table open-addressed over a list of
// entries, two allocations however many labels it holds, so that a function of a million blocks
// costs no node per label to build or to free. The labels are views: the texts must outlive the
// table.
class LabelTable {
public:
  using value_type = std::pair<std::string_view, std::uint32_t>;

  // Room for `labels` labels without growing.
  void reserve(std::size_t labels);
  // Maps `label` to `index`, replacing an earlier index (a later block wins); whether the label
  // was new.
  bool insert_or_assign(std::string_view label, std::uint32_t index);
  // The entry of `label`, or `end()`.
  const value_type *find(std::string_view label) const;
  const value_type *end() const { return nullptr; }
  bool contains(std::string_view label) const { return find(label) != end(); }
  std::size_t size() const { return entries_.size(); }

private:
  // The slot where `label` is, or the free one where it would go.
  std::size_t slot_of(std::string_view label) const;

  std::vector<value_type> entries_;  // in the order first inserted
  std::vector<std::uint32_t> slots_; // entry index + 1, or 0 for a free slot; a power of two
};

} // namespace vorn::ast
