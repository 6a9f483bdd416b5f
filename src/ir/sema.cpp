#include "ir/sema.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "support/interrupt.hpp"

namespace vorn::sema {
namespace {

using diag::Diagnostic;
using diag::Span;

std::string num(std::uint64_t n) { return std::to_string(n); }

std::string quoted_name(const ir::GateKind &kind) { return "`" + std::string(kind.name()) + "`"; }

// The ops a check goes through between two looks at the caller's stop request: a check asked
// to stop ends part done, for a caller that drops it.
constexpr std::size_t kPollOps = std::size_t{1} << 16;

// The findings of a check that goes op by op. A helper that the front end expanded at two calls
// has its ops twice, at one place: what an earlier op found there is not found again, while one
// op may make the same finding twice (a gate that names an undeclared qubit twice).
class OpFindings {
public:
  explicit OpFindings(std::vector<Diagnostic> &out) : out_(out), first_(out.size()) {}
  OpFindings(const OpFindings &) = delete;
  OpFindings &operator=(const OpFindings &) = delete;
  ~OpFindings() { end_op(); }

  std::vector<Diagnostic> &out() { return out_; }
  // Called before each op: the findings since the last call were one op's.
  void end_op() {
    std::vector<std::string> fresh;
    std::size_t kept = first_;
    for (std::size_t i = first_; i < out_.size(); ++i) {
      std::string key = out_[i].identity();
      if (earlier_.contains(key))
        continue;
      fresh.push_back(std::move(key));
      if (kept != i)
        out_[kept] = std::move(out_[i]);
      ++kept;
    }
    out_.resize(kept);
    earlier_.insert(std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
    first_ = out_.size();
  }

private:
  std::vector<Diagnostic> &out_;
  std::size_t first_;
  std::unordered_set<std::string> earlier_;
};

// The Base Profile allows a single block that ends the program; anything else branches.
void check_branching(const ir::Program &p, std::vector<Diagnostic> &out) {
  if (p.blocks.size() == 1 && p.blocks.front().term.successors().empty())
    return;
  Span span{};
  for (const auto &b : p.blocks) {
    if (b.term.as<ir::Term::Br>() || b.term.as<ir::Term::CondBr>() ||
        b.term.as<ir::Term::Switch>()) {
      span = b.span;
      break;
    }
  }
  out.push_back(Diagnostic::error("the Base Profile forbids branching")
                    .with_code(diag::code::kBranchInBaseProfile)
                    .primary(span, "this program has more than one basic block")
                    .note("branching needs the Adaptive Profile"));
}

void check_reads_and_resets(const ir::Program &p, std::vector<Diagnostic> &all) {
  OpFindings findings(all);
  std::vector<Diagnostic> &out = findings.out();
  interrupt::Poll stop_asked(kPollOps);
  for (const auto &b : p.blocks) {
    for (const auto &op : b.ops) {
      findings.end_op();
      if (stop_asked())
        return;
      if (const auto *a = op.as<ir::Op::Assign>()) {
        if (const auto *r = std::get_if<ir::Expr::ReadResult>(&a->expr.v)) {
          out.push_back(
              Diagnostic::error("the Base Profile forbids reading a measurement result")
                  .with_code(diag::code::kResultReadInBaseProfile)
                  .primary(a->span, "r" + num(r->result) + " is read back into the program"));
        }
      } else if (const auto *r = op.as<ir::Op::Reset>()) {
        out.push_back(Diagnostic::warning("the Base Profile does not guarantee qubit reset")
                          .primary(r->span, "this reset may not be supported by the target"));
      }
    }
  }
}

void check_gate(const ir::Program &p, const ir::Gate &g, std::vector<ir::QubitId> &qubits,
                std::vector<Diagnostic> &out) {
  qubits.clear();
  qubits.insert(qubits.end(), g.controls.begin(), g.controls.end());
  qubits.insert(qubits.end(), g.targets.begin(), g.targets.end());

  for (ir::QubitId q : qubits) {
    if (q >= p.num_qubits) {
      out.push_back(Diagnostic::error("qubit q" + num(q) + " is outside the declared register of " +
                                      num(p.num_qubits))
                        .with_code(diag::code::kQubitOutOfRange)
                        .primary(g.span, "out of range"));
    }
  }
  // Gates name a handful of qubits, so a quadratic scan beats any set.
  for (std::size_t i = 1; i < qubits.size(); ++i) {
    if (std::find(qubits.begin(), qubits.begin() + i, qubits[i]) != qubits.begin() + i) {
      out.push_back(Diagnostic::error("gate " + quoted_name(g.kind) + " uses q" + num(qubits[i]) +
                                      " more than once")
                        .with_code(diag::code::kRepeatedQubit)
                        .primary(g.span, "a gate cannot act twice on the same qubit"));
      break;
    }
  }
  if (g.params.size() != g.kind.num_params()) {
    out.push_back(Diagnostic::error("gate " + quoted_name(g.kind) + " expects " +
                                    num(g.kind.num_params()) + " parameter(s) but has " +
                                    num(g.params.size()))
                      .with_code(diag::code::kWrongParameterCount)
                      .primary(g.span, "wrong number of parameters"));
  }
  if (g.targets.size() != g.kind.num_targets()) {
    out.push_back(Diagnostic::error("gate " + quoted_name(g.kind) + " expects " +
                                    num(g.kind.num_targets()) + " target(s) but has " +
                                    num(g.targets.size()))
                      .with_code(diag::code::kWrongTargetCount)
                      .primary(g.span, "wrong number of targets"));
  }
}

void check_gates(const ir::Program &p, std::vector<Diagnostic> &all) {
  OpFindings findings(all);
  std::vector<Diagnostic> &out = findings.out();
  std::vector<ir::QubitId> qubits;
  interrupt::Poll stop_asked(kPollOps);
  for (const auto &b : p.blocks) {
    for (const auto &op : b.ops) {
      findings.end_op();
      if (stop_asked())
        return;
      if (const auto *g = op.as_gate())
        check_gate(p, *g, qubits, out);
    }
  }
}

void check_measurements(const ir::Program &p, std::vector<Diagnostic> &all) {
  OpFindings findings(all);
  std::vector<Diagnostic> &out = findings.out();
  interrupt::Poll stop_asked(kPollOps);
  for (const auto &b : p.blocks) {
    for (const auto &op : b.ops) {
      findings.end_op();
      if (stop_asked())
        return;
      if (const auto *r = op.as<ir::Op::Reset>()) {
        if (r->qubit >= p.num_qubits) {
          out.push_back(Diagnostic::error("resetting undeclared qubit q" + num(r->qubit))
                            .with_code(diag::code::kQubitOutOfRange)
                            .primary(r->span, "out of range"));
        }
      } else if (const auto *m = op.as<ir::Op::Measure>()) {
        if (m->qubit >= p.num_qubits) {
          out.push_back(Diagnostic::error("measuring undeclared qubit q" + num(m->qubit))
                            .with_code(diag::code::kQubitOutOfRange)
                            .primary(m->span, "out of range"));
        }
        if (m->result >= p.num_results) {
          out.push_back(Diagnostic::error("result r" + num(m->result) +
                                          " is outside the declared " + num(p.num_results) +
                                          " results")
                            .with_code(diag::code::kResultOutOfRange)
                            .primary(m->span, "out of range"));
        }
      }
    }
  }
}

void check_branch_targets(const ir::Program &p, std::vector<Diagnostic> &out) {
  interrupt::Poll stop_asked(kPollOps);
  for (const auto &b : p.blocks) {
    if (stop_asked())
      return;
    for (ir::BlockId s : b.term.successors()) {
      if (s >= p.blocks.size()) {
        out.push_back(Diagnostic::error("branch target does not exist")
                          .with_code(diag::code::kMissingBranchTarget)
                          .primary(b.span, "dangling edge"));
      }
    }
  }
}

void check_unreachable(const ir::Program &p, std::vector<Diagnostic> &out) {
  const std::vector<bool> reached = p.reachable();
  interrupt::Poll stop_asked(kPollOps);
  for (std::size_t i = 0; i < p.blocks.size(); ++i) {
    if (stop_asked())
      return;
    const auto &b = p.blocks[i];
    if (i < reached.size() && reached[i])
      continue;
    if (b.ops.empty())
      continue;
    out.push_back(Diagnostic::warning("block `" + b.label + "` is unreachable")
                      .primary(b.span, "no path reaches this block"));
  }
}

// Whether any measurement anywhere writes a result, regardless of order.
void check_unmeasured(const ir::Program &p, std::vector<Diagnostic> &all) {
  OpFindings findings(all);
  std::vector<Diagnostic> &out = findings.out();
  std::vector<ir::ResultId> measured;
  interrupt::Poll stop_asked(kPollOps);
  for (const auto &b : p.blocks) {
    for (const auto &op : b.ops) {
      if (stop_asked())
        return;
      if (const auto *m = op.as<ir::Op::Measure>())
        measured.push_back(m->result);
    }
  }
  std::sort(measured.begin(), measured.end());
  auto is_measured = [&](ir::ResultId r) {
    return std::binary_search(measured.begin(), measured.end(), r);
  };
  for (const auto &b : p.blocks) {
    for (const auto &op : b.ops) {
      findings.end_op();
      if (stop_asked())
        return;
      if (const auto *a = op.as<ir::Op::Assign>()) {
        const auto *r = std::get_if<ir::Expr::ReadResult>(&a->expr.v);
        if (r && !is_measured(r->result)) {
          out.push_back(Diagnostic::error("r" + num(r->result) + " is read before it is measured")
                            .with_code(diag::code::kResultNeverMeasured)
                            .primary(a->span, "no measurement writes this result"));
        }
      } else if (const auto *rec = op.as<ir::Op::Record>()) {
        if (rec->result && !is_measured(*rec->result)) {
          out.push_back(Diagnostic::warning("r" + num(*rec->result) +
                                            " is recorded as output but never measured")
                            .primary(rec->span, "this will always record zero"));
        }
      }
    }
  }
}

} // namespace

std::vector<diag::Diagnostic> validate(const ir::Program &program) {
  std::vector<Diagnostic> out;
  if (program.profile == ir::Profile::Base) {
    check_branching(program, out);
    check_reads_and_resets(program, out);
  }
  // Asked to stop, the findings are part made, for a caller that drops them.
  for (auto check : {check_gates, check_measurements, check_branch_targets, check_unreachable,
                     check_unmeasured}) {
    if (vorn::interrupted())
      break;
    check(program, out);
  }
  return out;
}

} // namespace vorn::sema
