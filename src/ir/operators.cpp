#include "ir/operators.hpp"

#include <array>
#include <cstddef>

namespace vorn::ast {
namespace {

constexpr std::array<std::string_view, 18> kBinOp = {
    "add",  "sub", "mul", "udiv", "sdiv", "urem", "srem", "shl",  "lshr",
    "ashr", "and", "or",  "xor",  "fadd", "fsub", "fmul", "fdiv", "frem"};
constexpr std::array<std::string_view, 10> kIntPredicate = {"eq",  "ne",  "ugt", "uge", "ult",
                                                            "ule", "sgt", "sge", "slt", "sle"};
constexpr std::array<std::string_view, 16> kFloatPredicate = {
    "false", "oeq", "ogt", "oge", "olt", "ole", "one", "ord",
    "ueq",   "ugt", "uge", "ult", "ule", "une", "uno", "true"};
constexpr std::array<std::string_view, 13> kCastOp = {
    "trunc",  "zext",   "sext",     "fptrunc",  "fpext",   "fptoui",       "fptosi",
    "uitofp", "sitofp", "ptrtoint", "inttoptr", "bitcast", "addrspacecast"};

template <class E, std::size_t N>
std::optional<E> lookup(const std::array<std::string_view, N> &table, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i)
    if (table[i] == text)
      return static_cast<E>(i);
  return std::nullopt;
}

} // namespace

std::string_view keyword(BinOp op) { return kBinOp[static_cast<std::size_t>(op)]; }
std::string_view keyword(IntPredicate p) { return kIntPredicate[static_cast<std::size_t>(p)]; }
std::string_view keyword(FloatPredicate p) { return kFloatPredicate[static_cast<std::size_t>(p)]; }
std::string_view keyword(CastOp op) { return kCastOp[static_cast<std::size_t>(op)]; }

template <> std::optional<BinOp> from_keyword<BinOp>(std::string_view text) {
  return lookup<BinOp>(kBinOp, text);
}
template <> std::optional<IntPredicate> from_keyword<IntPredicate>(std::string_view text) {
  return lookup<IntPredicate>(kIntPredicate, text);
}
template <> std::optional<FloatPredicate> from_keyword<FloatPredicate>(std::string_view text) {
  return lookup<FloatPredicate>(kFloatPredicate, text);
}
template <> std::optional<CastOp> from_keyword<CastOp>(std::string_view text) {
  return lookup<CastOp>(kCastOp, text);
}

} // namespace vorn::ast
