#pragma once

// Query results written for people and programs: an aligned table, CSV, TSV or JSON, one row at
// a time so that a result of any size passes in constant memory.

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "sql_database/query_result.hpp"

namespace askdb_cli {

enum class ResultFormat { table, csv, tsv, json };

// "table", "csv", "tsv", "json"; throws CommandError (usage) naming the accepted ones otherwise.
ResultFormat parse_result_format(const std::string& name);
// The format a file name suggests by its extension (.csv, .tsv, .json), else `fallback`.
ResultFormat format_for_file(const std::string& path, ResultFormat fallback);

// The columns of the terminal on standard output, or 0 when it is not a terminal.
std::size_t terminal_width();

// Writes one result as it streams in.
//   table  a header, a rule, then the rows with two blanks between columns; numbers aligned
//          right, NULL shown as NULL, line breaks in text shown as ↵, and cells longer than
//          their column cut with "…". The widths come from the first rows; when `width` is not
//          0 the table is narrowed to fit it. Ends with "(N rows)".
//   csv    RFC 4180 as Python's csv module writes it (excel dialect: fields quoted only when
//          they hold the delimiter, a quote, a carriage return or a line feed; quotes doubled;
//          lines end with \r\n; NULL as an empty field), header first.
//   tsv    the same with a tab between fields.
//   json   {"columns": [{"name", "type"}], "rows": [[...], ...], "row_count": N}, one row a line.
// Floats are written as the shortest text that reads back to the same number.
//
// Not thread-safe.
class ResultWriter final : public sql_database::RowReceiver {
 public:
  ResultWriter(std::ostream& out, ResultFormat format, std::size_t width = 0);
  ~ResultWriter() override;
  ResultWriter(const ResultWriter&) = delete;
  ResultWriter& operator=(const ResultWriter&) = delete;

  void columns(const std::vector<sql_database::Column>& columns) override;
  void row(const sql_database::Json& values) override;
  // Writes what is still held back (the table's first rows) and the end of the output.
  void finish();

  std::size_t rows() const noexcept { return rows_; }

 private:
  class Table;
  void write_delimited(const sql_database::Json& values, char delimiter);

  std::ostream& out_;
  ResultFormat format_;
  std::vector<sql_database::Column> columns_;
  std::unique_ptr<Table> table_;
  std::size_t table_width_ = 0;
  std::size_t rows_ = 0;
  bool finished_ = false;
};

// Writes a whole result (columns and rows) in `format`.
void write_result(std::ostream& out, const sql_database::QueryResult& result, ResultFormat format,
                  std::size_t width = 0);

// The text of one value in CSV, TSV and the table: "" for NULL, strings as they are, numbers as
// JSON writes them (floats in their shortest exact form).
std::string cell_text(const sql_database::Json& value);

}  // namespace askdb_cli
