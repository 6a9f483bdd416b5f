#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <numbers>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/equiv.hpp"
#include "analysis/observable.hpp"
#include "device/calibration.hpp"
#include "device/route.hpp"
#include "limited_child.hpp"
#include "observable_fixture.hpp"
#include "program_builder.hpp"
#include "python_check.hpp"
#include "qasm/qasm.hpp"
#include "simulator/exec.hpp"
#include "simulator/state.hpp"
#include "simulator/tableau.hpp"

namespace {

using namespace vorn;
using namespace vorn::build;
using ir::GateKind;
using observable::Observable;
using observable::Pauli;
using observable::Product;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint64_t kMaxQubit = std::numeric_limits<std::uint64_t>::max();

// ---- parsing and the canonical text ----

Product term(double coefficient, std::vector<std::pair<std::uint64_t, Pauli>> factors = {}) {
  return Product{std::move(factors), coefficient};
}
constexpr Pauli X = Pauli::X;
constexpr Pauli Y = Pauli::Y;
constexpr Pauli Z = Pauli::Z;

// Equal terms, a coefficient that is not a number matching one that is not a number.
bool same_terms(const std::vector<Product> &a, const std::vector<Product> &b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const bool both_nan = std::isnan(a[i].coefficient) && std::isnan(b[i].coefficient);
    if (a[i].factors != b[i].factors || (!both_nan && a[i].coefficient != b[i].coefficient))
      return false;
  }
  return true;
}

std::string show(const std::vector<Product> &terms) {
  std::string out;
  for (const Product &t : terms) {
    out += "(" + std::to_string(t.coefficient) + ",";
    for (const auto &[q, p] : t.factors)
      out += " " + std::string(1, observable::letter(p)) + std::to_string(q);
    out += ") ";
  }
  return out;
}

struct Parsed {
  std::vector<Product> terms;
  std::uint64_t width;
  std::string canonical;
};

struct ParseCase {
  std::string text;
  std::optional<Parsed> want; // nothing: `message` is expected
  std::string message = {};
};

std::vector<ParseCase> parse_cases() {
  const std::string no_terms = "the observable has no terms";
  auto needs = [](std::string word) {
    return "`" + word + "` needs a qubit number after each Pauli letter";
  };
  auto twice = [](int q) { return "qubit " + std::to_string(q) + " appears twice in one term"; };
  auto not_pauli = [](std::string letter) {
    return "`" + letter + "` is not a Pauli, expected I, X, Y or Z";
  };
  return {
      // The worked examples.
      {"Z0 Z1 + 0.5 X2",
       Parsed{{term(1, {{0, Z}, {1, Z}}), term(0.5, {{2, X}})}, 3, "Z0 Z1 + 0.5 X2"}},
      {"-x1*z0", Parsed{{term(-1, {{0, Z}, {1, X}})}, 2, "-Z0 X1"}},
      {"2 - 3 Y0", Parsed{{term(2), term(-3, {{0, Y}})}, 1, "2 - 3 Y0"}},
      {"I4", Parsed{{term(1)}, 0, "1"}},
      {"X0 * -1", Parsed{{term(1, {{0, X}}), term(-1)}, 1, "X0 - 1"}},
      {"X0 - - Z1", Parsed{{term(1, {{0, X}}), term(-1), term(-1, {{1, Z}})}, 2, "X0 - 1 - Z1"}},
      {"- X0 + 2 Y1", Parsed{{term(-1, {{0, X}}), term(2, {{1, Y}})}, 2, "-X0 + 2 Y1"}},
      {"1e-3 X0", std::nullopt, needs("1e")},
      // No terms.
      {"", std::nullopt, no_terms},
      {" \t\n ", std::nullopt, no_terms},
      {"\u3000\u00a0", std::nullopt, no_terms},
      {"+++", std::nullopt, no_terms},
      // Constants, repeats, width.
      {"0", Parsed{{term(0)}, 0, "0"}},
      {"I0", Parsed{{term(1)}, 0, "1"}},
      {"Z0 Z1 + Z0 Z1",
       Parsed{{term(1, {{0, Z}, {1, Z}}), term(1, {{0, Z}, {1, Z}})}, 2, "Z0 Z1 + Z0 Z1"}},
      {"Z3", Parsed{{term(1, {{3, Z}})}, 4, "Z3"}},
      {"+Z1+", Parsed{{term(1, {{1, Z}})}, 2, "Z1"}},
      // Letters, words and order.
      {"x0 y1 z2", Parsed{{term(1, {{0, X}, {1, Y}, {2, Z}})}, 3, "X0 Y1 Z2"}},
      {"X0Y1", Parsed{{term(1, {{0, X}, {1, Y}})}, 2, "X0 Y1"}},
      {"X1 X0", Parsed{{term(1, {{0, X}, {1, X}})}, 2, "X0 X1"}},
      {"X007", Parsed{{term(1, {{7, X}})}, 8, "X7"}},
      {"X0\u00a0Y1\u2003Z2", Parsed{{term(1, {{0, X}, {1, Y}, {2, Z}})}, 3, "X0 Y1 Z2"}},
      {"I0 X0", Parsed{{term(1, {{0, X}})}, 1, "X0"}},
      {"I0 I0", Parsed{{term(1)}, 0, "1"}},
      // Numbers.
      {"2 * 0.5 X0", Parsed{{term(1, {{0, X}})}, 1, "X0"}},
      {"1e3 X0", Parsed{{term(1000, {{0, X}})}, 1, "1000 X0"}},
      {"1.5E2 .5 5. Z0", Parsed{{term(375, {{0, Z}})}, 1, "375 Z0"}},
      {"0.0000001 Z0", Parsed{{term(1e-7, {{0, Z}})}, 1, "0.0000001 Z0"}},
      {"-inf Z0 + INFINITY", Parsed{{term(-kInf, {{0, Z}}), term(kInf)}, 1, "-inf Z0 + inf"}},
      {"nan X1 - NaN", Parsed{{term(kNaN, {{1, X}}), term(kNaN)}, 2, "NaN X1 + NaN"}},
      // Beyond the range: infinity, or 0 for a tiny value (the exponent cannot carry a sign).
      {"1e400 X0 + 0." + std::string(400, '0') + "1",
       Parsed{{term(kInf, {{0, X}}), term(0)}, 1, "inf X0 + 0"}},
      {"0.0000000000000000000000000000001e400 Z0", Parsed{{term(kInf, {{0, Z}})}, 1, "inf Z0"}},
      {"X18446744073709551615",
       Parsed{{term(1, {{kMaxQubit, X}})}, kMaxQubit, "X18446744073709551615"}},
      // Needs a qubit number.
      {"X", std::nullopt, needs("X")},
      {"XY0", std::nullopt, needs("XY0")},
      {"Z0 X99999999999999999999", std::nullopt, needs("X99999999999999999999")},
      {"X18446744073709551616", std::nullopt, needs("X18446744073709551616")},
      {"2X0", std::nullopt, needs("2X0")},
      {"0.5X0", std::nullopt, needs("0.5X0")},
      {"1e", std::nullopt, needs("1e")},
      // Duplicates before letters.
      {"X0 X0", std::nullopt, twice(0)},
      {"X0 I0", std::nullopt, twice(0)},
      {"X0 Q0", std::nullopt, twice(0)},
      {"Z5 * Y05", std::nullopt, twice(5)},
      {"X0 + X0 X1 X1", std::nullopt, twice(1)},
      // Not a Pauli.
      {"Q0 X0", std::nullopt, not_pauli("Q")},
      {"A0", std::nullopt, not_pauli("A")},
      {"a0", std::nullopt, not_pauli("A")},
      {"20X0", std::nullopt, not_pauli("2")},
      {"\u00e90", std::nullopt, not_pauli("\u00e9")},
      // The first problem in text order wins.
      {"A0 + X", std::nullopt, not_pauli("A")},
      {"X + A0", std::nullopt, needs("X")},
  };
}

