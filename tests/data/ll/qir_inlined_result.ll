; A result returned from a helper that inlining copies into the entry function, after another
; helper that branches on a measurement: the call's result is a phi of the one returned result,
; which the record names.
%Qubit = type opaque
%Result = type opaque

define internal void @Fix(%Qubit* %a, %Qubit* %b) {
entry:
  %r = call %Result* @__quantum__qis__m__body(%Qubit* %a)
  %one = call %Result* @__quantum__rt__result_get_one()
  %eq = call i1 @__quantum__rt__result_equal(%Result* %r, %Result* %one)
  br i1 %eq, label %then, label %done
then:
  call void @__quantum__qis__x__body(%Qubit* %b)
  br label %done
done:
  ret void
}

define internal %Result* @Body() {
entry:
  %a = call %Qubit* @__quantum__rt__qubit_allocate()
  %b = call %Qubit* @__quantum__rt__qubit_allocate()
  call void @__quantum__qis__h__body(%Qubit* %a)
  call void @Fix(%Qubit* %a, %Qubit* %b)
  %r = call %Result* @__quantum__qis__m__body(%Qubit* %b)
  call void @__quantum__rt__qubit_release(%Qubit* %a)
  call void @__quantum__rt__qubit_release(%Qubit* %b)
  ret %Result* %r
}

define void @main() #0 {
entry:
  %0 = call %Result* @Body()
  call void @__quantum__rt__result_record_output(%Result* %0, i8* null)
  ret void
}

declare %Result* @__quantum__qis__m__body(%Qubit*)
declare %Result* @__quantum__rt__result_get_one()
declare i1 @__quantum__rt__result_equal(%Result*, %Result*)
declare void @__quantum__qis__x__body(%Qubit*)
declare void @__quantum__qis__h__body(%Qubit*)
declare %Qubit* @__quantum__rt__qubit_allocate()
declare void @__quantum__rt__qubit_release(%Qubit*)
declare void @__quantum__rt__result_record_output(%Result*, i8*)

attributes #0 = { "EntryPoint" }
