/*
 * Checks extract_statement against a table of model answers, each meant to hold one SQL query
 * wrapped in whatever the model added: code fences, <sql_query> tags, semicolons, and prose before
 * or after the query. Each case gives the answer, the statement it must yield and the labels of
 * what was stripped, and one loop runs every case and compares both results. The last cases hold
 * no statement at all. They must yield an empty sql with nothing removed, even where SQL words
 * such as FROM or select appear only inside a sentence.
 */
#include <gtest/gtest.h>

#include "sql_text/sql_text.hpp"

namespace sql_text {
namespace {

// What models answer where one query was asked for, and the statement each one holds.
TEST(ExtractStatement, FindsTheOneStatementInWhatModelsAnswer) {
  // One row of the table: what names the case in a failure trace, answer is the raw model text,
  // and sql is the expected statement, empty when the answer holds none.
  struct Case {
    const char* what;
    const char* answer;
    const char* sql;
    // Expected labels of Extraction::removed. They are compared as a whole vector, so both the
    // labels and their order must match, and {} means nothing was stripped.
    std::vector<std::string> removed;
  };
  const std::vector<Case> cases = {
      {"a bare query", "SELECT Title FROM Album", "SELECT Title FROM Album", {}},
      {"a trailing semicolon", "SELECT 1;", "SELECT 1", {"a trailing semicolon"}},
      {"a fence with its language",
       "```sql\nSELECT Title\nFROM Album;\n```",
       "SELECT Title\nFROM Album",
       {"a code fence", "a trailing semicolon"}},
      {"a fence on one line", "```sql SELECT 1```", "SELECT 1", {"a code fence"}},
      {"prose and a fence",
       "Here is the query:\n```\nSELECT 1\n```\nIt counts one.",
       "SELECT 1",
       {"a code fence"}},
      {"prose before a bare query",
       "Here is the corrected query:\nSELECT Name FROM Artist",
       "SELECT Name FROM Artist",
       {"text before the statement"}},
      {"prose and a colon on the same line",
       "To list them we can use: SELECT Name FROM Artist WHERE ArtistId = 1",
       "SELECT Name FROM Artist WHERE ArtistId = 1",
       {"text before the statement"}},
      {"a verdict after the query",
       "SELECT Title FROM Album WHERE AlbumId = 3\n\nNo mistakes found in the query.",
       "SELECT Title FROM Album WHERE AlbumId = 3",
       {"text after the statement"}},
      {"a verdict on the next line",
       "SELECT Title\nFROM Album\nThe query looks correct.",
       "SELECT Title\nFROM Album",
       {"text after the statement"}},
      {"a semicolon and a verdict",
       "SELECT 1; -- fine\nNo mistakes found.",
       "SELECT 1",
       {"a trailing semicolon", "text after the statement"}},
      {"the correction prompt's tags",
       "<sql_query>SELECT Name FROM Genre</sql_query>",
       "SELECT Name FROM Genre",
       {"<sql_query> tags"}},
      {"tags around a fence with prose",
       "The fixed query is\n<sql_query>\n```sql\nSELECT 2;\n```\n</sql_query>",
       "SELECT 2",
       {"<sql_query> tags", "a code fence", "a trailing semicolon"}},
      {"a common table expression",
       "WITH t AS (SELECT 1 AS x)\nSELECT x FROM t",
       "WITH t AS (SELECT 1 AS x)\nSELECT x FROM t",
       {}},
      {"a select list over several lines",
       "SELECT\n  Name,\n  Composer\nFROM Track\nWHERE Composer LIKE 'A%'\nORDER BY Name",
       "SELECT\n  Name,\n  Composer\nFROM Track\nWHERE Composer LIKE 'A%'\nORDER BY Name",
       {}},
      {"a semicolon inside a string is not the end",
       "SELECT 'a;b' AS x; trailing words",
       "SELECT 'a;b' AS x",
       {"a trailing semicolon", "text after the statement"}},
      {"lower-case select inside a sentence is prose",
       "I select the rows with:\nselect Name from Artist",
       "select Name from Artist",
       {"text before the statement"}},
      {"another kind of statement is left to the guard",
       "DELETE FROM Album;",
       "DELETE FROM Album",
       {"a trailing semicolon"}},
      {"a query with a slip in its first word still runs",
       "SELEC name FROM customers;",
       "SELEC name FROM customers",
       {"a trailing semicolon"}},
      {"a verdict alone", "No mistakes found.", "", {}},
      {"a sentence naming FROM", "I cannot tell where the rows come from.", "", {}},
      {"an off-topic answer", "I don't know", "", {}},
      {"a sentence about selecting", "The select statement is fine.", "", {}},
      {"empty", "  \n ", "", {}},
  };
  for (const auto& c : cases) {
    // Tags any failure below with the case's name, since otherwise every case would report the
    // same loop line.
    SCOPED_TRACE(c.what);
    const Extraction e = extract_statement(c.answer);
    // Both checks run for every case, so a wrong sql does not hide a wrong removed list.
    EXPECT_EQ(e.sql, c.sql);
    EXPECT_EQ(e.removed, c.removed);
  }
}

}  // namespace
}  // namespace sql_text
