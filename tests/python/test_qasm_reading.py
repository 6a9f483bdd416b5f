"""OpenQASM programs read as the language reads them: a program's own gate is that gate, a
parameter is that parameter, OpenQASM 3 integers divide as integers, and text that cannot be read
right is refused at the place. Every program that runs is compared, by a chi-square test at fixed
seeds, with the exact probabilities of Qiskit's reading of it (or, where Qiskit does not read it,
of a plain program that says the same); every refusal is checked by its message and place."""
import warnings

import pytest

import vorn

qiskit = pytest.importorskip("qiskit", reason="qiskit is not installed")
stats = pytest.importorskip("scipy.stats", reason="scipy is not installed")
from qiskit import qasm2 as qiskit_qasm2  # noqa: E402
from qiskit.quantum_info import Statevector  # noqa: E402

SHOTS = 4000

Q2 = 'OPENQASM 2.0;\ninclude "qelib1.inc";\n'
Q2_BARE = "OPENQASM 2.0;\n"
Q3 = 'OPENQASM 3.0;\ninclude "stdgates.inc";\n'
Q3_BARE = "OPENQASM 3.0;\n"


def q2(qubits, body, head=Q2):
    return (head + f"qreg q[{qubits}];\ncreg c[{qubits}];\n" + body +
            "".join(f"measure q[{i}] -> c[{i}];\n" for i in range(qubits)))


def q3(qubits, body, head=Q3):
    return head + f"qubit[{qubits}] q;\nbit[{qubits}] c;\n" + body + "c = measure q;\n"


def read_qasm2(source):
    return qiskit_qasm2.loads(source)


def read_qasm2_legacy(source):
    # Qiskit's own qelib1.inc gates (sx, swap, cp, ...) beside the language's.
    return qiskit_qasm2.loads(source, custom_instructions=qiskit_qasm2.LEGACY_CUSTOM_INSTRUCTIONS)


def read_qasm3(source):
    qasm3 = pytest.importorskip("qiskit.qasm3", reason="qiskit's OpenQASM 3 reader is missing")
    pytest.importorskip("qiskit_qasm3_import", reason="qiskit_qasm3_import is not installed")
    return qasm3.loads(source)


def probabilities(circuit):
    """Exact outcome probabilities, keyed like vorn's counts (result 0 first): every program here
    measures qubit i into bit i at its end."""
    circuit = circuit.remove_final_measurements(inplace=False)
    return {key[::-1]: p for key, p in Statevector(circuit).probabilities_dict().items()
            if p > 1e-12}


def fits(counts, expected):
    """The p-value of a chi-square test of the counts against the probabilities; an outcome of
    probability 0 fails at once."""
    assert set(counts) <= set(expected), (counts, expected)
    keys = sorted(expected)
    if len(keys) == 1:
        return 1.0
    shots = sum(counts.values())
    total = sum(expected.values())
    return stats.chisquare([counts.get(k, 0) for k in keys],
                           [expected[k] / total * shots for k in keys]).pvalue


