"""A process forked during a call, by a signal handler that the call runs between its looks at the
stop request: the child goes on with the call as the parent does, answers it, and still runs its
own signal handlers, though the call's timer thread stayed behind in the parent."""
import subprocess
import sys

import pytest

from programs import BELL

# The alarm's handler forks 50 ms into the call. With `stop`, each process then arms an alarm of
# its own whose handler raises Stop, in a call far too long to finish meanwhile (minutes). The
# child reports by its exit status, the parent prints its own outcome and the child's status; the
# parent waits for the child a bounded time and kills it then, so that no test hangs.
FORKED = """
import os, signal, sys, time, warnings
import vorn
warnings.simplefilter("ignore", DeprecationWarning)  # a fork of a process with threads
BELL, SHOTS, STOP = {bell!r}, {shots}, {stop}

class Stop(Exception):
    pass

def stop(signum, frame):
    raise Stop

child = None
def fork(signum, frame):
    global child
    child = os.fork()
    if STOP:
        signal.signal(signal.SIGALRM, stop)
        signal.setitimer(signal.ITIMER_REAL, 0.1)

signal.signal(signal.SIGALRM, fork)
signal.setitimer(signal.ITIMER_REAL, 0.05)
try:
    outcome = sum(vorn.run(BELL, shots=SHOTS, seed=1).values())
except Stop:
    outcome = "stopped"
if child == 0:
    os._exit({{SHOTS: 10, "stopped": 11}}.get(outcome, 12))
deadline = time.monotonic() + 60
while (status := os.waitpid(child, os.WNOHANG)) == (0, 0):
    if time.monotonic() > deadline:
        os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)
        print(outcome, "the child's call did not return")
        sys.exit()
    time.sleep(0.05)
print(outcome, os.waitstatus_to_exitcode(status[1]))
"""


def forked(shots, stop):
    script = FORKED.format(bell=BELL, shots=shots, stop=stop)
    run = subprocess.run([sys.executable, "-"], input=script, capture_output=True, text=True,
                         timeout=300)
    assert (run.returncode, run.stderr) == (0, "")
    return run.stdout


@pytest.mark.parametrize("shots, stop, want", [(3_000_000, False, "3000000 10\n"),
                                               (10**9, True, "stopped 11\n")],
                         ids=["answers", "runs-its-handlers"])
def test_a_call_forked_by_a_signal_handler_goes_on_in_the_child(shots, stop, want):
    assert forked(shots, stop) == want
