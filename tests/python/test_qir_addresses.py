"""QIR that uses a result or a qubit as data (its address, never its measured bit), chooses
between values with phis and selects that are no choice, or between constant addresses at run
time (a number, the chosen address), and passes results and qubits through helpers. Every accepted program records what it computes and is checked against an independent
QIR runner, on the source and on the QIR that vorn writes at every level, which LLVM's assembler
must accept; every refused program is refused with one error."""
import pathlib
import warnings

import pytest

import vorn
from programs import (homogeneous, llvm_assembles, qir_runner_counts, qir_runner_shots,
                      refused_once)

qirrunner = pytest.importorskip("qirrunner", reason="qirrunner is not installed")

DECLARATIONS = """
declare void @__quantum__qis__x__body(%Qubit*)
declare void @__quantum__qis__rx__body(double, %Qubit*)
declare void @__quantum__qis__ry__body(double, %Qubit*)
declare void @__quantum__qis__mz__body(%Qubit*, %Result*)
declare %Result* @__quantum__qis__m__body(%Qubit*)
declare i1 @__quantum__qis__read_result__body(%Result*)
declare %Result* @__quantum__rt__result_get_one()
declare %Result* @__quantum__rt__result_get_zero()
declare i1 @__quantum__rt__result_equal(%Result*, %Result*)
declare %Qubit* @__quantum__rt__qubit_allocate()
declare %Array* @__quantum__rt__qubit_allocate_array(i64)
declare %Array* @__quantum__rt__array_copy(%Array*, i1)
declare %Array* @__quantum__rt__array_create_1d(i32, i64)
declare i8* @__quantum__rt__array_get_element_ptr_1d(%Array*, i64)
declare void @__quantum__rt__bool_record_output(i1, i8*)
declare void @__quantum__rt__int_record_output(i64, i8*)
declare void @__quantum__rt__result_record_output(%Result*, i8*)
"""

# Measures q4, which is |0>, and branches on it: the compile-time run gives up there, so what
# follows is lowered block by block.
MEASURED_BRANCH = """  call void @__quantum__qis__mz__body(%Qubit* inttoptr (i64 4 to %Qubit*), %Result* inttoptr (i64 4 to %Result*))
  %m = call i1 @__quantum__qis__read_result__body(%Result* inttoptr (i64 4 to %Result*))
  br i1 %m, label %never, label %go
never:
  br label %go
go:
"""


def q(n):
    return f"%Qubit* inttoptr (i64 {n} to %Qubit*)"


def r(n):
    return f"%Result* inttoptr (i64 {n} to %Result*)"


def x(qubit):
    return f"  call void @__quantum__qis__x__body({qubit})\n"


def mz(qubit, result):
    return f"  call void @__quantum__qis__mz__body({qubit}, {result})\n"


def record(kind, value):
    return f"  call void @__quantum__rt__{kind}_record_output({value}, i8* null)\n"


def module(body, helpers="", branch=False, profile=None, results=5, later="", tail=True):
    """A program of five qubits and `results` results: `body` is main's, after a branch on a
    measurement when `branch` is set. With `tail`, it ends recording every result, then the
    results that `later` records (those the runtime hands out, numbered after them), so that
    the results recorded last are vorn's counts key."""
    attributes = f'"entry_point" "required_num_qubits"="5" "required_num_results"="{results}"'
    if profile:
        attributes += f' "qir_profiles"="{profile}"'
    every = "".join(record("result", r(k)) for k in range(results)) if tail else ""
    return ("%Qubit = type opaque\n%Result = type opaque\n%Array = type opaque\n" + helpers +
            "define void @main() #0 {\nentry:\n" + (MEASURED_BRANCH if branch else "") + body +
            every + later + "  ret void\n}\n" + DECLARATIONS +
            f"attributes #0 = {{ {attributes} }}\n")


# Two different results compare unequal although both measured 1: the recorded false, and no x.
SAME = """define internal i1 @same(%Result* %a, %Result* %b) {
entry:
  %e = icmp eq %Result* %a, %b
  ret i1 %e
}
"""
SAME_BODY = (x(q(0)) + x(q(1)) + mz(q(0), r(0)) + mz(q(1), r(1)) +
             f"  %e = call i1 @same({r(0)}, {r(1)})\n" + record("bool", "i1 %e") +
             "  br i1 %e, label %a, label %b\na:\n" + x(q(2)) + "  br label %b\nb:\n" +
             mz(q(2), r(2)) + record("result", r(2)))

