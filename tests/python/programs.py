"""Small source programs shared by the module's tests."""
import shutil
import subprocess

QELIB = 'OPENQASM 2.0;\ninclude "qelib1.inc";\n'


def qasm2(qubits, body, clbits=None):
    """An OpenQASM 2 program over `qubits` qubits and as many classical bits."""
    clbits = qubits if clbits is None else clbits
    creg = f"creg c[{clbits}];\n" if clbits else ""
    return f"{QELIB}qreg q[{qubits}];\n{creg}{body}"


def measure_all(qubits):
    return "".join(f"measure q[{i}] -> c[{i}];\n" for i in range(qubits))


BELL = qasm2(2, "h q[0];\ncx q[0],q[1];\n" + measure_all(2))

GHZ5 = qasm2(5, "h q[0];\n" + "".join(f"cx q[{i}],q[{i + 1}];\n" for i in range(4))
             + measure_all(5))

# A gate the set "h,cx" has no exact form for: the gate-set warning, never an error.
T_SANDWICH = qasm2(1, "h q[0];\nt q[0];\nh q[0];\n" + measure_all(1))

# A measurement that decides a later gate.
CONDITIONAL = qasm2(2, "h q[0];\nmeasure q[0] -> c[0];\nif (c==1) x q[1];\n"
                    "measure q[1] -> c[1];\n")

# An angle that is not a number, which QIR can carry (the OpenQASM front end refuses one).
NAN_ROTATION = """%Qubit = type opaque
%Result = type opaque

define void @main() #0 {
entry:
  call void @__quantum__qis__rx__body(double 0x7FF8000000000000, %Qubit* null)
  call void @__quantum__qis__mz__body(%Qubit* null, %Result* null)
  call void @__quantum__rt__result_record_output(%Result* null, i8* null)
  ret void
}

declare void @__quantum__qis__rx__body(double, %Qubit*)
declare void @__quantum__qis__mz__body(%Qubit*, %Result*)
declare void @__quantum__rt__result_record_output(%Result*, i8*)

attributes #0 = { "entry_point" "qir_profiles"="base_profile" "required_num_qubits"="1" "required_num_results"="1" }
"""

# Two errors of the QIR front end, in source order.
TWO_ERRORS = """define void @main() #0 {
entry:
  call void @__quantum__qis__foo__body(ptr null)
  call void @__quantum__qis__bar__body(ptr null)
  ret void
}
attributes #0 = { "entry_point" }
"""

# A loop that never ends.
# A loop on a measured bit that always reads 1: it never ends.
DECIDED_LOOP = ('OPENQASM 3.0;\ninclude "stdgates.inc";\nqubit q;\nbit c;\nx q;\nc = measure q;\n'
                "while (c) { c = measure q; }\n")

LOOP_FOREVER = """define void @main() #0 {
entry:
  br label %spin
spin:
  br label %spin
}
attributes #0 = { "entry_point" "required_num_qubits"="1" "required_num_results"="0" }
"""

# A calibration with gate times, frequencies and pulse shapes for two qubits.
CALIBRATION = ("cx 0 1 0.01\nsingle 0 0.001\nsingle 1 0.001\nreadout 0 0.02\nreadout 1 0.02\n"
               "time cx 0 1 300\ntime single 0 35\ntime single 1 35\n"
               "time readout 0 1000\ntime readout 1 1000\n"
               "frequency 0 5.125\nfrequency 1 5\n"
               "drive 0 0.25 1.5\ndrive 1 0.25 1.5\ncross 0 1 0.3\n")


def wide_clifford(qubits, extra=""):
    """A GHZ-like program over `qubits` qubits, with `extra` gates before one measurement."""
    body = "h q[0];\n" + "".join(f"cx q[0],q[{i}];\n" for i in range(1, qubits))
    return qasm2(qubits, body + extra + "measure q[0] -> c[0];\n", clbits=1)


def homogeneous(first, second):
    """The p-value of a chi-square test that two samples (dicts of counts) come from one
    distribution; needs scipy."""
    from scipy import stats

    keys = sorted(set(first) | set(second))
    table = [[first.get(k, 0) for k in keys], [second.get(k, 0) for k in keys]]
    if len(keys) == 1:
        return 1.0
    return stats.chi2_contingency(table).pvalue


