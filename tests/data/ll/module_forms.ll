source_filename = "first"
source_filename = "second"
target foo = "layout-string"
target triple "arm64-apple-macosx"
module asm "nop"
$c = comdat any

%T = global i32 0
%Pair = type { i64, i1 }
%Opaque = type opaque

@g = external global i32
@s = private constant [2 x i8] c"a\00", align 1
@arr = dso_local global [2 x i64] [i64 1, i64 2], section "data", align 8
@tls = thread_local(initialexec) global ptr null

declare i32 @printf(ptr, ...)
declare void @two(i32 %a, i32) nounwind
define void @f() {}

attributes #0 = { "entry_point" "qir_profiles"="base_profile" }

!llvm.module.flags = !{!0, !1}
!0 = !{i32 1, !"qir_major_version", i32 1}
!1 = distinct !{!{i32 2}, null}
!2 = !DILocation(line: 3, scope: !1)
!3 = distinct !DISubprogram(name: "f")
!4 = !DIExpression()
uselistorder ptr @g, { 1, 0 }