# A helper keeps its result in a stack variable and reads the variable back as an integer: the
# address 2, so main flips q1.
SLOT = """define internal i64 @address(%Result* %r) {
entry:
  %slot = alloca %Result*
  store %Result* %r, %Result** %slot
  %p = bitcast %Result** %slot to i64*
  %i = load i64, i64* %p
  ret i64 %i
}
"""
SLOT_BODY = (x(q(0)) + mz(q(0), r(0)) + f"  %i = call i64 @address({r(2)})\n" +
             "  %c = icmp eq i64 %i, 2\n  br i1 %c, label %a, label %b\na:\n" + x(q(1)) +
             "  br label %b\nb:\n" + mz(q(1), r(1)) + record("result", r(0)) +
             record("result", r(1)) + record("int", "i64 %i"))

NUMBER = """define internal i64 @number(%Result* %r) {
entry:
  %n = ptrtoint %Result* %r to i64
  ret i64 %n
}
"""

# A helper that picks one of two qubits through a branch and a phi, called with a constant.
PICK = """define internal %Qubit* @pick(i1 %c, %Qubit* %x, %Qubit* %y) {
entry:
  br i1 %c, label %a, label %b
a:
  br label %join
b:
  br label %join
join:
  %q = phi %Qubit* [ %x, %a ], [ %y, %b ]
  ret %Qubit* %q
}
"""

CHOOSE = """define internal %Result* @choose(i1 %c, %Result* %a, %Result* %b) {
entry:
  %s = select i1 %c, %Result* %a, %Result* %b
  ret %Result* %s
}
define internal %Qubit* @choose_qubit(i1 %c, %Qubit* %a, %Qubit* %b) {
entry:
  %s = select i1 %c, %Qubit* %a, %Qubit* %b
  ret %Qubit* %s
}
"""

CONSTANT_SELECTS = (
    f"  %s = select i1 true, {r(1)}, {r(2)}\n  %t = select i1 false, {q(1)}, {q(2)}\n" +
    x("%Qubit* %t") + mz(q(2), "%Result* %s") + f"  %u = call %Result* @choose(i1 false, "
    f"{r(1)}, {r(3)})\n  %v = call %Qubit* @choose_qubit(i1 true, {q(3)}, {q(1)})\n" +
    x("%Qubit* %v") + mz(q(3), "%Result* %u") + record("result", "%Result* %s") +
    record("result", "%Result* %u") + record("result", r(2)))

# Qubits passed to helpers that use them as data.
QUBITS = """define internal i1 @same_qubit(%Qubit* %a, %Qubit* %b) {
entry:
  %e = icmp eq %Qubit* %a, %b
  ret i1 %e
}
define internal i64 @qubit_number(%Qubit* %q) {
entry:
  %n = ptrtoint %Qubit* %q to i64
  ret i64 %n
}
"""

# Opaque pointers, as several producers write them.
OPAQUE = """define internal i1 @same_ptr(ptr %a, ptr %b) {
entry:
  %e = icmp eq ptr %a, %b
  ret i1 %e
}
define internal i64 @address_of(ptr %a) {
entry:
  %n = ptrtoint ptr %a to i64
  ret i64 %n
}
define internal ptr @either(i1 %c, ptr %x) {
entry:
  br i1 %c, label %a, label %b
a:
  ret ptr %x
b:
  ret ptr %x
}
"""
P1 = "ptr inttoptr (i64 1 to ptr)"
P2 = "ptr inttoptr (i64 2 to ptr)"

