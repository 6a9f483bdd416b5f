; A recursion on a classical counter, five calls deep, called after a branch on a
; measurement: nothing in it depends on the measurement, but after the branch the program is
; lowered block by block, where a function that calls itself cannot be expanded.
%Qubit = type opaque
%Result = type opaque
define internal void @rec(i64 %n) {
entry:
  %c = icmp eq i64 %n, 0
  br i1 %c, label %done, label %go
go:
  %k = sub i64 %n, 1
  call void @rec(i64 %k)
  call void @__quantum__qis__x__body(%Qubit* null)
  ret void
done:
  ret void
}
define void @main() #0 {
entry:
  call void @__quantum__qis__h__body(%Qubit* inttoptr (i64 1 to %Qubit*))
  call void @__quantum__qis__mz__body(%Qubit* inttoptr (i64 1 to %Qubit*), %Result* inttoptr (i64 1 to %Result*))
  %m = call i1 @__quantum__qis__read_result__body(%Result* inttoptr (i64 1 to %Result*))
  br i1 %m, label %t, label %j
t:
  call void @__quantum__qis__x__body(%Qubit* inttoptr (i64 1 to %Qubit*))
  br label %j
j:
  call void @rec(i64 5)
  call void @__quantum__qis__mz__body(%Qubit* null, %Result* null)
  call void @__quantum__rt__result_record_output(%Result* null, i8* null)
  ret void
}

declare void @__quantum__qis__x__body(%Qubit*)
declare void @__quantum__qis__h__body(%Qubit*)
declare void @__quantum__qis__mz__body(%Qubit*, %Result*)
declare i1 @__quantum__qis__read_result__body(%Result*)
declare void @__quantum__rt__result_record_output(%Result*, i8*)
attributes #0 = { "entry_point" "qir_profiles"="adaptive_profile" "required_num_qubits"="2" "required_num_results"="2" }
