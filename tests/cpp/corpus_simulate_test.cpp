// The simulators on the shared corpus. Every small OpenQASM program that the front end reads is
// explored exactly and set against an independent distribution that Qiskit computes from its own
// reading of the file; the compile pipeline at every optimisation level keeps that distribution;
// `execute` samples it. QIR programs run through `execute` against their own exploration.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/equiv.hpp"
#include "driver/driver.hpp"
#include "engine_fixture.hpp"
#include "file_fixture.hpp"
#include "ir/diag.hpp"
#include "python_check.hpp"
#include "qasm/qasm.hpp"
#include "simulator/exec.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using fixture::Distribution;

// The widest program explored: 2^12 outcomes at most.
constexpr std::uint32_t kMaxQubits = 12;
// Probabilities computed two ways agree to this.
constexpr double kExact = 1e-9;
constexpr std::uint64_t kShots = 10'000;

// Programs that Qiskit's OpenQASM 3 reader refuses although they are plain OpenQASM 3: it
// compares a single bit only with a bool, never with the integer 1 these files use.
const std::set<std::string> kQiskitUnreadable = {"inverseqft2.qasm", "teleport.qasm"};

// Programs the front end reads but the pipeline's profile validation refuses, with the code of
// every error: shor_n5 compares whole registers of which it measures only some bits.
const std::map<std::string, std::string> kPipelineRefuses = {{"shor_n5.qasm", "QIR0308"}};

using vorn::fixture::read_file;

