"""A first look at vorn: import the module and show what it offers so far."""
import vorn

print(f"vorn {vorn.__version__}")
print("exports:", ", ".join(vorn.__all__))
print("CompileError is", f"{vorn.CompileError.__module__}.{vorn.CompileError.__name__}",
      "derived from", vorn.CompileError.__bases__[0].__name__)
