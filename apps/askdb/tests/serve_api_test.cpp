// askdb serve, run as a user runs it, against the scripted model over HTTP and a real SQLite
// database: the API, the event streams, the limits, the token rule, the charts, the stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <set>

#include "serve_fixture.hpp"

namespace serve_test {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

constexpr const char* kRevenueSql =
    "SELECT c.name, ROUND(SUM(oi.quantity * oi.unit_price), 2) AS revenue FROM order_items oi "
    "JOIN products p ON p.product_id = oi.product_id JOIN categories c ON c.category_id = "
    "p.category_id GROUP BY c.name ORDER BY revenue DESC LIMIT 3";

// Node events pair up (each end after the start of the same node and step), steps never go
// back, and exactly one final event closes the stream.
void expect_well_formed(const std::vector<Event>& events, const std::string& last) {
  // ASSERT rather than EXPECT, so back() below is never reached on an empty vector. An ASSERT
  // inside a void helper only returns from the helper, so callers must guard back() themselves.
  ASSERT_FALSE(events.empty());
  // Keyed by step and node name together, so the same node in two steps counts as two entries. A
  // multiset keeps duplicates, so a node started twice in one step needs two ends.
  std::multiset<std::pair<int, std::string>> open;
  int step = 0;
  // Stops before the last event. That event is the final one and has no step or name; it is
  // checked after the loop.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    const Event& e = events[i];
    const std::pair<int, std::string> key{e.data["step"].get<int>(), e.data["name"]};
    // Steps may repeat but never decrease. For example, steps 1, 1, 2 pass, while 2 followed by 1
    // fails.
    EXPECT_GE(key.first, step) << e.name << " " << key.second;
    step = key.first;
    EXPECT_TRUE(e.data["seconds"].is_number()) << e.data.dump();
    if (e.name == "node_start") {
      open.insert(key);
    } else {
      // Any event other than a node event before the end leaves the helper at once, since the
      // pairing below would mean nothing.
      ASSERT_EQ(e.name, "node_end") << "only node events come before the last one";
      ASSERT_EQ(open.count(key), 1u) << "end without start: " << key.second;
      // erase(find) removes one copy only. erase(key) would drop every open entry with that key
      // and hide an unmatched start.
      open.erase(open.find(key));
    }
  }
  // A start with no matching end is left in the set.
  EXPECT_TRUE(open.empty()) << "nodes that never ended";
  EXPECT_EQ(events.back().name, last);
}

// Empty subclass so the tests below get their own suite name while using the fixture as it is.
class Serve : public ServeFixture {};

