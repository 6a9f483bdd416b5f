// Renaming of bodies, tail self-calls turned into loops, and the inliner.
#include "qir/inline.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "parse_harness.hpp"
#include "qir/parse.hpp"
#include "support/interrupt.hpp"

namespace vorn::inliner {
namespace {

using fixture::describe_all;
using fixture::show;

ast::Module parse_ok(const std::string &text) {
  parse::ParseResult r = parse::parse_module(text);
  EXPECT_EQ(describe_all(r.diagnostics, text), "");
  return std::move(r.module);
}

const ast::Function &function(const ast::Module &m, std::string_view name) {
  const ast::Function *f = m.function(name);
  if (!f)
    ADD_FAILURE() << "no function " << name;
  static const ast::Function empty;
  return f ? *f : empty;
}

// ---- Renamer ----

TEST(Renamer, PrefixesLocalsAndLabelsAndSubstitutesBindings) {
  const ast::Module m = parse_ok(R"(
@g = global i64 0
define void @f(i64 %a) {
entry:
  %x = add i64 %a, %y
  %p = phi i64 [ %a, %entry ], [ 3, %loop ]
  %s = select i1 %c, i64 %a, i64 @g
  %v = getelementptr i8, ptr getelementptr (i8, ptr @g, i64 %a), i64 %x
  %w = inttoptr i64 %a to ptr
  %u = call i64 @h({i64, i64} {i64 %a, i64 %y}, metadata !7, ptr null)
  store i64 %x, ptr %w
  br i1 %c, label %entry, label %loop
loop:
  switch i64 %a, label %entry [ i64 1, label %loop ]
exit:
  ret i64 %a
}
)");
  Renamer r{"h.1.", {{"a", ast::Value::Int{7}}}};
  std::string out;
  for (const ast::BasicBlock &b : function(m, "f").blocks) {
    for (const ast::Instruction &i : b.instructions)
      out += show(r.instruction(i)) + "\n";
    out += show(r.terminator(b.terminator)) + "\n";
  }
  EXPECT_EQ(out, "%h.1.x = add i64 7, %h.1.y\n"
                 "%h.1.p = phi i64 [7, %h.1.entry], [3, %h.1.loop]\n"
                 "%h.1.s = select i1 %h.1.c, i64 7, i64 @g\n"
                 "%h.1.v = getelementptr i8, ptr getelementptr (i8, ptr @g, i64 7), i64 %h.1.x\n"
                 "%h.1.w = inttoptr i64 7 to ptr\n"
                 "%h.1.u = call i64 @h({i64, i64} {i64 7, i64 %h.1.y}, metadata !7, ptr null)\n"
                 "store i64 %h.1.x, ptr %h.1.w\n"
                 "br i1 %h.1.c, label %h.1.entry, label %h.1.loop\n"
                 "switch i64 7, label %h.1.entry [ i64 1, label %h.1.loop ]\n"
                 "ret i64 7\n");
}

TEST(Renamer, BoundValueIsNotRenamedAgainAndSpansAreKept) {
  const ast::Module m = parse_ok("define void @f() {\n  %x = add i64 %a, 1\n  ret void\n}\n");
  const ast::Instruction &i = function(m, "f").blocks[0].instructions[0];
  const Renamer r{"p.", {{"a", ast::Value::Local{"b"}}}};
  const ast::Instruction renamed = r.instruction(i);
  EXPECT_EQ(show(renamed), "%p.x = add i64 %b, 1");
  EXPECT_EQ(renamed.span, i.span);
  EXPECT_EQ(show(r.terminator(function(m, "f").blocks[0].terminator)), "ret void");
}

// ---- tail-call loops ----

TEST(TailCalls, CountBecomesALoopWithAPhiOnlyForTheChangingParameter) {
  const ast::Module m = parse_ok(R"(
define i64 @count(i64 %n, i64 %acc) {
entry:
  %done = icmp eq i64 %n, 0
  br i1 %done, label %base, label %step
base:
  ret i64 %acc
step:
  %m = sub i64 %n, 1
  %r = tail call i64 @count(i64 %m, i64 %acc)
  ret i64 %r
}
)");
  const auto looped = loop_tail_calls(function(m, "count"));
  ASSERT_TRUE(looped);
  EXPECT_EQ(show(*looped), "count.tailrec.start:\n"
                           "  br label %count.tailrec.head\n"
                           "count.tailrec.head:\n"
                           "  %n.tailrec = phi i64 [%n, %count.tailrec.start], [%m, %step]\n"
                           "  br label %entry\n"
                           "entry:\n"
                           "  %done = icmp eq i64 %n.tailrec, 0\n"
                           "  br i1 %done, label %base, label %step\n"
                           "base:\n"
                           "  ret i64 %acc\n"
                           "step:\n"
                           "  %m = sub i64 %n.tailrec, 1\n"
                           "  br label %count.tailrec.head\n");
  EXPECT_EQ(looped->sig, function(m, "count").sig);
  EXPECT_EQ(looped->blocks[1].instructions[0].span, function(m, "count").sig.params[0].span);
}

TEST(TailCalls, TwoTailBlocksGiveThreeIncomingPairsAndExtraArgumentsAreIgnored) {
  const ast::Module m = parse_ok(R"(
define void @f(i64 %a, i64 %b) {
entry:
  br i1 true, label %one, label %two
one:
  call void @f(i64 1, i64 %b, i64 9)
  ret void
two:
  %x = call i64 @f(i64 2, i64 %b)
  ret void
}
)");
  const auto looped = loop_tail_calls(function(m, "f"));
  ASSERT_TRUE(looped);
  EXPECT_EQ(show(*looped), "f.tailrec.start:\n"
                           "  br label %f.tailrec.head\n"
                           "f.tailrec.head:\n"
                           "  %a.tailrec = phi i64 [%a, %f.tailrec.start], [1, %one], [2, %two]\n"
                           "  br label %entry\n"
                           "entry:\n"
                           "  br i1 true, label %one, label %two\n"
                           "one:\n"
                           "  br label %f.tailrec.head\n"
                           "two:\n"
                           "  br label %f.tailrec.head\n");
}

TEST(TailCalls, UnchangedParametersAndNoParametersGiveAnEmptyHead) {
  const ast::Module m = parse_ok(R"(
define void @same(i64 %a) {
entry:
  call void @same(i64 %a)
  ret void
}
define i64 @none() {
entry:
  %r = call i64 @none()
  ret i64 %r
}
)");
  for (const char *name : {"same", "none"}) {
    const auto looped = loop_tail_calls(function(m, name));
    ASSERT_TRUE(looped) << name;
    EXPECT_EQ(show(*looped), std::string(name) + ".tailrec.start:\n  br label %" + name +
                                 ".tailrec.head\n" + name + ".tailrec.head:\n  br label %entry\n" +
                                 "entry:\n  br label %" + name + ".tailrec.head\n");
  }
}

class NotATailLoop : public testing::TestWithParam<const char *> {};

TEST_P(NotATailLoop, LeavesTheFunctionUnchanged) {
  const ast::Module m = parse_ok(GetParam());
  EXPECT_FALSE(loop_tail_calls(function(m, "f")));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, NotATailLoop,
    testing::Values(
        // No self-call at all.
        "define i64 @f(i64 %n) {\n  %r = call i64 @g(i64 %n)\n  ret i64 %r\n}\n",
        // Not last in its block.
        "define void @f(i64 %n) {\n  call void @f(i64 1)\n  %x = add i64 %n, 1\n  ret void\n}\n",
        // Not followed by ret.
        "define void @f(i64 %n) {\nentry:\n  call void @f(i64 1)\n  br label %entry\n}\n",
        // Followed by a ret of another value.
        "define i64 @f(i64 %n) {\n  %r = call i64 @f(i64 1)\n  ret i64 %n\n}\n",
        // A ret of a value after a call without a result.
        "define i64 @f(i64 %n) {\n  call i64 @f(i64 1)\n  ret i64 %r\n}\n",
        // One tail call and one self-call elsewhere.
        "define void @f(i64 %n) {\nentry:\n  %x = call i64 @f(i64 2)\n  br label %t\n"
        "t:\n  call void @f(i64 1)\n  ret void\n}\n",
        // A parameter without a name.
        "define void @f(i64) {\n  call void @f(i64 1)\n  ret void\n}\n",
        // A tail call with fewer arguments than parameters: no value for the missing one.
        "define void @f(i64 %a, i64 %b) {\n  call void @f(i64 1)\n  ret void\n}\n"));

} // namespace
} // namespace vorn::inliner

