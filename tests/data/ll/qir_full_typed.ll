; ModuleID = 'qsharp'
source_filename = "qsharp"

%Tuple = type opaque
%Qubit = type opaque
%Result = type opaque
%Array = type opaque
%String = type opaque
%Callable = type opaque

@0 = internal constant [3 x i8] c"()\00"
@PartialApplication__1__FunctionTable = internal constant [4 x void (%Tuple*, %Tuple*, %Tuple*)*] [void (%Tuple*, %Tuple*, %Tuple*)* @Lifted__PartialApplication__1__body__wrapper, void (%Tuple*, %Tuple*, %Tuple*)* null, void (%Tuple*, %Tuple*, %Tuple*)* null, void (%Tuple*, %Tuple*, %Tuple*)* null]

; Function Attrs: nounwind
define internal { i64, %Result* }* @Program__Measure__body(%Qubit* %q, double %theta) #1 {
entry:
  %0 = call %Tuple* @__quantum__rt__tuple_create(i64 ptrtoint ({ i64, %Result* }* getelementptr ({ i64, %Result* }, { i64, %Result* }* null, i32 1) to i64))
  %1 = bitcast %Tuple* %0 to { i64, %Result* }*
  %2 = getelementptr inbounds { i64, %Result* }, { i64, %Result* }* %1, i32 0, i32 0
  %3 = getelementptr inbounds { i64, %Result* }, { i64, %Result* }* %1, i32 0, i32 1
  call void @__quantum__qis__rx__body(double %theta, %Qubit* %q)
  %r = call %Result* @__quantum__qis__m__body(%Qubit* %q)
  %one = call %Result* @__quantum__rt__result_get_one()
  %eq = call i1 @__quantum__rt__result_equal(%Result* %r, %Result* %one)
  %bit = select i1 %eq, i64 1, i64 0
  store i64 %bit, i64* %2, align 4
  store %Result* %r, %Result** %3, align 8
  call void @__quantum__rt__result_update_reference_count(%Result* %r, i32 1)
  ret { i64, %Result* }* %1
}

define void @Program__Main__Interop() #0 {
entry:
  %qs = call %Array* @__quantum__rt__qubit_allocate_array(i64 3)
  call void @__quantum__rt__array_update_alias_count(%Array* %qs, i32 1)
  br label %header__1

header__1:                                        ; preds = %exiting__1, %entry
  %i = phi i64 [ 0, %entry ], [ %next, %exiting__1 ]
  %done = icmp sle i64 %i, 2
  br i1 %done, label %body__1, label %exit__1

body__1:                                          ; preds = %header__1
  %el = call i8* @__quantum__rt__array_get_element_ptr_1d(%Array* %qs, i64 %i)
  %qp = bitcast i8* %el to %Qubit**
  %q = load %Qubit*, %Qubit** %qp, align 8
  %t = sitofp i64 %i to double
  %pair = call { i64, %Result* }* @Program__Measure__body(%Qubit* %q, double %t)
  br label %exiting__1

exiting__1:                                       ; preds = %body__1
  %next = add i64 %i, 1
  br label %header__1

exit__1:                                          ; preds = %header__1
  %s = call %String* @__quantum__rt__string_create(i8* getelementptr inbounds ([3 x i8], [3 x i8]* @0, i32 0, i32 0))
  call void @__quantum__rt__message(%String* %s)
  call void @__quantum__rt__string_update_reference_count(%String* %s, i32 -1)
  call void @__quantum__rt__qubit_release_array(%Array* %qs)
  ret void
}

define internal void @Lifted__PartialApplication__1__body__wrapper(%Tuple* %capture-tuple, %Tuple* %arg-tuple, %Tuple* %result-tuple) {
entry:
  ret void
}

declare %Tuple* @__quantum__rt__tuple_create(i64)

declare void @__quantum__qis__rx__body(double, %Qubit*)

declare %Result* @__quantum__qis__m__body(%Qubit*)

declare %Result* @__quantum__rt__result_get_one()

declare i1 @__quantum__rt__result_equal(%Result*, %Result*)

declare void @__quantum__rt__result_update_reference_count(%Result*, i32)

declare %Array* @__quantum__rt__qubit_allocate_array(i64)

declare void @__quantum__rt__qubit_release_array(%Array*)

declare void @__quantum__rt__array_update_alias_count(%Array*, i32)

declare i8* @__quantum__rt__array_get_element_ptr_1d(%Array*, i64)

declare %String* @__quantum__rt__string_create(i8*)

declare void @__quantum__rt__message(%String*)

declare void @__quantum__rt__string_update_reference_count(%String*, i32)

attributes #0 = { "EntryPoint" "InteropFriendly" "requiredQubits"="3" }
attributes #1 = { nounwind readnone willreturn }
