/*
 * Turns dataset questions into graded QuestionRecords. evaluate_question runs the gold query on
 * the graph's database, asks the question through answer_graph::run_question, totals model usage
 * from the run's trace under model names chosen by client, then picks the query to grade and
 * compares its complete result with the gold one. run_evaluation gives questions to worker threads
 * through a shared atomic counter and serializes the callbacks and the record list under one
 * mutex. The remaining functions convert paths, records and prices to and from text and compute
 * costs per million tokens.
 */
#include "evaluation/evaluation.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "answer_graph/question_run.hpp"
#include "sql_database/custom_sql_database.hpp"
#include "text/text.hpp"

namespace evaluation {
namespace {

namespace fs = std::filesystem;

// A Path missing from this table is written as "failed" by path_name and cannot be read back by
// path_from_name.
constexpr struct {
  Path value;
  const char* name;
} kPathNames[] = {
    {Path::first_try, "first_try"},
    {Path::after_correction, "after_correction"},
    {Path::after_rewrite, "after_rewrite"},
    {Path::gave_up, "gave_up"},
    {Path::failed, "failed"},
};

// Prices are given per million tokens, so token counts are divided by this.
constexpr double kTokensPerMillion = 1e6;

// How far the SQL path went, from the nodes the run's trace lists.
Path path_of(const answer_graph::QuestionResult& result) {
  // The outcome is decided first. Otherwise any rewrite node gives after_rewrite, two or more
  // "sql_generation_node" entries give after_correction, and one entry, none, or a trace without
  // "nodes" gives first_try.
  if (result.outcome == answer_graph::Outcome::failed) return Path::failed;
  if (result.outcome == answer_graph::Outcome::gave_up) return Path::gave_up;
  int generations = 0;
  bool rewritten = false;
  if (result.trace.contains("nodes")) {
    for (const auto& n : result.trace["nodes"]) {
      const std::string node = n.value("node", "");
      if (node == "sql_generation_node") ++generations;
      if (node == "rewrite_query_node") rewritten = true;
    }
  }
  if (rewritten) return Path::after_rewrite;
  return generations > 1 ? Path::after_correction : Path::first_try;
}

// Any kind other than model_service or database is recorded as run_error.
FailureClass failure_of(answer_graph::FailureKind kind) {
  switch (kind) {
    case answer_graph::FailureKind::model_service:
      return FailureClass::model_error;
    case answer_graph::FailureKind::database:
      return FailureClass::database_error;
    default:
      return FailureClass::run_error;
  }
}

// A missing field and a field of the wrong kind both become std::invalid_argument naming the
// field, so from_json raises a single exception type.
template <typename T>
T field(const Value& json, const char* name) {
  if (!json.contains(name))
    throw std::invalid_argument(std::string("an evaluation record lacks \"") + name + "\"");
  try {
    return json[name].get<T>();
  } catch (const nlohmann::json::exception&) {
    throw std::invalid_argument(std::string("an evaluation record's \"") + name +
                                "\" has the wrong kind: " + json[name].dump());
  }
}

// Rejects empty text, trailing characters, negatives, NaN (which fails !(d >= 0)) and infinities
// such as "1e999". "2.5" gives 2.5.
double price_number(std::string_view part, std::string_view whole) {
  const std::string s(text::trim(part));
  char* end = nullptr;
  const double d = s.empty() ? -1 : std::strtod(s.c_str(), &end);
  if (s.empty() || end != s.c_str() + s.size() || !(d >= 0) || !std::isfinite(d)) {
    throw std::invalid_argument("the price '" + std::string(whole) +
                                "' is not IN,OUT or IN,OUT,CACHED: each a number of at least 0, "
                                "per million tokens (e.g. 2.5,10)");
  }
  return d;
}

}  // namespace

const char* path_name(Path p) noexcept {
  for (const auto& n : kPathNames)
    if (n.value == p) return n.name;
  return "failed";
}

Path path_from_name(std::string_view name) {
  for (const auto& n : kPathNames)
    if (name == n.name) return n.value;
  throw std::invalid_argument("unknown path '" + std::string(name) + "'");
}

int QuestionRecord::model_calls() const {
  int calls = 0;
  for (const auto& [model, u] : usage) calls += u.calls;
  return calls;
}

// Cached tokens are not added separately because prompt counts already include them.
std::int64_t QuestionRecord::tokens() const {
  std::int64_t n = 0;
  for (const auto& [model, u] : usage) n += u.prompt_tokens + u.completion_tokens;
  return n;
}

// model_calls and tokens are written for readers of the JSON only; from_json ignores them and
// derives them again from usage.
Value QuestionRecord::to_json() const {
  Value models = Value::object();
  for (const auto& [model, u] : usage) {
    models[model] = Value{{"calls", u.calls},
                          {"prompt_tokens", u.prompt_tokens},
                          {"completion_tokens", u.completion_tokens},
                          {"cached_tokens", u.cached_tokens}};
  }
  return Value{{"index", index},
               {"id", id},
               {"question", question},
               {"db", db},
               {"gold_sql", gold_sql},
               {"predicted_sql", predicted_sql},
               {"outcome", outcome},
               {"correct", correct},
               {"path", path_name(path)},
               {"failure_class", failure_class_name(failure)},
               {"detail", detail},
               {"answer", answer},
               {"latency_seconds", latency_seconds},
               {"model_calls", model_calls()},
               {"tokens", tokens()},
               {"usage", models}};
}

// Every field is required. An unknown path or failure-class name throws through the name lookups,
// and extra fields are ignored.
QuestionRecord QuestionRecord::from_json(const Value& json) {
  if (!json.is_object()) throw std::invalid_argument("an evaluation record must be a JSON object");
  QuestionRecord r;
  r.index = field<std::size_t>(json, "index");
  r.id = field<std::string>(json, "id");
  r.question = field<std::string>(json, "question");
  r.db = field<std::string>(json, "db");
  r.gold_sql = field<std::string>(json, "gold_sql");
  r.predicted_sql = field<std::string>(json, "predicted_sql");
  r.outcome = field<std::string>(json, "outcome");
  r.correct = field<bool>(json, "correct");
  r.path = path_from_name(field<std::string>(json, "path"));
  r.failure = failure_class_from_name(field<std::string>(json, "failure_class"));
  r.detail = field<std::string>(json, "detail");
  r.answer = field<std::string>(json, "answer");
  r.latency_seconds = field<double>(json, "latency_seconds");
  const Value models = field<Value>(json, "usage");
  if (!models.is_object())
    throw std::invalid_argument("an evaluation record's \"usage\" must be an object");
  for (const auto& [model, u] : models.items()) {
    ModelUsage m;
    m.calls = field<int>(u, "calls");
    m.prompt_tokens = field<std::int64_t>(u, "prompt_tokens");
    m.completion_tokens = field<std::int64_t>(u, "completion_tokens");
    m.cached_tokens = field<std::int64_t>(u, "cached_tokens");
    r.usage[model] = m;
  }
  return r;
}

Price parse_price(std::string_view text) {
  const auto parts = text::split(text, ',');
  // A wrong number of parts calls price_number on empty text only to throw the same message.
  // "2.5,10" leaves cached unset; "2.5,10,1.25" sets it.
  if (parts.size() < 2 || parts.size() > 3) price_number("", text);
  Price p;
  p.input = price_number(parts[0], text);
  p.output = price_number(parts[1], text);
  if (parts.size() == 3) p.cached = price_number(parts[2], text);
  return p;
}

std::optional<double> cost_of(const std::map<std::string, ModelUsage>& usage,
                              const PriceList& prices) {
  double cost = 0;
  for (const auto& [model, u] : usage) {
    // A model with no calls and no tokens is skipped even when it has no price; any used model
    // without a price makes the whole cost unknown.
    if (u.calls == 0 && u.prompt_tokens == 0 && u.completion_tokens == 0) continue;
    const auto it = prices.find(model);
    if (it == prices.end()) return std::nullopt;
    const Price& p = it->second;
    // Clamping keeps the uncached count from going negative. Example: 1,000,000 prompt tokens
    // (400,000 cached), 100,000 completion tokens at 2.5,10,1.25 gives (600000·2.5 + 400000·1.25 +
    // 100000·10) / 1e6 = 3.0; without a cached price it gives 3.5.
    const std::int64_t cached = std::min(u.cached_tokens, u.prompt_tokens);
    cost += (static_cast<double>(u.prompt_tokens - cached) * p.input +
             static_cast<double>(cached) * p.cached.value_or(p.input) +
             static_cast<double>(u.completion_tokens) * p.output) /
            kTokensPerMillion;
  }
  return cost;
}

const std::string& ModelNames::of_client(std::string_view client) const {
  // Only the exact client name "sql_generation_model" maps to the stronger model; unknown and
  // empty client names count under the smaller one.
  return client == "sql_generation_model" ? stronger : smaller;
}

std::string model_name(const chat_model::ChatModelSettings& settings) {
  const Value& f = settings.fields();
  // Values that are not strings or are empty are skipped.
  for (const char* key : {"model", "azure_deployment"}) {
    if (f.contains(key) && f[key].is_string() && !f[key].get<std::string>().empty())
      return f[key].get<std::string>();
  }
  return "model";
}

QuestionRecord evaluate_question(const answer_graph::AnswerGraph& graph,
                                 const EvalQuestion& question, const EvaluationOptions& options) {
  QuestionRecord r;
  r.index = question.index;
  r.id = question.id;
  r.question = question.question;
  r.db = question.db;
  r.gold_sql = question.gold_sql;

  const auto& db = graph.db();
  std::optional<sql_database::QueryResult> gold;
  std::string gold_error;
  try {
    // The gold query runs before the question and is timed separately. Its failure is kept while
    // the question still runs, so the record carries usage and latency either way.
    gold = db.query(question.gold_sql);
  } catch (const std::exception& e) {
    gold_error = e.what();
  }

  std::error_code ec;
  // Question index 0 gets the directory "q1". An error creating it is left to run_question, which
  // may then refuse to start.
  const fs::path save = fs::path(options.save_root) / ("q" + std::to_string(question.index + 1));
  fs::create_directories(save, ec);
  answer_graph::QuestionRequest request;
  request.question = question.question;
  request.save_path = save.string();
  request.max_pandas_iterations = options.max_pandas_iterations;
  // The latency covers run_question only, not the gold query.
  const auto started = std::chrono::steady_clock::now();
  answer_graph::QuestionResult result;
  try {
    result = answer_graph::run_question(graph, request);
  } catch (const std::exception& e) {
    // Refused before any model call (a blank question, a chart directory that could not be made).
    result.outcome = answer_graph::Outcome::failed;
    result.failure = answer_graph::FailureKind::other;
    result.failed_step = "Starting";
    result.error = e.what();
  }
  r.latency_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  r.outcome = answer_graph::outcome_name(result.outcome);
  r.answer = result.answer;
  r.path = path_of(result);
  // Each model-call entry counts as one call; missing token fields count as 0.
  if (result.trace.contains("model_calls")) {
    for (const auto& call : result.trace["model_calls"]) {
      ModelUsage& u = r.usage[options.models.of_client(call.value("client", ""))];
      ++u.calls;
      u.prompt_tokens += call.value("prompt_tokens", std::int64_t{0});
      u.completion_tokens += call.value("completion_tokens", std::int64_t{0});
      u.cached_tokens += call.value("cached_tokens", std::int64_t{0});
    }
  }
  // The query graded: the one whose rows the answer was written from, else the last one run.
  const answer_graph::QueryAttempt* graded = nullptr;
  // For an answered run, the last successful query is graded; for any other outcome, the last
  // query of any kind. For example, answered with [failed, ok, ok] grades the third, and gave_up
  // with [failed, failed] grades the second.
  for (const auto& q : result.queries)
    if (q.ok || result.outcome != answer_graph::Outcome::answered) graded = &q;
  if (graded) r.predicted_sql = graded->sql;

  // A gold failure takes precedence over a failure of the run.
  if (!gold) {
    r.failure = FailureClass::gold_error;
    r.detail = "the gold query failed: " + gold_error;
    return r;
  }
  if (result.outcome == answer_graph::Outcome::failed) {
    r.failure = failure_of(result.failure);
    r.detail = result.failure_message();
    return r;
  }
  std::optional<sql_database::QueryResult> predicted;
  try {
    if (result.outcome == answer_graph::Outcome::answered) {
      // The run keeps a bounded number of rows; grade the whole result.
      if (result.result && result.result->rows_left_out == 0) {
        predicted = *result.result;
      } else if (graded) {
        predicted = db.query(graded->sql);
      }
    } else if (gold->rows.empty() && graded) {
      // The SQL path counts a result without rows as a failure, but when the right answer is no
      // rows, a last query that ran and gave none is right.
      predicted = db.query(graded->sql);
    }
  } catch (const std::exception&) {
    // A rerun that throws leaves predicted empty, so even an answered run is then recorded as
    // gave_up.
    predicted.reset();
  }
  if (!predicted) {
    r.failure = FailureClass::gave_up;
    r.detail = graded ? "no query gave rows; the last one: " + graded->error
                      : std::string("no query was run");
    return r;
  }
  const Comparison c =
      compare_results(*gold, *predicted, orders_rows(question.gold_sql), options.tolerance);
  r.correct = c.match;
  r.failure = c.failure;
  r.detail = c.detail;
  return r;
}

std::vector<QuestionRecord> run_evaluation(
    const std::vector<EvalQuestion>& questions,
    const std::map<std::string, const answer_graph::AnswerGraph*>& graphs,
    const EvaluationOptions& options, const std::function<void(const EvalQuestion&)>& on_start,
    const std::function<void(const QuestionRecord&)>& on_done, const std::atomic<bool>* stop) {
  // Every database and the concurrency are checked before any thread starts, so invalid input runs
  // nothing.
  for (const auto& q : questions) {
    const auto it = graphs.find(q.db);
    if (it == graphs.end() || it->second == nullptr)
      throw std::invalid_argument("no graph for the database '" + q.db + "' of question " + q.id);
  }
  if (options.concurrency < 1)
    throw std::invalid_argument("the concurrency must be 1 or more, got " +
                                std::to_string(options.concurrency));
  std::vector<QuestionRecord> records;
  std::mutex mutex;            // the callbacks, `records` and `failure`
  std::exception_ptr failure;  // the first exception of a callback, thrown once all stopped
  std::atomic<bool> failed{false};
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (;;) {
      // The stop flag is checked before a question is claimed, so a claimed question always runs
      // to the end.
      if ((stop && stop->load()) || failed.load()) return;
      // The atomic increment gives each question to exactly one worker; claims past the end just
      // return.
      const std::size_t i = next++;
      if (i >= questions.size()) return;
      const EvalQuestion& q = questions[i];
      if (on_start) {
        // on_start runs under the mutex so that callbacks never overlap. If it throws, its
        // question is not evaluated, and other workers stop at their next claim.
        std::lock_guard lock(mutex);
        try {
          on_start(q);
        } catch (...) {
          if (!failure) failure = std::current_exception();
          failed = true;
          return;
        }
      }
      QuestionRecord r;
      try {
        // Evaluation runs outside the lock, so questions proceed in parallel.
        r = evaluate_question(*graphs.at(q.db), q, options);
      } catch (const std::exception& e) {
        // A std::exception escaping evaluate_question becomes a run_error record rather than
        // ending the run.
        r.index = q.index;
        r.id = q.id;
        r.question = q.question;
        r.db = q.db;
        r.gold_sql = q.gold_sql;
        r.outcome = "failed";
        r.path = Path::failed;
        r.failure = FailureClass::run_error;
        r.detail = e.what();
      }
      // on_done and the push share the lock; a record whose on_done threw is not added to records.
      std::lock_guard lock(mutex);
      try {
        if (on_done) on_done(r);
      } catch (...) {
        if (!failure) failure = std::current_exception();
        failed = true;
        return;
      }
      records.push_back(std::move(r));
    }
  };
  // The calling thread is one of the workers, so a concurrency of 4 starts 3 more threads. With no
  // questions, work() runs once and returns at once.
  const std::size_t threads =
      std::min<std::size_t>(static_cast<std::size_t>(options.concurrency), questions.size());
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  // The first callback exception is rethrown only after every worker has joined, and the records
  // gathered so far are not returned.
  if (failure) std::rethrow_exception(failure);
  return records;
}

}  // namespace evaluation
