// The host's side of the analysis worker: starting it with a clean environment, the channel, the
// reader thread that hands each result to the run waiting for it, and restarting a worker that
// died.

#include "analysis_sandbox/sandbox.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "process/location.hpp"
#include "process/spawn.hpp"
#include "protocol.hpp"
#include "text/text.hpp"
#include "worker.hpp"

namespace analysis_sandbox {

namespace fs = std::filesystem;
using protocol::Frame;
using protocol::Kind;

// Lists the confinement layers the worker reported as absent: Landlock when its ABI number is zero
// or below, seccomp when the flag is false. An empty list means both are there; run() refuses code
// when the list is not empty unless allow_missing_layers is set.
std::vector<std::string> Layers::missing() const {
  std::vector<std::string> names;
  if (landlock_abi <= 0) names.emplace_back("Landlock");
  if (!seccomp) names.emplace_back("seccomp");
  return names;
}

// Locates the binary holding this function and looks for the worker in a sibling libexec folder,
// e.g. /opt/askdb/bin gives /opt/askdb/libexec/askdb-analysis-worker. Returns an empty path when
// the directory cannot be told.
fs::path default_worker_program() {
  const std::string dir =
      process::directory_of(reinterpret_cast<const void*>(&default_worker_program));
  if (dir.empty()) return {};
  return (fs::path(dir) / ".." / "libexec" / "askdb-analysis-worker").lexically_normal();
}

namespace {

// The outcome for anything that kept the sandbox itself from running the code; error carries
// "SystemError: " and the message, as result frames do for failed runs.
RunOutcome sandbox_failure(std::string message) {
  RunOutcome outcome;
  outcome.error_type = "SystemError";
  outcome.error_message = std::move(message);
  outcome.error = outcome.error_type + ": " + outcome.error_message;
  outcome.ended_by = EndedBy::sandbox;
  return outcome;
}

// An unset variable and an empty one both give the fallback.
std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// Removes the private folders of hosts that are gone ("askdb-analysis-<pid>-XXXXXX" whose process
// no longer exists, or is not this user's to tell).
void remove_abandoned_folders() {
  // With ec, a temporary directory that cannot be listed just ends the loop instead of throwing.
  std::error_code ec;
  const std::string prefix = "askdb-analysis-";
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    const std::size_t dash = name.find('-', prefix.size());
    if (dash == std::string::npos) continue;
    const std::string pid_text = name.substr(prefix.size(), dash - prefix.size());
    // Only names with an all-digit pid between the prefix and the next dash count:
    // "askdb-analysis-4182-a1B2c3" gives 4182.
    if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    struct stat info {};
    // lstat, so a symbolic link is judged by itself and not its target; folders of other users are
    // left alone.
    if (::lstat(entry.path().c_str(), &info) != 0 || info.st_uid != ::getuid()) continue;
    // A folder stays when kill(pid, 0) succeeds or fails for any reason but ESRCH (EPERM: the
    // process exists under another user). The current host's own folder is made after this sweep.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
}

// One worker process and the thread reading its answers.
class Worker {
 public:
  enum class State { starting, ready, failed, dead };

  // The worker gets its end of the socket pair as descriptor 3, /dev/null on 0 and 1, a session of
  // its own and the private temp root as its folder. The configure frame goes out before the
  // reader thread starts, as the worker expects it first; a start that fails leaves the state
  // failed and no thread.
  Worker(const fs::path& program, const worker::Config& config,
         const std::vector<std::string>& environment) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      fail_start(std::string("cannot make the worker's channel: ") + std::strerror(errno));
      return;
    }
    fd_ = pair[0];
    process::SpawnSpec spec;
    spec.argv = {program.string()};
    spec.environment = environment;
    spec.descriptors = {{pair[1], 3}};
    spec.null_inputs = {0};
    spec.null_outputs = {1};
    spec.new_session = true;
    spec.working_directory = config.temp_root;
    int error = 0;
    pid_ = process::spawn(spec, error);
    ::close(pair[1]);
    if (pid_ < 0) {
      pid_ = 0;
      fail_start("cannot start the analysis worker " + program.string() + ": " +
                 std::strerror(error));
      return;
    }
    std::string bytes = protocol::encode(worker::encode_config(config));
    protocol::write_all(fd_, bytes);
    reader_ = std::thread([this] { read_answers(); });
  }

  // Order matters: shutdown wakes the reader blocked in read_frame, the kill makes its waitpid
  // return, and the descriptor is closed only after the join so the reader never reads a closed or
  // reused one.
  ~Worker() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Waits until the worker is ready or failed, at most `timeout`.
  State wait_started(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    // False only when the timeout passes with the state still starting.
    if (!changed_.wait_for(lock, timeout, [&] { return state_ != State::starting; })) {
      return State::starting;
    }
    return state_;
  }

