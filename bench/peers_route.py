"""qiskit.transpile at optimization_level 1 and 3 on the programs and maps of bench/route.cpp: the
time per call and the routed two-qubit gate count, to set beside bench_route's times and swaps.

Usage: python3 bench/peers_route.py [--repeat N] [--only SUBSTRING] [--vorn]
The random programs are drawn with SplitMix64 seeded with 7, as bench/route.cpp draws them (a
control, then a target among the other qubits, cx each); the heavy-hex map of 127 qubits is built
as there. The GHZ chains run on CouplingMap.from_heavy_hex(5) (57 qubits), passed to vorn as its
edge list. Qiskit translates to cx, rz, sx, x (so a swap counts as three cx); with --vorn the
same program is compiled by vorn (module on PYTHONPATH) to the same gate set, for the count.
Run on one core (taskset -c K) beside bench_route; the medians of --repeat runs are printed.
"""

import argparse
import os
import statistics
import time

from peers_mps import splitmix64  # bench/ is the script's own directory


def random_cx(qubits, gates):
    pairs = []
    state = 7
    for _ in range(gates):
        state, a = splitmix64(state)
        state, t = splitmix64(state)
        a %= qubits
        t %= qubits - 1
        t += t >= a
        pairs.append((a, t))
    return pairs


def heavy_hex_127():
    """Seven rows of chained qubits (14, five of 15, 14) joined by four bridge qubits between
    neighbouring rows at every fourth position, offset by two from one gap to the next."""
    edges, rows, nxt = [], [], 0

    def add_row(first, last):
        nonlocal nxt
        row = [-1] * 15
        for pos in range(first, last + 1):
            row[pos] = nxt
            nxt += 1
            if pos > first:
                edges.append((row[pos - 1], row[pos]))
        rows.append(row)

    add_row(0, 13)
    for r in range(6):
        bridges = []
        for pos in range(0 if r % 2 == 0 else 2, 15, 4):
            bridges.append((pos, nxt))
            nxt += 1
        add_row(0, 14) if r < 5 else add_row(1, 14)
        for pos, q in bridges:
            edges.append((rows[r][pos], q))
            edges.append((q, rows[r + 1][pos]))
    return nxt, edges


def named_map(name):
    from qiskit.transpiler import CouplingMap

    if name == "grid:32x32":
        n, edges = 1024, []
        for q in range(n):
            if q % 32 != 31:
                edges.append((q, q + 1))
            if q < n - 32:
                edges.append((q, q + 32))
    elif name == "line:1024":
        n, edges = 1024, [(q, q + 1) for q in range(1023)]
    elif name == "full:256":
        n, edges = 256, [(a, b) for a in range(256) for b in range(a + 1, 256)]
    elif name == "heavy-hex:127":
        n, edges = heavy_hex_127()
    else:  # heavy-hex:57
        cmap = CouplingMap.from_heavy_hex(5)
        edges = list(cmap.get_edges())
        return cmap, ",".join(f"{a}-{b}" for a, b in edges), cmap.size()
    both = edges + [(b, a) for a, b in edges]
    return CouplingMap(both), ",".join(f"{a}-{b}" for a, b in edges), n


def qasm(qubits, pairs, ghz):
    lines = ["OPENQASM 2.0;", 'include "qelib1.inc";', f"qreg q[{qubits}];"]
    if ghz:
        lines.append(f"creg c[{qubits}];")
        lines.append("h q[0];")
    lines += [f"cx q[{a}],q[{b}];" for a, b in pairs]
    if ghz:
        lines += [f"measure q[{i}] -> c[{i}];" for i in range(qubits)]
    return "\n".join(lines) + "\n"


# (map, gates) as bench/route.cpp's Route cases; (map, chain length) for its Chain cases.
ROUTE_CASES = [("full:256", 1000), ("heavy-hex:127", 1000), ("full:256", 10000),
               ("heavy-hex:127", 10000), ("grid:32x32", 1000), ("grid:32x32", 10000),
               ("line:1024", 1000)]
CHAIN_CASES = [("heavy-hex:57", 10), ("heavy-hex:57", 20), ("heavy-hex:57", 40),
               ("heavy-hex:127", 65)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--only", default="")
    parser.add_argument("--vorn", action="store_true")
    args = parser.parse_args()
    try:
        import qiskit
        from qiskit import QuantumCircuit, transpile
    except ImportError:
        print("qiskit is not installed: pip install qiskit")
        return
    os.environ.setdefault("RAYON_NUM_THREADS", "1")
    print(f"qiskit {qiskit.__version__}")
    cases = [(m, g, False) for m, g in ROUTE_CASES] + [(m, g, True) for m, g in CHAIN_CASES]
    for name, size, ghz in cases:
        label = f"{'chain' if ghz else 'random'} {size} on {name}"
        if args.only not in label:
            continue
        cmap, edge_text, qubits = named_map(name)
        if ghz:
            pairs = [(i, i + 1) for i in range(size - 1)]
            width = size
        else:
            pairs = random_cx(qubits, size)
            width = qubits
        circuit = QuantumCircuit(width, width if ghz else 0)
        if ghz:
            circuit.h(0)
        for a, b in pairs:
            circuit.cx(a, b)
        if ghz:
            circuit.measure(range(width), range(width))
        for level in (1, 3):
            times, count = [], None
            for _ in range(args.repeat):
                start = time.perf_counter()
                out = transpile(circuit, coupling_map=cmap, optimization_level=level,
                                seed_transpiler=1, basis_gates=["cx", "rz", "sx", "x"])
                times.append(time.perf_counter() - start)
                count = out.count_ops().get("cx", 0)
            print(f"{label:32} qiskit opt={level}  {statistics.median(times) * 1e3:10.1f} ms"
                  f"  two-qubit {count}", flush=True)
        if args.vorn:
            import vorn

            source = qasm(width, pairs, ghz)
            start = time.perf_counter()
            text = vorn.compile(source, emit="qasm2", opt=1, gates="rz-sx-cx",
                                coupling=edge_text)
            took = time.perf_counter() - start
            count = sum(1 for line in text.splitlines() if line.startswith("cx "))
            print(f"{label:32} vorn opt=1    {took * 1e3:10.1f} ms  two-qubit {count}",
                  flush=True)


if __name__ == "__main__":
    main()
