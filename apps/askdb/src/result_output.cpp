/*
 * Formats query results as a table, CSV, TSV or JSON. The database streams into ResultWriter by
 * calling columns() once and then row() for each row; the caller ends with finish(). CSV, TSV and
 * JSON rows are written immediately. The table format hands rows to the nested Table, which holds
 * back up to 200 rows to size its columns, then writes a header, a rule and the held rows, and
 * writes later rows directly at those widths. cell_text gives the shared text of a value for the
 * table and the delimited formats.
 */
#include "result_output.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "cli.hpp"
#include "python_text/python_text.hpp"
#include "text/text.hpp"

namespace askdb_cli {
namespace {

using sql_database::Json;

// Rows the table's column widths are taken from; later rows keep those widths.
constexpr std::size_t kTableSampleRows = 200;
// No column of the table is wider than this; longer cells are cut.
constexpr std::size_t kMaxColumnWidth = 60;
// Narrowing a table to the terminal stops at this width per column.
constexpr std::size_t kMinColumnWidth = 4;

// Counts code points, not terminal columns, so a wide character counts as one. A byte that starts
// no valid sequence counts as one.
std::size_t display_width(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    const std::size_t len = text::utf8_sequence_length(s.substr(i));
    i += len == 0 ? 1 : len;
  }
  return n;
}

// The first `width` code points of `s`, the last of them "…" when `s` is longer.
std::string fit(const std::string& s, std::size_t width) {
  if (display_width(s) <= width) return s;
  if (width == 0) return {};
  std::string out;
  std::size_t i = 0;
  for (std::size_t n = 0; n + 1 < width && i < s.size(); ++n) {
    const std::size_t len = std::max<std::size_t>(1, text::utf8_sequence_length(s.substr(i)));
    out.append(s, i, len);
    i += len;
  }
  out += "…";
  return out;
}

// A cell as the table shows it: on one line, NULL spelled out.
std::string table_cell(const Json& value) {
  // Only the table spells out NULL; cell_text gives an empty string.
  if (value.is_null()) return "NULL";
  std::string raw = cell_text(value);
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    // A CR directly before an LF is skipped, so "a\r\nb" shows as "a↵b" with a single mark.
    if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    if (c == '\n' || c == '\r') {
      out += "↵";
    } else if (c == '\t') {
      out += ' ';
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // Any other control character becomes '?', so nothing written can move the cursor.
      out += '?';
    } else {
      out += c;
    }
  }
  return out;
}

// A prefix matches only when a non-letter or the end follows it: "int" and "decimal(10,2)" match,
// "interval" does not. The comparison is case-sensitive against lowercase prefixes.
bool numeric_type(std::string_view type) {
  static constexpr std::string_view kPrefixes[] = {
      "int",     "tinyint", "smallint", "mediumint", "bigint", "integer", "numeric",
      "decimal", "real",    "double",   "float",     "money",  "serial",  "year"};
  for (auto p : kPrefixes) {
    if (type.substr(0, p.size()) == p &&
        (type.size() == p.size() || !std::isalpha(static_cast<unsigned char>(type[p.size()]))))
      return true;
  }
  return false;
}

// For example, 1234567 gives "1,234,567".
std::string grouped(std::size_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

// Integers and arrays or objects appear as their JSON text; floats use the shortest text that
// reads back to the same double.
std::string cell_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return {};
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::number_float:
      return python_text::float_repr(value.get<double>());
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    default:
      return value.dump();
  }
}

ResultFormat parse_result_format(const std::string& name) {
  if (name == "table") return ResultFormat::table;
  if (name == "csv") return ResultFormat::csv;
  if (name == "tsv") return ResultFormat::tsv;
  if (name == "json") return ResultFormat::json;
  throw CommandError(kUsageError,
                     "--format must be one of table, csv, tsv, json; got '" + name + "'");
}

