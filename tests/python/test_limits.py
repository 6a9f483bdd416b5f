"""Inputs whose size or kind must be refused before they cost time or memory: drawings of huge
registers, calibration paths that are not regular files, grids beyond the edge limit; and calls
under address-space limits, which take the stack their program needs or raise MemoryError, and
never end the process."""
import os
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

import vorn
from programs import BELL

HUGE = ('OPENQASM 2.0;\ninclude "qelib1.inc";\nqreg q[16777216];\ncreg c[1];\n'
        "h q[0];\ncx q[0],q[16777215];\nmeasure q[0] -> c[0];\n")


@pytest.mark.parametrize("emit", ["circuit", "latex", "svg"])
def test_drawing_of_a_huge_register_is_refused(emit):
    with pytest.raises(vorn.CompileError) as caught:
        vorn.compile(HUGE, emit=emit)
    assert str(caught.value) == ("error: cannot draw this program: 16777216 qubits by 3 operations "
                                 "are more than the 4194304 cells a drawing may have")


def test_every_other_writer_still_takes_the_huge_register():
    assert "qreg q[16777216];" in vorn.compile(HUGE, emit="qasm2")


def test_calibration_fifo_is_refused_without_waiting_for_a_writer(tmp_path):
    fifo = tmp_path / "calibration"
    os.mkfifo(fifo)
    # A writer in another process (the call may hold the interpreter lock while it reads the
    # options): a reader blocked in its open gets a calibration, so a regression fails instead
    # of hanging. The fix never opens the FIFO, and the writer waits until it is killed.
    writer = subprocess.Popen(["sh", "-c", 'echo "cx 0 1 0.01" > "$0"', str(fifo)])
    try:
        with pytest.raises(ValueError) as caught:
            vorn.run(BELL, shots=10, seed=1, calibration=str(fifo))
    finally:
        writer.kill()
        writer.wait()
    assert str(caught.value) == f"cannot read calibration {fifo}: the file is not a regular file"


@pytest.mark.parametrize("grid", ["grid:2x444423", "grid:708x708"])
def test_grid_beyond_the_edge_limit_is_refused(grid):
    with pytest.raises(ValueError) as caught:
        vorn.compile(BELL, coupling=grid)
    assert str(caught.value) == f"unknown coupling map `{grid}`"



def calls_deep(depth=9999):
    """QIR whose entry calls a chain of `depth` functions, the last of which applies h: inlined at
    the lowering's depth limit, which needs a stack of about 41 MiB."""
    text = ["define void @main() #0 {\nentry:\n  call void @f0()\n  ret void\n}\n"]
    for i in range(depth):
        callee = f"@f{i + 1}()" if i + 1 < depth else "@__quantum__qis__h__body(ptr null)"
        text.append(f"define void @f{i}() {{\nentry:\n  call void {callee}\n  ret void\n}}\n")
    text.append("declare void @__quantum__qis__h__body(ptr)\n"
                'attributes #0 = { "entry_point" "qir_profiles"="base_profile" '
                '"required_num_qubits"="1" "required_num_results"="0" }\n')
    return "".join(text)


# A function that calls itself 5 times, applying h after each return: only running the recursion
# tells how deep it goes, so it needs the stack of the lowering's whole depth limit.
RECURSIVE = """define void @f(i64 %n) {
entry:
  %z = icmp eq i64 %n, 0
  br i1 %z, label %done, label %rec
rec:
  %m = sub i64 %n, 1
  call void @f(i64 %m)
  call void @__quantum__qis__h__body(ptr null)
  br label %done
done:
  ret void
}
define void @main() #0 {
entry:
  call void @f(i64 5)
  ret void
}
declare void @__quantum__qis__h__body(ptr)
attributes #0 = { "entry_point" "required_num_qubits"="1" "required_num_results"="0" }
"""


def run_script(script, timeout=300):
    run = subprocess.run([sys.executable, "-"], input=script, capture_output=True, text=True,
                         timeout=timeout)
    assert (run.returncode, run.stderr) == (0, "")
    return run.stdout


needs_a_limit = pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                                   reason="AddressSanitizer reserves more address space than "
                                          "the limit")

# The calls below in a fresh interpreter, under an address-space limit of its own use (after the
# import and the source) plus `mib` MiB. Each prints its answer or the MemoryError it raised.
UNDER_A_LIMIT = """
import resource, vorn
BELL, SOURCE = {bell!r}, {source!r}
size = next(int(line.split()[1]) for line in open("/proc/self/status")
            if line.startswith("VmSize:"))
cap = (size + {mib} * 1024) * 1024
resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
for call in {calls}:
    try:
        print(call())
    except MemoryError as e:
        print("MemoryError:", e)
"""


