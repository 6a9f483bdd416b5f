"""Stim's own surface-code memory circuits, as OpenQASM 2 (mid-circuit measurements and resets,
no feedback), run through vorn: with no noise, every detector stim defines is 0 and the logical
observable is 0 in every shot, and the random first round of X checks is uniform (chi-square)."""
import numpy as np
import pytest

import vorn

stim = pytest.importorskip("stim", reason="stim is not installed")
stats = pytest.importorskip("scipy.stats", reason="scipy is not installed")

SHOTS = 2000


def memory(distance, rounds):
    circuit = stim.Circuit.generated("surface_code:rotated_memory_z", distance=distance,
                                     rounds=rounds)
    return circuit, circuit.to_qasm(open_qasm_version=2, skip_dets_and_obs=True)


@pytest.mark.parametrize("distance,rounds,seed", [(3, 3, 1), (3, 1, 7), (5, 5, 2026)])
def test_every_detector_and_the_observable_hold(distance, rounds, seed):
    circuit, qasm = memory(distance, rounds)
    counts = vorn.run(qasm, shots=SHOTS, seed=seed)
    assert sum(counts.values()) == SHOTS
    keys = list(counts)
    # Result 0 is the first character, and stim numbers measurements in the same order.
    measured = np.array([[c == "1" for c in key] for key in keys], dtype=bool)
    assert measured.shape[1] == circuit.num_measurements
    detectors, observables = circuit.compile_m2d_converter().convert(
        measurements=measured, separate_observables=True)
    assert not detectors.any()
    assert not observables.any()


def test_random_outcomes_are_uniform():
    _, qasm = memory(3, 2)
    counts = vorn.run(qasm, shots=SHOTS, seed=5)
    first_x = {}
    for key, count in counts.items():
        # The first round's eight results: four X checks, each 0 or 1 with even odds, and four
        # Z checks, always 0, so 16 equally likely patterns.
        first_x[key[:8]] = first_x.get(key[:8], 0) + count
    patterns = list(first_x.values())
    assert len(patterns) == 16
    assert stats.chisquare(patterns).pvalue > 1e-4
