#pragma once

#include <string>
#include <vector>

#include "knowledge/export.hpp"
#include "sql_database/custom_sql_database.hpp"
#include "sql_database/database_notes.hpp"

namespace knowledge {

// A notes file for `db`: every usable table with an empty description and every column of it
// with an empty description, in the catalog's order, and commented-out glossary and example
// entries showing their layout. Names that TOML cannot write bare are quoted. Throws
// sql_database::DatabaseError.
KNOWLEDGE_EXPORT std::string notes_skeleton(const sql_database::CustomSQLDatabase& db);

struct KNOWLEDGE_EXPORT NotesProblem {
  int line = 0;  // in the notes file
  std::string message;
};

// What in `notes` does not hold for `db`, in the order of the file's lines: tables and columns
// the database does not have (named with the usable ones, or the table's columns), glossary
// entries naming unknown tables, and examples whose SQL fails when run read-only (with the
// database's message). Examples run under the database's statement timeout, one at a time.
// Throws sql_database::DatabaseError when the catalog cannot be read.
KNOWLEDGE_EXPORT std::vector<NotesProblem> check_notes(const sql_database::DatabaseNotes& notes,
                                                       const sql_database::CustomSQLDatabase& db);

}  // namespace knowledge
