// The whole graph on the demo database with a model that answers after a fixed delay: how much
// time a question costs beyond the model's own, and what concurrent questions cost each other.
//
//   build/bin/answer_graph_bench
//
// The model answers each request a fixed delay after it arrived (20, 100 and 250 ms here; a hosted
// model takes from several hundred milliseconds to seconds).
// The model's time is what the server held the requests (each from its arrival to the answer
// leaving: the delay and the lateness of the server's wake-up).
// Counters of one question on the easy path, analysis run aside:
//   overhead_ratio  (wall time - analysis run) / model time
//   overhead_ms     wall time - analysis run - model time: everything but the model
//   database_ms     of it, the nodes that ask the database (table list, schemas, the query)
//   transport_ms    of it, model calls beyond the model's time: the request and answer on
//                   loopback HTTP, the client's thread waking up, its JSON work
//   model_calls     per question
// concurrent_ratio = mean latency of 16 questions at once / latency of one.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "answer_graph/answer_graph.hpp"
#include "answer_graph/run_trace.hpp"
#include "test_support/fake_chat_server.hpp"
#include "test_support/scripted_model.hpp"

namespace {

namespace fs = std::filesystem;
using state_graph::Value;

struct World {
  fs::path dir;
  std::optional<sql_database::CustomSQLDatabase> db;
  test_support::FakeChatServer server;
  test_support::ScriptedModel model{server};
  std::unique_ptr<answer_graph::AnswerGraph> graph;

  World() {
    dir = fs::temp_directory_path() / ("askdb-graph-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ifstream in(ASKDB_DEMO_SEED);
    std::stringstream seed;
    seed << in.rdbuf();
    sql_database::create_database_from_sql((dir / "shop.db").string(), seed.str());
    db.emplace(
        sql_database::CustomSQLDatabase::from_uri("sqlite:///" + (dir / "shop.db").string()));
    test_support::ScriptedModel::Script script;
    script.sql = {
        "SELECT c.name, COUNT(*) FROM products p JOIN categories c ON c.category_id = "
        "p.category_id GROUP BY c.name ORDER BY 2 DESC LIMIT 3"};
    script.code = {"rows = [('a', 1), ('b', 2)]\nprint(max(rows, key=lambda r: r[1])[0])"};
    model.set_default(script);
    graph = std::make_unique<answer_graph::AnswerGraph>(
        *db, answer_graph::AzureOpenAIChat35(server.compatible_settings("small")),
        answer_graph::AzureOpenAIChat4(server.compatible_settings("large")));
  }
  ~World() { fs::remove_all(dir); }

  Value inputs(const std::string& question) const {
    return Value{{"user_question", question},
                 {"save_path", (dir / "charts").string()},
                 {"max_iterations_pandas", 3},
                 {"pandas_code", ""},
                 {"python_executed_output", ""}};
  }
};

World& world() {
  static World w;
  return w;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_EasyPathOverModelTime(benchmark::State& state) {
  World& w = world();
  const std::chrono::milliseconds delay(state.range(0));
  const double delay_seconds = std::chrono::duration<double>(delay).count();
  w.model.set_delay(delay);
  w.graph->invoke(w.inputs("warm-up"));  // Python and its imports start once per process
  double ratio = 0, overhead = 0, database = 0, transport = 0, held = 0, calls = 0;
  for (auto _ : state) {
    answer_graph::RunTrace trace;
    const double held_before = w.server.held_seconds();
    const auto start = std::chrono::steady_clock::now();
    w.graph->invoke(w.inputs("Which category has the most products?"), &trace);
    const double wall = seconds_since(start);
    const double model = w.server.held_seconds() - held_before;
    double analysis = 0;
    for (const auto& n : trace.nodes()) {
      if (n.node == "pandas_executor_node") analysis += n.seconds;
      if (n.node == "table_names_lookup_node" || n.node == "relevant_table_names_node" ||
          n.node == "relevant_schemas_node" || n.node == "sql_execution_node") {
        database += n.seconds;
      }
    }
    const auto model_calls = trace.model_calls();
    for (const auto& c : model_calls) transport += c.seconds;
    transport -= model;
    held += model;
    ratio += (wall - analysis) / model;
    overhead += wall - analysis - model;
    calls += static_cast<double>(model_calls.size());
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["overhead_ratio"] = ratio / n;
  state.counters["overhead_ms"] = overhead * 1e3 / n;
  state.counters["database_ms"] = database * 1e3 / n;
  state.counters["transport_ms"] = transport * 1e3 / n;
  state.counters["delay_lateness_ms"] = (held - delay_seconds * calls) * 1e3 / n;
  state.counters["model_calls"] = calls / n;
}
BENCHMARK(BM_EasyPathOverModelTime)
    ->ArgName("delay_ms")
    ->Arg(20)
    ->Arg(100)
    ->Arg(250)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

void BM_SixteenQuestionsAtOnce(benchmark::State& state) {
  World& w = world();
  w.model.set_delay(std::chrono::milliseconds(20));
  w.graph->invoke(w.inputs("warm-up"));
  double ratio_sum = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    w.graph->invoke(w.inputs("single"));
    const double single = seconds_since(start);

    constexpr int kQuestions = 16;
    std::vector<double> latency(kQuestions);
    std::vector<std::thread> threads;
    for (int i = 0; i < kQuestions; ++i) {
      threads.emplace_back([&, i] {
        const auto s = std::chrono::steady_clock::now();
        w.graph->invoke(w.inputs("question " + std::to_string(i)));
        latency[i] = seconds_since(s);
      });
    }
    for (auto& t : threads) t.join();
    double mean = 0;
    for (double l : latency) mean += l / kQuestions;
    ratio_sum += mean / single;
  }
  state.counters["concurrent_ratio"] = ratio_sum / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SixteenQuestionsAtOnce)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
