// Whole questions on a small music shop in SQLite, PostgreSQL and MariaDB, answered by a model
// that shows one habit of real chat models at a time. Each habit must leave at least nine of the
// ten questions answered with the rows the right query returns, and none answered with other
// rows (silently wrong). Three of the questions start with a content mistake that the model
// corrects once it sees the database's error.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <set>

#include "answer_graph/answer_graph.hpp"
#include "answer_graph/run_trace.hpp"
#include "test_support/chinook_fixture.hpp"
#include "test_support/fake_chat_server.hpp"
#include "test_support/scripted_model.hpp"
#include "test_support/test_database.hpp"

namespace answer_graph {
namespace {

namespace fs = std::filesystem;
using state_graph::Value;
using test_support::NameStyle;
using test_support::ScriptedModel;
namespace habits = test_support::habits;

struct HabitCase {
  const char* name;
  ScriptedModel::Habit habit;
  std::function<std::string(const std::string&)> checker;
  NameStyle style = NameStyle::plain;
  bool top = false;    // the limit written as TOP n
  bool ilike = false;  // LIKE written as ILIKE (played where ILIKE means what LIKE would)
  bool answer_from_rows = false;  // the answer call fails: the answer is written from the rows
};

std::vector<HabitCase> habit_cases() {
  return {
      {"clean answers", nullptr, nullptr},
      {"SQL in a code fence", habits::sql_in_fence(), nullptr},
      {"prose before a bare query", habits::prose_before_sql(), nullptr},
      {"SQL in <sql_query> tags", habits::sql_in_tags(), nullptr},
      {"checker: the query, then a verdict", nullptr, habits::checker_verdict_after},
      {"checker: a verdict alone", nullptr, habits::checker_verdict_alone},
      {"checker: a query the database refuses", nullptr, habits::checker_breaks_query},
      {"JSON with a sentence around it", habits::json_with_prose(), nullptr},
      {"a Python dict instead of JSON", habits::python_dict(), nullptr},
      {"raw line breaks inside JSON texts", habits::raw_line_breaks(), nullptr},
      {"ignores response_format", habits::ignores_response_format(), nullptr},
      {"a wrong field name, right when asked again", habits::wrong_field_once(), nullptr},
      {"code and answer cut at the token limit", habits::cut_code_and_answer(), nullptr,
       NameStyle::plain, false, false, true},
      {"names in double quotes", nullptr, nullptr, NameStyle::double_quoted},
      {"names in backticks", nullptr, nullptr, NameStyle::backticks},
      {"names in lower case", nullptr, nullptr, NameStyle::lower_case},
      {"TOP n instead of LIMIT n", nullptr, nullptr, NameStyle::plain, true},
      {"ILIKE for LIKE", nullptr, nullptr, NameStyle::plain, false, true},
  };
}

std::string render(const std::string& sql, const HabitCase& h, int limit, bool ilike) {
  std::string out = test_support::render_names(sql, h.style, limit, h.top);
  if (h.ilike && ilike) {
    const auto at = out.find(" LIKE ");
    if (at != std::string::npos) out.replace(at, 6, " ILIKE ");
  }
  return out;
}

class ModelHabits : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string skip;
    database_ = test_support::make_test_database(GetParam(), skip);
    if (!database_) GTEST_SKIP() << skip;
    database_->exec_all(test_support::chinook_statements());
    save_path_ = fs::temp_directory_path() /
                 ("askdb-habits-" + std::to_string(::getpid()) + "-" + GetParam());
    fs::create_directories(save_path_);
  }
  void TearDown() override {
    if (!save_path_.empty()) fs::remove_all(save_path_);
  }

  std::unique_ptr<test_support::TestDatabase> database_;
  fs::path save_path_;
};

TEST_P(ModelHabits, EachHabitAnswersNineOfTenWithTheExpectedRowsAndNoneSilentlyWrong) {
  const std::string dialect = GetParam();
  const auto db = database_->open();
  const auto& questions = test_support::chinook_questions();
  std::vector<std::string> expected;
  for (const auto& q : questions)
    expected.push_back(db.run(test_support::render_names(q.sql, NameStyle::plain, q.limit)));

  for (const auto& h : habit_cases()) {
    SCOPED_TRACE(h.name);
    // ILIKE means LIKE without case on SQLite (mended) and PostgreSQL (its own); MySQL has none.
    const bool ilike = dialect != "mysql";
    test_support::FakeChatServer server;
    ScriptedModel model(server);
    for (std::size_t i = 0; i < questions.size(); ++i) {
      ScriptedModel::Script script;
      script.sql.clear();
      if (!questions[i].first_mistake.empty())
        script.sql.push_back(render(questions[i].first_mistake, h, questions[i].limit, ilike));
      script.sql.push_back(render(questions[i].sql, h, questions[i].limit, ilike));
      script.code = {"print('rows read')"};
      script.habit = h.habit;
      script.checker = h.checker;
      model.set_script(questions[i].question, script);
    }
    // A graph per habit: a server that ignores response_format is noticed afresh.
    AnswerGraph graph(db, AzureOpenAIChat35(server.compatible_settings("small")),
                      AzureOpenAIChat4(server.compatible_settings("large")));
    int answered = 0, silently_wrong = 0, failed = 0;
    for (std::size_t i = 0; i < questions.size(); ++i) {
      SCOPED_TRACE(questions[i].question);
      const int calls_before = model.total_calls();
      RunTrace trace;
      Value record;
      try {
        record = graph.invoke(Value{{"user_question", questions[i].question},
                                    {"save_path", save_path_.string()},
                                    {"max_iterations_pandas", 2},
                                    {"pandas_code", ""},
                                    {"python_executed_output", ""}},
                              &trace);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "the run failed: " << e.what();
        ++failed;
        continue;
      }
      const bool success = record["execution_success"] == true;
      const bool right = success && record["sql_execution_result"].back() == expected[i];
      if (right) ++answered;
      if (success && !right) {
        ++silently_wrong;
        ADD_FAILURE() << "rows " << record["sql_execution_result"].back() << " instead of "
                      << expected[i] << " for " << record["generated_sql_query"].dump();
      }
      EXPECT_FALSE(record["final_response"].get<std::string>().empty());
      if (h.answer_from_rows) {
        EXPECT_FALSE(trace.answer_fallback().empty());
        EXPECT_NE(record["final_response"].get<std::string>().find(expected[i]), std::string::npos);
      } else {
        EXPECT_EQ(trace.answer_fallback(), "");
      }
      // An easy question costs what it always did: query, check, code, answer.
      if (!h.habit && !h.checker && questions[i].first_mistake.empty()) {
        EXPECT_EQ(model.total_calls() - calls_before, 4);
      }
    }
    std::cout << "[ habits ] " << dialect << ", " << h.name << ": " << answered << "/"
              << questions.size() << " with the expected rows, " << silently_wrong
              << " silently wrong, " << failed << " failed runs\n";
    EXPECT_GE(answered, 9);
    EXPECT_EQ(silently_wrong, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, ModelHabits, testing::Values("sqlite", "postgresql", "mysql"),
                         [](const auto& engine) { return engine.param; });

}  // namespace
}  // namespace answer_graph
