/*
 * Turns the TOML text of a notes file into DatabaseNotes using toml++. parse_notes rewrites toml++
 * syntax errors, and Reader rewrites every layout error, through fail into "source:line: message"
 * NotesErrors. Reader walks the root table: it rejects unknown keys, checks the type of each
 * value, and records the line of each table note, column, glossary entry and example.
 * read_notes_file only loads the bytes and hands them to parse_notes, with the path as the source
 * name.
 */
#include "knowledge/notes_file.hpp"

#include <toml++/toml.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace knowledge {

namespace {

using sql_database::DatabaseNotes;

// Turns a place in the file and a message into the error.
[[noreturn]] void fail(const std::string& source, const toml::source_region& where,
                       const std::string& message) {
  // Only the first line of the region is reported.
  throw NotesError(source + ":" + std::to_string(where.begin.line) + ": " + message);
}

// The line is narrowed to int because the note types store their line as int.
int line_of(const toml::node& node) { return static_cast<int>(node.source().begin.line); }

// Names the kind of value found, for "must be X, not Y" messages; every node type not listed, date
// and time values among them, falls to the default.
const char* kind_of(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a text";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a number";
    case toml::node_type::boolean:
      return "true or false";
    default:
      return "a date or time";
  }
}

// Holds only the source name for messages. Each helper either returns the checked value or throws
// through fail, so callers never see a node of the wrong type.
class Reader {
 public:
  explicit Reader(std::string source) : source_(std::move(source)) {}

  std::string text(const toml::node& node, const std::string& what) const {
    if (const auto* s = node.as_string()) return s->get();
    // fail is [[noreturn]], so no return statement is needed after it.
    fail(source_, node.source(), what + " must be a text in quotes, not " + kind_of(node));
  }

  const toml::table& table(const toml::node& node, const std::string& what) const {
    if (const auto* t = node.as_table()) return *t;
    fail(source_, node.source(), what + " must be a table, not " + kind_of(node));
  }

  std::size_t count(const toml::node& node, const std::string& what) const {
    const auto* i = node.as_integer();
    // A float such as 3.0 gives a null as_integer and is rejected too. Negatives are rejected
    // before the cast, so the cast to size_t cannot wrap.
    if (i == nullptr || i->get() < 0)
      fail(source_, node.source(), what + " must be a whole number of at least 0");
    return static_cast<std::size_t>(i->get());
  }

  // The tables of an array of tables ("[[glossary]]").
  std::vector<const toml::table*> entries(const toml::node& node, const std::string& what) const {
    const auto* array = node.as_array();
    // A single [glossary] table or a plain key gives a non-array; the message points to the
    // [[glossary]] form instead.
    if (array == nullptr)
      fail(source_, node.source(),
           what + " must be written as [[" + what + "]] entries, not " + kind_of(node));
    std::vector<const toml::table*> out;
    for (const toml::node& entry : *array) {
      const auto* t = entry.as_table();
      // This catches inline arrays of non-tables, such as glossary = [1].
      if (t == nullptr)
        fail(source_, entry.source(), "each " + what + " entry must be a table of keys");
      out.push_back(t);
    }
    return out;
  }

  // Fails on a key the entry may not hold, naming the ones it may.
  void only_keys(const toml::table& t, std::initializer_list<std::string_view> allowed,
                 const std::string& what) const {
    // Stops at the first unknown key. The message lists the allowed keys in the order the caller
    // passed them.
    for (const auto& [key, node] : t) {
      bool known = false;
      for (std::string_view a : allowed) known = known || key.str() == a;
      if (known) continue;
      std::string list;
      for (std::string_view a : allowed)
        list += std::string(list.empty() ? "" : ", ") + "'" + std::string(a) + "'";
      fail(source_, key.source(),
           "unknown key '" + std::string(key.str()) + "' in " + what + "; expected " + list);
    }
  }

  // The text under `key`, which must be there and hold something.
  std::string required_text(const toml::table& t, std::string_view key, const std::string& what,
                            const toml::source_region& where) const {
    // A missing key has no node of its own, so the error is placed at `where`, the region of the
    // enclosing entry.
    const toml::node* node = t.get(key);
    if (node == nullptr)
      fail(
          source_, where,
          what + " has no '" + std::string(key) + "'; expected " + std::string(key) + " = \"...\"");
    std::string value = text(*node, what + "'s " + std::string(key));
    // A value holding only spaces, tabs or line breaks counts as empty; a value that passes is
    // returned untrimmed.
    if (value.find_first_not_of(" \t\r\n") == std::string::npos)
      fail(source_, node->source(), what + "'s " + std::string(key) + " is empty");
    return value;
  }

