/*
 * Grades a predicted query result against a gold one and names the failure classes that records
 * use. compare_results first checks column counts, then row counts, then turns each row into Cells
 * (null, number or text, where strings in decimal-typed columns are parsed as numbers) and
 * compares them under a relative tolerance. When orders_rows finds a top-level ORDER BY in the
 * gold query, rows must match position by position; otherwise they must match as multisets through
 * same_multiset. A mismatch yields a FailureClass and a short detail that quotes at most 200 bytes
 * of a row.
 */
#include "evaluation/comparison.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "text/text.hpp"

namespace evaluation {
namespace {

using sql_database::Json;
using sql_database::QueryResult;

// Both failure_class_name and failure_class_from_name scan this table, so a FailureClass without
// an entry here is written as "none" and cannot be read back.
constexpr struct {
  FailureClass value;
  const char* name;
} kFailureNames[] = {
    {FailureClass::none, "none"},
    {FailureClass::wrong_columns, "wrong_columns"},
    {FailureClass::wrong_row_count, "wrong_row_count"},
    {FailureClass::wrong_values, "wrong_values"},
    {FailureClass::wrong_order, "wrong_order"},
    {FailureClass::gave_up, "gave_up"},
    {FailureClass::model_error, "model_error"},
    {FailureClass::database_error, "database_error"},
    {FailureClass::run_error, "run_error"},
    {FailureClass::gold_error, "gold_error"},
};

// Above this many rows a failed sorted comparison is not retried by pairing rows one by one.
constexpr std::size_t kPairingRowLimit = 5000;

// A cell reduced to what comparison looks at.
struct Cell {
  // The enumerator order (null < number < text) is what less_cell uses to sort cells of different
  // kinds against each other.
  enum Kind { null, number, text } kind = null;
  double number_value = 0;
  std::string text_value;
};

// Matches substrings of the lower-cased type, so "NUMERIC(10,2)" and "DECIMAL" count while
// "INTEGER" does not; string cells in matching columns are then compared as numbers.
bool is_decimal_type(const std::string& type) {
  const std::string t = text::ascii_lower(type);
  return t.find("numeric") != std::string::npos || t.find("decimal") != std::string::npos ||
         t.find("number") != std::string::npos || t.find("money") != std::string::npos;
}

// Booleans become 1 or 0, so true equals a numeric 1. A string in a decimal column becomes a
// number only when strtod consumes all of it: "12.50" gives 12.5, while "12.5 USD" stays text.
// Arrays and objects are compared by their dumped JSON text.
Cell cell_of(const Json& v, bool decimal_column) {
  Cell c;
  if (v.is_null()) return c;
  if (v.is_boolean()) {
    c.kind = Cell::number;
    c.number_value = v.get<bool>() ? 1 : 0;
  } else if (v.is_number()) {
    c.kind = Cell::number;
    c.number_value = v.get<double>();
  } else if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (decimal_column && !s.empty()) {
      char* end = nullptr;
      const double d = std::strtod(s.c_str(), &end);
      if (end == s.c_str() + s.size()) {
        c.kind = Cell::number;
        c.number_value = d;
        return c;
      }
    }
    c.kind = Cell::text;
    c.text_value = s;
  } else {
    c.kind = Cell::text;
    c.text_value = v.dump();
  }
  return c;
}

using Row = std::vector<Cell>;

// Each column's decimal flag is taken from its declared type; cells beyond the column list are
// treated as non-decimal.
std::vector<Row> rows_of(const QueryResult& r) {
  std::vector<bool> decimal(r.columns.size());
  for (std::size_t i = 0; i < r.columns.size(); ++i)
    decimal[i] = is_decimal_type(r.columns[i].type);
  std::vector<Row> rows;
  rows.reserve(r.rows.size());
  for (const Json& row : r.rows) {
    Row cells;
    for (std::size_t i = 0; i < row.size(); ++i)
      cells.push_back(cell_of(row[i], i < decimal.size() && decimal[i]));
    rows.push_back(std::move(cells));
  }
  return rows;
}

// This gives sorting a strict weak ordering: all nulls are equivalent, numbers compare by value
// and text compares bytewise.
bool less_cell(const Cell& a, const Cell& b) {
  if (a.kind != b.kind) return a.kind < b.kind;
  if (a.kind == Cell::number) return a.number_value < b.number_value;
  if (a.kind == Cell::text) return a.text_value < b.text_value;
  return false;
}

bool less_row(const Row& a, const Row& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), less_cell);
}

