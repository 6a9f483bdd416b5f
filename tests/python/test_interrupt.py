"""Ctrl-C during a long call: the call raises KeyboardInterrupt soon after the signal, leaves no
thread behind, and the next call gives what it gave before. Each workload runs for seconds to
tens of seconds uninterrupted."""
import functools
import os
import platform
import random
import signal
import subprocess
import sys
import threading
import time

import pytest

import vorn
from programs import BELL, GHZ5, call_chain, calls_itself, measure_all, qasm2

# Generous: the calls stop within a few tens of milliseconds; the machine may be busy.
LATENCY_BOUND = 2.0


def layers(qubits, depth, seed=7):
    """`depth` layers of rotations on every qubit and two staggered rows of cx gates: a state
    whose every qubit depends on every other, so no light cone or branch is small."""
    rng = random.Random(seed)
    body = ""
    for _ in range(depth):
        body += "".join(f"rx({rng.uniform(0.1, 3.0):.4f}) q[{q}];\n" for q in range(qubits))
        body += "".join(f"cx q[{q}],q[{q + 1}];\n" for q in range(0, qubits - 1, 2))
        body += "".join(f"cx q[{q}],q[{q + 1}];\n" for q in range(1, qubits - 1, 2))
    return body


def random_cx(qubits, gates, seed=3):
    rng = random.Random(seed)
    return "".join(f"cx q[{a}],q[{b}];\n"
                   for a, b in (rng.sample(range(qubits), 2) for _ in range(gates)))


def ring(qubits):
    return " + ".join(f"Z{q} Z{(q + 1) % qubits}" for q in range(qubits))


