"""QIR whose constants LLVM computes: getelementptr over constant addresses (sizeof and offsetof,
by the module's data layout), narrow integers made pointers, and integers wider than 64 bits.
Every accepted program records what the independent QIR runner records, on the source and on the
QIR that vorn writes at every level, which LLVM's assembler must accept; every refused program is
refused with one error that names the expression or the value at fault."""
import pathlib
import re
import warnings

import pytest

import vorn
from programs import llvm_assembles, qir_runner_shots

pytest.importorskip("qirrunner", reason="qirrunner is not installed")

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "data" / "ll"

DECLARATIONS = """
declare void @__quantum__qis__x__body(ptr)
declare void @__quantum__qis__h__body(ptr)
declare void @__quantum__qis__mz__body(ptr, ptr)
declare i1 @__quantum__qis__read_result__body(ptr)
declare void @__quantum__rt__int_record_output(i64, ptr)
declare void @__quantum__rt__bool_record_output(i1, ptr)
declare void @__quantum__rt__result_record_output(ptr, ptr)
"""

X86 = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-i128:128-f80:128-n8:16:32:64-S128"


def module(body, layout=None, globals_=""):
    """main measures qubit 2, which x sets, and reads the bit into %b (a value known only when the
    program runs, which also makes vorn's run report list each shot's records); then `body`."""
    head = f'target datalayout = "{layout}"\n' if layout else ""
    return (head + globals_ + "define void @main() #0 {\nentry:\n"
            "  call void @__quantum__qis__x__body(ptr inttoptr (i64 2 to ptr))\n"
            "  call void @__quantum__qis__mz__body(ptr inttoptr (i64 2 to ptr), "
            "ptr inttoptr (i64 2 to ptr))\n"
            "  %b = call i1 @__quantum__qis__read_result__body(ptr inttoptr (i64 2 to ptr))\n" +
            body + "  ret void\n}\n" + DECLARATIONS +
            'attributes #0 = { "entry_point" "qir_profiles"="adaptive_profile" '
            '"required_num_qubits"="3" "required_num_results"="3" }\n')


def record(value):
    return f"  call void @__quantum__rt__int_record_output(i64 {value}, ptr null)\n"


def offset(gep):
    return record(f"ptrtoint (ptr getelementptr {gep} to i64)")


def measure(qubit):
    """Measures `qubit` into the result of the same number and records it."""
    q = f"ptr inttoptr (i64 {qubit} to ptr)"
    return (f"  call void @__quantum__qis__mz__body({q}, {q})\n"
            f"  call void @__quantum__rt__result_record_output({q}, ptr null)\n")


