; A branch on a field of an aggregate kept on the stack.
%Qubit = type opaque

define void @main() #0 {
entry:
  %p = alloca { i1, i1 }, align 1
  store { i1, i1 } zeroinitializer, { i1, i1 }* %p, align 1
  %v = load { i1, i1 }, { i1, i1 }* %p, align 1
  %b = extractvalue { i1, i1 } %v, 0
  br i1 %b, label %a, label %c

a:
  call void @__quantum__qis__x__body(%Qubit* null)
  br label %c

c:
  ret void
}

declare void @__quantum__qis__x__body(%Qubit*)

attributes #0 = { "entry_point" "required_num_qubits"="1" "required_num_results"="0" }