  DatabaseNotes read(const toml::table& root) const {
    DatabaseNotes notes;
    notes.source = source_;
    // Root keys are checked first, so a misspelt top-level key is reported before any error inside
    // the entries.
    only_keys(root, {"tables", "glossary", "examples", "max_context_chars", "max_examples"},
              "the notes file");
    // Absent limits leave the defaults of DatabaseNotes in place.
    if (const toml::node* n = root.get("max_context_chars"))
      notes.max_context_chars = count(*n, "max_context_chars");
    if (const toml::node* n = root.get("max_examples"))
      notes.max_examples = count(*n, "max_examples");
    if (const toml::node* n = root.get("tables")) read_tables(table(*n, "tables"), notes);
    if (const toml::node* n = root.get("glossary")) {
      for (const toml::table* entry : entries(*n, "glossary")) {
        only_keys(*entry, {"term", "meaning", "tables"}, "a glossary entry");
        sql_database::GlossaryTerm term;
        term.line = line_of(*entry);
        term.term = required_text(*entry, "term", "a glossary entry", entry->source());
        // The term is read first because the meaning's error message names it.
        term.meaning =
            required_text(*entry, "meaning", "glossary term '" + term.term + "'", entry->source());
        if (const toml::node* tables = entry->get("tables")) {
          const auto* array = tables->as_array();
          if (array == nullptr)
            fail(source_, tables->source(),
                 "the tables of glossary term '" + term.term +
                     "' must be a list of table names, e.g. tables = [\"Customer\"]");
          // Each element must be text; unlike term and meaning, table names are not checked for
          // being empty.
          for (const toml::node& name : *array)
            term.tables.push_back(text(name, "a table name of glossary term '" + term.term + "'"));
        }
        notes.glossary.push_back(std::move(term));
      }
    }
    if (const toml::node* n = root.get("examples")) {
      for (const toml::table* entry : entries(*n, "examples")) {
        only_keys(*entry, {"question", "sql"}, "an example");
        sql_database::VerifiedExample example;
        example.line = line_of(*entry);
        example.question = required_text(*entry, "question", "an example", entry->source());
        example.sql =
            required_text(*entry, "sql", "the example '" + example.question + "'", entry->source());
        notes.examples.push_back(std::move(example));
      }
    }
    return notes;
  }

 private:
  void read_tables(const toml::table& tables, DatabaseNotes& notes) const {
    for (const auto& [name, node] : tables) {
      const std::string table_name(name.str());
      const std::string what = "[tables." + table_name + "]";
      const toml::table& t = table(node, what);
      only_keys(t, {"description", "columns"}, what);
      sql_database::TableNote note;
      note.table = table_name;
      note.line = static_cast<int>(name.source().begin.line);
      // A description is optional here and may be empty, which is what notes_skeleton writes.
      if (const toml::node* d = t.get("description"))
        note.description = text(*d, what + " description");
      if (const toml::node* c = t.get("columns")) {
        for (const auto& [column, description] : table(*c, "[tables." + table_name + ".columns]")) {
          // Each column keeps the line of its key, for the column messages of check_notes.
          note.columns.push_back({std::string(column.str()),
                                  text(description, "the description of column " + table_name +
                                                        "." + std::string(column.str())),
                                  static_cast<int>(column.source().begin.line)});
        }
      }
      notes.tables.push_back(std::move(note));
    }
  }

  std::string source_;
};

}  // namespace

DatabaseNotes parse_notes(std::string_view toml_text, const std::string& source) {
  toml::table root;
  try {
    // toml++ reports syntax errors by throwing parse_error; the handler rewrites them into the
    // same FILE:LINE form as layout errors.
    root = toml::parse(toml_text, source);
  } catch (const toml::parse_error& e) {
    fail(source, e.source(), std::string(e.description()));
  }
  return Reader(source).read(root);
}

DatabaseNotes read_notes_file(const std::string& path) {
  std::error_code ec;
  // The error_code overloads keep a failing stat from throwing. A directory gets its own message;
  // a missing path falls through to the open below, which fails with the errno text.
  if (std::filesystem::exists(path, ec) && !std::filesystem::is_regular_file(path, ec))
    throw NotesError(path + ": not a file; the notes file must be a TOML file");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw NotesError(path + ": cannot read the notes file (" + std::strerror(errno) + ")");
  std::ostringstream text;
  // The whole file is read in binary mode, so the bytes reach toml++ unchanged.
  text << in.rdbuf();
  return parse_notes(text.str(), path);
}

}  // namespace knowledge
