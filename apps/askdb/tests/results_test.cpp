// Results as people and programs get them from the askdb program: `askdb sql` in every format
// against the databases' own clients, on real SQLite files and the PostgreSQL and MariaDB test
// servers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "sql_database/custom_sql_database.hpp"
#include "test_support/files.hpp"
#include "test_support/process.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::ProcessOptions;
using test_support::ProcessResult;
using testing::HasSubstr;

class AskdbResults : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::unique_temp_path("results");
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  ProcessResult run(std::vector<std::string> argv, const std::string& stdin_text = {}) const {
    ProcessOptions options;
    options.env = {{"AZURE_OPENAI_ENDPOINT", std::nullopt},
                   {"OPENAI_BASE_URL", std::nullopt},
                   {"XDG_DATA_HOME", (dir_ / "data").string()},
                   {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                   {"ASKDB_DB", std::nullopt}};
    options.working_directory = dir_.string();
    options.stdin_text = stdin_text;
    options.timeout = std::chrono::seconds(120);
    return test_support::run_process(argv, options);
  }
  ProcessResult askdb(std::vector<std::string> args) const {
    args.insert(args.begin(), ASKDB_BINARY);
    return run(args);
  }

  std::string make_sqlite(const std::string& name, const std::string& sql) const {
    const fs::path path = dir_ / name;
    sql_database::create_database_from_sql(path.string(), sql);
    return path.string();
  }

  fs::path dir_;
};

// One value as its database's own client prints it, turned into the text askdb gives the same
// value (askdb writes blobs as "\x" and lower-case hex, which psql prints already).
struct ClientValue {
  bool null = false;
  std::string text;
};

ClientValue sqlite_client(const ProcessResult& r) {
  // `.mode quote`: NULL, numbers bare, 'text' with quotes doubled, X'hex' for blobs.
  std::string out = r.out;
  if (out.ends_with("\n")) out.pop_back();
  if (out == "NULL") return {true, ""};
  if (out.starts_with("X'")) return {false, "\\x" + out.substr(2, out.size() - 3)};
  if (out.starts_with("'")) {
    std::string s;
    for (std::size_t i = 1; i + 1 < out.size(); ++i) {
      s += out[i];
      if (out[i] == '\'') ++i;
    }
    return {false, s};
  }
  return {false, out};
}

ClientValue psql_client(const ProcessResult& r) {
  std::string out = r.out;
  if (out.ends_with("\n")) out.pop_back();
  if (out == "<NULL>") return {true, ""};
  return {false, out};
}

ClientValue mariadb_client(const ProcessResult& r) {
  std::string out = r.out;
  if (out.ends_with("\n")) out.pop_back();
  if (out == "NULL") return {true, ""};
  if (out.starts_with("0x")) {
    std::string hex = out.substr(2);
    for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return {false, "\\x" + hex};
  }
  return {false, out};
}

enum class Kind { integer, floating, text, null };

struct ValueCase {
  std::string what;
  std::string sql;
  Kind kind;  // the JSON kind askdb gives the value
};

// Runs every case through `askdb sql --format json` and through the database's client, and
// compares the value and its JSON kind.
void compare_with_client(const std::string& uri, const std::vector<ValueCase>& cases,
                         const std::function<ProcessResult(const std::string&)>& client,
                         const std::function<ClientValue(const ProcessResult&)>& read,
                         const std::function<ProcessResult(std::vector<std::string>)>& askdb) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what + ": " + c.sql);
    const ProcessResult ours = askdb({"sql", "--db", uri, "--format", "json", c.sql});
    ASSERT_EQ(ours.exit_code, 0) << ours.err;
    const Json out = Json::parse(ours.out);
    ASSERT_EQ(out["columns"].size(), 1u) << ours.out;
    EXPECT_EQ(out["columns"][0]["name"], "v");
    // A SQLite expression that is NULL has no type to name; every other column has one.
    if (c.kind != Kind::null || !uri.starts_with("sqlite")) {
      EXPECT_FALSE(out["columns"][0]["type"].get<std::string>().empty()) << ours.out;
    }
    ASSERT_EQ(out["rows"].size(), 1u);
    ASSERT_EQ(out["row_count"], 1);
    const Json& value = out["rows"][0][0];

    const ProcessResult theirs = client(c.sql);
    ASSERT_EQ(theirs.exit_code, 0) << theirs.err;
    const ClientValue expected = read(theirs);
    switch (c.kind) {
      case Kind::null:
        EXPECT_TRUE(expected.null) << theirs.out;
        EXPECT_TRUE(value.is_null()) << value.dump();
        break;
      case Kind::integer:
        ASSERT_TRUE(value.is_number_integer()) << value.dump();
        EXPECT_EQ(std::to_string(value.get<std::int64_t>()), expected.text);
        break;
      case Kind::floating:
        ASSERT_TRUE(value.is_number_float()) << value.dump();
        EXPECT_EQ(value.get<double>(), std::strtod(expected.text.c_str(), nullptr));
        break;
      case Kind::text:
        ASSERT_TRUE(value.is_string()) << value.dump();
        EXPECT_EQ(value.get<std::string>(), expected.text);
        break;
    }
  }
}

