#pragma once

// The notes file of a database, in TOML:
//
//   max_context_chars = 4000        # optional: budget of the terms and examples of a question
//   max_examples = 3                # optional: closest examples given per question
//   [tables.Invoice]
//   description = "One row per sale; Total includes tax."
//   [tables.Invoice.columns]
//   InvoiceDate = "When the sale was made (UTC)."
//   [[glossary]]
//   term = "big spender"
//   meaning = "a customer whose invoices add up to more than 40"
//   tables = ["Customer", "Invoice"]     # optional
//   [[examples]]
//   question = "How many customers live in Canada?"
//   sql = "SELECT COUNT(*) FROM Customer WHERE Country = 'Canada'"
//
// Every entry keeps its line in the file, for the messages of the notes check.

#include <stdexcept>
#include <string>
#include <string_view>

#include "knowledge/export.hpp"
#include "sql_database/database_notes.hpp"

namespace knowledge {

// A notes file that cannot be read or does not have the layout above. what() is
// "FILE:LINE: what was wrong; what was expected" (the line left out when the file could not be
// read at all).
class KNOWLEDGE_EXPORT NotesError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the TOML text of a notes file; `source` names it in messages. Unknown keys are errors
// (a misspelt "glosary" would otherwise be dropped without a word). Throws NotesError.
KNOWLEDGE_EXPORT sql_database::DatabaseNotes parse_notes(std::string_view toml_text,
                                                         const std::string& source);

// Reads the notes file at `path`. Throws NotesError.
KNOWLEDGE_EXPORT sql_database::DatabaseNotes read_notes_file(const std::string& path);

}  // namespace knowledge
