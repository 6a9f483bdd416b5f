; An aggregate constant returned from a helper that branches before its return, called for
; nothing: inlining makes the call's result a phi of the aggregate, which no number stands for.
%Pair = type { i64, i64 }

define internal %Pair @P() {
entry:
  br label %next
next:
  ret %Pair { i64 1, i64 5 }
}

define void @main() #0 {
entry:
  %0 = call %Pair @P()
  ret void
}

attributes #0 = { "EntryPoint" }
