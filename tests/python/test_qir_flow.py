"""QIR whose control flow the lowering must follow as the runtime does: qubits allocated on every
pass of a loop whose count is known only at run time, phis checked against the edges that reach
their block, loop phis that read a value defined further down the loop, and the values that
globals and deep recursion give. Every accepted program is checked against an independent QIR
runner, on the source and on the QIR that vorn writes at every level, which LLVM's assembler must
accept; every refused program is refused with one error that names its cause."""
import pathlib

import pytest

import vorn
from programs import llvm_assembles, qir_runner_shots, refused_once
from test_qir_addresses import P1, P2, module, quietly, refused, runner_records, vorn_records

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "data" / "ll"


def check_runs_like_the_runner(source, tmp_path):
    """vorn's records of one shot, and the runner's on the QIR vorn writes at every level, are the
    runner's records of the source."""
    ok, complaint = llvm_assembles(source)
    assert ok, complaint
    expected, _ = runner_records(source, tmp_path)
    for opt in range(4):
        # None: the report samples its counts from the final state and shows no records.
        assert vorn_records(source, opt) in (None, expected), opt
        written = quietly(lambda: vorn.compile(source, emit="qir", opt=opt))
        ok, complaint = llvm_assembles(written)
        assert ok, complaint + written
        assert runner_records(written, tmp_path)[0] == expected, (opt, written)


def check_refused(source, message, at=None):
    """Refused with one error, `message`, pointing at the first line that holds `at` if given."""
    lines = refused_once(source)
    assert lines[0].split("]: ", 1)[1] == message, lines
    if at is not None:
        line = next(i for i, text in enumerate(source.splitlines(), 1) if at in text)
        assert lines[1].split(":")[-2] == str(line), lines


# ---- qubits allocated on every pass of a loop ----

DYNAMIC_DECLARATIONS = """
declare %Qubit* @__quantum__rt__qubit_allocate()
declare void @__quantum__rt__qubit_release(%Qubit*)
declare %Array* @__quantum__rt__qubit_allocate_array(i64)
declare i8* @__quantum__rt__array_get_element_ptr_1d(%Array*, i64)
declare void @__quantum__qis__x__body(%Qubit*)
declare void @__quantum__qis__cnot__body(%Qubit*, %Qubit*)
declare void @__quantum__qis__reset__body(%Qubit*)
declare %Result* @__quantum__qis__m__body(%Qubit*)
declare void @__quantum__qis__mz__body(%Qubit*, %Result*)
declare %Result* @__quantum__rt__result_get_one()
declare i1 @__quantum__rt__result_equal(%Result*, %Result*)
declare void @__quantum__rt__result_record_output(%Result*, i8*)
"""


def passes(bit, body, after="", helpers="", latch="L"):
    """A program whose only qubits are allocated: a coin qubit, flipped for a 1, decides whether
    the loop that `body` starts makes 3 passes or 2; `latch` is the label of its last block, and
    `after` follows the loop."""
    return ("%Qubit = type opaque\n%Result = type opaque\n%Array = type opaque\n" + helpers +
            "define void @main() #0 {\nentry:\n"
            "  %coin = call %Qubit* @__quantum__rt__qubit_allocate()\n" +
            ("  call void @__quantum__qis__x__body(%Qubit* %coin)\n" if bit else "") +
            "  %rc = call %Result* @__quantum__qis__m__body(%Qubit* %coin)\n"
            "  %one = call %Result* @__quantum__rt__result_get_one()\n"
            "  %b = call i1 @__quantum__rt__result_equal(%Result* %rc, %Result* %one)\n"
            "  %k = select i1 %b, i64 3, i64 2\n  br label %L\nL:\n"
            f"  %n = phi i64 [ 0, %entry ], [ %n1, %{latch} ]\n" + body +
            "  %n1 = add i64 %n, 1\n  %more = icmp ult i64 %n1, %k\n"
            "  br i1 %more, label %L, label %X\nX:\n" + after + "  ret void\n}\n" +
            DYNAMIC_DECLARATIONS + 'attributes #0 = { "entry_point" }\n')


