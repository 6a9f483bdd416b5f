; The typed form of qir_loop_phi_later_choice_opaque.ll.
; A loop phi reads %i, the address a select on the measured bit chooses, which is defined further
; down the loop body: the records are the chosen address twice, 1 and 1 or 2 and 2.
%Qubit = type opaque
%Result = type opaque
define void @main() #0 {
entry:
  call void @__quantum__qis__h__body(%Qubit* null)
  call void @__quantum__qis__mz__body(%Qubit* null, %Result* null)
  %b = call i1 @__quantum__qis__read_result__body(%Result* null)
  br i1 %b, label %T, label %J0
T:
  call void @__quantum__qis__x__body(%Qubit* inttoptr (i64 1 to %Qubit*))
  br label %J0
J0:
  br label %L
L:
  %n = phi i64 [ 0, %J0 ], [ %n1, %L ]
  %acc = phi i64 [ 0, %J0 ], [ %i, %L ]
  %x = select i1 %b, %Qubit* inttoptr (i64 1 to %Qubit*), %Qubit* inttoptr (i64 2 to %Qubit*)
  %i = ptrtoint %Qubit* %x to i64
  %n1 = add i64 %n, 1
  %c = icmp ult i64 %n1, 3
  br i1 %c, label %L, label %X
X:
  call void @__quantum__rt__int_record_output(i64 %acc, i8* null)
  call void @__quantum__rt__int_record_output(i64 %i, i8* null)
  ret void
}
declare void @__quantum__qis__x__body(%Qubit*)
declare void @__quantum__qis__h__body(%Qubit*)
declare void @__quantum__qis__mz__body(%Qubit*, %Result*)
declare i1 @__quantum__qis__read_result__body(%Result*)
declare void @__quantum__rt__int_record_output(i64, i8*)
attributes #0 = { "entry_point" "qir_profiles"="adaptive_profile" "required_num_qubits"="3" "required_num_results"="4" }
