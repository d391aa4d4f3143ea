/*
 * Builds a bounded text of result rows in Python literal spelling: tuples per row, or dicts keyed
 * by column name in list layout with column names, with None, True and False. Callers set the
 * columns through set_columns or begin_result, then call begin_row, one value method per column
 * and end_row for each row, and finally finish. Rows that would pass the character limit are
 * counted but not kept, and finish appends notes on rows left out and values cut.
 */
#include "result_text.hpp"

#include <algorithm>

namespace sql_database {
namespace {

// 12345 -> "12,345": the notes are read by people and models.
std::string grouped(std::size_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  // For 12345 there are 5 digits, so the first group holds 2 and the result is "12,345"; 123456
  // gives "123,456".
  const std::size_t first = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
  out += digits.substr(0, first);
  for (std::size_t i = first; i < digits.size(); i += 3) {
    out += ',';
    out += digits.substr(i, 3);
  }
  return out;
}

}  // namespace

ResultText::ResultText(Limits limits, bool include_columns, Layout layout)
    : limits_(limits), include_columns_(include_columns), layout_(layout) {
  // The per-value limit starts from the caller's setting; set_columns can only lower it or set it
  // when it is zero.
  value_limit_.max_chars = limits_.max_value_chars;
}

void ResultText::set_columns(std::vector<std::string> names) {
  columns_ = std::move(names);
  // Keep one row of many long values within the text limit: each value gets at most half of
  // its share of the limit (but never less than 32 characters).
  if (limits_.max_chars != 0 && !columns_.empty()) {
    // With a 4,000-character limit and 10 columns the share is 4000 / 20 = 200; with 100 columns
    // it would be 20, raised to 32.
    const std::size_t share = std::max<std::size_t>(32, limits_.max_chars / (2 * columns_.size()));
    if (value_limit_.max_chars == 0 || share < value_limit_.max_chars)
      value_limit_.max_chars = share;
  }
}

void ResultText::begin_result(std::vector<Column> columns) {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (auto& c : columns) names.push_back(std::move(c.name));
  set_columns(std::move(names));
}

void ResultText::begin_row() {
  row_.clear();
  column_ = 0;
  // A dict brace only in list layout with column names; every other case writes a tuple.
  row_ += layout_ == Layout::list && include_columns_ ? '{' : '(';
}

void ResultText::begin_value() {
  if (column_ > 0) row_ += ", ";
  if (include_columns_ && layout_ == Layout::list) {
    // Values beyond the known column names are labeled "?".
    literal::append_str(row_, column_ < columns_.size() ? columns_[column_] : std::string("?"));
    row_ += ": ";
  }
  ++column_;
}

void ResultText::null() {
  begin_value();
  row_ += "None";
}

void ResultText::boolean(bool v) {
  begin_value();
  row_ += v ? "True" : "False";
}

void ResultText::integer(std::int64_t v) {
  begin_value();
  literal::append_int(row_, v);
}

void ResultText::unsigned_integer(std::uint64_t v) {
  begin_value();
  literal::append_uint(row_, v);
}

void ResultText::floating(double v) {
  begin_value();
  literal::append_float(row_, v);
}

void ResultText::text(std::string_view utf8) {
  begin_value();
  cut_if(literal::append_str(row_, utf8, value_limit_));
}

void ResultText::bytes(std::string_view data) {
  begin_value();
  cut_if(literal::append_bytes(row_, data, value_limit_));
}

void ResultText::literal(std::string_view python_text) {
  begin_value();
  row_ += python_text;
}

// Each typed method first tries its literal parser; when the text does not parse, it is written as
// a quoted string under the per-value limit.
#define ASKDB_TYPED_TEXT(method, parser)                                               \
  void ResultText::method(std::string_view t) {                                        \
    begin_value();                                                                     \
    if (!literal::parser(row_, t)) cut_if(literal::append_str(row_, t, value_limit_)); \
  }
ASKDB_TYPED_TEXT(int_text, append_int_text)
ASKDB_TYPED_TEXT(float_text, append_float_text)
ASKDB_TYPED_TEXT(decimal_text, append_decimal_text)
ASKDB_TYPED_TEXT(date_text, append_date_text)
ASKDB_TYPED_TEXT(datetime_text, append_datetime_text)
ASKDB_TYPED_TEXT(time_text, append_time_text)
ASKDB_TYPED_TEXT(duration_text, append_duration_text)
#undef ASKDB_TYPED_TEXT

void ResultText::end_row() {
  if (layout_ == Layout::list && include_columns_) {
    row_ += '}';
  } else {
    // A single value needs a trailing comma, giving "(5,)" for a one-column row.
    if (column_ == 1) row_ += ',';  // a one-element tuple
    row_ += ')';
  }
  ++rows_;
  // The two added characters count the separator before every row after the first.
  const std::size_t row_chars = literal::count_chars(row_) + (rows_written_ > 0 ? 2 : 0);
  // The first row is always kept, however long; a later row is dropped when it, plus two reserved
  // characters, would pass max_chars, and it is still counted in rows_.
  if (rows_written_ > 0 && limits_.max_chars != 0 &&
      text_chars_ + row_chars + 2 > limits_.max_chars) {
    full_ = true;
    ++rows_left_out_;
    return;
  }
  if (rows_written_ > 0) text_ += layout_ == Layout::list ? ", " : "\n";
  text_ += row_;
  text_chars_ += row_chars;
  ++rows_written_;
}

std::string ResultText::finish() {
  // With no rows the result is empty, without brackets or notes.
  if (rows_ == 0) return {};
  std::string out;
  out.reserve(text_.size() + 200);
  if (layout_ == Layout::list) out += '[';
  out += text_;
  if (layout_ == Layout::list) out += ']';
  if (rows_left_out_ > 0) {
    out += "\n# Result cut: showing ";
    out += grouped(rows_written_);
    out += " of ";
    out += grouped(rows_);
    out += " rows (";
    out += grouped(rows_left_out_);
    out += rows_left_out_ == 1 ? " row" : " rows";
    out += " left out) to stay within ";
    out += grouped(limits_.max_chars);
    out += " characters.";
  }
  if (values_cut_) {
    out += "\n# Values longer than ";
    out += grouped(value_limit_.max_chars);
    out += " characters were cut.";
  }
  return out;
}

}  // namespace sql_database
