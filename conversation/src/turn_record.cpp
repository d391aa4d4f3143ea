#include "conversation/turn_record.hpp"

#include <chrono>
#include <ctime>
#include <fstream>
#include <random>
#include <stdexcept>

#include "answer_graph/question_run.hpp"
#include "text/text.hpp"

namespace conversation {
namespace {

template <typename T>
void read_field(const Value& json, const char* name, T& target) {
  if (!json.contains(name) || json[name].is_null()) return;
  try {
    target = json[name].get<T>();
  } catch (const nlohmann::json::exception&) {
    throw std::invalid_argument(std::string("the turn's field '") + name + "' holds " +
                                json[name].type_name() + ", which is not the kind it takes");
  }
}

}  // namespace

Value TurnRecord::to_json() const {
  return Value{{"id", id},
               {"turn_id", turn_id},
               {"conversation_id", conversation_id},
               {"turn_number", turn_number},
               {"asked_at", asked_at},
               {"database", database},
               {"question", question},
               {"understood_as", understood_as},
               {"outcome", outcome},
               {"sql", sql},
               {"answer", answer},
               {"columns", columns},
               {"rows", rows},
               {"row_count", row_count},
               {"chart_path", chart_path},
               {"seconds", seconds},
               {"understanding_seconds", understanding_seconds},
               {"model_calls", model_calls},
               {"prompt_tokens", prompt_tokens},
               {"completion_tokens", completion_tokens}};
}

TurnRecord TurnRecord::from_json(const Value& json) {
  if (!json.is_object()) throw std::invalid_argument("a turn must be a JSON object");
  TurnRecord t;
  read_field(json, "id", t.id);
  read_field(json, "turn_id", t.turn_id);
  read_field(json, "conversation_id", t.conversation_id);
  read_field(json, "turn_number", t.turn_number);
  read_field(json, "asked_at", t.asked_at);
  read_field(json, "database", t.database);
  read_field(json, "question", t.question);
  read_field(json, "understood_as", t.understood_as);
  read_field(json, "outcome", t.outcome);
  read_field(json, "sql", t.sql);
  read_field(json, "answer", t.answer);
  if (json.contains("columns") && json["columns"].is_array()) t.columns = json["columns"];
  if (json.contains("rows") && json["rows"].is_array()) t.rows = json["rows"];
  read_field(json, "row_count", t.row_count);
  read_field(json, "chart_path", t.chart_path);
  read_field(json, "seconds", t.seconds);
  read_field(json, "understanding_seconds", t.understanding_seconds);
  read_field(json, "model_calls", t.model_calls);
  read_field(json, "prompt_tokens", t.prompt_tokens);
  read_field(json, "completion_tokens", t.completion_tokens);
  return t;
}

std::string new_id() {
  // std::random_device reads the system's random source; two hosts sharing a store must never
  // make the same id.
  static thread_local std::random_device source;
  std::string bytes;
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t word = source();
    for (int b = 0; b < 4; ++b) bytes += static_cast<char>((word >> (8 * b)) & 0xff);
  }
  return text::hex_lower(bytes);
}

std::string utc_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  gmtime_r(&now, &parts);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return out;
}

std::string without_password(const std::string& uri) {
  const auto password = text::uri_password(uri);
  if (!password) return uri;
  return uri.substr(0, password->first - 1) + uri.substr(password->second);
}

TurnRecord record_of_result(const answer_graph::QuestionResult& result) {
  TurnRecord t;
  t.outcome = answer_graph::outcome_name(result.outcome);
  for (auto it = result.queries.rbegin(); it != result.queries.rend(); ++it) {
    if (!it->sql.empty()) {
      t.sql = it->sql;
      break;
    }
  }
  t.answer =
      result.outcome == answer_graph::Outcome::failed ? result.failure_message() : result.answer;
  if (result.result) {
    const auto table = result.result->to_json();
    t.columns = table["columns"];
    for (const auto& row : result.result->rows) {
      if (t.rows.size() >= kStoredRowsLimit) break;
      t.rows.push_back(row);
    }
    t.row_count = result.result->row_count;
  }
  t.chart_path = result.image_path;
  const Value totals =
      result.trace.is_object() ? result.trace.value("totals", Value::object()) : Value::object();
  t.seconds = totals.value("seconds", 0.0);
  t.model_calls = totals.value("model_calls", 0);
  t.prompt_tokens = totals.value("prompt_tokens", std::int64_t{0});
  t.completion_tokens = totals.value("completion_tokens", std::int64_t{0});
  return t;
}

}  // namespace conversation
