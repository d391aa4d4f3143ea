#pragma once

// Private to embedded_python: standard output captured per thread. sys.stdout is one stream
// object for the process whose every operation goes to the calling thread's capture buffer while
// its run lasts and to the real standard output otherwise. Every function here expects the GIL
// to be held.

#include <memory>
#include <string>

#include "runtime_internal.hpp"

#pragma GCC visibility push(hidden)

namespace embedded_python::detail {

// The stream type seen as sys.stdout: an io.StringIO whose every operation goes to the calling
// thread's capture buffer while its run lasts (getvalue() is what this run printed, fileno()
// raises io.UnsupportedOperation, isatty() is False) and to the real standard output otherwise.
// Its attributes are built-in functions without a receiver and the type is immutable, so code
// cannot plant Python code that the host would later run through a print of its own. Made once
// at start-up; its functions read the runtime through started_runtime().
py::object make_stdout_type(Runtime& rt);

// Makes context the calling thread's and sys.stdout the process's stream; restores both, and
// ends the capture, on every exit path. Used by one thread, the one that made it.
class CaptureScope {
 public:
  CaptureScope(Runtime& rt, std::shared_ptr<RunContext> context);
  ~CaptureScope();
  CaptureScope(const CaptureScope&) = delete;
  CaptureScope& operator=(const CaptureScope&) = delete;

  // Everything the code printed so far.
  std::string text() const;

 private:
  std::shared_ptr<RunContext> context_;
  std::shared_ptr<RunContext> saved_context_;
  py::object saved_stdout_;
};

}  // namespace embedded_python::detail

#pragma GCC visibility pop
