"""The program ends while daemon threads are inside calls: the interpreter ends those threads as
they ask for its lock again, and the process still exits with the program's own status, every
time, with nothing written to stderr."""
import subprocess
import sys

import pytest

from programs import BELL, measure_all, qasm2
from test_interrupt import layers

SCRIPT = """
import threading, time, vorn
SOURCE = {source!r}
def loop():
    while True:
        vorn.{call}
for _ in range(2):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.2)
"""

# Calls far longer than the program (the long run and the routed compile last seconds) and
# short ones repeated, so that the end finds threads at every stage of a call.
CALLS = {
    "run": (BELL, "run(SOURCE, shots=10, seed=1)"),
    "diff": (BELL, "diff(SOURCE)"),
    "long run": (qasm2(18, layers(18, 60) + measure_all(18)), "run(SOURCE, shots=1, seed=1)"),
    "routed compile": (qasm2(60, layers(60, 20) + measure_all(60)),
                       "compile(SOURCE, coupling='grid:8x8')"),
}

RUNS = 20


@pytest.mark.parametrize("name", list(CALLS))
def test_the_process_exits_with_the_programs_status(name):
    source, call = CALLS[name]
    script = SCRIPT.format(source=source, call=call)
    # All at once: each lasts a fraction of a second, most of it waiting.
    children = [subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True) for _ in range(RUNS)]
    ends = [(child.wait(timeout=120), child.communicate()) for child in children]
    statuses = [status for status, _ in ends]
    assert statuses == [0] * RUNS, [err for _, (_, err) in ends if err][:1]
    assert all(out == "" and err == "" for _, (out, err) in ends)
