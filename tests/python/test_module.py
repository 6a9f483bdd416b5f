import importlib.util
import subprocess
import sys

import pytest

import vorn


def test_version_and_exports():
    assert vorn.__version__ == "0.1.1"
    assert vorn.__all__ == ["CompileError", "__version__", "compile", "run", "diff", "cost",
                            "expectation"]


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



# Imports vorn in a subinterpreter that shares the main interpreter's lock but checks
# extensions: such an interpreter loads any module that does not declare itself unfit for
# several interpreters, so only that declaration makes the import fail.
SUBINTERPRETER_IMPORT = """
import os, sys
read, write = os.pipe()
code = f'''
import os, sys
sys.path[:] = {sys.path!r}
try:
    import vorn
    outcome = "imported"
except ImportError as e:
    outcome = "ImportError: " + str(e)
os.write({write}, outcome.encode())
'''
try:
    import _interpreters  # 3.13 and later
except ImportError:
    import _testcapi  # 3.12
    _testcapi.run_in_subinterp_with_config(
        code, use_main_obmalloc=True, allow_fork=True, allow_exec=True, allow_threads=True,
        allow_daemon_threads=True, check_multi_interp_extensions=True, gil=1)  # 1: shared
else:
    config = _interpreters.new_config("legacy")
    config.check_multi_interp_extensions = True
    sub = _interpreters.create(config)
    _interpreters.run_string(sub, code)
    _interpreters.destroy(sub)
os.close(write)
print(os.read(read, 4096).decode())
"""


def _subinterpreters_reachable():
    if sys.version_info >= (3, 13):
        return importlib.util.find_spec("_interpreters") is not None
    return importlib.util.find_spec("_testcapi") is not None


@pytest.mark.skipif(sys.version_info < (3, 12),
                    reason="Python 3.11 has no per-module declaration about subinterpreters")
def test_import_in_a_subinterpreter_is_refused():
    if not _subinterpreters_reachable():
        pytest.skip("this interpreter offers no way to create a subinterpreter")
    out = subprocess.run([sys.executable, "-c", SUBINTERPRETER_IMPORT],
                         capture_output=True, text=True, check=True)
    assert out.stdout == "ImportError: module vorn does not support loading in subinterpreters\n"