TEST_F(Serve, AQuestionEndToEndWithItsEventsInOrder) {
  ScriptedModel::Script script;
  // The default script answers any question with this one query and the plotting code, so the run
  // produces a chart.
  script.sql = {kRevenueSql};
  script.code = {plot_code()};
  model_.set_default(script);
  auto server = serve();

  auto res = server->post_question(Value{{"question", "Which category earned the most?"}});
  ASSERT_TRUE(res);
  // 202 means the question was only accepted; the answer arrives later through the event stream or
  // the status URL.
  ASSERT_EQ(res->status, 202) << res->body;
  // The server issues this id; it names the Location, the event and status URLs and the run's
  // chart folder.
  const std::string id = Value::parse(res->body)["id"];
  EXPECT_EQ(res->get_header_value("Location"), "/api/questions/" + id);

  const auto events = server->events(id);
  expect_well_formed(events, "done");
  EXPECT_EQ(events.front().name, "node_start");
  std::vector<std::string> ended;
  for (const auto& e : events) {
    if (e.name == "node_end") ended.push_back(e.data["name"]);
  }
  EXPECT_THAT(ended, testing::Contains("sql_generation_node"));
  // The final response node is the last to end, after SQL generation and the others.
  EXPECT_EQ(ended.back(), "final_response_generation_node");

  const Value done = events.back().data;
  // Absolute path on disk under the fixture's chart folder, used only to compare bytes with what
  // the server sends.
  const std::string chart = (charts_ / id / "revenue.png").string();
  // Clients see the chart folder by its name only, never the server's absolute path.
  const std::string shown = "charts/" + id + "/revenue.png";
  EXPECT_EQ(done["final_response"], "Answer: Plants & Seeds earned the most\nchart: " + shown);
  EXPECT_EQ(done["user_question"], "Which category earned the most?");
  EXPECT_EQ(done["generated_sql_query"], Value::array({kRevenueSql}));
  EXPECT_EQ(done["execution_success"], true);
  // The execution result is text in a list-of-tuples form, so a first row whose first value is a
  // name begins with "[('".
  EXPECT_THAT(done["sql_execution_result"][0].get<std::string>(), StartsWith("[('"));
  EXPECT_EQ(done["image_path"], shown);
  EXPECT_EQ(done["chart_url"], "/charts/" + id + "/revenue.png");
  // The trace holds one entry per node_end event seen in the stream.
  EXPECT_EQ(done["trace"]["nodes"].size(), ended.size());
  // The rows the answer came from, as a structure, with the outcome and the run's notes.
  EXPECT_EQ(done["outcome"], "answered");
  EXPECT_EQ(done["columns"], Value::parse(R"([{"name": "name", "type": "text"},
                                               {"name": "revenue", "type": "real"}])"));
  // Opens the same SQLite file directly, so the expected rows come from the database and not from
  // the server.
  auto db = sql_database::CustomSQLDatabase::from_uri("sqlite:///" + db_path_.string());
  const auto rows = db.query(kRevenueSql).rows;
  ASSERT_EQ(done["rows"].size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(done["rows"][i], Value(rows[i]));
  EXPECT_EQ(done["row_count"], rows.size());
  EXPECT_EQ(done["notes"], Value::array());
  // Built by concatenation, which works because the query holds no double quotes or backslashes
  // needing JSON escapes.
  EXPECT_EQ(done["queries"], Value::parse(R"([{"sql": ")" + std::string(kRevenueSql) +
                                          R"(", "ok": true, "error": ""}])"));
  // Each step in people's words beside its node name.
  for (const auto& e : events) {
    if (e.name == "node_end" && e.data["name"] == "sql_generation_node") {
      EXPECT_EQ(e.data["label"], "Writing SQL");
      EXPECT_EQ(e.data["failed"], false);
    }
  }

  // The same result by its URL, with every node's time filled in.
  const Value status = server->status(id);
  EXPECT_EQ(status["state"], "done");
  EXPECT_EQ(status["result"]["final_response"], done["final_response"]);
  EXPECT_EQ(status["nodes"].size(), ended.size());
  for (const auto& n : status["nodes"]) EXPECT_TRUE(n["seconds"].is_number()) << n.dump();

  // Fetched by the chart_url the server reported, not by a path the test builds.
  auto image = server->client().Get(done["chart_url"].get<std::string>());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->status, 200);
  EXPECT_EQ(image->get_header_value("Content-Type"), "image/png");
  // Byte for byte the file the run saved.
  EXPECT_EQ(image->body, read_file(chart));
  EXPECT_EQ(image->body.substr(0, 4), "\x89PNG");

  // A stream opened after the end replays it whole.
  const auto again = server->events(id);
  // The replay has the same number of events and the same final data.
  ASSERT_EQ(again.size(), events.size());
  EXPECT_EQ(again.back().data, done);
}

