// Constant expressions of LLVM IR (type layouts, casts, getelementptr), integers wider than 64
// bits, and their lowering, against the values LLVM itself computes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include <unistd.h>

#include "ir/ir.hpp"
#include "lower_harness.hpp"
#include "qir/constant.hpp"
#include "qir/parse.hpp"
#include "qir_front.hpp"
#include "run_command.hpp"

namespace vorn::constants {
namespace {

std::string decimal(Int128 v) {
  if (v == 0)
    return "0";
  const bool negative = v < 0;
  UInt128 u = negative ? ~static_cast<UInt128>(v) + 1 : static_cast<UInt128>(v);
  std::string digits;
  for (; u != 0; u /= 10)
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
  return negative ? "-" + digits : digits;
}

// What LLVM makes of `define <type> @f() { <body> }` in `module`: the operand of its folded
// `ret` after instcombine; nothing when opt-19 is not installed.
std::optional<std::string> llvm_folds(const std::string &module, const std::string &type) {
  if (::access("/usr/bin/opt-19", X_OK) != 0)
    return std::nullopt;
  const auto file = std::filesystem::temp_directory_path() /
                    ("vorn_constant_" + std::to_string(::getpid()) + ".ll");
  {
    std::ofstream out(file, std::ios::binary);
    out << module;
  }
  const auto run =
      fixture::run_command("/usr/bin/opt-19 -passes=instcombine -S '" + file.string() + "'");
  std::filesystem::remove(file);
  const std::string ret = "  ret " + type + " ";
  const auto at = run.output.find(ret);
  if (run.status != 0 || at == std::string::npos)
    return "opt-19 failed: " + run.output;
  const auto end = run.output.find('\n', at);
  return run.output.substr(at + ret.size(), end - at - ret.size());
}

// ---- constant expressions against LLVM ----

struct ExprCase {
  const char *name;
  const char *layout; // the module's data layout string; nullptr: none
  const char *type;   // of the expression
  const char *expr;
  const char *expected; // the value in decimal, or the refusal's message
};

void PrintTo(const ExprCase &c, std::ostream *os) { *os << c.name; }

class ConstantExpressions : public testing::TestWithParam<ExprCase> {};

// The values were obtained from LLVM 19: `opt-19 -passes=instcombine -S` folds `ret <type>
// <expr>` to the constant. Where opt-19 is installed, the test asks it again.
TEST_P(ConstantExpressions, EvaluateAsLlvmDoes) {
  const ExprCase &c = GetParam();
  const std::string module =
      (c.layout ? "target datalayout = \"" + std::string(c.layout) + "\"\n" : std::string()) +
      "%T = type { i8, double }\n%Pair = type { %T, i16 }\n%Q = type opaque\n"
      "%Self = type { i8, %Self }\n@g = global [4 x i8] zeroinitializer\n"
      "define " +
      c.type + " @f() {\n  ret " + c.type + " " + c.expr + "\n}\n";
  const parse::ParseResult parsed = parse::parse_module(module);
  ASSERT_EQ(fixture::describe_all(parsed.diagnostics, module), "");
  const ast::Function *f = parsed.module.function("f");
  ASSERT_NE(f, nullptr);
  const auto &ret = std::get<ast::Terminator::Ret>(f->blocks.at(0).terminator.v);
  const Evaluator evaluator(parsed.module);
  auto value = evaluator.evaluate(ret.value->value, ret.value->ty);
  // An address inside a global has no number at compile time: its use is refused.
  if (const auto *a = value ? std::get_if<Constant::Address>(&value->v) : nullptr)
    value = std::unexpected(Evaluator::unknown_address(a->global));
  const bool number = std::string_view(c.expected).find(' ') == std::string_view::npos;
  if (!number) {
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().message, c.expected);
    return;
  }
  ASSERT_TRUE(value.has_value()) << value.error().message;
  const auto *i = std::get_if<Constant::Integer>(&value->v);
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(decimal(i->value), c.expected);
  if (auto llvm = llvm_folds(module, c.type)) {
    EXPECT_EQ(*llvm, c.expected) << "LLVM 19 gives another value";
  }
}

#define OFFSET(gep) "ptrtoint (ptr getelementptr " gep " to i64)"
constexpr const char *kX86 =
    "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-i128:128-f80:128-n8:16:32:64-S128";

INSTANTIATE_TEST_SUITE_P(
    SizeofOffsetof, ConstantExpressions,
    testing::Values(
        ExprCase{"sizeof_pair_of_i64", nullptr, "i64", OFFSET("({i64, i64}, ptr null, i32 1)"),
                 "16"},
        ExprCase{"struct_padding", nullptr, "i64", OFFSET("({i8, i32}, ptr null, i32 1)"), "8"},
        ExprCase{"offsetof_after_padding", nullptr, "i64",
                 OFFSET("({i8, i32}, ptr null, i32 0, i32 1)"), "4"},
        ExprCase{"tail_padding", nullptr, "i64", OFFSET("({i32, i8}, ptr null, i32 1)"), "8"},
        ExprCase{"packed_struct", nullptr, "i64", OFFSET("(<{i8, i32, i8}>, ptr null, i32 1)"),
                 "6"},
        ExprCase{"offsetof_packed", nullptr, "i64", OFFSET("(<{i8, i32}>, ptr null, i32 0, i32 1)"),
                 "1"},
        ExprCase{"array_of_structs", nullptr, "i64", OFFSET("([3 x {i16, i8}], ptr null, i64 1)"),
                 "12"},
        ExprCase{"nested_offsetof", nullptr, "i64",
                 OFFSET("({i8, [3 x {i16, i8}]}, ptr null, i32 0, i32 1, i64 2, i32 1)"), "12"},
        ExprCase{"named_types", nullptr, "i64", OFFSET("(%Pair, ptr null, i32 0, i32 1)"), "16"},
        ExprCase{"named_offsetof", nullptr, "i64", OFFSET("(%T, ptr null, i32 0, i32 1)"), "8"},
        ExprCase{"pointer_field", nullptr, "i64", OFFSET("({i8, ptr}, ptr null, i32 0, i32 1)"),
                 "8"},
        ExprCase{"half_float", nullptr, "i64", OFFSET("({i8, half, float}, ptr null, i32 1)"), "8"},
        ExprCase{"x86_fp80", nullptr, "i64", OFFSET("({i8, x86_fp80}, ptr null, i32 1)"), "32"},
        ExprCase{"bits_of_i1", nullptr, "i64", OFFSET("([3 x i1], ptr null, i32 1)"), "3"},
        ExprCase{"vector_rounded_up", nullptr, "i64", OFFSET("({i8, <3 x i8>}, ptr null, i32 1)"),
                 "8"},
        ExprCase{"vector_element", nullptr, "i64", OFFSET("(<4 x i32>, ptr null, i64 0, i64 2)"),
                 "8"},
        ExprCase{"vector_of_i1", nullptr, "i64", OFFSET("(<8 x i1>, ptr null, i64 1)"), "1"},
        ExprCase{"empty_struct", nullptr, "i64", OFFSET("({}, ptr null, i64 3)"), "0"},
        ExprCase{"negative_index", nullptr, "i64", OFFSET("(i8, ptr null, i32 -1)"), "-1"},
        ExprCase{"constant_base", nullptr, "i64",
                 OFFSET("(i8, ptr inttoptr (i64 1 to ptr), i64 1)"), "2"},
        ExprCase{"gep_of_gep", nullptr, "i64",
                 OFFSET("(i16, ptr getelementptr (i8, ptr null, i64 3), i64 2)"), "7"},
        ExprCase{"index_from_an_expression", nullptr, "i64",
                 OFFSET("(i32, ptr null, i64 sub (i64 5, i64 2))"), "12"}));

// The QIR runtime takes the layout of x86-64 when the module gives none, and LLVM its default:
// they place an i64 or an i128 after an i8 at 8 and 4, 16 and 4.
INSTANTIATE_TEST_SUITE_P(
    DataLayouts, ConstantExpressions,
    testing::Values(
        ExprCase{"i64_after_i8_x86", kX86, "i64", OFFSET("({i8, i64}, ptr null, i32 0, i32 1)"),
                 "8"},
        ExprCase{"i64_after_i8_llvm_default", "e", "i64",
                 OFFSET("({i8, i64}, ptr null, i32 0, i32 1)"), "4"},
        ExprCase{"i128_after_i8_x86", kX86, "i64", OFFSET("({i8, i128}, ptr null, i32 0, i32 1)"),
                 "16"},
        ExprCase{"i65_takes_the_widest_alignment", "e", "i64",
                 OFFSET("({i1, i65}, ptr null, i32 1)"), "16"},
        ExprCase{"aggregate_alignment", "e-a:64", "i64", OFFSET("({i8}, ptr null, i32 1)"), "8"},
        ExprCase{"explicit_integer_alignment", "e-i32:64", "i64",
                 OFFSET("({i8, i32}, ptr null, i32 0, i32 1)"), "8"},
        ExprCase{"pointers_of_32_bits", "e-p:32:32", "i64", OFFSET("(ptr, ptr null, i32 3)"), "12"},
        ExprCase{"layouts_disagree", nullptr, "i64", OFFSET("({i8, i64}, ptr null, i32 0, i32 1)"),
                 "cannot evaluate this `getelementptr`: where it points depends on the data "
                 "layout, which the module does not give"},
        ExprCase{"unreadable_layout", "e-q:1", "i64", OFFSET("({i8}, ptr null, i32 1)"),
                 "cannot evaluate this `getelementptr`: the data layout cannot be read: `q:1` is "
                 "not a valid data layout entry"}));

INSTANTIATE_TEST_SUITE_P(
    Casts, ConstantExpressions,
    testing::Values(
        // An address is its integer zero-extended, and a narrow ptrtoint cuts it.
        ExprCase{"inttoptr_of_i8", nullptr, "i64", "ptrtoint (ptr inttoptr (i8 -1 to ptr) to i64)",
                 "255"},
        ExprCase{"inttoptr_of_i32", nullptr, "i64",
                 "ptrtoint (ptr inttoptr (i32 -2 to ptr) to i64)", "4294967294"},
        ExprCase{"inttoptr_of_i128", nullptr, "i128",
                 "ptrtoint (ptr inttoptr (i128 -1 to ptr) to i128)", "18446744073709551615"},
        ExprCase{"ptrtoint_to_i32", nullptr, "i32",
                 "ptrtoint (ptr inttoptr (i64 -1 to ptr) to i32)", "-1"},
        ExprCase{"ptrtoint_to_i8", nullptr, "i8",
                 "ptrtoint (ptr getelementptr (i8, ptr null, i64 300) to i8)", "44"},
        ExprCase{"trunc", nullptr, "i8", "trunc (i64 257 to i8)", "1"},
        ExprCase{"trunc_of_i128", nullptr, "i64", "trunc (i128 18446744073709551621 to i64)", "5"},
        ExprCase{"bitcast_of_a_double", nullptr, "i64", "bitcast (double 1.0 to i64)",
                 "4607182418800017408"},
        ExprCase{"wide_arithmetic", nullptr, "i128", "mul (i128 -123456789, i128 1000000000000)",
                 "-123456789000000000000"},
        ExprCase{"i65_wraps", nullptr, "i65", "add (i65 18446744073709551615, i65 1)",
                 "-18446744073709551616"},
        ExprCase{"xor_at_width", nullptr, "i8", "xor (i8 -1, i8 15)", "-16"}));

// What has no number at compile time is refused, naming the part at fault.
INSTANTIATE_TEST_SUITE_P(
    Refused, ConstantExpressions,
    testing::Values(
        ExprCase{"global_address", nullptr, "i64",
                 "ptrtoint (ptr getelementptr (i8, ptr @g, i64 1) to i64)",
                 "the address of `@g` is only known when the program runs"},
        ExprCase{"arithmetic_on_a_global", nullptr, "i64",
                 "add (i64 ptrtoint (ptr @g to i64), i64 1)",
                 "the address of `@g` is only known when the program runs"},
        ExprCase{"opaque_type", nullptr, "i64", OFFSET("(%Q, ptr null, i64 1)"),
                 "cannot evaluate this `getelementptr`: the type `%Q` is opaque and has no size"},
        ExprCase{"undefined_type", nullptr, "i64", OFFSET("(%Nowhere, ptr null, i64 1)"),
                 "cannot evaluate this `getelementptr`: the type `%Nowhere` is not defined"},
        ExprCase{"type_contains_itself", nullptr, "i64", OFFSET("(%Self, ptr null, i64 1)"),
                 "cannot evaluate this `getelementptr`: the type `%Self` contains itself"},
        ExprCase{"no_such_field", nullptr, "i64", OFFSET("({i8, i8}, ptr null, i32 0, i32 2)"),
                 "cannot evaluate this `getelementptr`: the struct has no field 2"},
        ExprCase{"scalable_vector", nullptr, "i64", OFFSET("(<vscale x 2 x i64>, ptr null, i64 1)"),
                 "cannot evaluate this `getelementptr`: a scalable vector has no size known at "
                 "compile time"},
        ExprCase{"function_type", nullptr, "i64", OFFSET("(void (), ptr null, i64 1)"),
                 "cannot evaluate this `getelementptr`: a function type has no size"},
        ExprCase{"wider_than_128_bits", nullptr, "i64", "trunc (i256 1 to i64)",
                 "cannot evaluate this constant expression: `i256` is wider than 128 bits"}));

// A chain of named types, each twice the one before, is laid out in time linear in its length.
TEST(TypeLayouts, NamedTypesAreLaidOutOnce) {
  std::string text = "%T0 = type { i8, i16 }\n";
  for (int k = 1; k <= 100; ++k)
    text += "%T" + std::to_string(k) + " = type { %T" + std::to_string(k - 1) + ", %T" +
            std::to_string(k - 1) + " }\n";
  const parse::ParseResult parsed = parse::parse_module(text);
  const TypeLayouts layouts(parsed.module, DataLayout());
  EXPECT_EQ(layouts.layout(ast::Ty::Named{"T10"}), (Layout{4096, 2}));
  // 4 << 100 bytes do not fit in 64 bits.
  EXPECT_EQ(layouts.layout(ast::Ty::Named{"T100"}).error().message,
            "cannot evaluate this `getelementptr`: a struct is too large");
}

TEST(TypeLayouts, DataLayoutStrings) {
  EXPECT_TRUE(DataLayout::parse("").has_value());
  EXPECT_TRUE(DataLayout::parse(kX86).has_value());
  EXPECT_TRUE(
      DataLayout::parse("E-p:32:32:32:32-i64:64:64-a0:0:64-v128:64-f80:32-n32").has_value());
  EXPECT_EQ(DataLayout::parse("e--i64:64").error(), "a data layout entry is empty");
  EXPECT_EQ(DataLayout::parse("e-i64:48").error(), "`i64:48` is not a valid data layout entry");
  EXPECT_EQ(DataLayout::parse("e-i8:16").error(), "`i8:16` is not a valid data layout entry");
  EXPECT_EQ(DataLayout::parse("e-p:64").error(), "`p:64` is not a valid data layout entry");
  const DataLayout x86 = *DataLayout::parse(kX86);
  EXPECT_EQ(x86.integer_align(64), 8u);
  EXPECT_EQ(x86.integer_align(100), 16u);         // the next wider one listed
  EXPECT_EQ(DataLayout().integer_align(100), 4u); // the widest listed
  EXPECT_EQ(DataLayout().float_align(80), 16u);   // the store size's next power of two
}

// ---- integers of a declared width ----

// Up to 64 bits the IR's own evaluator computes the same operators: on seeded random operands
// and the edges, both give the same value.
TEST(IntegerWidths, AgreeWithTheIrEvaluatorUpTo64Bits) {
  std::mt19937_64 rng(20261214);
  const std::vector<std::int64_t> edges = {0, 1, -1, 2, 7, 63, 64, INT64_MIN, INT64_MAX};
  for (std::uint32_t width : {1u, 2u, 7u, 8u, 13u, 32u, 63u, 64u}) {
    const ir::Scalar s = width == 1 ? ir::Scalar::i1() : ir::Scalar::integer(width);
    for (int k = 0; k < 400; ++k) {
      const std::int64_t x = k < 81 ? edges[k % 9] : static_cast<std::int64_t>(rng());
      const std::int64_t y = k < 81 ? edges[k / 9] : static_cast<std::int64_t>(rng() >> (k % 64));
      const ir::Const cx = ir::convert(ir::Const{x}, s);
      const ir::Const cy = ir::convert(ir::Const{y}, s);
      for (int op = 0; op <= static_cast<int>(ast::BinOp::Xor); ++op) {
        const auto b = static_cast<ast::BinOp>(op);
        EXPECT_EQ(wrap(apply(b, width, x, y), width),
                  wrap(ir::int_view(ir::apply(b, s, cx, cy)), width))
            << ast::keyword(b) << " i" << width << " " << x << " " << y;
      }
      for (int p = 0; p <= static_cast<int>(ast::IntPredicate::Sle); ++p) {
        const auto pred = static_cast<ast::IntPredicate>(p);
        EXPECT_EQ(test(pred, width, x, y), ir::test(pred, s, cx, cy))
            << ast::keyword(pred) << " i" << width << " " << x << " " << y;
      }
      for (std::uint32_t to : {1u, 8u, 33u, 64u})
        for (auto op : {ast::CastOp::Trunc, ast::CastOp::ZExt, ast::CastOp::SExt}) {
          if ((op == ast::CastOp::Trunc) != (to < width))
            continue;
          const ir::Scalar t = to == 1 ? ir::Scalar::i1() : ir::Scalar::integer(to);
          EXPECT_EQ(resize(op, width, to, x), wrap(ir::int_view(ir::apply(op, s, t, cx)), to))
              << ast::keyword(op) << " i" << width << " to i" << to << " " << x;
        }
    }
  }
}

TEST(IntegerWidths, EdgesAt128Bits) {
  const Int128 min = static_cast<Int128>(UInt128{1} << 127);
  EXPECT_EQ(apply(ast::BinOp::SDiv, 128, min, -1), min);
  EXPECT_EQ(apply(ast::BinOp::SRem, 128, min, -1), 0);
  EXPECT_EQ(apply(ast::BinOp::UDiv, 128, 5, 0), 0);
  EXPECT_EQ(apply(ast::BinOp::Shl, 128, 1, 127), min);
  EXPECT_EQ(apply(ast::BinOp::Shl, 128, 1, 128), 0);
  EXPECT_EQ(apply(ast::BinOp::AShr, 128, min, 200), -1);
  EXPECT_EQ(apply(ast::BinOp::LShr, 128, -1, 64), static_cast<Int128>(UINT64_MAX));
  EXPECT_EQ(apply(ast::BinOp::LShr, 65, -1, 64), 1);
  EXPECT_EQ(apply(ast::BinOp::Add, 65, static_cast<Int128>(UINT64_MAX), 1),
            -static_cast<Int128>(UInt128{1} << 64));
  EXPECT_TRUE(test(ast::IntPredicate::Ugt, 128, -1, 1));
  EXPECT_TRUE(test(ast::IntPredicate::Slt, 128, -1, 1));
  EXPECT_EQ(resize(ast::CastOp::ZExt, 64, 128, -1), static_cast<Int128>(UINT64_MAX));
  EXPECT_EQ(resize(ast::CastOp::SExt, 65, 128, UInt128{1} << 64),
            -static_cast<Int128>(UInt128{1} << 64));
}

} // namespace
} // namespace vorn::constants

