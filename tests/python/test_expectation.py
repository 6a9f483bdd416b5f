"""expectation: exact values against Qiskit, the observable carried through the final layout,
idle qubits, measurements that no compile option can drop, each path read through the layout of
the block it ends in, noisy and extrapolated values, memory under a cap, and the argument
rules."""
import functools
import inspect
import math
import os
import pathlib
import random
import subprocess
import sys

import pytest

import vorn
from programs import BELL, CALIBRATION, DECIDED_LOOP, LOOP_FOREVER, TWO_ERRORS, qasm2

np = pytest.importorskip("numpy", reason="numpy is not installed")


def notes(error):
    return getattr(error, "__notes__", [])


def test_signature():
    assert str(inspect.signature(vorn.expectation)) == \
        "(source, observable, *, zne=False, shots=4000, seed=1, **options)"


# A state with no symmetry between its qubits, so a moved qubit changes every value.
SKEWED = qasm2(3, "ry(0.3) q[0];\nry(1.1) q[1];\nh q[2];\nrz(0.7) q[2];\ncx q[0],q[2];\n"
               "ry(2.0) q[0];\n", clbits=0)

# Pauli sums as (coefficient, {qubit: Pauli}) terms, written out for vorn and for Qiskit.
SUMS = [
    [(1.0, {0: "Z"})],
    [(1.0, {2: "X"})],
    [(1.0, {0: "Z", 1: "Z"}), (0.5, {2: "X"})],
    [(-1.0, {0: "Z", 2: "Y"}), (2.0, {1: "X"})],
    [(1.0, {0: "Z", 1: "X", 2: "Y"})],
]


def vorn_text(terms):
    words = []
    for coefficient, factors in terms:
        product = " ".join(f"{p}{q}" for q, p in sorted(factors.items()))
        sign = "-" if coefficient < 0 else "+"
        words.append(f"{sign} {abs(coefficient)} {product}")
    return " ".join(words).removeprefix("+ ")


OBSERVABLES = [vorn_text(terms) for terms in SUMS]

# A register q of {qubits} qubits and then one of {pad} qubits that no gate touches.
QELIB_PADDED = 'OPENQASM 2.0;\ninclude "qelib1.inc";\nqreg q[{qubits}];\nqreg pad[{pad}];\n'


def qiskit_value(source, terms):
    qiskit = pytest.importorskip("qiskit", reason="qiskit is not installed")
    from qiskit.quantum_info import SparsePauliOp, Statevector
    circuit = qiskit.qasm2.loads(source,
                                 custom_instructions=qiskit.qasm2.LEGACY_CUSTOM_INSTRUCTIONS)
    # The state the program prepares before its final measurements.
    circuit.remove_final_measurements()
    op = SparsePauliOp.from_sparse_list(
        [("".join(factors.values()), list(factors), c) for c, factors in terms],
        num_qubits=circuit.num_qubits)
    return Statevector(circuit).expectation_value(op).real


@pytest.mark.parametrize("terms", SUMS, ids=OBSERVABLES)
def test_exact_values_match_qiskit(terms):
    assert vorn.expectation(SKEWED, vorn_text(terms)) == \
        pytest.approx(qiskit_value(SKEWED, terms), abs=1e-9)


@pytest.mark.parametrize("options", [
    {"coupling": "line:3"},
    {"coupling": "ring:3", "gates": "rz-sx-cx"},
    {"relabel": True},
    {"opt": 3},
])
@pytest.mark.parametrize("text", OBSERVABLES)
def test_the_observable_follows_the_final_layout(options, text):
    exact = vorn.expectation(SKEWED, text)
    assert vorn.expectation(SKEWED, text, **options) == pytest.approx(exact, abs=1e-9)


def test_swap_elision_moves_the_observable():
    # After the swap qubit 1 holds the flipped qubit; elision relabels instead of swapping.
    source = qasm2(2, "x q[0];\nswap q[0],q[1];\n", clbits=0)
    for options in ({}, {"relabel": True}):
        assert vorn.expectation(source, "Z0", **options) == pytest.approx(1.0)
        assert vorn.expectation(source, "Z1", **options) == pytest.approx(-1.0)


def test_zne_without_a_calibration_is_exact():
    exact = vorn.expectation(SKEWED, "Z0 Z1 + 0.5 X2")
    assert vorn.expectation(SKEWED, "Z0 Z1 + 0.5 X2", zne=True) == exact
    assert vorn.expectation(SKEWED, "Z0 Z1 + 0.5 X2", zne=np.bool_(True)) == exact
    assert vorn.expectation(SKEWED, "Z0", shots=0) == vorn.expectation(SKEWED, "Z0")


def test_noisy_and_extrapolated_values(tmp_path):
    cal = tmp_path / "device.cal"
    cal.write_text(CALIBRATION)
    source = qasm2(2, "h q[0];\ncx q[0],q[1];\n", clbits=0)
    exact = vorn.expectation(source, "Z0 Z1", calibration=str(cal))
    assert exact == pytest.approx(1.0)
    noisy = vorn.expectation(source, "Z0 Z1", calibration=str(cal), noisy=True, shots=400, seed=3)
    assert noisy == vorn.expectation(source, "Z0 Z1", calibration=str(cal), noisy=True,
                                     shots=400, seed=3)
    assert -1.0 <= noisy <= 1.0
    extrapolated = vorn.expectation(source, "Z0 Z1", calibration=str(cal), zne=True,
                                    shots=400, seed=3)
    assert type(extrapolated) is float and np.isfinite(extrapolated)


@pytest.mark.parametrize("options", [{}, {"nosy": 1}])
def test_bad_observable_comes_before_compiling(options):
    with pytest.raises(ValueError) as caught:
        vorn.expectation(TWO_ERRORS, "Q0", **options)
    assert str(caught.value) == "`Q` is not a Pauli, expected I, X, Y or Z"


def test_observable_beyond_the_program():
    with pytest.raises(ValueError):
        vorn.expectation(BELL, "Z7")


@pytest.mark.parametrize("kwargs,error,parameter", [
    ({"zne": 1}, TypeError, "zne"),
    ({"zne": None}, TypeError, "zne"),
    ({"seed": 1.5}, TypeError, "seed"),
    ({"seed": None}, TypeError, "seed"),
    ({"shots": -1}, OverflowError, "shots"),
])
def test_argument_conversion(kwargs, error, parameter):
    with pytest.raises(error) as caught:
        vorn.expectation(SKEWED, "Z0", **kwargs)
    assert type(caught.value) is error
    assert notes(caught.value) == [f"while processing '{parameter}'"]


def test_compile_errors():
    with pytest.raises(vorn.CompileError):
        vorn.expectation(TWO_ERRORS, "Z0")


def test_a_trajectory_cut_at_the_step_limit(tmp_path):
    cal = tmp_path / "device.cal"
    cal.write_text(CALIBRATION)
    with pytest.raises(RuntimeError) as caught:
        vorn.expectation(LOOP_FOREVER, "Z0", shots=3, calibration=str(cal), noisy=True)
    assert str(caught.value) == "execution did not terminate within the step limit"


def test_a_loop_on_a_measured_bit_stops_at_the_step_limit():
    # The same failure as `run` gives, not a count of branches.
    for call in (lambda: vorn.run(DECIDED_LOOP, shots=1),
                 lambda: vorn.expectation(DECIDED_LOOP, "Z0")):
        with pytest.raises(RuntimeError) as caught:
            call()
        assert str(caught.value) == "execution did not terminate within the step limit"


# ---- programs that end in measurements ----
#
# The value is that of the state prepared before the final measurements, whatever the compile
# options do to those measurements: clearing diagonal gates before them, or routing that moves one
# ahead of a swap.

ONE_QUBIT = ["h", "x", "y", "z", "s", "sdg", "t", "tdg", "sx"]
ROTATIONS = ["rx", "ry", "rz", "u1"]
TWO_QUBIT = ["cx", "cz", "cy", "swap", "ch"]


