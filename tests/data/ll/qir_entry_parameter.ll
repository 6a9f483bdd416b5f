; An entry point that takes an angle: nothing passes one when the program runs.
%Qubit = type opaque
%Result = type opaque

define void @main(double %angle) #0 {
entry:
  call void @__quantum__qis__rx__body(double %angle, %Qubit* null)
  call void @__quantum__qis__mz__body(%Qubit* null, %Result* null)
  call void @__quantum__rt__result_record_output(%Result* null, i8* null)
  ret void
}

declare void @__quantum__qis__rx__body(double, %Qubit*)
declare void @__quantum__qis__mz__body(%Qubit*, %Result*)
declare void @__quantum__rt__result_record_output(%Result*, i8*)

attributes #0 = { "entry_point" "required_num_qubits"="1" "required_num_results"="1" }
