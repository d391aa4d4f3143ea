/*
 * Queues submitted questions, runs them on a fixed pool of worker threads through the runner, and
 * records each question's state, node timings and events for clients that poll, wait or stream.
 * submit() creates a question with a random id and queues it, a worker takes it, and run() calls
 * the runner with an Observer that turns node starts and ends into events. run() then publishes
 * `done` or `error`, and end_run_locked() updates the running count and the run-time average. One
 * mutex guards all board state, and one condition variable is signalled on every change. Finished
 * questions are kept up to count and byte limits, and the oldest are dropped first along with
 * their charts.
 */
#include "serve_questions.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "logging/logging.hpp"

namespace askdb_cli {

namespace fs = std::filesystem;
using state_graph::Value;

namespace {

using Clock = std::chrono::steady_clock;

// Compact output; invalid UTF-8 is replaced instead of throwing, so the byte counting in
// finish_locked() cannot fail on odd text.
std::string dump(const Value& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Rounded to milliseconds: 1.23456 s gives round(1234.56) / 1000 = 1.235.
double seconds_between(Clock::time_point from, Clock::time_point to) {
  const double s = std::chrono::duration<double>(to - from).count();
  return std::round(s * 1000.0) / 1000.0;
}

// Unguessable: the id is all a client needs to read a question and its chart.
std::string new_id() {
  // One device is shared by every thread, and calling it is not a const operation, so each draw is
  // taken under this lock.
  static std::mutex mutex;
  static std::random_device device;
  std::lock_guard lock(mutex);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  // Three draws, each written as eight hex digits from bit 31 down, give a 24-character id.
  for (int i = 0; i < 3; ++i) {
    const unsigned value = device();
    for (int shift = 28; shift >= 0; shift -= 4) id += kHex[(value >> shift) & 0xF];
  }
  return id;
}

// The image kinds a chart may be; anything else a run names is not served.
bool is_chart_file_name(const fs::path& path) {
  // The extension is compared in lower case, so "A.PNG" passes; a name with no extension yields ""
  // and is rejected.
  static const std::set<std::string> kinds = {".png", ".jpg", ".jpeg", ".gif", ".webp", ".svg"};
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return kinds.count(ext) > 0;
}

// `inner` (canonical) lies strictly below `outer` (canonical).
bool is_under(const fs::path& inner, const fs::path& outer) {
  // The paths are compared component by component, not as strings: /r/a is under /r, /r is not
  // under /r, and /ra is not under /r.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return i != inner.end();
}

}  // namespace

// Unreserved characters and '/' are kept so the segments survive. Every other byte, including each
// byte of a multi-byte UTF-8 character, becomes upper-case %XX, so "a b" becomes "a%20b".
std::string percent_encode_path(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

struct QuestionBoard::Question {
  std::string id;
  std::string text;
  int max_pandas_iterations = 0;
  // What the runner was given and added: the conversation and what the question was understood
  // as.
  Value context = Value::object();
  fs::path save_path;
  // The state is "queued", then "running", then "done" or "error"; stop_accepting() also moves
  // queued questions straight to "error".
  std::string state = "queued";
  std::vector<QuestionEvent> events;
  Value nodes = Value::array();
  Value result;
  std::string error;
  std::optional<std::string> chart_url;
  // The keys are tickets from when_events(); waits_ maps each ticket back to the id so
  // cancel_wait() can find it.
  std::map<std::uint64_t, std::function<void()>> waiters;  // woken by the next change
  std::size_t bytes = 0;  // its JSON and events, counted when it finished
  Clock::time_point submitted = Clock::now();
  Clock::time_point started;
  Clock::time_point ended;
};

// Turns node starts and ends into the question's events.
class QuestionBoard::Observer : public state_graph::RunObserver {
 public:
  // Holds references only; it lives on run()'s stack for the duration of the runner call.
  Observer(QuestionBoard& board, Question& q) : board_(board), q_(q) {}

  void on_node_start(int step, const std::string& node) override {
    // The offset is measured from when a worker took the question, and it is computed before the
    // lock is taken.
    const double start = seconds_between(q_.started, Clock::now());
    const std::string label = answer_graph::step_label(node);
    std::lock_guard lock(board_.mutex_);
    // The row's seconds stay null until the matching on_node_end() fills them in.
    q_.nodes.push_back(Value{{"name", node},
                             {"label", label},
                             {"bookkeeping", answer_graph::is_bookkeeping_step(node)},
                             {"step", step},
                             {"start", start},
                             {"seconds", nullptr},
                             {"failed", false}});
    board_.add_event_locked(q_, "node_start",
                            Value{{"name", node},
                                  {"label", label},
                                  {"bookkeeping", answer_graph::is_bookkeeping_step(node)},
                                  {"step", step},
                                  {"seconds", start}});
  }
  void on_node_end(int step, const std::string& node, std::chrono::nanoseconds elapsed,
                   const state_graph::Update& update) override {
    const double seconds =
        std::round(std::chrono::duration<double>(elapsed).count() * 1000.0) / 1000.0;
    std::optional<std::string> failure = answer_graph::step_failure(node, update);
    // The reason is redacted before it goes into the node row; the event copy passes the redactor
    // again in add_event_locked().
    if (failure) failure = board_.redacted(*failure);
    Value end{{"name", node},
              {"label", answer_graph::step_label(node)},
              {"bookkeeping", answer_graph::is_bookkeeping_step(node)},
              {"step", step},
              {"seconds", seconds},
              {"failed", failure.has_value()}};
    if (failure) end["reason"] = *failure;
    std::lock_guard lock(board_.mutex_);
    // The search runs from the newest row and closes the latest open row with this name and step.
    // If no row matches, only the event is added.
    for (auto it = q_.nodes.rbegin(); it != q_.nodes.rend(); ++it) {
      if ((*it)["name"] == node && (*it)["step"] == step && (*it)["seconds"].is_null()) {
        (*it)["seconds"] = seconds;
        (*it)["failed"] = failure.has_value();
        if (failure) (*it)["reason"] = *failure;
        break;
      }
    }
    board_.add_event_locked(q_, "node_end", std::move(end));
  }

 private:
  QuestionBoard& board_;
  Question& q_;
};

QuestionBoard::QuestionBoard(Runner runner, Options options)
    : runner_(std::move(runner)), options_(std::move(options)) {
  // Zero workers would leave every question queued and make retry_after_locked() divide by zero.
  if (options_.workers == 0) throw std::invalid_argument("the worker pool needs at least 1 worker");
  // This throws if the save root does not exist. Resolving it once lets save paths and is_under()
  // compare resolved paths.
  canonical_root_ = fs::canonical(options_.save_root);
  workers_.reserve(options_.workers);
  for (std::size_t i = 0; i < options_.workers; ++i) workers_.emplace_back([this] { work(); });
}

QuestionBoard::~QuestionBoard() {
  // Fails the queued questions and wakes the workers; the joins then wait for the running
  // questions to end.
  stop_accepting();
  for (auto& w : workers_) w.join();
}

QuestionBoard::Submission QuestionBoard::submit(const std::string& question,
                                                int max_pandas_iterations, Value context) {
  std::lock_guard lock(mutex_);
  if (stopping_) return Submission{Admission::stopping, "", 0};
  // Questions an idle worker is about to take do not count as waiting.
  const std::size_t idle = options_.workers - running_;
  if (queue_.size() >= options_.queue_capacity + idle) {
    return Submission{Admission::queue_full, "", retry_after_locked()};
  }
  auto q = std::make_shared<Question>();
  // The id is drawn again until it names no kept question.
  do {
    q->id = new_id();
  } while (questions_.count(q->id));
  q->text = question;
  q->max_pandas_iterations = max_pandas_iterations;
  if (context.is_object()) q->context = std::move(context);
  // The directory is only named here; run() creates it.
  q->save_path = canonical_root_ / q->id;
  questions_[q->id] = q;
  queue_.push_back(q);
  changed_.notify_all();
  return Submission{Admission::accepted, q->id, 0};
}

// Example: runs averaging 12 s, with 6 ahead and 2 workers, give 36 s. With no history, 5 s per
// run is assumed. The result is clamped to 1–300.
int QuestionBoard::retry_after_locked() const {
  // Time for the questions ahead to pass through the workers, from recent run times.
  const double per_run = recent_run_seconds_ > 0 ? recent_run_seconds_ : 5.0;
  const double ahead = static_cast<double>(queue_.size() + running_);
  const double estimate = per_run * ahead / static_cast<double>(options_.workers);
  return static_cast<int>(std::clamp(std::ceil(estimate), 1.0, 300.0));
}

void QuestionBoard::work() {
  for (;;) {
    std::shared_ptr<Question> q;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // The wait ends only on stopping or work. stop_accepting() empties the queue, so workers
      // then exit.
      if (queue_.empty()) return;  // stopping, and nothing left
      q = queue_.front();
      queue_.pop_front();
      q->state = "running";
      q->started = Clock::now();
      ++running_;
      changed_.notify_all();
    }
    // run() counts the question out of the running ones in the same step that publishes its
    // last event, so a client that saw `done` never finds it still counted as running.
    run(*q);
  }
}

void QuestionBoard::end_run_locked(Question& q) {
  finish_locked(q);
  --running_;
  const double took = seconds_between(q.started, q.ended);
  // Exponential average with weight 0.3 on the new run: 10 s before and a 20 s run give 13 s. The
  // first run sets it directly.
  recent_run_seconds_ = recent_run_seconds_ > 0 ? 0.7 * recent_run_seconds_ + 0.3 * took : took;
  changed_.notify_all();
}

void QuestionBoard::run(Question& q) {
  std::error_code ec;
  fs::create_directories(q.save_path, ec);
  // Without its directory the question ends as an error, and the runner is never called.
  if (ec) {
    logging::warn("question " + q.id + ": cannot create the chart directory " +
                  q.save_path.string() + ": " + ec.message());
    std::lock_guard lock(mutex_);
    q.state = "error";
    q.error =
        redacted("cannot create the chart directory " + q.save_path.string() + ": " + ec.message());
    add_event_locked(q, "error", Value{{"message", q.error}});
    end_run_locked(q);
    return;
  }
  answer_graph::QuestionRequest request;
  request.question = q.text;
  request.save_path = q.save_path.string();
  request.max_pandas_iterations = q.max_pandas_iterations;
  Observer observer(*this, q);
  std::optional<answer_graph::QuestionResult> result;
  std::string failure;
  Value context;
  {
    std::lock_guard lock(mutex_);
    // A copy is taken under the lock because status() reads q.context from other threads; the copy
    // is what the runner receives.
    context = q.context;
  }
  try {
    result = runner_(request, observer, context);
    // A returned failed outcome is treated like a thrown exception: both leave failure non-empty.
    if (result->outcome == answer_graph::Outcome::failed) failure = result->failure_message();
  } catch (const std::exception& e) {
    failure = std::string("the run failed: ") + e.what();
  } catch (...) {
    failure = "the run failed with an exception that is not a std::exception";
  }
  // No chart: the directory goes again (anything the code left in it stays).
  fs::remove(q.save_path, ec);

  if (!failure.empty()) {
    logging::warn("question " + q.id + " failed: " + failure);
  } else {
    logging::info("question " + q.id + " answered; saved under " + q.save_path.string() +
                  (result->image_path.empty() ? "" : ", chart " + result->image_path));
  }
  // Outside the lock: a large result takes a while.
  Value result_json = result ? redacted(result->to_json()) : Value();
  if (!context.is_object()) context = Value::object();
  context = redacted(std::move(context));
  // Context keys overwrite same-named keys of the result object.
  if (result_json.is_object()) result_json.update(context);
  {
    std::lock_guard lock(mutex_);
    q.context = context;
  }
  if (failure.empty()) {
    std::lock_guard lock(mutex_);
    q.result = std::move(result_json);
    // This runs under the lock because it writes charts_ and chart_url.
    register_chart(q);
    q.state = "done";
    // The done event carries a copy of the result plus chart_url, which is null without a chart.
    Value done = q.result;
    done["chart_url"] = q.chart_url ? Value(*q.chart_url) : Value();
    add_event_locked(q, "done", std::move(done));
    end_run_locked(q);
  } else {
    std::lock_guard lock(mutex_);
    q.state = "error";
    q.error = redacted(failure);
    Value error{{"message", q.error}};
    // What the run did before it failed (its queries and their errors, its trace) is shown too.
    if (result) {
      q.result = std::move(result_json);
      error["result"] = q.result;
    }
    add_event_locked(q, "error", std::move(error));
    end_run_locked(q);
  }
}

void QuestionBoard::register_chart(Question& q) {
  // The image path must resolve, following links, to a regular file strictly inside this
  // question's directory with an image extension. Otherwise no chart_url is set, and the question
  // still counts as done.
  if (!q.result.contains("image_path") || !q.result["image_path"].is_string()) return;
  const std::string image = q.result["image_path"].get<std::string>();
  if (image.empty()) return;
  std::error_code ec;
  const fs::path file = fs::canonical(fs::path(image), ec);
  if (ec || !fs::is_regular_file(file, ec) || !is_under(file, q.save_path) ||
      !is_chart_file_name(file)) {
    return;
  }
  // Names relative to the root begin with the id and '/', which finish_locked() uses to drop a
  // question's charts by prefix.
  const std::string name = file.lexically_relative(canonical_root_).generic_string();
  charts_[name] = file;
  q.chart_url = "/charts/" + percent_encode_path(name);
}

// Applies redact to every string at any depth; object keys and non-string values are unchanged.
Value QuestionBoard::redacted(Value value) const {
  if (!options_.redact) return value;
  if (value.is_string()) return Value(options_.redact(value.get<std::string>()));
  if (value.is_structured()) {
    for (auto& item : value) item = redacted(std::move(item));
  }
  return value;
}

std::string QuestionBoard::redacted(const std::string& text) const {
  return options_.redact ? options_.redact(text) : text;
}

void QuestionBoard::add_event_locked(Question& q, std::string name, Value data) {
  // Every published event's data passes the redactor once more as it is stored.
  q.events.push_back(QuestionEvent{std::move(name), redacted(std::move(data))});
  wake_locked(q);
  changed_.notify_all();
}

// Each waiter is called once and removed along with its ticket. The calls happen while the board
// mutex is held, so a callback must not call board methods that lock it.
void QuestionBoard::wake_locked(Question& q) {
  for (auto& [ticket, wake] : q.waiters) {
    waits_.erase(ticket);
    wake();
  }
  q.waiters.clear();
}

std::uint64_t QuestionBoard::when_events(const std::string& id, std::size_t from,
                                         std::function<void()> wake) {
  std::unique_lock lock(mutex_);
  auto it = questions_.find(id);
  // With nothing to wait for (unknown id, events already past `from`, or a finished question),
  // wake runs at once outside the lock and 0 is returned.
  if (it == questions_.end() || it->second->events.size() > from || it->second->state == "done" ||
      it->second->state == "error") {
    lock.unlock();
    wake();
    return 0;
  }
  const std::uint64_t ticket = next_ticket_++;
  it->second->waiters[ticket] = std::move(wake);
  waits_[ticket] = id;
  return ticket;
}

void QuestionBoard::cancel_wait(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  auto w = waits_.find(ticket);
  // A ticket that was already woken, or is unknown, has no entry, so nothing happens.
  if (w == waits_.end()) return;
  auto q = questions_.find(w->second);
  if (q != questions_.end()) q->second->waiters.erase(ticket);
  waits_.erase(w);
}

bool QuestionBoard::open_stream(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (!questions_.count(id)) return false;
  // A missing entry starts at zero; a refused open leaves the count unchanged.
  std::size_t& open = streams_[id];
  if (open >= options_.streams_per_question) return false;
  ++open;
  return true;
}

void QuestionBoard::close_stream(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(id);
  // Entries go once their count reaches zero; closing an id with no entry does nothing.
  if (it != streams_.end() && --it->second == 0) streams_.erase(it);
}

void QuestionBoard::finish_locked(Question& q) {
  q.ended = Clock::now();
  // An estimate of what the question holds: text, result, node rows, error, and each event's name
  // plus its dumped data.
  q.bytes = q.text.size() + dump(q.result).size() + dump(q.nodes).size() + q.error.size();
  for (const auto& e : q.events) q.bytes += e.name.size() + dump(e.data).size();
  kept_bytes_ += q.bytes;
  finished_order_.push_back(q.id);
  // The oldest finished questions are dropped while either limit is exceeded, but the newest is
  // kept even when it alone exceeds kept_bytes.
  while (finished_order_.size() > 1 &&
         (finished_order_.size() > options_.kept_questions || kept_bytes_ > options_.kept_bytes)) {
    const std::string old = finished_order_.front();
    finished_order_.pop_front();
    auto it = questions_.find(old);
    // The id may already be gone; only its order entry is dropped.
    if (it == questions_.end()) continue;
    kept_bytes_ -= it->second->bytes;
    for (auto c = charts_.begin(); c != charts_.end();) {
      // rfind(..., 0) == 0 is a prefix test on chart names of the form "id/...".
      c = c->first.rfind(old + "/", 0) == 0 ? charts_.erase(c) : std::next(c);
    }
    // Waiters are woken before the question goes. Readers holding its shared_ptr keep it alive.
    wake_locked(*it->second);
    questions_.erase(it);
  }
  changed_.notify_all();
}

std::optional<Value> QuestionBoard::status(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = questions_.find(id);
  if (it == questions_.end()) return std::nullopt;
  const Question& q = *it->second;
  Value out{{"id", q.id},
            {"question", q.text},
            {"state", q.state},
            {"max_pandas_iterations", q.max_pandas_iterations},
            {"nodes", q.nodes}};
  // Context keys are added at the top level and replace any same-named key set above.
  out.update(q.context);
  if (q.state == "queued") {
    out["seconds"] = nullptr;
  } else {
    const bool over = q.state == "done" || q.state == "error";
    // A running question reports the time elapsed so far.
    out["seconds"] = seconds_between(q.started, over ? q.ended : Clock::now());
  }
  if (q.state == "done") {
    out["result"] = q.result;
    out["chart_url"] = q.chart_url ? Value(*q.chart_url) : Value();
  }
  if (q.state == "error") {
    out["error"] = q.error;
    if (!q.result.is_null()) out["result"] = q.result;
  }
  return out;
}

QuestionBoard::EventBatch QuestionBoard::events(const std::string& id, std::size_t from,
                                                std::chrono::milliseconds wait) const {
  std::unique_lock lock(mutex_);
  auto it = questions_.find(id);
  if (it == questions_.end()) return {};
  // The copy keeps the question alive if it is evicted while this call waits.
  std::shared_ptr<Question> q = it->second;
  auto finished = [&] { return q->state == "done" || q->state == "error"; };
  // Waits at most `wait` for an event past `from` or for the end. On timeout the batch may be
  // empty, with finished false. An unknown id returns a default batch, which never has known set
  // here.
  changed_.wait_for(lock, wait, [&] { return q->events.size() > from || finished(); });
  EventBatch batch;
  batch.known = true;
  for (std::size_t i = from; i < q->events.size(); ++i) batch.events.push_back(q->events[i]);
  batch.finished = finished();
  return batch;
}

std::optional<fs::path> QuestionBoard::chart(const std::string& name) const {
  fs::path registered;
  {
    std::lock_guard lock(mutex_);
    auto it = charts_.find(name);
    if (it == charts_.end()) return std::nullopt;
    registered = it->second;
  }
  // The same file still: a link or a directory put in its place since the run is not followed.
  std::error_code ec;
  // symlink_status does not follow links, so a link left in the file's place fails. The canonical
  // comparison catches a parent directory that was swapped.
  const auto status = fs::symlink_status(registered, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  const fs::path now = fs::canonical(registered, ec);
  if (ec || now != registered || !is_under(now, canonical_root_)) return std::nullopt;
  return registered;
}

Value QuestionBoard::health() const {
  std::lock_guard lock(mutex_);
  return Value{{"status", stopping_ ? "stopping" : "ok"},
               {"workers", options_.workers},
               {"running", running_},
               {"queued", queue_.size()},
               {"queue_capacity", options_.queue_capacity},
               {"kept", finished_order_.size()},
               {"kept_bytes", kept_bytes_}};
}

void QuestionBoard::stop_accepting() {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  stopping_ = true;
  // Each queued question becomes an error and counts toward the kept limits; running questions go
  // on to their end.
  for (auto& q : queue_) {
    q->state = "error";
    q->error = "the server stopped before this question ran; ask it again when it is back";
    add_event_locked(*q, "error", Value{{"message", q->error}});
    finish_locked(*q);
  }
  queue_.clear();
  changed_.notify_all();
}

bool QuestionBoard::wait_until_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // True once nothing runs or waits in the queue; false if the timeout passes first.
  return changed_.wait_for(lock, timeout, [&] { return running_ == 0 && queue_.empty(); });
}

}  // namespace askdb_cli
