"""compile: every emit keyword through the module, refusals, diagnostics and warnings."""
import json
import pathlib
import shutil
import subprocess
import warnings
import xml.etree.ElementTree as ET

import pytest

import vorn
from programs import BELL, CALIBRATION, CONDITIONAL, NAN_ROTATION, T_SANDWICH, TWO_ERRORS, qasm2


def _stim_bell(text):
    stim = pytest.importorskip("stim", reason="stim is not installed")
    samples = stim.Circuit(text).compile_sampler(seed=7).sample(200)
    # Entangled: the two bits always agree, and both values occur.
    assert all(a == b for a, b in samples)
    assert {bool(a) for a, _ in samples} == {False, True}


def _json_summary(text):
    summary = json.loads(text)
    assert (summary["qubits"], summary["results"], summary["gateCount"]) == (2, 2, 2)
    gates = [op["name"] for op in summary["blocks"][0]["ops"] if op["op"] == "gate"]
    assert gates == ["h", "x"]


def _svg(text):
    assert ET.fromstring(text).tag == "{http://www.w3.org/2000/svg}svg"


def _quantikz(text):
    assert text.startswith("\\begin{quantikz}\n") and text.endswith("\\end{quantikz}\n")
    assert text.count("\\meter{}") == 2


def _ionq(text):
    # The job gets one line feed, and at least one shot.
    assert text.endswith("}\n") and text.count("\n") == 1
    job = json.loads(text)
    assert job["shots"] == 1 and job["input"]["qubits"] == 2
    assert [g["gate"] for g in job["input"]["circuit"]] == ["h", "x"]


def _qir(text):
    assert "@__quantum__qis__h__body" in text and "@__quantum__qis__cx__body" in text
    _assembles(text)


def _assembles(text):
    llvm_as = shutil.which("llvm-as-19")
    if llvm_as is None:
        pytest.skip("llvm-as-19 is not installed")
    run = subprocess.run([llvm_as, "-o", "/dev/null", "-"], input=text, text=True,
                         capture_output=True)
    assert run.returncode == 0, run.stderr + text


def _check(text):
    assert text == "ok: 2 qubits, 2 results, 2 gates, depth 2, profile base_profile\n"


def _circuit(text):
    rows = text.splitlines()
    assert [r.split(":")[0] for r in rows] == ["q0", "q1"]
    assert rows[0].count("M") == 1 and rows[1].count("M") == 1


def _cost(text):
    header, row = text.splitlines()[:2]
    assert header.split() == ["path", "t", "cx", "gates", "depth", "live"]
    assert row.split()[:4] == ["entry", "0", "1", "2"]


def _qasm3(text):
    qiskit = pytest.importorskip("qiskit", reason="qiskit is not installed")
    try:
        from qiskit import qasm3
        circuit = qasm3.loads(text)
    except ImportError:
        pytest.skip("qiskit's OpenQASM 3 reader (qiskit-qasm3-import) is not installed")
    Statevector = qiskit.quantum_info.Statevector
    probabilities = Statevector(circuit.remove_final_measurements(inplace=False)).probabilities()
    assert probabilities == pytest.approx([0.5, 0, 0, 0.5], abs=1e-9)


def _ir(text):
    body = [line.strip() for line in text.splitlines()[1:]]
    assert body[:5] == ["entry:", "h q0", "cx q0, q1", "measure q0 -> r0", "measure q1 -> r1"]


EMIT_KINDS = [
    (("qir", "llvm"), _qir),
    (("qasm", "qasm3"), _qasm3),
    (("stim",), _stim_bell),
    (("json",), _json_summary),
    (("svg",), _svg),
    (("latex", "quantikz"), _quantikz),
    (("ionq",), _ionq),
    (("check",), _check),
    (("circuit",), _circuit),
    (("cost",), _cost),
    (("ir",), _ir),
]


@pytest.mark.parametrize("keywords,check", EMIT_KINDS, ids=[k[0][0] for k in EMIT_KINDS])
def test_emit_keywords(keywords, check):
    texts = {vorn.compile(BELL, emit=k) for k in keywords}
    assert len(texts) == 1, "aliases give the same text"
    check(texts.pop())


def test_default_emit_is_qir():
    assert vorn.compile(BELL) == vorn.compile(BELL, emit="qir")