ALLOCATE = "  %q = call %Qubit* @__quantum__rt__qubit_allocate()\n"
FLIP_AND_RECORD = ("  call void @__quantum__qis__x__body(%Qubit* %q)\n"
                   "  %r = call %Result* @__quantum__qis__m__body(%Qubit* %q)\n"
                   "  call void @__quantum__rt__result_record_output(%Result* %r, i8* null)\n")
RELEASE = "  call void @__quantum__rt__qubit_release(%Qubit* %q)\n"

LOOP_ALLOCATIONS = {
    # Each pass flips a new qubit: every record is 1.
    "flipped_in_each_pass": lambda bit: passes(bit, ALLOCATE + FLIP_AND_RECORD),
    "released_without_a_reset": lambda bit: passes(bit, ALLOCATE + FLIP_AND_RECORD + RELEASE),
    "reset_and_released": lambda bit: passes(
        bit, ALLOCATE + FLIP_AND_RECORD + "  call void @__quantum__qis__reset__body(%Qubit* %q)\n" +
        RELEASE),
    "entangled_with_the_coin": lambda bit: passes(
        bit, ALLOCATE + "  call void @__quantum__qis__cnot__body(%Qubit* %coin, %Qubit* %q)\n"
        "  %r = call %Result* @__quantum__qis__m__body(%Qubit* %q)\n"
        "  call void @__quantum__rt__result_record_output(%Result* %r, i8* null)\n"),
    "array_of_two": lambda bit: passes(
        bit, "  %a = call %Array* @__quantum__rt__qubit_allocate_array(i64 2)\n"
        "  %e = call i8* @__quantum__rt__array_get_element_ptr_1d(%Array* %a, i64 1)\n"
        "  %p = bitcast i8* %e to %Qubit**\n  %q = load %Qubit*, %Qubit** %p\n" + FLIP_AND_RECORD),
    "allocated_by_a_helper": lambda bit: passes(
        bit, "  %q = call %Qubit* @fresh()\n" + FLIP_AND_RECORD,
        helpers="define internal %Qubit* @fresh() {\nentry:\n" + ALLOCATE +
        "  ret %Qubit* %q\n}\n"),
    # Only the last pass's qubit is used after the loop; the earlier ones are left flipped.
    "last_allocation_used_after_the_loop": lambda bit: passes(
        bit, ALLOCATE + "  call void @__quantum__qis__x__body(%Qubit* %q)\n",
        after="  %r = call %Result* @__quantum__qis__m__body(%Qubit* %q)\n"
        "  call void @__quantum__rt__result_record_output(%Result* %r, i8* null)\n"),
    # The allocation in a block of the loop that a branch on the pass number skips.
    "allocated_on_odd_passes": lambda bit: passes(
        bit, "  %odd = trunc i64 %n to i1\n  br i1 %odd, label %A, label %B\nA:\n" + ALLOCATE +
        FLIP_AND_RECORD + "  br label %B\nB:\n", latch="B"),
}


@pytest.mark.parametrize("bit", [0, 1])
@pytest.mark.parametrize("name", sorted(LOOP_ALLOCATIONS))
def test_loop_allocations_run_like_the_runner(name, bit, tmp_path):
    check_runs_like_the_runner(LOOP_ALLOCATIONS[name](bit), tmp_path)


def static_mix(body, qubits=0):
    return ("%Qubit = type opaque\n%Result = type opaque\n%Array = type opaque\n"
            "define void @main() #0 {\nentry:\n" + body +
            "  call void @__quantum__qis__mz__body(%Qubit* %q, %Result* null)\n"
            "  call void @__quantum__qis__mz__body(%Qubit* null, %Result* inttoptr (i64 1 to "
            "%Result*))\n"
            "  call void @__quantum__rt__result_record_output(%Result* null, i8* null)\n"
            "  call void @__quantum__rt__result_record_output(%Result* inttoptr (i64 1 to "
            "%Result*), i8* null)\n  ret void\n}\n" + DYNAMIC_DECLARATIONS +
            f'attributes #0 = {{ "entry_point" "required_num_qubits"="{qubits}" '
            '"required_num_results"="2" }\n')


