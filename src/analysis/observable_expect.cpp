// The value of an observable in a state, and the exact expectation value in the state a program
// prepares: per term on its light cone with the cheapest exact engine, or averaged over the
// program's measurement branches.
#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <limits>
#include <numeric>
#include <variant>

#include "analysis/equiv.hpp"
#include "analysis/observable.hpp"
#include "device/route.hpp"
#include "opt/remap.hpp"
#include "simulator/bits.hpp"
#include "simulator/exec.hpp"
#include "support/interrupt.hpp"
#include "support/panic.hpp"

namespace vorn::observable {

namespace {

using simulator::state::State;
using simulator::tableau::Tableau;

// Widths of the cones the tableau evaluates (narrower ones are cheap on the state vector).
constexpr std::uint64_t kTableauFrom = 21;
constexpr std::uint64_t kTableauTo = simulator::exec::kTableauMax;

std::unexpected<Failure> invalid(std::string message) {
  return std::unexpected(Failure{Failure::Kind::InvalidInput, std::move(message)});
}

std::unexpected<Failure> out_of_memory(simulator::state::OutOfMemory error) {
  return std::unexpected(Failure{Failure::Kind::OutOfMemory, std::move(error.message)});
}

std::unexpected<Failure> too_wide_failure() {
  return invalid("expectation values need a state vector, which supports at most " +
                 std::to_string(kMaxStateQubits) + " qubits");
}

// coefficient × <state| P |state> with the factor qubits renumbered by `number(q)`.
template <class Number>
double product_value(const Product &term, const State &state, Number &&number) {
  std::uint64_t x = 0;
  std::uint64_t z = 0;
  unsigned ys = 0;
  for (const auto &[qubit, p] : term.factors) {
    const std::uint64_t q = number(qubit);
    if (q >= state.num_qubits)
      panic("a Pauli factor on qubit " + std::to_string(q) + " of a state over " +
            std::to_string(state.num_qubits) + " qubits");
    const std::uint64_t b = std::uint64_t{1} << q;
    if (p != Pauli::Z)
      x |= b;
    if (p != Pauli::X)
      z |= b;
    if (p == Pauli::Y)
      ++ys;
  }
  const std::size_t size = std::min(state.re.size(), state.im.size());
  double sr = 0.0;
  double si = 0.0;
  // Raw pointers taken once: each indexed access would check the state's gate queue.
  const double *ar = state.re.data();
  const double *ai = state.im.data();
  for (std::size_t i = 0; i < size; ++i) {
    const std::size_t j = i ^ x;
    if (j >= size)
      continue;
    // conj(a[j]) × a[i]
    const double re = ar[j] * ar[i] + ai[j] * ai[i];
    const double im = ar[j] * ai[i] - ai[j] * ar[i];
    if ((std::popcount(static_cast<std::uint64_t>(i) & z) & 1) != 0) {
      sr -= re;
      si -= im;
    } else {
      sr += re;
      si += im;
    }
  }
  // The real part of i^(ys mod 4) × S.
  double real = 0.0;
  switch (ys % 4) {
  case 0:
    real = sr;
    break;
  case 1:
    real = -si;
    break;
  case 2:
    real = -sr;
    break;
  default:
    real = si;
    break;
  }
  return term.coefficient * real;
}

template <class Number>
double product_stabilizer_value(const Product &term, Tableau &tableau, Number &&number) {
  if (term.factors.empty())
    return term.coefficient;
  std::vector<std::size_t> qubits;
  qubits.reserve(term.factors.size());
  for (const auto &[qubit, p] : term.factors) {
    const std::uint64_t q = number(qubit);
    if (q >= tableau.num_qubits)
      panic("a Pauli factor on qubit " + std::to_string(q) + " of a tableau over " +
            std::to_string(tableau.num_qubits) + " qubits");
    const auto qs = static_cast<std::size_t>(q);
    if (p == Pauli::X) {
      tableau.h(qs);
    } else if (p == Pauli::Y) {
      tableau.s(qs);
      tableau.s(qs);
      tableau.s(qs);
      tableau.h(qs);
    }
    qubits.push_back(qs);
  }
  const std::size_t f = qubits.front();
  for (std::size_t k = 1; k < qubits.size(); ++k)
    tableau.cx(qubits[k], f);
  const std::size_t n = tableau.num_qubits;
  for (std::size_t row = n; row < 2 * n; ++row)
    if (tableau.get(row, f).first)
      return 0.0;
  const bool one = tableau.measure_with(f, [] {
    panic("a determined outcome asked for a random choice");
    return false;
  });
  return one ? -term.coefficient : term.coefficient;
}

// The engines that evaluate terms exactly, in the order of preference.
enum class Engine { Bits, Tableau, Vector, Propagation };

// The first engine that is exact for a one-block program: classical bits without a superposing
// gate, the tableau for a Clifford program of 21 to 5,000 qubits, the state vector up to 30
// qubits, else Pauli propagation.
Engine engine_for(const ir::Program &program) {
  bool superposing = false;
  bool clifford = true;
  for (const ir::Op &op : program.blocks.front().ops)
    if (const ir::Gate *gate = op.as_gate()) {
      superposing = superposing || simulator::exec::superposing(gate->kind);
      clifford = clifford && simulator::tableau::clifford(*gate).has_value();
    }
  const std::uint64_t width = program.num_qubits;
  if (!superposing)
    return Engine::Bits;
  if (width >= kTableauFrom && width <= kTableauTo && clifford)
    return Engine::Tableau;
  if (width <= kMaxStateQubits)
    return Engine::Vector;
  return Engine::Propagation;
}

// A rough count of the word operations that evaluating `terms` terms on the program takes: one
// run of its gates and the reading of each term (the tableau is copied once per term, the
// state vector read once per term). Only the order of magnitude matters.
double cost(Engine engine, const ir::Program &program, std::size_t terms) {
  const auto ops = static_cast<double>(program.blocks.front().ops.size());
  const auto width = static_cast<double>(program.num_qubits);
  const auto n = static_cast<double>(terms);
  switch (engine) {
  case Engine::Bits:
    return ops + n;
  case Engine::Tableau:
    return (ops + n * width) * (width / 32.0 + 1.0);
  case Engine::Vector:
    return (ops + n) * std::ldexp(1.0, static_cast<int>(program.num_qubits));
  case Engine::Propagation:
    break;
  }
  return n * ops * 64.0;
}

// The value of each term (each with at least one factor) in the state the one-block program
// prepares, from one run of the engine chosen for it; factor qubits read through `number`.
std::expected<std::vector<double>, Failure>
evaluate(const ir::Program &program, std::span<const Product *const> terms, Numbering number) {
  const std::uint64_t width = program.num_qubits;
  std::vector<double> values;
  values.reserve(terms.size());
  switch (engine_for(program)) {
  case Engine::Bits: {
    const simulator::bits::Bits bits =
        simulator::exec::finish(program, simulator::bits::Bits::create(width));
    for (const Product *term : terms) {
      bool odd = false;
      bool diagonal = true;
      for (const auto &[qubit, pauli] : term->factors) {
        diagonal = diagonal && pauli == Pauli::Z;
        odd = odd != bits.get(static_cast<std::size_t>(number[qubit]));
      }
      values.push_back(!diagonal ? 0.0 : odd ? -term->coefficient : term->coefficient);
    }
    return values;
  }
  case Engine::Tableau: {
    auto [outcome, tableau] = simulator::exec::execute_sampled(
        program, simulator::exec::RunSettings{.shots = 0, .seed = 1, .keep_state = false},
        Tableau::create(width));
    // Reading a term changes the tableau: every term but the last reads a copy.
    for (std::size_t k = 0; k < terms.size(); ++k) {
      if (vorn::interrupted())
        return std::unexpected(interrupt::failure());
      if (k + 1 == terms.size()) {
        values.push_back(terms[k]->stabilizer_value(tableau, number));
      } else {
        Tableau copy = tableau;
        values.push_back(terms[k]->stabilizer_value(copy, number));
      }
    }
    return values;
  }
  case Engine::Vector: {
    auto outcome = simulator::exec::execute_vector(
        program, simulator::exec::RunSettings{.shots = 0, .seed = 1, .keep_state = true});
    if (!outcome)
      return out_of_memory(std::move(outcome.error()));
    // A stopped run keeps no state; that is the stop, not a program without one.
    if (vorn::interrupted())
      return std::unexpected(interrupt::failure());
    if (!outcome->state)
      return invalid("the program did not produce a state");
    for (const Product *term : terms) {
      if (vorn::interrupted())
        return std::unexpected(interrupt::failure());
      values.push_back(term->value(*outcome->state, number));
    }
    return values;
  }
  case Engine::Propagation:
    break;
  }
  for (const Product *term : terms) {
    if (vorn::interrupted())
      return std::unexpected(interrupt::failure());
    auto propagated = pauli::propagate(program, term->propagated(number));
    if (!propagated)
      return invalid(std::move(propagated.error()));
    values.push_back(*propagated * term->coefficient);
  }
  return values;
}

// The value of one term on its light cone.
std::expected<double, Failure> cone_value(const ir::Program &p, const Product &term) {
  const Cone c = cone(p, term);
  const Product *one[] = {&term};
  auto values = evaluate(c.program, one, c.number);
  if (!values)
    return std::unexpected(std::move(values.error()));
  return values->front();
}

// The sum over the terms of a one-block program without measurements: each term on its light
// cone, or every term from one run of the cone of all their qubits where that costs less. That
// cone leaves out the qubits no term can see, such as the idle ones of a padded or routed
// program, so the one run is priced and made on the qubits that matter.
std::expected<double, Failure> straight_sum(const ir::Program &p, const Observable &observable) {
  std::vector<const Product *> terms;
  std::vector<std::uint64_t> named;
  double per_term = 0.0;
  for (const Product &term : observable.terms)
    if (!term.factors.empty()) {
      terms.push_back(&term);
      for (const auto &[qubit, pauli] : term.factors)
        named.push_back(qubit);
      const Cone c = cone(p, term);
      per_term += cost(engine_for(c.program), c.program, 1);
    }
  std::vector<double> values;
  const Cone all = cone(p, named);
  const Engine whole = engine_for(all.program);
  if (!terms.empty() && whole != Engine::Propagation &&
      cost(whole, all.program, terms.size()) < per_term) {
    auto evaluated = evaluate(all.program, terms, all.number);
    if (!evaluated)
      return std::unexpected(std::move(evaluated.error()));
    values = std::move(*evaluated);
  } else {
    for (const Product *term : terms) {
      if (vorn::interrupted())
        return std::unexpected(interrupt::failure());
      std::expected<double, Failure> value = cone_value(p, *term);
      if (!value)
        return std::unexpected(std::move(value.error()));
      values.push_back(*value);
    }
  }
  // Summed in observable order, constants included.
  double sum = 0.0;
  std::size_t next = 0;
  for (const Product &term : observable.terms)
    sum += term.factors.empty() ? term.coefficient : values[next++];
  return sum;
}

// Entry of a program qubit that no op touches in the numbering of an explored copy.
constexpr std::uint64_t kIdle = std::numeric_limits<std::uint64_t>::max();

// Entry q: the place of program qubit q among the `kept` ones of a state over them, or kIdle.
std::vector<std::uint64_t> places(std::span<const ir::QubitId> kept, std::size_t width) {
  std::vector<std::uint64_t> number(width, kIdle);
  for (std::size_t j = 0; j < kept.size(); ++j)
    number[kept[j]] = j;
  return number;
}

// The terms of the observable as a path reads them at its end, per block it ends in, over the
// qubits of the state it ends in: each factor's qubit goes where the block's layout puts it,
// then to its number in that state. A qubit that no op touches stays |0>, where Z reads 1 and X
// and Y read 0: such Z factors drop out, and terms with X or Y there read 0 and go. Blocks whose
// paths end in the common layout share one list.
class Readings {
public:
  // `number`: entry q the state's number of program qubit q, or kIdle; empty for the identity.
  Readings(const Observable &observable, const Placement &placement, std::uint64_t width,
           std::vector<std::uint64_t> number, std::size_t blocks)
      : observable_(observable), placement_(placement), width_(width), number_(std::move(number)),
        own_(placement.ends.empty() ? 0 : blocks) {}

