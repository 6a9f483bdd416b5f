"""stim on the random Clifford circuits of bench/tableau.cpp: the time per gate of one run, and
the shots per second of the sampled circuit, to set beside bench_tableau's ns_per_gate and
shots_per_s.

Usage: python3 bench/peers_tableau.py [--repeat N]
The circuit is drawn with SplitMix64 seeded with 2026 exactly as the C++ benchmark draws it:
per layer one draw per qubit for its gate (modulo 8), then a Fisher-Yates shuffle whose
neighbouring pairs get a cx. Run times are given without and with the parsing of stim's text.
"""

import argparse
import math
import time

MASK = (1 << 64) - 1
GAMMA = 0x9E3779B97F4A7C15
KINDS = ["H", "S", "S_DAG", "X", "Y", "Z", "SQRT_X", "SQRT_X_DAG"]


class SplitMix64:
    def __init__(self, state):
        self.state = state

    def next(self):
        self.state = (self.state + GAMMA) & MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        return z ^ (z >> 31)


def circuit_text(qubits, depth):
    rng = SplitMix64(2026)
    lines = []
    gates = 0
    for _ in range(depth):
        for q in range(qubits):
            lines.append(f"{KINDS[rng.next() % 8]} {q}")
        order = list(range(qubits))
        for i in range(qubits - 1, 0, -1):
            j = rng.next() % (i + 1)
            order[i], order[j] = order[j], order[i]
        pairs = [f"{order[i]} {order[i + 1]}" for i in range(0, qubits - 1, 2)]
        lines.append("CX " + " ".join(pairs))
        gates += qubits + len(pairs)
    return "\n".join(lines) + "\n", gates


def best_of(repeat, fn):
    best = math.inf
    for _ in range(repeat):
        start = time.process_time()
        fn()
        best = min(best, time.process_time() - start)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    try:
        import stim
    except ImportError:
        print("stim is not installed: pip install stim")
        return
    for qubits, depth in [(1000, 1000), (100, 100)]:
        text, gates = circuit_text(qubits, depth)
        circuit = stim.Circuit(text)
        run = best_of(args.repeat, lambda: stim.TableauSimulator().do(circuit))
        both = best_of(args.repeat, lambda: stim.TableauSimulator().do(stim.Circuit(text)))
        print(
            f"stim_tableau/{qubits}/{depth}: {run * 1e3:.1f} ms cpu, {run * 1e9 / gates:.1f} ns "
            f"per gate; with parsing {both * 1e3:.1f} ms, {both * 1e9 / gates:.1f} ns per gate "
            f"({gates} gates)"
        )
    qubits, depth, shots = 100, 100, 10000
    text, _ = circuit_text(qubits, depth)
    measured = stim.Circuit(text + "M " + " ".join(str(q) for q in range(qubits)) + "\n")
    sampled = best_of(args.repeat, lambda: measured.compile_sampler(seed=1).sample(shots))
    print(
        f"stim_sampler/{qubits}/{depth}/{shots}: {sampled * 1e3:.1f} ms cpu, "
        f"{shots / sampled:.0f} shots/s (reference sample and Pauli frames)"
    )


if __name__ == "__main__":
    main()
