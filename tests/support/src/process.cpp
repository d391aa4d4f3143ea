/*
 * Runs test child processes through process::spawn. Each child's stdout and stderr go to fresh
 * temporary files, and its stdin comes from a pipe filled with options.stdin_text. run_process
 * spawns the child, waits until the deadline, then reads and deletes both files. BackgroundProcess
 * keeps the pid and file paths so output can be read while the child runs, and it kills any child
 * still unreaped and removes the files when destroyed. Both use wait_for, which polls every 5 ms
 * and sends SIGKILL once the deadline passes.
 */
#include "test_support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "process/spawn.hpp"
#include "test_support/environment.hpp"
#include "test_support/files.hpp"

extern char** environ;

namespace test_support {
namespace {

namespace fs = std::filesystem;

// Starts from this process's environ unless clean_env is set; entries without '=' are skipped.
// Each options.env entry then sets a value, or removes the name when its optional is empty. The
// map sorts the result by name and keeps one value per name.
std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::map<std::string, std::string> vars;
  if (!options.clean_env) {
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const auto eq = entry.find('=');
      if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

struct Spawned {
  int pid;
  std::string out_path;
  std::string err_path;
};

// Throws before anything is created if argv is empty.
Spawned spawn(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty()) throw std::invalid_argument("run_process: empty argv");
  Spawned s;
  s.out_path = unique_temp_path("proc-out");
  s.err_path = unique_temp_path("proc-err");
  // Every descriptor here is close-on-exec. The descriptors list in spec places them on the
  // child's 0, 1 and 2, so the parent's copies do not leak into the child.
  const int out_fd = ::open(s.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = ::open(s.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int in_pipe[2] = {-1, -1};
  if (out_fd < 0 || err_fd < 0 || ::pipe2(in_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("run_process: cannot set up the child's streams: ") +
                             std::strerror(errno));
  }
  process::SpawnSpec spec;
  spec.argv = argv;
  spec.search_path = true;
  spec.environment = child_environment(options);
  spec.descriptors = {{in_pipe[0], 0}, {out_fd, 1}, {err_fd, 2}};
  spec.working_directory = options.working_directory;
  int rc = 0;
  // The parent closes its copies of the child's ends right after spawning, whether the spawn
  // worked or not. rc carries an errno value when it fails.
  s.pid = process::spawn(spec, rc);
  ::close(out_fd);
  ::close(err_fd);
  ::close(in_pipe[0]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    throw std::runtime_error("run_process: cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  const char* data = options.stdin_text.data();
  std::size_t left = options.stdin_text.size();
  // The loop handles partial writes and stops at the first failed write. It blocks while the pipe
  // is full, until the child reads.
  while (left > 0) {
    const ssize_t n = ::write(in_pipe[1], data, left);
    if (n <= 0) break;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(in_pipe[1]);
  return s;
}

// Waits for pid until the deadline; kills it past the deadline. Returns the exit code.
int wait_for(int pid, std::chrono::milliseconds timeout, bool& timed_out) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (true) {
    // With WNOHANG, waitpid returns 0 while the child still runs, so the loop keeps polling.
    const int r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    // An interrupted call is retried. Any other error returns -1 and leaves timed_out untouched.
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A signal death maps to 128 plus the signal number, as shells do; a child killed by SIGKILL (9)
  // gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::string unique_temp_path(const std::string& stem) {
  // The file is placed in the system temporary directory, named by unique_name from the prefix
  // "askdb-<stem>-".
  return (fs::temp_directory_path() / unique_name("askdb-" + stem + "-")).string();
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  const Spawned s = spawn(argv, options);
  ProcessResult result;
  result.exit_code = wait_for(s.pid, options.timeout, result.timed_out);
  // The files are read only after the child has been reaped, so they hold all of its output.
  result.out = read_file(s.out_path);
  result.err = read_file(s.err_path);
  fs::remove(s.out_path);
  fs::remove(s.err_path);
  return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const ProcessOptions& options) {
  const Spawned s = spawn(argv, options);
  pid_ = s.pid;
  out_path_ = s.out_path;
  err_path_ = s.err_path;
}

// A child never reaped by wait is killed and reaped here, so it does not outlive the test.
BackgroundProcess::~BackgroundProcess() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  fs::remove(out_path_, ec);
  fs::remove(err_path_, ec);
}

void BackgroundProcess::signal(int signal_number) const {
  if (!reaped_) ::kill(pid_, signal_number);
}

// The child is marked as reaped even when wait_for returns -1. The output files stay until
// destruction, so out_so_far and err_so_far still work after this.
ProcessResult BackgroundProcess::wait(std::chrono::milliseconds timeout) {
  ProcessResult result;
  result.exit_code = wait_for(pid_, timeout, result.timed_out);
  reaped_ = true;
  result.out = read_file(out_path_);
  result.err = read_file(err_path_);
  return result;
}

// These can run while the child is still writing, so they may return only part of its output.
std::string BackgroundProcess::err_so_far() const { return read_file(err_path_); }
std::string BackgroundProcess::out_so_far() const { return read_file(out_path_); }

}  // namespace test_support
