#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sql_database/database_notes.hpp"
#include "sql_database/export.hpp"
#include "sql_database/query_result.hpp"
#include "sql_database/table_schema.hpp"

namespace sql_database {

// A failure reported by the database (or its client library): a rejected statement, a write or a
// second statement refused by the read-only guard, a statement timeout, a lost connection, a
// connection that could not be opened. what() is the database's own message, unchanged apart
// from surrounding blanks.
class SQL_DATABASE_EXPORT DatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SQL_DATABASE_EXPORT DatabaseOptions {
  // Statements running longer are cancelled with a DatabaseError. Zero: no limit.
  std::chrono::milliseconds statement_timeout{std::chrono::seconds(30)};
  // About how many characters a result text may hold; rows beyond it are left out and counted.
  // Zero: no limit.
  std::size_t max_result_chars = 20000;
  // Text and bytes values longer than this are cut (inside their literal). Zero: no limit.
  std::size_t max_value_chars = 1000;
  // Connections kept open for reuse; also the most that are open at once (callers beyond it wait).
  std::size_t pool_size = 4;
  std::chrono::seconds connect_timeout{10};

  // When not empty, only these tables (and views) are usable.
  std::vector<std::string> include_tables;
  // These tables are never usable. Given together with include_tables, both apply.
  std::vector<std::string> ignore_tables;
  // Views are listed and described beside tables.
  bool include_views = true;
  // Rows shown under each CREATE statement by get_table_info.
  int sample_rows_in_table_info = 3;
  // PostgreSQL: the schema whose tables are used (and put first on the search path). Empty: the
  // connection's current schema.
  std::string schema;
  // What people wrote about the database (a notes file): its table and column descriptions are
  // shown in get_table_info as "--" comments beside their table or column. Null: none.
  std::shared_ptr<const DatabaseNotes> notes;
};

// What the database account the wrapper logs in with may do beyond reading, found once when the
// database is opened. The read-only guard refuses the statements that reach the server's files
// or processes, but a privileged account is still one mistake away from them, so hosts warn
// about it or refuse to run with it.
struct SQL_DATABASE_EXPORT AccountPrivileges {
  // The account may reach the server's files or programs, or stop or reconfigure the server:
  //   PostgreSQL  a superuser, or a member of pg_execute_server_program, pg_read_server_files or
  //               pg_write_server_files
  //   MySQL       a global (ON *.*) ALL PRIVILEGES, FILE, SUPER or SHUTDOWN grant of the account
  //               itself, as SHOW GRANTS lists it (grants that come through roles are not followed)
  // SQLite files have no accounts: never privileged. When the privileges cannot be read the
  // account counts as privileged, with the reason saying why.
  bool privileged = false;
  // One entry per finding, e.g. "superuser", "member of pg_read_server_files", "FILE privilege",
  // "ALL PRIVILEGES".
  std::vector<std::string> reasons;
  // SQL statements, one per line, a database administrator runs to create an account that may
  // only read this database (its name, and the PostgreSQL schema, filled in; the password left
  // to choose). Empty for SQLite.
  std::string read_only_grants;
};

namespace detail {
class DatabaseCore;
}

// A relational database opened from a URI, on which model-written SQL runs read-only, one
// statement at a time, under a statement timeout, with a bounded result text.
//
// Accepted URIs:
//   sqlite:///relative/path.db         (relative to the working directory)
//   sqlite:////absolute/path.db
//   postgresql://user:password@host:port/database   (also postgres://; query parameters are
//                                                     passed to libpq, e.g. ?sslmode=require)
//   mysql://user:password@host:port/database        (also mariadb://; ?unix_socket=/path)
// A scheme may carry a driver suffix ("postgresql+psycopg2://"), which is ignored. User,
// password and database name are percent-decoded. Port defaults: 5432, 3306. A NUL character,
// raw or as %00, is refused anywhere in the URI: the client libraries would cut the text there.
//
// How the statements are confined:
//   SQLite      the file is opened read-only; an authorizer admits only reading (SELECT, reads,
//               functions, recursive CTEs) and denies writes, PRAGMA, ATTACH, transactions and
//               extension loading; text after the first statement is refused.
//   PostgreSQL  each statement runs through the extended-query protocol (one statement only)
//               inside BEGIN READ ONLY ... ROLLBACK, with the session's statement_timeout.
//   MySQL       the connection has no multi-statement support and LOCAL INFILE off; each
//               statement runs inside START TRANSACTION READ ONLY ... ROLLBACK, with
//               max_statement_time (MariaDB) or max_execution_time (MySQL) set before it.
//               The session itself is read-only too (tx_read_only / transaction_read_only), so
//               DDL, which commits implicitly, is refused as well.
// These stop changes to the data through SQL. On the servers, a statement is also checked before
// it is sent (comments and string literals set aside, so a name inside a string is not refused):
//   PostgreSQL  only statements that read (SELECT, WITH, VALUES, TABLE, SHOW, EXPLAIN) are sent;
//               COPY, DO, SET, PREPARE/EXECUTE and the other statements are refused, and so are
//               calls of the functions that reach server files (pg_read_file, pg_ls_dir, ...),
//               large objects (lo_import, lo_export, ...), signal or control server processes
//               (pg_terminate_backend, pg_cancel_backend, pg_reload_conf, ...), run SQL given as
//               text (query_to_xml, ...) or connect elsewhere (dblink)
//   MySQL       likewise SELECT, WITH, VALUES, TABLE, SHOW, DESCRIBE and EXPLAIN only: SET in
//               every form (SET GLOBAL, SET PERSIST, SET STATEMENT ... FOR, session settings,
//               which would carry over to later queries on a pooled connection), KILL, SHUTDOWN,
//               compound statements, PREPARE/EXECUTE and the rest are refused, and so are
//               INTO OUTFILE / INTO DUMPFILE and LOAD_FILE(). When a statement outlives the
//               statement timeout on the server (MySQL's max_execution_time covers SELECT
//               only), it is stopped there with KILL QUERY from a second connection one second
//               after the timeout, and fails with a DatabaseError saying so.
//   SQLite      additionally: functions no read needs (fts3_tokenizer, load_extension, file
//               functions) are refused, the FTS3 tokenizer interface is off, and a text or blob
//               may hold at most 64 MiB, so a single function call cannot run on past the
//               timeout. Table-valued functions (json_each(...), pragma_table_info(...) and the
//               other read-only pragma functions) and full-text tables are read as any table.
// What a statement may read is decided by the privileges of the database user: give the wrapper
// a user that may only read the data it is meant to see (account_privileges() says whether it
// may do more, and gives the statements that create such a user).
//
// Copies share one database (the same connections and settings). Thread-safe: every operation
// may be called from several threads at once; each call takes a pooled connection of its own.
class SQL_DATABASE_EXPORT CustomSQLDatabase {
 public:
  // Opens the database and checks that it answers. Throws std::invalid_argument for a URI that is
  // not one of the accepted forms (the message names them) or for options that name tables the
  // database does not have, and DatabaseError when the database cannot be opened or reached.
  static CustomSQLDatabase from_uri(std::string_view uri, DatabaseOptions options = {});

