; Phis that choose, by a measured result, between two results, two qubits and the addresses of
; two globals. None is used, and none has a number that the written program could hold.
%Qubit = type opaque
%Result = type opaque

@a = internal constant [2 x i8] c"a\00"
@b = internal constant [2 x i8] c"b\00"

define void @main() #0 {
entry:
  call void @__quantum__qis__h__body(%Qubit* null)
  call void @__quantum__qis__mz__body(%Qubit* null, %Result* null)
  %m = call i1 @__quantum__qis__read_result__body(%Result* null)
  br i1 %m, label %one, label %zero
one:
  %r1 = inttoptr i64 1 to %Result*
  %q1 = inttoptr i64 1 to %Qubit*
  br label %join
zero:
  %r2 = inttoptr i64 2 to %Result*
  %q2 = inttoptr i64 2 to %Qubit*
  br label %join
join:
  %r = phi %Result* [ %r1, %one ], [ %r2, %zero ]
  %q = phi %Qubit* [ %q1, %one ], [ %q2, %zero ]
  %s = phi i8* [ bitcast ([2 x i8]* @a to i8*), %one ], [ bitcast ([2 x i8]* @b to i8*), %zero ]
  call void @__quantum__rt__result_record_output(%Result* null, i8* null)
  ret void
}

declare void @__quantum__qis__h__body(%Qubit*)
declare void @__quantum__qis__mz__body(%Qubit*, %Result*)
declare i1 @__quantum__qis__read_result__body(%Result*)
declare void @__quantum__rt__result_record_output(%Result*, i8*)

attributes #0 = { "entry_point" "qir_profiles"="adaptive_profile" "required_num_qubits"="3" "required_num_results"="3" }
