// Constant expressions of LLVM IR, evaluated as LLVM evaluates them: the layout of types in
// memory (sizes, alignment and padding, from the module's data layout or LLVM's default), every
// cast with its width and sign rule, getelementptr over constant addresses, and integer
// arithmetic at the declared width, up to 128 bits.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "qir/ast.hpp"

namespace vorn::constants {

using Int128 = ast::Int128;
using UInt128 = unsigned __int128;

// The widest integer computed exactly.
inline constexpr std::uint32_t kMaxWidth = 128;

// ---- integers of a declared width ----
// An integer of `width` bits (1 to 128) is held sign-extended from its top bit; arithmetic follows
// the IR's rules (division by zero gives 0, a shift by the width or more gives 0 or the sign),
// which agree with LLVM wherever LLVM defines the result.

// The low `width` bits of v, sign-extended.
Int128 wrap(Int128 v, std::uint32_t width);
// The low `width` bits of v, zero-extended.
UInt128 bits(Int128 v, std::uint32_t width);
Int128 apply(ast::BinOp op, std::uint32_t width, Int128 a, Int128 b); // integer operators only
bool test(ast::IntPredicate pred, std::uint32_t width, Int128 a, Int128 b);
// trunc, zext and sext of x from `from` bits to `to` bits.
Int128 resize(ast::CastOp op, std::uint32_t from, std::uint32_t to, Int128 x);
// A signed 128-bit integer in decimal.
std::string decimal(Int128 v);

// Why a constant cannot be computed: a message naming the expression's part at fault, and the
// label that goes on the use.
struct Refusal {
  std::string message;
  std::string label;
  // A local name stands inside the constant: only the caller's bindings may give it a value.
  bool local = false;
  bool operator==(const Refusal &) const = default;
};

// The value of a constant.
struct Constant {
  // An integer, or a pointer's address at the pointer width; held as `wrap` holds it.
  struct Integer {
    Int128 value;
    std::uint32_t width;
    bool operator==(const Integer &) const = default;
  };
  struct Real { // a float is held as the double of its value
    double value;
    bool operator==(const Real &) const = default;
  };
  // An address inside a global, `offset` bytes from its start: only known when the program runs.
  struct Address {
    std::string global;
    Int128 offset;
    bool operator==(const Address &) const = default;
  };
  std::variant<Integer, Real, Address> v;
  bool operator==(const Constant &) const = default;
};

// Where a value of a type lies in memory, in bytes: the size it takes (its store size padded to
// its alignment, as an array places its elements) and its ABI alignment.
struct Layout {
  std::uint64_t size;
  std::uint64_t align;
  bool operator==(const Layout &) const = default;
};

// The sizes and alignments that a data layout string gives, LLVM's default for what it leaves
// out (and for an empty string).
class DataLayout {
public:
  DataLayout();
  // The layout of x86-64 Linux.
  static DataLayout x86_64();
  // The layout of a `target datalayout` string; the message says what cannot be read.
  [[nodiscard]] static std::expected<DataLayout, std::string> parse(std::string_view text);

  std::uint32_t pointer_bits() const { return pointer_bits_; }
  std::uint32_t index_bits() const { return index_bits_; }
  std::uint64_t pointer_align() const { return pointer_align_; }
  std::uint64_t aggregate_align() const { return aggregate_align_; }
  // ABI alignments in bytes of integers, floating-point types and vectors of so many bits.
  std::uint64_t integer_align(std::uint32_t width) const;
  std::uint64_t float_align(std::uint32_t width) const;
  std::uint64_t vector_align(std::uint64_t width, std::uint64_t store_size) const;

private:
  struct Alignment {
    std::uint32_t width;
    std::uint64_t align;
  };
  static void set(std::vector<Alignment> &table, std::uint32_t width, std::uint64_t align);
  std::vector<Alignment> integers_, floats_, vectors_; // by width
  std::uint32_t pointer_bits_ = 64;
  std::uint32_t index_bits_ = 64;
  std::uint64_t pointer_align_ = 8;
  std::uint64_t aggregate_align_ = 1;
};

// The layouts of a module's types under one data layout. Each named type is laid out once, so
// the work is bounded by the number of named types and the nesting of the text.
class TypeLayouts {
public:
  TypeLayouts(const ast::Module &module, DataLayout data_layout);

  [[nodiscard]] std::expected<Layout, Refusal> layout(const ast::Ty &ty) const;
  // The byte offset that getelementptr adds for these indices (each sign-extended from its own
  // width) over the source element type, wrapped to the index width.
  [[nodiscard]] std::expected<Int128, Refusal> offset(const ast::Ty &ty,
                                                      const std::vector<Int128> &indices) const;
  const DataLayout &data_layout() const { return layout_; }

private:
  DataLayout layout_;
  std::unordered_map<std::string_view, const ast::TypeDef *> types_; // the first of a name
  // Named types laid out so far; a name present without a result is being laid out (a type
  // that contains itself).
  mutable std::unordered_map<std::string_view, std::optional<std::expected<Layout, Refusal>>>
      named_;

  std::expected<Layout, Refusal> layout(const ast::Ty &ty, std::uint32_t depth) const;
  std::expected<Layout, Refusal> struct_layout(const ast::Ty::Struct &s, std::uint32_t depth,
                                               std::vector<std::uint64_t> *offsets) const;
  // The type behind a named type; a refusal for an undefined name.
  std::expected<const ast::Ty *, Refusal> resolve(const ast::Ty &ty) const;
};

// The constants of one module. Its types are laid out by its data layout; without one, by
// LLVM's default and by that of x86-64, where the QIR runtime runs and which it then takes: an
// offset on which the two disagree is refused.
class Evaluator {
public:
  explicit Evaluator(const ast::Module &module);

  // The offset of `TypeLayouts::offset`, the same under every layout that may apply.
  [[nodiscard]] std::expected<Int128, Refusal> offset(const ast::Ty &ty,
                                                      const std::vector<Int128> &indices) const;
  // The address `offset` bytes past `base`, wrapped to the index width as LLVM wraps it.
  Int128 advance(Int128 base, Int128 offset) const;

  // The value of a constant of type `ty` or of a constant expression. A local name inside a
  // constant expression, which LLVM does not allow, is refused with `local` set.
  [[nodiscard]] std::expected<Constant, Refusal> evaluate(const ast::Value &value,
                                                          const ast::Ty &ty) const;
  [[nodiscard]] std::expected<Constant, Refusal> evaluate(const ast::ConstExpr &expr) const;

  // The width of an integer or pointer type (pointers at the pointer width); nothing for others.
  std::optional<std::uint32_t> width_of(const ast::Ty &ty) const;

  // The label of a refusal for a part of a constant that is no number at compile time.
  static const std::string not_constant;
  // The refusal of an address inside a global used as a number.
  static Refusal unknown_address(const std::string &global);

private:
  std::vector<TypeLayouts> layouts_; // the module's, or LLVM's default and x86-64's
  std::optional<std::string> layout_error_;

  const DataLayout &data_layout() const { return layouts_.front().data_layout(); }
  std::expected<Constant, Refusal> cast(const ast::ConstExpr::Cast &c) const;
  std::expected<Constant, Refusal> binary(const ast::ConstExpr::Binary &b) const;
  std::expected<Constant, Refusal> gep(const ast::ConstExpr::GetElementPtr &g) const;
};

} // namespace vorn::constants
