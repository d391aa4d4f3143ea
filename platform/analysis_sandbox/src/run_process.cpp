// One run's process: forked from the warm parent, it locks itself down, runs the code once and
// exits without finalising anything (no finaliser, atexit function or thread of the code outlives
// the result).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "analysis_sandbox/sandbox.hpp"
#include "embedded_python/embedded_python.hpp"
#include "lockdown.hpp"
#include "worker.hpp"

namespace analysis_sandbox::worker {
namespace {

constexpr int kResult = 3;
constexpr int kRequest = 4;

[[noreturn]] void report(ChildResult result) {
  std::string bytes = protocol::encode(encode_child_result(std::move(result)));
  protocol::write_all(kResult, bytes);
  ::_exit(0);
}

[[noreturn]] void fail(const std::string& message) {
  ChildResult result;
  result.error_type = "SystemError";
  result.error_message = "the analysis sandbox could not be set up: " + message;
  result.ended_by = EndedByCode::sandbox;
  report(std::move(result));
}

std::string gib_text(std::size_t bytes) {
  const double gib = static_cast<double>(bytes) / static_cast<double>(std::size_t{1} << 30);
  char text[32];
  const bool whole = gib == static_cast<double>(static_cast<long>(gib));
  std::snprintf(text, sizeof text, whole ? "%.0f" : "%.2f", gib);
  return std::string(text) + " GiB";
}

}  // namespace

void run_process(const Config& config, int result_fd, int request_fd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Descriptors: the result pipe on 3, the request pipe on 4, /dev/null on 0, 1 and 2, nothing
  // else of the worker (its channel to the host, other runs' pipes).
  if (::dup2(result_fd, kResult) < 0 || ::dup2(request_fd, kRequest) < 0) ::_exit(70);
  ::close_range(kRequest + 1, ~0U, 0);
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
  if (null > 2) ::close(null);
  // A write past the file-size limit fails with EFBIG instead of ending the process.
  ::signal(SIGXFSZ, SIG_IGN);

  // Before the request: what does not depend on it.
  RunSpec spec;
  spec.temp_dir = temp_dir_of(config, ::getpid());
  try {
    if (::mkdir(spec.temp_dir.c_str(), 0700) != 0) {
      fail("cannot make the run's temporary folder " + spec.temp_dir);
    }
    embedded_python::Namespace setup;
    setup.set("temp_dir", spec.temp_dir);
    embedded_python::execute(setup,
                             "import os, tempfile\n"
                             "os.environ['TMPDIR'] = temp_dir\n"
                             "tempfile.tempdir = temp_dir\n");
    // The warm-up is worth its CPU only while no request waits: one that is already there (runs
    // at the same time, a process forked for it) goes first.
    pollfd waiting{kRequest, POLLIN, 0};
    if (::poll(&waiting, 1, 0) == 0) {
      embedded_python::Namespace warm = embedded_python::Namespace::with_datetime();
      embedded_python::run(warm, kRunWarmUpCode);
    }
  } catch (const std::exception& error) {
    fail(error.what());
  }

  lockdown::Plan plan;
  plan.read_only = lockdown::system_read_paths();
  plan.read_only.push_back(config.matplotlib_dir);
  plan.writable.push_back(spec.temp_dir);
  plan.landlock_abi = config.landlock_abi;
  plan.seccomp = config.seccomp;
  lockdown::Prepared prepared;
  if (std::string error = lockdown::prepare(plan, prepared); !error.empty()) fail(error);

  protocol::Frame request;
  if (!protocol::read_frame(kRequest, request) || request.kind != protocol::Kind::run) {
    ::_exit(0);  // retired unused, or the worker is gone
  }
  ::close(kRequest);
  {
    RunSpec given = decode_run_spec(request);
    given.temp_dir = spec.temp_dir;
    spec = std::move(given);
  }

  // Relative paths of the code lead where they led in the host; failing that, to the save path.
  if (spec.working_directory.empty() || ::chdir(spec.working_directory.c_str()) != 0) {
    if (spec.save_path.empty() || ::chdir(spec.save_path.c_str()) != 0) ::chdir("/");
  }

  lockdown::Limits limits;
  limits.address_space_bytes = config.memory_limit_bytes;
  limits.file_size_bytes = config.file_size_limit_bytes;
  limits.open_files = config.open_files;
  if (spec.time_limit) limits.cpu_seconds = cpu_limit_seconds(*spec.time_limit);
  std::vector<std::string> writable;
  if (!spec.save_path.empty()) writable.push_back(spec.save_path);
  if (std::string error = lockdown::apply(prepared, writable, limits); !error.empty()) fail(error);

  // From here on the code runs: its time limit counts.
  {
    std::string started = protocol::encode(protocol::Frame{protocol::Kind::started, {}});
    protocol::write_all(kResult, started);
  }
  ChildResult result;
  {
    // Never destroyed: clearing the namespace would run the code's finalisers, and the process
    // ends right after the result anyway.
    auto* globals = new embedded_python::Namespace(embedded_python::Namespace::with_datetime());
    embedded_python::RunOptions options;
    options.clean_exit_succeeds = true;
    if (config.guard) {
      options.guard =
          embedded_python::Guard{spec.save_path.empty() ? spec.temp_dir : spec.save_path};
    }
    try {
      embedded_python::RunResult run = embedded_python::run(*globals, spec.code, options);
      result.success = run.success;
      if (run.success) {
        result.output = std::move(run.output);
      } else {
        result.error_type = std::move(run.error_type);
        result.error_message = std::move(run.error_message);
      }
    } catch (const embedded_python::PythonError& error) {
      // SystemExit with a non-zero code, KeyboardInterrupt and the like: failures of the code.
      result.error_type = error.type_name();
      result.error_message = error.message();
    } catch (const std::exception& error) {
      result.error_type = "SystemError";
      result.error_message = error.what();
    }
  }
  if (result.error_type == "MemoryError") {
    const std::string limit = gib_text(config.memory_limit_bytes);
    result.error_message =
        result.error_message.empty()
            ? "the analysis code ran out of its memory limit of " + limit
            : result.error_message + " (analysis code may use at most " + limit + " of memory)";
    result.ended_by = EndedByCode::memory_limit;
  }
  if (result.success) {
    result.output_cut_chars = cap_output(result.output, config.output_limit_chars);
  }
  report(std::move(result));
}

}  // namespace analysis_sandbox::worker
