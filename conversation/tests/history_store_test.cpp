// The history store on a real SQLite file and a real PostgreSQL server: what it keeps, reading it
// back, its versioned tables, several writers, and the background writer with a store that fails.
#include "conversation/history_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "conversation/history_writer.hpp"
#include "test_support/environment.hpp"
#include "test_support/files.hpp"
#include "test_support/test_database.hpp"

namespace conversation {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

TurnRecord turn(const std::string& conversation_id, int number, const std::string& question) {
  TurnRecord t;
  t.turn_id = new_id();
  t.conversation_id = conversation_id;
  t.turn_number = number;
  t.asked_at = utc_now();
  t.database = "postgresql://ann:s3cret@db.example/shop";
  t.question = question;
  t.understood_as = question + " (in full)";
  t.outcome = "answered";
  t.sql = "SELECT 'it''s' AS x, 1.5 AS y";
  t.answer = "Ünïcode answer ✓";
  t.columns = Value::array({Value{{"name", "x"}, {"type", "text"}}});
  t.rows = Value::array({Value::array({"it's", 1.5, nullptr})});
  t.row_count = 1000;
  t.chart_path = "/tmp/chart.png";
  t.seconds = 2.5;
  t.understanding_seconds = 0.25;
  t.model_calls = 5;
  t.prompt_tokens = 1234;
  t.completion_tokens = 56;
  return t;
}

// The store kinds every case runs on: a SQLite file and, with the test server, PostgreSQL in a
// schema of its own.
class HistoryStoreTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "sqlite") {
      location_ = (dir_.path() / "nested" / "history.db").string();
    } else {
      std::string skip;
      database_ = test_support::make_test_database("postgresql", skip);
      if (!database_) GTEST_SKIP() << skip;
      location_ = database_->uri() + "?options=-csearch_path%3D" + database_->options().schema;
    }
  }

  test_support::TempDir dir_;
  std::unique_ptr<test_support::TestDatabase> database_;
  std::string location_;
};

TEST_P(HistoryStoreTest, KeepsEveryFieldAndReadsItBackInOrder) {
  auto store = open_history_store(location_);
  EXPECT_EQ(store->schema_version(), kHistorySchemaVersion);
  TurnRecord a1 = turn("conv-a", 1, "How many customers?");
  TurnRecord b1 = turn("conv-b", 1, "Which products sell best?");
  TurnRecord a2 = turn("conv-a", 2, "and per country?");
  for (TurnRecord* t : {&a1, &b1, &a2}) {
    store->add(*t);
    EXPECT_GT(t->id, 0);
  }
  EXPECT_LT(a1.id, b1.id);
  EXPECT_LT(b1.id, a2.id);

  const auto found = store->find(b1.id);
  ASSERT_TRUE(found);
  TurnRecord expected = b1;
  expected.database = "postgresql://ann@db.example/shop";
  EXPECT_EQ(found->to_json(), expected.to_json());
  EXPECT_FALSE(store->find(a2.id + 100));

  const auto conv = store->conversation("conv-a");
  ASSERT_EQ(conv.size(), 2u);
  EXPECT_EQ(conv[0].question, "How many customers?");
  EXPECT_EQ(conv[1].question, "and per country?");
  EXPECT_TRUE(store->conversation("nobody").empty());

  const auto recent = store->recent(2);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].id, a2.id);
  EXPECT_EQ(recent[1].id, b1.id);

  const auto listed = store->conversations(10);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].conversation_id, "conv-a");
  EXPECT_EQ(listed[0].turns, 2);
  EXPECT_EQ(listed[0].first_question, "How many customers?");
  EXPECT_EQ(listed[0].last_question, "and per country?");
  EXPECT_EQ(listed[1].conversation_id, "conv-b");

  // The same turn written twice (a retried write) is kept once.
  TurnRecord again = a2;
  again.id = 0;
  store->add(again);
  EXPECT_EQ(again.id, a2.id);
  EXPECT_EQ(store->recent(100).size(), 3u);

  EXPECT_EQ(store->clear(), 3u);
  EXPECT_TRUE(store->recent(10).empty());
  EXPECT_TRUE(store->conversations(10).empty());
}

TEST_P(HistoryStoreTest, ReopeningKeepsTheTurnsAndANewerStoreIsRefused) {
  TurnRecord t = turn("c", 1, "kept?");
  {
    auto store = open_history_store(location_);
    store->add(t);
  }
  {
    auto store = open_history_store(location_);
    EXPECT_EQ(store->schema_version(), kHistorySchemaVersion);
    ASSERT_EQ(store->recent(10).size(), 1u);
    EXPECT_EQ(store->recent(10)[0].question, "kept?");
  }
  // A newer askdb marked the tables with a later version: this one must not write them.
  {
    std::string skip;
    if (GetParam() == "sqlite") {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(location_.c_str(), &db), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(db,
                             "UPDATE askdb_history_meta SET value = '99' WHERE name = "
                             "'schema_version'",
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
      sqlite3_close(db);
    } else {
      database_->exec("UPDATE askdb_history_meta SET value = '99' WHERE name = 'schema_version'");
    }
  }
  try {
    open_history_store(location_);
    FAIL() << "a store of version 99 was opened";
  } catch (const HistoryError& e) {
    EXPECT_THAT(e.what(), HasSubstr("newer askdb"));
    EXPECT_THAT(e.what(), HasSubstr("version 99"));
    EXPECT_THAT(e.what(), Not(HasSubstr("askdb:askdb@")));
  }
}

TEST_P(HistoryStoreTest, SeveralWritersAtOnceLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kTurnsEach = 15;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Each writer opens the store itself, as separate processes would.
      auto store = open_history_store(location_);
      for (int n = 1; n <= kTurnsEach; ++n) {
        TurnRecord t = turn("conv-" + std::to_string(i), n, "q" + std::to_string(n));
        store->add(t);
      }
    });
  }
  for (auto& t : threads) t.join();
  auto store = open_history_store(location_);
  EXPECT_EQ(store->recent(1000).size(), static_cast<std::size_t>(kThreads * kTurnsEach));
  EXPECT_EQ(store->conversation("conv-2").size(), static_cast<std::size_t>(kTurnsEach));
}