namespace vorn::inliner {
namespace {

// The entry function after inlining, then the diagnostics' messages and notes.
std::string inlined(const std::string &text) {
  const ast::Module m = parse_ok(text);
  const Inlined r = inline_module(m);
  std::string out = show(function(r.module(), "main"));
  for (const diag::Diagnostic &d : r.diagnostics) {
    out += "-- " + d.message;
    for (const std::string &n : d.notes)
      out += " / " + n;
    out += "\n";
  }
  return out;
}

constexpr const char *kTwoBlockG = R"(
define i64 @g(i64 %x) {
entry:
  %y = add i64 %x, 1
  br label %done
done:
  ret i64 %y
}
)";

TEST(Inliner, TwoCallsGetTheirOwnPrefixesAndAContinuationPhi) {
  EXPECT_EQ(inlined(std::string(kTwoBlockG) + R"(
define i64 @main() #0 {
entry:
  %a = call i64 @g(i64 1)
  %b = call i64 @g(i64 %a)
  %s = add i64 %a, %b
  ret i64 %s
}
attributes #0 = { "entry_point" }
)"),
            "entry:\n"
            "  br label %g.1.entry\n"
            "g.1.entry:\n"
            "  %g.1.y = add i64 1, 1\n"
            "  br label %g.1.done\n"
            "g.1.done:\n"
            "  br label %g.1.continue\n"
            "g.1.continue:\n"
            "  %a = phi i64 [%g.1.y, %g.1.done]\n"
            "  br label %g.2.entry\n"
            "g.2.entry:\n"
            "  %g.2.y = add i64 %a, 1\n"
            "  br label %g.2.done\n"
            "g.2.done:\n"
            "  br label %g.2.continue\n"
            "g.2.continue:\n"
            "  %b = phi i64 [%g.2.y, %g.2.done]\n"
            "  %s = add i64 %a, %b\n"
            "  ret i64 %s\n");
}

