#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "test_support/fake_chat_server.hpp"

namespace test_support {

// Plays the model's side of whole questions on a FakeChatServer: each request is answered by the
// output schema it asks for (SQL generation, the SQL checker, analysis code, the answer, the
// rewrite, table selection), so a test scripts behaviour, not the order of HTTP calls. Answers may
// depend on the question the request is about, which keeps concurrent questions apart.
//
// Thread-safe: the server calls it from several threads.
class ScriptedModel {
 public:
  // A habit of real chat models: how one answer is dressed. Given the schema asked for, the
  // clean record the script gives and the request, the reply the server sends. See habits::.
  using Habit = std::function<Reply(const std::string& schema, const Value& record,
                                    const RecordedRequest& request)>;

  // What the model writes for one question; `attempt` counts from 0 per question and schema.
  struct Script {
    // SQLQueryInput answers by attempt; the last one repeats.
    std::vector<std::string> sql = {"SELECT 1"};
    // PythonCodeInput answers by attempt; the last one repeats. "{save_path}" in the code stands
    // for the save path the generation prompt names (as a model would copy it).
    std::vector<std::string> code = {"print('ok')"};
    std::string rewritten_question = "the question, rewritten";
    std::vector<std::string> relevant_tables;
    // The standalone question a follow-up is understood as (scripted under the follow-up as
    // typed); empty: the follow-up given back unchanged.
    std::string standalone_question;
    // The answer: by default "Answer: " followed by the analysis output shown in the prompt,
    // and the first path under the prompt's text that ends in ".png".
    std::function<Value(const RecordedRequest&)> final_answer;
    // The SQL checker's sql_query for the query it was shown; by default the query unchanged.
    std::function<std::string(const std::string& query)> checker;
    // How every answer is dressed; empty: the record as clean JSON.
    Habit habit;
  };

  explicit ScriptedModel(FakeChatServer& server);

  // The script for requests whose question is not scripted on its own.
  void set_default(Script script);
  void set_script(const std::string& question, Script script);
  // Every answer leaves this long after its request arrived (a model's latency).
  void set_delay(std::chrono::milliseconds delay);

  // Requests answered per schema name ("SQLQueryInput", "CheckedSQLQuery", ...).
  std::map<std::string, int> calls_by_schema() const;
  int total_calls() const;

  // The question a request is about, as the prompts of the graph show it ("" when none is found).
  static std::string question_of(const RecordedRequest& request);

 private:
  Reply answer(const RecordedRequest& request);

  mutable std::mutex mutex_;
  Script default_script_;
  std::map<std::string, Script> scripts_;
  std::map<std::string, int> attempts_;  // question + schema -> answers given
  std::map<std::string, int> calls_;
  std::chrono::milliseconds delay_{0};
};

// Habits real chat models show, for ScriptedModel::Script::habit. Each leaves the content of the
// answers alone and changes only how they are written.
namespace habits {
// The record as clean JSON (what a script without a habit gets).
Reply clean(const std::string& schema, const Value& record, const RecordedRequest& request);
// sql_query inside a ```sql fence.
ScriptedModel::Habit sql_in_fence();
// A sentence before a bare query in sql_query ("Here is the query:\n...").
ScriptedModel::Habit prose_before_sql();
// sql_query inside <sql_query> tags.
ScriptedModel::Habit sql_in_tags();
// A sentence before and after the JSON.
ScriptedModel::Habit json_with_prose();
// A Python dict literal instead of JSON.
ScriptedModel::Habit python_dict();
// Line breaks left raw inside the JSON's strings (multi-line SQL and code).
ScriptedModel::Habit raw_line_breaks();
// Ignores response_format: free text (SQL and code in fences, the answer as prose) unless the
// schema is written into the prompt, then JSON.
ScriptedModel::Habit ignores_response_format();
// The analysis-code and answer calls cut at the token limit (finish_reason "length").
ScriptedModel::Habit cut_code_and_answer();
// The first answer for each schema names its field wrongly; asked again, it answers right.
ScriptedModel::Habit wrong_field_once();
// Checker habits, for Script::checker: the query followed by a verdict; a verdict alone; a
// query the database does not accept.
std::string checker_verdict_after(const std::string& query);
std::string checker_verdict_alone(const std::string& query);
std::string checker_breaks_query(const std::string& query);
}  // namespace habits

}  // namespace test_support
