// The Python module `vorn`: the only file that includes Python.h. Everything below it reports
// failures as values; this boundary maps them onto Python exceptions and turns any C++
// exception that escapes (a panic) into the exception class that carries internal failures,
// and memory that could not be had into MemoryError, so nothing crosses into the interpreter
// as a crash.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <unistd.h>

#include <cxxabi.h>

#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analysis/observable.hpp"
#include "device/cost.hpp"
#include "driver/driver.hpp"
#include "driver/stack.hpp"
#include "ir/diag.hpp"
#include "simulator/exec.hpp"
#include "simulator/state.hpp"
#include "support/failure.hpp"
#include "support/interrupt.hpp"
#include "support/panic.hpp"
#include "support/text.hpp"
#include "support/thread_state.hpp"

namespace {

using namespace vorn;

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

// The thread state of the call the current thread runs, so that code that may run after the
// interpreter took this thread's lock for good can tell (`holding_lock`).
thread_local PyThreadState *t_state = nullptr;

// Whether the current thread holds the interpreter lock for its call. It does not while the
// interpreter unwinds a thread that it ends at finalisation, and then no object may be touched.
bool holding_lock() {
#if PY_VERSION_HEX >= 0x030D0000
  PyThreadState *current = PyThreadState_GetUnchecked();
#else
  PyThreadState *current = _PyThreadState_UncheckedGet();
#endif
  return t_state != nullptr && current == t_state;
}

// Records the thread state of a call for its duration; calls may nest on one thread.
class CallState {
public:
  CallState() : previous_(std::exchange(t_state, PyThreadState_Get())) {}
  ~CallState() { t_state = previous_; }
  CallState(const CallState &) = delete;
  CallState &operator=(const CallState &) = delete;

private:
  PyThreadState *previous_;
};

// Runs `body` and converts any escaping C++ exception. `failed` is what the entry point returns
// on failure (nullptr or -1). Memory that could not be had, wherever it was asked for (the
// stack of the work included), is MemoryError: with the message of the failure that says what it
// was, and otherwise (an allocation anywhere that threw) with one that says it was memory, where
// std::bad_alloc's own names only the exception. A thread that the
// interpreter ends at finalisation, when it asks for the lock, leaves by unwinding, which goes
// on untouched.
template <class F, class R> R guarded(F &&body, R failed) {
  // Before anything can run out of memory, since the calling thread may itself do the work.
  thread_state::claim();
  const CallState call;
  try {
    return body();
  } catch (const abi::__forced_unwind &) {
    throw;
  } catch (const std::bad_alloc &) {
    PyErr_SetString(PyExc_MemoryError, "cannot allocate the memory this call needs");
  } catch (const std::exception &e) {
    raise_internal(e.what());
  } catch (...) {
    raise_internal(nullptr);
  }
  return failed;
}

// An owned reference, released at the end of its scope.
class Ref {
public:
  Ref() = default;
  explicit Ref(PyObject *p) : p_(p) {}
  Ref(const Ref &) = delete;
  Ref &operator=(const Ref &) = delete;
  Ref(Ref &&o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref &operator=(Ref &&o) noexcept {
    drop(std::exchange(p_, std::exchange(o.p_, nullptr)));
    return *this;
  }
  ~Ref() { drop(p_); }
  PyObject *get() const { return p_; }
  PyObject *release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

private:
  // Without the lock (a thread the interpreter ends unwinds through here) the reference is left.
  static void drop(PyObject *p) {
    if (p != nullptr && holding_lock())
      Py_DECREF(p);
  }

  PyObject *p_ = nullptr;
};

// Whether the interpreter is being finalised by another thread than the current one, which it
// then ends as soon as it asks for the lock again.
bool interpreter_ending() {
#if PY_VERSION_HEX >= 0x030D0000
  const bool finalizing = Py_IsFinalizing();
#else
  const bool finalizing = _Py_IsFinalizing();
#endif
  return finalizing && gettid() != getpid();
}

void raise_failure(const Failure &failure);

// Runs `work` on this thread with the lock released, on the thread's own stack when it holds the
// work and otherwise on one mapped for it (`stack::on_own_stack`). Every tick the work pauses at
// its next look at its stop request, and the thread, on its own stack where the interpreter
// expects its code to run, takes the lock for a moment so that the interpreter runs its signal
// handlers (which may call in again, or fork: the child goes on with the call); when one raises
// (KeyboardInterrupt for Ctrl-C), the work is asked to stop and whatever it ends with, a result,
// a failure or a panic, is dropped for that exception: false then, with it set. Only the main
// thread runs handlers, so a call on another thread goes on undisturbed, and each call has its
// own flag. A stack that cannot be reserved is MemoryError.
//
// When the interpreter is finalised meanwhile (a daemon thread in a call as the program ends),
// the work is asked to stop and, once it has, the lock is asked for, which ends the thread by
// unwinding it; nothing on the way out touches the interpreter. Only the main thread takes the
// lock while the work is paused, since the interpreter never ends that one: an unwinding then
// would leave the work unfinished on its stack.
bool interruptible(const std::function<void()> &work) {
  interrupt::Flag flag;
  const interrupt::Scope scope(&flag);
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  std::exception_ptr failure;
  std::expected<void, Failure> ran;
  const bool main_thread = gettid() == getpid();
  PyThreadState *state = PyEval_SaveThread();
  const std::function<void()> tick = [&] {
    if (flag.is_set())
      return;
    if (interpreter_ending()) {
      flag.set();
      return;
    }
    if (!main_thread)
      return;
    PyEval_RestoreThread(state);
    if (PyErr_CheckSignals() < 0) {
      PyErr_Fetch(&type, &value, &traceback);
      flag.set();
    }
    state = PyEval_SaveThread();
  };
  try {
    ran = stack::on_own_stack(flag, work, tick);
  } catch (...) {
    failure = std::current_exception();
  }
  PyEval_RestoreThread(state);
  if (flag.is_set()) {
    if (type != nullptr)
      PyErr_Restore(type, value, traceback);
    else
      raise_failure(interrupt::failure());
    return false;
  }
  if (failure)
    std::rethrow_exception(failure);
  if (!ran) {
    raise_failure(ran.error());
    return false;
  }
  return true;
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

// ---- texts ----

// Without trailing white space.
std::string_view trim_end(std::string_view s) {
  const std::size_t end = s.find_last_not_of(" \t\n\r\f\v");
  return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

// Between two slices of a long conversion under the lock: a thread that waits for the lock has
// it for a moment, and the interpreter's signal handlers run. False, with the exception set, when
// one raised (KeyboardInterrupt for Ctrl-C).
bool between_slices() {
  PyEval_RestoreThread(PyEval_SaveThread());
  return PyErr_CheckSignals() >= 0;
}

// A Python str of UTF-8 text; a byte that is not UTF-8 (a cut excerpt) becomes U+FFFD rather
// than failing the call. A long ASCII text, as the writers give, is copied in slices
// (`between_slices`): hundreds of megabytes take a good part of a second, which Ctrl-C and other
// threads would otherwise wait out.
PyObject *to_str(std::string_view s) {
  constexpr std::size_t kSlice = std::size_t{16} << 20;
  const auto decoded = [&] {
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
  };
  if (s.size() <= kSlice)
    return decoded();
  PyObject *str = PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127);
  if (str == nullptr)
    return nullptr;
  auto *to = static_cast<char *>(PyUnicode_DATA(str));
  for (std::size_t at = 0; at < s.size(); at += kSlice) {
    if (!between_slices()) {
      Py_DECREF(str);
      return nullptr;
    }
    const std::string_view slice = s.substr(at, kSlice);
    unsigned char high = 0;
    for (const char c : slice)
      high |= static_cast<unsigned char>(c);
    if (high >= 0x80) {
      Py_DECREF(str);
      return decoded();
    }
    slice.copy(to + at, slice.size());
  }
  return str;
}

void raise_with(PyObject *type, std::string_view message) {
  Ref text(to_str(message));
  if (text)
    PyErr_SetObject(type, text.get());
}

// The Python exception of each kind of failure the layers below report, in the order of the kinds.
PyObject *const *const kFailureExceptions[] = {
    &PyExc_MemoryError,       // Failure::Kind::OutOfMemory
    &PyExc_RuntimeError,      // Failure::Kind::StepLimit
    &PyExc_ValueError,        // Failure::Kind::InvalidInput
    &PyExc_KeyboardInterrupt, // Failure::Kind::Interrupted
};
static_assert(std::size(kFailureExceptions) ==
              static_cast<std::size_t>(Failure::Kind::Interrupted) + 1);

void raise_failure(const Failure &failure) {
  raise_with(*kFailureExceptions[static_cast<std::size_t>(failure.kind)], failure.message);
}

void raise_invalid(std::string message) {
  raise_failure(Failure{Failure::Kind::InvalidInput, std::move(message)});
}

// Adds the note "while processing '{}'" to the exception being raised. An interpreter without
// notes leaves the exception as it is.
void add_note(const char *parameter) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr) {
    Ref note(PyUnicode_FromFormat("while processing '%s'", parameter));
    Ref done(note ? PyObject_CallMethod(value, "add_note", "O", note.get()) : nullptr);
    if (!done)
      PyErr_Clear();
    if (tb != nullptr)
      PyException_SetTraceback(value, tb);
  }
  PyErr_Restore(type, value, tb);
}

// ---- arguments ----

struct Param {
  const char *name;
  bool keyword_only;
  bool required;
};

// Binds the call's arguments to `params` as the interpreter would for
// `f(a, b=..., *, c=..., **options)`: `values` get borrowed references (nullptr when absent) and
// `options` a fresh dictionary of the other keywords in the caller's order, or nothing when
// there is none. False with TypeError raised on a binding error.
bool bind(const char *function, std::span<const Param> params, PyObject *args, PyObject *kwargs,
          std::span<PyObject *> values, Ref &options) {
  std::size_t positional = 0, required = 0;
  for (const Param &p : params) {
    positional += !p.keyword_only;
    required += !p.keyword_only && p.required;
  }
  const Py_ssize_t given = args == nullptr ? 0 : PyTuple_GET_SIZE(args);
  if (static_cast<std::size_t>(given) > positional) {
    if (required == positional)
      PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd %s given",
                   function, positional, positional == 1 ? "" : "s", given,
                   given == 1 ? "was" : "were");
    else
      PyErr_Format(PyExc_TypeError,
                   "%s() takes from %zu to %zu positional arguments but %zd %s given", function,
                   required, positional, given, given == 1 ? "was" : "were");
    return false;
  }
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = i < static_cast<std::size_t>(given) ? PyTuple_GET_ITEM(args, i) : nullptr;