def random_gates(rng, qubits, gates):
    """`gates` random gates, then diagonal gates on some qubits: the ones the optimiser clears
    right before measurements."""
    lines = []
    for _ in range(gates):
        kind = rng.random()
        if kind < 0.35:
            lines.append(f"{rng.choice(ONE_QUBIT)} q[{rng.randrange(qubits)}];")
        elif kind < 0.55:
            angle = rng.uniform(-math.pi, math.pi)
            lines.append(f"{rng.choice(ROTATIONS)}({angle:.6f}) q[{rng.randrange(qubits)}];")
        elif kind < 0.65:
            angles = ",".join(f"{rng.uniform(-math.pi, math.pi):.6f}" for _ in range(3))
            lines.append(f"u3({angles}) q[{rng.randrange(qubits)}];")
        else:
            a, b = rng.sample(range(qubits), 2)
            lines.append(f"{rng.choice(TWO_QUBIT)} q[{a}],q[{b}];")
    for q in rng.sample(range(qubits), rng.randrange(qubits + 1)):
        lines.append(f"{rng.choice(['z', 's', 't', 'rz(0.9)'])} q[{q}];")
    return "".join(line + "\n" for line in lines)


def final_measurements(rng, qubits):
    """Every qubit measured, in random order, each into a random classical bit."""
    bits = list(range(qubits))
    rng.shuffle(bits)
    order = list(range(qubits))
    rng.shuffle(order)
    return "".join(f"measure q[{q}] -> c[{bits[q]}];\n" for q in order)


def random_program(rng, qubits, gates):
    return qasm2(qubits, random_gates(rng, qubits, gates) + final_measurements(rng, qubits))


def random_sum(rng, qubits):
    terms = []
    for _ in range(rng.randint(1, 3)):
        named = rng.sample(range(qubits), rng.randint(1, min(3, qubits)))
        terms.append((round(rng.uniform(-2, 2), 3), {q: rng.choice("XYZ") for q in named}))
    return terms


def coupling_map(kind, qubits):
    if kind == "grid":
        return f"grid:2x{(qubits + 1) // 2}"
    # One spare physical qubit, so the router has a qubit the program does not name.
    return f"{kind}:{qubits + 1}"


def measured_cases(seed, count=10):
    rng = random.Random(seed)
    cases = []
    for _ in range(count):
        qubits = rng.randint(2, 9)
        source = random_program(rng, qubits, rng.randint(4, 40))
        cases.append((source, qubits, random_sum(rng, qubits)))
    return cases


@pytest.mark.parametrize("coupling", [None, "line", "ring", "grid"])
@pytest.mark.parametrize("level", [0, 1, 2, 3])
def test_programs_ending_in_measurements_match_qiskit(level, coupling):
    for source, qubits, terms in measured_cases(seed=1000 * level + len(coupling or "")):
        options = {"opt": level}
        if coupling:
            options["coupling"] = coupling_map(coupling, qubits)
        assert vorn.expectation(source, vorn_text(terms), **options) == \
            pytest.approx(qiskit_value(source, terms), abs=1e-9), (source, options)


@pytest.mark.parametrize("options", [
    {"relabel": True},
    {"relabel": True, "coupling": "line"},
    {"gates": "rz-sx-cx", "coupling": "ring"},
    {"gates": "rx,ry,rz,cz", "resynth": 2},
])
def test_measured_programs_under_other_options(options):
    for source, qubits, terms in measured_cases(seed=7):
        given = dict(options, opt=2)
        if "coupling" in given:
            given["coupling"] = coupling_map(given["coupling"], qubits)
        assert vorn.expectation(source, vorn_text(terms), **given) == \
            pytest.approx(qiskit_value(source, terms), abs=1e-9), (source, given)


@pytest.mark.parametrize("options", [
    {"opt": 0},
    {"opt": 1},
    {"opt": 3, "coupling": "line:3"},
    # All three qubits are busy from the start, so reuse has no wire to hand over.
    {"opt": 1, "reuse": True},
])
def test_a_phase_flip_before_the_final_measurement_counts(options):
    # The z turns the |+> on qubit 2 into |->, whose X value is -1, right before a measurement.
    source = qasm2(3, "h q[0];\nh q[1];\nh q[2];\nccx q[0],q[1],q[2];\nz q[2];\nmeasure q -> c;\n")
    assert vorn.expectation(source, "X2", **options) == pytest.approx(-1.0, abs=1e-12)


@pytest.mark.parametrize("coupling", [None, "line"])
@pytest.mark.parametrize("level", [0, 1, 2, 3])
def test_a_measurement_mid_program_averages_its_outcomes(level, coupling):
    # A measurement that later gates follow is no final one: the value averages over its
    # outcomes, as a density matrix dephased on that qubit gives it.
    qiskit = pytest.importorskip("qiskit", reason="qiskit is not installed")
    from qiskit.quantum_info import DensityMatrix, SparsePauliOp
    rng = random.Random(50 + level)
    for _ in range(6):
        qubits = rng.randint(2, 6)
        before = random_gates(rng, qubits, rng.randint(4, 24))
        k = rng.randrange(qubits)
        after = f"h q[{k}];\ncx q[{k}],q[{(k + 1) % qubits}];\nrz(0.4) q[{(k + 1) % qubits}];\n"
        source = qasm2(qubits, before + f"measure q[{k}] -> c[{k}];\n" + after
                       + final_measurements(rng, qubits))
        terms = random_sum(rng, qubits)
        options = {"opt": level}
        if coupling:
            options["coupling"] = coupling_map(coupling, qubits)

        def circuit(body):
            return qiskit.qasm2.loads(qasm2(qubits, body),
                                      custom_instructions=qiskit.qasm2.LEGACY_CUSTOM_INSTRUCTIONS)
        rho = DensityMatrix(circuit(before)).data
        kept = np.array([(i >> k) & 1 for i in range(2 ** qubits)])
        rho = rho * (kept[:, None] == kept[None, :])
        op = SparsePauliOp.from_sparse_list(
            [("".join(f.values()), list(f), c) for c, f in terms], num_qubits=qubits)
        want = DensityMatrix(rho).evolve(circuit(after)).expectation_value(op).real
        assert vorn.expectation(source, vorn_text(terms), **options) == \
            pytest.approx(want, abs=1e-9), (source, options)


def test_a_measurement_routed_ahead_of_a_swap_still_counts():
    # The router measures qubit 2 before a swap that moves it, so it was no longer terminal.
    source = qasm2(6, "cx q[5],q[0];\ncx q[1],q[2];\ncx q[0],q[1];\ncx q[3],q[1];\n"
                   "u3(-1.077381,-2.164487,1.439985) q[2];\nmeasure q -> c;\n")
    terms = [(1.0, {2: "X"})]
    assert vorn.expectation(source, "X2", opt=0, coupling="line:6") == \
        pytest.approx(qiskit_value(source, terms), abs=1e-9)


# ---- idle qubits ----
#
# Qubits that no gate touches, declared or left over by routing, change nothing: the program is
# evaluated on the qubits it uses, as written.

def deep_body(rng, qubits, gates, offset):
    """cx on a random pair three times in ten, else a random rotation; qubit k is written
    q[k + offset] of a register that starts with `offset` idle qubits."""
    lines = []
    for _ in range(gates):
        if rng.random() < 0.3:
            a, b = rng.sample(range(qubits), 2)
            lines.append(f"cx q[{a + offset}],q[{b + offset}];")
        else:
            angle = rng.uniform(0, 3)
            lines.append(f"{rng.choice(['rx', 'ry', 'rz'])}({angle:.4f}) "
                         f"q[{rng.randrange(qubits) + offset}];")
    return "".join(line + "\n" for line in lines)


def idle_sum(qubits, offset):
    terms = [(round(0.1 * (k + 1), 1), {k: "Z"}) for k in range(qubits)]
    terms += [(1.0, {0: "Z", 1: "Z"}), (0.5, {0: "X", 1: "X"}), (0.3, {0: "Y", 1: "Y"}),
              (0.2, {1: "X", 2: "Z"}), (0.15, {0: "Z", qubits - 1: "Z"})]
    return [(c, {q + offset: p for q, p in f.items()}) for c, f in terms]


@pytest.mark.parametrize("seed", [3, 4])
def test_idle_qubits_leave_the_value_as_it_is(seed):
    qubits, pad = 10, 6
    body = deep_body(random.Random(seed), qubits, 800, 0)
    plain_source = qasm2(qubits, body, clbits=0)
    plain = vorn.expectation(plain_source, vorn_text(idle_sum(qubits, 0)))
    assert plain == pytest.approx(qiskit_value(plain_source, idle_sum(qubits, 0)), abs=1e-9)

    # Idle qubits declared after the used ones, or before them (every qubit number moves up).
    after = QELIB_PADDED.format(qubits=qubits, pad=pad) + body
    assert vorn.expectation(after, vorn_text(idle_sum(qubits, 0))) == plain
    before = qasm2(qubits + pad, deep_body(random.Random(seed), qubits, 800, pad), clbits=0)
    assert vorn.expectation(before, vorn_text(idle_sum(qubits, pad))) == plain
    # Routed onto a line with spare qubits: other gates, the same value.
    routed = vorn.expectation(plain_source, vorn_text(idle_sum(qubits, 0)),
                              coupling=f"line:{qubits + pad}")
    assert routed == pytest.approx(plain, abs=1e-12)


