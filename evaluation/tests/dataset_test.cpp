// Reading evaluation sets: JSON Lines, the development-set layout with its database directory,
// clear errors for broken records; and the sample set in the repository.
#include "evaluation/dataset.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "evaluation/comparison.hpp"
#include "sql_database/custom_sql_database.hpp"
#include "test_support/files.hpp"

namespace {

namespace fs = std::filesystem;
using evaluation::DatasetError;
using evaluation::load_dataset;
using testing::HasSubstr;

// Creates parent directories as needed and writes text; the temporary stream closes at the end of
// the statement, so the file is complete before the next line reads it. Empty text just makes the
// file exist.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// One JSON Lines file mixing every way of naming a database, gold queries under sql, query or SQL,
// and a blank line that must be skipped.
TEST(Dataset, JsonLinesWithDatabasesAsUrisPathsAndNames) {
  test_support::TempDir dir;
  write(dir.path() / "dbs" / "shop" / "shop.sqlite", "");
  write(dir.path() / "local.db", "");
  write(dir.path() / "set.jsonl",
        "{\"question\": \"How many?\", \"sql\": \"SELECT 1\"}\n"
        "\n"
        "{\"question\": \"  Named \", \"query\": \"SELECT 2\", \"db\": \"shop\", \"id\": 7}\n"
        "{\"question\": \"Path\", \"SQL\": \"SELECT 3\", \"db\": \"local.db\", "
        "\"evidence\": \"x means y\"}\n"
        "{\"question\": \"Uri\", \"sql\": \"SELECT 4\", \"db\": \"postgresql://u@h/db\"}\n");
  // dbs is passed as the directory in which bare database names such as shop are looked up.
  const auto set =
      load_dataset((dir.path() / "set.jsonl").string(), {(dir.path() / "dbs").string()});
  // A .jsonl set is never taken for the development-set layout.
  EXPECT_FALSE(set.dev_set_layout);
  ASSERT_EQ(set.questions.size(), 4u);
  // No db leaves it empty, and without an id the first record gets "1".
  EXPECT_EQ(set.questions[0].db, "");
  EXPECT_EQ(set.questions[0].id, "1");
  // Question text is trimmed, and a numeric id becomes text.
  EXPECT_EQ(set.questions[1].question, "Named");
  EXPECT_EQ(set.questions[1].gold_sql, "SELECT 2");
  EXPECT_EQ(set.questions[1].id, "7");
  // index counts records, not lines, so the blank line does not shift it.
  EXPECT_EQ(set.questions[1].index, 1u);
  EXPECT_EQ(set.questions[1].db,
            "sqlite:///" + fs::weakly_canonical(dir.path() / "dbs/shop/shop.sqlite").string());
  // Evidence is appended on its own line after "Hint:", and a relative file path resolves next to
  // the set file.
  EXPECT_EQ(set.questions[2].question, "Path\nHint: x means y");
  EXPECT_EQ(set.questions[2].db,
            "sqlite:///" + fs::weakly_canonical(dir.path() / "local.db").string());
  // A value that is already a URI is kept as given.
  EXPECT_EQ(set.questions[3].db, "postgresql://u@h/db");
}

// A dev.json array with a dev_databases directory beside it is recognized without any directory
// argument.
TEST(Dataset, DevSetLayoutFindsItsDatabaseDirectory) {
  test_support::TempDir dir;
  write(dir.path() / "dev_databases" / "cars" / "cars.sqlite", "");
  write(dir.path() / "dev.json",
        R"JSON([{"question_id": 0, "db_id": "cars", "question": "Fastest car?",
             "evidence": "fastest refers to MAX(speed)", "SQL": "SELECT name FROM cars"},
            {"db_id": "cars", "question": "How many?", "query": "SELECT COUNT(*) FROM cars",
             "evidence": ""}])JSON");
  const auto set = load_dataset((dir.path() / "dev.json").string());
  EXPECT_TRUE(set.dev_set_layout);
  ASSERT_EQ(set.questions.size(), 2u);
  // question_id supplies the id, and empty evidence adds no hint.
  EXPECT_EQ(set.questions[0].question, "Fastest car?\nHint: fastest refers to MAX(speed)");
  EXPECT_EQ(set.questions[0].id, "0");
  EXPECT_EQ(set.questions[1].question, "How many?");
  EXPECT_EQ(set.questions[1].gold_sql, "SELECT COUNT(*) FROM cars");
  // Records naming the same db_id share one resolved URI.
  EXPECT_EQ(set.questions[0].db, set.questions[1].db);
  EXPECT_THAT(set.questions[0].db, HasSubstr("dev_databases/cars/cars.sqlite"));
}