  State state() {
    std::lock_guard lock(mutex_);
    return state_;
  }
  std::string failure() {
    std::lock_guard lock(mutex_);
    return failure_;
  }
  Layers layers() {
    std::lock_guard lock(mutex_);
    return layers_;
  }
  int pid() const { return pid_; }

  // Sends the request; the future gets the outcome (or a failure when the worker dies).
  std::future<RunOutcome> submit(const std::string& id, Frame request) {
    // Shared, since both the pending map and this call's error path may need to fulfil it.
    auto promise = std::make_shared<std::promise<RunOutcome>>();
    std::future<RunOutcome> future = promise->get_future();
    {
      std::lock_guard lock(mutex_);
      // Checking the state and registering under one lock with read_answers' final sweep means
      // every accepted request is either answered, failed by the sweep, or refused here.
      if (state_ != State::ready) {
        promise->set_value(sandbox_failure("the analysis worker is not running"));
        return future;
      }
      pending_[id] = promise;
    }
    std::string bytes = protocol::encode(request);
    // The request and its encoding hold the code, so both are wiped once sent.
    protocol::wipe(request);
    bool sent;
    {
      // A write lock of its own keeps concurrent runs' frames from interleaving without blocking
      // the reader, which needs mutex_ to deliver.
      std::lock_guard lock(write_mutex_);
      sent = protocol::write_all(fd_, bytes);
    }
    protocol::wipe(bytes);
    // The sweep in read_answers may already have failed and removed the entry; the lookup keeps
    // the promise from being set twice, which std::promise does not allow.
    if (!sent) {
      std::lock_guard lock(mutex_);
      if (auto it = pending_.find(id); it != pending_.end()) {
        it->second->set_value(sandbox_failure("the analysis worker stopped unexpectedly"));
        pending_.erase(it);
      }
    }
    return future;
  }

  // Ends the worker (a run that outlived every limit, or shutdown); its runs fail.
  void kill() {
    // Only signals; the reader thread then sees end of stream, fails the pending runs and marks
    // the worker dead, so current() replaces it.
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }

 private:
  void fail_start(std::string message) {
    std::lock_guard lock(mutex_);
    state_ = State::failed;
    failure_ = std::move(message);
    changed_.notify_all();
  }

  void read_answers() {
    Frame frame;
    while (protocol::read_frame(fd_, frame)) {
      if (frame.kind == Kind::ready) {
        std::lock_guard lock(mutex_);
        // atoi gives 0 for a field that is no number, which missing() reads as no Landlock.
        layers_.landlock_abi = std::atoi(frame.field(0).c_str());
        layers_.seccomp = frame.field(1) == "1";
        state_ = State::ready;
        changed_.notify_all();
      } else if (frame.kind == Kind::failed) {
        fail_start(frame.field(0));
      } else if (frame.kind == Kind::result) {
        deliver(frame);
      }
      // Frames may hold run output, so each is wiped before the next read reuses it.
      protocol::wipe(frame);
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    std::string why = "the analysis worker stopped unexpectedly";
    if (WIFSIGNALED(status)) {
      why += " (signal " + std::to_string(WTERMSIG(status)) + ")";
    } else if (WIFEXITED(status)) {
      why += " (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
    }
    std::lock_guard lock(mutex_);
    // A worker that ends while starting becomes failed, with this reason; one that was ready, or
    // had sent a failed frame, becomes dead and keeps its failure text, and dead workers are
    // replaced by current().
    if (state_ == State::starting) failure_ = why;
    state_ = state_ == State::starting ? State::failed : State::dead;
    // Cleared so kill() and the destructor never signal a reaped pid that may now belong to
    // another process.
    pid_ = 0;
    for (auto& [id, promise] : pending_) promise->set_value(sandbox_failure(why));
    pending_.clear();
    changed_.notify_all();
  }

  // Result fields: id, success, output, error type, error message, ended-by code, characters cut.
  // An unknown id (a run already failed) is dropped. The promise is fulfilled outside mutex_,
  // since layers() locks it again.
  void deliver(Frame& frame) {
    std::shared_ptr<std::promise<RunOutcome>> promise;
    {
      std::lock_guard lock(mutex_);
      auto it = pending_.find(frame.field(0));
      if (it == pending_.end()) return;
      promise = it->second;
      pending_.erase(it);
    }
    RunOutcome outcome;
    outcome.success = frame.field(1) == "1";
    outcome.output = frame.field(2);
    outcome.error_type = frame.field(3);
    outcome.error_message = frame.field(4);
    if (!outcome.success) outcome.error = outcome.error_type + ": " + outcome.error_message;
    const int ended = std::atoi(frame.field(5).c_str());
    // Codes outside 0 to sandbox become nothing: "5" gives sandbox, "9" nothing.
    outcome.ended_by = ended >= 0 && ended <= static_cast<int>(EndedBy::sandbox)
                           ? static_cast<EndedBy>(ended)
                           : EndedBy::nothing;
    outcome.output_cut_chars = static_cast<std::size_t>(std::atoll(frame.field(6).c_str()));
    outcome.layers = layers();
    promise->set_value(std::move(outcome));
  }

  int fd_ = -1;
  // Atomic because kill() reads it from other threads while the reader thread clears it.
  std::atomic<pid_t> pid_{0};
  std::thread reader_;
  std::mutex write_mutex_;
  // Guards state_, failure_, layers_ and pending_.
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::starting;
  std::string failure_;
  Layers layers_;
  std::map<std::string, std::shared_ptr<std::promise<RunOutcome>>> pending_;
};

}  // namespace

