"""QIR that calls the runtime's tuple, string, big-integer and callable functions, and records
output with labels and counts that a program chooses. What the lowering computes (the length
and equality of constant strings, a label passed on or kept in a variable, a count known only at
run time) runs as an independent QIR runner runs it, on the source and on the QIR that vorn
writes at every level, which LLVM's assembler must accept; what it does not model is refused
with one error that names its cause."""
import pathlib

import pytest

import vorn
from programs import llvm_assembles, qir_runner_outputs, refused_once
from test_qir_addresses import quietly, vorn_records

qirrunner = pytest.importorskip("qirrunner", reason="qirrunner is not installed")

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "data" / "ll"

DECLARATIONS = """
declare ptr @__quantum__rt__tuple_create(i64)
declare ptr @__quantum__rt__tuple_copy(ptr, i1)
declare void @__quantum__rt__tuple_update_reference_count(ptr, i32)
declare ptr @__quantum__rt__string_create(ptr)
declare ptr @__quantum__rt__string_concatenate(ptr, ptr)
declare i32 @__quantum__rt__string_get_length(ptr)
declare i1 @__quantum__rt__string_equal(ptr, ptr)
declare void @__quantum__rt__string_update_reference_count(ptr, i32)
declare void @__quantum__rt__message(ptr)
declare ptr @__quantum__rt__bigint_create_i64(i64)
declare ptr @__quantum__rt__bigint_add(ptr, ptr)
declare i1 @__quantum__rt__bigint_greater(ptr, ptr)
declare i1 @__quantum__rt__bigint_equal(ptr, ptr)
declare void @__quantum__rt__bigint_update_reference_count(ptr, i32)
declare ptr @__quantum__rt__callable_create(ptr, ptr, ptr)
declare ptr @__quantum__rt__callable_copy(ptr, i1)
declare void @__quantum__rt__callable_invoke(ptr, ptr, ptr)
declare void @__quantum__rt__callable_make_adjoint(ptr)
declare void @__quantum__rt__callable_update_reference_count(ptr, i32)
declare void @__quantum__qis__h__body(ptr)
declare void @__quantum__qis__x__body(ptr)
declare void @__quantum__qis__mz__body(ptr, ptr)
declare i1 @__quantum__qis__read_result__body(ptr)
declare void @__quantum__rt__result_record_output(ptr, ptr)
declare void @__quantum__rt__bool_record_output(i1, ptr)
declare void @__quantum__rt__int_record_output(i64, ptr)
declare void @__quantum__rt__double_record_output(double, ptr)
declare void @__quantum__rt__tuple_record_output(i64, ptr)
declare void @__quantum__rt__array_record_output(i64, ptr)
"""

STRINGS = """@abc = internal constant [4 x i8] c"abc\\00"
@abc2 = internal constant [4 x i8] c"abc\\00"
@def = internal constant [4 x i8] c"def\\00"
@e_acute = internal constant [3 x i8] c"\\C3\\A9\\00"
@empty = internal constant [1 x i8] c"\\00"
@ops = internal constant [4 x ptr] [ptr @flip, ptr null, ptr null, ptr null]
define internal void @flip(ptr %capture, ptr %args, ptr %res) {
entry:
  call void @__quantum__qis__x__body(ptr inttoptr (i64 1 to ptr))
  ret void
}
"""

# A fair coin: q0 measured into r0 and read into %m, then a branch on it, so that what follows
# is lowered block by block.
COIN = """  call void @__quantum__qis__h__body(ptr null)
  call void @__quantum__qis__mz__body(ptr null, ptr null)
  %m = call i1 @__quantum__qis__read_result__body(ptr null)
  br i1 %m, label %heads, label %go
heads:
  br label %go
go:
"""


def module(body, helpers="", coin=True):
    """A program of two qubits and two results: the coin, `body`, then q1 measured into r1 and
    both results recorded."""
    return (STRINGS + helpers + "define void @main() #0 {\nentry:\n" + (COIN if coin else "") +
            body + "  call void @__quantum__qis__mz__body(ptr inttoptr (i64 1 to ptr), "
            "ptr inttoptr (i64 1 to ptr))\n"
            "  call void @__quantum__rt__result_record_output(ptr null, ptr null)\n"
            "  call void @__quantum__rt__result_record_output(ptr inttoptr (i64 1 to ptr), "
            "ptr null)\n  ret void\n}\n" + DECLARATIONS +
            'attributes #0 = { "entry_point" "qir_profiles"="adaptive_profile" '
            '"required_num_qubits"="2" "required_num_results"="2" }\n')


