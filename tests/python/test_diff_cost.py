"""diff: verdict words and their errors; cost: the report as dictionaries."""
import random
import subprocess
import sys
import warnings

import pytest

import vorn
from programs import (BELL, CALIBRATION, DECIDED_LOOP, GHZ5, NAN_ROTATION, T_SANDWICH,
                      TWO_ERRORS, measure_all, qasm2, wide_clifford)
from test_interrupt import nested_branches

SIZE_MESSAGE = ("error: diff follows every branch and supports at most 20 qubits unless the "
                "program only uses Clifford gates")

# Bell states without measurement: equal probabilities, opposite relative signs.
PLUS = qasm2(2, "h q[0];\ncx q[0],q[1];\n", clbits=0)
MINUS = qasm2(2, "x q[0];\nh q[0];\ncx q[0],q[1];\n", clbits=0)


@pytest.mark.parametrize("source,other,options,verdict", [
    (BELL, None, {}, "equivalent"),
    (GHZ5, None, {"opt": 3}, "equivalent"),
    (GHZ5, None, {"gates": "rz-sx-cx", "coupling": "line:5"}, "equivalent"),
    (PLUS, MINUS, {}, "different"),
    (PLUS, MINUS, {"coupling": "line:2"}, "equivalent"),  # probabilities only
    (BELL, qasm2(2, measure_all(2)), {}, "different"),
    (wide_clifford(25), None, {}, "equivalent"),
    # An angle that is not a number decides nothing: never "equivalent".
    (NAN_ROTATION, None, {}, "inconclusive"),
    (NAN_ROTATION, NAN_ROTATION, {}, "inconclusive"),
], ids=["itself", "level_3", "routed", "relative_sign", "signs_not_compared", "unprepared",
        "wide_clifford", "nan", "nan_both"])
def test_verdicts(source, other, options, verdict):
    assert vorn.diff(source, other, **options) == verdict


@pytest.mark.parametrize("source", [wide_clifford(25, "t q[1];\n"), wide_clifford(5001)],
                         ids=["t_gate", "5001_qubits"])
def test_size_limit(source):
    with pytest.raises(vorn.CompileError) as caught:
        vorn.diff(source)
    assert str(caught.value) == SIZE_MESSAGE


# A three-qubit program that branches on a measurement, with t gates: on a large map it is judged
# on the qubits it touches, not refused as a program of that many qubits.
BRANCHING = qasm2(3, "h q[0];\nt q[0];\nh q[0];\nmeasure q[0] -> c[0];\nif (c==1) x q[2];\n"
                  "cx q[2],q[1];\nt q[1];\n" + measure_all(3))


@pytest.mark.parametrize("other,options,verdict", [
    (None, {"coupling": "line:28"}, "equivalent"),
    (None, {"coupling": "grid:5x6", "opt": 3}, "equivalent"),
    (BRANCHING.replace("t q[0];\n", "s q[0];\n"), {"coupling": "line:28"}, "different"),
], ids=["line", "grid", "other_probabilities"])
def test_branching_program_on_a_large_map(other, options, verdict):
    assert vorn.diff(BRANCHING, other, **options) == verdict


def test_errors_of_the_first_program_only():
    with pytest.raises(vorn.CompileError) as caught:
        vorn.diff(TWO_ERRORS, qasm2(1, "foo q[0];\n"))
    message = str(caught.value)
    assert message.endswith("error: aborting due to 2 previous errors")
    assert "foo" not in message.replace("__quantum__qis__foo__body", "")


def test_errors_of_the_second_program():
    with pytest.raises(vorn.CompileError) as caught:
        vorn.diff(BELL, TWO_ERRORS)
    assert " --> other.ll:3:3" in str(caught.value)


def test_final_measurements_of_a_wide_superposition():
    # 2^14 outcomes: read off one final state, not explored run by run.
    assert vorn.diff(qasm2(14, "h q;\nmeasure q -> c;\n")) == "equivalent"