struct Sandbox::Impl {
  SandboxOptions options;
  fs::path program;
  fs::path private_dir;
  worker::Config config;
  std::vector<std::string> environment;
  std::mutex mutex;
  std::shared_ptr<Worker> worker;
  std::atomic<std::uint64_t> next_id{0};

  // The worker to use: the current one, or a new one when it died.
  std::shared_ptr<Worker> current() {
    std::lock_guard lock(mutex);
    // Only a dead worker is replaced; a failed one is kept, so each later call reports the same
    // failure instead of respawning. Resetting first lets the old worker's destructor run before
    // the new one starts, unless a run still holds it.
    if (!worker || worker->state() == Worker::State::dead) {
      worker.reset();
      worker = std::make_shared<Worker>(program, config, environment);
    }
    return worker;
  }
};

Sandbox::Sandbox(SandboxOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  impl.options = std::move(options);
  impl.program =
      impl.options.worker_program.empty() ? default_worker_program() : impl.options.worker_program;

  // The worker's private folder (mode 0700): its HOME and the runs' temporary folders. Named
  // after this process, so that folders of hosts that ended without cleaning up (killed, or
  // interrupted) can be told and removed.
  remove_abandoned_folders();
  // e.g. /tmp/askdb-analysis-4182-XXXXXX; mkdtemp fills in the X's in place and makes the folder
  // mode 0700. When it fails private_dir stays empty and run() refuses every request.
  std::string pattern =
      (fs::temp_directory_path() / ("askdb-analysis-" + std::to_string(::getpid()) + "-XXXXXX"))
          .string();
  if (::mkdtemp(pattern.data()) != nullptr) impl.private_dir = pattern;
  std::error_code ec;
  fs::create_directories(impl.private_dir / "tmp", ec);
  fs::create_directories(impl.private_dir / "home", ec);

  // matplotlib's font cache lasts across workers where the user has a cache folder.
  const char* home = std::getenv("HOME");
  // With HOME=/home/u and no XDG_CACHE_HOME this is /home/u/.cache/askdb/matplotlib; a folder that
  // cannot be made falls back to the private folder.
  fs::path matplotlib_dir =
      home != nullptr && *home != '\0'
          ? fs::path(env_or("XDG_CACHE_HOME", (fs::path(home) / ".cache").string())) / "askdb" /
                "matplotlib"
          : impl.private_dir / "matplotlib";
  fs::create_directories(matplotlib_dir, ec);
  if (ec) matplotlib_dir = impl.private_dir / "matplotlib";
  fs::create_directories(matplotlib_dir, ec);

  worker::Config& config = impl.config;
  config.memory_limit_bytes = impl.options.memory_limit_bytes;
  config.file_size_limit_bytes = impl.options.file_size_limit_bytes;
  config.open_files = impl.options.open_files_limit;
  config.output_limit_chars = impl.options.output_limit_chars;
  config.guard = impl.options.guard;
  config.temp_root = (impl.private_dir / "tmp").string();
  config.matplotlib_dir = matplotlib_dir.string();
  // For testing what a kernel without the layers gets (never set by askdb itself).
  const std::string simulate = env_or("ASKDB_SANDBOX_SIMULATE_MISSING", "");
  // A substring match, so "landlock,seccomp" simulates both.
  config.simulate_no_landlock = simulate.find("landlock") != std::string::npos;
  config.simulate_no_seccomp = simulate.find("seccomp") != std::string::npos;

  // A clean environment: nothing of the host's (keys, passwords, tokens), only what Python and
  // the analysis packages need. Numeric libraries keep one thread, so the worker forks safely.
  impl.environment = {
      "PATH=/usr/bin:/bin",
      "HOME=" + (impl.private_dir / "home").string(),
      "TMPDIR=" + config.temp_root,
      "LANG=C.UTF-8",
      "LC_ALL=C.UTF-8",
      "MPLBACKEND=agg",
      "MPLCONFIGDIR=" + config.matplotlib_dir,
      "PYTHONDONTWRITEBYTECODE=1",
      "OPENBLAS_NUM_THREADS=1",
      "OMP_NUM_THREADS=1",
      "MKL_NUM_THREADS=1",
      "NUMEXPR_NUM_THREADS=1",
      "VECLIB_MAXIMUM_THREADS=1",
      "BLIS_NUM_THREADS=1",
  };
  // Starts the first worker now, so its warm-up overlaps the host's own start; nothing here waits
  // for it.
  impl.current();
}

