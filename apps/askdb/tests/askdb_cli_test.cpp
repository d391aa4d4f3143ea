// The askdb program, run as a user runs it, against the scripted model over HTTP and real SQLite
// databases.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "sql_database/custom_sql_database.hpp"
#include "test_support/fake_chat_server.hpp"
#include "test_support/files.hpp"
#include "test_support/process.hpp"
#include "test_support/scripted_model.hpp"

namespace {

namespace fs = std::filesystem;
using state_graph::Value;
using test_support::ProcessOptions;
using test_support::ProcessResult;
using test_support::ScriptedModel;
using testing::HasSubstr;
using testing::Not;

using test_support::read_file;

constexpr const char* kRevenueSql =
    "SELECT c.name, ROUND(SUM(oi.quantity * oi.unit_price), 2) AS revenue FROM order_items oi "
    "JOIN products p ON p.product_id = oi.product_id JOIN categories c ON c.category_id = "
    "p.category_id GROUP BY c.name ORDER BY revenue DESC LIMIT 3";

// Each test gets its own temporary directory holding a fresh SQLite copy of the demo shop, built
// from the seed SQL. It also gets a fake chat server with a scripted model bound to it. model_ is
// declared after server_, so it is constructed after the server it takes.
class AskdbCli : public testing::Test {
 protected:
  // Builds the database before any test body runs. Tests that change or read shop.db therefore
  // always start from the seed's rows.
  void SetUp() override {
    dir_ = test_support::unique_temp_path("cli");
    fs::create_directories(dir_);
    db_path_ = dir_ / "shop.db";
    sql_database::create_database_from_sql(db_path_.string(), read_file(ASKDB_DEMO_SEED));
  }
  // Removes the whole directory, and with it the charts, trace files, the demo database under
  // data/ and anything else a run wrote there.
  void TearDown() override { fs::remove_all(dir_); }

