// What running analysis code in the sandbox costs, next to the in-process run it replaces:
// - a warm run of typical pandas code (in-process under the guard, as before; in the sandbox,
//   with and without the in-process guard as its first layer);
// - the memory of the warm worker and the private memory of one run's process;
// - `askdb ask` on a chart question against a model answering in 300 ms: wall time minus the
//   model's time, with the sandbox and with --in-process-code;
// - 16 chart questions at once through `askdb serve`.
//
//   build/bin/analysis_sandbox_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "analysis_sandbox/sandbox.hpp"
#include "embedded_python/embedded_python.hpp"
#include "pandas_snippet.hpp"
#include "sql_database/custom_sql_database.hpp"
#include "test_support/fake_chat_server.hpp"
#include "test_support/files.hpp"
#include "test_support/process.hpp"
#include "test_support/scripted_model.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using state_graph::Value;

// A chart as models write them for the demo shop's revenue question.
constexpr const char* kChartCode = R"(import os
import matplotlib.pyplot as plt
rows = [('Plants & Seeds', 55490.28), ('Tableware', 48968.0), ('Paper & Notebooks', 48579.93)]
os.makedirs('{save_path}', exist_ok=True)
plt.figure(figsize=(6, 3.5))
plt.bar([r[0] for r in rows], [r[1] for r in rows])
plt.title('Revenue by category')
plt.tight_layout()
path = os.path.join('{save_path}', 'revenue.png')
plt.savefig(path)
plt.close('all')
print('Plants & Seeds earned the most:', rows[0][1])
print('chart:', path)
)";

constexpr const char* kRevenueSql =
    "SELECT c.name, ROUND(SUM(oi.quantity * oi.unit_price), 2) AS revenue FROM order_items oi "
    "JOIN products p ON p.product_id = oi.product_id JOIN categories c ON c.category_id = "
    "p.category_id GROUP BY c.name ORDER BY revenue DESC LIMIT 3";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A /proc/<pid>/status or smaps_rollup field, in kB (0 when absent).
long proc_kb(const std::string& file, const std::string& field) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

void BM_WarmRunInProcessGuarded(benchmark::State& state) {
  const embedded_python::RunOptions options{
      std::chrono::milliseconds(10000), embedded_python::Guard{fs::temp_directory_path().string()}};
  auto once = [&] {
    embedded_python::Namespace ns = embedded_python::Namespace::with_datetime();
    const embedded_python::RunResult result = embedded_python::run(ns, kPandasSnippet, options);
    if (!result.success) throw std::runtime_error(result.error);
  };
  once();  // imports pandas, prepares the guard
  for (auto _ : state) once();
}
BENCHMARK(BM_WarmRunInProcessGuarded)->Unit(benchmark::kMillisecond)->UseRealTime();

// In askdb a model call always lies between two analysis runs (the code is written, corrected or
// answered in between): the run's process is prepared then. With gap_ms 0 the runs follow each
// other at once, and each waits for its process to be prepared.
void BM_WarmRunSandboxed(benchmark::State& state) {
  analysis_sandbox::SandboxOptions options;
  options.guard = state.range(0) != 0;
  const auto gap = std::chrono::milliseconds(state.range(1));
  analysis_sandbox::Sandbox sandbox(options);
  analysis_sandbox::RunRequest request;
  request.code = kPandasSnippet;
  request.time_limit = std::chrono::seconds(10);
  if (!sandbox.run(request).success) throw std::runtime_error("the warm-up run failed");
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(gap);
    state.ResumeTiming();
    const analysis_sandbox::RunOutcome outcome = sandbox.run(request);
    if (!outcome.success) throw std::runtime_error(outcome.error);
  }
  state.SetLabel(std::string(options.guard ? "guard on" : "guard off") + ", " +
                 std::to_string(gap.count()) + " ms between runs");
}
BENCHMARK(BM_WarmRunSandboxed)
    ->ArgNames({"guard", "gap_ms"})
    ->Args({1, 300})
    ->Args({0, 300})
    ->Args({1, 0})
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The warm worker's resident memory, and what one run's process adds: its private pages while the
// pandas snippet's frame is alive (the rest is shared with the worker, copy-on-write).
void BM_Memory(benchmark::State& state) {
  analysis_sandbox::Sandbox sandbox;
  analysis_sandbox::RunRequest warm;
  warm.code = "pass";
  sandbox.run(warm);
  const int worker = sandbox.worker_pid();
  long private_kb = 0;
  for (auto _ : state) {
    analysis_sandbox::RunRequest request;
    request.code = std::string(kPandasSnippet) + "import time\ntime.sleep(1.0)\n";
    request.time_limit = std::chrono::seconds(10);
    std::thread run([&] { sandbox.run(request); });
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    std::ifstream children("/proc/" + std::to_string(worker) + "/task/" + std::to_string(worker) +
                           "/children");
    int child = 0;
    if (children >> child) {
      const std::string rollup = "/proc/" + std::to_string(child) + "/smaps_rollup";
      private_kb = proc_kb(rollup, "Private_Dirty") + proc_kb(rollup, "Private_Clean");
    }
    run.join();
  }
  state.counters["worker_rss_MiB"] =
      static_cast<double>(proc_kb("/proc/" + std::to_string(worker) + "/status", "VmRSS")) / 1024;
  state.counters["run_private_MiB"] = static_cast<double>(private_kb) / 1024;
}
BENCHMARK(BM_Memory)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The demo shop, the scripted model at 300 ms a call, and the askdb program.
struct World {
  test_support::TempDir dir;
  fs::path db = dir.path() / "shop.db";
  test_support::FakeChatServer server;
  test_support::ScriptedModel model{server};