// Every broken set must raise DatasetError whose message names both the file and what is wrong,
// with 1-based line or record numbers.
TEST(Dataset, BrokenSetsAreRefusedWithWhereAndWhat) {
  test_support::TempDir dir;
  const struct {
    const char* name;
    const char* text;
    const char* message;
  } cases[] = {
      {"empty.jsonl", "\n\n", "holds no questions"},
      {"no_sql.jsonl", "{\"question\": \"q\", \"sql\": \"SELECT 1\"}\n{\"question\": \"q\"}\n",
       "line 2: no gold query"},
      {"no_question.jsonl", "{\"sql\": \"SELECT 1\"}\n", "line 1: no \"question\""},
      {"not_json.jsonl", "{\"question\": \"q\", \"sql\": \"SELECT 1\"}\nquestion,sql\n",
       "line 2: not a JSON object"},
      {"number.jsonl", "{\"question\": \"q\", \"sql\": 5}\n", "\"sql\" must be text, not 5"},
      {"cut_list.json", "[{\"question\": \"q\"\n", "starts with '['"},
      {"bad_list.json", "[{\"question\": \"q\", \"query\": \"SELECT 1\"}, 3]",
       "record 2: a record must be a JSON object"},
      {"unknown_db.jsonl", "{\"question\": \"q\", \"sql\": \"SELECT 1\", \"db\": \"nowhere\"}\n",
       "no database 'nowhere' (no database directory"},
      {"missing_file.jsonl",
       "{\"question\": \"q\", \"sql\": \"SELECT 1\", \"db\": \"gone/x.sqlite\"}\n",
       "no database 'gone/x.sqlite' (looked for "},
  };
  // All files share one temporary directory, and each is read on its own.
  for (const auto& c : cases) {
    const fs::path path = dir.path() / c.name;
    write(path, c.text);
    try {
      load_dataset(path.string());
      // Reaching here means the broken file was loaded.
      ADD_FAILURE() << c.name << " was read";
    } catch (const DatasetError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.name;
      EXPECT_THAT(e.what(), HasSubstr(c.name)) << c.name;
    }
  }
  // A file that does not exist is refused the same way.
  EXPECT_THROW(load_dataset((dir.path() / "none.jsonl").string()), DatasetError);
}

// The sample set: at least 40 questions of every kind of difficulty, and every gold query runs
// on the demo shop, read-only, and gives rows (the SQL path takes a result without rows for a
// failure, so a gold query without rows could never be matched).
TEST(SampleSet, EveryGoldQueryRunsAndGivesRows) {
  test_support::TempDir dir;
  const fs::path db_path = dir.path() / "shop.db";
  // Builds the demo shop database from its seed SQL in a fresh temporary directory.
  sql_database::create_database_from_sql(db_path.string(),
                                         test_support::read_file(ASKDB_DEMO_SEED));
  auto db = sql_database::CustomSQLDatabase::from_uri("sqlite:///" + db_path.string());
  const auto set = load_dataset(ASKDB_EVAL_SAMPLE);
  EXPECT_GE(set.questions.size(), 40u);
  std::set<std::string> questions;
  for (const auto& q : set.questions) {
    // insert reports false for a question text already seen.
    EXPECT_TRUE(questions.insert(q.question).second) << "asked twice: " << q.question;
    // Sample questions name no database, so a run supplies one for all of them.
    EXPECT_EQ(q.db, "");
    try {
      const auto rows = db.query(q.gold_sql);
      EXPECT_FALSE(rows.rows.empty()) << q.id << " gives no rows: " << q.gold_sql;
    } catch (const std::exception& e) {
      // A failing gold query is recorded and the loop goes on, so one run lists every broken
      // query.
      ADD_FAILURE() << q.id << " fails: " << e.what() << "\n" << q.gold_sql;
    }
  }
  // Difficulty is counted from the raw file, one JSON object per non-blank line; a record without
  // it counts under the empty key.
  std::map<std::string, int> difficulty;
  std::ifstream in(ASKDB_EVAL_SAMPLE);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) ++difficulty[nlohmann::json::parse(line).value("difficulty", "")];
  for (const char* kind : {"easy", "nulls", "grouping", "joins", "dates", "ordering"})
    EXPECT_GE(difficulty[kind], 4) << kind;
  int ordered = 0;
  // At least eight gold queries with an outer ORDER BY keep the ordered comparison in use.
  for (const auto& q : set.questions) ordered += evaluation::orders_rows(q.gold_sql) ? 1 : 0;
  EXPECT_GE(ordered, 8);
}

}  // namespace