// The path is lowercased first, so ".CSV" is recognized too.
ResultFormat format_for_file(const std::string& path, ResultFormat fallback) {
  const std::string lower = text::ascii_lower(path);
  auto ends_with = [&](std::string_view ext) {
    return lower.size() >= ext.size() &&
           lower.compare(lower.size() - ext.size(), ext.size(), ext.data(), ext.size()) == 0;
  };
  if (ends_with(".csv")) return ResultFormat::csv;
  if (ends_with(".tsv")) return ResultFormat::tsv;
  if (ends_with(".json")) return ResultFormat::json;
  return fallback;
}

// 0 means standard output is not a terminal, and the table is then not narrowed. COLUMNS is
// consulted only when the ioctl fails, and 80 is used last.
std::size_t terminal_width() {
  if (::isatty(STDOUT_FILENO) == 0) return 0;
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  if (const char* columns = std::getenv("COLUMNS")) {
    const long n = std::strtol(columns, nullptr, 10);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return 80;
}

// The aligned table: holds its first rows back until the column widths are known.
class ResultWriter::Table {
 public:
  Table(std::ostream& out, std::vector<sql_database::Column> columns, std::size_t width)
      : out_(out), columns_(std::move(columns)), limit_(width) {
    // 1 marks a column whose declared type is numeric; such a column is never reset by its values.
    numeric_.assign(columns_.size(), 0);
    for (std::size_t i = 0; i < columns_.size(); ++i)
      numeric_[i] = numeric_type(columns_[i].type) ? 1 : 0;
  }

  void add(const Json& values) {
    std::vector<std::string> cells;
    cells.reserve(columns_.size());
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      // Rows shorter than the column list are padded with null cells.
      const Json& v = i < values.size() ? values[i] : Json();
      // Numbers aligned right: a numeric type, or every value of the first rows a number.
      if (!laid_out_ && !v.is_null() && !numeric_[i]) numeric_[i] = v.is_number() ? 2 : 0;
      cells.push_back(table_cell(v));
    }
    if (laid_out_) {
      write_row(cells);
      return;
    }
    held_.push_back(std::move(cells));
    // The 200th held row triggers the layout; later rows are written straight away.
    if (held_.size() >= kTableSampleRows) lay_out();
  }

  // A result of fewer than 200 rows is laid out here. The footer reads e.g. "(1 row)" or "(1,234
  // rows)".
  void finish(std::size_t rows) {
    if (!laid_out_) lay_out();
    out_ << "(" << grouped(rows) << (rows == 1 ? " row" : " rows") << ")\n";
  }

 private:
  void lay_out() {
    laid_out_ = true;
    widths_.assign(columns_.size(), 0);
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      // Each width starts at the header's width, grows to the widest held cell, then is clamped to
      // 1..60. Rows after the layout never widen a column; fit() cuts them instead.
      widths_[i] = display_width(columns_[i].name);
      for (const auto& row : held_) widths_[i] = std::max(widths_[i], display_width(row[i]));
      widths_[i] = std::clamp<std::size_t>(widths_[i], 1, kMaxColumnWidth);
    }
    // The total is the sum of widths plus two blanks per gap. The widest column loses one at a
    // time until the table fits: with limit 20 and widths 30 and 10, the result is 9 and 9. If
    // every column is down to 4 the loop stops, and the table may still be wider than the limit.
    if (limit_ > 0) {
      auto total = [&] {
        std::size_t t = columns_.empty() ? 0 : 2 * (columns_.size() - 1);
        for (auto w : widths_) t += w;
        return t;
      };
      while (total() > limit_) {
        auto widest = std::max_element(widths_.begin(), widths_.end());
        if (widest == widths_.end() || *widest <= kMinColumnWidth) break;
        --*widest;
      }
    }
    std::vector<std::string> header;
    std::vector<std::string> rule;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      header.push_back(columns_[i].name);
      rule.push_back(std::string(widths_[i], '-'));
    }
    write_row(header);
    write_row(rule);
    for (const auto& row : held_) write_row(row);
    held_.clear();
    // Releases the held rows' memory, since no more rows are held once the layout is done.
    held_.shrink_to_fit();
  }

  void write_row(const std::vector<std::string>& cells) {
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const std::string cell = fit(cells[i], widths_[i]);
      // Padding is measured in code points after cutting, so it is never negative.
      const std::string pad(widths_[i] - display_width(cell), ' ');
      if (i > 0) line += "  ";
      const bool last = i + 1 == cells.size();
      if (numeric_[i] != 0) {
        line += pad;
        line += cell;
      } else {
        line += cell;
        // A last text column gets no padding, which leaves no trailing blanks; a numeric one is
        // padded on the left as usual.
        if (!last) line += pad;
      }
    }
    out_ << line << '\n';
  }

  std::ostream& out_;
  std::vector<sql_database::Column> columns_;
  std::size_t limit_;
  std::vector<int> numeric_;  // 0 text, 1 numeric type, 2 numbers seen so far
  std::vector<std::size_t> widths_;
  std::vector<std::vector<std::string>> held_;
  bool laid_out_ = false;
};

