; A rotation angle from an external random number generator, which has no quantum meaning.
%Qubit = type opaque
%Result = type opaque

define void @main() #0 {
entry:
  %0 = call i64 @random_int(i64 8)
  %1 = sitofp i64 %0 to double
  call void @__quantum__qis__rx__body(double %1, %Qubit* null)
  call void @__quantum__qis__mz__body(%Qubit* null, %Result* null)
  call void @__quantum__rt__result_record_output(%Result* null, i8* null)
  ret void
}

declare i64 @random_int(i64)

declare void @__quantum__qis__rx__body(double, %Qubit*)

declare void @__quantum__qis__mz__body(%Qubit*, %Result*)

declare void @__quantum__rt__result_record_output(%Result*, i8*)

attributes #0 = { "entry_point" "required_num_qubits"="1" "required_num_results"="1" }
