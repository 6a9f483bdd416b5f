// The random circuit text that the equivalence and expectation benchmarks share.
#pragma once

#include <cstdint>
#include <string>

#include "simulator/rng.hpp"

namespace vorn::bench {

// A random circuit of `gates` gates on `qubits` qubits from a fixed seed: cx on a random pair
// two times in five, else h, t, s or sx on a random qubit, and an rz by a random angle now and
// then; every qubit measured at the end when `measured`.
inline std::string random_circuit(int qubits, int gates, bool measured) {
  std::uint64_t rng = 1;
  const auto below = [&](std::uint64_t n) { return simulator::SplitMix64::next_u64(rng) % n; };
  std::string text = "OPENQASM 2.0;\ninclude \"qelib1.inc\";\nqreg q[" + std::to_string(qubits) +
                     "];\ncreg c[" + std::to_string(qubits) + "];\n";
  const auto on = [](std::uint64_t q) { return "q[" + std::to_string(q) + "]"; };
  static const char *const kOne[] = {"h", "t", "s", "sx"};
  for (int k = 0; k < gates; ++k) {
    const std::uint64_t kind = below(20);
    if (kind < 8) {
      const std::uint64_t a = below(qubits), b = (a + 1 + below(qubits - 1)) % qubits;
      text += "cx " + on(a) + "," + on(b) + ";\n";
    } else {
      text += std::string(kOne[below(4)]) + " " + on(below(qubits)) + ";\n";
    }
    if (kind == 19)
      text += "rz(" + std::to_string(below(3000) / 1000.0) + ") " + on(below(qubits)) + ";\n";
  }
  if (measured)
    text += "measure q -> c;\n";
  return text;
}

} // namespace vorn::bench