  if (kwargs != nullptr) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      std::optional<std::size_t> slot;
      if (PyUnicode_Check(key))
        for (std::size_t i = 0; i < params.size(); ++i)
          if (PyUnicode_CompareWithASCIIString(key, params[i].name) == 0)
            slot = i;
      if (slot) {
        if (values[*slot] != nullptr) {
          PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function,
                       params[*slot].name);
          return false;
        }
        values[*slot] = value;
        continue;
      }
      if (!options) {
        options = Ref(PyDict_New());
        if (!options)
          return false;
      }
      if (PyDict_SetItem(options.get(), key, value) < 0)
        return false;
    }
  }

  std::vector<const char *> missing;
  for (std::size_t i = 0; i < params.size(); ++i)
    if (params[i].required && values[i] == nullptr)
      missing.push_back(params[i].name);
  if (!missing.empty()) {
    std::string names;
    for (std::size_t i = 0; i < missing.size(); ++i) {
      if (i > 0)
        names += i + 1 == missing.size() ? " and " : ", ";
      names += "'";
      names += missing[i];
      names += "'";
    }
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", function,
                 missing.size(), missing.size() == 1 ? "" : "s", names.c_str());
    return false;
  }
  return true;
}

// The UTF-8 text of a str argument; TypeError for anything else. Errors carry the note.
std::optional<std::string> text_argument(const char *function, const char *parameter,
                                         PyObject *value) {
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str, not %.200s", function, parameter,
                 Py_TYPE(value)->tp_name);
    add_note(parameter);
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char *data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) {
    add_note(parameter);
    return std::nullopt;
  }
  return std::string(data, static_cast<std::size_t>(size));
}

