// `askdb eval` on 40 questions of the sample set at concurrency 8 against a model answering every
// call in 200 ms, measured end to end (the program's start, the graph and its analysis worker, the
// questions, the report). Each question makes 4 model calls (the query, its check, the analysis
// code, the answer), so the ideal is 40 * 4 * 0.2 s / 8 = 4 s; the figures are the wall time and
// its ratio to the ideal, with analysis code in the sandbox (the default) and in-process.
//
//   build/bin/eval_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "sql_database/custom_sql_database.hpp"
#include "test_support/fake_chat_server.hpp"
#include "test_support/files.hpp"
#include "test_support/process.hpp"
#include "test_support/scripted_model.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using state_graph::Value;

constexpr int kQuestions = 40;
constexpr int kConcurrency = 8;
constexpr int kCallsPerQuestion = 4;
constexpr auto kModelLatency = std::chrono::milliseconds(200);

void BM_EvalFortyQuestions(benchmark::State& state, bool sandbox) {
  test_support::TempDir dir;
  const fs::path db = dir.path() / "shop.db";
  sql_database::create_database_from_sql(db.string(), test_support::read_file(ASKDB_DEMO_SEED));
  test_support::FakeChatServer server;
  test_support::ScriptedModel model(server);
  std::istringstream lines(test_support::read_file(ASKDB_EVAL_SAMPLE));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    const Value q = Value::parse(line);
    test_support::ScriptedModel::Script script;
    script.sql = {q["sql"].get<std::string>()};
    model.set_script(q["question"].get<std::string>(), script);
  }
  model.set_delay(kModelLatency);

  test_support::ProcessOptions options;
  options.env = {{"ASKDB_CHAT_PROVIDER", "openai_compatible"},
                 {"OPENAI_BASE_URL", server.openai_base_url()},
                 {"OPENAI_API_KEY", "k"},
                 {"ASKDB_CHAT35_MODEL", "small"},
                 {"ASKDB_CHAT4_MODEL", "large"},
                 {"AZURE_OPENAI_ENDPOINT", std::nullopt}};
  options.timeout = std::chrono::seconds(600);
  std::vector<std::string> argv{ASKDB_BINARY,
                                "eval",
                                ASKDB_EVAL_SAMPLE,
                                "--db",
                                db.string(),
                                "--limit",
                                std::to_string(kQuestions),
                                "--concurrency",
                                std::to_string(kConcurrency),
                                "--json",
                                "-q"};
  if (!sandbox) argv.push_back("--in-process-code");

  const double ideal = kQuestions * kCallsPerQuestion *
                       std::chrono::duration<double>(kModelLatency).count() / kConcurrency;
  double seconds = 0;
  Value summary;
  for (auto _ : state) {
    const int calls_before = model.total_calls();
    const auto started = Clock::now();
    const auto r = test_support::run_process(argv, options);
    seconds = std::chrono::duration<double>(Clock::now() - started).count();
    state.SetIterationTime(seconds);
    if (r.exit_code != 0) {
      state.SkipWithError(("askdb eval failed: " + r.err).c_str());
      return;
    }
    summary = Value::parse(r.out);
    if (model.total_calls() - calls_before != kQuestions * kCallsPerQuestion) {
      state.SkipWithError("the questions did not make 4 model calls each");
      return;
    }
  }
  state.counters["wall_s"] = seconds;
  state.counters["ideal_s"] = ideal;
  state.counters["ratio_to_ideal"] = seconds / ideal;
  state.counters["accuracy"] = summary["execution_accuracy"].get<double>();
  state.counters["latency_p50_s"] = summary["latency_seconds"]["p50"].get<double>();
  state.counters["latency_p95_s"] = summary["latency_seconds"]["p95"].get<double>();
}

BENCHMARK_CAPTURE(BM_EvalFortyQuestions, sandbox, true)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_EvalFortyQuestions, in_process_code, false)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
