"""Qiskit Aer beside bench_execute, in one run, on the same OpenQASM files of bench/data: the
shots per second of both and their ratio.

Usage: python3 bench/peers_execute.py [--binary build/dev/bench_execute] [--repeat N]
Aer runs with one thread, shot branching enabled, and the method of the engine kind that
bench_execute uses for each program. Its noise model matches the calibration
of bench_execute: a one-qubit Pauli error of total probability 0.001 on every one-qubit gate, a
two-qubit one of 0.01 on every cx (each non-identity Pauli equally likely), readout error 0.02 on
every qubit. The ideal per-shot programs run without noise. qir-runner (pip install qirrunner),
an independent QIR runner, runs tests/data/ll/qir_sparse_width.ll, the QIR form of sparse26_mid.
"""

import argparse
import json
import math
import pathlib
import subprocess
import time

HERE = pathlib.Path(__file__).resolve().parent

# (bench_execute's benchmark name, file, shots, noisy, Aer's method: the kind of engine that
# bench_execute uses for the program; Aer would otherwise pick its stabilizer method for the
# Clifford GHZ programs under Pauli noise)
CASES = [
    ("BM_PerShot/ghz10_reset", "ghz10_reset", 1000, False, "statevector"),
    ("BM_PerShot/ghz20_reset", "ghz20_reset", 10, False, "statevector"),
    ("BM_PerShot/sparse26_mid", "sparse26_mid", 1000, False, "statevector"),
    ("BM_Noisy/ghz5", "ghz5", 10000, True, "statevector"),
    ("BM_Noisy/ghz12", "ghz12", 1000, True, "statevector"),
    ("BM_Noisy/ghz20", "ghz20", 10, True, "statevector"),
    ("BM_Noisy/xcx1000", "xcx1000", 1000, True, "automatic"),
    ("BM_Bonded/brick50", "brick50", 10000, False, "matrix_product_state"),
]


def pauli_error(qubits, p):
    from qiskit_aer.noise import pauli_error as make

    labels = [""]
    for _ in range(qubits):
        labels = [s + c for s in labels for c in "IXYZ"]
    rest = [(s, p / (len(labels) - 1)) for s in labels if s != "I" * qubits]
    return make([("I" * qubits, 1 - p)] + rest)


def noise_model():
    from qiskit_aer.noise import NoiseModel, ReadoutError

    model = NoiseModel()
    model.add_all_qubit_quantum_error(pauli_error(1, 0.001), ["h", "x", "ry", "rz"])
    model.add_all_qubit_quantum_error(pauli_error(2, 0.01), ["cx"])
    model.add_all_qubit_readout_error(ReadoutError([[0.98, 0.02], [0.02, 0.98]]))
    return model


def ours(binary):
    out = subprocess.run(
        [binary, "--benchmark_format=json", "--benchmark_min_time=0.5"],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    rates = {}
    for b in json.loads(out)["benchmarks"]:
        rates[b["name"]] = b["shots_per_s"]
    return rates


def aer(name, shots, noisy, method, repeat):
    import qiskit
    from qiskit_aer import AerSimulator

    qc = qiskit.QuantumCircuit.from_qasm_file(str(HERE / "data" / f"{name}.qasm"))
    options = dict(method=method, max_parallel_threads=1, max_parallel_experiments=1,
                   max_parallel_shots=1, shot_branching_enable=True)
    if method == "matrix_product_state":
        options.update(matrix_product_state_max_bond_dimension=32)
    sim = AerSimulator(noise_model=noise_model() if noisy else None, **options)
    best = math.inf
    for _ in range(repeat):
        start = time.process_time()
        result = sim.run(qc, shots=shots, seed_simulator=1).result()
        best = min(best, time.process_time() - start)
        if not result.success:
            raise SystemExit(f"aer failed on {name}: {result.status}")
    return shots / best


def qir_runner(shots, repeat):
    """qir-runner's shots per second on the QIR form of sparse26_mid; None when not installed."""
    try:
        import qirrunner
    except ImportError:
        return None
    path = HERE.parent / "tests" / "data" / "ll" / "qir_sparse_width.ll"
    best = math.inf
    for _ in range(repeat):
        handler = qirrunner.OutputHandler()
        start = time.process_time()
        qirrunner.run(str(path), shots=shots, rng_seed=1, output_fn=handler.handle)
        best = min(best, time.process_time() - start)
    return shots / best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=str(HERE.parent / "build" / "dev" / "bench_execute"))
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    rates = ours(args.binary)
    try:
        import qiskit_aer  # noqa: F401
    except ImportError:
        print("qiskit-aer is not installed: pip install qiskit-aer")
        for name, rate in rates.items():
            print(f"{name}: {rate:,.0f} shots/s")
        return
    print(f"{'program':<26}{'vorn shots/s':>16}{'aer shots/s':>16}{'ratio':>10}")
    for bench, name, shots, noisy, method in CASES:
        mine = rates.get(bench, float("nan"))
        theirs = aer(name, shots, noisy, method, args.repeat)
        print(f"{bench:<26}{mine:>16,.1f}{theirs:>16,.1f}{mine / theirs:>10.2f}")
    runner = qir_runner(1000, args.repeat)
    if runner:
        mine = rates.get("BM_PerShot/sparse26_mid", float("nan"))
        print(f"{'qir-runner sparse26_mid':<26}{mine:>16,.1f}{runner:>16,.1f}{mine / runner:>10.2f}")
    ideal, zero = rates.get("BM_IdealPerShot/ghz5"), rates.get("BM_ZeroNoise/ghz5")
    if ideal and zero:
        print(f"all-zero calibration costs {ideal / zero:.2f}x the ideal per-shot GHZ-5")


if __name__ == "__main__":
    main()