# (id, vorn's program, Qiskit's reader, the program Qiskit reads: None for the same text).
RUNS = [
    # ---- a gate the program defines is that gate ----
    ("q2_cnot_defined", q2(2, "gate cnot a, b { cx b, a; }\nx q[1];\ncnot q[0], q[1];\n"),
     read_qasm2, None),
    ("q2_cs_defined", q2(2, "gate cs a, b { h b; }\ncs q[0], q[1];\n"), read_qasm2, None),
    ("q2_ccz_defined", q2(3, "gate ccz a, b, c { x c; }\nccz q[0], q[1], q[2];\n"), read_qasm2,
     None),
    ("q2_toffoli_defined", q2(3, "gate toffoli a, b, c { x a; }\ntoffoli q[0], q[1], q[2];\n"),
     read_qasm2, None),
    ("q2_i_defined", q2(1, "gate i a { x a; }\ni q[0];\n"), read_qasm2, None),
    ("q2_phase_defined", q2(1, "gate phase(t) a { rx(t) a; }\nphase(1.1) q[0];\n"), read_qasm2,
     None),
    ("q2_cphase_defined", q2(2, "gate cphase(t) a, b { ry(t) b; }\ncphase(0.9) q[0], q[1];\n"),
     read_qasm2, None),
    ("q2_fredkin_defined", q2(3, "gate fredkin a, b, c { x b; }\nfredkin q[0], q[1], q[2];\n"),
     read_qasm2, None),
    # Qiskit's qelib1.inc has these, the language's has not: the definition is the gate.
    ("q2_swap_defined", q2(2, "gate swap a, b { cx a, b; }\nx q[0];\nswap q[0], q[1];\n"),
     read_qasm2, None),
    ("q2_sx_defined", q2(1, "gate sx a { x a; }\nsx q[0];\n"), read_qasm2, None),
    ("q2_p_defined", q2(1, "gate p(t) a { ry(t) a; }\np(0.8) q[0];\n"), read_qasm2, None),
    ("q2_u_defined", q2(1, "gate u(t, f, l) a { rx(t + 1) a; }\nu(0.7, 0, 0) q[0];\n"),
     read_qasm2, None),
    # Without qelib1.inc only U and CX are predefined.
    ("q2_bare_h_defined", q2(1, "gate h a { U(pi, 0, pi) a; }\nh q[0];\n", head=Q2_BARE),
     read_qasm2, None),
    ("q2_bare_cx_defined", q2(2, "gate cx a, b { CX b, a; }\nU(pi, 0, pi) q[1];\ncx q[0], q[1];\n",
                              head=Q2_BARE), read_qasm2, None),
    # Without stdgates.inc only U (and gphase) are predefined.
    ("q3_bare_x_defined", q3(1, "gate x a { U(0, 0, 0) a; }\nx q[0];\n", head=Q3_BARE),
     read_qasm3, None),
    ("q3_bare_CX_defined", q3(2, "gate CX a, b { U(pi, 0, pi) a; }\nCX q[0], q[1];\n",
                              head=Q3_BARE), read_qasm3, None),
    ("q3_cnot_defined", q3(2, "gate cnot a, b { cx b, a; }\nx q[1];\ncnot q[0], q[1];\n"),
     read_qasm3, None),
    ("q3_ccz_defined", q3(3, "gate ccz a, b, c { x c; }\nccz q[0], q[1], q[2];\n"), read_qasm3,
     None),
    ("q3_sxdg_defined", q3(1, "gate sxdg a { x a; }\nsxdg q[0];\n"), read_qasm3, None),
    # A gate of the included file defined again keeps the file's reading (Qiskit refuses the
    # text; the plain program is what vorn reads).
    ("q2_h_defined_again", q2(1, "gate h a { x a; }\nh q[0];\n"), read_qasm2, q2(1, "h q[0];\n")),
    ("q2_cu1_defined_again", q2(2, "gate cu1(t) a, b { x b; }\nh q[0];\nh q[1];\n"
                                "cu1(0.6) q[0], q[1];\nh q[1];\n"), read_qasm2,
     q2(2, "h q[0];\nh q[1];\ncu1(0.6) q[0], q[1];\nh q[1];\n")),
    ("q2_bare_CX_defined_again", q2(2, "gate CX a, b { }\nU(pi, 0, pi) q[0];\nCX q[0], q[1];\n",
                                    head=Q2_BARE), read_qasm2,
     q2(2, "U(pi, 0, pi) q[0];\nCX q[0], q[1];\n", head=Q2_BARE)),
    ("q3_x_defined_again", q3(1, "gate x a { U(0, 0, 0) a; }\nx q[0];\n"), read_qasm3,
     q3(1, "x q[0];\n")),
    ("q3_bare_U_defined_again", q3(1, "gate U(a, b, c) q { }\nU(pi, 0, pi) q[0];\n",
                                   head=Q3_BARE), read_qasm3,
     q3(1, "U(pi, 0, pi) q[0];\n", head=Q3_BARE)),
    # The names vorn knows beyond the files, used without a definition, read as before.
    ("q2_extra_names_undefined",
     q2(3, "h q[0];\ncnot q[0], q[1];\nh q[2];\ntoffoli q[0], q[1], q[2];\nh q[1];\n"
        "ccz q[0], q[1], q[2];\ni q[0];\nphase(0.3) q[1];\ncs q[1], q[2];\nh q[2];\n"
        "fredkin q[0], q[1], q[2];\nsx q[1];\n"),
     read_qasm2_legacy,
     q2(3, "h q[0];\ncx q[0], q[1];\nh q[2];\nccx q[0], q[1], q[2];\nh q[1];\n"
        "h q[2];\nccx q[0], q[1], q[2];\nh q[2];\nid q[0];\nu1(0.3) q[1];\n"
        "cu1(pi/2) q[1], q[2];\nh q[2];\ncswap q[0], q[1], q[2];\nsx q[1];\n")),
    ("q3_bare_names_undefined",
     q3(2, "h q[0];\ncx q[0], q[1];\nrx(0.4) q[1];\ncp(0.5) q[0], q[1];\nh q[0];\n",
        head=Q3_BARE), read_qasm3,
     q3(2, "h q[0];\ncx q[0], q[1];\nrx(0.4) q[1];\ncp(0.5) q[0], q[1];\nh q[0];\n")),
    # ---- a parameter is the parameter ----
    ("q2_tau_parameter", q2(1, "gate g(tau) a { rx(tau) a; }\ng(pi) q[0];\n"), read_qasm2, None),
    ("q2_euler_parameter", q2(1, "gate g(euler) a { ry(euler) a; }\ng(0.8) q[0];\n"), read_qasm2,
     None),
    # Unbound, they are still the constants in OpenQASM 2 (Qiskit knows only pi there).
    ("q2_tau_unbound", q2(1, "rx(tau / 3) q[0];\nry(euler) q[0];\n"), read_qasm2,
     q2(1, "rx(2 * pi / 3) q[0];\nry(2.718281828459045) q[0];\n")),
    ("q3_tau_constant", q3(1, "rx(tau / 3) q[0];\n"), read_qasm3, None),
    # ---- OpenQASM 3 integers divide as integers ----
    ("q3_half_pi", q3(1, "rx(1/2*pi) q[0];\n"), read_qasm3, None),
    ("q3_seven_halves", q3(1, "rx(7/2) q[0];\n"), read_qasm3, None),
    ("q3_real_divisor", q3(1, "rx(7/2.0) q[0];\n"), read_qasm3, None),
    ("q3_exact_negative", q3(1, "rx(-6/3) q[0];\n"), read_qasm3, None),
    ("q3_real_quotients", q3(1, "rx(pi/2) q[0];\nry(1.0/4) q[0];\n"), read_qasm3, None),
    ("q3_int_constant", q3(1, "const int n = 7;\nrx(n/2) q[0];\n"), read_qasm3,
     q3(1, "rx(3) q[0];\n")),
    ("q3_float_constant", q3(1, "const float f = 7;\nrx(f/2) q[0];\n"), read_qasm3,
     q3(1, "rx(3.5) q[0];\n")),
    ("q3_int_loop", q3(2, "for int i in [0:1] { rx(i/2 + (i + 1)/2) q[i]; }\n"), read_qasm3,
     q3(2, "rx(0) q[0];\nrx(1) q[1];\n")),
    ("q3_float_loop", q3(2, "for float x in {1.0, 3.0} { rx(x/2) q[0]; }\n"), read_qasm3,
     q3(2, "rx(0.5) q[0];\nrx(1.5) q[0];\n")),
    ("q3_int_size", q3(1, "qubit[7/2] r;\nx r[2];\nrx(pi/3) q[0];\n"), read_qasm3,
     q3(1, "rx(pi/3) q[0];\n")),
    # OpenQASM 2 keeps its real arithmetic.
    ("q2_half_pi", q2(1, "rx(1/2*pi) q[0];\n"), read_qasm2, None),
    ("q2_seven_halves", q2(1, "rx(7/2) q[0];\n"), read_qasm2, None),
    ("q2_negative_quotient", q2(1, "rx(-7/2) q[0];\n"), read_qasm2, None),
    # ---- text that is read right ----
    # (Qiskit's OpenQASM 2 reader has no block comments.)
    ("q3_closed_comment", q3(1, "x q[0]; /* note */\nx q[0];\n/*/ x q[0]; */ h q[0];\n"),
     read_qasm3, None),
    ("q3_own_arguments", q3(2, "gate g(t) a, b { rx(t) a; cx a, b; }\ng(0.9) q[0], q[1];\n"),
     read_qasm3, None),
]


