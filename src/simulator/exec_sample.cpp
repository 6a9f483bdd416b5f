// Sampling from one final state: a straight-line program runs once without its measurements,
// and every shot is drawn from the prepared state of its engine.
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "simulator/exec.hpp"
#include "simulator/mps.hpp"
#include "simulator/rank.hpp"
#include "support/interrupt.hpp"
#include "support/panic.hpp"

namespace vorn::simulator::exec {

static_assert(Backend<bits::Bits>, "classical bits drive the single run");
static_assert(Backend<tableau::Tableau>, "the tableau drives the single run");
static_assert(Backend<rank::Rank>, "the stabilizer-rank engine drives the single run");
static_assert(Backend<mps::Mps>, "matrix product states drive the single run");
static_assert(Sample<tableau::Tableau, std::monostate>, "shots are drawn from a tableau");

namespace {

// The classical side of the single run; measurements and resets are left to the plan.
struct Single {
  detail::Walk walk;
  std::vector<const ir::Op *> records;
};

constexpr auto kLeave = [](const auto &) {};

// The ops between two looks at the caller's stop request: the cheapest gates cost a few
// nanoseconds, the dearest (a two-qubit gate on matrix product states) a few milliseconds.
constexpr std::size_t kPollOps = 8;

// `on_measure(m)` and `on_reset(r)` see the measurements and resets in program order. A run
// asked to stop ends early, part done, for a computation that drops it.
template <Backend Engine, class OnMeasure = decltype(kLeave), class OnReset = decltype(kLeave)>
Single single_run(const ir::Program &program, Engine &engine, OnMeasure on_measure = kLeave,
                  OnReset on_reset = kLeave) {
  Single out{detail::Walk(program), {}};
  interrupt::Poll stop_asked(kPollOps);
  for (const ir::Block &block : program.blocks) {
    // No block runs before: every phi gives nothing.
    out.walk.enter(block);
    for (const ir::Op &op : block.ops) {
      if (stop_asked())
        return out;
      if (const ir::Gate *gate = op.as_gate()) {
        apply(engine, *gate, out.walk.params(*gate));
      } else if (const auto *m = op.as<ir::Op::Measure>()) {
        detail::admit(m->qubit, engine.width());
        on_measure(*m);
      } else if (const auto *r = op.as<ir::Op::Reset>()) {
        detail::admit(r->qubit, engine.width());
        on_reset(*r);
      } else {
        out.walk.classical(op);
      }
      if (op.as<ir::Op::Record>())
        out.records.push_back(&op);
    }
  }
  return out;
}

ExecOutcome outcome_of(Single &single) {
  ExecOutcome out;
  out.messages = std::move(single.walk.run.messages);
  out.outputs = std::move(single.walk.run.outputs);
  out.sampled = true;
  return out;
}

// The `returned` text of every shot of a single run: the records' values are the run's, and only
// the bits of Result records follow the shot. Each such bit is one character of the text, in
// record order, and nothing else in the text depends on the results: so the text is one
// template with those characters filled in, and texts order as their bits do.
class Returns {
public:
  Returns(const Single &single, std::size_t num_results) {
    std::vector<bool> results(num_results, false);
    zeros_ = text(single, results);
    results.flip();
    const std::string ones = text(single, results);
    for (const ir::Op *op : single.records)
      if (const auto *record = op->as<ir::Op::Record>();
          record->kind == ir::OutputKind::Result && record->result && *record->result < num_results)
        bits_.push_back(*record->result);
    if (ones.size() != zeros_.size())
      panic("a returned bit that is not one character of the text");
    for (std::size_t i = 0; i < zeros_.size(); ++i)
      if (zeros_[i] != ones[i])
        at_.push_back(i);
    if (at_.size() != bits_.size())
      panic("returned bits that do not each show in the text");
  }

