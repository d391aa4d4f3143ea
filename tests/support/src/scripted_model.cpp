/*
 * Fakes a chat model for tests. The constructor makes answer the responder of a FakeChatServer.
 * answer finds the question in the prompt text, takes that question's script or the default one,
 * chooses an answer by attempt count, and builds a record for the request's schema name. It can
 * then pass the record through a habit that reshapes the reply. Scripts, attempt counts and call
 * counts are shared between server threads and guarded by mutex_. The habits namespace supplies
 * reshaping functions and checker functions for scripts.
 */
#include "test_support/scripted_model.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>
#include <thread>

#include "text/text.hpp"

namespace test_support {
namespace {

// Returns the text between the first open and the next close after it, or an empty string when
// either is missing. For example, between("a<q>hi</q>", "<q>", "</q>") gives "hi".
std::string between(const std::string& text, const std::string& open, const std::string& close) {
  const auto start = text.find(open);
  if (start == std::string::npos) return "";
  const auto from = start + open.size();
  const auto end = text.find(close, from);
  return end == std::string::npos ? "" : text.substr(from, end - from);
}

std::string trim(std::string_view s) { return std::string(text::trim(s, " \n\t")); }

std::string all_content(const RecordedRequest& request) {
  std::string text;
  for (const auto& m : request.messages()) {
    if (m.contains("content") && m["content"].is_string()) text += m["content"].get<std::string>();
    text += "\n";
  }
  return text;
}

Value default_final_answer(const RecordedRequest& request) {
  // The code output sits between fixed markers in the last message, and trailing newlines are
  // stripped from it.
  const std::string prompt = request.last_message_content();
  std::string output = between(prompt, "Python executed result: ", "\nUse the above result");
  while (!output.empty() && output.back() == '\n') output.pop_back();
  // A chart is named by an absolute path in what the code printed.
  std::string image;
  const auto png = output.find(".png");
  if (png != std::string::npos) {
    // The path starts right after the last space or newline before the first ".png", whichever
    // comes later. It is used only if it begins with '/'. For example, "saved /tmp/c/chart.png"
    // gives "/tmp/c/chart.png".
    auto start = output.rfind(' ', png);
    start = start == std::string::npos ? 0 : start + 1;
    const auto line = output.rfind('\n', png);
    if (line != std::string::npos && line + 1 > start) start = line + 1;
    if (output[start] == '/') image = output.substr(start, png + 4 - start);
  }
  return Value{{"final_response", "Answer: " + output}, {"image_path", image}};
}

}  // namespace

ScriptedModel::ScriptedModel(FakeChatServer& server) {
  // The responder captures this, so the model must outlive every request the server handles.
  server.set_responder([this](const RecordedRequest& request) { return answer(request); });
}

void ScriptedModel::set_default(Script script) {
  std::lock_guard lock(mutex_);
  default_script_ = std::move(script);
}

void ScriptedModel::set_script(const std::string& question, Script script) {
  std::lock_guard lock(mutex_);
  scripts_[question] = std::move(script);
}

void ScriptedModel::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

std::map<std::string, int> ScriptedModel::calls_by_schema() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

int ScriptedModel::total_calls() const {
  std::lock_guard lock(mutex_);
  int total = 0;
  for (const auto& [schema, n] : calls_) total += n;
  return total;
}

std::string ScriptedModel::question_of(const RecordedRequest& request) {
  const std::string text = all_content(request);
  // The markers are tried in this order on all messages joined together, and the first one with a
  // non-empty trimmed match wins.
  for (const auto& [open, close] : std::vector<std::pair<std::string, std::string>>{
           {"<follow_up_question>", "</follow_up_question>"},
           {"<user_question>", "</user_question>"},
           {"<original_question>", "</original_question>"},
           {"User question: ", "\nSQL query: "},
           {"The user asked the following question:\n", "\n\n"}}) {
    const std::string q = trim(between(text, open, close));
    if (!q.empty()) return q;
  }
  // The first SQL prompt: the question, then "\n Schemas_from_relevant_tables: ".
  const auto messages = request.messages();
  for (const auto& m : messages) {
    if (!m.contains("content") || !m["content"].is_string()) continue;
    const std::string content = m["content"];
    const auto pos = content.find("\n Schemas_from_relevant_tables: ");
    if (pos != std::string::npos) return trim(content.substr(0, pos));
  }
  // With no question found, the empty string acts as the question, so a script set for "" would
  // apply.
  return "";
}

Reply ScriptedModel::answer(const RecordedRequest& request) {
  const std::string schema = request.schema_name();
  const std::string question = question_of(request);
  Script script;
  int attempt = 0;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(mutex_);
    auto it = scripts_.find(question);
    // The script is copied while the lock is held, so the rest of answer runs without it.
    script = it != scripts_.end() ? it->second : default_script_;
    // A client asking once more for an unusable answer gets the same answer's content again.
    const bool asked_again =
        request.last_message_content().find("Your answer could not be used") != std::string::npos;
    // The key joins the question and schema with a unit-separator byte, so attempts are counted
    // separately for each question and schema pair.
    int& given = attempts_[question + "\x1f" + schema];
    // For example, the first two ordinary calls get attempts 0 and 1, leaving given at 2. A retry
    // then gets attempt 1 again and leaves given at 2. A retry with given still 0 counts as an
    // ordinary call.
    attempt = asked_again && given > 0 ? given - 1 : given++;
    ++calls_[schema];
    delay = delay_;
  }
  auto pick = [&](const std::vector<std::string>& answers) {
    if (answers.empty()) return std::string();
    // The attempt is capped at the last answer, so a single scripted answer is repeated forever,
    // and an empty list yields an empty string.
    return answers[std::min<std::size_t>(static_cast<std::size_t>(attempt), answers.size() - 1)];
  };
  Value value;
  if (schema == "SQLQueryInput") {
    value = Value{{"sql_query", pick(script.sql)}};
  } else if (schema == "CheckedSQLQuery") {
    // The reviewer is shown the query after the last "Query:\n" (the first message's, as a
    // schema put into the prompt may follow it in the last one).
    const auto messages = request.messages();
    const std::string prompt = messages.size() >= 2 && messages[1].contains("content") &&
                                       messages[1]["content"].is_string()
                                   ? messages[1]["content"].get<std::string>()
                                   : request.last_message_content();
    const auto pos = prompt.rfind("Query:\n");
    // 7 is the length of "Query:\n". Without a "Query:\n" marker the reviewer gets an empty query.
    std::string query = pos == std::string::npos ? "" : prompt.substr(pos + 7);
    const auto schema_note = query.find("\n\nAnswer with one JSON object");
    if (schema_note != std::string::npos) query.resize(schema_note);
    // With no checker, the reviewed query is echoed back unchanged.
    value = Value{{"sql_query", script.checker ? script.checker(query) : query}};
  } else if (schema == "PythonCodeInput") {
    // As a model would, code may name the save path the generation prompt gives.
    std::string code = pick(script.code);
    const std::string prompt = request.body;
    const std::string before = "save it in ", after = " - matplotlib";
    const auto from = prompt.find(before);
    // If "save it in " is missing, to stays npos and {save_path} is left in the code. The text is
    // taken from the raw request body, so it keeps any JSON escaping.
    const auto to = from == std::string::npos ? from : prompt.find(after, from);
    if (to != std::string::npos) {
      code = text::replace_all(std::move(code), "{save_path}",
                               prompt.substr(from + before.size(), to - from - before.size()));
    }
    value = Value{{"code", code}};
  } else if (schema == "GenerationOutput") {
    value = script.final_answer ? script.final_answer(request) : default_final_answer(request);
  } else if (schema == "RewriteQueryOutput") {
    value = Value{{"rewritten_question", script.rewritten_question}};
  } else if (schema.find("RelevantTables") != std::string::npos ||
             schema.find("relevant_tables") != std::string::npos) {
    value = Value{{"relevant_tables", script.relevant_tables}};
  } else if (schema == "StandaloneQuestionOutput") {
    value = Value{{"standalone_question",
                   script.standalone_question.empty() ? question : script.standalone_question}};
  } else if (schema == "askdb_doctor_check") {
    value = Value{{"ok", true}};
  } else {
    // An unknown schema gets a 400 error, which is still delayed like any other reply.
    return Reply::slow(Reply::error(400, "unscripted_schema",
                                    "the scripted model has no answer for '" + schema + "'"),
                       delay);
  }
  // A habit chooses the whole reply, including its shape, and the delay is added to whatever it
  // returns.
  if (script.habit) return Reply::slow(script.habit(schema, value, request), delay);
  return Reply::slow(Reply::json_answer(value), delay);
}