# ---- programs of several blocks ----
#
# Swap elision and routing move qubits block by block, and every path ends with the layout of the
# block it ends in: each path's value is read through that layout, whether or not the blocks
# agree.

# The program's own swap, elided after the branches join.
JOINED_SWAP = qasm2(2, "h q[0];\nmeasure q[0] -> f[0];\nif(f==1) x q[1];\nswap q[0],q[1];\n",
                    clbits=0).replace("qreg q[2];\n", "qreg q[2];\ncreg f[1];\n")
# The same with qubits in different states, so that a qubit read in the wrong place changes it.
SKEWED_JOIN = ("ry(0.4) q[2];\nh q[0];\nmeasure q[0] -> f[0];\nif(f==1) x q[1];\nry(0.3) q[0];\n")
SKEWED_SWAP = SKEWED_JOIN + "swap q[0],q[2];\n"
# Three qubits that all meet after the join: on a line, routing moves them in the last block.
SKEWED_TRIANGLE = SKEWED_JOIN + "cx q[0],q[1];\ncx q[1],q[2];\ncx q[2],q[0];\nry(0.8) q[1];\n"


def with_flag(body, qubits=3):
    return qasm2(qubits, body, clbits=0).replace(f"qreg q[{qubits}];\n",
                                                 f"qreg q[{qubits}];\ncreg f[1];\n")


def qir_pointer(qubit):
    return "ptr null" if qubit == 0 else f"ptr inttoptr (i64 {qubit} to ptr)"


def qir_gate(name, *qubits, angle=None):
    operands = ([] if angle is None else [f"double {angle}"]) + [qir_pointer(q) for q in qubits]
    return f"  call void @__quantum__qis__{name}__body(" + ", ".join(operands) + ")\n"


QIR_SWAP = qir_gate("swap", 0, 1)
QIR_TRIANGLE = (qir_gate("cx", 1, 2) + qir_gate("cx", 2, 3) + qir_gate("cx", 3, 1)
                + qir_gate("ry", 3, angle=0.9))


def two_endings(one, other, prepare="h"):
    """A QIR program of four qubits that measures qubit 0 (after `prepare` on it, if any) and ends
    in one of two blocks, which run `one` (outcome 1) or `other`."""
    return ("define void @main() #0 {\nentry:\n" + qir_gate("ry", 1, angle=0.4)
            + qir_gate("ry", 2, angle=1.1) + (qir_gate(prepare, 0) if prepare else "")
            + "  call void @__quantum__qis__mz__body(ptr null, ptr null)\n"
            "  %0 = call i1 @__quantum__qis__read_result__body(ptr null)\n"
            "  br i1 %0, label %one, label %other\none:\n" + one + "  ret void\nother:\n" + other
            + "  ret void\n}\n"
            "declare void @__quantum__qis__h__body(ptr)\n"
            "declare void @__quantum__qis__x__body(ptr)\n"
            "declare void @__quantum__qis__ry__body(double, ptr)\n"
            "declare void @__quantum__qis__cx__body(ptr, ptr)\n"
            "declare void @__quantum__qis__swap__body(ptr, ptr)\n"
            "declare void @__quantum__qis__mz__body(ptr, ptr writeonly) #1\n"
            "declare i1 @__quantum__qis__read_result__body(ptr)\n"
            'attributes #0 = { "entry_point" "qir_profiles"="adaptive_profile" '
            '"required_num_qubits"="4" "required_num_results"="1" }\n'
            'attributes #1 = { "irreversible" }\n')


# The program of the report: the ending that runs cx moves qubits on a line of three, the other
# does not. Every value computed there is 1.0.
ISSUE_QIR = """define void @main() #0 {
entry:
  call void @__quantum__qis__h__body(%Qubit* null)
  call void @__quantum__qis__cnot__body(%Qubit* null, %Qubit* inttoptr (i64 1 to %Qubit*))
  call void @__quantum__qis__cnot__body(%Qubit* inttoptr (i64 1 to %Qubit*), %Qubit* inttoptr (i64 2 to %Qubit*))
  call void @__quantum__qis__mz__body(%Qubit* inttoptr (i64 1 to %Qubit*), %Result* null)
  call void @__quantum__qis__h__body(%Qubit* inttoptr (i64 1 to %Qubit*))
  %m = call i1 @__quantum__qis__read_result__body(%Result* null)
  br i1 %m, label %then, label %else
then:
  call void @__quantum__qis__cnot__body(%Qubit* null, %Qubit* inttoptr (i64 2 to %Qubit*))
  ret void
else:
  ret void
}
%Qubit = type opaque
%Result = type opaque
declare void @__quantum__qis__h__body(%Qubit*)
declare void @__quantum__qis__cnot__body(%Qubit*, %Qubit*)
declare void @__quantum__qis__mz__body(%Qubit*, %Result*)
declare i1 @__quantum__qis__read_result__body(%Result*)
attributes #0 = { "entry_point" "qir_profiles"="adaptive_profile" "required_num_qubits"="3" "required_num_results"="1" }
"""


def test_the_reported_qir_program_on_a_line():
    for options in ({}, {"coupling": "full:3"}, {"coupling": "line:3"}, {"coupling": "line:9"}):
        assert vorn.expectation(ISSUE_QIR, "Z0 + Z2", **options) == pytest.approx(1.0, abs=1e-12)


@pytest.mark.parametrize("source,observable,options", [
    (JOINED_SWAP, "Z0 + 0.5 Z1", {"coupling": "line:2"}),
    (JOINED_SWAP, "Z0 + 0.5 Z1", {"relabel": True}),
    (with_flag(SKEWED_SWAP), "Z0 + 0.5 Z1 - 0.3 X2 + 0.7 X0", {"relabel": True}),
    (with_flag(SKEWED_SWAP), "Z0 + 0.5 Z1 - 0.3 X2 + 0.7 X0", {"coupling": "line:5"}),
    (with_flag(SKEWED_TRIANGLE), "Z0 - 0.6 X1 + 0.5 Z1 Z2 + 0.3 Y2", {"coupling": "line:3"}),
    (with_flag(SKEWED_TRIANGLE + "swap q[1],q[2];\n"), "Z0 - 0.6 X1 + 0.5 Z1 Z2 + 0.3 Y2",
     {"coupling": "line:3", "opt": 2}),
    (two_endings(QIR_SWAP, QIR_SWAP), "Z0 + 0.5 Z1 - 0.3 X1", {"relabel": True}),
    (two_endings(QIR_SWAP, QIR_SWAP), "Z0 + 0.5 Z1 - 0.3 X1", {"coupling": "line:4"}),
    (two_endings(QIR_TRIANGLE, QIR_TRIANGLE), "Z1 + 0.5 Z2 - 0.3 X2 + 0.8 X3",
     {"coupling": "line:4"}),
    # The endings leave the qubits in different places.
    (two_endings(QIR_SWAP, ""), "Z0 + 0.5 Z1 - 0.3 X1", {"relabel": True}),
    (two_endings(QIR_SWAP, ""), "Z0 + 0.5 Z1 - 0.3 X1", {"coupling": "line:4"}),
    (two_endings("", QIR_SWAP), "Z0 + 0.5 Z1 - 0.3 X1", {"coupling": "line:4"}),
    (two_endings(QIR_TRIANGLE, ""), "Z1 + 0.5 Z2 - 0.3 X2 + 0.8 X3", {"coupling": "line:4"}),
    (two_endings(QIR_TRIANGLE, QIR_SWAP), "Z1 + 0.5 Z2 - 0.3 X2 + 0.8 X3 - 0.4 Z0 X1",
     {"coupling": "line:6", "opt": 3}),
], ids=["issue", "issue_relabelled", "skewed_relabelled", "skewed_routed", "routed_join",
        "routed_join_with_swap", "two_ends_alike_relabelled", "two_ends_alike_routed",
        "two_routed_ends_alike", "swap_relabelled", "swap_routed", "swap_on_the_other_path",
        "routing_swaps", "different_moves"])
def test_each_path_reads_the_layout_of_its_block(source, observable, options):
    assert vorn.expectation(source, observable, **options) == \
        pytest.approx(vorn.expectation(source, observable), abs=1e-12)