INSTANTIATE_TEST_SUITE_P(Stores, HistoryStoreTest, testing::Values("sqlite", "postgresql"),
                         [](const auto& p) { return p.param; });

TEST(HistoryLocation, DefaultsAndRefusals) {
  test_support::TempDir dir;
  {
    test_support::ScopedEnvironment env;
    env.set("XDG_DATA_HOME", dir.str());
    EXPECT_EQ(default_history_location(), (dir.path() / "askdb" / "history.db").string());
    env.unset("XDG_DATA_HOME");
    env.set("HOME", dir.str());
    EXPECT_EQ(default_history_location(),
              (dir.path() / ".local" / "share" / "askdb" / "history.db").string());
  }
  auto store = open_history_store("sqlite:///" + (dir.path() / "a" / "h.db").string());
  EXPECT_THAT(store->describe(), HasSubstr("SQLite file " + (dir.path() / "a" / "h.db").string()));
  try {
    open_history_store("mysql://root:pw@localhost/h");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("postgresql://"));
    EXPECT_THAT(e.what(), Not(HasSubstr("pw")));
  }
  try {
    open_history_store("postgresql://nobody:topsecret@127.0.0.1:1/none");
    FAIL();
  } catch (const HistoryError& e) {
    EXPECT_THAT(e.what(), HasSubstr("postgresql://nobody@127.0.0.1:1/none"));
    EXPECT_THAT(e.what(), Not(HasSubstr("topsecret")));
  }
  // A folder where the file should be: SQLite's own words.
  fs::create_directories(dir.path() / "taken.db");
  EXPECT_THROW(open_history_store((dir.path() / "taken.db").string()), HistoryError);
  for (const char* off : {"off", "NONE", " no "}) EXPECT_TRUE(history_disabled(off)) << off;
  EXPECT_FALSE(history_disabled("/tmp/off.db"));
}

TEST(HistoryWriter, WritesInTheBackgroundAndReportsAStoreThatFails) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "history.db").string();
  std::shared_ptr<HistoryStore> store = open_history_store(path);
  std::mutex mutex;
  std::vector<std::string> failures;
  std::vector<std::int64_t> written;
  HistoryWriter writer(
      store,
      [&](const std::string& m) {
        std::lock_guard lock(mutex);
        failures.push_back(m);
      },
      [&](const TurnRecord& t) {
        std::lock_guard lock(mutex);
        written.push_back(t.id);
      });
  for (int i = 1; i <= 3; ++i) writer.submit(turn("c", i, "q" + std::to_string(i)));
  writer.flush();
  EXPECT_EQ(store->recent(10).size(), 3u);
  EXPECT_EQ(written.size(), 3u);
  EXPECT_TRUE(failures.empty());

  // The store breaks under the writer (its table is dropped by someone): reported, not thrown,
  // and the writer goes on.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE askdb_history_turns", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  writer.submit(turn("c", 4, "lost question"));
  writer.flush();
  EXPECT_EQ(writer.failures(), 1u);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_THAT(failures[0], HasSubstr("lost question"));
  EXPECT_THAT(failures[0], HasSubstr("no such table"));
  EXPECT_THAT(failures[0], HasSubstr(path));
}

TEST(HistoryWriter, AStoreOpenedLateIsOpenedOnceOnTheWritersThread) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "late.db").string();
  std::atomic<int> opened{0};
  std::thread::id opened_on;
  {
    HistoryWriter writer(HistoryWriter::Opener([&] {
                           ++opened;
                           opened_on = std::this_thread::get_id();
                           return open_history_store(path);
                         }),
                         nullptr);
    EXPECT_EQ(opened, 0) << "nothing is opened before a turn comes";
    for (int i = 1; i <= 3; ++i) writer.submit(turn("c", i, "q"));
    writer.flush();
    EXPECT_EQ(opened, 1);
    EXPECT_NE(opened_on, std::this_thread::get_id());
  }
  EXPECT_EQ(open_history_store(path)->recent(10).size(), 3u);

  // A store that cannot be opened: every turn is reported with the reason.
  std::vector<std::string> failures;
  {
    HistoryWriter writer(HistoryWriter::Opener([]() -> std::unique_ptr<HistoryStore> {
                           throw HistoryError(
                               "cannot open the history store PostgreSQL postgresql://u@h/db: "
                               "timeout expired");
                         }),
                         [&](const std::string& m) { failures.push_back(m); });
    writer.submit(turn("c", 1, "first"));
    writer.submit(turn("c", 2, "second"));
  }
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_THAT(failures[0], HasSubstr("\"first\" was answered but not kept"));
  EXPECT_THAT(failures[1], HasSubstr("timeout expired"));
}

TEST(HistoryWriter, WithoutAStoreEveryTurnIsReported) {
  std::vector<std::string> failures;
  {
    HistoryWriter writer(std::shared_ptr<HistoryStore>(),
                         [&](const std::string& m) { failures.push_back(m); });
    writer.submit(turn("c", 1, "q"));
  }  // the destructor writes what was submitted
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_THAT(failures[0], HasSubstr("no history store"));
}

}  // namespace
}  // namespace conversation