@pytest.mark.parametrize("source,reader,reference", [r[1:] for r in RUNS],
                         ids=[r[0] for r in RUNS])
def test_runs_as_qiskit_reads_it(source, reader, reference):
    expected = probabilities(reader(reference or source))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a definition that the file's gate hides is told
        counts = vorn.run(source, shots=SHOTS, seed=29)
    assert sum(counts.values()) == SHOTS
    assert fits(counts, expected) > 1e-3, (counts, expected)


@pytest.mark.parametrize("opt", [0, 3])
@pytest.mark.parametrize("source,reader,reference", [r[1:] for r in RUNS],
                         ids=[r[0] for r in RUNS])
def test_written_text_reads_as_qiskit_reads_the_source(source, reader, reference, opt):
    """The OpenQASM 2 that vorn writes (in IBM's gates, which every program here can be written
    in), read by Qiskit, has the exact probabilities Qiskit gives the program itself, on the
    qubits the program measures: the first ones."""
    expected = probabilities(reader(reference or source))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        written = vorn.compile(source, emit="qasm2", opt=opt, gates="ibm")
    measured = len(next(iter(expected)))
    got = {}
    for key, p in probabilities(read_qasm2_legacy(written)).items():
        got[key[:measured]] = got.get(key[:measured], 0.0) + p
    got = {key: p for key, p in got.items() if p > 1e-12}
    assert set(got) == set(expected), (written, got, expected)
    for key, p in expected.items():
        assert got[key] == pytest.approx(p, abs=1e-9), (key, written)


