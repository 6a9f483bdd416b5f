; The phi of qir_meas_phi_addr_int.ll with opaque pointers: the addresses may be qubits or
; results, and as integers they are the same 1 or 2.
%Qubit = type opaque
%Result = type opaque

define void @main() #0 {
entry:
  call void @__quantum__qis__h__body(ptr null)
  call void @__quantum__qis__mz__body(ptr null, ptr null)
  %m = call i1 @__quantum__qis__read_result__body(ptr null)
  br i1 %m, label %a, label %b
a:
  br label %j
b:
  br label %j
j:
  %p = phi ptr [ inttoptr (i64 1 to ptr), %a ], [ inttoptr (i64 2 to ptr), %b ]
  %i = ptrtoint ptr %p to i64
  call void @__quantum__rt__int_record_output(i64 %i, i8* null)
  ret void
}

declare void @__quantum__qis__h__body(ptr)
declare void @__quantum__qis__mz__body(ptr, ptr)
declare i1 @__quantum__qis__read_result__body(ptr)
declare void @__quantum__rt__int_record_output(i64, i8*)
attributes #0 = { "entry_point" "qir_profiles"="adaptive_profile" "required_num_qubits"="3" "required_num_results"="3" }