std::vector<fs::path> corpus_files(const char *folder, const char *extension) {
  const fs::path dir = fs::path(VORN_CORPUS) / folder;
  std::vector<fs::path> out;
  if (fs::is_directory(dir))
    for (const auto &e : fs::directory_iterator(dir))
      if (e.path().extension() == extension)
        out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> error_codes(const std::vector<diag::Diagnostic> &ds) {
  std::vector<std::string> out;
  for (const diag::Diagnostic &d : ds)
    if (d.severity == diag::Severity::Error)
      out.push_back(d.code.value_or("-") + " " + d.message);
  return out;
}

driver::Compilation compile(const std::string &text, std::uint8_t level) {
  return driver::compile_for(text, level, true, {}).value();
}

// The two halves of an exploration key: the result bits, and the values returned through output
// records ("(nothing)" when the run captured none).
std::pair<std::string, std::string> halves(const std::string &key) {
  const std::string sep = " returning ";
  const auto at = key.find(sep);
  if (at == std::string::npos)
    return {key, "(nothing)"};
  return {key.substr(0, at), key.substr(at + sep.size())};
}

Distribution result_bits(const Distribution &full) {
  Distribution out;
  for (const auto &[key, p] : full)
    out[halves(key).first] += p;
  return out;
}

Distribution returned_values(const Distribution &full) {
  Distribution out;
  for (const auto &[key, p] : full)
    out[halves(key).second] += p;
  return out;
}

// Every outcome of an exploration (bits and returned values) with its probability. Nothing may
// be left unexplored.
Distribution exact(const ir::Program &program) {
  auto explored = equiv::explore(program);
  EXPECT_TRUE(explored.has_value()) << "out of memory";
  if (!explored)
    return {};
  EXPECT_LT(explored->unexplored, kExact);
  Distribution out;
  for (const auto &[key, branch] : explored->outcomes)
    out[key] += branch.probability;
  return out;
}

// `execute` at a fixed seed: its counts fit the bits of the exact distribution, and its tally of
// returned values the returned half.
void expect_execute_fits(const ir::Program &program, const Distribution &full) {
  const auto ran = simulator::exec::execute(program, {.shots = kShots, .seed = 29});
  ASSERT_TRUE(ran.has_value()) << "out of memory";
  EXPECT_FALSE(ran->stopped);
  EXPECT_TRUE(fixture::counts_match(ran->counts, result_bits(full)));
  if (simulator::exec::has_records(program))
    EXPECT_TRUE(fixture::counts_match(ran->returned, returned_values(full)));
  else
    EXPECT_TRUE(ran->returned.empty());
}

struct QasmProgram {
  std::string name; // the file name, unique across both folders
  char version;     // '2' or '3', the reader Qiskit uses
  fs::path path;
  std::string text;
  ir::Program program; // as the front end translates it
  Distribution exact;  // its exploration
};

// The OpenQASM programs of the corpus that the front end reads without an error and that are
// small enough to explore, each explored once.
const std::vector<QasmProgram> &qasm_programs() {
  static const std::vector<QasmProgram> programs = [] {
    std::vector<QasmProgram> out;
    for (const auto &[folder, version] :
         {std::pair{"qasm2-qasmbench-small", '2'}, std::pair{"qasm3-openqasm-examples", '3'}})
      for (const fs::path &path : corpus_files(folder, ".qasm")) {
        SCOPED_TRACE(path.filename().string());
        std::string text = read_file(path);
        auto [program, diags] = qasm::lower(text);
        if (!error_codes(diags).empty() || program.num_qubits > kMaxQubits)
          continue;
        Distribution d = exact(program);
        out.push_back({path.filename().string(), version, path, std::move(text), std::move(program),
                       std::move(d)});
      }
    return out;
  }();
  return programs;
}

// The text the pipeline gets. OpenQASM 3 makes the version line optional, but the pipeline
// recognises OpenQASM by it and reads anything else as QIR, so a file without one is given one.
std::string pipeline_source(const QasmProgram &p) {
  return qasm::is_qasm(p.text) ? p.text : "OPENQASM 3.0;\n" + p.text;
}

// Reads each listed program with Qiskit's OpenQASM 2 or 3 reader and follows every branch of it
// exactly: gates through Qiskit's own matrices, a split at each measurement and reset, `if`
// conditions read from the branch's bits. Measurements that close the program are read at once
// from the final probabilities. Prints "p NAME KEY PROBABILITY" per outcome, bits in declaration
// order, and "unread NAME WHY" for a file the reader refuses.
const char *kQiskitDistributions = R"PY(
import os, sys
try:
    import numpy as np
    from qiskit import qasm2, qasm3
    from qiskit.circuit import Clbit, Gate
    from qiskit.circuit.classical import expr
    from qiskit.quantum_info import Operator, Statevector
    import qiskit_qasm3_import  # noqa: F401
except ImportError as e:
    print("missing:", e)
    sys.exit(77)

class Branch:
    def __init__(self, p, state, bits):
        self.p, self.state, self.bits = p, state, bits

def value_of(target, cmap, bits):
    if isinstance(target, Clbit):
        return bits[cmap[target]]
    return sum(bits[cmap[b]] << i for i, b in enumerate(target))

def evaluate(node, cmap, bits):
    if isinstance(node, tuple):
        return int(value_of(node[0], cmap, bits) == int(node[1]))
    if isinstance(node, expr.Var):
        return value_of(node.var, cmap, bits)
    if isinstance(node, expr.Value):
        return int(node.value)
    if isinstance(node, expr.Cast):
        return evaluate(node.operand, cmap, bits)
    if isinstance(node, expr.Unary) and node.op == expr.Unary.Op.LOGIC_NOT:
        return int(not evaluate(node.operand, cmap, bits))
    if isinstance(node, expr.Binary):
        a, b = evaluate(node.left, cmap, bits), evaluate(node.right, cmap, bits)
        O = expr.Binary.Op
        table = {O.EQUAL: a == b, O.NOT_EQUAL: a != b, O.LESS: a < b, O.LESS_EQUAL: a <= b,
                 O.GREATER: a > b, O.GREATER_EQUAL: a >= b, O.LOGIC_AND: bool(a) and bool(b),
                 O.LOGIC_OR: bool(a) or bool(b), O.BIT_AND: a & b, O.BIT_OR: a | b,
                 O.BIT_XOR: a ^ b}
        if node.op in table:
            return int(table[node.op])
    raise ValueError("condition " + repr(node))

def split(branches, q, n):
    one = ((np.arange(1 << n) >> q) & 1).astype(bool)
    out = []
    for b in branches:
        p1 = float(np.sum(np.abs(b.state[one]) ** 2))
        for outcome, p in ((0, 1.0 - p1), (1, p1)):
            if b.p * p < 1e-14:
                continue
            s = np.where(one if outcome else ~one, b.state, 0) / np.sqrt(p)
            out.append((outcome, Branch(b.p * p, s, list(b.bits))))
    return out

def run(circuit, qmap, cmap, branches, n, top):
    data = list(circuit.data)
    tail = len(data)
    while top and tail > 0 and data[tail - 1].operation.name in ("measure", "barrier"):
        tail -= 1
    for at, inst in enumerate(data):
        op = inst.operation
        qs = [qmap[q] for q in inst.qubits]
        cs = [cmap[c] for c in inst.clbits]
        if top and at == tail:
            return finish(data[at:], qmap, cmap, branches, n)
        if op.name in ("barrier", "delay"):
            continue
        if op.name in ("measure", "reset"):
            new = []
            for outcome, b in split(branches, qs[0], n):
                if op.name == "measure":
                    b.bits[cs[0]] = outcome
                elif outcome:
                    b.state = Statevector(b.state).evolve(Operator([[0, 1], [1, 0]]), [qs[0]]).data
                new.append(b)
            branches = new
        elif op.name == "if_else":
            taken, other = [], []
            for b in branches:
                (taken if evaluate(op.condition, cmap, b.bits) else other).append(b)
            def inner(body, group):
                return run(body, dict(zip(body.qubits, qs)), cmap | dict(zip(body.clbits, cs)),
                           group, n, False)
            taken = inner(op.blocks[0], taken)
            if len(op.blocks) > 1 and op.blocks[1] is not None:
                other = inner(op.blocks[1], other)
            branches = taken + other
        elif isinstance(op, Gate):
            matrix = Operator(op)
            for b in branches:
                b.state = Statevector(b.state).evolve(matrix, qs).data
        else:
            raise ValueError("instruction " + op.name)
    return [(b.p, {tuple(b.bits): 1.0}) for b in branches] if top else branches

def finish(tail, qmap, cmap, branches, n):
    index = np.arange(1 << n)
    out = []
    for b in branches:
        columns = [np.full(1 << n, v, dtype=np.int64) for v in b.bits]
        for inst in tail:
            if inst.operation.name == "measure":
                columns[cmap[inst.clbits[0]]] = (index >> qmap[inst.qubits[0]]) & 1
        key = np.zeros(1 << n, dtype=np.int64)
        for c, col in enumerate(columns):
            key |= col << c
        keys, inverse = np.unique(key, return_inverse=True)
        sums = np.bincount(inverse, weights=np.abs(b.state) ** 2)
        out.append((b.p, {tuple((int(k) >> c) & 1 for c in range(len(b.bits))): float(p)
                          for k, p in zip(keys, sums)}))
    return out

def distribution(circuit):
    n, m = circuit.num_qubits, circuit.num_clbits
    state = np.zeros(1 << n, dtype=complex)
    state[0] = 1
    qmap = {q: i for i, q in enumerate(circuit.qubits)}
    cmap = {c: i for i, c in enumerate(circuit.clbits)}
    out = {}
    for weight, dist in run(circuit, qmap, cmap, [Branch(1.0, state, [0] * m)], n, True):
        for bits, p in dist.items():
            key = "".join(map(str, bits)) if m else "(no measurements)"
            out[key] = out.get(key, 0.0) + weight * p
    return out

for line in open(os.path.join(sys.argv[1], "list")):
    version, name, path = line.rstrip("\n").split(" ", 2)
    text = open(path).read()
    try:
        if version == "2":
            circuit = qasm2.loads(text, custom_instructions=qasm2.LEGACY_CUSTOM_INSTRUCTIONS)
        else:
            circuit = qasm3.loads(text)
    except Exception as e:
        print("unread", name, str(e).replace("\n", " "))
        continue
    for key, p in sorted(distribution(circuit).items()):
        if p > 0:
            print("p", name, key, repr(p))
)PY";