TEST(ObservableParse, Table) {
  for (const ParseCase &c : parse_cases()) {
    SCOPED_TRACE("text: " + c.text);
    const auto got = Observable::parse(c.text);
    if (!c.want) {
      ASSERT_FALSE(got.has_value()) << got->text();
      EXPECT_EQ(got.error(), c.message);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_TRUE(same_terms(got->terms, c.want->terms))
        << show(got->terms) << " vs " << show(c.want->terms);
    EXPECT_EQ(got->width, c.want->width);
    EXPECT_EQ(got->text(), c.want->canonical);
    std::ostringstream shown;
    shown << *got;
    EXPECT_EQ(shown.str(), c.want->canonical);
    // The canonical text reads back as the same terms and width.
    const auto again = Observable::parse(got->text());
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_TRUE(same_terms(again->terms, got->terms)) << show(again->terms);
    EXPECT_EQ(again->width, got->width);
  }
}

// Random observables with coefficients of every size print and read back unchanged.
TEST(ObservableParse, CanonicalTextRoundTrips) {
  fixture::Rng rng{99};
  for (int round = 0; round < 300; ++round) {
    Observable o = fixture::random_observable(1 + rng.below(200), 1 + rng.below(6), 5, round);
    for (Product &t : o.terms) {
      switch (rng.below(5)) {
      case 0:
        t.coefficient = std::ldexp(rng.uniform() - 0.5, static_cast<int>(rng.below(200)) - 100);
        break;
      case 1:
        t.coefficient = rng.below(2) == 0 ? 1.0 : -1.0;
        break;
      case 2:
        t.coefficient = std::ldexp(rng.uniform(), -1070); // subnormal
        break;
      default:
        break;
      }
    }
    const auto back = Observable::parse(o.text());
    ASSERT_TRUE(back.has_value()) << o.text() << ": " << back.error();
    EXPECT_EQ(back->terms, o.terms) << o.text();
    EXPECT_EQ(back->width, o.width) << o.text();
  }
}

// ---- the value in a state ----

// Product::value of every term of random observables equals the reference, which applies the
// Paulis as gates; through a renumbering it reads the renumbered qubits.
TEST(ObservableValue, MatchesPaulisAppliedAsGates) {
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    const auto qubits = static_cast<std::uint32_t>(3 + seed % 6);
    const auto state = fixture::full_state(fixture::random_circuit(qubits, 40, seed));
    const Observable o = fixture::random_observable(qubits, 6, qubits, seed);
    EXPECT_NEAR(o.value(state), fixture::reference_value(state, o), 1e-12) << o;

    // Read through a reversal: the term on qubit q reads state qubit n - 1 - q.
    std::vector<std::uint64_t> reverse(qubits);
    for (std::uint32_t q = 0; q < qubits; ++q)
      reverse[q] = qubits - 1 - q;
    for (const Product &t : o.terms) {
      Product moved{{}, t.coefficient};
      for (const auto &[q, p] : t.factors)
        moved.factors.emplace_back(reverse[q], p);
      EXPECT_NEAR(t.value(state, reverse), fixture::reference_value(state, Observable{{moved}, 0}),
                  1e-12);
    }
  }
}

// On random Clifford states the stabilizer value of each product equals its state-vector value.
TEST(ObservableValue, StabilizerValueMatchesStateVector) {
  for (std::uint64_t seed = 1; seed <= 30; ++seed) {
    const auto qubits = static_cast<std::uint32_t>(3 + seed % 6);
    const ir::Program p = fixture::random_circuit(qubits, 30, seed, {.clifford_only = true});
    const auto state = fixture::full_state(p);
    auto [outcome, tableau] =
        simulator::exec::execute_sampled(p, {.shots = 0, .seed = 1, .keep_state = false},
                                         simulator::tableau::Tableau::create(qubits));
    std::vector<std::uint64_t> identity(qubits);
    for (std::uint32_t q = 0; q < qubits; ++q)
      identity[q] = q;
    const Observable o = fixture::random_observable(qubits, 8, qubits, seed + 1000);
    for (const Product &t : o.terms) {
      simulator::tableau::Tableau copy = tableau;
      EXPECT_NEAR(t.stabilizer_value(copy, identity), t.value(state, identity), 1e-12)
          << "seed " << seed << " term " << Observable{{t}, 0} << "\n"
          << p;
    }
  }
}

// ---- the layout ----

