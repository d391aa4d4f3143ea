// What keeping the history costs a question.
//
//   BM_RecordAndHandOver     the answering path's share: the turn's record made from a result of
//                            200 rows and handed to the background writer (the write itself is
//                            the writer's, below)
//   BM_Question/history:0|1  a whole question (scripted model, no latency, SQLite database,
//                            analysis code in-process) without and with the history kept
//   BM_StoreAdd/sqlite|postgresql  the writer's work for one turn of 200 rows
//
//   build/bin/conversation_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <filesystem>

#include "conversation/conversation.hpp"
#include "conversation/history_store.hpp"
#include "conversation/history_writer.hpp"
#include "test_support/environment.hpp"
#include "test_support/fake_chat_server.hpp"
#include "test_support/files.hpp"
#include "test_support/scripted_model.hpp"
#include "test_support/test_database.hpp"

namespace {

namespace fs = std::filesystem;
using state_graph::Value;

// Row count of the result in every turn, so each benchmark stores or hands over records of the
// same size.
constexpr int kRows = 200;

// Builds an answered result with one successful query, a trace of totals and a 200-row table of
// three columns (text name, integer i, real i / 7.0, e.g. row 14 is "Country 14", 14, 2.0), giving
// record_of_result a realistically sized table to copy.
answer_graph::QuestionResult result_with_rows() {
  answer_graph::QuestionResult r;
  r.outcome = answer_graph::Outcome::answered;
  r.answer = "Germany has the most customers.";
  r.queries.push_back({"SELECT country, COUNT(*) FROM customers GROUP BY country", true, ""});
  sql_database::QueryResult table;
  table.columns = {{"country", "text"}, {"customers", "integer"}, {"share", "real"}};
  for (int i = 0; i < kRows; ++i)
    table.rows.push_back(sql_database::Json::array({"Country " + std::to_string(i), i, i / 7.0}));
  table.row_count = kRows;
  r.result = table;
  r.trace = Value{{"totals", {{"seconds", 1.5}, {"model_calls", 4}, {"prompt_tokens", 900}}}};
  return r;
}

// Each call gives the record its own turn_id and asked_at, so repeated submits or adds carry
// distinct turns made from the same result.
conversation::TurnRecord turn_of(const answer_graph::QuestionResult& r) {
  conversation::TurnRecord t = conversation::record_of_result(r);
  t.turn_id = conversation::new_id();
  t.conversation_id = "bench";
  t.asked_at = conversation::utc_now();
  t.question = "How many customers per country?";
  t.understood_as = t.question;
  return t;
}

// Only building the record and submitting it are timed; the store is opened before the loop.
void BM_RecordAndHandOver(benchmark::State& state) {
  test_support::TempDir dir;
  conversation::HistoryWriter writer(
      conversation::open_history_store((dir.path() / "history.db").string()), {});
  const auto result = result_with_rows();
  for (auto _ : state) {
    writer.submit(turn_of(result));
  }
  // Flushing here keeps the queued writes out of the measured time, and it runs before the writer
  // and the temporary directory are destroyed.
  writer.flush();  // after the timed loop
}
BENCHMARK(BM_RecordAndHandOver)->Unit(benchmark::kMicrosecond);

// range(0) is 0 or 1 from the Arg calls below; 1 adds a writer and submits each turn's record.
void BM_Question(benchmark::State& state) {
  const bool with_history = state.range(0) != 0;
  test_support::TempDir dir;
  // The charts directory is made up front because request.save_path points at it.
  fs::create_directories(dir.path() / "charts");
  const std::string db_path = (dir.path() / "shop.db").string();
  sql_database::create_database_from_sql(db_path, test_support::read_file(ASKDB_DEMO_SEED));
  auto db = sql_database::CustomSQLDatabase::from_uri("sqlite:///" + db_path);
  test_support::FakeChatServer server;
  test_support::ScriptedModel model(server);
  test_support::ScriptedModel::Script script;
  script.sql = {"SELECT country, COUNT(*) AS customers FROM customers GROUP BY country"};
  script.code = {"print('counted')"};
  model.set_default(script);
  answer_graph::GraphOptions options;
  // Runs the scripted analysis code in-process, so the figures carry no sandbox cost.
  options.sandbox_analysis_code = false;
  answer_graph::AnswerGraph graph(
      db, answer_graph::AzureOpenAIChat35(server.compatible_settings("small")),
      answer_graph::AzureOpenAIChat4(server.compatible_settings("large")), options);
  const conversation::FollowUpResolver resolver(graph.response_model());
  std::unique_ptr<conversation::HistoryWriter> writer;
  if (with_history) {
    writer = std::make_unique<conversation::HistoryWriter>(
        conversation::open_history_store((dir.path() / "history.db").string()), nullptr);
  }
  answer_graph::QuestionRequest request;
  request.question = "How many customers per country?";
  request.save_path = (dir.path() / "charts").string();
  // One pandas iteration keeps each question to a single run of the scripted code.
  request.max_pandas_iterations = 1;
  for (auto _ : state) {
    // A new Conversation per iteration, so the iterations share no Conversation object.
    conversation::TurnResult turn =
        conversation::Conversation().ask(graph, resolver, request, "sqlite:///shop.db");
    // Only the record is moved out; turn.result stays valid for the next line.
    if (writer) writer->submit(std::move(turn.record));
    benchmark::DoNotOptimize(turn.result.answer);
  }
  if (writer) writer->flush();  // after the timed loop
}
BENCHMARK(BM_Question)->Arg(0)->Arg(1)->ArgName("history")->Unit(benchmark::kMillisecond);

// kind picks a SQLite file in the temporary directory or a PostgreSQL test database; without the
// latter, the benchmark is skipped with the reason make_test_database wrote into skip.
void BM_StoreAdd(benchmark::State& state, const std::string& kind) {
  test_support::TempDir dir;
  std::unique_ptr<test_support::TestDatabase> database;
  std::string location = (dir.path() / "history.db").string();
  if (kind == "postgresql") {
    std::string skip;
    database = test_support::make_test_database("postgresql", skip);
    if (!database) {
      state.SkipWithError(skip.c_str());
      return;
    }
    // Appends a libpq options parameter setting search_path to the test schema; %3D is the
    // URL-encoded '='.
    location = database->uri() + "?options=-csearch_path%3D" + database->options().schema;
  }
  auto store = conversation::open_history_store(location);
  const auto result = result_with_rows();
  for (auto _ : state) {
    // Building the turn is inside the timed loop, so the figure includes it as well as add.
    conversation::TurnRecord t = turn_of(result);
    store->add(t);
  }
}
// Registers BM_StoreAdd/sqlite and BM_StoreAdd/postgresql, each passing its kind string.
BENCHMARK_CAPTURE(BM_StoreAdd, sqlite, std::string("sqlite"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StoreAdd, postgresql, std::string("postgresql"))
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