struct Reference {
  std::string skip;   // why Qiskit cannot be asked at all
  std::string failed; // what the Python side said when it broke
  std::map<std::string, Distribution> distributions;
  std::map<std::string, std::string> unread; // file name to the reader's refusal
};

// One Python run for every program: Qiskit's start-up costs seconds.
const Reference &reference() {
  static const Reference ref = [] {
    Reference out;
    std::string list;
    for (const QasmProgram &p : qasm_programs())
      list += std::string(1, p.version) + " " + p.name + " " + p.path.string() + "\n";
    const auto run = fixture::run_python(kQiskitDistributions, {{"list", list}});
    if (!run) {
      out.skip = "python3 cannot be run";
      return out;
    }
    if (run->status == 77) {
      out.skip = run->output;
      return out;
    }
    if (run->status != 0) {
      out.failed = run->output;
      return out;
    }
    std::istringstream lines(run->output);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream in(line);
      std::string tag, name;
      in >> tag >> name;
      if (tag == "unread") {
        std::string why;
        std::getline(in, why);
        out.unread[name] = why;
      } else if (tag == "p") {
        std::string key;
        double p = 0;
        in >> key >> p;
        out.distributions[name][key] += p;
      }
    }
    return out;
  }();
  return ref;
}

void skip_without_corpus() {
  if (qasm_programs().empty())
    GTEST_SKIP() << "no OpenQASM corpus at " << VORN_CORPUS;
}

