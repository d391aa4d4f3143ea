// The time-limit watchdog: the service thread that interrupts the threads of runs whose limit has
// passed, and the per-run handle of a deadline.

#include "watchdog.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace embedded_python::detail {

struct Deadline {
  using Clock = std::chrono::steady_clock;
  Clock::time_point next;  // guarded by the service's mutex

  // Read and written only with the GIL held, so a finished thread is never interrupted.
  unsigned long run_thread = 0;
  bool run_active = true;
  bool fired_during_run = false;
  std::vector<unsigned long> children;
  int starting = 0;  // threads started but not yet running
  bool retired = false;
};

namespace {

// Thread-safe: the list of deadlines is guarded by a mutex; a deadline's run state is read and
// written with the GIL held.
class WatchdogService {
 public:
  static WatchdogService& instance() {
    // Never destroyed: its thread runs for the life of the process.
    static WatchdogService* const service =
        new WatchdogService(started_runtime().timeout_type.ptr());
    return *service;
  }

  std::shared_ptr<Deadline> watch(std::chrono::milliseconds limit) {
    auto deadline = std::make_shared<Deadline>();
    deadline->run_thread = PyThread_get_thread_ident();
    deadline->next = Deadline::Clock::now() + limit;
    {
      std::lock_guard lock(mutex_);
      deadlines_.push_back(deadline);
    }
    changed_.notify_one();
    return deadline;
  }

  // The run itself has ended; its threads stay watched. Returns whether the limit passed while
  // the run went on.
  bool run_finished(const std::shared_ptr<Deadline>& deadline) {
    deadline->run_active = false;
    // An exception set but not yet delivered must not surface in whatever runs next.
    PyThreadState_SetAsyncExc(deadline->run_thread, nullptr);
    retire_if_idle(deadline);
    return deadline->fired_during_run;
  }

  void child_starting(const std::shared_ptr<Deadline>& deadline) { ++deadline->starting; }

  void child_started(const std::shared_ptr<Deadline>& deadline, unsigned long thread) {
    --deadline->starting;
    deadline->children.push_back(thread);
  }

  void child_not_started(const std::shared_ptr<Deadline>& deadline) {
    --deadline->starting;
    retire_if_idle(deadline);
  }

  void child_ended(const std::shared_ptr<Deadline>& deadline, unsigned long thread) {
    std::erase(deadline->children, thread);
    PyThreadState_SetAsyncExc(thread, nullptr);
    retire_if_idle(deadline);
  }

 private:
  explicit WatchdogService(PyObject* exception_type) : exception_type_(exception_type) {
    std::thread([this] { serve(); }).detach();
  }

  void retire_if_idle(const std::shared_ptr<Deadline>& deadline) {
    if (deadline->run_active || !deadline->children.empty() || deadline->starting > 0 ||
        deadline->retired) {
      return;
    }
    deadline->retired = true;
    // The service thread never waits for the GIL while holding the mutex.
    std::lock_guard lock(mutex_);
    std::erase(deadlines_, deadline);
  }

  void serve() {
    std::unique_lock lock(mutex_);
    while (true) {
      if (deadlines_.empty()) {
        changed_.wait(lock);
        continue;
      }
      auto earliest = std::min_element(
          deadlines_.begin(), deadlines_.end(),
          [](const auto& left, const auto& right) { return left->next < right->next; });
      std::shared_ptr<Deadline> due = *earliest;
      if (Deadline::Clock::now() < due->next) {
        changed_.wait_until(lock, due->next);
        continue;
      }
      due->next = Deadline::Clock::now() + std::chrono::milliseconds(50);
      lock.unlock();
      {
        Gil gil;
        if (!due->retired) {
          if (due->run_active) {
            PyThreadState_SetAsyncExc(due->run_thread, exception_type_);
            due->fired_during_run = true;
          }
          for (unsigned long thread : due->children) {
            PyThreadState_SetAsyncExc(thread, exception_type_);
          }
        }
      }
      lock.lock();
    }
  }

  PyObject* exception_type_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Deadline>> deadlines_;
};

}  // namespace

Watchdog::Watchdog(const std::optional<std::chrono::milliseconds>& limit, RunContext& context) {
  if (limit) {
    deadline_ = WatchdogService::instance().watch(*limit);
    context.deadline = deadline_;
  }
}

Watchdog::~Watchdog() { finish(); }

bool Watchdog::finish() {
  if (!deadline_) return fired_;
  fired_ = WatchdogService::instance().run_finished(deadline_);
  deadline_.reset();
  return fired_;
}

void watchdog_child_starting(const std::shared_ptr<Deadline>& deadline) {
  WatchdogService::instance().child_starting(deadline);
}

void watchdog_child_started(const std::shared_ptr<Deadline>& deadline, unsigned long thread) {
  WatchdogService::instance().child_started(deadline, thread);
}

void watchdog_child_not_started(const std::shared_ptr<Deadline>& deadline) {
  WatchdogService::instance().child_not_started(deadline);
}

void watchdog_child_ended(const std::shared_ptr<Deadline>& deadline, unsigned long thread) {
  WatchdogService::instance().child_ended(deadline, thread);
}

}  // namespace embedded_python::detail
