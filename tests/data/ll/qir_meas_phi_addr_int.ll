; A phi of two result pointers after a branch on a measured bit, used only as an integer:
; the record is the address of the way taken, 1 or 2.
%Qubit = type opaque
%Result = type opaque

define void @main() #0 {
entry:
  call void @__quantum__qis__h__body(%Qubit* null)
  call void @__quantum__qis__mz__body(%Qubit* null, %Result* null)
  %m = call i1 @__quantum__qis__read_result__body(%Result* null)
  br i1 %m, label %a, label %b
a:
  br label %j
b:
  br label %j
j:
  %p = phi %Result* [ inttoptr (i64 1 to %Result*), %a ], [ inttoptr (i64 2 to %Result*), %b ]
  %i = ptrtoint %Result* %p to i64
  call void @__quantum__rt__int_record_output(i64 %i, i8* null)
  ret void
}

declare void @__quantum__qis__h__body(%Qubit*)
declare void @__quantum__qis__mz__body(%Qubit*, %Result*)
declare i1 @__quantum__qis__read_result__body(%Result*)
declare void @__quantum__rt__int_record_output(i64, i8*)
attributes #0 = { "entry_point" "qir_profiles"="adaptive_profile" "required_num_qubits"="3" "required_num_results"="3" }