ACCEPTED = {
    # sizeof and offsetof over structs with padding, arrays, nested and packed types.
    "sizeof_pair_of_i64": module(offset("({i64, i64}, ptr null, i32 1)")),
    "offsetof_after_padding": module(offset("({i8, i32}, ptr null, i32 0, i32 1)") +
                                     offset("({i8, i32}, ptr null, i32 1)")),
    "nested_offsetof": module(
        offset("({i8, [3 x {i16, i8}]}, ptr null, i32 0, i32 1, i64 2, i32 1)")),
    "packed_struct": module(offset("(<{i8, i32, i8}>, ptr null, i32 1)")),
    "vector_and_pointer": module(offset("({i8, <3 x i8>}, ptr null, i32 1)") +
                                 offset("({i8, ptr}, ptr null, i32 0, i32 1)")),
    # The layout the module gives decides where an i64 lies after an i8.
    "layout_of_the_module": module(offset("({i8, i64}, ptr null, i32 0, i32 1)") +
                                   offset("({i8, i128}, ptr null, i32 1)"), layout=X86),
    "layout_of_llvm": module(offset("({i8, i64}, ptr null, i32 0, i32 1)"), layout="e"),
    # A narrow integer made a pointer is zero-extended; a narrow ptrtoint cuts the address.
    "narrow_inttoptr": module(record("ptrtoint (ptr inttoptr (i8 -1 to ptr) to i64)") +
                              record("ptrtoint (ptr inttoptr (i32 -2 to ptr) to i64)")),
    "narrow_inttoptr_instruction": module(
        "  %p = inttoptr i8 -1 to ptr\n  %n = ptrtoint ptr %p to i64\n" + record("%n") +
        "  %s = sext i1 %b to i16\n  %q = inttoptr i16 %s to ptr\n"
        "  %m = ptrtoint ptr %q to i64\n" + record("%m")),
    "narrow_inttoptr_as_a_qubit": module(
        "  call void @__quantum__qis__x__body(ptr inttoptr (i8 -1 to ptr))\n"
        "  call void @__quantum__qis__mz__body(ptr inttoptr (i8 -1 to ptr), "
        "ptr inttoptr (i64 1 to ptr))\n"
        "  call void @__quantum__rt__result_record_output(ptr inttoptr (i64 1 to ptr), "
        "ptr null)\n"),
    "compare_constant_addresses": module(
        "  %c = icmp eq ptr getelementptr (i8, ptr null, i64 2), inttoptr (i64 2 to ptr)\n"
        "  call void @__quantum__rt__bool_record_output(i1 %c, ptr null)\n"),
    # A switch's case is read at the switch's width, as its value is: i8 255 is -1.
    "narrow_switch_case": module(
        "  %x = add i8 127, 128\n  switch i8 %x, label %d [ i8 255, label %a ]\na:\n" +
        record("1") + "  br label %j\nd:\n" + record("2") + "  br label %j\nj:\n"),
    "narrow_switch_case_at_run_time": module(
        "  %x = sext i1 %b to i8\n  %y = zext i1 %b to i2\n"
        "  switch i8 %x, label %d [ i8 255, label %a ]\na:\n" + record("1") +
        "  br label %s\nd:\n" + record("2") + "  br label %s\ns:\n"
        "  switch i2 %y, label %e [ i2 1, label %f\n i2 3, label %g ]\nf:\n" + record("3") +
        "  br label %j\ng:\n" + record("4") + "  br label %j\ne:\n" + record("5") +
        "  br label %j\nj:\n"),
    # Constant addresses as qubits and results, written as getelementptr expressions and as
    # getelementptr instructions on a constant base or on null.
    "qubit_written_as_getelementptr": module(
        "  call void @__quantum__qis__x__body(ptr getelementptr (i8, ptr null, i64 1))\n"
        "  call void @__quantum__qis__mz__body(ptr inttoptr (i64 1 to ptr), "
        "ptr getelementptr (i8, ptr null, i64 1))\n" +
        "  call void @__quantum__rt__result_record_output(ptr inttoptr (i64 1 to ptr), "
        "ptr null)\n"),
    "getelementptr_on_a_constant_base": module(
        "  %p = getelementptr i8, ptr inttoptr (i64 -1 to ptr), i64 2\n"
        "  %n = ptrtoint ptr %p to i64\n" + record("%n") +
        "  call void @__quantum__qis__x__body(ptr %p)\n" + measure(1)),
    "getelementptr_on_null": module(
        "  %p = getelementptr {i16, i16}, ptr null, i64 0, i32 1\n"
        "  %n = ptrtoint ptr %p to i64\n" + record("%n") +
        "  call void @__quantum__qis__x__body(ptr null)\n"
        "  call void @__quantum__qis__mz__body(ptr null, ptr %p)\n"
        "  call void @__quantum__rt__result_record_output(ptr %p, ptr null)\n"),
}


def wide(body):
    return module(body + record("%t"))


# Integers wider than 64 bits: computed at their width where every bit is known, in 64 bits where
# only the low 64 matter.
WIDE = {
    "sdiv_of_a_product": wide(
        "  %a = sext i64 -123456789 to i128\n  %p = mul i128 %a, 1000000000000\n"
        "  %d = sdiv i128 %p, -7\n  %t = trunc i128 %d to i64\n"),
    "high_word_of_a_product": wide(
        "  %a = sext i64 -123456789 to i128\n  %p = mul i128 %a, 1000000000000\n"
        "  %h = lshr i128 %p, 64\n  %t = trunc i128 %h to i64\n"),
    "i65_compare_and_shift": wide(
        "  %a = zext i64 -1 to i65\n  %c = add i65 %a, 1\n  %g = icmp ugt i65 %c, %a\n"
        "  %s = ashr i65 %c, 64\n  %z = zext i1 %g to i64\n  %u = trunc i65 %s to i64\n"
        "  %t = sub i64 %z, %u\n"),
    "float_through_i128": wide(
        "  %a = fptosi double 1.0e30 to i128\n  %d = udiv i128 %a, 1000000000000000000\n"
        "  %t = trunc i128 %d to i64\n"),
    "low_bits_at_run_time": wide(
        "  %z = sext i1 %b to i128\n  %p = mul i128 %z, 1000000000000000000000\n"
        "  %q = add i128 %p, 7\n  %t = trunc i128 %q to i64\n"),
    "shift_by_64_at_run_time": wide(
        "  %z = zext i1 %b to i128\n  %p = shl i128 %z, 64\n  %q = or i128 %p, %z\n"
        "  %t = trunc i128 %q to i64\n"),
    # A loop counted in steps of 2^64, and a choice between constants, keep every bit.
    "counted_loop_over_i128": wide(
        "  br label %loop\nloop:\n"
        "  %i = phi i128 [ 18446744073709551616, %entry ], [ %n, %loop ]\n"
        "  %n = add i128 %i, 18446744073709551616\n"
        "  %c = icmp ult i128 %n, 55340232221128654848\n"
        "  br i1 %c, label %loop, label %exit\nexit:\n"
        "  %h = lshr i128 %n, 64\n  %t = trunc i128 %h to i64\n"),
    "select_of_wide_constants": wide(
        "  %s = select i1 true, i128 36893488147419103232, i128 0\n"
        "  %h = ashr i128 %s, 63\n  %t = trunc i128 %h to i64\n"),
    "i128_through_memory_low_bits": wide(
        "  %m = alloca i128\n  %z = zext i1 %b to i128\n  %p = mul i128 %z, -5\n"
        "  store i128 %p, ptr %m\n  %l = load i128, ptr %m\n  %t = trunc i128 %l to i64\n"),
}