// The tolerance is relative to the larger magnitude but never to less than 1, so it acts as an
// absolute bound near zero. With tolerance 1e-6, 5e-7 equals 0 (5e-7 ≤ 1e-6·1), and 1000000 equals
// 1000000.5 (0.5 ≤ about 1.0). Two NaNs count as equal, text must match exactly, and nulls always
// match.
bool equal_cell(const Cell& a, const Cell& b, double tolerance) {
  if (a.kind != b.kind) return false;
  if (a.kind == Cell::number) {
    if (a.number_value == b.number_value) return true;
    if (std::isnan(a.number_value) && std::isnan(b.number_value)) return true;
    const double scale = std::max({1.0, std::fabs(a.number_value), std::fabs(b.number_value)});
    return std::fabs(a.number_value - b.number_value) <= tolerance * scale;
  }
  return a.kind == Cell::null || a.text_value == b.text_value;
}

bool equal_row(const Row& a, const Row& b, double tolerance) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!equal_cell(a[i], b[i], tolerance)) return false;
  return true;
}

// The first index where the two lists differ, or npos.
std::size_t first_difference(const std::vector<Row>& a, const std::vector<Row>& b,
                             double tolerance) {
  // The loop indexes b with a's positions, so b must be at least as long as a; compare_results
  // rejects differing row counts before any call gets here.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!equal_row(a[i], b[i], tolerance)) return i;
  return std::string::npos;
}

// Whether every gold row can be paired with its own equal predicted row. Sorting both sides
// pairs them unless numbers within the tolerance sort differently against their neighbours;
// then each gold row takes the first unpaired equal row.
bool same_multiset(std::vector<Row> gold, std::vector<Row> predicted, double tolerance) {
  std::sort(gold.begin(), gold.end(), less_row);
  std::sort(predicted.begin(), predicted.end(), less_row);
  if (first_difference(gold, predicted, tolerance) == std::string::npos) return true;
  // Pairing row by row is quadratic in the row count, so above kPairingRowLimit a mismatch after
  // sorting is final.
  if (gold.size() > kPairingRowLimit) return false;
  std::vector<bool> used(predicted.size(), false);
  for (const Row& g : gold) {
    bool found = false;
    for (std::size_t j = 0; j < predicted.size() && !found; ++j) {
      if (!used[j] && equal_row(g, predicted[j], tolerance)) used[j] = found = true;
    }
    if (!found) return false;
  }
  return true;
}

// Rows are dumped as compact JSON with invalid UTF-8 replaced rather than thrown on, then cut to
// 200 bytes with an ellipsis appended.
std::string row_text(const Json& row) {
  std::string out = row.dump(-1, ' ', false, Json::error_handler_t::replace);
  constexpr std::size_t kShown = 200;
  if (out.size() > kShown) out = out.substr(0, kShown) + "…";
  return out;
}

// For example, plural(1, "row", "rows") gives "1 row" and plural(3, ...) gives "3 rows".
std::string plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Moves past a quoted part starting at s[i] (a quote) up to its closing quote, which a doubled
// quote does not close.
std::size_t skip_quoted(std::string_view s, std::size_t i, char close) {
  // A doubled closing quote ('it''s') stays inside the quoted part, except for ']'. A backslash
  // escapes the next character only in single quotes. An unterminated quote runs to s.size().
  ++i;
  while (i < s.size()) {
    if (s[i] == close) {
      if (i + 1 < s.size() && s[i + 1] == close && close != ']') {
        i += 2;
        continue;
      }
      return i + 1;
    }
    if (s[i] == '\\' && close == '\'') ++i;  // MySQL's backslash escapes
    ++i;
  }
  return i;
}

}  // namespace

const char* failure_class_name(FailureClass c) noexcept {
  for (const auto& f : kFailureNames)
    if (f.value == c) return f.name;
  return "none";
}

FailureClass failure_class_from_name(std::string_view name) {
  for (const auto& f : kFailureNames)
    if (name == f.name) return f.value;
  throw std::invalid_argument("unknown failure class '" + std::string(name) + "'");
}

