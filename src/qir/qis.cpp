#include "qir/qis.hpp"

#include <algorithm>
#include <array>

namespace vorn::qis {
namespace {

using K = IntrinsicKind;

struct Row {
  std::string_view op;
  Intrinsic intrinsic;
};

constexpr Intrinsic gate(K kind, std::uint64_t controls, std::uint64_t targets,
                         std::uint64_t angles) {
  return Intrinsic{kind, 0, controls, targets, angles, Functor::Body};
}
constexpr Intrinsic other(K kind, std::uint8_t detail = 0) {
  return Intrinsic{kind, detail, 0, 0, 0, Functor::Body};
}

constexpr std::array kQis{
    Row{"i", gate(K::I, 0, 1, 0)},          Row{"id", gate(K::I, 0, 1, 0)},
    Row{"x", gate(K::X, 0, 1, 0)},          Row{"y", gate(K::Y, 0, 1, 0)},
    Row{"z", gate(K::Z, 0, 1, 0)},          Row{"h", gate(K::H, 0, 1, 0)},
    Row{"s", gate(K::S, 0, 1, 0)},          Row{"t", gate(K::T, 0, 1, 0)},
    Row{"sx", gate(K::Sx, 0, 1, 0)},        Row{"rx", gate(K::Rx, 0, 1, 1)},
    Row{"ry", gate(K::Ry, 0, 1, 1)},        Row{"rz", gate(K::Rz, 0, 1, 1)},
    Row{"r1", gate(K::R1, 0, 1, 1)},        Row{"p", gate(K::R1, 0, 1, 1)},
    Row{"phase", gate(K::R1, 0, 1, 1)},     Row{"cx", gate(K::X, 1, 1, 0)},
    Row{"cnot", gate(K::X, 1, 1, 0)},       Row{"cy", gate(K::Y, 1, 1, 0)},
    Row{"cz", gate(K::Z, 1, 1, 0)},         Row{"ch", gate(K::H, 1, 1, 0)},
    Row{"crx", gate(K::Rx, 1, 1, 1)},       Row{"cry", gate(K::Ry, 1, 1, 1)},
    Row{"crz", gate(K::Rz, 1, 1, 1)},       Row{"cr1", gate(K::R1, 1, 1, 1)},
    Row{"cp", gate(K::R1, 1, 1, 1)},        Row{"ccx", gate(K::X, 2, 1, 0)},
    Row{"toffoli", gate(K::X, 2, 1, 0)},    Row{"ccz", gate(K::Z, 2, 1, 0)},
    Row{"swap", gate(K::Swap, 0, 2, 0)},    Row{"cswap", gate(K::Swap, 1, 2, 0)},
    Row{"fredkin", gate(K::Swap, 1, 2, 0)}, Row{"rxx", other(K::PairRotation, 11)},
    Row{"ryy", other(K::PairRotation, 12)}, Row{"rzz", other(K::PairRotation, 13)},
    Row{"m", other(K::Measure, 0)},         Row{"mz", other(K::Measure, 0)},
    Row{"measure", other(K::Measure, 0)},   Row{"mresetz", other(K::Measure, 1)},
    Row{"reset", other(K::Reset)},          Row{"read_result", other(K::ReadResult)},
    Row{"barrier", other(K::Ignored)},
};

constexpr std::array kRuntime{
    Row{"initialize", other(K::Initialize)},
    Row{"message", other(K::Message)},
    Row{"read_result", other(K::ReadResult)},
    Row{"result_equal", other(K::ResultEqual)},
    Row{"result_get_zero", other(K::ResultZero)},
    Row{"result_get_one", other(K::ResultOne)},
    Row{"qubit_allocate", other(K::QubitAllocate)},
    Row{"qubit_allocate_array", other(K::QubitAllocateArray)},
    Row{"qubit_release", other(K::QubitRelease)},
    Row{"qubit_release_array", other(K::QubitReleaseArray)},
    Row{"array_get_element_ptr_1d", other(K::ArrayElement)},
    Row{"array_create_1d", other(K::ArrayCreate)},
    Row{"array_get_size_1d", other(K::ArraySize)},
    Row{"string_create", other(K::StringCreate)},
    Row{"result_record_output", other(K::RecordOutput, 0)},
    Row{"bool_record_output", other(K::RecordOutput, 1)},
    Row{"int_record_output", other(K::RecordOutput, 2)},
    Row{"double_record_output", other(K::RecordOutput, 3)},
    Row{"tuple_record_output", other(K::RecordOutput, 4)},
    Row{"tuple_start_record_output", other(K::RecordOutput, 4)},
    Row{"array_record_output", other(K::RecordOutput, 5)},
    Row{"array_start_record_output", other(K::RecordOutput, 5)},
    Row{"tuple_end_record_output", other(K::RecordOutput, 6)},
    Row{"array_end_record_output", other(K::RecordOutput, 7)},
};

template <std::size_t N>
std::optional<Intrinsic> find(const std::array<Row, N> &table, std::string_view op) {
  for (const Row &row : table)
    if (row.op == op)
      return row.intrinsic;
  return std::nullopt;
}

// Runtime functions with no effect on the circuit: containers, strings, callables, big
// integers and reference counting.
bool ignored_runtime(std::string_view op) {
  for (std::string_view prefix : {"string_", "array_", "tuple_", "callable_", "bigint_"})
    if (op.starts_with(prefix))
      return true;
  return op.ends_with("_update_reference_count") || op.ends_with("_update_alias_count");
}

// One compiler writes its barriers with the number of qubits they span: barrier1, barrier2 ...,
// and order2 for an ordering barrier. Like the plain barrier, they constrain no outcome.
bool numbered_barrier(std::string_view op) {
  for (std::string_view stem : {"barrier", "order"}) {
    if (!op.starts_with(stem) || op.size() == stem.size())
      continue;
    const std::string_view digits = op.substr(stem.size());
    if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return true;
  }
  return false;
}

} // namespace

namespace {

// A reserved name split: its namespace ("qis", "rt", "qir"), its operation, and the functor its
// suffix gives. Nothing for a name outside the reserved prefix.
struct Split {
  std::string_view ns;
  std::string_view op;
  Functor functor = Functor::Body;
};

std::optional<Split> split(std::string_view name) {
  constexpr std::string_view kPrefix = "__quantum__";
  if (name.size() < kPrefix.size() || !name.starts_with(kPrefix))
    return std::nullopt;
  const std::string_view rest = name.substr(kPrefix.size());
  const std::size_t sep = rest.find("__");
  if (sep == std::string_view::npos)
    return std::nullopt;
  Split out{rest.substr(0, sep), rest.substr(sep + 2)};
  std::string_view &op = out.op;

  // The suffix is only cut when the operation text is long enough to hold it.
  const std::size_t length = op.size();
  if (length >= 8 && name.ends_with("__ctladj")) {
    out.functor = Functor::CtlAdj;
    op.remove_suffix(8);
  } else if (length >= 5 && name.ends_with("__ctl")) {
    out.functor = Functor::Ctl;
    op.remove_suffix(5);
  } else if (length >= 5 && name.ends_with("__adj")) {
    out.functor = Functor::Adj;
    op.remove_suffix(5);
  } else if (length >= 6 && name.ends_with("__body")) {
    op.remove_suffix(6);
  }
  return out;
}

} // namespace

std::string_view operation(std::string_view name) {
  const auto parts = split(name);
  return parts ? parts->op : std::string_view();
}

std::optional<Intrinsic> resolve(std::string_view name) {
  const auto parts = split(name);
  if (!parts)
    return std::nullopt;
  const auto &[ns, op, functor] = *parts;

  std::optional<Intrinsic> found;
  if (ns == "qis") {
    found = find(kQis, op);
    if (!found && numbered_barrier(op))
      found = other(K::Ignored);
  } else if (ns == "rt") {
    found = find(kRuntime, op);
    if (!found && ignored_runtime(op))
      found = other(K::Ignored);
  } else if (ns == "qir") {
    found = other(K::Ignored);
  }
  if (found)
    found->functor = functor;
  return found;
}

} // namespace vorn::qis
