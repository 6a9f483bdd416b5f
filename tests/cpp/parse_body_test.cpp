// Function bodies: every instruction and terminator form, and recovery inside a body.
#include "qir/parse.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "file_fixture.hpp"
#include "parse_harness.hpp"

namespace vorn::parse {
namespace {

using fixture::describe_all;
using fixture::show;

using vorn::fixture::read_file;

// The body of "define void @f() {" + lines + "}", shown block by block, then its diagnostics.
std::string body(const std::string &lines) {
  const std::string text = "define void @f() {\n" + lines + "}\n";
  const ParseResult r = parse_module(text);
  std::string out;
  for (const ast::Function &f : r.module.functions)
    out += show(f);
  const std::string errors = describe_all(r.diagnostics, text);
  return errors.empty() ? out : out + "--\n" + errors;
}

TEST(Body, EveryInstructionAndTerminatorForm) {
  const std::string text = read_file(VORN_TEST_DATA "/ll/instructions.ll");
  const ParseResult r = parse_module(text);
  EXPECT_EQ(describe_all(r.diagnostics, text), "");
  ASSERT_EQ(r.module.functions.size(), 1u);
  EXPECT_EQ(show(r.module.functions[0]),
            "entry:\n"
            "  %r = call i1 @__quantum__qis__read_result__body(ptr null)\n"
            "  tail call void @f() #1\n"
            "  call i32 @g()\n"
            "  %v = call i32 (ptr, ...) @printf(ptr @fmt, i64 %a)\n"
            "  %sum = add i64 %a, 1\n"
            "  %fs = fadd double %x, f1.5\n"
            "  %cmp = icmp sgt i64 %a, %b\n"
            "  %fc = fcmp oeq double %x, f0\n"
            "  %z = zext i1 %c to i64\n"
            "  %t = trunc i64 %a to i32\n"
            "  %sel = select i1 %c, i64 1, i64 2\n"
            "  %slot = alloca i64\n"
            "  %arr = alloca i64, i64 4\n"
            "  %ld = load i64, ptr %p\n"
            "  store i64 %a, ptr %p\n"
            "  %gep = getelementptr inbounds [2 x i64], ptr %p, i64 0, i64 1\n"
            "  %gep2 = getelementptr i8, ptr %p, i64 1\n"
            "  %ev = extractvalue {i64, i1} %s, 1\n"
            "  %iv = insertvalue {i64, i1} undef, i64 %a, 0\n"
            "  %fr = freeze i64 %a\n"
            "  fence\n"
            "  %va = unsupported va_arg\n"
            "  br i1 %c, label %then, label %else\n"
            "then:\n"
            "  %m = mul i64 %a, %b\n"
            "  switch i64 %a, label %done [ i64 0, label %else i64 1, label %done ]\n"
            "else:\n"
            "  br label %done\n"
            "done:\n"
            "  %phi = phi i64 [0, %then], [%sum, %else]\n"
            "  ret i64 %phi\n");
}

TEST(Body, CallDetails) {
  const ParseResult r = parse_module("define void @f() {\n"
                                     "  %v = call i32 (ptr, ...) @printf(ptr nonnull %p, i64 7)\n"
                                     "  tail call void @g() #1 #2\n"
                                     "  ret void\n}\n");
  ASSERT_EQ(r.module.functions.size(), 1u);
  const auto &insts = r.module.functions[0].blocks[0].instructions;
  ASSERT_EQ(insts.size(), 2u);
  const auto &call = std::get<ast::Call>(insts[0].kind.v);
  EXPECT_FALSE(call.tail);
  ASSERT_TRUE(call.fn_ty);
  EXPECT_EQ(show(*call.fn_ty), "i32 (ptr, ...)");
  EXPECT_EQ(show(call.ret), "i32");
  ASSERT_EQ(call.args.size(), 2u);
  EXPECT_EQ(call.args[0].attrs, std::vector<std::string>{"nonnull"});
  EXPECT_EQ(call.args[0].span, (diag::Span{54, 68})); // "ptr nonnull %p"
  EXPECT_EQ(call.span, (diag::Span{26, 76}));         // "call" to ")"
  EXPECT_EQ(insts[0].span, (diag::Span{21, 76}));     // from the result name
  const auto &tail = std::get<ast::Call>(insts[1].kind.v);
  EXPECT_TRUE(tail.tail);
  EXPECT_EQ(tail.attr_groups, (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(tail.fn_ty);
}

struct BodyCase {
  std::string lines;
  std::string shown;
};

void PrintTo(const BodyCase &c, std::ostream *os) { *os << c.lines; }

class Bodies : public ::testing::TestWithParam<BodyCase> {};

TEST_P(Bodies, ParseBody) { EXPECT_EQ(body(GetParam().lines), GetParam().shown); }

INSTANTIATE_TEST_SUITE_P(
    Body, Bodies,
    ::testing::Values(
        // A word after a call's ")" starts a new instruction.
        BodyCase{"  call void @f() nounwind\n  ret void\n",
                 "0:\n  call void @f()\n  unsupported nounwind\n  ret void\n"},
        BodyCase{"  %s = store i64 1, ptr %p\n  ret void\n",
                 "0:\n  %s = store i64 1, ptr %p\n  ret void\n"},
        BodyCase{"  %x = load atomic i64, ptr %p seq_cst, align 8\n  ret void\n",
                 "0:\n  unsupported atomic\n  ret void\n--\n"
                 "expected a type, found an identifier / not a type / `atomic`\n"},
        // The attachment after the indices is read as a missing index.
        BodyCase{"  %e = extractvalue { i64, i1 } %s, 1, !dbg !2\n  ret void\n",
                 "0:\n  ret void\n--\n"
                 "expected an integer literal, found a metadata name / unexpected here / `!dbg`\n"
                 "expected an instruction, found a metadata name / not an opcode / `!dbg`\n"},
        BodyCase{"  %i = extractvalue [2 x i8] %a, -1, +2, 99999999999999999999\n  ret void\n",
                 "0:\n  %i = extractvalue [2 x i8] %a, 0, 2, 0\n  ret void\n"},
        BodyCase{"  %p = alloca i64, i64 %n %q\n  ret void\n",
                 "0:\n  %p = alloca i64, i64 %n\n  ret void\n--\n"
                 "expected an instruction, found a local value name / not an opcode / `%q`\n"},
        BodyCase{"  %p = alloca i64, foo\n  ret void\n",
                 "0:\n  %p = alloca i64\n  unsupported foo\n  ret void\n--\n"
                 "expected a type, found an identifier / not a type / `foo`\n"},
        // Type words are not stop words: ret and void are taken as attribute words here.
        BodyCase{"  %g = getelementptr i8, ptr %p, i64 1, i64\n  ret void\n",
                 "0:\n  %g = getelementptr i8, ptr %p, i64 1\n  unreachable\n--\n"
                 "expected a value, found `}` / not a value / `}`\n"},
        BodyCase{"  %c = call i1 @f(i64 1, i64)\n  ret void\n",
                 "0:\n  %c = call i1 @f(i64 1)\n  ret void\n--\n"
                 "expected a value, found `)` / not a value / `)`\n"},
        // Flags before the predicate are passed over; words that never reach a predicate
        // drop the instruction at its first operand.
        BodyCase{"  %q = icmp samesign ult i64 %a, %b\n  ret void\n",
                 "0:\n  %q = icmp ult i64 %a, %b\n  ret void\n"},
        BodyCase{"  %q = icmp same i64 %a, %b\n  ret void\n",
                 "0:\n  ret void\n--\n"
                 "expected an instruction, found a local value name / not an opcode / `%a`\n"},
        BodyCase{"  %q = icmp 5, %b\n  ret void\n",
                 "0:\n  ret void\n--\n"
                 "expected an instruction, found `,` / not an opcode / `,`\n"},
        BodyCase{"  %q = fcmp fast ninf olt float %a, %b\n  ret void\n",
                 "0:\n  %q = fcmp olt float %a, %b\n  ret void\n"},
        BodyCase{"  %p = phi i64 [ 0, %a ] [ 1, %b ]\n  ret void\n",
                 "0:\n  %p = phi i64 [0, %a]\n  ret void\n--\n"
                 "expected an instruction, found `[` / not an opcode / `[`\n"},
        BodyCase{"  %p = phi i64 [ 0, a ]\n  ret void\n",
                 "0:\n  unsupported a\n  ret void\n--\n"
                 "expected a local value name, found an identifier / unexpected here / `a`\n"},
        BodyCase{"  fence\n  ret void\n", "0:\n  fence\n  ret void\n"},
        // After a tail marker any token is taken as the opcode.
        BodyCase{"  tail %x\n  notail", "0:\n  unsupported %x\n  unsupported }\n  unreachable\n"},
        BodyCase{"  br label %exit, !dbg !4\nexit:\n  ret void\n",
                 "0:\n  br label %exit\nexit:\n  ret void\n"},
        BodyCase{"  switch i32 %x, label %d [ ]\n", "0:\n  switch i32 %x, label %d [ ]\n"},
        BodyCase{"  switch i32 %x, label %d [ i32 1, label %a, i32 2, label %b\n",
                 "0:\n  switch i32 %x, label %d [ i32 1, label %a i32 2, label %b ]\n--\n"
                 "expected a type, found `}` / not a type / `}`\n"},
        BodyCase{"  switch i32 %x, label %d [ i32 1, label %a foo ]\n",
                 "0:\n  switch i32 %x, label %d [ i32 1, label %a ]\n"
                 "1:\n  unsupported foo\n  unreachable\n--\n"
                 "expected a type, found an identifier / not a type / `foo`\n"},
        // An invoke is its call and a branch to the normal label, whether or not it has a
        // result, and whatever stands between its arguments and "to".
        BodyCase{"  invoke void @f() to label %a unwind label %b\nb:\n  ret void\n",
                 "0:\n  call void @f()\n  br label %a\nb:\n  ret void\n"},
        BodyCase{"  %r = invoke fastcc i64 @g(i64 1) #2 nounwind [ \"funclet\"(token none) ]\n"
                 "      to label %a unwind label %b, !dbg !3\na:\n  ret i64 %r\n",
                 "0:\n  %r = call i64 @g(i64 1) #2\n  br label %a\na:\n  ret i64 %r\n"},
        BodyCase{"  invoke void @f() to %a\nb:\n  ret void\n",
                 "0:\n  unreachable\n1:\n  unreachable\nb:\n  ret void\n--\n"
                 "expected `to label`, found a local value name / unexpected here / `%a`\n"
                 "expected an instruction, found a local value name / not an opcode / `%a`\n"},
        BodyCase{"  resume\nnext:\n  unreachable\n", "0:\n  unreachable\nnext:\n  unreachable\n"},
        BodyCase{"  ret i64\n", "0:\n  ret void\n--\n"
                                "expected a value, found `}` / not a value / `}`\n"},
        BodyCase{"  br i1 %c, label %a\n  ret void\n",
                 "0:\n  unreachable\n1:\n  ret void\n--\n"
                 "expected `,`, found an identifier / unexpected here / `ret`\n"},
        // A failed terminator closes its block; the next block starts where it stopped.
        BodyCase{"  br 5\n", "0:\n  unreachable\n1:\n  unreachable\n--\n"
                             "expected a type, found an integer literal / not a type / `5`\n"
                             "expected an instruction, found an integer literal / not an opcode "
                             "/ `5`\n"}));

} // namespace
} // namespace vorn::parse