// Looks for the word "by" directly after "order" at parenthesis depth 0, skipping comments and
// quoted parts. An ORDER BY inside a subquery or an OVER (...) does not count. "SELECT a FROM t
// ORDER BY a" gives true; "SELECT * FROM (SELECT a FROM t ORDER BY a)" gives false. Any quoted
// part or punctuation between the two words breaks the pair.
bool orders_rows(std::string_view sql) {
  int depth = 0;
  std::string previous_word;  // the last word at depth 0
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      while (i < sql.size() && sql[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      // An unterminated block comment swallows the rest of the text.
      const auto end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else if (c == '\'' || c == '"' || c == '`') {
      i = skip_quoted(sql, i, c);
      if (depth == 0) previous_word.clear();
    } else if (c == '[') {
      i = skip_quoted(sql, i, ']');
      if (depth == 0) previous_word.clear();
    } else if (c == '(') {
      ++depth;
      ++i;
    } else if (c == ')') {
      // The depth is clamped so that a stray ')' cannot make it negative and hide a later
      // top-level ORDER BY.
      depth = std::max(0, depth - 1);
      ++i;
      if (depth == 0) previous_word.clear();
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      const std::size_t start = i;
      while (i < sql.size() &&
             (std::isalnum(static_cast<unsigned char>(sql[i])) || sql[i] == '_' || sql[i] == '$'))
        ++i;
      // Words inside parentheses leave previous_word as it was; the ')' that returns to depth 0
      // clears it.
      if (depth != 0) continue;
      const std::string word = text::ascii_lower(sql.substr(start, i - start));
      if (word == "by" && previous_word == "order") return true;
      previous_word = word;
    } else {
      if (depth == 0 && !std::isspace(static_cast<unsigned char>(c))) previous_word.clear();
      ++i;
    }
  }
  return false;
}

Comparison compare_results(const QueryResult& gold, const QueryResult& predicted, bool ordered,
                           double tolerance) {
  Comparison out;
  // Two empty results match whatever their columns are.
  if (gold.rows.empty() && predicted.rows.empty()) {
    out.match = true;
    return out;
  }
  // Row width is taken from the first row when there is one, because row widths are what get
  // compared; the column list counts only for an empty result. For example, gold with 0 rows and 2
  // columns against 3 predicted rows of 2 cells passes this check, then fails as "expected 0 rows,
  // got 3".
  const std::size_t gold_columns = gold.rows.empty() ? gold.columns.size() : gold.rows[0].size();
  const std::size_t predicted_columns =
      predicted.rows.empty() ? predicted.columns.size() : predicted.rows[0].size();
  if (gold_columns != predicted_columns) {
    out.failure = FailureClass::wrong_columns;
    out.detail = "expected " + plural(gold_columns, "column", "columns") + ", got " +
                 std::to_string(predicted_columns);
    return out;
  }
  if (gold.rows.size() != predicted.rows.size()) {
    out.failure = FailureClass::wrong_row_count;
    out.detail = "expected " + plural(gold.rows.size(), "row", "rows") + ", got " +
                 std::to_string(predicted.rows.size());
    return out;
  }
  const std::vector<Row> g = rows_of(gold);
  const std::vector<Row> p = rows_of(predicted);
  // An ordered comparison goes position by position first. If that fails but the rows match as a
  // multiset, only the order is wrong, and the detail reports the first differing position,
  // 1-based.
  if (ordered) {
    const std::size_t at = first_difference(g, p, tolerance);
    if (at == std::string::npos) {
      out.match = true;
      return out;
    }
    if (same_multiset(g, p, tolerance)) {
      out.failure = FailureClass::wrong_order;
      out.detail = "the right rows in another order: row " + std::to_string(at + 1) + " is " +
                   row_text(predicted.rows[at]) + ", expected " + row_text(gold.rows[at]);
      return out;
    }
  } else if (same_multiset(g, p, tolerance)) {
    out.match = true;
    return out;
  }
  // Name a gold row that has no equal among the predicted ones.
  out.failure = FailureClass::wrong_values;
  // Both an ordered mismatch that is not a multiset and an unordered mismatch end up here. If
  // every gold row has some equal predicted row, the difference lies in multiplicities, for
  // example gold [1],[1],[2] against predicted [1],[2],[2].
  for (std::size_t i = 0; i < g.size(); ++i) {
    const bool found = std::any_of(p.begin(), p.end(),
                                   [&](const Row& r) { return equal_row(g[i], r, tolerance); });
    if (!found) {
      out.detail = "expected row " + row_text(gold.rows[i]) + " is missing";
      return out;
    }
  }
  out.detail = "the rows occur another number of times than expected";
  return out;
}

}  // namespace evaluation