// An integer from 0 to 2^64 - 1 through the index protocol. Errors carry the note.
std::optional<std::uint64_t> integer_argument(const char *parameter, PyObject *value) {
  Ref index(PyNumber_Index(value));
  if (!index) {
    add_note(parameter);
    return std::nullopt;
  }
  const unsigned long long n = PyLong_AsUnsignedLongLong(index.get());
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    add_note(parameter);
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(n);
}

// An integer argument that may be left out: `out` keeps its default then. False, with the
// exception set, when it is given but is no such integer.
bool optional_integer(const char *parameter, PyObject *value, std::uint64_t &out) {
  if (value == nullptr)
    return true;
  const std::optional<std::uint64_t> given = integer_argument(parameter, value);
  if (given)
    out = *given;
  return given.has_value();
}

// Whether the object is a bool or a NumPy boolean scalar, told by its type's name so that
// NumPy need not be loaded.
bool is_boolean(PyObject *value) {
  if (PyBool_Check(value))
    return true;
  const std::string_view name = Py_TYPE(value)->tp_name;
  return name == "numpy.bool_" || name == "numpy.bool";
}

std::optional<bool> flag_argument(const char *function, const char *parameter, PyObject *value) {
  if (!is_boolean(value)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be bool, not %.200s", function,
                 parameter, Py_TYPE(value)->tp_name);
    add_note(parameter);
    return std::nullopt;
  }
  const int truth = PyObject_IsTrue(value);
  if (truth < 0) {
    add_note(parameter);
    return std::nullopt;
  }
  return truth == 1;
}

