// The classical evaluator at the edges where a naive implementation is wrong or undefined.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <map>

#include "ir/ir.hpp"

namespace vorn::ir {
namespace {

using ast::BinOp;
using ast::CastOp;
using ast::FloatPredicate;
using ast::IntPredicate;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

Const I(std::int64_t v) { return Const{v}; }
Const B(bool v) { return Const{v}; }
Const D(double v) { return Const{v}; }
Scalar W(std::uint32_t w) { return Scalar::integer(w); }

// Compares constants by variant and bits, so -0.0 differs from 0.0 and NaN equals NaN.
::testing::AssertionResult same(const Const &got, const Const &want) {
  bool eq = got.index() == want.index();
  if (eq && got.index() == 2)
    eq = std::bit_cast<std::uint64_t>(std::get<double>(got)) ==
             std::bit_cast<std::uint64_t>(std::get<double>(want)) ||
         (std::isnan(std::get<double>(got)) && std::isnan(std::get<double>(want)));
  else if (eq)
    eq = got == want;
  if (eq)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "got " << render_const(got) << " (variant " << got.index() << "), want "
         << render_const(want) << " (variant " << want.index() << ")";
}

TEST(Eval, BinaryOperators) {
  struct Case {
    const char *what;
    BinOp op;
    Scalar ty;
    Const x, y, want;
  };
  const Case cases[] = {
      {"udiv by zero", BinOp::UDiv, W(64), I(7), I(0), I(0)},
      {"sdiv by zero", BinOp::SDiv, W(64), I(7), I(0), I(0)},
      {"urem by zero", BinOp::URem, W(64), I(7), I(0), I(0)},
      {"srem by zero", BinOp::SRem, W(64), I(7), I(0), I(0)},
      {"INT_MIN sdiv -1", BinOp::SDiv, W(64), I(kMin), I(-1), I(kMin)},
      {"srem by -1", BinOp::SRem, W(64), I(kMin), I(-1), I(0)},
      {"srem sign of dividend", BinOp::SRem, W(32), I(-7), I(3), I(-1)},
      {"sdiv truncates", BinOp::SDiv, W(32), I(-7), I(2), I(-3)},
      {"udiv unsigned i8", BinOp::UDiv, W(8), I(-2), I(2), I(127)},
      {"i8 add wraps", BinOp::Add, W(8), I(127), I(1), I(-128)},
      {"i64 mul wraps", BinOp::Mul, W(64), I(kMin), I(-1), I(kMin)},
      {"i8 lshr", BinOp::LShr, W(8), I(-1), I(1), I(127)},
      {"i8 ashr", BinOp::AShr, W(8), I(-128), I(7), I(-1)},
      {"i8 shl by width", BinOp::Shl, W(8), I(1), I(8), I(0)},
      {"i8 shl by 200", BinOp::Shl, W(8), I(1), I(200), I(0)},
      {"i32 shl by width", BinOp::Shl, W(32), I(1), I(32), I(0)},
      {"i32 lshr by width", BinOp::LShr, W(32), I(-1), I(32), I(0)},
      {"i32 ashr by 40", BinOp::AShr, W(32), I(-5), I(40), I(-1)},
      {"i64 shl by 64", BinOp::Shl, W(64), I(1), I(64), I(0)},
      {"i64 ashr by huge", BinOp::AShr, W(64), I(kMin), I(-1), I(-1)},
      {"i64 lshr by 63", BinOp::LShr, W(64), I(-1), I(63), I(1)},
      {"i1 add is xor", BinOp::Add, Scalar::i1(), B(true), B(true), B(false)},
      {"i1 sub is xor", BinOp::Sub, Scalar::i1(), B(true), B(false), B(true)},
      {"i1 mul is and", BinOp::Mul, Scalar::i1(), B(true), B(true), B(true)},
      {"i1 sdiv", BinOp::SDiv, Scalar::i1(), B(true), B(true), B(true)},
      {"i1 srem", BinOp::SRem, Scalar::i1(), B(true), B(true), B(false)},
      {"i1 udiv by false", BinOp::UDiv, Scalar::i1(), B(true), B(false), B(false)},
      {"xor", BinOp::Xor, W(16), I(0x0F0F), I(0x00FF), I(0x0FF0)},
      {"double operand in int op saturates", BinOp::Add, W(64), D(1e30), I(0),
       I(std::numeric_limits<std::int64_t>::max())},
      {"NaN operand reads 0", BinOp::Add, W(32), D(kNaN), I(5), I(5)},
      {"fdiv by zero", BinOp::FDiv, Scalar::f64(), D(1.0), D(0.0), D(kInf)},
      {"fdiv 0/0", BinOp::FDiv, Scalar::f64(), D(0.0), D(0.0), D(kNaN)},
      {"frem by zero", BinOp::FRem, Scalar::f64(), D(5.5), D(0.0), D(kNaN)},
      {"frem sign of x", BinOp::FRem, Scalar::f64(), D(-5.5), D(2.0), D(-1.5)},
      {"fadd as float", BinOp::FAdd, Scalar::f32(), D(0.1), D(0.2), D(0.30000001192092896)},
      {"fadd as double", BinOp::FAdd, Scalar::f64(), D(0.1), D(0.2), D(0.30000000000000004)},
      {"fmul of ints in float view", BinOp::FMul, Scalar::f64(), I(3), B(true), D(3.0)},
      {"float result past float range", BinOp::FMul, Scalar::f32(), D(1e30), D(1e30), D(kInf)},
  };
  for (const auto &c : cases)
    EXPECT_TRUE(same(apply(c.op, c.ty, c.x, c.y), c.want)) << c.what;
}

TEST(Eval, IntPredicates) {
  struct Case {
    const char *what;
    IntPredicate pred;
    Scalar ty;
    Const x, y;
    bool want;
  };
  const Case cases[] = {
      {"i8 -1 ugt 1 (unsigned 255)", IntPredicate::Ugt, W(8), I(-1), I(1), true},
      {"i8 -1 sgt 1", IntPredicate::Sgt, W(8), I(-1), I(1), false},
      {"i64 -1 ugt 1", IntPredicate::Ugt, W(64), I(-1), I(1), true},
      {"i1 true slt false (signed -1)", IntPredicate::Slt, Scalar::i1(), B(true), B(false), true},
      {"i1 true ugt false", IntPredicate::Ugt, Scalar::i1(), B(true), B(false), true},
      {"eq compares masked values", IntPredicate::Eq, W(8), I(255), I(-1), true},
      {"ne", IntPredicate::Ne, W(32), I(1), I(2), true},
      {"sle equal", IntPredicate::Sle, W(32), I(-4), I(-4), true},
      {"uge", IntPredicate::Uge, W(32), I(0), I(-1), false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(test(c.pred, c.ty, c.x, c.y), c.want) << c.what;
}

TEST(Eval, FloatPredicatesWithNaN) {
  for (int i = 0; i <= 15; ++i) {
    auto pred = static_cast<FloatPredicate>(i);
    bool unordered_true = pred == FloatPredicate::True || pred >= FloatPredicate::Ueq;
    EXPECT_EQ(test(pred, D(kNaN), D(1.0)), unordered_true) << ast::keyword(pred);
    EXPECT_EQ(test(pred, D(1.0), D(kNaN)), unordered_true) << ast::keyword(pred);
  }
  EXPECT_TRUE(test(FloatPredicate::Oeq, D(0.0), D(-0.0)));
  EXPECT_TRUE(test(FloatPredicate::One, D(1.0), D(2.0)));
  EXPECT_FALSE(test(FloatPredicate::Une, D(2.0), D(2.0)));
  EXPECT_TRUE(test(FloatPredicate::Olt, I(1), D(1.5)));
}

TEST(Eval, Casts) {
  struct Case {
    const char *what;
    CastOp op;
    Scalar from, to;
    Const x, want;
  };
  const double one = 1.0;
  const Case cases[] = {
      {"zext i8 -1", CastOp::ZExt, W(8), W(32), I(-1), I(255)},
      {"sext i8 -1", CastOp::SExt, W(8), W(32), I(-1), I(-1)},
      {"trunc i32 300 to i8", CastOp::Trunc, W(32), W(8), I(300), I(44)},
      {"trunc i32 to i1", CastOp::Trunc, W(32), Scalar::i1(), I(3), B(true)},
      {"sext i1 true", CastOp::SExt, Scalar::i1(), W(32), B(true), I(-1)},
      {"zext i1 true", CastOp::ZExt, Scalar::i1(), W(32), B(true), I(1)},
      {"fptosi NaN", CastOp::FPToSI, Scalar::f64(), W(64), D(kNaN), I(0)},
      {"fptosi -inf", CastOp::FPToSI, Scalar::f64(), W(64), D(-kInf), I(kMin)},
      {"fptoui -1.0", CastOp::FPToUI, Scalar::f64(), W(64), D(-1.0), I(0)},
      {"fptoui 1e30 to i64", CastOp::FPToUI, Scalar::f64(), W(64), D(1e30), I(-1)},
      {"fptosi 1e30 to i32", CastOp::FPToSI, Scalar::f64(), W(32), D(1e30), I(-1)},
      {"fptosi truncates", CastOp::FPToSI, Scalar::f64(), W(32), D(-2.9), I(-2)},
      {"uitofp i8 -1", CastOp::UIToFP, W(8), Scalar::f64(), I(-1), D(255.0)},
      {"uitofp i64 -1", CastOp::UIToFP, W(64), Scalar::f64(), I(-1), D(18446744073709551616.0)},
      {"sitofp i1 true", CastOp::SIToFP, Scalar::i1(), Scalar::f64(), B(true), D(-1.0)},
      {"uitofp i1 true", CastOp::UIToFP, Scalar::i1(), Scalar::f64(), B(true), D(1.0)},
      {"bitcast i64 to double", CastOp::BitCast, W(64), Scalar::f64(),
       I(std::bit_cast<std::int64_t>(one)), D(1.0)},
      {"bitcast double to i64", CastOp::BitCast, Scalar::f64(), W(64), D(1.0),
       I(std::bit_cast<std::int64_t>(one))},
      {"bitcast float to i32", CastOp::BitCast, Scalar::f32(), W(32), D(1.0), I(127 << 23)},
      {"bitcast negative float to i32 reads signed", CastOp::BitCast, Scalar::f32(), W(32), D(-2.0),
       I(static_cast<std::int32_t>(0xC0000000u))},
      {"bitcast i32 to float", CastOp::BitCast, W(32), Scalar::f32(), I(0x3F800000), D(1.0)},
      {"fptrunc rounds to float", CastOp::FPTrunc, Scalar::f64(), Scalar::f32(), D(0.1),
       D(0.10000000149011612)},
      {"fpext keeps value", CastOp::FPExt, Scalar::f32(), Scalar::f64(), D(0.5), D(0.5)},
      {"ptrtoint unchanged then converted", CastOp::PtrToInt, W(64), W(8), I(257), I(1)},
  };
  for (const auto &c : cases)
    EXPECT_TRUE(same(apply(c.op, c.from, c.to, c.x), c.want)) << c.what;
}

TEST(Eval, ConvertToTypes) {
  EXPECT_TRUE(same(convert(I(2), Scalar::i1()), B(false)));
  EXPECT_TRUE(same(convert(I(255), W(8)), I(-1)));
  EXPECT_TRUE(same(convert(I(kMin), W(64)), I(kMin)));
  EXPECT_TRUE(same(convert(B(true), Scalar::f64()), D(1.0)));
  EXPECT_TRUE(same(convert(D(1e300), Scalar::f32()), D(kInf)));
  EXPECT_TRUE(same(convert(D(-1e300), Scalar::f32()), D(-kInf)));
  // Just above the largest float but below the rounding midpoint: rounds down to it.
  const double fmax = std::numeric_limits<float>::max();
  EXPECT_TRUE(same(convert(D(fmax + 0x1p102), Scalar::f32()), D(fmax)));
  EXPECT_TRUE(same(convert(D(fmax + 0x1p103), Scalar::f32()), D(kInf)));
  EXPECT_TRUE(same(convert(D(kNaN), W(32)), I(0)));
}

TEST(Eval, FoldResolvesOnlyWhatItNeeds) {
  std::map<ValueId, Const> known = {{1, I(6)}, {2, B(false)}};
  auto lookup = [&](ValueId v) -> std::optional<Const> {
    auto it = known.find(v);
    if (it == known.end())
      return std::nullopt;
    return it->second;
  };
  auto fold = [&](Expr e, Scalar ty) { return e.fold(ty, lookup); };

  auto r = fold(Expr{Expr::Binary{BinOp::Mul, Operand::value(1), Operand::integer(7)}}, W(8));
  ASSERT_TRUE(r);
  EXPECT_TRUE(same(*r, I(42)));
  // An unknown operand makes the fold fail, even where the result would not depend on it.
  EXPECT_FALSE(fold(Expr{Expr::Binary{BinOp::Mul, Operand::value(9), Operand::integer(0)}}, W(8)));
  // A select needs only its condition and the chosen operand.
  r = fold(Expr{Expr::Select{Operand::value(2), Operand::value(9), Operand::integer(300)}}, W(8));
  ASSERT_TRUE(r);
  EXPECT_TRUE(same(*r, I(44)));
  EXPECT_FALSE(
      fold(Expr{Expr::Select{Operand::value(9), Operand::integer(1), Operand::integer(1)}}, W(8)));
  // A NaN condition counts as true; -0.0 as false.
  r = fold(Expr{Expr::Select{Operand::real(kNaN), Operand::integer(1), Operand::integer(2)}}, W(8));
  EXPECT_TRUE(same(*r, I(1)));
  r = fold(Expr{Expr::Select{Operand::real(-0.0), Operand::integer(1), Operand::integer(2)}}, W(8));
  EXPECT_TRUE(same(*r, I(2)));
  // ICmp uses its own operand type, not the result type.
  r = fold(Expr{Expr::ICmp{IntPredicate::Ugt, Operand::integer(-1), Operand::integer(1), W(8)}},
           Scalar::i1());
  EXPECT_TRUE(same(*r, B(true)));
  r = fold(
      Expr{Expr::FCmp{FloatPredicate::Olt, Operand::value(1), Operand::real(6.5), Scalar::f64()}},
      Scalar::i1());
  EXPECT_TRUE(same(*r, B(true)));
  r = fold(Expr{Expr::Cast{CastOp::ZExt, Operand::integer(-1), W(8)}}, W(32));
  EXPECT_TRUE(same(*r, I(255)));
  r = fold(Expr{Const{I(300)}}, W(8));
  EXPECT_TRUE(same(*r, I(44)));

  EXPECT_FALSE(fold(Expr{Expr::Phi{{{0, Operand::integer(1)}}}}, W(8)));
  EXPECT_FALSE(fold(Expr{Expr::ReadResult{0}}, Scalar::i1()));
  EXPECT_FALSE(fold(Expr{Expr::Load{0}}, W(8)));
}

} // namespace
} // namespace vorn::ir
