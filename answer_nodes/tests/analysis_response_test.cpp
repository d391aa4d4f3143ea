/*
 * Tests GenerateResponse, the node that turns a state's question, queries, last result and
 * analysis output into the final answer. The static prompt_text builds a fixed-layout user prompt.
 * invoke logs its entry, sends that prompt under the GenerationOutput schema and returns exactly
 * final_response and image_path. The tests also cover the order in which fields are read, how
 * image paths are checked against save_path, and the fallback answer built from the rows when the
 * model fails.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis_support.hpp"
#include "answer_nodes/analysis_nodes.hpp"
#include "test_support/fake_chat_server.hpp"

namespace answer_nodes {
namespace {

using state_graph::MissingFieldError;
using state_graph::State;
using state_graph::Value;
using test_support::FakeChatServer;
using test_support::Reply;
using testing_support::LogLines;
using testing_support::model_of;
using testing_support::state_with;

// Holds one query and one result. save_path and execution_success are absent and are added by the
// tests that need them.
Value orders_record() {
  return Value{{"user_question", "How many orders?"},
               {"generated_sql_query", {"SELECT COUNT(*) FROM orders"}},
               {"sql_execution_result", {"[(42,)]"}},
               {"pandas_code", "print(42)"},
               {"python_executed_output", "42\n"}};
}

TEST(GenerateResponsePrompt, LayoutByteForByte) {
  // Queries are shown as a Python-style list of quoted strings, while only the last result is
  // shown, as raw text.
  EXPECT_EQ(GenerateResponse::prompt_text(state_with(orders_record())),
            "User question: How many orders?\nSQL query: ['SELECT COUNT(*) FROM orders']\n"
            "SQL query result: [(42,)]\nPython code: print(42)\nPython executed result: 42\n\n"
            "Use the above result to address user's question.");

  // Only the line of the queries changes with them; texts are inserted verbatim.
  struct Case {
    Value queries;
    Value results;
    std::string query_line;
    std::string result_line;
  };
  // Query quoting follows Python's repr. A query with a single quote is wrapped in double quotes;
  // a query with both quote kinds stays in single quotes with \' escapes. Newlines and tabs become
  // \n and \t, backslashes are doubled and non-ASCII text is kept. Results keep raw line breaks,
  // and an empty query list shows as [].
  const std::vector<Case> cases = {
      {{"SELECT 1", "SELECT 2"},
       {"[(1,)]", "[(2,)]"},
       "SQL query: ['SELECT 1', 'SELECT 2']",
       "SQL query result: [(2,)]"},
      {{"SELECT * FROM t WHERE name = 'x'"},
       {"[]"},
       "SQL query: [\"SELECT * FROM t WHERE name = 'x'\"]",
       "SQL query result: []"},
      {{"SELECT id\nFROM orders"},
       {"[(1,)]"},
       "SQL query: ['SELECT id\\nFROM orders']",
       "SQL query result: [(1,)]"},
      {Value::array(),
       {"SQL generation failed after max iterations"},
       "SQL query: []",
       "SQL query result: SQL generation failed after max iterations"},
      {{"SELECT 'it''s', \"col\"\t-- \\ Müller ✓"},
       {"[('x\ny',)]"},
       "SQL query: ['SELECT \\'it\\'\\'s\\', \"col\"\\t-- \\\\ Müller ✓']",
       "SQL query result: [('x\ny',)]"},
  };
  for (const auto& c : cases) {
    Value record = orders_record();
    record["generated_sql_query"] = c.queries;
    record["sql_execution_result"] = c.results;
    EXPECT_EQ(GenerateResponse::prompt_text(state_with(record)),
              "User question: How many orders?\n" + c.query_line + "\n" + c.result_line +
                  "\nPython code: print(42)\nPython executed result: 42\n\n"
                  "Use the above result to address user's question.");
  }
}

TEST(GenerateResponsePrompt, FieldsAreReadInOrder) {
  struct Case {
    std::vector<std::string> remove;
    const char* missing;
  };
  // Each case removes two fields and expects the earlier one to be named, which fixes the order
  // user_question, pandas_code, python_executed_output.
  const std::vector<Case> cases = {
      {{"user_question", "pandas_code"}, "user_question"},
      {{"pandas_code", "python_executed_output"}, "pandas_code"},
      {{"python_executed_output"}, "python_executed_output"},
  };
  for (const auto& c : cases) {
    Value record = orders_record();
    for (const auto& f : c.remove) record.erase(f);
    try {
      GenerateResponse::prompt_text(state_with(record));
      ADD_FAILURE() << "expected MissingFieldError for " << c.missing;
    } catch (const MissingFieldError& e) {
      EXPECT_EQ(e.field(), c.missing);
    }
  }
  // The last result is taken before the code is read.
  Value record = orders_record();
  record["sql_execution_result"] = Value::array();
  record.erase("pandas_code");
  // An empty result list throws std::out_of_range even though pandas_code is also missing. This
  // shows the last result is taken before the code is read.
  EXPECT_THROW(GenerateResponse::prompt_text(state_with(record)), std::out_of_range);
  // A query that is not text cannot be shown as one.
  record = orders_record();
  record["generated_sql_query"] = Value::array({"SELECT 1", nullptr});
  // A null entry among the queries throws std::invalid_argument instead of being shown.
  EXPECT_THROW(GenerateResponse::prompt_text(state_with(record)), std::invalid_argument);
}

TEST(GenerateResponse, InvokeSendsThePromptLogsAndReturnsExactlyTheTwoFields) {
  FakeChatServer server;
  GenerateResponse node(model_of(server));
  struct Case {
    Value answer;
    Value update;
  };
  // A missing image_path becomes "", while an explicit null stays null. Either way the update
  // carries only these two keys.
  const std::vector<Case> cases = {
      {Value{{"final_response", "There are 42 orders."}},
       Value{{"final_response", "There are 42 orders."}, {"image_path", ""}}},
      {Value{{"image_path", nullptr}, {"final_response", "No chart."}},
       Value{{"final_response", "No chart."}, {"image_path", nullptr}}},
  };
  const State s = state_with(orders_record());
  for (const auto& c : cases) {
    server.push_json_answer(c.answer);
    LogLines log;
    const auto update = node.invoke(s);
    EXPECT_EQ(update.values, c.update);
    EXPECT_TRUE(update.overwrites.empty());
    const auto request = server.last_request();
    EXPECT_EQ(
        request.messages(),
        (Value::array({Value{{"role", "user"}, {"content", GenerateResponse::prompt_text(s)}}})));
    EXPECT_EQ(request.schema_name(), "GenerationOutput");
    const auto lines = log.lines();
    // Each successful invoke writes exactly two lines: the entry line and the finish line with its
    // timing.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Enter generate response");
    // The timing may print as a plain decimal or, for tiny values, in exponent form such as 5e-05,
    // so both shapes are accepted.
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(Finish generating response, took )"
                                                      R"((\d+\.\d+|\d(\.\d+)?e-\d\d))")))
        << lines[1];
  }
}

// The image an answer names is kept only when it is a file saved under save_path; anything else
// is dropped with a note, so no host shows a chart that does not exist.
TEST(GenerateResponse, AnImageThatIsNoSavedFileIsDroppedWithANote) {
  namespace fs = std::filesystem;
  // The process id in the directory name keeps concurrent runs from sharing files.
  const fs::path root = fs::temp_directory_path() / ("askdb-image-" + std::to_string(::getpid()));
  fs::create_directories(root / "charts");
  std::ofstream(root / "charts" / "orders.png") << "png";
  std::ofstream(root / "outside.png") << "png";
  FakeChatServer server;
  GenerateResponse node(model_of(server));
  const std::string saved = (root / "charts" / "orders.png").string();
  struct Case {
    std::string named;
    std::string kept;  // "" : dropped
  };
  // Expected results: an absolute path under save_path is kept as is, and a relative name is
  // resolved against save_path and returned as its full path. A missing file, a file outside
  // save_path, a path that climbs out through "..", and a directory are all dropped to "".
  const std::vector<Case> cases = {
      {saved, saved},
      {"orders.png", saved},  // relative: under save_path, given as its path
      {"chart.png", ""},
      {(root / "outside.png").string(), ""},
      {(root / "charts" / ".." / "outside.png").string(), ""},
      {(root / "charts").string(), ""},  // a directory, not a file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    Value record = orders_record();
    record["save_path"] = (root / "charts").string();
    server.push_json_answer(Value{{"final_response", "See the chart."}, {"image_path", c.named}});
    const auto update = node.invoke(state_with(record));
    EXPECT_EQ(update.values["image_path"], c.kept);
    EXPECT_EQ(update.values["final_response"], "See the chart.");
  }
  fs::remove_all(root);
}

TEST(GenerateResponse, FailuresBeforeAndDuringTheModelCall) {
  FakeChatServer server;
  GenerateResponse node(model_of(server));
  {
    // No result to show: the error comes after the first log line and before any model call.
    Value record = orders_record();
    // With no result to show, prompt_text throws std::out_of_range. invoke has already logged its
    // entry line but has not called the model.
    record["sql_execution_result"] = Value::array();
    LogLines log;
    EXPECT_THROW(node.invoke(state_with(record)), std::out_of_range);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Enter generate response"});
    EXPECT_EQ(server.request_count(), 0u);
  }
  {
    // The model fails: the question the SQL answered is answered from its rows, the finish line
    // is not written, and a warning says why.
    server.push(Reply::error(400, "invalid_request", "the prompt was rejected"));
    LogLines log;
    Value record = orders_record();
    record["execution_success"] = true;
    const auto update = node.invoke(state_with(record));
    const std::string answer = update.values["final_response"];
    const std::string first_line = answer.substr(0, answer.find('\n'));
    EXPECT_EQ(first_line.rfind("The model could not write the answer (chat model service", 0), 0u);
    EXPECT_TRUE(first_line.ends_with("), so it is given here as the database returned it."));
    EXPECT_NE(answer.find("the prompt was rejected"), std::string::npos);
    EXPECT_NE(answer.find("\nQuestion: How many orders?\nSQL: SELECT COUNT(*) FROM orders\n"
                          "Rows: [(42,)]\nAnalysis output: 42\n"),
              std::string::npos)
        << answer;
    EXPECT_EQ(update.values["image_path"], "");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Enter generate response");
    EXPECT_EQ(lines[1].rfind("the model could not write the answer; answering from the rows: ", 0),
              0u);
  }
  {
    // An answer without final_response, twice: the same fallback. Where no query succeeded,
    // the answer says so.
    server.push_json_answer(Value{{"image_path", "a.png"}});
    // Both queued answers lack final_response, so whichever of them the node reads, the fallback
    // follows and names the missing key.
    server.push_json_answer(Value{{"image_path", "a.png"}});
    Value record = orders_record();
    record["execution_success"] = false;
    // With execution_success false, the fallback states that no query answered and quotes the last
    // result as the last attempt's output.
    record["sql_execution_result"] = Value{"no such table: orders"};
    const std::string answer = node.invoke(state_with(record)).values["final_response"];
    EXPECT_NE(answer.find("'final_response'"), std::string::npos) << answer;
    EXPECT_NE(answer.find("No query answered the question; the last attempt gave: no such table: "
                          "orders\n"),
              std::string::npos)
        << answer;
  }
}

}  // namespace
}  // namespace answer_nodes
