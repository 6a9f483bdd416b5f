"""Real programs routed onto coupling maps, checked by Qiskit: every two-qubit gate of the routed
program sits on an edge of the map, and the routed program gives the same probability to every
outcome of its measurements as the program compiled without a map (measurements deferred, so
that a swap may still move a measured qubit)."""
import os
import pathlib

import pytest

import vorn

qiskit = pytest.importorskip("qiskit", reason="qiskit is not installed")
from qiskit import qasm2 as qiskit_qasm2  # noqa: E402

# The shared corpus beside the clone, or where VORN_CORPUS_DIR says.
CORPUS = pathlib.Path(os.environ.get("VORN_CORPUS_DIR")
                      or pathlib.Path(__file__).resolve().parents[3] / "shared" / "corpus")
CORPUS = CORPUS / "qasm2-qasmbench-small"
PROGRAMS = sorted(CORPUS.glob("*.qasm")) if CORPUS.is_dir() else []

# Twelve physical qubits each: a line, a grid, and the 12-qubit piece of a heavy-hex lattice
# (two rows of five joined through two bridge qubits) as an edge list.
MAPS = {
    "line:12": [(i, i + 1) for i in range(11)],
    "grid:3x4": [(r * 4 + c, r * 4 + c + 1) for r in range(3) for c in range(3)]
    + [(r * 4 + c, (r + 1) * 4 + c) for r in range(2) for c in range(4)],
    "0-1,1-2,2-3,3-4,0-10,10-5,4-11,11-9,5-6,6-7,7-8,8-9": [
        (0, 1), (1, 2), (2, 3), (3, 4), (0, 10), (10, 5), (4, 11), (11, 9), (5, 6), (6, 7),
        (7, 8), (8, 9)],
}


def load(source):
    return qiskit_qasm2.loads(source, custom_instructions=qiskit_qasm2.LEGACY_CUSTOM_INSTRUCTIONS)


def outcome_probabilities(circuit, most_qubits=17):
    """The exact probability of each value of the measured bits (bit 0 rightmost), by deferred
    measurement: each measurement copies its qubit into a fresh qubit with a CX, each reset swaps
    its qubit with a fresh one in |0>. None for a program that branches on a measurement, or that
    would need more than `most_qubits` qubits so."""
    extra = sum(1 for item in circuit.data if item.operation.name in ("measure", "reset"))
    if circuit.num_qubits + extra > most_qubits:
        return None
    deferred = qiskit.QuantumCircuit(circuit.num_qubits + extra)
    fresh = circuit.num_qubits
    last = {}  # classical bit -> the qubit holding its last value
    for item in circuit.data:
        name = item.operation.name
        qubits = [circuit.find_bit(q).index for q in item.qubits]
        if getattr(item.operation, "condition", None) is not None:
            return None
        if name == "measure":
            deferred.cx(qubits[0], fresh)
            last[circuit.find_bit(item.clbits[0]).index] = fresh
            fresh += 1
        elif name == "reset":
            deferred.swap(qubits[0], fresh)
            fresh += 1
        elif name != "barrier":
            deferred.append(item.operation, qubits)
    bits = sorted(last)
    probabilities = qiskit.quantum_info.Statevector(deferred).probabilities_dict(
        qargs=[last[b] for b in bits])
    return {tuple(bits): {k: p for k, p in probabilities.items() if p > 1e-12}}


@pytest.mark.skipif(not PROGRAMS, reason=f"no corpus at {CORPUS}")
@pytest.mark.parametrize("coupling", list(MAPS))
def test_corpus_programs_route_onto_edges_with_the_same_outcomes(coupling):
    edges = {frozenset(e) for e in MAPS[coupling]}
    routed_count = compared = 0
    for path in PROGRAMS:
        source = path.read_text()
        try:
            plain = vorn.compile(source, emit="qasm2")
        except vorn.CompileError:
            continue  # refused by the front end or the writer, map or not
        if load(plain).num_qubits > 12:
            continue
        routed = load(vorn.compile(source, emit="qasm2", coupling=coupling))
        routed_count += 1
        assert routed.num_qubits == 12, path.name
        for item in routed.data:
            qubits = [routed.find_bit(q).index for q in item.qubits]
            if item.operation.name == "barrier":
                continue
            assert len(qubits) <= 2, (path.name, item.operation.name)
            if len(qubits) == 2:
                assert frozenset(qubits) in edges, (path.name, item.operation.name, qubits)
        # The routed program has spare qubits; the plain one is left room for as many.
        expected = outcome_probabilities(load(plain), 17 - (12 - load(plain).num_qubits))
        if expected is None:
            continue
        got = outcome_probabilities(routed)
        assert got is not None, path.name
        (bits, want), = expected.items()
        assert list(got) == [bits], path.name
        have = got[bits]
        assert set(have) == set(want), path.name
        for key, p in want.items():
            assert have[key] == pytest.approx(p, abs=1e-9), (path.name, key)
        compared += 1
    # Most of the corpus reaches both checks; a front end that refused it all would not pass.
    assert routed_count >= 30 and compared >= 20, (routed_count, compared)


