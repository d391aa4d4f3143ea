/*
 * Tests the dialect repair of sql_text and its readers of queries and questions. The repair cases
 * run repair_dialect on one query with a dialect and a catalog, then compare the rewritten text
 * and the ordered list of repair kinds. Rewrites are expected only where the fix is certain: TOP
 * n, ILIKE on SQLite, the quoting style, and an identifier's case matched to exactly one catalog
 * name. Ambiguous or already valid queries must come back unchanged with no repairs. Further tests
 * cover top_level_limit and the question classifiers asks_for_a_number and asks_for_a_ranking.
 */
#include <gtest/gtest.h>

#include "sql_text/sql_text.hpp"

namespace sql_text {
namespace {

// Catalog with CamelCase names. Name and ArtistId each belong to two tables, so case repairs are
// exercised on names that several tables share.
Catalog camel_case_catalog() {
  Catalog c;
  c.tables = {"Album", "Artist", "Track"};
  c.columns = {{"Album", {"AlbumId", "Title", "ArtistId"}},
               {"Artist", {"ArtistId", "Name"}},
               {"Track", {"TrackId", "Name", "AlbumId", "Composer", "Milliseconds"}}};
  return c;
}

// Catalog whose names are all lower snake case. The PostgreSQL cases fold quoted CamelCase or
// wrong-case names against it down to lower case.
Catalog lower_case_catalog() {
  Catalog c;
  c.tables = {"album", "artist"};
  c.columns = {{"album", {"album_id", "title", "artist_id"}}, {"artist", {"artist_id", "name"}}};
  return c;
}

// Each slip, the query it becomes and the repair kinds named; queries that must stay as they
// are list no kinds.
TEST(RepairDialect, MendsSlipsWhoseMeaningIsCertainAndNothingElse) {
  // One repair case: the dialect and catalog passed to repair_dialect, the input sql, the expected
  // text want, and kinds. kinds holds the expected repair kinds in order, one entry per rewritten
  // spot, so a query with two backtick names lists backticks twice.
  struct Case {
    const char* what;
    Dialect dialect;
    // Held by value in each case so that a case can bring its own catalog, as the one with Value
    // and VALUE in a single table does.
    Catalog catalog;
    const char* sql;
    const char* want;
    std::vector<std::string> kinds;
  };
  // Built once and copied into every case that uses them.
  const Catalog camel = camel_case_catalog();
  const Catalog lower = lower_case_catalog();
  const std::vector<Case> cases = {
      {"TOP n",
       Dialect::sqlite,
       camel,
       "SELECT TOP 5 Title FROM Album ORDER BY Title",
       "SELECT Title FROM Album ORDER BY Title LIMIT 5",
       {"top_to_limit"}},
      {"TOP (n) after DISTINCT",
       Dialect::postgresql,
       lower,
       "SELECT DISTINCT TOP (3) title FROM album",
       "SELECT DISTINCT title FROM album LIMIT 3",
       {"top_to_limit"}},
      {"TOP with a LIMIT already",
       Dialect::sqlite,
       camel,
       "SELECT TOP 5 Title FROM Album LIMIT 2",
       "SELECT TOP 5 Title FROM Album LIMIT 2",
       {}},
      {"TOP n PERCENT",
       Dialect::sqlite,
       camel,
       "SELECT TOP 5 PERCENT Title FROM Album",
       "SELECT TOP 5 PERCENT Title FROM Album",
       {}},
      {"TOP in a union",
       Dialect::sqlite,
       camel,
       "SELECT TOP 1 Title FROM Album UNION SELECT Name FROM Artist",
       "SELECT TOP 1 Title FROM Album UNION SELECT Name FROM Artist",
       {}},
      {"ILIKE on SQLite",
       Dialect::sqlite,
       camel,
       "SELECT Name FROM Artist WHERE Name ILIKE 'a%'",
       "SELECT Name FROM Artist WHERE Name LIKE 'a%'",
       {"ilike_to_like"}},
      {"ILIKE stays on PostgreSQL",
       Dialect::postgresql,
       lower,
       "SELECT name FROM artist WHERE name ILIKE 'a%'",
       "SELECT name FROM artist WHERE name ILIKE 'a%'",
       {}},
      {"ILIKE inside a string stays",
       Dialect::sqlite,
       camel,
       "SELECT Name FROM Artist WHERE Name = 'x ILIKE y'",
       "SELECT Name FROM Artist WHERE Name = 'x ILIKE y'",
       {}},
      {"backticks on PostgreSQL",
       Dialect::postgresql,
       lower,
       "SELECT `title` FROM `album`",
       "SELECT \"title\" FROM \"album\"",
       {"backticks", "backticks"}},
      {"backticks in the wrong case on PostgreSQL",
       Dialect::postgresql,
       lower,
       "SELECT `Title` FROM `album`",
       "SELECT title FROM \"album\"",
       {"backticks", "backticks", "identifier_case"}},
      {"double-quoted column on MySQL",
       Dialect::mysql,
       camel,
       "SELECT \"Title\" FROM Album",
       "SELECT `Title` FROM Album",
       {"quoted_column"}},
      {"double-quoted table and column on MySQL",
       Dialect::mysql,
       camel,
       "SELECT \"Album\".\"Title\" FROM \"Album\" WHERE \"Title\" = \"Title\"",
       "SELECT `Album`.`Title` FROM `Album` WHERE `Title` = `Title`",
       {"quoted_column", "quoted_column", "quoted_column", "quoted_column", "quoted_column"}},
      {"a double-quoted text on MySQL stays",
       Dialect::mysql,
       camel,
       "SELECT Title FROM Album WHERE Title = \"Jagged Little Pill\"",
       "SELECT Title FROM Album WHERE Title = \"Jagged Little Pill\"",
       {}},
      {"a table in the wrong case on MySQL",
       Dialect::mysql,
       camel,
       "SELECT a.Title FROM album a JOIN `artist` ar ON ar.ArtistId = a.ArtistId",
       "SELECT a.Title FROM Album a JOIN `Artist` ar ON ar.ArtistId = a.ArtistId",
       {"identifier_case", "identifier_case"}},
      {"quoted CamelCase on lower-case PostgreSQL",
       Dialect::postgresql,
       lower,
       "SELECT \"Title\" FROM \"Album\"",
       "SELECT title FROM album",
       {"identifier_case", "identifier_case"}},
      {"unquoted names on CamelCase PostgreSQL",
       Dialect::postgresql,
       camel,
       "SELECT t.name, milliseconds FROM track t WHERE composer IS NOT NULL",
       "SELECT t.\"Name\", \"Milliseconds\" FROM \"Track\" t WHERE \"Composer\" IS NOT NULL",
       {"identifier_case", "identifier_case", "identifier_case", "identifier_case"}},
      {"an alias that matches a column stays",
       Dialect::postgresql,
       camel,
       "SELECT COUNT(*) AS name FROM \"Artist\" ORDER BY name",
       "SELECT COUNT(*) AS name FROM \"Artist\" ORDER BY name",
       {}},
      {"two catalog names differing only in case: no guess",
       Dialect::postgresql,
       Catalog{{"t"}, {{"t", {"Value", "VALUE"}}}},
       "SELECT value FROM t",
       "SELECT value FROM t",
       {}},
      {"names already right stay",
       Dialect::postgresql,
       lower,
       "SELECT a.title, ar.name FROM album a JOIN artist ar USING (artist_id)",
       "SELECT a.title, ar.name FROM album a JOIN artist ar USING (artist_id)",
       {}},
      {"other dialects get only TOP",
       Dialect::other,
       camel,
       "SELECT `x` FROM y",
       "SELECT `x` FROM y",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // repair_dialect returns the rewritten sql and one repair per change, each with a kind and a
    // detail.
    const Repaired r = repair_dialect(c.sql, c.dialect, c.catalog);
    EXPECT_EQ(r.sql, c.want);
    std::vector<std::string> kinds;
    for (const auto& repair : r.repairs) {
      kinds.push_back(repair.kind);
      // Every repair must carry an explanation: an empty detail fails the case even when the kind
      // and the text are right.
      EXPECT_FALSE(repair.detail.empty());
    }
    // Compared only after all kinds are collected, so a missing, extra or reordered kind fails.
    EXPECT_EQ(kinds, c.kinds);
  }
}

// Only a literal row count at the outermost level counts. LIMIT m, n yields n (the second number)
// and FETCH FIRST n ROWS ONLY yields n. A LIMIT inside a subquery or a string, a placeholder, or
// no limit at all yields nullopt.
TEST(TopLevelLimit, ReadsTheOuterLimitOnly) {
  struct Case {
    const char* sql;
    std::optional<long long> limit;
  };
  const std::vector<Case> cases = {
      {"SELECT 1 LIMIT 20", 20},
      {"SELECT x FROM t ORDER BY x limit 5 OFFSET 10", 5},
      {"SELECT x FROM t LIMIT 10, 20", 20},
      {"SELECT x FROM t FETCH FIRST 7 ROWS ONLY", 7},
      {"SELECT x FROM (SELECT x FROM t LIMIT 3) s", std::nullopt},
      {"SELECT 'LIMIT 4' AS x", std::nullopt},
      {"SELECT x FROM t LIMIT ?", std::nullopt},
      {"SELECT x FROM t", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(top_level_limit(c.sql), c.limit);
  }
}

// Digits and spelled-out number words count in any case. "often" holds the letters of ten inside a
// longer word and does not count.
TEST(AsksForANumber, DigitsAndNumberWords) {
  EXPECT_TRUE(asks_for_a_number("Show the top 5 artists"));
  EXPECT_TRUE(asks_for_a_number("Name ten albums"));
  EXPECT_TRUE(asks_for_a_number("The first Three tracks?"));
  EXPECT_FALSE(asks_for_a_number("Which albums did AC/DC release?"));
  EXPECT_FALSE(asks_for_a_number("List the longest tracks, often (sometimes) known"));
}

// Superlatives such as most and longest, in any case, and top count as a ranking. "interested"
// ends like a superlative and does not count, nor does a plain per-category question.
TEST(AsksForARanking, SuperlativesAndTopButNotWordsEndingAlike) {
  EXPECT_TRUE(asks_for_a_ranking("Which product category earned the most?"));
  EXPECT_TRUE(asks_for_a_ranking("List the LONGEST tracks"));
  EXPECT_TRUE(asks_for_a_ranking("Top customers by spend"));
  EXPECT_FALSE(asks_for_a_ranking("Which customers are interested in jazz?"));
  EXPECT_FALSE(asks_for_a_ranking("Products per category?"));
}

}  // namespace
}  // namespace sql_text