def test_a_loop_that_never_ends_is_inconclusive():
    assert vorn.diff(DECIDED_LOOP) == "inconclusive"


# ---- random programs measured at the end, against the verdict from their state vectors ----

GATES = ["h", "t", "sx", "s", "x"]


def random_body(rng, qubits, gates):
    lines = []
    for _ in range(gates):
        if rng.random() < 0.4:
            a, b = rng.sample(range(qubits), 2)
            lines.append(f"cx q[{a}],q[{b}];")
        elif rng.random() < 0.3:
            lines.append(f"ry({rng.uniform(-3, 3):.5f}) q[{rng.randrange(qubits)}];")
        else:
            lines.append(f"{rng.choice(GATES)} q[{rng.randrange(qubits)}];")
    return lines


def expected_verdict(first, second, measured):
    """"different" when an outcome's probability differs by more than 1e-9 or the states it
    leaves differ beyond a global phase; else "equivalent". `measured` maps qubits to bits."""
    qiskit = pytest.importorskip("qiskit", reason="qiskit is not installed")
    np = pytest.importorskip("numpy", reason="numpy is not installed")
    from qiskit.quantum_info import Statevector

    def vector(source):
        circuit = qiskit.qasm2.loads(
            source, custom_instructions=qiskit.qasm2.LEGACY_CUSTOM_INSTRUCTIONS)
        circuit.remove_final_measurements()
        return Statevector(circuit).data

    a, b = vector(first), vector(second)
    index = np.arange(len(a))
    key = np.zeros(len(a), dtype=np.int64)
    for q, bit in measured.items():
        key |= ((index >> q) & 1) << bit
    for k in np.unique(key):
        mask = key == k
        pa, pb = np.vdot(a[mask], a[mask]).real, np.vdot(b[mask], b[mask]).real
        if abs(pa - pb) > 1e-9:
            return "different"
        if pa > 1e-12 and abs(abs(np.vdot(a[mask], b[mask])) / np.sqrt(pa * pb) - 1) > 1e-9:
            return "different"
    return "equivalent"


@pytest.mark.parametrize("seed", range(12))
def test_random_programs_measured_at_the_end(seed):
    rng = random.Random(seed)
    qubits = rng.randint(3, 9)
    body = random_body(rng, qubits, 12 * qubits)
    # Some qubits stay unmeasured, so the states the outcomes leave are compared too.
    measured = {q: bit for bit, q in enumerate(rng.sample(range(qubits), rng.randint(1, qubits)))}
    extra = random_body(rng, qubits, 1) if seed % 3 else ["z q[0];"]
    tail = "".join(f"measure q[{q}] -> c[{bit}];\n" for q, bit in measured.items())
    first = qasm2(qubits, "\n".join(body) + "\n" + tail)
    second = qasm2(qubits, "\n".join(body + extra) + "\n" + tail)
    assert vorn.diff(first, second) == expected_verdict(first, second, measured)
    assert vorn.diff(first, opt=3) == "equivalent"


@pytest.mark.parametrize("seed", range(4))
def test_wide_clifford_programs_measured_at_the_end(seed):
    # 21 qubits: explored on the stabilizer tableau, checked against the state vector. At most
    # ten measured qubits, so every outcome is reached within the run limit.
    rng = random.Random(100 + seed)
    qubits = 21
    body = [line for line in random_body(rng, qubits, 4 * qubits)
            if not line.startswith(("t ", "ry"))]
    measured = {q: bit for bit, q in enumerate(rng.sample(range(qubits), rng.randint(1, 10)))}
    extra = random_body(rng, qubits, 1) if seed % 3 else ["z q[0];"]
    if extra[0].startswith(("t ", "ry")):
        extra = [f"h q[{rng.randrange(qubits)}];"]
    tail = "".join(f"measure q[{q}] -> c[{bit}];\n" for q, bit in measured.items())
    first = qasm2(qubits, "\n".join(body) + "\n" + tail)
    second = qasm2(qubits, "\n".join(body + extra) + "\n" + tail)
    assert vorn.diff(first, second) == expected_verdict(first, second, measured)