TEST_F(AskdbResults, SqliteValuesEqualTheSqlite3Client) {
  const std::string db = make_sqlite("v.db", "CREATE TABLE t (x INTEGER);");
  const std::vector<ValueCase> cases = {
      {"integer", "SELECT 42 AS v", Kind::integer},
      {"integer beyond a double's precision", "SELECT -9007199254740993 AS v", Kind::integer},
      {"real", "SELECT 9.5 AS v", Kind::floating},
      {"real with a long expansion", "SELECT 0.1 + 0.2 AS v", Kind::floating},
      {"date text", "SELECT date('2024-01-31') AS v", Kind::text},
      {"datetime text", "SELECT datetime('2024-01-31 10:20:30') AS v", Kind::text},
      {"NULL", "SELECT NULL AS v", Kind::null},
      {"quotes and a line break",
       "SELECT 'it''s \"quoted\"' || char(10) || 'line 2, with a comma' AS v", Kind::text},
      {"non-ASCII text", "SELECT 'naïve café ☕' AS v", Kind::text},
      {"blob", "SELECT x'00ff41' AS v", Kind::text},
  };
  compare_with_client(
      "sqlite:///" + db, cases,
      [&](const std::string& sql) {
        return run({"sqlite3", "-readonly", "-cmd", ".mode quote", db, sql});
      },
      sqlite_client, [&](std::vector<std::string> a) { return askdb(std::move(a)); });
}

TEST_F(AskdbResults, PostgresValuesEqualThePsqlClient) {
  const char* uri = std::getenv("ASKDB_TEST_POSTGRES_URI");
  if (!uri) GTEST_SKIP() << "set ASKDB_TEST_POSTGRES_URI (eval \"$(scripts/db-servers start)\")";
  const std::vector<ValueCase> cases = {
      {"integer", "SELECT 42 AS v", Kind::integer},
      {"bigint beyond a double's precision", "SELECT (-9007199254740993)::bigint AS v",
       Kind::integer},
      {"numeric keeps its scale", "SELECT 9.50::numeric(10,2) AS v", Kind::text},
      {"numeric beyond a double", "SELECT 12345678901234567890.123456789::numeric AS v",
       Kind::text},
      {"double", "SELECT 0.1::float8 + 0.2::float8 AS v", Kind::floating},
      {"date", "SELECT DATE '2024-01-31' AS v", Kind::text},
      {"timestamp", "SELECT TIMESTAMP '2024-01-31 10:20:30.5' AS v", Kind::text},
      {"time", "SELECT TIME '10:20:30' AS v", Kind::text},
      {"NULL", "SELECT NULL::text AS v", Kind::null},
      {"quotes and a line break",
       "SELECT 'it''s \"quoted\"' || chr(10) || 'line 2, with a comma' AS v", Kind::text},
      {"non-ASCII text", "SELECT 'naïve café ☕' AS v", Kind::text},
      {"bytea", "SELECT '\\x00ff41'::bytea AS v", Kind::text},
  };
  compare_with_client(
      uri, cases,
      [&](const std::string& sql) {
        return run({"psql", "-X", "-A", "-t", "-P", "null=<NULL>", "-d", uri, "-c", sql});
      },
      psql_client, [&](std::vector<std::string> a) { return askdb(std::move(a)); });
}