  const std::vector<Product> &at(ir::BlockId end) {
    if (end < own_.size() && end < placement_.ends.size() && !placement_.ends[end].empty()) {
      if (!own_[end])
        own_[end] = read(placement_.at(end, width_));
      return *own_[end];
    }
    if (!shared_)
      shared_ = read(placement_.layout);
    return *shared_;
  }

private:
  std::vector<Product> read(std::span<const std::uint64_t> layout) const {
    std::vector<Product> out;
    out.reserve(observable_.terms.size());
    for (const Product &term : observable_.terms) {
      Product read_as{{}, term.coefficient};
      bool zero = false;
      for (const auto &[qubit, pauli] : term.factors) {
        std::uint64_t q = layout.empty() ? qubit : layout[qubit];
        if (!number_.empty()) {
          if (q >= number_.size())
            panic("a layout sends a qubit to " + std::to_string(q) + " of a program of " +
                  std::to_string(number_.size()));
          q = number_[q];
        }
        if (q != kIdle)
          read_as.factors.emplace_back(q, pauli);
        else
          zero = zero || pauli != Pauli::Z;
      }
      if (!zero)
        out.push_back(std::move(read_as));
    }
    return out;
  }

  const Observable &observable_;
  const Placement &placement_;
  std::uint64_t width_;
  std::vector<std::uint64_t> number_;
  std::optional<std::vector<Product>> shared_;
  std::vector<std::optional<std::vector<Product>>> own_;
};

constexpr auto kSame = [](std::uint64_t q) { return q; };

// The sum of terms read off a final state (their qubits already the state's).
double value_in(const State &state, std::span<const Product> terms) {
  double sum = 0.0;
  for (const Product &term : terms)
    sum += term.factors.empty() ? term.coefficient : product_value(term, state, kSame);
  return sum;
}

// The same on a stabilizer state: each term read off its own copy.
double value_in(const Tableau &tableau, std::span<const Product> terms) {
  double sum = 0.0;
  for (const Product &term : terms) {
    if (term.factors.empty()) {
      sum += term.coefficient;
      continue;
    }
    Tableau copy = tableau;
    sum += product_stabilizer_value(term, copy, kSame);
  }
  return sum;
}

// Explores the paths of `explored` on engine E and adds each path's probability times the value
// it reads as it ends: no state outlives its path.
template <class E>
std::expected<double, Failure> path_sum(const ir::Program &explored, Readings &readings,
                                        equiv::Walked &walked) {
  double sum = 0.0;
  auto done =
      equiv::explore_depth<E>(explored, equiv::default_budget(), walked,
                              [&](E &engine, double p, const simulator::exec::ShotRun &run) {
                                sum += p * value_in(engine, readings.at(run.end));
                                return false;
                              });
  if (!done)
    return out_of_memory(std::move(done.error()));
  return sum;
}

// The average over the measurement paths of a program whose measurements all stay, explored on
// the qubits it touches: on the tableau when they are Clifford and 21 or more (however many),
// else on the state vector. Where no outcome steers anything (one block, no result read), each
// measurement acts on the qubits it measures alone, so the light cone of the observable's qubits
// holds every op that can change the value, and only its measurements are explored.
std::expected<double, Failure> branch_average(const ir::Program &p, const Placement &placement,
                                              const Observable &observable) {
  std::optional<Cone> light;
  std::optional<simulator::exec::Narrowed> narrow;
  if (simulator::exec::feeds_nothing(p)) {
    std::vector<std::uint64_t> named;
    for (const Product &term : observable.terms)
      for (const auto &[qubit, pauli] : term.factors)
        named.push_back(placement.layout.empty() ? qubit : placement.layout[qubit]);
    light = cone(p, named);
  } else {
    // Idle qubits go, 0 and 1 included: every one kept would double each path's state.
    narrow = simulator::exec::narrowed(p, false);
  }
  const ir::Program &explored = light ? light->program : narrow ? narrow->program : p;
  const bool tableau = equiv::detail::on_tableau(explored);
  if (!tableau && explored.num_qubits > kMaxStateQubits)
    return too_wide_failure();
  std::vector<std::uint64_t> number;
  if (light) {
    // Every qubit a term names lies in the cone; the others are never read.
    number = std::move(light->number);
  } else if (narrow) {
    number = places(narrow->kept, p.num_qubits);
  }
  Readings readings(observable, placement, p.num_qubits, std::move(number), p.blocks.size());
  equiv::Walked walked;
  const std::expected<double, Failure> sum = tableau ? path_sum<Tableau>(explored, readings, walked)
                                                     : path_sum<State>(explored, readings, walked);
  if (!sum)
    return sum;
  if (vorn::interrupted())
    return std::unexpected(interrupt::failure());
  if (walked.unexplored > kUnexploredLimit) {
    // A run that never ends is the same failure as in `run`, not a count of branches.
    if (walked.stopped)
      return std::unexpected(
          Failure{Failure::Kind::StepLimit, simulator::exec::StepLimit{}.message});
    return invalid("the program has too many measurement branches to average exactly");
  }
  return sum;
}

} // namespace

double Product::value(const State &state, Numbering numbering) const {
  return product_value(*this, state, [&](std::uint64_t q) { return numbering[q]; });
}

double Product::stabilizer_value(Tableau &tableau, Numbering numbering) const {
  return product_stabilizer_value(*this, tableau, [&](std::uint64_t q) { return numbering[q]; });
}

std::vector<pauli::Factor> Product::propagated(Numbering numbering) const {
  std::vector<pauli::Factor> out;
  out.reserve(factors.size());
  for (const auto &[qubit, p] : factors)
    out.push_back({numbering[qubit], p != Pauli::Z, p != Pauli::X});
  return out;
}

double Observable::value(const State &state) const {
  double sum = 0.0;
  for (const Product &term : terms)
    sum += product_value(term, state, [](std::uint64_t q) { return q; });
  return sum;
}

ir::Program terminal(const ir::Program &program) {
  ir::Program copy = program;
  ir::drop_marked(copy, [](const ir::Block &block, std::vector<bool> &keep) {
    equiv::mark_final(block, false, keep);
  });
  return copy;
}

Cone cone(const ir::Program &program, const Product &term) {
  std::vector<std::uint64_t> qubits;
  qubits.reserve(term.factors.size());
  for (const auto &[qubit, p] : term.factors)
    qubits.push_back(qubit);
  return cone(program, qubits);
}

Cone cone(const ir::Program &program, std::span<const std::uint64_t> qubits) {
  if (program.blocks.size() != 1)
    panic("the light cone of a program of " + std::to_string(program.blocks.size()) + " blocks");
  const ir::Block &block = program.blocks.front();
  // Sized for every qubit the block names, so that a stray index is marked like any other.
  std::uint64_t size = program.num_qubits;
  for (const ir::Op &op : block.ops)
    for (const ir::QubitId q : op.qubits())
      size = std::max<std::uint64_t>(size, std::uint64_t{q} + 1);
  for (const std::uint64_t qubit : qubits)
    if (qubit >= size)
      panic("a term on qubit " + std::to_string(qubit) + " of a program of " +
            std::to_string(size) + " qubits");

  std::vector<bool> marked(static_cast<std::size_t>(size), false);
  for (const std::uint64_t qubit : qubits)
    marked[static_cast<std::size_t>(qubit)] = true;
  std::vector<bool> keep(block.ops.size(), false);
  for (std::size_t k = block.ops.size(); k-- > 0;) {
    const std::vector<ir::QubitId> qubits = block.ops[k].qubits();
    if (qubits.empty()) {
      keep[k] = true;
      continue;
    }
    if (std::none_of(qubits.begin(), qubits.end(), [&](ir::QubitId q) { return marked[q]; }))
      continue;
    keep[k] = true;
    for (const ir::QubitId q : qubits)
      marked[q] = true;
  }

  Cone out;
  out.number.assign(static_cast<std::size_t>(size), 0);
  std::uint64_t count = 0;
  for (std::size_t q = 0; q < marked.size(); ++q)
    if (marked[q])
      out.number[q] = count++;

  ir::Program &cone_program = out.program;
  cone_program.name = program.name;
  cone_program.num_qubits = static_cast<std::uint32_t>(count);
  cone_program.num_results = program.num_results;
  cone_program.entry = program.entry;
  cone_program.num_values = program.num_values;
  cone_program.num_slots = program.num_slots;
  cone_program.profile = program.profile;
  ir::Block kept;
  kept.label = block.label;
  kept.term = block.term;
  kept.span = block.span;
  kept.id = block.id;
  for (std::size_t k = 0; k < block.ops.size(); ++k)
    if (keep[k])
      kept.ops.push_back(opt::remap(block.ops[k], out.number));
  cone_program.blocks.push_back(std::move(kept));
  return out;
}

std::vector<std::uint64_t> Placement::at(ir::BlockId block, std::uint64_t width) const {
  std::vector<std::uint64_t> out = layout;
  if (out.empty()) {
    out.resize(static_cast<std::size_t>(width));
    std::iota(out.begin(), out.end(), std::uint64_t{0});
  }
  if (block < ends.size())
    for (const auto &[v, q] : ends[block]) {
      if (v >= out.size())
        panic("a departure of qubit " + std::to_string(v) + " from a layout of " +
              std::to_string(out.size()));
      out[v] = q;
    }
  return out;
}

std::expected<double, Failure> expectation(const ir::Program &program,
                                           const Observable &observable) {
  return expectation(terminal(program), Placement{program.num_qubits, {}, {}}, observable);
}

std::expected<double, Failure> expectation(const ir::Program &p, const Placement &placement,
                                           const Observable &observable) {
  if (std::optional<std::string> wide = width_message(observable, placement.qubits))
    return invalid(std::move(*wide));
  const bool straight =
      p.blocks.size() == 1 && !simulator::exec::needs_per_shot(p) &&
      std::none_of(p.blocks.front().ops.begin(), p.blocks.front().ops.end(),
                   [](const ir::Op &op) { return op.as<ir::Op::Measure>() != nullptr; });
  if (!straight)
    return branch_average(p, placement, observable);
  std::optional<Observable> placed;
  if (!placement.layout.empty()) {
    std::expected<Observable, std::string> moved = through_layout(observable, placement.layout);
    if (!moved)
      panic("a layout shorter than the program it places: " + moved.error());
    placed = std::move(*moved);
  }
  const Observable &read = placed ? *placed : observable;
  // A swap only exchanges two qubits' states: without the swaps and with the observable moved
  // where they would have put its qubits, the program prepares the same values from fewer gates
  // and narrower cones (a routed program holds many).
  ir::Program relabelled = p;
  const auto [layout, removed] = route::elide_swaps(relabelled);
  if (removed == 0)
    return straight_sum(p, read);
  const std::expected<Observable, std::string> moved = through_layout(read, layout);
  if (!moved)
    panic("a swap moved a qubit out of the program: " + moved.error());
  return straight_sum(relabelled, *moved);
}

// The program as written is its own placement once its terminal measurements are gone, which
// changes no qubit count: the checks run on the copy.
std::expected<double, Failure> noisy_expectation(const ir::Program &program,
                                                 const Observable &observable,
                                                 const calibration::Calibration &calibration,
                                                 std::uint64_t shots, std::uint64_t seed) {
  return noisy_expectation(terminal(program), Placement{program.num_qubits, {}, {}}, observable,
                           calibration, shots, seed);
}

std::expected<double, Failure> noisy_expectation(const ir::Program &p, const Placement &placement,
                                                 const Observable &observable,
                                                 const calibration::Calibration &calibration,
                                                 std::uint64_t shots, std::uint64_t seed) {
  if (std::optional<std::string> wide = width_message(observable, placement.qubits))
    return invalid(std::move(*wide));
  // The trajectories run on the qubits the program touches: the others draw no noise and stay
  // |0>, whatever the calibration's size (a routed program's register is the whole map).
  const std::vector<ir::QubitId> kept = noisy_qubits(p);
  if (kept.size() > kMaxStateQubits)
    return too_wide_failure();
  Readings readings(observable, placement, p.num_qubits, places(kept, p.num_qubits),
                    p.blocks.size());
  auto average = simulator::exec::average_noisy(
      p, simulator::exec::RunSettings{.shots = shots, .seed = seed, .keep_state = false},
      calibration, kept, [&](const State &state, const simulator::exec::ShotRun &run) {
        return value_in(state, readings.at(run.end));
      });
  if (!average) {
    if (auto *memory = std::get_if<simulator::state::OutOfMemory>(&average.error()))
      return out_of_memory(std::move(*memory));
    return std::unexpected(
        Failure{Failure::Kind::StepLimit,
                std::move(std::get<simulator::exec::StepLimit>(average.error()).message)});
  }
  return *average;
}

std::vector<ir::QubitId> noisy_qubits(const ir::Program &program) {
  if (std::optional<std::vector<ir::QubitId>> named = simulator::exec::touched(program))
    return std::move(*named);
  std::vector<ir::QubitId> all(program.num_qubits);
  std::iota(all.begin(), all.end(), ir::QubitId{0});
  return all;
}

std::expected<Extrapolation, Failure> extrapolate(const ir::Program &program,
                                                  const Observable &observable,
                                                  const calibration::Calibration &calibration,
                                                  std::uint64_t shots, std::uint64_t seed) {
  return extrapolate(terminal(program), Placement{program.num_qubits, {}, {}}, observable,
                     calibration, shots, seed);
}

std::expected<Extrapolation, Failure> extrapolate(const ir::Program &p, const Placement &placement,
                                                  const Observable &observable,
                                                  const calibration::Calibration &calibration,
                                                  std::uint64_t shots, std::uint64_t seed) {
  double e[3] = {};
  for (int k = 0; k < 3; ++k) {
    const calibration::Calibration scaled = calibration.scaled(static_cast<double>(k + 1));
    std::expected<double, Failure> value =
        noisy_expectation(p, placement, observable, scaled, shots, seed);
    if (!value)
      return std::unexpected(std::move(value.error()));
    e[k] = *value;
  }
  return Extrapolation{e[0], e[1], e[2], (e[0] * 3.0 - 3.0 * e[1]) + e[2]};
}

} // namespace vorn::observable
