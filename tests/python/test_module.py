import subprocess
import sys

import vorn


def test_version_and_exports():
    assert vorn.__version__ == "0.1.1"
    assert vorn.__all__[:2] == ["CompileError", "__version__"]


def test_compile_error_class():
    assert issubclass(vorn.CompileError, Exception)
    assert vorn.CompileError.__module__ == "vorn"
    assert vorn.CompileError.__name__ == "CompileError"
    assert vorn.CompileError.__qualname__ == "CompileError"


def test_import_from_any_directory(tmp_path):
    out = subprocess.run(
        [sys.executable, "-c",
         "import vorn; print(vorn.__version__, vorn.CompileError.__module__)"],
        cwd=tmp_path, capture_output=True, text=True, check=True)
    assert out.stdout == "0.1.1 vorn\n"


def test_reimport_reuses_the_exception_class():
    # Removing the module and importing it again runs the module body again; the class made
    # once per process must be the same object, so old `except` clauses still match.
    code = (
        "import sys, vorn\n"
        "first = vorn.CompileError\n"
        "del sys.modules['vorn']\n"
        "import vorn as again\n"
        "assert again is not None\n"
        "print(again.CompileError is first, again.__all__)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.startswith("True ")
