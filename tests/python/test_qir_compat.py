"""QIR as its producers write it: the older entry-point attribute, fneg, barriers named by their
width, helpers that inlining places after their uses, values that helpers return through
branches, messages made from constant strings, and refusals that name the construct behind them,
once. Outcomes are checked against an independent QIR runner where it is installed, and the QIR
that vorn writes against LLVM's assembler."""
import pathlib
import warnings

import pytest

import vorn
from programs import homogeneous, llvm_assembles, qir_runner_counts

pytest.importorskip("scipy.stats", reason="scipy is not installed")

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "data" / "ll"
SHOTS = 2000
SEED = 29


def fixture(name):
    return (FIXTURES / f"{name}.ll").read_text()


def run_quietly(source, **options):
    """vorn's counts; any warning fails the test."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return vorn.run(source, shots=SHOTS, seed=SEED, **options)


def runner_counts(source, tmp_path):
    """The independent runner's counts for the source text."""
    path = tmp_path / "program.ll"
    path.write_text(source)
    counts = qir_runner_counts(path, SHOTS, SEED)
    assert sum(counts.values()) == SHOTS
    return counts


def same_distribution(ours, theirs):
    """Equal outcome sets with deterministic outcomes; otherwise a chi-square test of
    homogeneity."""
    if len(set(ours) | set(theirs)) == 1:
        return ours == theirs
    return homogeneous(ours, theirs) > 1e-3


def without_barriers(source):
    """The runner knows no width-named barriers; as barriers they change nothing, so the program
    without them must give the same outcomes."""
    return "".join(line for line in source.splitlines(keepends=True)
                   if "barrier" not in line and "order2" not in line)


# rx(θ) then rx(fneg θ): the identity, so always 0; without the sign, rx(2θ) would flip the qubit
# with probability sin²θ.
UNDO = """%Qubit = type opaque
%Result = type opaque
define void @main() #0 {
entry:
  call void @__quantum__qis__rx__body(double 1.25, %Qubit* null)
  %a = fneg double 1.25
  call void @__quantum__qis__rx__body(double %a, %Qubit* null)
  call void @__quantum__qis__mz__body(%Qubit* null, %Result* null)
  call void @__quantum__rt__result_record_output(%Result* null, i8* null)
  ret void
}
declare void @__quantum__qis__rx__body(double, %Qubit*)
declare void @__quantum__qis__mz__body(%Qubit*, %Result*)
declare void @__quantum__rt__result_record_output(%Result*, i8*)
attributes #0 = { "EntryPoint" "requiredQubits"="1" "requiredResults"="1" }
"""


PROGRAMS = {
    "entrypoint_attr": (fixture("qir_entrypoint_attr"), {"1": SHOTS}),
    "fneg": (fixture("qir_fneg"), {"1": SHOTS}),
    "fneg_undoes_rx": (UNDO, {"0": SHOTS}),
}


@pytest.mark.parametrize("opt", [0, 1, 2, 3])
@pytest.mark.parametrize("name", sorted(PROGRAMS))
def test_deterministic_programs(name, opt, tmp_path):
    source, expected = PROGRAMS[name]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert vorn.run(source, shots=SHOTS, seed=SEED, opt=opt) == expected
    assert runner_counts(source, tmp_path) == expected


@pytest.mark.parametrize("opt", [0, 1, 2, 3])
def test_width_named_barriers_change_nothing(opt, tmp_path):
    source = fixture("qir_barrier_variants")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ours = vorn.run(source, shots=SHOTS, seed=SEED, opt=opt)
    assert set(ours) == {"00", "11"}
    assert same_distribution(ours, runner_counts(without_barriers(source), tmp_path))
    assert same_distribution(ours, run_quietly(without_barriers(source)))