TEST_F(AskdbResults, MariadbValuesEqualTheMariadbClient) {
  const char* uri = std::getenv("ASKDB_TEST_MYSQL_URI");
  if (!uri) GTEST_SKIP() << "set ASKDB_TEST_MYSQL_URI (eval \"$(scripts/db-servers start)\")";
  // mysql://user:password@host:port/database
  const std::string u = uri;
  const auto at = u.find('@');
  const auto colon = u.find(':', 8);
  const auto host_end = u.find(':', at);
  const auto slash = u.find('/', host_end);
  const std::string user = u.substr(8, colon - 8);
  const std::string password = u.substr(colon + 1, at - colon - 1);
  const std::string host = u.substr(at + 1, host_end - at - 1);
  const std::string port = u.substr(host_end + 1, slash - host_end - 1);
  const std::string database = u.substr(slash + 1);
  const std::vector<ValueCase> cases = {
      {"integer", "SELECT 42 AS v", Kind::integer},
      {"bigint beyond a double's precision", "SELECT -9007199254740993 AS v", Kind::integer},
      {"decimal keeps its scale", "SELECT CAST(9.5 AS DECIMAL(10,2)) AS v", Kind::text},
      {"double", "SELECT CAST(0.1 AS DOUBLE) + CAST(0.2 AS DOUBLE) AS v", Kind::floating},
      {"date", "SELECT DATE '2024-01-31' AS v", Kind::text},
      {"datetime", "SELECT CAST('2024-01-31 10:20:30' AS DATETIME) AS v", Kind::text},
      {"time", "SELECT TIME '10:20:30' AS v", Kind::text},
      {"NULL", "SELECT NULL AS v", Kind::null},
      {"quotes and a line break",
       "SELECT CONCAT('it''s \"quoted\"', CHAR(10), 'line 2, with a comma') AS v", Kind::text},
      {"non-ASCII text", "SELECT 'naïve café ☕' AS v", Kind::text},
      {"blob", "SELECT X'00FF41' AS v", Kind::text},
  };
  compare_with_client(
      uri, cases,
      [&](const std::string& sql) {
        return run({"mariadb", "--batch", "--raw", "--skip-column-names", "--binary-as-hex",
                    "--default-character-set=utf8mb4", "-h", host, "-P", port, "-u", user,
                    "-p" + password, database, "-e", sql});
      },
      mariadb_client, [&](std::vector<std::string> a) { return askdb(std::move(a)); });
}

// A table like the sample music store's Track table: 3,503 rows with commas, quotes, line breaks,
// non-ASCII names, NULL composers and prices stored as floats.
std::string track_table_sql() {
  return "CREATE TABLE Track (TrackId INTEGER PRIMARY KEY, Name NVARCHAR(200) NOT NULL, "
         "Composer NVARCHAR(220), Milliseconds INTEGER NOT NULL, UnitPrice NUMERIC(10,2) NOT "
         "NULL);\n"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3503)\n"
         "INSERT INTO Track SELECT i,\n"
         "  CASE i % 7 WHEN 0 THEN 'Song ' || i || ', part \"' || (i % 3) || '\"'\n"
         "             WHEN 1 THEN 'Zürich ' || i WHEN 2 THEN 'line one' || char(10) || 'two ' "
         "|| i\n"
         "             WHEN 3 THEN 'it''s ' || i WHEN 4 THEN ' padded ' || i || ' '\n"
         "             WHEN 5 THEN 'tab' || char(9) || i ELSE 'Track ' || i END,\n"
         "  CASE WHEN i % 5 = 0 THEN NULL ELSE 'Composer ' || (i % 40) END,\n"
         "  100000 + i * 37, CASE WHEN i % 9 = 0 THEN 1.99 ELSE 0.99 END\n"
         "FROM n;\n";
}

