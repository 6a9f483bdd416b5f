; A helper returns one of two result pointers by a phi on a measured bit, and main records
; it: refused as a choice between results, which the operands are.
@lbl = internal constant [3 x i8] c"r0\00"
define internal ptr @choose(ptr %q) {
entry:
  call void @__quantum__qis__h__body(ptr %q)
  call void @__quantum__qis__mz__body(ptr %q, ptr null)
  %b = call i1 @__quantum__qis__read_result__body(ptr null)
  br i1 %b, label %one, label %zero
one:
  br label %j
zero:
  br label %j
j:
  %r = phi ptr [null, %one], [inttoptr (i64 1 to ptr), %zero]
  ret ptr %r
}
define void @main() #0 {
entry:
  call void @__quantum__qis__x__body(ptr inttoptr (i64 1 to ptr))
  call void @__quantum__qis__mz__body(ptr inttoptr (i64 1 to ptr), ptr inttoptr (i64 1 to ptr))
  %r = call ptr @choose(ptr null)
  call void @__quantum__rt__result_record_output(ptr %r, ptr @lbl)
  ret void
}
declare i1 @__quantum__qis__read_result__body(ptr)
declare void @__quantum__qis__h__body(ptr)
declare void @__quantum__qis__x__body(ptr)
declare void @__quantum__qis__mz__body(ptr, ptr writeonly)
declare void @__quantum__rt__result_record_output(ptr, ptr)
attributes #0 = { "entry_point" "qir_profiles"="adaptive_profile" "output_labeling_schema"="schema_id" "required_num_qubits"="2" "required_num_results"="2" }
