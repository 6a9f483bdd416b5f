// The Python module `vorn`: the only file that includes Python.h. Everything below it reports
// failures as values; this boundary maps them onto Python exceptions and turns any C++
// exception that escapes (a panic, an allocation failure) into the exception class that
// carries internal failures, so nothing crosses into the interpreter as a crash.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <string>

#include "support/panic.hpp"

namespace {

constexpr const char *kVersion = "0.1.1";

// Process-wide class objects, created once with the interpreter lock held and never released.
PyObject *g_compile_error = nullptr;
PyObject *g_panic_exception = nullptr;

PyObject *panic_exception_type() {
  if (g_panic_exception == nullptr) {
    PyObject *type = PyErr_NewExceptionWithDoc("vorn.PanicException",
                                               "An internal failure of vorn: a broken invariant.",
                                               PyExc_BaseException, nullptr);
    if (type == nullptr)
      return nullptr;
    // Creating the class can run Python code; another thread may have won meanwhile.
    if (g_panic_exception == nullptr)
      g_panic_exception = type;
    else
      Py_DECREF(type);
  }
  return g_panic_exception;
}

// Raises the internal-failure exception for a C++ exception caught at an entry point.
void raise_internal(const char *message) {
  PyObject *type = panic_exception_type();
  if (type == nullptr)
    return; // the class could not be made; its error is already set
  PyErr_SetString(type, (message != nullptr && *message != '\0')
                            ? message
                            : "vorn encountered an internal failure");
}

// Runs `body` and converts any escaping C++ exception. `failed` is what the entry point returns
// on failure (nullptr or -1).
template <class F, class R> R guarded(F &&body, R failed) {
  try {
    return body();
  } catch (const std::exception &e) {
    raise_internal(e.what());
  } catch (...) {
    raise_internal(nullptr);
  }
  return failed;
}

// Adds `value` (a new reference, stolen) as attribute `name` and appends the name to __all__.
int add_exported(PyObject *module, const char *name, PyObject *value) {
  if (value == nullptr)
    return -1;
  PyObject *all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
      Py_DECREF(value);
      return -1;
    }
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr || PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      Py_DECREF(value);
      return -1;
    }
  }
  PyObject *key = PyUnicode_FromString(name);
  int rc = key == nullptr ? -1 : PyList_Append(all, key);
  Py_XDECREF(key);
  Py_DECREF(all);
  if (rc < 0) {
    Py_DECREF(value);
    return -1;
  }
  rc = PyObject_SetAttrString(module, name, value);
  Py_DECREF(value);
  return rc;
}

PyObject *compile_error_type() {
  if (g_compile_error == nullptr) {
    PyObject *type = PyErr_NewException("vorn.CompileError", PyExc_Exception, nullptr);
    if (type == nullptr) {
      PyObject *type_, *value, *tb;
      PyErr_Fetch(&type_, &value, &tb);
      Py_XDECREF(type_);
      Py_XDECREF(value);
      Py_XDECREF(tb);
      vorn::panic("Failed to initialize new exception type.");
    }
    if (g_compile_error == nullptr)
      g_compile_error = type;
    else
      Py_DECREF(type);
  }
  return g_compile_error;
}

// The module body: adds the attributes in their fixed order.
int module_body(PyObject *module) {
  PyObject *compile_error = compile_error_type();
  Py_INCREF(compile_error);
  if (add_exported(module, "CompileError", compile_error) < 0)
    return -1;
  if (add_exported(module, "__version__", PyUnicode_FromString(kVersion)) < 0)
    return -1;
  return 0;
}

int module_exec(PyObject *module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "vorn can only be executed into a module object");
    return -1;
  }
  return guarded([&] { return module_body(module); }, -1);
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(module_exec)},
#if PY_VERSION_HEX >= 0x030C0000
    // The exception class is made once per process and shared, so a second interpreter would
    // see objects of the first: refuse the import there instead.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "vorn",       // m_name
    "",           // m_doc
    0,            // m_size
    nullptr,      // m_methods
    module_slots, // m_slots
    nullptr,      // m_traverse
    nullptr,      // m_clear
    nullptr,      // m_free
};

} // namespace

PyMODINIT_FUNC PyInit_vorn(void) { return PyModuleDef_Init(&module_def); }
