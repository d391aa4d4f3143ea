// CustomSQLDatabase: result formatting on SQLite, round trips on the test servers, the table
// tools on a database of 1,000 tables, and the database work of one question on the demo shop.
//
//   eval "$(scripts/db-servers start)"
//   build/bin/sql_database_bench
//
// The server benchmarks are skipped when ASKDB_TEST_POSTGRES_URI / ASKDB_TEST_MYSQL_URI are unset.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "sql_database/custom_sql_database.hpp"
#include "sql_database/sql_tools.hpp"
#include "test_support/environment.hpp"

namespace {

namespace fs = std::filesystem;
using sql_database::CustomSQLDatabase;
using sql_database::DatabaseOptions;

// The process id in the name keeps two benchmark processes on one machine from sharing a database
// file, and the suffix keeps the three databases apart.
fs::path temp_db(const std::string& name) {
  return fs::temp_directory_path() / ("askdb_bench_" + std::to_string(::getpid()) + "_" + name);
}

// Built once per process, removed at exit.
struct Files {
  // The three paths are default member initializers, so they are set before the constructor body
  // builds the databases at them.
  fs::path big = temp_db("big.db");
  fs::path wide = temp_db("tables.db");
  fs::path shop = temp_db("shop.db");
  Files() {
    // The whole seed script is read into one string and handed to create_database_from_sql at
    // once.
    std::ifstream seed(ASKDB_DEMO_SEED);
    std::stringstream seed_text;
    seed_text << seed.rdbuf();
    sql_database::create_database_from_sql(shop.string(), seed_text.str());
    // The recursive CTE counts i from 1 to 100,000, giving one row per i. For example, row 4 gets
    // price 1.0 and the note "it's row 4", where the doubled quote is an escaped apostrophe. Row 3
    // gets a NULL note, as does every multiple of 3.
    std::string sql =
        "CREATE TABLE big (id INTEGER PRIMARY KEY, name TEXT, price REAL, created TEXT, note TEXT);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
        "INSERT INTO big SELECT i, 'customer ' || i, i * 0.25, '2024-01-31 12:00:00', "
        "CASE WHEN i % 3 = 0 THEN NULL ELSE 'it''s row ' || i END FROM n;";
    sql_database::create_database_from_sql(big.string(), sql);
    // A single BEGIN/COMMIT around the 2,000 statements stops SQLite from committing each CREATE
    // and INSERT as a transaction of its own.
    std::string tables = "BEGIN;";
    for (int i = 0; i < 1000; ++i) {
      const std::string t = "table_" + std::to_string(i);
      // Each table has a NUMERIC column and a foreign key to table_0. Its four rows include a NULL
      // amount and a NULL ref, so the table tools meet both cases.
      tables += "CREATE TABLE " + t +
                " (id INTEGER PRIMARY KEY, label TEXT NOT NULL, amount "
                "NUMERIC(10, 2), ref INTEGER REFERENCES table_0 (id));";
      tables += "INSERT INTO " + t +
                " VALUES (1, 'a', 1.5, NULL), (2, 'b', 2.5, 1), (3, 'c', "
                "NULL, 1), (4, 'd', 4.0, 2);";
    }
    tables += "COMMIT;";
    sql_database::create_database_from_sql(wide.string(), tables);
  }
  // The error_code overload of remove reports a failure through ec instead of throwing, so the
  // destructor cannot throw.
  ~Files() {
    std::error_code ec;
    fs::remove(big, ec);
    fs::remove(wide, ec);
    fs::remove(shop, ec);
  }
};

// The function-local static builds all three databases on the first call and removes them at exit.
// Each benchmark calls files() before its timed loop, so that cost is never timed.
Files& files() {
  static Files f;
  return f;
}

// This runs with default DatabaseOptions; the next benchmark differs only by setting
// max_result_chars to 0. The text_chars counters of the two show what the setting changes in the
// returned text.
void BM_SqliteRun100kRowsBounded(benchmark::State& state) {
  const auto db = CustomSQLDatabase::from_uri("sqlite:///" + files().big.string());
  std::size_t size = 0;
  for (auto _ : state) {
    const std::string text = db.run("SELECT * FROM big");
    size = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  // text_chars holds the length from the last iteration. rows/s credits 100,000 rows per iteration
  // as a rate: 20 iterations in 2 s of run time give 1,000,000 rows/s.
  state.counters["text_chars"] = static_cast<double>(size);
  state.counters["rows/s"] = benchmark::Counter(100000.0 * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SqliteRun100kRowsBounded)->Unit(benchmark::kMillisecond);

void BM_SqliteRun100kRowsUnbounded(benchmark::State& state) {
  DatabaseOptions options;
  // A max_result_chars of 0 is the setting this benchmark runs as its unbounded case.
  options.max_result_chars = 0;
  const auto db = CustomSQLDatabase::from_uri("sqlite:///" + files().big.string(), options);
  std::size_t size = 0;
  for (auto _ : state) {
    const std::string text = db.run("SELECT * FROM big");
    size = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["text_chars"] = static_cast<double>(size);
  state.counters["rows/s"] = benchmark::Counter(100000.0 * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SqliteRun100kRowsUnbounded)->Unit(benchmark::kMillisecond);

// `variable` names the environment variable that holds the server URI.
void server_queries(benchmark::State& state, const char* variable) {
  const auto server = test_support::server_from_environment(variable);
  if (!server) {
    // After SkipWithError the range-for still has to be entered, but it runs no iterations, so the
    // benchmark ends without any database work.
    state.SkipWithError(test_support::missing_server_message(variable).c_str());
    for (auto _ : state) {
    }
    return;
  }
  DatabaseOptions options;
  options.pool_size = 1;  // one connection, reused by every query
  const auto db = CustomSQLDatabase::from_uri(server->uri, options);
  for (auto _ : state) {
    // Each query differs only in its literal, and all 200 go over the same pooled connection.
    // queries/s credits 200 queries per iteration.
    for (int i = 0; i < 200; ++i) {
      std::string text = db.run("SELECT " + std::to_string(i) + " AS n, 'row' AS label");
      benchmark::DoNotOptimize(text.data());
    }
  }
  state.counters["queries/s"] = benchmark::Counter(200.0 * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}

void BM_Postgres200SmallQueries(benchmark::State& state) {
  server_queries(state, "ASKDB_TEST_POSTGRES_URI");
}
BENCHMARK(BM_Postgres200SmallQueries)->Unit(benchmark::kMillisecond);

void BM_Mysql200SmallQueries(benchmark::State& state) {
  server_queries(state, "ASKDB_TEST_MYSQL_URI");
}
BENCHMARK(BM_Mysql200SmallQueries)->Unit(benchmark::kMillisecond);

void BM_List1000Tables(benchmark::State& state) {
  const auto db = CustomSQLDatabase::from_uri("sqlite:///" + files().wide.string());
  // The tool is built outside the loop, so only _run is timed.
  const sql_database::ListSQLDatabaseTool tool(db);
  for (auto _ : state) {
    std::string text = tool._run();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_List1000Tables)->Unit(benchmark::kMillisecond);

void BM_InfoFiveOf1000Tables(benchmark::State& state) {
  const auto db = CustomSQLDatabase::from_uri("sqlite:///" + files().wide.string());
  const sql_database::InfoSQLDatabaseTool tool(db);
  for (auto _ : state) {
    // The five names are spread across the range of the 1,000 tables.
    std::string text = tool._run("table_1,table_10,table_100,table_500,table_999");
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_InfoFiveOf1000Tables)->Unit(benchmark::kMillisecond);

void BM_InfoAll1000Tables(benchmark::State& state) {
  const auto db = CustomSQLDatabase::from_uri("sqlite:///" + files().wide.string());
  const sql_database::InfoSQLDatabaseTool tool(db);
  std::size_t size = 0;
  for (auto _ : state) {
    // The argument here is an empty table list; text_chars records the length of what comes back.
    std::string text = tool._run("");
    size = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["text_chars"] = static_cast<double>(size);
}
BENCHMARK(BM_InfoAll1000Tables)->Unit(benchmark::kMillisecond);

// What the graph asks of the database for one question on the demo shop, step by step: the table
// list, the descriptions of every table (three sample rows each), and a grouped query.
void BM_DemoQuestion(benchmark::State& state) {
  const auto db = CustomSQLDatabase::from_uri("sqlite:///" + files().shop.string());
  const sql_database::ListSQLDatabaseTool list(db);
  const sql_database::InfoSQLDatabaseTool info(db);
  const std::string query =
      "SELECT c.name, COUNT(*) FROM products p JOIN categories c ON c.category_id = "
      "p.category_id GROUP BY c.name ORDER BY 2 DESC LIMIT 3";
  for (auto _ : state) {
    // range(0) comes from DenseRange(0, 2). Case 1 runs the listing again inside the timed region
    // and passes its output to info, so its time includes the whole cost of case 0.
    switch (state.range(0)) {
      case 0:
        benchmark::DoNotOptimize(list._run());
        break;
      case 1:
        benchmark::DoNotOptimize(info._run(list._run()));
        break;
      default:
        benchmark::DoNotOptimize(db.run(query, "all", false));
    }
  }
}
// ArgName labels each of the three runs with the case number it selects.
BENCHMARK(BM_DemoQuestion)
    ->ArgName("list0_info1_query2")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

// This defines main, which runs every benchmark registered above.
BENCHMARK_MAIN();