def under_a_limit(mib, calls, source=""):
    return run_script(UNDER_A_LIMIT.format(bell=BELL, source=source, mib=mib, calls=calls))


BELL_RUN = "[lambda: sorted(vorn.run(BELL, shots=1000, seed=1))]"
COMPILED = '[lambda: vorn.compile(SOURCE, emit="qasm2").count("h q[0];")]'
# Denser from 225 to 300, where a worker that took the largest stack there was room for compiled
# the chain by chance and then failed from 275 on.
LIMITS = [40, 60, 80, 120, 160, 200, 225, 235, 250, 275, 300, 600]


# Each call takes the stack its program needs and no more: a lone Bell run fits under the
# smallest limit, and the chain at the lowering's depth limit, once it fits, fits under every
# larger one. Every call answers or raises MemoryError; none ends the process.
@needs_a_limit
@pytest.mark.parametrize("calls, source, answer", [(BELL_RUN, "", "['00', '11']\n"),
                                                   (COMPILED, calls_deep(), "1\n")],
                         ids=["bell", "chain"])
def test_a_call_that_runs_under_a_limit_runs_under_every_larger_one(calls, source, answer):
    with ThreadPoolExecutor(4) as pool:
        outs = list(pool.map(lambda mib: under_a_limit(mib, calls, source), LIMITS))
    assert all(out == answer or out.startswith("MemoryError: ") for out in outs), outs
    runs = [out == answer for out in outs]
    assert runs[-1] and all(runs[runs.index(True):]), dict(zip(LIMITS, outs))
    if source == "":
        assert all(runs), dict(zip(LIMITS, outs))


# 40 MiB above the interpreter's use, the recursion 5 calls deep is refused, with the stack it
# needs and why, before it is lowered, by compile and by diff; a 3,000-deep chain, whose depth
# is known before, compiles there, is compared and simulated for the run report.
@needs_a_limit
def test_a_recursion_is_refused_the_stack_of_the_depth_limit_with_its_reason():
    out = under_a_limit(40, f"[lambda: vorn.compile({RECURSIVE!r}, emit='qasm2', opt=0), "
                            f"lambda: vorn.diff({RECURSIVE!r}), "
                            "lambda: vorn.compile(SOURCE, emit='qasm2').count('h q[0];'), "
                            "lambda: vorn.diff(SOURCE), "
                            "lambda: 'P(q0 = 1) = 0.500000' in vorn.compile(SOURCE, emit='run'), "
                            "lambda: sorted(vorn.run(BELL, shots=1000, seed=1))]",
                        calls_deep(3000)).splitlines()
    for line in out[:2]:
        assert re.fullmatch(r"MemoryError: cannot reserve \d+ MiB for the call's stack: "
                            r"`f` recurses, and its calls may nest 10000 deep", line), out
    assert out[2:] == ["1", "equivalent", "True", "['00', '11']"]
    assert vorn.compile(RECURSIVE, emit="qasm2", opt=0).count("h q[0];") == 5


# Under a limit `mib` MiB above the process's use, the calls of a thread made with a 300 MiB stack
# before it run on that stack, the recursion included, whatever room the limit leaves: more room
# must never move them to a stack too small for them. Then the main thread's call, whose stack
# grows into address space that may not be there, which takes a stack of its own or is refused.
ON_A_LARGE_THREAD = """
import resource, threading, vorn
BELL, RECURSIVE = {bell!r}, {recursive!r}
threading.stack_size(300 << 20)
limited, done = threading.Event(), threading.Event()
results = []
def calls():
    limited.wait()
    for call in (lambda: vorn.compile(RECURSIVE, emit="qasm2", opt=0).count("h q[0];"),
                 lambda: sorted(vorn.run(BELL, shots=1000, seed=1))):
        try:
            results.append(call())
        except MemoryError as e:
            results.append(str(e))
    done.set()
large = threading.Thread(target=calls)
large.start()
size = next(int(line.split()[1]) for line in open("/proc/self/status")
            if line.startswith("VmSize:"))
cap = (size + {mib} * 1024) * 1024
resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
limited.set()
done.wait()
try:
    results.append(sorted(vorn.run(BELL, shots=1000, seed=1)))
except MemoryError as e:
    results.append(str(e))
print(results)
large.join()
"""
ROOMS = [2, 4, 6, 8, 12, 16, 24, 32, 40, 48]