REFUSED = {
    # The QIR runtime lays out a module without a data layout as x86-64 does (the i64 at 8), LLVM
    # by its default (at 4).
    "layout_not_given": (
        module(offset("({i8, i64}, ptr null, i32 0, i32 1)")),
        "cannot evaluate this `getelementptr`: where it points depends on the data layout, "
        "which the module does not give"),
    "address_of_a_global": (
        module(record("ptrtoint (ptr getelementptr (i8, ptr @g, i64 1) to i64)"),
               globals_="@g = global [2 x i8] zeroinitializer\n"),
        "the address of `@g` is only known when the program runs"),
    "moved_by_a_measured_index": (
        module("  %i = zext i1 %b to i64\n  %p = getelementptr i8, ptr null, i64 %i\n"
               "  call void @__quantum__qis__x__body(ptr %p)\n"),
        "`%p` comes from an address that `getelementptr` moves by an index known only when the "
        "program runs, which is not modelled"),
    "wide_division_at_run_time": (
        wide("  %z = zext i1 %b to i128\n  %d = sdiv i128 %z, -7\n  %t = trunc i128 %d to i64\n"),
        "the bits of `%z` above the lowest 64 are not known at compile time"),
    "wide_comparison_at_run_time": (
        wide("  %z = sext i1 %b to i128\n  %c = icmp slt i128 %z, 0\n  %t = zext i1 %c to i64\n"),
        "the bits of `%z` above the lowest 64 are not known at compile time"),
    "high_word_at_run_time": (
        wide("  %z = sext i1 %b to i128\n  %p = mul i128 %z, 3\n  %h = lshr i128 %p, 64\n"
             "  %t = trunc i128 %h to i64\n"),
        "the bits of `%p` above the lowest 64 are not known at compile time"),
    "wide_shift_by_a_run_time_amount": (
        wide("  %z = zext i1 %b to i128\n  %s = mul i128 %z, 64\n  %p = shl i128 %z, %s\n"
             "  %t = trunc i128 %p to i64\n"),
        "the shift amount `%s` is not known at compile time"),
}


def runner_shots(text, tmp_path, shots=1, seed=7):
    """The records of each shot of the independent runner for the text, in order."""
    path = tmp_path / "program.ll"
    path.write_text(text)
    return qir_runner_shots(path, shots, seed)


def quietly(call):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return call()


def vorn_records(text, opt):
    """The records of one shot of vorn's run report."""
    report = quietly(lambda: vorn.compile(text, emit="run", opt=opt)).splitlines()
    assert "returned over 1 shots:" in report, report
    return report[report.index("returned over 1 shots:") + 1].split("   ")[0].strip()


def runs_like_the_runner(source, tmp_path, shots=1, seed=7):
    ok, complaint = llvm_assembles(source)
    assert ok, complaint
    expected = runner_shots(source, tmp_path, shots, seed)
    for opt in range(4):
        assert vorn_records(source, opt) in set(expected), opt
        written = quietly(lambda: vorn.compile(source, emit="qir", opt=opt))
        ok, complaint = llvm_assembles(written)
        assert ok, complaint + written
        # A shift by the width or more is poison in LLVM.
        for op, width, amount in re.findall(r"= (shl|lshr|ashr) i(\d+) [^,]+, (\d+)", written):
            assert int(amount) < int(width), (op, width, amount, written)
        assert runner_shots(written, tmp_path, shots, seed) == expected, (opt, written)
    return expected


@pytest.mark.parametrize("name", sorted(ACCEPTED) + sorted(WIDE))
def test_runs_like_the_independent_runner(name, tmp_path):
    runs_like_the_runner({**ACCEPTED, **WIDE}[name], tmp_path)


# The address 1 moved by one byte is 2, on a measured coin's either side.
def test_gep_offset_fixture_records_what_the_runner_records(tmp_path):
    source = (FIXTURES / "qir_gep_offset.ll").read_text()
    expected = runs_like_the_runner(source, tmp_path, shots=50, seed=11)
    assert set(expected) == {"2"}, expected


@pytest.mark.parametrize("name", sorted(REFUSED))
def test_refused_with_its_cause(name):
    source, message = REFUSED[name]
    # A valid module: LLVM reads it (the runner crashes on a run-time i128 division, so it is
    # not asked here).
    ok, complaint = llvm_assembles(source)
    assert ok, complaint
    for opt in range(4):
        with pytest.raises(vorn.CompileError) as caught:
            quietly(lambda: vorn.compile(source, emit="qir", opt=opt))
        errors = [line for line in str(caught.value).splitlines() if line.startswith("error")]
        assert len(errors) == 2, str(caught.value)  # the error and "aborting due to"
        assert message in errors[0], str(caught.value)
        assert "is not defined" not in str(caught.value)
