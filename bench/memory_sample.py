"""Peak memory of a sampled run through the Python API, and the time of the 26-declared,
4-touched QIR program, in one run.

Usage: PYTHONPATH=build/dev python3 bench/memory_sample.py [--qubits 26] [--shots 1000000]
Each measurement runs in a fresh interpreter: the peak resident set (getrusage) of a vorn.run of a
straight-line program (ry on every qubit, a cx chain, every qubit measured) against the state's
own arrays (16 bytes per amplitude), with the interpreter's own footprint after `import vorn`
beside it; Qiskit Aer's peak on the same circuit when it is installed. Then the wall time of
vorn.run on tests/data/ll/qir_sparse_width.ll (compile included), median of --repeat runs.
"""

import argparse
import pathlib
import statistics
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent


def program(qubits):
    body = "".join(f"ry({0.1 * q + 0.3:.3f}) q[{q}];\n" for q in range(qubits))
    body += "".join(f"cx q[{q - 1}],q[{q}];\n" for q in range(1, qubits))
    body += "measure q -> c;\n"
    return f'OPENQASM 2.0;\ninclude "qelib1.inc";\nqreg q[{qubits}];\ncreg c[{qubits}];\n{body}'


VORN = """
import resource, sys, vorn
source, shots = sys.stdin.read(), int(sys.argv[1])
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
vorn.run(source, shots=shots, seed=1)
print(base * 1024, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024)
"""

AER = """
import resource, sys, qiskit
from qiskit_aer import AerSimulator
source, shots = sys.stdin.read(), int(sys.argv[1])
circuit = qiskit.QuantumCircuit.from_qasm_str(source)
sim = AerSimulator(method="statevector", max_parallel_threads=1)
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
sim.run(circuit, shots=shots, seed_simulator=1).result()
print(base * 1024, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024)
"""

TIME = """
import pathlib, sys, time, vorn
source = pathlib.Path(sys.argv[1]).read_text()
start = time.perf_counter()
vorn.run(source, shots=int(sys.argv[2]), seed=1)
print(time.perf_counter() - start)
"""


def peak(script, source, shots):
    out = subprocess.run([sys.executable, "-c", script, str(shots)], input=source, check=True,
                         capture_output=True, text=True).stdout.split()
    return int(out[0]), int(out[1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--qubits", type=int, default=26)
    parser.add_argument("--shots", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    arrays = 16 << args.qubits
    source = program(args.qubits)
    mib = 1 << 20
    base, top = peak(VORN, source, args.shots)
    print(f"state arrays: {arrays / mib:,.0f} MiB ({args.qubits} qubits)")
    print(f"vorn peak: {top / mib:,.0f} MiB = {top / arrays:.3f}x the arrays "
          f"(interpreter after import: {base / mib:,.0f} MiB; "
          f"without it {(top - base) / arrays:.3f}x)")
    try:
        base, top = peak(AER, source, args.shots)
        print(f"aer peak:  {top / mib:,.0f} MiB = {top / arrays:.3f}x the arrays "
              f"(interpreter after import: {base / mib:,.0f} MiB)")
    except subprocess.CalledProcessError:
        print("aer: not installed or failed")
    path = HERE.parent / "tests" / "data" / "ll" / "qir_sparse_width.ll"
    times = [float(subprocess.run([sys.executable, "-c", TIME, str(path), "1000"], check=True,
                                  capture_output=True, text=True).stdout)
             for _ in range(args.repeat)]
    print(f"qir_sparse_width.ll, 1000 shots: median {statistics.median(times):.4f} s "
          f"of {args.repeat} runs")


if __name__ == "__main__":
    main()
