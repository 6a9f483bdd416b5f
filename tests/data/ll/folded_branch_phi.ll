; A branch on a constant that the optimiser folds: the edge from entry to b goes, and the phi of
; b must lose its entry for it.
%Qubit = type opaque
%Result = type opaque
define void @main() #0 {
entry:
  br i1 false, label %b, label %a
a:
  br label %b
b:
  %v = phi i64 [ 7, %a ], [ 7, %entry ]
  call void @__quantum__qis__h__body(%Qubit* null)
  call void @__quantum__qis__mz__body(%Qubit* null, %Result* null)
  %r = call i1 @__quantum__qis__read_result__body(%Result* null)
  br i1 %r, label %t, label %e
t:
  br label %e
e:
  %w = phi i64 [ %v, %t ], [ 0, %b ]
  call void @__quantum__rt__int_record_output(i64 %w, i8* null)
  ret void
}
declare void @__quantum__qis__h__body(%Qubit*)
declare void @__quantum__qis__mz__body(%Qubit*, %Result*)
declare i1 @__quantum__qis__read_result__body(%Result*)
declare void @__quantum__rt__int_record_output(i64, i8*)
attributes #0 = { "entry_point" "qir_profiles"="adaptive_profile" "required_num_qubits"="1" "required_num_results"="1" }
