; A measurement in a helper whose qubit argument is an array of bases: refused there, once. The
; result the helper returns, its comparison and the branch on it report nothing more.
%Qubit = type opaque
%Result = type opaque
%Array = type opaque

define internal %Result* @Measure(%Array* %bases, %Array* %qubits) {
entry:
  %r = call %Result* @__quantum__qis__measure__body(%Array* %bases, %Array* %qubits)
  ret %Result* %r
}

define void @main() #0 {
entry:
  %bases = call %Array* @__quantum__rt__array_create_1d(i32 1, i64 1)
  %qs = call %Array* @__quantum__rt__qubit_allocate_array(i64 1)
  %0 = call %Result* @Measure(%Array* %bases, %Array* %qs)
  %1 = call %Result* @__quantum__rt__result_get_one()
  %2 = call i1 @__quantum__rt__result_equal(%Result* %0, %Result* %1)
  br i1 %2, label %then, label %done
then:
  call void @__quantum__qis__x__body(%Qubit* null)
  br label %done
done:
  ret void
}

declare %Array* @__quantum__rt__array_create_1d(i32, i64)
declare %Array* @__quantum__rt__qubit_allocate_array(i64)
declare %Result* @__quantum__qis__measure__body(%Array*, %Array*)
declare %Result* @__quantum__rt__result_get_one()
declare i1 @__quantum__rt__result_equal(%Result*, %Result*)
declare void @__quantum__qis__x__body(%Qubit*)

attributes #0 = { "entry_point" }