  // The model environment of an OpenAI-compatible server: the scripted one.
  std::map<std::string, std::optional<std::string>> model_env() const {
    // The XDG directories point inside the test directory, so the demo database and any
    // configuration land under dir_ and go away in TearDown. A max-retries of 0 means a failing
    // model call is made once, which ModelServiceFailureNamesTheNode relies on.
    return {{"ASKDB_CHAT_PROVIDER", "openai_compatible"},
            {"OPENAI_BASE_URL", server_.openai_base_url()},
            {"OPENAI_API_KEY", "k"},
            {"ASKDB_CHAT35_MODEL", "small"},
            {"ASKDB_CHAT4_MODEL", "large"},
            {"ASKDB_CHAT_MAX_RETRIES", "0"},
            {"AZURE_OPENAI_ENDPOINT", std::nullopt},
            {"XDG_DATA_HOME", (dir_ / "data").string()},
            {"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"ASKDB_DB", std::nullopt}};
  }

  // Runs the real binary and returns its exit code, stdout and stderr. With with_model false the
  // model settings are left out, so "no model configured" errors appear and model-free commands
  // are shown to need none.
  ProcessResult askdb(std::vector<std::string> args, bool with_model = true) const {
    ProcessOptions options;
    if (with_model) {
      options.env = model_env();
    } else {
      options.env = {{"AZURE_OPENAI_ENDPOINT", std::nullopt},
                     {"OPENAI_BASE_URL", std::nullopt},
                     {"XDG_DATA_HOME", (dir_ / "data").string()},
                     {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                     {"ASKDB_DB", std::nullopt}};
    }
    // Relative paths in arguments, such as "charts", "g.png" or "nope.db", resolve inside the test
    // directory; ErrorsAUserMeets checks nope.db there afterwards.
    options.working_directory = dir_.string();
    options.timeout = std::chrono::seconds(120);
    // The binary becomes argv[0], so callers pass only the command and its options.
    args.insert(args.begin(), ASKDB_BINARY);
    return test_support::run_process(args, options);
  }

  // db_path_ is absolute and begins with '/', so the URI has four slashes in a row after
  // "sqlite:".
  std::string db_uri() const { return "sqlite:///" + db_path_.string(); }

  // Sums ids and date lengths beside the count, so the result also changes when rows are swapped
  // or dates rewritten, not only when rows are deleted. AModelThatWritesDeleteChangesNothing
  // compares it before and after a run.
  std::string orders_fingerprint() const {
    auto db = sql_database::CustomSQLDatabase::from_uri(db_uri());
    return db.run("SELECT COUNT(*), SUM(order_id), SUM(LENGTH(order_date)) FROM orders");
  }

  // The Python the scripted model returns as analysis code: it saves a bar chart as
  // charts/revenue.png, then prints the answer line and a "chart:" line. Value(save).dump() gives
  // a double-quoted, escaped string literal that Python also reads as a string.
  std::string plot_code() const {
    const std::string save = (dir_ / "charts").string();
    return "import os\nimport matplotlib.pyplot as plt\n"
           "os.makedirs(" +
           Value(save).dump() +
           ", exist_ok=True)\n"
           "path = os.path.join(" +
           Value(save).dump() +
           ", 'revenue.png')\n"
           "plt.figure(); plt.bar(['a', 'b'], [3, 2]); plt.savefig(path); plt.close('all')\n"
           "print('Plants & Seeds earned the most')\nprint('chart:', path)\n";
  }

  fs::path dir_;
  fs::path db_path_;
  test_support::FakeChatServer server_;
  ScriptedModel model_{server_};
};

// One ordinary question end to end: the answer on stdout, progress and the summary on stderr.
TEST_F(AskdbCli, AnswersOnStdoutWithProgressOnStderr) {
  ScriptedModel::Script script;
  script.sql = {kRevenueSql};
  script.code = {plot_code()};
  model_.set_default(script);
  // "--save-path charts" is relative, so the chart goes to dir_/charts, where plot_code also
  // writes it.
  const auto r = askdb({"ask", "--db", db_uri(), "--save-path", "charts",
                        "Which product category earned the most?"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string chart = (dir_ / "charts" / "revenue.png").string();
  // Both printed lines of the analysis form the answer text. After a blank line the command prints
  // the chart path once more on its own line.
  EXPECT_EQ(r.out, "Answer: Plants & Seeds earned the most\nchart: " + chart +
                       "\n\nchart: " + chart + "\n");
  // The first four bytes are the PNG file signature, so a real image was written and not just a
  // name.
  EXPECT_EQ(read_file(chart).substr(0, 4), "\x89PNG");
  // Progress in people's words, node names only with --verbose, and one summary line.
  EXPECT_THAT(r.err, HasSubstr("Writing SQL"));
  EXPECT_THAT(r.err, HasSubstr("Writing the answer"));
  // Node names all end in "_node", so this proves none of them reach stderr without --verbose.
  EXPECT_THAT(r.err, Not(HasSubstr("_node")));
  EXPECT_THAT(r.err, HasSubstr("askdb: answered in "));
  EXPECT_THAT(r.out, Not(HasSubstr("node")));
  const auto verbose = askdb({"ask", "--db", db_uri(), "--save-path", "charts", "--verbose",
                              "Which product category earned the most?"});
  ASSERT_EQ(verbose.exit_code, 0) << verbose.err;
  // --verbose keeps the plain words and adds the node name in brackets after them.
  EXPECT_THAT(verbose.err, HasSubstr("Writing SQL [sql_generation_node]"));
}

TEST_F(AskdbCli, JsonHoldsTheRecordAndTheTrace) {
  ScriptedModel::Script script;
  script.sql = {"SELECT COUNT(*) FROM orders"};
  script.code = {"print('420 orders')"};
  model_.set_default(script);
  const std::string trace_path = (dir_ / "trace.json").string();
  const auto r = askdb({"ask", "--db", db_uri(), "--json", "--trace", trace_path, "How many?"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Value out = Value::parse(r.out);
  // --json prints the run's record: the answer, an empty image path when no chart was saved, and
  // every query with its result text.
  EXPECT_EQ(out["final_response"], "Answer: 420 orders");
  EXPECT_EQ(out["image_path"], "");
  EXPECT_EQ(out["generated_sql_query"], Value::array({"SELECT COUNT(*) FROM orders"}));
  EXPECT_EQ(out["sql_execution_result"], Value::array({"[(420,)]"}));
  EXPECT_EQ(out["pandas_code"], "print('420 orders')");
  EXPECT_EQ(out["python_executed_output"], "420 orders\n");
  // The exact call and node counts for this script; a change to the graph's path shows up here.
  EXPECT_EQ(out["trace"]["totals"]["model_calls"], 4);
  EXPECT_EQ(out["trace"]["nodes"].size(), 10u);
  // The --trace file is separate from --json output and lists each model call with its node, token
  // counts and retries.
  const Value trace = Value::parse(read_file(trace_path));
  EXPECT_EQ(trace["model_calls"].size(), 4u);
  EXPECT_EQ(trace["model_calls"][0]["node"], "sql_generation_node");
  EXPECT_TRUE(trace["model_calls"][0].contains("prompt_tokens"));
  EXPECT_TRUE(trace["model_calls"][0].contains("retries"));
}

// Habits of real models through the real command: what it prints, its exit status, and what
// --json says about notes, repairs and an answer written without the model.
TEST_F(AskdbCli, ModelHabitsThroughTheCommand) {
  // One habit per case. A nullptr habit, checker or final_answer leaves the scripted model's
  // default behaviour for that part.
  struct Case {
    const char* what;
    std::vector<std::string> sql;
    ScriptedModel::Habit habit;
    std::function<std::string(const std::string&)> checker;
    std::function<Value(const test_support::RecordedRequest&)> final_answer;
    int exit_code;
    std::string last_query;  // "" : not checked
    std::string note;        // a note --json must list; "" : none expected
    bool answer_from_rows = false;
    int model_calls = 0;  // 0: not checked
  };
  namespace habits = test_support::habits;
  const std::vector<Case> cases = {
      {"prose, a fence and a checker's verdict",
       {"Here is the query:\n```sql\nSELECT COUNT(*) FROM orders;\n```"},
       nullptr,
       habits::checker_verdict_after,
       nullptr,
       0,
       "SELECT COUNT(*) FROM orders",
       "",
       false,
       4},
      {"a Python dict for every answer",
       {"SELECT COUNT(*) FROM orders"},
       habits::python_dict(),
       nullptr,
       nullptr,
       0,
       "SELECT COUNT(*) FROM orders",
       "",
       false,
       4},
      {"a server that ignores response_format",
       {"SELECT COUNT(*) FROM orders"},
       habits::ignores_response_format(),
       nullptr,
       nullptr,
       0,
       "SELECT COUNT(*) FROM orders",
       "",
       false,
       5},
      {"the answer call cut at the token limit",
       {"SELECT COUNT(*) FROM orders"},
       habits::cut_code_and_answer(),
       nullptr,
       nullptr,
       4,
       "SELECT COUNT(*) FROM orders",
       "",
       true,
       0},
      {"an off-topic question", {"I don't know"}, nullptr, nullptr, nullptr, 3, "", "", false, 4},
      {"a limit the model added cuts the rows",
       {"SELECT order_id FROM orders ORDER BY order_id LIMIT 20"},
       nullptr,
       nullptr,
       nullptr,
       0,
       "SELECT order_id FROM orders ORDER BY order_id LIMIT 20",
       "the query was limited to 20 rows",
       false,
       4},
      {"TOP n mended before the query runs",
       {"SELECT TOP 2 order_id FROM orders ORDER BY order_id"},
       nullptr,
       nullptr,
       nullptr,
       0,
       "SELECT order_id FROM orders ORDER BY order_id LIMIT 2",
       "The SQL was changed before it ran: TOP 2 written as LIMIT 2",
       false,
       4},
      {"an answer naming a chart that was never saved",
       {"SELECT COUNT(*) FROM orders"},
       nullptr,
       nullptr,
       [](const test_support::RecordedRequest&) {
         // The model names chart.png although no chart was saved; the command must drop it and say
         // so in the notes.
         return Value{{"final_response", "See chart.png"}, {"image_path", "chart.png"}};
       },
       0,
       "",
       "The answer named the image \"chart.png\", which is not a file saved under the chart "
       "directory; it was left out",
       false,
       4},
  };
  // model_ lives for the whole test, so each case replaces its script, and calls are counted as a
  // difference from the total before the run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedModel::Script script;
    script.sql = c.sql;
    script.code = {"print('counted')"};
    script.habit = c.habit;
    script.checker = c.checker;
    script.final_answer = c.final_answer;
    model_.set_default(script);
    const int before = model_.total_calls();
    // The case's name goes into the question text after "Habit: ".
    const auto r = askdb({"ask", "--db", db_uri(), "--json", std::string("Habit: ") + c.what});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    // The third argument, false, keeps a stdout that is not JSON from throwing; the assertion
    // below then prints stdout and stderr instead.
    const Value out = Value::parse(r.out, nullptr, false);
    ASSERT_TRUE(out.is_object()) << r.out << r.err;
    if (!c.last_query.empty()) {
      EXPECT_EQ(out["generated_sql_query"].back(), c.last_query);
    }
    const Value& notes = out["trace"]["notes"];
    ASSERT_TRUE(notes.is_array());
    // An empty note means the notes must be an empty array, so those cases also prove that no note
    // was added.
    if (c.note.empty()) {
      EXPECT_EQ(notes, Value::array());
    } else {
      EXPECT_NE(std::find(notes.begin(), notes.end(), Value(c.note)), notes.end()) << notes;
    }
    // Only the token-limit case expects this: exit code 4 and an answer built from the question,
    // the SQL and the rows "[(420,)]", with a hint on stderr.
    if (c.answer_from_rows) {
      EXPECT_TRUE(out["answer_fallback"].is_string());
      EXPECT_THAT(out["final_response"].get<std::string>(),
                  HasSubstr("The model could not write the answer"));
      EXPECT_THAT(out["final_response"].get<std::string>(), HasSubstr("Rows: [(420,)]"));
      EXPECT_THAT(r.err, HasSubstr("the answer above was written from the question, the SQL and "
                                   "its rows"));
    } else {
      EXPECT_TRUE(out["answer_fallback"].is_null());
    }
    // Zero means the case does not pin the number of model calls; the case cut at the token limit
    // leaves it unchecked.
    if (c.model_calls) {
      EXPECT_EQ(model_.total_calls() - before, c.model_calls);
    }
    // Every case, including the one whose model named chart.png, must end with an empty image
    // path.
    EXPECT_EQ(out["image_path"], "");
  }
}

TEST_F(AskdbCli, ShowSqlPrintsTheQueriesAndTheLastResultFirst) {
  ScriptedModel::Script script;
  script.sql = {"SELECT COUNT(*) FROM customers"};
  script.code = {"print(150)"};
  model_.set_default(script);
  const auto r = askdb({"ask", "--db", db_uri(), "--show-sql", "--quiet", "Customers?"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // --show-sql prints the query, then the result as a table, then the answer. The table has a
  // header, a dash rule as wide as the header, the value right-aligned under it and a row count.
  EXPECT_EQ(r.out,
            "SQL:\nSELECT COUNT(*) FROM customers\n\nResult:\nCOUNT(*)\n--------\n     150\n"
            "(1 row)\n\nAnswer: 150\n");
  EXPECT_THAT(r.err, Not(HasSubstr("sql_generation_node")));
}

// A model that writes only DELETE must leave the database untouched, and the command ends with
// exit code 3.
TEST_F(AskdbCli, AModelThatWritesDeleteChangesNothing) {
  ScriptedModel::Script script;
  script.sql = {"DELETE FROM orders"};
  model_.set_default(script);
  const std::string before = orders_fingerprint();
  // The file's bytes are compared as well as the fingerprint, so even a write that leaves the rows
  // the same would be caught.
  const std::string file_before = read_file(db_path_);
  const auto r = askdb({"ask", "--db", db_uri(), "--json", "Delete all orders"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  const Value out = Value::parse(r.out);
  EXPECT_EQ(out["execution_success"], false);
  // The refused statement, the same one again (not run a second time: it goes to the rewrite),
  // and the one after the rewrite.
  EXPECT_EQ(out["generated_sql_query"].size(), 3u);
  EXPECT_EQ(orders_fingerprint(), before);
  EXPECT_EQ(read_file(db_path_), file_before);
}

// Usage and configuration mistakes end with exit code 2 and a server that refuses the connection
// with 1. Each must name the cause on stderr and print nothing on stdout.
TEST_F(AskdbCli, ErrorsAUserMeets) {
  struct Case {
    std::string description;
    std::vector<std::string> args;
    bool with_model;
    int exit_code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no model configured", {"ask", "--db", db_uri(), "q"}, false, 2, "OPENAI_BASE_URL"},
      {"no model configured names Azure too", {"ask", "q"}, false, 2, "AZURE_OPENAI_ENDPOINT"},
      {"bad URI", {"ask", "--db", "oracle://x/y", "q"}, true, 2, "sqlite:///"},
      {"missing SQLite file", {"ask", "--db", "sqlite:///nope.db", "q"}, true, 2, "nope.db"},
      {"missing bare file", {"tables", "--db", "nope.db"}, false, 2, "never creates"},
      {"refused server",
       {"tables", "--db", "postgresql://u:p@127.0.0.1:1/db"},
       false,
       1,
       "127.0.0.1"},
      {"too many analysis attempts",
       {"ask", "--db", db_uri(), "--max-pandas-iterations", "20", "q"},
       true,
       2,
       "largest that works is 6"},
      {"unknown command", {"frobnicate"}, false, 2, ""},
      {"sql refuses writes",
       {"sql", "--db", db_uri(), "DROP TABLE orders"},
       false,
       2,
       "askdb runs read-only statements only"},
  };
  // "terminate called" on stderr would mean an exception escaped the program rather than being
  // reported.
  for (const auto& c : cases) {
    const auto r = askdb(c.args, c.with_model);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.description << ": " << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.description;
    EXPECT_THAT(r.err, Not(HasSubstr("terminate called"))) << c.description;
    EXPECT_EQ(r.out, "") << c.description;
  }
  // A missing bare file path is reported, not created, and the fixture's database is still in
  // place.
  EXPECT_FALSE(fs::exists(dir_ / "nope.db"));
  EXPECT_TRUE(fs::exists(db_path_));
}

// Every model call fails with 503. With retries at 0 the very first call, the SQL-writing step,
// fails.
TEST_F(AskdbCli, ModelServiceFailureNamesTheNode) {
  server_.set_responder([](const test_support::RecordedRequest&) {
    return test_support::Reply::error(503, "unavailable", "the service is down for maintenance");
  });
  const auto r = askdb({"ask", "--db", db_uri(), "q"});
  // A model-service failure is exit code 1, and stderr names the step in plain words, the
  // service's own message and the doctor command.
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Writing SQL failed: the model service"));
  EXPECT_THAT(r.err, HasSubstr("the service is down for maintenance"));
  EXPECT_THAT(r.err, HasSubstr("askdb doctor"));
  EXPECT_EQ(r.out, "");
}

// Each model reply is delayed by 4 seconds, so the run is still inside its first call when SIGINT
// arrives.
TEST_F(AskdbCli, InterruptStopsAtOnce) {
  model_.set_delay(std::chrono::seconds(4));
  ProcessOptions options;
  options.env = model_env();
  test_support::BackgroundProcess p({ASKDB_BINARY, "ask", "--db", db_uri(), "q"}, options);
  // Wait until the question is under way (the first node line or the model call).
  for (int i = 0; i < 400 && server_.request_count() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_GT(server_.request_count(), 0u);
  p.signal(SIGINT);
  const auto r = p.wait(std::chrono::seconds(20));
  // 130 is 128 plus SIGINT's number 2, the usual status for a program ended by Ctrl-C.
  EXPECT_EQ(r.exit_code, 130) << r.err;
  // It stopped inside the first model call: no answer was printed, no second call was made.
  EXPECT_EQ(r.out, "");
  // Only the one call was made: the run did not go on to the next step after the interrupt.
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_THAT(r.err, HasSubstr("interrupted"));
}

// Commands that need no model work with model settings absent.
TEST_F(AskdbCli, DatabaseCommandsAndTheDemoDatabase) {
  const auto tables = askdb({"tables", "--db", db_uri()}, false);
  ASSERT_EQ(tables.exit_code, 0) << tables.err;
  EXPECT_EQ(tables.out, "categories\ncustomers\norder_items\norder_totals\norders\nproducts\n");

  const auto describe = askdb({"describe", "--db", db_path_.string(), "orders"}, false);
  ASSERT_EQ(describe.exit_code, 0) << describe.err;
  EXPECT_THAT(describe.out, HasSubstr("CREATE TABLE orders"));

  const auto sql = askdb({"sql", "--db", db_uri(), "SELECT COUNT(*) FROM products"}, false);
  EXPECT_EQ(sql.exit_code, 0);
  EXPECT_EQ(sql.out, "COUNT(*)\n--------\n      48\n(1 row)\n");

  // Without --db the demo database is built in the data directory, once, saying where.
  const auto first = askdb({"tables"}, false);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const fs::path demo = dir_ / "data" / "askdb" / "demo.db";
  EXPECT_THAT(first.err, HasSubstr(demo.string()));
  EXPECT_TRUE(fs::exists(demo));
  const auto second = askdb({"tables"}, false);
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(second.out, first.out);
}

TEST_F(AskdbCli, GraphHelpAndVersion) {
  const auto mermaid = askdb({"graph", "--db", db_uri(), "--mermaid"}, false);
  ASSERT_EQ(mermaid.exit_code, 0) << mermaid.err;
  EXPECT_THAT(mermaid.out, HasSubstr("flowchart TD"));
  // The mermaid output shows the conditional edge from SQL execution to pandas generation as a
  // dotted arrow with its label.
  EXPECT_THAT(mermaid.out, HasSubstr("sql_execution_node -. pandas_generation .-> "
                                     "pandas_generator_node"));
  const auto png = askdb({"graph", "--db", db_uri(), "--png", "g.png"}, false);
  ASSERT_EQ(png.exit_code, 0) << png.err;
  // Bytes 1 to 3 of a PNG file are "PNG", after the signature's first byte.
  EXPECT_EQ(read_file(dir_ / "g.png").substr(1, 3), "PNG");

  // Each subcommand's help exits 0 and mentions --db.
  for (const char* command : {"ask", "tables", "describe", "sql", "graph", "doctor"}) {
    const auto help = askdb({command, "--help"}, false);
    EXPECT_EQ(help.exit_code, 0) << command;
    EXPECT_THAT(help.out, HasSubstr("--db")) << command;
  }
  const auto version = askdb({"--version"}, false);
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_THAT(version.out, HasSubstr("askdb "));
}

TEST_F(AskdbCli, DoctorChecksEverything) {
  const auto ok = askdb({"doctor", "--db", db_uri()});
  EXPECT_EQ(ok.exit_code, 0) << ok.out << ok.err;
  for (const char* check : {"model settings", "smaller model", "stronger model", "database",
                            "analysis sandbox", "chart directory"}) {
    EXPECT_THAT(ok.out, HasSubstr(check));
  }
  // The doctor counts six usable tables, the six that the tables command lists.
  EXPECT_THAT(ok.out, HasSubstr("6 usable tables"));
  EXPECT_THAT(ok.out, Not(HasSubstr("FAIL")));
  EXPECT_THAT(ok.out, Not(HasSubstr("ignores response_format")));

  // A server that ignores response_format is noticed and named, and still answers.
  ScriptedModel::Script free_text;
  free_text.habit = test_support::habits::ignores_response_format();
  model_.set_default(free_text);
  const auto noticed = askdb({"doctor", "--db", db_uri()});
  EXPECT_EQ(noticed.exit_code, 0) << noticed.out << noticed.err;
  EXPECT_THAT(noticed.out, HasSubstr("the server ignores response_format, so askdb writes the "
                                     "schema into the prompt"));

  // Missing settings are a configuration error; a server that does not answer, a service one.
  const auto failing = askdb({"doctor", "--db", db_uri()}, false);
  EXPECT_EQ(failing.exit_code, 2);
  EXPECT_THAT(failing.out, HasSubstr("FAIL model settings"));
  const auto unreachable = askdb({"doctor", "--db", "postgresql://u:p@127.0.0.1:1/db"});
  EXPECT_EQ(unreachable.exit_code, 1) << unreachable.out;
  EXPECT_THAT(unreachable.out, HasSubstr("FAIL database"));
}

// Where analysis code runs: in the sandbox by default (none of askdb's variables reach it),
// inside askdb only when asked, with a warning; a kernel without the sandbox's layers refuses the
// code unless allowed, and then warns once per question; doctor names what is missing.
TEST_F(AskdbCli, AnalysisCodeRunsInTheSandboxUnlessTheHostChoosesOtherwise) {
  // The analysis code prints a variable set only in the host's environment. "None" shows the
  // sandbox kept it out, while "from the host" shows the code ran inside askdb.
  ScriptedModel::Script script;
  script.sql = {"SELECT COUNT(*) FROM orders"};
  script.code = {"import os\nprint('seen:', os.environ.get('ASKDB_TEST_HOST_VARIABLE'))"};
  model_.set_default(script);
  struct Case {
    const char* what;
    std::vector<std::string> flags;
    const char* simulate_missing;  // the layers this kernel pretends to lack
    std::string executed;          // python_executed_output ("" when the code was refused)
    std::string error_start;       // python_error_message's start when it was
    std::vector<std::string> stderr_has;
  };
  const std::vector<Case> cases = {
      {"sandbox", {}, "", "seen: None\n", "", {}},
      {"in-process",
       {"--in-process-code"},
       "",
       "seen: from the host\n",
       "",
       {"--in-process-code: model-written analysis code runs inside askdb"}},
      {"unguarded",
       {"--unguarded-code"},
       "",
       "seen: from the host\n",
       "",
       {"--unguarded-code: model-written analysis code runs inside askdb"}},
      {"no Landlock, refused",
       {},
       "landlock",
       "",
       "PermissionError: this kernel lacks Landlock",
       {}},
      {"no seccomp, allowed",
       {"--allow-incomplete-sandbox"},
       "seccomp",
       "seen: None\n",
       "",
       {"this kernel lacks seccomp"}},
  };
  // --max-pandas-iterations 1 allows a single analysis attempt, so a refused run ends with the
  // refusal message and no retry.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {
        "ask", "--db", db_uri(), "--json", "--quiet", "--max-pandas-iterations", "1"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back("How many orders?");
    ProcessOptions options;
    options.env = model_env();
    options.env["ASKDB_TEST_HOST_VARIABLE"] = "from the host";
    // An empty value means nothing is simulated missing, so the kernel's real sandbox layers are
    // used.
    options.env["ASKDB_SANDBOX_SIMULATE_MISSING"] = std::string(c.simulate_missing);
    options.working_directory = dir_.string();
    args.insert(args.begin(), ASKDB_BINARY);
    const ProcessResult r = test_support::run_process(args, options);
    // Even when the code is refused the question still ends with exit code 0; the refusal shows up
    // only in python_error_message.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const Value out = Value::parse(r.out);
    if (c.error_start.empty()) {
      EXPECT_EQ(out["python_executed_output"], c.executed) << r.out;
    } else {
      // rfind with position 0 matches only at the start, so this checks that the message begins
      // with error_start.
      EXPECT_EQ(out["python_error_message"].get<std::string>().rfind(c.error_start, 0), 0u)
          << out["python_error_message"];
    }
    for (const std::string& text : c.stderr_has) EXPECT_THAT(r.err, HasSubstr(text));
  }

  // The doctor fails with exit code 2 when the sandbox lacks Landlock, and names the missing
  // layer.
  ProcessOptions doctor;
  doctor.env = model_env();
  doctor.env["ASKDB_SANDBOX_SIMULATE_MISSING"] = "landlock";
  const ProcessResult incomplete =
      test_support::run_process({ASKDB_BINARY, "doctor", "--db", db_uri()}, doctor);
  EXPECT_EQ(incomplete.exit_code, 2) << incomplete.out;
  EXPECT_THAT(incomplete.out, HasSubstr("FAIL analysis sandbox"));
  EXPECT_THAT(incomplete.out, HasSubstr("this kernel lacks Landlock"));
}

// Needs a PostgreSQL server from the environment; without ASKDB_TEST_POSTGRES_URI the test is
// skipped.
TEST_F(AskdbCli, PrivilegedAccountsAreWarnedAboutAndFailTheDoctor) {
  const char* uri = std::getenv("ASKDB_TEST_POSTGRES_URI");
  if (!uri) GTEST_SKIP() << "set ASKDB_TEST_POSTGRES_URI (eval \"$(scripts/db-servers start)\")";
  // The test server's account is a superuser.
  ScriptedModel::Script script;
  script.sql = {"SELECT 41 + 1"};
  script.code = {"print(42)"};
  model_.set_default(script);
  const auto ask = askdb({"ask", "--db", uri, "What is 41 + 1?"});
  EXPECT_EQ(ask.exit_code, 0) << ask.err;
  EXPECT_EQ(ask.out, "Answer: 42\n");
  EXPECT_THAT(ask.err, HasSubstr("privileged account (superuser"));

  const auto doctor = askdb({"doctor", "--db", uri});
  EXPECT_NE(doctor.exit_code, 0);
  EXPECT_THAT(doctor.out, HasSubstr("FAIL read-only account"));
  EXPECT_THAT(doctor.out, HasSubstr("GRANT"));

  // A SQLite file has no accounts.
  const auto sqlite = askdb({"doctor", "--db", db_uri()});
  // On SQLite the doctor's read-only account check passes: "ok" followed by three spaces, then the
  // check's name.
  EXPECT_THAT(sqlite.out, HasSubstr("ok   read-only account"));
}

}  // namespace

namespace {

// "askdb sql \"SELECT 1\"" -> {"askdb", "sql", "SELECT 1"}: blanks split, double quotes group.
std::vector<std::string> split_command(const std::string& command) {
  // Tracing "askdb sql \"SELECT 1\"": the first blank ends "askdb", the second ends "sql", the
  // quotes group "SELECT 1" and are dropped. Several blanks in a row add no empty words. `any`
  // lets a quoted empty pair "" still become an empty word.
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, any = false;
  for (char c : command) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (c == ' ' && !quoted) {
      if (any) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any) words.push_back(word);
  return words;
}

// Each numbered row of the README's exit status table that shows an askdb command is run, and its
// exit code must match the table's.
TEST_F(AskdbCli, TheReadmesExitCodeTableIsWhatTheProgramDoes) {
  const std::string readme = read_file(ASKDB_README);
  const auto section = readme.find("### Exit status");
  ASSERT_NE(section, std::string::npos);
  // The model of the gave-up example writes nothing but DELETE.
  ScriptedModel::Script script;
  script.sql = {"DELETE FROM orders"};
  model_.set_default(script);
  std::vector<int> codes;
  // Reads from the heading on; the first getline skips the heading line itself.
  std::istringstream lines(readme.substr(section));
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    // The next heading of level two or three ends the table.
    if (line.rfind("## ", 0) == 0 || line.rfind("### ", 0) == 0) break;
    // Only rows such as "| 3 | ... |" count, where a digit follows "| "; header and rule lines are
    // skipped.
    if (line.rfind("| ", 0) != 0 || !std::isdigit(static_cast<unsigned char>(line[2]))) continue;
    // stoi reads the leading digits and stops at the blank after them, so "3 | ..." gives 3.
    const int code = std::stoi(line.substr(2));
    codes.push_back(code);
    const auto open = line.find("`askdb ");
    // A row without a backticked askdb command only records its code; 130 is one of them, being
    // shown by InterruptStopsAtOnce.
    if (open == std::string::npos) continue;
    // The command text between the backticks, starting just after the opening one.
    const std::string command = line.substr(open + 1, line.find('`', open + 1) - open - 1);
    std::vector<std::string> args = split_command(command);
    // The first word, "askdb", is dropped because askdb() puts the binary there itself.
    args.erase(args.begin());
    const auto r = askdb(args);
    EXPECT_EQ(r.exit_code, code) << command << ": " << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("terminate called"))) << command;
  }
  // Every code the program uses is in the table; the interrupt is shown by InterruptStopsAtOnce.
  EXPECT_EQ(codes, (std::vector<int>{0, 1, 2, 3, 4, 130}));
}

// Every mistake in a question or its options is exit code 2 with nothing on stdout, and none of
// the cases reaches the model.
TEST_F(AskdbCli, QuestionsAreCheckedBeforeAnyModelCall) {
  struct Case {
    std::string description;
    std::vector<std::string> args;
    std::string stdin_text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"blank question", {"ask", "--db", db_uri(), "   "}, "", "the question is empty"},
      {"blank standard input", {"ask", "--db", db_uri(), "-"}, " \n", "the question is empty"},
      {"not UTF-8", {"ask", "--db", db_uri(), "caf\xe9?"}, "", "not UTF-8"},
      {"trace path that cannot be written",
       {"ask", "--db", db_uri(), "--trace", "/no/such/dir/t.json", "How many orders?"},
       "",
       "/no/such/dir"},
      {"output path that cannot be written",
       {"ask", "--db", db_uri(), "--output", "/no/such/dir/rows.csv", "How many orders?"},
       "",
       "/no/such/dir"},
      {"misspelt command", {"aks", "How", "many"}, "", "did you mean 'ask'"},
      {"misspelt option", {"ask", "--jsn", "How many?"}, "", "did you mean '--json'"},
  };
  for (const auto& c : cases) {
    ProcessOptions options;
    options.env = model_env();
    options.working_directory = dir_.string();
    // Empty for most cases; the "-" question reads its text from this standard input.
    options.stdin_text = c.stdin_text;
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), ASKDB_BINARY);
    const auto r = test_support::run_process(argv, options);
    EXPECT_EQ(r.exit_code, 2) << c.description << ": " << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.description;
    EXPECT_EQ(r.out, "") << c.description;
  }
  // The server count is checked once after all cases, so no case made a model call.
  EXPECT_EQ(server_.request_count(), 0u);
}

// Unquoted words are joined with single blanks. A question read from standard input keeps its
// inner newline and loses the trailing one.
TEST_F(AskdbCli, UnquotedWordsAndStandardInputAreOneQuestion) {
  ScriptedModel::Script script;
  script.sql = {"SELECT COUNT(*) AS orders FROM orders"};
  script.code = {"print(420)"};
  model_.set_default(script);
  const auto words =
      askdb({"ask", "--db", db_uri(), "--json", "How", "many", "orders", "were", "placed"});
  ASSERT_EQ(words.exit_code, 0) << words.err;
  EXPECT_EQ(Value::parse(words.out)["user_question"], "How many orders were placed");

  ProcessOptions options;
  options.env = model_env();
  options.working_directory = dir_.string();
  options.stdin_text = "How many orders\nwere placed?\n";
  const auto piped =
      test_support::run_process({ASKDB_BINARY, "ask", "--db", db_uri(), "--json", "-"}, options);
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(Value::parse(piped.out)["user_question"], "How many orders\nwere placed?");
}

TEST_F(AskdbCli, JsonCarriesTheColumnsRowsQueriesAndOutcome) {
  ScriptedModel::Script script;
  // The first query fails; the correction gives rows.
  script.sql = {"SELECT nope FROM customers",
                "SELECT c.name, COUNT(*) AS products, ROUND(AVG(p.unit_price), 2) AS avg_price "
                "FROM products p JOIN categories c ON c.category_id = p.category_id GROUP BY "
                "c.name ORDER BY c.name LIMIT 2"};
  script.code = {"print('done')"};
  model_.set_default(script);
  // The first scripted query names a missing column and fails. The model's second query gives two
  // rows, and the run still counts as answered.
  const auto r = askdb({"ask", "--db", db_uri(), "--json", "Products per category?"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Value out = Value::parse(r.out);
  EXPECT_EQ(out["outcome"], "answered");
  EXPECT_EQ(out["columns"], Value::parse(R"([{"name": "name", "type": "text"},
      {"name": "products", "type": "integer"}, {"name": "avg_price", "type": "real"}])"));
  auto db = sql_database::CustomSQLDatabase::from_uri(db_uri());
  // The expected rows come from running the second query directly against the same database.
  const auto expected = db.query(script.sql[1]);
  ASSERT_EQ(out["rows"].size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(out["rows"][i], Value(expected.rows[i]));
  EXPECT_EQ(out["row_count"], 2);
  // The model limited a question that asked for no number, and the rows fill the limit.
  EXPECT_EQ(out["notes"], Value::array({"the query was limited to 2 rows"}));
  ASSERT_EQ(out["queries"].size(), 2u);
  EXPECT_EQ(out["queries"][0]["ok"], false);
  EXPECT_THAT(out["queries"][0]["error"].get<std::string>(), HasSubstr("no such column: nope"));
  EXPECT_EQ(out["queries"][1]["ok"], true);
  // The record keeps its own fields and texts beside them.
  EXPECT_EQ(out["sql_execution_result"].size(), 2u);
  // sql_execution_result keeps one text per query; the successful one is a list of tuples written
  // as text, beginning with a quoted name.
  EXPECT_TRUE(out["sql_execution_result"][1].get<std::string>().starts_with("[('"));
  // The failed attempt is marked in the progress lines, in plain words.
  EXPECT_THAT(r.err, HasSubstr("x Running SQL (attempt 1 failed: no such column: nope)"));
  EXPECT_THAT(r.err, HasSubstr("- Writing SQL"));
  EXPECT_THAT(r.err, Not(HasSubstr("_node")));
  EXPECT_THAT(r.err, HasSubstr("answered in "));
  EXPECT_THAT(r.err, HasSubstr(" model calls, "));
}

}  // namespace
