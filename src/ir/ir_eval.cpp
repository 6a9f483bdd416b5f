// Evaluation of classical expressions. The lowering, the optimiser and the interpreter all fold
// through here, so every edge (division by zero, oversized shifts, saturating conversions) has
// one defined result.
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "ir/ir.hpp"
#include "support/num.hpp"

namespace vorn::ir {

namespace {

using ast::BinOp;
using ast::CastOp;
using ast::FloatPredicate;
using ast::IntPredicate;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::int64_t sign_extend(std::int64_t v, std::uint32_t width) {
  if (width >= 64)
    return v;
  if (width == 0)
    return 0;
  unsigned shift = 64 - width;
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(v) << shift) >> shift;
}

std::uint64_t low_bits(std::int64_t v, std::uint32_t width) {
  auto u = static_cast<std::uint64_t>(v);
  return width >= 64 ? u : u & ((std::uint64_t{1} << width) - 1);
}

// The nearest single-precision value, held as a double. Values beyond the float range are
// rounded here rather than by the cast, whose behaviour there C++ leaves undefined.
double to_f32(double x) {
  constexpr double kMax = std::numeric_limits<float>::max();
  constexpr double kHalfUlp = 0x1p103; // half the spacing of floats at kMax
  if (std::isnan(x) || std::fabs(x) <= kMax)
    return static_cast<double>(static_cast<float>(x));
  // A tie rounds to even, and kMax's last mantissa bit is odd, so the tie goes to infinity.
  double rounded = std::fabs(x) >= kMax + kHalfUlp ? std::numeric_limits<double>::infinity() : kMax;
  return std::copysign(rounded, x);
}

// Signed and unsigned readings of an operand for an integer operation of type `ty`.
struct IntReading {
  std::int64_t s;
  std::uint64_t u;
};

IntReading read_int(const Const &c, Scalar ty) {
  std::int64_t v = int_view(c);
  switch (ty.kind) {
  case Scalar::I1:
    return {-(v & 1), static_cast<std::uint64_t>(v & 1)};
  case Scalar::Int:
    if (ty.width < 64)
      return {v, low_bits(v, ty.width)};
    return {v, static_cast<std::uint64_t>(v)};
  case Scalar::Float:
  case Scalar::Double:
    break;
  }
  return {v, static_cast<std::uint64_t>(v)};
}

std::uint64_t shift_cap(Scalar ty) {
  switch (ty.kind) {
  case Scalar::I1:
    return 1;
  case Scalar::Int:
    return ty.width;
  case Scalar::Float:
    return 32;
  case Scalar::Double:
    break;
  }
  return 64;
}

// An integer result r taken to the result type.
Const int_result(std::int64_t r, Scalar ty) {
  switch (ty.kind) {
  case Scalar::I1:
    return Const{(r & 1) != 0};
  case Scalar::Int:
    return Const{sign_extend(r, ty.width)};
  case Scalar::Float:
    return Const{static_cast<double>(static_cast<float>(r))};
  case Scalar::Double:
    break;
  }
  return Const{static_cast<double>(r)};
}

std::int64_t wrap(std::uint64_t u) { return static_cast<std::int64_t>(u); }

} // namespace

std::int64_t int_view(const Const &c) {
  switch (c.index()) {
  case 0:
    return std::get<bool>(c) ? 1 : 0;
  case 1:
    return std::get<std::int64_t>(c);
  default:
    return num::saturate<std::int64_t>(std::get<double>(c));
  }
}

double float_view(const Const &c) {
  switch (c.index()) {
  case 0:
    return std::get<bool>(c) ? 1.0 : 0.0;
  case 1:
    return static_cast<double>(std::get<std::int64_t>(c));
  default:
    return std::get<double>(c);
  }
}

std::optional<double> constant_angle(const Gate &gate) {
  if (gate.params.empty())
    return std::nullopt;
  const std::optional<Const> c = gate.params[0].as_const();
  if (!c)
    return std::nullopt;
  return float_view(*c);
}

bool is_true(const Const &c) {
  switch (c.index()) {
  case 0:
    return std::get<bool>(c);
  case 1:
    return std::get<std::int64_t>(c) != 0;
  default:
    return std::get<double>(c) != 0.0; // NaN counts as true
  }
}

Const convert(const Const &c, Scalar to) {
  switch (to.kind) {
  case Scalar::I1:
    return Const{(int_view(c) & 1) != 0};
  case Scalar::Int:
    return Const{sign_extend(int_view(c), to.width)};
  case Scalar::Float:
    return Const{to_f32(float_view(c))};
  case Scalar::Double:
    break;
  }
  return Const{float_view(c)};
}

