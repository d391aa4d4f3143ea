/*
 * Implements the JSON side of the row sinks. JsonRowSink turns each streamed value into one JSON
 * element, and for a column with no declared type it records the storage class of that column's
 * first non-NULL value as its type. Finished rows go to on_row: TableSink keeps them in a
 * QueryResult, and StreamSink passes them to a receiver after announcing the columns once. TeeSink
 * fixes at begin_row which of its two sinks write the row, then at end_row ends the row in those
 * and skips it in the others that are not done.
 */
#include "row_sink.hpp"

#include <charconv>
#include <cmath>

#include "text/text.hpp"

namespace sql_database {
namespace {

Json float_value(double v) {
  // JSON has no NaN or infinity, so those become strings; every finite double stays a number.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  return v;
}

}  // namespace

std::string blob_text(std::string_view bytes) {
  // For example, the bytes 0x01 and 0xAB give the text \x01ab, and a blob with no bytes gives \x
  // alone.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\\x";
  out.reserve(2 + 2 * bytes.size());
  for (const unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

Json QueryResult::to_json() const {
  Json columns_json = Json::array();
  for (const auto& c : columns) columns_json.push_back(Json{{"name", c.name}, {"type", c.type}});
  Json rows_json = Json::array();
  for (const auto& r : rows) rows_json.push_back(r);
  return Json{{"columns", std::move(columns_json)},
              {"rows", std::move(rows_json)},
              {"row_count", row_count},
              {"rows_left_out", rows_left_out}};
}

void JsonRowSink::begin_result(std::vector<Column> columns) {
  columns_ = std::move(columns);
  // type_open_ marks, per column, that its type is still to be learnt, so a declared type is never
  // overwritten.
  type_open_.assign(columns_.size(), false);
  for (std::size_t i = 0; i < columns_.size(); ++i) type_open_[i] = columns_[i].type.empty();
}

void JsonRowSink::begin_row() { row_ = Json::array(); }

void JsonRowSink::add(Json value, const char* storage_class) {
  // A value's column is its position in the row so far, so values must come in column order; a
  // NULL passes no storage class and leaves the column open for a later row.
  const std::size_t i = row_.size();
  if (storage_class != nullptr && i < type_open_.size() && type_open_[i]) {
    columns_[i].type = storage_class;
    type_open_[i] = false;
  }
  row_.push_back(std::move(value));
}

void JsonRowSink::null() { add(nullptr, nullptr); }
void JsonRowSink::boolean(bool v) { add(v, "boolean"); }
void JsonRowSink::integer(std::int64_t v) { add(v, "integer"); }
void JsonRowSink::unsigned_integer(std::uint64_t v) { add(v, "integer"); }
void JsonRowSink::floating(double v) { add(float_value(v), "real"); }
void JsonRowSink::text(std::string_view utf8) { add(text::to_valid_utf8(utf8), "text"); }
void JsonRowSink::bytes(std::string_view data) { add(blob_text(data), "blob"); }

void JsonRowSink::int_text(std::string_view t) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The integer is taken only when the whole text parses: "12abc" or an out-of-range number keeps
  // its text, still tagged integer.
  if (ec == std::errc() && end == t.data() + t.size()) {
    add(v, "integer");
  } else {
    add(text::to_valid_utf8(t), "integer");
  }
}

void JsonRowSink::float_text(std::string_view t) {
  double v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec == std::errc() && end == t.data() + t.size()) {
    add(float_value(v), "real");
  } else {
    add(text::to_valid_utf8(t), "real");
  }
}

void JsonRowSink::decimal_text(std::string_view t) { add(text::to_valid_utf8(t), "numeric"); }
void JsonRowSink::date_text(std::string_view t) { add(text::to_valid_utf8(t), "date"); }
void JsonRowSink::datetime_text(std::string_view t) { add(text::to_valid_utf8(t), "timestamp"); }
void JsonRowSink::time_text(std::string_view t) { add(text::to_valid_utf8(t), "time"); }
void JsonRowSink::duration_text(std::string_view t) { add(text::to_valid_utf8(t), "time"); }

void JsonRowSink::end_row() {
  // A row shorter than its columns (never from the backends) is padded so every row lines up.
  while (row_.size() < columns_.size()) row_.push_back(nullptr);
  on_row(row_);
}

QueryResult TableSink::take() {
  // Columns are copied only here, after all rows, because add may have filled in types while the
  // rows came.
  result_.columns = columns();
  return std::move(result_);
}

void StreamSink::begin_result(std::vector<Column> columns) {
  JsonRowSink::begin_result(std::move(columns));
  // A column without a declared type learns it from the first row, so the receiver hears of
  // the columns with that row (or at the end when there is none).
  bool open = false;
  for (const auto& c : this->columns()) open = open || c.type.empty();
  if (!open) announce();
}

void StreamSink::announce() {
  // announced_ lets the columns go out once, whichever of begin_result, on_row or finish gets
  // there first.
  if (announced_) return;
  announced_ = true;
  receiver_.columns(columns());
}

void StreamSink::on_row(const Json& row) {
  announce();
  // rows_ counts the rows handed on, and done() compares it with max_rows_.
  ++rows_;
  receiver_.row(row);
}

void StreamSink::finish() { announce(); }

void TeeSink::begin_row() {
  // Each sink's choice is fixed for the whole row, so every value call reaches only the writing
  // sinks; a done sink is neither written nor skipped.
  a_writes_ = !a_.done() && a_.wants_values();
  b_writes_ = !b_.done() && b_.wants_values();
  each([](RowSink& s) { s.begin_row(); });
}

void TeeSink::end_row() {
  if (a_writes_) {
    a_.end_row();
  } else if (!a_.done()) {
    a_.skip_row();
  }
  if (b_writes_) {
    b_.end_row();
  } else if (!b_.done()) {
    b_.skip_row();
  }
}

}  // namespace sql_database