@pytest.mark.parametrize("qubits,superposed,verdict", [
    (1000, 0, "equivalent"),
    (24, 12, "equivalent"),  # 2^13 outcomes, 2^14 - 1 runs counted: within the limit
    (24, 13, "inconclusive"),  # 2^15 - 1 runs: the run limit leaves some outcomes unexplored
], ids=["ghz_1000", "within_run_limit", "beyond_run_limit"])
def test_wide_ghz_with_itself(qubits, superposed, verdict):
    ghz = qubits - superposed
    body = ("h q[0];\n" + "".join(f"cx q[{i - 1}],q[{i}];\n" for i in range(1, ghz))
            + "".join(f"h q[{i}];\n" for i in range(ghz, qubits)) + "measure q -> c;\n")
    assert vorn.diff(qasm2(qubits, body)) == verdict


def test_warnings_are_not_reported_by_diff():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert vorn.diff(T_SANDWICH, gates="h,cx") == "equivalent"


# ---- cost ----

TALLY_KEYS = ["t", "cx", "gates", "depth", "live", "success"]

LOOP = """%Qubit = type opaque
%Result = type opaque

define void @main() #0 {
entry:
  br label %body
body:
  call void @__quantum__qis__h__body(%Qubit* null)
  call void @__quantum__qis__mz__body(%Qubit* null, %Result* null)
  %r = call i1 @__quantum__qis__read_result__body(%Result* null)
  br i1 %r, label %body, label %done
done:
  call void @__quantum__qis__t__body(%Qubit* inttoptr (i64 1 to %Qubit*))
  call void @__quantum__qis__cnot__body(%Qubit* null, %Qubit* inttoptr (i64 1 to %Qubit*))
  ret void
}

declare void @__quantum__qis__h__body(%Qubit*)
declare void @__quantum__qis__t__body(%Qubit*)
declare void @__quantum__qis__cnot__body(%Qubit*, %Qubit*)
declare void @__quantum__qis__mz__body(%Qubit*, %Result*)
declare i1 @__quantum__qis__read_result__body(%Result*)

attributes #0 = { "entry_point" "required_num_qubits"="2" "required_num_results"="1" }
"""


def table_rows(text):
    """The rows of the cost table: (path text, numbers)."""
    rows = []
    for line in text.splitlines()[1:]:
        if not line or line.startswith("a path"):
            continue
        words = line.split()
        numbers = [w for w in words if w.replace(".", "", 1).isdigit()]
        rows.append((" ".join(words[:len(words) - len(numbers)]), numbers))
    return rows


@pytest.mark.parametrize("with_calibration", [False, True])
def test_cost_matches_the_cost_table(with_calibration, tmp_path):
    options = {}
    if with_calibration:
        cal = tmp_path / "device.cal"
        cal.write_text(CALIBRATION)
        options["calibration"] = str(cal)
    report = vorn.cost(LOOP, **options)
    assert list(report) == ["paths", "worst", "truncated"]
    assert report["truncated"] is False
    rows = table_rows(vorn.compile(LOOP, emit="cost", **options))
    assert len(rows) == len(report["paths"]) + 1
    for path, (label, numbers) in zip(report["paths"] + [report["worst"]], rows):
        keys = list(path)
        assert keys[:6] == TALLY_KEYS
        counts = [path[k] for k in TALLY_KEYS[:5]]
        assert all(type(c) is int for c in counts)
        assert [str(c) for c in counts] == numbers[:5]
        if with_calibration:
            assert type(path["success"]) is float
            assert f"{path['success']:.4f}" == numbers[-1]
        else:
            assert path["success"] is None
        if path is report["worst"]:
            assert keys == TALLY_KEYS and label == "worst case"
            continue
        assert keys[6:] == ["blocks", "again"]
        shown = " > ".join(path["blocks"])
        if path["again"] is not None:
            shown += f" > {path['again']} again"
        assert label == shown
    assert [p["again"] for p in report["paths"]] == ["body", None]


