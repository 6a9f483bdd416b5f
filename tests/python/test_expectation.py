"""expectation: exact values against Qiskit, the observable carried through the final layout,
noisy and extrapolated values, and the argument rules."""
import inspect

import pytest

import vorn
from programs import BELL, CALIBRATION, LOOP_FOREVER, TWO_ERRORS, qasm2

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


def qiskit_value(source, terms):
    qiskit = pytest.importorskip("qiskit", reason="qiskit is not installed")
    from qiskit.quantum_info import SparsePauliOp, Statevector
    circuit = qiskit.qasm2.loads(source)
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
