// QIR as its producers write it: the older entry-point attribute and its counts, fneg, barriers
// named by their width, and values the lowering cannot know, reported where they come from.
#include <gtest/gtest.h>

#include <string>

#include "lower_harness.hpp"
#include "qir/lower.hpp"
#include "qir/parse.hpp"
#include "qir/qis.hpp"
#include "qir_front.hpp"

namespace vorn::lower {
namespace {

// ---- the entry point and its declared counts ----

struct EntryCase {
  const char *name;
  const char *attributes; // of the functions @a (first) and @b, one group each
  const char *entry;      // the entry function, "-" for none
  std::uint32_t qubits;
  std::uint32_t results;
};

void PrintTo(const EntryCase &c, std::ostream *os) { *os << c.name; }

class EntryAttributes : public testing::TestWithParam<EntryCase> {};

TEST_P(EntryAttributes, ChooseTheEntryAndItsCounts) {
  const std::string text = std::string("define void @a() #0 {\n  ret void\n}\n"
                                       "define void @b() #1 {\n  ret void\n}\n") +
                           GetParam().attributes;
  const parse::ParseResult parsed = parse::parse_module(text);
  ASSERT_EQ(fixture::describe_all(parsed.diagnostics, text), "");
  const Lowerer lowerer(parsed.module, false);
  const auto entry = lowerer.entry();
  ASSERT_EQ(entry ? entry->function->sig.name : "-", GetParam().entry);
  if (!entry)
    return;
  EXPECT_EQ(entry->qubits, GetParam().qubits);
  EXPECT_EQ(entry->results, GetParam().results);
  // The inliner edits the same function.
  EXPECT_EQ(parsed.module.entry_point(), entry->function);
}

INSTANTIATE_TEST_SUITE_P(
    Compat, EntryAttributes,
    testing::Values(
        EntryCase{"older_attribute_with_its_counts",
                  "attributes #0 = { nounwind }\n"
                  "attributes #1 = { \"EntryPoint\" \"requiredQubits\"=\"3\" "
                  "\"requiredResults\"=\"2\" }\n",
                  "b", 3, 2},
        // Both spellings in one module: the current one marks the entry, wherever it stands.
        EntryCase{"current_attribute_wins_over_an_earlier_older_one",
                  "attributes #0 = { \"EntryPoint\" \"requiredQubits\"=\"5\" }\n"
                  "attributes #1 = { \"entry_point\" \"required_num_qubits\"=\"2\" }\n",
                  "b", 2, 0},
        EntryCase{"current_counts_win_over_older_ones",
                  "attributes #0 = { \"EntryPoint\" \"requiredQubits\"=\"5\" "
                  "\"required_num_qubits\"=\"2\" \"requiredResults\"=\"7\" "
                  "\"num_required_results\"=\"1\" }\n"
                  "attributes #1 = { }\n",
                  "a", 2, 1},
        EntryCase{"older_counts_that_are_no_numbers_declare_nothing",
                  "attributes #0 = { \"EntryPoint\" \"requiredQubits\"=\"x\" "
                  "\"requiredResults\"=\"-1\" }\n"
                  "attributes #1 = { }\n",
                  "a", 0, 0},
        // The spelling is exact.
        EntryCase{"other_spellings_mark_nothing",
                  "attributes #0 = { \"entrypoint\" }\nattributes #1 = { \"Entry_Point\" }\n", "-",
                  0, 0}));

// ---- barriers named by their width ----

struct NameCase {
  const char *name;
  bool barrier;
};

void PrintTo(const NameCase &c, std::ostream *os) { *os << c.name; }

class NumberedBarriers : public testing::TestWithParam<NameCase> {};

TEST_P(NumberedBarriers, ResolveAsIgnoredOrNothing) {
  const auto r = qis::resolve(GetParam().name);
  if (!GetParam().barrier) {
    EXPECT_FALSE(r);
    return;
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, qis::IntrinsicKind::Ignored);
  EXPECT_EQ(r->functor, qis::Functor::Body);
}

INSTANTIATE_TEST_SUITE_P(Compat, NumberedBarriers,
                         testing::Values(NameCase{"__quantum__qis__barrier1__body", true},
                                         NameCase{"__quantum__qis__barrier2__body", true},
                                         NameCase{"__quantum__qis__barrier12__body", true},
                                         NameCase{"__quantum__qis__order2__body", true},
                                         NameCase{"__quantum__qis__order2", true},
                                         // Only digits follow the stem.
                                         NameCase{"__quantum__qis__barrier2x__body", false},
                                         NameCase{"__quantum__qis__barrierx__body", false},
                                         NameCase{"__quantum__qis__order__body", false},
                                         NameCase{"__quantum__qis__orders__body", false},
                                         NameCase{"__quantum__qis__border2__body", false},
                                         // Runtime names do not take the rule.
                                         NameCase{"__quantum__rt__barrier2__body", false}));

// A terminator's use lies on its whole block, which holds the origin: only the origin is
// labelled.
TEST(UnknownValues, BranchOnADroppedCallIsReportedAtTheCall) {
  const std::string text = "define void @main() #0 {\n"
                           "entry:\n"
                           "  %c = call i1 @coin()\n"
                           "  br i1 %c, label %a, label %b\n"
                           "a:\n"
                           "  br label %b\n"
                           "b:\n"
                           "  ret void\n"
                           "}\n"
                           "declare i1 @coin()\n"
                           "attributes #0 = { \"entry_point\" }\n";
  fixture::QirFront out;
  fixture::on_large_stack([&] { out = fixture::qir_front(text); });
  EXPECT_EQ(fixture::describe_lowerings(out.diagnostics, text),
            "warning: ignoring call to unknown external function `coin` / not a QIR intrinsic / "
            "`%c = call i1 @coin()`\n"
            "error QIR0200: `%c` comes from a call to `@coin`, which has no quantum meaning and "
            "was dropped / this call was dropped / `%c = call i1 @coin()`\n");
}

// ---- landing pads as C++ compilers print them ----

// The clauses on their own lines belong to the landing pad; a block may still be named cleanup.
TEST(LandingPad, ClausesOnTheirOwnLines) {
  const std::string text = "define void @f() personality i8* null {\n"
                           "entry:\n"
                           "  invoke void @g() to label %cleanup unwind label %pad\n"
                           "pad:\n"
                           "  %lp = landingpad { i8*, i32 }\n"
                           "          cleanup\n"
                           "          catch i8* null\n"
                           "          filter [0 x i8*] zeroinitializer\n"
                           "  resume { i8*, i32 } %lp\n"
                           "cleanup:\n"
                           "  %x = add i64 1, 2\n"
                           "  ret void\n"
                           "}\n"
                           "declare void @g()\n";
  const parse::ParseResult parsed = parse::parse_module(text);
  ASSERT_EQ(fixture::describe_all(parsed.diagnostics, text), "");
  const ast::Function *f = parsed.module.function("f");
  ASSERT_TRUE(f);
  std::vector<std::string> shape;
  for (const ast::BasicBlock &b : f->blocks) {
    std::string line = b.label + ":";
    for (const ast::Instruction &i : b.instructions) {
      const auto *u = i.kind.get_if<ast::InstKind::Unsupported>();
      line += " " + (u ? u->opcode : std::string(i.kind.is<ast::InstKind::Call>() ? "call" : "op"));
    }
    shape.push_back(line);
  }
  EXPECT_EQ(shape, (std::vector<std::string>{"entry: call", "pad: landingpad", "cleanup: op"}));
}

} // namespace
} // namespace vorn::lower
