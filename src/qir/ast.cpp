#include "qir/ast.hpp"

#include <array>

namespace vorn::ast {
namespace {

constexpr std::array<std::string_view, 18> kBinOp = {
    "add", "sub", "mul", "udiv", "sdiv", "urem", "srem", "shl", "lshr",
    "ashr", "and", "or", "xor", "fadd", "fsub", "fmul", "fdiv", "frem"};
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
    if (table[i] == text) return static_cast<E>(i);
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


const std::string &Attribute::key() const {
  if (const auto *w = get_if<Word>())
    return w->key;
  return std::get<KeyValue>(v).key;
}

const Function *Module::function(std::string_view name) const {
  for (const Function &f : functions)
    if (f.sig.name == name)
      return &f;
  return nullptr;
}

std::vector<const Attribute *> Module::attributes_of(const Function &function) const {
  std::vector<const Attribute *> out;
  for (const Attribute &a : function.sig.attrs)
    out.push_back(&a);
  for (const std::string &id : function.sig.attr_groups) {
    for (const AttrGroup &group : attr_groups) {
      if (group.name != id)
        continue;
      for (const Attribute &a : group.attrs)
        out.push_back(&a);
      break;
    }
  }
  return out;
}

const Function *Module::entry_point() const {
  for (const Function &f : functions)
    for (const Attribute *a : attributes_of(f))
      if (a->key() == "entry_point")
        return &f;
  return function("main");
}

} // namespace vorn::ast
