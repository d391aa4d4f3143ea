// askdb chat and askdb history, run as a user runs them: through a pipe (one question per line)
// and on a pseudo-terminal (line editing, Ctrl-C in the middle of a question), against the
// scripted model over HTTP and a real SQLite database; the history in a real store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "sql_database/custom_sql_database.hpp"
#include "test_support/customer_conversation.hpp"
#include "test_support/fake_chat_server.hpp"
#include "test_support/files.hpp"
#include "test_support/process.hpp"
#include "test_support/scripted_model.hpp"
#include "test_support/terminal.hpp"

namespace {

namespace fs = std::filesystem;
using state_graph::Value;
using test_support::ProcessOptions;
using test_support::ProcessResult;
using test_support::ScriptedModel;
using testing::HasSubstr;
using testing::Not;

using namespace test_support::customer_conversation;

class AskdbChat : public testing::Test {
 protected:
  void SetUp() override {
    db_path_ = dir_.path() / "shop.db";
    sql_database::create_database_from_sql(db_path_.string(),
                                           test_support::read_file(ASKDB_DEMO_SEED));
    test_support::customer_conversation::script(model_, test_support::habits::json_with_prose(),
                                                test_support::habits::python_dict());
  }

  void script(const std::string& question, const std::string& sql, const std::string& code) {
    ScriptedModel::Script s;
    s.sql = {sql};
    s.code = {code};
    model_.set_script(question, s);
  }

