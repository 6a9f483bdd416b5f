; Return attributes that take an argument, before the return type of declarations,
; definitions and calls.
declare nonnull align 8 ptr @g()

declare noalias ptr @malloc(i64)

define nonnull align 4 ptr @f(ptr %p) {
entry:
  %q = call nonnull align 8 ptr @g()
  %m = tail call dereferenceable_or_null(40) ptr @malloc(i64 40)
  %n = call noundef dereferenceable(8) align 8 ptr @g()
  ret ptr %p
}

define void @after() {
entry:
  ret void
}
