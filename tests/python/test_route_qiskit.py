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
