; Parameter attributes that take an argument, in calls and in parameter lists.
define void @main(ptr nonnull align 4 %a, ptr noundef align(8) dereferenceable(4) %b) {
entry:
  call void @llvm.memcpy.p0.p0.i64(ptr align 1 %a, ptr align 1 %b, i64 4, i1 false)
  ret void
}

declare void @llvm.memcpy.p0.p0.i64(ptr noalias nocapture writeonly, ptr noalias nocapture readonly, i64, i1 immarg)

define void @after() {
entry:
  ret void
}
