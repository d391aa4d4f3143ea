// askdb-analysis-worker: the warm parent of analysis runs. Started by a Sandbox with a clean
// environment and its channel on descriptor 3; imports the analysis packages once, then forks a
// process per run request, which locks itself down and runs the code (run_process.cpp). This
// process stays single-threaded so that forking it is safe; it never runs code of a request.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "embedded_python/embedded_python.hpp"
#include "lockdown.hpp"
#include "protocol.hpp"
#include "worker.hpp"

namespace analysis_sandbox::worker {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using protocol::Frame;
using protocol::Kind;

constexpr int kChannel = 3;
// How long a prepared process may take before its code starts (warming up, locking down).
constexpr std::chrono::seconds kPrepareTime{30};

// One run in flight.
struct Run {
  std::string id;
  pid_t pid = -1;
  int pidfd = -1;
  int pipe = -1;  // read end of the run's result pipe
  std::optional<Clock::time_point> deadline;
  std::chrono::milliseconds time_limit{0};
  bool killed_for_time = false;
  bool started = false;                   // the code has started
  bool delivered = false;                 // its result went to the host
  std::optional<protocol::Frame> result;  // the result frame, once it came
  protocol::FrameReader reader;
  std::string temp_dir;
  std::vector<fs::path> made_dirs;  // save_path parts this run's request made, deepest last
};

bool send(const Frame& frame) {
  std::string bytes = protocol::encode(frame);
  const bool ok = protocol::write_all(kChannel, bytes);
  protocol::wipe(bytes);
  return ok;
}

void send_result(const std::string& id, ChildResult result) {
  Frame frame{Kind::result, {}};
  frame.fields = {id,
                  result.success ? "1" : "0",
                  std::move(result.output),
                  std::move(result.error_type),
                  std::move(result.error_message),
                  std::to_string(static_cast<int>(result.ended_by)),
                  std::to_string(result.output_cut_chars)};
  send(frame);
  protocol::wipe(frame);
}

ChildResult sandbox_failure(std::string message) {
  ChildResult result;
  result.error_type = "SystemError";
  result.error_message = std::move(message);
  result.ended_by = EndedByCode::sandbox;
  return result;
}

// Makes the directory and its missing parents; returns the ones it made, outermost first.
std::vector<fs::path> make_dirs(const fs::path& dir, std::string& error) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path at = dir; !at.empty() && !fs::exists(at, ec); at = at.parent_path()) {
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  std::reverse(missing.begin(), missing.end());
  std::vector<fs::path> made;
  for (const fs::path& path : missing) {
    if (!fs::create_directory(path, ec) && ec) {
      error = "cannot make the chart folder " + path.string() + ": " + ec.message();
      return made;
    }
    made.push_back(path);
  }
  return made;
}

std::string signal_text(int signal) {
  const char* name = sigdescr_np(signal);
  return "signal " + std::to_string(signal) +
         (name != nullptr ? std::string(" (") + name + ")" : "");
}

std::string seconds_text(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
  return std::to_string(ms.count()) + " ms";
}

// A forked process that waits for the next request, its pipes still open.
struct Spare {
  pid_t pid = -1;
  int pidfd = -1;
  int request = -1;  // write end: the request goes here
  int result = -1;   // read end: the result comes from here
};

class Parent {
 public:
  explicit Parent(Config config) : config_(std::move(config)) {}

