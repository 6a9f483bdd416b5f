; A file that begins with a UTF-8 byte-order mark.
define void @main() {
entry:
  ret void
}

define void @after() {
entry:
  ret void
}
