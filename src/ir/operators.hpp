// The LLVM operator enumerations that both the LLVM syntax tree and the circuit IR store, with
// their keywords. A leaf: the IR includes it without pulling in the syntax tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorn::ast {

// Numbered in this order; each variant's text is its LLVM keyword.
// Operators Add..Xor are the integer operators, FAdd..FRem the floating-point ones.
// clang-format off
enum class BinOp : std::uint8_t {
  Add, Sub, Mul, UDiv, SDiv, URem, SRem, Shl, LShr, AShr, And, Or, Xor,
  FAdd, FSub, FMul, FDiv, FRem
};
enum class IntPredicate : std::uint8_t { Eq, Ne, Ugt, Uge, Ult, Ule, Sgt, Sge, Slt, Sle };
enum class FloatPredicate : std::uint8_t {
  False, Oeq, Ogt, Oge, Olt, Ole, One, Ord, Ueq, Ugt, Uge, Ult, Ule, Une, Uno, True
};
enum class CastOp : std::uint8_t {
  Trunc, ZExt, SExt, FPTrunc, FPExt, FPToUI, FPToSI, UIToFP, SIToFP, PtrToInt, IntToPtr,
  BitCast, AddrSpaceCast
};
// clang-format on

std::string_view keyword(BinOp op);
std::string_view keyword(IntPredicate p);
std::string_view keyword(FloatPredicate p);
std::string_view keyword(CastOp op);

// Exact, case-sensitive match of the whole text against the keywords.
template <class E> std::optional<E> from_keyword(std::string_view text);
template <> std::optional<BinOp> from_keyword<BinOp>(std::string_view text);
template <> std::optional<IntPredicate> from_keyword<IntPredicate>(std::string_view text);
template <> std::optional<FloatPredicate> from_keyword<FloatPredicate>(std::string_view text);
template <> std::optional<CastOp> from_keyword<CastOp>(std::string_view text);

inline bool is_float_op(BinOp op) { return op >= BinOp::FAdd; }

} // namespace vorn::ast