ACCEPTED = {
    # Results used as data: their addresses.
    "results_compared_in_a_helper": module(SAME_BODY, SAME),
    "results_compared_after_a_branch": module(SAME_BODY, SAME, branch=True),
    "result_kept_in_a_slot_read_as_an_integer": module(SLOT_BODY, SLOT),
    "result_kept_in_a_slot_after_a_branch": module(SLOT_BODY, SLOT, branch=True),
    "result_address_in_a_helper": module(
        x(q(2)) + mz(q(2), r(2)) + f"  %n = call i64 @number({r(2)})\n" + record("int", "i64 %n"),
        NUMBER, branch=True),
    "result_address_after_inttoptr": module(
        "  %r = inttoptr i64 2 to %Result*\n" + x(q(2)) + mz(q(2), "%Result* %r") +
        "  %n = ptrtoint %Result* %r to i64\n" + record("int", "i64 %n") +
        record("result", "%Result* %r")),
    "result_address_of_a_constant_choice": module(
        x(q(0)) + x(q(1)) + mz(q(0), r(0)) + mz(q(1), r(1)) +
        f"  %s = select i1 true, {r(1)}, {r(0)}\n  %n = ptrtoint %Result* %s to i64\n" +
        record("int", "i64 %n")),
    "result_compared_with_null": module(
        x(q(0)) + mz(q(0), r(0)) + f"  %z = icmp eq {r(0)}, null\n  %y = icmp eq {r(3)}, null\n" +
        record("bool", "i1 %z") + record("bool", "i1 %y"), branch=True),
    # Only comparisons with result one and zero read a measurement (of a result the runtime
    # hands out), as result_equal does. The runner's results one and zero are at the addresses
    # of results 1 and 0, so the program has no results of its own.
    "measured_result_compared_with_one_and_zero": module(
        x(q(0)) + f"  %r = call %Result* @__quantum__qis__m__body({q(0)})\n"
        f"  %s = call %Result* @__quantum__qis__m__body({q(1)})\n"
        "  %one = call %Result* @__quantum__rt__result_get_one()\n"
        "  %zero = call %Result* @__quantum__rt__result_get_zero()\n"
        "  %a = icmp eq %Result* %r, %one\n  %b = icmp ne %Result* %zero, %s\n"
        "  %c = call i1 @__quantum__rt__result_equal(%Result* %s, %Result* %zero)\n" +
        record("bool", "i1 %a") + record("bool", "i1 %b") + record("bool", "i1 %c"),
        results=0, later=record("result", "%Result* %r") + record("result", "%Result* %s")),
    "qubit_addresses": module(
        "  %q = inttoptr i64 3 to %Qubit*\n  %z = icmp eq %Qubit* %q, null\n"
        "  %p = ptrtoint %Qubit* %q to i64\n  %c = icmp ugt i64 %p, 2\n" + record("bool", "i1 %z") +
        record("int", "i64 %p") + "  br i1 %c, label %a, label %b\na:\n" + x("%Qubit* %q") +
        "  br label %b\nb:\n" + mz("%Qubit* %q", r(3)) + record("result", r(3)), branch=True),
    "qubit_parameters_compared_and_made_numbers": module(
        f"  %e = call i1 @same_qubit({q(1)}, {q(1)})\n  %f = call i1 @same_qubit({q(1)}, {q(2)})\n"
        f"  %n = call i64 @qubit_number({q(3)})\n" + record("bool", "i1 %e") +
        record("bool", "i1 %f") + record("int", "i64 %n"), QUBITS, branch=True),
    "opaque_parameters_compared": module(
        f"  %e = call i1 @same_ptr({P2}, {P2})\n  %f = call i1 @same_ptr({P1}, {P2})\n"
        f"  %n = call i64 @address_of({P2})\n" + record("bool", "i1 %e") + record("bool", "i1 %f") +
        record("int", "i64 %n"), OPAQUE, branch=True),
    # Choices that are no choice: a constant condition, or one value on every way.
    "helper_picks_through_a_constant_branch": module(
        f"  %p = call %Qubit* @pick(i1 true, {q(1)}, {q(2)})\n" + x("%Qubit* %p") +
        mz(q(1), r(1)) + mz(q(2), r(2)) + record("result", r(1)) + record("result", r(2)),
        PICK, branch=True),
    "loop_phi_of_one_qubit": module(
        "  br label %loop\nloop:\n"
        "  %q = phi %Qubit* [ inttoptr (i64 1 to %Qubit*), %go ], [ %q, %loop ]\n" +
        x("%Qubit* %q") +
        mz("%Qubit* %q", r(1)) + f"  %b = call i1 @__quantum__qis__read_result__body({r(1)})\n"
        "  br i1 %b, label %exit, label %loop\nexit:\n" + record("result", r(1)), branch=True),
    "constant_selects_of_results_and_qubits": module(CONSTANT_SELECTS, CHOOSE, branch=True),
    "constant_selects_of_results_and_qubits_in_one_block": module(CONSTANT_SELECTS, CHOOSE),
    # A switch on a constant takes one way: the default, and the block only it reaches, are not.
    "phi_after_a_constant_switch": module(
        "  switch i64 2, label %d [ i64 1, label %a\n    i64 2, label %b ]\n"
        "a:\n  br label %j\nb:\n  br label %j\nd:\n  br label %c\nc:\n  br label %j\n"
        "j:\n  %p = phi %Qubit* [ inttoptr (i64 1 to %Qubit*), %a ], "
        "[ inttoptr (i64 2 to %Qubit*), %b ], [ inttoptr (i64 3 to %Qubit*), %c ]\n" +
        x("%Qubit* %p") + mz(q(1), r(1)) + mz(q(2), r(2)) + mz(q(3), r(3)), branch=True),
    # An aggregate that constant selects choose, never used as a number.
    "aggregate_chosen_by_constant_selects": module(
        x(q(1)) + "  %v = insertvalue { i64, i64 } undef, i64 1, 0\n"
        "  %s = select i1 true, { i64, i64 } %v, { i64, i64 } zeroinitializer\n"
        "  %t = select i1 false, { i64, i64 } %v, { i64, i64 } %s\n"
        "  %u = freeze { i64, i64 } %t\n" + mz(q(1), r(1)), branch=True),
    # A value of the one way a constant branch takes, computed there from a measurement.
    "phi_after_a_constant_branch": module(
        "  %v = zext i1 %m to i64\n  br i1 true, label %a, label %b\n"
        "a:\n  %x = add i64 %v, 5\n  br label %j\nb:\n  br label %j\n"
        "j:\n  %p = phi i64 [ %x, %a ], [ 7, %b ]\n" + record("int", "i64 %p"), branch=True),
    "select_of_one_allocated_qubit_on_a_measurement": module(
        "  %q = call %Qubit* @__quantum__rt__qubit_allocate()\n"
        "  %s = select i1 %m, %Qubit* %q, %Qubit* %q\n" + x("%Qubit* %s") +
        mz("%Qubit* %s", r(2)), branch=True),
    "select_of_one_qubit_on_a_measurement": module(
        f"  %s = select i1 %m, {q(2)}, {q(2)}\n" + x("%Qubit* %s") + mz(q(2), r(2)) +
        record("result", r(2)), branch=True),
    "opaque_phi_of_one_address": module(
        x(P1) + "  br i1 %m, label %a, label %b\na:\n  br label %c\nb:\n  br label %c\nc:\n"
        f"  %p = phi ptr [ inttoptr (i64 1 to ptr), %a ], [ inttoptr (i64 1 to ptr), %b ]\n"
        f"  call void @__quantum__qis__mz__body({P1}, ptr %p)\n" + record("result", "ptr %p"),
        branch=True),
    "opaque_helper_returns_one_value_from_two_blocks": module(
        x(P1) + f"  %p = call ptr @either(i1 %m, {P1})\n"
        "  call void @__quantum__qis__mz__body(ptr %p, ptr %p)\n" + record("result", "ptr %p"),
        OPAQUE, branch=True),
    # An array and its copy compared, the comparison unused.
    "array_compared_with_its_copy": module(
        "  %a = call %Array* @__quantum__rt__qubit_allocate_array(i64 2)\n"
        "  %c = call %Array* @__quantum__rt__array_copy(%Array* %a, i1 false)\n"
        "  %ne = icmp ne %Array* %a, %c\n"
        "  %e = call i8* @__quantum__rt__array_get_element_ptr_1d(%Array* %c, i64 1)\n"
        "  %pq = bitcast i8* %e to %Qubit**\n  %t = load %Qubit*, %Qubit** %pq\n" +
        x("%Qubit* %t") + mz("%Qubit* %t", r(1)) + record("result", r(1))),
}



