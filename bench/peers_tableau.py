"""stim, Qiskit Aer's stabilizer method and vorn's Python API on the random Clifford circuits of
bench/tableau.cpp, in one run: the time per gate of one run (stim's TableauSimulator, beside
bench_tableau's ns_per_gate), and the time of sampling every qubit after the circuit (stim's
compile_sampler, Aer, vorn.run with parsing, compilation and tally), and the same for the rotated
surface code of distance 5 over 5 rounds from stim's generator, as OpenQASM 2.

Usage: python3 bench/peers_tableau.py [--repeat N] [--quick] [--peers stim,aer,vorn] [--no-gates]
(vorn is timed when `import vorn` works, e.g. with PYTHONPATH onto a build tree.)
The circuit is drawn with SplitMix64 seeded with 2026 exactly as the C++ benchmark draws it:
per layer one draw per qubit for its gate (modulo 8), then a Fisher-Yates shuffle whose
neighbouring pairs get a cx. Times are process CPU time, the median of the repetitions; run
with OMP_NUM_THREADS=1 and on one core (taskset).
"""

import argparse
import statistics
import time

MASK = (1 << 64) - 1
GAMMA = 0x9E3779B97F4A7C15
KINDS = ["H", "S", "S_DAG", "X", "Y", "Z", "SQRT_X", "SQRT_X_DAG"]
QASM_KINDS = ["h", "s", "sdg", "x", "y", "z", "sx", "sxdg"]


class SplitMix64:
    def __init__(self, state):
        self.state = state

    def next(self):
        self.state = (self.state + GAMMA) & MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        return z ^ (z >> 31)


def circuit_layers(qubits, depth):
    """Per layer: the one-qubit gate kinds (indices into KINDS) and the cx pairs."""
    rng = SplitMix64(2026)
    layers = []
    for _ in range(depth):
        kinds = [rng.next() % 8 for _ in range(qubits)]
        order = list(range(qubits))
        for i in range(qubits - 1, 0, -1):
            j = rng.next() % (i + 1)
            order[i], order[j] = order[j], order[i]
        pairs = [(order[i], order[i + 1]) for i in range(0, qubits - 1, 2)]
        layers.append((kinds, pairs))
    return layers


def circuit_text(qubits, depth):
    lines = []
    gates = 0
    for kinds, pairs in circuit_layers(qubits, depth):
        lines.extend(f"{KINDS[k]} {q}" for q, k in enumerate(kinds))
        lines.append("CX " + " ".join(f"{a} {b}" for a, b in pairs))
        gates += qubits + len(pairs)
    return "\n".join(lines) + "\n", gates


def circuit_qasm(qubits, depth):
    lines = ["OPENQASM 2.0;", 'include "qelib1.inc";', f"qreg q[{qubits}];", f"creg c[{qubits}];"]
    for kinds, pairs in circuit_layers(qubits, depth):
        lines.extend(f"{QASM_KINDS[k]} q[{q}];" for q, k in enumerate(kinds))
        lines.extend(f"cx q[{a}],q[{b}];" for a, b in pairs)
    lines.append("measure q -> c;")
    return "\n".join(lines) + "\n"


def median_of(repeat, fn):
    times = []
    for _ in range(repeat):
        start = time.process_time()
        fn()
        times.append(time.process_time() - start)
    return statistics.median(times)


def peers(wanted):
    """The sampling peers among `wanted` that can be imported: name -> fn(qasm text, stim
    circuit, shots)."""
    out = {}
    try:
        import stim

        out["stim"] = lambda qasm, circuit, shots: circuit.compile_sampler(seed=1).sample(shots)
    except ImportError:
        print("stim is not installed: pip install stim")
    try:
        import qiskit
        from qiskit_aer import AerSimulator

        aer = AerSimulator(method="stabilizer", max_parallel_threads=1)

        def run_aer(qasm, circuit, shots):
            qc = qiskit.QuantumCircuit.from_qasm_str(qasm)
            return aer.run(qc, shots=shots, seed_simulator=1).result().get_counts()

        out["aer"] = run_aer
    except ImportError:
        print("qiskit-aer is not installed")
    try:
        import vorn

        out["vorn"] = lambda qasm, circuit, shots: vorn.run(qasm, shots=shots, seed=1)
    except ImportError:
        print("vorn cannot be imported: set PYTHONPATH onto a build tree")
    return {name: fn for name, fn in out.items() if name in wanted}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="only the smaller cases")
    parser.add_argument("--peers", default="stim,aer,vorn", help="the samplers to time")
    parser.add_argument("--no-gates", action="store_true", help="skip stim's gate timings")
    args = parser.parse_args()
    try:
        import stim
    except ImportError:
        print("stim is not installed: pip install stim")
        return
    for qubits, depth in [] if args.no_gates else [(1000, 1000), (100, 100), (2000, 100)]:
        text, gates = circuit_text(qubits, depth)
        circuit = stim.Circuit(text)
        run = median_of(args.repeat, lambda: stim.TableauSimulator().do(circuit))
        print(
            f"stim_tableau/{qubits}/{depth}: {run * 1e3:.1f} ms cpu, {run * 1e9 / gates:.1f} ns "
            f"per gate ({gates} gates)"
        )
    cases = [(100, 100, 1000), (100, 100, 10000), (500, 100, 1000), (500, 100, 10000)]
    if not args.quick:
        cases.append((1000, 100, 1000))
    found = peers(args.peers.split(","))
    for qubits, depth, shots in cases:
        qasm = circuit_qasm(qubits, depth)
        text, _ = circuit_text(qubits, depth)
        measured = stim.Circuit(text + "M " + " ".join(str(q) for q in range(qubits)) + "\n")
        line = f"sample/{qubits}/{depth}/{shots}:"
        for name, fn in found.items():
            t = median_of(args.repeat, lambda: fn(qasm, measured, shots))
            line += f" {name} {t * 1e3:.1f} ms"
        print(line)
    surface = stim.Circuit.generated("surface_code:rotated_memory_z", distance=5, rounds=5)
    qasm = surface.to_qasm(open_qasm_version=2, skip_dets_and_obs=True)
    for shots in (1000, 10000):
        line = f"surface_d5_r5/{shots}:"
        for name, fn in found.items():
            t = median_of(args.repeat, lambda: fn(qasm, surface, shots))
            line += f" {name} {t * 1e3:.1f} ms"
        print(line)


if __name__ == "__main__":
    main()