// ---- options ----

constexpr const char *kDefaultName = "program.ll";

// The driver's option that a keyword names, or nothing.
const driver::OptionRule *keyword_rule(PyObject *key) {
  if (!PyUnicode_Check(key))
    return nullptr;
  for (const driver::OptionRule &rule : driver::option_rules())
    if (!rule.keyword.empty() &&
        PyUnicode_CompareWithASCIIString(key, std::string(rule.keyword).c_str()) == 0)
      return &rule;
  return nullptr;
}

// "name, opt, ... or noisy": every option keyword, `name` first.
std::string keyword_list() {
  std::vector<std::string_view> keys{"name"};
  for (const driver::OptionRule &rule : driver::option_rules())
    if (!rule.keyword.empty())
      keys.push_back(rule.keyword);
  std::string list;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0)
      list += i + 1 == keys.size() ? " or " : ", ";
    list += keys[i];
  }
  return list;
}

struct Prepared {
  driver::Options options;
  diag::SourceFile file;
};

// The text of `str(value)` as UTF-8.
std::optional<std::string> str_of(PyObject *value) {
  Ref text(PyObject_Str(value));
  if (!text)
    return std::nullopt;
  Py_ssize_t size = 0;
  const char *data = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (data == nullptr)
    return std::nullopt;
  return std::string(data, static_cast<std::size_t>(size));
}

// The keyword options as the driver's argument list, parsed, and the source file named after
// the `name` option. Every value stays a value: the name is handed to the parser apart from the
// arguments, a switch takes only a boolean, and every other value follows its flag.
std::optional<Prepared> prepare(std::string source, std::initializer_list<std::string> leading,
                                PyObject *options) {
  std::string name = kDefaultName;
  if (options != nullptr) {
    if (PyObject *value = PyDict_GetItemString(options, "name")) {
      if (!PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "the option `name` must be a str, not %.200s",
                     Py_TYPE(value)->tp_name);
        return std::nullopt;
      }
      Py_ssize_t size = 0;
      const char *data = PyUnicode_AsUTF8AndSize(value, &size);
      if (data == nullptr)
        return std::nullopt;
      name.assign(data, static_cast<std::size_t>(size));
    }
  }

  std::vector<std::string> args(leading);
  args.emplace_back("--color");
  args.emplace_back("never");
  if (options != nullptr) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(options, &pos, &key, &value)) {
      if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "name") == 0)
        continue;
      const driver::OptionRule *rule = keyword_rule(key);
      if (rule == nullptr) {
        PyErr_Format(PyExc_TypeError, "unexpected keyword argument `%S`, expected one of %s", key,
                     keyword_list().c_str());
        return std::nullopt;
      }
      const std::string flag(rule->flag);
      if (value == Py_None)
        continue;
      if (is_boolean(value)) {
        const int truth = PyObject_IsTrue(value);
        if (truth < 0)
          return std::nullopt;
        if (truth == 1)
          args.push_back(flag);
        continue;
      }
      // A switch is on or off: only True, False, None or a NumPy boolean.
      if (rule->is_switch()) {
        PyErr_Format(PyExc_TypeError, "the option `%s` takes True, False or None, not %.200s",
                     std::string(rule->keyword).c_str(), Py_TYPE(value)->tp_name);
        return std::nullopt;
      }
      std::optional<std::string> text = str_of(value);
      if (!text)
        return std::nullopt;
      if (rule->attached) {
        args.push_back(flag + *text);
      } else {
        args.push_back(flag);
        args.push_back(std::move(*text));
      }
    }
  }

  auto parsed = driver::parse_call(args, name);
  if (!parsed) {
    raise_invalid(std::move(parsed.error()));
    return std::nullopt;
  }
  return Prepared{std::move(*parsed), diag::SourceFile(std::move(name), std::move(source))};
}

// Hands the text to the interpreter's warnings machinery as one UserWarning. False when the
// warning raised (an "error" filter), with that exception set.
bool warn(std::string_view text) {
  text = trim_end(text);
  if (text.empty())
    return true;
  Ref warnings(PyImport_ImportModule("warnings"));
  if (!warnings)
    return false;
  Ref message(to_str(text));
  if (!message)
    return false;
  Ref done(PyObject_CallMethod(warnings.get(), "warn", "O", message.get()));
  return static_cast<bool>(done);
}

