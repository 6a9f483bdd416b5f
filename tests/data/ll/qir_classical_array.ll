; A helper that keeps a number in a classical array and reads it back through an element pointer.
; The memory of classical arrays is not modelled: the value read back is refused at the load.
%Qubit = type opaque
%Result = type opaque
%Array = type opaque

define internal i64 @helper() {
entry:
  %arr = call %Array* @__quantum__rt__array_create_1d(i32 8, i64 2)
  %0 = call i8* @__quantum__rt__array_get_element_ptr_1d(%Array* %arr, i64 0)
  %1 = bitcast i8* %0 to i64*
  store i64 3, i64* %1
  %2 = load i64, i64* %1
  ret i64 %2
}

define void @main() #0 {
entry:
  %n = call i64 @helper()
  %c = icmp eq i64 %n, 3
  br i1 %c, label %t, label %e
t:
  call void @__quantum__qis__x__body(%Qubit* null)
  br label %e
e:
  call void @__quantum__qis__mz__body(%Qubit* null, %Result* null)
  call void @__quantum__rt__result_record_output(%Result* null, i8* null)
  ret void
}

declare %Array* @__quantum__rt__array_create_1d(i32, i64)
declare i8* @__quantum__rt__array_get_element_ptr_1d(%Array*, i64)
declare void @__quantum__qis__x__body(%Qubit*)
declare void @__quantum__qis__mz__body(%Qubit*, %Result*)
declare void @__quantum__rt__result_record_output(%Result*, i8*)

attributes #0 = { "entry_point" "required_num_qubits"="1" "required_num_results"="1" }