# Error rates of 0 on a line of four qubits: trajectories without noise, routed on that line.
QUIET_LINE = ("".join(f"cx {q} {q + 1} 0\n" for q in range(3))
              + "".join(f"single {q} 0\nreadout {q} 0\n" for q in range(4)))


@pytest.mark.parametrize("prepare", ["x", ""], ids=["ends_in_one", "ends_in_other"])
@pytest.mark.parametrize("one,other", [(QIR_SWAP, ""), ("", QIR_SWAP), (QIR_TRIANGLE, "")],
                         ids=["swap", "swap_on_the_other_path", "routing_swaps"])
def test_noisy_trajectories_read_the_layout_of_their_block(tmp_path, prepare, one, other):
    # qubit 0 is prepared in a basis state, so every trajectory takes the same ending, and without
    # noise each reads the exact value of that path.
    cal = tmp_path / "quiet.cal"
    cal.write_text(QUIET_LINE)
    source = two_endings(one, other, prepare=prepare)
    observable = "Z1 + 0.5 Z2 - 0.3 X2 + 0.8 X3 - 0.4 Z0 X1"
    exact = vorn.expectation(source, observable)
    for zne in (False, True):
        assert vorn.expectation(source, observable, calibration=str(cal), noisy=True, zne=zne,
                                shots=20, seed=5) == pytest.approx(exact, abs=1e-12)


# ---- measurements that no compile option can drop ----
#
# A measurement with something after it on its qubit is no final one, even when compiling
# cancels what comes after (h h, x x, s sdg, opposite rotations, id, cx cx) or turns a swap after
# it into a relabelling: it dephases its qubit, and the value is that of the program as written.

# Qubit 0 keeps some coherence (its X value is sin(0.7) cos(0.4)) until it is measured.
BEFORE_PAIR = "ry(0.7) q[0];\nry(0.4) q[1];\ncz q[0],q[1];\nrz(0.3) q[1];\nmeasure q[0] -> c[0];\n"
PAIRS = {
    "h_h": "h q[0];\nh q[0];\n",
    "x_x": "x q[0];\nx q[0];\n",
    "s_sdg": "s q[0];\nsdg q[0];\n",
    "rz_rz": "rz(0.8) q[0];\nrz(-0.8) q[0];\n",
    "id": "id q[0];\n",
    "cx_cx": "cx q[0],q[1];\ncx q[0],q[1];\n",
}
# The two programs of the report, as written there.
REPORTED_H_H = ('OPENQASM 2.0;\ninclude "qelib1.inc";\nqreg q[2];\ncreg c[1];\nh q[0];\n'
                "measure q[0] -> c[0];\nh q[0];\nh q[0];\n")
MOVING_SWAP = ('OPENQASM 3.0;\ninclude "stdgates.inc";\nqubit[2] q;\nbit[1] c;\nry(0.7106) q[1];\n'
               "c[0] = measure q[1];\nswap q[1], q[0];\n")
KEPT = dict({name: qasm2(2, BEFORE_PAIR + pair, clbits=1) for name, pair in PAIRS.items()},
            reported_h_h=REPORTED_H_H, moving_swap=MOVING_SWAP,
            swap_then_pair=qasm2(2, "ry(0.7) q[1];\nmeasure q[1] -> c[0];\nswap q[1],q[0];\n"
                                 "h q[0];\nh q[0];\n", clbits=1))
KEPT_SUM = [(1.0, {0: "X"}), (0.5, {0: "Z", 1: "Z"}), (-0.7, {1: "Y"}), (0.3, {0: "X", 1: "X"}),
            (0.2, {1: "X"}), (-0.4, {0: "Y"})]

COMPILE_OPTIONS = [
    {"opt": 0}, {"opt": 1}, {"opt": 2}, {"opt": 3},
    {"relabel": True}, {"relabel": True, "opt": 3},
    {"coupling": "line:2"}, {"coupling": "line:5", "opt": 3}, {"coupling": "ring:4", "opt": 2},
    {"gates": "rz-sx-cx"}, {"gates": "rx,ry,rz,cz", "opt": 3},
    {"resynth": 2}, {"resynth": 3, "opt": 3, "gates": "rz-sx-cx"},
]


@functools.lru_cache(maxsize=None)
def dephased_value(source):
    """KEPT_SUM by Qiskit's density matrices on the program as written: its final measurements
    removed (Qiskit's own rule), every other measurement the dephasing of its qubit."""
    qiskit = pytest.importorskip("qiskit", reason="qiskit is not installed")
    from qiskit.quantum_info import DensityMatrix, Kraus, SparsePauliOp
    if source.startswith("OPENQASM 3"):
        pytest.importorskip("qiskit_qasm3_import", reason="qiskit's OpenQASM 3 reader is missing")
        circuit = qiskit.qasm3.loads(source)
    else:
        circuit = qiskit.qasm2.loads(source,
                                     custom_instructions=qiskit.qasm2.LEGACY_CUSTOM_INSTRUCTIONS)
    circuit.remove_final_measurements()
    dephase = Kraus([np.diag([1.0, 0.0]), np.diag([0.0, 1.0])])
    rho = DensityMatrix.from_label("0" * circuit.num_qubits)
    for item in circuit.data:
        qubits = [circuit.find_bit(q).index for q in item.qubits]
        step = dephase if item.operation.name == "measure" else item.operation
        rho = rho.evolve(step, qargs=qubits)
    op = SparsePauliOp.from_sparse_list(
        [("".join(f.values()), list(f), c) for c, f in KEPT_SUM], num_qubits=circuit.num_qubits)
    return rho.expectation_value(op).real


@pytest.mark.parametrize("options", COMPILE_OPTIONS, ids=lambda o: "-".join(f"{k}_{v}" for k, v
                                                                            in o.items()))
@pytest.mark.parametrize("name", list(KEPT))
def test_a_measurement_stays_whatever_compiling_leaves_after_it(name, options):
    source = KEPT[name]
    as_written = vorn.expectation(source, vorn_text(KEPT_SUM), opt=0)
    assert as_written == pytest.approx(dephased_value(source), abs=1e-9)
    assert vorn.expectation(source, vorn_text(KEPT_SUM), **options) == \
        pytest.approx(as_written, abs=1e-9)


def test_the_reported_values():
    for options in ({"opt": 0}, {}, {"opt": 2}, {"opt": 3}):
        assert vorn.expectation(REPORTED_H_H, "X0", **options) == pytest.approx(0.0, abs=1e-12)
    for options in ({}, {"relabel": True}, {"coupling": "line:2"}):
        assert vorn.expectation(MOVING_SWAP, "X0", **options) == pytest.approx(0.0, abs=1e-12)


@pytest.mark.parametrize("name", list(KEPT))
def test_noisy_values_keep_the_measurement(tmp_path, name):
    # Once measured, the measured qubit is in a basis state on every trajectory, and nothing
    # after it (the pairs, noise) takes it out of one: its X reads 0 on each, noisy or not, at
    # every level. Without the measurement the same program keeps the X value it had.
    cal = tmp_path / "device.cal"
    cal.write_text(CALIBRATION)
    source = KEPT[name]
    for options in ({"opt": 0}, {"opt": 1}, {"opt": 3}, {"relabel": True}):
        for zne in (False, True):
            assert vorn.expectation(source, "X0", calibration=str(cal), noisy=True, zne=zne,
                                    shots=200, seed=9, **options) == \
                pytest.approx(0.0, abs=1e-12), (options, zne)
    unmeasured = "".join(line for line in source.splitlines(keepends=True)
                         if "measure" not in line and not line.startswith(("creg", "bit[")))
    assert abs(vorn.expectation(unmeasured, "X0", calibration=str(cal), noisy=True, shots=200,
                                seed=9)) > 0.3


# ---- the width check reads the program as written ----

THREE_QUBITS = qasm2(3, "h q[0];\ncx q[0],q[1];\n", clbits=0)


@pytest.mark.parametrize("options", [
    {}, {"coupling": "line:10"}, {"coupling": "grid:3x4", "opt": 3}, {"relabel": True},
    {"reuse": True}, {"gates": "rz-sx-cx", "coupling": "ring:8"},
], ids=["plain", "line", "grid", "relabel", "reuse", "gates_ring"])
def test_the_observable_must_name_the_programs_own_qubits(options):
    with pytest.raises(ValueError) as caught:
        vorn.expectation(THREE_QUBITS, "Z0 + Z5", **options)
    assert str(caught.value) == "the observable names qubit 5 but the program has 3"


# ---- branches explored over the qubits they touch, no state kept per outcome ----

