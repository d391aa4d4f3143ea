#pragma once

// What the people who keep a database have written about it, beside its catalog: descriptions of
// tables and columns, business terms and verified question/SQL pairs. The wrapper shows the
// descriptions in its schema text as SQL comments; the components that answer questions match
// the terms and examples against a question. Reading and checking a notes file is the knowledge
// library's work; this is only the content.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql_database/export.hpp"

namespace sql_database {

struct SQL_DATABASE_EXPORT ColumnNote {
  std::string column;
  std::string description;
  int line = 0;  // in the notes file; 0 when not from a file
  bool operator==(const ColumnNote&) const = default;
};

struct SQL_DATABASE_EXPORT TableNote {
  std::string table;
  std::string description;  // "" when only columns are described
  std::vector<ColumnNote> columns;
  int line = 0;
  bool operator==(const TableNote&) const = default;
};

struct SQL_DATABASE_EXPORT GlossaryTerm {
  std::string term;
  std::string meaning;
  std::vector<std::string> tables;  // the tables the term is about; may be empty
  int line = 0;
  bool operator==(const GlossaryTerm&) const = default;
};

struct SQL_DATABASE_EXPORT VerifiedExample {
  std::string question;
  std::string sql;
  int line = 0;
  bool operator==(const VerifiedExample&) const = default;
};

struct SQL_DATABASE_EXPORT DatabaseNotes {
  // Where the notes were read from (a file path), for messages; may be empty.
  std::string source;
  std::vector<TableNote> tables;
  std::vector<GlossaryTerm> glossary;
  std::vector<VerifiedExample> examples;
  // Most characters of matched terms and examples added after the schemas of a question.
  std::size_t max_context_chars = 4000;
  // Most verified examples added for one question (the closest ones).
  std::size_t max_examples = 3;

  bool empty() const noexcept { return tables.empty() && glossary.empty() && examples.empty(); }
  // The note of `table` (exact name first, else the one name equal apart from ASCII letter
  // case), or nullptr.
  const TableNote* table_note(std::string_view table) const noexcept;
  bool operator==(const DatabaseNotes&) const = default;
};

}  // namespace sql_database