  int serve() {
    prepare_spare();
    protocol::FrameReader channel;
    for (;;) {
      std::vector<pollfd> fds;
      fds.push_back({kChannel, POLLIN, 0});
      fds.push_back({spare_ ? spare_->pidfd : -1, POLLIN, 0});
      for (Run& run : runs_) {
        fds.push_back({run.pidfd, POLLIN, 0});
        fds.push_back({run.pipe, POLLIN, 0});
      }
      // Runs started while this batch is handled are appended behind these and have no entry in
      // fds: only the first `polled` runs are looked at below.
      const std::size_t polled = runs_.size();
      const int timeout = next_timeout_ms();
      const int ready = ::poll(fds.data(), fds.size(), timeout);
      if (ready < 0 && errno != EINTR) return 1;
      enforce_deadlines();
      if (ready <= 0) continue;

      if (fds[0].revents != 0) {
        char buffer[65536];
        const ssize_t n = ::read(kChannel, buffer, sizeof buffer);
        if (n <= 0 && !(n < 0 && errno == EINTR)) return stop_all();  // the host is gone
        if (n > 0) channel.feed(buffer, static_cast<std::size_t>(n));
        explicit_bzero(buffer, sizeof buffer);
        Frame frame;
        while (channel.next(frame)) {
          if (frame.kind == Kind::run) start(frame);
          protocol::wipe(frame);
        }
        if (channel.broken()) return stop_all();
      }
      if (fds[1].fd >= 0 && fds[1].revents != 0 && spare_ && spare_->pidfd == fds[1].fd) {
        spare_ended();
      }
      std::size_t index = 2;
      std::size_t seen = 0;
      for (auto it = runs_.begin(); it != runs_.end() && seen < polled; ++seen, index += 2) {
        if (fds[index + 1].revents != 0) {
          drain(*it);
          if (it->result && !it->delivered && !it->killed_for_time) deliver(*it);
        }
        if (fds[index].revents != 0) {
          finish(*it);
          it = runs_.erase(it);
          if (runs_.empty()) prepare_spare();
        } else {
          ++it;
        }
      }
    }
  }

 private:
  int stop_all() {
    if (spare_) {
      ::kill(spare_->pid, SIGKILL);
      ::waitpid(spare_->pid, nullptr, 0);
      std::error_code ec;
      fs::remove_all(temp_dir_of(config_, spare_->pid), ec);
    }
    for (Run& run : runs_) ::kill(run.pid, SIGKILL);
    for (Run& run : runs_) {
      ::waitpid(run.pid, nullptr, 0);
      std::error_code ec;
      fs::remove_all(run.temp_dir, ec);
    }
    return 0;
  }

  int next_timeout_ms() const {
    std::optional<Clock::time_point> first;
    for (const Run& run : runs_) {
      if (run.deadline && !run.killed_for_time && (!first || *run.deadline < *first)) {
        first = run.deadline;
      }
    }
    if (!first) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*first - Clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
  }

  void enforce_deadlines() {
    const auto now = Clock::now();
    for (Run& run : runs_) {
      if (run.deadline && !run.killed_for_time && now >= *run.deadline) {
        ::kill(run.pid, SIGKILL);
        run.killed_for_time = true;
      }
    }
  }

  // Request fields: id, code, save_path (absolute or empty), working directory, time limit in ms
  // (empty: none). The prepared process takes the request; without one (runs at the same time),
  // a process is forked for it now.
  void start(Frame& request) {
    Run run;
    run.id = request.field(0);
    RunSpec spec;
    spec.code = std::move(request.fields.at(1));
    spec.save_path = request.field(2);
    spec.working_directory = request.field(3);
    if (!request.field(4).empty()) {
      run.time_limit = std::chrono::milliseconds(std::stoll(request.field(4)));
      spec.time_limit = run.time_limit;
    }

    std::string error;
    if (!spec.save_path.empty()) run.made_dirs = make_dirs(spec.save_path, error);
    if (error.empty() && !spare_) prepare_spare();
    if (error.empty() && !spare_) error = spare_failure_;
    if (!error.empty()) {
      protocol::wipe(spec.code);
      cleanup(run);
      send_result(run.id, sandbox_failure(error));
      return;
    }
    Spare spare = std::move(*spare_);
    spare_.reset();
    std::string bytes = protocol::encode(encode_run_spec(spec));
    // Nothing of the request stays in this process's memory for the next run to find.
    protocol::wipe(spec.code);
    protocol::write_all(spare.request, bytes);
    protocol::wipe(bytes);
    ::close(spare.request);
    run.pid = spare.pid;
    run.pidfd = spare.pidfd;
    run.pipe = spare.result;
    run.temp_dir = temp_dir_of(config_, spare.pid);
    // Until the process says the code starts (it may still be warming up), it gets its limit and
    // some time to prepare; from then on, its limit.
    if (run.time_limit.count() > 0) run.deadline = Clock::now() + run.time_limit + kPrepareTime;
    runs_.push_back(std::move(run));
    // The next one is prepared once this run is over: warming up now would take the CPU from it.
  }

