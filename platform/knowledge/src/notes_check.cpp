/*
 * Writes a starting notes file from the database's catalog, and checks a parsed notes file against
 * that catalog. notes_skeleton emits one table section per catalog table with an empty description
 * and a columns subtable, then commented-out glossary and example entries. check_notes reads the
 * catalog once and makes three passes: table and column notes, glossary table names, then example
 * SQL run through db.query. It then stable-sorts the problems by line so they come out in file
 * order.
 */
#include "knowledge/notes_check.hpp"

#include <toml++/toml.h>

#include <algorithm>

#include "text/text.hpp"

namespace knowledge {

namespace {

// A TOML key: bare when it may be, else a basic string (toml++ escapes it).
std::string toml_key(const std::string& name) {
  // Bare TOML keys are ASCII letters, digits, '_' and '-', with at least one character; an empty
  // name or "Invoice Line" is written as a quoted string instead.
  const bool bare = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
  if (bare) return name;
  std::ostringstream out;
  out << toml::value<std::string>(name);
  return out.str();
}

// Where a name differs from a catalog name only in letter case, it is that name; notes are
// written by people, and the schema text is matched the same way.
const sql_database::TableSchema* find_table(const std::vector<sql_database::TableSchema>& schemas,
                                            const std::string& name) {
  // The exact pass runs first, so when two catalog tables differ only in case, the one spelt
  // exactly as in the notes wins.
  for (const auto& s : schemas)
    if (s.name == name) return &s;
  for (const auto& s : schemas)
    if (text::ascii_lower(s.name) == text::ascii_lower(name)) return &s;
  return nullptr;
}

}  // namespace

std::string notes_skeleton(const sql_database::CustomSQLDatabase& db) {
  std::string out =
      "# Notes about the database " + db.database_name() +
      ", for askdb. Describe what a name does not say: units, which of two\n"
      "# look-alike columns counts, what a code means. Empty descriptions are left out.\n";
  for (const auto& table : db.get_table_schemas()) {
    const std::string key = toml_key(table.name);
    out += "\n[tables." + key + "]\ndescription = \"\"\n";
    // A table with no columns gets no [tables.X.columns] subtable.
    if (table.columns.empty()) continue;
    out += "[tables." + key + ".columns]\n";
    for (const auto& column : table.columns) out += toml_key(column.name) + " = \"\"\n";
  }
  out +=
      "\n# Business terms: what a word means in this database.\n"
      "# [[glossary]]\n"
      "# term = \"big spender\"\n"
      "# meaning = \"a customer whose invoices add up to more than 40\"\n"
      "# tables = [\"Customer\", \"Invoice\"]\n"
      "\n# Verified examples: a question and the SQL that answers it.\n"
      "# [[examples]]\n"
      "# question = \"How many customers live in Canada?\"\n"
      "# sql = \"SELECT COUNT(*) FROM Customer WHERE Country = 'Canada'\"\n";
  return out;
}

std::vector<NotesProblem> check_notes(const sql_database::DatabaseNotes& notes,
                                      const sql_database::CustomSQLDatabase& db) {
  // The catalog is read once and shared by all three passes; a DatabaseError from it propagates
  // out of check_notes.
  const std::vector<sql_database::TableSchema> schemas = db.get_table_schemas();
  std::vector<std::string> usable;
  for (const auto& s : schemas) usable.push_back(s.name);
  // "none" keeps the message readable when the catalog lists no tables.
  const std::string usable_text = usable.empty() ? "none" : text::join(usable, ", ");

  std::vector<NotesProblem> problems;
  for (const auto& note : notes.tables) {
    const auto* table = find_table(schemas, note.table);
    if (table == nullptr) {
      problems.push_back({note.line, "unknown table '" + note.table +
                                         "'; the database's tables are: " + usable_text});
      // The columns of an unknown table are not checked, since there is no column list to compare
      // them with.
      continue;
    }
    std::vector<std::string> columns;
    for (const auto& c : table->columns) columns.push_back(c.name);
    for (const auto& column : note.columns) {
      // A bool is all that is needed here, so a single case-insensitive comparison is enough,
      // without the exact-first pass of find_table.
      const bool known = std::any_of(columns.begin(), columns.end(), [&](const std::string& c) {
        return text::ascii_lower(c) == text::ascii_lower(column.column);
      });
      if (!known)
        problems.push_back({column.line, "unknown column '" + column.column + "' of table " +
                                             table->name +
                                             "; its columns are: " + text::join(columns, ", ")});
    }
  }
  for (const auto& term : notes.glossary) {
    for (const auto& name : term.tables) {
      if (find_table(schemas, name) == nullptr)
        problems.push_back({term.line, "glossary term '" + term.term + "' names unknown table '" +
                                           name + "'; the database's tables are: " + usable_text});
    }
  }
  for (const auto& example : notes.examples) {
    try {
      // The result is discarded; only whether the query throws DatabaseError matters. Any other
      // exception propagates.
      db.query(example.sql, 1);
    } catch (const sql_database::DatabaseError& e) {
      problems.push_back(
          {example.line, "the SQL of the example '" + example.question + "' fails: " + e.what()});
    }
  }
  // The passes produce problems grouped by kind. Sorting by line merges them into file order, and
  // stability keeps several problems on one line (a glossary term naming two unknown tables) in
  // the order they were found.
  std::stable_sort(problems.begin(), problems.end(),
                   [](const NotesProblem& a, const NotesProblem& b) { return a.line < b.line; });
  return problems;
}

}  // namespace knowledge