def qv(n):
    return f"inttoptr (i64 {n} to %Qubit*)"


def rv(n):
    return f"inttoptr (i64 {n} to %Result*)"


def measured(bit):
    """Measures q0 into r0, flipped first for a 1, and reads the bit into %b."""
    return ((x(q(0)) if bit else "") + mz(q(0), r(0)) +
            f"  %b = call i1 @__quantum__qis__read_result__body({r(0)})\n")


def to_join(phi):
    """Branches on %b to two blocks that meet at `phi`."""
    return "  br i1 %b, label %t, label %f\nt:\n  br label %j\nf:\n  br label %j\nj:\n" + phi


def as_int(ty, name="%s"):
    return f"  %a = ptrtoint {ty} {name} to i64\n" + record("int", "i64 %a")


SELECT_RESULTS = f"  %s = select i1 %b, {r(1)}, {r(2)}\n"

# A choice made at run time between qubits or results that the program writes as constants is
# the chosen address: as a number, the select or phi of the two. Each shape for both bits.
for bit in (0, 1):
    ACCEPTED |= {
        f"select_of_results_as_an_integer_{bit}": module(
            measured(bit) + SELECT_RESULTS + as_int("%Result*")),
        f"select_of_results_as_an_integer_after_a_branch_{bit}": module(
            measured(bit) + SELECT_RESULTS + as_int("%Result*"), branch=True),
        f"select_of_opaque_addresses_as_an_i32_{bit}": module(
            measured(bit) + f"  %s = select i1 %b, {P1}, {P2}\n"
            "  %a = ptrtoint ptr %s to i32\n  %w = zext i32 %a to i64\n" +
            record("int", "i64 %w"), branch=True),
        f"phi_of_results_as_an_integer_{bit}": module(
            measured(bit) + to_join(f"  %s = phi %Result* [ {rv(1)}, %t ], [ {rv(2)}, %f ]\n") +
            as_int("%Result*")),
        f"opaque_phi_of_addresses_as_an_integer_{bit}": module(
            measured(bit) + to_join("  %s = phi ptr [ inttoptr (i64 1 to ptr), %t ], "
                                    "[ inttoptr (i64 2 to ptr), %f ]\n") + as_int("ptr")),
        f"phi_of_three_qubits_after_a_switch_{bit}": module(
            measured(bit) + "  %z = zext i1 %b to i64\n  switch i64 %z, label %d "
            "[ i64 0, label %t\n i64 1, label %f ]\nt:\n  br label %j\nf:\n  br label %j\n"
            f"d:\n  br label %j\nj:\n  %s = phi %Qubit* [ {qv(1)}, %t ], [ {qv(2)}, %f ], "
            f"[ {qv(3)}, %d ]\n" + as_int("%Qubit*")),
        # Compared as pointers, with null, a constant and another choice, and branched on.
        f"choice_between_results_compared_{bit}": module(
            measured(bit) + SELECT_RESULTS + f"  %t = select i1 %b, {r(2)}, {r(2)}\n"
            f"  %c = icmp eq %Result* %s, null\n  %d = icmp ugt %Result* %s, {rv(1)}\n"
            "  %e = icmp eq %Result* %s, %t\n" + record("bool", "i1 %c") +
            record("bool", "i1 %d") + record("bool", "i1 %e"), branch=True),
        f"branch_on_the_chosen_address_{bit}": module(
            measured(bit) + f"  %s = select i1 %b, {q(1)}, {q(2)}\n"
            "  %a = ptrtoint %Qubit* %s to i64\n  %c = icmp eq i64 %a, 1\n"
            "  br i1 %c, label %y, label %n\ny:\n" + x(q(3)) + "  br label %n\nn:\n" +
            mz(q(3), r(3))),
        # Through helpers, memory, casts and further choices.
        f"choice_passed_to_a_helper_that_makes_it_a_number_{bit}": module(
            measured(bit) + SELECT_RESULTS + "  %n = call i64 @number(%Result* %s)\n" +
            record("int", "i64 %n"), NUMBER, branch=True),
        f"choice_returned_by_a_helper_{bit}": module(
            measured(bit) + f"  %s = call %Result* @choose(i1 %b, {r(1)}, {r(3)})\n" +
            as_int("%Result*"), CHOOSE),
        f"choice_returned_through_a_helper_phi_{bit}": module(
            measured(bit) + f"  %s = call %Qubit* @pick(i1 %b, {q(1)}, {q(2)})\n" +
            as_int("%Qubit*"), PICK),
        f"choice_kept_in_memory_and_cast_{bit}": module(
            measured(bit) + SELECT_RESULTS + "  %slot = alloca %Result*\n"
            "  store %Result* %s, %Result** %slot\n  %l = load %Result*, %Result** %slot\n"
            "  %c = bitcast %Result* %l to i8*\n" + as_int("i8*", "%c")),
        f"choice_of_a_choice_{bit}": module(
            measured(bit) + "  %nb = xor i1 %b, true\n" + SELECT_RESULTS +
            f"  %u = select i1 %nb, %Result* %s, {r(3)}\n" +
            to_join(f"  %v = phi %Result* [ %u, %t ], [ {rv(4)}, %f ]\n") +
            as_int("%Result*", "%v"), branch=True),
        # A loop whose phi takes qubit 1, then qubit 2 round the back edge.
        f"loop_phi_of_two_qubits_{bit}": module(
            measured(bit) + "  br label %loop\nloop:\n"
            f"  %s = phi %Qubit* [ {qv(1)}, %entry ], [ {qv(2)}, %loop ]\n" + as_int("%Qubit*") +
            x(q(3)) + mz(q(3), r(3)) +
            f"  %c = call i1 @__quantum__qis__read_result__body({r(3)})\n"
            "  br i1 %c, label %loop, label %exit\nexit:\n"),
        # Two distinct constant pointers compare unequal, also block by block: a choice on the
        # comparison is no choice, and neither is a branch on it.
        f"constant_pointers_compared_after_a_branch_{bit}": module(
            measured(bit) + "  br i1 %b, label %t, label %j\nt:\n" + x(q(2)) +
            f"  br label %j\nj:\n  %e = icmp eq %Qubit* null, {qv(1)}\n"
            f"  %s = select i1 %e, %Qubit* null, {q(1)}\n  %g = icmp ult {P2}, inttoptr (i64 1 to ptr)\n"
            f"  %h = select i1 %g, {q(3)}, {q(4)}\n" + x("%Qubit* %s") + x("%Qubit* %h") +
            f"  %k = icmp ne {r(1)}, null\n  br i1 %k, label %u, label %v\nu:\n" + x(q(3)) +
            "  br label %v\nv:\n" + mz(q(1), r(1)) + mz(q(2), r(2)) + mz(q(3), r(3)) +
            mz(q(4), r(4))),
    }