def record(kind, value, label="null"):
    return f"  call void @__quantum__rt__{kind}_record_output({value}, ptr {label})\n"


def assert_runs_like_the_runner(source, tmp_path, shots=40, seed=11):
    """The source and the QIR vorn writes from it at every level make the runner record the same,
    shot for shot; vorn's own run records what the runner records in one of its shots."""
    ok, complaint = llvm_assembles(source)
    assert ok, complaint
    path = tmp_path / "source.ll"
    path.write_text(source)
    expected = qir_runner_outputs(path, shots, seed)
    # The program ends recording r0 and r1, vorn's counts key.
    keys = {"".join(r[1] for r in shot if r[0] == "RESULT")[-2:] for shot in expected}
    values = {", ".join(r[1] for r in shot) for shot in expected}
    # vorn's run report nests the records of a tuple or an array; the runner lists them.
    flat = not any(r[0] in ("TUPLE", "ARRAY") for shot in expected for r in shot)
    for opt in range(4):
        counts = quietly(lambda: vorn.run(source, shots=shots, seed=seed, opt=opt))
        assert set(counts) <= keys, (opt, counts, keys)
        if flat:
            assert vorn_records(source, opt) in values | {None}, opt
        written = quietly(lambda: vorn.compile(source, emit="qir", opt=opt))
        ok, complaint = llvm_assembles(written)
        assert ok, complaint + written
        path = tmp_path / f"written{opt}.ll"
        path.write_text(written)
        assert qir_runner_outputs(path, shots, seed) == expected, (opt, written)


def assert_refused(source, message):
    """Refused with exactly one error, whose message is `message`."""
    ok, complaint = llvm_assembles(source)
    assert ok, complaint
    lines = refused_once(source)
    assert lines[0].split("]: ", 1)[1] == message, lines


# The runner applies the callable's x, and reads back the tuple field it stored: what the
# program records depends on the call.
@pytest.mark.parametrize("name, records, message", [
    ("qir_callable_invoke", [("RESULT", "1")],
     "unsupported runtime call `__quantum__rt__callable_invoke`"),
    ("qir_tuple_fields", [("INT", "5"), ("INT", "5")],
     "`%v0` comes from a call to `@__quantum__rt__tuple_create`, which is not modelled"),
])
def test_fixture_is_refused_by_the_call_it_depends_on(name, records, message):
    assert qir_runner_outputs(FIXTURES / f"{name}.ll", 1, 7) == [tuple(records)]
    assert_refused((FIXTURES / f"{name}.ll").read_text(), message)


def as_int(ty, value, name):
    return f"  %{name}64 = sext {ty} {value} to i64\n" + record("int", f"i64 %{name}64")


NOT_MODELLED = "`%{}` comes from a call to `@__quantum__rt__{}`, which is not modelled"