namespace habits {
namespace {

bool schema_in_prompt(const RecordedRequest& request) {
  // A client that puts the schema in the prompt includes this phrase, and ignores_response_format
  // tests for it.
  return request.last_message_content().find("It must match this JSON Schema") != std::string::npos;
}

// A record with its sql_query changed by `dress` (other schemas stay clean).
ScriptedModel::Habit dress_sql(std::function<std::string(const std::string&)> dress) {
  // dress is copied into the habit, so the habit keeps working after the caller's function is
  // gone.
  return [dress](const std::string& schema, const Value& record, const RecordedRequest& request) {
    if (schema != "SQLQueryInput") return clean(schema, record, request);
    Value dressed = record;
    dressed["sql_query"] = dress(record["sql_query"].get<std::string>());
    return Reply::json_answer(dressed);
  };
}

void append_python(std::string& out, const Value& v) {
  if (v.is_string()) {
    out += '\'';
    for (char c : v.get<std::string>()) {
      if (c == '\'' || c == '\\') out += '\\';
      if (c == '\n') {
        out += "\\n";
        continue;
      }
      out += c;
    }
    out += '\'';
  } else if (v.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [k, item] : v.items()) {
      if (!first) out += ", ";
      first = false;
      append_python(out, Value(k));
      out += ": ";
      append_python(out, item);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      append_python(out, v[i]);
    }
    out += ']';
  } else if (v.is_boolean()) {
    out += v.get<bool>() ? "True" : "False";
  } else if (v.is_null()) {
    out += "None";
  } else {
    out += v.dump();
  }
}

}  // namespace