  // The result that bit j of the text shows, in text order.
  std::span<const ir::ResultId> bits() const { return bits_; }
  // Whether the text shows every result once, in order: its bits are then the results.
  bool shows_results(std::size_t num_results) const {
    for (std::size_t j = 0; j < bits_.size(); ++j)
      if (bits_[j] != j)
        return false;
    return bits_.size() == num_results;
  }
  // The text whose bits are `bits`, in the order of `bits()`.
  std::string fill(const std::vector<bool> &bits) const {
    std::string out = zeros_;
    for (std::size_t j = 0; j < at_.size(); ++j)
      if (bits[j])
        out[at_[j]] = '1';
    return out;
  }

private:
  static std::string text(const Single &single, const std::vector<bool> &results) {
    std::vector<Returned> items;
    for (const ir::Op *op : single.records)
      if (auto item = recorded(*op, single.walk.values(), results))
        items.push_back(*item);
    return format_returned(items);
  }

  std::string zeros_;              // every bit 0
  std::vector<ir::ResultId> bits_; // per bit of the text
  std::vector<std::size_t> at_;    // its character
};

// Adds `shots` under `key`, which sorts after every key of the tally but one equal to the last.
void add_last(std::map<std::string, std::uint64_t> &tally, std::string key, std::uint64_t shots) {
  tally.emplace_hint(tally.end(), std::move(key), 0)->second += shots;
}

// Both tallies of the drawn shots, from the distinct outcomes in order: `counts` when the plan
// measures anything, `returned` when the program records. Returned texts order as their bits do:
// when they show every result in order they come with the counts, else from a tally of their
// bits. A run asked to stop leaves them part done.
void tallied(const Tally &tally, const Plan &plan, const Single &single, ExecOutcome &out) {
  const bool counted = !plan.empty();
  std::optional<Returns> returns;
  if (!single.records.empty())
    returns.emplace(single, tally.width());
  const bool together = returns && returns->shows_results(tally.width());
  if ((counted || together) &&
      !tally.ordered([&](const std::vector<bool> &results, std::uint64_t shots) {
        if (counted)
          add_last(out.counts, count_key(results), shots);
        if (together)
          add_last(out.returned, returns->fill(results), shots);
      }))
    return;
  if (!returns || together)
    return;
  Tally by_text(returns->bits().size());
  if (!tally.each([&](const std::vector<bool> &results, std::uint64_t shots) {
        by_text.fresh();
        for (std::size_t j = 0; j < returns->bits().size(); ++j)
          by_text.set(static_cast<ir::ResultId>(j), results[returns->bits()[j]]);
        by_text.add(shots);
      }))
    return;
  (void)by_text.ordered([&](const std::vector<bool> &bits, std::uint64_t shots) {
    add_last(out.returned, returns->fill(bits), shots);
  });
}

bool nothing_to_draw(std::uint64_t shots, const Plan &plan, const Single &single) {
  return shots == 0 || (plan.empty() && single.records.empty());
}

// The weight of basis index i, as both sweeps of the drawing compute it.
double weight(const double *re, const double *im, std::size_t i) {
  return re[i] * re[i] + im[i] * im[i];
}

// The most draws held at once: a share of the state's own memory (a sixty-fourth of an
// amplitude's 16 bytes per draw of 8), but never fewer than this (4 MiB), so states up to 25
// qubits are not swept again and again for a few draws each time.
constexpr std::size_t kFewestDraws = std::size_t{1} << 19;

} // namespace

std::string count_key(const std::vector<bool> &results) {
  return results.empty() ? std::string("(no measurements)") : format_results(results);
}

void draw_indices(std::span<const double> re, std::span<const double> im, std::uint64_t shots,
                  std::uint64_t &rng, const std::function<void(std::size_t, std::uint64_t)> &each) {
  const std::size_t size = re.size();
  if (shots == 0 || size == 0)
    return;
  // Both sweeps look at the caller's stop request as often as the kernels do.
  double total = 0;
  if (!simd::detail::by_stretches(size, [&](std::size_t first, std::size_t end) {
        for (std::size_t i = first; i < end; ++i)
          total += weight(re.data(), im.data(), i);
      }))
    return;
  // A draw that is NaN (a state with a NaN or infinite weight) exceeds nothing and nothing
  // exceeds it; the search over running sums that this sweep replaces put it at index 1.
  const std::size_t unordered = std::min<std::size_t>(1, size - 1);
  const std::size_t most = std::max(kFewestDraws, size / 64);
  std::vector<double> draws;
  draws.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(shots, most)));
  for (std::uint64_t left = shots; left > 0 && !vorn::interrupted();) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, most));
    left -= take;
    draws.clear();
    std::uint64_t nans = 0;
    for (std::size_t k = 0; k < take; ++k) {
      const double u = SplitMix64::next_f64(rng) * total;
      if (std::isnan(u))
        ++nans;
      else
        draws.push_back(u);
    }
    if (nans > 0)
      each(unordered, nans);
    std::sort(draws.begin(), draws.end());
    // The running sums rise with the index, so the draws, in ascending order, land in it.
    double sum = 0;
    std::size_t next = 0;
    if (!simd::detail::by_stretches(size, [&](std::size_t start, std::size_t end) {
          for (std::size_t i = start; i < end && next < draws.size(); ++i) {
            sum += weight(re.data(), im.data(), i);
            const std::size_t first = next;
            while (next < draws.size() && draws[next] < sum)
              ++next;
            if (next > first)
              each(i, next - first);
          }
        }))
      return;
    if (next < draws.size())
      each(size - 1, draws.size() - next);
  }
}

