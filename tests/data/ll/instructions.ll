; Every instruction and terminator form that the parser builds a tree for.
%Pair = type { i64, i1 }

define i64 @forms(i64 %a, i64 %b, double %x, ptr %p, i1 %c, { i64, i1 } %s) {
entry:
  %r = call i1 @__quantum__qis__read_result__body(ptr null)
  tail call void @f() #1
  call fastcc noundef i32 @g()
  %v = call i32 (ptr, ...) @printf(ptr @fmt, i64 %a), !dbg !4
  %sum = add nuw nsw i64 %a, 1
  %fs = fadd fast double %x, 1.5
  %cmp = icmp sgt i64 %a, %b
  %fc = fcmp nnan ninf oeq double %x, 0.0
  %z = zext i1 %c to i64
  %t = trunc i64 %a i32
  %sel = select i1 %c, i64 1, i64 2
  %slot = alloca i64, align 8
  %arr = alloca i64, i64 4, align 8
  %ld = load volatile i64, ptr %p, align 8, !tbaa !3
  store i64 %a, ptr %p, align 8
  %gep = getelementptr inbounds [2 x i64], ptr %p, i64 0, i64 1
  %gep2 = getelementptr i8, ptr %p, i64 1, !dbg !2
  %ev = extractvalue { i64, i1 } %s, 1
  %iv = insertvalue { i64, i1 } undef, i64 %a, 0
  %fr = freeze i64 %a
  fence acquire
  %va = va_arg ptr %p, i32
  br i1 %c, label %then, label %else

then:
  %m = mul i64 %a, %b, !srcloc !{i32 1}
  switch i64 %a, label %done [ i64 0, label %else
                               i64 1, label %done ]

else:
  br label %done, !dbg !4

done:
  %phi = phi i64 [ 0, %then ], [ %sum, %else ]
  ret i64 %phi
}