@needs_a_limit
def test_a_thread_whose_own_stack_holds_the_work_runs_it_under_every_limit():
    with ThreadPoolExecutor(4) as pool:
        outs = list(pool.map(lambda mib: eval(run_script(ON_A_LARGE_THREAD.format(
            bell=BELL, recursive=RECURSIVE, mib=mib))), ROOMS))
    assert all(out[:2] == [5, ["00", "11"]] for out in outs), dict(zip(ROOMS, outs))
    main = [out[2] for out in outs]
    assert main[0] == "cannot reserve 4 MiB for the call's stack", main
    answered = [m == ["00", "11"] for m in main]
    assert answered[-1] and all(answered[answered.index(True):]), main


# A 9,000-deep chain under limits that leave no room for what it needs: the error says what could
# not be had, the stack or the memory of the rest of the call, not only that an allocation threw.
@needs_a_limit
@pytest.mark.parametrize("mib", [8, 12, 14, 16, 20])
def test_a_call_refused_for_memory_says_what_it_could_not_have(mib):
    out = under_a_limit(mib, COMPILED, calls_deep(9000)).strip()
    assert re.fullmatch(r"MemoryError: cannot (allocate the memory this call needs|"
                        r"reserve 37 MiB for the call's stack)", out), out


# 100 MB of comments and blank lines around Bell, under a 1 GiB address-space limit: the lexer
# keeps room for the tokens the source can hold, not one per byte (1.6 GB here).
MOSTLY_BLANK = """
import resource, vorn
filler = ("// a comment line of some length\\n" + " " * 31 + "\\n") * (100 * 2**20 // 64)
source = {bell!r}.replace("h q[0];", filler + "h q[0];")
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
print(sorted(vorn.run(source, shots=100, seed=1)), vorn.compile(source, emit="qasm2") == {qasm2!r})
"""


def test_a_source_of_comments_and_blanks_needs_no_room_per_byte():
    script = MOSTLY_BLANK.format(bell=BELL, qasm2=vorn.compile(BELL, emit="qasm2"))
    assert run_script(script) == "['00', '11'] True\n"


# ---- OpenQASM sources of many lines ----