// ---- lowering ----

namespace vorn::lower {
namespace {

using fixture::BodyLowering;

struct LowerCase {
  const char *name;
  const char *body;
  const char *expected; // what the execution path lowers it to
  // For a body whose value is known at compile time: LLVM's function that computes it, whose
  // return instcombine folds to the value recorded last; nullptr for none.
  const char *llvm = nullptr;
  // What the structural path lowers it to, which does not fold instructions on constants;
  // nullptr: the same.
  const char *structural = nullptr;
};

void PrintTo(const LowerCase &c, std::ostream *os) { *os << c.name; }

class ConstantLowering : public testing::TestWithParam<LowerCase> {};

// Both paths lower it as expected; a body whose value is known records what LLVM computes.
TEST_P(ConstantLowering, BothPaths) {
  const LowerCase &c = GetParam();
  fixture::on_large_stack(
      [&] { EXPECT_EQ(BodyLowering(c.body, true).show(), c.expected) << "execution"; });
  EXPECT_EQ(BodyLowering(c.body, false).show(), c.structural ? c.structural : c.expected)
      << "structural";
  if (!c.llvm)
    return;
  const std::string expected = c.expected;
  const std::string record = "record Int ";
  const auto at = expected.rfind(record);
  ASSERT_NE(at, std::string::npos);
  if (auto llvm =
          constants::llvm_folds(std::string("define i64 @f() {\n") + c.llvm + "}\n", "i64")) {
    EXPECT_EQ(record + *llvm + "\n", expected.substr(at)) << "LLVM 19 computes another value";
  }
}

#define RECORD(v) "call void @__quantum__rt__int_record_output(i64 " v ", i8* null)\n"
#define MEASURED "%m = call i1 @__quantum__qis__read_result__body(%Result* null)\n"

INSTANTIATE_TEST_SUITE_P(
    WideIntegers, ConstantLowering,
    testing::Values(
        // -123456789 × 10^12 / -7 at 128 bits; in 64 bits the product wraps.
        LowerCase{"sdiv_of_a_product",
                  "%a = sext i64 -123456789 to i128\n%p = mul i128 %a, 1000000000000\n"
                  "%d = sdiv i128 %p, -7\n%t = trunc i128 %d to i64\n" RECORD("%t"),
                  "record Int -810059930852408759\n",
                  "%a = sext i64 -123456789 to i128\n%p = mul i128 %a, 1000000000000\n"
                  "%d = sdiv i128 %p, -7\n%t = trunc i128 %d to i64\nret i64 %t\n"},
        LowerCase{"high_word_of_a_product",
                  "%a = sext i64 -123456789 to i128\n%p = mul i128 %a, 1000000000000\n"
                  "%h = lshr i128 %p, 64\n%t = trunc i128 %h to i64\n" RECORD("%t"),
                  "record Int -7\n",
                  "%a = sext i64 -123456789 to i128\n%p = mul i128 %a, 1000000000000\n"
                  "%h = lshr i128 %p, 64\n%t = trunc i128 %h to i64\nret i64 %t\n"},
        LowerCase{"i65_compare_and_shift",
                  "%a = zext i64 -1 to i65\n%b = add i65 %a, 1\n%c = icmp ugt i65 %b, %a\n"
                  "%s = ashr i65 %b, 64\n%z = zext i1 %c to i64\n%t = trunc i65 %s to i64\n"
                  "%r = sub i64 %z, %t\n" RECORD("%r"),
                  "record Int 2\n",
                  "%a = zext i64 -1 to i65\n%b = add i65 %a, 1\n%c = icmp ugt i65 %b, %a\n"
                  "%s = ashr i65 %b, 64\n%z = zext i1 %c to i64\n%t = trunc i65 %s to i64\n"
                  "%r = sub i64 %z, %t\nret i64 %r\n",
                  "%0 = zext true to i64\n%1 = sub %0 -1\nrecord Int %1\n"},
        LowerCase{"float_through_i128",
                  "%a = fptosi double 1.0e30 to i128\n%b = udiv i128 %a, 1000000000000000000\n"
                  "%t = trunc i128 %b to i64\n" RECORD("%t"),
                  "record Int 1000000000000\n",
                  "%a = fptosi double 1.0e30 to i128\n%b = udiv i128 %a, 1000000000000000000\n"
                  "%t = trunc i128 %b to i64\nret i64 %t\n"},
        // Only the low 64 bits matter: computed in the IR's 64.
        LowerCase{"low_bits_at_run_time",
                  MEASURED "%z = zext i1 %m to i128\n%p = mul i128 %z, -3\n%t = trunc i128 %p to "
                           "i64\n" RECORD("%t"),
                  "%0 = read r0\n%1 = zext %0 to i64\n%2 = mul %1 -3\n"
                  "%3 = trunc %2 to i64\nrecord Int %3\n"},
        LowerCase{"shift_by_64_leaves_zero",
                  MEASURED "%z = zext i1 %m to i128\n%p = shl i128 %z, 64\n%t = trunc i128 %p to "
                           "i64\n" RECORD("%t"),
                  "%0 = read r0\n%1 = zext %0 to i64\nrecord Int 0\n", nullptr,
                  "%0 = read r0\n%1 = zext %0 to i64\n%2 = trunc 0 to i64\nrecord Int %2\n"},
        // The bits above the lowest 64 of a value known only at run time.
        LowerCase{"division_refused",
                  MEASURED "%z = zext i1 %m to i128\n%d = sdiv i128 %z, -7\n%t = trunc i128 %d to "
                           "i64\n" RECORD("%t"),
                  "%0 = read r0\n%1 = zext %0 to i64\nrecord Int -\n"
                  "error QIR0200: the bits of `%z` above the lowest 64 are not known at compile "
                  "time / `sdiv i128` needs them / `%d = sdiv i128 %z, -7`\n"},
        LowerCase{"comparison_refused",
                  MEASURED "%z = sext i1 %m to i128\n%c = icmp slt i128 %z, 0\n"
                           "%t = zext i1 %c to i64\n" RECORD("%t"),
                  "%0 = read r0\n%1 = sext %0 to i64\nrecord Int -\n"
                  "error QIR0200: the bits of `%z` above the lowest 64 are not known at compile "
                  "time / `icmp slt i128` needs them / `%c = icmp slt i128 %z, 0`\n"},
        LowerCase{"run_time_shift_refused",
                  MEASURED "%z = zext i1 %m to i128\n%s = zext i1 %m to i128\n"
                           "%p = shl i128 %z, %s\n%t = trunc i128 %p to i64\n" RECORD("%t"),
                  "%0 = read r0\n%1 = zext %0 to i64\n%2 = zext %0 to i64\n"
                  "record Int -\n"
                  "error QIR0200: the shift amount `%s` is not known at compile time / `shl i128` "
                  "by 64 or more has no 64-bit form / `%p = shl i128 %z, %s`\n"},
        LowerCase{"float_conversion_refused",
                  MEASURED "%z = uitofp i1 %m to double\n%a = fptosi double %z to i128\n"
                           "%t = trunc i128 %a to i64\n" RECORD("%t"),
                  "%0 = read r0\n%1 = uitofp %0 to double\nrecord Int -\n"
                  "error QIR0200: the value of `%z` is not known at compile time / `fptosi from "
                  "double to i128` has no 64-bit form / `%a = fptosi double %z to i128`\n"},
        LowerCase{"bit_cast_refused",
                  "%a = zext i64 5 to i128\n%f = bitcast i128 %a to fp128\n"
                  "%d = fptrunc fp128 %f to double\n"
                  "call void @__quantum__qis__rx__body(double %d, %Qubit* null)\n",
                  "error QIR0200: cannot lower `bitcast from i128 to fp128` / it has no 64-bit "
                  "form / `%f = bitcast i128 %a to fp128`\n"}));

INSTANTIATE_TEST_SUITE_P(
    ConstantAddresses, ConstantLowering,
    testing::Values(
        // A getelementptr instruction on a constant address is that address moved: a qubit or a
        // result, and a number.
        LowerCase{"getelementptr_on_a_constant_address",
                  "%p = getelementptr i8, ptr inttoptr (i64 1 to ptr), i64 1\n"
                  "call void @__quantum__qis__x__body(ptr %p)\n"
                  "%n = ptrtoint ptr %p to i64\n" RECORD("%n"),
                  "x q2\nrecord Int 2\n",
                  "%p = getelementptr i8, ptr inttoptr (i64 1 to ptr), i64 1\n"
                  "%n = ptrtoint ptr %p to i64\nret i64 %n\n"},
        LowerCase{"getelementptr_on_null",
                  "%p = getelementptr {i32, i32}, ptr null, i64 0, i32 1\n"
                  "call void @__quantum__qis__mz__body(ptr null, ptr %p)\n"
                  "%n = ptrtoint ptr %p to i64\n" RECORD("%n"),
                  "measure q0 -> r4\nrecord Int 4\n",
                  "%p = getelementptr {i32, i32}, ptr null, i64 0, i32 1\n"
                  "%n = ptrtoint ptr %p to i64\nret i64 %n\n"},
        LowerCase{"getelementptr_past_the_ids",
                  "%p = getelementptr [100 x i64], ptr null, i64 100\n"
                  "%n = ptrtoint ptr %p to i64\n" RECORD("%n"),
                  "record Int 80000\n",
                  "%p = getelementptr [100 x i64], ptr null, i64 100\n"
                  "%n = ptrtoint ptr %p to i64\nret i64 %n\n",
                  "%0 = ptrtoint 80000 to i64\nrecord Int %0\n"},
        LowerCase{"getelementptr_by_a_measured_index",
                  MEASURED "%i = zext i1 %m to i64\n%p = getelementptr i8, ptr null, i64 %i\n"
                           "call void @__quantum__qis__x__body(ptr %p)\n",
                  "%0 = read r0\n%1 = zext %0 to i64\n"
                  "error QIR0200: `%p` comes from an address that `getelementptr` moves by an "
                  "index known only when the program runs, which is not modelled / this index is "
                  "not a constant / `%p = getelementptr i8, ptr null, i64 %i` / its value is "
                  "needed here / `ptr %p`\n"},
        LowerCase{"getelementptr_over_an_opaque_type",
                  "%p = getelementptr %Qubit, ptr null, i64 1\n"
                  "call void @__quantum__qis__x__body(ptr %p)\n",
                  "error QIR0200: cannot evaluate this `getelementptr`: the type `%Qubit` is "
                  "opaque and has no size / no constant value at compile time / `%p = "
                  "getelementptr %Qubit, ptr null, i64 1`\n"},
        // inttoptr zero-extends a narrow integer, constant or not.
        LowerCase{"inttoptr_of_i8",
                  "%p = inttoptr i8 -1 to ptr\n%n = ptrtoint ptr %p to i64\n"
                  "call void @__quantum__qis__x__body(ptr %p)\n" RECORD("%n"),
                  "x q255\nrecord Int 255\n",
                  "%p = inttoptr i8 -1 to ptr\n%n = ptrtoint ptr %p to i64\nret i64 %n\n"},
        LowerCase{"inttoptr_of_a_measured_i8",
                  MEASURED "%b = sext i1 %m to i8\n%p = inttoptr i8 %b to ptr\n"
                           "%n = ptrtoint ptr %p to i64\n" RECORD("%n"),
                  "%0 = read r0\n%1 = sext %0 to i8\n%2 = zext %1 to i64\n"
                  "%3 = ptrtoint %2 to i64\n"
                  "record Int %3\n"},
        LowerCase{"constant_qubit_as_getelementptr",
                  "call void @__quantum__qis__h__body(ptr getelementptr (i8, ptr null, i64 3))\n"
                  "call void @__quantum__qis__x__body(ptr inttoptr (i8 -1 to ptr))\n",
                  "h q3\nx q255\n"},
        LowerCase{"narrow_address_out_of_range",
                  "call void @__quantum__qis__x__body(ptr inttoptr (i32 -2 to ptr))\n",
                  "error QIR0200: qubit index 4294967294 is out of range / qubit ids must be "
                  "below 65536 / `ptr inttoptr (i32 -2 to ptr)`\n"},
        LowerCase{"comparison_of_constant_addresses",
                  "%c = icmp eq ptr getelementptr (i8, ptr null, i64 2), inttoptr (i64 2 to ptr)\n"
                  "%n = zext i1 %c to i64\n" RECORD("%n"),
                  "record Int 1\n",
                  "%c = icmp eq ptr getelementptr (i8, ptr null, i64 2), inttoptr (i64 2 to ptr)\n"
                  "%n = zext i1 %c to i64\nret i64 %n\n",
                  "%0 = zext true to i64\nrecord Int %0\n"}));

} // namespace
} // namespace vorn::lower
