import pytest

import vorn

BELL = (
    'OPENQASM 2.0;\ninclude "qelib1.inc";\n'
    "qreg q[2];\ncreg c[2];\nh q[0];\ncx q[0], q[1];\nmeasure q -> c;\n"
)


@pytest.mark.skipif(not hasattr(vorn, "compile"), reason="this build of vorn has no compile")
def test_run_report_from_python_shows_the_state_and_no_tally():
    # From Python the run has no shots: the sampled Bell run keeps its final state and draws
    # nothing, so no tally block follows.
    text = vorn.compile(BELL, emit="run")
    assert text.startswith("source:  program.ll\nkernel:  ")
    assert "\nprogram: 2 qubits, 2 results, 2 gates, depth 2, profile " in text
    assert (
        "State vector (2 qubits, 4 amplitudes):\n"
        "  |00>  0.707107 + 0.000000i   p = 0.500000\n"
        "  |11>  0.707107 + 0.000000i   p = 0.500000\n"
        "\n"
        "  P(q0 = 1) = 0.500000\n"
        "  P(q1 = 1) = 0.500000\n"
    ) in text
    assert "state after the last shot:" not in text
    assert " shots" not in text