// The renderings of the diagnostics of one severity, joined by a line feed, without trailing
// white space.
std::string rendered(const diag::SourceFile &file, const driver::Compilation &compilation,
                     diag::Severity severity) {
  std::string joined;
  bool first = true;
  for (const diag::Diagnostic &d : compilation.diagnostics) {
    if (d.severity != severity)
      continue;
    if (!first)
      joined += '\n';
    joined += d.render(file);
    first = false;
  }
  return std::string(trim_end(joined));
}

// What a compilation serves: a run or a cost report, or an expectation value, noisy (on the
// compiled program) or exact (on the program before targeting).
enum class Use : std::uint8_t { Run, Noisy, Exact };

// Compiles for `run`, `cost` and `expectation`: always without verification. Errors raise
// CompileError, warnings become one warning. For an expectation value, the program is compiled
// for the state before the terminal measurements.
std::optional<driver::Compilation> compiled(const Prepared &prepared, Use use = Use::Run) {
  driver::Target target = prepared.options.target();
  target.observed = use != Use::Run;
  target.exact = use == Use::Exact;
  std::expected<driver::Compilation, Failure> result;
  if (!interruptible([&] {
        result =
            driver::compile_for(prepared.file.text(), prepared.options.opt_level, false, target);
      }))
    return std::nullopt;
  if (!result) {
    raise_failure(result.error());
    return std::nullopt;
  }
  driver::Compilation &compilation = *result;
  if (!compilation.stats.violations.empty()) {
    raise_with(PyExc_RuntimeError,
               "internal error: verifier: " + compilation.stats.violations.front());
    return std::nullopt;
  }
  if (const std::string errors = rendered(prepared.file, compilation, diag::Severity::Error);
      !errors.empty()) {
    raise_with(compile_error_type(), errors);
    return std::nullopt;
  }
  if (!warn(rendered(prepared.file, compilation, diag::Severity::Warning)))
    return std::nullopt;
  return std::move(compilation);
}

PyObject *optional_float(const std::optional<double> &x) {
  if (!x)
    Py_RETURN_NONE;
  return PyFloat_FromDouble(*x);
}

