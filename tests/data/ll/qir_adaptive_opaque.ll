; ModuleID = 'teleport'
source_filename = "teleport"
target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-unknown-linux-gnu"

@0 = internal constant [4 x i8] c"0_t\00"
@1 = internal constant [6 x i8] c"1_t0r\00"
@2 = internal constant [6 x i8] c"2_t1i\00"

define dso_local void @teleport() local_unnamed_addr #0 {
entry:
  call void @__quantum__qis__h__body(ptr null)
  call void @__quantum__qis__cx__body(ptr null, ptr nonnull inttoptr (i64 1 to ptr))
  call void @__quantum__qis__mresetz__body(ptr null, ptr null) #1
  %0 = call i1 @__quantum__qis__read_result__body(ptr null)
  br i1 %0, label %then, label %continue

then:                                             ; preds = %entry
  call void @__quantum__qis__x__body(ptr nonnull inttoptr (i64 1 to ptr))
  br label %continue

continue:                                         ; preds = %then, %entry
  %count = phi i64 [ 1, %then ], [ 0, %entry ]
  %1 = zext i1 %0 to i64
  %2 = add nuw nsw i64 %count, %1
  %3 = icmp eq i64 %2, 2
  switch i64 %2, label %exit [
    i64 0, label %zero
    i64 1, label %exit
  ]

zero:                                             ; preds = %continue
  call void @__quantum__qis__rx__body(double -1.570796e+00, ptr null)
  br label %exit

exit:
  call void @__quantum__rt__tuple_record_output(i64 2, ptr @0)
  call void @__quantum__rt__result_record_output(ptr null, ptr @1)
  call void @__quantum__rt__int_record_output(i64 %2, ptr @2)
  ret void
}

declare void @__quantum__qis__h__body(ptr)

declare void @__quantum__qis__cx__body(ptr, ptr)

declare void @__quantum__qis__x__body(ptr)

declare void @__quantum__qis__rx__body(double, ptr)

declare void @__quantum__qis__mresetz__body(ptr, ptr writeonly) #1

declare i1 @__quantum__qis__read_result__body(ptr)

declare void @__quantum__rt__tuple_record_output(i64, ptr)

declare void @__quantum__rt__result_record_output(ptr, ptr)

declare void @__quantum__rt__int_record_output(i64, ptr)

attributes #0 = { "entry_point" "output_labeling_schema"="labeled" "qir_profiles"="adaptive_profile" "required_num_qubits"="2" "required_num_results"="1" }
attributes #1 = { "irreversible" }

!llvm.module.flags = !{!0, !1, !2, !3, !4, !5}

!0 = !{i32 1, !"qir_major_version", i32 1}
!1 = !{i32 7, !"qir_minor_version", i32 0}
!2 = !{i32 1, !"dynamic_qubit_management", i1 false}
!3 = !{i32 1, !"dynamic_result_management", i1 false}
!4 = !{i32 1, !"int_computations", !"i64"}
!5 = !{i32 7, !"backwards_branching", i2 0}