CONSTANT = "is a built-in constant, so it cannot name a parameter or a variable"
ROUNDING = "has a negative operand, and OpenQASM 3 leaves open how it rounds"
NOT_FINITE = "an infinite or NaN angle cannot be compiled"

# (id, program, message, the text the error points at: its first occurrence).
REFUSALS = [
    # ---- a parameter or variable under the name of a built-in constant ----
    ("q2_pi_parameter", q2(1, "gate g(pi) a { rx(pi) a; }\ng(0.5) q[0];\n"), f"`pi` {CONSTANT}",
     "pi) a"),
    ("q2_pi_constant", q2(1, "const float pi = 3;\nrx(pi) q[0];\n"), f"`pi` {CONSTANT}", "pi ="),
    ("q3_pi_parameter", q3(1, "gate g(pi) a { rx(pi) a; }\ng(0.5) q[0];\n"), f"`pi` {CONSTANT}",
     "pi) a"),
    ("q3_tau_parameter", q3(1, "gate g(tau) a { rx(tau) a; }\ng(pi) q[0];\n"),
     f"`tau` {CONSTANT}", "tau) a"),
    ("q3_euler_parameter", q3(1, "gate g(t, euler) a { rx(euler) a; }\ng(0, 1) q[0];\n"),
     f"`euler` {CONSTANT}", "euler) a"),
    ("q3_tau_constant", q3(1, "const float tau = 1;\nrx(tau) q[0];\n"), f"`tau` {CONSTANT}",
     "tau ="),
    ("q3_euler_loop_variable", q3(1, "for int euler in [0:1] { rx(euler) q[0]; }\n"),
     f"`euler` {CONSTANT}", "euler in"),
    # ---- integer divisions that the language leaves open, or that have no value ----
    ("q3_negative_dividend", q3(1, "rx(-7/2) q[0];\n"), f"the integer division `-7 / 2` {ROUNDING}",
     "/2)"),
    ("q3_negative_divisor", q3(1, "rx(7/-2) q[0];\n"), f"the integer division `7 / -2` {ROUNDING}",
     "/-2"),
    ("q3_negative_remainder", q3(1, "rx(-7 % 3) q[0];\n"),
     f"the integer division `-7 % 3` {ROUNDING}", "% 3"),
    ("q3_negative_constant", q3(1, "const int n = -7;\nrx(n/2) q[0];\n"),
     f"the integer division `-7 / 2` {ROUNDING}", "/2)"),
    ("q3_negative_loop", q3(2, "for int i in [-1:0] { x q[i/2 + 1]; }\n"),
     f"the integer division `-1 / 2` {ROUNDING}", "/2 +"),
    ("q3_division_by_zero", q3(1, "rx(1/0) q[0];\n"),
     "the integer division `1 / 0` divides by zero", "/0)"),
    ("q3_remainder_by_zero", q3(1, "rx(5 % 0) q[0];\n"),
     "the integer division `5 % 0` divides by zero", "% 0"),
    # ---- a block comment left open ----
    ("q2_open_comment", q2(1, "x q[0]; /* note\nx q[0];\n"), "unterminated comment", "/* note"),
    ("q3_open_comment", q3(1, "x q[0];\n/*\n"), "unterminated comment", "/*"),
    # ---- an angle that is not finite ----
    ("q2_nan", q2(2, "h q[1];\nrx(0/0) q[0];\n"), NOT_FINITE, "0/0"),
    ("q2_log_of_zero", q2(1, "rx(ln(0)) q[0];\n"), NOT_FINITE, "ln(0)"),
    ("q2_overflow", q2(1, "rx(1e308 * 10) q[0];\n"), NOT_FINITE, "1e308"),
    ("q2_prelude_gate", q2(2, "rzz(1/0) q[0], q[1];\n"), NOT_FINITE, "1/0"),
    ("q2_in_a_body", q2(1, "gate g(t) a { rx(1/t) a; }\ng(0) q[0];\n"), NOT_FINITE, "1/t"),
    ("q3_real_nan", q3(1, "rx(0.0/0) q[0];\n"), NOT_FINITE, "0.0/0"),
    ("q3_exp_overflow", q3(1, "ry(exp(1000)) q[0];\n"), NOT_FINITE, "exp(1000)"),
    ("q3_constant", q3(1, "const float big = 1e300 * 1e300;\nrz(big) q[0];\n"), NOT_FINITE,
     "big) q"),
    ("q3_u_angle", q3(1, "U(0, sqrt(-1), 0) q[0];\n"), NOT_FINITE, "sqrt(-1)"),
    # ---- a gate body that names what is not its own ----
    ("q2_global_element", q2(2, "gate g a { x q[0]; }\ng q[1];\n"),
     "`q` is not a qubit argument of `g`", "q[0]; }"),
    ("q3_global_register", q3(2, "gate g a { cx a, q; }\n"), "`q` is not a qubit argument of `g`",
     "q; }"),
    ("q3_indexed_argument", q3(2, "gate g a, b { x a[0]; }\n"),
     "`a` is one qubit of `g`, which cannot be indexed", "a[0]"),
]


