; The length of a classical array that a runtime-library helper returns bounds a loop. The
; length is not modelled: it is refused where it is read. Inlining puts the length and the bound
; after the blocks of the loop that uses them.
%Qubit = type opaque
%Result = type opaque
%Array = type opaque

define internal %Array* @Lib__Bits__body(i64 %n) {
entry:
  %bits = call %Array* @__quantum__rt__array_create_1d(i32 1, i64 %n)
  %empty = icmp eq i64 %n, 0
  br i1 %empty, label %done, label %fill
fill:
  %0 = call i8* @__quantum__rt__array_get_element_ptr_1d(%Array* %bits, i64 0)
  store i8 1, i8* %0
  br label %done
done:
  ret %Array* %bits
}

define void @main() #0 {
entry:
  %arr = call %Array* @Lib__Bits__body(i64 3)
  %3 = call i64 @__quantum__rt__array_get_size_1d(%Array* %arr)
  %4 = sub i64 %3, 1
  br label %header
header:
  %i = phi i64 [ 0, %entry ], [ %next, %body ]
  %more = icmp sle i64 %i, %4
  br i1 %more, label %body, label %exit
body:
  call void @__quantum__qis__x__body(%Qubit* null)
  %next = add i64 %i, 1
  br label %header
exit:
  call void @__quantum__qis__mz__body(%Qubit* null, %Result* null)
  call void @__quantum__rt__result_record_output(%Result* null, i8* null)
  ret void
}

declare %Array* @__quantum__rt__array_create_1d(i32, i64)
declare i8* @__quantum__rt__array_get_element_ptr_1d(%Array*, i64)
declare i64 @__quantum__rt__array_get_size_1d(%Array*)
declare void @__quantum__qis__x__body(%Qubit*)
declare void @__quantum__qis__mz__body(%Qubit*, %Result*)
declare void @__quantum__rt__result_record_output(%Result*, i8*)

attributes #0 = { "entry_point" "required_num_qubits"="1" "required_num_results"="1" }