# Three qubits measured mid-circuit, with gates after (the report's program), and the same with
# the later gates steered by the outcomes.
MEASURED_THREE = ('OPENQASM 3.0;\ninclude "stdgates.inc";\nqubit[3] q;\nbit[3] m;\nh q[0];\n'
                  "h q[1];\nh q[2];\nm[0] = measure q[0];\nm[1] = measure q[1];\n"
                  "m[2] = measure q[2];\n")
UNSTEERED = MEASURED_THREE + "rx(0.3) q[0];\nry(0.7) q[1];\ncx q[0], q[2];\n"
STEERED = MEASURED_THREE + "if (m[0]) rx(0.3) q[0];\nif (m[1]) ry(0.7) q[1];\ncx q[0], q[2];\n"


def coin_flips(qubits, steer=""):
    """`qubits` qubits in |+>, ten of them measured mid-circuit and put back into superposition,
    then `steer` and a cx: 2^10 outcomes, each leaving a state of 2^qubits amplitudes."""
    last = qubits - 1
    return qasm2(qubits, "".join(f"h q[{i}];\n" for i in range(qubits))
                 + "".join(f"measure q[{i}] -> c[{i}];\nh q[{i}];\n" for i in range(10))
                 + steer + f"cx q[0],q[{last}];\n", clbits=10)


# Each call under an address-space limit with room for the call and the compile worker's stack,
# far below one state over the whole map (4 GiB on 28 qubits).
UNDER_A_CAP = """
import resource, sys, vorn
CALLS = {calls!r}
size = next(int(line.split()[1]) for line in open("/proc/self/status")
            if line.startswith("VmSize:"))
cap = (size + 640 * 1024) * 1024
resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
for source, observable, options in CALLS:
    try:
        print(repr(vorn.expectation(source, observable, **options)))
    except (MemoryError, ValueError) as e:
        print(type(e).__name__, e)
"""


def under_a_cap(calls):
    run = subprocess.run([sys.executable, "-"], input=UNDER_A_CAP.format(calls=calls),
                         capture_output=True, text=True, timeout=600)
    assert (run.returncode, run.stderr) == (0, "")
    return [line if line.startswith(("MemoryError", "ValueError")) else eval(line)
            for line in run.stdout.splitlines()]


def test_branches_on_a_large_map_take_the_memory_of_their_own_qubits():
    observable = "Z0 + 0.5 X1 + Z0 Z2"
    calls = [(source, observable, options) for source in (UNSTEERED, STEERED)
             for options in ({"coupling": "line:25"}, {"coupling": "line:28"},
                             {"coupling": "grid:5x6", "opt": 3})]
    got = under_a_cap(calls)
    for (source, _, options), value in zip(calls, got):
        assert value == pytest.approx(vorn.expectation(source, observable), abs=1e-12), options
    # By hand: each measured qubit is 0 or 1 alike. Unsteered, every term averages to 0; steered,
    # Z0 reads 1 or -cos(0.3), X1 reads 0 or -sin(0.7), and Z0 Z2 is Z2 before the cx.
    assert vorn.expectation(UNSTEERED, observable) == pytest.approx(0.0, abs=1e-12)
    assert vorn.expectation(STEERED, observable) == \
        pytest.approx((1 - math.cos(0.3)) / 2 - math.sin(0.7) / 4, abs=1e-12)


def test_mid_circuit_coin_flips_keep_no_state_per_outcome():
    # The report's program: 18 qubits, whose 2^10 outcomes would keep 4 GiB of states. And one
    # whose outcomes steer a gate, so that every path is run: 16 qubits, 1 GiB of states.
    steered = coin_flips(16, "if (c==5) ry(0.9) q[12];\n")
    got = under_a_cap([(coin_flips(18), "Z0 + X1", {}),
                       (steered, "Z0 + X1 + 0.5 Z12 - 0.25 X12", {})])
    # Each measured qubit is |+> or |-> after its h: X1 averages to 0, and Z0 reads 0 throughout.
    assert got[0] == pytest.approx(0.0, abs=1e-12)
    # q12 leaves |+> only when c reads 5, with probability 2^-10: ry(0.9)|+> has Z -sin(0.9)
    # and X cos(0.9).
    assert got[1] == pytest.approx(
        (0.5 * -math.sin(0.9) - 0.25 * math.cos(0.9)) / 1024 - 0.25 * (1 - 1 / 1024), abs=1e-12)


# ---- values that no targeting option changes ----
#
# The exact value is that of the program as the optimiser leaves it, before reuse, relabelling,
# translation, resynthesis and routing, which can change its cost but not the value: a routed
# branching program costs what the unrouted one costs, a branching Clifford program is taken on
# any map, and reuse gives the value without it.

def heavy_hex(distance):
    """The heavy-hex lattice of a distance-`distance` code as an edge list: `distance` rows of
    2 * distance - 1 qubits, neighbouring rows joined through bridge qubits at alternating
    positions (0, 3, 7, ... and 1, 5, 9, ..., last); 115 qubits for distance 7."""
    width = 2 * distance - 1
    edges = [(r * width + p, r * width + p + 1) for r in range(distance) for p in range(width - 1)]
    bridge = distance * width
    for gap in range(distance - 1):
        positions = ([0] + list(range(3, width, 4)) if gap % 2 == 0
                     else list(range(1, width - 1, 4)) + [width - 1])
        for p in positions:
            edges += [(gap * width + p, bridge), (bridge, (gap + 1) * width + p)]
            bridge += 1
    return ",".join(f"{a}-{b}" for a, b in edges)


HEAVY_HEX_7 = heavy_hex(7)

# The reported program: a coin, measured, copied onto qubit 1 by a correction.
COIN_COPY = ('OPENQASM 2.0;\ninclude "qelib1.inc";\nqreg q[2];\ncreg f[1];\nh q[0];\n'
             "measure q[0] -> f[0];\nif(f==1) x q[1];\n")


def test_heavy_hex_is_the_lattice_of_the_code():
    rustworkx = pytest.importorskip("rustworkx", reason="rustworkx is not installed")
    ours = rustworkx.PyGraph()
    ours.add_nodes_from(range(115))
    ours.add_edges_from_no_data([tuple(map(int, e.split("-"))) for e in HEAVY_HEX_7.split(",")])
    assert rustworkx.is_isomorphic(ours, rustworkx.generators.heavy_hex_graph(7))


@pytest.mark.parametrize("source,options", [
    (COIN_COPY, {"coupling": "line:31"}),
    (COIN_COPY, {"coupling": "grid:8x8"}),
    (COIN_COPY, {"coupling": HEAVY_HEX_7, "opt": 2, "gates": "rz-sx-cx"}),
    (COIN_COPY.replace("q[2]", "q[31]"), {}),
    (COIN_COPY.replace("q[2]", "q[40]"), {"relabel": True}),
    # The non-Clifford twin, which was always taken.
    (COIN_COPY + "t q[1];\n", {"coupling": "line:127"}),
], ids=["line31", "grid8x8", "heavy_hex", "declared31", "declared40", "twin_line127"])
def test_a_branching_clifford_program_on_a_large_map(source, options):
    # q1 copies the coin: Z0 and Z1 average to 0, Z0 Z1 reads 1, X0 reads 0 after the measurement.
    for observable, want in (("Z0 + Z1 + X0", 0.0), ("Z0 + 0.5 Z0 Z1 - X0", 0.5)):
        got = vorn.expectation(source, observable, **options)
        assert got == pytest.approx(want, abs=1e-12)
        assert got == vorn.expectation(source, observable)


@pytest.mark.parametrize("source,observable,want", [
    # Reuse would put qubit 2 on qubit 0's wire after a reset.
    (qasm2(3, "h q[0];\ncx q[0],q[1];\nry(0.2) q[2];\n", clbits=0), "Z2 + Z0 Z1",
     1 + math.cos(0.2)),
    (qasm2(2, "ry(0.7) q[0];\nmeasure q[0] -> c[0];\nry(0.3) q[1];\nmeasure q[1] -> c[1];\n"),
     "X0 + Z1 + Z0", math.sin(0.7) + math.cos(0.3) + math.cos(0.7)),
    # Qubit 0 is measured and flipped, so Z0 and X0 average to 0.
    (qasm2(4, "h q[0];\nmeasure q[0] -> c[0];\nx q[0];\nx q[1];\ncx q[1],q[2];\n"
           "measure q[1] -> c[1];\nh q[3];\n", clbits=2), "Z0 + Z1 Z2 + X3 + X0", 2.0),
], ids=["reported", "final_measurements", "mid_circuit"])
def test_reuse_gives_the_value_without_it(source, observable, want):
    assert vorn.expectation(source, observable, reuse=True) == \
        pytest.approx(vorn.expectation(source, observable), abs=0)
    assert vorn.expectation(source, observable, reuse=True) == pytest.approx(want, abs=1e-12)
    assert vorn.expectation(source, observable, reuse=True, coupling="line:6") == \
        pytest.approx(want, abs=1e-12)