# Runtime values: what the lowering computes, what it passes on harmlessly, and what it refuses
# where the program depends on it. Each on the straight path (run at compile time) and after a
# branch on the coin (block by block).
RUNTIME = {
    # Harmless: a tuple filled and never read, counts, copies and messages.
    "tuple_filled_and_dropped": (
        "  %t = call ptr @__quantum__rt__tuple_create(i64 16)\n"
        "  %f = getelementptr inbounds { i64, ptr }, ptr %t, i32 0, i32 1\n"
        "  store ptr null, ptr %f\n  %c = call ptr @__quantum__rt__tuple_copy(ptr %t, i1 false)\n"
        "  call void @__quantum__rt__tuple_update_reference_count(ptr %c, i32 -1)\n"
        "  call void @__quantum__rt__tuple_update_reference_count(ptr %t, i32 -1)\n",
        None),
    "strings_only_for_messages": (
        "  %s = call ptr @__quantum__rt__string_create(ptr @abc)\n"
        "  %t = call ptr @__quantum__rt__string_create(ptr @def)\n"
        "  %c = call ptr @__quantum__rt__string_concatenate(ptr %s, ptr %t)\n"
        "  call void @__quantum__rt__message(ptr %c)\n"
        "  call void @__quantum__rt__string_update_reference_count(ptr %c, i32 -1)\n", None),
    "callable_made_and_released": (
        "  %f = call ptr @__quantum__rt__callable_create(ptr @ops, ptr null, ptr null)\n"
        "  %g = call ptr @__quantum__rt__callable_copy(ptr %f, i1 false)\n"
        "  call void @__quantum__rt__callable_update_reference_count(ptr %g, i32 -1)\n", None),
    "big_integers_made_and_released": (
        "  %a = call ptr @__quantum__rt__bigint_create_i64(i64 1)\n"
        "  call void @__quantum__rt__bigint_update_reference_count(ptr %a, i32 -1)\n", None),
    # Computed: the length in bytes and the equality of strings made from constants.
    "string_lengths_and_equality": (
        "  %a = call ptr @__quantum__rt__string_create(ptr @abc)\n"
        "  %b = call ptr @__quantum__rt__string_create(ptr @abc2)\n"
        "  %e = call ptr @__quantum__rt__string_create(ptr @e_acute)\n"
        "  %z = call ptr @__quantum__rt__string_create(ptr @empty)\n"
        "  %la = call i32 @__quantum__rt__string_get_length(ptr %a)\n"
        "  %le = call i32 @__quantum__rt__string_get_length(ptr %e)\n"
        "  %lz = call i32 @__quantum__rt__string_get_length(ptr %z)\n"
        "  %ab = call i1 @__quantum__rt__string_equal(ptr %a, ptr %b)\n"
        "  %ae = call i1 @__quantum__rt__string_equal(ptr %a, ptr %e)\n" +
        as_int("i32", "%la", "a") + as_int("i32", "%le", "e") + as_int("i32", "%lz", "z") +
        record("bool", "i1 %ab") + record("bool", "i1 %ae"), None),
    "string_length_decides_a_gate": (
        "  %a = call ptr @__quantum__rt__string_create(ptr @abc)\n"
        "  %la = call i32 @__quantum__rt__string_get_length(ptr %a)\n"
        "  %c = icmp eq i32 %la, 3\n  br i1 %c, label %yes, label %no\nyes:\n"
        "  call void @__quantum__qis__x__body(ptr inttoptr (i64 1 to ptr))\n  br label %no\n"
        "no:\n", None),
    # Refused: fields of a tuple read back, as a number or a condition.
    "tuple_field_read_back": (
        "  %t = call ptr @__quantum__rt__tuple_create(i64 24)\n"
        "  %f = getelementptr inbounds { i64, i64 }, ptr %t, i32 0, i32 1\n"
        "  store i64 5, ptr %f\n  %v = load i64, ptr %f\n" + record("int", "i64 %v") +
        "  %w = load i64, ptr %t\n" + record("int", "i64 %w"),
        NOT_MODELLED.format("v", "tuple_create")),
    "tuple_copy_read_back": (
        "  %t = call ptr @__quantum__rt__tuple_create(i64 16)\n"
        "  %c = call ptr @__quantum__rt__tuple_copy(ptr %t, i1 true)\n"
        "  %w = load i64, ptr %c\n" + record("int", "i64 %w"),
        NOT_MODELLED.format("w", "tuple_create")),
    "tuple_address_as_a_condition": (
        "  %t = call ptr @__quantum__rt__tuple_create(i64 8)\n  %z = icmp eq ptr %t, null\n"
        "  br i1 %z, label %yes, label %no\nyes:\n"
        "  call void @__quantum__qis__x__body(ptr inttoptr (i64 1 to ptr))\n  br label %no\n"
        "no:\n", NOT_MODELLED.format("t", "tuple_create")),
    # Refused: strings the runtime makes, or whose address is used.
    "length_of_a_concatenation": (
        "  %s = call ptr @__quantum__rt__string_create(ptr @abc)\n"
        "  %c = call ptr @__quantum__rt__string_concatenate(ptr %s, ptr %s)\n"
        "  %n = call i32 @__quantum__rt__string_get_length(ptr %c)\n" + as_int("i32", "%n", "n"),
        NOT_MODELLED.format("n", "string_concatenate")),
    "equality_with_a_concatenation": (
        "  %s = call ptr @__quantum__rt__string_create(ptr @abc)\n"
        "  %c = call ptr @__quantum__rt__string_concatenate(ptr %s, ptr %s)\n"
        "  %e = call i1 @__quantum__rt__string_equal(ptr %s, ptr %c)\n" + record("bool", "i1 %e"),
        NOT_MODELLED.format("e", "string_equal")),
    "string_address_as_a_condition": (
        "  %s = call ptr @__quantum__rt__string_create(ptr @abc)\n  %z = icmp eq ptr %s, null\n" +
        record("bool", "i1 %z"),
        "`%z` comes from the address of `%s`, which is only known when the program runs"),
    # Refused: big integers compared or made of a measured bit.
    "big_integers_compared_for_a_branch": (
        "  %a = call ptr @__quantum__rt__bigint_create_i64(i64 1)\n"
        "  %b = call ptr @__quantum__rt__bigint_create_i64(i64 6)\n"
        "  %g = call i1 @__quantum__rt__bigint_greater(ptr %a, ptr %b)\n"
        "  br i1 %g, label %yes, label %no\nyes:\n"
        "  call void @__quantum__qis__x__body(ptr inttoptr (i64 1 to ptr))\n  br label %no\n"
        "no:\n", NOT_MODELLED.format("g", "bigint_create_i64")),
    "equal_big_integers": (
        "  %a = call ptr @__quantum__rt__bigint_create_i64(i64 6)\n"
        "  %e = call i1 @__quantum__rt__bigint_equal(ptr %a, ptr %a)\n" + record("bool", "i1 %e"),
        NOT_MODELLED.format("e", "bigint_create_i64")),
    "big_integer_of_a_measured_bit": (
        "  call void @__quantum__qis__mz__body(ptr null, ptr null)\n"
        "  %m1 = call i1 @__quantum__qis__read_result__body(ptr null)\n"
        "  %n = zext i1 %m1 to i64\n"
        "  %a = call ptr @__quantum__rt__bigint_create_i64(i64 %n)\n"
        "  %s = call ptr @__quantum__rt__bigint_add(ptr %a, ptr %a)\n"
        "  %e = call i1 @__quantum__rt__bigint_equal(ptr %s, ptr %a)\n" + record("bool", "i1 %e"),
        NOT_MODELLED.format("e", "bigint_create_i64")),
    # Refused: callables run, or changed before they run.
    "callable_invoked_through_a_copy": (
        "  %f = call ptr @__quantum__rt__callable_create(ptr @ops, ptr null, ptr null)\n"
        "  %g = call ptr @__quantum__rt__callable_copy(ptr %f, i1 false)\n"
        "  call void @__quantum__rt__callable_invoke(ptr %g, ptr null, ptr null)\n",
        "unsupported runtime call `__quantum__rt__callable_invoke`"),
    "callable_made_adjoint": (
        "  %f = call ptr @__quantum__rt__callable_create(ptr @ops, ptr null, ptr null)\n"
        "  call void @__quantum__rt__callable_make_adjoint(ptr %f)\n",
        "unsupported runtime call `__quantum__rt__callable_make_adjoint`"),
    "callable_address_recorded": (
        "  %f = call ptr @__quantum__rt__callable_create(ptr @ops, ptr null, ptr null)\n"
        "  %n = ptrtoint ptr %f to i64\n" + record("int", "i64 %n"),
        NOT_MODELLED.format("f", "callable_create")),
}


