// Follow-ups understood with the earlier turns, through the real graph, a real SQLite database and
// the scripted model over HTTP: what reaches the model, what it costs, and how messy answers and
// failures of the follow-up call come out.
#include "conversation/conversation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "test_support/customer_conversation.hpp"
#include "test_support/fake_chat_server.hpp"
#include "test_support/files.hpp"
#include "test_support/scripted_model.hpp"

namespace conversation {
namespace {

namespace fs = std::filesystem;
using test_support::RecordedRequest;
using test_support::ScriptedModel;
using testing::HasSubstr;
using testing::Not;

using namespace test_support::customer_conversation;

class ConversationTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "charts");
    const fs::path db_path = dir_.path() / "shop.db";
    sql_database::create_database_from_sql(db_path.string(),
                                           test_support::read_file(ASKDB_DEMO_SEED));
    db_.emplace(sql_database::CustomSQLDatabase::from_uri("sqlite:///" + db_path.string()));
    answer_graph::GraphOptions options;
    options.sandbox_analysis_code = false;  // the sandbox is not what these tests are about
    graph_ = std::make_unique<answer_graph::AnswerGraph>(
        *db_, answer_graph::AzureOpenAIChat35(server_.compatible_settings("small")),
        answer_graph::AzureOpenAIChat4(server_.compatible_settings("large")), options);
    resolver_ = std::make_unique<FollowUpResolver>(graph_->response_model());
    test_support::customer_conversation::script(model_);
  }

  void follow_up(const std::string& typed, const std::string& meant,
                 ScriptedModel::Habit habit = {}) {
    ScriptedModel::Script s;
    s.standalone_question = meant;
    s.habit = habit;
    model_.set_script(typed, s);
  }

  answer_graph::QuestionRequest request(const std::string& question) const {
    return answer_graph::QuestionRequest{question, (dir_.path() / "charts").string(), 1, ""};
  }

  std::vector<RecordedRequest> requests_for(const std::string& schema) const {
    std::vector<RecordedRequest> out;
    for (const auto& r : server_.requests())
      if (r.schema_name() == schema) out.push_back(r);
    return out;
  }

  test_support::TempDir dir_;
  std::optional<sql_database::CustomSQLDatabase> db_;
  test_support::FakeChatServer server_;
  ScriptedModel model_{server_};
  std::unique_ptr<answer_graph::AnswerGraph> graph_;
  std::unique_ptr<FollowUpResolver> resolver_;
};

TEST_F(ConversationTest, ThreeTurnsEachUnderstoodWithTheTurnsBefore) {
  follow_up(kSecond, kSecondMeant);
  follow_up(kThird, kThirdMeant);
  Conversation c;
  const int before = static_cast<int>(server_.request_count());
  const TurnResult first = c.ask(*graph_, *resolver_, request(kFirst), "sqlite:///shop.db");
  const int first_calls = static_cast<int>(server_.request_count()) - before;
  ASSERT_EQ(first.result.outcome, answer_graph::Outcome::answered)
      << first.result.failure_message();
  EXPECT_FALSE(first.understanding.from_model);
  EXPECT_EQ(first.record.understood_as, kFirst);
  EXPECT_TRUE(requests_for("StandaloneQuestionOutput").empty()) << "a first question costs none";

  const TurnResult second = c.ask(*graph_, *resolver_, request(kSecond), "sqlite:///shop.db");
  const int second_calls = static_cast<int>(server_.request_count()) - before - first_calls;
  ASSERT_EQ(second.result.outcome, answer_graph::Outcome::answered)
      << second.result.failure_message();
  EXPECT_EQ(second_calls, first_calls + 1) << "a follow-up costs exactly one call more";
  EXPECT_EQ(second.record.question, kSecond);
  EXPECT_EQ(second.record.understood_as, kSecondMeant);
  EXPECT_EQ(second.record.sql, kSecondSql);
  EXPECT_EQ(second.result.record["user_question"], kSecondMeant);
  EXPECT_EQ(second.result.record["follow_up_question"], Value::array({kSecond}));
  EXPECT_EQ(first.result.record["follow_up_question"], Value::array());
  EXPECT_EQ(second.record.model_calls, first.record.model_calls + 1);

  const TurnResult third = c.ask(*graph_, *resolver_, request(kThird), "sqlite:///shop.db");
  ASSERT_EQ(third.result.outcome, answer_graph::Outcome::answered)
      << third.result.failure_message();
  EXPECT_EQ(third.record.understood_as, kThirdMeant);
  EXPECT_EQ(third.record.turn_number, 3);
  EXPECT_EQ(third.record.conversation_id, c.id());
  EXPECT_EQ(third.record.rows.size(), 2u);
  ASSERT_EQ(c.turns().size(), 3u);

  // On the wire: each follow-up call saw every earlier turn's question, SQL and rows.
  const auto calls = requests_for("StandaloneQuestionOutput");
  ASSERT_EQ(calls.size(), 2u);
  const std::string second_prompt = calls[0].last_message_content();
  EXPECT_THAT(second_prompt, HasSubstr(kFirst));
  EXPECT_THAT(second_prompt, HasSubstr(kFirstSql));
  const std::string count = db_->query(kFirstSql).rows.at(0).at(0).dump();
  EXPECT_THAT(second_prompt, HasSubstr("Result:\ncustomers\n" + count + "\n"));
  EXPECT_THAT(second_prompt, HasSubstr("<follow_up_question>\nand per country?"));
  const std::string third_prompt = calls[1].last_message_content();
  for (const char* part : {kFirst, kFirstSql, kSecond, kSecondMeant, kSecondSql, kThird})
    EXPECT_THAT(third_prompt, HasSubstr(part));
  const auto& top = second.record.rows.at(0);
  EXPECT_THAT(third_prompt, HasSubstr(top.at(0).get<std::string>() + " | " + top.at(1).dump()));
  // The graph ran on the standalone questions.
  const auto sql_calls = requests_for("SQLQueryInput");
  ASSERT_EQ(sql_calls.size(), 3u);
  EXPECT_THAT(sql_calls[1].body, HasSubstr(kSecondMeant));
  EXPECT_THAT(sql_calls[2].body, HasSubstr(kThirdMeant));
  EXPECT_THAT(sql_calls[2].body, Not(HasSubstr(kThird)));
}