CLIFFORD_GATES = [("h", 1), ("s", 1), ("sdg", 1), ("x", 1), ("y", 1), ("z", 1), ("cx", 2),
                  ("cz", 2), ("swap", 2)]
OTHER_GATES = [("t", 1), ("ry", 1), ("rz", 1), ("rx", 1), ("ch", 2), ("cy", 2)]
CLIFFORD_CORRECTIONS = [("x", 1), ("z", 1), ("y", 1), ("h", 1), ("s", 1)]
OTHER_CORRECTIONS = CLIFFORD_CORRECTIONS + [("ry", 1), ("t", 1), ("rx", 1)]


def branching_program(seed, clifford, used=5, measured=3):
    """Random gates on `used` qubits with `measured` mid-circuit measurements, each into a bit of
    its own that steers one or two corrections; the measured qubit is used again. Ops as
    ("gate", name, qubits, params), ("measure", qubit, bit), ("if", bit, name, qubits, params)."""
    rng = random.Random(seed)
    gates = CLIFFORD_GATES + ([] if clifford else OTHER_GATES)
    corrections = CLIFFORD_CORRECTIONS if clifford else OTHER_CORRECTIONS

    def pick(choices):
        name, arity = rng.choice(choices)
        params = [round(rng.uniform(-3, 3), 4)] if name in ("ry", "rz", "rx") else []
        return name, rng.sample(range(used), arity), params

    ops = []
    for bit in range(measured):
        ops += [("gate", *pick(gates)) for _ in range(rng.randint(3, 6))]
        ops.append(("measure", rng.randrange(used), bit))
        ops += [("if", bit, *pick(corrections)) for _ in range(rng.randint(1, 2))]
        ops.append(("gate", *pick(gates)))
    return ops


def branching_source(ops, placed, declared, measured=3):
    """OpenQASM 2 text with program qubit i at q[placed[i]] of `declared`, and every qubit
    measured at the end (those measurements end the program and are no part of the value)."""
    def on(qubits):
        return ",".join(f"q[{placed[q]}]" for q in qubits)

    def call(name, qubits, params):
        angle = f"({params[0]})" if params else ""
        return f"{name}{angle} {on(qubits)};\n"

    text = f'OPENQASM 2.0;\ninclude "qelib1.inc";\nqreg q[{declared}];\ncreg c[{declared}];\n'
    text += "".join(f"creg f{b}[1];\n" for b in range(measured))
    for op in ops:
        if op[0] == "gate":
            text += call(*op[1:])
        elif op[0] == "measure":
            text += f"measure q[{placed[op[1]]}] -> f{op[2]}[0];\n"
        else:
            text += f"if(f{op[1]}==1) " + call(*op[2:])
    return text + "measure q -> c;\n"


def deferred_value(ops, used, terms, measured=3):
    """The value by deferred measurement in Qiskit: each measurement copies its qubit onto an
    ancilla of its own with a cx, and each correction becomes a gate controlled by that ancilla;
    the Statevector of the whole, read on the program's qubits."""
    qiskit = pytest.importorskip("qiskit", reason="qiskit is not installed")
    from qiskit.quantum_info import SparsePauliOp, Statevector

    def gate(name, arity, params):
        box = qiskit.QuantumCircuit(arity)
        getattr(box, name)(*params, *range(arity))
        return box.to_gate()

    circuit = qiskit.QuantumCircuit(used + measured)
    for op in ops:
        if op[0] == "gate":
            circuit.append(gate(op[1], len(op[2]), op[3]), op[2])
        elif op[0] == "measure":
            circuit.cx(op[1], used + op[2])
        else:
            circuit.append(gate(op[2], len(op[3]), op[4]).control(1), [used + op[1]] + op[3])
    op = SparsePauliOp.from_sparse_list(
        [("".join(f.values()), list(f), c) for c, f in terms], num_qubits=used + measured)
    return Statevector(circuit).expectation_value(op).real


@functools.lru_cache(maxsize=None)
def forty_qubit_line(tmp_root):
    path = f"{tmp_root}/line40.cal"
    with open(path, "w") as f:
        f.write("".join(f"cx {q} {q + 1} 0.01\nsingle {q} 0.001\nreadout {q} 0.02\n"
                        for q in range(39)))
    return path


TARGETING = [
    {}, {"coupling": "line:34"}, {"coupling": "grid:8x8", "opt": 0, "resynth": 2},
    {"coupling": HEAVY_HEX_7, "opt": 2, "gates": "rz-sx-cx"}, {"relabel": True},
    {"reuse": True}, {"gates": "rx,ry,rz,cz", "opt": 3}, {"calibration": "line40"},
]


@pytest.mark.parametrize("options", TARGETING, ids=lambda o: "-".join(
    f"{k}_{v if len(str(v)) < 12 else 'heavy_hex'}" for k, v in o.items()) or "none")
@pytest.mark.parametrize("clifford", [True, False], ids=["clifford", "non_clifford"])
@pytest.mark.parametrize("declared", [5, 33])
def test_branching_values_under_every_targeting_option(tmp_path_factory, options, clifford,
                                                       declared):
    options = dict(options)
    if options.get("calibration") == "line40":
        options["calibration"] = forty_qubit_line(str(tmp_path_factory.getbasetemp()))
    placed = [0, 1, 2, 3, 4] if declared == 5 else [3, 9, 17, 26, 32]
    for seed in (1, 2):
        ops = branching_program(100 * seed + clifford, clifford)
        source = branching_source(ops, placed, declared)
        terms = random_sum(random.Random(seed), 5)
        want = deferred_value(ops, 5, terms)
        observable = vorn_text([(c, {placed[q]: p for q, p in f.items()}) for c, f in terms])
        got = vorn.expectation(source, observable, **options)
        assert got == pytest.approx(want, abs=1e-9), (source, observable, options)
        level = {"opt": options["opt"]} if "opt" in options else {}
        assert got == pytest.approx(vorn.expectation(source, observable, **level), abs=1e-12)


def wide_clifford_program(qubits):
    """A GHZ state over `qubits` qubits, two of them measured and used again, with Pauli
    corrections steered by the outcomes, and a last layer of h and s."""
    body = "h q[0];\n" + "".join(f"cx q[{i}],q[{i + 1}];\n" for i in range(qubits - 1))
    body += ("h q[3];\nmeasure q[3] -> f0[0];\nif(f0==1) x q[7];\nif(f0==1) z q[12];\n"
             f"cx q[3],q[{qubits - 1}];\nh q[20];\nmeasure q[20] -> f1[0];\n"
             "if(f1==1) y q[1];\ns q[20];\n")
    body += "".join(f"h q[{i}];\n" for i in range(0, qubits, 5)) + "s q[2];\n"
    return (f'OPENQASM 2.0;\ninclude "qelib1.inc";\nqreg q[{qubits}];\ncreg f0[1];\ncreg f1[1];\n'
            + body)


def stim_deferred_value(qubits, observable_terms):
    """The value of `wide_clifford_program` by deferred measurement on Stim's tableau: each
    measurement a cx onto an ancilla, each correction a Pauli controlled by it."""
    stim = pytest.importorskip("stim", reason="stim is not installed")
    a0, a1 = qubits, qubits + 1
    sim = stim.TableauSimulator()
    sim.h(0)
    for i in range(qubits - 1):
        sim.cx(i, i + 1)
    sim.h(3)
    sim.cx(3, a0)
    sim.cx(a0, 7)
    sim.cz(a0, 12)
    sim.cx(3, qubits - 1)
    sim.h(20)
    sim.cx(20, a1)
    sim.cy(a1, 1)
    sim.s(20)
    for i in range(0, qubits, 5):
        sim.h(i)
    sim.s(2)
    total = 0.0
    for coefficient, factors in observable_terms:
        pauli = stim.PauliString(qubits + 2)
        for q, p in factors.items():
            pauli[q] = p
        total += coefficient * sim.peek_observable_expectation(pauli)
    return total