# Three qubits whose routed form on a 2x2 grid holds a long run of two-qubit gates on a path
# a-b-c, which window resynthesis after routing takes as one three-qubit window.
PATH_PROGRAM = """OPENQASM 2.0; include "qelib1.inc"; qreg q[3]; creg c[1];
cx q[0],q[1]; rz(-3*pi/4) q[1]; cx q[0],q[1]; cx q[0],q[2]; cx q[0],q[2]; cx q[1],q[2];
cx q[0],q[2]; rz(pi/4) q[2]; cx q[1],q[2]; cx q[0],q[1]; rz(-pi/4) q[1]; cx q[0],q[1];
cx q[0],q[1]; rz(-3*pi/4) q[1]; sx q[1]; rz(-3*pi/4) q[1]; cx q[0],q[1]; cx q[0],q[2];
rz(-pi/4) q[2]; cx q[1],q[2]; cx q[0],q[2]; cx q[0],q[1]; rz(-pi/4) q[1]; cx q[0],q[1];
cx q[0],q[1]; rz(-3*pi/4) q[1]; sx q[1]; rz(-3*pi/4) q[1]; cx q[0],q[1];
measure q[0] -> c[0];
"""


def dense_program(seed, qubits, gates):
    """A random program mostly of two-qubit gates, measuring every qubit."""
    import random
    rng = random.Random(seed)
    lines = []
    for _ in range(gates):
        a, b = rng.sample(range(qubits), 2)
        kind = rng.random()
        if kind < 0.55:
            lines.append(f"{rng.choice(['cx', 'cz', 'cy', 'swap'])} q[{a}],q[{b}];")
        elif kind < 0.8:
            lines.append(f"{rng.choice(['rx', 'ry', 'rz'])}({rng.uniform(-3.1, 3.1):.6f}) q[{a}];")
        else:
            lines.append(f"{rng.choice(['h', 's', 't', 'sx', 'x'])} q[{a}];")
    measure = "".join(f"measure q[{i}] -> c[{i}];\n" for i in range(qubits))
    return (f'OPENQASM 2.0;\ninclude "qelib1.inc";\nqreg q[{qubits}];\ncreg c[{qubits}];\n'
            + "\n".join(lines) + "\n" + measure)


ROUTED_MAPS = {
    "line:4": [(i, i + 1) for i in range(3)],
    "ring:4": [(i, (i + 1) % 4) for i in range(4)],
    "grid:2x2": [(0, 1), (2, 3), (0, 2), (1, 3)],
    "0-1,1-2,1-3,3-4": [(0, 1), (1, 2), (1, 3), (3, 4)],
}


@pytest.mark.parametrize("cost", ["gates", "cx", "ibm"])
@pytest.mark.parametrize("coupling", list(ROUTED_MAPS))
def test_resynthesis_after_routing_keeps_gates_on_edges(coupling, cost):
    edges = {frozenset(e) for e in ROUTED_MAPS[coupling]}
    for source in [PATH_PROGRAM, dense_program(7, 3, 60), dense_program(11, 4, 60)]:
        expected = outcome_probabilities(load(source))
        (bits, want), = expected.items()
        for resynth in range(1, 7):
            for opt in range(4):
                where = (coupling, cost, resynth, opt, source)
                routed = load(vorn.compile(source, emit="qasm2", opt=opt, gates="rz-sx-cx",
                                           coupling=coupling, cost=cost, resynth=resynth))
                for item in routed.data:
                    qubits = [routed.find_bit(q).index for q in item.qubits]
                    if item.operation.name in ("barrier", "measure"):
                        continue
                    assert len(qubits) <= 2, where
                    if len(qubits) == 2:
                        assert frozenset(qubits) in edges, (where, item.operation.name, qubits)
                got = outcome_probabilities(routed)
                assert list(got) == [bits], where
                have = got[bits]
                assert set(have) == set(want), where
                for key, p in want.items():
                    assert have[key] == pytest.approx(p, abs=1e-9), (where, key)


def ghz_chain(names, ring):
    """h on the first name, cx along the names in order (and back to the first for a ring),
    then every qubit measured."""
    n = len(names)
    pairs = list(zip(names, names[1:] + names[:1]))[:n if ring else n - 1]
    return (f'OPENQASM 2.0;\ninclude "qelib1.inc";\nqreg q[{n}];\ncreg c[{n}];\nh q[{names[0]}];\n'
            + "".join(f"cx q[{a}],q[{b}];\n" for a, b in pairs)
            + "".join(f"measure q[{i}] -> c[{i}];\n" for i in range(n)))


# Maps that hold a path (or cycle) as long as the chain (ring); at most 8 qubits, so that the
# deferred measurements stay within what outcome_probabilities simulates.
EMBEDDED = [
    ("line:8", [(i, i + 1) for i in range(7)], 8, False),
    ("ring:8", [(i, (i + 1) % 8) for i in range(8)], 8, True),
    ("grid:3x3", [(r * 3 + c, r * 3 + c + 1) for r in range(3) for c in range(2)]
     + [(r * 3 + c, (r + 1) * 3 + c) for r in range(2) for c in range(3)], 8, True),
]


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("coupling,edge_list,width,ring", EMBEDDED, ids=[e[0] for e in EMBEDDED])
def test_chains_that_embed_route_without_swaps(coupling, edge_list, width, ring, seed):
    import random
    names = list(range(width))
    random.Random(seed).shuffle(names)
    source = ghz_chain(names, ring)
    routed = load(vorn.compile(source, emit="qasm2", opt=0, gates="rz-sx-cx", coupling=coupling))
    edges = {frozenset(e) for e in edge_list}
    two_qubit = [[routed.find_bit(q).index for q in item.qubits] for item in routed.data
                 if len(item.qubits) == 2]
    assert all(frozenset(q) in edges for q in two_qubit), two_qubit
    assert len(two_qubit) == width - 1 + ring  # the chain's own cx, no swap
    expected = outcome_probabilities(load(source))
    (bits, want), = expected.items()
    got = outcome_probabilities(routed)
    assert list(got) == [bits]
    assert set(got[bits]) == set(want)
    for key, p in want.items():
        assert got[bits][key] == pytest.approx(p, abs=1e-9), key
