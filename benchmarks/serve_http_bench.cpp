// askdb serve under hostile traffic and under load, beside an earlier askdb (whose path
// ASKDB_BASELINE_SERVE names; its cases are skipped without it):
// - the hostile mix: 1,000 clients trickling header bytes, 500 idle keep-alive connections and
//   300 event streams (each client from a loopback address of its own, reconnecting when
//   closed) while /api/health is probed every 20 ms on a fresh connection and a question is
//   asked; the probes' latency, whether the question was answered, the server's peak memory;
// - the floods: 30 MB of headers, a 200 MB chunked body, a 1 GB Content-Length: the time to the
//   refusal and the server's memory growth while it lasted;
// - load: questions/s with 32 clients following their event streams (a scripted model with no
//   delay), requests/s on /api/health over 32 keep-alive connections, both servers in one run
//   and their ratio.
//
//   ASKDB_BASELINE_SERVE=/path/to/old/askdb build/bin/serve_http_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include "serve_load.hpp"
#include "sql_database/custom_sql_database.hpp"
#include "test_support/fake_chat_server.hpp"
#include "test_support/files.hpp"
#include "test_support/process.hpp"
#include "test_support/scripted_model.hpp"

namespace {

namespace fs = std::filesystem;
using serve_load::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The server under test: 0 this build's askdb, 1 the baseline.
std::string binary_of(int which) {
  if (which == 0) return ASKDB_BINARY;
  const char* baseline = std::getenv("ASKDB_BASELINE_SERVE");
  return baseline ? baseline : "";
}

const char* name_of(int which) { return which == 0 ? "this build" : "baseline"; }

// The demo shop and the scripted model (fast unless a question says "slow").
struct World {
  test_support::TempDir dir;
  fs::path db = dir.path() / "shop.db";
  test_support::FakeChatServer model_server;
  test_support::ScriptedModel model{model_server};

  World() {
    sql_database::create_database_from_sql(db.string(), test_support::read_file(ASKDB_DEMO_SEED));
    test_support::ScriptedModel::Script script;
    script.sql = {"SELECT COUNT(*) AS orders FROM orders"};
    script.code = {"print('orders counted')"};
    model.set_default(script);
  }

