// The engine choice of a run without noise, the per-shot roads it takes, and bond-capped runs on
// matrix product states.
#include <algorithm>
#include <new>
#include <string>

#include "opt/remap.hpp"
#include "simulator/exec.hpp"
#include "simulator/mps.hpp"

namespace vorn::simulator::exec {

static_assert(Measured<state::State>, "the state vector runs shot by shot");
static_assert(Measured<bits::Bits>, "classical bits run shot by shot");
static_assert(Measured<tableau::Tableau>, "the tableau runs shot by shot");
static_assert(Measured<tableau::Hybrid>, "so does the tableau on both layouts");
static_assert(Measured<mps::Mps>, "matrix product states run shot by shot");

namespace {

constexpr auto kNothing = [](const auto &) {};

} // namespace

bool has_records(const ir::Program &program) {
  for (const ir::Block &block : program.blocks)
    for (const ir::Op &op : block.ops)
      if (op.as<ir::Op::Record>())
        return true;
  return false;
}

std::optional<std::vector<ir::QubitId>> touched(const ir::Program &program) {
  const std::size_t n = program.num_qubits;
  std::vector<bool> named(n);
  std::vector<ir::QubitId> qubits;
  for (const ir::Block &block : program.blocks)
    for (const ir::Op &op : block.ops) {
      qubits.clear();
      op.append_qubits(qubits);
      for (const ir::QubitId q : qubits) {
        if (q >= n)
          return std::nullopt;
        named[q] = true;
      }
    }
  std::vector<ir::QubitId> out;
  for (std::size_t q = 0; q < n; ++q)
    if (named[q])
      out.push_back(static_cast<ir::QubitId>(q));
  return out;
}

std::optional<Narrowed> narrowed(const ir::Program &program, bool fixed_low) {
  const std::size_t n = program.num_qubits;
  std::optional<std::vector<ir::QubitId>> kept = touched(program);
  // A qubit outside the register is left to the engine, which refuses it.
  if (!kept)
    return std::nullopt;
  // Kept in place: they decide the kernels' layout (see the header).
  if (fixed_low)
    for (ir::QubitId q = 0; q < std::min<std::size_t>(n, 2); ++q)
      if (!std::binary_search(kept->begin(), kept->end(), q))
        kept->insert(std::lower_bound(kept->begin(), kept->end(), q), q);
  if (kept->size() == n)
    return std::nullopt;
  Narrowed out;
  std::vector<std::uint64_t> table(n);
  for (std::size_t j = 0; j < kept->size(); ++j)
    table[(*kept)[j]] = j;
  out.kept = std::move(*kept);
  out.program = program;
  out.program.num_qubits = static_cast<std::uint32_t>(out.kept.size());
  for (ir::Block &block : out.program.blocks)
    for (ir::Op &op : block.ops)
      op = opt::remap(std::move(op), table);
  return out;
}

std::expected<state::State, state::OutOfMemory>
widened(const state::State &narrow, std::span<const ir::QubitId> kept, std::size_t num_qubits) {
  auto created = state::State::create(num_qubits);
  if (!created)
    return created;
  std::uint64_t mask = 0;
  for (const ir::QubitId q : kept)
    mask |= std::uint64_t{1} << q;
  const double *from_re = narrow.re.data(), *from_im = narrow.im.data();
  double *to_re = created->re.data(), *to_im = created->im.data();
  // Index j of the narrow state is the j-th subset of `mask` in ascending order.
  std::uint64_t wide = 0;
  for (std::size_t j = 0; j < narrow.re.size(); ++j) {
    to_re[wide] = from_re[j];
    to_im[wide] = from_im[j];
    wide = ((wide | ~mask) + 1) & mask;
  }
  return created;
}

namespace detail {

std::optional<state::OutOfMemory> fresh(std::optional<state::State> &slot, std::size_t n) {
  if (slot) {
    // Reusing the amplitudes saves allocating and zeroing 2^n pages per shot.
    slot->reset();
    return std::nullopt;
  }
  auto created = state::State::create(n);
  if (!created)
    return created.error();
  slot.emplace(std::move(*created));
  return std::nullopt;
}

std::optional<state::OutOfMemory> fresh(std::optional<bits::Bits> &slot, std::size_t n) {
  if (slot) {
    std::fill(slot->words.begin(), slot->words.end(), 0);
    return std::nullopt;
  }
  try {
    slot.emplace(bits::Bits::create(n));
  } catch (const std::bad_alloc &) {
    return state::OutOfMemory{"cannot allocate classical bits over " + std::to_string(n) +
                              " qubits: out of memory"};
  }
  return std::nullopt;
}

std::optional<state::OutOfMemory> fresh(std::optional<tableau::Tableau> &slot, std::size_t n) {
  try {
    slot.emplace(tableau::Tableau::create(n));
  } catch (const std::bad_alloc &) {
    slot.reset();
    return state::OutOfMemory{"cannot allocate a stabilizer tableau over " + std::to_string(n) +
                              " qubits: out of memory"};
  }
  return std::nullopt;
}

std::optional<state::OutOfMemory> fresh(std::optional<mps::Mps> &slot, std::size_t n,
                                        std::size_t bond) {
  try {
    slot.emplace(mps::Mps::create(n, bond));
  } catch (const std::bad_alloc &) {
    slot.reset();
    return no_chain_memory(n);
  }
  return std::nullopt;
}

std::optional<state::OutOfMemory> keep(ExecOutcome &out, state::State state,
                                       const std::optional<Narrowed> &narrow,
                                       std::size_t num_qubits) {
  if (!narrow) {
    out.state = std::move(state);
    return std::nullopt;
  }
  auto wide = widened(state, narrow->kept, num_qubits);
  if (!wide)
    return std::move(wide.error());
  out.state = std::move(*wide);
  return std::nullopt;
}

state::OutOfMemory no_memory(std::size_t n) {
  return state::OutOfMemory{"cannot simulate " + std::to_string(n) + " qubits: out of memory"};
}

state::OutOfMemory no_chain_memory(std::size_t n) {
  return state::OutOfMemory{"cannot allocate a matrix-product state over " + std::to_string(n) +
                            " qubits: out of memory"};
}

} // namespace detail

std::expected<std::optional<ExecOutcome>, state::OutOfMemory>
execute_bonded(const ir::Program &program, const RunSettings &settings, std::size_t bond) {
  // The chain's sites grow with the bonds while the gates run, so memory can run out anywhere
  // inside the run, not only when the chain is built.
  std::size_t n = program.num_qubits;
  try {
    const std::optional<ir::Program> copy = local(program);
    if (!copy)
      return std::optional<ExecOutcome>{};
    n = copy->num_qubits;
    if (needs_per_shot(*copy)) {
      std::optional<mps::Mps> slot;
      auto out = shots(
          *copy, settings, nullptr, slot,
          [&](std::optional<mps::Mps> &s) { return detail::fresh(s, n, bond); }, kNothing);
      if (!out)
        return std::unexpected(std::move(out.error()));
      out->discarded = out->stopped || !slot ? 0.0 : slot->discarded;
      return std::optional<ExecOutcome>(std::move(*out));
    }
    mps::Mps engine = mps::Mps::create(n, bond);
    return std::optional<ExecOutcome>(execute_sampled(*copy, settings, engine));
  } catch (const std::bad_alloc &) {
    return std::unexpected(detail::no_chain_memory(n));
  }
}

namespace {

std::expected<ExecOutcome, state::OutOfMemory> choose_and_run(const ir::Program &program,
                                                              const RunSettings &settings) {
  const std::size_t n = program.num_qubits;
  if (const std::optional<ir::Program> copy = ranked(program))
    return execute_ranked(*copy, n, settings);
  if (wide(program)) {
    auto bonded = execute_bonded(program, settings, kWideBond);
    if (!bonded)
      return std::unexpected(std::move(bonded.error()));
    if (*bonded)
      return std::move(**bonded);
  }
  const bool per_shot = needs_per_shot(program);
  if (classical(program)) {
    if (!per_shot) {
      std::optional<bits::Bits> engine;
      if (auto failed = detail::fresh(engine, n))
        return std::unexpected(std::move(*failed));
      return execute_sampled(program, settings.shots, std::move(*engine)).first;
    }
    // Nothing on classical bits is random: one shot stands for all of them.
    RunSettings once = settings;
    once.shots = 1;
    std::optional<bits::Bits> slot;
    auto out = shots(
        program, once, nullptr, slot,
        [&](std::optional<bits::Bits> &s) { return detail::fresh(s, n); }, kNothing);
    if (out) {
      const std::uint64_t times = std::max<std::uint64_t>(settings.shots, 1);
      for (auto &[key, count] : out->counts)
        count *= times;
      for (auto &[key, count] : out->returned)
        count *= times;
    }
    return out;
  }
  if (stabilizer(program)) {
    if (!per_shot) {
      std::optional<tableau::Tableau> engine;
      if (auto failed = detail::fresh(engine, n))
        return std::unexpected(std::move(*failed));
      return execute_sampled(program, settings, std::move(*engine)).first;
    }
    if (feeds_nothing(program))
      if (std::optional<ExecOutcome> out = execute_symbolic(program, settings))
        return std::move(*out);
    // Long stretches of gates between measurements run on the transposed layout.
    std::optional<tableau::Hybrid> slot;
    return shots(
        program, settings, nullptr, slot,
        [&](std::optional<tableau::Hybrid> &s) {
          std::optional<tableau::Tableau> fresh;
          if (auto failed = detail::fresh(fresh, n))
            return failed;
          s.emplace(std::move(*fresh));
          return std::optional<state::OutOfMemory>{};
        },
        kNothing);
  }
  if (!per_shot)
    return execute_vector(program, settings);
  // The shots run on the touched qubits only; the tallies name results, not qubits.
  const std::optional<Narrowed> narrow = narrowed(program);
  const ir::Program &run = narrow ? narrow->program : program;
  std::optional<state::State> slot;
  auto out = shots(
      run, settings, nullptr, slot,
      [&](std::optional<state::State> &s) { return detail::fresh(s, run.num_qubits); }, kNothing);
  if (out && settings.keep_state && !out->stopped && slot)
    if (auto failed = detail::keep(*out, std::move(*slot), narrow, n))
      return std::unexpected(std::move(*failed));
  return out;
}

} // namespace

std::expected<ExecOutcome, state::OutOfMemory> execute(const ir::Program &program,
                                                       const RunSettings &settings) {
  // The engines' own large allocations report themselves; this catches what is left (a
  // tableau's copy per sampled shot, the tallies), so that no run ends the process.
  try {
    return choose_and_run(program, settings);
  } catch (const std::bad_alloc &) {
    return std::unexpected(detail::no_memory(program.num_qubits));
  }
}

} // namespace vorn::simulator::exec
