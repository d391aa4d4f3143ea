#pragma once

// The one way a host runs a question: checks that cost nothing first, then the run, and a result
// that says plainly how it went (answered, gave up, failed, and where and why), with the rows of
// the last successful query as a structure, the run's notes and its trace. Every host (the
// command, the server, and hosts to come) uses this rather than calling AnswerGraph::invoke.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "answer_graph/answer_graph.hpp"
#include "answer_graph/export.hpp"
#include "sql_database/query_result.hpp"
#include "state_graph/graph.hpp"
#include "state_graph/value.hpp"

namespace answer_graph {

struct ANSWER_GRAPH_EXPORT QuestionRequest {
  std::string question;
  // The directory analysis code saves charts in; it must exist.
  std::string save_path;
  int max_pandas_iterations = 3;
  // The follow-up as the user typed it, when `question` is the standalone question it was
  // understood as; it goes to the record's follow_up_question. Empty for a first question.
  std::string follow_up_question;
};

enum class Outcome {
  answered,  // a query gave rows and the answer was written from them
  gave_up,   // no query of the SQL path gave rows; the answer says so
  failed,    // the run stopped with an error (a model or database service, a bad answer)
};
// "answered", "gave_up", "failed".
ANSWER_GRAPH_EXPORT const char* outcome_name(Outcome outcome) noexcept;

// What kind of failure ended a failed run; hosts choose exit codes and advice by it.
enum class FailureKind { none, model_service, database, other };

// One query the run executed, in order: its SQL and, when it failed or gave no rows, why.
struct ANSWER_GRAPH_EXPORT QueryAttempt {
  std::string sql;
  bool ok = false;
  std::string error;
};

struct ANSWER_GRAPH_EXPORT QuestionResult {
  Outcome outcome = Outcome::failed;
  // The final record (every field), or null when the run failed.
  Value record;
  std::string answer;  // final_response
  // The chart the answer names, when the file exists; empty otherwise.
  std::string image_path;
  // The rows of the last query that gave rows.
  std::optional<sql_database::QueryResult> result;
  std::vector<QueryAttempt> queries;
  // Notes of the run (what it assumed or repaired), for people.
  std::vector<std::string> notes;
  // The model's error when it could not write the answer and the answer was written from the
  // question, the SQL and its rows instead (the outcome stays what the SQL path reached); empty
  // when the model wrote it.
  std::string answer_fallback;
  Value trace;  // RunTrace::to_json()

  // When the run failed: the step in people's words ("Writing SQL"), what went wrong (the
  // outside component's own message) and what to do about it.
  FailureKind failure = FailureKind::none;
  std::string failed_step;
  std::string error;
  std::string advice;

  // "Writing SQL failed: the model service answered 503 ... Check ..." (empty unless failed).
  std::string failure_message() const;

  // The record's fields, then: outcome, columns, rows, row_count, rows_left_out (the last
  // successful query's; [] and 0 when none), queries ([{sql, ok, error}]), notes,
  // answer_fallback (null or the model's error), trace; and for a failed run failed_step, error
  // and advice.
  Value to_json() const;
};

// Why a question cannot be asked, or std::nullopt when it can: a blank question, or one that is
// not UTF-8. Costs nothing; hosts call it before any paid model call.
ANSWER_GRAPH_EXPORT std::optional<std::string> question_problem(std::string_view question);

// The step a node stands for, in people's words: "Reading the tables", "Choosing tables",
// "Reading the table schemas", "Writing SQL", "Checking SQL", "Running SQL", "Rewording the
// question", "Writing analysis code", "Running the analysis", "Writing the answer"; the
// bookkeeping nodes (start, decisions after a failure) are "Starting" and "Deciding what to do
// next". An unknown name is returned as it is.
ANSWER_GRAPH_EXPORT std::string step_label(std::string_view node);
// Bookkeeping nodes do no work a person waits for; progress displays leave them out.
ANSWER_GRAPH_EXPORT bool is_bookkeeping_step(std::string_view node) noexcept;
// When a node's update records a failure the run goes on from (a query the database refused or
// that gave no rows, analysis code that failed), the reason; std::nullopt otherwise.
ANSWER_GRAPH_EXPORT std::optional<std::string> step_failure(std::string_view node,
                                                            const state_graph::Update& update);

// Runs one question on `graph`. The request's question must pass question_problem and its
// save_path must exist (std::invalid_argument otherwise, before any model call). `observer`
// (may be null) gets every node start and end, step end, and, when it is a ModelCallListener,
// every model call, as AnswerGraph::invoke gives them. Never throws for a failure of the run
// itself: that is a result with outcome failed.
ANSWER_GRAPH_EXPORT QuestionResult run_question(const AnswerGraph& graph,
                                                const QuestionRequest& request,
                                                state_graph::RunObserver* observer = nullptr);

}  // namespace answer_graph
