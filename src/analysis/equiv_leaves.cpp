// Exploration that reads the outcomes of final measurements off the state a run ends in, and
// the comparison of two such explorations.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "analysis/equiv.hpp"
#include "support/panic.hpp"

namespace vorn::equiv {

using simulator::state::State;
using simulator::tableau::Tableau;

namespace {

// The bits of an amplitude index at a few qubit positions, packed into a pattern number (bit k
// from qubits[k]) by one table lookup per byte of the index.
class Gather {
public:
  explicit Gather(std::span<const ir::QubitId> qubits) {
    for (std::size_t k = 0; k < qubits.size(); ++k) {
      const ir::QubitId q = qubits[k];
      if (q >= 8 * kBytes)
        panic("a final measurement of qubit " + std::to_string(q) + " on a state vector");
      for (std::size_t v = 0; v < 256; ++v)
        if ((v >> (q % 8)) & 1)
          table_[q / 8][v] |= std::uint32_t{1} << k;
    }
  }
  // The bits from every byte of the index but the lowest, shared by a run of 256 indices.
  std::uint64_t high(std::size_t i) const {
    std::uint64_t pattern = 0;
    for (std::size_t b = 1; b < kBytes; ++b)
      pattern |= table_[b][(i >> (8 * b)) & 0xFF];
    return pattern;
  }
  std::uint64_t low(std::size_t i) const { return table_[0][i & 0xFF]; }

private:
  // A state vector has at most 30 qubits: four bytes of index.
  static constexpr std::size_t kBytes = 4;
  std::array<std::array<std::uint32_t, 256>, kBytes> table_{};
};

// The probability of each pattern of `qubits` in the state, in one pass over its amplitudes.
std::vector<double> weights_of(const State &state, std::span<const ir::QubitId> qubits) {
  const Gather gather(qubits);
  std::vector<double> weights(std::size_t{1} << qubits.size(), 0.0);
  const std::size_t size = std::min(state.re.size(), state.im.size());
  // Raw pointers taken once: each indexed access would check the state's gate queue.
  const double *re = state.re.data(), *im = state.im.data();
  for (std::size_t start = 0; start < size; start += 256) {
    const std::uint64_t high = gather.high(start);
    for (std::size_t i = start, end = std::min(size, start + 256); i < end; ++i)
      weights[high | gather.low(i)] += re[i] * re[i] + im[i] * im[i];
  }
  return weights;
}

bool deferred_op(std::span<const ir::Op *const> finals, const ir::Op *op) {
  return std::binary_search(finals.begin(), finals.end(), op);
}

// The measurements of `program` that exploration defers, sorted by address. With `tail` only
// those after the last measurement or reset that stays: the tableau counts the runs of the
// deferred ones as if they came last in the run, which then they do.
std::vector<const ir::Op *> final_ops(const ir::Program &program, bool tail) {
  std::vector<const ir::Op *> out;
  std::vector<bool> keep;
  for (const ir::Block &block : program.blocks) {
    keep.assign(block.ops.size(), true);
    mark_final(block, true, keep);
    for (std::size_t k = block.ops.size(); tail && k-- > 0;)
      if (keep[k] && (block.ops[k].as<ir::Op::Measure>() || block.ops[k].as<ir::Op::Reset>())) {
        std::fill_n(keep.begin(), k, true);
        break;
      }
    for (std::size_t k = 0; k < block.ops.size(); ++k)
      if (!keep[k])
        out.push_back(&block.ops[k]);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Where a deferred outcome shows in the key. The run wrote 0 for each; an outcome writes the
// value of a measured qubit at each position listed here.
struct KeyWrites {
  std::string base;                                        // the run's key
  std::vector<std::pair<std::size_t, ir::QubitId>> writes; // (key position, qubit)
};

KeyWrites key_writes(const ir::Program &program, const simulator::exec::ShotRun &run,
                     std::span<const ir::Op *const> deferred) {
  KeyWrites out{detail::outcome_key(program, run), {}};
  const auto bit_of = [](const ir::Op *op) { return op->as<ir::Op::Measure>()->qubit; };
  // The result bits: the last deferred write of each result that the key shows.
  if (program.num_results > 0)
    for (const ir::Op *op : deferred)
      if (const ir::ResultId r = op->as<ir::Op::Measure>()->result; r < program.num_results)
        out.writes.emplace_back(r, bit_of(op));
  if (run.returned.empty())
    return out;

  // The returned values: every record after the first deferred measurement of the block that
  // ended the run added one, the last of the run's list; a result record shows the bit the last
  // measurement of its result in the block wrote before it.
  const ir::Block *block = nullptr;
  for (const ir::Block &b : program.blocks)
    if (!b.ops.empty() && deferred.front() >= &b.ops.front() && deferred.front() <= &b.ops.back())
      block = &b;
  if (!block)
    panic("a deferred measurement outside the program's blocks");
  std::vector<std::pair<std::size_t, ir::QubitId>> items;            // (returned index, qubit)
  std::unordered_map<ir::ResultId, std::optional<ir::QubitId>> last; // looked up, never iterated
  std::size_t tail = 0;
  for (auto op = block->ops.begin() + (deferred.front() - &block->ops.front());
       op != block->ops.end(); ++op) {
    if (const auto *m = op->as<ir::Op::Measure>()) {
      last[m->result] = deferred_op(deferred, &*op) ? std::optional(bit_of(&*op)) : std::nullopt;
    } else if (const auto *record = op->as<ir::Op::Record>()) {
      if (record->kind == ir::OutputKind::Result && record->result)
        if (const auto it = last.find(*record->result); it != last.end() && it->second)
          items.emplace_back(tail, *it->second);
      ++tail;
    }
  }
  if (tail > run.returned.size())
    panic("fewer returned values than records after a deferred measurement");
  // Where each such bit stands in the text: the one character that differs between the texts
  // with all of them 0 and all of them 1.
  std::vector<simulator::exec::Returned> returned = run.returned;
  const std::size_t first = returned.size() - tail;
  const auto text_with = [&](bool bit) {
    for (const auto &[index, pattern_bit] : items)
      returned[first + index].v = simulator::exec::Returned::Bit{bit};
    return simulator::exec::format_returned(returned);
  };
  const std::string zeros = text_with(false), ones = text_with(true);
  const std::size_t offset =
      out.base.size() - simulator::exec::format_returned(run.returned).size();
  std::size_t next = 0;
  for (std::size_t c = 0; c < zeros.size() && c < ones.size(); ++c)
    if (zeros[c] != ones[c]) {
      if (next == items.size())
        panic("a returned text with more bits than deferred records");
      out.writes.emplace_back(offset + c, items[next++].second);
    }
  if (next != items.size() || zeros.size() != ones.size())
    panic("a returned bit that is not one character of the text");
  return out;
}

// An outcome key and what one (path, pattern) or several reached there.
using Entry = std::pair<std::string, Outcome>;

bool before(const Entry &a, const Entry &b) {
  if (a.first != b.first)
    return a.first < b.first;
  return std::pair(a.second.leaf, a.second.pattern) < std::pair(b.second.leaf, b.second.pattern);
}

// Adds an entry to outcomes in key order: summed into the last one when it has the same key.
void append(std::vector<Entry> &out, Entry &&e) {
  if (!out.empty() && out.back().first == e.first) {
    out.back().second.probability += e.second.probability;
    out.back().second.count += e.second.count;
  } else {
    out.push_back(std::move(e));
  }
}

// The outcomes in key order, each key once, from runs of entries each in `before` order: the
// entries of one key are summed in the order they were reached, and the first of them names
// the outcome's leaf and pattern.
std::vector<Entry> merged(std::vector<std::vector<Entry>> runs) {
  std::erase_if(runs, [](const std::vector<Entry> &run) { return run.empty(); });
  if (runs.size() == 1) {
    // One run, often a single leaf's 2^n outcomes: summed in place.
    std::vector<Entry> &only = runs.front();
    std::size_t kept = 0;
    for (std::size_t k = 0; k < only.size(); ++k) {
      if (kept > 0 && only[kept - 1].first == only[k].first) {
        only[kept - 1].second.probability += only[k].second.probability;
        only[kept - 1].second.count += only[k].second.count;
      } else if (kept++ != k) {
        only[kept - 1] = std::move(only[k]);
      }
    }
    only.resize(kept);
    return std::move(only);
  }
  std::vector<Entry> out;
  std::size_t total = 0;
  for (const auto &run : runs)
    total += run.size();
  out.reserve(total);
  std::vector<std::size_t> next(runs.size(), 0);
  // Heads of the runs that are not used up, the least on top.
  const auto later = [&](std::size_t a, std::size_t b) {
    return before(runs[b][next[b]], runs[a][next[a]]);
  };
  std::vector<std::size_t> heap;
  for (std::size_t r = 0; r < runs.size(); ++r)
    if (!runs[r].empty())
      heap.push_back(r);
  std::make_heap(heap.begin(), heap.end(), later);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    const std::size_t r = heap.back();
    append(out, std::move(runs[r][next[r]++]));
    if (next[r] == runs[r].size())
      heap.pop_back();
    else
      std::push_heap(heap.begin(), heap.end(), later);
  }
  return out;
}

// What the key shows of a leaf's final measurements: at each position, the last write there.
// Patterns number the measured qubits so that pattern order is key order: the qubit shown at
// the earliest position is the most significant bit, and so on; qubits the key never shows come
// last, ascending. Keys of one leaf differ only at these positions, so no text is compared.
struct Shown {
  std::vector<ir::QubitId> qubits;                        // entry k: the qubit of pattern bit k
  std::vector<std::pair<std::size_t, std::size_t>> sites; // (key position, pattern bit)
};

Shown shown_of(const KeyWrites &key, std::span<const ir::Op *const> deferred) {
  std::map<std::size_t, ir::QubitId> last;
  for (const auto &[position, qubit] : key.writes)
    last[position] = qubit;
  std::vector<ir::QubitId> lead; // first shown first
  for (const auto &[position, qubit] : last)
    if (std::find(lead.begin(), lead.end(), qubit) == lead.end())
      lead.push_back(qubit);
  std::vector<ir::QubitId> rest;
  for (const ir::Op *op : deferred)
    if (const ir::QubitId q = op->as<ir::Op::Measure>()->qubit;
        std::find(lead.begin(), lead.end(), q) == lead.end())
      rest.push_back(q);
  std::sort(rest.begin(), rest.end());
  rest.erase(std::unique(rest.begin(), rest.end()), rest.end());
  Shown out;
  out.qubits = std::move(rest);
  out.qubits.insert(out.qubits.end(), lead.rbegin(), lead.rend());
  for (const auto &[position, qubit] : last)
    out.sites.emplace_back(
        position, static_cast<std::size_t>(std::find(out.qubits.begin(), out.qubits.end(), qubit) -
                                           out.qubits.begin()));
  return out;
}

// The entries of one leaf's patterns, in `before` order since pattern order is key order.
std::vector<Entry> pattern_entries(const std::string &base, const Shown &shown,
                                   std::span<const double> weights, double p, std::uint32_t leaf,
                                   double &unexplored) {
  std::vector<Entry> out;
  out.reserve(weights.size());
  for (std::uint64_t m = 0; m < weights.size(); ++m) {
    const double q = p * weights[m];
    if (q < kNegligible) {
      unexplored += q;
      continue;
    }
    std::string text = base;
    for (const auto &[position, bit] : shown.sites)
      text[position] = ((m >> bit) & 1) != 0 ? '1' : '0';
    out.emplace_back(std::move(text), Outcome{q, 1, leaf, m});
  }
  return out;
}

// A run the re-running exploration would make for the random final measurements of a tableau
// leaf, queued but not made: the outcomes of the first `depth` of them are forced.
struct Virtual {
  std::uint32_t leaf;
  std::size_t depth;
};

// What the queued runs of a tableau leaf need: its key with the deferred outcomes written as 0,
// where they show (key position, plan entry), and its runs still queued.
struct Deferred {
  std::string base;
  std::vector<std::pair<std::size_t, std::size_t>> sites;
  std::size_t queued = 0;
  std::size_t held = 0; // bytes of the tableau it holds for them
  bool named = false;   // some outcome names it: its tableau stays
};

template <Explore E>
std::expected<Explored, OutOfMemory> leaves_with(const ir::Program &program,
                                                 std::span<const ir::Op *const> finals, bool keep,
                                                 std::size_t budget) {
  Explored out;
  detail::Paths paths;
  std::optional<E> spare;
  std::size_t kept = 0;
  std::vector<bool> forced;
  std::vector<Entry> entries;           // of leaves without final measurements
  std::vector<std::vector<Entry>> runs; // one per leaf with final measurements
  // Leaves without final measurements reach one key each; a key reached again only adds up.
  std::unordered_map<std::string, std::size_t> whole; // looked up, never iterated
  std::vector<const ir::Op *> deferred;
  // Tableau leaves by leaf index, and the queued runs of their final measurements by node.
  std::unordered_map<std::uint32_t, Deferred> tableau_leaves; // looked up, never iterated
  std::unordered_map<std::uint32_t, Virtual> virtual_runs;    // looked up, never iterated
  std::size_t held = 0; // bytes of the tableaus those leaves hold

  // Adds a path of probability `p` that reached `key`; a new key takes `size` bytes of the
  // budget and names (leaf, pattern). Whether it was new.
  const auto enter = [&](std::string &&key, double p, std::size_t size, std::uint32_t leaf,
                         std::uint64_t pattern) {
    if (const auto it = whole.find(key); it != whole.end()) {
      entries[it->second].second.probability += p;
      ++entries[it->second].second.count;
      return false;
    }
    if (size > budget || kept > budget - size) {
      out.unexplored += p;
      return false;
    }
    kept += size;
    whole.emplace(key, entries.size());
    entries.emplace_back(std::move(key), Outcome{p, 1, leaf, pattern});
    return true;
  };
  // A tableau leaf drops its tableau once no run is queued for it and no outcome names it.
  const auto release = [&](std::uint32_t leaf) {
    const Deferred &d = tableau_leaves.at(leaf);
    if (d.queued == 0 && !d.named && out.leaves[leaf].state) {
      held -= d.held;
      out.leaves[leaf].state.reset();
    }
  };
  // The run of `leaf` (of probability `p`, at `node`) whose first `depth` random final
  // outcomes are forced: it stops at the next one and queues both children, as the re-running
  // exploration does, or it completes.
  const auto virtual_run = [&](std::uint32_t leaf, std::uint32_t node, double p,
                               std::size_t depth) {
    if constexpr (std::is_same_v<E, Tableau>) {
      Deferred &d = tableau_leaves.at(leaf);
      const Leaf &l = out.leaves[leaf];
      if (depth < l.map->draws()) {
        const double p0 = 0.5 * p, p1 = 0.5 * p;
        for (const auto &[outcome, q] : {std::pair(false, p0), std::pair(true, p1)}) {
          if (q < kNegligible) {
            out.unexplored += q;
          } else {
            virtual_runs.emplace(paths.push(node, outcome, q), Virtual{leaf, depth + 1});
            ++d.queued;
          }
        }
      } else {
        // The draws are the last `depth` forced outcomes of the path.
        paths.outcomes(node, forced);
        std::uint64_t pattern = 0;
        for (std::size_t j = 0; j < depth; ++j)
          pattern |= std::uint64_t{forced[forced.size() - depth + j]} << j;
        std::string key = d.base;
        const std::array<std::uint64_t, 1> drawn{pattern};
        for (const auto &[position, entry] : d.sites)
          key[position] = l.map->outcome(entry, drawn) ? '1' : '0';
        // An outcome whose leaf could not hold its tableau has no final state to keep.
        const std::size_t size = !keep     ? 0
                                 : l.state ? footprint(std::get<Tableau>(*l.state))
                                           : std::numeric_limits<std::size_t>::max();
        d.named = enter(std::move(key), p, size, leaf, pattern) || d.named;
      }
    }
    release(leaf);
  };

  while (const auto next = paths.pop()) {
    if (vorn::interrupted())
      break;
    std::uint32_t node = next->first;
    double p = next->second;
    if (const auto it = virtual_runs.find(node); it != virtual_runs.end()) {
      const Virtual v = it->second;
      virtual_runs.erase(it);
      --tableau_leaves.at(v.leaf).queued;
      if (out.runs == kRunLimit) {
        out.unexplored += p;
        release(v.leaf);
      } else {
        ++out.runs;
        virtual_run(v.leaf, node, p, v.depth);
      }
      continue;
    }
    auto made = detail::next_run(paths, node, p, program.num_qubits, spare, forced, out.runs,
                                 out.unexplored);
    if (!made)
      return std::unexpected(std::move(made.error()));
    if (!*made)
      continue;
    E engine = std::move(**made);

    std::size_t point = 0;
    std::optional<double> split;
    const ir::Op *current = nullptr;
    deferred.clear();
    auto measure = [&](detail::Watched<E> &w, ir::QubitId qubit) -> unsigned {
      if (current && deferred_op(finals, current)) {
        deferred.push_back(current);
        return 0; // filled in from the final state
      }
      if (point < forced.size()) {
        const bool outcome = forced[point++];
        w.engine.settle(qubit, outcome);
        return outcome ? 1 : 0;
      }
      const double c = static_cast<double>(w.engine.chance(qubit));
      // One child too unlikely to follow: the run goes on with the other.
      if (const std::optional<bool> outcome = detail::certain(c, p, out.unexplored)) {
        node = paths.extend(node, *outcome);
        w.engine.settle(qubit, *outcome);
        return *outcome ? 1 : 0;
      }
      split = c;
      return 2;
    };
    detail::Watched<E> watched{engine};
    const simulator::exec::ShotRun run = simulator::exec::run_with(
        program, watched, measure, [&](detail::Watched<E> &, const ir::Op &op, bool after) {
          if (!after)
            current = &op;
        });

    if (split) {
      paths.split(node, p, *split, out.unexplored);
    } else if (run.stopped) {
      out.unexplored += p;
      out.stopped = true;
    } else if (watched.suspect && !finite(engine)) {
      out.unexplored += p;
    } else if (deferred.empty()) {
      const auto leaf = static_cast<std::uint32_t>(out.leaves.size());
      if (enter(detail::outcome_key(program, run), p, keep ? footprint(engine) : 0, leaf, 0)) {
        out.leaves.push_back(Leaf{});
        if (keep) {
          out.leaves.back().state.emplace(std::move(engine));
          continue; // the engine now belongs to the leaf
        }
      }
    } else if constexpr (std::is_same_v<E, Tableau>) {
      // The outcomes of the final measurements as a map of their random draws, and where the
      // key shows them: each qubit by its first measurement, which later ones repeat.
      const KeyWrites key = key_writes(program, run, deferred);
      const Shown shown = shown_of(key, deferred);
      std::vector<std::pair<ir::QubitId, ir::ResultId>> plan;
      for (const ir::Op *op : deferred)
        plan.emplace_back(op->as<ir::Op::Measure>()->qubit, op->as<ir::Op::Measure>()->result);
      Deferred d{key.base, {}};
      for (const auto &[position, bit] : shown.sites)
        d.sites.emplace_back(
            position, static_cast<std::size_t>(std::find_if(plan.begin(), plan.end(),
                                                            [&](const auto &m) {
                                                              return m.first == shown.qubits[bit];
                                                            }) -
                                               plan.begin()));
      const auto leaf = static_cast<std::uint32_t>(out.leaves.size());
      Leaf &l = out.leaves.emplace_back();
      l.map = simulator::tableau::Sampler::compile(engine, plan);
      for (const auto &[qubit, result] : plan)
        l.qubits.push_back(qubit);
      const std::size_t size = footprint(engine);
      const bool hold = keep && size <= budget && held <= budget - size;
      d.held = hold ? size : 0;
      held += d.held;
      tableau_leaves.emplace(leaf, std::move(d));
      if (hold)
        l.state.emplace(std::move(engine));
      // This run stops at the first random outcome, as the re-running exploration's does.
      virtual_run(leaf, node, p, 0);
      if (hold)
        continue; // the engine now belongs to the leaf
    } else if constexpr (std::is_base_of_v<State, E>) {
      KeyWrites key = key_writes(program, run, deferred);
      Shown shown = shown_of(key, deferred);
      Leaf leaf;
      leaf.qubits = std::move(shown.qubits);
      const std::size_t size =
          (keep ? footprint(engine) : 0) + (std::size_t{sizeof(double)} << leaf.qubits.size());
      if (size > budget || kept > budget - size) {
        out.unexplored += p;
      } else {
        kept += size;
        leaf.weights = weights_of(engine, leaf.qubits);
        runs.push_back(pattern_entries(key.base, shown, leaf.weights, p,
                                       static_cast<std::uint32_t>(out.leaves.size()),
                                       out.unexplored));
        if (keep)
          leaf.state.emplace(std::move(engine));
        out.leaves.push_back(std::move(leaf));
        if (keep)
          continue;
      }
    } else {
      panic("a final measurement deferred on an engine that cannot read it");
    }
    spare = std::move(engine);
  }
  std::sort(entries.begin(), entries.end(), before);
  runs.push_back(std::move(entries));
  out.outcomes = merged(std::move(runs));
  return out;
}

// Outcomes whose final states need the pass over two leaves' amplitudes, with the positions
// their verdict takes among the lines and the undecided keys.
struct Pending {
  const std::string *key;
  std::uint32_t first_leaf;
  std::uint32_t second_leaf;
  std::uint64_t first;  // pattern in the first leaf
  std::uint64_t second; // pattern in the second leaf
  std::size_t line;     // lines written before it
  std::size_t undecided;
  std::optional<std::string> verdict;
  bool unknown = false;
};

double weight(const Leaf &leaf, std::uint64_t pattern) {
  return leaf.weights.empty() ? 1.0 : leaf.weights[pattern];
}

// The overlaps of the projected final states of every pending outcome of two state-vector
// leaves, from one pass over their amplitudes.
void pass(const Leaf &a, const Leaf &b, std::span<Pending *const> pending) {
  const State &sa = std::get<State>(*a.state);
  const State &sb = std::get<State>(*b.state);
  constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
  const std::size_t patterns = std::size_t{1} << a.qubits.size();
  std::vector<std::uint64_t> want(patterns, kNone);
  for (const Pending *e : pending)
    want[e->first] = e->second;
  std::vector<double> re(patterns, 0.0), im(patterns, 0.0);
  const Gather ga(a.qubits), gb(b.qubits);
  const std::size_t n = std::min({sa.re.size(), sa.im.size(), sb.re.size(), sb.im.size()});
  const double *ar = sa.re.data(), *ai = sa.im.data(), *br = sb.re.data(), *bi = sb.im.data();
  for (std::size_t start = 0; start < n; start += 256) {
    const std::uint64_t high_a = ga.high(start), high_b = gb.high(start);
    for (std::size_t i = start, end = std::min(n, start + 256); i < end; ++i) {
      const std::uint64_t m = high_a | ga.low(i);
      if (want[m] != (high_b | gb.low(i)))
        continue;
      re[m] += ar[i] * br[i] + ai[i] * bi[i];
      im[m] += ar[i] * bi[i] - ai[i] * br[i];
    }
  }
  for (Pending *e : pending) {
    const double norm = std::sqrt(weight(a, e->first) * weight(b, e->second));
    e->verdict = detail::overlap_verdict(
        *e->key, std::complex<double>(re[e->first], im[e->first]) / norm, e->unknown);
  }
}

// The canonical forms of the final states of a tableau leaf's outcomes. Its final measurements
// leave the same X and Z bits whatever their outcomes, and signs that are a fixed bit XOR a set
// of the random ones; the reduction adds signs of rows by XOR where the bits alone decide, so the
// canonical signs are affine in the pattern too: k + 1 reductions give those of all 2^k.
struct Signs {
  simulator::tableau::Canonical base;           // of pattern 0
  std::vector<std::vector<std::uint8_t>> flips; // flips[j]: the signs that draw j turns

  static Signs of(const Leaf &leaf) {
    Signs out;
    out.base = settled(leaf, 0).canonical();
    const std::size_t draws = leaf.map ? leaf.map->draws() : 0;
    if (draws > 63)
      panic("final states compared for a leaf of " + std::to_string(draws) + " random outcomes");
    for (std::size_t j = 0; j < draws; ++j) {
      simulator::tableau::Canonical c = settled(leaf, std::uint64_t{1} << j).canonical();
      if (c.x != out.base.x || c.z != out.base.z)
        panic("final measurement outcomes changed a stabilizer's Pauli string");
      for (std::size_t r = 0; r < c.phase.size(); ++r)
        c.phase[r] ^= out.base.phase[r];
      out.flips.push_back(std::move(c.phase));
    }
    return out;
  }
  // Whether the state of `pattern` here is that of `theirs` in `other`.
  bool same(std::uint64_t pattern, const Signs &other, std::uint64_t theirs) const {
    if (base.x != other.base.x || base.z != other.base.z)
      return false;
    std::vector<std::uint8_t> mine = signs(pattern);
    return mine == other.signs(theirs);
  }

private:
  // The leaf's tableau measured with the outcomes of `pattern`.
  static Tableau settled(const Leaf &leaf, std::uint64_t pattern) {
    Tableau t = std::get<Tableau>(*leaf.state);
    const std::array<std::uint64_t, 1> drawn{pattern};
    for (std::size_t i = 0; leaf.map && i < leaf.qubits.size(); ++i)
      t.settle(leaf.qubits[i], leaf.map->outcome(i, drawn));
    return t;
  }
  std::vector<std::uint8_t> signs(std::uint64_t pattern) const {
    std::vector<std::uint8_t> out = base.phase;
    for (std::size_t j = 0; j < flips.size(); ++j)
      if ((pattern >> j) & 1)
        for (std::size_t r = 0; r < out.size(); ++r)
          out[r] ^= flips[j][r];
    return out;
  }
};

// `items` in order, each inserted before the element of `list` at its position.
template <class Position, class Value>
void insert_at(std::vector<std::string> &list, std::span<const Pending> items, Position position,
               Value value) {
  std::vector<std::string> out;
  out.reserve(list.size() + items.size());
  std::size_t next = 0;
  for (const Pending &e : items) {
    std::optional<std::string> v = value(e);
    if (!v)
      continue;
    for (; next < position(e); ++next)
      out.push_back(std::move(list[next]));
    out.push_back(std::move(*v));
  }
  for (; next < list.size(); ++next)
    out.push_back(std::move(list[next]));
  list = std::move(out);
}

} // namespace

void mark_final(const ir::Block &block, bool strict, std::vector<bool> &keep) {
  if (!block.term.as<ir::Term::Ret>() && !block.term.as<ir::Term::Unreachable>())
    return;
  // Only looked up, never iterated.
  std::unordered_set<ir::QubitId> used;
  std::unordered_set<ir::ResultId> read;
  std::vector<ir::QubitId> qubits;
  bool blocked = false;
  for (std::size_t k = block.ops.size(); k-- > 0;) {
    const ir::Op &op = block.ops[k];
    if (const auto *m = op.as<ir::Op::Measure>()) {
      if (blocked || used.contains(m->qubit) || read.contains(m->result)) {
        used.insert(m->qubit);
        // Its write must stay the last: an earlier measurement of the result is kept too.
        if (strict)
          read.insert(m->result);
      } else {
        keep[k] = false;
      }
    } else if (const auto *assign = op.as<ir::Op::Assign>()) {
      if (const auto *r = std::get_if<ir::Expr::ReadResult>(&assign->expr.v))
        read.insert(r->result);
    } else if (const auto *record = op.as<ir::Op::Record>()) {
      // Every record but these adds exactly one returned value, so the values that deferred
      // outcomes fill in can be found from the end of the run's list.
      using Kind = ir::OutputKind;
      blocked = blocked || (strict && (record->kind == Kind::Bool || record->kind == Kind::Int ||
                                       record->kind == Kind::Double));
    } else {
      qubits.clear();
      op.append_qubits(qubits);
      used.insert(qubits.begin(), qubits.end());
    }
  }
}

std::expected<Explored, OutOfMemory> explore_leaves(const ir::Program &program, bool finals,
                                                    bool keep, std::size_t budget) {
  const bool tableau = detail::on_tableau(program);
  const std::vector<const ir::Op *> deferred =
      finals ? final_ops(program, tableau) : std::vector<const ir::Op *>{};
  if (tableau)
    return leaves_with<Tableau>(program, deferred, keep, budget);
  return leaves_with<State>(program, deferred, keep, budget);
}

Comparison compare(const Explored &first, const Explored &second, bool states) {
  Comparison out;
  std::vector<Pending> pending;
  // Per leaf, made when an outcome of a tableau leaf with final measurements is compared.
  std::vector<std::optional<Signs>> first_signs(first.leaves.size()),
      second_signs(second.leaves.size());
  const auto signs = [](std::vector<std::optional<Signs>> &cache, const Explored &e,
                        std::uint32_t leaf) -> const Signs & {
    if (!cache[leaf])
      cache[leaf] = Signs::of(e.leaves[leaf]);
    return *cache[leaf];
  };
  detail::walk_union(
      first.outcomes, second.outcomes,
      [&](const std::string &key, const Outcome *one, const Outcome *two) {
        if (!detail::probabilities_agree(key, one ? one->probability : 0.0,
                                         two ? two->probability : 0.0, out))
          return;
        if (!states || !one || !two || one->count != 1 || two->count != 1)
          return;
        const Leaf &a = first.leaves[one->leaf];
        const Leaf &b = second.leaves[two->leaf];
        if (!a.state || !b.state)
          panic("final states compared from an exploration that did not keep them");
        const bool vectors =
            std::holds_alternative<State>(*a.state) && std::holds_alternative<State>(*b.state);
        const bool tableaus =
            std::holds_alternative<Tableau>(*a.state) && std::holds_alternative<Tableau>(*b.state);
        if (tableaus && (a.map || b.map)) {
          if (!signs(first_signs, first, one->leaf)
                   .same(one->pattern, signs(second_signs, second, two->leaf), two->pattern))
            out.lines.push_back(detail::stabilizers_differ(key));
          return;
        }
        if (vectors && (!a.qubits.empty() || !b.qubits.empty())) {
          pending.push_back(Pending{&key, one->leaf, two->leaf, one->pattern, two->pattern,
                                    out.lines.size(), out.undecided.size(), std::nullopt});
          return;
        }
        bool undecided = false;
        if (auto line = detail::compare_states(key, *a.state, *b.state, undecided))
          out.lines.push_back(std::move(*line));
        else if (undecided)
          out.undecided.push_back(key);
      });
  if (pending.empty())
    return out;

  // One pass per pair of leaves, over the outcomes they share.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<Pending *>> pairs;
  for (Pending &e : pending)
    pairs[{e.first_leaf, e.second_leaf}].push_back(&e);
  for (const auto &[leaves, group] : pairs)
    pass(first.leaves[leaves.first], second.leaves[leaves.second], group);

  insert_at(
      out.lines, pending, [](const Pending &e) { return e.line; },
      [](const Pending &e) { return e.verdict; });
  insert_at(
      out.undecided, pending, [](const Pending &e) { return e.undecided; },
      [](const Pending &e) -> std::optional<std::string> {
        if (!e.unknown)
          return std::nullopt;
        return *e.key;
      });
  return out;
}

} // namespace vorn::equiv
