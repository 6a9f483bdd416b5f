; ModuleID = 'fanout'
source_filename = "fanout"

%Qubit = type opaque
%Result = type opaque
%Array = type opaque

@0 = internal constant [7 x i8] c"parity\00"

define void @Fanout__Main() #0 {
entry:
  %qs = call %Array* @__quantum__rt__qubit_allocate_array(i64 3)
  call void @__quantum__rt__array_update_alias_count(%Array* %qs, i32 1)
  %anc = call %Qubit* @__quantum__rt__qubit_allocate()
  %p0 = call i8* @__quantum__rt__array_get_element_ptr_1d(%Array* %qs, i64 0)
  %c0 = bitcast i8* %p0 to %Qubit**
  %q0 = load %Qubit*, %Qubit** %c0, align 8
  call void @__quantum__qis__h__body(%Qubit* %q0)
  br label %header__1

header__1:                                        ; preds = %body__1, %entry
  %i = phi i64 [ 1, %entry ], [ %next, %body__1 ]
  %more = icmp sle i64 %i, 2
  br i1 %more, label %body__1, label %exit__1

body__1:                                          ; preds = %header__1
  %p = call i8* @__quantum__rt__array_get_element_ptr_1d(%Array* %qs, i64 %i)
  %c = bitcast i8* %p to %Qubit**
  %q = load %Qubit*, %Qubit** %c, align 8
  call void @__quantum__qis__cnot__body(%Qubit* %q0, %Qubit* %q)
  %next = add i64 %i, 1
  br label %header__1

exit__1:                                          ; preds = %header__1
  call void @__quantum__qis__x__ctl(%Array* %qs, %Qubit* %anc)
  %r = call %Result* @__quantum__qis__m__body(%Qubit* %anc)
  call void @__quantum__rt__result_record_output(%Result* %r, i8* getelementptr inbounds ([7 x i8], [7 x i8]* @0, i32 0, i32 0))
  call void @__quantum__rt__result_update_reference_count(%Result* %r, i32 -1)
  call void @__quantum__rt__qubit_release(%Qubit* %anc)
  call void @__quantum__rt__array_update_alias_count(%Array* %qs, i32 -1)
  call void @__quantum__rt__qubit_release_array(%Array* %qs)
  ret void
}

declare %Array* @__quantum__rt__qubit_allocate_array(i64)

declare %Qubit* @__quantum__rt__qubit_allocate()

declare void @__quantum__rt__array_update_alias_count(%Array*, i32)

declare i8* @__quantum__rt__array_get_element_ptr_1d(%Array*, i64)

declare void @__quantum__qis__h__body(%Qubit*)

declare void @__quantum__qis__cnot__body(%Qubit*, %Qubit*)

declare void @__quantum__qis__x__ctl(%Array*, %Qubit*)

declare %Result* @__quantum__qis__m__body(%Qubit*)

declare void @__quantum__rt__result_record_output(%Result*, i8*)

declare void @__quantum__rt__result_update_reference_count(%Result*, i32)

declare void @__quantum__rt__qubit_release(%Qubit*)

declare void @__quantum__rt__qubit_release_array(%Array*)

attributes #0 = { "entry_point" "output_labeling_schema" "qir_profiles"="full" }