@pytest.mark.parametrize("coin", [False, True], ids=["straight", "after_a_branch"])
@pytest.mark.parametrize("name", sorted(RUNTIME))
def test_runtime_values_run_like_the_runner_or_are_refused(name, coin, tmp_path):
    body, message = RUNTIME[name]
    source = module(body, coin=coin)
    if message is None:
        assert_runs_like_the_runner(source, tmp_path)
    else:
        assert_refused(source, message)


def join(phi):
    """Branches on the coin to two blocks that meet at `phi`."""
    return "  br i1 %m, label %a, label %b\na:\n  br label %j\nb:\n  br label %j\nj:\n" + phi


BOTH = (False, True)
AFTER_THE_COIN = (True,)
CHOICE = "`%l` comes from a choice between strings at run time"

# Labels and counts: carried where the lowering knows them (a constant choice, one label on every
# way, a variable, a helper's parameter, the empty label, a count known at run time), refused
# where a program chooses its label at run time. Each with the paths it is run on.
RECORDS = {
    "label_chosen_by_a_constant_select": (
        "  %l = select i1 true, ptr @abc, ptr @def\n" + record("int", "i64 1", "%l"), BOTH, None),
    "label_chosen_by_the_coin": (
        "  %l = select i1 %m, ptr @abc, ptr @def\n" + record("int", "i64 1", "%l"),
        AFTER_THE_COIN, CHOICE),
    "label_chosen_by_a_phi": (
        join("  %l = phi ptr [ @abc, %a ], [ @def, %b ]\n") + record("int", "i64 1", "%l"),
        AFTER_THE_COIN, CHOICE),
    "one_label_on_both_ways": (
        join("  %l = phi ptr [ @abc, %a ], [ @abc, %b ]\n") + record("int", "i64 1", "%l"),
        AFTER_THE_COIN, None),
    "label_kept_in_a_variable": (
        "  %v = alloca ptr\n  store ptr @def, ptr %v\n  %l = load ptr, ptr %v\n" +
        record("bool", "i1 true", "%l"), (False,), None),
    "label_kept_in_a_variable_after_the_coin": (
        "  %v = alloca ptr\n  store ptr @def, ptr %v\n  %l = load ptr, ptr %v\n" +
        record("bool", "i1 true", "%l"), AFTER_THE_COIN,
        "`%l` comes from a string kept in memory, which is not modelled"),
    "label_passed_to_a_helper": (
        "  call void @labelled(i64 7, ptr @abc)\n"
        "  call void @labelled(i64 8, ptr getelementptr ([4 x i8], ptr @def, i64 0, i64 1))\n",
        BOTH, None),
    "label_from_within_a_string": (
        "  %l = getelementptr [4 x i8], ptr @abc, i64 0, i64 1\n"
        "  %k = getelementptr i8, ptr @def, i64 3\n" + record("int", "i64 1", "%l") +
        record("int", "i64 2", "%k"), BOTH, None),
    "label_retyped": (
        "  %l = bitcast ptr @abc to ptr\n" + record("int", "i64 1", "%l"), BOTH, None),
    "label_past_the_end_of_its_string": (
        "  %l = getelementptr [4 x i8], ptr @abc, i64 0, i64 4\n" + record("int", "i64 1", "%l"),
        BOTH, "`%l` comes from an address past the end of a string, which is not modelled"),
    "empty_label": (
        record("int", "i64 3", "@empty") + record("int", "i64 4", "null"), BOTH, None),
    "label_made_by_the_runtime": (
        "  %s = call ptr @__quantum__rt__string_create(ptr @abc)\n"
        "  %l = call ptr @__quantum__rt__string_concatenate(ptr %s, ptr %s)\n" +
        record("int", "i64 1", "%l"), BOTH,
        "`%l` comes from a call to `@__quantum__rt__string_concatenate`, which is not modelled"),
    # A count known at run time keeps its record's form, and every other label.
    "array_count_of_the_coin": (
        "  %n = zext i1 %m to i64\n  %k = add i64 %n, 1\n" + record("array", "i64 %k", "@abc") +
        record("result", "ptr null", "@def") + record("int", "i64 %k", "@empty"),
        AFTER_THE_COIN, None),
    "tuple_count_of_the_coin": (
        "  %k = select i1 %m, i64 2, i64 1\n" + record("tuple", "i64 %k", "@def") +
        record("bool", "i1 %m", "@abc"), AFTER_THE_COIN, None),
    "count_of_a_tuple_field": (
        "  %t = call ptr @__quantum__rt__tuple_create(i64 8)\n  %k = load i64, ptr %t\n" +
        record("array", "i64 %k", "@abc"), BOTH,
        "`%k` comes from a call to `@__quantum__rt__tuple_create`, which is not modelled"),
}

LABELLED = """define internal void @labelled(i64 %v, ptr %l) {
entry:
  call void @__quantum__rt__int_record_output(i64 %v, ptr %l)
  ret void
}
"""


@pytest.mark.parametrize("name, coin", [(name, coin) for name, (_, paths, _) in
                                        sorted(RECORDS.items()) for coin in paths])
def test_records_run_like_the_runner_or_are_refused(name, coin, tmp_path):
    body, _, message = RECORDS[name]
    source = module(body, LABELLED, coin=coin)
    if message is None:
        assert_runs_like_the_runner(source, tmp_path)
    else:
        assert_refused(source, message)
