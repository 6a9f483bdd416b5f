"""Calls from several Python threads at once, and the interpreter lock released while they work."""
import os
import random
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

import vorn
from programs import BELL, GHZ5, NAN_ROTATION, measure_all, qasm2
from test_limits import calls_deep


def random_program(seed, qubits=6, gates=60):
    rng = random.Random(seed)
    body = ""
    for _ in range(gates):
        a, b = rng.sample(range(qubits), 2)
        body += rng.choice([f"h q[{a}];\n", f"cx q[{a}],q[{b}];\n", f"t q[{a}];\n",
                            f"rz({rng.uniform(-3, 3):.6f}) q[{a}];\n"])
    return qasm2(qubits, body + measure_all(qubits))


GHZ5_STATE = qasm2(5, "h q[0];\n" + "".join(f"cx q[{i}],q[{i + 1}];\n" for i in range(4)),
                   clbits=0)

CALLS = (
    [lambda s=s: vorn.compile(random_program(s), emit="qasm2", opt=2) for s in range(6)]
    + [lambda s=s: vorn.compile(random_program(s), emit="json") for s in range(6)]
    + [lambda s=s: vorn.diff(random_program(s), opt=3) for s in range(6)]
    + [lambda s=s: vorn.run(random_program(s), shots=500, seed=s) for s in range(6)]
    + [lambda: vorn.diff(BELL, GHZ5), lambda: vorn.diff(NAN_ROTATION),
       lambda: vorn.cost(GHZ5), lambda: vorn.expectation(GHZ5_STATE, "Z0 Z4 + 0.5 X0 X4"),
       lambda: vorn.compile(BELL, emit="qasm3")]
)


def test_eight_threads_match_serial_results():
    serial = [call() for call in CALLS]
    with ThreadPoolExecutor(max_workers=8) as pool:
        for _ in range(3):
            assert list(pool.map(lambda call: call(), CALLS)) == serial


def test_a_counting_thread_advances_while_a_compile_runs():
    source = random_program(11, qubits=12, gates=20000)
    in_call = threading.Event()
    stop = threading.Event()
    counted = []

    def count():
        while not stop.is_set():
            if in_call.is_set():
                counted.append(1)
            stop.wait(0.0005)

    # With a very long switch interval the main thread keeps the lock until it releases it
    # itself: the counter can only run inside the call if the call lets go of the lock.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(100)
    counter = threading.Thread(target=count)
    counter.start()
    try:
        in_call.set()
        vorn.compile(source, opt=3, emit="check")
        in_call.clear()
    finally:
        sys.setswitchinterval(interval)
        stop.set()
        counter.join()
    assert counted


# Twenty-four threads with 1 MiB stacks at once under address-space limits where twenty-four
# stacks of 256 MiB never fit, and under 2 GiB the threads' own heaps (64 MiB each) leave about
# 450 MiB: each call takes the stack its program needs, so every one runs, the Bell runs and the
# 3,000-deep chain of calls alike.
MANY_UNDER_A_LIMIT = """
import resource, threading, vorn
BELL, CHAIN = {bell!r}, {chain!r}
want = vorn.run(BELL, shots=10**5, seed=7)
threading.stack_size(1 << 20)
resource.setrlimit(resource.RLIMIT_AS, ({gib} << 30, {gib} << 30))
start = threading.Barrier({threads})
results = []
def call():
    start.wait()
    for answer in (lambda: vorn.run(BELL, shots=10**5, seed=7) == want,
                   lambda: vorn.compile(CHAIN, emit="qasm2").count("h q[0];") == 1,
                   lambda: vorn.run(BELL, shots=10**5, seed=7) == want):
        try:
            results.append(answer())
        except MemoryError as e:
            results.append(str(e))
threads = [threading.Thread(target=call) for _ in range({threads})]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(results)
"""


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer reserves more address space than the limit")
@pytest.mark.parametrize("gib", [4, 2])
def test_threads_under_an_address_space_limit_all_run(gib):
    script = MANY_UNDER_A_LIMIT.format(bell=BELL, chain=calls_deep(3000), gib=gib, threads=24)
    run = subprocess.run([sys.executable, "-"], input=script, capture_output=True, text=True,
                         timeout=600)
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout == str([True] * 72) + "\n"