Const apply(BinOp op, Scalar ty, const Const &x, const Const &y) {
  if (ast::is_float_op(op)) {
    double a = float_view(x), b = float_view(y), r = 0.0;
    switch (op) {
    case BinOp::FAdd:
      r = a + b;
      break;
    case BinOp::FSub:
      r = a - b;
      break;
    case BinOp::FMul:
      r = a * b;
      break;
    case BinOp::FDiv:
      r = a / b;
      break;
    default:
      r = std::fmod(a, b);
      break;
    }
    return convert(Const{r}, ty);
  }

  auto [a, ua] = read_int(x, ty);
  auto [b, ub] = read_int(y, ty);
  std::uint64_t s = ub < shift_cap(ty) ? ub : shift_cap(ty);
  std::int64_t r = 0;
  switch (op) {
  case BinOp::Add:
    r = wrap(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
    break;
  case BinOp::Sub:
    r = wrap(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
    break;
  case BinOp::Mul:
    r = wrap(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
    break;
  case BinOp::UDiv:
    r = ub == 0 ? 0 : wrap(ua / ub);
    break;
  case BinOp::SDiv:
    if (b == 0)
      r = 0;
    else if (b == -1 && a == kMin)
      r = kMin;
    else
      r = a / b;
    break;
  case BinOp::URem:
    r = ub == 0 ? 0 : wrap(ua % ub);
    break;
  case BinOp::SRem:
    r = (b == 0 || b == -1) ? 0 : a % b;
    break;
  case BinOp::Shl:
    r = s >= 64 ? 0 : wrap(static_cast<std::uint64_t>(a) << s);
    break;
  case BinOp::LShr:
    r = s >= 64 ? 0 : wrap(ua >> s);
    break;
  case BinOp::AShr:
    r = a >> (s > 63 ? 63 : s);
    break;
  case BinOp::And:
    r = a & b;
    break;
  case BinOp::Or:
    r = a | b;
    break;
  default:
    r = a ^ b;
    break;
  }
  return int_result(r, ty);
}

bool test(IntPredicate pred, Scalar ty, const Const &x, const Const &y) {
  auto [a, ua] = read_int(x, ty);
  auto [b, ub] = read_int(y, ty);
  switch (pred) {
  case IntPredicate::Eq:
    return ua == ub;
  case IntPredicate::Ne:
    return ua != ub;
  case IntPredicate::Ugt:
    return ua > ub;
  case IntPredicate::Uge:
    return ua >= ub;
  case IntPredicate::Ult:
    return ua < ub;
  case IntPredicate::Ule:
    return ua <= ub;
  case IntPredicate::Sgt:
    return a > b;
  case IntPredicate::Sge:
    return a >= b;
  case IntPredicate::Slt:
    return a < b;
  case IntPredicate::Sle:
    break;
  }
  return a <= b;
}

bool test(FloatPredicate pred, const Const &x, const Const &y) {
  double a = float_view(x), b = float_view(y);
  bool unordered = std::isnan(a) || std::isnan(b);
  switch (pred) {
  case FloatPredicate::False:
    return false;
  case FloatPredicate::Oeq:
    return !unordered && a == b;
  case FloatPredicate::Ogt:
    return !unordered && a > b;
  case FloatPredicate::Oge:
    return !unordered && a >= b;
  case FloatPredicate::Olt:
    return !unordered && a < b;
  case FloatPredicate::Ole:
    return !unordered && a <= b;
  case FloatPredicate::One:
    return !unordered && a != b;
  case FloatPredicate::Ord:
    return !unordered;
  case FloatPredicate::Ueq:
    return unordered || a == b;
  case FloatPredicate::Ugt:
    return unordered || a > b;
  case FloatPredicate::Uge:
    return unordered || a >= b;
  case FloatPredicate::Ult:
    return unordered || a < b;
  case FloatPredicate::Ule:
    return unordered || a <= b;
  case FloatPredicate::Une:
    return unordered || a != b;
  case FloatPredicate::Uno:
    return unordered;
  case FloatPredicate::True:
    break;
  }
  return true;
}

Const apply(CastOp op, Scalar from, Scalar to, const Const &x) {
  Const mid = x;
  switch (op) {
  case CastOp::Trunc:
  case CastOp::SExt:
    mid = from.kind == Scalar::I1 ? Const{-(int_view(x) & 1)} : Const{int_view(x)};
    break;
  case CastOp::ZExt:
    if (from.kind == Scalar::I1)
      mid = Const{int_view(x) & 1};
    else if (from.kind == Scalar::Int && from.width < 64)
      mid = Const{wrap(low_bits(int_view(x), from.width))};
    else
      mid = Const{int_view(x)};
    break;
  case CastOp::FPToUI:
    mid = Const{wrap(num::saturate<std::uint64_t>(float_view(x)))};
    break;
  case CastOp::FPToSI:
    mid = Const{num::saturate<std::int64_t>(float_view(x))};
    break;
  case CastOp::UIToFP:
    if (from.kind == Scalar::I1)
      mid = Const{static_cast<double>(int_view(x) & 1)};
    else if (from.kind == Scalar::Int && from.width < 64)
      mid = Const{static_cast<double>(low_bits(int_view(x), from.width))};
    else
      mid = Const{static_cast<double>(static_cast<std::uint64_t>(int_view(x)))};
    break;
  case CastOp::SIToFP:
    mid = from.kind == Scalar::I1 ? Const{(int_view(x) & 1) ? -1.0 : 0.0}
                                  : Const{static_cast<double>(int_view(x))};
    break;
  case CastOp::BitCast:
    if (from.kind == Scalar::Int && to.kind == Scalar::Float) {
      auto bits = static_cast<std::uint32_t>(static_cast<std::uint64_t>(int_view(x)));
      mid = Const{static_cast<double>(std::bit_cast<float>(bits))}; // a float widens exactly
    } else if (from.kind == Scalar::Int && to.kind == Scalar::Double) {
      mid = Const{std::bit_cast<double>(int_view(x))};
    } else if (from.kind == Scalar::Float && to.kind == Scalar::Int) {
      auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(to_f32(float_view(x))));
      mid = Const{static_cast<std::int64_t>(bits)};
    } else if (from.kind == Scalar::Double && to.kind == Scalar::Int) {
      mid = Const{std::bit_cast<std::int64_t>(float_view(x))};
    }
    break;
  case CastOp::FPTrunc:
  case CastOp::FPExt:
  case CastOp::PtrToInt:
  case CastOp::IntToPtr:
  case CastOp::AddrSpaceCast:
    break;
  }
  return convert(mid, to);
}

} // namespace vorn::ir
