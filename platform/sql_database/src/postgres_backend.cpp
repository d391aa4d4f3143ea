/*
 * Connects to a PostgreSQL server through libpq and serves each Backend request on a connection
 * leased from a pool that is filled by open(), which also fixes the session settings the result
 * text relies on. run() wraps one statement in a read-only transaction that is always rolled back,
 * streams its rows one at a time into a RowSink, and converts built-in types to typed sink calls
 * in write_row. list_tables, schema_of and create_statement read the system catalogs with
 * parameterised queries keyed by the table's oid text. The account's privileges are read once, at
 * construction, and kept for account_privileges().
 */
#include <libpq-fe.h>

#include <string>
#include <vector>

#include "backend.hpp"
#include "schema_comments.hpp"
#include "statement_guard.hpp"
#include "text/text.hpp"

namespace sql_database {
namespace {

// Deleter for PgConn, so PQfinish runs whenever a PgConn is destroyed, including on the error
// paths of open().
struct PgConnCloser {
  void operator()(PGconn* conn) const noexcept { PQfinish(conn); }
};
// Deleter for PgResult, so every result read in a loop or early return is cleared by PQclear.
struct PgResultClearer {
  void operator()(PGresult* res) const noexcept { PQclear(res); }
};
using PgConn = std::unique_ptr<PGconn, PgConnCloser>;
using PgResult = std::unique_ptr<PGresult, PgResultClearer>;

// Server type oids (pg_type.oid, fixed for the built-in types).
enum : Oid {
  // Only the types write_row turns into typed values are listed here; every other oid reaches the
  // sink as plain text.
  kBool = 16,
  kBytea = 17,
  kInt8 = 20,
  kInt2 = 21,
  kInt4 = 23,
  kOid = 26,
  kFloat4 = 700,
  kFloat8 = 701,
  kDate = 1082,
  kTime = 1083,
  kTimestamp = 1114,
  kTimestamptz = 1184,
  kNumeric = 1700,
};

// The name format_type() gives a type, for the built-in types a result commonly has; any other
// type is named by its number ("oid 16385"), since the catalog cannot be read while a result
// streams in on the connection.
std::string type_name(Oid oid) {
  // Array types carry a "[]" suffix, so 1007 gives "integer[]"; an unlisted oid such as 99999
  // gives "oid 99999".
  switch (oid) {
    case 16:
      return "boolean";
    case 17:
      return "bytea";
    case 18:
      return "\"char\"";
    case 19:
      return "name";
    case 20:
      return "bigint";
    case 21:
      return "smallint";
    case 23:
      return "integer";
    case 25:
      return "text";
    case 26:
      return "oid";
    case 114:
      return "json";
    case 142:
      return "xml";
    case 650:
      return "cidr";
    case 700:
      return "real";
    case 701:
      return "double precision";
    case 790:
      return "money";
    case 829:
      return "macaddr";
    case 869:
      return "inet";
    case 1000:
      return "boolean[]";
    case 1005:
      return "smallint[]";
    case 1007:
      return "integer[]";
    case 1009:
      return "text[]";
    case 1016:
      return "bigint[]";
    case 1042:
      return "character";
    case 1043:
      return "character varying";
    case 1082:
      return "date";
    case 1083:
      return "time without time zone";
    case 1114:
      return "timestamp without time zone";
    case 1184:
      return "timestamp with time zone";
    case 1186:
      return "interval";
    case 1231:
      return "numeric[]";
    case 1266:
      return "time with time zone";
    case 1560:
      return "bit";
    case 1562:
      return "bit varying";
    case 1700:
      return "numeric";
    case 2249:
      return "record";
    case 2950:
      return "uuid";
    case 3802:
      return "jsonb";
    default:
      return "oid " + std::to_string(oid);
  }
}

// libpq's messages end in a line break.
std::string trimmed(const char* message) {
  // A null message becomes an empty string; trailing spaces and line breaks are removed, never
  // leading ones.
  return std::string(text::trim_end(message != nullptr ? message : "", " \n"));
}

// Installed by open() as the notice processor, so server notices and warnings are dropped instead
// of going to libpq's default output.
void ignore_notice(void*, const char*) {}

// Accepts both letter cases, so 'b' and 'B' both give 11; any other character gives -1.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// bytea in hex output: "\x0a1b...".
bool decode_bytea(std::string_view text, std::string& out) {
  // The two-character prefix makes an even total length mean whole hex pairs; "\x" alone decodes
  // to an empty value and returns true, while an odd length or other prefix returns false so the
  // caller shows the raw text.
  if (text.size() < 2 || text[0] != '\\' || text[1] != 'x' || text.size() % 2 != 0) return false;
  out.clear();
  for (std::size_t i = 2; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    // For the pair "1b", hi is 1 and lo is 11, giving byte 27.
    out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

// Each public method leases its own pooled connection for the length of the call, and the lease
// goes back to the pool when it leaves scope unless mark_broken was called on it.
class PostgresBackend final : public Backend {
 public:
  // The pool's factory calls open(), which reads uri_ and options_; both are declared before
  // pool_, so they are constructed before the pool can use them.
  PostgresBackend(ParsedUri uri, const DatabaseOptions& options)
      : uri_(std::move(uri)),
        options_(options),
        pool_([this] { return open(); }, options.pool_size) {
    // Acquiring once here makes connection and login failures throw from the constructor instead
    // of from the first request.
    auto lease = pool_.acquire();  // reports an unreachable server or a bad login now
    privileges_ = read_privileges(lease->get());
  }

  const std::string& dialect() const noexcept override { return dialect_; }

  // Order matters: refuse the text, begin a read-only transaction, send the statement, drain every
  // result into the sink, then roll back; errors met while draining are stored and thrown only
  // after the rollback, so the connection is left idle.
  void run(std::string_view sql, RowSink& out) const override {
    // The statement is checked before any connection is leased, so a refused statement costs no
    // server round trip.
    if (std::string why = refused_statement(sql, ServerDialect::postgresql); !why.empty())
      throw DatabaseError(why);
    auto lease = pool_.acquire();
    PGconn* conn = lease->get();
    try {
      // A connection that cannot even begin a transaction is marked broken so the pool does not
      // hand it out again.
      exec_command(conn, "BEGIN READ ONLY");
    } catch (const DatabaseError&) {
      lease.mark_broken();
      throw;
    }
    const std::string text(sql);
    std::string error;
    // The extended-query protocol carries exactly one statement; a second one is refused by the
    // server before anything runs.
    if (PQsendQueryParams(conn, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 0) {
      lease.mark_broken();
      throw DatabaseError(trimmed(PQerrorMessage(conn)));
    }
    // In single-row mode each row arrives as its own PGRES_SINGLE_TUPLE result, followed by a
    // PGRES_TUPLES_OK with no rows, so rows reach the sink as they come instead of after the whole
    // result is buffered.
    PQsetSingleRowMode(conn);
    std::vector<Oid> types;
    bool have_columns = false;
    std::string scratch;
    // PQgetResult must be called until it returns null before the connection accepts ROLLBACK, so
    // this loop never breaks early and records failures in error instead of throwing.
    while (PGresult* raw = PQgetResult(conn)) {
      PgResult res(raw);
      const ExecStatusType status = PQresultStatus(raw);
      if (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK) {
        // Only the first row-bearing result names the columns; the later single-row and closing
        // results carry the same fields, and have_columns keeps begin_result from being called
        // again.
        if (!have_columns) {
          have_columns = true;
          std::vector<Column> columns;
          for (int i = 0; i < PQnfields(raw); ++i) {
            types.push_back(PQftype(raw, i));
            columns.push_back(Column{PQfname(raw, i), type_name(types.back())});
          }
          out.begin_result(std::move(columns));
        }
        for (int r = 0; r < PQntuples(raw); ++r) {
          // Once the sink is done, the remaining rows are still fetched and discarded so the
          // connection can be drained.
          if (out.done()) continue;
          // A sink that wants no values still gets skip_row for each row, for example to keep a
          // count.
          if (!out.wants_values()) {
            out.skip_row();
            continue;
          }
          write_row(raw, r, types, out, scratch);
        }
      } else if (status == PGRES_COPY_OUT) {
        // The copy data must be read off before the connection can go on; it is not shown.
        char* buffer = nullptr;
        while (PQgetCopyData(conn, &buffer, 0) > 0) PQfreemem(buffer);
        // Only the first error is kept, so the COPY message does not replace an earlier failure.
        if (error.empty()) error = "COPY TO STDOUT is not supported here; use a SELECT query";
      } else if (status == PGRES_COPY_IN || status == PGRES_COPY_BOTH) {
        // Ending the copy with an error message makes the server abort the COPY, and the loop then
        // receives its error result.
        PQputCopyEnd(conn, "COPY FROM STDIN is not supported here");
        if (error.empty()) error = "COPY FROM STDIN is not supported here";
      } else if (status == PGRES_EMPTY_QUERY) {
        error = "the SQL text holds no statement";
      } else if (status != PGRES_COMMAND_OK) {
        // Covers PGRES_FATAL_ERROR and other unexpected statuses; an earlier recorded error takes
        // precedence.
        if (error.empty()) error = trimmed(PQresultErrorMessage(raw));
      }
    }
    try {
      // Session-level advisory locks survive the rollback; a statement must not leave one behind
      // on a pooled connection, where it would block other clients of the database.
      exec_command(conn, may_take_session_lock(text)
                             ? "ROLLBACK; SELECT pg_catalog.pg_advisory_unlock_all()"
                             : "ROLLBACK");
    } catch (const DatabaseError&) {
      lease.mark_broken();
      // When the statement already failed, its error is reported instead of the rollback's.
      if (error.empty()) throw;
    }
    // Even after a clean rollback, a connection the server has dropped is not returned to the pool
    // for reuse.
    if (PQstatus(conn) != CONNECTION_OK) lease.mark_broken();
    if (!error.empty()) throw DatabaseError(error);
  }

  // An empty schema option becomes NULL through NULLIF, so current_schema() is searched;
  // partitions are left out and only relations the account can SELECT from are listed.
  std::vector<TableEntry> list_tables() const override {
    auto lease = pool_.acquire();
    PgResult res = query(lease->get(),
                         "SELECT c.oid::text, c.relname, c.relkind IN ('v', 'm') "
                         "FROM pg_catalog.pg_class c "
                         "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
                         "WHERE n.nspname = COALESCE(NULLIF($1, ''), current_schema()) "
                         "AND c.relkind IN ('r', 'p', 'v', 'm', 'f') AND NOT c.relispartition "
                         "AND pg_catalog.has_table_privilege(c.oid, 'SELECT')",
                         {options_.schema});
    std::vector<TableEntry> tables;
    for (int r = 0; r < PQntuples(res.get()); ++r) {
      TableEntry entry;
      // The key is the relation's oid as text, which schema_of and create_statement pass back as
      // $1::oid.
      entry.key = PQgetvalue(res.get(), r, 0);
      entry.name = PQgetvalue(res.get(), r, 1);
      // Booleans in text output are "t" or "f".
      entry.is_view = std::string_view(PQgetvalue(res.get(), r, 2)) == "t";
      tables.push_back(std::move(entry));
    }
    return tables;
  }

  // The column, foreign key and comment queries all run on the same leased connection, one after
  // the other.
  TableSchema schema_of(const TableEntry& table) const override {
    auto lease = pool_.acquire();
    TableSchema schema;
    PgResult cols = query(lease->get(),
                          "SELECT a.attname, pg_catalog.format_type(a.atttypid, a.atttypmod), "
                          "a.attnotnull, COALESCE(pg_catalog.col_description(a.attrelid, "
                          "a.attnum), ''), EXISTS (SELECT 1 FROM pg_catalog.pg_index i WHERE "
                          "i.indrelid = a.attrelid AND i.indisprimary AND a.attnum = ANY "
                          "(i.indkey)) "
                          "FROM pg_catalog.pg_attribute a "
                          "WHERE a.attrelid = $1::oid AND a.attnum > 0 AND NOT a.attisdropped "
                          "ORDER BY a.attnum",
                          {table.key});
    // Rows come ordered by attnum, so columns keep their table order.
    for (int r = 0; r < PQntuples(cols.get()); ++r) {
      SchemaColumn column;
      column.name = PQgetvalue(cols.get(), r, 0);
      column.type = PQgetvalue(cols.get(), r, 1);
      column.not_null = std::string_view(PQgetvalue(cols.get(), r, 2)) == "t";
      column.comment = PQgetvalue(cols.get(), r, 3);
      column.primary_key = std::string_view(PQgetvalue(cols.get(), r, 4)) == "t";
      schema.columns.push_back(std::move(column));
    }
    // One row per column pair of each foreign key, in key order.
    PgResult keys = query(lease->get(),
                          "SELECT c.conname, a.attname, r.relname, f.attname "
                          "FROM pg_catalog.pg_constraint c "
                          "CROSS JOIN LATERAL unnest(c.conkey, c.confkey) WITH ORDINALITY "
                          "AS k(src, dst, pos) "
                          "JOIN pg_catalog.pg_attribute a ON a.attrelid = c.conrelid AND "
                          "a.attnum = k.src "
                          "JOIN pg_catalog.pg_attribute f ON f.attrelid = c.confrelid AND "
                          "f.attnum = k.dst "
                          "JOIN pg_catalog.pg_class r ON r.oid = c.confrelid "
                          "WHERE c.conrelid = $1::oid AND c.contype = 'f' "
                          "ORDER BY c.conname, k.pos",
                          {table.key});
    // Rows are ordered by constraint name, so all column pairs of one key are adjacent; a new
    // entry starts whenever the name changes, taking the referenced table from that row. A key
    // over (a, b) referencing (x, y) gives one entry with columns [a, b] and referenced_columns
    // [x, y].
    std::string current;
    for (int r = 0; r < PQntuples(keys.get()); ++r) {
      const std::string name = PQgetvalue(keys.get(), r, 0);
      if (schema.foreign_keys.empty() || name != current) {
        current = name;
        schema.foreign_keys.push_back(ForeignKeyRef{{}, PQgetvalue(keys.get(), r, 2), {}});
      }
      schema.foreign_keys.back().columns.push_back(PQgetvalue(keys.get(), r, 1));
      schema.foreign_keys.back().referenced_columns.push_back(PQgetvalue(keys.get(), r, 3));
    }
    PgResult comment =
        query(lease->get(), "SELECT COALESCE(pg_catalog.obj_description($1::oid, 'pg_class'), '')",
              {table.key});
    // COALESCE makes the row hold an empty string when the table has no comment; the row-count
    // check only guards against a missing row.
    if (PQntuples(comment.get()) == 1) schema.comment = PQgetvalue(comment.get(), 0, 0);
    return schema;
  }

  // Returns an empty string when no relation has the given oid; otherwise a view definition or a
  // table built from column and constraint lines.
  std::string create_statement(const TableEntry& table) const override {
    auto lease = pool_.acquire();
    PgResult rel = query(lease->get(),
                         "SELECT c.relkind, pg_catalog.quote_ident(c.relname), "
                         "pg_catalog.pg_get_viewdef(c.oid, true), "
                         "pg_catalog.obj_description(c.oid, 'pg_class') "
                         "FROM pg_catalog.pg_class c WHERE c.oid = $1::oid",
                         {table.key});
    if (PQntuples(rel.get()) == 0) return {};
    const std::string kind = PQgetvalue(rel.get(), 0, 0);
    const std::string name = PQgetvalue(rel.get(), 0, 1);
    // COMMENT ON the table or view: a comment line above its statement.
    const std::string heading = comment_lines(PQgetvalue(rel.get(), 0, 3));
    if (kind == "v" || kind == "m") {
      std::string definition = trimmed(PQgetvalue(rel.get(), 0, 2));
      // pg_get_viewdef ends its text with a semicolon, which is dropped here so the statement ends
      // without one.
      if (!definition.empty() && definition.back() == ';') definition.pop_back();
      return heading + (kind == "m" ? "CREATE MATERIALIZED VIEW " : "CREATE VIEW ") + name +
             " AS\n" + definition;
    }
    PgResult cols = query(lease->get(),
                          "SELECT pg_catalog.quote_ident(a.attname), "
                          "pg_catalog.format_type(a.atttypid, a.atttypmod), a.attnotnull, "
                          "pg_catalog.pg_get_expr(d.adbin, d.adrelid), a.attidentity, "
                          "a.attgenerated, pg_catalog.col_description(a.attrelid, a.attnum) "
                          "FROM pg_catalog.pg_attribute a LEFT JOIN pg_catalog.pg_attrdef d "
                          "ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
                          "WHERE a.attrelid = $1::oid AND a.attnum > 0 AND NOT a.attisdropped "
                          "ORDER BY a.attnum",
                          {table.key});
    // Constraints are ordered primary key first, then unique, foreign key and check, each group by
    // name.
    PgResult cons = query(lease->get(),
                          "SELECT pg_catalog.quote_ident(conname), "
                          "pg_catalog.pg_get_constraintdef(oid, true) "
                          "FROM pg_catalog.pg_constraint "
                          "WHERE conrelid = $1::oid AND contype IN ('p', 'u', 'f', 'c') "
                          "ORDER BY CASE contype WHEN 'p' THEN 0 WHEN 'u' THEN 1 "
                          "WHEN 'f' THEN 2 ELSE 3 END, conname",
                          {table.key});
    std::vector<std::string> lines;
    // Kept parallel to lines, so comments[i] belongs to lines[i].
    std::vector<std::string> comments;  // per line; COMMENT ON COLUMN, "" where none
    for (int r = 0; r < PQntuples(cols.get()); ++r) {
      std::string line =
          std::string(PQgetvalue(cols.get(), r, 0)) + " " + PQgetvalue(cols.get(), r, 1);
      const std::string_view identity = PQgetvalue(cols.get(), r, 4);
      const std::string_view generated = PQgetvalue(cols.get(), r, 5);
      // A non-null pg_get_expr means pg_attrdef holds an expression for the column.
      const bool has_default = PQgetisnull(cols.get(), r, 3) == 0;
      if (identity == "a") line += " GENERATED ALWAYS AS IDENTITY";
      if (identity == "d") line += " GENERATED BY DEFAULT AS IDENTITY";
      // A stored generated column keeps its expression in pg_attrdef like a default, so
      // attgenerated 's' turns it into GENERATED ALWAYS AS (...) STORED instead of DEFAULT.
      if (generated == "s" && has_default) {
        line += " GENERATED ALWAYS AS (" + std::string(PQgetvalue(cols.get(), r, 3)) + ") STORED";
      } else if (has_default) {
        line += " DEFAULT " + std::string(PQgetvalue(cols.get(), r, 3));
      }
      if (std::string_view(PQgetvalue(cols.get(), r, 2)) == "t") line += " NOT NULL";
      lines.push_back(std::move(line));
      comments.push_back(one_line_comment(PQgetvalue(cols.get(), r, 6)));
    }
    for (int r = 0; r < PQntuples(cons.get()); ++r) {
      lines.push_back("CONSTRAINT " + std::string(PQgetvalue(cons.get(), r, 0)) + " " +
                      PQgetvalue(cons.get(), r, 1));
      // Constraint lines get an empty comment to keep both vectors the same length.
      comments.emplace_back();
    }
    // A column's comment follows its definition (and the comma after it) on the same line.
    std::string out = heading + "CREATE TABLE " + name + " (";
    // The comma for the previous line is written before that line's comment, so lines "id integer"
    // (comment "key") and "name text" give "id integer, -- key" and then "name text".
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out += ",";
      if (i > 0 && !comments[i - 1].empty()) out += " -- " + comments[i - 1];
      out += "\n  " + lines[i];
    }
    // The last line has no comma, so its comment is added after the loop.
    if (!lines.empty() && !comments.back().empty()) out += " -- " + comments.back();
    return out + "\n)";
  }

  std::string quote_identifier(std::string_view name) const override {
    return quote_name(name, '"');
  }

  const AccountPrivileges& account_privileges() const noexcept override { return privileges_; }

 private:
  // A superuser, or a member of one of the roles that reach the server's files and programs
  // (roles that do not exist on older servers are simply not found).
  AccountPrivileges read_privileges(PGconn* conn) const {
    // Any failure while reading is itself recorded as a reason, so an account whose privileges
    // cannot be read counts as privileged.
    AccountPrivileges found;
    try {
      PgResult res =
          query(conn,
                "SELECT r.rolsuper, "
                "(SELECT pg_catalog.string_agg(g.rolname, ',' ORDER BY g.rolname) "
                "FROM pg_catalog.pg_roles g WHERE g.rolname IN ('pg_execute_server_program', "
                "'pg_read_server_files', 'pg_write_server_files') "
                "AND pg_catalog.pg_has_role(r.oid, g.oid, 'MEMBER')), "
                "pg_catalog.quote_ident(current_user), "
                "pg_catalog.quote_ident(pg_catalog.current_database()), "
                "pg_catalog.quote_ident(COALESCE(NULLIF($1, ''), current_schema(), 'public')) "
                "FROM pg_catalog.pg_roles r WHERE r.rolname = current_user",
                {options_.schema});
      // The account must match exactly one row of pg_roles.
      if (PQntuples(res.get()) != 1) throw DatabaseError("the account is not in pg_roles");
      if (std::string_view(PQgetvalue(res.get(), 0, 0)) == "t") {
        found.reasons.push_back("superuser");
      } else if (PQgetisnull(res.get(), 0, 1) == 0) {
        // string_agg gives NULL when the account is in none of the roles, which the isnull check
        // above skips; otherwise the names come comma-separated in name order.
        for (const std::string_view role : text::split(PQgetvalue(res.get(), 0, 1), ',')) {
          if (!role.empty()) found.reasons.push_back("member of " + std::string(role));
        }
      }
      const std::string database = PQgetvalue(res.get(), 0, 3);
      const std::string schema = PQgetvalue(res.get(), 0, 4);
      // The database and schema names come back from quote_ident, so names that need quoting are
      // already quoted in the grant script.
      found.read_only_grants =
          "CREATE ROLE askdb_reader LOGIN PASSWORD 'choose-a-password';\n"
          "GRANT CONNECT ON DATABASE " +
          database +
          " TO askdb_reader;\n"
          "GRANT USAGE ON SCHEMA " +
          schema +
          " TO askdb_reader;\n"
          "GRANT SELECT ON ALL TABLES IN SCHEMA " +
          schema +
          " TO askdb_reader;\n"
          "ALTER DEFAULT PRIVILEGES IN SCHEMA " +
          schema + " GRANT SELECT ON TABLES TO askdb_reader;";
    } catch (const DatabaseError& e) {
      found.reasons.push_back(std::string("the account's privileges could not be read: ") +
                              e.what());
    }
    // Privileged exactly when at least one reason was found.
    found.privileged = !found.reasons.empty();
    return found;
  }

  std::unique_ptr<PgConn> open() const {
    // The port defaults to 5432 when the URI gives none; URI parameters are appended after these
    // entries.
    std::vector<std::pair<std::string, std::string>> params = {
        {"host", uri_.host},
        {"port", std::to_string(uri_.port != 0 ? uri_.port : 5432)},
        {"dbname", uri_.database},
        {"connect_timeout", std::to_string(options_.connect_timeout.count())},
        {"application_name", "askdb"},
        {"client_encoding", "UTF8"},
    };
    if (!uri_.user.empty()) params.emplace_back("user", uri_.user);
    if (!uri_.password.empty()) params.emplace_back("password", uri_.password);
    for (const auto& p : uri_.parameters) params.push_back(p);
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : params) {
      keys.push_back(k.c_str());
      values.push_back(v.c_str());
    }
    // PQconnectdbParams reads both arrays up to a null entry; the c_str pointers stay valid
    // because params outlives the call.
    keys.push_back(nullptr);
    values.push_back(nullptr);
    auto conn = std::make_unique<PgConn>(PQconnectdbParams(keys.data(), values.data(), 0));
    // PQconnectdbParams returns null only when it cannot allocate the connection object.
    if (*conn == nullptr) throw DatabaseError("out of memory while connecting to PostgreSQL");
    if (PQstatus(conn->get()) != CONNECTION_OK)
      throw DatabaseError(trimmed(PQerrorMessage(conn->get())));
    // Set only after the connection succeeds, for the life of this connection.
    PQsetNoticeProcessor(conn->get(), ignore_notice, nullptr);
    // Session settings the result text relies on. Model-written statements run inside a
    // transaction that is always rolled back, and SET is transactional here, so they cannot
    // change these for later statements.
    exec_command(conn->get(),
                 "SET statement_timeout = " + std::to_string(options_.statement_timeout.count()) +
                     "; SET TimeZone = 'UTC'; SET DateStyle = 'ISO, MDY'; "
                     "SET IntervalStyle = 'postgres'; SET bytea_output = 'hex'; "
                     "SET extra_float_digits = 1; SET default_transaction_read_only = on");
    // set_config with quote_ident sets the search path to the schema as one identifier, and false
    // makes it last for the session instead of one transaction.
    if (!options_.schema.empty()) {
      query(conn->get(),
            "SELECT pg_catalog.set_config('search_path', pg_catalog.quote_ident($1), false)",
            {options_.schema});
    }
    return conn;
  }

  // PQexec runs several semicolon-separated commands and returns the last one's result; TUPLES_OK
  // is accepted because the advisory-unlock SELECT ends with rows. A null result takes its message
  // from the connection.
  static void exec_command(PGconn* conn, const std::string& sql) {
    PgResult res(PQexec(conn, sql.c_str()));
    const ExecStatusType status = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
      throw DatabaseError(trimmed(res ? PQresultErrorMessage(res.get()) : PQerrorMessage(conn)));
  }

  // Parameters go as text with types inferred by the server; only a row-returning result is
  // accepted, so this is used for SELECT statements alone.
  static PgResult query(PGconn* conn, const char* sql, const std::vector<std::string>& params) {
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    PgResult res(PQexecParams(conn, sql, static_cast<int>(values.size()), nullptr, values.data(),
                              nullptr, nullptr, 0));
    if (!res || PQresultStatus(res.get()) != PGRES_TUPLES_OK)
      throw DatabaseError(trimmed(res ? PQresultErrorMessage(res.get()) : PQerrorMessage(conn)));
    return res;
  }

  // The row is read as wide as the types recorded from the first result; nulls are checked before
  // any conversion.
  static void write_row(PGresult* res, int r, const std::vector<Oid>& types, RowSink& out,
                        std::string& scratch) {
    out.begin_row();
    for (int c = 0; c < static_cast<int>(types.size()); ++c) {
      if (PQgetisnull(res, r, c)) {
        out.null();
        continue;
      }
      // The length comes from PQgetlength, so the view covers the whole text value.
      const std::string_view v(PQgetvalue(res, r, c),
                               static_cast<std::size_t>(PQgetlength(res, r, c)));
      switch (types[c]) {
        case kBool:
          out.boolean(v == "t");
          break;
        case kInt2:
        case kInt4:
        case kInt8:
        case kOid:
          out.int_text(v);
          break;
        case kFloat4:
        case kFloat8:
          out.float_text(v);
          break;
        case kNumeric:
          out.decimal_text(v);
          break;
        case kDate:
          out.date_text(v);
          break;
        case kTimestamp:
        case kTimestamptz:
          out.datetime_text(v);
          break;
        case kTime:
          out.time_text(v);
          break;
        case kBytea:
          // scratch is reused for every bytea value of the statement, and a value not in hex form
          // goes to the sink as text.
          if (decode_bytea(v, scratch)) {
            out.bytes(scratch);
          } else {
            out.text(v);
          }
          break;
        default:
          out.text(v);
      }
    }
    out.end_row();
  }

  // Returned by reference from dialect(), so it lives as long as the backend.
  std::string dialect_ = "postgresql";
  ParsedUri uri_;
  DatabaseOptions options_;
  AccountPrivileges privileges_;
  // Mutable so the const methods can lease connections.
  mutable ConnectionPool<PgConn> pool_;
};

}  // namespace

// Builds a backend that has already connected once, so connection and login errors surface here.
std::unique_ptr<Backend> make_postgres_backend(const ParsedUri& uri,
                                               const DatabaseOptions& options) {
  return std::make_unique<PostgresBackend>(uri, options);
}

}  // namespace sql_database