@pytest.mark.parametrize("name, first_lines", [
    ("qir_aggregate", [
        "error[QIR0200]: `%b` comes from `extractvalue`, a field of an aggregate value",
        " --> program.ll:9:3",
    ]),
    ("qir_external_value", [
        "error[QIR0200]: `%0` comes from a call to `@random_int`, which has no quantum meaning "
        "and was dropped",
        " --> program.ll:7:3",
    ]),
    ("qir_inlined_external", [
        "error[QIR0200]: `%0` in `@App__Angle__body` comes from a call to `@random_int`, which "
        "has no quantum meaning and was dropped",
        " --> program.ll:8:3",
    ]),
    ("qir_classical_array", [
        "error[QIR0200]: `%n` comes from an element read back from a classical array, which is "
        "not modelled",
        "  --> program.ll:13:3",
    ]),
    ("qir_array_length", [
        "error[QIR0200]: `%3` comes from the length of a classical array, which is not modelled",
        "  --> program.ll:24:3",
    ]),
    ("qir_entry_parameter", [
        "error[QIR0200]: `%angle` comes from a parameter of the entry point, which has no value "
        "when the program runs",
        " --> program.ll:5:19",
    ]),
    ("qir_array_in_alloca", [
        "error[QIR0200]: `%5` comes from a classical array kept in memory, which is not modelled",
        "  --> program.ll:12:3",
    ]),
    ("qir_unresolved_in_helper", [
        "error[QIR0200]: cannot resolve this operand to a qubit",
        " --> program.ll:9:53",
    ]),
    # A loop of 1,000 passes: one error, not one per pass.
    ("qir_loop_element", [
        "error[QIR0200]: `%a` comes from an element read back from a classical array, which is "
        "not modelled",
        "  --> program.ll:16:3",
    ]),
])
def test_refusals_name_the_construct(name, first_lines):
    with pytest.raises(vorn.CompileError) as caught:
        vorn.run(fixture(name), shots=1, seed=SEED)
    lines = str(caught.value).splitlines()
    assert lines[:2] == first_lines
    # One cause, one error: what is computed from the value is not reported again.
    assert sum(line.startswith("error") for line in lines) == 1


# A helper whose loop bound another helper computes, after a branch on a measurement: inlining
# places the bound after the loop in the block list.
@pytest.mark.parametrize("opt", [0, 3])
def test_inlined_helpers_run_like_the_runner(opt, tmp_path):
    source = fixture("qir_inlined_order")
    ours = run_quietly(source, opt=opt)
    assert set(ours) == {"00", "10", "11"}
    assert same_distribution(ours, runner_counts(source, tmp_path))


# What inlining makes of values that helpers return through branches (a phi of one result, a
# phi of an aggregate), phis that choose between results, qubits and addresses of globals, and a
# result used as a number: LLVM assembles the QIR written for each at every level.
@pytest.mark.parametrize("opt", [0, 1, 2, 3])
@pytest.mark.parametrize("name", ["qir_inlined_result", "qir_inlined_aggregate",
                                  "qir_unwritable_phis", "qir_result_as_number"])
def test_llvm_assembles_the_written_qir(name, opt):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        text = vorn.compile(fixture(name), emit="qir", opt=opt)
    ok, complaint = llvm_assembles(text)
    assert ok, complaint + text


# H on a, a measured into r0 flips b, b measured into r1, which the helper returns and main
# records: r1 copies r0, a fair coin. The runner keys its counts by the recorded r1 alone, and
# runs the QIR that vorn writes with the source's distribution.
@pytest.mark.parametrize("opt", [0, 1, 2, 3])
def test_result_returned_through_an_inlined_branch(opt, tmp_path):
    source = fixture("qir_inlined_result")
    ours = run_quietly(source, opt=opt)
    assert set(ours) == {"00", "11"}, ours
    recorded = {"0": ours.get("00", 0), "1": ours.get("11", 0)}
    theirs = runner_counts(source, tmp_path)
    assert same_distribution(recorded, theirs), (recorded, theirs)
    rewritten = runner_counts(vorn.compile(source, emit="qir", opt=opt), tmp_path)
    assert same_distribution(rewritten, theirs), (rewritten, theirs)


def runner_messages(source, tmp_path):
    """The messages of one shot of the independent runner."""
    qirrunner = pytest.importorskip("qirrunner", reason="qirrunner is not installed")
    path = tmp_path / "program.ll"
    path.write_text(source)
    handler = qirrunner.OutputHandler()
    qirrunner.run(str(path), shots=1, rng_seed=SEED, output_fn=handler.handle)
    return [line.split("\t", 1)[1] for line in handler.get_output().splitlines()
            if line.startswith("INFO\t")]


@pytest.mark.parametrize("name, expected", [
    ("qir_messages", ["Hello quantum world!", "done."]),
    ("qir_full_typed", ["()"]),
])
def test_messages_made_from_constants(name, expected, tmp_path):
    source = fixture(name)
    report = vorn.compile(source, emit="run")
    ours = [line[len("message: "):] for line in report.splitlines()
            if line.startswith("message: ")]
    assert ours == expected
    assert runner_messages(source, tmp_path) == expected
