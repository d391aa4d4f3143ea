/*
 * Turns a table's notes into "--" comments beside its CREATE statement. annotate_statement splits
 * the statement into lines and puts each column description at the end of the first line after the
 * head that starts with that column and has no description yet. A description that finds no such
 * line is appended after the statement, but only when the name occurs there as a whole identifier.
 * table_note looks a table's note up by exact name first, then by ASCII case-insensitive name, and
 * finds none when that match is ambiguous.
 */
#include "schema_comments.hpp"

#include <vector>

#include "text/text.hpp"

namespace sql_database {

namespace {

bool is_identifier_char(char c) noexcept {
  // Bytes 0x80 and above count as identifier characters, so a name followed by a UTF-8 letter is
  // not taken to end there.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

char ascii_lower_char(char c) noexcept {
  // Only ASCII letters are folded; every other byte, UTF-8 ones included, must match exactly.
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  return true;
}

// Whether `line`, blanks aside, starts with the definition of `column`: the name bare (then
// followed by something that cannot continue an identifier) or between the quotes of any dialect.
bool starts_with_column(std::string_view line, std::string_view column) {
  line = text::trim_start(line);
  if (line.empty()) return false;
  const char open = line.front();
  // For example, "[Order Id] INTEGER" opens with '[', so the name runs to ']' and is "Order Id"; a
  // name in '"' or '`' ends at the same character it opens with.
  const char close = open == '[' ? ']' : open;
  if (open == '"' || open == '`' || open == '[') {
    line.remove_prefix(1);
    const std::size_t end = line.find(close);
    return end != std::string_view::npos && equal_ignoring_case(line.substr(0, end), column);
  }
  if (line.size() < column.size() || !equal_ignoring_case(line.substr(0, column.size()), column))
    return false;
  // For example, column "id" matches "id INTEGER" and "id," but not "identifier TEXT", where 'e'
  // could continue the name.
  return line.size() == column.size() || !is_identifier_char(line[column.size()]);
}

// Whether `name` occurs in `text` as a whole identifier, ASCII letter case ignored.
bool mentions(std::string_view text, std::string_view name) {
  if (name.empty()) return false;
  const std::string lower_text = text::ascii_lower(text);
  const std::string lower_name = text::ascii_lower(name);
  // Each search restarts one past the last hit, so "id" in "uid, id" is rejected at 1, where 'u'
  // precedes it, and accepted at 5.
  for (std::size_t pos = lower_text.find(lower_name); pos != std::string::npos;
       pos = lower_text.find(lower_name, pos + 1)) {
    const bool starts = pos == 0 || !is_identifier_char(lower_text[pos - 1]);
    const std::size_t end = pos + lower_name.size();
    const bool ends = end == lower_text.size() || !is_identifier_char(lower_text[end]);
    if (starts && ends) return true;
  }
  return false;
}

}  // namespace

std::string one_line_comment(std::string_view text) { return text::collapse_blanks(text); }

std::string comment_lines(std::string_view text) {
  std::string out;
  for (const std::string_view line : text::split(text, '\n')) {
    const std::string one = one_line_comment(line);
    if (!one.empty()) out += "-- " + one + "\n";
  }
  return out;
}

std::string annotate_statement(std::string_view statement, const TableNote& note) {
  std::vector<std::string> lines;
  for (const std::string_view line : text::split(statement, '\n')) lines.emplace_back(line);
  std::vector<bool> annotated(lines.size(), false);
  std::string trailing;
  for (const ColumnNote& column : note.columns) {
    const std::string description = one_line_comment(column.description);
    if (description.empty()) continue;
    bool placed = false;
    // The first line is the statement's head ("CREATE TABLE name ("), never a column.
    for (std::size_t i = 1; i < lines.size() && !placed; ++i) {
      // annotated keeps one description per line, so when two notes name the same column, the
      // second one becomes a trailing comment.
      if (annotated[i] || !starts_with_column(lines[i], column.column)) continue;
      lines[i] += " -- " + description;
      annotated[i] = true;
      placed = true;
    }
    if (!placed && mentions(statement, column.column))
      trailing += "\n-- " + column.column + ": " + description;
  }
  // The table's description comes first, each of its lines ending in a line break, so the
  // statement still starts on a line of its own.
  return comment_lines(note.description) + text::join(lines, "\n") + trailing;
}

const TableNote* DatabaseNotes::table_note(std::string_view table) const noexcept {
  // An exact match wins, so "Orders" finds its own note even when a note "orders" also exists.
  for (const TableNote& note : tables)
    if (note.table == table) return &note;
  const TableNote* found = nullptr;
  for (const TableNote& note : tables) {
    if (!equal_ignoring_case(note.table, table)) continue;
    if (found != nullptr) return nullptr;  // two notes differ only in case: neither is meant
    found = &note;
  }
  return found;
}

}  // namespace sql_database
