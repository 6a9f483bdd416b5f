"""run: arguments, the seed, engines' limits and failures, and memory that cannot be had."""
import inspect
import os
import random
import re
import subprocess
import sys
import textwrap
import warnings

import pytest

import vorn
from programs import BELL, GHZ5, LOOP_FOREVER, TWO_ERRORS, measure_all, qasm2


def notes(error):
    return getattr(error, "__notes__", [])


def test_signature():
    assert str(inspect.signature(vorn.run)) == "(source, *, shots=1000, seed=None, **options)"


def test_counts_are_a_sorted_dictionary_of_ints():
    counts = vorn.run(GHZ5, shots=500, seed=3)
    assert set(counts) == {"00000", "11111"}
    assert list(counts) == sorted(counts)
    assert all(type(v) is int for v in counts.values())
    assert sum(counts.values()) == 500


def test_default_shot_count():
    assert sum(vorn.run(BELL, seed=1).values()) == 1000


def test_same_seed_same_counts_and_clock_seeds_still_count():
    assert vorn.run(BELL, shots=300, seed=11) == vorn.run(BELL, shots=300, seed=11)
    assert sum(vorn.run(BELL, shots=300).values()) == 300
    assert sum(vorn.run(BELL, shots=300, seed=None).values()) == 300


def test_result_order_puts_result_zero_first():
    counts = vorn.run(qasm2(3, "x q[0];\n" + measure_all(3)), shots=10, seed=1)
    assert counts == {"100": 10}


@pytest.mark.parametrize("shots", [1, True, 2**20])
def test_shot_counts_through_the_index_protocol(shots):
    assert sum(vorn.run(qasm2(1, "x q[0];\n" + measure_all(1)), shots=shots, seed=1).values()) \
        == int(shots)


@pytest.mark.parametrize("options", [{}, {"nosy": 1}, {"opt": "x"}, {"name": None}])
def test_zero_shots_comes_before_the_options(options):
    with pytest.raises(ValueError) as caught:
        vorn.run(BELL, shots=0, **options)
    assert str(caught.value) == "shots must be at least 1"


@pytest.mark.parametrize("kwargs,error,parameter", [
    ({"shots": -1}, OverflowError, "shots"),
    ({"shots": 2**64}, OverflowError, "shots"),
    ({"seed": -1}, OverflowError, "seed"),
    ({"seed": 2**64}, OverflowError, "seed"),
    ({"seed": 1.5}, TypeError, "seed"),
    ({"shots": "5"}, TypeError, "shots"),
    ({"shots": None}, TypeError, "shots"),
])
def test_integer_conversion_errors(kwargs, error, parameter):
    with pytest.raises(error) as caught:
        vorn.run(BELL, **kwargs)
    assert type(caught.value) is error
    assert notes(caught.value) == [f"while processing '{parameter}'"]


def test_largest_seed_is_accepted():
    assert sum(vorn.run(BELL, shots=5, seed=2**64 - 1).values()) == 5


def test_binding_errors():
    with pytest.raises(TypeError, match=r"run\(\) takes 1 positional argument but 2 were given"):
        vorn.run(BELL, 5)
    with pytest.raises(TypeError, match=r"run\(\) missing 1 required positional argument"):
        vorn.run(shots=5)


def test_two_errors_raise_one_compile_error():
    with pytest.raises(vorn.CompileError) as caught:
        vorn.run(TWO_ERRORS)
    message = str(caught.value)
    assert message.count("error[QIR0200]") == 2
    assert message == message.rstrip()


# Two controls and an angle known only at run time: no engine but the state vector takes the
# rotation, and the two allocated control qubits make 31.
STATE_VECTOR_ONLY = """%Qubit = type opaque
%Result = type opaque
%Array = type opaque

define void @main() #0 {
entry:
  call void @__quantum__qis__h__body(%Qubit* null)
  call void @__quantum__qis__mz__body(%Qubit* null, %Result* null)
  %b = call i1 @__quantum__qis__read_result__body(%Result* null)
  %a = uitofp i1 %b to double
  %arr = call %Array* @__quantum__rt__qubit_allocate_array(i64 2)
  call void @__quantum__qis__h__body(%Qubit* inttoptr (i64 28 to %Qubit*))
  call void @__quantum__qis__rx__ctl(double %a, %Array* %arr, %Qubit* inttoptr (i64 28 to %Qubit*))
  call void @__quantum__qis__mz__body(%Qubit* inttoptr (i64 28 to %Qubit*), %Result* inttoptr (i64 1 to %Result*))
  ret void
}

declare void @__quantum__qis__h__body(%Qubit*)
declare void @__quantum__qis__mz__body(%Qubit*, %Result*)
declare i1 @__quantum__qis__read_result__body(%Result*)
declare %Array* @__quantum__rt__qubit_allocate_array(i64)
declare void @__quantum__qis__rx__ctl(double, %Array*, %Qubit*)

attributes #0 = { "entry_point" "required_num_qubits"="29" "required_num_results"="2" }
"""


def test_too_wide_for_the_state_vector():
    with pytest.raises(ValueError) as caught:
        vorn.run(STATE_VECTOR_ONLY, shots=2, seed=1)
    assert str(caught.value) == "this program needs 31 qubits, the simulator supports at most 30"


