; Flag words that newer LLVM releases write after an opcode.
define i64 @flags(i32 %x, i64 %a, i64 %b, ptr %p) {
entry:
  %z = zext nneg i32 %x to i64
  %u = uitofp nneg i32 %x to double
  %t = trunc nuw i64 %a to i32
  %s = trunc nuw nsw i64 %a to i32
  %g = getelementptr inbounds nuw i8, ptr %p, i64 4
  %h = getelementptr nusw i8, ptr %p, i64 4
  %o = or disjoint i64 %a, %b
  ret i64 %o
}

define void @after() {
entry:
  ret void
}