  World() {
    sql_database::create_database_from_sql(db.string(), test_support::read_file(ASKDB_DEMO_SEED));
    test_support::ScriptedModel::Script script;
    script.sql = {kRevenueSql};
    script.code = {kChartCode};
    model.set_default(script);
    model.set_delay(std::chrono::milliseconds(300));
  }

  std::map<std::string, std::optional<std::string>> env() const {
    return {{"ASKDB_CHAT_PROVIDER", "openai_compatible"},
            {"OPENAI_BASE_URL", server.openai_base_url()},
            {"OPENAI_API_KEY", "k"},
            {"ASKDB_CHAT35_MODEL", "small"},
            {"ASKDB_CHAT4_MODEL", "large"},
            {"AZURE_OPENAI_ENDPOINT", std::nullopt},
            {"ASKDB_SERVE_TOKEN", std::nullopt}};
  }
};

// Wall time of `askdb ask` minus the time the model held its requests.
void BM_AskChartQuestion(benchmark::State& state) {
  World world;
  const bool in_process = state.range(0) != 0;
  double overhead = 0, model = 0, wall = 0;
  for (auto _ : state) {
    std::vector<std::string> argv = {ASKDB_BINARY,  "ask",
                                     "--db",        "sqlite:///" + world.db.string(),
                                     "--save-path", (world.dir.path() / "charts").string(),
                                     "--quiet",     "Which category earned the most?"};
    if (in_process) argv.insert(argv.begin() + 2, "--in-process-code");
    test_support::ProcessOptions options;
    options.env = world.env();
    const double held_before = world.server.held_seconds();
    const auto start = Clock::now();
    const auto result = test_support::run_process(argv, options);
    const double took = seconds_since(start);
    if (result.exit_code != 0) throw std::runtime_error("askdb ask failed: " + result.err);
    const double held = world.server.held_seconds() - held_before;
    wall += took;
    model += held;
    overhead += took - held;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["wall_s"] = wall / n;
  state.counters["model_s"] = model / n;
  state.counters["wall_minus_model_s"] = overhead / n;
  state.SetLabel(in_process ? "--in-process-code" : "sandbox");
}
BENCHMARK(BM_AskChartQuestion)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// 16 chart questions posted at once to `askdb serve --workers 16`: the time until all are
// answered, next to one question's model time (4 calls of 300 ms).
void BM_Serve16ChartQuestionsAtOnce(benchmark::State& state) {
  World world;
  test_support::ProcessOptions options;
  options.env = world.env();
  const bool in_process = state.range(0) != 0;
  std::vector<std::string> argv = {
      ASKDB_BINARY, "serve", "--db",        "sqlite:///" + world.db.string(),
      "--port",     "0",     "--save-path", (world.dir.path() / "charts").string(),
      "--workers",  "16",    "--queue",     "64"};
  if (in_process) argv.push_back("--in-process-code");
  test_support::BackgroundProcess server(argv, options);
  int port = 0;
  for (int i = 0; i < 600 && port == 0; ++i) {
    const std::string out = server.out_so_far();
    if (const auto nl = out.find('\n'); nl != std::string::npos) {
      port = std::stoi(out.substr(out.rfind(':', nl) + 1));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (port == 0) throw std::runtime_error("askdb serve did not start: " + server.err_so_far());
  double wall = 0;
  int round = 0;
  for (auto _ : state) {
    ++round;
    std::vector<std::string> ids;
    const auto start = Clock::now();
    for (int q = 0; q < 16; ++q) {
      httplib::Client client("127.0.0.1", port);
      const std::string question =
          "Round " + std::to_string(round) + ", question " + std::to_string(q) + ": revenue?";
      auto res =
          client.Post("/api/questions", Value{{"question", question}}.dump(), "application/json");
      if (!res || res->status != 202) throw std::runtime_error("not accepted");
      ids.push_back(Value::parse(res->body)["id"]);
    }
    for (const std::string& id : ids) {
      httplib::Client client("127.0.0.1", port);
      for (;;) {
        auto res = client.Get("/api/questions/" + id);
        const Value status = Value::parse(res->body);
        if (status["state"] == "done") break;
        if (status["state"] == "error") throw std::runtime_error(res->body);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    wall += seconds_since(start);
  }
  state.counters["wall_s"] = wall / static_cast<double>(state.iterations());
  state.counters["one_question_model_s"] = 4 * 0.3;
  state.counters["questions_per_s"] = 16 * static_cast<double>(state.iterations()) / wall;
}
BENCHMARK(BM_Serve16ChartQuestionsAtOnce)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