def runner_records(text, tmp_path):
    """The records of one shot of the independent runner, as vorn's run report shows them, and
    the recorded results alone."""
    path = tmp_path / "program.ll"
    path.write_text(text)
    handler = qirrunner.OutputHandler()
    qirrunner.run(str(path), shots=1, rng_seed=7, output_fn=handler.handle)
    fields = [line.split("\t") for line in handler.get_output().splitlines()]
    outputs = [f for f in fields if f[0] == "OUTPUT"]
    return (", ".join(f[2] for f in outputs),
            "".join(f[2] for f in outputs if f[1] == "RESULT"))


def quietly(call):
    """The call's value; a warning other than for a result recorded but never measured (every
    result is recorded) fails the test."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        value = call()
    for w in caught:
        lines = [line for line in str(w.message).splitlines() if line.startswith("warning")]
        assert all(line.endswith("is recorded as output but never measured") for line in lines)
    return value


def vorn_records(text, opt):
    """The records of one shot of vorn's run report, or None when the report samples its counts
    from the final state and shows none."""
    report = quietly(lambda: vorn.compile(text, emit="run", opt=opt)).splitlines()
    if "returned over 1 shots:" not in report:
        return None
    return report[report.index("returned over 1 shots:") + 1].split("   ")[0].strip()


@pytest.mark.parametrize("name", sorted(ACCEPTED))
def test_runs_like_the_independent_runner(name, tmp_path):
    source = ACCEPTED[name]
    ok, complaint = llvm_assembles(source)
    assert ok, complaint
    expected, results = runner_records(source, tmp_path)
    for opt in range(4):
        # The program ends recording every result in order: vorn's key is that last stretch.
        counts = quietly(lambda: vorn.run(source, shots=20, seed=3, opt=opt))
        assert len(counts) == 1 and list(counts.values()) == [20], counts
        key = next(iter(counts))
        assert key and results.endswith(key), (opt, key, results)
        assert vorn_records(source, opt) in (None, expected), opt
        written = quietly(lambda: vorn.compile(source, emit="qir", opt=opt))
        ok, complaint = llvm_assembles(written)
        assert ok, complaint + written
        assert runner_records(written, tmp_path) == (expected, results), (opt, written)


FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "data" / "ll"


# Choices on a measured coin: the address chosen by a select or a phi (typed and opaque), and a
# select on two constant pointers compared after a branch. The written QIR makes the runner
# record what it records for the source, shot for shot; vorn records what the runner may.
@pytest.mark.parametrize("opt", range(4))
@pytest.mark.parametrize("name", ["qir_select_meas_addr_int", "qir_meas_phi_addr_int",
                                  "qir_meas_phi_addr_int_opaque",
                                  "qir_const_ptr_compare_after_branch"])
def test_fixture_choices_record_what_the_runner_records(name, opt, tmp_path):
    source = (FIXTURES / f"{name}.ll").read_text()
    shots, seed = 300, 11
    expected = qir_runner_shots(FIXTURES / f"{name}.ll", shots, seed)
    assert len(set(expected)) == 2, expected  # both ways of the coin are taken
    assert vorn_records(source, opt) in set(expected)
    written = quietly(lambda: vorn.compile(source, emit="qir", opt=opt))
    ok, complaint = llvm_assembles(written)
    assert ok, complaint + written
    path = tmp_path / "written.ll"
    path.write_text(written)
    assert qir_runner_shots(path, shots, seed) == expected, written
    if name == "qir_const_ptr_compare_after_branch":
        pytest.importorskip("scipy.stats", reason="scipy is not installed")
        ours = quietly(lambda: vorn.run(source, shots=2000, seed=seed, opt=opt))
        theirs = qir_runner_counts(FIXTURES / f"{name}.ll", 2000, seed)
        # r1 is always 1 and r2 copies the coin r0.
        assert set(ours) == set(theirs) == {"010", "111"}, (ours, theirs)
        assert homogeneous(ours, theirs) > 1e-3, (ours, theirs)


def refused(body, helpers="", **options):
    return module(body, helpers, tail=False, **options)


# Each refused once, at the cause: what is computed from a refused value, and every further use
# of it, adds nothing.
REFUSED = {
    # An address the runtime chooses, used as a number.
    "address_of_a_measured_result": (refused(
        f"  %r = call %Result* @__quantum__qis__m__body({q(0)})\n"
        "  %n = ptrtoint %Result* %r to i64\n  %k = add i64 %n, 1\n" + record("int", "i64 %k") +
        record("int", "i64 %n")),
        "`%n` comes from the address of `%r`, which is only known when the program runs"),
    "address_of_an_allocated_qubit": (refused(
        "  %q = call %Qubit* @__quantum__rt__qubit_allocate()\n"
        "  %z = icmp eq %Qubit* %q, null\n  br i1 %z, label %a, label %b\na:\n" + x(q(1)) +
        "  br label %b\nb:\n"),
        "`%z` comes from the address of `%q`, which is only known when the program runs"),
    "address_of_result_one": (refused(
        "  %one = call %Result* @__quantum__rt__result_get_one()\n"
        "  %n = ptrtoint %Result* %one to i64\n" + record("int", "i64 %n")),
        "`%n` comes from the address of `%one`, which is only known when the program runs"),
    "address_written_to_memory": (refused(
        "  %q = call %Qubit* @__quantum__rt__qubit_allocate()\n  %slot = alloca i64\n"
        "  %n = ptrtoint %Qubit* %q to i64\n  store i64 %n, i64* %slot\n", branch=True),
        "`%n` comes from the address of `%q`, which is only known when the program runs"),
    "address_in_a_phi": (refused(
        "  %q = call %Qubit* @__quantum__rt__qubit_allocate()\n"
        "  br i1 %m, label %a, label %b\na:\n  %n = ptrtoint %Qubit* %q to i64\n  br label %c\n"
        "b:\n  br label %c\nc:\n  %p = phi i64 [ %n, %a ], [ 0, %b ]\n" +
        record("int", "i64 %p"), branch=True),
        "`%n` comes from the address of `%q`, which is only known when the program runs"),
    # A helper with a read in the Base Profile, called twice.
    "base_profile_read_in_a_helper_called_twice": (refused(
        x(q(0)) + mz(q(0), r(0)) + "  call void @read()\n  call void @read()\n",
        "define internal void @read() {\nentry:\n"
        f"  %b = call i1 @__quantum__qis__read_result__body({r(0)})\n  ret void\n}}\n",
        profile="base_profile"),
        "the Base Profile forbids reading a measurement result"),
    # A choice between results made at run time in a helper, measured into and recorded.
    "results_chosen_at_run_time": (refused(
        f"  %s = call %Result* @choose(i1 %m, {r(0)}, {r(1)})\n" + mz(q(0), "%Result* %s") +
        "  %b = call i1 @__quantum__qis__read_result__body(%Result* %s)\n" +
        record("bool", "i1 %b") + record("result", "%Result* %s"), CHOOSE, branch=True),
        "`%s` comes from a choice between measurement results at run time"),
    "qubits_chosen_at_run_time_used_twice": (refused(
        f"  %p = call %Qubit* @pick(i1 %m, {q(1)}, {q(2)})\n" + x("%Qubit* %p") +
        x("%Qubit* %p") + mz("%Qubit* %p", r(1)), PICK, branch=True),
        "`%p` comes from a choice between qubits at run time"),
    # An element of a classical array kept in memory, the angle of two rotations.
    "array_in_memory_read_by_two_rotations": (refused(
        "  %arr = call %Array* @__quantum__rt__array_create_1d(i32 8, i64 1)\n"
        "  %slot = alloca %Array*\n  store %Array* %arr, %Array** %slot\n"
        "  %w = load %Array*, %Array** %slot\n"
        "  %e = call i8* @__quantum__rt__array_get_element_ptr_1d(%Array* %w, i64 0)\n"
        "  %p = bitcast i8* %e to double*\n  %v = load double, double* %p\n"
        f"  call void @__quantum__qis__rx__body(double %v, {q(0)})\n"
        f"  call void @__quantum__qis__ry__body(double %v, {q(0)})\n", branch=True),
        "`%v` comes from a classical array kept in memory, which is not modelled"),
    "field_of_an_aggregate_recorded_twice": (refused(
        "  %s = insertvalue { i64, i64 } undef, i64 3, 0\n"
        "  %f = extractvalue { i64, i64 } %s, 0\n" + record("int", "i64 %f") +
        record("int", "i64 %f")),
        "`%f` comes from `extractvalue`, a field of an aggregate value"),
    # A choice between results made at run time is a number; the measurement read through it
    # is not, nor a result compared through it.
    "measurement_read_through_a_choice": (refused(
        measured(1) + SELECT_RESULTS +
        "  %a = ptrtoint %Result* %s to i64\n" + record("int", "i64 %a") +
        "  %v = call i1 @__quantum__qis__read_result__body(%Result* %s)\n" +
        record("bool", "i1 %v")),
        "`%s` comes from a choice between measurement results at run time"),
    "choice_compared_with_result_one": (refused(
        measured(1) + SELECT_RESULTS + "  %one = call %Result* @__quantum__rt__result_get_one()\n"
        "  %e = icmp eq %Result* %s, %one\n" + record("bool", "i1 %e"), branch=True),
        "`%s` comes from a choice between measurement results at run time"),
    "gate_on_a_choice_between_opaque_addresses": (refused(
        measured(1) + f"  %s = select i1 %b, {P1}, {P2}\n"
        "  call void @__quantum__qis__x__body(ptr %s)\n"),
        "`%s` comes from a choice between qubits at run time"),
    # The runner moves the address by 4; only what it is moved from is known.
    "choice_moved_by_getelementptr": (refused(
        measured(1) + f"  %s = select i1 %b, {P1}, {P2}\n  %g = getelementptr i8, ptr %s, i64 4\n" +
        as_int("ptr", "%g")),
        "`%g` comes from an address moved by `getelementptr`, which is not modelled"),
    "address_moved_by_getelementptr": (refused(
        "  %c = inttoptr i64 1 to ptr\n  %g = getelementptr i8, ptr %c, i64 4\n" +
        as_int("ptr", "%g") + x("ptr %g")),
        "`%g` comes from an address moved by `getelementptr`, which is not modelled"),
    # The qubit of a measurement is refused: reading and recording its result adds nothing.
    "measurement_of_a_refused_qubit": (refused(
        f"  %p = call %Qubit* @pick(i1 %m, {q(1)}, {q(2)})\n" + mz("%Qubit* %p", r(1)) +
        f"  %b = call i1 @__quantum__qis__read_result__body({r(1)})\n" +
        record("bool", "i1 %b") + record("result", r(1)), PICK, branch=True),
        "`%p` comes from a choice between qubits at run time"),
}


@pytest.mark.parametrize("name", sorted(REFUSED))
def test_refused_with_one_error(name):
    source, message = REFUSED[name]
    ok, complaint = llvm_assembles(source)
    assert ok, complaint
    lines = refused_once(source)
    assert lines[0].split("]: ", 1)[1] == message, lines
    assert not any(line.startswith("warning") for line in lines), lines
