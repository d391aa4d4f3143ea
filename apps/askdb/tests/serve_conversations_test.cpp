// Conversations on `askdb serve`: follow-ups through the API, understood with the earlier turns
// (checked on the wire), kept across a restart in the SQLite store, and continued by a second
// server that shares a PostgreSQL store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "serve_fixture.hpp"
#include "test_support/customer_conversation.hpp"
#include "test_support/test_database.hpp"

namespace serve_test {
namespace {

using testing::HasSubstr;
using testing::Not;

using namespace test_support::customer_conversation;

// Tests conversations on the customer script with three questions. Its helpers ask through the
// API, read endpoints, collect the calls that rewrite follow-ups, and stop a server.
class ServeConversations : public ServeFixture {
 protected:
  void SetUp() override {
    // The base `SetUp` must run first, because it creates the directory and shop database that
    // every server here uses.
    ServeFixture::SetUp();
    test_support::customer_conversation::script(model_, test_support::habits::json_with_prose());
  }

  // Asks and returns the last event of the question (done or error) and the 202's body.
  std::pair<Event, Value> ask(const Server& server, const std::string& question,
                              const std::string& conversation_id = "") const {
    Value body{{"question", question}};
    // With no id the request starts a new conversation, and the server reports the new id in the
    // 202 body.
    if (!conversation_id.empty()) body["conversation_id"] = conversation_id;
    auto res = server.post_question(body);
    if (!res || res->status != 202) {
      ADD_FAILURE() << "not accepted: " << (res ? res->body : "no response");
      // A default pair has an empty event name, so the caller's `ASSERT_EQ` on the name fails as
      // well.
      return {};
    }
    const Value accepted = Value::parse(res->body);
    const auto events = server.events(accepted["id"]);
    if (events.empty()) {
      ADD_FAILURE() << "no events";
      return {};
    }
    // `events()` reads the stream to its end, so the back element is the question's final event.
    return {events.back(), accepted};
  }

  Value get(const Server& server, const std::string& path, int expected_status = 200) const {
    auto res = server.client().Get(path);
    if (!res) {
      ADD_FAILURE() << "no response for " << path;
      return Value();
    }
    EXPECT_EQ(res->status, expected_status) << path << ": " << res->body;
    // The body is parsed even on an unexpected status, so error bodies can still be examined by
    // callers.
    return Value::parse(res->body);
  }

  std::vector<test_support::RecordedRequest> follow_up_calls() const {
    std::vector<test_support::RecordedRequest> out;
    // Only requests with this schema are kept, in the order they were recorded; a standalone first
    // question makes none, as the check after the first turn shows.
    for (const auto& r : model_server_.requests())
      if (r.schema_name() == "StandaloneQuestionOutput") out.push_back(r);
    return out;
  }