TEST(ObservableLayout, Table) {
  struct Case {
    const char *text;
    std::vector<std::uint64_t> layout;
    std::string want; // canonical text, or the message
  };
  const std::vector<Case> cases = {
      {"Z1", {1, 0}, "Z0"},
      {"X0 Z2 + 0.5 Y1", {2, 0, 1}, "Z1 X2 + 0.5 Y0"},
      {"X0 Z2", {2, 0, 1, 3, 4}, "Z1 X2"},
      {"3 - Z0", {0}, "3 - Z0"},
      {"3", {}, "3"},
      {"X0 Z2", {1, 0}, "the observable names qubit 2 but the program has 2"},
      {"Z18446744073709551615",
       {0, 1, 2},
       "the observable names qubit 18446744073709551615 but the program has 3"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    const auto o = Observable::parse(c.text);
    ASSERT_TRUE(o.has_value());
    const auto moved = observable::through_layout(*o, c.layout);
    if (moved) {
      EXPECT_EQ(moved->text(), c.want);
      const auto reparsed = Observable::parse(c.want);
      EXPECT_EQ(moved->width, reparsed->width);
    } else {
      EXPECT_EQ(moved.error(), c.want);
    }
  }
}

ir::Program swap_fixture() {
  return program(
      ir::Profile::Unrestricted, {.qubits = 2},
      {block("entry", {gate(GateKind::X, {}, {0}), gate(GateKind::Swap, {}, {0, 1})}, ret())});
}

// x on qubit 0, then swap: qubit 1 holds the 1. Elision drops the swap and renumbers; the
// observable must follow the layout to keep its meaning.
TEST(ObservableLayout, SwapElisionKeepsTheValue) {
  const Observable z1 = *Observable::parse("Z1");
  const ir::Program source = swap_fixture();
  EXPECT_EQ(observable::expectation(source, z1), -1.0);

  ir::Program elided = source;
  const auto [layout, removed] = route::elide_swaps(elided);
  ASSERT_EQ(removed, 1u);
  const auto moved = observable::through_layout(z1, layout);
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_EQ(observable::expectation(elided, *moved), -1.0);
  // Without the layout the elided program reads the wrong qubit.
  EXPECT_EQ(observable::expectation(elided, z1), 1.0);
}

// ---- exact expectation values ----

Observable parse(const char *text) {
  auto o = Observable::parse(text);
  if (!o)
    throw std::runtime_error(o.error());
  return *o;
}

double value_of(const ir::Program &p, const char *text) {
  const auto got = observable::expectation(p, parse(text));
  if (!got)
    throw std::runtime_error(got.error().message);
  return *got;
}

std::string message_of(const ir::Program &p, const char *text) {
  const auto got = observable::expectation(p, parse(text));
  return got ? "value " + std::to_string(*got) : got.error().message;
}

ir::Program one_block(std::uint32_t qubits, std::uint32_t results, std::vector<ir::Op> ops) {
  return program(ir::Profile::Unrestricted, {.qubits = qubits, .results = results, .values = 4},
                 {block("entry", std::move(ops), ret())});
}

TEST(Expectation, WidthIsCheckedAgainstTheQubitCount) {
  const ir::Program p = one_block(3, 0, {gate(GateKind::H, {}, {0})});
  EXPECT_EQ(message_of(p, "Z0 + X3"), "the observable names qubit 3 but the program has 3");
  EXPECT_EQ(message_of(p, "Z18446744073709551615"),
            "the observable names qubit 18446744073709551615 but the program has 3");
  EXPECT_EQ(message_of(p, "Z18446744073709551615 + 2"),
            "the observable names qubit 18446744073709551615 but the program has 3");
  EXPECT_DOUBLE_EQ(value_of(p, "X0 + Z2"), 2.0);
}

// Constant terms need no engine: a program far too wide for any exact engine still gives them.
TEST(Expectation, ConstantsRunNoEngine) {
  std::vector<ir::Op> ops;
  for (QubitId q = 0; q < 60; ++q) {
    ops.push_back(gate(GateKind::H, {}, {q}));
    ops.push_back(gate(GateKind::T, {}, {q}));
    ops.push_back(gate(GateKind::X, {q}, {(q + 1) % 60}));
  }
  const ir::Program p = one_block(60, 0, std::move(ops));
  EXPECT_DOUBLE_EQ(value_of(p, "2 - 0.5 + I7"), 2.5);
}

TEST(Expectation, EdgeCases) {
  struct Case {
    const char *name;
    ir::Program program;
    const char *observable;
    double want;
  };
  const double theta = 0.9;
  const std::vector<Case> cases = {
      // The final measurements go; the cone of Z1 holds no gate.
      {"H then measure, Z0",
       one_block(2, 2, {gate(GateKind::H, {}, {0}), measure(0, 0), measure(1, 1)}), "Z0", 0.0},
      {"H then measure, X0",
       one_block(2, 2, {gate(GateKind::H, {}, {0}), measure(0, 0), measure(1, 1)}), "X0", 1.0},
      {"H then measure, Z1",
       one_block(2, 2, {gate(GateKind::H, {}, {0}), measure(0, 0), measure(1, 1)}), "Z1", 1.0},
      // Classical cones: x, cx and rz only.
      {"classical Z",
       one_block(2, 0,
                 {gate(GateKind::X, {}, {0}), gate(GateKind::X, {0}, {1}),
                  gate(GateKind::Rz, {}, {1}, {real(0.3)})}),
       "3 Z1 - 2 Z0 Z1", -5.0},
      {"classical X",
       one_block(2, 0,
                 {gate(GateKind::X, {}, {0}), gate(GateKind::X, {0}, {1}),
                  gate(GateKind::Rz, {}, {1}, {real(0.3)})}),
       "X1 + Y0 Z1", 0.0},
      // A recorded-only measurement is removed: X0 keeps its value 1.
      {"recorded measurement",
       one_block(1, 1, {gate(GateKind::H, {}, {0}), measure(0, 0), record_result(0)}), "X0", 1.0},
      // A measurement whose qubit is used again stays: the branches average Z1 to cos θ.
      {"measure then gate",
       one_block(2, 1,
                 {gate(GateKind::Ry, {}, {0}, {real(theta)}), measure(0, 0),
                  gate(GateKind::X, {0}, {1})}),
       "Z1 + X0", std::cos(theta)},
      // A measurement whose result is read later stays too; the collapse kills X0.
      {"measure read later",
       one_block(1, 1,
                 {gate(GateKind::Ry, {}, {0}, {real(theta)}), measure(0, 0),
                  assign(0, ir::Scalar::i1(), read(0))}),
       "X0 + Z0", std::cos(theta)},
      // A reset of a superposed qubit: two paths reach one outcome, and both count.
      {"reset of a superposed qubit",
       one_block(1, 0, {gate(GateKind::H, {}, {0}), reset(0), gate(GateKind::H, {}, {0})}),
       "X0 - Z0", 1.0},
      {"reset on one path",
       one_block(2, 0,
                 {gate(GateKind::Ry, {}, {0}, {real(theta)}), gate(GateKind::X, {0}, {1}), reset(0),
                  gate(GateKind::Ry, {}, {0}, {real(0.5)})}),
       "Z1 + X0", std::cos(theta) + std::sin(0.5)},
      // A measurement in a block that branches stays; both branches end in the last block.
      {"branching",
       program(ir::Profile::Unrestricted, {.qubits = 2, .results = 1, .values = 4},
               {block("entry",
                      {gate(GateKind::Ry, {}, {0}, {real(theta)}), measure(0, 0),
                       assign(0, ir::Scalar::i1(), read(0))},
                      cond_br(val(0), 1, 2)),
                block("one", {gate(GateKind::X, {}, {1})}, br(2)), block("end", {}, ret())}),
       "Z1", std::cos(theta)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = observable::expectation(c.program, parse(c.observable));
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_NEAR(*got, c.want, 1e-12);
  }
}

TEST(Expectation, BranchPathMessages) {
  // 31 qubits that all meet the measured one, which is used again: Clifford, they are explored
  // on the tableau, where each copies the coin; with a t gate they need a state vector.
  std::vector<ir::Op> meeting{gate(GateKind::H, {}, {0}), measure(0, 0)};
  for (QubitId q = 1; q < 31; ++q)
    meeting.push_back(gate(GateKind::X, {0}, {q}));
  const ir::Program clifford = one_block(31, 1, meeting);
  EXPECT_NEAR(value_of(clifford, "Z30 + 0.5 Z0 Z30 - X1"), 0.5, 1e-12);
  meeting.push_back(gate(GateKind::T, {}, {30}));
  const ir::Program wide = one_block(31, 1, std::move(meeting));
  EXPECT_EQ(message_of(wide, "Z30"),
            "expectation values need a state vector, which supports at most 30 qubits");
  // Declared over 31 but touching three: explored over those three.
  const ir::Program sparse =
      one_block(31, 1, {gate(GateKind::H, {}, {0}), measure(0, 0), gate(GateKind::X, {0}, {30})});
  EXPECT_NEAR(value_of(sparse, "Z30 + Z0 Z30 + X0"), 1.0, 1e-12);

  // Fifteen measured coin flips on one qubit need more runs than exploration makes.
  std::vector<ir::Op> ops;
  for (ResultId r = 0; r < 15; ++r) {
    ops.push_back(gate(GateKind::H, {}, {0}));
    ops.push_back(measure(0, r));
  }
  ops.push_back(gate(GateKind::H, {}, {0}));
  EXPECT_EQ(message_of(one_block(1, 15, std::move(ops)), "Z0"),
            "the program has too many measurement branches to average exactly");
}

TEST(Expectation, MatchesStateVectorOnRandomCircuits) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    const auto qubits = static_cast<std::uint32_t>(3 + seed % 10);
    ir::Program p = fixture::random_circuit(qubits, 4 * qubits, seed);
    const Observable o = fixture::random_observable(qubits, 5, 3, seed * 13);
    const double want = fixture::reference_expectation(p, o);
    if (seed % 2 == 0) { // measured at the end: the measurements do not change the value
      p.num_results = qubits;
      for (std::uint32_t q = 0; q < qubits; ++q)
        p.blocks[0].ops.push_back(measure(q, q));
    }
    const auto got = observable::expectation(p, o);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_NEAR(*got, want, 1e-10) << "seed " << seed << " " << o << "\n" << p;
  }
}

