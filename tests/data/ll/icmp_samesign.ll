; needs llvm-as 20
; The samesign flag of icmp, which LLVM 20 introduced.
define i1 @compare(i32 %x, i32 %y) {
entry:
  %c = icmp samesign ult i32 %x, %y
  ret i1 %c
}

define void @after() {
entry:
  ret void
}
