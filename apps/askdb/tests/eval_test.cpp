// askdb eval, run as a user runs it, on the sample set of the demo shop against the scripted
// model: scores, figures and files of the report, resumption after a kill, and the page in
// headless Chromium.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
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
using test_support::read_file;
using test_support::ScriptedModel;
using testing::HasSubstr;

struct SampleQuestion {
  std::string question;
  std::string sql;
};

std::vector<SampleQuestion> sample_set() {
  std::vector<SampleQuestion> out;
  std::istringstream lines(read_file(ASKDB_EVAL_SAMPLE));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    const Value v = Value::parse(line);
    out.push_back({v["question"], v["sql"]});
  }
  return out;
}

std::vector<Value> jsonl(const fs::path& path) {
  std::vector<Value> out;
  std::istringstream lines(read_file(path));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) out.push_back(Value::parse(line));
  return out;
}

class AskdbEval : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::unique_temp_path("eval");
    fs::create_directories(dir_);
    db_path_ = dir_ / "shop.db";
    sql_database::create_database_from_sql(db_path_.string(), read_file(ASKDB_DEMO_SEED));
    questions_ = sample_set();
  }
  void TearDown() override { fs::remove_all(dir_); }

  ProcessOptions options() const {
    ProcessOptions o;
    o.env = {{"ASKDB_CHAT_PROVIDER", "openai_compatible"},
             {"OPENAI_BASE_URL", server_.openai_base_url()},
             {"OPENAI_API_KEY", "k"},
             {"ASKDB_CHAT35_MODEL", "small"},
             {"ASKDB_CHAT4_MODEL", "large"},
             {"ASKDB_CHAT_MAX_RETRIES", "0"},
             {"ASKDB_CHAT35_PRICE", std::nullopt},
             {"ASKDB_CHAT4_PRICE", std::nullopt},
             {"AZURE_OPENAI_ENDPOINT", std::nullopt},
             {"XDG_DATA_HOME", (dir_ / "data").string()},
             {"XDG_CONFIG_HOME", (dir_ / "config").string()},
             {"ASKDB_DB", std::nullopt}};
    o.working_directory = dir_.string();
    o.timeout = std::chrono::seconds(300);
    return o;
  }

  std::vector<std::string> eval_args(std::vector<std::string> extra) const {
    std::vector<std::string> args{ASKDB_BINARY, "eval", ASKDB_EVAL_SAMPLE, "--db",
                                  "sqlite:///" + db_path_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  ProcessResult eval(std::vector<std::string> extra) const {
    return test_support::run_process(eval_args(std::move(extra)), options());
  }

  // Every question answered with its gold query.
  void script_gold() {
    for (const auto& q : questions_) {
      ScriptedModel::Script s;
      s.sql = {q.sql};
      model_.set_script(q.question, s);
    }
  }

  fs::path dir_;
  fs::path db_path_;
  std::vector<SampleQuestion> questions_;
  test_support::FakeChatServer server_;
  ScriptedModel model_{server_};
};

TEST_F(AskdbEval, GoldQueriesScoreEveryQuestionAndTheReportHoldsTheFigures) {
  ASSERT_GE(questions_.size(), 40u);
  script_gold();
  const fs::path report = dir_ / "report";
  const auto r = eval({"--concurrency", "4", "--report", report.string(), "--price", "small=1,2",
                       "--price", "large=3,4"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::size_t n = questions_.size();
  EXPECT_THAT(r.out, HasSubstr("Execution accuracy  100.0 %"));
  EXPECT_THAT(r.out, HasSubstr("Questions           " + std::to_string(n) + "\n"));

  const Value summary = Value::parse(read_file(report / "report.json"));
  EXPECT_EQ(summary["questions"], n);
  EXPECT_EQ(summary["correct"], n);
  EXPECT_EQ(summary["execution_accuracy"], 1.0);
  // Per question: the query, its check, the analysis code and the answer; each reported by the
  // scripted service as 10 prompt and 5 completion tokens. The query is the larger model's,
  // the rest the smaller one's.
  EXPECT_EQ(summary["model_calls"], 4 * n);
  EXPECT_EQ(summary["tokens"], 4 * n * 15);
  const double per_question = (3 * (10 * 1 + 5 * 2) + (10 * 3 + 5 * 4)) / 1e6;
  EXPECT_NEAR(summary["cost"].get<double>(), per_question * static_cast<double>(n), 1e-9);
  EXPECT_EQ(summary["models"]["large"]["calls"], n);
  EXPECT_EQ(summary["models"]["small"]["calls"], 3 * n);
  EXPECT_EQ(summary["by_path"]["first_try"]["questions"], n);
  EXPECT_EQ(summary["by_failure_class"]["none"], n);
  const Value latency = summary["latency_seconds"];
  EXPECT_GT(latency["p50"].get<double>(), 0);
  EXPECT_GE(latency["p95"].get<double>(), latency["p50"].get<double>());

  const auto records = jsonl(report / "results.jsonl");
  ASSERT_EQ(records.size(), n);
  std::set<std::size_t> indices;
  for (const auto& rec : records) {
    indices.insert(rec["index"].get<std::size_t>());
    EXPECT_EQ(rec["predicted_sql"], rec["gold_sql"]);
    EXPECT_EQ(rec["correct"], true) << rec.dump();
  }
  EXPECT_EQ(indices.size(), n);

  const std::string csv = read_file(report / "questions.csv");
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), static_cast<long>(n + 1));
  EXPECT_EQ(csv.rfind("index,id,db,question,correct,path,failure_class,", 0), 0u);
  const std::string html = read_file(report / "report.html");
  EXPECT_THAT(html, HasSubstr("id=\"accuracy\">100.0 %"));
  EXPECT_EQ(std::count(html.begin(), html.end(), '\n') > 0, true);
  EXPECT_THAT(html, HasSubstr("id=\"chart-latency\""));
  EXPECT_THAT(html, HasSubstr("src=\"data:image/png;base64,iVBORw0KGgo"));
}

TEST_F(AskdbEval, AModelThatErrsOnAKnownSubsetScoresExactlyTheRest) {
  ASSERT_GE(questions_.size(), 40u);
  script_gold();
  // Questions 0-2: a query that runs but gives other values (0, 1) or another number of rows (2).
  // 3-4: queries the database refuses every time, so the run gives up after its corrections and the
  // rewrite. 5: a wrong first query, then the gold one. 6: the right rows in the wrong order where
  // the gold orders them (the sample's question 9 asks for the five cheapest products, cheapest
  // first).
  auto set = [&](std::size_t i, std::vector<std::string> sql) {
    ScriptedModel::Script s;
    s.sql = std::move(sql);
    model_.set_script(questions_[i].question, s);
  };
  set(0, {"SELECT COUNT(*) + 1 FROM customers"});
  set(1, {"SELECT 42"});
  set(2, {"SELECT COUNT(*) FROM orders WHERE status = 'cancelled' UNION ALL SELECT 1"});
  set(3, {"SELECT nope FROM nowhere"});
  set(4, {"SELECT also_nope FROM nowhere"});
  set(5, {"SELECT missing_column FROM orders", questions_[5].sql});
  ASSERT_THAT(questions_[8].sql, HasSubstr("ORDER BY unit_price ASC"));
  set(8, {"SELECT name, unit_price FROM (" + questions_[8].sql + ") ORDER BY unit_price DESC"});

  const fs::path report = dir_ / "report";
  const auto r = eval({"--concurrency", "8", "--report", report.string(), "--json", "-q"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Value summary = Value::parse(r.out);
  const std::size_t n = questions_.size();
  EXPECT_EQ(summary["correct"], n - 6);
  EXPECT_DOUBLE_EQ(summary["execution_accuracy"].get<double>(),
                   static_cast<double>(n - 6) / static_cast<double>(n));
  EXPECT_EQ(summary["by_failure_class"]["wrong_values"], 2) << summary.dump(2);
  EXPECT_EQ(summary["by_failure_class"]["wrong_row_count"], 1) << summary.dump(2);
  EXPECT_EQ(summary["by_failure_class"]["gave_up"], 2) << summary.dump(2);
  EXPECT_EQ(summary["by_failure_class"]["wrong_order"], 1) << summary.dump(2);
  EXPECT_EQ(summary["by_path"]["gave_up"]["questions"], 2);
  EXPECT_EQ(summary["by_path"]["after_correction"]["questions"], 1);
  EXPECT_EQ(summary["by_path"]["after_correction"]["correct"], 1);
  EXPECT_EQ(summary["by_path"]["after_rewrite"]["questions"], 0);
  // No price was given: the cost is unknown, not zero.
  EXPECT_TRUE(summary["cost"].is_null());
  EXPECT_THAT(r.err, HasSubstr("no price for the model 'large'"));

  for (const auto& rec : jsonl(report / "results.jsonl")) {
    const std::size_t i = rec["index"];
    const bool wrong = i <= 4 || i == 8;
    EXPECT_EQ(rec["correct"], !wrong) << rec.dump();
    if (i == 3) {
      EXPECT_EQ(rec["outcome"], "gave_up");
      EXPECT_EQ(rec["predicted_sql"], "SELECT nope FROM nowhere");
    }
  }
}

TEST_F(AskdbEval, AKilledRunResumesWhereItStopped) {
  script_gold();
  model_.set_delay(std::chrono::milliseconds(150));
  const fs::path report = dir_ / "report";
  const fs::path log = report / "results.jsonl";
  constexpr std::size_t kQuestions = 12;
  {
    test_support::BackgroundProcess p(
        eval_args({"--limit", std::to_string(kQuestions), "--concurrency", "2", "--report",
                   report.string()}),
        options());
    for (int i = 0; i < 600 && jsonl(log).size() < 3; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    p.signal(SIGKILL);
    p.wait();
  }
  const std::size_t before = jsonl(log).size();
  ASSERT_GE(before, 3u);
  ASSERT_LT(before, kQuestions);
  // A line the kill cut short is dropped, not read as a result.
  { std::ofstream(log, std::ios::app) << "{\"index\": 11, \"id\": \"sho"; }
  model_.set_delay(std::chrono::milliseconds(0));
  const int queries_before = model_.calls_by_schema()["SQLQueryInput"];

  const auto r = eval({"--limit", std::to_string(kQuestions), "--concurrency", "4", "--report",
                       report.string(), "--json", "-q"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Value summary = Value::parse(r.out);
  EXPECT_EQ(summary["questions"], kQuestions);
  EXPECT_EQ(summary["correct"], kQuestions);
  // Only the questions the killed run had not finished were asked again.
  EXPECT_EQ(model_.calls_by_schema()["SQLQueryInput"] - queries_before,
            static_cast<int>(kQuestions - before));
  const auto records = jsonl(log);
  EXPECT_EQ(records.size(), kQuestions);
  std::set<std::size_t> indices;
  for (const auto& rec : records) indices.insert(rec["index"].get<std::size_t>());
  EXPECT_EQ(indices.size(), kQuestions);

  // The same report directory with another dataset is refused before any model call.
  const fs::path other = dir_ / "other.jsonl";
  std::ofstream(other) << "{\"question\": \"Something else?\", \"sql\": \"SELECT 1\"}\n";
  const int calls = model_.total_calls();
  const auto refused =
      test_support::run_process({ASKDB_BINARY, "eval", other.string(), "--db",
                                 "sqlite:///" + db_path_.string(), "--report", report.string()},
                                options());
  EXPECT_EQ(refused.exit_code, 2) << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("--restart"));
  EXPECT_EQ(model_.total_calls(), calls);
}

TEST_F(AskdbEval, AModelServiceThatFailsEveryQuestionFailsTheRunAndIsAskedAgain) {
  script_gold();
  test_support::FakeChatServer down;
  down.set_responder(
      [](const test_support::RecordedRequest&) { return test_support::Reply::server_error(); });
  ProcessOptions failing = options();
  failing.env["OPENAI_BASE_URL"] = down.openai_base_url();
  const fs::path report = dir_ / "report";
  const auto failed = test_support::run_process(
      eval_args({"--limit", "3", "--report", report.string(), "-q"}), failing);
  EXPECT_EQ(failed.exit_code, 1) << failed.err;
  EXPECT_THAT(failed.err, HasSubstr("the model service failed every question"));
  const auto records = jsonl(report / "results.jsonl");
  ASSERT_EQ(records.size(), 3u);
  for (const auto& rec : records) EXPECT_EQ(rec["failure_class"], "model_error") << rec.dump();

  // With the service back, the same report directory asks those questions again.
  const auto r = eval({"--limit", "3", "--report", report.string(), "--json", "-q"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Value summary = Value::parse(r.out);
  EXPECT_EQ(summary["questions"], 3);
  EXPECT_EQ(summary["correct"], 3);
  EXPECT_EQ(model_.calls_by_schema()["SQLQueryInput"], 3);
}

TEST_F(AskdbEval, BadInputIsRefusedBeforeAnyModelCall) {
  const fs::path bad_line = dir_ / "bad.jsonl";
  std::ofstream(bad_line)
      << "{\"question\": \"q\", \"sql\": \"SELECT 1\"}\n{\"question\": \"no sql\"}\n";
  const fs::path unknown_db = dir_ / "db.jsonl";
  std::ofstream(unknown_db)
      << "{\"question\": \"q\", \"sql\": \"SELECT 1\", \"db\": \"nowhere\"}\n";
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"eval", (dir_ / "missing.jsonl").string()}, "cannot read the dataset"},
      {{"eval", bad_line.string()}, "line 2: no gold query"},
      {{"eval", unknown_db.string()}, "no database 'nowhere'"},
      {{"eval", ASKDB_EVAL_SAMPLE, "--price", "large"}, "MODEL=IN,OUT"},
      {{"eval", ASKDB_EVAL_SAMPLE, "--price", "large=1"}, "IN,OUT or IN,OUT,CACHED"},
      {{"eval", ASKDB_EVAL_SAMPLE, "--concurrency", "0"}, "--concurrency must be 1 or more"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), ASKDB_BINARY);
    const auto r = test_support::run_process(argv, options());
    EXPECT_EQ(r.exit_code, 2) << c.message << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message));
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(AskdbEval, TheReportPageOpensInTheBrowser) {
  for (const char* needed : {"/usr/bin/chromium", "/usr/bin/chromedriver"}) {
    if (!fs::exists(needed)) {
      GTEST_SKIP() << needed << " is missing: scripts/setup installs chromium, chromium-driver "
                   << "and python3-selenium";
    }
  }
  script_gold();
  ScriptedModel::Script wrong;
  wrong.sql = {"SELECT 42"};
  model_.set_script(questions_[0].question, wrong);
  const fs::path report = dir_ / "report";
  const auto r = eval({"--concurrency", "8", "--report", report.string(), "-q"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::size_t n = questions_.size();
  const Value expectations{{"questions", n},
                           {"correct", n - 1},
                           {"accuracy",
                            [&] {
                              char text[32];
                              std::snprintf(
                                  text, sizeof text, "%.1f %%",
                                  100.0 * static_cast<double>(n - 1) / static_cast<double>(n));
                              return std::string(text);
                            }()},
                           {"wrong_question", questions_[0].question}};
  ProcessOptions o;
  o.env = {{"HOME", dir_.string()}};
  o.timeout = std::chrono::seconds(180);
  const auto b = test_support::run_process(
      {"/usr/bin/python3", ASKDB_EVAL_BROWSER_SCRIPT, (report / "report.html").string(),
       expectations.dump(), ASKDB_TEST_ARTIFACTS},
      o);
  EXPECT_EQ(b.exit_code, 0) << b.out << b.err;
  EXPECT_THAT(b.out, HasSubstr("report checks passed"));
  EXPECT_TRUE(fs::exists(fs::path(ASKDB_TEST_ARTIFACTS) / "eval-report.png"));
}

}  // namespace
