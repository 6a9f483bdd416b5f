#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ir/ir.hpp"
#include "opt/transpile.hpp"

namespace {

using vorn::ir::GateKind;
using vorn::transpile::GateSet;
namespace transpile = vorn::transpile;
using Entries = std::vector<std::pair<GateKind, std::uint64_t>>;

// ---- the gate-set text ----

struct TextCase {
  std::string text;
  Entries entries;   // when it parses
  std::string error; // when it fails
};
TextCase ok(std::string text, Entries entries) { return {std::move(text), std::move(entries), ""}; }
TextCase bad(std::string text, std::string error) {
  return {std::move(text), {}, std::move(error)};
}

class GateSetText : public ::testing::TestWithParam<TextCase> {};

TEST_P(GateSetText, ParsesOrNamesTheBadPiece) {
  const TextCase &c = GetParam();
  const auto set = GateSet::parse(c.text);
  if (!c.error.empty()) {
    ASSERT_FALSE(set.has_value()) << c.text;
    EXPECT_EQ(set.error(), c.error);
    return;
  }
  ASSERT_TRUE(set.has_value()) << set.error();
  EXPECT_EQ(set->gates, c.entries);
  // The name is the text as given, blanks and all.
  EXPECT_EQ(set->name, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GateSetText,
    ::testing::Values(
        ok("ibm", {{GateKind::Rz, 0}, {GateKind::Sx, 0}, {GateKind::X, 0}, {GateKind::X, 1}}),
        ok("rz-sx-cx", {{GateKind::Rz, 0}, {GateKind::Sx, 0}, {GateKind::X, 0}, {GateKind::X, 1}}),
        // "cz" is the preset, not the one gate cz.
        ok("cz", {{GateKind::Rz, 0}, {GateKind::Ry, 0}, {GateKind::Z, 1}}),
        ok("rz-ry-cz", {{GateKind::Rz, 0}, {GateKind::Ry, 0}, {GateKind::Z, 1}}),
        // Presets are matched exactly: a blank or capitals make a list, which fails.
        bad(" ibm", "unknown gate `ibm`"), bad("IBM", "unknown gate `IBM`"),
        ok("h, cx ,rz", {{GateKind::H, 0}, {GateKind::X, 1}, {GateKind::Rz, 0}}),
        // Unicode White_Space (no-break space, ideographic space) is trimmed too.
        ok("\u00a0h,\u3000t\u3000", {{GateKind::H, 0}, {GateKind::T, 0}}),
        ok("ccx", {{GateKind::X, 2}}), ok("cswap", {{GateKind::Swap, 1}}),
        ok("cp,cr1", {{GateKind::R1, 1}, {GateKind::R1, 1}}), ok("cid", {{GateKind::I, 1}}),
        ok("cccz", {{GateKind::Z, 3}}),
        ok("id,i,p,sxdg,sdg,tdg,swap", {{GateKind::I, 0},
                                        {GateKind::I, 0},
                                        {GateKind::R1, 0},
                                        {GateKind::Sxdg, 0},
                                        {GateKind::Sdg, 0},
                                        {GateKind::Tdg, 0},
                                        {GateKind::Swap, 0}}),
        bad("", "unknown gate ``"), bad("h,", "unknown gate ``"), bad("h,,x", "unknown gate ``"),
        bad("c", "unknown gate `c`"), bad("h,cnot", "unknown gate `cnot`"),
        bad("u3", "unknown gate `u3`"), bad("unitary", "unknown gate `unitary`"),
        bad("CX", "unknown gate `CX`"),
        // The first bad piece is named, with its leading c's but not its blanks.
        bad("x, ccu , cnot", "unknown gate `ccu`")));

// ---- the native set and its derivations ----

TEST(GateSetNative, TwentySevenShapesInOrder) {
  const GateSet native = GateSet::native();
  EXPECT_EQ(native.name, "native");
  const Entries want = {
      {GateKind::I, 0},    {GateKind::X, 0},  {GateKind::Y, 0},    {GateKind::Z, 0},
      {GateKind::H, 0},    {GateKind::S, 0},  {GateKind::Sdg, 0},  {GateKind::T, 0},
      {GateKind::Tdg, 0},  {GateKind::Sx, 0}, {GateKind::Sxdg, 0}, {GateKind::Rx, 0},
      {GateKind::Ry, 0},   {GateKind::Rz, 0}, {GateKind::R1, 0},   {GateKind::Swap, 0},
      {GateKind::X, 1},    {GateKind::Y, 1},  {GateKind::Z, 1},    {GateKind::H, 1},
      {GateKind::Rx, 1},   {GateKind::Ry, 1}, {GateKind::Rz, 1},   {GateKind::R1, 1},
      {GateKind::Swap, 1}, {GateKind::X, 2},  {GateKind::Z, 2},
  };
  EXPECT_EQ(native.gates, want);
  EXPECT_TRUE(native.contains(GateKind::Swap, 1));
  EXPECT_FALSE(native.contains(GateKind::S, 1));
  EXPECT_FALSE(native.contains(GateKind::X, 3));
}

TEST(GateSetLocal, KeepsOneAndTwoQubitShapes) {
  const GateSet native = GateSet::native();
  const GateSet local = GateSet::local(native);
  EXPECT_EQ(local.name, "native on one and two qubits");
  EXPECT_EQ(local.gates, Entries(native.gates.begin(), native.gates.begin() + 24));

  const GateSet ibm = GateSet::local(*GateSet::parse("ibm"));
  EXPECT_EQ(ibm.name, "ibm on one and two qubits");
  EXPECT_EQ(ibm.gates, GateSet::parse("ibm")->gates);
}

TEST(GateSetWithout, RemovesEveryEqualEntryAndRenames) {
  const auto fewer = GateSet::without(GateSet::native(), "ccx, swap");
  ASSERT_TRUE(fewer.has_value()) << fewer.error();
  EXPECT_EQ(fewer->name, "native without ccx, swap");
  EXPECT_EQ(fewer->gates.size(), 25u);
  EXPECT_FALSE(fewer->contains(GateKind::X, 2));
  EXPECT_FALSE(fewer->contains(GateKind::Swap, 0));
  EXPECT_TRUE(fewer->contains(GateKind::Swap, 1));

  // Repeated entries all go.
  const auto twice = GateSet::without(*GateSet::parse("cp,h,cr1"), "cp");
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->gates, (Entries{{GateKind::H, 0}}));

  // An absent gate is no error, and the name changes all the same.
  const auto same = GateSet::without(*GateSet::parse("rz-sx-cx"), "cy");
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->name, "rz-sx-cx without cy");
  EXPECT_EQ(same->gates, GateSet::parse("rz-sx-cx")->gates);

  const auto bad = GateSet::without(GateSet::native(), "x,cnot");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "unknown gate `cnot`");
  EXPECT_EQ(GateSet::without(GateSet::native(), "").error(), "unknown gate ``");
}

TEST(GateName, ControlsHaveNoUpperBound) {
  const auto many = transpile::named(std::string(70, 'c') + "z");
  ASSERT_TRUE(many.has_value());
  EXPECT_EQ(many->first, GateKind(GateKind::Z));
  EXPECT_EQ(many->second, 70u);
  // Only lower-case c counts as a control.
  EXPECT_EQ(transpile::named("Cx").error(), "unknown gate `Cx`");
  EXPECT_EQ(transpile::named(" \t").error(), "unknown gate ``");
}

} // namespace
