"""The whole-circuit cases of bench/state.cpp beside Qiskit Aer and qsim, in one run.

Usage: python3 bench/peers_state.py [--bench build/dev/bench_state] [--repeat 5] [--cpu 3]
                                    [--circuits random_20,...] [--one-by-one] [--skip aer,qsim]

The circuits are the ones bench_state generates, written as OpenQASM 2 by bench_state itself
(VORN_STATE_QASM). Every simulator runs on one core (this process and bench_state are pinned to
--cpu), one thread; the repetitions are interleaved (ours, Aer, qsim, then again), and the
minimum and median of each are reported with the ratios to ours.
- vorn: the circuit through State::gate with its gate queue (circuit_batched); with
  --one-by-one, also once with every gate applied when it comes (circuit_one_by_one).
- Aer: AerSimulator(method="statevector", precision="double", max_parallel_threads=1), gate
  fusion at its default; the circuit ends in a measurement of every qubit with one shot, which
  Aer needs to run it; the time is Aer's own for the experiment.
- qsim: qsimcirq's QSimSimulator with one thread; it computes in single precision.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

CIRCUITS = ["random_20", "random_24", "random_26", "qft_26", "hlayers_26", "ising_22", "ising_24"]


def ours(bench, cpu, index, batched):
    out = subprocess.run(
        ["taskset", "-c", str(cpu), bench,
         f"--benchmark_filter=^circuit_{'batched' if batched else 'one_by_one'}/c:{index}/",
         "--benchmark_format=json"],
        check=True, capture_output=True, text=True).stdout
    runs = json.loads(out)["benchmarks"]
    if not runs:
        raise RuntimeError(f"bench_state ran nothing for circuit {index}")
    return runs[0]["real_time"] / 1e3  # ms -> s


def aer_runner(text):
    try:
        from qiskit import QuantumCircuit, transpile
        from qiskit_aer import AerSimulator
    except ImportError:
        return None
    sim = AerSimulator(method="statevector", precision="double", max_parallel_threads=1,
                       max_parallel_experiments=1, max_parallel_shots=1)
    qc = QuantumCircuit.from_qasm_str(text)
    qc.measure_all()
    qc = transpile(qc, sim, optimization_level=0)

    def run():
        result = sim.run(qc, shots=1).result()
        return result.results[0].time_taken

    return run


def qsim_runner(text):
    try:
        import qsimcirq
        from cirq.contrib.qasm_import import circuit_from_qasm
    except ImportError:
        return None
    circuit = circuit_from_qasm(text)
    sim = qsimcirq.QSimSimulator(qsim_options={"t": 1})

    def run():
        start = time.perf_counter()
        sim.simulate(circuit)
        return time.perf_counter() - start

    return run


def summary(times):
    return min(times), statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", default="build/dev/bench_state")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--cpu", type=int, default=3)
    parser.add_argument("--circuits", default=",".join(CIRCUITS))
    parser.add_argument("--one-by-one", action="store_true",
                        help="also time vorn with every gate applied when it comes, once")
    parser.add_argument("--skip", default="",
                        help="peers not to time, by name (aer, qsim): Aer takes minutes at 26 qubits")
    args = parser.parse_args()
    os.sched_setaffinity(0, {args.cpu})
    chosen = args.circuits.split(",")
    with tempfile.TemporaryDirectory() as folder:
        env = dict(os.environ, VORN_STATE_QASM=folder)
        subprocess.run([args.bench, "--benchmark_list_tests"], check=True, env=env,
                       capture_output=True)
        texts = {name: open(os.path.join(folder, name + ".qasm")).read() for name in chosen}
    print("one core (cpu %d), one thread; times in seconds, min / median of %d" %
          (args.cpu, args.repeat))
    for name in chosen:
        index = CIRCUITS.index(name)
        text = texts[name]
        gates = sum(1 for line in text.splitlines()[3:] if line.strip())
        runners = {"vorn": lambda: ours(args.bench, args.cpu, index, True)}
        skipped = args.skip.split(",")
        aer = None if "aer" in skipped else aer_runner(text)
        if aer:
            runners["aer (fusion on)"] = aer
        qsim = None if "qsim" in skipped else qsim_runner(text)
        if qsim:
            runners["qsim (single precision)"] = qsim
        times = {key: [] for key in runners}
        for _ in range(args.repeat):
            for key, run in runners.items():
                times[key].append(run())
        best_ours = summary(times["vorn"])
        print(f"{name}: {gates} gates")
        for key, values in times.items():
            lo, med = summary(values)
            ratio = "" if key == "vorn" else \
                f"   vorn is {lo / best_ours[0]:.2f}x (min) {med / best_ours[1]:.2f}x (median) faster"
            print(f"  {key:26s} {lo:9.3f} / {med:9.3f}{ratio}")
        if not aer and "aer" not in skipped:
            print("  aer: qiskit-aer is not installed")
        if not qsim and "qsim" not in skipped:
            print("  qsim: qsimcirq (with cirq's OpenQASM reader) is not installed")
        if args.one_by_one:
            once = ours(args.bench, args.cpu, index, False)
            print(f"  {'vorn, one gate at a time':26s} {once:9.3f} (once)   "
                  f"batching is {once / best_ours[0]:.2f}x faster")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