def test_wide_program_of_x_and_cx_runs():
    body = "x q[0];\n" + "".join(f"cx q[{i}],q[{i + 1}];\n" for i in range(30))
    assert vorn.run(qasm2(31, body + measure_all(31)), shots=4, seed=1) == {"1" * 31: 4}


def test_without_measurements():
    # Straight line and nothing measured: sampled from one state, no keys at all.
    assert vorn.run(qasm2(1, "h q[0];\n", clbits=0), shots=10, seed=1) == {}


def test_step_limit():
    with pytest.raises(RuntimeError) as caught:
        vorn.run(LOOP_FOREVER, shots=1, seed=1)
    assert str(caught.value) == "execution did not terminate within the step limit"


MEMORY_SCRIPT = textwrap.dedent("""
    import resource, vorn
    limit = 3 << 30
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    body = "".join(f"rx(0.{i + 1}) q[{i}];\\n" for i in range(28))
    source = ('OPENQASM 2.0;\\ninclude "qelib1.inc";\\nqreg q[28];\\ncreg c[28];\\n' + body
              + "".join(f"measure q[{i}] -> c[{i}];\\n" for i in range(28)))
    try:
        vorn.run(source, shots=3, seed=1)
        print("ran")
    except MemoryError as e:
        print("MemoryError:", e)
    try:
        chain = "".join(f"cx q[{i}],q[{i + 1}];\\n" for i in range(27))
        vorn.expectation(source.replace("measure", chain + "// measure", 1), "Z27")
        print("computed")
    except MemoryError as e:
        print("MemoryError:", e)
    try:
        vorn.compile(source, emit="run")
        print("reported")
    except MemoryError as e:
        print("MemoryError:", e)
    print(vorn.run('OPENQASM 2.0;\\ninclude "qelib1.inc";\\nqreg q[1];\\ncreg c[1];\\n'
                   'x q[0];\\nmeasure q[0] -> c[0];\\n', shots=5, seed=1))
""")


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer reserves more address space than the limit")
def test_memory_that_cannot_be_had_is_a_memory_error():
    out = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT], capture_output=True, text=True,
                         timeout=600)
    assert out.returncode == 0, out.stderr
    run, expectation, report, after = out.stdout.splitlines()
    assert run.startswith("MemoryError: cannot allocate "), out.stdout
    assert expectation.startswith("MemoryError: cannot allocate "), out.stdout
    assert report.startswith("MemoryError: cannot allocate "), out.stdout
    assert after == "{'1': 5}"


def test_per_shot_without_results():
    # A reset between gates is simulated shot by shot; without results every shot has one key.
    source = qasm2(1, "h q[0];\nreset q[0];\nh q[0];\n", clbits=0)
    assert vorn.run(source, shots=7, seed=1) == {"(no measurements)": 7}


def mirrored_random_circuit(qubits, layers, seed):
    """Random rotations and a brickwork of neighbour cx, then all of it undone: every shot of the
    exact state reads all zeros, yet half-way the state needs bonds far above 32."""
    rng = random.Random(seed)
    ops = []
    for layer in range(layers):
        ops += [(rng.choice("xyz"), rng.uniform(-3.1, 3.1), q) for q in range(qubits)]
        ops += [("cx", None, q) for q in range(layer % 2, qubits - 1, 2)]

    def line(kind, angle, q):
        return f"cx q[{q}],q[{q + 1}];\n" if kind == "cx" else f"r{kind}({angle!r}) q[{q}];\n"

    body = "".join(line(*op) for op in ops)
    body += "".join(line(kind, None if angle is None else -angle, q)
                    for kind, angle, q in reversed(ops))
    return qasm2(qubits, body + measure_all(qubits))


# One rotation per qubit and a chain of neighbour cx: too many rotations for the stabilizer sum,
# and no bond above 2, so bond 32 holds it exactly.
LOW_ENTANGLEMENT = qasm2(31, "".join(f"rx(0.{i + 1}) q[{i}];\n" for i in range(31))
                         + "".join(f"cx q[{i}],q[{i + 1}];\n" for i in range(30))
                         + measure_all(31))

APPROXIMATE = re.compile(
    r"the counts are approximate: bonds were capped at 32, discarding (\S+) of the weight")


def run_report(source, **options):
    """The engine and the discarded weight (None without a truncation line) of the run report."""
    report = vorn.compile(source, emit="run", **options)
    engine = re.search(r"^kernel:\s+(.*)$", report, re.M).group(1)
    cut = re.search(r"^truncation: .*discarding (\S+) of the weight", report, re.M)
    return engine, cut.group(1) if cut else None


def test_a_truncated_wide_run_warns_that_its_counts_are_approximate():
    # The optimiser would cancel the mirror image; without it the engine sees every gate.
    source = mirrored_random_circuit(31, 12, seed=7)
    with pytest.warns(UserWarning) as caught:
        counts = vorn.run(source, shots=200, seed=5, opt="0")
    assert len(caught) == 1
    said = APPROXIMATE.fullmatch(str(caught[0].message))
    assert said, str(caught[0].message)
    assert float(said.group(1)) > 0
    assert run_report(source, opt="0") == ("matrix product state", said.group(1))
    assert sum(counts.values()) == 200


def test_an_exact_wide_run_stays_silent():
    assert run_report(LOW_ENTANGLEMENT) == ("matrix product state", None)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        counts = vorn.run(LOW_ENTANGLEMENT, shots=200, seed=5)
    assert sum(counts.values()) == 200
