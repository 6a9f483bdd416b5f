"""QIR that vorn writes for programs it accepts: LLVM assembles it at every level, and it runs on
an independent QIR runner with the distribution of the source. The shapes are those that inlining
makes of values returned through branches: a phi of one result, a phi of an aggregate, and phis
that choose between results, qubits and addresses of globals; and a result used as a number."""
import pathlib
import shutil
import subprocess
import warnings

import pytest

import vorn
from programs import homogeneous, qir_runner_counts

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "data" / "ll"
SHOTS = 2000
SEED = 29


def fixture(name):
    return (FIXTURES / f"{name}.ll").read_text()


def written(source, opt):
    """vorn's QIR for the source; any warning fails the test."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return vorn.compile(source, emit="qir", opt=opt)


@pytest.mark.parametrize("opt", [0, 1, 2, 3])
@pytest.mark.parametrize("name", ["qir_inlined_result", "qir_inlined_aggregate",
                                  "qir_unwritable_phis", "qir_result_as_number"])
def test_llvm_assembles_the_written_qir(name, opt):
    llvm_as = shutil.which("llvm-as-19")
    if llvm_as is None:
        pytest.skip("llvm-as-19 is not installed")
    text = written(fixture(name), opt)
    run = subprocess.run([llvm_as, "-o", "/dev/null", "-"], input=text, text=True,
                         capture_output=True)
    assert run.returncode == 0, run.stderr + text


# H on a, a measured into r0 flips b, b measured into r1, which the helper returns and main
# records: r1 copies r0, a fair coin. The runner keys its counts by the recorded r1 alone.
@pytest.mark.parametrize("opt", [0, 1, 2, 3])
def test_result_returned_through_an_inlined_branch(opt, tmp_path):
    source = fixture("qir_inlined_result")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ours = vorn.run(source, shots=SHOTS, seed=SEED, opt=opt)
    assert set(ours) == {"00", "11"}, ours
    recorded = {}
    for key, n in ours.items():
        recorded[key[1]] = recorded.get(key[1], 0) + n

    path = tmp_path / "source.ll"
    path.write_text(source)
    theirs = qir_runner_counts(path, SHOTS, SEED)
    assert homogeneous(recorded, theirs) > 1e-3, (recorded, theirs)

    # The written program means the same to the runner.
    path = tmp_path / "written.ll"
    path.write_text(written(source, opt))
    assert homogeneous(qir_runner_counts(path, SHOTS, SEED + 1), theirs) > 1e-3