WIDE_TERMS = [(1.0, {0: "Z", 7: "Z"}), (0.5, {12: "X", 33: "X"}), (-0.25, {3: "Z", 33: "Z"}),
              (0.75, {1: "Z", 2: "Y"}), (2.0, {20: "X"}), (1.5, {5: "X", 10: "X", 15: "X"})]


@pytest.mark.parametrize("options", [
    {}, {"coupling": "grid:8x8"}, {"coupling": "line:40", "gates": "rz-sx-cx", "opt": 3},
    {"relabel": True},
], ids=["none", "grid", "line_gates", "relabel"])
def test_a_branching_clifford_program_over_thirty_qubits(options):
    source = wide_clifford_program(34)
    want = stim_deferred_value(34, WIDE_TERMS)
    assert vorn.expectation(source, vorn_text(WIDE_TERMS), **options) == \
        pytest.approx(want, abs=1e-12)
    # Its non-Clifford twin needs a state vector over the 34 qubits, on any map.
    with pytest.raises(ValueError) as caught:
        vorn.expectation(source + "t q[5];\n", vorn_text(WIDE_TERMS), **options)
    assert str(caught.value) == \
        "expectation values need a state vector, which supports at most 30 qubits"


def routed_branches(seed):
    """14 of 19 declared qubits: layers of ry and rz on each, random cx pairs, and four
    mid-circuit measurements, each steering an x, which routing spreads over more qubits."""
    rng = random.Random(seed)
    used = sorted(rng.sample(range(19), 14))
    body = "".join(f"creg f{l}[1];\n" for l in range(4))
    for layer in range(6):
        for q in used:
            body += f"ry({rng.uniform(0, 3):.4f}) q[{q}];\nrz({rng.uniform(0, 3):.4f}) q[{q}];\n"
        for _ in range(7):
            a, b = rng.sample(used, 2)
            body += f"cx q[{a}],q[{b}];\n"
        if layer < 4:
            body += (f"measure q[{used[(3 * layer + 1) % 14]}] -> f{layer}[0];\n"
                     f"if(f{layer}==1) x q[{used[(3 * layer + 5) % 14]}];\n")
    return 'OPENQASM 2.0;\ninclude "qelib1.inc";\nqreg q[19];\n' + body


def test_routed_branches_take_the_memory_of_the_unrouted_call():
    # 2^14 amplitudes a path as written; over the 28 and 23 qubits that routing spreads these two
    # over, a path would take 4 GiB and 128 MiB, with a snapshot at each of four measurements.
    observable = " + ".join(f"Z{q}" for q in range(0, 19, 3)) + " + 0.5 X2 X3"
    calls = [(routed_branches(16), observable, {"coupling": HEAVY_HEX_7, "opt": 2,
                                                "gates": "rz-sx-cx"}),
             (routed_branches(17), observable, {"coupling": "grid:8x8", "opt": 0, "resynth": 2})]
    for (source, _, options), value in zip(calls, under_a_cap(calls)):
        level = {"opt": options["opt"]}
        assert value == pytest.approx(vorn.expectation(source, observable, **level), abs=1e-12)


def test_noise_on_a_large_calibration_takes_the_memory_of_the_touched_qubits(tmp_path):
    # A 30-qubit line without errors: routed onto it, the trajectories run on the few qubits the
    # program touches (a state over all 30 would take 16 GiB) and are read through the final
    # layout. Qubit 0 is measured in |1>, so every trajectory takes the same path and gives the
    # exact value.
    cal = tmp_path / "quiet30.cal"
    cal.write_text("".join(f"cx {q} {q + 1} 0\n" for q in range(29))
                   + "".join(f"single {q} 0\nreadout {q} 0\n" for q in range(30)))
    source = qasm2(4, "x q[0];\nry(0.7) q[3];\ncx q[0],q[3];\nmeasure q[0] -> c[0];\n"
                   "if(c==1) x q[1];\ncx q[3],q[1];\nh q[0];\n", clbits=1)
    observable = "Z0 + 0.5 Z1 Z3 - 0.25 X3 + X0 + Z2"
    calls = [(source, observable, {"calibration": str(cal), "noisy": True, "shots": 50}),
             (source, observable, {"calibration": str(cal), "zne": True, "shots": 50})]
    for value in under_a_cap(calls):
        assert value == pytest.approx(vorn.expectation(source, observable), abs=1e-12)


# ---- an exact value on a map routes nothing ----
#
# Where routing would place the program changes the exact value's cost, never the value, so an
# exact value on a map costs what it costs without one; the map still refuses what it refuses
# whatever the placement, in routing's words, and routing's own size limit refuses nothing.

def branching_clifford(qubits, measurements):
    """h on every qubit, a cx chain, then measurements that each steer an x or a z
    (alternately) onto a qubit 41 further on."""
    body = "".join(f"creg f{j}[1];\n" for j in range(measurements))
    body += "".join(f"h q[{q}];\n" for q in range(qubits))
    body += "".join(f"cx q[{q}],q[{q + 1}];\n" for q in range(qubits - 1))
    for j in range(measurements):
        a = 83 * j % qubits
        body += (f"measure q[{a}] -> f{j}[0];\n"
                 f"if(f{j}==1) {'zx'[j % 2]} q[{(a + 41) % qubits}];\n")
    return qasm2(qubits, body, clbits=0)


ROUTING_ERROR = "error[QIR0400]: cannot route this program: "
NO_PATH = "the coupling map has no path between two interacting qubits"
PAIR = qasm2(2, "h q[0];\ncx q[0],q[1];\n", clbits=0)
MIDDLE_PAIR = qasm2(4, "h q[1];\ncx q[1],q[2];\n", clbits=0)


@pytest.mark.parametrize("source,options,message,routed", [
    (qasm2(5, "h q[0];\ncx q[0],q[4];\n", clbits=0), {"coupling": "line:3"},
     "the program needs 5 qubits but the coupling map has 3", None),
    (MIDDLE_PAIR, {"coupling": "0-1,2-3"}, NO_PATH, None),
    # The identity start joins the pair; the reversed one puts it on qubits 5 and 4, which no
    # edge reaches.
    (PAIR, {"coupling": "0-1,1-5"}, NO_PATH, None),
    # The same map from a calibration, whose exact value is still asked for.
    (PAIR, {"calibration": "cx 0 1 0.01\ncx 1 5 0.02\n"}, NO_PATH, None),
    # The identity start and its reverse keep both pairs whole; some shuffle splits one.
    (qasm2(4, "h q[0];\ncx q[0],q[1];\nh q[3];\ncx q[3],q[2];\n", clbits=0),
     {"coupling": "0-1,2-3"}, NO_PATH, None),
    (qasm2(3, "h q[0];\nccx q[0],q[1],q[2];\n", clbits=0),
     {"coupling": "line:3", "gates": "h,x,cx,ccx"},
     "`ccx` acts on 3 qubits, the router only handles one and two qubit gates", None),
    # Routing judges the size of the map before its parts.
    (MIDDLE_PAIR, {"coupling": "0-1,2-4999"}, NO_PATH,
     "cannot route onto 5000 qubits: the router supports at most 4096"),
], ids=["too_wide", "no_path", "no_path_reversed", "no_path_calibration", "no_path_shuffled",
        "three_qubit_gate", "no_path_beyond_the_router"])
def test_an_exact_value_is_refused_what_the_map_refuses(tmp_path, source, options, message,
                                                        routed):
    options = dict(options)
    if "calibration" in options:
        cal = tmp_path / "device.cal"
        cal.write_text(options["calibration"])
        options["calibration"] = str(cal)
    with pytest.raises(vorn.CompileError) as caught:
        vorn.expectation(source, "Z0 + X1", **options)
    assert str(caught.value) == ROUTING_ERROR + message
    # What routing says of the same program and map.
    with pytest.raises(vorn.CompileError) as caught:
        vorn.compile(source, **options)
    assert str(caught.value) == \
        ROUTING_ERROR + (routed or message) + "\n\nerror: aborting due to 1 previous error"


