define void @open() {
entry:
  ret void

define void @swallowed() {
inner:
  ret void
}

@after = global i32 7
define void @cut() {
entry:
  call void @f()