X_NULL = "  call void @__quantum__qis__x__body(%Qubit* null)\n"

# A qubit used by its constant address and one allocated: the runtime gives the allocation a
# qubit of its own when the constant address was used first.
STATIC_MIXES = {
    "allocation_after_a_constant_address": (
        static_mix(X_NULL + ALLOCATE),
        "the allocation of `%q` would get qubit 0, which the program already uses by its "
        "constant address"),
    "array_over_a_constant_address": (
        static_mix("  call void @__quantum__qis__x__body(%Qubit* inttoptr (i64 1 to %Qubit*))\n"
                   "  %a = call %Array* @__quantum__rt__qubit_allocate_array(i64 3)\n"
                   "  %e = call i8* @__quantum__rt__array_get_element_ptr_1d(%Array* %a, i64 0)\n"
                   "  %p = bitcast i8* %e to %Qubit**\n  %q = load %Qubit*, %Qubit** %p\n"),
        "the allocation of `%a` would get qubit 1, which the program already uses by its "
        "constant address"),
    # Allocated first, the runtime's qubit is the one the constant address names later: the
    # lowest one not in use, whatever the declared count.
    "allocation_before_a_constant_address": (static_mix(ALLOCATE + X_NULL), None),
    "allocation_before_a_declared_constant_address": (
        static_mix(ALLOCATE + X_NULL, qubits=2),
        "qubit 0 is used by its constant address after the allocation of `%q`, which the runtime "
        "may have given that qubit"),
    # Released, its qubit goes to the next allocation.
    "constant_address_after_a_release": (
        static_mix("  %p = call %Qubit* @__quantum__rt__qubit_allocate()\n"
                   "  call void @__quantum__rt__qubit_release(%Qubit* %p)\n" + ALLOCATE + X_NULL),
        "qubit 0 is used by its constant address after the allocation of `%q`, which the runtime "
        "may have given that qubit"),
    # The declared qubits come before the allocated ones.
    "constant_address_among_the_declared_qubits": (static_mix(X_NULL + ALLOCATE, qubits=1), None),
}


@pytest.mark.parametrize("name", sorted(STATIC_MIXES))
def test_allocations_beside_constant_addresses(name, tmp_path):
    source, message = STATIC_MIXES[name]
    if message is None:
        check_runs_like_the_runner(source, tmp_path)
    else:
        ok, complaint = llvm_assembles(source)
        assert ok, complaint
        check_refused(source, message)


# ---- phis that do not match the edges into their block ----

LOOP_TO = """%Qubit = type opaque
%Result = type opaque
define void @main() #0 {
entry:
  call void @__quantum__qis__x__body(%Qubit* null)
  call void @__quantum__qis__mz__body(%Qubit* null, %Result* null)
  %b = call i1 @__quantum__qis__read_result__body(%Result* null)
  %k = select i1 %b, i64 2, i64 3
  br label %L
L:
{phi}
  %n1 = add i64 %n, 1
  br label %B
B:
  %c = icmp ult i64 %n1, %k
  br i1 %c, label %L, label %X
X:
  call void @__quantum__rt__int_record_output(i64 %n1, i8* null)
  ret void
}
{helpers}declare void @__quantum__qis__x__body(%Qubit*)
declare void @__quantum__qis__mz__body(%Qubit*, %Result*)
declare i1 @__quantum__qis__read_result__body(%Result*)
declare void @__quantum__rt__int_record_output(i64, i8*)
attributes #0 = { "entry_point" "required_num_qubits"="1" "required_num_results"="1" }
"""


def loop(phi, helpers=""):
    """A loop of 2 passes (the measured bit is 1) whose header is `phi`."""
    return LOOP_TO.replace("{phi}", phi).replace("{helpers}", helpers)