// The front end and the exploration together against an independent reading and simulation.
TEST(CorpusSimulate, ExplorationMatchesQiskit) {
  skip_without_corpus();
  if (IsSkipped())
    return;
  const Reference &ref = reference();
  if (!ref.skip.empty())
    GTEST_SKIP() << ref.skip;
  ASSERT_EQ(ref.failed, "") << "the Qiskit side failed";
  std::size_t compared = 0;
  for (const QasmProgram &p : qasm_programs()) {
    SCOPED_TRACE(p.name);
    if (const auto it = ref.unread.find(p.name); it != ref.unread.end()) {
      EXPECT_TRUE(kQiskitUnreadable.contains(p.name)) << "Qiskit does not read it:" << it->second;
      std::cout << "not compared, Qiskit does not read it: " << p.name << "\n";
      continue;
    }
    const auto want = ref.distributions.find(p.name);
    ASSERT_NE(want, ref.distributions.end()) << "no reference";
    EXPECT_TRUE(fixture::distributions_match(result_bits(p.exact), want->second, kExact));
    ++compared;
  }
  EXPECT_GT(compared, 0u);
}

class QasmAtLevel : public testing::TestWithParam<int> {};

// The compile pipeline at each level keeps the front end's exact distribution, returned values
// included, and its per-pass verification finds nothing.
TEST_P(QasmAtLevel, KeepsTheDistribution) {
  skip_without_corpus();
  if (IsSkipped())
    return;
  const auto level = static_cast<std::uint8_t>(GetParam());
  for (const QasmProgram &p : qasm_programs()) {
    SCOPED_TRACE(p.name);
    const driver::Compilation c = compile(pipeline_source(p), level);
    const std::vector<std::string> errors = error_codes(c.diagnostics);
    if (const auto it = kPipelineRefuses.find(p.name); it != kPipelineRefuses.end()) {
      EXPECT_FALSE(errors.empty());
      for (const std::string &e : errors)
        EXPECT_TRUE(e.starts_with(it->second + " ")) << e;
      continue;
    }
    ASSERT_TRUE(errors.empty()) << errors.front();
    for (const std::string &v : c.stats.violations)
      ADD_FAILURE() << v;
    EXPECT_TRUE(fixture::distributions_match(exact(c.program), p.exact, kExact));
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, QasmAtLevel, testing::Values(0, 1, 2, 3));

// `execute`, whichever road it takes (sampled from one state, or shot by shot where a
// measurement decides something), on the program as a default compile leaves it; on the front
// end's where the pipeline refuses it.
TEST(CorpusSimulate, ExecuteCountsFitTheExactDistribution) {
  skip_without_corpus();
  if (IsSkipped())
    return;
  for (const QasmProgram &p : qasm_programs()) {
    SCOPED_TRACE(p.name);
    const driver::Compilation c = compile(pipeline_source(p), 1);
    expect_execute_fits(kPipelineRefuses.contains(p.name) ? p.program : c.program, p.exact);
  }
}

// Every QIR program that the pipeline reads without an error runs through `execute` and fits
// its exact exploration, which the optimiser keeps at every level.
TEST(CorpusSimulate, QirExecuteFitsExploration) {
  const auto files = corpus_files("qir-pyqir", ".ll");
  if (files.empty())
    GTEST_SKIP() << "no QIR corpus at " << VORN_CORPUS;
  std::size_t ran = 0;
  for (const fs::path &path : files) {
    SCOPED_TRACE(path.filename().string());
    const std::string text = read_file(path);
    const driver::Compilation c = compile(text, 0);
    if (!error_codes(c.diagnostics).empty())
      continue; // refusals are recorded by the front end's own corpus test
    ASSERT_LE(c.program.num_qubits, kMaxQubits);
    const Distribution full = exact(c.program);
    expect_execute_fits(c.program, full);
    for (const std::uint8_t level : {1, 2, 3}) {
      const driver::Compilation o = compile(text, level);
      ASSERT_TRUE(error_codes(o.diagnostics).empty()) << int(level);
      for (const std::string &v : o.stats.violations)
        ADD_FAILURE() << int(level) << ": " << v;
      EXPECT_TRUE(fixture::distributions_match(exact(o.program), full, kExact))
          << "level " << int(level);
    }
    ++ran;
  }
  EXPECT_GT(ran, 0u);
}

} // namespace
} // namespace vorn
