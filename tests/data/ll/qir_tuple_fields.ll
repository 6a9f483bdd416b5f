define void @main() #0 {
entry:
  %t = call ptr @__quantum__rt__tuple_create(i64 24)
  %f0 = getelementptr inbounds { i64, i64 }, ptr %t, i32 0, i32 0
  store i64 5, ptr %f0, align 4
  %v0 = load i64, ptr %f0, align 4
  call void @__quantum__rt__int_record_output(i64 %v0, ptr null)
  %w = load i64, ptr %t, align 4
  call void @__quantum__rt__int_record_output(i64 %w, ptr null)
  ret void
}
declare ptr @__quantum__rt__tuple_create(i64)
declare void @__quantum__rt__int_record_output(i64, ptr)
attributes #0 = { "entry_point" "qir_profiles"="adaptive_profile" "required_num_qubits"="0" "required_num_results"="0" }
