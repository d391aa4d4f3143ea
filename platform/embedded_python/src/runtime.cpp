// Start-up of the embedded interpreter, the contexts of runs (captured standard output, deadline
// and guard, handed down to the threads the code starts) and the core of a run. The capture of
// standard output lives in capture.cpp, the time-limit watchdog in watchdog.cpp.

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "capture.hpp"
#include "runtime_internal.hpp"
#include "watchdog.hpp"

namespace embedded_python {

PythonError::PythonError(std::string type_name, std::string message, bool ordinary)
    : std::runtime_error(type_name + ": " + message),
      type_name_(std::move(type_name)),
      message_(std::move(message)),
      ordinary_(ordinary) {}

namespace detail {
namespace {

constexpr wchar_t kPythonExecutable[] = L"/usr/bin/python3";

std::once_flag start_once;
// Set by start() once the runtime's functions may be called back (and owned from then on for the
// life of the process); reset to null when start-up fails after that point.
Runtime* started = nullptr;
std::string start_failure;

// The context of the run the calling thread executes, or null outside any run.
thread_local std::shared_ptr<RunContext> context_of_thread;

}  // namespace

RunContext::~RunContext() {
  if (buffer == nullptr) return;
  Gil gil;
  Py_DECREF(buffer);
}

RunContext* current_context() { return context_of_thread.get(); }

std::shared_ptr<RunContext>& thread_context() { return context_of_thread; }

Runtime& started_runtime() { return *started; }

namespace {

// Runs in a thread that code of a run started: the thread takes the run's context (capture while
// it lasts, deadline, guard) before the thread's function runs, and gives it up after.
class ChildThread {
 public:
  explicit ChildThread(std::shared_ptr<RunContext> context) : context_(std::move(context)) {
    thread_ = PyThread_get_thread_ident();
    context_of_thread = context_;
    if (context_->deadline) watchdog_child_started(context_->deadline, thread_);
  }
  ~ChildThread() {
    if (context_->deadline) watchdog_child_ended(context_->deadline, thread_);
    context_of_thread.reset();
  }
  ChildThread(const ChildThread&) = delete;
  ChildThread& operator=(const ChildThread&) = delete;

 private:
  std::shared_ptr<RunContext> context_;
  unsigned long thread_ = 0;
};

// _thread.start_new_thread (also threading's and _thread.start_new): a thread started while a run
// goes on inherits the starting thread's context.
py::object start_new_thread(py::object function, py::object args, py::object kwargs) {
  Runtime& rt = *started;
  std::shared_ptr<RunContext> context = context_of_thread;
  auto call = [&](const py::object& target) {
    return kwargs.is_none() ? rt.start_new_thread(target, args)
                            : rt.start_new_thread(target, args, kwargs);
  };
  if (!context) return call(function);
  py::cpp_function bootstrap(
      [context, function](py::args call_args, py::kwargs call_kwargs) {
        ChildThread child(context);
        return function(*call_args, **call_kwargs);
      },
      py::name("run_with_inherited_context"));
  if (context->deadline) watchdog_child_starting(context->deadline);
  try {
    return call(bootstrap);
  } catch (...) {
    if (context->deadline) watchdog_child_not_started(context->deadline);
    throw;
  }
}

// An isolated configuration, cleared exactly once when the scope that made it ends, however it
// ends (the interpreter keeps its own copy of what it needs). Used by the starting thread only.
class IsolatedConfig {
 public:
  IsolatedConfig() { PyConfig_InitIsolatedConfig(&config_); }
  ~IsolatedConfig() { PyConfig_Clear(&config_); }
  IsolatedConfig(const IsolatedConfig&) = delete;
  IsolatedConfig& operator=(const IsolatedConfig&) = delete;

  PyConfig& get() { return config_; }