TEST_F(ConversationTest, MessyAnswersOfTheFollowUpCallAreRead) {
  struct Case {
    const char* name;
    ScriptedModel::Habit habit;
  };
  const std::vector<Case> cases = {
      {"prose around the JSON", test_support::habits::json_with_prose()},
      {"a Python dict", test_support::habits::python_dict()},
      {"the field named wrongly once", test_support::habits::wrong_field_once()},
      {"response_format ignored", test_support::habits::ignores_response_format()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string typed = std::string("and per country? (") + c.name + ")";
    follow_up(typed, kSecondMeant, c.habit);
    Conversation conversation;
    ASSERT_EQ(conversation.ask(*graph_, *resolver_, request(kFirst), "db").result.outcome,
              answer_graph::Outcome::answered);
    const TurnResult r = conversation.ask(*graph_, *resolver_, request(typed), "db");
    EXPECT_EQ(r.result.outcome, answer_graph::Outcome::answered) << r.result.failure_message();
    EXPECT_EQ(r.record.understood_as, kSecondMeant);
  }
}

TEST_F(ConversationTest, AFailedFollowUpCallFailsTheTurnWhichIsNoContextLater) {
  struct Case {
    const char* name;
    test_support::Reply reply;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"empty question", test_support::Reply::json_answer(Value{{"standalone_question", "  "}}),
       "empty standalone_question"},
      {"no such field", test_support::Reply::json_answer(Value{{"question", "per country"}}),
       "standalone_question"},
      {"refusal", test_support::Reply::refusal("I cannot help with that"),
       "I cannot help with that"},
      {"service down", test_support::Reply::error(503, "unavailable", "down for maintenance"),
       "down for maintenance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string typed = std::string("and per country? (") + c.name + ")";
    follow_up(typed, kSecondMeant,
              [reply = c.reply](const std::string& schema, const Value& record,
                                const RecordedRequest& request) {
                if (schema == "StandaloneQuestionOutput") return reply;
                return test_support::habits::clean(schema, record, request);
              });
    Conversation conversation;
    ASSERT_EQ(conversation.ask(*graph_, *resolver_, request(kFirst), "db").result.outcome,
              answer_graph::Outcome::answered);
    const std::size_t before = server_.request_count();
    const TurnResult r = conversation.ask(*graph_, *resolver_, request(typed), "db");
    EXPECT_EQ(r.result.outcome, answer_graph::Outcome::failed);
    EXPECT_EQ(r.result.failed_step, kUnderstandingStep);
    EXPECT_THAT(r.result.error, HasSubstr(c.error));
    EXPECT_EQ(r.record.outcome, "failed");
    EXPECT_THAT(r.record.answer, HasSubstr("Understanding the follow-up failed"));
    // Only the follow-up call (and the client's own retries of it) went out: the graph never ran.
    const auto all = server_.requests();
    ASSERT_GT(all.size(), before);
    for (std::size_t i = before; i < all.size(); ++i)
      EXPECT_EQ(all[i].schema_name(), "StandaloneQuestionOutput");
    ASSERT_EQ(conversation.turns().size(), 2u);
    EXPECT_FALSE(conversation.turns()[1].usable_as_context());
  }
}

TEST(FollowUpPrompt, EarlierTurnsAreBoundedNewestKept) {
  std::vector<TurnRecord> turns;
  for (int i = 1; i <= 12; ++i) {
    TurnRecord t;
    t.turn_id = std::to_string(i);
    t.turn_number = i;
    t.question = "question " + std::to_string(i) + " " + std::string(300, 'q');
    t.sql = "SELECT " + std::to_string(i) + " " + std::string(2000, 's');
    t.outcome = i == 12 ? "failed" : "answered";
    t.columns = Value::array({Value{{"name", "n"}, {"type", "integer"}}});
    for (int r = 0; r < 50; ++r) t.rows.push_back(Value::array({r * 1000 + i}));
    t.row_count = 1000;
    turns.push_back(t);
  }
  FollowUpOptions options;
  options.max_turns = 6;
  options.preview_rows = 3;
  options.max_field_chars = 400;
  options.max_context_chars = 2500;
  const auto messages = follow_up_prompt(turns, "and then?", options);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].role, "system");
  const std::string& user = messages[1].content;
  EXPECT_LE(user.size(), options.max_context_chars + 200);
  // The newest usable turn is in; the failed one, the oldest, and rows past the preview are not.
  EXPECT_THAT(user, HasSubstr("question 11 "));
  EXPECT_THAT(user, Not(HasSubstr("question 12 ")));
  EXPECT_THAT(user, Not(HasSubstr("question 1 ")));
  EXPECT_THAT(user, Not(HasSubstr("question 5 ")));
  EXPECT_THAT(user, HasSubstr("\n2011\n"));
  EXPECT_THAT(user, Not(HasSubstr("\n3011\n")));
  EXPECT_THAT(user, HasSubstr("(997 more rows not shown)"));
  EXPECT_THAT(user, HasSubstr("…"));
  EXPECT_THAT(user, HasSubstr("<follow_up_question>\nand then?\n</follow_up_question>"));
  // Under the budget, one turn always goes in, however long it is.
  options.max_context_chars = 10;
  EXPECT_THAT(follow_up_prompt(turns, "x", options)[1].content, HasSubstr("question 11 "));
}