# A 50 MB source of blanks or of line feeds between two statements, the second one wrong: the
# peak of the call in a fresh interpreter, and where the error is shown. Line feeds cost no more
# than blanks (they took 4 bytes each for the line table, 5 with its growth).
MANY_LINES = """
import resource, vorn
source = "OPENQASM 3;\\nqubit[2] q;\\n" + {fill!r} * (50 << 20) + "cx q[0], q[2];\\n"
try:
    vorn.compile(source, emit="check")
except vorn.CompileError as e:
    print(str(e).splitlines()[1].strip())
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def test_a_source_of_line_feeds_peaks_as_one_of_blanks():
    blanks, feeds = (run_script(MANY_LINES.format(fill=fill)).split("\n")[:2] for fill in " \n")
    assert blanks[0] == f"--> program.ll:3:{(50 << 20) + 10}"
    assert feeds[0] == f"--> program.ll:{(50 << 20) + 3}:10"
    assert int(feeds[1]) <= 1.5 * int(blanks[1])


# ---- OpenQASM loop limits ----

SUM60 = " + ".join(["0.001"] * 60)
BARRIERS10 = "barrier q; " * 10
OPS = "the program expands to more than 5000000 operations"


def qasm3(*lines):
    return "OPENQASM 3;\n" + "\n".join(lines) + "\n"


# Each limit refuses only what passes it, with its own message: the work of unrolling is bounded
# apart from the operations, so loops of long statements or of many statements compile, gates
# that make nothing make no operations, a program of exactly the operation limit is measured,
# and nests whose operations pass the limit are refused for them, not for their work: at their
# innermost loop, once its first pass shows what every pass makes, before they expand. A nest
# of passes that make nothing is never refused for its operations.
# Accepted programs give the check line at -O0, which counts every gate unrolled; refused ones
# the message and where it points.
LOOP_LIMITS = [
    (qasm3("qubit[1] q;", f"for int i in [0:999999] {{ rz({SUM60}) q[0]; }}"),
     "ok: 1 qubits, 0 results, 1000000 gates, depth 1000000, profile base_profile"),
    (qasm3("qubit[2] q;", f"for int i in [0:4999999] {{ {BARRIERS10}}}"),
     "ok: 2 qubits, 0 results, 0 gates, depth 0, profile base_profile"),
    (qasm3("qubit[2] q;", "for int i in [0:9] { for int j in [0:999999] { x q[0]; x q[1]; } }"),
     (OPS, "3:46")),
    (qasm3("qubit[2] q;", "for int i in [0:4999999] { x q[0]; x q[1]; }"), (OPS, "3:26")),
    # 2^40 passes would unroll past the bound, but their ops pass the limit first.
    (qasm3("qubit[1] q;", "for int i in [0:1048576] { for int j in [0:1048576] { x q[0]; } }"),
     (OPS, "3:53")),
    (qasm3("qubit[2] q;", "for int i in [0:100] { for int j in [0:1048576] { "
                          "for int k in [0:1048576] { x q[0]; h q[1]; } } }"),
     (OPS, "3:76")),
    (qasm3("qubit[2] q;", "for int i in [0:1000000] { for int j in [0:6] { cx q[0], q[1]; } }"),
     (OPS, "3:47")),
    # The test comes before each pass, so the last one may carry the count past the limit.
    (qasm3("qubit[2500001] q;", "for int i in [0:1] { x q; }"),
     "ok: 2500001 qubits, 0 results, 5000002 gates, depth 2, profile base_profile"),
    (qasm3("qubit[1] q;", "bit c;", "c = measure q;",
           "for int i in [0:499] { for int j in [0:999] { if (c) { } } }"),
     "ok: 1 qubits, 1 results, 0 gates, depth 0, profile adaptive_profile"),
    (qasm3("qubit[1] q;", "gate nop a { }", "for int i in [0:2999999] { nop q[0]; }",
           "for int i in [0:2999999] { nop q[0]; }"),
     "ok: 1 qubits, 0 results, 0 gates, depth 0, profile base_profile"),
    (qasm3("qubit[1] q;", "gate nop a { }",
           "for int i in [0:999] { for int j in [0:5000] { nop q[0]; } }"),
     "ok: 1 qubits, 0 results, 0 gates, depth 0, profile base_profile"),
    (qasm3("qubit[2] q;", "bit[2] c;", "for int i in [0:2499999] { x q; }", "c = measure q;"),
     "ok: 2 qubits, 2 results, 5000000 gates, depth 2500000, profile base_profile"),
    # Past the limit, the next statement that makes ops is refused, a measurement too.
    (qasm3("qubit[2] q;", "bit[2] c;", "for int i in [0:2499999] { x q; }", "x q[0];",
           "c = measure q;"),
     (OPS, "6:1")),
]


def test_loop_limits_refuse_only_what_passes_them():
    for source, expected in LOOP_LIMITS:
        if isinstance(expected, str):
            assert vorn.compile(source, emit="check", opt=0) == expected + "\n", source[:80]
            continue
        with pytest.raises(vorn.CompileError) as caught:
            vorn.compile(source, emit="check", opt=0)
        lines = str(caught.value).splitlines()
        assert (lines[0], lines[1].split(":", 1)[1]) == (f"error[QIR0100]: {expected[0]}",
                                                        expected[1]), source[:80]


# ---- What the counting of unrolled work accepts now, against Qiskit ----

# Small forms of the programs the limits above now accept: calls of gates that make nothing (in
# nests of loops, inside gates with real ones, over registers, under an `if`), empty `if` blocks,
# barriers in loops, loops of long statements, gates over registers before measuring them. Each
# then makes real gates and measurements, whose distribution must be Qiskit's.
IDLE3 = ('OPENQASM 3.0;\ninclude "stdgates.inc";\nqubit[2] q;\nbit[2] c;\n'
         "gate idle a { }\ngate idle2 a, b { idle a; idle b; }\n")
IDLE2 = ('OPENQASM 2.0;\ninclude "qelib1.inc";\nqreg q[2];\ncreg m[1];\ncreg c[2];\n'
         "gate idle a { }\ngate idle2 a, b { idle a; idle b; }\n")
TAIL3 = "ry(0.7) q[1];\ncx q[1], q[0];\nrz(0.4) q[0];\nh q[0];\nc = measure q;\n"
COUNTED_LATE = {
    "idle-nests": IDLE3 + "h q[0];\nfor int i in [0:2] { for int j in [0:3] { idle q[0]; "
                          "idle2 q[0], q[1]; idle q; } }\n" + TAIL3,
    "idle-in-a-gate": IDLE3 + "gate wrap a, b { idle a; h a; idle2 a, b; cx a, b; idle b; }\n"
                              "for int i in [0:2] { wrap q[0], q[1]; idle q; }\n" + TAIL3,
    "empty-ifs": IDLE3 + "bit[1] m;\nh q[0];\nm[0] = measure q[0];\nif (m[0]) { }\n"
                         "for int i in [0:3] { if (m[0]) { idle q; } }\n"
                         "if (m[0]) { idle q[1]; idle2 q[0], q[1]; }\nx q;\n" + TAIL3,
    "barriers-and-long-statements": IDLE3 + f"h q;\nfor int i in [0:3] {{ barrier q; "
                                            f"rz({SUM60}) q[0]; barrier q[0], q[1]; x q; sx q; "
                                            "}\n" + TAIL3,
    "qasm2": IDLE2 + "h q[0];\nidle q;\nidle2 q[0],q[1];\nbarrier q;\nmeasure q[0] -> m[0];\n"
                     "if (m==1) idle q[1];\nif (m==0) idle2 q[0],q[1];\nry(0.7) q[1];\n"
                     "cx q[1],q[0];\nrz(0.4) q[0];\nh q[0];\nmeasure q -> c;\n",
}


def qiskit_counts(source, seed, shots):
    """Aer's counts of Qiskit's reading of an OpenQASM 2 or 3 text, keyed like vorn's."""
    qiskit = pytest.importorskip("qiskit", reason="qiskit is not installed")
    qiskit_aer = pytest.importorskip("qiskit_aer", reason="qiskit-aer is not installed")
    if source.startswith("OPENQASM 2"):
        circuit = qiskit.qasm2.loads(
            source, custom_instructions=qiskit.qasm2.LEGACY_CUSTOM_INSTRUCTIONS)
    else:
        pytest.importorskip("qiskit_qasm3_import", reason="qiskit-qasm3-import is not installed")
        circuit = qiskit.qasm3.loads(source)
    simulator = qiskit_aer.AerSimulator(seed_simulator=seed)
    # The gates the text defines, in Aer's own (a full transpile takes ten times as long).
    from qiskit.transpiler import PassManager
    from qiskit.transpiler.passes import HighLevelSynthesis
    circuit = PassManager([HighLevelSynthesis(target=simulator.target)]).run(circuit)
    counts = simulator.run(circuit, shots=shots).result().get_counts()
    return {key.replace(" ", "")[::-1]: n for key, n in counts.items()}


