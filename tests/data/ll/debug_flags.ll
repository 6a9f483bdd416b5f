; Flag words joined by `|` in specialised debug-information nodes.
define internal void @helper() !dbg !4 {
entry:
  ret void, !dbg !8
}

define void @after() {
entry:
  ret void
}

!llvm.dbg.cu = !{!0}
!llvm.module.flags = !{!2, !3}

!0 = distinct !DICompileUnit(language: DW_LANG_C99, file: !1, producer: "hand", isOptimized: false, runtimeVersion: 0, emissionKind: FullDebug)
!1 = !DIFile(filename: "main.c", directory: "/tmp")
!2 = !{i32 2, !"Debug Info Version", i32 3}
!3 = !{i32 7, !"Dwarf Version", i32 5}
!4 = distinct !DISubprogram(name: "helper", scope: !1, file: !1, line: 1, type: !5, scopeLine: 1, flags: DIFlagPrototyped | DIFlagArtificial, spFlags: DISPFlagLocalToUnit | DISPFlagDefinition, unit: !0, retainedNodes: !7)
!5 = !DISubroutineType(flags: DIFlagPrototyped|DIFlagArtificial, types: !6)
!6 = !{null}
!7 = !{}
!8 = !DILocation(line: 2, column: 3, scope: !4)