def place(source, text):
    """The line:column (from 1) of the first occurrence of `text` in `source`."""
    at = source.index(text)
    line = source.count("\n", 0, at) + 1
    return f"{line}:{at - source.rfind(chr(10), 0, at)}"


@pytest.mark.parametrize("source,message,at", [r[1:] for r in REFUSALS],
                         ids=[r[0] for r in REFUSALS])
def test_refused_with_its_message_at_the_place(source, message, at):
    for call in (lambda: vorn.run(source, shots=10, seed=1),
                 lambda: vorn.compile(source, emit="qir")):
        with pytest.raises(vorn.CompileError) as caught:
            call()
        lines = str(caught.value).splitlines()
        assert lines[0] == f"error[QIR0100]: {message}"
        assert lines[1].rsplit(":", 2)[1:] == place(source, at).split(":")


# A definition under the name of a gate that the included file (or the language) gives is told
# and ignored; one under any other name is the program's gate and says nothing.
@pytest.mark.parametrize("source,warning", [
    (q2(1, "gate h a { x a; }\nh q[0];\n"), "`h` is a built-in gate; this definition is never used"),
    (q2(2, "gate CX a, b { }\nCX q[0], q[1];\n", head=Q2_BARE),
     "`CX` is a built-in gate; this definition is never used"),
    (q3(1, "gate sx a { x a; }\nsx q[0];\n"),
     "`sx` is a built-in gate; this definition is never used"),
    (q2(2, "gate cnot a, b { cx b, a; }\ncnot q[0], q[1];\n"), None),
    (q2(1, "gate h a { x a; }\nh q[0];\n", head=Q2_BARE), None),
    (q3(1, "gate sx a { x a; }\nsx q[0];\n", head=Q3_BARE), None),
], ids=["q2_h", "q2_bare_CX", "q3_sx", "q2_cnot", "q2_bare_h", "q3_bare_sx"])
def test_only_definitions_that_are_ignored_warn(source, warning):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        vorn.compile(source, emit="check")
    assert [str(w.message).splitlines()[0] for w in caught] == (
        [f"warning: {warning}"] if warning else [])
