#include "simulator/bits.hpp"

#include <algorithm>
#include <string>

#include "simulator/exec.hpp"
#include "support/panic.hpp"

namespace vorn::simulator::bits {

Bits Bits::create(std::size_t n) {
  Bits b;
  b.words.assign(std::max<std::size_t>(1, (n + 63) / 64), 0);
  b.num_qubits = n;
  return b;
}

std::uint64_t &Bits::word(std::size_t qubit) {
  if (qubit >= num_qubits)
    exec::detail::beyond("classical bits", qubit, num_qubits);
  return words[qubit / 64];
}

bool Bits::supports(const ir::Gate &gate) const { return !exec::superposing(gate.kind); }

const std::uint64_t &Bits::word(std::size_t qubit) const {
  return const_cast<Bits *>(this)->word(qubit);
}

void Bits::gate(const ir::Gate &gate, std::span<const double>) {
  for (const ir::QubitId c : gate.controls)
    if (!get(c))
      return;
  const ir::GateInfo &info = ir::gate_info(gate.kind.tag);
  if (info.superposing)
    panic("classical bits: the gate " + std::string(gate.kind.name()) +
          " puts a qubit into superposition");
  if (info.diagonal)
    return; // a phase, dropped with every other phase
  // What is left permutes basis states: a swap, or a flip (y's phase is dropped too).
  if (info.targets == 2) {
    if (gate.targets.size() == 2 && get(gate.targets[0]) != get(gate.targets[1])) {
      flip(gate.targets[0]);
      flip(gate.targets[1]);
    }
    return;
  }
  for (const ir::QubitId t : gate.targets)
    flip(t);
}

void Bits::pauli(std::size_t qubit, bool x, bool) {
  if (x)
    flip(qubit);
}

bool Bits::measure(std::size_t qubit, std::uint64_t &) const { return get(qubit); }

} // namespace vorn::simulator::bits
