// Results as structures: the columns and typed rows beside the record's text, from one
// execution, with their own row limit; streaming; tables described as structures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "sql_database/custom_sql_database.hpp"
#include "test_support/environment.hpp"

namespace sql_database {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Each test gets a fresh SQLite file: items holds three rows mixing NULLs, blobs, a doubled quote
// and an embedded newline, and numbers holds 1 to 50 from a recursive CTE.
class QueryResultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = fs::path(::testing::TempDir()) / (test_support::unique_name("results") + ".db");
    create_database_from_sql(
        path_.string(),
        "CREATE TABLE items (id INTEGER PRIMARY KEY, name VARCHAR(20), price REAL, data BLOB);"
        "INSERT INTO items VALUES (1, 'Tea', 4.5, x'00ff'), (2, NULL, 12.25, NULL),"
        " (3, 'it''s' || char(10) || 'two', -0.5, x'41');"
        "CREATE TABLE numbers (n INTEGER);"
        "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 50)"
        " INSERT INTO numbers SELECT i FROM c;");
  }
  // Deletes the per-test file; unique_name keeps the files of separate tests apart.
  void TearDown() override { fs::remove(path_); }

  // Default options unless a test passes its own, such as a smaller text limit.
  CustomSQLDatabase open(DatabaseOptions options = {}) const {
    return CustomSQLDatabase::from_uri("sqlite:///" + path_.string(), options);
  }

  fs::path path_;
};