// A GHZ chain over 20 qubits, a 21st qubit that only x and a cx onto the chain touch, and
// Clifford gates sprinkled in: the cones of the terms are narrow (state vector), classical
// (bits: Z20 sees only the x and the cx) or span all 21 qubits (tableau).
ir::Program clifford_21() {
  std::vector<ir::Op> ops;
  ops.push_back(gate(GateKind::X, {}, {20}));
  ops.push_back(gate(GateKind::X, {20}, {19}));
  ops.push_back(gate(GateKind::H, {}, {0}));
  for (QubitId q = 0; q + 1 < 20; ++q)
    ops.push_back(gate(GateKind::X, {q}, {q + 1}));
  ops.push_back(gate(GateKind::S, {}, {5}));
  ops.push_back(gate(GateKind::H, {}, {7}));
  ops.push_back(gate(GateKind::Sdg, {}, {12}));
  ops.push_back(gate(GateKind::Y, {}, {2}));
  ops.push_back(gate(GateKind::Z, {3}, {8}));
  ops.push_back(gate(GateKind::Sx, {}, {19}));
  return one_block(21, 0, std::move(ops));
}

TEST(Expectation, CliffordProgramOf21Qubits) {
  const ir::Program p = clifford_21();
  const auto state = fixture::full_state(p);
  std::vector<Observable> observables = {
      parse("Z20"),
      parse("-2 Z20 + X20"),
      parse("Z0 Z1 - X0 X1 + 0.5 Y0 X1"),
      parse("Y19 Z20 + X0 X1 X2 X3 X4 X5 X6 X7 X8 X9 X10 X11 X12 X13 X14 X15 X16 X17 X18"),
      parse("X0 X1 Y2 X3 X4 Y5 X6 Z7 X8 X9 X10 X11 Y12 X13 X14 X15 X16 X17 X18 Z19"),
      parse("Z4 Z17 + Z0 Z19 - Z1 Z18")};
  for (std::uint64_t seed = 1; seed <= 6; ++seed)
    observables.push_back(fixture::random_observable(21, 6, 8, seed));
  for (const Observable &o : observables) {
    const auto got = observable::expectation(p, o);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_NEAR(*got, fixture::reference_value(state, o), 1e-10) << o;
  }
}

// The same program with a measurement steering a later gate: exploration runs on the tableau,
// and the average equals that of exploration on the state vector.
TEST(Expectation, CliffordBranchesOf21Qubits) {
  ir::Program p = clifford_21();
  p.num_results = 2;
  auto &ops = p.blocks[0].ops;
  ops.push_back(gate(GateKind::H, {}, {9}));
  ops.push_back(measure(9, 0));
  ops.push_back(gate(GateKind::X, {9}, {10}));
  ops.push_back(measure(4, 1));
  ops.push_back(gate(GateKind::H, {}, {4}));

  auto explored = equiv::explore_with<simulator::state::State>(p);
  ASSERT_TRUE(explored.has_value());
  ASSERT_LT(explored->unexplored, 1e-9);
  std::vector<Observable> observables = {parse("Z10 + X4 - 2 Z9 Z10"),
                                         parse("X0 X1 X2 X3 Y5 X6 Z7 X8 X11 Y12 X13 X14 X15 X16")};
  for (std::uint64_t seed = 1; seed <= 4; ++seed)
    observables.push_back(fixture::random_observable(21, 5, 6, seed + 50));
  for (const Observable &o : observables) {
    double want = 0.0;
    for (const auto &[key, branch] : explored->outcomes)
      want += branch.probability *
              fixture::reference_value(std::get<simulator::state::State>(branch.state), o);
    const auto got = observable::expectation(p, o);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_NEAR(*got, want, 1e-10) << o;
  }
}

// Each term on its own light cone, as the expectation value was computed term by term: the
// state vector over the cone up to 16 qubits, the tableau over wider (Clifford) cones.
double per_cone(const ir::Program &p, const Observable &o) {
  double sum = 0.0;
  for (const Product &term : o.terms) {
    if (term.factors.empty()) {
      sum += term.coefficient;
      continue;
    }
    const observable::Cone c = observable::cone(p, term);
    if (c.program.num_qubits <= 16) {
      sum += term.value(fixture::full_state(c.program), c.number);
    } else {
      auto tableau = simulator::exec::execute_sampled(
                         c.program, {.shots = 0, .seed = 1},
                         simulator::tableau::Tableau::create(c.program.num_qubits))
                         .second;
      sum += term.stabilizer_value(tableau, c.number);
    }
  }
  return sum;
}

struct OneRunCase {
  std::string name;
  std::uint32_t qubits;
  std::size_t gates;
  std::size_t terms;
  std::size_t weight;
  fixture::Mix mix = {};
};
void PrintTo(const OneRunCase &c, std::ostream *os) { *os << c.name; }

class OneRun : public ::testing::TestWithParam<OneRunCase> {};

// Deep circuits, whose cones cover every qubit, are evaluated from one run of the whole program;
// shallow wide ones term by term: either way the value is the cones' within 1e-12.
TEST_P(OneRun, AgreesWithTheLightCones) {
  const OneRunCase &c = GetParam();
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    const ir::Program p = fixture::random_circuit(c.qubits, c.gates, seed, c.mix);
    const Observable o = fixture::random_observable(c.qubits, c.terms, c.weight, seed * 31);
    const auto got = observable::expectation(p, o);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_NEAR(*got, per_cone(p, o), 1e-12) << c.name << " seed " << seed;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, OneRun,
    ::testing::Values(OneRunCase{"deep_10", 10, 300, 20, 3}, OneRunCase{"deep_14", 14, 400, 20, 2},
                      OneRunCase{"shallow_16", 16, 12, 20, 2},
                      OneRunCase{"shallow_22", 22, 15, 20, 2},
                      OneRunCase{"clifford_24", 24, 300, 20, 3, {.clifford_only = true}},
                      OneRunCase{"clifford_shallow_24", 24, 20, 20, 2, {.clifford_only = true}}),
    [](const auto &info) { return info.param.name; });

