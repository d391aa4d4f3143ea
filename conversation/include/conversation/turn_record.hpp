#pragma once

// One answered question as a conversation and the history store keep it: what was typed, what it
// was understood as, the SQL, the answer, the rows (up to a bound), the chart's path, timings and
// tokens. Secrets never enter it: the database is named by its URI without the password, and no
// model setting is kept.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "conversation/export.hpp"
#include "state_graph/value.hpp"

namespace answer_graph {
struct QuestionResult;
}

namespace conversation {

using state_graph::Value;

// Rows of a result a stored turn keeps; the rest are counted in row_count.
inline constexpr std::size_t kStoredRowsLimit = 200;

struct CONVERSATION_EXPORT TurnRecord {
  // The store's number for the turn (what `askdb history show N` takes); 0 until stored.
  std::int64_t id = 0;
  // Made when the turn is answered, unique across hosts; a store keeps each turn once by it.
  std::string turn_id;
  std::string conversation_id;
  int turn_number = 1;   // 1 for the conversation's first question
  std::string asked_at;  // UTC, "2026-12-13T07:30:00Z"
  std::string database;  // the database's URI, password left out
  std::string question;  // as the user typed it
  // The standalone question the graph ran on; the question itself for a first question.
  std::string understood_as;
  std::string outcome;               // "answered", "gave_up" or "failed"
  std::string sql;                   // the last query run; "" when none ran
  std::string answer;                // the answer, or for a failed turn what went wrong
  Value columns = Value::array();    // [{"name", "type"}] of the rows the answer came from
  Value rows = Value::array();       // at most kStoredRowsLimit rows, each an array
  std::size_t row_count = 0;         // rows the query gave, kept or not
  std::string chart_path;            // "" when the answer has no chart
  double seconds = 0;                // the whole turn, understanding the follow-up included
  double understanding_seconds = 0;  // the follow-up call alone; 0 for a first question
  int model_calls = 0;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;

  // Every field above, by its name.
  Value to_json() const;
  // The inverse of to_json; absent fields keep their defaults. Throws std::invalid_argument
  // naming a field of the wrong kind.
  static TurnRecord from_json(const Value& json);
  // Whether later follow-ups are read against this turn: a turn that failed has nothing to go
  // on from.
  bool usable_as_context() const { return outcome != "failed"; }
};

// A fresh identifier: 32 lower-case hex digits from the system's random source.
CONVERSATION_EXPORT std::string new_id();
// Now, UTC, in the form of TurnRecord::asked_at.
CONVERSATION_EXPORT std::string utc_now();
// `uri` with the password of its user-information part left out
// ("postgresql://ann:secret@host/db" -> "postgresql://ann@host/db"); other text unchanged.
CONVERSATION_EXPORT std::string without_password(const std::string& uri);

// The record of a run: the outcome, the last SQL, the answer (or the failure message), the rows
// up to kStoredRowsLimit, the chart, and the run's seconds, calls and tokens. The conversation's
// fields (ids, numbers, question, understood_as, database) are left for the caller.
CONVERSATION_EXPORT TurnRecord record_of_result(const answer_graph::QuestionResult& result);

}  // namespace conversation