def does_what_qiskit_reads(source, writers=("qasm3", "qasm2"), shots=2000):
    """vorn's counts of `source`, and Qiskit's of what each writer makes of it, against Qiskit's
    counts of `source` itself."""
    pytest.importorskip("scipy.stats", reason="scipy is not installed")
    from programs import homogeneous
    want = qiskit_counts(source, 3, shots)
    assert homogeneous(vorn.run(source, shots=shots, seed=3), want) > 1e-3
    for emit in writers:
        written = vorn.compile(source, emit=emit)
        assert homogeneous(qiskit_counts(written, 4, shots), want) > 1e-3, (emit, written)


@pytest.mark.parametrize("name", list(COUNTED_LATE))
def test_newly_accepted_shapes_do_what_qiskit_reads(name):
    does_what_qiskit_reads(COUNTED_LATE[name])


# ---- Programs that end at the block limit, against Qiskit ----

# A program of exactly 5,000,000 blocks is now accepted however it ends: with a `while`, an `if`
# without else, or an `if` on two bits around another. Their small forms, after passes of empty
# `if`s, must do what Qiskit reads, and so must vorn's written OpenQASM where Qiskit reads it:
# OpenQASM 2 branches on one bit to gates only, and a `while` is written as a machine of blocks over
# `bool` variables, which Qiskit's reader refuses.
PASSES_OF_IFS = IDLE3 + ("bit[1] m;\nh q[0];\nm[0] = measure q[0];\n"
                         "for int i in [1:3] { if (m[0]) { } }\n")
AT_THE_BLOCK_LIMIT = {
    "while": (PASSES_OF_IFS + "while (m[0]) { h q[0]; m[0] = measure q[0]; }\n" + TAIL3, ()),
    "if": (PASSES_OF_IFS + TAIL3 + "if (m[0]) { c[1] = measure q[0]; }\n", ("qasm3",)),
    "if-on-two-bits": (PASSES_OF_IFS + "bit[2] w;\nh q[1];\nw[0] = measure q[1];\n"
                       "w[1] = measure q[0];\nif (w == 1) { if (m[0]) { x q[1]; } }\n" + TAIL3,
                       ("qasm3",)),
}


@pytest.mark.parametrize("name", list(AT_THE_BLOCK_LIMIT))
def test_shapes_that_end_at_the_block_limit_do_what_qiskit_reads(name):
    does_what_qiskit_reads(*AT_THE_BLOCK_LIMIT[name])