  int stop(Server& server) const {
    server.process().signal(SIGINT);
    // Waits up to 60 s, and the tests expect exit code 0 from a clean shutdown on SIGINT.
    return server.process().wait(std::chrono::seconds(60)).exit_code;
  }
};

TEST_F(ServeConversations, FollowUpsGoOnAfterARestart) {
  std::string conversation_id;
  {
    auto server = serve();
    const auto [first, accepted] = ask(*server, kFirst);
    ASSERT_EQ(first.name, "done") << first.data.dump();
    conversation_id = accepted["conversation_id"];
    EXPECT_EQ(first.data["conversation_id"], conversation_id);
    EXPECT_EQ(first.data["understood_as"], kFirst);
    EXPECT_EQ(first.data["follow_up"], false);
    // No rewrite call is made for the first turn of a conversation.
    EXPECT_TRUE(follow_up_calls().empty());

    const auto [second, accepted2] = ask(*server, kSecond, conversation_id);
    ASSERT_EQ(second.name, "done") << second.data.dump();
    EXPECT_EQ(accepted2["conversation_id"], conversation_id);
    EXPECT_EQ(second.data["conversation_id"], conversation_id);
    EXPECT_EQ(second.data["understood_as"], kSecondMeant);
    EXPECT_EQ(second.data["turn_number"], 2);
    EXPECT_EQ(second.data["follow_up"], true);
    EXPECT_EQ(second.data["user_question"], kSecondMeant);
    ASSERT_EQ(follow_up_calls().size(), 1u);
    // The rewrite prompt for the second turn must carry the first turn's SQL.
    EXPECT_THAT(follow_up_calls()[0].last_message_content(), HasSubstr(kFirstSql));

    const Value listed = get(*server, "/api/conversations");
    ASSERT_EQ(listed["conversations"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["conversations"][0]["turns"], 2);
    EXPECT_EQ(listed["conversations"][0]["first_question"], kFirst);
    // Unknown and malformed conversations.
    get(*server, "/api/conversations/0123456789abcdef", 404);
    // The id is well formed but unknown, so the question is accepted and then ends in an error
    // event instead of being refused.
    const auto [missing, unused] = ask(*server, kSecond, "0123456789abcdef");
    EXPECT_EQ(missing.name, "error");
    EXPECT_THAT(missing.data["message"].get<std::string>(), HasSubstr("no conversation"));
    // An id containing path characters is refused at submission with 400, and the body names the
    // field.
    auto bad = server->post_question(Value{{"question", kSecond}, {"conversation_id", "../x"}});
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    EXPECT_THAT(bad->body, HasSubstr("conversation_id"));
    // Stopped explicitly so its exit code is checked before the second server opens the same data
    // directory.
    EXPECT_EQ(stop(*server), 0);
  }
  {
    // A new server on the same data directory reopens the conversation and goes on with it.
    auto server = serve();
    const Value reopened = get(*server, "/api/conversations/" + conversation_id);
    ASSERT_EQ(reopened["turns"].size(), 2u) << reopened.dump();
    EXPECT_EQ(reopened["turns"][0]["question"], kFirst);
    EXPECT_EQ(reopened["turns"][1]["understood_as"], kSecondMeant);
    EXPECT_EQ(reopened["turns"][1]["sql"], kSecondSql);
    // Stored turns carry no `database` or `chart_path` fields.
    EXPECT_FALSE(reopened["turns"][1].contains("database"));
    EXPECT_FALSE(reopened["turns"][1].contains("chart_path"));

    const auto [third, accepted] = ask(*server, kThird, conversation_id);
    ASSERT_EQ(third.name, "done") << third.data.dump();
    EXPECT_EQ(third.data["understood_as"], kThirdMeant);
    EXPECT_EQ(third.data["turn_number"], 3);
    EXPECT_EQ(third.data["rows"].size(), 2u);
    // The third question's call was shown the turns the first server answered.
    const auto calls = follow_up_calls();
    ASSERT_EQ(calls.size(), 2u);
    const std::string prompt = calls[1].last_message_content();
    // The second rewrite call, made by the new server, must include both earlier turns' questions,
    // their meaning and the SQL.
    for (const char* part : {kFirst, kFirstSql, kSecond, kSecondMeant, kSecondSql})
      EXPECT_THAT(prompt, HasSubstr(part));
    EXPECT_EQ(stop(*server), 0);
  }
}

TEST_F(ServeConversations, AFailedTurnIsKeptAndShownWithoutTheServersAddresses) {
  const std::string model_url = model_server_.openai_base_url();
  ScriptedModel::Script broken;
  // The habit ignores its arguments and always returns a 400 whose message contains the fake
  // server's URL.
  broken.habit = [model_url](const std::string&, const Value&,
                             const test_support::RecordedRequest&) {
    return test_support::Reply::error(400, "bad_request", "rejected by " + model_url + "/x");
  };
  model_.set_script("What breaks?", broken);
  auto server = serve();
  const auto [failed, accepted] = ask(*server, "What breaks?");
  ASSERT_EQ(failed.name, "error") << failed.data.dump();
  const std::string id = accepted["conversation_id"];
  const Value turns = get(*server, "/api/conversations/" + id);
  ASSERT_EQ(turns["turns"].size(), 1u) << turns.dump();
  EXPECT_EQ(turns["turns"][0]["outcome"], "failed");
  EXPECT_THAT(turns["turns"][0]["answer"].get<std::string>(), HasSubstr("the model service"));
  // Neither the conversation nor the list may expose that URL, though the failed turn is still
  // stored.
  EXPECT_THAT(turns.dump(), Not(HasSubstr(model_url)));
  EXPECT_THAT(get(*server, "/api/conversations").dump(), Not(HasSubstr(model_url)));
}

TEST_F(ServeConversations, TwoServersOnOnePostgresStoreContinueOneConversation) {
  std::string skip;
  auto database = test_support::make_test_database("postgresql", skip);
  // `skip` holds the reason when no PostgreSQL test database is available.
  if (!database) GTEST_SKIP() << skip;
  const std::string store =
      database->uri() + "?options=-csearch_path%3D" + database->options().schema;
  auto a = serve({"--history-store", store});
  // One server gets the store by flag and the other by environment variable, so both ways of
  // configuring it are used.
  auto b = serve({}, {{"ASKDB_HISTORY_STORE", store}});

  const auto [first, accepted] = ask(*a, kFirst);
  ASSERT_EQ(first.name, "done") << first.data.dump();
  const std::string id = accepted["conversation_id"];
  // The first server writes its turn in the background; the second reads it from the store.
  Value seen;
  // Turns are written in the background, so `b` is polled for up to 200 × 50 ms = 10 s.
  for (int i = 0; i < 200; ++i) {
    auto res = b->client().Get("/api/conversations/" + id);
    if (res && res->status == 200) {
      seen = Value::parse(res->body);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(seen.is_object()) << "the second server never saw the first turn";

  const auto [second, unused2] = ask(*b, kSecond, id);
  ASSERT_EQ(second.name, "done") << second.data.dump();
  EXPECT_EQ(second.data["understood_as"], kSecondMeant);
  EXPECT_EQ(second.data["turn_number"], 2);
  // Waits until `a` sees turn 2 before asking it the third question; otherwise its rewrite prompt
  // could lack the turn `b` answered.
  for (int i = 0; i < 200 && get(*a, "/api/conversations/" + id)["turns"].size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  const auto [third, unused3] = ask(*a, kThird, id);
  ASSERT_EQ(third.name, "done") << third.data.dump();
  EXPECT_EQ(third.data["understood_as"], kThirdMeant);
  EXPECT_EQ(third.data["turn_number"], 3);
  const auto calls = follow_up_calls();
  ASSERT_EQ(calls.size(), 2u);
  // The SQL in this prompt came from `b`, and reaches `a` only through the shared store.
  EXPECT_THAT(calls[1].last_message_content(), HasSubstr(kSecondSql));

  for (const Server* s : {a.get(), b.get()}) {
    Value listed;
    for (int i = 0; i < 200; ++i) {
      listed = get(*s, "/api/conversations");
      // Polls until the background write of turn 3 shows in each server's list.
      if (!listed["conversations"].empty() && listed["conversations"][0]["turns"] == 3) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(listed["conversations"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["conversations"][0]["turns"], 3);
    EXPECT_EQ(listed["conversations"][0]["last_question"], kThird);
  }
  // The store kept the three turns once each, and no password.
  EXPECT_EQ(database->scalar("SELECT COUNT(*) FROM askdb_history_turns"), "3");
  // The first count shows that two servers wrote no duplicate turns; this query shows that no
  // stored `database_uri` matches either credential pattern.
  EXPECT_EQ(database->scalar("SELECT COUNT(*) FROM askdb_history_turns WHERE database_uri LIKE "
                             "'%:askdb@%' OR database_uri LIKE '%password%'"),
            "0");
}

TEST_F(ServeConversations, TheFollowUpBoxOnThePage) {
  for (const char* needed : {"/usr/bin/chromium", "/usr/bin/chromedriver"}) {
    // Skipped when the browser or its driver is missing.
    if (!fs::exists(needed)) {
      GTEST_SKIP() << needed << " is missing: scripts/setup installs chromium, chromium-driver "
                   << "and python3-selenium";
    }
  }
  auto server = serve();
  const Value expectations{{"first", kFirst},
                           {"first_answer", "Answer: customers counted"},
                           {"second", kSecond},
                           {"second_meant", kSecondMeant},
                           {"second_answer", "Answer: per country"},
                           {"third", kThird},
                           {"third_meant", kThirdMeant},
                           {"third_answer", "Answer: top two"}};
  test_support::ProcessOptions options;
  options.env = {{"HOME", dir_.string()}};
  options.timeout = std::chrono::seconds(300);
  const auto r =
      test_support::run_process({"/usr/bin/python3", ASKDB_SERVE_CONVERSATION_BROWSER_SCRIPT,
                                 server->url(), expectations.dump(), ASKDB_TEST_ARTIFACTS},
                                options);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("browser checks passed"));
  // The page asked each follow-up once, understood with the turns before it.
  const auto calls = follow_up_calls();
  ASSERT_EQ(calls.size(), 2u);
  // The second call's prompt carries the SQL of the turn before it.
  EXPECT_THAT(calls[1].last_message_content(), HasSubstr(kSecondSql));
  EXPECT_EQ(stop(*server), 0);
}

}  // namespace
}  // namespace serve_test
