// The module grammar: items, numbering, recovery, real QIR forms and robustness.
#include "qir/parse.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "file_fixture.hpp"
#include "parse_harness.hpp"

namespace vorn::parse {
namespace {

using fixture::describe_all;
using fixture::show;

using vorn::fixture::read_file;

std::string fixture(const std::string &name) {
  return read_file(std::filesystem::path(VORN_TEST_DATA) / "ll" / name);
}

std::string span_text(const std::string &text, diag::Span s) {
  return text.substr(s.start, s.end - s.start);
}

std::vector<std::string> function_names(const ast::Module &m) {
  std::vector<std::string> names;
  for (const auto &f : m.functions)
    names.push_back(f.sig.name);
  return names;
}

TEST(Module, EmptyTextsGiveAnEmptyModule) {
  for (const char *text : {"", "; just a comment\n", "  \n\t\n"}) {
    const ParseResult r = parse_module(text);
    EXPECT_TRUE(r.diagnostics.empty());
    EXPECT_EQ(r.module, ast::Module{});
  }
}

TEST(Module, TopLevelForms) {
  const std::string text = fixture("module_forms.ll");
  const ParseResult r = parse_module(text);
  EXPECT_EQ(describe_all(r.diagnostics, text), "");
  const ast::Module &m = r.module;
  EXPECT_EQ(m.source_filename, "second");
  EXPECT_EQ(m.data_layout, "layout-string");
  EXPECT_EQ(m.target_triple, "arm64-apple-macosx");

  ASSERT_EQ(m.types.size(), 2u);
  EXPECT_EQ(m.types[0].name, "Pair");
  EXPECT_EQ(show(m.types[0].ty), "{i64, i1}");
  EXPECT_EQ(span_text(text, m.types[0].span), "%Pair = type { i64, i1 }");
  EXPECT_EQ(show(m.types[1].ty), "opaque");

  ASSERT_EQ(m.globals.size(), 4u);
  const ast::GlobalVar &g = m.globals[0];
  EXPECT_EQ(g.name, "g");
  EXPECT_EQ(g.attrs, std::vector<std::string>{"external"});
  EXPECT_FALSE(g.init);
  EXPECT_FALSE(g.constant);
  const ast::GlobalVar &s = m.globals[1];
  EXPECT_EQ(s.attrs, std::vector<std::string>{"private"});
  EXPECT_TRUE(s.constant);
  EXPECT_EQ(show(s.ty), "[2 x i8]");
  ASSERT_TRUE(s.init);
  EXPECT_EQ(show(*s.init), "c\"a\\00\"");
  EXPECT_EQ(span_text(text, s.span), "@s = private constant [2 x i8] c\"a\\00\", align 1");
  EXPECT_EQ(show(*m.globals[2].init), "{i64 1, i64 2}");
  EXPECT_EQ(m.globals[2].attrs, std::vector<std::string>{"dso_local"});
  EXPECT_EQ(m.globals[3].attrs, std::vector<std::string>{"thread_local"});
  EXPECT_EQ(show(*m.globals[3].init), "null");

  ASSERT_EQ(m.declarations.size(), 2u);
  EXPECT_TRUE(m.declarations[0].vararg);
  EXPECT_EQ(m.declarations[1].name, "two");
  EXPECT_EQ(m.declarations[1].params[0].name, "a");
  EXPECT_EQ(show(m.declarations[1].attrs[0]), "nounwind");

  ASSERT_EQ(m.functions.size(), 1u);
  EXPECT_TRUE(m.functions[0].blocks.empty());
  EXPECT_EQ(span_text(text, m.functions[0].span), "define void @f() {}");

  ASSERT_EQ(m.attr_groups.size(), 1u);
  EXPECT_EQ(m.attr_groups[0].name, "0");
  ASSERT_EQ(m.attr_groups[0].attrs.size(), 2u);
  EXPECT_EQ(show(m.attr_groups[0].attrs[1]), "qir_profiles=base_profile");

  ASSERT_EQ(m.named_metadata.size(), 1u);
  EXPECT_EQ(m.named_metadata[0].name, "llvm.module.flags");
  EXPECT_EQ(m.named_metadata[0].nodes, (std::vector<std::string>{"0", "1"}));

  ASSERT_EQ(m.metadata.size(), 5u);
  const auto &tuple = std::get<ast::MetadataNode::Tuple>(m.metadata[0].node.v);
  std::vector<std::string> items;
  for (const auto &i : tuple.items)
    items.push_back(show(i));
  EXPECT_EQ(items, (std::vector<std::string>{"i32 1", "!\"qir_major_version\"", "i32 1"}));
  EXPECT_TRUE(m.metadata[1].distinct);
  EXPECT_EQ(show(std::get<ast::MetadataNode::Tuple>(m.metadata[1].node.v).items[0]), "!{i32 2}");
  const auto &loc = std::get<ast::MetadataNode::Special>(m.metadata[2].node.v);
  EXPECT_EQ(loc.kind, "DILocation");
  EXPECT_EQ(loc.body, "line: 3, scope: !1");
  EXPECT_FALSE(m.metadata[2].distinct);
  EXPECT_TRUE(m.metadata[3].distinct);
  EXPECT_EQ(std::get<ast::MetadataNode::Special>(m.metadata[3].node.v).kind, "DISubprogram");
  EXPECT_EQ(std::get<ast::MetadataNode::Special>(m.metadata[4].node.v).body, "");
}

// Blocks around and past the length from which a block makes room for its remaining lines at
// once, also with two instructions on a line (more instructions than lines), then a labelled
// block: every instruction is kept, in order, and the next block starts at its label.
TEST(Module, LongBlocksKeepEveryInstruction) {
  for (const int length : {4095, 4096, 4097, 4098, 10000}) {
    for (const int per_line : {1, 2}) {
      std::string text = "define void @f() {\nentry:\n";
      for (int i = 0; i < length; ++i)
        text += "  %v" + std::to_string(i) + " = add i64 " + std::to_string(i) + ", 1" +
                ((i + 1) % per_line == 0 ? "\n" : " ");
      text += "\n  br label %next\nnext:\n  %w = add i64 0, 0\n  ret void\n}\n";
      const ParseResult r = parse_module(text);
      SCOPED_TRACE(std::to_string(length) + " instructions, " + std::to_string(per_line) +
                   " per line");
      EXPECT_EQ(describe_all(r.diagnostics, text), "");
      ASSERT_EQ(r.module.functions.size(), 1u);
      const auto &blocks = r.module.functions[0].blocks;
      ASSERT_EQ(blocks.size(), 2u);
      ASSERT_EQ(blocks[0].instructions.size(), static_cast<std::size_t>(length));
      for (int i = 0; i < length; ++i)
        ASSERT_EQ(blocks[0].instructions[i].result, "v" + std::to_string(i));
      EXPECT_EQ(blocks[1].label, "next");
      EXPECT_EQ(blocks[1].instructions.size(), 1u);
    }
  }
}

TEST(Module, ImplicitNumbering) {
  const std::string text = fixture("numbering.ll");
  const ParseResult r = parse_module(text);
  EXPECT_EQ(describe_all(r.diagnostics, text), "");
  ASSERT_EQ(r.module.functions.size(), 3u);
  EXPECT_EQ(show(r.module.functions[0]), "2:\n"
                                         "  %5 = add i32 %0, %1\n"
                                         "  br label %6\n"
                                         "6:\n"
                                         "  ret void\n");
  EXPECT_EQ(show(r.module.functions[1]), "2:\n"
                                         "  br label %3\n"
                                         "3:\n"
                                         "  br label %quoted label\n"
                                         "quoted label:\n"
                                         "  ret void\n");
  EXPECT_EQ(show(r.module.functions[2]), "a:\n  unreachable\nb:\n  ret void\n");
  const ast::BasicBlock &first = r.module.functions[0].blocks[0];
  EXPECT_EQ(span_text(text, first.span), "%5 = add i32 %0, %1\n  br label %6");
}

TEST(Module, MissingClosingBraceAndBodyCutOffAtTheEnd) {
  const std::string text = fixture("missing_brace.ll");
  const ParseResult r = parse_module(text);
  EXPECT_EQ(describe_all(r.diagnostics, text), "");
  EXPECT_EQ(function_names(r.module), (std::vector<std::string>{"open", "cut"}));
  EXPECT_EQ(show(r.module.functions[0]), "entry:\n"
                                         "  ret void\n"
                                         "0:\n"
                                         "  unsupported define\n"
                                         "  unreachable\n"
                                         "inner:\n"
                                         "  ret void\n");
  EXPECT_EQ(show(r.module.functions[1]), "entry:\n  call void @f()\n  unreachable\n");
  ASSERT_EQ(r.module.globals.size(), 1u);
  EXPECT_EQ(r.module.globals[0].name, "after");
}

struct ErrorCase {
  std::string text;
  std::string errors;
  std::string items; // names of the globals and functions that were still parsed
};

void PrintTo(const ErrorCase &c, std::ostream *os) { *os << c.text; }

class SyntaxErrors : public ::testing::TestWithParam<ErrorCase> {};

std::string items_of(const ast::Module &m) {
  std::string out;
  for (const auto &g : m.globals)
    out += "@" + g.name + " ";
  for (const auto &d : m.declarations)
    out += "declare:" + d.name + " ";
  for (const auto &f : m.functions)
    out += "define:" + f.sig.name + " ";
  for (const auto &t : m.types)
    out += "%" + t.name + " ";
  for (const auto &a : m.attr_groups)
    out += "#" + a.name + " ";
  return out;
}

TEST_P(SyntaxErrors, ReportsAndRecovers) {
  const ErrorCase &c = GetParam();
  const ParseResult r = parse_module(c.text);
  EXPECT_EQ(describe_all(r.diagnostics, c.text), c.errors);
  EXPECT_EQ(items_of(r.module), c.items);
  for (const diag::Diagnostic &d : r.diagnostics) {
    EXPECT_EQ(d.severity, diag::Severity::Error);
    ASSERT_EQ(d.labels.size(), 1u);
  }
}

std::string nested_type_line(int levels) {
  std::string text = "%T = type ";
  for (int i = 0; i < levels; ++i)
    text += "[1 x ";
  text += "i32";
  for (int i = 0; i < levels; ++i)
    text += "]";
  return text + "\n@after = global i32 0\n";
}

INSTANTIATE_TEST_SUITE_P(
    Parser, SyntaxErrors,
    ::testing::Values(
        ErrorCase{"@g = global i32 add nuw (i32 1, i32 2)\n@h = global i32 1\n",
                  "expected `(`, found an identifier / unexpected here / `nuw`\n", "@g @h "},
        ErrorCase{"define void @f() {\nentry:\n  %x = 5\n  ret void\n}\n@g = global i1 true\n",
                  "expected an instruction, found an integer literal / not an opcode / `5`\n",
                  "@g define:f "},
        ErrorCase{"define void @f() {\n  %1 = call void @g(\n  ret void\n}\n",
                  "expected a type, found an identifier / not a type / `ret`\n"
                  "expected `)`, found an identifier / unexpected here / `ret`\n",
                  "define:f "},
        ErrorCase{
            "define void @f() {\n  store i64 1 ptr %p\n  store i64 2, ptr %p\n  ret void\n}\n",
            "expected `,`, found an identifier / unexpected here / `ptr`\n", "define:f "},
        ErrorCase{nested_type_line(255), "", "@after %T "},
        ErrorCase{nested_type_line(256),
                  "this is nested too deeply / more than 256 levels / `i32`\n", "@after "},
        ErrorCase{"declare void @f(i32 %a i32)\ndeclare void @g()\n",
                  "expected `)`, found an identifier / unexpected here / `i32`\n", "declare:g "},
        ErrorCase{"define void f() {\n  ret void\n}\n@g = global i32 0\n",
                  "expected a global name, found an identifier / unexpected here / `f`\n", "@g "},
        ErrorCase{"define void @f() [\n  ret void\n}\n@g = global i32 0\n",
                  "expected `{`, found an identifier / unexpected here / `ret`\n", "@g "},
        ErrorCase{"attributes #0 = ( nounwind )\nattributes #1 = { }\n",
                  "expected `{`, found `(` / unexpected here / `(`\n", "#1 "},
        ErrorCase{"attributes 0 = { }\n",
                  "expected an attribute group id, found an integer "
                  "literal / unexpected here / `0`\n",
                  ""},
        ErrorCase{"source_filename = 5\ntarget triple = \"t\"\n",
                  "expected a string literal, found an integer literal / unexpected here / `5`\n",
                  ""},
        ErrorCase{"@g global i32 0\n@h = global i32 0\n",
                  "expected `=`, found an identifier / unexpected here / `global`\n", "@h "},
        ErrorCase{"@g = global i32 select\n",
                  "expected a value, found `select` / not a value / "
                  "`select`\n",
                  "@g "},
        ErrorCase{"!0 = !DILocation(line: 1)\n!llvm.ident = {!0}\n",
                  "expected `!`, found `{` / unexpected here / `{`\n", ""},
        // Lexer diagnostics come first, even after a parser error earlier in the text.
        ErrorCase{"@g = global i32 add nuw (i32 1, i32 2)\n& x\n",
                  "unexpected character `&` in LLVM IR [QIR0001] / not valid here / `&`\n"
                  "expected `(`, found an identifier / unexpected here / `nuw`\n",
                  "@g "},
        ErrorCase{"%T = global i32 0\n%U = type i8\nsomething else\n", "", "%U "}));

TEST(Module, EntryPointAndAttributeLookup) {
  const ParseResult r =
      parse_module("define void @main() {\n  ret void\n}\n"
                   "define void @a() #9 #0 #0 cold {\n  ret void\n}\n"
                   "define void @b() \"entry_point\" {\n  ret void\n}\n"
                   "attributes #0 = { \"entry_point\" \"qir_profiles\"=\"base_profile\" }\n"
                   "attributes #0 = { ignored }\n");
  ASSERT_TRUE(r.diagnostics.empty());
  const ast::Module &m = r.module;
  const ast::Function *a = m.function("a");
  ASSERT_TRUE(a);
  std::vector<std::string> attrs;
  for (const ast::Attribute *x : m.attributes_of(*a))
    attrs.push_back(show(*x));
  EXPECT_EQ(attrs, (std::vector<std::string>{"cold", "entry_point", "qir_profiles=base_profile",
                                             "entry_point", "qir_profiles=base_profile"}));
  // The first function with the attribute wins over one named main.
  EXPECT_EQ(m.entry_point(), a);
  EXPECT_FALSE(m.function("__quantum__qis__h__body"));

  const ParseResult fallback = parse_module("declare void @x()\ndefine void @main() {\n}\n");
  ASSERT_TRUE(fallback.module.entry_point());
  EXPECT_EQ(fallback.module.entry_point()->sig.name, "main");
  EXPECT_FALSE(parse_module("declare void @main()\n").module.entry_point());
}

TEST(Module, TreeEqualityAndDeepCopies) {
  const auto type = [](const std::string &t) {
    fixture::Harness h(t);
    return *h->parse_type();
  };
  EXPECT_NE(type("i8*"), type("ptr"));
  EXPECT_EQ(type("half"), type("bfloat"));
  EXPECT_NE(type("%T"), type("{ i32 }"));
  EXPECT_EQ(type("<{ i8*, [2 x <4 x i1>] }>"), type("<{i8*,[2 x <4 x i1>]}>"));
  EXPECT_NE(type("void (i32)"), type("void (i32, ...)"));

  const ParseResult r = parse_module("@a = global i32 1\n@b = global i32 1\n"
                                     "@n = global double 0x7FF8000000000000\n");
  ASSERT_EQ(r.module.globals.size(), 3u);
  EXPECT_EQ(*r.module.globals[0].init, *r.module.globals[1].init);
  EXPECT_NE(*r.module.globals[2].init, *r.module.globals[2].init); // NaN equals nothing

  fixture::Harness two("i32 1 i32 1");
  const auto first = two->parse_typed_value();
  const auto second = two->parse_typed_value();
  EXPECT_EQ(first->value, second->value);
  EXPECT_NE(*first, *second); // written at different places

  const ParseResult q = parse_module(fixture("qir_base_typed.ll"));
  ast::Module copy = q.module;
  EXPECT_EQ(copy, q.module);
  auto &call = std::get<ast::Call>(copy.functions[0].blocks[0].instructions[1].kind.v);
  auto &ptr = std::get<ast::Ty::Ptr>(call.args[0].ty.v);
  **ptr.pointee = ast::Ty::Int{8};
  EXPECT_NE(copy, q.module);
  EXPECT_EQ(
      show(std::get<ast::Call>(q.module.functions[0].blocks[0].instructions[1].kind.v).args[0].ty),
      "%Qubit*");
}

class QirFixtures : public ::testing::TestWithParam<const char *> {};

TEST_P(QirFixtures, ParseWithoutDiagnostics) {
  const std::string text = fixture(GetParam());
  const ParseResult r = parse_module(text);
  EXPECT_EQ(describe_all(r.diagnostics, text), "");
  EXPECT_FALSE(r.module.declarations.empty());
  ASSERT_FALSE(r.module.functions.empty());
  for (const ast::Function &f : r.module.functions) {
    EXPECT_FALSE(f.blocks.empty()) << f.sig.name;
    for (const ast::BasicBlock &b : f.blocks) {
      EXPECT_FALSE(b.terminator.is<ast::Terminator::Unreachable>()) << f.sig.name << " " << b.label;
      for (const ast::Instruction &i : b.instructions)
        EXPECT_FALSE(i.kind.is<ast::InstKind::Unsupported>()) << show(i);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Parser, QirFixtures,
                         ::testing::Values("qir_base_typed.ll", "qir_adaptive_opaque.ll",
                                           "qir_debug.ll", "qir_full_typed.ll"));

TEST(Module, TypedPointerQirTree) {
  const ParseResult r = parse_module(fixture("qir_base_typed.ll"));
  const ast::Function &main = *r.module.entry_point();
  const auto &insts = main.blocks[0].instructions;
  ASSERT_EQ(insts.size(), 8u);
  EXPECT_EQ(show(insts[1]), "call void @__quantum__qis__cnot__body(%Qubit* null, %Qubit* "
                            "inttoptr (i64 1 to %Qubit*))");
  EXPECT_EQ(show(insts[2]), "call void @__quantum__qis__rz__body(double f1.5707963267948966, "
                            "%Qubit* null)");
  EXPECT_EQ(show(insts[3]), "call void @__quantum__qis__mz__body(%Qubit* null, %Result* "
                            "writeonly null)");
  EXPECT_EQ(show(insts[7]), "call void @__quantum__rt__result_record_output(%Result* inttoptr "
                            "(i64 1 to %Result*), i8* getelementptr inbounds ([3 x i8], [3 x "
                            "i8]* @1, i32 0, i32 0))");
  EXPECT_EQ(show(r.module.globals[1].ty), "[3 x i8]");
  EXPECT_EQ(show(*r.module.globals[1].init), "c\"r1\\00\"");
  EXPECT_EQ(r.module.declarations[3].params[1].attrs, std::vector<std::string>{"writeonly"});
}

TEST(Module, FullProfileQirTree) {
  const std::string text = fixture("qir_full_typed.ll");
  const ParseResult r = parse_module(text);
  EXPECT_EQ(r.module.types.size(), 6u);
  const ast::Function *measure = r.module.function("Program__Measure__body");
  ASSERT_TRUE(measure);
  EXPECT_EQ(show(measure->sig.ret), "{i64, %Result*}*");
  EXPECT_EQ(show(measure->blocks[0].instructions[0]),
            "%0 = call %Tuple* @__quantum__rt__tuple_create(i64 ptrtoint ({i64, %Result*}* "
            "getelementptr ({i64, %Result*}, {i64, %Result*}* null, i32 1) to i64))");
  EXPECT_EQ(show(measure->blocks[0].instructions[10]), "store %Result* %r, %Result** %3");
  const ast::Function *main = r.module.function("Program__Main__Interop");
  ASSERT_TRUE(main);
  EXPECT_EQ(show(main->blocks[1].instructions[0]),
            "%i = phi i64 [0, %entry], [%next, %exiting__1]");
  EXPECT_EQ(show(main->blocks[2].instructions[2]), "%q = load %Qubit*, %Qubit** %qp");
  EXPECT_EQ(show(*r.module.globals[1].init).substr(0, 80),
            "{void (%Tuple*, %Tuple*, %Tuple*)* @Lifted__PartialApplication__1__body__wrapper");
  EXPECT_EQ(r.module.function("Lifted__PartialApplication__1__body__wrapper")->sig.params[0].name,
            "capture-tuple");
  // No entry_point attribute and no main: the older "EntryPoint" attribute marks the entry.
  EXPECT_EQ(r.module.entry_point(), main);
}

TEST(Module, DebugInfoQirTree) {
  const std::string text = fixture("qir_debug.ll");
  const ParseResult r = parse_module(text);
  const ast::Function &main = *r.module.entry_point();
  EXPECT_EQ(main.sig.attr_groups, std::vector<std::string>{"0"});
  EXPECT_EQ(show(main.blocks[0].instructions[2]),
            "call void @__quantum__rt__result_record_output(ptr null, ptr @label \"r\")");
  EXPECT_EQ(r.module.globals[0].name, "label \"r\"");
  EXPECT_EQ(r.module.metadata.size(), 15u);
  const auto &cu = std::get<ast::MetadataNode::Special>(r.module.metadata[0].node.v);
  EXPECT_EQ(cu.kind, "DICompileUnit");
  EXPECT_EQ(cu.body.substr(0, 18), "language: DW_LANG_");
  EXPECT_EQ(r.module.named_metadata.size(), 3u);
}

TEST(Module, RealQirCorpusParsesWithoutDiagnostics) {
  const std::filesystem::path dir = std::filesystem::path(VORN_CORPUS) / "qir-pyqir";
  if (!std::filesystem::is_directory(dir))
    GTEST_SKIP() << "no corpus at " << dir;
  std::vector<std::filesystem::path> files;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".ll")
      files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  for (const auto &path : files) {
    const std::string text = read_file(path);
    const ParseResult r = parse_module(text);
    EXPECT_EQ(describe_all(r.diagnostics, text), "") << path.filename();
    EXPECT_FALSE(r.module.functions.empty() && r.module.declarations.empty()) << path.filename();
  }
}

// Truncated and byte-flipped fixtures, and pathological nesting: the parse must return, and
// every label must lie inside the text.
TEST(Module, SurvivesMangledInput) {
  std::vector<std::string> inputs;
  std::mt19937_64 rng(20261212);
  for (const char *name :
       {"module_forms.ll", "numbering.ll", "missing_brace.ll", "qir_base_typed.ll",
        "qir_adaptive_opaque.ll", "qir_debug.ll", "qir_full_typed.ll", "instructions.ll",
        "return_attrs.ll", "param_attrs.ll", "metadata_args.ll", "debug_flags.ll",
        "opcode_flags.ll", "byte_order_mark.ll"}) {
    const std::string text = fixture(name);
    for (std::size_t cut = 0; cut < text.size(); cut += 7)
      inputs.push_back(text.substr(0, cut));
    for (int i = 0; i < 1000; ++i) {
      std::string flipped = text;
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int f = 0; f < flips; ++f) {
        const std::size_t at = rng() % flipped.size();
        flipped[at] = static_cast<char>(rng() % 256);
      }
      inputs.push_back(std::move(flipped));
    }
  }
  for (const char *open : {"[", "{", "<", "!{", "(", "<{", "[1 x "}) {
    std::string deep = "@g = global ";
    for (int i = 0; i < 20000; ++i)
      deep += open;
    inputs.push_back(deep);
    inputs.push_back("!0 = !{" + deep.substr(12));
    inputs.push_back("define void @f() {\n  call void @g(" + deep.substr(12));
  }
  // Random soups of the tokens that steer the grammar.
  const char *words[] = {"define",     "declare",
                         "void",       "i64",
                         "ptr",        "%x",
                         "@g",         "!0",
                         "!{",         "{",
                         "}",          "(",
                         ")",          "[",
                         "]",          "<",
                         ">",          ",",
                         "=",          ":",
                         "*",          "...",
                         "call",       "br",
                         "label",      "ret",
                         "switch",     "phi",
                         "icmp",       "eq",
                         "add",        "inttoptr",
                         "to",         "getelementptr",
                         "attributes", "#0",
                         "\"s\"",      "1",
                         "0x",         "c\"a\"",
                         "distinct",   "!DILocation",
                         "global",     "type",
                         "\n",         "\nentry:",
                         "x",          "null",
                         "align",      "!dbg"};
  for (int i = 0; i < 2000; ++i) {
    std::string soup;
    for (int n = 0; n < 120; ++n) {
      soup += words[rng() % std::size(words)];
      soup += ' ';
    }
    inputs.push_back(std::move(soup));
  }
  for (const std::string &text : inputs) {
    const ParseResult r = parse_module(text);
    for (const diag::Diagnostic &d : r.diagnostics)
      for (const diag::Label &l : d.labels) {
        ASSERT_LE(l.span.start, l.span.end);
        ASSERT_LE(l.span.end, text.size());
      }
  }
}

} // namespace
} // namespace vorn::parse
