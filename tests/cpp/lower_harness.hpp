// Lowers the body of one function with a fresh lowering state on either path, so that tests of
// single instructions and intrinsic calls can state the exact ops and diagnostics.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "parse_harness.hpp"
#include "qir/lower.hpp"
#include "qir/parse.hpp"

namespace vorn::fixture {

// The type names and a byte-string global that the bodies use.
inline constexpr const char *kLowerPrelude =
    "%Qubit = type opaque\n"
    "%Result = type opaque\n"
    "%Array = type opaque\n"
    "@label = internal constant [4 x i8] c\"t\\C3\\A9\\00\"\n";

// "error QIR0200: message / label / `covered text` / note: ..." or "warning: ...".
inline std::string describe_lowering(const diag::Diagnostic &d, std::string_view text) {
  std::string out = d.severity == diag::Severity::Error ? "error" : "warning";
  if (d.code)
    out += " " + *d.code;
  out += ": " + d.message;
  for (const diag::Label &l : d.labels)
    out += " / " + l.message + " / `" +
           std::string(text.substr(l.span.start, l.span.end - l.span.start)) + "`";
  for (const std::string &n : d.notes)
    out += " / note: " + n;
  return out;
}

struct BodyLowering {
  // `globals` goes before the function; `body` is the text between the braces of
  // "define void @main(params)". The structural path numbers the blocks as they come.
  BodyLowering(const std::string &body, bool executing, const std::string &params = "",
               const std::string &globals = "")
      : text(std::string(kLowerPrelude) + globals + "define void @main(" + params + ") {\n" + body +
             "}\n"),
        parsed(parse::parse_module(text)), lowerer(parsed.module, executing) {
    EXPECT_EQ(describe_all(parsed.diagnostics, text), "");
    const ast::Function *f = parsed.module.function("main");
    if (!f)
      return;
    for (std::size_t b = 0; b < f->blocks.size(); ++b)
      lowerer.block_ids.insert_or_assign(f->blocks[b].label, static_cast<ir::BlockId>(b));
    lowerer.bind_params(f->sig.params);
    for (const ast::BasicBlock &b : f->blocks) {
      for (const ast::Instruction &i : b.instructions) {
        lowerer.lower_instruction(i);
        if (lowerer.abandoned)
          return;
      }
    }
  }

  // One line per op (a record's count appended), "gave up" when the execution path did, then
  // one line per diagnostic.
  std::string show() const {
    std::string out;
    for (const ir::Op &op : lowerer.ops) {
      out += ir::render_op(op);
      if (const auto *r = op.as<ir::Op::Record>(); r && r->count)
        out += " count=" + std::to_string(*r->count);
      out += "\n";
    }
    if (lowerer.abandoned)
      out += "gave up\n";
    for (const diag::Diagnostic &d : lowerer.diagnostics)
      out += describe_lowering(d, text) + "\n";
    return out;
  }

  std::string text;
  parse::ParseResult parsed;
  lower::Lowerer lowerer;
};

} // namespace vorn::fixture