def straight(body):
    """Two blocks run at compile time, both ways of the first branch to the second, which `body`
    starts."""
    return ("define void @main() #0 {\nentry:\n  br i1 true, label %a, label %a\na:\n" + body +
            "  call void @__quantum__rt__int_record_output(i64 %p, ptr null)\n  ret void\n}\n"
            "declare void @__quantum__rt__int_record_output(i64, ptr)\n"
            'attributes #0 = { "entry_point" }\n')


PHI_EDGES = {
    # The back edge comes from %B: the loop read so never ends.
    "back_edge_named_after_another_block": (
        loop("  %n = phi i64 [ 0, %entry ], [ %n1, %X ]"),
        "phi names block `X`, which does not branch to `L`", "%n = phi"),
    "back_edge_missing": (
        loop("  %n = phi i64 [ 0, %entry ]"),
        "phi has no value for block `B`, which branches to `L`", "%n = phi"),
    "block_that_does_not_exist": (
        loop("  %n = phi i64 [ 0, %entry ], [ %n1, %B ], [ 7, %nowhere ]"),
        "phi refers to unknown block `nowhere`", "%n = phi"),
    # Run at compile time, where the phi takes the value of the way it came by.
    "block_that_does_not_exist_run_at_compile_time": (
        straight("  %p = phi i64 [ 1, %entry ], [ 1, %entry ], [ 2, %nowhere ]\n"),
        "phi refers to unknown block `nowhere`", "%p = phi"),
    "one_value_for_two_edges": (
        straight("  %p = phi i64 [ 1, %entry ]\n"),
        "phi takes 1 value from block `entry`, which branches to `a` 2 times", "%p = phi"),
    "two_values_for_one_block": (
        straight("  %p = phi i64 [ 1, %entry ], [ 2, %entry ]\n"),
        "phi takes different values from block `entry`", "%p = phi"),
    "in_the_first_block": (
        "define void @main() #0 {\nentry:\n  %p = phi i64 [ 1, %entry ]\n"
        "  call void @__quantum__rt__int_record_output(i64 %p, ptr null)\n  ret void\n}\n"
        "declare void @__quantum__rt__int_record_output(i64, ptr)\n"
        'attributes #0 = { "entry_point" }\n',
        "phi names block `entry`, which does not branch to `entry`", "%p = phi"),
    # In a function that nothing calls: the module is no program all the same.
    "in_a_helper": (
        loop("  %n = phi i64 [ 0, %entry ], [ %n1, %B ]",
             "define internal i64 @f(i1 %c) {\nentry:\n  br i1 %c, label %a, label %b\n"
             "a:\n  br label %b\nb:\n  %v = phi i64 [ 1, %a ]\n  ret i64 %v\n}\n"),
        "phi has no value for block `entry` in `@f`, which branches to `b` in `@f`", "%v = phi"),
}


@pytest.mark.parametrize("name", sorted(PHI_EDGES))
def test_phis_that_do_not_match_their_edges_are_refused(name):
    source, message, phi = PHI_EDGES[name]
    ok, complaint = llvm_assembles(source)
    assert not ok
    check_refused(source, message, phi)


PHI_EDGES_ACCEPTED = {
    "loop": loop("  %n = phi i64 [ 0, %entry ], [ %n1, %B ]"),
    "one_value_per_edge_of_one_block": straight("  %p = phi i64 [ 1, %entry ], [ 1, %entry ]\n"),
}


@pytest.mark.parametrize("name", sorted(PHI_EDGES_ACCEPTED))
def test_phis_that_match_their_edges_run_like_the_runner(name, tmp_path):
    check_runs_like_the_runner(PHI_EDGES_ACCEPTED[name], tmp_path)


# ---- a loop phi that reads a value defined further down the loop ----