TEST(Inliner, TwoReturnsGiveAPhiOfTwoAndSuccessorPhisNameTheContinuation) {
  EXPECT_EQ(inlined(R"(
define i64 @pick(i1 %c) {
entry:
  br i1 %c, label %one, label %two
one:
  ret i64 1
two:
  ret i64 2
}
define void @main() {
entry:
  br label %loop
loop:
  %i = phi i64 [ 0, %entry ], [ %v, %loop ]
  %v = call i64 @pick(i1 true)
  call i64 @pick(i1 false)
  br i1 false, label %loop, label %exit
exit:
  %j = phi i64 [ %v, %loop ]
  ret void
}
)"),
            "entry:\n"
            "  br label %loop\n"
            "loop:\n"
            "  %i = phi i64 [0, %entry], [%v, %pick.2.continue]\n"
            "  br label %pick.1.entry\n"
            "exit:\n"
            "  %j = phi i64 [%v, %pick.2.continue]\n"
            "  ret void\n"
            "pick.1.entry:\n"
            "  br i1 true, label %pick.1.one, label %pick.1.two\n"
            "pick.1.one:\n"
            "  br label %pick.1.continue\n"
            "pick.1.two:\n"
            "  br label %pick.1.continue\n"
            "pick.1.continue:\n"
            "  %v = phi i64 [1, %pick.1.one], [2, %pick.1.two]\n"
            "  br label %pick.2.entry\n"
            "pick.2.entry:\n"
            "  br i1 false, label %pick.2.one, label %pick.2.two\n"
            "pick.2.one:\n"
            "  br label %pick.2.continue\n"
            "pick.2.two:\n"
            "  br label %pick.2.continue\n"
            "pick.2.continue:\n"
            "  br i1 false, label %loop, label %exit\n");
}

