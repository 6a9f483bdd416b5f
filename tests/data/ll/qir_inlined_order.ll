; A helper that counts through a range whose end another helper computes, called after a branch
; on a measurement. Inlining copies the second helper's blocks, and the rest of the block that
; calls it, after the blocks of the loop that uses the end.
%Qubit = type opaque
%Result = type opaque

define internal i64 @App__Clamp__body(i64 %n) {
entry:
  %0 = icmp sgt i64 %n, 2
  br i1 %0, label %big, label %small
big:
  ret i64 2
small:
  ret i64 %n
}

define internal void @App__RangeSupport__body(%Qubit* %q) {
entry:
  %0 = call i64 @App__Clamp__body(i64 3)
  br label %header
header:
  %i = phi i64 [ 0, %entry ], [ %2, %body ]
  %1 = icmp slt i64 %i, %0
  br i1 %1, label %body, label %exit
body:
  call void @__quantum__qis__h__body(%Qubit* %q)
  %2 = add i64 %i, 1
  br label %header
exit:
  ret void
}

define void @main() #0 {
entry:
  call void @__quantum__qis__h__body(%Qubit* null)
  call void @__quantum__qis__mz__body(%Qubit* null, %Result* null)
  %m = call i1 @__quantum__qis__read_result__body(%Result* null)
  br i1 %m, label %then, label %done
then:
  call void @App__RangeSupport__body(%Qubit* inttoptr (i64 1 to %Qubit*))
  call void @__quantum__qis__h__body(%Qubit* inttoptr (i64 1 to %Qubit*))
  br label %done
done:
  call void @__quantum__qis__mz__body(%Qubit* inttoptr (i64 1 to %Qubit*), %Result* inttoptr (i64 1 to %Result*))
  call void @__quantum__rt__result_record_output(%Result* null, i8* null)
  call void @__quantum__rt__result_record_output(%Result* inttoptr (i64 1 to %Result*), i8* null)
  ret void
}

declare void @__quantum__qis__h__body(%Qubit*)
declare void @__quantum__qis__mz__body(%Qubit*, %Result*)
declare i1 @__quantum__qis__read_result__body(%Result*)
declare void @__quantum__rt__result_record_output(%Result*, i8*)

attributes #0 = { "entry_point" "qir_profiles"="adaptive_profile" "required_num_qubits"="2" "required_num_results"="2" }
