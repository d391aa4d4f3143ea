#pragma once

// Model-written analysis code runs outside the host process, in the analysis worker: a program
// started with a clean environment (none of the host's variables, so no model key, database
// password or serve token; no descriptor of the host but its channel; nothing secret in its
// arguments), which imports pandas, numpy and matplotlib ("agg") once and then forks a fresh
// process for every run. Each run's process, before the code runs:
// - has no new privileges (PR_SET_NO_NEW_PRIVS);
// - is confined by Landlock: it may read only the Python installation and packages, system
//   libraries, fonts, a few files under /etc and the matplotlib cache, and write only under the
//   run's save_path and a private temporary directory (TMPDIR and tempfile point there); the
//   database file, home directories, other questions' chart folders and /proc are out of reach;
//   TCP binds and connects are refused, and it cannot signal processes outside its run or reach
//   abstract Unix sockets;
// - runs under a seccomp filter refusing what analysis never needs: executing programs, creating
//   processes (threads stay possible), sockets, ptrace and process_vm_readv/writev, kernel
//   keyrings, mounts, namespaces, module loading, BPF and the like (EPERM);
// - has resource limits: address space, CPU time, file size, open files, no core files.
// The worker kills a run at its time limit with SIGKILL (so C code stops too) and reports which
// limit ended it. Runs share nothing: modules patched, built-ins replaced, figures left open,
// threads, finalisers and hooks all end with the run's process. Captured output is capped.
//
// The in-process guard of embedded_python stays on inside the run as a first layer with clear
// messages (RunOptions::guard); the boundary is the process and the kernel's layers.
//
// A kernel without Landlock or seccomp: Layers says what is missing; a Sandbox with
// allow_missing_layers runs with what there is, otherwise every run fails with a message naming
// the missing layers. Never silently less.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis_sandbox/export.hpp"

namespace analysis_sandbox {

// What the kernel offers the runs' lockdown (known once the worker is ready).
struct ANALYSIS_SANDBOX_EXPORT Layers {
  int landlock_abi = 0;  // 0: no Landlock
  bool seccomp = false;
  // The missing layers in words, empty when nothing is missing: {"Landlock", "seccomp"}.
  std::vector<std::string> missing() const;
};

// Settings of a sandbox, fixed when it is made.
struct ANALYSIS_SANDBOX_EXPORT SandboxOptions {
  // Address space of a run's process (RLIMIT_AS). The warm interpreter with pandas and matplotlib
  // takes about 1 GiB of it before the code starts.
  std::size_t memory_limit_bytes = std::size_t{4} << 30;
  // Largest file a run may write (RLIMIT_FSIZE); a bigger write fails with "File too large".
  std::size_t file_size_limit_bytes = std::size_t{256} << 20;
  // Descriptors a run may hold open (RLIMIT_NOFILE).
  std::size_t open_files_limit = 256;
  // Characters of captured output a run returns; the rest is replaced by one line saying how much
  // was left out.
  std::size_t output_limit_chars = 20000;
  // The in-process guard inside the run (clear PermissionError messages before the kernel's own
  // refusals).
  bool guard = true;
  // Run with the layers the kernel has when some are missing (warned about) instead of refusing.
  bool allow_missing_layers = false;
  // How long the worker may take to warm up before runs fail.
  std::chrono::seconds start_timeout{120};
  // The worker program; empty: libexec/askdb-analysis-worker beside this library's lib/.
  std::filesystem::path worker_program;
};

// One run.
struct ANALYSIS_SANDBOX_EXPORT RunRequest {
  std::string code;
  // Where the code may write (charts); made when missing (and removed again when the run left it
  // empty). A relative path is taken relative to working_directory. Empty: the run may write only
  // to its private temporary directory.
  std::string save_path;
  // Where relative paths of the code lead (the host's working directory when empty). Reading there
  // is not allowed unless it lies under save_path.
  std::string working_directory;
  // Wall-clock limit (SIGKILL when it passes); also sets the CPU-time limit to the next whole
  // second above it. std::nullopt: no limit.
  std::optional<std::chrono::milliseconds> time_limit;
};

// Which limit ended a run, if one did.
enum class EndedBy { nothing, time_limit, cpu_limit, memory_limit, signal, sandbox };

// The outcome of a run, as embedded_python::RunResult reports one: on success, output is what the
// code printed (capped); on failure, error is "TypeName: message" and output is empty.
struct ANALYSIS_SANDBOX_EXPORT RunOutcome {
  bool success = false;
  std::string output;
  std::string error;
  std::string error_type;
  std::string error_message;
  EndedBy ended_by = EndedBy::nothing;
  // Characters of output left out by the cap (0 when nothing was).
  std::size_t output_cut_chars = 0;
  // The layers the run was locked down with.
  Layers layers;
};

// The host's side of one analysis worker. The constructor starts the worker at once and returns
// without waiting: importing pandas and matplotlib happens in the worker while the host goes on.
// A worker that dies (killed, crashed) is started again by the next run.
//
// Thread-safe: run() may be called from several threads at once; runs proceed in parallel, each in
// its own process.
class ANALYSIS_SANDBOX_EXPORT Sandbox {
 public:
  explicit Sandbox(SandboxOptions options = {});
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Runs the code and returns its outcome. Failures of the code, its limits and the sandbox itself
  // (the worker missing or unable to start, layers missing without allow_missing_layers) are
  // failed outcomes; nothing is thrown but std::bad_alloc.
  RunOutcome run(const RunRequest& request);

  // Waits until the worker is ready (or failed to start) and returns the layers this kernel
  // offers; std::nullopt when the worker could not start, with why in failure().
  std::optional<Layers> layers();
  std::string failure();

  const SandboxOptions& options() const noexcept;
  // The worker's process id (0 when none runs); for tests and diagnostics.
  int worker_pid();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Keeps the first `limit` characters (UTF-8 code points) of output and adds a line saying how many
// were left out; returns how many were (0: output unchanged).
ANALYSIS_SANDBOX_EXPORT std::size_t cap_output(std::string& output, std::size_t limit);

// The worker program the default options use, for diagnostics.
ANALYSIS_SANDBOX_EXPORT std::filesystem::path default_worker_program();

}  // namespace analysis_sandbox