TEST(Inliner, CallsInsideAnInlinedBodyAreExpandedInSearchOrder) {
  // After the first expansion the search meets the blocks after the split block first, then the
  // inlined blocks, then the continuation.
  EXPECT_EQ(inlined(R"(
define void @leaf() {
a:
  br label %b
b:
  ret void
}
define void @outer() {
a:
  call void @leaf()
  br label %b
b:
  ret void
}
define void @main() {
entry:
  call void @outer()
  call void @leaf()
  br label %later
later:
  call void @leaf()
  ret void
}
)"),
            "entry:\n  br label %outer.1.a\n"
            "later:\n  br label %leaf.2.a\n"
            "outer.1.a:\n  br label %leaf.3.a\n"
            "outer.1.b:\n  br label %outer.1.continue\n"
            "outer.1.continue:\n  br label %leaf.4.a\n"
            "leaf.2.a:\n  br label %leaf.2.b\n"
            "leaf.2.b:\n  br label %leaf.2.continue\n"
            "leaf.2.continue:\n  ret void\n"
            "leaf.3.a:\n  br label %leaf.3.b\n"
            "leaf.3.b:\n  br label %leaf.3.continue\n"
            "leaf.3.continue:\n  br label %outer.1.b\n"
            "leaf.4.a:\n  br label %leaf.4.b\n"
            "leaf.4.b:\n  br label %leaf.4.continue\n"
            "leaf.4.continue:\n  br label %later\n");
}

TEST(Inliner, LeavesRecursiveOneBlockQisAndDeclaredCallsInPlace) {
  const std::string text = R"(
define void @ping() {
a:
  call void @pong()
  br label %b
b:
  ret void
}
define void @pong() {
a:
  call void @ping()
  br label %b
b:
  ret void
}
define void @back() {
a:
  call void @main()
  br label %b
b:
  ret void
}
define void @one() {
  ret void
}
define void @__quantum__qis__h__body(ptr %q) {
a:
  br label %b
b:
  ret void
}
declare void @ext()
define void @main() {
entry:
  call void @main()
  call void @ping()
  call void @back()
  call void @one()
  call void @__quantum__qis__h__body(ptr null)
  call void @ext()
  call void @undefined()
  ret void
}
)";
  const ast::Module m = parse_ok(text);
  const Inlined r = inline_module(m);
  EXPECT_EQ(show(function(r.module(), "main")), show(function(m, "main")));
  EXPECT_TRUE(r.module() == m);
  EXPECT_TRUE(r.diagnostics.empty());
}

// A one-block function stays a call unless a branching function lies behind it: then it is
// copied in so that the branching one becomes a call in the entry function, and that is copied
// in at the next step. `plain` leads only to one-block functions and stays.
TEST(Inliner, OneBlockFunctionsOnTheWayToABranchingOneAreInlined) {
  EXPECT_EQ(inlined(std::string(kTwoBlockG) + R"(
define i64 @inner(i64 %x) {
  %r = call i64 @g(i64 %x)
  ret i64 %r
}
define i64 @outer(i64 %x) {
  %r = call i64 @inner(i64 %x)
  ret i64 %r
}
define void @leaf() {
  ret void
}
define void @plain() {
  call void @leaf()
  ret void
}
define i64 @main() {
entry:
  call void @plain()
  %a = call i64 @outer(i64 5)
  ret i64 %a
}
)"),
            "entry:\n"
            "  call void @plain()\n"
            "  br label %outer.1.0\n"
            "outer.1.0:\n"
            "  br label %inner.2.0\n"
            "outer.1.continue:\n"
            "  %a = phi i64 [%outer.1.r, %inner.2.continue]\n"
            "  ret i64 %a\n"
            "inner.2.0:\n"
            "  br label %g.3.entry\n"
            "inner.2.continue:\n"
            "  %outer.1.r = phi i64 [%inner.2.r, %g.3.continue]\n"
            "  br label %outer.1.continue\n"
            "g.3.entry:\n"
            "  %g.3.y = add i64 5, 1\n"
            "  br label %g.3.done\n"
            "g.3.done:\n"
            "  br label %g.3.continue\n"
            "g.3.continue:\n"
            "  %inner.2.r = phi i64 [%g.3.y, %g.3.done]\n"
            "  br label %inner.2.continue\n");
}

