// Syntax-tree rewrites that run before lowering: renaming of a function body under a prefix,
// tail self-calls turned into loops, and the inlining of defined functions into the entry
// function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ir/diag.hpp"
#include "qir/ast.hpp"

namespace vorn::inliner { // "inline" is a keyword

// What a local name or label that the inliner made stands for: the name as the source writes
// it, and the function it stands in (empty for the entry function's own).
struct SourceName {
  std::string name;
  std::string function = {};
};
using SourceNames = std::unordered_map<std::string, SourceName>;

// Copies parts of one function body with every local name and label prefixed, and chosen locals
// replaced by given values. Built for one use; none of its operations changes its input.
// Values nest only as deep as the parser allows, so the recursion here is bounded.
struct Renamer {
  std::string prefix;
  // Local name -> the value that replaces each of its uses (taken as is, not renamed again).
  // Only looked up, never iterated.
  std::unordered_map<std::string, ast::Value> bindings;
  // When set, every name made under the prefix is entered here with what it stands for in
  // `function`: its own name, or for a loop variable of a tail-call loop (`loop_variables`,
  // loop variable -> parameter) the parameter's.
  SourceNames *names = nullptr;
  std::string function = {};
  std::unordered_map<std::string, std::string> loop_variables = {};

  ast::Value value(const ast::Value &v) const;
  ast::TypedValue typed(const ast::TypedValue &v) const;
  ast::Instruction instruction(const ast::Instruction &i) const;
  ast::InstKind kind(const ast::InstKind &k) const;
  ast::Terminator terminator(const ast::Terminator &t) const;
  std::string label(const std::string &l) const { return renamed(l); }

private:
  std::string renamed(const std::string &name) const;
};

// A function whose every self-call is a tail call, rewritten as a loop: blocks "N.tailrec.start"
// and "N.tailrec.head" (one phi "p.tailrec" per parameter that some tail call changes), then the
// old blocks with each tail call replaced by a branch to the head. Nothing when the function
// does not have that shape, which leaves it unchanged.
std::optional<ast::Function> loop_tail_calls(const ast::Function &f);

inline constexpr std::uint32_t kMaxExpansions = 64;

struct Inlined {
  // The module given, which the result borrows while nothing in it is rewritten: a copy of a
  // module of a million instructions takes a good part of a second that nothing needs.
  const ast::Module *input = nullptr;
  std::optional<ast::Module> rewritten;
  std::vector<diag::Diagnostic> diagnostics; // at most the one warning at the expansion limit
  // The names in the entry function that the inliner made: copies of callees' names under
  // their prefix, and the entry function's own loop variables.
  SourceNames names;

  const ast::Module &module() const { return rewritten ? *rewritten : *input; }
};

// The module in which tail-recursive functions are loops and calls in the entry function of
// non-recursive defined functions with two or more blocks, or that lead through other defined
// functions to one with two or more blocks, are replaced by the callee's body, one call site per
// step, at most kMaxExpansions steps: a copy once anything changes, else `module` itself, which
// must outlive the result. Never fails; asked to stop, it returns part done, for a caller that
// drops it.
Inlined inline_module(const ast::Module &module);

// Whether the defined function `g` can reach a call of itself through the module's defined
// functions (a cycle in the call graph).
bool recursive(const ast::Module &m, const std::string &g);

// The functions of a module that lie on a cycle of calls, and those of them that cannot end it:
// every way through such a function from its first block to a return calls a function of its
// own cycle again. A `ret` or an `unreachable` ends a way, and so does a branch to a label that
// names no block; calls of functions outside the cycle are taken to return. Linear in the size
// of the module.
struct Recursion {
  std::unordered_set<const ast::Function *> recursive;
  std::unordered_set<const ast::Function *> endless;
};
Recursion find_recursion(const ast::Module &m);

// `f` with the call at `instructions[index]` of `f.blocks[block]` replaced by the blocks of
// `callee` under the prefix "{callee}.{step}." and a continuation block "{prefix}continue".
// When `names` is given, the names made under the prefix are entered there. `f`'s own blocks
// are moved, not copied, into the result: pass it moved when it is not needed afterwards.
ast::Function expand(ast::Function f, std::size_t block, std::size_t index,
                     const ast::Function &callee, std::uint32_t step, SourceNames *names = nullptr);

// The loop variables of a function that `loop_tail_calls` rewrote, each with its parameter;
// empty for any other function.
std::unordered_map<std::string, std::string> loop_variables(const ast::Function &f);

} // namespace vorn::inliner