TEST_F(Serve, ThePageAndTheInformationEndpoints) {
  auto server = serve();
  auto c = server->client();
  struct Case {
    std::string path;
    std::string type;
    std::string contains;
  };
  // Each case pairs a path with its exact Content-Type and one marker text from the body. The
  // health case shows the queue capacity under serve()'s default arguments.
  const std::vector<Case> cases = {
      {"/", "text/html; charset=utf-8", "<textarea id=\"question\""},
      {"/app.js", "text/javascript; charset=utf-8", "downloadCsv"},
      {"/style.css", "text/css; charset=utf-8", "@media"},
      {"/api/graph", "text/plain; charset=utf-8", "sql_generation_node"},
      {"/api/health", "application/json", "\"queue_capacity\":32"},
      {"/api/tables", "application/json",
       "{\"tables\":[\"categories\",\"customers\",\"order_items\",\"order_totals\",\"orders\","
       "\"products\"],"},
  };
  for (const auto& k : cases) {
    auto res = c.Get(k.path);
    ASSERT_TRUE(res) << k.path;
    EXPECT_EQ(res->status, 200) << k.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), k.type) << k.path;
    EXPECT_THAT(res->body, HasSubstr(k.contains)) << k.path;
  }
  auto page = c.Get("/");
  // The page declares a policy that denies every source by default.
  EXPECT_THAT(page->get_header_value("Content-Security-Policy"), HasSubstr("default-src 'none'"));
  EXPECT_THAT(page->body, testing::Not(HasSubstr("http://")))
      << "the page loads nothing from elsewhere";
  const Value health = Value::parse(c.Get("/api/health")->body);
  EXPECT_EQ(health["status"], "ok");
  // Four workers with serve()'s default arguments.
  EXPECT_EQ(health["workers"], 4);
  EXPECT_EQ(health["database"], "sqlite");
  EXPECT_EQ(health["database_name"], "shop.db");
  // The tables with their columns, for the empty page's list and example questions.
  const Value tables = Value::parse(c.Get("/api/tables")->body);
  EXPECT_EQ(tables["database_name"], "shop.db");
  // Six tables, listed in the same order as the names above, so categories comes first.
  ASSERT_EQ(tables["details"].size(), 6u);
  EXPECT_EQ(tables["details"][0]["name"], "categories");
  EXPECT_EQ(tables["details"][0]["columns"][0], Value::parse(R"({"name": "category_id",
      "type": "integer"})"));

  // A well-formed id that was never issued; its status and its events both answer 404.
  auto missing = c.Get("/api/questions/0123456789abcdef01234567");
  EXPECT_EQ(missing->status, 404);
  EXPECT_THAT(missing->body, HasSubstr("no question with the id"));
  EXPECT_EQ(c.Get("/api/questions/0123456789abcdef01234567/events")->status, 404);
  EXPECT_EQ(c.Get("/nothing")->status, 404);
}

// Each question has its own script keyed by its text. If runs mixed their states, a result would
// carry another question's number.
TEST_F(Serve, SixteenQuestionsAtOnceAreAllAnsweredAndNoneMixed) {
  constexpr int kQuestions = 16;
  for (int i = 0; i < kQuestions; ++i) {
    ScriptedModel::Script script;
    // For example, with i = 3 the SQL is "SELECT 3 * 7 AS n", the code prints "question 3 has 21",
    // and the expected result is "[(21,)]".
    script.sql = {"SELECT " + std::to_string(i) + " * 7 AS n"};
    script.code = {"print('question " + std::to_string(i) + " has', " + std::to_string(i * 7) +
                   ")"};
    model_.set_script("How much is " + std::to_string(i) + " times seven?", script);
  }
  // 20 ms per model call keeps the sixteen runs overlapping on the server's workers.
  model_.set_delay(std::chrono::milliseconds(20));
  auto server = serve();

  // Sized before the threads start, so no vector reallocates while they write.
  std::vector<std::vector<Event>> streams(kQuestions);
  std::vector<std::string> ids(kQuestions);
  std::vector<std::thread> clients;
  for (int i = 0; i < kQuestions; ++i) {
    // Captured by reference. Each thread writes only its own index, so the shared vectors need no
    // lock.
    clients.emplace_back([&, i] {
      ids[i] = server->ask("How much is " + std::to_string(i) + " times seven?");
      // An empty id means the question was not accepted. No stream is read for it, and the
      // distinct-id count and the well-formed check then report it.
      if (!ids[i].empty()) streams[i] = server->events(ids[i]);
    });
  }
  for (auto& t : clients) t.join();

  // Sixteen distinct ids prove that no two questions shared an id.
  std::set<std::string> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kQuestions));
  for (int i = 0; i < kQuestions; ++i) {
    SCOPED_TRACE("question " + std::to_string(i));
    expect_well_formed(streams[i], "done");
    // expect_well_formed has already failed on an empty stream, but its ASSERT only left the
    // helper, so back() is guarded here.
    if (streams[i].empty()) continue;
    const Value& r = streams[i].back().data;
    EXPECT_EQ(r["user_question"], "How much is " + std::to_string(i) + " times seven?");
    EXPECT_EQ(r["generated_sql_query"],
              Value::array({"SELECT " + std::to_string(i) + " * 7 AS n"}));
    EXPECT_EQ(r["sql_execution_result"], Value::array({"[(" + std::to_string(i * 7) + ",)]"}));
    EXPECT_EQ(r["final_response"],
              "Answer: question " + std::to_string(i) + " has " + std::to_string(i * 7))
        << "analysis code error: " << r["python_error_message"];
    // Its own chart folder, named to clients under the folder's name only.
    EXPECT_EQ(r["save_path"], "charts/" + ids[i]);
  }
  const Value health = Value::parse(server->client().Get("/api/health")->body);
  // After every stream has ended, nothing is running or waiting.
  EXPECT_EQ(health["running"], 0);
  EXPECT_EQ(health["queued"], 0);
}