// Only a cycle of calls keeps a function out: a one-block function on a cycle through a
// branching one stays a call, and so does the branching one.
TEST(Inliner, OneBlockFunctionOnACycleStaysACall) {
  const std::string text = std::string(R"(
define void @hop(i64 %n) {
  call void @loop(i64 %n)
  ret void
}
define void @loop(i64 %n) {
entry:
  call void @hop(i64 %n)
  br label %done
done:
  ret void
}
define void @main() {
entry:
  call void @hop(i64 1)
  ret void
}
)");
  const ast::Module m = parse_ok(text);
  const Inlined r = inline_module(m);
  EXPECT_TRUE(r.module() == m);
  EXPECT_TRUE(recursive(m, "hop"));
  EXPECT_TRUE(recursive(m, "loop"));
  EXPECT_FALSE(recursive(m, "main"));
}

// Which functions lie on a cycle of calls, and which of them call their cycle again on every way
// from their first block to a return: those never return.
struct RecursionCase {
  const char *name;
  const char *text;
  std::vector<std::string> recursive;
  std::vector<std::string> endless;
};

void PrintTo(const RecursionCase &c, std::ostream *os) { *os << c.name; }

class Recursions : public testing::TestWithParam<RecursionCase> {};

TEST_P(Recursions, CyclesAndTheirWaysOut) {
  const ast::Module m = parse_ok(GetParam().text);
  const Recursion found = find_recursion(m);
  auto names = [](const std::unordered_set<const ast::Function *> &set) {
    std::vector<std::string> out;
    for (const ast::Function *f : set)
      out.push_back(f->sig.name);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names(found.recursive), GetParam().recursive);
  EXPECT_EQ(names(found.endless), GetParam().endless);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Recursions,
    testing::Values(
        RecursionCase{"no_calls", "define void @f() {\n  ret void\n}\n", {}, {}},
        RecursionCase{"self_call_on_the_only_way",
                      "define void @f() {\n  call void @f()\n  ret void\n}\n",
                      {"f"},
                      {"f"}},
        RecursionCase{"a_way_around_the_call",
                      "define void @f(i1 %c) {\na:\n  br i1 %c, label %b, label %d\n"
                      "b:\n  call void @f(i1 %c)\n  br label %d\nd:\n  ret void\n}\n",
                      {"f"},
                      {}},
        // Unreachable ends a way like a return; so does a branch to a label that names no block.
        RecursionCase{"unreachable_and_missing_label_end_a_way",
                      "define void @f(i1 %c) {\na:\n  br i1 %c, label %b, label %d\n"
                      "b:\n  call void @f(i1 %c)\n  br label %b\nd:\n  unreachable\n}\n"
                      "define void @g(i1 %c) {\na:\n  br i1 %c, label %b, label %nowhere\n"
                      "b:\n  call void @g(i1 %c)\n  ret void\n}\n",
                      {"f", "g"},
                      {}},
        // A loop with no way out is no way out either.
        RecursionCase{"a_loop_after_the_call",
                      "define void @f() {\na:\n  call void @f()\n  br label %b\n"
                      "b:\n  br label %b\n}\n",
                      {"f"},
                      {"f"}},
        // Both of a cycle of two never return when every way through one calls the other.
        RecursionCase{"cycle_of_two",
                      "define void @f() {\n  call void @g()\n  ret void\n}\n"
                      "define void @g() {\n  call void @f()\n  ret void\n}\n",
                      {"f", "g"},
                      {"f", "g"}},
        // The way out of one lets the other return, found from the end of a chain of calls.
        RecursionCase{"cycle_with_a_way_out",
                      "define void @f() {\n  call void @g(i1 true)\n  ret void\n}\n"
                      "define void @g(i1 %c) {\na:\n  br i1 %c, label %b, label %d\n"
                      "b:\n  call void @h()\n  br label %d\nd:\n  ret void\n}\n"
                      "define void @h() {\n  call void @f()\n  ret void\n}\n",
                      {"f", "g", "h"},
                      {}},
        // A function outside the cycle is taken to return, whatever it does; QIS names and
        // declarations are no calls of defined functions.
        RecursionCase{"calls_outside_the_cycle",
                      "declare void @ext()\n"
                      "define void @__quantum__qis__h__body(ptr %q) {\n"
                      "  call void @__quantum__qis__h__body(ptr %q)\n  ret void\n}\n"
                      "define void @spin() {\na:\n  br label %a\n}\n"
                      "define void @f(i1 %c) {\na:\n  call void @spin()\n  call void @ext()\n"
                      "  call void @__quantum__qis__h__body(ptr null)\n"
                      "  br i1 %c, label %b, label %d\nb:\n  call void @f(i1 %c)\n"
                      "  br label %d\nd:\n  ret void\n}\n",
                      {"f"},
                      {}}));

