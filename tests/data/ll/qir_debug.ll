; ModuleID = 'prog.qs'
source_filename = "prog.qs"
target datalayout = "e-m:e-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-unknown-linux-gnu"

@"label \22r\22" = private unnamed_addr constant [2 x i8] c"r\00", align 1

; Function Attrs: nounwind
define void @main() #0 !dbg !5 {
entry:
  call void @__quantum__qis__h__body(ptr null), !dbg !8
  call void @__quantum__qis__mz__body(ptr null, ptr null), !dbg !9
  call void @__quantum__rt__result_record_output(ptr null, ptr @"label \22r\22"), !dbg !10
  ret void, !dbg !11
}

declare void @__quantum__qis__h__body(ptr) local_unnamed_addr

declare void @__quantum__qis__mz__body(ptr, ptr writeonly) #1

declare void @__quantum__rt__result_record_output(ptr, ptr)

attributes #0 = { nounwind "entry_point" "qir_profiles"="base_profile" "required_num_qubits"="1" "required_num_results"="1" }
attributes #1 = { "irreversible" }

!llvm.dbg.cu = !{!0}
!llvm.module.flags = !{!2, !3, !12, !13, !14}
!llvm.ident = !{!4}

!0 = distinct !DICompileUnit(language: DW_LANG_C, file: !1, producer: "qcc", isOptimized: false, runtimeVersion: 0, emissionKind: FullDebug)
!1 = !DIFile(filename: "prog.qs", directory: "/src")
!2 = !{i32 2, !"Debug Info Version", i32 3}
!3 = !{i32 7, !"Dwarf Version", i32 4}
!4 = !{!"qcc version 1.0"}
!5 = distinct !DISubprogram(name: "main", scope: !1, file: !1, line: 1, type: !6, scopeLine: 1, spFlags: DISPFlagDefinition, unit: !0, retainedNodes: !7)
!6 = !DISubroutineType(types: !7)
!7 = !{}
!8 = !DILocation(line: 2, column: 5, scope: !5)
!9 = !DILocation(line: 3, column: 5, scope: !5)
!10 = !DILocation(line: 4, column: 5, scope: !5)
!11 = !DILocation(line: 5, column: 1, scope: !5)
!12 = !{i32 1, !"qir_major_version", i32 1}
!13 = !{i32 7, !"qir_minor_version", i32 0}
!14 = !{i32 1, !"dynamic_qubit_management", i1 false}
