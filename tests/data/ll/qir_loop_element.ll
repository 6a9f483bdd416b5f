; A loop of 1,000 passes whose angle is read back from a classical array: one error, at the load,
; not one per pass.
%Qubit = type opaque
%Result = type opaque
%Array = type opaque

define void @main() #0 {
entry:
  %arr = call %Array* @__quantum__rt__array_create_1d(i32 8, i64 4)
  %p = call i8* @__quantum__rt__array_get_element_ptr_1d(%Array* %arr, i64 0)
  %d = bitcast i8* %p to double*
  store double 5.000000e-01, double* %d
  br label %loop
loop:
  %i = phi i64 [ 0, %entry ], [ %n, %loop ]
  %a = load double, double* %d
  call void @__quantum__qis__rx__body(double %a, %Qubit* null)
  %n = add i64 %i, 1
  %c = icmp slt i64 %n, 1000
  br i1 %c, label %loop, label %exit
exit:
  call void @__quantum__qis__mz__body(%Qubit* null, %Result* null)
  call void @__quantum__rt__result_record_output(%Result* null, i8* null)
  ret void
}

declare %Array* @__quantum__rt__array_create_1d(i32, i64)
declare i8* @__quantum__rt__array_get_element_ptr_1d(%Array*, i64)
declare void @__quantum__qis__rx__body(double, %Qubit*)
declare void @__quantum__qis__mz__body(%Qubit*, %Result*)
declare void @__quantum__rt__result_record_output(%Result*, i8*)

attributes #0 = { "entry_point" "required_num_qubits"="1" "required_num_results"="1" }