ResultWriter::ResultWriter(std::ostream& out, ResultFormat format, std::size_t width)
    : out_(out), format_(format) {
  // The width matters only to the table format.
  if (format_ == ResultFormat::table) table_width_ = width;
}

ResultWriter::~ResultWriter() = default;

void ResultWriter::columns(const std::vector<sql_database::Column>& columns) {
  columns_ = columns;
  switch (format_) {
    case ResultFormat::table:
      table_ = std::make_unique<Table>(out_, columns_, table_width_);
      break;
    case ResultFormat::csv:
    case ResultFormat::tsv: {
      Json names = Json::array();
      for (const auto& c : columns_) names.push_back(c.name);
      write_delimited(names, format_ == ResultFormat::csv ? ',' : '\t');
      break;
    }
    case ResultFormat::json: {
      Json list = Json::array();
      for (const auto& c : columns_) list.push_back(Json{{"name", c.name}, {"type", c.type}});
      // Rows are appended inside the open "rows" array, and finish() closes the object.
      out_ << "{\"columns\": " << list.dump() << ", \"rows\": [";
      break;
    }
  }
}

void ResultWriter::row(const Json& values) {
  switch (format_) {
    case ResultFormat::table:
      table_->add(values);
      break;
    case ResultFormat::csv:
      write_delimited(values, ',');
      break;
    case ResultFormat::tsv:
      write_delimited(values, '\t');
      break;
    case ResultFormat::json:
      // The first row is preceded by a newline and later rows by ",\n". The replace handler writes
      // invalid UTF-8 as U+FFFD instead of throwing.
      out_ << (rows_ == 0 ? "\n" : ",\n")
           << values.dump(-1, ' ', false, Json::error_handler_t::replace);
      break;
  }
  // Counted in every format, for the footers and rows().
  ++rows_;
}

void ResultWriter::finish() {
  // finished_ makes a second call do nothing.
  if (finished_) return;
  finished_ = true;
  switch (format_) {
    case ResultFormat::table:
      // table_ is null when columns() was never called, and nothing is written then.
      if (table_) table_->finish(rows_);
      break;
    case ResultFormat::json:
      // An empty result ends as `"rows": [], "row_count": 0}`.
      out_ << (rows_ == 0 ? "" : "\n") << "], \"row_count\": " << rows_ << "}\n";
      break;
    default:
      break;
  }
  out_.flush();
}

void ResultWriter::write_delimited(const Json& values, char delimiter) {
  std::string line;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) line += delimiter;
    const std::string cell = cell_text(values[i]);
    // For example, `say "hi"` becomes `"say ""hi"""`.
    const bool quote =
        cell.find_first_of(std::string{delimiter, '"', '\r', '\n'}) != std::string::npos ||
        // A row of one empty field would read back as no field at all.
        (values.size() == 1 && cell.empty());
    if (!quote) {
      line += cell;
      continue;
    }
    line += '"';
    for (char c : cell) {
      if (c == '"') line += '"';
      line += c;
    }
    line += '"';
  }
  // Every line ends with \r\n, including the header.
  out_ << line << "\r\n";
}

// Sends an in-memory result through the same path as a streamed one.
void write_result(std::ostream& out, const sql_database::QueryResult& result, ResultFormat format,
                  std::size_t width) {
  ResultWriter writer(out, format, width);
  writer.columns(result.columns);
  for (const auto& row : result.rows) writer.row(row);
  writer.finish();
}

}  // namespace askdb_cli