 private:
  PyConfig config_;
};

void check(PyStatus status, const char* step) {
  if (PyStatus_Exception(status) == 0) return;
  throw std::runtime_error(std::string("the embedded Python runtime failed to start (") + step +
                           "): " + (status.err_msg != nullptr ? status.err_msg : "unknown error"));
}

// Starts the interpreter; the calling thread holds the GIL afterwards.
void initialise_interpreter() {
  IsolatedConfig isolated;
  PyConfig& config = isolated.get();
  config.install_signal_handlers = 0;
  // The program name and executable decide where the standard library is found (and what
  // sys.executable, and with it venv's base interpreter, is): Debian's python3 rather than
  // whatever "python3" PATH would find, or the host binary.
  check(PyConfig_SetString(&config, &config.program_name, kPythonExecutable), "program name");
  check(PyConfig_SetString(&config, &config.executable, kPythonExecutable), "executable");
  check(Py_InitializeFromConfig(&config), "initialisation");
}

void start() {
  initialise_interpreter();

  // Freed, with the GIL this thread still holds, when a later step fails; kept for the life of the
  // process once start-up has succeeded.
  auto rt = std::make_unique<Runtime>();
  try {
    py::module_ os = py::module_::import("os");
    // Charts are only ever saved to files; there is no display.
    os.attr("environ")["MPLBACKEND"] = "agg";

    // Importing signal (subprocess, asyncio and many others do) would put Python's SIGINT handler
    // in place of the host's disposition, and Ctrl-C would no longer stop the host. The module is
    // imported once here, Python's own table reset, and the host's disposition put back.
    struct sigaction host_sigint {};
    sigaction(SIGINT, nullptr, &host_sigint);
    py::module_ signal_module = py::module_::import("signal");
    signal_module.attr("signal")(signal_module.attr("SIGINT"), signal_module.attr("SIG_DFL"));
    sigaction(SIGINT, &host_sigint, nullptr);

    rt->sys = py::module_::import("sys");
    rt->builtins = py::module_::import("builtins");
    rt->ast_parse = py::module_::import("ast").attr("parse");
    rt->compile = rt->builtins.attr("compile");
    rt->exec = rt->builtins.attr("exec");
    rt->print = rt->builtins.attr("print");
    rt->string_io = py::module_::import("io").attr("StringIO");
    rt->timeout_type = py::reinterpret_steal<py::object>(PyErr_NewException(
        "askdb_embedded_python.RunTimeLimitExceeded", PyExc_BaseException, nullptr));
    if (!rt->timeout_type) throw py::error_already_set();

    // Threads started while a run goes on inherit its context. threading keeps its own reference
    // to the starting function, so both are replaced.
    py::module_ thread_module = py::module_::import("_thread");
    py::module_ threading = py::module_::import("threading");
    rt->start_new_thread = thread_module.attr("start_new_thread");
    py::cpp_function starter(&start_new_thread, py::name("start_new_thread"), py::arg("function"),
                             py::arg("args"), py::arg("kwargs") = py::none());
    thread_module.attr("start_new_thread") = starter;
    thread_module.attr("start_new") = starter;
    threading.attr("_start_new_thread") = starter;

    py::module_ own = py::module_::import("askdb_embedded_python");
    own.attr("RunTimeLimitExceeded") = rt->timeout_type;
    rt->real_stdout = py::getattr(rt->sys, "stdout", py::none());
    started = rt.get();  // the stream type's functions read the runtime
    py::object stdout_type = make_stdout_type(*rt);
    own.attr("CapturedStdout") = stdout_type;
    rt->proxy = stdout_type();
    rt->sys.attr("stdout") = rt->proxy;

    install_guard(*rt);
  } catch (py::error_already_set& error) {
    started = nullptr;
    throw std::runtime_error(std::string("the embedded Python runtime failed to start: ") +
                             error.what());
  } catch (...) {
    started = nullptr;
    throw;
  }
  started = rt.release();
  // From here on every use takes the GIL for itself.
  PyEval_SaveThread();
}

}  // namespace

Runtime& runtime() {
  std::call_once(start_once, [] {
    try {
      start();
    } catch (const std::exception& error) {
      start_failure = error.what();
    }
  });
  if (started == nullptr) throw std::runtime_error(start_failure);
  return *started;
}

std::string to_utf8(PyObject* text) {
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(text, &size)) {
    return std::string(data, static_cast<std::size_t>(size));
  }
  // Lone surrogates cannot be UTF-8; they are kept visible as escapes instead of failing.
  PyErr_Clear();
  auto bytes = py::reinterpret_steal<py::object>(
      PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace"));
  if (!bytes) throw py::error_already_set();
  return std::string(PyBytes_AS_STRING(bytes.ptr()),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

py::object to_str(std::string_view text) {
  auto result = py::reinterpret_steal<py::object>(
      PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!result) throw py::error_already_set();
  return result;
}

std::string str_of(py::handle object) {
  auto text = py::reinterpret_steal<py::object>(PyObject_Str(object.ptr()));
  if (!text) throw py::error_already_set();
  return to_utf8(text.ptr());
}

PythonError to_python_error(const py::error_already_set& error) {
  PyObject* type = error.type().ptr();
  std::string type_name = str_of(py::getattr(error.type(), "__name__", error.type()));
  std::string message;
  try {
    message = str_of(error.value());
  } catch (const py::error_already_set&) {
    message = "<exception str() failed>";
  }
  return PythonError(std::move(type_name), std::move(message),
                     PyErr_GivenExceptionMatches(type, PyExc_Exception) != 0);
}

std::string timeout_message(std::chrono::milliseconds limit) {
  return "the code ran longer than its time limit of " + std::to_string(limit.count()) + " ms";
}

RawOutcome run_in_dict(const py::dict& dict, const py::object& source, const RawOptions& options) {
  Runtime& rt = *started;
  py::object tree = rt.ast_parse(source);
  // A run inside a guarded run stays under the outer guard, whatever it asks for.
  std::shared_ptr<const GuardPolicy> guard;
  if (RunContext* outer = context_of_thread.get(); outer != nullptr && outer->guard) {
    guard = outer->guard;
  } else if (options.guard != nullptr) {
    guard = make_guard_policy(*options.guard);
  }
  if (guard && PyDict_GetItemString(dict.ptr(), "__builtins__") == nullptr) {
    dict["__builtins__"] = py::reinterpret_borrow<py::object>(guarded_builtins_dict());
  }
  auto context = std::make_shared<RunContext>();
  context->buffer = rt.string_io().release().ptr();
  context->guard = std::move(guard);

  RawOutcome outcome;
  if (options.time_limit) outcome.limit = *options.time_limit;
  CaptureScope capture(rt, context);
  Watchdog watchdog(options.time_limit, *context);
  try {
    py::object code = rt.compile(tree, "<ast>", "exec");
    rt.exec(code, dict, dict);
  } catch (py::error_already_set& error) {
    outcome.error.emplace(std::move(error));
  }
  outcome.timed_out = watchdog.finish();
  try {
    outcome.output = capture.text();
  } catch (py::error_already_set& error) {
    if (!outcome.error) outcome.error.emplace(std::move(error));
  }
  return outcome;
}

}  // namespace detail
}  // namespace embedded_python

namespace embedded_python {

void print_line(std::string_view text) {
  detail::Runtime& rt = detail::runtime();
  detail::Gil gil;
  try {
    rt.print(detail::to_str(text));
  } catch (const pybind11::error_already_set& error) {
    throw detail::to_python_error(error);
  }
}

void flush_output() {
  detail::runtime();
  detail::Gil gil;
  if (PyObject* out = PySys_GetObject("stdout"); out != nullptr && out != Py_None) {
    auto result =
        pybind11::reinterpret_steal<pybind11::object>(PyObject_CallMethod(out, "flush", nullptr));
    if (!result) throw detail::to_python_error(pybind11::error_already_set());
  }
  std::fflush(stdout);
}

void ensure_started() { detail::runtime(); }

int fork_runtime() {
  detail::runtime();
  detail::Gil gil;
  PyOS_BeforeFork();
  const pid_t pid = fork();
  const int fork_errno = errno;
  if (pid == 0) {
    PyOS_AfterFork_Child();
  } else {
    PyOS_AfterFork_Parent();
  }
  errno = fork_errno;
  return pid;
}

}  // namespace embedded_python

// Added to the interpreter's table of built-in modules by a static object when the library loads
// (before start-up), through a function pointer: its init function needs no export.
PYBIND11_EMBEDDED_MODULE(askdb_embedded_python, m) {
  m.doc() = "Internals of the embedded runtime: the standard output stream type and the guard.";
}
