// Running a question the way every host does: checks before any model call, and a result that
// says plainly whether the run answered, gave up or failed, with the rows the answer came from.
#include "answer_graph/question_run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "test_support/fake_chat_server.hpp"
#include "test_support/files.hpp"
#include "test_support/scripted_model.hpp"

namespace answer_graph {
namespace {

namespace fs = std::filesystem;
using test_support::ScriptedModel;
using testing::HasSubstr;

// Each case pairs a question with the phrase its refusal must contain, where an empty phrase means
// question_problem must return nothing. The German question shows that valid non-ASCII UTF-8
// passes, while a lone byte such as \xe9 or the pair \xff\xfe is not valid UTF-8 and is refused.
TEST(QuestionProblem, BlankAndBrokenQuestionsAreRefusedWithTheReason) {
  struct Case {
    std::string question;
    std::string problem;  // "" when the question may be asked
  };
  const std::vector<Case> cases = {
      {"How many orders?", ""},      {"Wie viele Bestellungen gab es im März?", ""},
      {"", "the question is empty"}, {" \t\n ", "the question is empty"},
      {"caf\xe9?", "not UTF-8"},     {"\xff\xfe", "not UTF-8"},
  };
  for (const auto& c : cases) {
    const auto problem = question_problem(c.question);
    if (c.problem.empty()) {
      // gtest evaluates the streamed message only when the check fails, so *problem is
      // dereferenced only when a reason is present and can be shown.
      EXPECT_FALSE(problem) << c.question << ": " << *problem;
    } else {
      // ASSERT ends the test here, so the next line never dereferences an empty result.
      ASSERT_TRUE(problem) << c.question;
      EXPECT_THAT(*problem, HasSubstr(c.problem));
    }
  }
}

TEST(StepLabel, NodesAreNamedInPeoplesWords) {
  // step_label maps a node name to display words, and any name it does not know comes back
  // unchanged.
  EXPECT_EQ(step_label("sql_generation_node"), "Writing SQL");
  EXPECT_EQ(step_label("sql_execution_node"), "Running SQL");
  EXPECT_EQ(step_label("final_response_generation_node"), "Writing the answer");
  EXPECT_EQ(step_label("some_new_node"), "some_new_node");
  EXPECT_TRUE(is_bookkeeping_step("sql_error_handler_node"));
  EXPECT_FALSE(is_bookkeeping_step("pandas_executor_node"));

  // step_failure reads a node's update. For SQL execution with execution_success false, the result
  // text is the failure, and "None" becomes "the query gave no rows". A successful update gives no
  // failure at all.
  state_graph::Update refused(Value{{"sql_execution_result", Value::array({"no such table: x"})},
                                    {"execution_success", false}});
  EXPECT_EQ(step_failure("sql_execution_node", refused), "no such table: x");
  state_graph::Update empty(
      Value{{"sql_execution_result", Value::array({"None"})}, {"execution_success", false}});
  EXPECT_EQ(step_failure("sql_execution_node", empty), "the query gave no rows");
  state_graph::Update rows(
      Value{{"sql_execution_result", Value::array({"[(1,)]"})}, {"execution_success", true}});
  EXPECT_FALSE(step_failure("sql_execution_node", rows));
  // For the executor node, the failure comes from python_error_message when
  // python_execution_success is false.
  state_graph::Update code(Value{{"python_execution_success", false},
                                 {"python_error_message", "NameError: name 'x' is not defined"}});
  EXPECT_EQ(step_failure("pandas_executor_node", code), "NameError: name 'x' is not defined");
}

class QuestionRunTest : public testing::Test {
 protected:
  void SetUp() override {
    // The directory name joins the process id and the test name, so tests and parallel runs of the
    // binary never share a database. remove_all clears anything an earlier aborted run left
    // behind.
    dir_ =
        fs::temp_directory_path() / ("askdb-run-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "charts");
    const fs::path db_path = dir_ / "shop.db";
    sql_database::create_database_from_sql(db_path.string(),
                                           test_support::read_file(ASKDB_DEMO_SEED));
    // db_ is optional because the database can only be built here, once the seeded file exists,
    // and it must exist before the graph that is given *db_.
    db_.emplace(sql_database::CustomSQLDatabase::from_uri("sqlite:///" + db_path.string()));
    graph_ =
        std::make_unique<AnswerGraph>(*db_, AzureOpenAIChat35(server_.compatible_settings("small")),
                                      AzureOpenAIChat4(server_.compatible_settings("large")));
  }
  void TearDown() override { fs::remove_all(dir_); }

  QuestionRequest request(const std::string& question) const {
    // The chart directory exists because SetUp created it; a save_path that does not exist is
    // refused before any model call.
    return QuestionRequest{question, (dir_ / "charts").string(), 1, ""};
  }

  fs::path dir_;
  std::optional<sql_database::CustomSQLDatabase> db_;
  test_support::FakeChatServer server_;
  // model_ takes server_ in its initialiser, which relies on server_ being declared first and so
  // constructed first.
  ScriptedModel model_{server_};
  std::unique_ptr<AnswerGraph> graph_;
};

TEST_F(QuestionRunTest, AnAnsweredRunCarriesTheRowsOfItsLastGoodQuery) {
  // The first query names a missing table and the second is correct. The result must carry the
  // second query's columns and rows, and queries must list both attempts in order.
  ScriptedModel::Script script;
  script.sql = {"SELECT name FROM nowhere",
                "SELECT category_id, name FROM categories ORDER BY category_id LIMIT 2"};
  script.code = {"print('two categories')"};
  model_.set_default(script);
  const QuestionResult r = run_question(*graph_, request("Two categories?"));
  ASSERT_EQ(r.outcome, Outcome::answered) << r.failure_message();
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.result->columns,
            (std::vector<sql_database::Column>{{"category_id", "integer"}, {"name", "text"}}));
  // The expected rows come from running the same SQL directly on the database.
  EXPECT_EQ(r.result->rows, db_->query(script.sql[1]).rows);
  ASSERT_EQ(r.queries.size(), 2u);
  EXPECT_FALSE(r.queries[0].ok);
  EXPECT_THAT(r.queries[0].error, HasSubstr("no such table: nowhere"));
  EXPECT_TRUE(r.queries[1].ok);
  EXPECT_EQ(r.answer, r.record["final_response"]);
  const Value json = r.to_json();
  EXPECT_EQ(json["outcome"], "answered");
  EXPECT_EQ(json["row_count"], 2);
  // The notes list is empty because the answer call did not fall back.
  EXPECT_EQ(json["notes"], Value::array());
  EXPECT_EQ(json["trace"]["totals"]["model_calls"], r.trace["totals"]["model_calls"]);
  // The record keeps its 25 fields first, in order.
  EXPECT_EQ(json.begin().key(), "user_question");
}

// The database's notes reach the model where the SQL is written: a table's and a column's
// description beside their schema, and after the schemas the business term the question uses
// and the closest verified example, within the notes' budget; terms and examples the question
// does not touch stay out.
TEST_F(QuestionRunTest, NotesReachTheSqlGenerationRequest) {
  // One table note with one column note, two glossary terms and three examples. Only the term and
  // example the question touches should reach the prompt.
  auto notes = std::make_shared<sql_database::DatabaseNotes>();
  notes->tables = {{"orders",
                    "One row per checkout; cancelled orders stay.",
                    {{"shipping_cost", "Euros, paid by the customer.", 0}},
                    0}};
  notes->glossary = {{"big spender",
                      "a customer whose orders add up to more than 500",
                      {"customers", "orders"},
                      0},
                     {"dormant", "a customer without an order in the last year", {"customers"}, 0}};
  notes->examples = {
      {"How many customers live in Canada?",
       "SELECT COUNT(*) FROM customers WHERE country = 'Canada'", 0},
      {"Which products were discontinued?", "SELECT name FROM products WHERE discontinued = 1", 0},
      {"How many orders were cancelled?", "SELECT COUNT(*) FROM orders WHERE status = 'cancelled'",
       0}};
  notes->max_examples = 2;
  notes->max_context_chars = 600;
  sql_database::DatabaseOptions options;
  options.notes = notes;
  // A second database on the same file, built with the notes, while graph_ keeps the plain one.
  const auto with_notes = sql_database::CustomSQLDatabase::from_uri(
      "sqlite:///" + (dir_ / "shop.db").string(), options);
  AnswerGraph graph(with_notes, AzureOpenAIChat35(server_.compatible_settings("small")),
                    AzureOpenAIChat4(server_.compatible_settings("large")));
  ScriptedModel::Script script;
  script.sql = {"SELECT COUNT(*) FROM customers"};
  model_.set_default(script);
  const QuestionResult r = run_question(graph, request("How many big spenders live in Canada?"));
  ASSERT_EQ(r.outcome, Outcome::answered) << r.failure_message();

  std::string prompt;
  // The SQL-writing request is the one bound to the SQLQueryInput schema; element 1 of its
  // messages is the user message, and the last such request is kept.
  for (const auto& req : server_.requests())
    if (req.schema_name() == "SQLQueryInput") prompt = req.messages()[1]["content"];
  ASSERT_FALSE(prompt.empty());
  EXPECT_THAT(prompt,
              HasSubstr("-- One row per checkout; cancelled orders stay.\nCREATE TABLE orders"));
  EXPECT_THAT(
      prompt,
      HasSubstr("  shipping_cost NUMERIC(8, 2) NOT NULL, -- Euros, paid by the customer.\n"));
  // The notes block begins after a blank line, and everything from there to the end of the prompt
  // counts against the budget.
  const std::size_t block_at = prompt.find("\n\n-- Notes kept for this database");
  ASSERT_NE(block_at, std::string::npos);
  const std::string block = prompt.substr(block_at);
  EXPECT_LE(block.size(), notes->max_context_chars);
  EXPECT_THAT(block, HasSubstr("-- Term \"big spender\": a customer whose orders add up to more "
                               "than 500 (tables: customers, orders)\n"));
  EXPECT_THAT(block,
              HasSubstr("-- Example question: How many customers live in Canada?\n"
                        "--   SQL: SELECT COUNT(*) FROM customers WHERE country = 'Canada'\n"));
  EXPECT_THAT(block, Not(HasSubstr("dormant")));
  EXPECT_THAT(block, Not(HasSubstr("discontinued")));
  EXPECT_THAT(block, testing::EndsWith("-- End of the notes."));
  // The block closes the schema text: the prompt's own words follow it unchanged.
  EXPECT_EQ(prompt.find("How many big spenders live in Canada?\n Schemas_from_relevant_tables: "),
            0u);
}

TEST_F(QuestionRunTest, ARunThatGivesUpHasNoRowsAndSaysWhy) {
  ScriptedModel::Script script;
  // The model repeats the DELETE each time it is asked, so the read-only refusal never goes away
  // and the run gives up.
  script.sql = {"DELETE FROM orders"};
  model_.set_default(script);
  const QuestionResult r = run_question(*graph_, request("Delete the orders"));
  EXPECT_EQ(r.outcome, Outcome::gave_up);
  EXPECT_FALSE(r.result);
  // The refused statement, its repeat (not run again) and the one after the rewrite.
  EXPECT_EQ(r.queries.size(), 3u);
  // Every recorded attempt carries the same refusal text, including the repeat that was not run
  // again.
  for (const auto& q : r.queries) EXPECT_THAT(q.error, HasSubstr("read-only statements only"));
  EXPECT_EQ(r.to_json()["outcome"], "gave_up");
  // A run that gave up still serialises, with an empty rows array.
  EXPECT_EQ(r.to_json()["rows"], Value::array());
}

TEST_F(QuestionRunTest, AFailedRunNamesTheStepWhatFailedAndWhatToDo) {
  // Every request gets a 503 reply, so the run fails at its first model call, the one that writes
  // SQL.
  server_.set_responder([](const test_support::RecordedRequest&) {
    return test_support::Reply::error(503, "unavailable", "down for maintenance");
  });
  const QuestionResult r = run_question(*graph_, request("Anything?"));
  EXPECT_EQ(r.outcome, Outcome::failed);
  EXPECT_EQ(r.failure, FailureKind::model_service);
  EXPECT_EQ(r.failed_step, "Writing SQL");
  EXPECT_THAT(r.error, HasSubstr("down for maintenance"));
  EXPECT_THAT(r.failure_message(), HasSubstr("Writing SQL failed: the model service"));
  EXPECT_THAT(r.advice, HasSubstr("askdb doctor"));
  // The record is null because the graph never produced one.
  EXPECT_TRUE(r.record.is_null());
  EXPECT_EQ(r.to_json()["failed_step"], "Writing SQL");
}

TEST_F(QuestionRunTest, QuestionsThatCannotBeAskedCostNoModelCall) {
  // Each check happens before the graph runs: a blank question, a question that is not UTF-8 and a
  // missing save_path all throw std::invalid_argument.
  EXPECT_THROW(run_question(*graph_, request("   ")), std::invalid_argument);
  EXPECT_THROW(run_question(*graph_, request("caf\xe9")), std::invalid_argument);
  QuestionRequest missing = request("How many?");
  missing.save_path = (dir_ / "no-such-dir").string();
  EXPECT_THROW(run_question(*graph_, missing), std::invalid_argument);
  // No request reached the server, so the refused questions cost no model call.
  EXPECT_EQ(server_.request_count(), 0u);
}

}  // namespace
}  // namespace answer_graph