@pytest.mark.parametrize("keyword", ["pulse", "openpulse", "schedule"])
def test_pulse_kinds_need_a_calibration(keyword, tmp_path):
    with pytest.raises(vorn.CompileError) as caught:
        vorn.compile(BELL, emit=keyword)
    assert str(caught.value) == \
        "error: a pulse schedule needs --calibration for gate times and frequencies"
    cal = tmp_path / "device.cal"
    cal.write_text(CALIBRATION)
    text = vorn.compile(BELL, emit=keyword, calibration=str(cal))
    assert text == vorn.compile(BELL, emit="schedule" if keyword == "schedule" else "pulse",
                                calibration=str(cal))
    if keyword == "schedule":
        assert "cx" in text
    else:
        assert text.startswith("OPENQASM 3")


def test_refusals_give_their_lines():
    with pytest.raises(vorn.CompileError) as caught:
        vorn.compile(CONDITIONAL, emit="qasm2")
    assert str(caught.value).startswith("error: cannot emit OpenQASM 2: ")
    assert "\n" not in str(caught.value)
    with pytest.raises(vorn.CompileError) as caught:
        vorn.compile(qasm2(1, "t q[0];\nh q[0];\nmeasure q[0] -> c[0];\n"), emit="stim")
    assert str(caught.value).startswith("error: cannot emit Stim: ")
    with pytest.raises(vorn.CompileError) as caught:
        vorn.compile(CONDITIONAL, emit="ionq")
    assert str(caught.value).startswith("error: cannot write an IonQ job: ")


def test_run_is_the_report():
    report = vorn.compile(BELL, emit="run")
    lines = report.splitlines()
    assert lines[0] == "source:  program.ll"
    assert "program: 2 qubits, 2 results, 2 gates, depth 2, profile base_profile" in lines
    assert lines[-1].startswith("simulated in ")


def test_qasm3_refusal_comes_with_its_note():
    with pytest.raises(vorn.CompileError) as caught:
        vorn.compile(NAN_ROTATION, emit="qasm3")
    first, second = str(caught.value).split("\n")
    assert first.startswith("error: cannot emit OpenQASM 3: ")
    assert second == "note: --emit qir keeps the whole program"


@pytest.mark.parametrize("keyword", ["bogus", "QIR", "", "qir "])
def test_unknown_emit_kind(keyword):
    with pytest.raises(ValueError) as caught:
        vorn.compile(BELL, emit=keyword)
    assert str(caught.value) == f"unknown emit kind `{keyword}`"


def test_errors_raise_the_error_buffer_without_trailing_white_space():
    with pytest.raises(vorn.CompileError) as caught:
        vorn.compile(TWO_ERRORS)
    message = str(caught.value)
    assert message.index("__quantum__qis__foo__body") < message.index("__quantum__qis__bar__body")
    assert message.endswith("error: aborting due to 2 previous errors")
    assert " --> program.ll:3:3" in message


def test_source_name_shows_in_diagnostics():
    with pytest.raises(vorn.CompileError) as caught:
        vorn.compile(TWO_ERRORS, name="mine.ll")
    assert " --> mine.ll:3:3" in str(caught.value)


def test_one_warning_per_call():
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        text = vorn.compile(T_SANDWICH, gates="h,cx")
    assert text.startswith("; ModuleID")
    assert len(seen) == 1
    assert seen[0].category is UserWarning
    assert "QIR0401" in str(seen[0].message)
    assert not str(seen[0].message).endswith("\n")


def test_warning_under_an_error_filter_raises():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="QIR0401"):
            vorn.compile(T_SANDWICH, gates="h,cx")


def test_no_warning_without_one():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert vorn.compile(BELL)


def test_source_with_nul_characters_is_a_compile_error():
    with pytest.raises(vorn.CompileError, match="unexpected character"):
        vorn.compile("\0define void @main() {\0}\n")


# A branch on a constant in front of a phi: once the optimiser folds it, the phi must lose the
# entry of the edge that went, or LLVM refuses the written module.
FOLDED_BRANCH_PHI = (pathlib.Path(__file__).resolve().parents[1] / "data" / "ll"
                     / "folded_branch_phi.ll")


@pytest.mark.parametrize("level", [0, 1, 2, 3])
def test_written_qir_after_a_folded_branch_assembles(level):
    _assembles(vorn.compile(FOLDED_BRANCH_PHI.read_text(), emit="qir", opt=level))
