"""expectation: exact values against Qiskit, the observable carried through the final layout,
idle qubits, noisy and extrapolated values, and the argument rules."""
import inspect
import math
import random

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
# block it ends in. Where all those blocks agree the observable follows that layout; where they
# differ there is no one layout to follow, and the value is refused.

NO_SINGLE_LAYOUT = ("swaps moved qubits in a program of several blocks, so no single final layout "
                    "exists")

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


def two_endings(one, other):
    """A QIR program of four qubits that measures qubit 0 and ends in one of two blocks, which run
    `one` or `other`."""
    return ("define void @main() #0 {\nentry:\n" + qir_gate("ry", 1, angle=0.4)
            + qir_gate("ry", 2, angle=1.1) + qir_gate("h", 0)
            + "  call void @__quantum__qis__mz__body(ptr null, ptr null)\n"
            "  %0 = call i1 @__quantum__qis__read_result__body(ptr null)\n"
            "  br i1 %0, label %one, label %other\none:\n" + one + "  ret void\nother:\n" + other
            + "  ret void\n}\n"
            "declare void @__quantum__qis__h__body(ptr)\n"
            "declare void @__quantum__qis__ry__body(double, ptr)\n"
            "declare void @__quantum__qis__cx__body(ptr, ptr)\n"
            "declare void @__quantum__qis__swap__body(ptr, ptr)\n"
            "declare void @__quantum__qis__mz__body(ptr, ptr writeonly) #1\n"
            "declare i1 @__quantum__qis__read_result__body(ptr)\n"
            'attributes #0 = { "entry_point" "qir_profiles"="adaptive_profile" '
            '"required_num_qubits"="4" "required_num_results"="1" }\n'
            'attributes #1 = { "irreversible" }\n')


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
], ids=["issue", "issue_relabelled", "skewed_relabelled", "skewed_routed", "routed_join",
        "routed_join_with_swap", "two_ends_alike_relabelled", "two_ends_alike_routed",
        "two_routed_ends_alike"])
def test_paths_ending_in_one_layout_keep_the_value(source, observable, options):
    assert vorn.expectation(source, observable, **options) == \
        pytest.approx(vorn.expectation(source, observable), abs=1e-12)


@pytest.mark.parametrize("source,options", [
    (two_endings(QIR_SWAP, ""), {"relabel": True}),
    (two_endings(QIR_SWAP, ""), {"coupling": "line:4"}),
    (two_endings("", QIR_SWAP), {"coupling": "line:4"}),
    (two_endings(QIR_TRIANGLE, ""), {"coupling": "line:4"}),
], ids=["swap_relabelled", "swap_routed", "swap_on_the_other_path", "routing_swaps"])
def test_paths_ending_in_different_layouts_are_refused(source, options):
    with pytest.raises(ValueError) as caught:
        vorn.expectation(source, "Z0 + 0.5 Z1", **options)
    assert str(caught.value) == NO_SINGLE_LAYOUT
