// What reading a model's SQL and mending it costs per query, on the small music shop in SQLite:
// taking the statement out of a chatty answer, the dialect repairs against the shop's catalog,
// reading the catalog from the schema text of the run, and the execution node as a whole against
// the bare database call it wraps (the difference is what the node adds). The checker's EXPLAIN
// is the one database call the checks add, when the checker changed the query.
//
//   build/bin/sql_text_bench

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "answer_graph/sql_state.hpp"
#include "answer_nodes/sql_nodes.hpp"
#include "sql_database/sql_tools.hpp"
#include "sql_text/sql_text.hpp"
#include "table_picker/catalog.hpp"
#include "test_support/chinook_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using state_graph::Value;

constexpr const char* kQuery =
    "SELECT ar.Name, COUNT(*) AS albums FROM Artist ar JOIN Album al ON al.ArtistId = "
    "ar.ArtistId GROUP BY ar.Name HAVING COUNT(*) > 1 ORDER BY albums DESC LIMIT 20";

std::string chatty_answer() {
  return std::string("Here is the corrected query that answers the question:\n```sql\n") + kQuery +
         ";\n```\n\nNo mistakes found. The query groups the albums by artist.";
}

struct Shop {
  fs::path path =
      fs::temp_directory_path() / ("askdb_sql_text_bench_" + std::to_string(::getpid()) + ".db");
  std::unique_ptr<sql_database::CustomSQLDatabase> db;
  std::string listing;
  std::string schemas;
  sql_text::Catalog catalog;

  Shop() {
    fs::remove(path);
    std::string sql;
    for (const auto& s : test_support::chinook_statements()) sql += s + ";\n";
    sql_database::create_database_from_sql(path.string(), sql);
    db = std::make_unique<sql_database::CustomSQLDatabase>(
        sql_database::CustomSQLDatabase::from_uri("sqlite:///" + path.string()));
    listing = sql_database::ListSQLDatabaseTool(*db)._run();
    schemas = sql_database::InfoSQLDatabaseTool(*db)._run("Artist,Album");
    for (const auto& t : table_picker::parse_table_descriptions(db->get_table_info()))
      for (const auto& c : t.columns) catalog.columns[t.name].push_back(c.name);
    catalog.tables = db->get_usable_table_names();
  }
  ~Shop() { fs::remove(path); }
};

Shop& shop() {
  static Shop s;
  return s;
}

void BM_ExtractFromAChattyAnswer(benchmark::State& state) {
  const std::string answer = chatty_answer();
  for (auto _ : state) benchmark::DoNotOptimize(sql_text::extract_statement(answer));
}
BENCHMARK(BM_ExtractFromAChattyAnswer);

void BM_RepairDialect(benchmark::State& state) {
  const auto& catalog = shop().catalog;
  const std::string quoted =
      "SELECT \"ar\".\"Name\", COUNT(*) AS albums FROM artist ar JOIN \"Album\" al ON "
      "al.\"ArtistId\" = ar.ArtistId GROUP BY ar.\"Name\" ORDER BY albums DESC";
  for (auto _ : state) {
    benchmark::DoNotOptimize(sql_text::repair_dialect(quoted, sql_text::Dialect::mysql, catalog));
    benchmark::DoNotOptimize(
        sql_text::repair_dialect(kQuery, sql_text::Dialect::postgresql, catalog));
  }
}
BENCHMARK(BM_RepairDialect);

void BM_CatalogFromTheRunsSchemaText(benchmark::State& state) {
  const std::string& schemas = shop().schemas;
  for (auto _ : state) benchmark::DoNotOptimize(table_picker::parse_table_descriptions(schemas));
  state.counters["schema_chars"] = static_cast<double>(schemas.size());
}
BENCHMARK(BM_CatalogFromTheRunsSchemaText);

void BM_BareDatabaseRun(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(shop().db->run(kQuery));
}
BENCHMARK(BM_BareDatabaseRun);

// The execution node on a query dressed as models write it: extraction, repairs, the catalog,
// the repeat check and the limit note, around the same database call.
void BM_ExecutionNodeOnAChattyAnswer(benchmark::State& state) {
  answer_nodes::SQLExecution node(*shop().db);
  state_graph::State record = answer_graph::SQLState::make();
  record.merge(Value{{"user_question", "Which artists have more than one album?"},
                     {"table_names_from_db", shop().listing},
                     {"schemas_from_relevant_tables", shop().schemas},
                     {"generated_sql_query", Value::array({chatty_answer()})},
                     {"sql_execution_result", Value::array()}});
  for (auto _ : state) benchmark::DoNotOptimize(node.invoke(record));
}
BENCHMARK(BM_ExecutionNodeOnAChattyAnswer);

void BM_CheckersExplain(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(shop().db->run(std::string("EXPLAIN ") + kQuery, "one"));
}
BENCHMARK(BM_CheckersExplain);

}  // namespace

BENCHMARK_MAIN();
