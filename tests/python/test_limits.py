"""Inputs whose size or kind must be refused before they cost time or memory: drawings of huge
registers, calibration paths that are not regular files, grids beyond the edge limit; and calls
under address-space limits, which run on the stack there is room for or raise MemoryError, and
never end the process."""
import os
import subprocess
import sys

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
    the lowering's depth limit, which the worker's stack is sized for."""
    text = ["define void @main() #0 {\nentry:\n  call void @f0()\n  ret void\n}\n"]
    for i in range(depth):
        callee = f"@f{i + 1}()" if i + 1 < depth else "@__quantum__qis__h__body(ptr null)"
        text.append(f"define void @f{i}() {{\nentry:\n  call void {callee}\n  ret void\n}}\n")
    text.append("declare void @__quantum__qis__h__body(ptr)\n"
                'attributes #0 = { "entry_point" "qir_profiles"="base_profile" '
                '"required_num_qubits"="1" "required_num_results"="0" }\n')
    return "".join(text)


# A function that calls itself 9999 times, applying h after each return: only running the
# recursion tells how deep it goes, so it needs the stack of the lowering's whole depth limit.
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
  call void @f(i64 9999)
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


# Under an address-space limit that leaves room for a worker of 32 MiB of stack and the heap of
# a compilation, none for one of 256 MiB: the main thread's calls run on the smaller worker,
# which holds programs whose calls nest as deep as it allows; the recursive one, which may nest
# to the lowering's limit, is refused as out of memory, not a crash. A thread whose own stack is
# larger than the worker's compiles it there.
NO_ROOM_FOR_THE_WORKER = """
import resource, threading, vorn
# The large thread's stack stays in place until the end, so that the limit keeps leaving no room.
threading.stack_size(300 << 20)
limited, compiled, done = threading.Event(), threading.Event(), threading.Event()
results = []
def compile_here():
    limited.wait()
    results.append(vorn.compile(RECURSIVE, emit="qasm2", opt=0))
    compiled.set()
    done.wait()
large = threading.Thread(target=compile_here)
large.start()
size = next(int(line.split()[1]) for line in open("/proc/self/status")
            if line.startswith("VmSize:"))
cap = (size + 56 * 1024) * 1024
resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
limited.set()
compiled.wait()
print(results[0].count("h q[0];"))
for call in (lambda: vorn.compile(RECURSIVE, emit="qasm2", opt=0),
             lambda: vorn.compile(CHAIN, emit="qasm2").count("h q[0];"),
             lambda: sorted(vorn.run(BELL, shots=1000, seed=1))):
    try:
        print(call())
    except MemoryError as e:
        print(e)
done.set()
large.join()
"""


def test_no_room_for_the_workers_stack_runs_what_a_smaller_stack_holds():
    script = (f"BELL = {BELL!r}\nRECURSIVE = {RECURSIVE!r}\nCHAIN = {calls_deep(300)!r}\n"
              + NO_ROOM_FOR_THE_WORKER)
    assert run_script(script) == ("9999\n" "cannot reserve a 256 MiB stack for the worker thread\n"
                                  "1\n" "['00', '11']\n")


# The program that compiles at the lowering's depth limit, under address-space limits around
# what a 256 MiB worker and the compilation need together: each call raises MemoryError or
# compiles, and the process never ends on its own.
AT_A_LIMIT = """
import resource, vorn
SOURCE = {source!r}
resource.setrlimit(resource.RLIMIT_AS, ({mib} << 20, {mib} << 20))
try:
    print(vorn.compile(SOURCE, emit="qasm2").count("h q[0];"))
except MemoryError:
    print("MemoryError")
"""


@pytest.mark.parametrize("mib", [280, 300, 330, 360, 390])
def test_running_out_of_memory_on_the_worker_is_memory_error(mib):
    assert run_script(AT_A_LIMIT.format(source=calls_deep(), mib=mib)) in ("1\n", "MemoryError\n")


BELL_AT_A_LIMIT = """
import resource, vorn
resource.setrlimit(resource.RLIMIT_AS, ({mib} << 20, {mib} << 20))
counts = vorn.run({bell!r}, shots=1000, seed=1)
print(sorted(counts), sum(counts.values()))
"""


@pytest.mark.parametrize("mib", [250, 260, 270])
def test_a_call_that_needs_little_stack_runs_without_room_for_256_mib(mib):
    assert run_script(BELL_AT_A_LIMIT.format(mib=mib, bell=BELL)) == "['00', '11'] 1000\n"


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
# and nests whose operations pass the limit are refused where they do, not for their work.
# Accepted programs give the check line at -O0, which counts every gate unrolled; refused ones
# the message and where it points.
LOOP_LIMITS = [
    (qasm3("qubit[1] q;", f"for int i in [0:999999] {{ rz({SUM60}) q[0]; }}"),
     "ok: 1 qubits, 0 results, 1000000 gates, depth 1000000, profile base_profile"),
    (qasm3("qubit[2] q;", f"for int i in [0:4999999] {{ {BARRIERS10}}}"),
     "ok: 2 qubits, 0 results, 0 gates, depth 0, profile base_profile"),
    (qasm3("qubit[2] q;", "for int i in [0:9] { for int j in [0:999999] { x q[0]; x q[1]; } }"),
     (OPS, "3:56")),
    # 2^40 passes would unroll past the bound, but their ops pass the limit first.
    (qasm3("qubit[1] q;", "for int i in [0:1048576] { for int j in [0:1048576] { x q[0]; } }"),
     (OPS, "3:53")),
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
