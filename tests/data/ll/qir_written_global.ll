; Messages made from two globals: @g, whose first byte the program overwrites before the message,
; so that its initializer is not the text; and @h, which nothing writes.
%String = type opaque

@g = global [4 x i8] c"abc\00"
@h = global [4 x i8] c"xyz\00"

define void @main() #0 {
entry:
  store i8 65, i8* getelementptr inbounds ([4 x i8], [4 x i8]* @g, i64 0, i64 0)
  %s = call %String* @__quantum__rt__string_create(i8* getelementptr inbounds ([4 x i8], [4 x i8]* @g, i64 0, i64 0))
  call void @__quantum__rt__message(%String* %s)
  %t = call %String* @__quantum__rt__string_create(i8* getelementptr inbounds ([4 x i8], [4 x i8]* @h, i64 0, i64 0))
  call void @__quantum__rt__message(%String* %t)
  ret void
}

declare %String* @__quantum__rt__string_create(i8*)
declare void @__quantum__rt__message(%String*)

attributes #0 = { "entry_point" }
