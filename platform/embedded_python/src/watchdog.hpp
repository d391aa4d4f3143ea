#pragma once

// Private to embedded_python: the time-limit watchdog. One thread for the whole process watches
// the deadlines of all time-limited runs (a run's deadline costs a list entry, not a thread start
// and join). Once a run's limit has passed, the timeout exception is raised in the run's thread
// and in every thread its code started that is still alive, and again every 50 ms until each of
// them has ended. Every function here expects the GIL to be held.

#include <chrono>
#include <memory>
#include <optional>

#include "runtime_internal.hpp"

#pragma GCC visibility push(hidden)

namespace embedded_python::detail {

// The deadline of one run, if it has a limit: watched from construction, and its thread no longer
// interrupted once finish() (or the destructor) has run. The threads the run's code started stay
// watched through the context's deadline until they end. Used by the run's own thread only.
class Watchdog {
 public:
  // With a limit, the deadline becomes the context's, so threads the code starts inherit it.
  Watchdog(const std::optional<std::chrono::milliseconds>& limit, RunContext& context);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // The run itself has ended; returns whether the limit passed while it went on.
  bool finish();

 private:
  std::shared_ptr<Deadline> deadline_;
  bool fired_ = false;
};

// The life of a thread that code of a time-limited run starts, reported against the run's
// deadline: a deadline is retired only when the run and every such thread have ended, and none is
// still starting.
void watchdog_child_starting(const std::shared_ptr<Deadline>& deadline);
void watchdog_child_started(const std::shared_ptr<Deadline>& deadline, unsigned long thread);
void watchdog_child_not_started(const std::shared_ptr<Deadline>& deadline);
void watchdog_child_ended(const std::shared_ptr<Deadline>& deadline, unsigned long thread);

}  // namespace embedded_python::detail

#pragma GCC visibility pop