TEST_F(QueryResultTest, TheStructureAndTheRecordTextComeFromOneExecution) {
  const auto db = open();
  const std::string sql = "SELECT id, name, price, data FROM items ORDER BY id";
  QueryResult result;
  // With a row limit of 0 all three rows are kept and rows_left_out is 0, so 0 puts no cap on the
  // structured rows.
  const std::string text = db.run_with_result(sql, result, 0);
  // The record's text is exactly what run() gives.
  EXPECT_EQ(text, db.run(sql));
  // Column types come back lowercased from the declared types, so VARCHAR(20) appears as
  // varchar(20).
  EXPECT_EQ(result.columns,
            (std::vector<Column>{
                {"id", "integer"}, {"name", "varchar(20)"}, {"price", "real"}, {"data", "blob"}}));
  EXPECT_EQ(result.row_count, 3u);
  EXPECT_EQ(result.rows_left_out, 0u);
  ASSERT_EQ(result.rows.size(), 3u);
  // Blobs appear in rows as text: a backslash, x and the hex digits, so x'00ff' becomes "\x00ff";
  // a NULL blob stays null.
  EXPECT_EQ(result.rows[0], Json::parse(R"([1, "Tea", 4.5, "\\x00ff"])"));
  EXPECT_EQ(result.rows[1], Json::parse(R"([2, null, 12.25, null])"));
  EXPECT_EQ(result.rows[2], Json::parse(R"([3, "it's\ntwo", -0.5, "\\x41"])"));
  // In to_json each column becomes an object with name and type keys.
  EXPECT_EQ(result.to_json()["columns"][1], (Json{{"name", "name"}, {"type", "varchar(20)"}}));
}

TEST_F(QueryResultTest, ValuesJsonCannotHoldBecomeText) {
  const auto db = open();
  // Each case pairs a one-value SELECT with the JSON value and the column type expected for it.
  struct Case {
    std::string sql;
    Json value;
    std::string type;
  };
  // Infinite reals become the strings "Infinity" and "-Infinity", invalid text bytes are replaced,
  // the largest 64-bit integer stays a number, and a bare NULL has an empty type.
  const std::vector<Case> cases = {
      {"SELECT 9e999", "Infinity", "real"},
      {"SELECT -9e999", "-Infinity", "real"},
      {"SELECT CAST(x'ff41' AS TEXT)",
       "\xEF\xBF\xBD"
       "A",
       "text"},
      {"SELECT 9223372036854775807", 9223372036854775807LL, "integer"},
      {"SELECT NULL", nullptr, ""},
  };
  for (const auto& c : cases) {
    const QueryResult r = db.query(c.sql);
    ASSERT_EQ(r.rows.size(), 1u) << c.sql;
    EXPECT_EQ(r.rows[0][0], c.value) << c.sql;
    EXPECT_EQ(r.columns[0].type, c.type) << c.sql;
    // Every result can be written as JSON.
    EXPECT_NO_THROW((void)r.to_json().dump()) << c.sql;
  }
}

TEST_F(QueryResultTest, EachSideKeepsItsOwnLimit) {
  DatabaseOptions options;
  // A 40-character text limit shows only a few rows, while the structured side asks for 30.
  options.max_result_chars = 40;  // the record's text holds a few rows only
  const auto db = open(options);
  QueryResult result;
  // The text is cut by max_result_chars and reports the total ("of 50 rows"); the structure keeps
  // rows 1 to 30 and counts 50 - 30 = 20 left out.
  const std::string text = db.run_with_result("SELECT n FROM numbers ORDER BY n", result, 30);
  EXPECT_THAT(text, HasSubstr("of 50 rows"));
  ASSERT_EQ(result.rows.size(), 30u);
  EXPECT_EQ(result.rows.back(), Json::array({30}));
  EXPECT_EQ(result.row_count, 50u);
  EXPECT_EQ(result.rows_left_out, 20u);
  // query() has no text bound at all.
  EXPECT_EQ(db.query("SELECT n FROM numbers").rows.size(), 50u);
  // With a limit of 5, 50 - 5 = 45 rows are counted as left out.
  EXPECT_EQ(db.query("SELECT n FROM numbers", 5).rows_left_out, 45u);
}

// A RowReceiver that records how stream() calls it: how often the columns are announced, how many
// rows arrive, and the last row.
class Collect : public RowReceiver {
 public:
  void columns(const std::vector<Column>& columns) override {
    // A columns call after any row fails here, which checks the call order.
    EXPECT_EQ(rows_seen, 0u) << "columns come before the rows";
    ++columns_calls;
    names.clear();
    // Names are kept as "name:type" so they compare directly with the cases.
    for (const auto& c : columns) names.push_back(c.name + ":" + c.type);
  }
  void row(const Json& values) override {
    ++rows_seen;
    last = values;
  }
  int columns_calls = 0;
  std::size_t rows_seen = 0;
  std::vector<std::string> names;
  Json last;
};

TEST_F(QueryResultTest, StreamingHandsOverEveryRowAndStopsAtTheLimit) {
  const auto db = open();
  struct Case {
    std::string sql;
    std::size_t max_rows;
    std::size_t rows;
    std::vector<std::string> names;
  };
  // Limit 0 streams all 50 rows and limit 7 stops at 7; an empty result still announces its
  // columns, with an empty type for the computed x; an aggregate gives one row.
  const std::vector<Case> cases = {
      {"SELECT n FROM numbers ORDER BY n", 0, 50, {"n:integer"}},
      {"SELECT n FROM numbers ORDER BY n", 7, 7, {"n:integer"}},
      {"SELECT n, n * 2.5 AS x FROM numbers WHERE n < 0", 0, 0, {"n:integer", "x:"}},
      {"SELECT count(*) AS c FROM numbers", 0, 1, {"c:integer"}},
  };
  for (const auto& c : cases) {
    Collect got;
    db.stream(c.sql, got, c.max_rows);
    // columns is called exactly once, even when no rows follow.
    EXPECT_EQ(got.columns_calls, 1) << c.sql;
    EXPECT_EQ(got.rows_seen, c.rows) << c.sql;
    EXPECT_EQ(got.names, c.names) << c.sql;
  }
  Collect refused;
  // A writing statement is refused with DatabaseError, and the count afterwards shows all 50 rows
  // remain.
  EXPECT_THROW(db.stream("DELETE FROM numbers", refused), DatabaseError);
  EXPECT_EQ(db.query("SELECT count(*) FROM numbers").rows[0][0], 50);
}

TEST_F(QueryResultTest, ATableIsDescribedAsAStructure) {
  const auto db = open();
  // The database name is the file name of the SQLite path.
  EXPECT_EQ(db.database_name(), path_.filename().string());
  // The second argument is the number of sample rows; 0 gives the columns with no rows.
  const QueryResult items = db.describe_table("items", 2);
  EXPECT_EQ(items.columns.size(), 4u);
  EXPECT_EQ(items.columns[1], (Column{"name", "varchar(20)"}));
  EXPECT_EQ(items.rows.size(), 2u);
  EXPECT_TRUE(db.describe_table("items", 0).rows.empty());
  // The error for an unknown table names it and lists the known tables, comma-joined.
  try {
    (void)db.describe_table("nope", 1);
    FAIL() << "an unknown table is refused";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("nope"));
    EXPECT_THAT(e.what(), HasSubstr("items, numbers"));
  }
}

}  // namespace
}  // namespace sql_database