// A tail-recursive function.
constexpr const char *kSpin = R"(
define void @spin(i64 %n) {
entry:
  %z = icmp eq i64 %n, 0
  br i1 %z, label %stop, label %go
stop:
  ret void
go:
  %m = sub i64 %n, 1
  call void @spin(i64 %m)
  ret void
}
)";

TEST(Inliner, TailRecursiveCalleeBecomesALoopAndIsInlined) {
  EXPECT_EQ(inlined(std::string(kSpin) + R"(
define void @main() {
entry:
  call void @spin(i64 3)
  ret void
}
)"),
            "entry:\n  br label %spin.1.spin.tailrec.start\n"
            "spin.1.spin.tailrec.start:\n  br label %spin.1.spin.tailrec.head\n"
            "spin.1.spin.tailrec.head:\n"
            "  %spin.1.n.tailrec = phi i64 [3, %spin.1.spin.tailrec.start], [%spin.1.m, "
            "%spin.1.go]\n"
            "  br label %spin.1.entry\n"
            "spin.1.entry:\n  %spin.1.z = icmp eq i64 %spin.1.n.tailrec, 0\n"
            "  br i1 %spin.1.z, label %spin.1.stop, label %spin.1.go\n"
            "spin.1.stop:\n  br label %spin.1.continue\n"
            "spin.1.go:\n  %spin.1.m = sub i64 %spin.1.n.tailrec, 1\n"
            "  br label %spin.1.spin.tailrec.head\n"
            "spin.1.continue:\n  ret void\n");
}

// Every name that an expansion makes maps to the callee's own name, a loop variable to its
// parameter; a name of the entry function's own loop to its parameter, without a function.
TEST(Inliner, RecordsTheSourceNameOfEveryNameItMakes) {
  const ast::Module m = parse_ok(std::string(kSpin) + R"(
define void @main(i64 %k) #0 {
entry:
  call void @spin(i64 %k)
  %j = add i64 %k, 1
  call void @main(i64 %j)
  ret void
}
attributes #0 = { "entry_point" }
)");
  const Inlined r = inline_module(m);
  std::vector<std::string> names;
  for (const auto &[made, source] : r.names)
    names.push_back(made + " -> " + source.name + " in " + source.function);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{
                       "k.tailrec -> k in ",
                       "spin.1.entry -> entry in spin",
                       "spin.1.go -> go in spin",
                       "spin.1.m -> m in spin",
                       "spin.1.n.tailrec -> n in spin",
                       "spin.1.spin.tailrec.head -> spin.tailrec.head in spin",
                       "spin.1.spin.tailrec.start -> spin.tailrec.start in spin",
                       "spin.1.stop -> stop in spin",
                       "spin.1.z -> z in spin",
                   }));
}

// `calls` calls of a two-block function from main.
std::string many_calls(int calls) {
  std::string text = "define void @g() {\na:\n  br label %b\nb:\n  ret void\n}\n"
                     "define void @main() {\nentry:\n";
  for (int i = 0; i < calls; ++i)
    text += "  call void @g()\n";
  return text + "  ret void\n}\n";
}

struct LimitCase {
  int calls;
  int left;
  bool warned;
};

class RoundLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(RoundLimit, ExpandsAtMost64TimesAndWarnsAtTheLimit) {
  const ast::Module m = parse_ok(many_calls(GetParam().calls));
  const Inlined r = inline_module(m);
  int left = 0;
  std::size_t continues = 0;
  for (const ast::BasicBlock &b : function(r.module(), "main").blocks) {
    continues += b.label.ends_with(".continue");
    for (const ast::Instruction &i : b.instructions)
      left += i.kind.is<ast::Call>();
  }
  EXPECT_EQ(left, GetParam().left);
  EXPECT_EQ(continues, static_cast<std::size_t>(GetParam().calls - GetParam().left));
  if (!GetParam().warned) {
    EXPECT_TRUE(r.diagnostics.empty());
    return;
  }
  ASSERT_EQ(r.diagnostics.size(), 1u);
  const diag::Diagnostic &d = r.diagnostics[0];
  EXPECT_EQ(d.severity, diag::Severity::Warning);
  EXPECT_EQ(d.code, std::nullopt);
  EXPECT_EQ(d.message, "stopped inlining after the round limit");
  EXPECT_TRUE(d.labels.empty());
  EXPECT_EQ(d.notes, std::vector<std::string>{"the program may call helper functions recursively"});
  // The last expansion was the 64th.
  EXPECT_TRUE(function(r.module(), "main").blocks.back().label == "g.64.continue");
}

INSTANTIATE_TEST_SUITE_P(Counts, RoundLimit,
                         testing::Values(LimitCase{63, 0, false}, LimitCase{64, 0, true},
                                         LimitCase{65, 1, true}));

// A module with nothing to rewrite comes back as it is, uncopied; one with a rewrite comes back
// as a copy, and the module given stays as it was.
TEST(Inliner, CopiesTheModuleOnlyToRewriteIt) {
  const ast::Module plain = parse_ok(R"(
define void @one() {
  call void @__quantum__qis__h__body(ptr null)
  ret void
}
define void @main() {
entry:
  call void @one()
  ret void
}
)");
  const Inlined same = inline_module(plain);
  EXPECT_FALSE(same.rewritten.has_value());
  EXPECT_EQ(&same.module(), &plain);

  const ast::Module m = parse_ok(many_calls(2));
  const ast::Module before = m;
  const Inlined r = inline_module(m);
  ASSERT_TRUE(r.rewritten.has_value());
  EXPECT_EQ(&r.module(), &*r.rewritten);
  EXPECT_EQ(function(r.module(), "main").blocks.size(), 7u);
  EXPECT_TRUE(m == before);
}

// Asked to stop, the inliner gives up before its first expansion, for a caller that drops what
// it returns.
TEST(Inliner, StopsWhenAsked) {
  const ast::Module m = parse_ok(many_calls(64));
  interrupt::Flag flag;
  flag.set();
  const interrupt::Scope scope(&flag);
  const Inlined r = inline_module(m);
  EXPECT_TRUE(r.diagnostics.empty());
  EXPECT_EQ(function(r.module(), "main"), function(m, "main"));
}

TEST(Inliner, WithoutEntryOnlyTailLoopsAreApplied) {
  const ast::Module m = parse_ok(std::string(kTwoBlockG) + R"(
define void @f(i64 %n) {
entry:
  %x = call i64 @g(i64 %n)
  call void @f(i64 %x)
  ret void
}
)");
  const Inlined r = inline_module(m);
  EXPECT_EQ(function(r.module(), "g"), function(m, "g"));
  EXPECT_EQ(function(r.module(), "f").blocks.size(), 3u);
  EXPECT_EQ(function(r.module(), "f").blocks[0].label, "f.tailrec.start");
  EXPECT_TRUE(r.diagnostics.empty());
}

TEST(Inliner, MissingArgumentsAndUnusedResultsLeaveNamesForTheLowering) {
  EXPECT_EQ(inlined(std::string(kTwoBlockG) + R"(
define void @main() {
entry:
  call i64 @g()
  ret void
}
)"),
            "entry:\n  br label %g.1.entry\n"
            "g.1.entry:\n  %g.1.y = add i64 %g.1.x, 1\n  br label %g.1.done\n"
            "g.1.done:\n  br label %g.1.continue\n"
            "g.1.continue:\n  ret void\n");
}

} // namespace
} // namespace vorn::inliner