TEST_F(Serve, AFullQueueAnswers429WithRetryAfter) {
  // 150 ms per model call keeps the first question busy while the others arrive.
  model_.set_delay(std::chrono::milliseconds(150));
  // One worker and room for two waiting questions, so the fourth question is the first to be
  // refused.
  auto server = serve({"--workers", "1", "--queue", "2"});
  const std::string first = server->ask("first");
  // Waits until the first question has left the queue. Otherwise it would occupy a queue slot and
  // the third question would be refused instead of the fourth.
  server->wait_for_state(first, {"running"});
  const std::string second = server->ask("second");
  const std::string third = server->ask("third");

  auto refused = server->post_question(Value{{"question", "fourth"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  const std::string retry = refused->get_header_value("Retry-After");
  ASSERT_FALSE(retry.empty());
  // Retry-After gives a whole number of seconds, at least 1.
  EXPECT_GE(std::stoi(retry), 1);
  EXPECT_THAT(Value::parse(refused->body)["error"].get<std::string>(),
              HasSubstr("too many questions are waiting"));
  const Value health = Value::parse(server->client().Get("/api/health")->body);
  EXPECT_EQ(health["queued"], 2);
  EXPECT_EQ(health["running"], 1);

  // The three accepted questions still finish after the refusal.
  for (const auto& id : {first, second, third}) {
    EXPECT_EQ(server->events(id).back().name, "done") << id;
  }
  // Room again once the queue has drained.
  const std::string later = server->ask("fifth");
  EXPECT_EQ(server->events(later).back().name, "done");
}

TEST_F(Serve, AnotherAddressThanLoopbackNeedsTheToken) {
  // Without a token the server does not start on an address other machines can reach.
  test_support::ProcessOptions options;
  options.env = model_env();
  // Runs the server to its exit. It must refuse before binding, with exit code 2, a message naming
  // the variable, and nothing on stdout.
  const auto refused = test_support::run_process(serve_argv({"--host", "0.0.0.0"}), options);
  EXPECT_EQ(refused.exit_code, 2) << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("ASKDB_SERVE_TOKEN"));
  EXPECT_EQ(refused.out, "");

  const std::string token = "s3cret-token-0123456789-abcdef";
  auto server = serve({"--host", "0.0.0.0"}, {{"ASKDB_SERVE_TOKEN", token}});
  // The reported URL uses the address asked for and the port actually bound.
  EXPECT_EQ(server->url(), "http://0.0.0.0:" + std::to_string(server->port()) + "/");
  struct Case {
    std::string description;
    std::string path;
    std::string authorization;  // "" sends none
    int status;
  };
  // Tokens one character too long or too short, another scheme, and an empty bearer are all
  // refused, while the scheme name matches in any case. The static page and its script are open;
  // the data endpoints and charts need the token, which is checked before the chart's existence.
  const std::vector<Case> cases = {
      {"no token", "/api/health", "", 401},
      {"wrong token", "/api/health", "Bearer wrong", 401},
      {"token with a character more", "/api/health", "Bearer " + token + "x", 401},
      {"token missing its last character", "/api/health",
       "Bearer " + token.substr(0, token.size() - 1), 401},
      {"another scheme", "/api/health", "Basic " + token, 401},
      {"empty bearer", "/api/health", "Bearer ", 401},
      {"the token", "/api/health", "Bearer " + token, 200},
      {"the scheme in lower case", "/api/health", "bearer " + token, 200},
      {"tables need it", "/api/tables", "", 401},
      {"the graph needs it", "/api/graph", "", 401},
      {"charts need it", "/charts/x/y.png", "", 401},
      {"a chart that is not there, with the token", "/charts/x/y.png", "Bearer " + token, 404},
      {"the page itself holds no data", "/", "", 200},
      {"its script", "/app.js", "", 200},
  };
  for (const auto& k : cases) {
    httplib::Headers headers;
    // An empty value sends no header at all, unlike "Bearer " with nothing after it.
    if (!k.authorization.empty()) headers.emplace("Authorization", k.authorization);
    auto res = server->client().Get(k.path, headers);
    ASSERT_TRUE(res) << k.description;
    EXPECT_EQ(res->status, k.status) << k.description;
    if (k.status == 401) {
      EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Bearer realm=\"askdb\"");
    }
  }
  auto unauthorised = server->post_question(Value{{"question", "q"}});
  EXPECT_EQ(unauthorised->status, 401);
  // No model call was made, so the refused post never reached a run.
  EXPECT_EQ(model_.total_calls(), 0);
  auto asked =
      server->post_question(Value{{"question", "q"}}, {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(asked->status, 202) << asked->body;
}

// Raw requests are used because they let each case set or omit Host and Origin exactly.
TEST_F(Serve, LoopbackRefusesOtherHostsOriginsAndBodiesThatAreNotJson) {
  auto server = serve();
  const std::string port = std::to_string(server->port());
  struct Case {
    std::string description;
    std::string request;
    int status;
  };
  // Builds a complete POST from a Host value, extra header lines that each end in CRLF, and a
  // Content-Type. Connection: close makes the server end the exchange after one response.
  auto post = [&](const std::string& host, const std::string& more, const std::string& type) {
    const std::string body = "{\"question\":\"q\"}";
    return "POST /api/questions HTTP/1.1\r\nHost: " + host + "\r\n" + more +
           "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  };
  // Only loopback names are accepted in Host. A missing Host is refused. Posts must be JSON, and a
  // given Origin must name this host and port; http and https both pass, but another port does
  // not.
  const std::vector<Case> cases = {
      {"a name that resolved to this machine",
       "GET /api/health HTTP/1.1\r\nHost: attacker.example:" + port +
           "\r\nConnection: close\r\n\r\n",
       403},
      {"no Host header", "GET /api/health HTTP/1.1\r\nConnection: close\r\n\r\n", 403},
      {"localhost",
       "GET /api/health HTTP/1.1\r\nHost: localhost:" + port + "\r\nConnection: close\r\n\r\n",
       200},
      {"a page of another site posting",
       post("127.0.0.1:" + port, "Origin: http://attacker.example\r\n", "application/json"), 403},
      {"a form post", post("127.0.0.1:" + port, "", "text/plain"), 415},
      {"a post from this page",
       post("127.0.0.1:" + port, "Origin: http://127.0.0.1:" + port + "\r\n", "application/json"),
       202},
      {"this page served through a proxy that ends TLS",
       post("localhost:" + port, "Origin: https://localhost:" + port + "\r\n", "application/json"),
       202},
      {"another port of this machine",
       post("127.0.0.1:" + port, "Origin: http://127.0.0.1:1\r\n", "application/json"), 403},
  };
  for (const auto& k : cases) {
    // The status is read from the raw response text.
    const std::string response = raw_exchange(server->port(), k.request);
    EXPECT_EQ(status_of(response), k.status) << k.description << "\n" << response;
  }
}

TEST_F(Serve, ChartsAreOnlyTheFilesTheServersRunsSaved) {
  ScriptedModel::Script script;
  script.sql = {kRevenueSql};
  script.code = {plot_code()};
  model_.set_default(script);
  auto server = serve();
  const std::string id = server->ask("Which category earned the most?");
  const Value done = server->events(id).back().data;
  // ASSERT, because every case below relies on this chart existing and being served.
  ASSERT_EQ(done["chart_url"], "/charts/" + id + "/revenue.png") << done.dump();
  // The saved chart is served before any of the refused cases are tried.
  ASSERT_EQ(status_of(server->raw("/charts/" + id + "/revenue.png")), 200);

  // Files the server did not save from a run, and links out of the chart directory.
  std::ofstream(charts_ / "planted.png") << "not from a run";
  // A link to the database placed inside the run's folder, beside the real chart.
  fs::create_symlink(db_path_, charts_ / id / "link.png");
  fs::create_symlink(db_path_, charts_ / "outside.png");

  // Traversal written plainly and percent-encoded in both letter cases, encoded separators, dot
  // and empty segments, backslashes, a NUL, a changed or encoded letter of the real name, absolute
  // paths, the planted file, the links, and the folder itself. Each one must answer 404.
  const std::vector<std::string> refused = {
      "/charts/../shop.db",
      "/charts/..%2Fshop.db",
      "/charts/%2e%2e/shop.db",
      "/charts/%2E%2E%2Fshop.db",
      "/charts/" + id + "/../../shop.db",
      "/charts/" + id + "/..%2F..%2Fshop.db",
      "/charts/" + id + "%2Frevenue.png",
      "/charts/" + id + "%2frevenue.png",
      "/charts/" + id + "/./revenue.png",
      "/charts/" + id + "//revenue.png",
      "/charts/" + id + "\\revenue.png",
      "/charts/" + id + "%5Crevenue.png",
      "/charts/" + id + "/revenue.png%00",
      "/charts/" + id + "/REVENUE.png",
      "/charts/" + id + "/%72evenue.png",
      "/charts//etc/passwd",
      "/charts/%2Fetc%2Fpasswd",
      "/charts/" + db_path_.string(),
      "/charts/planted.png",
      "/charts/outside.png",
      "/charts/" + id + "/link.png",
      "/charts/" + id,
      "/charts/" + id + "/",
  };
  for (const auto& target : refused) {
    const std::string response = server->raw(target);
    EXPECT_EQ(status_of(response), 404) << target << "\n" << response.substr(0, 200);
    // "SQLite format" begins every SQLite file, so its absence shows no database bytes came back,
    // not even in an error body.
    EXPECT_THAT(response, testing::Not(HasSubstr("SQLite format"))) << target;
  }

  // A link put in place of the saved chart afterwards is not followed.
  fs::remove(charts_ / id / "revenue.png");
  // The same name the run saved now points at the database, and it must still answer 404.
  fs::create_symlink(db_path_, charts_ / id / "revenue.png");
  EXPECT_EQ(status_of(server->raw("/charts/" + id + "/revenue.png")), 404);
}

TEST_F(Serve, OversizedAndMalformedBodiesAreRefusedWithTheReason) {
  auto server = serve();
  struct Case {
    std::string description;
    std::string body;
    int status;
    std::string reason;
  };
  // One character over a limit that the expected message below reports; 4,000 characters pass.
  const std::string long_question(4001, 'x');
  std::string accents;
  // The limit counts characters, not bytes, so this 8,000-byte question is accepted.
  for (int i = 0; i < 4000; ++i) accents += "\xC3\xA9";  // 4,000 characters in 8,000 bytes
  // A body of 70 × 1024 = 71,680 bytes is over the 65,536-byte limit, so it gets 413 before any
  // field is checked. Iterations must be an integer from 0 to 6. Text, fractions and out-of-range
  // values are refused, and the error quotes the value given.
  const std::vector<Case> cases = {
      {"over 64 KiB", Value{{"question", std::string(70 * 1024, 'y')}}.dump(), 413, "65536 bytes"},
      {"4,001 characters", Value{{"question", long_question}}.dump(), 400, "4001 characters"},
      {"4,000 two-byte characters", Value{{"question", accents}}.dump(), 202, ""},
      {"not JSON", "{\"question\": \"unfinished", 400, "not valid JSON"},
      {"not an object", "[\"question\"]", 400, "must be a JSON object"},
      {"no question", "{}", 400, "'question' is missing"},
      {"a question that is a number", "{\"question\": 5}", 400,
       "'question' is missing or not a text"},
      {"an empty question", "{\"question\": \"  \\n \"}", 400, "the question is empty"},
      {"a NUL in the question", "{\"question\": \"a\\u0000b\"}", 400, "NUL"},
      {"bytes that are not UTF-8", "{\"question\": \"caf\xE9\"}", 400, "not valid JSON"},
      {"an unknown field", "{\"question\": \"q\", \"max_pandas_iteration\": 2}", 400,
       "unknown field 'max_pandas_iteration'"},
      {"negative iterations", "{\"question\": \"q\", \"max_pandas_iterations\": -1}", 400,
       "from 0 to 6, got -1"},
      {"too many iterations", "{\"question\": \"q\", \"max_pandas_iterations\": 7}", 400,
       "from 0 to 6, got 7"},
      {"iterations as text", "{\"question\": \"q\", \"max_pandas_iterations\": \"2\"}", 400,
       "got \"2\""},
      {"iterations with a fraction", "{\"question\": \"q\", \"max_pandas_iterations\": 1.5}", 400,
       "got 1.5"},
      {"iterations given", "{\"question\": \"q\", \"max_pandas_iterations\": 0}", 202, ""},
  };
  for (const auto& k : cases) {
    // Each body is posted as JSON with the client's own headers.
    auto res = server->client().Post("/api/questions", k.body, "application/json");
    ASSERT_TRUE(res) << k.description;
    EXPECT_EQ(res->status, k.status) << k.description << ": " << res->body;
    if (!k.reason.empty()) {
      EXPECT_THAT(Value::parse(res->body)["error"].get<std::string>(), HasSubstr(k.reason))
          << k.description;
    }
  }
  // A chunked body that grows past the limit is cut off too.
  std::string chunked =
      "POST /api/questions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
      "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\nConnection: "
      "close\r\n\r\n";
  // Eighty chunks of 0x400 = 1,024 bytes make 81,920 bytes. No Content-Length is given, so the
  // limit must be enforced while the chunks arrive.
  for (int i = 0; i < 80; ++i) chunked += "400\r\n" + std::string(1024, ' ') + "\r\n";
  chunked += "0\r\n\r\n";
  EXPECT_EQ(status_of(raw_exchange(server->port(), chunked)), 413);

  // The server still answers after the refusals.
  auto health = server->client().Get("/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

TEST_F(Serve, AClientThatDropsItsConnectionLeavesTheServerAndItsWorkerWell) {
  // 100 ms per model call keeps the question running while the connections below come and go.
  model_.set_delay(std::chrono::milliseconds(100));
  auto server = serve({"--workers", "1"});
  const std::string id = server->ask("dropped");
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n";

  {  // Leaves the event stream after its first event.
    // A raw socket, so the test can close the stream partway through.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // No Connection: close, so the server keeps the stream open until the client leaves.
    const std::string request = "GET /api/questions/" + id + "/events HTTP/1.1\r\n" + host + "\r\n";
    // MSG_NOSIGNAL turns a write to a closed socket into an error return instead of SIGPIPE ending
    // the test process.
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string seen;
    char buffer[1024];
    // Reads until the first node_start has arrived, then closes with the run still going.
    while (seen.find("event: node_start") == std::string::npos) {
      const auto n = ::recv(fd, buffer, sizeof buffer, 0);
      ASSERT_GT(n, 0);
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  // A body promised but never sent, and a connection that says nothing.
  raw_exchange(server->port(), "POST /api/questions HTTP/1.1\r\n" + host +
                                   "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n"
                                   "{\"question\": \"par");
  {
    // Connects and closes without sending a byte.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }

  // The question still ends, and the single worker is free for the next one.
  EXPECT_EQ(server->wait_for_state(id, {"done", "error"})["state"], "done");
  // With one worker, this answer arriving shows the worker was freed.
  const std::string next = server->ask("after the drop");
  EXPECT_EQ(server->events(next).back().name, "done");
  const Value health = Value::parse(server->client().Get("/api/health")->body);
  EXPECT_EQ(health["running"], 0);

  // After the dropped connections, SIGTERM still gives exit 0. "terminate called" would appear if
  // std::terminate had run.
  server->process().signal(SIGTERM);
  const auto r = server->process().wait(std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, testing::Not(HasSubstr("terminate called")));
}

// Parameterised on the signal number to send.
class ServeStop : public ServeFixture, public testing::WithParamInterface<int> {};

TEST_P(ServeStop, FinishesTheRunningQuestionEndsTheQueuedOneAndExitsZero) {
  // 300 ms per model call keeps the first question running when the signal arrives.
  model_.set_delay(std::chrono::milliseconds(300));
  // One worker, so the second question stays queued.
  auto server = serve({"--workers", "1"});
  const std::string running = server->ask("still running");
  const std::string queued = server->ask("still queued");
  server->wait_for_state(running, {"running"});

  // Both streams are open when the signal comes: the running one has had an event, the queued
  // one its headers.
  struct Stream {
    // Atomic because the reader thread sets it and the main thread polls it.
    std::atomic<bool> open{false};
    std::vector<Event> events;
    std::thread reader;
  };
  Stream streams[2];
  const std::string ids[2] = {running, queued};
  for (int i = 0; i < 2; ++i) {
    streams[i].reader = std::thread([&, i] {
      std::string buffer;
      auto c = server->client();
      c.Get(
          "/api/questions/" + ids[i] + "/events",
          [&](const httplib::Response&) {
            // The queued stream gets no event before the signal, so its headers arriving counts as
            // open.
            if (i == 1) streams[i].open = true;
            return true;
          },
          [&](const char* data, std::size_t n) {
            buffer.append(data, n);
            // The whole text received so far is handed over; the running stream counts as open
            // once it holds at least one event.
            take_events(buffer, streams[i].events);
            if (!streams[i].events.empty()) streams[i].open = true;
            return true;
          });
      // Also set once Get returns, so the wait loop below ends even if a stream fails before
      // opening.
      streams[i].open = true;
    });
  }
  while (!streams[0].open || !streams[1].open) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Sends SIGINT or SIGTERM, depending on the parameter.
  server->process().signal(GetParam());
  // The readers return once the server closes their streams; they are joined before waiting for
  // the exit.
  for (auto& s : streams) s.reader.join();
  const auto r = server->process().wait(std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_FALSE(streams[0].events.empty());
  EXPECT_EQ(streams[0].events.back().name, "done") << "the running question finished";
  EXPECT_EQ(streams[0].events.back().data["user_question"], "still running");
  // The queued question's stream holds exactly one event, an error, and no node events.
  ASSERT_EQ(streams[1].events.size(), 1u);
  EXPECT_EQ(streams[1].events[0].name, "error");
  EXPECT_THAT(streams[1].events[0].data["message"].get<std::string>(),
              HasSubstr("the server stopped before this question ran"));
  EXPECT_THAT(r.err, HasSubstr("stopping"));
  EXPECT_THAT(r.err, HasSubstr("askdb: stopped"));
  // No request to the model server contained the queued question, so it never started.
  for (const auto& request : model_server_.requests()) {
    EXPECT_THAT(request.body, testing::Not(HasSubstr("still queued")));
  }
}

// Names each instance after its signal.
INSTANTIATE_TEST_SUITE_P(Signals, ServeStop, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& param_info) {
                           return param_info.param == SIGINT ? std::string("Interrupt")
                                                             : std::string("Terminate");
                         });

// Runs only against external servers named by environment variables; SQLite is not tried here.
TEST_F(Serve, ADatabaseAccountThatMayDoMoreThanReadIsRefusedUnlessAllowed) {
  std::vector<std::string> uris;
  for (const char* name : {"ASKDB_TEST_POSTGRES_URI", "ASKDB_TEST_MYSQL_URI"}) {
    if (const char* uri = std::getenv(name)) uris.push_back(uri);
  }
  if (uris.empty()) {
    GTEST_SKIP() << "needs the test database servers: eval \"$(scripts/db-servers start)\"";
  }
  for (const auto& uri : uris) {
    SCOPED_TRACE(uri);
    test_support::ProcessOptions options;
    options.env = model_env();
    // Port 0 lets the system choose a free port.
    const std::vector<std::string> argv = {ASKDB_BINARY, "serve", "--db",        uri,
                                           "--port",     "0",     "--save-path", charts_.string()};
    const auto refused = test_support::run_process(argv, options);
    EXPECT_EQ(refused.exit_code, 2) << refused.err;
    EXPECT_THAT(refused.err, HasSubstr("may do more than read"));
    EXPECT_THAT(refused.err, HasSubstr("--allow-privileged-db-user"));
    EXPECT_EQ(refused.out, "");

    std::vector<std::string> allowed_argv = argv;
    allowed_argv.push_back("--allow-privileged-db-user");
    // Started with the flag, so the server must start and still warn on stderr.
    Server allowed(allowed_argv, options);
    EXPECT_THAT(allowed.process().err_so_far(), HasSubstr("serving anyway"));
    auto health = allowed.client().Get("/api/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    allowed.process().signal(SIGTERM);
    // Waits with no time limit given and expects a clean exit.
    EXPECT_EQ(allowed.process().wait().exit_code, 0);
  }
}

}  // namespace
}  // namespace serve_test
