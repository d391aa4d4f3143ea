/*
 * Runs the answer graph end to end against a fake chat server and a scripted model over a freshly
 * seeded SQLite demo database, checking which nodes run, in which steps, what the final record
 * holds and how many model calls are made. The fixture builds a per-test directory, seeds shop.db
 * and points both model roles at the same fake server; scripts are registered either as a default
 * or for a specific question text. Further tests cover RunTrace contents, the notes channel across
 * concurrent runs, input and config validation, settings checks and diagram rendering.
 */
#include "answer_graph/answer_graph.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "answer_graph/run_trace.hpp"
#include "chat_model/errors.hpp"
#include "state_graph/state.hpp"
#include "test_support/environment.hpp"
#include "test_support/fake_chat_server.hpp"
#include "test_support/files.hpp"
#include "test_support/scripted_model.hpp"

namespace answer_graph {
namespace {

namespace fs = std::filesystem;
using state_graph::Value;
using test_support::ScriptedModel;
using testing::HasSubstr;

using test_support::read_file;

// Each model role reads the variables of its own key and names itself when one is missing.
TEST(ModelSettingsTest, EachRoleReadsItsOwnVariables) {
  // The listed names are the variables this test's scope covers; set and unset then steer what
  // each settings class reads.
  test_support::ScopedEnvironment env(
      {"ASKDB_CHAT_PROVIDER", "OPENAI_BASE_URL", "OPENAI_API_KEY", "ASKDB_CHAT35_MODEL",
       "ASKDB_CHAT4_MODEL", "ASKDB_CHAT_MAX_RETRIES", "ASKDB_CHAT_TIMEOUT_SECONDS",
       "ASKDB_CHAT_CONNECT_TIMEOUT_SECONDS", "ASKDB_CHAT_SCHEMA_IN_PROMPT"});
  env.set("ASKDB_CHAT_PROVIDER", "openai_compatible");
  env.set("OPENAI_BASE_URL", "http://127.0.0.1:1/v1");
  env.set("ASKDB_CHAT35_MODEL", "small-model");
  env.set("ASKDB_CHAT4_MODEL", "large-model");
  // Each role reads its own model variable: ASKDB_CHAT35_MODEL for Chat35, ASKDB_CHAT4_MODEL for
  // Chat4.
  EXPECT_EQ(AzureOpenAIChat35().fields()["model"], "small-model");
  EXPECT_EQ(AzureOpenAIChat4().fields()["model"], "large-model");
  // Removing only the Chat4 variable shows that Chat35 keeps working, so one role's missing
  // variable does not affect the other.
  env.unset("ASKDB_CHAT4_MODEL");
  EXPECT_EQ(AzureOpenAIChat35().fields()["model"], "small-model");
  try {
    // The constructor itself must throw; reaching ADD_FAILURE means no error was raised.
    AzureOpenAIChat4 settings;
    ADD_FAILURE() << "no error without ASKDB_CHAT4_MODEL";
  } catch (const chat_model::SettingsError& error) {
    EXPECT_THAT(error.what(), HasSubstr("AzureOpenAIChat4: "));
    EXPECT_THAT(error.what(), HasSubstr("set the environment variable ASKDB_CHAT4_MODEL"));
  }
}

// Node visits of one run, step by step.
struct Visits : state_graph::RunObserver {
  // Nodes of one step may end on different threads, so every access to ends goes through this
  // mutex; entries are kept in arrival order.
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> ends;
  void on_node_end(int step, const std::string& node, std::chrono::nanoseconds,
                   const state_graph::Update&) override {
    std::lock_guard lock(mutex);
    ends.emplace_back(step, node);
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [step, node] : ends) out.push_back(node);
    return out;
  }
  int count(const std::string& node) {
    std::lock_guard lock(mutex);
    return static_cast<int>(
        std::count_if(ends.begin(), ends.end(), [&](const auto& e) { return e.second == node; }));
  }
  // Returns the step number of each visit to the node, letting tests tell whether two nodes ran in
  // the same step.
  std::vector<int> steps_of(const std::string& node) {
    std::lock_guard lock(mutex);
    std::vector<int> out;
    for (const auto& [step, name] : ends)
      if (name == node) out.push_back(step);
    return out;
  }
};

// SAVE is left undefined here; plot_code prepends its assignment, and the two printed lines are
// what the happy-path test expects in the answer.
constexpr const char* kPlotCode =
    "import os\n"
    "import matplotlib.pyplot as plt\n"
    "rows = [('Plants', 10.0), ('Tools', 7.5)]\n"
    "os.makedirs(SAVE, exist_ok=True)\n"
    "path = os.path.join(SAVE, 'revenue.png')\n"
    "plt.figure()\n"
    "plt.bar([r[0] for r in rows], [r[1] for r in rows])\n"
    "plt.savefig(path)\n"
    "plt.close('all')\n"
    "print('top category: Plants')\n"
    "print('chart saved to', path)\n";

// Revenue per category, rounded to two decimals, top three by revenue.
constexpr const char* kRevenueSql =
    "SELECT c.name, ROUND(SUM(oi.quantity * oi.unit_price), 2) AS revenue FROM order_items oi "
    "JOIN products p ON p.product_id = oi.product_id JOIN categories c ON c.category_id = "
    "p.category_id GROUP BY c.name ORDER BY revenue DESC LIMIT 3";

class AnswerGraphTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name in the directory name keep parallel processes and tests apart;
    // remove_all first clears leftovers from an earlier run.
    dir_ =
        fs::temp_directory_path() / ("askdb-graph-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "charts");
    const fs::path db_path = dir_ / "shop.db";
    sql_database::create_database_from_sql(db_path.string(), read_file(ASKDB_DEMO_SEED));
    // db_ is optional because the database can only be opened after SetUp has created and seeded
    // the file.
    db_.emplace(sql_database::CustomSQLDatabase::from_uri("sqlite:///" + db_path.string()));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Both roles talk to the same fake server and differ only in the model names "small" and
  // "large".
  std::unique_ptr<AnswerGraph> make_graph(GraphOptions options = {}) {
    return std::make_unique<AnswerGraph>(
        *db_, answer_graph::AzureOpenAIChat35(server_.compatible_settings("small")),
        answer_graph::AzureOpenAIChat4(server_.compatible_settings("large")), options);
  }

  Value inputs(const std::string& question, int max_pandas = 3) const {
    return Value{{"user_question", question},
                 {"save_path", (dir_ / "charts").string()},
                 {"max_iterations_pandas", max_pandas},
                 {"pandas_code", ""},
                 {"python_executed_output", ""}};
  }

  std::string plot_code() const {
    // dump() quotes and escapes the path as a JSON string, which also reads as a Python string
    // literal.
    return "SAVE = " + Value((dir_ / "charts").string()).dump() + "\n" + kPlotCode;
  }

  fs::path dir_;
  std::optional<sql_database::CustomSQLDatabase> db_;
  test_support::FakeChatServer server_;
  // Members are initialised in declaration order, so server_ exists before model_ is built on it.
  ScriptedModel model_{server_};
};

TEST_F(AnswerGraphTest, HappyPathVisitsTheTenNodesAndSavesTheChart) {
  ScriptedModel::Script script;
  script.sql = {kRevenueSql};
  script.code = {plot_code()};
  model_.set_default(script);
  auto graph = make_graph();
  Visits visits;
  const Value record = graph->invoke(inputs("Which category earned the most?"), &visits);

  // Exactly ten visits in this order: one pass through each node, with no handler or retry.
  EXPECT_EQ(visits.names(),
            (std::vector<std::string>{"init_node", "table_names_lookup_node",
                                      "relevant_table_names_node", "relevant_schemas_node",
                                      "sql_generation_node", "sql_syntax_checker_node",
                                      "sql_execution_node", "pandas_generator_node",
                                      "pandas_executor_node", "final_response_generation_node"}));
  // The expected text drops the trailing newline of the script's printed output.
  EXPECT_EQ(record["final_response"], "Answer: top category: Plants\nchart saved to " +
                                          (dir_ / "charts" / "revenue.png").string());
  const fs::path image = record["image_path"].get<std::string>();
  EXPECT_EQ(image, dir_ / "charts" / "revenue.png");
  const std::string png = read_file(image);
  // The size floor and the leading eight-byte signature check together show a real image was
  // written.
  ASSERT_GT(png.size(), 1000u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(record["execution_success"], true);
  EXPECT_THAT(record["sql_execution_result"][0].get<std::string>(), HasSubstr("[('"));
  // The demo database is small: the picker asks no model. Four calls: SQL, checker, code, answer.
  EXPECT_EQ(model_.total_calls(), 4);
}

// The first analysis script raises a NameError and the second succeeds; the answer script returns
// a different text depending on whether the last message carries the second script's output.
TEST_F(AnswerGraphTest, AnalysisFailingOnceRunsTheAnswerBesideTheHandlerAndAgain) {
  ScriptedModel::Script script;
  script.sql = {kRevenueSql};
  script.code = {"print(undefined_name)", "print('fixed')"};
  script.final_answer = [](const test_support::RecordedRequest& request) {
    const bool fixed = request.last_message_content().find("fixed") != std::string::npos;
    return Value{{"final_response", fixed ? "second answer" : "first answer"}, {"image_path", ""}};
  };
  model_.set_default(script);
  auto graph = make_graph();
  Visits visits;
  const Value record = graph->invoke(inputs("Revenue?"), &visits);

  const auto handler_steps = visits.steps_of("pandas_error_handler_node");
  ASSERT_EQ(handler_steps.size(), 1u);
  const auto final_steps = visits.steps_of("final_response_generation_node");
  ASSERT_EQ(final_steps.size(), 2u);
  // The error handler and the first answer run in the same step, so the first answer is produced
  // alongside the handler rather than after it.
  EXPECT_EQ(final_steps[0], handler_steps[0]);  // the same step
  EXPECT_GT(final_steps[1], handler_steps[0]);
  EXPECT_EQ(record["final_response"], "second answer");
  EXPECT_EQ(record["python_executed_output"], "fixed\n");
  // One failed analysis counts as one iteration.
  EXPECT_EQ(record["iteration_count_pandas"], 1);
}

// Six distinct failing queries: the expectations show six handler visits, one rewrite, table
// selection run once before and once after it, and no analysis at all.
TEST_F(AnswerGraphTest, SqlFailingEveryTimeEndsInTheTerminalAnswer) {
  ScriptedModel::Script script;
  // A new failing query each time: every correction is worth trying.
  script.sql = {"SELECT no_such_column FROM orders",   "SELECT no_such_column_2 FROM orders",
                "SELECT no_such_column_3 FROM orders", "SELECT no_such_column_4 FROM orders",
                "SELECT no_such_column_5 FROM orders", "SELECT no_such_column_6 FROM orders"};
  script.final_answer = [](const test_support::RecordedRequest&) {
    return Value{{"final_response", "I could not answer that."}, {"image_path", ""}};
  };
  model_.set_default(script);
  auto graph = make_graph();
  Visits visits;
  const Value record = graph->invoke(inputs("Impossible?"), &visits);
  EXPECT_EQ(visits.count("sql_error_handler_node"), 6);
  EXPECT_EQ(visits.count("rewrite_query_node"), 1);
  EXPECT_EQ(visits.count("relevant_table_names_node"), 2);
  EXPECT_EQ(visits.count("final_response_generation_node"), 1);
  EXPECT_EQ(visits.count("pandas_generator_node"), 0);
  // The run must finish within 50 steps, the default recursion limit checked in ConfigGraph.
  EXPECT_LE(visits.ends.back().first, 50);
  EXPECT_EQ(record["generated_sql_query"].size(), 6u);
  EXPECT_EQ(record["execution_success"], false);
  EXPECT_EQ(record["final_response"], "I could not answer that.");
  EXPECT_EQ(record["rewritten_question"], "the question, rewritten");
  EXPECT_THAT(record["sql_execution_result"][0].get<std::string>(), HasSubstr("no_such_column"));
}

// Attempts that a correction cannot mend pay for no further correction: a "query" without SQL
// ("I don't know" for an off-topic question) is neither checked nor run and goes to the rewrite,
// and so does the same failing query a second time; after the rewrite the run ends.
TEST_F(AnswerGraphTest, HopelessAttemptsGoStraightToTheRewrite) {
  // Each case lists the scripted SQL answers and the expected call and query counts for the whole
  // run.
  struct Case {
    const char* what;
    std::vector<std::string> sql;
    int calls;            // model calls of the whole run
    std::size_t queries;  // entries of generated_sql_query
  };
  const std::vector<Case> cases = {
      // generation, rewrite, generation, answer
      {"an off-topic question", {"I don't know"}, 4, 2},
      // generation, check, correction, check, rewrite, generation, check, answer
      {"the same failing query again", {"SELECT no_such_column FROM orders"}, 8, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedModel::Script script;
    script.sql = c.sql;
    script.final_answer = [](const test_support::RecordedRequest&) {
      return Value{{"final_response", "I could not answer that."}, {"image_path", ""}};
    };
    const std::string question = std::string("Hopeless: ") + c.what;
    model_.set_script(question, script);
    auto graph = make_graph();
    // server_ and model_ persist across both cases, so calls are counted as the difference from
    // this value.
    const int before = model_.total_calls();
    RunTrace trace;
    const Value record = graph->invoke(inputs(question), &trace);
    EXPECT_EQ(model_.total_calls() - before, c.calls);
    EXPECT_EQ(record["generated_sql_query"].size(), c.queries);
    EXPECT_EQ(record["rewrite_count"], 1);
    EXPECT_EQ(record["execution_success"], false);
    EXPECT_EQ(record["final_response"], "I could not answer that.");
    bool skipped = false;
    // At least one repair of kind hopeless_retry_skipped must have been recorded in the trace.
    for (const auto& r : trace.repairs()) skipped = skipped || r.kind == "hopeless_retry_skipped";
    EXPECT_TRUE(skipped);
  }
}

// With a bound of 20 and code that always fails, the analysis loop would run past the 50-step
// limit, so invoke must throw and name that limit.
TEST_F(AnswerGraphTest, AnalysisFailingEveryTimeWithBoundTwentyHitsTheRecursionLimit) {
  ScriptedModel::Script script;
  script.sql = {kRevenueSql};
  script.code = {"1/0"};
  model_.set_default(script);
  auto graph = make_graph();
  try {
    graph->invoke(inputs("Loop?", 20));
    FAIL() << "no recursion error";
  } catch (const state_graph::GraphRecursionError& e) {
    EXPECT_THAT(e.what(), HasSubstr("50"));
  }
}

TEST_F(AnswerGraphTest, MissingInputsFailBeforeAnyModelCall) {
  auto graph = make_graph();
  // Each required input is removed on its own and must be named by the MissingFieldError.
  for (const auto& field : AnswerGraph::required_inputs()) {
    Value in = inputs("q");
    in.erase(field);
    try {
      graph->invoke(in);
      FAIL() << "no error without " << field;
    } catch (const state_graph::MissingFieldError& e) {
      EXPECT_EQ(e.field(), field);
    }
  }
  // With several missing, the first in order is named.
  try {
    // With only pandas_code present, every required input is missing and user_question is the one
    // expected to be named.
    graph->invoke(Value{{"pandas_code", ""}});
    FAIL();
  } catch (const state_graph::MissingFieldError& e) {
    EXPECT_EQ(e.field(), "user_question");
  }
  // Input that is not an object is rejected outright; the request count then shows every failure
  // happened before any model request.
  EXPECT_THROW(graph->invoke(Value::array({1, 2})), std::invalid_argument);
  EXPECT_EQ(server_.request_count(), 0u);
}

// One graph is shared by four threads, each with its own question, SQL constant and 200-line
// output, so any mixing of state between runs would show up in the records.
TEST_F(AnswerGraphTest, ConcurrentQuestionsKeepTheirOwnRecords) {
  auto graph = make_graph();
  constexpr int kQuestions = 4;
  for (int i = 0; i < kQuestions; ++i) {
    ScriptedModel::Script script;
    script.sql = {"SELECT " + std::to_string(100 + i) + " AS answer"};
    script.code = {"for k in range(200):\n    print('q" + std::to_string(i) + "')\n"};
    model_.set_script("question " + std::to_string(i), script);
  }
  std::vector<Value> records(kQuestions);
  std::vector<std::thread> threads;
  for (int i = 0; i < kQuestions; ++i) {
    // Each thread writes only its own pre-sized slot of records, so capturing by reference needs
    // no lock.
    threads.emplace_back(
        [&, i] { records[i] = graph->invoke(inputs("question " + std::to_string(i))); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kQuestions; ++i) {
    const std::string tag = std::to_string(i);
    EXPECT_EQ(records[i]["user_question"], "question " + tag);
    ASSERT_EQ(records[i]["generated_sql_query"].size(), 1u);
    EXPECT_EQ(records[i]["generated_sql_query"][0],
              "SELECT " + std::to_string(100 + i) + " AS answer");
    // The execution result is expected as a Python-style list of one one-element tuple.
    EXPECT_EQ(records[i]["sql_execution_result"][0], "[(" + std::to_string(100 + i) + ",)]");
    std::string expected;
    for (int k = 0; k < 200; ++k) expected += "q" + tag + "\n";
    EXPECT_EQ(records[i]["python_executed_output"], expected);
  }
}

// With SQL that needs no analysis retry, the run must take ten steps, with one node per step.
TEST_F(AnswerGraphTest, TraceRecordsNodesAndModelCalls) {
  ScriptedModel::Script script;
  script.sql = {"SELECT COUNT(*) FROM orders"};
  model_.set_default(script);
  auto graph = make_graph();
  RunTrace trace;
  graph->invoke(inputs("How many orders?"), &trace);
  const Value json = trace.to_json();
  EXPECT_EQ(json["nodes"].size(), 10u);
  // Index 4 is the fifth node, sql_generation_node, whose update set only generated_sql_query.
  EXPECT_EQ(json["nodes"][4]["node"], "sql_generation_node");
  EXPECT_EQ(json["nodes"][4]["fields"], Value::array({"generated_sql_query"}));
  ASSERT_EQ(json["model_calls"].size(), 4u);
  EXPECT_EQ(json["model_calls"][0]["client"], "sql_generation_model");
  EXPECT_EQ(json["model_calls"][0]["node"], "sql_generation_node");
  EXPECT_EQ(json["model_calls"][1]["node"], "sql_syntax_checker_node");
  EXPECT_EQ(json["model_calls"][3]["client"], "response_model");
  EXPECT_EQ(json["totals"]["model_calls"], 4);
  EXPECT_EQ(json["totals"]["prompt_tokens"], 40);  // the fake reports 10 per call
  EXPECT_EQ(json["totals"]["steps"], 10);
  // A clean run has nothing to tell beside the answer, and says so with empty lists.
  EXPECT_EQ(json["notes"], Value::array());
  EXPECT_EQ(json["repairs"], Value::array());
  EXPECT_TRUE(json["answer_fallback"].is_null());
}

// Notes, repairs and the answer fallback reach the trace of the run whose node made them, also
// from nodes of one step running on several threads; outside a run they go nowhere.
TEST(RunTraceTest, NodesReachTheirOwnRunsTraceThroughTheNotesChannel) {
  // a fans out to b and c in the same step; c reports a fallback but no notes, so only a and b
  // contribute notes and repairs.
  answer_nodes::add_note("outside any run");  // no observer: nothing happens, nothing throws
  state_graph::StateGraph g(SQLState::schema());
  auto noting = [](std::string tag) {
    return [tag](const state_graph::State& s) {
      answer_nodes::add_note("note from " + tag + " for " +
                             s.get("user_question").get<std::string>());
      answer_nodes::add_note("shared note");  // the same text twice is kept once
      answer_nodes::count_repair("kind_" + tag, "detail " + tag);
      return state_graph::Update();
    };
  };
  g.add_node("a", noting("a"));
  g.add_node("b", noting("b"));
  g.add_node("c", [](const state_graph::State&) {
    answer_nodes::report_answer_fallback("HTTP 500");
    return state_graph::Update();
  });
  g.set_entry_point("a");
  g.add_edge("a", "b");
  g.add_edge("a", "c");
  g.add_edge("b", state_graph::END);
  g.add_edge("c", state_graph::END);
  const auto compiled = g.compile();
  RunTrace first;
  RunTrace second;
  // Two runs of one compiled graph proceed at once, each with its own trace, and the empty braces
  // pass a default config.
  std::thread other([&] { compiled.invoke(Value{{"user_question", "q2"}}, {}, &second); });
  compiled.invoke(Value{{"user_question", "q1"}}, {}, &first);
  other.join();
  for (auto [trace, q] : {std::pair{&first, "q1"}, std::pair{&second, "q2"}}) {
    const Value json = trace->to_json();
    const std::string question = q;
    // b's "shared note" is dropped as a duplicate, which leaves three notes; each note carrying
    // its own question shows nothing crossed between the two runs.
    EXPECT_EQ(json["notes"], Value::array({"note from a for " + question, "shared note",
                                           "note from b for " + question}));
    ASSERT_EQ(json["repairs"].size(), 2u);
    EXPECT_EQ(json["repairs"][0],
              (Value{{"node", "a"}, {"kind", "kind_a"}, {"detail", "detail a"}}));
    EXPECT_EQ(json["totals"]["repairs"], 2);
    EXPECT_EQ(json["answer_fallback"], "HTTP 500");
  }
}

TEST_F(AnswerGraphTest, ConstructionRejectsSettingsCarryingGraphParameters) {
  // Each field is added on its own to otherwise valid settings, and the error must name it.
  for (const char* field : {"max_tokens", "temperature", "model_kwargs"}) {
    Value fields = server_.compatible_settings();
    fields[field] = 1;
    try {
      AnswerGraph graph(*db_, answer_graph::AzureOpenAIChat35(fields),
                        answer_graph::AzureOpenAIChat4(server_.compatible_settings()));
      FAIL() << field;
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(field));
    }
  }
}

TEST(ConfigGraph, DefaultsAndArgumentKinds) {
  const auto config = AnswerGraph::_config_graph();
  EXPECT_FALSE(config.metadata.has_value());
  EXPECT_EQ(config.tags, std::vector<std::string>{"answer_graph"});
  EXPECT_EQ(config.max_concurrency, 20);
  EXPECT_EQ(config.recursion_limit, 50);

  const auto custom =
      AnswerGraph::_config_graph(Value{{"k", 1}}, Value::array({"a", "b"}), Value(nullptr), 9);
  EXPECT_EQ(custom.metadata, (Value{{"k", 1}}));
  EXPECT_EQ(custom.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(custom.max_concurrency.has_value());
  EXPECT_EQ(custom.recursion_limit, 9);

  // Wrong kinds are rejected: string metadata, tags that are not an array or hold non-strings, a
  // fractional concurrency, and a string recursion limit.
  EXPECT_THROW(AnswerGraph::_config_graph(Value("x")), std::invalid_argument);
  EXPECT_THROW(AnswerGraph::_config_graph(std::nullopt, Value("tag")), std::invalid_argument);
  EXPECT_THROW(AnswerGraph::_config_graph(std::nullopt, Value::array({1})), std::invalid_argument);
  EXPECT_THROW(AnswerGraph::_config_graph(std::nullopt, std::nullopt, Value(2.5)),
               std::invalid_argument);
  EXPECT_THROW(AnswerGraph::_config_graph(std::nullopt, std::nullopt, std::nullopt, Value("50")),
               std::invalid_argument);
}

TEST_F(AnswerGraphTest, DiagramsShowEveryNodeAndEdge) {
  auto graph = make_graph();
  const auto& topology = graph->compiled_graph().topology();
  // Thirteen nodes, ten plain edges and nine labelled conditional targets are the expected
  // topology.
  ASSERT_EQ(topology.nodes.size(), 13u);
  const std::string ascii = graph->draw_ascii();
  const std::string mermaid = graph->draw_mermaid();
  for (const auto& node : topology.nodes) {
    EXPECT_THAT(ascii, HasSubstr("| " + node + " |"));
    EXPECT_THAT(mermaid, HasSubstr("    " + node + "[" + node + "]"));
  }
  for (const auto& [source, target] : topology.edges) {
    // END is drawn under the name __end__ in the mermaid output.
    const std::string to = target == state_graph::END ? "__end__" : target;
    EXPECT_THAT(mermaid, HasSubstr(source + " --> " + to)) << source;
  }
  int labelled = 0;
  for (const auto& c : topology.conditional_edges) {
    for (const auto& [label, target] : c.labels) {
      EXPECT_THAT(mermaid, HasSubstr(c.source + " -. " + label + " .-> " + target));
      EXPECT_THAT(ascii, HasSubstr(".. " + label + " ..> " + target));
      ++labelled;
    }
  }
  EXPECT_EQ(labelled, 9);
  EXPECT_EQ(topology.edges.size(), 10u);

  // "ascii" prints and writes nothing; any other text renders a PNG to the path.
  const fs::path cwd = fs::current_path();
  // The default output path is relative, so the working directory is switched to dir_ to keep the
  // PNG inside the test directory.
  fs::current_path(dir_);
  testing::internal::CaptureStdout();
  graph->visualize_graph();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), ascii);
  EXPECT_FALSE(fs::exists(dir_ / "graph_visualization.png"));
  // The match is case-sensitive: "ASCII" is not the ascii mode, so it renders a PNG.
  graph->visualize_graph("ASCII");
  fs::current_path(cwd);
  const std::string png = read_file(dir_ / "graph_visualization.png");
  ASSERT_GT(png.size(), 2000u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // Width and height from the IHDR chunk: a real drawing, not an empty canvas.
  auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned char>(png[at]) << 24) |
           (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  };
  EXPECT_GT(be32(16), 300);
  EXPECT_GT(be32(20), 500);

  // A path inside a directory that does not exist fails at render time, while a format or path of
  // the wrong type fails as an invalid argument.
  EXPECT_THROW(graph->visualize_graph("png", (dir_ / "missing" / "g.png").string()),
               std::runtime_error);
  EXPECT_THROW(graph->visualize_graph(Value(1)), std::invalid_argument);
  EXPECT_THROW(graph->visualize_graph("png", Value(nullptr)), std::invalid_argument);
}

}  // namespace
}  // namespace answer_graph
