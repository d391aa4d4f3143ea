#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "sql_database/query_result.hpp"

namespace sql_database {

// What a backend streams the rows of a statement into. The backend calls begin_result once
// before the first row; then per row either skip_row() (when wants_values() is false: nobody
// needs the values) or begin_row(), one value call per column, end_row(). It stops reading rows
// once done() is true (servers whose protocol needs the rest read off drain them without
// calling the sink).
//
// The typed *_text calls take the database's text form of a value (a numeric's digits, a date's
// "YYYY-MM-DD"); a sink that wants the typed value parses it and falls back to the text.
//
// Not thread-safe; one per statement.
class RowSink {
 public:
  virtual ~RowSink() = default;

  virtual void begin_result(std::vector<Column> columns) = 0;
  virtual bool wants_values() const noexcept = 0;
  virtual bool done() const noexcept = 0;

  virtual void begin_row() = 0;
  virtual void null() = 0;
  virtual void boolean(bool v) = 0;
  virtual void integer(std::int64_t v) = 0;
  virtual void unsigned_integer(std::uint64_t v) = 0;
  virtual void floating(double v) = 0;
  virtual void text(std::string_view utf8) = 0;
  virtual void bytes(std::string_view data) = 0;
  virtual void int_text(std::string_view t) = 0;
  virtual void float_text(std::string_view t) = 0;
  virtual void decimal_text(std::string_view t) = 0;
  virtual void date_text(std::string_view t) = 0;
  virtual void datetime_text(std::string_view t) = 0;
  virtual void time_text(std::string_view t) = 0;
  virtual void duration_text(std::string_view t) = 0;
  virtual void end_row() = 0;
  virtual void skip_row() = 0;
};

// Builds each row as a JSON array (the forms QueryResult describes) and hands it to on_row. A
// SQLite column without a declared type takes its type from its first value that is not NULL.
class JsonRowSink : public RowSink {
 public:
  void begin_result(std::vector<Column> columns) override;
  bool wants_values() const noexcept override { return true; }
  bool done() const noexcept override { return false; }

  void begin_row() override;
  void null() override;
  void boolean(bool v) override;
  void integer(std::int64_t v) override;
  void unsigned_integer(std::uint64_t v) override;
  void floating(double v) override;
  void text(std::string_view utf8) override;
  void bytes(std::string_view data) override;
  void int_text(std::string_view t) override;
  void float_text(std::string_view t) override;
  void decimal_text(std::string_view t) override;
  void date_text(std::string_view t) override;
  void datetime_text(std::string_view t) override;
  void time_text(std::string_view t) override;
  void duration_text(std::string_view t) override;
  void end_row() override;
  void skip_row() override {}

  const std::vector<Column>& columns() const noexcept { return columns_; }

 protected:
  // The row just finished; the array is reused afterwards.
  virtual void on_row(const Json& row) = 0;

 private:
  void add(Json value, const char* storage_class);

  std::vector<Column> columns_;
  std::vector<bool> type_open_;  // the column's type comes from its first value
  Json row_ = Json::array();
};

// Keeps up to `max_rows` rows (0: all) in a QueryResult and counts the rest.
class TableSink final : public JsonRowSink {
 public:
  explicit TableSink(std::size_t max_rows) : max_rows_(max_rows) {}
  bool wants_values() const noexcept override {
    return max_rows_ == 0 || result_.rows.size() < max_rows_;
  }
  void skip_row() override {
    ++result_.row_count;
    ++result_.rows_left_out;
  }
  QueryResult take();

 protected:
  void on_row(const Json& row) override {
    result_.rows.push_back(row);
    ++result_.row_count;
  }

 private:
  std::size_t max_rows_;
  QueryResult result_;
};

// Hands each row on to a RowReceiver, and stops after `max_rows` rows (0: no limit).
class StreamSink final : public JsonRowSink {
 public:
  StreamSink(RowReceiver& receiver, std::size_t max_rows)
      : receiver_(receiver), max_rows_(max_rows) {}
  void begin_result(std::vector<Column> columns) override;
  bool done() const noexcept override { return max_rows_ != 0 && rows_ >= max_rows_; }
  void finish();

 protected:
  void on_row(const Json& row) override;

 private:
  void announce();

  RowReceiver& receiver_;
  std::size_t max_rows_;
  std::size_t rows_ = 0;
  bool announced_ = false;
};

// Feeds two sinks from one statement: a row skipped by one may still be written by the other.
class TeeSink final : public RowSink {
 public:
  TeeSink(RowSink& a, RowSink& b) : a_(a), b_(b) {}
  void begin_result(std::vector<Column> columns) override {
    a_.begin_result(columns);
    b_.begin_result(std::move(columns));
  }
  bool wants_values() const noexcept override { return a_.wants_values() || b_.wants_values(); }
  bool done() const noexcept override { return a_.done() && b_.done(); }

  void begin_row() override;
  void null() override {
    each([](RowSink& s) { s.null(); });
  }
  void boolean(bool v) override {
    each([v](RowSink& s) { s.boolean(v); });
  }
  void integer(std::int64_t v) override {
    each([v](RowSink& s) { s.integer(v); });
  }
  void unsigned_integer(std::uint64_t v) override {
    each([v](RowSink& s) { s.unsigned_integer(v); });
  }
  void floating(double v) override {
    each([v](RowSink& s) { s.floating(v); });
  }
  void text(std::string_view v) override {
    each([v](RowSink& s) { s.text(v); });
  }
  void bytes(std::string_view v) override {
    each([v](RowSink& s) { s.bytes(v); });
  }
  void int_text(std::string_view v) override {
    each([v](RowSink& s) { s.int_text(v); });
  }
  void float_text(std::string_view v) override {
    each([v](RowSink& s) { s.float_text(v); });
  }
  void decimal_text(std::string_view v) override {
    each([v](RowSink& s) { s.decimal_text(v); });
  }
  void date_text(std::string_view v) override {
    each([v](RowSink& s) { s.date_text(v); });
  }
  void datetime_text(std::string_view v) override {
    each([v](RowSink& s) { s.datetime_text(v); });
  }
  void time_text(std::string_view v) override {
    each([v](RowSink& s) { s.time_text(v); });
  }
  void duration_text(std::string_view v) override {
    each([v](RowSink& s) { s.duration_text(v); });
  }
  void end_row() override;
  void skip_row() override {
    if (!a_.done()) a_.skip_row();
    if (!b_.done()) b_.skip_row();
  }

 private:
  template <class F>
  void each(F f) {
    if (a_writes_) f(a_);
    if (b_writes_) f(b_);
  }
  RowSink& a_;
  RowSink& b_;
  bool a_writes_ = false;
  bool b_writes_ = false;
};

}  // namespace sql_database
