"""run against Qiskit Aer, and OpenQASM 2 output read back by Qiskit, at fixed seeds."""
import random

import pytest

import vorn
from programs import BELL, GHZ5, QELIB, homogeneous, measure_all, qasm2

qiskit = pytest.importorskip("qiskit", reason="qiskit is not installed")
qiskit_aer = pytest.importorskip("qiskit_aer", reason="qiskit-aer is not installed")
stats = pytest.importorskip("scipy.stats", reason="scipy is not installed")
from qiskit import qasm2 as qiskit_qasm2  # noqa: E402

SHOTS = 4000


def random_circuit(seed, qubits=6, gates=40):
    rng = random.Random(seed)
    body = ""
    for _ in range(gates):
        a, b = rng.sample(range(qubits), 2)
        angle = rng.uniform(-3.1, 3.1)
        body += rng.choice([f"h q[{a}];\n", f"cx q[{a}],q[{b}];\n", f"t q[{a}];\n",
                            f"ry({angle:.6f}) q[{a}];\n", f"rz({angle:.6f}) q[{a}];\n",
                            f"sx q[{a}];\n"])
    return qasm2(qubits, body + measure_all(qubits))


# A measurement deciding a later gate, in registers OpenQASM 2 can branch on.
IF_PROGRAM = (QELIB + "qreg q[2];\ncreg m[1];\ncreg c[2];\n"
              "h q[0];\nmeasure q[0] -> m[0];\nif (m==1) x q[1];\n"
              "h q[0];\nmeasure q[0] -> c[0];\nmeasure q[1] -> c[1];\n")

PROGRAMS = {"bell": BELL, "ghz5": GHZ5, "random6": random_circuit(2026), "if": IF_PROGRAM}


def load(source):
    # The qelib1.inc gates that Qiskit's own writer uses too (sx, sxdg, ...).
    return qiskit_qasm2.loads(source, custom_instructions=qiskit_qasm2.LEGACY_CUSTOM_INSTRUCTIONS)


def aer_counts(source, seed):
    """Aer's counts, keyed like vorn's: result 0 first, registers in declaration order."""
    circuit = load(source)
    simulator = qiskit_aer.AerSimulator(seed_simulator=seed)
    counts = simulator.run(circuit, shots=SHOTS).result().get_counts()
    return {key.replace(" ", "")[::-1]: n for key, n in counts.items()}


@pytest.mark.parametrize("name", list(PROGRAMS))
def test_run_counts_match_aer(name):
    source = PROGRAMS[name]
    ours = vorn.run(source, shots=SHOTS, seed=17)
    assert sum(ours.values()) == SHOTS
    assert homogeneous(ours, aer_counts(source, 17)) > 1e-3


@pytest.mark.parametrize("name", list(PROGRAMS))
def test_qasm2_output_reads_back_with_the_same_distribution(name):
    source = PROGRAMS[name]
    written = vorn.compile(source, emit="qasm2", opt=2)
    assert homogeneous(aer_counts(written, 5), aer_counts(source, 5)) > 1e-3
    # Straight-line programs: the exact probabilities agree (the optimiser may drop diagonal
    # gates before measurements, so the states themselves may not).
    if name != "if":
        Statevector = qiskit.quantum_info.Statevector
        before = Statevector(load(source).remove_final_measurements(inplace=False))
        after = Statevector(load(written).remove_final_measurements(inplace=False))
        assert before.probabilities() == pytest.approx(after.probabilities(), abs=1e-9)


def test_many_distinct_outcomes_come_back_whole_in_order_and_as_aer_draws_them():
    """37,000 distinct outcomes of 40,000 shots: tallied, then handed to Python in slices, every
    shot counted once, the keys in ascending order, and the leading results spread as Aer's."""
    qubits, shots = 18, 40_000
    body = "".join(f"ry({1.2 + 0.05 * i:.2f}) q[{i}];\n" for i in range(qubits))
    body += "".join(f"cx q[{i}],q[{i + 1}];\n" for i in range(qubits - 1))
    source = qasm2(qubits, body + "measure q -> c;\n")
    ours = vorn.run(source, shots=shots, seed=29)
    assert len(ours) > 30_000
    assert list(ours) == sorted(ours)
    assert sum(ours.values()) == shots

    def leading(counts):
        out = {}
        for key, n in counts.items():
            out[key[:6]] = out.get(key[:6], 0) + n
        return out

    assert homogeneous(leading(ours), leading(aer_counts(source, 29))) > 1e-3


# GHZ-3 on a line device: gate depolarising and readout errors, no idle noise (no times given).
NOISY_GHZ3 = ('OPENQASM 2.0;\ninclude "qelib1.inc";\nqreg q[3];\ncreg c[3];\n'
              "h q[0];\ncx q[0],q[1];\ncx q[1],q[2];\nmeasure q -> c;\n")
SINGLE_ERROR, CX_ERROR, READOUT_ERROR = 0.05, 0.1, 0.04


def test_noisy_run_matches_aer_with_the_same_errors(tmp_path):
    cal = tmp_path / "line3.cal"
    cal.write_text("".join(f"cx {a} {a + 1} {CX_ERROR}\n" for a in range(2)) +
                   "".join(f"single {q} {SINGLE_ERROR}\nreadout {q} {READOUT_ERROR}\n"
                           for q in range(3)))
    shots = 20000
    ours = vorn.run(NOISY_GHZ3, shots=shots, seed=11, calibration=str(cal), noisy=True)
    assert sum(ours.values()) == shots

    # An error of probability e is one of the 4^m - 1 non-identity Paulis, uniformly; Aer's
    # depolarising parameter spreads over all 4^m Paulis, identity included.
    noise = qiskit_aer.noise.NoiseModel()
    noise.add_all_qubit_quantum_error(
        qiskit_aer.noise.depolarizing_error(SINGLE_ERROR * 4 / 3, 1), ["h"])
    noise.add_all_qubit_quantum_error(
        qiskit_aer.noise.depolarizing_error(CX_ERROR * 16 / 15, 2), ["cx"])
    flip = READOUT_ERROR
    noise.add_all_qubit_readout_error(qiskit_aer.noise.ReadoutError([[1 - flip, flip],
                                                                    [flip, 1 - flip]]))
    simulator = qiskit_aer.AerSimulator(noise_model=noise, seed_simulator=11)
    counts = simulator.run(load(NOISY_GHZ3), shots=shots).result().get_counts()
    theirs = {key.replace(" ", "")[::-1]: n for key, n in counts.items()}
    assert homogeneous(ours, theirs) > 1e-3
    # Without the noise the two samples differ clearly: the test can tell.
    ideal = vorn.run(NOISY_GHZ3, shots=shots, seed=11, calibration=str(cal))
    assert homogeneous(ideal, theirs) < 1e-6