def long_source(qubits=100, gates=5_000_000, seed=5):
    """A 50 MB source: a thousand random lines repeated."""
    rng = random.Random(seed)
    block = ""
    for _ in range(1000):
        a = rng.randrange(qubits - 1)
        block += f"h q[{a}];\n" if rng.random() < 0.6 else f"cx q[{a}],q[{a + 1}];\n"
    return qasm2(qubits, block * (gates // 1000), clbits=0)


UNROLLED = ('OPENQASM 3.0;\ninclude "stdgates.inc";\nqubit[1] q;\n'
            "for int i in [0:4999999] { rx(i * 0.001) q[0]; }\n")

# 3,000,000 ops, which a writer turns into text for about a second at the end of the compile.
THREE_MILLION = ('OPENQASM 3.0;\ninclude "stdgates.inc";\nqubit[2] q;\n'
                 "for int i in [0:1499999] { rx(i * 0.001) q[0]; cx q[0], q[1]; }\n")

# 1,400,000 blocks, two per pass: the QIR writer types, names and writes every one of them.
MANY_BLOCKS = ('OPENQASM 3.0;\ninclude "stdgates.inc";\nqubit[2] q;\nbit[1] c;\n'
               "for int i in [0:699999] { c[0] = measure q[0]; if (c[0]) x q[1]; }\n")


def nested_branches(levels, measured_once=False):
    """An adaptive-profile QIR entry point of `levels` branches nested one in another: level i
    measures qubit 0 into result i and goes a level deeper when it reads 1; the innermost applies
    y to qubit 1, and every level joins again on the way out. `measured_once`: qubit 0 is
    measured once, before the first level, and every level tests that bit with nothing else in
    it, so that each if header waits for the innermost statement."""
    results = 1 if measured_once else levels
    lines = ["define void @main() #0 {", "entry:"]
    if measured_once:
        lines += ["  call void @__quantum__qis__mz__body(ptr null, ptr null)",
                  "  %m = call i1 @__quantum__qis__read_result__body(ptr null)"]
    lines.append("  br label %l0")
    for i in range(levels):
        result = f"ptr inttoptr (i64 {i} to ptr)"
        deeper = f"l{i + 1}" if i + 1 < levels else "leaf"
        test = "%m" if measured_once else f"%m{i}"
        lines.append(f"l{i}:")
        if not measured_once:
            lines += [f"  call void @__quantum__qis__mz__body(ptr null, {result})",
                      f"  %m{i} = call i1 @__quantum__qis__read_result__body({result})"]
        lines.append(f"  br i1 {test}, label %{deeper}, label %j{i}")
    lines += ["leaf:", "  call void @__quantum__qis__y__body(ptr inttoptr (i64 1 to ptr))",
              f"  br label %j{levels - 1}"]
    for i in reversed(range(levels)):
        lines += [f"j{i}:", f"  br label %j{i - 1}" if i else "  ret void"]
    lines += ["}", "declare void @__quantum__qis__y__body(ptr)",
              "declare void @__quantum__qis__mz__body(ptr, ptr)",
              "declare i1 @__quantum__qis__read_result__body(ptr)",
              'attributes #0 = { "entry_point" "qir_profiles"="adaptive_profile" '
              f'"required_num_qubits"="2" "required_num_results"="{results}" }}']
    return "\n".join(lines) + "\n"


NESTED = nested_branches(1200)

# One measurement read by 700,000 branches: 1,400,000 blocks through the profile checks, the
# optimiser and the QIR writer, and 190 MB of QIR handed back as a str.
ONE_MEASUREMENT_READ_OFTEN = ('OPENQASM 3.0;\ninclude "stdgates.inc";\nqubit[2] q;\nbit[1] c;\n'
                              "c[0] = measure q[0];\n"
                              "for int i in [0:699999] { if (c[0]) x q[1]; }\n")


def gates_after_a_branch(gates):
    """A QIR entry point that branches on a measurement and then calls `gates` gates in one
    block: 40 MB to parse, and nothing for the inliner to do."""
    lines = ["define void @main() #0 {", "entry:",
             "  call void @__quantum__qis__mz__body(ptr null, ptr null)",
             "  %m = call i1 @__quantum__qis__read_result__body(ptr null)",
             "  br i1 %m, label %then, label %rest", "then:",
             "  call void @__quantum__qis__x__body(ptr inttoptr (i64 1 to ptr))",
             "  br label %rest", "rest:"]
    lines += ["  call void @__quantum__qis__h__body(ptr inttoptr (i64 1 to ptr))"] * gates
    lines += ["  ret void", "}", "declare void @__quantum__qis__x__body(ptr)",
              "declare void @__quantum__qis__h__body(ptr)",
              "declare void @__quantum__qis__mz__body(ptr, ptr)",
              "declare i1 @__quantum__qis__read_result__body(ptr)",
              'attributes #0 = { "entry_point" "qir_profiles"="adaptive_profile" '
              '"required_num_qubits"="2" "required_num_results"="1" }']
    return "\n".join(lines) + "\n"


GATES_AFTER_A_BRANCH = gates_after_a_branch(600_000)

# 10,000 levels: 600 MB of OpenQASM 3, each statement deep in the nest with 40 kB of indentation.
DEEP_NEST = nested_branches(10_000)
# 10,000 levels of tests alone: their headers, 200 MB, all come with the innermost statement.
DEEP_TESTS = nested_branches(10_000, measured_once=True)


def ladder(rungs):
    """An adaptive-profile QIR entry point of `rungs` measured branches on qubits 0-2 and results
    0-1: each rung applies h, measures, reads the result and goes on to the next rung when it
    reads 1; every false edge goes to the one `done` block."""
    lines = ["define void @main() #0 {", "entry:", "  br label %r0"]
    for i in range(rungs):
        qubit = f"ptr inttoptr (i64 {i % 3} to ptr)"
        result = f"ptr inttoptr (i64 {i % 2} to ptr)"
        following = f"r{i + 1}" if i + 1 < rungs else "done"
        lines += [f"r{i}:", f"  call void @__quantum__qis__h__body({qubit})",
                  f"  call void @__quantum__qis__mz__body({qubit}, {result})",
                  f"  %c{i} = call i1 @__quantum__qis__read_result__body({result})",
                  f"  br i1 %c{i}, label %{following}, label %done"]
    lines += ["done:", "  ret void", "}", "declare void @__quantum__qis__h__body(ptr)",
              "declare void @__quantum__qis__mz__body(ptr, ptr)",
              "declare i1 @__quantum__qis__read_result__body(ptr)",
              'attributes #0 = { "entry_point" "qir_profiles"="adaptive_profile" '
              '"required_num_qubits"="3" "required_num_results"="2" }']
    return "\n".join(lines) + "\n"


# 40,000 rungs, all of whose false edges join in one block: a compile of about a second.
LADDER = ladder(40_000)


@functools.cache
def straight_line(blocks, entry=True):
    """A QIR function of `blocks` blocks in a line, each applying x and branching to the next: 80
    MB at a million blocks. Without `entry` nothing marks it as the entry point, and its compile
    is refused once the module is read."""
    name, attributes = ("main", " #0") if entry else ("line", "")
    lines = [f"define void @{name}(){attributes} {{", "entry:", "  br label %b0"]
    for i in range(blocks):
        lines += [f"b{i}:", "  call void @__quantum__qis__x__body(ptr null)",
                  f"  br label %b{i + 1}" if i + 1 < blocks else "  ret void"]
    lines += ["}", "declare void @__quantum__qis__x__body(ptr)",
              'attributes #0 = { "entry_point" "qir_profiles"="adaptive_profile" '
              '"required_num_qubits"="1" "required_num_results"="0" }']
    return "\n".join(lines) + "\n"


def refused(source):
    with pytest.raises(vorn.CompileError):
        vorn.compile(source, emit="check")


def refused_again_and_again(source, seconds=30.0):
    """Compiles a source that is refused in well under a second, again and again for `seconds`:
    the signal finds one of those compiles at work."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        with pytest.raises(vorn.CompileError):
            vorn.compile(source, emit="check")


# Each takes seconds to tens of seconds uninterrupted; `tmp` is a directory for files.
CALLS = {
    # Sampled from one state: the shot loop.
    "run": lambda tmp: vorn.run(BELL, shots=10**9, seed=1),
    # Every measurement splits (an h follows each, so none is final): many explored runs of
    # many gates.
    "diff": lambda tmp: vorn.diff(qasm2(13, layers(13, 4) + measure_all(13) + "h q;\n")),
    # Many terms, each on a full 21-qubit state.
    "expectation": lambda tmp: vorn.expectation(qasm2(21, layers(21, 20), clbits=0), ring(21)),
    # Routing trials of a long program onto a grid.
    "compile": lambda tmp: vorn.compile(qasm2(200, random_cx(200, 40000) + measure_all(200)),
                                        emit="qasm2", coupling="grid:10x20"),
    # One run of 24 qubits prepares the state every shot is drawn from: the gates of that run.
    "run of one state": lambda tmp: vorn.run(qasm2(24, layers(24, 40) + measure_all(24)),
                                             shots=1, seed=1),
    "expectation of one state": lambda tmp: vorn.expectation(qasm2(24, layers(24, 40), clbits=0),
                                                             ring(24)),
    # Matrix product states over 60 qubits.
    "wide run": lambda tmp: vorn.run(qasm2(60, layers(60, 30) + measure_all(60)), shots=1000,
                                     seed=1),
    # Lexing, building and optimising five million gates.
    "compile of a long source": lambda tmp: vorn.compile(long_source()),
    "compile of a long loop": lambda tmp: vorn.compile(UNROLLED),
    # The distances between every two of 4096 qubits, weighed by a calibration.
    "compile onto a calibrated map": lambda tmp: vorn.compile(
        BELL, coupling="ring:4096", calibration=str(calibration_file(tmp))),
    # The writers at the end of a long compile (see NEAR_THE_END).
    "JSON writer": lambda tmp: vorn.compile(THREE_MILLION, emit="json", opt=0),
    "OpenQASM 3 writer": lambda tmp: vorn.compile(THREE_MILLION, emit="qasm3", opt=0),
    "QIR writer": lambda tmp: vorn.compile(MANY_BLOCKS, emit="qir", opt=0),
    "OpenQASM 3 writer on nested branches": lambda tmp: [vorn.compile(NESTED, emit="qasm3")
                                                         for _ in range(300)],
    # Calls of helpers that once expanded for seconds: refused now.
    "helper of 500 instructions calling itself": lambda tmp: refused_again_and_again(
        calls_itself(500)),
    "helper of 2000 instructions calling itself": lambda tmp: refused_again_and_again(
        calls_itself(2000)),
    "chain of 60000 helpers": lambda tmp: refused_again_and_again(call_chain(60000)),
    # Long steps between the front end and the writer, and a long result (see NEAR_THE_END).
    "QIR of a measurement read by many branches": lambda tmp: vorn.compile(
        ONE_MEASUREMENT_READ_OFTEN, emit="qir"),
    "QIR of a long function after a branch": lambda tmp: vorn.compile(GATES_AFTER_A_BRANCH,
                                                                       emit="qir"),
    "OpenQASM 3 of a deep nest at level 3": lambda tmp: [
        vorn.compile(DEEP_NEST, emit="qasm3", opt=3) for _ in range(20)],
    "OpenQASM 3 of a deep nest of tests": lambda tmp: [
        vorn.compile(DEEP_TESTS, emit="qasm3") for _ in range(20)],
    # The blocks, their labels and the walks of the structural lowering (see NEAR_THE_END).
    "QIR ladder of 40000 measured branches": lambda tmp: [vorn.compile(LADDER, emit="check")
                                                         for _ in range(30)],
    "QIR of a million blocks in a line": lambda tmp: vorn.compile(straight_line(1_000_000),
                                                                  emit="check"),
}

# Calls whose long part comes last: the signal comes when the same call without it would end,
# so that it finds that part at work.
NEAR_THE_END = {
    "JSON writer": lambda: vorn.compile(THREE_MILLION, emit="check", opt=0),
    "OpenQASM 3 writer": lambda: vorn.compile(THREE_MILLION, emit="check", opt=0),
    "QIR writer": lambda: vorn.compile(MANY_BLOCKS, emit="check", opt=0),
    "QIR of a measurement read by many branches": lambda: vorn.compile(ONE_MEASUREMENT_READ_OFTEN,
                                                                       emit="check"),
    # The headers come soon after the writer starts.
    "OpenQASM 3 of a deep nest of tests": lambda: vorn.compile(DEEP_TESTS, emit="check"),
    # The module read, without an entry point to lower: the signal comes as the lowering starts.
    "QIR of a million blocks in a line": lambda: refused(straight_line(1_000_000, entry=False)),
}

# The cost analysis of 50,000 nested branches (12 MB of QIR): 256 paths of 100,002 blocks each,
# measured for about as long again as the compile takes, then turned into dictionaries or into
# the table. The signal comes after the compile and half of it more (the compile of half the
# nest), so that it finds the analysis at work.
COST_NEST = nested_branches(50_000)
COST_HALF_NEST = nested_branches(25_000)
CALLS.update({
    "cost analysis of nested branches": lambda tmp: vorn.cost(COST_NEST),
    "cost table of nested branches": lambda tmp: vorn.compile(COST_NEST, emit="cost"),
})
NEAR_THE_END.update({
    name: lambda: [vorn.compile(source, emit="check") for source in (COST_NEST, COST_HALF_NEST)]
    for name in ("cost analysis of nested branches", "cost table of nested branches")
})


# 22 qubits in an even superposition: 1,500,000 shots give 1,260,000 distinct outcomes, whose
# tallies and dictionary take seconds after the draws; the same state with one qubit measured
# draws as long and has two outcomes. The signal comes when that one ends, so that it finds the
# tallies or the conversion at work.
SPREAD = "".join(f"h q[{i}];\nrz({0.1 * (i + 1):.1f}) q[{i}];\n" for i in range(22)) + "".join(
    f"cx q[{i}],q[{i + 1}];\n" for i in range(21))
MANY_OUTCOMES = qasm2(22, SPREAD + "measure q -> c;\n")
TWO_OUTCOMES = qasm2(22, SPREAD + "measure q[0] -> c[0];\n", clbits=1)
CALLS["run of many distinct outcomes"] = lambda tmp: vorn.run(MANY_OUTCOMES, shots=1_500_000,
                                                              seed=1)
NEAR_THE_END["run of many distinct outcomes"] = lambda: vorn.run(TWO_OUTCOMES, shots=1_500_000,
                                                                 seed=1)


def calibration_file(tmp):
    path = tmp / "calibration"
    path.write_text("cx 0 1 0.01\n")
    return path


def threads():
    return len(os.listdir("/proc/self/task"))


def settled_threads(at_most=None, timeout=10.0):
    """The number of this process's threads once it has held still for a moment (and is at most
    `at_most`, when given), or after `timeout` seconds: a thread just joined can stay listed in
    /proc/self/task for a while after its join, the longer the busier the machine."""
    deadline = time.monotonic() + timeout
    count, since = threads(), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.01)
        now = threads()
        if now != count:
            count, since = now, time.monotonic()
        elif time.monotonic() - since >= 0.2 and (at_most is None or count <= at_most):
            break
    return count


@pytest.fixture
def default_sigint():
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, old)


def interrupted_after(call, delay):
    """Runs `call` with SIGINT sent `delay` seconds in: the seconds from the signal to
    KeyboardInterrupt, or None when the call ended first and no signal was sent."""
    sent = []
    lock = threading.Lock()
    ended = False

    def interrupt():
        with lock:
            if not ended:
                sent.append(time.perf_counter())
                os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(delay, interrupt)
    timer.start()
    try:
        call()
        with lock:
            ended = True
        return None
    except KeyboardInterrupt:
        raised = time.perf_counter()
        assert sent, "KeyboardInterrupt without the signal"
        return raised - sent[0]
    finally:
        timer.cancel()
        timer.join()


@pytest.mark.parametrize("name", list(CALLS))
def test_ctrl_c_stops_the_call(name, default_sigint, tmp_path):
    reference = vorn.run(GHZ5, shots=100, seed=1)
    before = settled_threads()
    delays = [0.5]
    if name in NEAR_THE_END:
        start = time.perf_counter()
        NEAR_THE_END[name]()
        # A machine that got faster since may end the call first: then earlier, down to 0.5 s.
        delays = [time.perf_counter() - start] + delays
    latency = None
    for delay in delays:
        latency = interrupted_after(lambda: CALLS[name](tmp_path), delay)
        if latency is not None:
            break
    assert latency is not None, "the call ended before the signal was sent"
    print(f"\n{name}: KeyboardInterrupt {latency * 1000:.1f} ms after SIGINT")
    assert latency < LATENCY_BOUND
    # The workers were joined before the exception was raised, and nothing of the call stays:
    # the next call gives what it gave before.
    assert settled_threads(at_most=before) <= before
    assert vorn.run(GHZ5, shots=100, seed=1) == reference


def written_nest(levels):
    """The OpenQASM 3 text of `nested_branches(levels)`, built here."""
    lines = ['OPENQASM 3.0;', 'include "stdgates.inc";', '', 'qubit[2] q;', f'bit[{levels}] c;', '']
    for i in range(levels):
        lines += [f"{'    ' * i}c[{i}] = measure q[0];", f"{'    ' * i}if (c[{i}]) {{"]
    lines.append(f"{'    ' * levels}y q[1];")
    lines += [f"{'    ' * i}}}" for i in reversed(range(levels))]
    return "\n".join(lines) + "\n"


def written_tests(levels):
    """The OpenQASM 3 text of `nested_branches(levels, measured_once=True)`, built here."""
    lines = ['OPENQASM 3.0;', 'include "stdgates.inc";', '', 'qubit[2] q;', 'bit[1] c;', '',
             'c[0] = measure q[0];']
    lines += [f"{'    ' * i}if (c[0]) {{" for i in range(levels)]
    lines.append(f"{'    ' * levels}y q[1];")
    lines += [f"{'    ' * i}}}" for i in reversed(range(levels))]
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("levels", [2, 3000])
def test_a_long_result_is_handed_back_whole(levels):
    """A result of tens of megabytes becomes a str in slices, between which Ctrl-C is seen: the
    slices join into the whole text."""
    assert vorn.compile(nested_branches(levels), emit="qasm3") == written_nest(levels)
    # The headers that wait for the innermost statement are written in pieces all the same.
    tests = nested_branches(levels, measured_once=True)
    assert vorn.compile(tests, emit="qasm3") == written_tests(levels)


def test_ctrl_c_stops_only_the_main_threads_call(default_sigint):
    """Only the main thread runs Python's signal handlers and each call has its own flag: while
    the main thread's call is interrupted, a call running on another thread finishes with its
    whole result."""
    shots = 3 * 10**7
    expected = vorn.run(BELL, shots=shots, seed=5)
    got = []
    worker = threading.Thread(target=lambda: got.append(vorn.run(BELL, shots=shots, seed=5)))
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    worker.start()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            vorn.run(BELL, shots=10**9, seed=1)
        assert worker.is_alive(), "the other call ended before the signal"
    finally:
        timer.join()
        worker.join()
    assert got == [expected]


def test_a_handler_that_does_not_raise_lets_the_call_finish():
    """A SIGINT handler that only takes note does not stop the work: the result stands."""
    seen = []
    old = signal.signal(signal.SIGINT, lambda *_: seen.append(True))
    try:
        timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
        timer.start()
        counts = vorn.run(BELL, shots=2 * 10**7, seed=1)
        timer.join()
    finally:
        signal.signal(signal.SIGINT, old)
    assert seen == [True]
    assert sum(counts.values()) == 2 * 10**7


# A child whose SIGALRM handler runs, over and over, while its main thread's call computes: where
# the handler's C code runs (the stack pointer that getcontext saves; on x86-64 gregs[REG_RSP] at
# byte 160 of a ucontext_t), whether a call of its own gives what it gives outside, and then that
# an exception it raises stops a call that would otherwise take minutes.
HANDLER_IN_A_CALL = """
import ctypes, signal, struct, vorn
BELL = {bell!r}
libc = ctypes.CDLL(None)
context = ctypes.create_string_buffer(4096)

def stack_pointer():
    assert libc.getcontext(context) == 0
    return struct.unpack_from("Q", context, 160)[0]

def main_stack():
    line = next(line for line in open("/proc/self/maps") if line.rstrip().endswith("[stack]"))
    return [int(end, 16) for end in line.split()[0].split("-")]

class Stop(Exception):
    pass

compiled, counts = vorn.compile(BELL), vorn.run(BELL, shots=4 * 10**6, seed=3)
inside, seen, stop = False, [], False

def handler(*_):
    global inside
    if inside:
        low, high = main_stack()
        seen.append((low <= stack_pointer() < high, vorn.compile(BELL) == compiled))
        if stop:
            signal.setitimer(signal.ITIMER_REAL, 0)
            inside = False
            raise Stop

signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.01, 0.01)
inside = True
got = vorn.run(BELL, shots=4 * 10**6, seed=3)
inside = False
print(got == counts, len(seen) > 0, all(on and same for on, same in seen))
try:
    seen, stop, inside = [], True, True
    vorn.run(BELL, shots=10**12, seed=3)
except Stop:
    print("stopped", seen[-1:] == [(True, True)])
"""


@pytest.mark.skipif(platform.machine() != "x86_64", reason="reads the x86-64 stack pointer")
def test_signal_handlers_run_on_the_threads_own_stack():
    """The handlers of signals that arrive during a call run on the stack the interpreter knows
    for its thread, not on the one the call computes on, with the call paused where it looked at
    its stop request; there they can call again, and the paused call then goes on to its own
    answer, or stops for the exception a handler raised."""
    run = subprocess.run([sys.executable, "-c", HANDLER_IN_A_CALL.format(bell=BELL)],
                         capture_output=True, text=True, timeout=300)
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout.split("\n") == ["True True True", "stopped True", ""]
