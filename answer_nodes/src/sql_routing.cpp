/*
 * State setup, retry bookkeeping and edge conditions for the SQL loop. initialisation seeds the
 * counters and lists. handle_sql_error moves iteration_count and rewrite_count after a failed
 * attempt, and sql_error_handler_condition reads the same fields with the same tests to choose
 * another correction, a question rewrite or the terminal failure. hopeless_attempt lets a
 * correction round that cannot help be skipped, and the two small conditions route on flags the
 * nodes set.
 */
#include "answer_nodes/sql_routing.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "answer_nodes/run_notes.hpp"
#include "logging/logging.hpp"

namespace answer_nodes {

using state_graph::State;
using state_graph::Update;
using state_graph::Value;

namespace {

std::int64_t read_int(const State& state, const char* field) {
  const Value& v = state.get(field);
  // A missing field fails here too, unless state.get yields an integer for it.
  if (!v.is_number_integer())
    throw std::invalid_argument(std::string("state field '") + field +
                                "' must hold an integer, got " + v.dump());
  return v.get<std::int64_t>();
}

bool read_flag(const State& state, const char* field) {
  const Value& v = state.get(field);
  // A missing or non-boolean field reads as false, which routes to the error branch.
  return v.is_boolean() && v.get<bool>();
}

}  // namespace

Update initialisation(const State& /*inputs*/) {
  return Update(Value{
      {"iteration_count", 0},
      {"max_iterations", 5},
      {"rewrite_count", 0},
      {"rewritten_question", ""},
      {"generated_sql_query", Value::array()},
      {"execution_error", Value::array()},
      {"sql_execution_result", Value::array()},
  });
}

// True when the last result is the no-statement marker, or an earlier identical query got the
// identical result. Lists of different lengths, such as before the last attempt ran, never count.
bool hopeless_attempt(const State& state) {
  if (!state.has("generated_sql_query") || !state.has("sql_execution_result")) return false;
  const Value& queries = state.get("generated_sql_query");
  const Value& results = state.get("sql_execution_result");
  if (!queries.is_array() || !results.is_array() || queries.empty() ||
      queries.size() != results.size())
    return false;
  const Value& result = results.back();
  if (result.is_string() && result.get_ref<const std::string&>().starts_with(kNoStatementResult))
    return true;
  for (std::size_t i = 0; i + 1 < queries.size(); ++i)
    if (queries[i] == queries.back() && results[i] == result) return true;
  return false;
}

Update handle_sql_error(const State& state) {
  const auto iteration_count = read_int(state, "iteration_count");
  const auto rewrite_count = read_int(state, "rewrite_count");
  const auto max_iterations = read_int(state, "max_iterations");
  if (iteration_count < max_iterations && rewrite_count == 0) {
    if (hopeless_attempt(state)) {
      logging::debug(
          "SQL path: the last attempt held no SQL statement or repeated a failed one; "
          "going on to the question rewrite");
      count_repair("hopeless_retry_skipped",
                   "corrections left out: the last attempt held no SQL statement or repeated a "
                   "failed query with the same error");
      // The amount that brings iteration_count to max_iterations when added: at 2 of 5 the update
      // is 3, so the condition next chooses the rewrite.
      return Update(Value{{"iteration_count", max_iterations - iteration_count}});
    }
    return Update(Value{{"iteration_count", 1}, {"sql_generation_prompt_type", "correction"}});
  }
  if (iteration_count == max_iterations && rewrite_count == 0)
    return Update(Value{{"rewrite_count", 1}});
  // The count is reset with the failure message; sql_error_handler_condition still routes to the
  // terminal branch because rewrite_count is not zero.
  return Update(Value{{"sql_execution_result", {kSqlFailureMessage}}, {"iteration_count", 0}});
}

std::string sql_syntax_condition(const State& state) {
  return read_flag(state, "is_valid_syntax") ? kSqlExecute : kSqlSyntaxError;
}

std::string sql_execution_condition(const State& state) {
  return read_flag(state, "execution_success") ? kPandasGeneration : kSqlExecutionError;
}

std::string sql_error_handler_condition(const State& state) {
  const auto iteration_count = read_int(state, "iteration_count");
  const auto max_iterations = read_int(state, "max_iterations");
  const auto rewrite_count = read_int(state, "rewrite_count");
  if (iteration_count < max_iterations && rewrite_count == 0) return kRegenerateSqlQuery;
  if (iteration_count == max_iterations && rewrite_count == 0) return kRewriteQuery;
  return kTerminalFailureResponse;
}

}  // namespace answer_nodes
