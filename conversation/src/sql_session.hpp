#pragma once

// The little a history store needs of a database connection, so that the store's logic (tables,
// upgrades, reads and writes) is written once for SQLite and PostgreSQL.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace conversation::detail {

using Cell = std::optional<std::string>;  // std::nullopt: NULL
using Row = std::vector<Cell>;

// One connection. Statements are written with $1, $2, ... placeholders; every parameter is
// passed as text and the database converts it to the column's type. Not thread-safe: the store
// serialises its calls.
class SqlSession {
 public:
  virtual ~SqlSession() = default;
  // Runs one statement; returns its rows (none for statements without a result). Throws
  // HistoryError with the driver's own message.
  virtual std::vector<Row> run(const std::string& sql, const std::vector<Cell>& params = {}) = 0;
  // Starts the transaction in which the tables are created or upgraded, holding off any other
  // process doing the same on this store until commit.
  virtual void begin_schema_change() = 0;
  // The type of an auto-numbered primary key column and of a floating point column.
  virtual std::string id_column() const = 0;
  virtual std::string real_type() const = 0;
  // "SQLite file PATH" / "PostgreSQL URI-without-password".
  virtual std::string describe() const = 0;
};

std::unique_ptr<SqlSession> open_sqlite_session(const std::string& path);
std::unique_ptr<SqlSession> open_postgres_session(const std::string& uri);

}  // namespace conversation::detail
