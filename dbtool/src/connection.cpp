/*
 * Connection and Cursor are handles over Impl objects: a Connection owns a shared_ptr to its Impl,
 * and every Cursor it opens shares that same Impl, so closing or replacing the connection is seen
 * by its cursors through check_open. A cursor's execute clears the previous result and read
 * position, runs the statement through the shared Impl and keeps the whole result. fetchall then
 * hands out the rows not yet taken. The detail helpers build error text, parse numeric cells and
 * find the library's directory.
 */
#include <charconv>
#include <filesystem>
#include <iostream>

#include "internal.hpp"
#include "process/location.hpp"
#include "text/text.hpp"

namespace dbtool {

// ---------------------------------------------------------------------------------------------
// Connection

StatementResult Connection::Impl::run_params(const std::string&, const std::vector<std::string>&,
                                             RowKind) {
  // Used by every backend whose Impl does not override run_params, so passing parameters there
  // fails with a DatabaseError.
  throw DatabaseError("statement parameters are supported on PostgreSQL connections only");
}

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The current Impl is closed before it is replaced; cursors sharing it then fail their open
    // check.
    close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
// Closing here also closes the Impl that surviving cursors still share.
Connection::~Connection() { close(); }

Cursor Connection::cursor() {
  if (!impl_) throw DatabaseError("connection already closed");
  return cursor(impl_->default_kind);
}

Cursor Connection::cursor(RowKind kind) {
  // Unlike commit or rollback, opening a cursor also refuses an Impl that was closed but is still
  // held.
  if (!impl_ || impl_->closed()) throw DatabaseError("connection already closed");
  return Cursor(std::make_unique<Cursor::Impl>(impl_, kind));
}

void Connection::commit() {
  if (!impl_) throw DatabaseError("connection already closed");
  impl_->commit();
}

void Connection::rollback() {
  if (!impl_) throw DatabaseError("connection already closed");
  impl_->rollback();
}

void Connection::set_autocommit(bool on) {
  if (!impl_) throw DatabaseError("connection already closed");
  impl_->set_autocommit(on);
}

void Connection::close() noexcept {
  if (impl_) impl_->close();
}

// A moved-from Connection has no Impl and counts as closed.
bool Connection::closed() const noexcept { return !impl_ || impl_->closed(); }

// ---------------------------------------------------------------------------------------------
// Cursor

void Cursor::Impl::check_open() const {
  if (is_closed) throw DatabaseError("cursor already closed");
  if (conn->closed()) throw DatabaseError("connection already closed");
}

Cursor::Cursor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Cursor::Cursor(Cursor&&) noexcept = default;
Cursor& Cursor::operator=(Cursor&&) noexcept = default;
Cursor::~Cursor() = default;

void Cursor::execute(const std::string& sql) {
  if (!impl_) throw DatabaseError("cursor already closed");
  impl_->check_open();
  // Clearing first means that if run throws, the cursor holds an empty result instead of the
  // previous statement's rows.
  impl_->result = StatementResult{};
  impl_->next_row = 0;
  impl_->result = impl_->conn->run(sql, impl_->kind);
}

void Cursor::execute(const std::string& sql, const std::vector<std::string>& params) {
  if (!impl_) throw DatabaseError("cursor already closed");
  impl_->check_open();
  impl_->result = StatementResult{};
  impl_->next_row = 0;
  impl_->result = impl_->conn->run_params(sql, params, impl_->kind);
}

bool Cursor::has_result_set() const { return impl_ && impl_->result.has_result_set; }

std::vector<std::string> Cursor::columns() const {
  return impl_ ? impl_->result.columns : std::vector<std::string>{};
}

std::int64_t Cursor::rowcount() const { return impl_ ? impl_->result.rowcount : -1; }

Value Cursor::fetchall() {
  // Only the cursor's own state is checked: the rows are already held, so they can be fetched
  // after the connection closes.
  if (!impl_ || impl_->is_closed) throw DatabaseError("cursor already closed");
  Value rows = Value::array();
  Value& all = impl_->result.rows;
  // Rows are moved out, so a second fetchall returns an empty array. With 5 rows and next_row 2,
  // rows 2 to 4 are returned and next_row becomes 5.
  for (std::size_t i = impl_->next_row; i < all.size(); ++i) rows.push_back(std::move(all[i]));
  impl_->next_row = all.size();
  return rows;
}

void Cursor::close() noexcept {
  if (!impl_) return;
  impl_->is_closed = true;
  // Closing releases the held rows and columns.
  impl_->result = StatementResult{};
}

bool Cursor::closed() const noexcept { return !impl_ || impl_->is_closed; }

// ---------------------------------------------------------------------------------------------
// Helpers

namespace detail {

void check_no_nul(const std::optional<std::string>& text, std::string_view what) {
  if (text && text->find('\0') != std::string::npos) {
    throw std::invalid_argument(std::string(what) +
                                " holds a NUL character, which the database clients cannot pass");
  }
}

std::string trim_trailing_space(std::string message) {
  // trim_end yields the kept prefix, so resizing to its length drops the trailing whitespace:
  // "login failed \n" becomes "login failed".
  message.resize(text::trim_end(message, " \t\n\r").size());
  return message;
}

std::string timeout_note(std::chrono::seconds timeout) {
  return " (connection attempt ended by the " + std::to_string(timeout.count()) +
         " s connect timeout)";
}

Value parse_double(const char* data, std::size_t length) {
  double number = 0;
  auto [end, error] = std::from_chars(data, data + length, number);
  // The whole text must parse: "1.5x" stops before the x and is returned as text, and an empty
  // cell fails and becomes an empty string.
  if (error == std::errc() && end == data + length) return number;
  return std::string(data, length);
}

void print_line(const std::string& line) { std::cout << line << '\n' << std::flush; }

std::string library_directory() {
  return process::directory_of(reinterpret_cast<const void*>(&library_directory));
}

}  // namespace detail
}  // namespace dbtool
