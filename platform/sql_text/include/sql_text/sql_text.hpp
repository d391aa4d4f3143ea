#pragma once

// The SQL in what a chat model answers, and the dialect slips that can be mended before a query
// runs.
//
// Models asked for one query answer with more than the query: a code fence, the <sql_query> tags
// a correction prompt asks for, a sentence before it ("Here is the corrected query:"), a verdict
// after it ("No mistakes found."), a trailing semicolon. extract_statement finds the one
// statement in such a text. repair_dialect then mends what a model wrote for another database
// where the meaning is certain (TOP n, ILIKE on SQLite, backticks on PostgreSQL, double-quoted
// column names on MySQL, identifiers in the wrong case), and says what it changed.
//
// Pure functions over their arguments: safe to call from several threads at once.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql_text/export.hpp"

namespace sql_text {

// The statement of a model's answer.
struct SQL_TEXT_EXPORT Extraction {
  // The statement, trimmed, without its trailing semicolon; empty when the text holds no SQL
  // statement (a verdict alone, "I don't know").
  std::string sql;
  // What was taken away around it, one phrase each ("a code fence", "text before the
  // statement", ...), in the order found; empty when the text was the statement alone.
  std::vector<std::string> removed;
};

// Finds the one statement in `answer`: the body of <sql_query> tags or of the first code fence
// when there is one, then from the first SELECT or WITH that starts a statement (at the start of
// a line or after a colon, or written in capitals) up to its end: a semicolon outside quotes and
// parentheses, or a line of prose after it. Statements of other kinds (writes, PRAGMA, ...) are
// left to the database's own guard: a text that starts with one is taken whole. So is a text
// that reads as a query with a slip rather than as a sentence ("SELEC name FROM t": it names
// FROM, opens and ends like no sentence), so that the database's error reaches the correction.
SQL_TEXT_EXPORT Extraction extract_statement(std::string_view answer);

// The dialects the repairs know; `other` gets none of them.
enum class Dialect { sqlite, postgresql, mysql, other };
// "sqlite", "postgresql" / "postgres", "mysql" / "mariadb"; anything else is `other`.
SQL_TEXT_EXPORT Dialect dialect_of(std::string_view name);

// What the repairs may match names against: the tables of the database and, for the tables it
// knows them of, their columns. Names as the database spells them.
struct SQL_TEXT_EXPORT Catalog {
  std::vector<std::string> tables;
  std::map<std::string, std::vector<std::string>> columns;  // table -> columns
};

// One change made to a query.
struct SQL_TEXT_EXPORT Repair {
  std::string kind;    // "top_to_limit", "ilike_to_like", "backticks", "quoted_column",
                       // "identifier_case"
  std::string detail;  // what was changed into what, for people
};

struct SQL_TEXT_EXPORT Repaired {
  std::string sql;  // the query, changed only where a repair applied
  std::vector<Repair> repairs;
};

// Mends the slips of `sql` for `dialect` whose meaning is certain:
//   every dialect  SELECT TOP n ... (one SELECT at the top level, no LIMIT) -> ... LIMIT n
//   sqlite         ILIKE -> LIKE (SQLite's LIKE ignores case for ASCII letters)
//   postgresql     `name` -> "name"
//   mysql          "name" -> `name` where name is a column of a table the query names (or a
//                  table, where a table belongs: after FROM or JOIN, or before a dot)
//   postgresql, mysql  an identifier the database would not find, whose spelling matches
//                  exactly one name of the catalog when case is ignored, is written as the
//                  catalog spells it (quoted on PostgreSQL where case matters)
// Text inside string literals and comments is never changed.
SQL_TEXT_EXPORT Repaired repair_dialect(std::string_view sql, Dialect dialect,
                                        const Catalog& catalog);

// The row count of a LIMIT at the top level of `sql` (LIMIT n, or FETCH FIRST n ROWS ONLY),
// when it is a plain number; nullopt otherwise.
SQL_TEXT_EXPORT std::optional<long long> top_level_limit(std::string_view sql);

// Whether a question asks for a number of things ("top 5", "ten artists", "the first three"):
// any digit, or a number word from one to one hundred.
SQL_TEXT_EXPORT bool asks_for_a_number(std::string_view question);
// Whether a question asks for the first or last few of a ranking ("the most", "the longest
// tracks", "top customers"), where a limit the model adds is its reading of the question.
SQL_TEXT_EXPORT bool asks_for_a_ranking(std::string_view question);

}  // namespace sql_text