Sandbox::~Sandbox() {
  {
    std::lock_guard lock(impl_->mutex);
    // Under the lock, so no current() call hands it out meanwhile; a run still holding it keeps it
    // alive until that run returns.
    impl_->worker.reset();
  }
  std::error_code ec;
  if (!impl_->private_dir.empty()) fs::remove_all(impl_->private_dir, ec);
}

const SandboxOptions& Sandbox::options() const noexcept { return impl_->options; }

// Never starts a worker; 0 when there is none or it was reaped.
int Sandbox::worker_pid() {
  std::lock_guard lock(impl_->mutex);
  return impl_->worker ? impl_->worker->pid() : 0;
}

std::optional<Layers> Sandbox::layers() {
  std::shared_ptr<Worker> worker = impl_->current();
  // Nullopt when the worker is not ready within start_timeout, whether still starting or failed.
  if (worker->wait_started(impl_->options.start_timeout) != Worker::State::ready) {
    return std::nullopt;
  }
  return worker->layers();
}

std::string Sandbox::failure() {
  std::shared_ptr<Worker> worker = impl_->current();
  switch (worker->wait_started(impl_->options.start_timeout)) {
    case Worker::State::ready:
      // Empty text means ready.
      return {};
    case Worker::State::starting:
      return "the analysis worker did not start within " +
             std::to_string(impl_->options.start_timeout.count()) + " s";
    default:
      return worker->failure();
  }
}

RunOutcome Sandbox::run(const RunRequest& request) {
  Impl& impl = *impl_;
  if (impl.private_dir.empty()) {
    return sandbox_failure("cannot make a private folder for the analysis worker under " +
                           fs::temp_directory_path().string());
  }
  std::shared_ptr<Worker> worker = impl.current();
  const Worker::State state = worker->wait_started(impl.options.start_timeout);
  if (state != Worker::State::ready) {
    return sandbox_failure(state == Worker::State::starting
                               ? "the analysis worker did not start within " +
                                     std::to_string(impl.options.start_timeout.count()) + " s"
                               : worker->failure());
  }
  const Layers layers = worker->layers();
  // Refused before anything is sent, as PermissionError, with the layers attached so the caller
  // can see what was missing.
  if (!layers.missing().empty() && !impl.options.allow_missing_layers) {
    RunOutcome outcome = sandbox_failure(
        "this kernel lacks " + text::join(layers.missing(), " and ") +
        ", so analysis code cannot be confined; askdb refuses to run it (allow running with the "
        "layers there are, or run on a kernel that has them)");
    outcome.error_type = "PermissionError";
    outcome.error = outcome.error_type + ": " + outcome.error_message;
    outcome.layers = layers;
    return outcome;
  }

  std::error_code ec;
  // The save path is resolved against the request's folder, or the host's current one: cwd /data
  // and "out/../plots" give /data/plots. weakly_canonical also follows links in the part that
  // exists; on error only the lexical form is kept.
  const fs::path cwd = request.working_directory.empty() ? fs::current_path(ec)
                                                         : fs::path(request.working_directory);
  std::string save_path;
  if (!request.save_path.empty()) {
    save_path = fs::weakly_canonical(cwd / request.save_path, ec).string();
    if (ec) save_path = (cwd / request.save_path).lexically_normal().string();
  }
  // Ids start at 1 and are unique per Sandbox; they key the pending map and come back in field 0
  // of the result.
  const std::string id = std::to_string(++impl.next_id);
  // Field order: id, code, save path, working directory, time limit in ms as decimal text, empty
  // for none.
  Frame frame{Kind::run,
              {id, request.code, save_path, cwd.string(),
               request.time_limit ? std::to_string(request.time_limit->count()) : ""}};
  std::future<RunOutcome> future = worker->submit(id, std::move(frame));
  if (request.time_limit) {
    // The worker kills the run at its limit; a worker that does not answer long after that is
    // stuck itself and goes.
    if (future.wait_for(*request.time_limit + std::chrono::seconds(30)) !=
        std::future_status::ready) {
      worker->kill();
    }
  }
  RunOutcome outcome = future.get();
  // The layers checked before sending, not read again after the run.
  outcome.layers = layers;
  return outcome;
}

}  // namespace analysis_sandbox
