"""run against qir-runner, an independent QIR runner, on QIR programs at fixed seeds."""
import pathlib

import pytest

import vorn
from programs import homogeneous

qirrunner = pytest.importorskip("qirrunner", reason="qirrunner is not installed")
pytest.importorskip("scipy.stats", reason="scipy is not installed")

DATA = pathlib.Path(__file__).resolve().parents[1] / "data" / "ll"
SHOTS = 4000


def runner_counts(path, seed):
    """qir-runner's counts, keyed like vorn's: the recorded results of each shot in order."""
    handler = qirrunner.OutputHandler()
    qirrunner.run(str(path), shots=SHOTS, rng_seed=seed, output_fn=handler.handle)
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


# 26 qubits declared, 4 touched, a measurement in the middle deciding a later gate: run shot by
# shot on the touched qubits.
@pytest.mark.parametrize("seed", [3, 11])
def test_sparse_width_program_matches_qir_runner(seed):
    path = DATA / "qir_sparse_width.ll"
    ours = vorn.run(path.read_text(), shots=SHOTS, seed=seed)
    theirs = runner_counts(path, seed)
    assert sum(ours.values()) == sum(theirs.values()) == SHOTS
    # r2 copies the mid-circuit outcome r0 and r3 flips with it: half the eight keys never occur.
    assert all(key[0] == key[2] for key in ours), ours
    assert homogeneous(ours, theirs) > 1e-3, (ours, theirs)
