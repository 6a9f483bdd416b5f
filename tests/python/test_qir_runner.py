"""run against qir-runner, an independent QIR runner, on QIR programs at fixed seeds."""
import pathlib

import pytest

import vorn
from programs import homogeneous, qir_runner_counts

pytest.importorskip("qirrunner", reason="qirrunner is not installed")
pytest.importorskip("scipy.stats", reason="scipy is not installed")

DATA = pathlib.Path(__file__).resolve().parents[1] / "data" / "ll"
SHOTS = 4000


# 26 qubits declared, 4 touched, a measurement in the middle deciding a later gate: run shot by
# shot on the touched qubits.
@pytest.mark.parametrize("seed", [3, 11])
def test_sparse_width_program_matches_qir_runner(seed):
    path = DATA / "qir_sparse_width.ll"
    ours = vorn.run(path.read_text(), shots=SHOTS, seed=seed)
    theirs = qir_runner_counts(path, SHOTS, seed)
    assert sum(ours.values()) == sum(theirs.values()) == SHOTS
    # r2 copies the mid-circuit outcome r0 and r3 flips with it: half the eight keys never occur.
    assert all(key[0] == key[2] for key in ours), ours
    assert homogeneous(ours, theirs) > 1e-3, (ours, theirs)