# Both ways of the coin: the written QIR makes the runner record what it records for the source,
# shot for shot, and vorn records what the runner may.
@pytest.mark.parametrize("opt", range(4))
@pytest.mark.parametrize("name", ["qir_loop_phi_later_choice", "qir_loop_phi_later_choice_opaque"])
def test_loop_phi_of_a_later_choice_records_what_the_runner_records(name, opt, tmp_path):
    path = FIXTURES / f"{name}.ll"
    source = path.read_text()
    ok, complaint = llvm_assembles(source)
    assert ok, complaint
    shots, seed = 300, 5
    expected = qir_runner_shots(path, shots, seed)
    assert set(expected) == {"1, 1", "2, 2"}, set(expected)
    assert vorn_records(source, opt) in set(expected)
    written = quietly(lambda: vorn.compile(source, emit="qir", opt=opt))
    ok, complaint = llvm_assembles(written)
    assert ok, complaint + written
    (tmp_path / "written.ll").write_text(written)
    assert qir_runner_shots(tmp_path / "written.ll", shots, seed) == expected, written


def later(define):
    """A loop of three passes after a branch on a measured bit, whose phi %acc reads %v round the
    back edge before `define` gives it; the records are %acc and the bit."""
    return module(
        "  %bit = zext i1 %m to i64\n  br label %L\nL:\n"
        "  %n = phi i64 [ 0, %go ], [ %n1, %L ]\n  %acc = phi i64 [ 0, %go ], [ %v, %L ]\n" +
        define + "  %n1 = add i64 %n, 1\n  %c = icmp ult i64 %n1, 3\n"
        "  br i1 %c, label %L, label %X\nX:\n"
        "  call void @__quantum__rt__int_record_output(i64 %acc, i8* null)\n"
        "  call void @__quantum__rt__int_record_output(i64 %bit, i8* null)\n",
        branch=True, tail=False)


LATER_VALUES = {
    "frozen_sum": later("  %s = add i64 %n, %bit\n  %v = freeze i64 %s\n"),
    "address_made_a_number": later("  %p = inttoptr i64 2 to ptr\n  %v = ptrtoint ptr %p to i64\n"),
    "choice_of_opaque_addresses_made_a_number": later(
        f"  %x = select i1 %m, {P1}, {P2}\n  %v = ptrtoint ptr %x to i64\n"),
}


@pytest.mark.parametrize("name", sorted(LATER_VALUES))
def test_loop_phi_of_a_later_value_runs_like_the_runner(name, tmp_path):
    check_runs_like_the_runner(LATER_VALUES[name], tmp_path)


# ---- values that the text defines ----

GLOBALS = "@gv = internal global ptr null\n@n = internal global i64 -5\n@d = internal global double 1.5\n"


def with_globals(body, branch=True):
    return GLOBALS + refused(body, branch=branch)


def helper_picks(typed):
    """A helper that branches on a comparison of its two constant pointers, called after a branch
    on a measurement: it returns the second one, q2, which x flips back or not."""
    ty = "%Qubit*" if typed else "ptr"
    one, two = (f"{ty} inttoptr (i64 {k} to {ty})" for k in (1, 2))
    helpers = (f"define internal {ty} @pick({ty} %a, {ty} %b) {{\nentry:\n"
               f"  %e = icmp eq {ty} %a, %b\n  br i1 %e, label %same, label %other\n"
               f"same:\n  ret {ty} %a\nother:\n  ret {ty} %b\n}}\n")
    return module(
        f"  br i1 %m, label %t, label %j\nt:\n  call void @__quantum__qis__x__body({two})\n"
        f"  br label %j\nj:\n  %p = call {ty} @pick({one}, {two})\n"
        f"  call void @__quantum__qis__x__body({ty} %p)\n"
        f"  call void @__quantum__qis__mz__body({two}, %Result* inttoptr (i64 2 to %Result*))\n",
        helpers, branch=True)


DEFINED_VALUES = {
    "global_compared_with_null_twice": with_globals(
        "  %c = icmp eq ptr @gv, null\n  %d = icmp ne ptr null, @n\n  %e = icmp eq ptr @gv, @gv\n" +
        "".join(f"  call void @__quantum__rt__bool_record_output(i1 %{v}, i8* null)\n"
                for v in "ccde")),
    "unwritten_globals_loaded": with_globals(
        "  %v = load i64, ptr @n\n  %w = load double, ptr @d\n  %z = load ptr, ptr @gv\n"
        "  %i = ptrtoint ptr %z to i64\n"
        "  call void @__quantum__rt__int_record_output(i64 %v, i8* null)\n"
        "  call void @__quantum__rt__int_record_output(i64 %i, i8* null)\n"
        "  %f = fptosi double %w to i64\n"
        "  call void @__quantum__rt__int_record_output(i64 %f, i8* null)\n"),
    "helper_compares_constant_qubits": helper_picks(True),
    "helper_compares_constant_opaque_addresses": helper_picks(False),
}


