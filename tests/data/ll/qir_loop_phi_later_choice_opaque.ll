; A loop phi reads %i, the address a select on the measured bit chooses, which is defined further
; down the loop body: the records are the chosen address twice, 1 and 1 or 2 and 2.
define void @main() #0 {
entry:
  call void @__quantum__qis__h__body(ptr null)
  call void @__quantum__qis__mz__body(ptr null, ptr null)
  %b = call i1 @__quantum__qis__read_result__body(ptr null)
  br i1 %b, label %T, label %J0
T:
  call void @__quantum__qis__x__body(ptr inttoptr (i64 1 to ptr))
  br label %J0
J0:
  br label %L
L:
  %n = phi i64 [ 0, %J0 ], [ %n1, %L ]
  %acc = phi i64 [ 0, %J0 ], [ %i, %L ]
  %x = select i1 %b, ptr inttoptr (i64 1 to ptr), ptr inttoptr (i64 2 to ptr)
  %i = ptrtoint ptr %x to i64
  %n1 = add i64 %n, 1
  %c = icmp ult i64 %n1, 3
  br i1 %c, label %L, label %X
X:
  call void @__quantum__rt__int_record_output(i64 %acc, ptr null)
  call void @__quantum__rt__int_record_output(i64 %i, ptr null)
  ret void
}
declare void @__quantum__qis__x__body(ptr)
declare void @__quantum__qis__h__body(ptr)
declare void @__quantum__qis__mz__body(ptr, ptr)
declare i1 @__quantum__qis__read_result__body(ptr)
declare void @__quantum__rt__int_record_output(i64, ptr)
attributes #0 = { "entry_point" "qir_profiles"="adaptive_profile" "required_num_qubits"="3" "required_num_results"="4" }