@pytest.mark.parametrize("source,observable,options", [
    (branching_clifford(60, 4), "Z0 Z1 + X5 - 0.5 Z41 + 0.25 X0 X1 X2", {"coupling": "line:64"}),
    (branching_clifford(60, 4), "Z0 Z1 + X5 - 0.5 Z41 + 0.25 X0 X1 X2",
     {"coupling": "grid:8x8", "opt": 0, "resynth": 2}),
    (branching_clifford(60, 4), "Z0 Z1 + X5 - 0.5 Z41 + 0.25 X0 X1 X2",
     {"coupling": HEAVY_HEX_7, "opt": 2, "gates": "rz-sx-cx"}),
    (SKEWED, "Z0 Z1 + 0.5 X2 - Y0", {"coupling": "ring:5", "relabel": True, "opt": 3}),
    (qasm2(3, "ry(0.4) q[0];\ncx q[0],q[2];\nmeasure q[0] -> c[0];\nif(c==1) x q[1];\n"
              "rz(0.3) q[1];\nh q[1];\n", clbits=1),
     "Z1 + 0.5 X1 Z2 - Z0", {"coupling": "line:6"}),
    # Beyond the router's size limit: it would refuse the map, which this value needs no route on.
    (branching_clifford(5000, 1), "Z0 Z1 + X5 - 0.5 Z41", {"coupling": "line:5010"}),
], ids=["clifford_line", "clifford_grid", "clifford_heavy_hex", "skewed_ring", "steered_line",
        "clifford_5000"])
def test_an_exact_value_on_a_map_is_the_value_without_it(source, observable, options):
    level = {"opt": options["opt"]} if "opt" in options else {}
    assert vorn.expectation(source, observable, **options) == \
        vorn.expectation(source, observable, **level)


# ---- a noisy value too wide for a state vector is refused before routing ----
#
# The trajectories run on a state vector over the qubits the compiled program touches, which
# routing never lowers: a program that touches more than 30 once optimised and relabelled is
# refused without being routed (minutes on a map of thousands of qubits).

TOO_WIDE = "expectation values need a state vector, which supports at most 30 qubits"


def chain(qubits, declared=None):
    """h on qubit 0 and a cx chain through `qubits` qubits of `declared`."""
    body = "h q[0];\n" + "".join(f"cx q[{q}],q[{q + 1}];\n" for q in range(qubits - 1))
    return qasm2(declared or qubits, body, clbits=0)


def line_calibration(path, qubits, error=0.01):
    path.write_text("".join(f"cx {q} {q + 1} {error}\n" for q in range(qubits - 1))
                    + "".join(f"single {q} {error / 10}\nreadout {q} {error}\n"
                              for q in range(qubits)))
    return str(path)


@pytest.mark.parametrize("options", [
    {"noisy": True, "coupling": "line:1000"},
    {"noisy": True},  # on the calibration's own line
    {"zne": True, "coupling": "line:1000", "opt": 3},
    {"noisy": True, "coupling": "line:4096"},
], ids=["noisy", "calibration_map", "zne", "larger_map"])
def test_a_noisy_value_too_wide_is_refused_before_routing(tmp_path, options):
    cal = line_calibration(tmp_path / "line.cal", 1000)
    with pytest.raises(ValueError) as caught:
        vorn.expectation(chain(1000), "Z0 + X999", calibration=cal, shots=10, **options)
    assert str(caught.value) == TOO_WIDE


def test_a_noisy_value_too_wide_keeps_the_maps_refusal(tmp_path):
    cal = line_calibration(tmp_path / "line.cal", 40)
    with pytest.raises(vorn.CompileError) as caught:
        vorn.expectation(chain(35), "Z0", calibration=cal, noisy=True, coupling="line:20")
    assert str(caught.value) == \
        "error[QIR0400]: cannot route this program: the program needs 35 qubits but the " \
        "coupling map has 20"


def test_thirty_touched_qubits_go_on_to_the_state_vector(tmp_path):
    # Thirty is a state vector of 16 GiB, which the cap refuses as memory; thirty-one is refused
    # for its width before any is asked for.
    cal = line_calibration(tmp_path / "line.cal", 40)
    calls = [(chain(n, declared=40), "Z0 + X1", {"calibration": cal, "noisy": True,
                                                 "coupling": "line:40", "shots": 5})
             for n in (30, 31)]
    thirty, thirty_one = under_a_cap(calls)
    assert thirty.startswith("MemoryError")
    assert thirty_one == "ValueError " + TOO_WIDE


def test_qubits_that_relabelling_frees_are_not_counted(tmp_path):
    # Forty qubits touched as written, one after the swaps are elided: the value is that of
    # ry(0.7) on the qubit the swaps carry it to, noisy or not under a calibration without errors.
    body = "ry(0.7) q[0];\n" + "".join(f"swap q[{q}],q[{q + 1}];\n" for q in range(39))
    source = qasm2(40, body, clbits=0)
    cal = line_calibration(tmp_path / "quiet.cal", 40, error=0)
    want = 1 + math.cos(0.7) + 0.5 * math.sin(0.7)
    for zne in (False, True):
        got = vorn.expectation(source, "Z0 + Z39 + 0.5 X39", calibration=cal, noisy=True,
                               zne=zne, shots=20)
        assert got == pytest.approx(want, abs=1e-9)


# ---- resynthesis, which an exact value skips ----
#
# Window resynthesis only lowers what running the compiled program costs: an exact value, computed
# on the program before targeting, is the same with it and without, and is computed without it.
# Noisy and extrapolated values run the compiled program, resynthesised.

CORPUS = pathlib.Path(os.environ.get("VORN_CORPUS_DIR")
                      or pathlib.Path(__file__).resolve().parents[3] / "shared" / "corpus")
CORPUS = CORPUS / "qasm2-qasmbench-small"


@pytest.mark.skipif(not CORPUS.is_dir(), reason=f"no corpus at {CORPUS}")
@pytest.mark.parametrize("name", ["hhl_n7", "dnn_n8", "ising_n10", "qaoa_n6", "vqe_n4"])
def test_resynthesis_leaves_exact_values_as_they_are(name):
    source = (CORPUS / f"{name}.qasm").read_text()
    qubits = int(name.rsplit("_n", 1)[1])
    rng = random.Random(name)
    for options in ({}, {"coupling": f"line:{qubits + 2}"}):
        terms = random_sum(rng, qubits)
        observable = vorn_text(terms)
        plain = vorn.expectation(source, observable, opt=3, **options)
        assert plain == pytest.approx(qiskit_value(source, terms), abs=1e-9)
        assert vorn.expectation(source, observable, opt=3, resynth=5, cost="cx", **options) \
            == plain


def test_resynthesis_spares_an_exact_value_the_maps_refusal():
    # The two cx gates, which cancel, join qubits that the map keeps apart.
    source = qasm2(4, "h q[0];\ncx q[0],q[2];\ncx q[0],q[2];\nry(0.4) q[3];\n", clbits=0)
    options = {"opt": 0, "coupling": "0-1,2-3"}
    assert vorn.expectation(source, "X0 + Z3", resynth=1, **options) == \
        pytest.approx(1 + math.cos(0.4), abs=1e-12)
    with pytest.raises(vorn.CompileError) as caught:
        vorn.expectation(source, "X0 + Z3", **options)
    assert str(caught.value) == ROUTING_ERROR + NO_PATH


RESYNTHESISED = qasm2(2, "h q[0];\nt q[0];\nh q[0];\ncx q[0],q[1];\nrz(0.3) q[1];\ncx q[0],q[1];\n"
                      "ry(0.8) q[1];\ncx q[1],q[0];\ns q[0];\nh q[1];\ncx q[0],q[1];\n"
                      "rx(1.1) q[0];\ncx q[0],q[1];\n", clbits=0)


@pytest.mark.parametrize("level", [0, 3])
@pytest.mark.parametrize("zne", [False, True])
def test_noisy_values_run_the_resynthesised_program(tmp_path, level, zne):
    # The compiled program, written out and read again without further compiling, gives the
    # same trajectories. Qubits 0 and 1 alike under the calibration and in the observable, so
    # the side routing puts each on does not matter.
    cal = tmp_path / "device.cal"
    cal.write_text("cx 0 1 0.03\nsingle 0 0.01\nsingle 1 0.01\nreadout 0 0.02\nreadout 1 0.02\n"
                   "time cx 0 1 300\ntime single 0 35\ntime single 1 35\n"
                   "t1 0 80\nt1 1 80\nt2 0 60\nt2 1 60\n")
    options = {"opt": level, "calibration": str(cal)}
    compiled = vorn.compile(RESYNTHESISED, emit="qasm2", resynth=5, cost="cx", **options)
    assert compiled != vorn.compile(RESYNTHESISED, emit="qasm2", **options)
    observable = "Z0 Z1 + X0 X1 + 0.5 Z0 + 0.5 Z1"
    noise = {"calibration": str(cal), "noisy": True, "zne": zne, "shots": 500, "seed": 7}
    assert vorn.expectation(RESYNTHESISED, observable, opt=level, resynth=5, cost="cx",
                            **noise) == vorn.expectation(compiled, observable, opt=0, **noise)