def test_cost_stops_listing_paths_at_its_limit():
    # Nine decisions in a row give 512 paths.
    decisions = "h q[0];\nmeasure q[0] -> c[0];\n" + "if (c==1) x q[1];\n" * 9
    report = vorn.cost(qasm2(2, decisions + measure_all(2)))
    assert report["truncated"] is True
    assert len(report["paths"]) == 256
    assert all(p["gates"] <= report["worst"]["gates"] for p in report["paths"])


def test_cost_of_a_broken_program():
    with pytest.raises(vorn.CompileError) as caught:
        vorn.cost(TWO_ERRORS)
    message = str(caught.value)
    assert message.count("error[QIR0200]") == 2
    assert not message.endswith(("\n", " ")) and "aborting" not in message


def test_cost_warns_once():
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        vorn.cost(T_SANDWICH, gates="h,cx")
    assert [w.category for w in seen] == [UserWarning]
    assert "QIR0401" in str(seen[0].message)


def test_cost_names_each_block_with_one_string():
    """A block on many paths is named by the same str object in all of them, its loop-back
    included: 256 paths of 100,000 blocks hold references to 100,000 strings, not 25 million."""
    report = vorn.cost(nested_branches(3))
    paths = [p["blocks"] for p in report["paths"]]
    assert paths == [["entry", "l0", "l1", "l2", "leaf", "j2", "j1", "j0"],
                     ["entry", "l0", "l1", "l2", "j2", "j1", "j0"],
                     ["entry", "l0", "l1", "j1", "j0"],
                     ["entry", "l0", "j0"]]
    names = [name for blocks in paths for name in blocks]
    assert len({id(name) for name in names}) == len(set(names))
    loop = vorn.cost(LOOP)["paths"][0]
    assert loop["again"] is loop["blocks"][1]


# A thread that counts while the main thread's `cost` analyses 50,000 nested branches (256 paths
# of 100,002 blocks), against its rate while the main thread sleeps as long. The analysis runs
# without the interpreter lock, so the counter keeps most of its speed; it kept less than 0.2 of
# it with the lock held. The rates are taken a few times, in case the machine was busy during one.
COUNTING_DURING_COST = """
import threading, time, vorn
source = open({path!r}).read()
count, stop = 0, False

def counter():
    global count
    while not stop:
        count += 1

def rate(during):
    start_count, start = count, time.perf_counter()
    kept = during()  # freed after the clock is read
    return (count - start_count) / (time.perf_counter() - start), kept

thread = threading.Thread(target=counter)
thread.start()
ratios = []
for _ in range(3):
    busy, report = rate(lambda: vorn.cost(source))
    alone, _ = rate(lambda: time.sleep(2))
    ratios.append(busy / alone)
    if ratios[-1] >= 0.4:
        break
stop = True
thread.join()
print(len(report["paths"]), report["truncated"], len(report["paths"][0]["blocks"]))
print(max(ratios))
"""


def test_a_thread_keeps_its_speed_while_cost_analyses(tmp_path):
    path = tmp_path / "nest.ll"
    path.write_text(nested_branches(50_000))
    run = subprocess.run([sys.executable, "-c", COUNTING_DURING_COST.format(path=str(path))],
                         capture_output=True, text=True, timeout=600)
    assert (run.returncode, run.stderr) == (0, "")
    shape, ratio = run.stdout.splitlines()
    assert shape == "256 True 100002"
    print(f"\ncounter during cost: {float(ratio):.2f} of its speed alone")
    assert float(ratio) >= 0.4
