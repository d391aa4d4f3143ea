#pragma once

// Running an evaluation set through askdb: each question asked with answer_graph::run_question,
// its gold query run read-only on the same database, the two results compared, and what the run
// cost (model calls, tokens per model, seconds) kept in a record per question. Several questions
// run at once; records arrive as each question finishes, so a host can store them as they come
// and resume an interrupted run by leaving out the questions already done.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "answer_graph/answer_graph.hpp"
#include "chat_model/settings.hpp"
#include "evaluation/comparison.hpp"
#include "evaluation/dataset.hpp"
#include "evaluation/export.hpp"
#include "state_graph/value.hpp"

namespace evaluation {

using state_graph::Value;

// How askdb's SQL path went for a question.
enum class Path {
  first_try,         // the first query gave rows
  after_correction,  // a corrected query gave rows
  after_rewrite,     // a query written after rewording the question gave rows
  gave_up,           // no query gave rows
  failed,            // the run stopped with an error
};
EVALUATION_EXPORT const char* path_name(Path p) noexcept;
// Throws std::invalid_argument for an unknown name.
EVALUATION_EXPORT Path path_from_name(std::string_view name);

// Tokens and calls of one model.
struct EVALUATION_EXPORT ModelUsage {
  int calls = 0;
  std::int64_t prompt_tokens = 0;  // cached ones included, as the service counts them
  std::int64_t completion_tokens = 0;
  std::int64_t cached_tokens = 0;
};

// What one question gave.
struct EVALUATION_EXPORT QuestionRecord {
  std::size_t index = 0;
  std::string id;
  std::string question;
  std::string db;  // as the dataset resolved it ("" for the run's default database)
  std::string gold_sql;
  std::string predicted_sql;  // the query whose rows were compared; "" when none ran
  std::string outcome;        // answer_graph::outcome_name
  bool correct = false;
  Path path = Path::failed;
  FailureClass failure = FailureClass::none;
  std::string detail;  // why not correct, for people
  std::string answer;
  double latency_seconds = 0;
  std::map<std::string, ModelUsage> usage;  // by model name

  int model_calls() const;
  std::int64_t tokens() const;  // prompt and completion tokens of every model

  // {index, id, question, db, gold_sql, predicted_sql, outcome, correct, path, failure_class,
  //  detail, answer, latency_seconds, model_calls, tokens, usage: {model: {calls,
  //  prompt_tokens, completion_tokens, cached_tokens}}}
  Value to_json() const;
  // Reads what to_json wrote; throws std::invalid_argument naming the field that is missing or
  // of the wrong kind.
  static QuestionRecord from_json(const Value& json);
};

// Dollars (or any currency) per million tokens of one model.
struct EVALUATION_EXPORT Price {
  double input = 0;
  double output = 0;
  // Prompt tokens the service served from its cache; std::nullopt: charged as input.
  std::optional<double> cached;
};
using PriceList = std::map<std::string, Price>;  // by model name

// "IN,OUT" or "IN,OUT,CACHED", each a number of at least 0. Throws std::invalid_argument naming
// the form.
EVALUATION_EXPORT Price parse_price(std::string_view text);
// The cost of `usage` under `prices`, or std::nullopt when a model it used has no price.
EVALUATION_EXPORT std::optional<double> cost_of(const std::map<std::string, ModelUsage>& usage,
                                                const PriceList& prices);

// The model names behind the graph's clients: the SQL generation client uses the stronger
// settings, every other client (the table picker, the checker, analysis code, the answer, the
// rewrite) the smaller ones.
struct EVALUATION_EXPORT ModelNames {
  std::string smaller;
  std::string stronger;
  const std::string& of_client(std::string_view client) const;
};
// The model a settings object names: its "model", else its "azure_deployment", else "model".
EVALUATION_EXPORT std::string model_name(const chat_model::ChatModelSettings& settings);

struct EVALUATION_EXPORT EvaluationOptions {
  int concurrency = 4;
  double tolerance = kDefaultTolerance;
  int max_pandas_iterations = 3;
  // An existing directory; each question's charts go to a directory of its own under it.
  std::string save_root;
  ModelNames models;
};

// Asks one question on `graph` and grades the answer against the gold query, run on the
// graph's own database. Never throws for a failure of the run or of the gold query: those are
// records with their failure class.
EVALUATION_EXPORT QuestionRecord evaluate_question(const answer_graph::AnswerGraph& graph,
                                                   const EvalQuestion& question,
                                                   const EvaluationOptions& options);

// Evaluates `questions` on `options.concurrency` threads, each question on the graph of its
// database (graphs: database as the dataset names it -> graph; every database the questions
// name must be there, std::invalid_argument before anything runs otherwise). `on_start` (may
// be empty) is called when a question begins, `on_done` with each record as its question
// finishes; both are called one at a time, never concurrently. Once `stop` (may be null) is set,
// no further question starts; the running ones finish. An exception of a callback stops the
// run the same way and is thrown once the running questions have finished. Returns the records
// in the order they finished.
EVALUATION_EXPORT std::vector<QuestionRecord> run_evaluation(
    const std::vector<EvalQuestion>& questions,
    const std::map<std::string, const answer_graph::AnswerGraph*>& graphs,
    const EvaluationOptions& options, const std::function<void(const EvalQuestion&)>& on_start,
    const std::function<void(const QuestionRecord&)>& on_done,
    const std::atomic<bool>* stop = nullptr);

// The figures of a set of records:
//   {questions, correct, execution_accuracy, model_calls, tokens, prompt_tokens,
//    completion_tokens, cached_tokens, cost (null when a model used has no price),
//    latency_seconds: {p50, p95, mean, max}, calls_per_question,
//    by_path: {name: {questions, correct}}, by_failure_class: {name: questions},
//    models: {name: {calls, prompt_tokens, completion_tokens, cached_tokens, cost}},
//    unpriced_models: [...]}
// Percentiles interpolate linearly between the nearest ranks. The record order does not matter.
EVALUATION_EXPORT Value summarize(const std::vector<QuestionRecord>& records,
                                  const PriceList& prices);

// The records as a table with a row per question, in dataset order: index, id, db, question,
// correct, path, failure_class, outcome, model_calls, prompt_tokens, completion_tokens, tokens,
// cost, latency_seconds, gold_sql, predicted_sql, detail.
EVALUATION_EXPORT sql_database::QueryResult question_table(std::vector<QuestionRecord> records,
                                                           const PriceList& prices);

// A self-contained HTML page (no network): the figures, charts drawn by matplotlib in the
// embedded Python runtime (accuracy by path and by failure class, the latency distribution,
// model calls per question) as inline PNG images, and the question table. Throws
// std::runtime_error when the charts cannot be drawn.
EVALUATION_EXPORT std::string report_page(const Value& summary,
                                          const std::vector<QuestionRecord>& records,
                                          const PriceList& prices, const std::string& title);

}  // namespace evaluation
