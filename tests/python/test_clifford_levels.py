"""Clifford programs too wide for a state vector, compiled at every optimisation level: resynthesis
writes their gates as unitaries and controlled rotations, which must still run, compare and give
expectation values on the stabilizer tableau, with stim as the independent reference."""
import random

import pytest

import vorn
from programs import QELIB

stim = pytest.importorskip("stim", reason="stim is not installed")
stats = pytest.importorskip("scipy.stats", reason="scipy is not installed")

QUBITS = 43
MEASURED = 4
SHOTS = 2000
LEVELS = [0, 1, 2, 3]

# Each source gate with its stim instructions; {a} is the target (or the control), {b} the
# target of a two-qubit gate. crz(pi) is a controlled -iZ: CZ, then S_DAG on the control.
ONE = [("h q[{a}];", "H {a}"), ("s q[{a}];", "S {a}"), ("sdg q[{a}];", "S_DAG {a}"),
       ("x q[{a}];", "X {a}"), ("y q[{a}];", "Y {a}"), ("z q[{a}];", "Z {a}"),
       ("sx q[{a}];", "SQRT_X {a}"), ("sxdg q[{a}];", "SQRT_X_DAG {a}"),
       ("rz(pi/2) q[{a}];", "S {a}"), ("rx(-pi/2) q[{a}];", "SQRT_X_DAG {a}"),
       ("ry(pi/2) q[{a}];", "SQRT_Y {a}")]
TWO = [("cx q[{a}],q[{b}];", "CX {a} {b}"), ("cz q[{a}],q[{b}];", "CZ {a} {b}"),
       ("cy q[{a}],q[{b}];", "CY {a} {b}"), ("swap q[{a}],q[{b}];", "SWAP {a} {b}"),
       ("crz(pi) q[{a}],q[{b}];", "CZ {a} {b}\nS_DAG {a}")]


def random_clifford(seed, gates=260):
    """A seeded random Clifford program over QUBITS qubits: its OpenQASM 2 body and the same
    gates as a stim circuit."""
    rng = random.Random(seed)
    body, circuit = [], []
    for _ in range(gates):
        a, b = rng.sample(range(QUBITS), 2)
        qasm, text = rng.choice(ONE if rng.random() < 0.5 else TWO)
        body.append(qasm.format(a=a, b=b))
        circuit.append(text.format(a=a, b=b))
    return "\n".join(body) + "\n", stim.Circuit("\n".join(circuit))


def source(body, measured):
    clbits = f"creg c[{measured}];\n" if measured else ""
    tail = "".join(f"measure q[{i}] -> c[{i}];\n" for i in range(measured))
    return f"{QELIB}qreg q[{QUBITS}];\n{clbits}{body}{tail}"


def stabilizers(circuit):
    simulator = stim.TableauSimulator()
    simulator.do(circuit)
    return simulator


@pytest.fixture(scope="module", params=[11, 12, 13], ids=lambda s: f"seed{s}")
def program(request):
    return random_clifford(request.param)


@pytest.mark.parametrize("opt", LEVELS)
def test_run_stays_on_the_tableau_and_matches_stim(program, opt):
    body, circuit = program
    text = source(body, MEASURED)
    report = vorn.compile(text, emit="run", opt=opt)
    assert "kernel:  stabilizer tableau" in report.splitlines()[1]
    counts = vorn.run(text, shots=SHOTS, seed=5, opt=opt)
    measured = circuit.copy()
    measured.append("M", list(range(MEASURED)))
    samples = measured.compile_sampler(seed=9).sample(SHOTS)
    reference = {}
    for shot in samples:
        key = "".join("1" if bit else "0" for bit in shot)
        reference[key] = reference.get(key, 0) + 1
    # vorn's keys list result 0 first, as many bits as results.
    assert set(counts) == set(reference)
    keys = sorted(reference)
    if len(keys) > 1:
        table = [[counts[k] for k in keys], [reference[k] for k in keys]]
        assert stats.chi2_contingency(table).pvalue > 1e-3


@pytest.mark.parametrize("opt", LEVELS)
def test_diff_follows_the_compiled_program_on_the_tableau(program, opt):
    body, _ = program
    assert vorn.diff(source(body, MEASURED), opt=opt) == "equivalent"
    # The final states themselves are compared, relative signs included.
    assert vorn.diff(source(body, 0), opt=opt) == "equivalent"


@pytest.mark.parametrize("opt", LEVELS)
def test_expectation_equals_stim(program, opt):
    body, circuit = program
    simulator = stabilizers(circuit)
    rng = random.Random(opt)
    # Two stabilizers of the final state (value +-1) and a short random string (often 0).
    strings = [simulator.canonical_stabilizers()[i] for i in rng.sample(range(QUBITS), 2)]
    strings.append(stim.PauliString("".join(rng.choice("IXYZ") for _ in range(QUBITS))))
    coefficients = [0.5, -2.0, 1.25]
    words, want = [], 0.0
    for c, p in zip(coefficients, strings):
        sign = p.sign.real
        factors = " ".join(f"{'_XYZ'[p[q]]}{q}" for q in range(QUBITS) if p[q])
        if not factors:
            continue
        words.append(f"{'-' if c * sign < 0 else '+'} {abs(c)} {factors}")
        want += c * simulator.peek_observable_expectation(p)
    observable = " ".join(words).removeprefix("+ ")
    assert vorn.expectation(source(body, 0), observable, opt=opt) == pytest.approx(want, abs=1e-9)


@pytest.mark.parametrize("opt", LEVELS)
def test_stim_text_makes_the_same_state(program, opt):
    body, circuit = program
    text = vorn.compile(source(body, 0), emit="stim", opt=opt)
    got = stabilizers(stim.Circuit(text))
    want = stabilizers(circuit)
    # Equal canonical stabilizers over the same width: the same state.
    got.do(stim.Circuit(f"I {QUBITS - 1}"))
    assert got.canonical_stabilizers() == want.canonical_stabilizers()
