"""Inputs whose size or kind must be refused before they cost time or memory: drawings of huge
registers, calibration paths that are not regular files, grids beyond the edge limit."""
import os
import subprocess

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