TEST(TurnRecord, PasswordsNeverReachTheRecord) {
  struct Case {
    std::string uri;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"postgresql://ann:s3cret@db.example:5432/shop", "postgresql://ann@db.example:5432/shop"},
      {"mysql://root:p%40ss@127.0.0.1/x?ssl=1", "mysql://root@127.0.0.1/x?ssl=1"},
      {"postgresql://ann@host/db", "postgresql://ann@host/db"},
      {"sqlite:///home/ann/shop.db", "sqlite:///home/ann/shop.db"},
      {"/home/ann/shop:1.db", "/home/ann/shop:1.db"},
      {"postgresql://host/db?user=a@b", "postgresql://host/db?user=a@b"},
  };
  for (const auto& c : cases) EXPECT_EQ(without_password(c.uri), c.kept) << c.uri;
}

TEST(TurnRecord, JsonRoundTripAndWrongKinds) {
  TurnRecord t;
  t.id = 7;
  t.turn_id = new_id();
  t.question = "q";
  t.rows = Value::array({Value::array({1, "a"})});
  t.seconds = 1.25;
  EXPECT_EQ(TurnRecord::from_json(t.to_json()).to_json(), t.to_json());
  EXPECT_EQ(t.turn_id.size(), 32u);
  EXPECT_NE(new_id(), new_id());
  EXPECT_THROW(TurnRecord::from_json(Value{{"turn_number", "two"}}), std::invalid_argument);
  EXPECT_THROW(TurnRecord::from_json(Value::array()), std::invalid_argument);
}

}  // namespace
}  // namespace conversation