@pytest.mark.parametrize("name", sorted(DEFINED_VALUES))
def test_defined_values_run_like_the_runner(name, tmp_path):
    check_runs_like_the_runner(DEFINED_VALUES[name], tmp_path)


def deep(depth):
    """A recursion of `depth` calls that returns their count, branched on after."""
    return module(
        f"  %c = call i64 @count(i64 {depth})\n  %t = icmp eq i64 %c, {depth}\n"
        "  br i1 %t, label %yes, label %no\nyes:\n" +
        "  call void @__quantum__rt__int_record_output(i64 %c, i8* null)\n  br label %no\nno:\n",
        "define internal i64 @count(i64 %n) {\nentry:\n  %z = icmp eq i64 %n, 0\n"
        "  br i1 %z, label %done, label %more\ndone:\n  ret i64 0\nmore:\n  %m = sub i64 %n, 1\n"
        "  %r = call i64 @count(i64 %m)\n  %s = add i64 %r, 1\n  ret i64 %s\n}\n", tail=False)


CHOICE_IN_GLOBAL = (f"  %x = select i1 %m, {P1}, {P2}\n  store ptr %x, ptr @gv\n"
                    "  %l = load ptr, ptr @gv\n  %i = ptrtoint ptr %l to i64\n"
                    "  call void @__quantum__rt__int_record_output(i64 %i, i8* null)\n")

# Refused with the cause, never as a value the text does not define.
CAUSES = {
    "choice_stored_in_a_global": (
        with_globals(CHOICE_IN_GLOBAL),
        "`%l` comes from a load from `@gv`, a global that the program writes, which is not "
        "modelled"),
    "choice_stored_in_a_global_at_compile_time": (
        with_globals(CHOICE_IN_GLOBAL.replace("%m", "true"), branch=False),
        "`%l` comes from a load from `@gv`, a global that the program writes, which is not "
        "modelled"),
    "typed_qubit_stored_in_a_global": (
        "@slot = internal global %Qubit* null\n" + refused(
            "  %x = select i1 %m, %Qubit* inttoptr (i64 1 to %Qubit*), %Qubit* null\n"
            "  store %Qubit* %x, %Qubit** @slot\n  %l = load %Qubit*, %Qubit** @slot\n"
            "  call void @__quantum__qis__x__body(%Qubit* %l)\n", branch=True),
        "`%l` comes from a load from `@slot`, a global that the program writes, which is not "
        "modelled"),
    "global_address_compared_in_order_twice": (
        with_globals("  %c = icmp ult ptr @gv, inttoptr (i64 2 to ptr)\n" +
                     "  call void @__quantum__rt__bool_record_output(i1 %c, i8* null)\n" * 2),
        "`%c` comes from the address of a global, which is not modelled as a number"),
    "global_address_as_a_number": (
        with_globals("  %i = ptrtoint ptr @n to i64\n"
                     "  call void @__quantum__rt__int_record_output(i64 %i, i8* null)\n"),
        "`%i` comes from the address of a global, which is not modelled as a number"),
    "global_read_as_another_type": (
        with_globals("  %v = load i32, ptr @n\n  %w = sext i32 %v to i64\n"
                     "  call void @__quantum__rt__int_record_output(i64 %w, i8* null)\n"),
        "`%v` comes from a load from `@n`, which is not modelled"),
    "recursion_deeper_than_calls_nest": (deep(10000), "`count` recurses more than 10000 calls deep"),
}


@pytest.mark.parametrize("name", sorted(CAUSES))
def test_refusals_name_the_cause(name):
    source, message = CAUSES[name]
    ok, complaint = llvm_assembles(source)
    assert ok, complaint
    check_refused(source, message)
