#pragma once

// Shared between the warm parent (worker_main.cpp), each run's process (run_process.cpp) and the
// host's side (sandbox.cpp): the worker's settings, one run's request and result, and their
// encoding in frames.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "protocol.hpp"

namespace analysis_sandbox::worker {

// EndedBy as it travels in frames.
enum class EndedByCode : int {
  nothing = 0,
  time_limit = 1,
  cpu_limit = 2,
  memory_limit = 3,
  signal = 4,
  sandbox = 5,
};

// The worker's settings: the host's configure frame, then what the worker learnt of the kernel.
struct Config {
  std::size_t memory_limit_bytes = 0;
  std::size_t file_size_limit_bytes = 0;
  std::size_t open_files = 0;
  std::size_t output_limit_chars = 0;
  bool guard = true;
  std::string temp_root;       // private; each run gets a folder below it
  std::string matplotlib_dir;  // matplotlib's configuration and cache (read-only for runs)
  bool simulate_no_landlock = false;
  bool simulate_no_seccomp = false;
  int landlock_abi = 0;
  bool seccomp = false;
};

protocol::Frame encode_config(const Config& config);
Config decode_config(const protocol::Frame& frame);

struct RunSpec {
  std::string code;
  std::string save_path;  // absolute, or empty
  std::string working_directory;
  std::string temp_dir;
  std::optional<std::chrono::milliseconds> time_limit;
};

struct ChildResult {
  bool success = false;
  std::string output;
  std::string error_type;
  std::string error_message;
  EndedByCode ended_by = EndedByCode::nothing;
  std::size_t output_cut_chars = 0;
};

// Fields of a result frame from a run's process: success, output, error type, error message,
// ended by, characters cut.
protocol::Frame encode_child_result(ChildResult result);
ChildResult decode_child_result(const protocol::Frame& frame);

// The CPU-time limit that goes with a wall-clock limit: the next whole second above it, plus one
// (0: none).
std::size_t cpu_limit_seconds(std::chrono::milliseconds time_limit);

// What typical analysis code does first (pandas, numpy and matplotlib set up much of themselves
// on first use). The warm parent runs it once; each run's process runs it again while it waits
// for its request, so that the pages typical code touches are its own before the code starts.
extern const char* const kWarmUpCode;
// The part of it a run's process repeats while it waits: the pandas work nearly every run does,
// so that the pages it writes (reference counts of pandas' and numpy's objects) are copied before
// the request comes rather than while the code runs. Plotting is left to the code: it costs more
// to warm up than it saves.
extern const char* const kRunWarmUpCode;

// The temporary folder of the run process with this id, under the worker's temp root.
std::string temp_dir_of(const Config& config, int pid);

// The run's request as the warm parent hands it to a prepared process: code, save path, working
// directory, time limit in ms (empty: none).
protocol::Frame encode_run_spec(const RunSpec& spec);
RunSpec decode_run_spec(protocol::Frame& frame);

// In a process forked from the warm parent, before any request: takes the descriptors it keeps
// (results to result_fd, the request from request_fd), makes its temporary folder and warms up;
// then waits for its request, locks down, runs the code, writes the result and exits. Never
// returns.
[[noreturn]] void run_process(const Config& config, int result_fd, int request_fd);

}  // namespace analysis_sandbox::worker