std::expected<ExecOutcome, state::OutOfMemory> execute_vector(const ir::Program &program,
                                                              const RunSettings &settings) {
  // The run and the draws on the touched qubits only: the plan, rewritten with the program,
  // reads each result from the same qubit, and untouched qubits would only add zero weights.
  const std::optional<Narrowed> narrow = narrowed(program);
  const ir::Program &run = narrow ? narrow->program : program;
  auto created = state::State::create(run.num_qubits);
  if (!created)
    return std::unexpected(created.error());
  state::State &state = *created;
  Single single = single_run(run, state);
  ExecOutcome out = outcome_of(single);
  const Plan plan = measurement_plan(run);
  if (!nothing_to_draw(settings.shots, plan, single)) {
    std::uint64_t rng = SplitMix64::measurement_stream(settings.seed);
    Tally tally(run.num_results);
    // Raw spans taken once: each indexed access would check the state's gate queue.
    const std::span<const double> re(state.re.data(), state.re.size());
    const std::span<const double> im(state.im.data(), state.im.size());
    try {
      draw_indices(re, im, settings.shots, rng, [&](std::size_t index, std::uint64_t times) {
        tally.fresh();
        for (const auto &[q, r] : plan)
          tally.set(r, q < 64 && ((index >> q) & 1) != 0);
        tally.add(times);
      });
    } catch (const std::bad_alloc &) {
      return std::unexpected(state::OutOfMemory{"cannot draw the shots of a " +
                                                std::to_string(program.num_qubits) +
                                                "-qubit state: out of memory"});
    }
    tallied(tally, plan, single, out);
  }
  // A run asked to stop prepared no state, only part of one.
  if (settings.keep_state && !vorn::interrupted())
    if (auto failed = detail::keep(out, std::move(state), narrow, program.num_qubits))
      return std::unexpected(std::move(*failed));
  return out;
}

std::pair<ExecOutcome, bits::Bits> execute_sampled(const ir::Program &program, std::uint64_t shots,
                                                   bits::Bits engine) {
  Single single = single_run(program, engine);
  ExecOutcome out = outcome_of(single);
  const Plan plan = measurement_plan(program);
  if (!nothing_to_draw(shots, plan, single)) {
    // Every shot reads the same bits: one outcome, tallied once with the shot count.
    Tally tally(program.num_results);
    tally.fresh();
    for (const auto &[q, r] : plan)
      tally.set(r, q < engine.words.size() * 64 && engine.get(q));
    tally.add(shots);
    tallied(tally, plan, single, out);
  }
  return {std::move(out), std::move(engine)};
}