def qir_runner_counts(path, shots, seed):
    """qir-runner's counts for the QIR file at `path`, keyed like vorn's: the recorded results of
    each shot in order. Skips the test when qir-runner is not installed."""
    import pytest

    qirrunner = pytest.importorskip("qirrunner", reason="qirrunner is not installed")
    handler = qirrunner.OutputHandler()
    qirrunner.run(str(path), shots=shots, rng_seed=seed, output_fn=handler.handle)
    counts, key = {}, ""
    for line in handler.get_output().splitlines():
        fields = line.split("\t")
        if fields[0] == "START":
            key = ""
        elif fields[:2] == ["OUTPUT", "RESULT"]:
            key += fields[2]
        elif fields[0] == "END":
            counts[key] = counts.get(key, 0) + 1
    return counts


def qir_runner_outputs(path, shots, seed):
    """The records of each shot of qir-runner for the QIR file at `path`, in order: per shot a
    tuple of the fields of each record (kind, value and, where the runner prints one, label).
    Skips the test when qir-runner is not installed."""
    import pytest

    qirrunner = pytest.importorskip("qirrunner", reason="qirrunner is not installed")
    handler = qirrunner.OutputHandler()
    qirrunner.run(str(path), shots=shots, rng_seed=seed, output_fn=handler.handle)
    out, shot = [], []
    for fields in (line.split("\t") for line in handler.get_output().splitlines()):
        if fields[0] == "START":
            shot = []
        elif fields[0] == "OUTPUT":
            shot.append(tuple(fields[1:]))
        elif fields[0] == "END":
            out.append(tuple(shot))
    return out


def qir_runner_shots(path, shots, seed):
    """The recorded values of each shot of qir-runner for the QIR file at `path`, in order, each
    shot's joined by ", "."""
    return [", ".join(record[1] for record in shot)
            for shot in qir_runner_outputs(path, shots, seed)]


def _helpers_module(helpers, entry_body):
    return ("%Qubit = type opaque\n" + helpers + "define void @main() #0 {\nentry:\n" + entry_body +
            "  ret void\n}\ndeclare void @__quantum__qis__h__body(%Qubit*)\n"
            'attributes #0 = { "entry_point" "required_num_qubits"="1" "required_num_results"="0" }\n')


def calls_itself(instructions):
    """A helper of `instructions` instructions that calls itself on its only way through, before
    a gate: no call of it ever returns."""
    adds = "".join(f"  %x{i + 1} = add i64 %x{i}, 1\n" for i in range(instructions - 2))
    return _helpers_module(
        "define internal void @f(i64 %x0) {\nentry:\n" + adds +
        f"  call void @f(i64 %x{instructions - 2})\n"
        "  call void @__quantum__qis__h__body(%Qubit* null)\n  ret void\n}\n",
        "  call void @f(i64 0)\n")


def call_chain(helpers):
    """`helpers` functions, each calling the next; the last applies a gate."""
    chain = "".join(f"define internal void @f{i}() {{\nentry:\n  call void @f{i + 1}()\n"
                    "  ret void\n}\n" for i in range(helpers))
    return _helpers_module(chain + f"define internal void @f{helpers}() {{\nentry:\n"
                           "  call void @__quantum__qis__h__body(%Qubit* null)\n  ret void\n}\n",
                           "  call void @f0()\n")


def llvm_assembles(text):
    """Whether LLVM's assembler (llvm-as-19) reads the text, and its complaint; skips the test
    when it is not installed."""
    import pytest

    llvm_as = shutil.which("llvm-as-19")
    if llvm_as is None:
        pytest.skip("llvm-as-19 is not installed")
    run = subprocess.run([llvm_as, "-o", "/dev/null", "-"], input=text, text=True,
                         capture_output=True)
    return run.returncode == 0, run.stderr


def refused_once(source):
    """The rendered lines of the refusal of `source` (compiled for the check summary), which
    must hold exactly one error, the first line; its message follows "]: " there."""
    import pytest
    import vorn

    with pytest.raises(vorn.CompileError) as caught:
        vorn.compile(source, emit="check")
    lines = str(caught.value).splitlines()
    assert lines[-1] == "error: aborting due to 1 previous error", lines
    assert [line for line in lines[:-1] if line.startswith("error")] == [lines[0]], lines
    return lines
