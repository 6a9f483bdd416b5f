; A classical array kept in a stack variable and copied, then an element of it read back as an
; angle. Arrays kept in memory are not modelled: refused once, at the store, and nothing computed
; from the value is reported again.
%Qubit = type opaque
%Result = type opaque
%Array = type opaque

define void @main() #0 {
entry:
  %arr = alloca %Array*
  %0 = call %Array* @__quantum__rt__array_create_1d(i32 8, i64 10)
  store %Array* %0, %Array** %arr
  %1 = call %Array* @__quantum__rt__array_copy(%Array* %0, i1 false)
  %2 = load %Array*, %Array** %arr
  %3 = call i8* @__quantum__rt__array_get_element_ptr_1d(%Array* %2, i64 0)
  %4 = bitcast i8* %3 to i64*
  %5 = load i64, i64* %4
  %6 = sitofp i64 %5 to double
  call void @__quantum__qis__rx__body(double %6, %Qubit* null)
  call void @__quantum__qis__mz__body(%Qubit* null, %Result* null)
  call void @__quantum__rt__result_record_output(%Result* null, i8* null)
  ret void
}

declare %Array* @__quantum__rt__array_create_1d(i32, i64)
declare %Array* @__quantum__rt__array_copy(%Array*, i1)
declare i8* @__quantum__rt__array_get_element_ptr_1d(%Array*, i64)
declare void @__quantum__qis__rx__body(double, %Qubit*)
declare void @__quantum__qis__mz__body(%Qubit*, %Result*)
declare void @__quantum__rt__result_record_output(%Result*, i8*)

attributes #0 = { "entry_point" "required_num_qubits"="1" "required_num_results"="1" }
