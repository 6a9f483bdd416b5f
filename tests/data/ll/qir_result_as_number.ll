; A result used as a number after a branch on a measurement: its address as an integer, compared
; with null, and chosen by a select. Each use is the result's address, 0, never its measured bit;
; the select chooses result 0 either way.
%Qubit = type opaque
%Result = type opaque

define void @main() #0 {
entry:
  call void @__quantum__qis__h__body(%Qubit* null)
  call void @__quantum__qis__mz__body(%Qubit* null, %Result* null)
  %r = inttoptr i64 0 to %Result*
  %m = call i1 @__quantum__qis__read_result__body(%Result* null)
  br i1 %m, label %a, label %b
a:
  %n = ptrtoint %Result* %r to i64
  %k = add i64 %n, 1
  call void @__quantum__rt__int_record_output(i64 %k, i8* null)
  %c = icmp eq %Result* %r, null
  %s = select i1 %c, %Result* %r, %Result* null
  br label %b
b:
  ret void
}

declare void @__quantum__qis__h__body(%Qubit*)
declare void @__quantum__qis__mz__body(%Qubit*, %Result*)
declare i1 @__quantum__qis__read_result__body(%Result*)
declare void @__quantum__rt__int_record_output(i64, i8*)

attributes #0 = { "entry_point" "qir_profiles"="adaptive_profile" "required_num_qubits"="1" "required_num_results"="1" }
