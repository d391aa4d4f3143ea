// `askdb sql --format csv|json` over a SQLite table of 10 thousand to 1 million rows, written to
// /dev/null, as a user runs it. Reports rows per second and the program's peak resident memory
// (the child's ru_maxrss): streaming keeps that flat however many rows pass.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "sql_database/custom_sql_database.hpp"
#include "test_support/process.hpp"

namespace {

namespace fs = std::filesystem;

// One database per row count, built once: id, a name, a price, a note that is NULL in a fifth of
// the rows and quoted text in another fifth.
const std::string& database_with(long rows) {
  static std::map<long, std::string> built;
  static const fs::path dir = test_support::unique_temp_path("export-bench");
  auto it = built.find(rows);
  if (it != built.end()) return it->second;
  fs::create_directories(dir);
  const std::string path = (dir / ("rows-" + std::to_string(rows) + ".db")).string();
  sql_database::create_database_from_sql(
      path,
      "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, price REAL, note TEXT);\n"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
          std::to_string(rows) +
          ")\n"
          "INSERT INTO t SELECT i, 'Item number ' || i, (i % 1000) / 4.0,\n"
          "  CASE i % 5 WHEN 0 THEN NULL WHEN 1 THEN 'said \"hello, world\"' ELSE 'plain' END "
          "FROM n;\n");
  return built.emplace(rows, path).first->second;
}

// Runs askdb with standard output on /dev/null; returns the child's peak memory in KiB.
long run_askdb(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("askdb failed");
  return usage.ru_maxrss;
}

void export_rows(benchmark::State& state, const char* format) {
  const long rows = state.range(0);
  const std::string db = database_with(rows);
  long peak_kib = 0;
  for (auto _ : state) {
    peak_kib = std::max(peak_kib, run_askdb({ASKDB_BINARY, "sql", "--db", db, "--format", format,
                                             "SELECT * FROM t ORDER BY id"}));
  }
  state.SetItemsProcessed(state.iterations() * rows);
  state.counters["peak_MiB"] = static_cast<double>(peak_kib) / 1024.0;
}

void BM_ExportCsv(benchmark::State& state) { export_rows(state, "csv"); }
void BM_ExportJson(benchmark::State& state) { export_rows(state, "json"); }
void BM_ExportTable(benchmark::State& state) { export_rows(state, "table"); }

BENCHMARK(BM_ExportCsv)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ExportJson)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExportTable)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
