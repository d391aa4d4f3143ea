// Standard output captured per thread: the functions of the stream type installed as sys.stdout,
// and the scope of one run's capture.

#include "capture.hpp"

#include <cstdio>
#include <iostream>
#include <string>
#include <utility>

namespace embedded_python::detail {
namespace {

// C++ output written before a Python line must reach the descriptor first.
void flush_host_streams() {
  // std::cout is flushed before stdio's buffer, so anything it holds reaches stdout before stdout
  // itself is flushed to the descriptor.
  std::cout.flush();
  std::fflush(stdout);
}

bool has_newline(PyObject* text) {
  // Searches the whole string forward; a negative result means no newline was found.
  return PyUnicode_FindChar(text, '\n', 0, PyUnicode_GET_LENGTH(text), 1) >= 0;
}

// The calling thread's capture, when its run is still going.
RunContext* capturing() {
  RunContext* context = current_context();
  // Once CaptureScope's destructor clears capture_open, threads that still hold the context write
  // to the real standard output instead of the finished run's buffer.
  return context != nullptr && context->capture_open ? context : nullptr;
}

// What the stream seen as sys.stdout stands for on the calling thread: the run's buffer while a
// capture lasts, the real standard output otherwise.
py::object stdout_target() {
  if (RunContext* context = capturing()) return py::reinterpret_borrow<py::object>(context->buffer);
  return started_runtime().real_stdout;
}

// The length returned is in code points, as io streams report it: writing "héllo\n" returns 6.
py::object proxy_write(py::handle text) {
  if (RunContext* context = capturing()) {
    return py::reinterpret_borrow<py::object>(context->buffer).attr("write")(text);
  }
  const py::object& real = started_runtime().real_stdout;
  // Only the uncaptured path checks the type; while capturing, StringIO.write raises its own error
  // for non-str input.
  if (!PyUnicode_Check(text.ptr())) {
    throw py::type_error(std::string("write() argument must be str, not ") +
                         Py_TYPE(text.ptr())->tp_name);
  }
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
  // With no real standard output, the text is dropped but still reported as fully written.
  if (real.is_none()) return py::int_(length);
  flush_host_streams();
  real.attr("write")(text);
  // Flushing after any write that contains a newline gives line buffering: "a" stays buffered,
  // "b\nc" is flushed.
  if (has_newline(text.ptr())) real.attr("flush")();
  return py::int_(length);
}

void proxy_writelines(py::handle lines) {
  if (RunContext* context = capturing()) {
    py::reinterpret_borrow<py::object>(context->buffer).attr("writelines")(lines);
    return;
  }
  // Each line goes through proxy_write, so the type check and the newline flush apply to every
  // line.
  for (py::handle line : py::iter(lines)) proxy_write(line);
}

void proxy_flush() {
  if (RunContext* context = capturing()) {
    py::reinterpret_borrow<py::object>(context->buffer).attr("flush")();
    return;
  }
  const py::object& real = started_runtime().real_stdout;
  if (real.is_none()) return;
  flush_host_streams();
  real.attr("flush")();
}

void proxy_close() {
  if (RunContext* context = capturing()) {
    py::object buffer = py::reinterpret_borrow<py::object>(context->buffer);
    // The printed text is kept at the first close only, because getvalue() raises once the buffer
    // is closed; CaptureScope::text() then returns the kept copy.
    if (!context->text_at_close && !py::bool_(buffer.attr("closed"))) {
      context->text_at_close = to_utf8(buffer.attr("getvalue")().ptr());
    }
    buffer.attr("close")();
    return;
  }
  const py::object& real = started_runtime().real_stdout;
  // This closes the process's real stream, not just this object.
  if (!real.is_none()) real.attr("close")();
}

}  // namespace

py::object make_stdout_type(Runtime& rt) {
  py::dict members;
  members["__module__"] = "askdb_embedded_python";
  members["__doc__"] =
      "Standard output: the run's in-memory text stream while code runs, the process's standard "
      "output otherwise.";
  members["write"] = py::cpp_function(&proxy_write, py::name("write"), py::arg("s"));
  members["writelines"] =
      py::cpp_function(&proxy_writelines, py::name("writelines"), py::arg("lines"));
  members["flush"] = py::cpp_function(&proxy_flush, py::name("flush"));
  members["close"] = py::cpp_function(&proxy_close, py::name("close"));
  // Each call is forwarded with its arguments unchanged to whichever target is current at call
  // time, so the result depends on the calling thread.
  for (const char* name :
       {"getvalue", "read", "readline", "readlines", "seek", "tell", "truncate", "readable",
        "writable", "seekable", "fileno", "isatty", "detach", "__next__"}) {
    members[name] = py::cpp_function(
        [method = std::string(name)](py::args args, py::kwargs kwargs) {
          return stdout_target().attr(method.c_str())(*args, **kwargs);
        },
        py::name(name));
  }
  // Iteration yields the single process-wide proxy, whose forwarded __next__ then reads from the
  // current target.
  members["__iter__"] =
      py::cpp_function([] { return started_runtime().proxy; }, py::name("__iter__"));
  py::object property = rt.builtins.attr("property");
  for (const char* name : {"closed", "encoding", "errors", "newlines", "line_buffering"}) {
    members[name] = property(py::cpp_function(
        [attribute = std::string(name)](py::handle) {
          return stdout_target().attr(attribute.c_str());
        },
        py::name(name)));
  }
  // This is reached only for names that neither the type nor its io.StringIO base define.
  members["__getattr__"] = py::cpp_function([](py::str name) { return stdout_target().attr(name); },
                                            py::name("__getattr__"));
  py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
      "CapturedStdout", py::make_tuple(rt.string_io), members);
  // PyType_Modified must follow a change to the flags so that the interpreter's cached type data
  // is refreshed.
  reinterpret_cast<PyTypeObject*>(type.ptr())->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
  PyType_Modified(reinterpret_cast<PyTypeObject*>(type.ptr()));
  return type;
}

CaptureScope::CaptureScope(Runtime& rt, std::shared_ptr<RunContext> context)
    : context_(std::move(context)) {
  // Saving the previous context and stream lets a nested run restore the outer run's capture when
  // it ends.
  saved_context_ = thread_context();
  saved_stdout_ = py::reinterpret_borrow<py::object>(PySys_GetObject("stdout"));
  thread_context() = context_;
  PySys_SetObject("stdout", rt.proxy.ptr());
}

CaptureScope::~CaptureScope() {
  // The capture is closed before the context is swapped back, so child threads stop writing into
  // the buffer first.
  context_->capture_open = false;
  thread_context() = std::move(saved_context_);
  PySys_SetObject("stdout", saved_stdout_.ptr());
}

std::string CaptureScope::text() const {
  if (context_->text_at_close) return *context_->text_at_close;
  py::object value = py::reinterpret_borrow<py::object>(context_->buffer).attr("getvalue")();
  return to_utf8(value.ptr());
}

}  // namespace embedded_python::detail
