; A C++ runtime's invoke of a function of its own, whose result steers a gate.
%Qubit = type opaque
%Result = type opaque
define void @main() #0 personality i8* bitcast (i32 (...)* @__gxx_personality_v0 to i8*) {
entry:
  %n = invoke i64 @_Z5countv()
          to label %cont unwind label %lpad
cont:
  %c = icmp sgt i64 %n, 0
  br i1 %c, label %then, label %done
then:
  call void @__quantum__qis__x__body(%Qubit* null)
  br label %done
done:
  call void @__quantum__qis__mz__body(%Qubit* null, %Result* null)
  call void @__quantum__rt__result_record_output(%Result* null, i8* null)
  ret void
lpad:
  %0 = landingpad { i8*, i32 }
          cleanup
  resume { i8*, i32 } %0
}
declare i64 @_Z5countv()
declare i32 @__gxx_personality_v0(...)
declare void @__quantum__qis__x__body(%Qubit*)
declare void @__quantum__qis__mz__body(%Qubit*, %Result*)
declare void @__quantum__rt__result_record_output(%Result*, i8*)
attributes #0 = { "entry_point" "required_num_qubits"="1" "required_num_results"="1" }