  // A question whose analysis code runs for `seconds`: it keeps a worker and its event stream
  // busy meanwhile.
  void add_slow_question(const std::string& question, int sleep_seconds) {
    test_support::ScriptedModel::Script script;
    script.sql = {"SELECT COUNT(*) AS orders FROM orders"};
    script.code = {"import time\ntime.sleep(" + std::to_string(sleep_seconds) + ")\nprint('slow')"};
    model.set_script(question, script);
  }
};

class Server {
 public:
  Server(World& world, const std::string& binary, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {
        binary,   "serve", "--db",        "sqlite:///" + world.db.string(),
        "--port", "0",     "--save-path", (world.dir.path() / "charts").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    test_support::ProcessOptions options;
    options.env = {{"ASKDB_CHAT_PROVIDER", "openai_compatible"},
                   {"OPENAI_BASE_URL", world.model_server.openai_base_url()},
                   {"OPENAI_API_KEY", "k"},
                   {"ASKDB_CHAT35_MODEL", "small"},
                   {"ASKDB_CHAT4_MODEL", "large"},
                   {"ASKDB_CHAT_MAX_RETRIES", "0"},
                   {"AZURE_OPENAI_ENDPOINT", std::nullopt},
                   {"ASKDB_SERVE_TOKEN", std::nullopt},
                   {"XDG_DATA_HOME", (world.dir.path() / "data").string()}};
    process_ = std::make_unique<test_support::BackgroundProcess>(argv, options);
    for (int i = 0; i < 600 && port_ == 0; ++i) {
      const std::string out = process_->out_so_far();
      if (const auto nl = out.find('\n'); nl != std::string::npos) {
        port_ = std::stoi(out.substr(out.rfind(':', nl) + 1));
      } else {
        std::this_thread::sleep_for(milliseconds(50));
      }
    }
    if (port_ == 0)
      throw std::runtime_error("askdb serve did not start: " + process_->err_so_far());
  }
  int port() const { return port_; }
  pid_t pid() const { return process_->pid(); }

 private:
  std::unique_ptr<test_support::BackgroundProcess> process_;
  int port_ = 0;
};

bool skip_without_baseline(benchmark::State& state, int which) {
  if (!binary_of(which).empty()) return false;
  state.SkipWithError("set ASKDB_BASELINE_SERVE to an earlier askdb binary to compare with it");
  return true;
}

void BM_HostileMix(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  if (skip_without_baseline(state, which)) return;
  serve_load::raise_open_file_limit();
  World world;
  const int slow_seconds = 60;
  for (int i = 0; i < 3; ++i) world.add_slow_question("slow " + std::to_string(i), slow_seconds);
  Server server(world, binary_of(which), {"--workers", "8", "--analysis-timeout", "90"});
  serve_load::HostileMix mix;
  for (int i = 0; i < 3; ++i) {
    const std::string id = serve_load::ask(server.port(), "slow " + std::to_string(i));
    if (id.empty()) throw std::runtime_error("the slow questions were not accepted");
    mix.stream_targets.push_back("/api/questions/" + id + "/events");
  }
  for (auto _ : state) {
    serve_load::Attack attack(server.port(), mix);
    const auto start = Clock::now();
    attack.start();
    std::this_thread::sleep_for(seconds(4));  // every attacker connected and stuck
    auto answered = std::async(std::launch::async, [&] {
      return serve_load::ask_and_wait(server.port(), "How many orders were placed?", seconds(20));
    });
    const auto probe =
        serve_load::probe_health(server.port(), seconds(20), milliseconds(20), milliseconds(1000));
    const bool question = answered.get();
    attack.stop();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    const auto stats = attack.stats();
    state.counters["health_p50_ms"] = serve_load::percentile(probe.milliseconds, 50);
    state.counters["health_p99_ms"] = serve_load::percentile(probe.milliseconds, 99);
    state.counters["health_probes"] = static_cast<double>(probe.milliseconds.size());
    state.counters["health_failed"] = probe.failures;
    state.counters["question_answered"] = question ? 1 : 0;
    state.counters["peak_rss_MiB"] = serve_load::peak_rss_mib(server.pid());
    state.counters["attackers_connected"] = stats.connected.count("trickle")
                                                ? stats.connected.at("trickle") +
                                                      stats.connected.at("idle") +
                                                      stats.connected.at("stream")
                                                : 0;
    state.counters["attackers_open_at_end"] = stats.open_at_end;
    int refused_408 = 0;
    if (stats.statuses.count("trickle") && stats.statuses.at("trickle").count(408)) {
      refused_408 = stats.statuses.at("trickle").at(408);
    }
    state.counters["trickle_408"] = refused_408;
  }
  state.SetLabel(name_of(which));
}
BENCHMARK(BM_HostileMix)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// args: the flood (0 headers, 1 chunked, 2 content-length), the server.
void BM_Flood(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const int which = static_cast<int>(state.range(1));
  if (skip_without_baseline(state, which)) return;
  static const char* kKinds[] = {"headers", "chunked", "content-length"};
  static const std::size_t kSizes[] = {30'000'000, 200'000'000, 1'000'000'000};
  World world;
  Server server(world, binary_of(which));
  for (auto _ : state) {
    const double before = serve_load::rss_mib(server.pid());
    std::atomic<bool> done{false};
    double peak = before;
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak, serve_load::rss_mib(server.pid()));
        std::this_thread::sleep_for(milliseconds(5));
      }
    });
    const auto flood = serve_load::flood(server.port(), kKinds[kind], kSizes[kind], seconds(30));
    std::this_thread::sleep_for(milliseconds(200));  // what the server keeps after it
    done = true;
    sampler.join();
    state.SetIterationTime(flood.answer_seconds > 0 ? flood.answer_seconds : 30.0);
    state.counters["status"] = flood.status;
    state.counters["answer_s"] = flood.answer_seconds;
    state.counters["sent_MB"] = static_cast<double>(flood.sent) / 1e6;
    state.counters["rss_growth_MiB"] = peak - before;
    state.counters["rss_after_MiB"] = serve_load::rss_mib(server.pid());
    // The server still answers.
    state.counters["health_after"] =
        serve_load::exchange(server.port(), serve_load::get_request(server.port(), "/api/health"),
                             seconds(5))
            .status;
  }
  state.SetLabel(std::string(kKinds[kind]) + ", " + name_of(which));
}
BENCHMARK(BM_Flood)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Both servers in one run, running side by side and loaded in turn (three rounds, the order
// swapped each round, so that a busy moment of the machine falls on both), and their ratio.
void BM_LoadSideBySide(benchmark::State& state) {
  if (skip_without_baseline(state, 1)) return;
  World world;
  Server servers[2] = {Server(world, binary_of(0)), Server(world, binary_of(1))};
  for (const Server& server : servers) {
    serve_load::question_throughput(server.port(), 4, seconds(2));  // warm the workers
  }
  for (auto _ : state) {
    double questions[2] = {0, 0}, health[2] = {0, 0};
    long question_errors[2] = {0, 0}, health_errors[2] = {0, 0};
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
      for (int turn = 0; turn < 2; ++turn) {
        const int which = (round + turn) % 2;
        const auto q = serve_load::question_throughput(servers[which].port(), 32, seconds(8));
        const auto h = serve_load::health_throughput(servers[which].port(), 32, seconds(3));
        questions[which] += q.per_second / kRounds;
        health[which] += h.per_second / kRounds;
        question_errors[which] += q.errors;
        health_errors[which] += h.errors;
      }
    }
    state.counters["questions_per_s"] = questions[0];
    state.counters["questions_per_s_baseline"] = questions[1];
    state.counters["questions_ratio"] = questions[0] / questions[1];
    state.counters["question_errors"] = static_cast<double>(question_errors[0]);
    state.counters["question_errors_baseline"] = static_cast<double>(question_errors[1]);
    state.counters["health_per_s"] = health[0];
    state.counters["health_per_s_baseline"] = health[1];
    state.counters["health_ratio"] = health[0] / health[1];
    state.counters["health_errors"] = static_cast<double>(health_errors[0]);
    state.counters["health_errors_baseline"] = static_cast<double>(health_errors[1]);
  }
}
BENCHMARK(BM_LoadSideBySide)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
