// The history store's PostgreSQL connection.
#include <libpq-fe.h>

#include <memory>

#include "conversation/history_store.hpp"
#include "conversation/turn_record.hpp"
#include "sql_session.hpp"

namespace conversation::detail {
namespace {

struct ConnectionCloser {
  void operator()(PGconn* c) const noexcept { PQfinish(c); }
};
struct ResultClearer {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using ConnectionPtr = std::unique_ptr<PGconn, ConnectionCloser>;
using ResultPtr = std::unique_ptr<PGresult, ResultClearer>;

// Seconds a connection attempt may take: an unreachable store must not hold a host up for long.
constexpr const char* kConnectTimeoutSeconds = "5";
// Any constant shared by every askdb: the advisory lock that serialises schema changes.
constexpr const char* kSchemaLockKey = "4151424432";

std::string trimmed_message(const char* message) {
  std::string m = message ? message : "";
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

class PostgresSession final : public SqlSession {
 public:
  explicit PostgresSession(std::string uri) : uri_(std::move(uri)) {
    const char* keys[] = {"dbname", "connect_timeout", "application_name", nullptr};
    const char* values[] = {uri_.c_str(), kConnectTimeoutSeconds, "askdb-history", nullptr};
    conn_.reset(PQconnectdbParams(keys, values, 1));
    if (!conn_ || PQstatus(conn_.get()) != CONNECTION_OK) {
      throw HistoryError("cannot open the history store " + describe() + ": " +
                         trimmed_message(conn_ ? PQerrorMessage(conn_.get()) : "out of memory"));
    }
    run("SET client_min_messages = warning", {});
  }

  std::vector<Row> run(const std::string& sql, const std::vector<Cell>& params) override {
    // A connection the server dropped (a restart) is made again once.
    if (PQstatus(conn_.get()) != CONNECTION_OK) PQreset(conn_.get());
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    ResultPtr result(PQexecParams(conn_.get(), sql.c_str(), static_cast<int>(values.size()),
                                  nullptr, values.data(), nullptr, nullptr, 0));
    const auto status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      throw HistoryError("the history store " + describe() + ": " +
                         trimmed_message(result ? PQresultErrorMessage(result.get())
                                                : PQerrorMessage(conn_.get())));
    }
    std::vector<Row> rows;
    const int n = PQntuples(result.get());
    const int columns = PQnfields(result.get());
    for (int r = 0; r < n; ++r) {
      Row row;
      for (int c = 0; c < columns; ++c) {
        if (PQgetisnull(result.get(), r, c)) {
          row.emplace_back(std::nullopt);
        } else {
          row.emplace_back(std::string(PQgetvalue(result.get(), r, c),
                                       static_cast<std::size_t>(PQgetlength(result.get(), r, c))));
        }
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  void begin_schema_change() override {
    run("BEGIN", {});
    run(std::string("SELECT pg_advisory_xact_lock(") + kSchemaLockKey + ")", {});
  }
  std::string id_column() const override { return "BIGSERIAL PRIMARY KEY"; }
  std::string real_type() const override { return "DOUBLE PRECISION"; }
  std::string describe() const override { return "PostgreSQL " + without_password(uri_); }

 private:
  std::string uri_;
  ConnectionPtr conn_;
};

}  // namespace

std::unique_ptr<SqlSession> open_postgres_session(const std::string& uri) {
  return std::make_unique<PostgresSession>(uri);
}

}  // namespace conversation::detail