Reply clean(const std::string&, const Value& record, const RecordedRequest&) {
  return Reply::json_answer(record);
}

ScriptedModel::Habit sql_in_fence() {
  return dress_sql([](const std::string& sql) { return "```sql\n" + sql + "\n```"; });
}

ScriptedModel::Habit prose_before_sql() {
  return dress_sql([](const std::string& sql) {
    return "Here is the query that answers the question:\n" + sql;
  });
}

ScriptedModel::Habit sql_in_tags() {
  return dress_sql([](const std::string& sql) { return "<sql_query>" + sql + "</sql_query>"; });
}

ScriptedModel::Habit json_with_prose() {
  return [](const std::string&, const Value& record, const RecordedRequest&) {
    // The JSON is indented by two spaces and wrapped in chatty prose, so a client must dig it out
    // of the text.
    return Reply::completion("Sure! Here is the answer in the format you asked for:\n" +
                             record.dump(2) + "\nLet me know if you need anything else.");
  };
}

ScriptedModel::Habit python_dict() {
  return [](const std::string&, const Value& record, const RecordedRequest&) {
    std::string out;
    append_python(out, record);
    return Reply::completion(out);
  };
}

ScriptedModel::Habit raw_line_breaks() {
  return [](const std::string&, const Value& record, const RecordedRequest&) {
    std::string out;
    for (char c : record.dump()) out += c;
    // JSON escapes of line breaks written as the raw characters.
    std::string raw;
    // Only a \n escape becomes a raw newline. Every other backslash pair is copied as two
    // characters, so an escaped backslash followed by n stays as it was.
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (out[i] == '\\' && i + 1 < out.size() && out[i + 1] == 'n') {
        raw += '\n';
        ++i;
      } else if (out[i] == '\\' && i + 1 < out.size()) {
        raw += out[i];
        raw += out[++i];
      } else {
        raw += out[i];
      }
    }
    return Reply::completion(raw);
  };
}

ScriptedModel::Habit ignores_response_format() {
  return [](const std::string& schema, const Value& record, const RecordedRequest& request) {
    // When the prompt itself carries the schema, the reply is clean JSON; otherwise SQL, code and
    // other records come back as fenced blocks or prose.
    if (schema_in_prompt(request)) return Reply::json_answer(record);
    if (schema == "SQLQueryInput" || schema == "CheckedSQLQuery")
      return Reply::completion("```sql\n" + record["sql_query"].get<std::string>() + "\n```");
    if (schema == "PythonCodeInput")
      return Reply::completion("Here is the code:\n```python\n" +
                               record["code"].get<std::string>() + "\n```");
    std::string prose = "Here is what I found.";
    // Only string values are added to the prose, so numbers, booleans and lists are dropped.
    for (const auto& [k, v] : record.items())
      if (v.is_string()) prose += " " + v.get<std::string>();
    return Reply::completion(prose);
  };
}

ScriptedModel::Habit cut_code_and_answer() {
  return [](const std::string& schema, const Value& record, const RecordedRequest& request) {
    if (schema == "PythonCodeInput" || schema == "GenerationOutput")
      return Reply::truncated(record.dump().substr(0, 12));
    return clean(schema, record, request);
  };
}

ScriptedModel::Habit wrong_field_once() {
  return [](const std::string&, const Value& record, const RecordedRequest& request) {
    // Once the retry prompt appears, the correct record is sent. Before that, every key is
    // renamed, so sql_query becomes answer_sql_query.
    if (request.last_message_content().find("Your answer could not be used") != std::string::npos)
      return Reply::json_answer(record);
    Value wrong = Value::object();
    for (const auto& [k, v] : record.items()) wrong["answer_" + k] = v;
    return Reply::json_answer(wrong);
  };
}

std::string checker_verdict_after(const std::string& query) {
  // Adds a verdict after the query, so a client must separate the query from the comment.
  return query + "\n\nNo mistakes found. The query is correct as written.";
}

std::string checker_verdict_alone(const std::string&) {
  // Returns only a verdict with no query in it.
  return "No mistakes found. The query is correct.";
}

// Appends " WHERE AND", so the reviewed query becomes invalid SQL.
std::string checker_breaks_query(const std::string& query) { return query + " WHERE AND"; }

}  // namespace habits

}  // namespace test_support
