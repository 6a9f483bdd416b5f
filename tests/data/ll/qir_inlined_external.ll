; A helper that branches on a number from an external function. Inlining copies the helper's
; values under new names; the refusal names the value as the helper writes it.
%Qubit = type opaque
%Result = type opaque

define internal double @App__Angle__body(i64 %k) {
entry:
  %0 = call i64 @random_int(i64 %k)
  %1 = icmp sgt i64 %0, 4
  br i1 %1, label %wide, label %narrow
wide:
  ret double 1.000000e+00
narrow:
  ret double 5.000000e-01
}

define void @main() #0 {
entry:
  %a = call double @App__Angle__body(i64 8)
  call void @__quantum__qis__rx__body(double %a, %Qubit* null)
  call void @__quantum__qis__mz__body(%Qubit* null, %Result* null)
  call void @__quantum__rt__result_record_output(%Result* null, i8* null)
  ret void
}

declare i64 @random_int(i64)
declare void @__quantum__qis__rx__body(double, %Qubit*)
declare void @__quantum__qis__mz__body(%Qubit*, %Result*)
declare void @__quantum__rt__result_record_output(%Result*, i8*)

attributes #0 = { "entry_point" "required_num_qubits"="1" "required_num_results"="1" }