std::pair<ExecOutcome, tableau::Tableau>
execute_sampled(const ir::Program &program, const RunSettings &settings, tableau::Tableau engine) {
  // Gates run on the transposed layout, where each is a few whole-word operations.
  tableau::Columns columns = tableau::Columns::of(engine);
  Single single = single_run(program, columns);
  columns.into(engine);
  ExecOutcome out = outcome_of(single);
  const Plan plan = measurement_plan(program);
  if (!nothing_to_draw(settings.shots, plan, single)) {
    std::uint64_t rng = SplitMix64::measurement_stream(settings.seed);
    // The same draws and results as measuring a copy of `engine` per shot.
    tableau::Sampler sampler = tableau::Sampler::compile(engine, plan);
    Tally tally(program.num_results);
    for (std::uint64_t shot = 0; shot < settings.shots && !vorn::interrupted(); ++shot) {
      sampler.draw(rng, tally.fresh());
      tally.add();
    }
    tallied(tally, plan, single, out);
  }
  return {std::move(out), std::move(engine)};
}

std::optional<ExecOutcome> execute_symbolic(const ir::Program &program,
                                            const RunSettings &settings) {
  // The compiled map's bound: an eighth of the tableau's width squared in words, at least 2^20
  // words (8 MiB).
  const std::size_t n = program.num_qubits;
  const std::size_t most = std::max<std::size_t>(std::size_t{1} << 20, n * n / 8);
  const Plan plan = measurement_plan(program);
  if (settings.shots == 0 || plan.empty())
    return std::nullopt;
  tableau::Symbolic run(tableau::Tableau::create(n));
  bool fits = true;
  Single single = single_run(
      program, run,
      [&](const ir::Op::Measure &m) {
        if (fits)
          run.measure(m.qubit, m.result);
        fits = fits && run.size() <= most;
      },
      [&](const ir::Op::Reset &r) {
        if (fits)
          run.reset(r.qubit);
        fits = fits && run.size() <= most;
      });
  if (!fits)
    return std::nullopt;
  ExecOutcome out = outcome_of(single);
  // Each shot stands for one simulated shot, not a draw from one final state.
  out.sampled = false;
  tableau::Sampler sampler = std::move(run).finish();
  std::uint64_t rng = SplitMix64::measurement_stream(settings.seed);
  Tally tally(program.num_results);
  for (std::uint64_t shot = 0; shot < settings.shots && !vorn::interrupted(); ++shot) {
    sampler.draw(rng, tally.fresh());
    tally.add();
  }
  tallied(tally, plan, single, out);
  return out;
}

ExecOutcome execute_sampled(const ir::Program &program, const RunSettings &settings,
                            mps::Mps &engine) {
  Single single = single_run(program, engine);
  ExecOutcome out = outcome_of(single);
  const Plan plan = measurement_plan(program);
  if (!nothing_to_draw(settings.shots, plan, single)) {
    std::uint64_t rng = SplitMix64::measurement_stream(settings.seed);
    const mps::Mps prepared = engine.prepared();
    Tally tally(program.num_results);
    for (std::uint64_t shot = 0; shot < settings.shots && !vorn::interrupted(); ++shot) {
      mps::Mps::sample(prepared, plan, rng, tally.fresh());
      tally.add();
    }
    tallied(tally, plan, single, out);
  }
  out.discarded = engine.discarded;
  return out;
}

bits::Bits finish(const ir::Program &program, bits::Bits engine) {
  return execute_sampled(program, 0, std::move(engine)).second;
}

std::expected<ExecOutcome, state::OutOfMemory>
execute_ranked(const ir::Program &copy, std::size_t num_qubits, const RunSettings &settings) {
  auto created = rank::Rank::create(num_qubits, settings.shots, settings.seed);
  if (!created)
    return std::unexpected(created.error());
  rank::Rank &engine = *created;
  Single single = single_run(copy, engine);
  ExecOutcome out = outcome_of(single);
  const Plan plan = measurement_plan(copy);
  if (!nothing_to_draw(settings.shots, plan, single)) {
    Tally tally(copy.num_results);
    for (std::uint64_t shot = 0; shot < settings.shots && !vorn::interrupted(); ++shot) {
      tally.fresh();
      if (shot < engine.shots()) {
        const std::span<const std::uint64_t> row = engine.record(shot);
        for (const auto &[q, r] : plan)
          tally.set(r, q / 64 < row.size() && ((row[q / 64] >> (q % 64)) & 1) != 0);
      }
      tally.add();
    }
    tallied(tally, plan, single, out);
  }
  return out;
}

} // namespace vorn::simulator::exec
