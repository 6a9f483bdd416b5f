"""qiskit-aer's matrix_product_state method on the brickwork of bench/mps.cpp, one thread, the
same bond caps: the time per two-qubit gate to set beside bench_mps's us_per_2q.

Usage: python3 bench/peers_mps.py [--repeat N]
The angles are drawn with SplitMix64 seeded with 2026, ry then rz per qubit, layer by layer, as
the C++ benchmark draws them. Each run ends with one measured shot, which Aer needs to simulate.
"""

import argparse
import math
import time

MASK = (1 << 64) - 1
GAMMA = 0x9E3779B97F4A7C15


def splitmix64(state):
    state = (state + GAMMA) & MASK
    z = state
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return state, z ^ (z >> 31)


def brickwork(qubits, depth):
    from qiskit import QuantumCircuit

    qc = QuantumCircuit(qubits)
    rng = 2026
    two_qubit = 0
    for layer in range(depth):
        for q in range(qubits):
            rng, a = splitmix64(rng)
            rng, b = splitmix64(rng)
            qc.ry((a >> 11) * 2.0**-53 * 2 * math.pi, q)
            qc.rz((b >> 11) * 2.0**-53 * 2 * math.pi, q)
        for q in range(layer % 2, qubits - 1, 2):
            qc.cx(q, q + 1)
            two_qubit += 1
    qc.measure_all()
    return qc, two_qubit


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    try:
        from qiskit_aer import AerSimulator
    except ImportError:
        print("qiskit-aer is not installed: pip install qiskit-aer")
        return
    for qubits, depth, bond in [(50, 20, 16), (50, 20, 32), (50, 20, 64), (100, 20, 32)]:
        qc, two_qubit = brickwork(qubits, depth)
        sim = AerSimulator(
            method="matrix_product_state",
            matrix_product_state_max_bond_dimension=bond,
            max_parallel_threads=1,
            max_parallel_experiments=1,
            max_parallel_shots=1,
        )
        best, best_cpu = math.inf, math.inf
        for _ in range(args.repeat):
            start, start_cpu = time.perf_counter(), time.process_time()
            result = sim.run(qc, shots=1, seed_simulator=1).result()
            best = min(best, time.perf_counter() - start)
            best_cpu = min(best_cpu, time.process_time() - start_cpu)
            if not result.success:
                raise SystemExit(f"aer failed: {result.status}")
        # CPU time as Google Benchmark reports it, beside the wall clock.
        print(
            f"aer_mps/{qubits}/{depth}/{bond}: {best * 1e3:.1f} ms wall, "
            f"{best_cpu * 1e3:.1f} ms cpu, {best_cpu * 1e6 / two_qubit:.1f} us cpu per "
            f"two-qubit gate ({two_qubit} gates)"
        )


if __name__ == "__main__":
    main()