  // Forks the process that will take the next request; it warms up while no request waits.
  void prepare_spare() {
    if (spare_) return;
    int result[2] = {-1, -1};
    int request[2] = {-1, -1};
    if (::pipe2(result, O_CLOEXEC) != 0 || ::pipe2(request, O_CLOEXEC) != 0) {
      spare_failure_ = std::string("cannot make the run's pipes: ") + std::strerror(errno);
      for (int fd : {result[0], result[1], request[0], request[1]}) {
        if (fd >= 0) ::close(fd);
      }
      return;
    }
    const pid_t pid = embedded_python::fork_runtime();
    if (pid == 0) run_process(config_, result[1], request[0]);  // never returns
    const int fork_errno = errno;
    ::close(result[1]);
    ::close(request[0]);
    if (pid < 0) {
      ::close(result[0]);
      ::close(request[1]);
      spare_failure_ =
          std::string("cannot start the analysis process: ") + std::strerror(fork_errno);
      return;
    }
    spare_ = Spare{pid, static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)), request[1], result[0]};
  }

  // The prepared process ended before it got a request (it could not set up): its result says why.
  void spare_ended() {
    Run run;
    run.pid = spare_->pid;
    run.pidfd = spare_->pidfd;
    run.pipe = spare_->result;
    run.temp_dir = temp_dir_of(config_, spare_->pid);
    ::close(spare_->request);
    spare_.reset();
    int status = 0;
    while (::waitpid(run.pid, &status, 0) < 0 && errno == EINTR) {
    }
    const int flags = ::fcntl(run.pipe, F_GETFL);
    ::fcntl(run.pipe, F_SETFL, flags | O_NONBLOCK);
    drain(run);
    Frame frame;
    spare_failure_ = "the analysis process ended while it prepared";
    if (run.result) spare_failure_ = decode_child_result(*run.result).error_message;
    protocol::wipe(frame);
    cleanup(run);
    // No new one now: the next request prepares one (and reports why when it cannot).
  }

  void drain(Run& run) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(run.pipe, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // A run that keeps writing past one result frame gains nothing: only the first counts, and
      // the reader refuses frames beyond the bound.
      run.reader.feed(buffer, static_cast<std::size_t>(n));
      if (n < static_cast<ssize_t>(sizeof buffer)) break;
    }
    explicit_bzero(buffer, sizeof buffer);
    Frame frame;
    while (!run.result && run.reader.next(frame)) {
      if (frame.kind == Kind::started && !run.started) {
        run.started = true;
        if (run.time_limit.count() > 0) run.deadline = Clock::now() + run.time_limit;
      } else if (frame.kind == Kind::result) {
        run.result = std::move(frame);
      }
    }
  }

  // The result goes to the host as soon as it is there; the process has nothing left to do, so it
  // is killed rather than waited for (tearing down its copy of the worker takes milliseconds).
  void deliver(Run& run) {
    ::kill(run.pid, SIGKILL);
    remove_made_dirs(run);
    send_result(run.id, decode_child_result(*run.result));
    protocol::wipe(*run.result);
    run.delivered = true;
  }

  void finish(Run& run) {
    int status = 0;
    rusage usage{};
    while (::wait4(run.pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    if (run.delivered) {
      cleanup(run);
      return;
    }
    // The process is gone, so every write end is closed: read what is left.
    const int flags = ::fcntl(run.pipe, F_GETFL);
    ::fcntl(run.pipe, F_SETFL, flags | O_NONBLOCK);
    drain(run);

    const double cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                               (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    const std::size_t cpu_limit = cpu_limit_seconds(run.time_limit);
    ChildResult result;
    Frame frame;
    const bool reported = run.result.has_value();
    if (reported) frame = std::move(*run.result);
    if (run.killed_for_time) {
      result.error_type = "TimeoutError";
      result.error_message = "the analysis code ran longer than its time limit of " +
                             seconds_text(run.time_limit) + " and was stopped";
      result.ended_by = EndedByCode::time_limit;
    } else if (WIFSIGNALED(status) && cpu_limit > 0 &&
               (WTERMSIG(status) == SIGXCPU ||
                (WTERMSIG(status) == SIGKILL && cpu_seconds >= static_cast<double>(cpu_limit)))) {
      result.error_type = "TimeoutError";
      result.error_message = "the analysis code used up its CPU time limit of " +
                             std::to_string(cpu_limit) + " s and was stopped";
      result.ended_by = EndedByCode::cpu_limit;
    } else if (reported) {
      result = decode_child_result(frame);
    } else if (WIFSIGNALED(status)) {
      result.error_type = "SystemError";
      result.error_message =
          "the analysis process ended with " + signal_text(WTERMSIG(status)) +
          (WTERMSIG(status) == SIGSEGV
               ? ", often the sign of a recursion too deep or of memory the code overran"
               : "");
      result.ended_by = EndedByCode::signal;
    } else {
      result = sandbox_failure("the analysis process ended without a result (exit status " +
                               std::to_string(WEXITSTATUS(status)) + ")");
    }
    protocol::wipe(frame);
    cleanup(run);
    send_result(run.id, std::move(result));
  }

  void cleanup(Run& run) {
    if (run.pipe >= 0) ::close(run.pipe);
    if (run.pidfd >= 0) ::close(run.pidfd);
    run.pipe = run.pidfd = -1;
    std::error_code ec;
    fs::remove_all(run.temp_dir, ec);
    remove_made_dirs(run);
  }

  // Chart folders the request made and the code left empty go again.
  static void remove_made_dirs(Run& run) {
    std::error_code ec;
    for (auto it = run.made_dirs.rbegin(); it != run.made_dirs.rend(); ++it) {
      if (!fs::is_empty(*it, ec) || ec) break;
      fs::remove(*it, ec);
    }
    run.made_dirs.clear();
  }

  Config config_;
  std::list<Run> runs_;
  std::optional<Spare> spare_;
  std::string spare_failure_;
};

// Imports what analysis code uses, once, so that every run starts warm. Numeric libraries were
// told to keep one thread (the environment the Sandbox gives), so this process has one thread
// and forks safely.
void warm_up(const Config& config) {
  embedded_python::ensure_started();
  embedded_python::Namespace ns;
  ns.set("temp_root", config.temp_root);
  embedded_python::execute(ns,
                           "import os, tempfile\n"
                           "os.environ['TMPDIR'] = temp_root\n"
                           "tempfile.tempdir = None\n"
                           "import numpy, pandas, matplotlib\n"
                           "matplotlib.use('agg')\n"
                           "import matplotlib.pyplot\n");
  // Runs that come later find what typical code sets up on first use done, in pages they share
  // with this process. Best effort: a library that behaves differently only makes runs slower.
  embedded_python::Namespace warm = embedded_python::Namespace::with_datetime();
  embedded_python::run(warm, kWarmUpCode);
  if (config.guard) {
    // The guard's one-time set-up, so that runs do not pay for it.
    embedded_python::Namespace primer = embedded_python::Namespace::with_datetime();
    embedded_python::RunOptions options;
    options.guard = embedded_python::Guard{config.temp_root};
    embedded_python::run(primer, "pass", options);
  }
  // Objects that exist now are never collected again: the collector would otherwise touch
  // (and so copy) the parent's pages in every run.
  embedded_python::execute(ns, "import gc\ngc.collect()\ngc.freeze()\n");
}

long resident_kb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace
}  // namespace analysis_sandbox::worker

int main() {
  using namespace analysis_sandbox;
  using namespace analysis_sandbox::worker;
  // The worker lives no longer than its host, and its runs no longer than it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) return 1;
  ::signal(SIGPIPE, SIG_IGN);
  // Nothing of the host but the channel: a descriptor the host left open without FD_CLOEXEC (a
  // library's socket, a listening port) is closed here.
  ::close_range(kChannel + 1, ~0U, 0);

  protocol::Frame frame;
  if (!protocol::read_frame(kChannel, frame) || frame.kind != protocol::Kind::configure) {
    return 2;
  }
  Config config = decode_config(frame);
  const auto started = std::chrono::steady_clock::now();
  try {
    warm_up(config);
  } catch (const std::exception& error) {
    send({protocol::Kind::failed,
          {std::string("the analysis worker could not warm up: ") + error.what()}});
    return 3;
  }
  const auto warm_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
  config.landlock_abi = config.simulate_no_landlock ? 0 : lockdown::landlock_abi();
  config.seccomp = !config.simulate_no_seccomp && lockdown::seccomp_available();
  send({protocol::Kind::ready,
        {std::to_string(config.landlock_abi), config.seccomp ? "1" : "0", std::to_string(warm_ms),
         std::to_string(resident_kb())}});
  return Parent(std::move(config)).serve();
}