  std::map<std::string, std::optional<std::string>> env() const {
    return {{"ASKDB_CHAT_PROVIDER", "openai_compatible"},
            {"OPENAI_BASE_URL", server_.openai_base_url()},
            {"OPENAI_API_KEY", "k"},
            {"ASKDB_CHAT35_MODEL", "small"},
            {"ASKDB_CHAT4_MODEL", "large"},
            {"ASKDB_CHAT_MAX_RETRIES", "0"},
            {"AZURE_OPENAI_ENDPOINT", std::nullopt},
            {"ASKDB_HISTORY_STORE", std::nullopt},
            {"LANG", "C"},
            {"LC_ALL", std::nullopt},
            {"XDG_DATA_HOME", (dir_.path() / "data").string()},
            {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
            {"ASKDB_DB", std::nullopt}};
  }

  ProcessResult askdb(std::vector<std::string> args, const std::string& input = "",
                      std::map<std::string, std::optional<std::string>> extra_env = {}) const {
    ProcessOptions options;
    options.env = env();
    for (auto& [k, v] : extra_env) options.env[k] = v;
    options.working_directory = dir_.str();
    options.stdin_text = input;
    args.insert(args.begin(), ASKDB_BINARY);
    return test_support::run_process(args, options);
  }

  std::string db_uri() const { return "sqlite:///" + db_path_.string(); }

  int calls(const std::string& schema) const {
    const auto all = model_.calls_by_schema();
    const auto it = all.find(schema);
    return it == all.end() ? 0 : it->second;
  }

  test_support::TempDir dir_;
  fs::path db_path_;
  test_support::FakeChatServer server_;
  ScriptedModel model_{server_};
};

TEST_F(AskdbChat, AConversationThroughAPipeWithItsCommandsAndItsHistory) {
  const std::string input = std::string(kFirst) + "\n" + kSecond + "\n/sql\n/rows\n" + kThird +
                            "\n/export top.csv\n/tables\n/nonsense\n\n/help\n";
  const auto r = askdb({"chat", "--db", db_uri()}, input);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Answers on standard output, in order, with the command outputs between them.
  const auto first = r.out.find("Answer: customers counted");
  const auto second = r.out.find("Answer: per country");
  const auto sql = r.out.find(std::string(kSecondSql) + "\n");
  const auto rows = r.out.find("Germany", sql);
  const auto third = r.out.find("Answer: top two");
  const auto tables = r.out.find("order_items\n");
  ASSERT_NE(first, std::string::npos) << r.out;
  ASSERT_NE(third, std::string::npos) << r.out << r.err;
  EXPECT_LT(first, second);
  EXPECT_LT(second, sql);
  EXPECT_LT(sql, rows);
  EXPECT_LT(rows, third);
  EXPECT_LT(third, tables);
  EXPECT_THAT(r.out, HasSubstr("/export FILE"));  // the help
  // What each follow-up was understood as; the first question needed no call, each follow-up one.
  EXPECT_THAT(r.err, HasSubstr(std::string("understood as: ") + kSecondMeant));
  EXPECT_THAT(r.err, HasSubstr(std::string("understood as: ") + kThirdMeant));
  EXPECT_THAT(r.err, HasSubstr("unknown command /nonsense"));
  EXPECT_EQ(calls("StandaloneQuestionOutput"), 2);
  EXPECT_EQ(calls("SQLQueryInput"), 3);
  // The third turn's call was shown the first two turns.
  std::string third_call;
  for (const auto& req : server_.requests())
    if (req.schema_name() == "StandaloneQuestionOutput") third_call = req.last_message_content();
  EXPECT_THAT(third_call, HasSubstr(kFirstSql));
  EXPECT_THAT(third_call, HasSubstr(kSecondMeant));
  EXPECT_THAT(third_call, HasSubstr("Germany"));
  // /export wrote the rows of the last answer.
  auto db = sql_database::CustomSQLDatabase::from_uri(db_uri());
  const auto top = db.query(kThirdSql);
  std::string expected = "country,customers\r\n";
  for (const auto& row : top.rows)
    expected += row[0].get<std::string>() + "," + row[1].dump() + "\r\n";
  EXPECT_EQ(test_support::read_file(dir_.path() / "top.csv"), expected);

  // The history kept the three turns of one conversation.
  const auto listed = askdb({"history"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr(kFirst));
  EXPECT_THAT(listed.out, HasSubstr(std::string(kThird) + "  (follow-up 3)"));
  const auto json = askdb({"history", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const Value turns = Value::parse(json.out);
  ASSERT_EQ(turns.size(), 3u);
  EXPECT_EQ(turns[0]["question"], kThird);
  EXPECT_EQ(turns[0]["understood_as"], kThirdMeant);
  EXPECT_EQ(turns[0]["conversation_id"], turns[2]["conversation_id"]);
  EXPECT_EQ(turns[0]["rows"].size(), 2u);
  EXPECT_EQ(turns[1]["sql"], kSecondSql);
  const auto shown = askdb({"history", "show", std::to_string(turns[0]["id"].get<int>())});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_THAT(shown.out, HasSubstr(std::string("Understood as: ") + kThirdMeant));
  EXPECT_THAT(shown.out, HasSubstr(kThirdSql));
  EXPECT_THAT(shown.out, HasSubstr(top.rows[0][0].get<std::string>()));
  EXPECT_THAT(shown.out, HasSubstr("Answer: top two"));
  EXPECT_EQ(askdb({"history", "show", "999"}).exit_code, 2);
  // No key or password went into the store.
  const std::string stored = test_support::read_file(dir_.path() / "data" / "askdb" / "history.db");
  EXPECT_THAT(stored, Not(HasSubstr("OPENAI_API_KEY")));

  // Clearing asks for --yes when nobody can be asked.
  const auto refused = askdb({"history", "clear"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_THAT(refused.err, HasSubstr("--yes"));
  const auto cleared = askdb({"history", "clear", "--yes"});
  ASSERT_EQ(cleared.exit_code, 0) << cleared.err;
  EXPECT_THAT(cleared.err, HasSubstr("removed 3 questions"));
  EXPECT_THAT(askdb({"history"}).err, HasSubstr("the history is empty"));
}

TEST_F(AskdbChat, NewStartsAfreshAndFailuresSetTheExitStatus) {
  const std::string input = std::string(kFirst) + "\n/new\n" + kSecond + "\n";
  // After /new, the follow-up is a first question: asked as typed, with no extra call. Asked as
  // typed, the model's query for it fails on this database every time.
  script(kSecond, "SELECT nothing FROM nowhere", "print('unused')");
  const auto r = askdb({"chat", "--db", db_uri()}, input);
  EXPECT_EQ(r.exit_code, 3) << r.err;  // the SQL path gave up on the last question
  EXPECT_EQ(calls("StandaloneQuestionOutput"), 0);
  EXPECT_THAT(r.err, HasSubstr("a new conversation"));
  EXPECT_THAT(r.err, Not(HasSubstr("understood as")));
}

TEST_F(AskdbChat, AStoreThatFailsIsReportedAndQuestionsAreStillAnswered) {
  fs::create_directories(dir_.path() / "a-directory.db");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    const char* warning;  // "" when none is expected
  };
  const std::vector<Case> cases = {
      {"a folder for a file",
       {"--history-store", (dir_.path() / "a-directory.db").string()},
       {},
       "not kept in the history"},
      {"a server that is not there",
       {},
       {{"ASKDB_HISTORY_STORE", "postgresql://u:pw-not-shown@127.0.0.1:1/h"}},
       "postgresql://u@127.0.0.1:1/h"},
      {"the history off", {"--history-store", "off"}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"chat", "--db", db_uri()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = askdb(args, std::string(kFirst) + "\n", c.env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Answer: customers counted"));
    if (*c.warning) {
      EXPECT_THAT(r.err, HasSubstr(c.warning));
    }
    EXPECT_THAT(r.err, Not(HasSubstr("pw-not-shown")));
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "data" / "askdb" / "history.db"));
}

TEST_F(AskdbChat, AskKeepsItsQuestionInTheHistoryToo) {
  const auto r = askdb({"ask", "--db", db_uri(), kFirst});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(calls("StandaloneQuestionOutput"), 0);
  const auto json = askdb({"history", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const Value turns = Value::parse(json.out);
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0]["question"], kFirst);
  EXPECT_EQ(turns[0]["sql"], kFirstSql);
  EXPECT_EQ(turns[0]["outcome"], "answered");
  EXPECT_EQ(turns[0]["model_calls"], 4);
  EXPECT_GT(turns[0]["prompt_tokens"].get<int>(), 0);
}

TEST_F(AskdbChat, OnATerminalCtrlCCancelsTheQuestionAndTheChatGoesOn) {
  test_support::TerminalProcess chat({ASKDB_BINARY, "chat", "--db", db_uri()}, env(), dir_.str());
  std::size_t at = chat.wait_for("askdb> ", 0);
  ASSERT_NE(at, std::string::npos) << chat.screen();
  // Ctrl-C at the prompt clears the line being typed.
  chat.type("half a question");
  at = chat.wait_for("half a question", at);  // the prompt has read it
  ASSERT_NE(at, std::string::npos) << chat.screen();
  chat.type("\x03");
  at = chat.wait_for("askdb> ", at);
  ASSERT_NE(at, std::string::npos) << chat.screen();

  // Letters beyond ASCII reach the chat whole, whatever the locale.
  chat.type("/café\r");
  at = chat.wait_for("unknown command /café (", at);
  ASSERT_NE(at, std::string::npos) << chat.screen();

  // A question whose model calls take long: Ctrl-C once it is under way.
  model_.set_delay(std::chrono::seconds(30));
  const std::size_t before = server_.request_count();
  chat.type(std::string(kFirst) + "\r");
  for (int i = 0; i < 600 && server_.request_count() == before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GT(server_.request_count(), before) << chat.screen();
  chat.type("\x03");
  at = chat.wait_for("cancelled", at);
  ASSERT_NE(at, std::string::npos) << chat.screen();
  at = chat.wait_for("askdb> ", at);
  ASSERT_NE(at, std::string::npos) << chat.screen();

  // The chat goes on: the next question is answered, as a first question (the cancelled one is
  // not part of the conversation).
  model_.set_delay(std::chrono::milliseconds(0));
  chat.type(std::string(kSecond) + "\r");
  // Its analysis code ran (the terminal's Ctrl-C reached the analysis worker too; a worker that
  // died of it is started again).
  at = chat.wait_for("Answer: ok", at, std::chrono::seconds(120));
  ASSERT_NE(at, std::string::npos) << chat.screen();
  EXPECT_EQ(calls("StandaloneQuestionOutput"), 0);
  at = chat.wait_for("askdb> ", at);
  ASSERT_NE(at, std::string::npos) << chat.screen();
  // The prompt's history brings the question back with the up arrow.
  chat.type("\x1b[A");
  ASSERT_NE(chat.wait_for(kSecond, at), std::string::npos) << chat.screen();
  chat.type("\x15");  // Ctrl-U: clear the line again
  chat.type("\x04");  // Ctrl-D leaves
  EXPECT_EQ(chat.wait(std::chrono::seconds(60)), 0) << chat.screen();

  const auto json = askdb({"history", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const Value turns = Value::parse(json.out);
  ASSERT_EQ(turns.size(), 1u) << json.out;
  EXPECT_EQ(turns[0]["question"], kSecond);
  EXPECT_EQ(turns[0]["turn_number"], 1);
  EXPECT_TRUE(fs::exists(dir_.path() / "data" / "askdb" / "chat_history"));
}

}  // namespace
