define void @unnamed(i32, i32) {
  %5 = add i32 %0, %1
  br label %6
  ret void
}

define void @mixed(i32 %0, i32) {
  br label %3
3:
  br label %"quoted label"
"quoted label":
  ret void
}

define void @empty_block() {
a:
b:
  ret void
}
