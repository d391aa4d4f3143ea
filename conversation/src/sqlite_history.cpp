// The history store's SQLite connection.
#include <sqlite3.h>

#include <memory>

#include "conversation/history_store.hpp"
#include "sql_session.hpp"
#include "text/text.hpp"

namespace conversation::detail {
namespace {

struct SqliteCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using SqlitePtr = std::unique_ptr<sqlite3, SqliteCloser>;
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// How long a statement waits for another process (a second askdb) holding the file's lock.
constexpr int kBusyTimeoutMs = 5000;

class SqliteSession final : public SqlSession {
 public:
  explicit SqliteSession(std::string path) : path_(std::move(path)) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(
        path_.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
        nullptr);
    db_.reset(raw);
    if (rc != SQLITE_OK) {
      throw HistoryError("cannot open the history store " + describe() + ": " +
                         (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
    }
    sqlite3_busy_timeout(db_.get(), kBusyTimeoutMs);
    // WAL: `askdb history` may read while a chat or a server writes.
    run("PRAGMA journal_mode=WAL", {});
  }

  std::vector<Row> run(const std::string& sql, const std::vector<Cell>& params) override {
    // SQLite numbers its placeholders ?1, ?2, ...
    const std::string text = text::replace_all(sql, "$", "?");
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), text.c_str(), -1, &raw, nullptr) != SQLITE_OK) fail();
    StatementPtr statement(raw);
    for (std::size_t i = 0; i < params.size(); ++i) {
      const int index = static_cast<int>(i + 1);
      const int rc = params[i]
                         ? sqlite3_bind_text(raw, index, params[i]->data(),
                                             static_cast<int>(params[i]->size()), SQLITE_TRANSIENT)
                         : sqlite3_bind_null(raw, index);
      if (rc != SQLITE_OK) fail();
    }
    std::vector<Row> rows;
    for (;;) {
      const int rc = sqlite3_step(raw);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) fail();
      Row row;
      const int n = sqlite3_column_count(raw);
      for (int c = 0; c < n; ++c) {
        if (sqlite3_column_type(raw, c) == SQLITE_NULL) {
          row.emplace_back(std::nullopt);
        } else {
          const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(raw, c));
          row.emplace_back(
              std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(raw, c))));
        }
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  void begin_schema_change() override { run("BEGIN IMMEDIATE", {}); }
  std::string id_column() const override { return "INTEGER PRIMARY KEY AUTOINCREMENT"; }
  std::string real_type() const override { return "REAL"; }
  std::string describe() const override { return "SQLite file " + path_; }

 private:
  [[noreturn]] void fail() const {
    throw HistoryError("the history store " + describe() + ": " + sqlite3_errmsg(db_.get()));
  }

  std::string path_;
  SqlitePtr db_;
};

}  // namespace

std::unique_ptr<SqlSession> open_sqlite_session(const std::string& path) {
  return std::make_unique<SqliteSession>(path);
}

}  // namespace conversation::detail
