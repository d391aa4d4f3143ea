#pragma once

// The questions `askdb serve` answers: a bounded queue, a fixed pool of workers, and what each
// question did (its node events, its result or error, the chart its run saved).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "answer_graph/question_run.hpp"
#include "state_graph/graph.hpp"
#include "state_graph/value.hpp"

namespace askdb_cli {

// A chart name as it stands in a URL: every byte but letters, digits, "-_.~/" percent-encoded.
std::string percent_encode_path(const std::string& path);

// One entry of a question's event stream: "node_start" and "node_end" ({name, label,
// bookkeeping, step, seconds}: label is the step in people's words, bookkeeping marks the steps
// a progress display may leave out; seconds from the start of the run for a start,
// the node's duration for an end; an end also has failed, and reason when failed), then exactly
// one "done" (the result: the record's fields, outcome, columns, rows, queries, notes, trace,
// chart_url) or "error" ({message, and result when the run itself failed}).
struct QuestionEvent {
  std::string name;
  state_graph::Value data;
};

// Accepts questions into a queue of bounded length and runs them on a fixed number of worker
// threads, each run with its own chart directory (save root / question id), so that two
// questions never write over each other's charts. Finished questions are kept, oldest forgotten
// first beyond `kept_questions` or `kept_bytes` (the newest is always kept); their files stay on
// disk, but their charts are no longer served.
//
// What clients read (results, errors, events) passes through `redact` first, so that server
// paths and service addresses stay in the server's log; a failed question is logged unredacted.
//
// A chart is served only when a run of this board named it as its image, it lies under that
// run's own directory, and it is still the same regular file (no link swapped in since).
//
// Thread-safe: every member may be called from several threads at once.
class QuestionBoard {
 public:
  // Runs one question on the caller's (a worker's) thread, reporting to `observer`. A result
  // whose outcome is failed, and an exception, end the question with an error event. `context`
  // holds what the question was submitted with beyond its text (submit's `context`); the
  // fields the runner leaves in it (an object) go into the question's status and result as they
  // are.
  using Runner = std::function<answer_graph::QuestionResult(
      const answer_graph::QuestionRequest& request, state_graph::RunObserver& observer,
      state_graph::Value& context)>;

  struct Options {
    std::size_t workers = 4;
    std::size_t queue_capacity = 32;            // questions waiting for a worker
    std::filesystem::path save_root;            // an existing directory
    std::size_t kept_questions = 1000;          // finished questions remembered
    std::size_t kept_bytes = 64 * 1024 * 1024;  // their JSON, events included
    std::size_t streams_per_question = 256;
    // Applied to every text of a result or error before clients see it; none when empty.
    std::function<std::string(const std::string&)> redact;
  };

  enum class Admission { accepted, queue_full, stopping };
  struct Submission {
    Admission admission = Admission::accepted;
    std::string id;               // when accepted
    int retry_after_seconds = 0;  // when the queue is full: a guess from recent run times
  };

  QuestionBoard(Runner runner, Options options);
  // Ends the queued questions, waits for the running ones and joins the workers.
  ~QuestionBoard();
  QuestionBoard(const QuestionBoard&) = delete;
  QuestionBoard& operator=(const QuestionBoard&) = delete;

  // Queues a question (already checked by the caller). `context` (an object) is handed to the
  // runner and shown with the question's status.
  Submission submit(const std::string& question, int max_pandas_iterations,
                    state_graph::Value context = state_graph::Value::object());

  // {id, question, state (queued, running, done, error), max_pandas_iterations, nodes: [{name,
  // label, step, start, seconds, failed, reason}], seconds, and result + chart_url when done,
  // error (and result, when the run failed) when it failed};
  // std::nullopt for an unknown id.
  std::optional<state_graph::Value> status(const std::string& id) const;

  struct EventBatch {
    bool known = false;     // the id names a question
    bool finished = false;  // its last event (done or error) is among those delivered so far
    std::vector<QuestionEvent> events;
  };
  // The events from index `from` on; when there are none yet and the question goes on, waits up
  // to `wait` for one.
  EventBatch events(const std::string& id, std::size_t from, std::chrono::milliseconds wait) const;

  // Calls `wake` once when the question has an event from index `from` on, has finished, or is
  // forgotten: at once (on the caller's thread) when that is so already, else on the thread that
  // changes it, under the board's lock (so `wake` must only hand the news on, never call the
  // board). Returns a ticket for cancel_wait; 0 when `wake` was called at once.
  std::uint64_t when_events(const std::string& id, std::size_t from, std::function<void()> wake);
  // After it returns, the wait's `wake` is not called (any more).
  void cancel_wait(std::uint64_t ticket);

  // Counts an event stream open on the question; false when it has `streams_per_question` open
  // already (or is unknown). Each true is matched by one close_stream.
  bool open_stream(const std::string& id);
  void close_stream(const std::string& id);

  // The file behind a chart name (its path under the save root, '/'-separated, as chart_url
  // gives it after "/charts/"), when it may be served.
  std::optional<std::filesystem::path> chart(const std::string& name) const;

  // {status ("ok" or "stopping"), workers, running, queued, queue_capacity, kept, kept_bytes}
  state_graph::Value health() const;

  // Refuses new questions and ends the queued ones with an error; running ones go on.
  void stop_accepting();
  // Waits until no question runs; false when `timeout` passed first.
  bool wait_until_idle(std::chrono::milliseconds timeout);

 private:
  struct Question;
  class Observer;

  void work();
  void run(Question& q);
  void add_event_locked(Question& q, std::string name, state_graph::Value data);
  // Calls and forgets the question's waiters.
  void wake_locked(Question& q);
  void finish_locked(Question& q);
  // finish_locked for a question a worker ran, which also leaves the running count.
  void end_run_locked(Question& q);
  void register_chart(Question& q);
  state_graph::Value redacted(state_graph::Value value) const;
  std::string redacted(const std::string& text) const;
  int retry_after_locked() const;

  Runner runner_;
  Options options_;
  std::filesystem::path canonical_root_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;  // any event, state change or queue change
  std::map<std::string, std::shared_ptr<Question>> questions_;
  std::deque<std::string> finished_order_;  // ids, oldest first
  std::size_t kept_bytes_ = 0;              // of the finished questions kept
  std::deque<std::shared_ptr<Question>> queue_;
  std::map<std::string, std::filesystem::path> charts_;  // name -> canonical file
  std::map<std::uint64_t, std::string> waits_;           // ticket -> question id
  std::uint64_t next_ticket_ = 1;
  std::map<std::string, std::size_t> streams_;  // question id -> open event streams
  std::size_t running_ = 0;
  bool stopping_ = false;
  double recent_run_seconds_ = 0;  // a moving average of finished runs
  std::vector<std::thread> workers_;
};

}  // namespace askdb_cli