  // "sqlite", "postgresql" or "mysql".
  const std::string& dialect() const noexcept;
  // What people call the open database: the SQLite file's name ("shop.db"), or the server's
  // database name ("sales").
  const std::string& database_name() const noexcept;
  const DatabaseOptions& options() const noexcept;
  // Whether the account may do more than read (see AccountPrivileges), found when opened.
  const AccountPrivileges& account_privileges() const noexcept;

  // Runs one SQL statement and returns its rows as a Python literal: a list of tuples, or with
  // include_columns a list of dicts keyed by column name, e.g.
  //   [(42, 'Ann', Decimal('9.50'), datetime.date(2024, 1, 31), None)]
  // The empty text when the statement gives no rows. `fetch` is "all" or "one" (the first row
  // only). A result beyond max_result_chars ends with a comment line telling how many rows were
  // left out. Throws DatabaseError with the database's message when the statement fails, is not
  // read-only, is more than one statement, or runs out of time; std::invalid_argument for
  // another `fetch`.
  std::string run(std::string_view command, std::string_view fetch = "all",
                  bool include_columns = false) const;

  // Runs one statement as run(command) does and returns the same text, and also fills `result`
  // with its columns and rows, keeping at most `max_result_rows` rows (0: all) and counting the
  // rest. The statement runs once. Throws as run() does.
  std::string run_with_result(std::string_view command, QueryResult& result,
                              std::size_t max_result_rows) const;

  // Runs one statement read-only, under the same guard and timeout as run(), and returns its
  // columns and rows: at most `max_rows` rows (0: all), with the rest counted in rows_left_out.
  // No text bound applies: this is for results a person asked for. Throws DatabaseError.
  QueryResult query(std::string_view command, std::size_t max_rows = 0) const;

  // The same, handing each row to `receiver` as it comes, so that a result of any size passes in
  // constant memory; reading stops after `max_rows` rows (0: all). Exceptions thrown by the
  // receiver leave unchanged (the statement is abandoned and its connection not reused).
  void stream(std::string_view command, RowReceiver& receiver, std::size_t max_rows = 0) const;

  // A usable table or view as a structure: its columns (name and type) and up to `sample_rows`
  // of its rows, as QueryResult gives them. Throws std::invalid_argument naming the usable tables
  // when `table` is not one, and DatabaseError.
  QueryResult describe_table(const std::string& table, std::size_t sample_rows) const;

  // For each named table (all usable tables when `table_names` is empty, sorted by name): its
  // columns, keys, foreign keys and comments as the catalog gives them. Throws
  // std::invalid_argument naming the unknown names and the valid ones, and DatabaseError.
  std::vector<TableSchema> get_table_schemas(
      const std::vector<std::string>& table_names = {}) const;

  // The usable tables and views, sorted by name. Throws DatabaseError.
  std::vector<std::string> get_usable_table_names() const;

  // For each named table (all usable tables when `table_names` is empty): its CREATE statement
  // and a few sample rows, sections separated by a blank line. Throws std::invalid_argument
  // naming the unknown names and the valid ones when a name is not a usable table, and
  // DatabaseError.
  std::string get_table_info(const std::vector<std::string>& table_names = {}) const;
  // The same with `sample_rows` rows under each statement instead of the configured number (0:
  // the statements alone, which costs one query less per table).
  std::string get_table_info(const std::vector<std::string>& table_names, int sample_rows) const;

 private:
  explicit CustomSQLDatabase(std::shared_ptr<detail::DatabaseCore> core);
  std::shared_ptr<detail::DatabaseCore> core_;
};

// Builds a new SQLite database file at `path` by running `sql_text` (any number of statements)
// in one transaction. The file appears complete or not at all: it is built under a temporary
// name beside `path` and renamed at the end. Throws std::invalid_argument when `path` already
// exists (nothing is overwritten) and DatabaseError when the SQL fails or the file cannot be
// written.
SQL_DATABASE_EXPORT void create_database_from_sql(const std::string& path,
                                                  std::string_view sql_text);

}  // namespace sql_database
