#pragma once

// A small music shop in the shape of the well-known sample: artists, albums, genres, tracks,
// customers and invoices, in SQL that SQLite, PostgreSQL and MariaDB all accept, and questions
// about it with the query that answers each.

#include <string>
#include <vector>

namespace test_support {

// CREATE TABLE and INSERT statements, one per entry. Names are written CamelCase and unquoted:
// SQLite and MariaDB keep them so, PostgreSQL folds them to lower case.
const std::vector<std::string>& chinook_statements();

struct ChinookQuestion {
  std::string question;
  // The query that answers it, with every name of the database in braces ("SELECT {Title} FROM
  // {Album}"), so that a model's habits of naming can be played on it (see render_names).
  std::string sql;
  // A query with a content mistake that the model writes first, same notation; empty when the
  // model gets it right at once.
  std::string first_mistake;
  // Rows limit the query ends with (written "LIMIT n", or as TOP n by a model that slips); 0:
  // none.
  int limit = 0;
};

// Ten questions with known answers.
const std::vector<ChinookQuestion>& chinook_questions();

// How a model writes the names in braces.
enum class NameStyle { plain, double_quoted, backticks, lower_case };
// `sql` with its braced names written in `style`, and its limit as " LIMIT n" appended or, with
// `top`, as "TOP n " after the first SELECT.
std::string render_names(const std::string& sql, NameStyle style, int limit = 0, bool top = false);

}  // namespace test_support
