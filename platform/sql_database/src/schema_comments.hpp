#pragma once

// Comments in the schema text: what the catalog's comments and a notes file's descriptions look
// like beside a CREATE statement. A comment is always a "--" comment to the end of its line, so
// that it can hold any text (a "*/" included) without changing how the statement reads.

#include <string>
#include <string_view>

#include "sql_database/database_notes.hpp"

namespace sql_database {

// The text on one line: line breaks and tabs become blanks, runs of blanks one blank, surrounding
// blanks dropped. "" for a text of blanks.
std::string one_line_comment(std::string_view text);

// "-- " and each non-blank line of `text`, each ending in a line break; "" for a text of blanks.
std::string comment_lines(std::string_view text);

// `statement` (a CREATE statement as the database gives it) with the note's descriptions: the
// table's above the statement, each column's at the end of the line that starts with the
// column's name (quoted or not, ASCII letter case ignored). Descriptions of columns that start no
// line (a statement written on one line) follow the statement, one "-- column: ..." line each.
// Columns the statement does not mention are left out (the notes check names them).
std::string annotate_statement(std::string_view statement, const TableNote& note);

}  // namespace sql_database
