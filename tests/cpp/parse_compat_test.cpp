// LLVM IR forms that real producers write and that carry nothing the tree keeps: attributes
// with arguments, metadata operands, flag words, a byte-order mark. Each fixture parses cleanly
// into the tree of the same file without them. Where llvm-as is installed, it confirms that
// every fixture the parser takes cleanly is LLVM IR.
#include "qir/parse.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "file_fixture.hpp"
#include "parse_harness.hpp"
#include "run_command.hpp"

namespace vorn::parse {
namespace {

using fixture::describe_all;
using fixture::show;

const std::filesystem::path kDir = std::filesystem::path(VORN_TEST_DATA) / "ll";

using vorn::fixture::read_file;

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// What the tree may differ in besides spans: the operand of a metadata argument, which is read
// and not kept, and the raw text of specialised metadata nodes.
ast::Module without_ignored(ast::Module m) {
  for (ast::Function &f : m.functions)
    for (ast::BasicBlock &b : f.blocks)
      for (ast::Instruction &i : b.instructions)
        if (auto *call = i.kind.get_if<ast::Call>())
          for (ast::Argument &a : call->args)
            if (a.ty.is<ast::Ty::Metadata>())
              a.value = ast::Value::Metadata{};
  for (ast::MetadataDef &d : m.metadata)
    if (auto *special = d.node.get_if<ast::MetadataNode::Special>())
      special->body.clear();
  return m;
}

struct Edit {
  std::string from;
  std::string to;
};

// A fixture, and the edits that take out the form it shows.
struct FormCase {
  const char *file;
  std::vector<Edit> edits;
};

void PrintTo(const FormCase &c, std::ostream *os) { *os << c.file; }

class Forms : public ::testing::TestWithParam<FormCase> {};

TEST_P(Forms, ParseLikeTheFileWithoutThem) {
  const FormCase &c = GetParam();
  const std::string text = read_file(kDir / c.file);
  std::string plain = text;
  for (const Edit &e : c.edits) {
    ASSERT_NE(plain.find(e.from), std::string::npos) << e.from;
    plain = replace_all(plain, e.from, e.to);
  }
  const ParseResult r = parse_module(text);
  const ParseResult p = parse_module(plain);
  EXPECT_EQ(describe_all(r.diagnostics, text), "");
  EXPECT_EQ(describe_all(p.diagnostics, plain), "");
  // Every fixture ends in a function, which must still be there.
  ASSERT_FALSE(r.module.functions.empty());
  EXPECT_EQ(r.module.functions.back().sig.name, "after");
  EXPECT_EQ(show(without_ignored(r.module)), show(without_ignored(p.module)));
}

INSTANTIATE_TEST_SUITE_P(
    Parser, Forms,
    ::testing::Values(
        FormCase{"return_attrs.ll",
                 {{"declare nonnull align 8 ptr", "declare ptr"},
                  {"define nonnull align 4 ptr", "define ptr"},
                  {"call nonnull align 8 ptr", "call ptr"},
                  {"call dereferenceable_or_null(40) ptr", "call ptr"},
                  {"call noundef dereferenceable(8) align 8 ptr", "call ptr"}}},
        // A parameter keeps its attribute words without their arguments, so only the
        // argument is taken out: `align 4` leaves the word `align`, as `align(4)` does.
        FormCase{
            "param_attrs.ll",
            {{"align 4 %a", "align %a"}, {"align 1 %a", "align %a"}, {"align 1 %b", "align %b"}}},
        FormCase{"metadata_args.ll",
                 {{"metadata ptr %x", "metadata !0"},
                  {"metadata i1 true", "metadata !0"},
                  {"metadata !{}", "metadata !0"},
                  {"metadata !DIExpression(DW_OP_plus_uconst, 4)", "metadata !0"},
                  {"metadata !DIExpression()", "metadata !0"}}},
        FormCase{
            "metadata_args_typed.ll",
            {{"metadata i32* %x", "metadata !0"}, {"metadata !DIExpression()", "metadata !0"}}},
        FormCase{"debug_flags.ll",
                 {{" | DIFlagArtificial", ""},
                  {" | DISPFlagDefinition", ""},
                  {"|DIFlagArtificial", ""}}},
        FormCase{"opcode_flags.ll",
                 {{" nneg", ""},
                  {"trunc nuw nsw", "trunc"},
                  {"trunc nuw", "trunc"},
                  {"inbounds nuw", "inbounds"},
                  {"getelementptr nusw", "getelementptr"},
                  {"or disjoint", "or"}}},
        FormCase{"icmp_samesign.ll", {{"icmp samesign", "icmp"}}},
        FormCase{"byte_order_mark.ll", {{"\xEF\xBB\xBF", ""}}}));

ParseResult parse_fixture(const char *file, std::string &text) {
  text = read_file(kDir / file);
  return parse_module(text);
}

TEST(FormsInTree, WhatTheFormsLeaveInTheTree) {
  std::string text;
  const ParseResult ret = parse_fixture("return_attrs.ll", text);
  EXPECT_EQ(show(*ret.module.function("f")), "entry:\n"
                                             "  %q = call ptr @g()\n"
                                             "  %m = tail call ptr @malloc(i64 40)\n"
                                             "  %n = call ptr @g()\n"
                                             "  ret ptr %p\n");

  const ParseResult param = parse_fixture("param_attrs.ll", text);
  const ast::Function &main = *param.module.function("main");
  EXPECT_EQ(show(main.sig),
            "void @main(ptr nonnull align %a, ptr noundef align dereferenceable %b)");
  EXPECT_EQ(show(main.blocks[0].instructions[0]),
            "call void @llvm.memcpy.p0.p0.i64(ptr align %a, ptr align %b, i64 4, i1 false)");

  // The operands of metadata arguments are read and kept without a name; names stay.
  const ParseResult md = parse_fixture("metadata_args.ll", text);
  EXPECT_EQ(show(*md.module.function("main")),
            "entry:\n"
            "  %x = alloca i32\n"
            "  call void @llvm.dbg.declare(metadata !, metadata !8, metadata !)\n"
            "  call void @llvm.dbg.value(metadata !, metadata !8, metadata !)\n"
            "  call void @llvm.dbg.value(metadata !, metadata !8, metadata !)\n"
            "  ret void\n");

  const ParseResult flags = parse_fixture("debug_flags.ll", text);
  const auto &sub = std::get<ast::MetadataNode::Special>(flags.module.metadata[4].node.v);
  EXPECT_NE(sub.body.find("flags: DIFlagPrototyped | DIFlagArtificial, spFlags: "
                          "DISPFlagLocalToUnit | DISPFlagDefinition,"),
            std::string::npos);

  const ParseResult ops = parse_fixture("opcode_flags.ll", text);
  EXPECT_EQ(show(*ops.module.function("flags")), "entry:\n"
                                                 "  %z = zext i32 %x to i64\n"
                                                 "  %u = uitofp i32 %x to double\n"
                                                 "  %t = trunc i64 %a to i32\n"
                                                 "  %s = trunc i64 %a to i32\n"
                                                 "  %g = getelementptr inbounds i8, ptr %p, i64 4\n"
                                                 "  %h = getelementptr i8, ptr %p, i64 4\n"
                                                 "  %o = or i64 %a, %b\n"
                                                 "  ret i64 %o\n");

  // The mark is skipped, not cut off: spans stay offsets into the whole text.
  const ParseResult bom = parse_fixture("byte_order_mark.ll", text);
  const diag::Span span = bom.module.functions[0].span;
  EXPECT_EQ(text.substr(span.start, 6), "define");
}

struct RefusedCase {
  std::string text;
  std::string errors;
  std::string shown; // the function bodies that remain
};

void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.text; }

class CompatRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(CompatRefused, ReportsAndRecovers) {
  const RefusedCase &c = GetParam();
  const ParseResult r = parse_module(c.text);
  EXPECT_EQ(describe_all(r.diagnostics, c.text), c.errors);
  std::string shown;
  for (const ast::Function &f : r.module.functions)
    shown += show(f);
  EXPECT_EQ(shown, c.shown);
}

// Forms outside the grammar: flags inside constant expressions, debug records, and metadata
// operands that are not well formed.
INSTANTIATE_TEST_SUITE_P(
    Parser, CompatRefused,
    ::testing::Values(
        RefusedCase{"@p = global ptr getelementptr inbounds nuw (i8, ptr @g, i64 1)\n",
                    "expected `(`, found an identifier / unexpected here / `nuw`\n", ""},
        RefusedCase{"define void @f(ptr %x) {\n"
                    "  #dbg_value(ptr %x, !1, !DIExpression(), !2)\n"
                    "  ret void\n}\n",
                    "expected an instruction, found an attribute group id / not an opcode / "
                    "`#dbg_value`\n",
                    "0:\n  ret void\n"},
        RefusedCase{"define void @f() {\n  call void @llvm.dbg.value(metadata i32, metadata !1)\n"
                    "  ret void\n}\n",
                    "expected a value, found `,` / not a value / `,`\n"
                    "expected `)`, found `,` / unexpected here / `,`\n"
                    "expected an instruction, found `,` / not an opcode / `,`\n",
                    "0:\n  ret void\n"},
        RefusedCase{"define void @f() {\n  call void @g(ptr align 8 | %x)\n  ret void\n}\n",
                    "expected a value, found `|` / not a value / `|`\n"
                    "expected `)`, found `|` / unexpected here / `|`\n"
                    "expected an instruction, found `|` / not an opcode / `|`\n",
                    "0:\n  ret void\n"}));

// ---- llvm-as over the fixtures ----

struct Tool {
  std::string path;
  int major = 0;
};

std::string shell_quoted(const std::filesystem::path &p) { return "'" + p.string() + "'"; }

// The newest llvm-as on PATH: the versioned names that Debian installs side by side first.
std::optional<Tool> find_llvm_as() {
  const char *env = std::getenv("PATH");
  std::vector<std::filesystem::path> dirs;
  for (std::string_view rest = env ? env : ""; !rest.empty();) {
    const std::size_t colon = rest.find(':');
    dirs.emplace_back(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
  }
  std::vector<std::string> names;
  for (int v = 40; v >= 10; --v)
    names.push_back("llvm-as-" + std::to_string(v));
  names.push_back("llvm-as");
  for (const std::string &name : names)
    for (const auto &dir : dirs) {
      const std::filesystem::path p = dir / name;
      if (access(p.c_str(), X_OK) != 0)
        continue;
      const auto [status, out] = fixture::run_command(shell_quoted(p) + " --version");
      const std::size_t at = out.find("LLVM version ");
      if (status != 0 || at == std::string::npos)
        continue;
      return Tool{p.string(), std::atoi(out.c_str() + at + 13)};
    }
  return std::nullopt;
}

const std::optional<Tool> &llvm_as() {
  static const std::optional<Tool> tool = find_llvm_as();
  return tool;
}

// Fixtures that show how the parser treats text that LLVM refuses; llvm-as must refuse them.
const std::vector<std::pair<std::string, std::string>> kNotLlvm = {
    {"instructions.ll", "a cast written without `to`"},
    {"module_forms.ll", "a `target` line naming neither triple nor datalayout"},
    {"numbering.ll", "implicit numbers out of order and a block left without terminator"},
    {"missing_brace.ll", "a definition without its closing brace"},
};

// A first line "; needs llvm-as N" names the release that introduced a form of the file.
int needed_release(const std::string &text) {
  const std::string mark = "; needs llvm-as ";
  return text.starts_with(mark) ? std::atoi(text.c_str() + mark.size()) : 0;
}

std::vector<std::string> ll_fixtures() {
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(kDir))
    if (e.path().extension() == ".ll")
      names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class LlvmAs : public ::testing::TestWithParam<std::string> {};

TEST_P(LlvmAs, AcceptsWhatTheParserAcceptsCleanly) {
  const std::string &file = GetParam();
  std::string text = read_file(kDir / file);
  const ParseResult r = parse_module(text);
  if (!r.diagnostics.empty())
    GTEST_SKIP() << "the parser reports errors on it: " << describe_all(r.diagnostics, text);
  const std::optional<Tool> &tool = llvm_as();
  if (!tool)
    GTEST_SKIP() << "no llvm-as on PATH (Debian's llvm-19 provides one)";
  // Opaque pointers (`ptr`), which most fixtures use, came with LLVM 15.
  if (tool->major < 15)
    GTEST_SKIP() << tool->path << " is LLVM " << tool->major << ", older than opaque pointers";
  if (const int needed = needed_release(text); tool->major < needed)
    GTEST_SKIP() << file << " needs llvm-as " << needed << "; " << tool->path << " is LLVM "
                 << tool->major;

  // llvm-as itself refuses a byte-order mark; the rest of the file must be LLVM IR.
  const bool bom = text.starts_with("\xEF\xBB\xBF");
  if (bom)
    text.erase(0, 3);
  char dir_template[] = "/tmp/vorn-llvm-as-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir_template));
  const std::filesystem::path dir = dir_template;
  const std::filesystem::path input = dir / file;
  std::ofstream(input, std::ios::binary) << text;
  const auto [status, out] = fixture::run_command(
      shell_quoted(tool->path) + " -o " + shell_quoted(dir / "out.bc") + " " + shell_quoted(input));
  std::filesystem::remove_all(dir);

  const auto not_llvm = std::find_if(kNotLlvm.begin(), kNotLlvm.end(),
                                     [&](const auto &entry) { return entry.first == file; });
  if (not_llvm != kNotLlvm.end())
    EXPECT_NE(status, 0) << file << " is listed as not LLVM IR (" << not_llvm->second << ") but "
                         << tool->path << " accepts it";
  else
    EXPECT_EQ(status, 0) << tool->path << " refuses " << file << ":\n" << out;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, LlvmAs, ::testing::ValuesIn(ll_fixtures()),
                         [](const ::testing::TestParamInfo<std::string> &info) {
                           std::string name = info.param.substr(0, info.param.size() - 3);
                           std::replace(name.begin(), name.end(), '.', '_');
                           return name;
                         });

} // namespace
} // namespace vorn::parse
