"""qiskit on the brickwork programs of bench/expectation.cpp: Statevector of the OpenQASM text
and the expectation value of the same ten ZZ terms as a SparsePauliOp, on one thread, to set
beside BM_Brickwork/4 and BM_Brickwork/10.

Usage: python3 bench/peers_expectation.py [--repeat N]
The text is written exactly as the C++ benchmark writes it. The time covers building the
state and the expectation value; reading the OpenQASM text is timed apart.
"""

import argparse
import math
import os
import time

# One thread for numpy's and qiskit's kernels, set before they load.
for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "RAYON_NUM_THREADS"):
    os.environ[name] = "1"

from qiskit import QuantumCircuit  # noqa: E402
from qiskit.quantum_info import SparsePauliOp, Statevector  # noqa: E402


def brickwork(qubits, depth):
    lines = ["OPENQASM 2.0;", 'include "qelib1.inc";', f"qreg q[{qubits}];"]
    for layer in range(depth):
        for q in range(qubits):
            lines.append(f"ry(pi*{(7 * layer + 3 * q) % 17 + 1}/17) q[{q}];")
            lines.append(f"rz(pi*{(5 * layer + 2 * q) % 13 + 1}/13) q[{q}];")
        for q in range(layer % 2, qubits - 1, 2):
            lines.append(f"cx q[{q}],q[{q + 1}];")
    return "\n".join(lines) + "\n"


def best_of(repeat, fn):
    best = math.inf
    value = None
    for _ in range(repeat):
        start = time.perf_counter()
        value = fn()
        best = min(best, time.perf_counter() - start)
    return best, value


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    terms = [("ZZ", [2 * i, 2 * i + 1], 1.0) for i in range(10)]
    op = SparsePauliOp.from_sparse_list(terms, num_qubits=20)
    for depth in (4, 10):
        text = brickwork(20, depth)
        read, circ = best_of(args.repeat, lambda: QuantumCircuit.from_qasm_str(text))
        seconds, value = best_of(
            args.repeat, lambda: Statevector(circ).expectation_value(op).real)
        print(f"qiskit brickwork depth {depth}: {seconds * 1e3:.1f} ms "
              f"(reading the text {read * 1e3:.1f} ms), value {value:.12f}")


if __name__ == "__main__":
    main()
