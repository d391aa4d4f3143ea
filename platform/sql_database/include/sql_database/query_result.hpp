#pragma once

// A query result as a structure: its columns (name and type) and its rows as JSON values, for
// hosts that show, export or hand on a result. The record and the prompts keep their own text
// form of a result; this is the same rows, typed.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sql_database/export.hpp"

namespace sql_database {

using Json = nlohmann::ordered_json;

// One column of a result. `type` is the database's own name for the column's type, lower case
// ("integer", "numeric", "varchar", "timestamp with time zone", "blob"); for a SQLite expression
// without a declared type it is the storage class of its first value that is not NULL
// ("integer", "real", "text", "blob"), or "" when every value is NULL.
struct SQL_DATABASE_EXPORT Column {
  std::string name;
  std::string type;
  bool operator==(const Column&) const = default;
};

// How a value of the database becomes a JSON value:
//   NULL                      null
//   integers                  numbers (beyond 64 bits: the database's text)
//   floating point            numbers; NaN and the infinities as "NaN", "Infinity", "-Infinity"
//   decimals (NUMERIC)        the database's text ("9.50"), which reads back exactly
//   dates, times, timestamps  the database's text ("2024-01-31", "2024-01-31 10:00:00+00")
//   booleans                  true / false
//   text                      strings (bytes that are not UTF-8 become U+FFFD)
//   blobs, binary strings     "\x" and two lower-case hex digits per byte ("\x00ff")
// Values are never cut.
struct SQL_DATABASE_EXPORT QueryResult {
  std::vector<Column> columns;
  // One JSON array per row, values in column order.
  std::vector<Json> rows;
  // Rows the statement gave; more than rows.size() when rows were left out (see rows_left_out).
  std::size_t row_count = 0;
  // Rows counted but not kept because of a row limit.
  std::size_t rows_left_out = 0;

  // {"columns": [{"name", "type"}], "rows": [[...]], "row_count": N, "rows_left_out": n}
  Json to_json() const;
};

// Receives a result one row at a time (CustomSQLDatabase::stream), so that a result of any size
// passes in constant memory. `columns` is called once, before the first row, also when no row
// follows.
class SQL_DATABASE_EXPORT RowReceiver {
 public:
  virtual ~RowReceiver() = default;
  virtual void columns(const std::vector<Column>& columns) = 0;
  // One row as a JSON array of values (see QueryResult for the forms). The array is reused for
  // the next row.
  virtual void row(const Json& values) = 0;
};

// "\x" followed by two lower-case hex digits per byte: the JSON form of a blob.
SQL_DATABASE_EXPORT std::string blob_text(std::string_view bytes);

}  // namespace sql_database