// Sets `key` of `dict` to `value` (a new reference, consumed).
bool put(PyObject *dict, const char *key, PyObject *value) {
  Ref owned(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

// The tally keys of one cost row.
PyObject *tally(const cost::Tally &t) {
  Ref dict(PyDict_New());
  if (!dict || !put(dict.get(), "t", PyLong_FromUnsignedLongLong(t.t)) ||
      !put(dict.get(), "cx", PyLong_FromUnsignedLongLong(t.cx)) ||
      !put(dict.get(), "gates", PyLong_FromUnsignedLongLong(t.gates)) ||
      !put(dict.get(), "depth", PyLong_FromUnsignedLongLong(t.depth)) ||
      !put(dict.get(), "live", PyLong_FromUnsignedLongLong(t.live)) ||
      !put(dict.get(), "success", optional_float(t.success)))
    return nullptr;
  return dict.release();
}

// The block names of a cost report as Python strs, made when first asked for: one object per
// distinct label serves every path that passes the block, so a report of 256 paths of 100,000
// blocks costs references, not millions of strings.
class BlockNames {
public:
  explicit BlockNames(const cost::Report &report)
      : report_(report), by_block_(report.labels.size(), nullptr) {}

  // A new reference to the name of block `id`; nullptr, with the exception set, on failure.
  PyObject *operator()(ir::BlockId id) {
    PyObject *&slot = by_block_[id];
    if (slot == nullptr) {
      const std::string &label = report_.labels[id];
      auto [it, fresh] = by_label_.try_emplace(label);
      if (fresh)
        it->second = Ref(to_str(label));
      slot = it->second.get();
      if (slot == nullptr) {
        by_label_.erase(it);
        return nullptr;
      }
    }
    return Py_NewRef(slot);
  }

private:
  const cost::Report &report_;
  std::vector<PyObject *> by_block_; // borrowed from `by_label_`
  std::unordered_map<std::string_view, Ref> by_label_;
};

// Names converted between looks at Ctrl-C: the conversion of a large report holds the lock for
// a while.
constexpr std::size_t kNamesBetweenSignals = std::size_t{1} << 16;

// The dictionary of one path: its tally keys, then "blocks" and "again". nullptr, with the
// exception set, on failure or when a signal handler raised.
PyObject *path_dict(const cost::Path &path, BlockNames &names) {
  Ref row(tally(path.tally));
  Ref blocks(PyList_New(static_cast<Py_ssize_t>(path.blocks.size())));
  if (!row || !blocks)
    return nullptr;
  for (std::size_t i = 0; i < path.blocks.size(); ++i) {
    if (i % kNamesBetweenSignals == kNamesBetweenSignals - 1 && PyErr_CheckSignals() < 0)
      return nullptr;
    PyObject *name = names(path.blocks[i]);
    if (name == nullptr)
      return nullptr;
    PyList_SET_ITEM(blocks.get(), static_cast<Py_ssize_t>(i), name);
  }
  PyObject *again = path.again ? names(*path.again) : Py_NewRef(Py_None);
  if (!put(row.get(), "blocks", blocks.release()) || !put(row.get(), "again", again))
    return nullptr;
  return row.release();
}

// The dictionary `cost` returns.
PyObject *cost_dict(const cost::Report &report) {
  BlockNames names(report);
  Ref paths(PyList_New(0));
  if (!paths)
    return nullptr;
  for (const cost::Path &path : report.paths) {
    if (PyErr_CheckSignals() < 0)
      return nullptr;
    Ref row(path_dict(path, names));
    if (!row || PyList_Append(paths.get(), row.get()) < 0)
      return nullptr;
  }
  Ref result(PyDict_New());
  if (!result || !put(result.get(), "paths", paths.release()) ||
      !put(result.get(), "worst", tally(report.worst)) ||
      !put(result.get(), "truncated", PyBool_FromLong(report.truncated ? 1 : 0)))
    return nullptr;
  return result.release();
}

// ---- the functions ----

// Binds a call's arguments and reads the first, the source text; nothing, with the exception
// set, when either fails.
std::optional<std::string> bound_source(const char *function, std::span<const Param> params,
                                        PyObject *args, PyObject *kwargs,
                                        std::span<PyObject *> values, Ref &options) {
  if (!bind(function, params, args, kwargs, values, options))
    return std::nullopt;
  return text_argument(function, "source", values[0]);
}

PyObject *compile(PyObject *, PyObject *args, PyObject *kwargs) {
  return guarded(
      [&]() -> PyObject * {
        static constexpr Param params[] = {{"source", false, true}, {"emit", true, false}};
        PyObject *values[2];
        Ref options;
        std::optional<std::string> source =
            bound_source("compile", params, args, kwargs, values, options);
        if (!source)
          return nullptr;
        std::string emit = "qir";
        if (values[1] != nullptr) {
          std::optional<std::string> given = text_argument("compile", "emit", values[1]);
          if (!given)
            return nullptr;
          emit = std::move(*given);
        }
        std::optional<Prepared> prepared =
            prepare(std::move(*source), {"--emit", std::move(emit)}, options.get());
        if (!prepared)
          return nullptr;
        driver::Output out;
        std::expected<std::uint8_t, Failure> code;
        if (!interruptible([&] {
              code = driver::run_source(prepared->options, prepared->file, nullptr, out);
            }))
          return nullptr;
        if (!code) {
          raise_failure(code.error());
          return nullptr;
        }
        if (*code != 0) {
          raise_with(compile_error_type(), trim_end(out.std_err));
          return nullptr;
        }
        if (!warn(out.std_err))
          return nullptr;
        return to_str(out.std_out);
      },
      static_cast<PyObject *>(nullptr));
}

PyObject *diff(PyObject *, PyObject *args, PyObject *kwargs) {
  return guarded(
      [&]() -> PyObject * {
        static constexpr Param params[] = {{"source", false, true}, {"other", false, false}};
        PyObject *values[2];
        Ref options;
        std::optional<std::string> source =
            bound_source("diff", params, args, kwargs, values, options);
        if (!source)
          return nullptr;
        std::optional<std::string> other;
        if (values[1] != nullptr && values[1] != Py_None) {
          other = text_argument("diff", "other", values[1]);
          if (!other)
            return nullptr;
        }
        std::optional<Prepared> prepared = prepare(std::move(*source), {"diff"}, options.get());
        if (!prepared)
          return nullptr;
        std::optional<diag::SourceFile> second;
        if (other)
          second.emplace("other.ll", std::move(*other));
        driver::Output out;
        std::expected<std::uint8_t, Failure> code;
        if (!interruptible([&] {
              code = driver::run_source(prepared->options, prepared->file,
                                        second ? &*second : nullptr, out);
            }))
          return nullptr;
        if (!code) {
          raise_failure(code.error());
          return nullptr;
        }
        const std::string_view buffer = out.std_out;
        const std::string_view word = buffer.substr(0, buffer.find(':'));
        if (word == "different" || word == "equivalent" || word == "inconclusive")
          return to_str(word);
        raise_with(compile_error_type(), trim_end(out.std_err));
        return nullptr;
      },
      static_cast<PyObject *>(nullptr));
}

PyObject *cost_report(PyObject *, PyObject *args, PyObject *kwargs) {
  return guarded(
      [&]() -> PyObject * {
        static constexpr Param params[] = {{"source", false, true}};
        PyObject *values[1];
        Ref options;
        std::optional<std::string> source =
            bound_source("cost", params, args, kwargs, values, options);
        if (!source)
          return nullptr;
        std::optional<Prepared> prepared = prepare(std::move(*source), {}, options.get());
        if (!prepared)
          return nullptr;
        std::optional<driver::Compilation> compilation = compiled(*prepared);
        if (!compilation)
          return nullptr;
        const auto &calibration = prepared->options.calibration;
        // The analysis may walk hundreds of paths of a hundred thousand blocks: without the
        // lock, as every long computation. The conversion holds it, looking at Ctrl-C.
        cost::Report report;
        if (!interruptible([&] {
              report = cost::analyse(compilation->program, calibration ? &*calibration : nullptr);
            }))
          return nullptr;
        return cost_dict(report);
      },
      static_cast<PyObject *>(nullptr));
}

// Counts converted between two slices of the conversion: each takes a few hundred nanoseconds.
constexpr std::size_t kCountsPerSlice = std::size_t{1} << 13;

// The dictionary `run` returns. The map is in byte order of its keys, which is ascending text
// order; hundreds of thousands of them are converted in slices (`between_slices`).
PyObject *counts_dict(const std::map<std::string, std::uint64_t> &counts) {
  Ref dict(PyDict_New());
  if (!dict)
    return nullptr;
  std::size_t converted = 0;
  for (const auto &[key, count] : counts) {
    if (++converted % kCountsPerSlice == 0 && !between_slices())
      return nullptr;
    Ref text(to_str(key));
    Ref number(PyLong_FromUnsignedLongLong(count));
    if (!text || !number || PyDict_SetItem(dict.get(), text.get(), number.get()) < 0)
      return nullptr;
  }
  return dict.release();
}

PyObject *run(PyObject *, PyObject *args, PyObject *kwargs) {
  return guarded(
      [&]() -> PyObject * {
        static constexpr Param params[] = {
            {"source", false, true}, {"shots", true, false}, {"seed", true, false}};
        PyObject *values[3];
        Ref options;
        std::optional<std::string> source =
            bound_source("run", params, args, kwargs, values, options);
        if (!source)
          return nullptr;
        std::uint64_t shots = 1000;
        if (!optional_integer("shots", values[1], shots))
          return nullptr;
        std::optional<std::uint64_t> seed;
        if (values[2] != nullptr && values[2] != Py_None) {
          seed = integer_argument("seed", values[2]);
          if (!seed)
            return nullptr;
        }
        if (shots == 0) {
          PyErr_SetString(PyExc_ValueError, "shots must be at least 1");
          return nullptr;
        }
        std::optional<Prepared> prepared = prepare(std::move(*source), {}, options.get());
        if (!prepared)
          return nullptr;
        std::optional<driver::Compilation> compilation = compiled(*prepared);
        if (!compilation)
          return nullptr;
        const ir::Program &program = compilation->program;
        const simulator::exec::RunSettings settings{shots, seed ? *seed : driver::clock_seed(),
                                                    false};
        const auto &calibration = prepared->options.calibration;
        const bool noisy = calibration && prepared->options.noisy;
        // The driver refuses a program that no engine takes before it allocates anything.
        std::expected<simulator::exec::ExecOutcome, Failure> outcome;
        if (!interruptible([&] {
              outcome = driver::simulate(program, settings, noisy ? &*calibration : nullptr);
            }))
          return nullptr;
        if (!outcome) {
          raise_failure(outcome.error());
          return nullptr;
        }
        if (outcome->stopped) {
          raise_failure(driver::step_limit());
          return nullptr;
        }
        // A wide run on capped bonds may have cut weight off the state: its counts then sample
        // a different distribution, and the caller has to know.
        if (outcome->discarded > 0.0) {
          std::string note = "the counts are approximate: bonds were capped at " +
                             std::to_string(simulator::exec::kWideBond) + ", discarding ";
          text::append_scientific_2(note, outcome->discarded);
          if (!warn(note + " of the weight"))
            return nullptr;
        }
        return counts_dict(outcome->counts);
      },
      static_cast<PyObject *>(nullptr));
}

PyObject *expectation(PyObject *, PyObject *args, PyObject *kwargs) {
  return guarded(
      [&]() -> PyObject * {
        static constexpr Param params[] = {{"source", false, true},
                                           {"observable", false, true},
                                           {"zne", true, false},
                                           {"shots", true, false},
                                           {"seed", true, false}};
        PyObject *values[5];
        Ref options;
        std::optional<std::string> source =
            bound_source("expectation", params, args, kwargs, values, options);
        if (!source)
          return nullptr;
        const std::optional<std::string> text =
            text_argument("expectation", "observable", values[1]);
        if (!text)
          return nullptr;
        bool zne = false;
        if (values[2] != nullptr) {
          const std::optional<bool> given = flag_argument("expectation", "zne", values[2]);
          if (!given)
            return nullptr;
          zne = *given;
        }
        std::uint64_t shots = 4000, seed = 1;
        if (!optional_integer("shots", values[3], shots) ||
            !optional_integer("seed", values[4], seed))
          return nullptr;

        auto observable = observable::Observable::parse(*text);
        if (!observable) {
          raise_invalid(std::move(observable.error()));
          return nullptr;
        }
        std::optional<Prepared> prepared = prepare(std::move(*source), {}, options.get());
        if (!prepared)
          return nullptr;
        const auto &calibration = prepared->options.calibration;
        const bool noisy = calibration && (zne || prepared->options.noisy);
        std::optional<driver::Compilation> compilation =
            compiled(*prepared, noisy ? Use::Noisy : Use::Exact);
        if (!compilation)
          return nullptr;
        // Noise acts on the compiled program, which may hold the source's qubits elsewhere: the
        // observable follows. The exact value is the untargeted program's.
        std::optional<observable::Placement> placed;
        if (noisy) {
          auto placing = driver::placement(*compilation, *observable);
          if (!placing) {
            raise_invalid(std::move(placing.error()));
            return nullptr;
          }
          placed = std::move(*placing);
        }

        const ir::Program &program = compilation->program;
        std::expected<double, Failure> value;
        if (!interruptible([&] {
              if (!noisy) {
                value = driver::exact_expectation(*compilation, *observable);
              } else if (zne) {
                // The extrapolated value is the last of the four numbers.
                auto extrapolation = observable::extrapolate(program, *placed, *observable,
                                                             *calibration, shots, seed);
                if (extrapolation)
                  value = extrapolation->extrapolated;
                else
                  value = std::unexpected(std::move(extrapolation.error()));
              } else {
                value = observable::noisy_expectation(program, *placed, *observable, *calibration,
                                                      shots, seed);
              }
            }))
          return nullptr;
        if (!value) {
          raise_failure(value.error());
          return nullptr;
        }
        return PyFloat_FromDouble(*value);
      },
      static_cast<PyObject *>(nullptr));
}

// The functions, bound to the module when it executes; the signature shows through their
// documentation.
PyMethodDef kFunctions[] = {
    {"compile", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(compile)),
     METH_VARARGS | METH_KEYWORDS, "compile(source, *, emit=\"qir\", **options)\n--\n\n"},
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run)),
     METH_VARARGS | METH_KEYWORDS, "run(source, *, shots=1000, seed=None, **options)\n--\n\n"},
    {"diff", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(diff)),
     METH_VARARGS | METH_KEYWORDS, "diff(source, other=None, **options)\n--\n\n"},
    {"cost", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cost_report)),
     METH_VARARGS | METH_KEYWORDS, "cost(source, **options)\n--\n\n"},
    {"expectation", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(expectation)),
     METH_VARARGS | METH_KEYWORDS,
     "expectation(source, observable, *, zne=False, shots=4000, seed=1, **options)\n--\n\n"},
};

// The module body: adds the attributes in their fixed order.
int module_body(PyObject *module) {
  PyObject *compile_error = compile_error_type();
  Py_INCREF(compile_error);
  if (add_exported(module, "CompileError", compile_error) < 0)
    return -1;
  if (add_exported(module, "__version__", PyUnicode_FromString(kVersion)) < 0)
    return -1;
  Ref module_name(PyModule_GetNameObject(module));
  if (!module_name)
    return -1;
  for (PyMethodDef &def : kFunctions)
    if (add_exported(module, def.ml_name, PyCFunction_NewEx(&def, module, module_name.get())) < 0)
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