// A loop on a measured bit that always reads 1 ends at the run's step limit, as `run` does.
TEST(Expectation, NeverEndingLoopIsTheStepLimit) {
  const ir::Program p =
      program(ir::Profile::Unrestricted, {.qubits = 1, .results = 1, .values = 1},
              {block({gate(GateKind::X, {}, {0})}, br(1)),
               block({measure(0, 0), assign(0, ir::Scalar::i1(), read(0))}, cond_br(val(0), 1, 2)),
               block({}, ret())});
  const auto got = observable::expectation(p, parse("Z0"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, Failure::Kind::StepLimit);
  EXPECT_EQ(got.error().message, "execution did not terminate within the step limit");
}

// A 40-qubit GHZ state with t on its last qubit: X on every qubit reads cos(π/4) through
// propagation, and Z on any pair reads 1.
TEST(Expectation, WideGhzWithT) {
  std::vector<ir::Op> ops{gate(GateKind::H, {}, {0})};
  for (QubitId q = 0; q + 1 < 40; ++q)
    ops.push_back(gate(GateKind::X, {q}, {q + 1}));
  ops.push_back(gate(GateKind::T, {}, {39}));
  const ir::Program p = one_block(40, 0, std::move(ops));
  std::string all_x;
  for (int q = 0; q < 40; ++q)
    all_x += "X" + std::to_string(q) + " ";
  EXPECT_NEAR(value_of(p, all_x.c_str()), std::cos(std::numbers::pi / 4), 1e-12);
  EXPECT_NEAR(value_of(p, "Z3 Z39 - 0.5 Z0"), 1.0, 1e-12);
  EXPECT_NEAR(value_of(p, "Z0"), 0.0, 1e-12);
}

TEST(Terminal, RemovesOnlyUnseenMeasurements) {
  const ir::Program p = program(
      ir::Profile::Unrestricted, {.qubits = 3, .results = 4, .values = 4},
      {block("entry",
             {measure(0, 0), gate(GateKind::H, {}, {0}), measure(1, 1),
              assign(0, ir::Scalar::i1(), read(1)), measure(2, 2), record_result(2), measure(2, 3)},
             cond_br(val(0), 1, 2)),
       block("then", {measure(0, 0), reset(0), measure(1, 1), message("m"), measure(2, 2)}, ret()),
       block("else", {measure(0, 0), gate(GateKind::X, {1}, {2}), measure(1, 3)}, unreachable())});
  const ir::Program t = observable::terminal(p);
  // The entry block branches: unchanged.
  EXPECT_EQ(t.blocks[0].ops, p.blocks[0].ops);
  // "then": the measurement before the reset stays; the other two go.
  EXPECT_EQ(t.blocks[1].ops, (std::vector<ir::Op>{measure(0, 0), reset(0), message("m")}));
  // "else": no later op touches qubit 0, and qubit 1's measurement is the last op: both go.
  EXPECT_EQ(t.blocks[2].ops, (std::vector<ir::Op>{gate(GateKind::X, {1}, {2})}));

  // A read of a result keeps its measurement; the later, unseen measurement goes.
  const ir::Program q =
      one_block(1, 2, {measure(0, 0), assign(0, ir::Scalar::i1(), read(0)), measure(0, 1)});
  EXPECT_EQ(observable::terminal(q).blocks[0].ops,
            (std::vector<ir::Op>{measure(0, 0), assign(0, ir::Scalar::i1(), read(0))}));
  // A measurement that stays keeps the earlier measurements of its qubit.
  const ir::Program r =
      one_block(1, 2, {measure(0, 0), measure(0, 1), assign(0, ir::Scalar::i1(), read(1))});
  EXPECT_EQ(observable::terminal(r).blocks[0].ops, r.blocks[0].ops);
}

TEST(Cone, KeepsTheOpsThatReachTheTerm) {
  const ir::Program p = one_block(5, 0,
                                  {gate(GateKind::H, {}, {4}), gate(GateKind::X, {4}, {3}),
                                   message("keep"), gate(GateKind::H, {}, {1}),
                                   gate(GateKind::X, {3}, {1}), gate(GateKind::T, {}, {0})});
  const observable::Cone c = observable::cone(p, parse("Z1").terms[0]);
  EXPECT_EQ(c.program.num_qubits, 3u);
  EXPECT_EQ(c.number[1], 0u);
  EXPECT_EQ(c.number[3], 1u);
  EXPECT_EQ(c.number[4], 2u);
  EXPECT_EQ(
      c.program.blocks[0].ops,
      (std::vector<ir::Op>{gate(GateKind::H, {}, {2}), gate(GateKind::X, {2}, {1}), message("keep"),
                           gate(GateKind::H, {}, {0}), gate(GateKind::X, {1}, {0})}));
  EXPECT_EQ(c.program.name, p.name);
  EXPECT_EQ(c.program.blocks[0].term, p.blocks[0].term);
}

// ---- noisy values and extrapolation ----

// Error rates of 0 on every qubit and pair, no T1 or T2: no trajectory meets any noise.
calibration::Calibration quiet(std::uint32_t qubits) {
  calibration::Calibration cal;
  for (std::uint64_t a = 0; a < qubits; ++a) {
    cal.single_error.set(a, 0.0);
    cal.readout_error.set(a, 0.0);
    for (std::uint64_t b = a + 1; b < qubits; ++b)
      cal.cx_error.set({a, b}, 0.0);
  }
  cal.qubits = qubits;
  return cal;
}

TEST(NoisyExpectation, WithoutErrorsEqualsTheExactValue) {
  for (std::uint64_t seed = 1; seed <= 10; ++seed) {
    const auto qubits = static_cast<std::uint32_t>(3 + seed % 6);
    ir::Program p = fixture::random_circuit(qubits, 5 * qubits, seed);
    const Observable o = fixture::random_observable(qubits, 5, 3, seed * 5);
    const double want = fixture::reference_expectation(p, o);
    // Measured at the end: those measurements are not part of the state being averaged.
    p.num_results = qubits;
    for (std::uint32_t q = 0; q < qubits; ++q)
      p.blocks[0].ops.push_back(measure(q, q));
    const auto got = observable::noisy_expectation(p, o, quiet(qubits), 3, seed);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_NEAR(*got, want, 1e-10) << o;
  }
}

// x on one qubit with gate error e: the depolarizing Pauli is X, Y or Z alike, and X or Y turns
// Z0 from -1 to +1, so the number k of flipped trajectories among N follows Binomial(N, 2e/3)
// and the average is -1 + 2k / N. Chi-square with one degree of freedom at p = 0.001.
TEST(NoisyExpectation, DepolarizedFlipsFollowTheBinomial) {
  const double e = 0.3;
  const std::uint64_t n = 4000;
  calibration::Calibration cal = quiet(1);
  cal.single_error.set(0, e);
  const ir::Program p = one_block(1, 0, {gate(GateKind::X, {}, {0})});
  for (const std::uint64_t seed : {1u, 2u, 3u}) {
    const auto got = observable::noisy_expectation(p, parse("Z0"), cal, n, seed);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    const double k = (*got + 1.0) * static_cast<double>(n) / 2.0;
    EXPECT_NEAR(k, std::round(k), 1e-6);
    const double mean = static_cast<double>(n) * 2.0 * e / 3.0;
    const double variance = mean * (1.0 - 2.0 * e / 3.0);
    EXPECT_LT((k - mean) * (k - mean) / variance, 10.83) << "seed " << seed << " k " << k;
  }
}

// A block that branches to itself for ever.
ir::Program endless(std::uint32_t qubits) {
  return program(ir::Profile::Unrestricted, {.qubits = qubits},
                 {block("spin", {gate(GateKind::H, {}, {0})}, br(0))});
}

TEST(NoisyExpectation, Messages) {
  struct Case {
    const char *name;
    ir::Program program;
    const char *observable;
    std::string message;
    Failure::Kind kind = Failure::Kind::InvalidInput;
  };
  std::vector<ir::Op> wide_ops;
  for (QubitId q = 0; q < 31; ++q)
    wide_ops.push_back(gate(GateKind::X, {}, {q}));
  const std::vector<Case> cases = {
      {"width", one_block(3, 0, {}), "Z0 Z3", "the observable names qubit 3 but the program has 3"},
      {"highest qubit", one_block(3, 0, {}), "Z18446744073709551615",
       "the observable names qubit 18446744073709551615 but the program has 3"},
      // Even a classical program: the trajectories run on the state vector.
      {"31 qubits", one_block(31, 0, std::move(wide_ops)), "Z0",
       "expectation values need a state vector, which supports at most 30 qubits"},
      {"step limit", endless(1), "Z0", "execution did not terminate within the step limit",
       Failure::Kind::StepLimit},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const calibration::Calibration cal = quiet(c.program.num_qubits);
    const auto noisy = observable::noisy_expectation(c.program, parse(c.observable), cal, 2, 1);
    ASSERT_FALSE(noisy.has_value());
    EXPECT_EQ(noisy.error().message, c.message);
    EXPECT_EQ(noisy.error().kind, c.kind);
    const auto zne = observable::extrapolate(c.program, parse(c.observable), cal, 2, 1);
    ASSERT_FALSE(zne.has_value());
    EXPECT_EQ(zne.error().message, c.message);
    EXPECT_EQ(zne.error().kind, c.kind);
  }
}

// The three values are noisy values at the scaled calibrations with the caller's shots and seed,
// and the extrapolation is computed from them in the stated order.
TEST(Extrapolate, CombinesThreeSameSeedAverages) {
  ir::Program p = fixture::random_circuit(4, 24, 8);
  const Observable o = parse("Z0 Z1 - 0.5 X2 + Y3 Z0");
  calibration::Calibration cal = quiet(4);
  for (std::uint64_t q = 0; q < 4; ++q)
    cal.single_error.set(q, 0.01 * static_cast<double>(q + 1));
  cal.cx_error.set({0, 1}, 0.05);
  cal.cx_error.set({1, 2}, 0.03);
  const std::uint64_t shots = 300;
  const std::uint64_t seed = 17;
  const auto got = observable::extrapolate(p, o, cal, shots, seed);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  double e[3];
  for (int k = 0; k < 3; ++k) {
    const auto value =
        observable::noisy_expectation(p, o, cal.scaled(static_cast<double>(k + 1)), shots, seed);
    ASSERT_TRUE(value.has_value()) << value.error().message;
    e[k] = *value;
  }
  EXPECT_EQ(got->e1, e[0]);
  EXPECT_EQ(got->e2, e[1]);
  EXPECT_EQ(got->e3, e[2]);
  EXPECT_EQ(got->extrapolated, (e[0] * 3.0 - 3.0 * e[1]) + e[2]);
  // More noise moves the value: the scales are really applied.
  EXPECT_NE(got->e1, got->e3);
}

// ---- noisy trajectories over the qubits the program touches ----

// A device of `qubits` qubits on a line whose tables differ from qubit to qubit and from edge to
// edge: gate and readout errors, gate and readout times, T1 and T2.
calibration::Calibration uneven_line(std::uint32_t qubits) {
  calibration::Calibration cal;
  for (std::uint64_t q = 0; q < qubits; ++q) {
    const double k = static_cast<double>(q % 5 + 1);
    cal.single_error.set(q, 0.002 * k);
    cal.readout_error.set(q, 0.01 * k);
    cal.single_time.set(q, 30.0 + k);
    cal.readout_time.set(q, 800.0 + 40.0 * k);
    cal.t1.set(q, 20'000.0 * k);
    cal.t2.set(q, 15'000.0 * k);
    if (q + 1 < qubits) {
      cal.cx_error.set({q, q + 1}, 0.01 + 0.004 * k);
      cal.cx_time.set({q, q + 1}, 250.0 + 20.0 * k);
    }
  }
  cal.qubits = qubits;
  return cal;
}

ir::Program lowered(const std::string &body) {
  auto [p, diags] = qasm::lower("OPENQASM 3.0;\ninclude \"stdgates.inc\";\n" + body);
  if (!diags.empty())
    throw std::runtime_error(diags.front().message);
  return p;
}

// The average as it was computed before trajectories were narrowed: every trajectory on a state
// over the whole register, under the same hooks and streams.
double whole_register_average(const ir::Program &program, const Observable &o,
                              const calibration::Calibration &cal, std::uint64_t shots,
                              std::uint64_t seed) {
  const auto got = simulator::exec::average_noisy(
      observable::terminal(program), {.shots = shots, .seed = seed}, cal,
      [&](const simulator::state::State &state) { return o.value(state); });
  if (!got)
    throw std::runtime_error("the reference run did not finish");
  return *got;
}

struct TouchedCase {
  std::string name;
  std::string body; // after the header
  std::string observable;
};
void PrintTo(const TouchedCase &c, std::ostream *os) { *os << c.name; }

class Trajectories : public ::testing::TestWithParam<TouchedCase> {};

// A few qubits of a 12-qubit register under a calibration of the whole line: the trajectories,
// run on the touched qubits, draw what they drew over all 12, so the averages (and their
// extrapolation) agree to the rounding of the amplitudes.
TEST_P(Trajectories, OverTheTouchedQubitsDrawAsOverTheWholeRegister) {
  const TouchedCase &c = GetParam();
  const ir::Program p = lowered("qubit[12] q;\nbit[3] f;\n" + c.body);
  const Observable o = parse(c.observable.c_str());
  const calibration::Calibration cal = uneven_line(12);
  for (const std::uint64_t seed : {3u, 8u}) {
    const auto got = observable::noisy_expectation(p, o, cal, 300, seed);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_NEAR(*got, whole_register_average(p, o, cal, 300, seed), 1e-12) << "seed " << seed;
  }
  const auto zne = observable::extrapolate(p, o, cal, 100, 5);
  ASSERT_TRUE(zne.has_value()) << zne.error().message;
  EXPECT_NEAR(zne->e3, whole_register_average(p, o, cal.scaled(3.0), 100, 5), 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, Trajectories,
    ::testing::Values(TouchedCase{"straight",
                                  "ry(0.4) q[3];\nh q[9];\ncx q[9], q[11];\nrz(0.3) q[11];\n"
                                  "cx q[3], q[9];\n",
                                  "Z3 + 0.5 Z9 Z11 - 0.7 X11 + 0.3 Y9 + Z0 - X10"},
                      TouchedCase{"steered",
                                  "h q[9];\nry(0.8) q[11];\nf[0] = measure q[9];\n"
                                  "if (f[0]) x q[11];\nh q[9];\ncx q[9], q[3];\nry(0.2) q[10];\n",
                                  "Z3 + 0.5 Z9 Z11 - 0.7 X11 + 0.3 Y9 + Z0"},
                      TouchedCase{"reset_and_records",
                                  "h q[1];\ncx q[1], q[8];\nf[1] = measure q[8];\nreset q[8];\n"
                                  "ry(1.1) q[8];\nif (f[1]) z q[1];\nf[2] = measure q[1];\n",
                                  "Z8 - 0.4 X8 + Z1 Z8 + 0.25 X1"}),
    [](const auto &info) { return info.param.name; });

// Three qubits spread over a 30-qubit register, whose state would take 16 GiB: with every qubit
// alike on the calibration, the trajectories draw what they draw on the same program written
// over three qubits, in a few MiB.
TEST(NoisyExpectation, IdleQubitsOfTheRegisterTakeNoMemory) {
  if (!vorn::fixture::kAddressCapsWork)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the cap allows";
  calibration::Calibration alike;
  for (std::uint64_t q = 0; q < 30; ++q) {
    alike.single_error.set(q, 0.01);
    alike.readout_error.set(q, 0.03);
    alike.t1.set(q, 50'000.0);
    alike.t2.set(q, 40'000.0);
    alike.single_time.set(q, 35.0);
    if (q + 1 < 30) {
      alike.cx_error.set({q, q + 1}, 0.02);
      alike.cx_time.set({q, q + 1}, 300.0);
    }
  }
  alike.qubits = 30;
  const std::string body = "h q[A];\nry(0.6) q[B];\ncx q[A], q[B];\nf[0] = measure q[A];\n"
                           "if (f[0]) x q[C];\nh q[A];\ncx q[B], q[C];\n";
  const auto on = [&](const std::string &a, const std::string &b, const std::string &c) {
    std::string text = body;
    for (const auto &[from, to] : {std::pair{"q[A]", a}, {"q[B]", b}, {"q[C]", c}})
      for (std::size_t at; (at = text.find(from)) != std::string::npos;)
        text.replace(at, 4, to);
    return text;
  };
  const ir::Program small = lowered("qubit[3] q;\nbit[1] f;\n" + on("q[0]", "q[1]", "q[2]"));
  const ir::Program spread = lowered("qubit[30] q;\nbit[1] f;\n" + on("q[4]", "q[17]", "q[29]"));
  const auto want =
      observable::noisy_expectation(small, parse("Z0 + 0.5 X1 Z2 - Y0"), alike, 200, 7);
  ASSERT_TRUE(want.has_value()) << want.error().message;
  const int code = vorn::fixture::in_capped_child(std::size_t{256} << 20, [&] {
    const auto got =
        observable::noisy_expectation(spread, parse("Z4 + 0.5 X17 Z29 - Y4"), alike, 200, 7);
    if (!got)
      return 1;
    return std::abs(*got - *want) < 1e-12 ? 0 : 2;
  });
  EXPECT_EQ(code, 0) << "1: no value, 2: another value, 100: cap refused, 101: threw";
}

// A state vector that cannot be allocated is an error value on every road: a 28-qubit cone,
// 28-qubit branches and 28-qubit trajectories, under an address-space limit of 1 GiB.
TEST(Expectation, FailedAllocationIsAnErrorValue) {
  if (!vorn::fixture::kAddressCapsWork)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the cap allows";
  std::vector<ir::Op> ops{gate(GateKind::H, {}, {0})};
  for (QubitId q = 0; q + 1 < 28; ++q)
    ops.push_back(gate(GateKind::X, {q}, {q + 1}));
  ops.push_back(gate(GateKind::T, {}, {27}));
  const ir::Program cone = one_block(28, 1, ops);
  ops.push_back(measure(0, 0));
  ops.push_back(gate(GateKind::H, {}, {0}));
  const ir::Program branches = one_block(28, 1, ops);
  const Observable o = parse("X0 X27 + Z5");
  const std::string message = "cannot allocate a state vector over 28 qubits: out of memory";
  // Out of memory, not invalid input: the Python boundary raises MemoryError for it.
  const auto wrong = [&](const std::expected<double, Failure> &got) {
    return got || got.error().kind != Failure::Kind::OutOfMemory || got.error().message != message;
  };
  const int code = vorn::fixture::in_capped_child(std::size_t{1} << 30, [&] {
    if (wrong(observable::expectation(cone, o)))
      return 1;
    if (wrong(observable::expectation(branches, o)))
      return 2;
    return wrong(observable::noisy_expectation(cone, o, quiet(28), 2, 1)) ? 3 : 0;
  });
  EXPECT_EQ(code, 0) << "1: exact, 2: branches, 3: noisy (no value, a wrong kind or message), "
                        "100: cap refused, 101: threw";
}

// Qubits that no gate touches take no memory: a deep circuit on 20 qubits, declared over 24, is
// evaluated in the memory of the 20 it uses (a state over all 24 would need 256 MiB), to the
// value it has when declared over 20.
TEST(Expectation, IdleQubitsTakeNoMemory) {
  if (!vorn::fixture::kAddressCapsWork)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the cap allows";
  const ir::Program used = fixture::random_circuit(20, 300, 5);
  ir::Program padded = used;
  padded.num_qubits = 24;
  const Observable o = fixture::random_observable(20, 40, 3, 11);
  const auto want = observable::expectation(used, o);
  ASSERT_TRUE(want.has_value()) << want.error().message;
  const int code = vorn::fixture::in_capped_child(std::size_t{192} << 20, [&] {
    const auto got = observable::expectation(padded, o);
    if (!got)
      return 1;
    return *got == *want ? 0 : 2;
  });
  EXPECT_EQ(code, 0) << "1: no value, 2: another value, 100: cap refused, 101: threw";
}

// Sixteen qubits, ten of them turned by ry, measured mid-circuit, their results read, and put
// back into superposition: 2^10 outcomes whose final states would take 1 GiB together. No state
// outlives its path, so the value comes in a few MiB. Qubit i is measured in ry(0.3 + 0.1 i)|+>,
// whose Z is -sin(0.3 + 0.1 i); after its h it reads X = +1 or -1 by its outcome, so X averages
// to that Z. The qubits not measured stay |+>.
TEST(Expectation, PathsKeepNoStatePerOutcome) {
  if (!vorn::fixture::kAddressCapsWork)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the cap allows";
  const auto coin_flips = [](bool read_back) {
    std::vector<ir::Op> ops;
    for (QubitId q = 0; q < 16; ++q)
      ops.push_back(gate(GateKind::H, {}, {q}));
    for (QubitId q = 0; q < 10; ++q) {
      ops.push_back(gate(GateKind::Ry, {}, {q}, {real(0.3 + 0.1 * q)}));
      ops.push_back(measure(q, q));
      if (read_back)
        ops.push_back(assign(q, ir::Scalar::i1(), read(q)));
      ops.push_back(gate(GateKind::H, {}, {q}));
    }
    ops.push_back(gate(GateKind::X, {0}, {15}));
    return program(ir::Profile::Unrestricted, {.qubits = 16, .results = 10, .values = 10},
                   {block("entry", std::move(ops), ret())});
  };
  const Observable o = parse("X1 + 0.5 X2 - 0.25 X15 + Z0 Z3");
  const double want = -std::sin(0.4) - 0.5 * std::sin(0.5) - 0.25;
  // Results that nothing reads: only the measurements in the observable's light cone count.
  const auto unread = observable::expectation(coin_flips(false), o);
  ASSERT_TRUE(unread.has_value()) << unread.error().message;
  EXPECT_NEAR(*unread, want, 1e-12);
  // Results read: every path is explored, 2^11 - 1 runs.
  const ir::Program read_back = coin_flips(true);
  const int code = vorn::fixture::in_capped_child(std::size_t{160} << 20, [&] {
    const auto got = observable::expectation(read_back, o);
    if (!got)
      return 1;
    return std::abs(*got - want) <= 1e-12 ? 0 : 2;
  });
  EXPECT_EQ(code, 0) << "1: no value, 2: another value, 100: cap refused, 101: threw";
}

// A program that branches on a measurement, declared over 28 qubits but touching three (as a
// program routed onto a large map does): explored over those three, in a few MiB where a state
// over 28 qubits takes 4 GiB, to the value it has over three.
TEST(Expectation, BranchesExploreTheQubitsTheyTouch) {
  if (!vorn::fixture::kAddressCapsWork)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the cap allows";
  const auto branching = [](std::uint32_t qubits, QubitId a, QubitId b, QubitId c) {
    return program(ir::Profile::Unrestricted, {.qubits = qubits, .results = 1, .values = 1},
                   {block("entry",
                          {gate(GateKind::Ry, {}, {b}, {real(0.8)}), gate(GateKind::H, {}, {a}),
                           measure(b, 0), assign(0, ir::Scalar::i1(), read(0))},
                          cond_br(val(0), 1, 2)),
                    block("one", {gate(GateKind::X, {}, {c}), gate(GateKind::X, {a}, {c})}, br(2)),
                    block("end", {gate(GateKind::Ry, {}, {b}, {real(0.5)})}, ret())});
  };
  const auto small =
      observable::expectation(branching(3, 0, 1, 2), parse("Z2 + X0 + 0.5 X1 + Z1 Z2 - 0.3 Z0 Z2"));
  ASSERT_TRUE(small.has_value()) << small.error().message;
  // Outcome 0 leaves qubit 2 at |0> and qubit 0 at |+>. Outcome 1 (probability sin^2 0.4) flips
  // qubit 2 and entangles it with qubit 0 (Z2 and X0 read 0, Z0 Z2 reads -1), and turns qubit 1's
  // X and Z.
  const double p1 = std::sin(0.4) * std::sin(0.4);
  EXPECT_NEAR(*small,
              (1 - p1) * (2 + 0.5 * std::sin(0.5) + std::cos(0.5)) +
                  p1 * (0.3 - 0.5 * std::sin(0.5)),
              1e-12);
  const ir::Program wide = branching(28, 0, 13, 27);
  const Observable o = parse("Z27 + X0 + 0.5 X13 + Z13 Z27 - 0.3 Z0 Z27");
  const int code = vorn::fixture::in_capped_child(std::size_t{192} << 20, [&] {
    const auto got = observable::expectation(wide, o);
    if (!got)
      return 1;
    return std::abs(*got - *small) <= 1e-12 ? 0 : 2;
  });
  EXPECT_EQ(code, 0) << "1: no value, 2: another value, 100: cap refused, 101: threw";
}

// ---- each path through the layout of the block it ends in ----

// Qubit 0, prepared by `prepare` (or left |0>), is measured and picks one of two endings; each
// ends in swaps of other qubits, which swap elision turns into different layouts.
ir::Program two_endings(std::optional<GateKind::Tag> prepare) {
  std::vector<ir::Op> entry = {gate(GateKind::Ry, {}, {1}, {real(0.4)}),
                               gate(GateKind::Ry, {}, {2}, {real(1.1)})};
  if (prepare)
    entry.push_back(gate(*prepare, {}, {0}));
  entry.push_back(measure(0, 0));
  entry.push_back(assign(0, ir::Scalar::i1(), read(0)));
  return program(
      ir::Profile::Unrestricted, {.qubits = 3, .results = 1, .values = 1},
      {block("entry", std::move(entry), cond_br(val(0), 1, 2)),
       block("one", {gate(GateKind::Swap, {}, {0, 1}), gate(GateKind::Ry, {}, {1}, {real(0.3)})},
             ret()),
       block("two",
             {gate(GateKind::X, {}, {2}), gate(GateKind::Swap, {}, {1, 2}),
              gate(GateKind::Swap, {}, {0, 2})},
             ret())});
}

TEST(Placement, EachPathReadsTheLayoutOfItsBlock) {
  const std::vector<Observable> observables = {parse("Z0 + 0.5 Z1 - 0.3 X2"),
                                               parse("X1 - 0.7 Y0 Z2 + 2"), parse("Z0 Z1 X2")};
  for (const std::optional<GateKind::Tag> prepare :
       {std::optional(GateKind::H), std::optional(GateKind::X), std::optional<GateKind::Tag>()}) {
    SCOPED_TRACE(prepare ? std::string(GateKind(*prepare).name()) : "none");
    const ir::Program source = two_endings(prepare);
    ir::Program elided = source;
    std::vector<route::Departures> ends;
    const auto [layout, removed] = route::elide_swaps(elided, &ends);
    ASSERT_EQ(removed, 3u);
    const observable::Placement placement{3, layout, ends};
    double moved = 0.0;
    for (const Observable &o : observables) {
      const auto want = observable::expectation(source, o);
      ASSERT_TRUE(want.has_value()) << want.error().message;
      const auto got = observable::expectation(elided, placement, o);
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_NEAR(*got, *want, 1e-12) << o;
      // Through the common layout alone, the paths read the wrong qubits.
      const auto common = observable::expectation(elided, {3, layout, {}}, o);
      ASSERT_TRUE(common.has_value());
      moved = std::max(moved, std::abs(*common - *want));
      if (!prepare || *prepare != GateKind::H) {
        // Every trajectory takes the same ending: without noise each reads the exact value.
        const auto noisy = observable::noisy_expectation(elided, placement, o, quiet(3), 5, 1);
        ASSERT_TRUE(noisy.has_value()) << noisy.error().message;
        EXPECT_NEAR(*noisy, *want, 1e-12) << o;
      }
    }
    EXPECT_GT(moved, 0.1);
  }
}

TEST(Placement, TheWidthIsThatOfTheProgramAsWritten) {
  // Compiled onto ten qubits from three.
  const ir::Program compiled = one_block(10, 0, {gate(GateKind::H, {}, {4})});
  const observable::Placement placement{3, {4, 5, 6, 0, 1, 2, 3, 7, 8, 9}, {}};
  const auto wide = observable::expectation(compiled, placement, parse("Z0 + Z5"));
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().message, "the observable names qubit 5 but the program has 3");
  EXPECT_EQ(observable::noisy_expectation(compiled, placement, parse("Z5"), quiet(10), 2, 1)
                .error()
                .message,
            "the observable names qubit 5 but the program has 3");
  const auto read = observable::expectation(compiled, placement, parse("X0 + Z2"));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_NEAR(*read, 2.0, 1e-12);
}

// ---- against qiskit ----

// Random OpenQASM 2 circuits of up to 10 qubits, read by the OpenQASM front end; qiskit's
// Statevector and SparsePauliOp recompute each value.
const char *kQiskitCheck = R"PY(
import sys, pathlib
try:
    from qiskit import QuantumCircuit
    from qiskit.quantum_info import Statevector, SparsePauliOp
except ImportError as e:
    print("SKIP", e)
    sys.exit(0)
folder = pathlib.Path(sys.argv[1])
bad = 0
for path in sorted(folder.glob("*.qasm")):
    circ = QuantumCircuit.from_qasm_str(path.read_text())
    terms = []
    for line in path.with_suffix(".obs").read_text().splitlines():
        coef, letters, qubits = line.split("\t")
        terms.append((letters, [int(q) for q in qubits.split()], float(coef)))
    op = SparsePauliOp.from_sparse_list(terms, num_qubits=circ.num_qubits)
    want = Statevector(circ).expectation_value(op).real
    got = float(path.with_suffix(".value").read_text())
    if abs(want - got) > 1e-9:
        print(path.name, "qiskit", want, "vorn", got)
        bad += 1
print("CHECKED")
sys.exit(1 if bad else 0)
)PY";

TEST(Expectation, MatchesQiskit) {
  std::vector<std::pair<std::string, std::string>> files;
  for (std::uint64_t seed = 1; seed <= 16; ++seed) {
    fixture::Rng rng{seed};
    const auto qubits = static_cast<std::uint32_t>(2 + seed % 9);
    std::string text =
        "OPENQASM 2.0;\ninclude \"qelib1.inc\";\nqreg q[" + std::to_string(qubits) + "];\n";
    const char *one[] = {"h", "x", "y", "z", "s", "sdg", "t", "tdg"};
    const char *turn[] = {"rx", "ry", "rz"};
    for (std::uint32_t g = 0; g < 5 * qubits; ++g) {
      const auto a = rng.below(qubits);
      const auto b = (a + 1 + rng.below(qubits - 1)) % qubits;
      const auto kind = rng.below(6);
      const std::string qa = "q[" + std::to_string(a) + "]";
      const std::string qb = "q[" + std::to_string(b) + "]";
      if (kind == 0)
        text += "cx " + qa + "," + qb + ";\n";
      else if (kind == 1)
        text += std::string(rng.below(2) ? "cz " : "swap ") + qa + "," + qb + ";\n";
      else if (kind == 2)
        text +=
            std::string(turn[rng.below(3)]) + "(" + std::to_string(rng.angle()) + ") " + qa + ";\n";
      else
        text += std::string(one[rng.below(std::size(one))]) + " " + qa + ";\n";
    }
    auto [p, diags] = qasm::lower(text);
    ASSERT_TRUE(diags.empty()) << text;
    const Observable o = fixture::random_observable(qubits, 4, 3, seed + 7);
    const auto got = observable::expectation(p, o);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    std::string obs;
    for (const Product &t : o.terms) {
      char coef[40];
      std::snprintf(coef, sizeof coef, "%.17g", t.coefficient);
      obs += std::string(coef) + "\t";
      for (const auto &[q, pauli] : t.factors)
        obs += observable::letter(pauli);
      obs += "\t";
      for (const auto &[q, pauli] : t.factors)
        obs += std::to_string(q) + " ";
      obs += "\n";
    }
    char value[40];
    std::snprintf(value, sizeof value, "%.17g", *got);
    const std::string name = "c" + std::to_string(seed);
    files.emplace_back(name + ".qasm", text);
    files.emplace_back(name + ".obs", obs);
    files.emplace_back(name + ".value", value);
  }
  auto run = fixture::run_python(kQiskitCheck, files);
  if (const auto skip = fixture::oracle_skip(run, "qiskit"))
    GTEST_SKIP() << *skip;
  fixture::expect_checked(*run);
}

} // namespace
