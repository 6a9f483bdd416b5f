; ModuleID = 'ghz'
source_filename = "ghz"

%Qubit = type opaque
%Result = type opaque

@count = internal constant [6 x i8] c"count\00"

define internal void @entangle(%Qubit* %a, %Qubit* %b) {
entry:
  call void @__quantum__qis__cnot__body(%Qubit* %a, %Qubit* %b)
  ret void
}

define internal void @flip_if_odd(i64 %k, %Qubit* %q) {
entry:
  %low = and i64 %k, 1
  %odd = icmp ne i64 %low, 0
  br i1 %odd, label %flip, label %done

flip:                                             ; preds = %entry
  call void @__quantum__qis__x__body(%Qubit* %q)
  br label %done

done:                                             ; preds = %flip, %entry
  ret void
}

define internal i64 @pow2(i64 %n) {
entry:
  %zero = icmp eq i64 %n, 0
  br i1 %zero, label %one, label %rec

one:                                              ; preds = %entry
  ret i64 1

rec:                                              ; preds = %entry
  %m = sub i64 %n, 1
  %r = call i64 @pow2(i64 %m)
  %d = shl i64 %r, 1
  ret i64 %d
}

define void @ghz() #0 {
entry:
  call void @__quantum__qis__h__body(%Qubit* null)
  br label %loop

loop:                                             ; preds = %loop, %entry
  %i = phi i64 [ 1, %entry ], [ %next, %loop ]
  %prev = sub i64 %i, 1
  %a = inttoptr i64 %prev to %Qubit*
  %b = inttoptr i64 %i to %Qubit*
  call void @entangle(%Qubit* %a, %Qubit* %b)
  call void @flip_if_odd(i64 %i, %Qubit* %b)
  %next = add nuw i64 %i, 1
  %more = icmp ult i64 %next, 4
  br i1 %more, label %loop, label %measure

measure:                                          ; preds = %loop, %measure
  %j = phi i64 [ 0, %loop ], [ %j.next, %measure ]
  %q = inttoptr i64 %j to %Qubit*
  %res = inttoptr i64 %j to %Result*
  call void @__quantum__qis__mz__body(%Qubit* %q, %Result* %res)
  %j.next = add nuw i64 %j, 1
  %again = icmp ult i64 %j.next, 4
  br i1 %again, label %measure, label %report

report:                                           ; preds = %measure
  %n = call i64 @pow2(i64 4)
  call void @__quantum__rt__int_record_output(i64 %n, i8* getelementptr inbounds ([6 x i8], [6 x i8]* @count, i64 0, i64 0))
  ret void
}

declare void @__quantum__qis__h__body(%Qubit*)

declare void @__quantum__qis__x__body(%Qubit*)

declare void @__quantum__qis__cnot__body(%Qubit*, %Qubit*)

declare void @__quantum__qis__mz__body(%Qubit*, %Result* writeonly) #1

declare void @__quantum__rt__int_record_output(i64, i8*)

attributes #0 = { "entry_point" "output_labeling_schema" "qir_profiles"="adaptive_profile" "required_num_qubits"="4" "required_num_results"="4" }
attributes #1 = { "irreversible" }