TEST_F(AskdbResults, CsvOfAllTrackRowsEqualsPythonsCsvModule) {
  const std::string db = make_sqlite("tracks.db", track_table_sql());
  const std::string query = "SELECT * FROM Track ORDER BY TrackId";
  const fs::path python_csv = dir_ / "python.csv";
  const ProcessResult py = run({"/usr/bin/python3", "-c",
                                "import csv, sqlite3, sys\n"
                                "con = sqlite3.connect(sys.argv[1])\n"
                                "cur = con.execute(sys.argv[2])\n"
                                "with open(sys.argv[3], 'w', newline='', encoding='utf-8') as f:\n"
                                "    w = csv.writer(f)\n"
                                "    w.writerow([d[0] for d in cur.description])\n"
                                "    w.writerows(cur)\n",
                                db, query, python_csv.string()});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  const std::string expected = test_support::read_file(python_csv);

  // To standard output, and to a file whose name gives the format.
  const ProcessResult out = askdb({"sql", "--db", db, "--format", "csv", query});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out.size(), expected.size());
  EXPECT_TRUE(out.out == expected)
      << "the first difference is at byte "
      << std::mismatch(out.out.begin(), out.out.end(), expected.begin(), expected.end()).first -
             out.out.begin();
  const ProcessResult file = askdb({"sql", "--db", db, "--output", "tracks.csv", query});
  ASSERT_EQ(file.exit_code, 0) << file.err;
  EXPECT_EQ(file.out, "");
  EXPECT_THAT(file.err, HasSubstr("wrote 3503 rows"));
  EXPECT_TRUE(test_support::read_file(dir_ / "tracks.csv") == expected);

  // No prompt bound: every row, also as JSON and TSV; --max-rows stops early.
  const ProcessResult json = askdb({"sql", "--db", db, "--format", "json", query});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const Json parsed = Json::parse(json.out);
  EXPECT_EQ(parsed["row_count"], 3503);
  EXPECT_EQ(parsed["rows"].size(), 3503u);
  EXPECT_EQ(parsed["columns"][1], (Json{{"name", "Name"}, {"type", "nvarchar(200)"}}));
  EXPECT_EQ(parsed["rows"][4][2], nullptr);
  const ProcessResult first =
      askdb({"sql", "--db", db, "--format", "tsv", "--max-rows", "2", query});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out,
            "TrackId\tName\tComposer\tMilliseconds\tUnitPrice\r\n"
            "1\tZürich 1\tComposer 1\t100037\t0.99\r\n"
            "2\t\"line one\ntwo 2\"\tComposer 2\t100074\t0.99\r\n");
  EXPECT_THAT(first.err, HasSubstr("stopped after 2 rows"));
}

TEST_F(AskdbResults, TheTableHasAHeaderAlignsNumbersAndShowsNull) {
  const std::string db = make_sqlite(
      "t.db",
      "CREATE TABLE items (id INTEGER, name TEXT, price REAL, note TEXT);"
      "INSERT INTO items VALUES (1, 'Tea', 4.5, NULL), (20, 'Coffee beans', 12.25, 'two'"
      " || char(10) || 'lines'), (300, 'A name far longer than a column of sixty characters "
      "may be, so it is cut', 0.5, 'x');");
  const ProcessResult r = askdb({"sql", "--db", db, "SELECT * FROM items ORDER BY id"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            " id  name                                                          price  note\n"
            "---  ------------------------------------------------------------  -----  ---------\n"
            "  1  Tea                                                             4.5  NULL\n"
            " 20  Coffee beans                                                  12.25  two↵lines\n"
            "300  A name far longer than a column of sixty characters may be,…    0.5  x\n"
            "(3 rows)\n");
  const ProcessResult none = askdb({"sql", "--db", db, "SELECT * FROM items WHERE id < 0"});
  ASSERT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "id  name  price  note\n--  ----  -----  ----\n(0 rows)\n");
}

TEST_F(AskdbResults, OutputThatCannotBeWrittenIsRefusedAndNothingIsLeftBehind) {
  const std::string db =
      make_sqlite("t.db", "CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1);");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"sql", "--db", db, "--output", "/no/such/dir/out.csv", "SELECT 1"}, 2, "does not exist"},
      {{"sql", "--db", db, "--output", dir_.string(), "SELECT 1"}, 2, "is a directory"},
      {{"sql", "--db", db, "--format", "xml", "SELECT 1"}, 2, "table, csv, tsv, json"},
      {{"sql", "--db", db, "--output", "bad.csv", "SELECT nope FROM t"}, 2, "no such column"},
      {{"sql", "--db", db, "DELETE FROM t"}, 2, "read-only statements only"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = askdb(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args.back() << ": " << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.args.back();
    EXPECT_EQ(r.out, "");
  }
  // The failed statement left no file, complete or partial.
  for (const auto& entry : fs::directory_iterator(dir_))
    EXPECT_EQ(entry.path().extension(), ".db") << entry.path();
}

}  // namespace
