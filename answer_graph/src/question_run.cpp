/*
 * run_question checks the question and chart directory, builds the input with empty pandas_code
 * and python_executed_output, and invokes the graph with a RunRecorder. The recorder copies node,
 * step and model-call events into a RunTrace and on to the host's observer, and collects each
 * executed query and the last rows. The outcome comes from the record's execution_success, or,
 * when invoke throws, from the exception type; the failed step is named by the nodes still
 * running. kSteps gives node names their labels and marks bookkeeping nodes for step_label,
 * is_bookkeeping_step and failed_steps.
 */
#include "answer_graph/question_run.hpp"

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "answer_graph/run_trace.hpp"
#include "answer_nodes/sql_nodes.hpp"
#include "chat_model/errors.hpp"
#include "sql_database/custom_sql_database.hpp"
#include "text/text.hpp"

namespace answer_graph {
namespace {

namespace fs = std::filesystem;

struct StepName {
  std::string_view node;
  std::string_view label;
  bool bookkeeping;
};

// A node missing from this table keeps its own name as label and counts as not bookkeeping. The
// two error handlers share one label.
constexpr StepName kSteps[] = {
    {"init_node", "Starting", true},
    {"table_names_lookup_node", "Reading the tables", false},
    {"relevant_table_names_node", "Choosing tables", false},
    {"relevant_schemas_node", "Reading the table schemas", false},
    {"rewrite_query_node", "Rewording the question", false},
    {"sql_generation_node", "Writing SQL", false},
    {"sql_syntax_checker_node", "Checking SQL", false},
    {"sql_execution_node", "Running SQL", false},
    {"sql_error_handler_node", "Deciding what to do next", true},
    {"pandas_generator_node", "Writing analysis code", false},
    {"pandas_executor_node", "Running the analysis", false},
    {"pandas_error_handler_node", "Deciding what to do next", true},
    {"final_response_generation_node", "Writing the answer", false},
};

// Linear search; the returned pointer is into a static array, valid for the whole program.
const StepName* find_step(std::string_view node) {
  for (const auto& s : kSteps)
    if (s.node == node) return &s;
  return nullptr;
}

// Gives the empty string for a non-object record (the null record of a failed run), a missing
// field or a non-text value, so callers treat all three alike.
std::string text_field(const Value& record, const char* field) {
  if (record.is_object() && record.contains(field) && record[field].is_string())
    return record[field].get<std::string>();
  return {};
}

// Feeds the run's trace, keeps the queries and the last rows, and passes everything on to the
// host's observer.
class RunRecorder final : public state_graph::RunObserver,
                          public ModelCallListener,
                          public answer_nodes::QueryResultListener,
                          public answer_nodes::RunNotesListener {
 public:
  // The cast is done once; host_calls_ is null when host is null or does not implement
  // ModelCallListener.
  explicit RunRecorder(state_graph::RunObserver* host)
      : host_(host), host_calls_(dynamic_cast<ModelCallListener*>(host)) {}

  void on_node_start(int step, const std::string& node) override {
    trace_.on_node_start(step, node);
    if (host_) host_->on_node_start(step, node);
  }
  void on_node_end(int step, const std::string& node, std::chrono::nanoseconds elapsed,
                   const state_graph::Update& update) override {
    trace_.on_node_end(step, node, elapsed, update);
    if (host_) host_->on_node_end(step, node, elapsed, update);
  }
  void on_step_end(int step, const state_graph::State& state) override {
    trace_.on_step_end(step, state);
    if (host_) host_->on_step_end(step, state);
  }
  void on_model_call(const std::string& client, const std::string& node,
                     const chat_model::CallEvent& call) override {
    trace_.on_model_call(client, node, call);
    if (host_calls_) host_calls_->on_model_call(client, node, call);
  }
  // Notes, repairs and answer fallbacks go only to the trace; the host reads them from the result
  // afterwards.
  void on_note(const std::string& node, const std::string& text) override {
    trace_.on_note(node, text);
  }
  void on_repair(const std::string& node, const std::string& kind,
                 const std::string& detail) override {
    trace_.on_repair(node, kind, detail);
  }
  void on_answer_fallback(const std::string& node, const std::string& error) override {
    trace_.on_answer_fallback(node, error);
  }
  // Locked because queries may be reported from other threads while the host reads. An attempt is
  // ok only when error is empty, and only such an attempt with rows replaces last_. A later
  // failing query therefore keeps the earlier rows.
  void on_query(const std::string& sql, const sql_database::QueryResult* result,
                const std::string& error) override {
    std::lock_guard lock(mutex_);
    queries_.push_back(QueryAttempt{sql, error.empty(), error});
    if (result != nullptr && error.empty()) last_ = *result;
  }

  RunTrace& trace() { return trace_; }
  std::vector<QueryAttempt> queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
  }
  std::optional<sql_database::QueryResult> last_result() const {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  state_graph::RunObserver* host_;
  ModelCallListener* host_calls_;
  RunTrace trace_;
  mutable std::mutex mutex_;
  std::vector<QueryAttempt> queries_;
  std::optional<sql_database::QueryResult> last_;
};

// Several names appear only when nodes ran at once. Example: ["sql_generation_node"] gives
// "Writing SQL"; none running gives "The run".
std::string failed_steps(const std::vector<std::string>& nodes) {
  if (nodes.empty()) return "The run";
  std::vector<std::string> labels;
  for (const auto& n : nodes) labels.push_back(step_label(n));
  return text::join(labels, ", ");
}

}  // namespace

const char* outcome_name(Outcome outcome) noexcept {
  switch (outcome) {
    case Outcome::answered:
      return "answered";
    case Outcome::gave_up:
      return "gave_up";
    case Outcome::failed:
      return "failed";
  }
  // Reached only for a value outside the enumerators, such as a cast integer.
  return "failed";
}

std::string step_label(std::string_view node) {
  const StepName* s = find_step(node);
  return s ? std::string(s->label) : std::string(node);
}

bool is_bookkeeping_step(std::string_view node) noexcept {
  const StepName* s = find_step(node);
  return s != nullptr && s->bookkeeping;
}

// Only the two execution nodes report failures the run goes on from. For SQL the reason is the
// first element of sql_execution_result when it is text. Example: ["None"] or [""] becomes "the
// query gave no rows".
std::optional<std::string> step_failure(std::string_view node, const state_graph::Update& update) {
  const Value& v = update.values;
  if (!v.is_object()) return std::nullopt;
  if (node == "sql_execution_node" && v.contains("execution_success") &&
      v["execution_success"] == false) {
    std::string why;
    if (v.contains("sql_execution_result") && v["sql_execution_result"].is_array() &&
        !v["sql_execution_result"].empty() && v["sql_execution_result"][0].is_string())
      why = v["sql_execution_result"][0].get<std::string>();
    if (why == "None" || why.empty()) why = "the query gave no rows";
    return why;
  }
  if (node == "pandas_executor_node" && v.contains("python_execution_success") &&
      v["python_execution_success"] == false) {
    std::string why = text_field(v, "python_error_message");
    return why.empty() ? std::string("the analysis code failed") : why;
  }
  return std::nullopt;
}

// UTF-8 is checked before trimming, so trim only ever sees valid text.
std::optional<std::string> question_problem(std::string_view question) {
  if (!text::is_valid_utf8(question))
    return "the question is not UTF-8 text; write it in UTF-8 (check the terminal's or the "
           "file's encoding)";
  if (text::trim(question).empty()) return "the question is empty; write what you want to know";
  return std::nullopt;
}

// Example: failed_step "Writing SQL", error "the model service: timeout", advice "Check ..." gives
// "Writing SQL failed: the model service: timeout. Check ...".
std::string QuestionResult::failure_message() const {
  if (outcome != Outcome::failed) return {};
  std::string out = failed_step + " failed: " + error;
  if (!advice.empty()) out += ". " + advice;
  return out;
}

// Added fields overwrite record fields with the same name. A failed run's null record starts an
// empty object instead.
Value QuestionResult::to_json() const {
  Value out = record.is_object() ? record : Value::object();
  out["outcome"] = outcome_name(outcome);
  if (result) {
    const Value table = result->to_json();
    out["columns"] = table["columns"];
    out["rows"] = table["rows"];
    out["row_count"] = table["row_count"];
    out["rows_left_out"] = table["rows_left_out"];
  } else {
    out["columns"] = Value::array();
    out["rows"] = Value::array();
    out["row_count"] = 0;
    out["rows_left_out"] = 0;
  }
  Value attempts = Value::array();
  for (const auto& q : queries)
    attempts.push_back(Value{{"sql", q.sql}, {"ok", q.ok}, {"error", q.error}});
  out["queries"] = std::move(attempts);
  out["notes"] = notes;
  out["answer_fallback"] = answer_fallback.empty() ? Value() : Value(answer_fallback);
  if (outcome == Outcome::failed) {
    out["failed_step"] = failed_step;
    out["error"] = error;
    out["advice"] = advice;
  }
  out["trace"] = trace;
  return out;
}

// Both checks throw before any model call. The error_code overload makes an unreadable or missing
// path fail the check instead of throwing filesystem_error.
QuestionResult run_question(const AnswerGraph& graph, const QuestionRequest& request,
                            state_graph::RunObserver* observer) {
  if (auto problem = question_problem(request.question)) throw std::invalid_argument(*problem);
  std::error_code ec;
  if (!fs::is_directory(request.save_path, ec))
    throw std::invalid_argument("the chart directory '" + request.save_path +
                                "' does not exist; create it first");
  Value inputs{{"user_question", request.question},
               {"save_path", request.save_path},
               {"max_iterations_pandas", request.max_pandas_iterations},
               {"pandas_code", ""},
               {"python_executed_output", ""}};
  // Sent as a one-element list; a first question leaves the field out.
  if (!request.follow_up_question.empty())
    inputs["follow_up_question"] = Value::array({request.follow_up_question});
  RunRecorder recorder(observer);
  QuestionResult out;
  // Reads running() when the exception is caught, so the named step is the node or nodes started
  // but not ended when invoke threw.
  auto fail = [&](FailureKind kind, const std::string& what, std::string advice) {
    out.outcome = Outcome::failed;
    out.failure = kind;
    out.failed_step = failed_steps(recorder.trace().running());
    out.error = what;
    out.advice = std::move(advice);
  };
  // The two specific error kinds are caught first, leaving the std::exception handler the rest.
  // Only execution_success exactly true counts as answered; absent or false means gave_up.
  try {
    out.record = graph.invoke(inputs, &recorder);
    out.outcome =
        out.record.contains("execution_success") && out.record["execution_success"] == true
            ? Outcome::answered
            : Outcome::gave_up;
  } catch (const chat_model::ModelError& e) {
    fail(FailureKind::model_service, std::string("the model service: ") + e.what(),
         "Check the model settings and the service (askdb doctor), then ask again");
  } catch (const sql_database::DatabaseError& e) {
    fail(FailureKind::database, std::string("the database: ") + e.what(),
         "Check that the database is reachable (askdb doctor), then ask again");
  } catch (const std::exception& e) {
    fail(FailureKind::other, e.what(),
         "This is a fault of askdb or of the model's answer; run again with --verbose and a "
         "trace to see where");
  }
  // After a failure the record is null, so answer and image stay empty.
  out.answer = text_field(out.record, "final_response");
  if (std::string image = text_field(out.record, "image_path"); !image.empty()) {
    // A named chart is kept only if it exists as a regular file; the error_code overload keeps a
    // bad path from throwing.
    if (fs::is_regular_file(image, ec)) out.image_path = std::move(image);
  }
  out.queries = recorder.queries();
  // The rows the answer was written from: only a run that answered has them.
  if (out.outcome == Outcome::answered) out.result = recorder.last_result();
  out.trace = recorder.trace().to_json();
  out.answer_fallback = recorder.trace().answer_fallback();
  // Notes are taken from the trace's JSON, so result and trace always list the same ones.
  if (out.trace.contains("notes") && out.trace["notes"].is_array()) {
    for (const auto& n : out.trace["notes"])
      if (n.is_string()) out.notes.push_back(n.get<std::string>());
  }
  return out;
}

}  // namespace answer_graph
