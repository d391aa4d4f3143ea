// Reading notes files: the documented layout, and a clear error naming the line for each kind of
// mistake.

#include "knowledge/notes_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "test_support/files.hpp"

namespace knowledge {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const char* const kNotes = R"(max_context_chars = 1500

[tables.Invoice]
description = "One row per sale; Total includes tax."
[tables.Invoice.columns]
InvoiceDate = "When the sale was made (UTC)."

[[glossary]]
term = "big spender"
meaning = "a customer whose invoices add up to more than 40"
tables = ["Customer", "Invoice"]

[[examples]]
question = "How many customers live in Canada?"
sql = "SELECT COUNT(*) FROM Customer WHERE Country = 'Canada'"
)";

// The text sets no max_examples, so the 3 expected here is the parser's default. A column note
// keeps its key's line (6). Tables, glossary terms and examples keep their header's line.
TEST(NotesFileTest, TheDocumentedLayoutIsRead) {
  const sql_database::DatabaseNotes notes = parse_notes(kNotes, "shop.toml");
  EXPECT_EQ(notes.source, "shop.toml");
  EXPECT_EQ(notes.max_context_chars, 1500u);
  EXPECT_EQ(notes.max_examples, 3u);
  ASSERT_EQ(notes.tables.size(), 1u);
  EXPECT_EQ(notes.tables[0].table, "Invoice");
  EXPECT_EQ(notes.tables[0].description, "One row per sale; Total includes tax.");
  EXPECT_EQ(notes.tables[0].line, 3);
  ASSERT_EQ(notes.tables[0].columns.size(), 1u);
  EXPECT_EQ(notes.tables[0].columns[0],
            (sql_database::ColumnNote{"InvoiceDate", "When the sale was made (UTC).", 6}));
  ASSERT_EQ(notes.glossary.size(), 1u);
  EXPECT_EQ(notes.glossary[0],
            (sql_database::GlossaryTerm{"big spender",
                                        "a customer whose invoices add up to more than 40",
                                        {"Customer", "Invoice"},
                                        8}));
  ASSERT_EQ(notes.examples.size(), 1u);
  EXPECT_EQ(notes.examples[0].question, "How many customers live in Canada?");
  EXPECT_EQ(notes.examples[0].line, 13);
}

// read_notes_file must equal parse_notes on the same text, with the path as the source. For a
// missing file, the error starts with the path and a fixed phrase, and the system's reason follows
// in parentheses. That is why only the start is compared.
TEST(NotesFileTest, AFileIsReadFromDiskAndAMissingOneIsNamed) {
  test_support::TempDir dir;
  const std::string path = dir.str() + "/notes.toml";
  // The temporary stream is flushed and closed at the end of this statement, before the file is
  // read.
  std::ofstream(path) << kNotes;
  EXPECT_EQ(read_notes_file(path), parse_notes(kNotes, path));
  try {
    read_notes_file(dir.str() + "/none.toml");
    FAIL() << "no error";
  } catch (const NotesError& e) {
    EXPECT_THAT(e.what(), StartsWith(dir.str() + "/none.toml: cannot read the notes file ("));
  }
}

// One malformed file. `name` becomes the test's suffix, and `message` must equal what() exactly,
// including the "n.toml:LINE: " prefix.
struct MalformedCase {
  std::string name;
  std::string text;
  std::string message;  // the whole what()
};

class MalformedNotesTest : public ::testing::TestWithParam<MalformedCase> {};

// A parse that returns instead of throwing fails the test. A NotesError's full text is compared
// with the case's message.
TEST_P(MalformedNotesTest, TheErrorNamesTheLineAndWhatWasExpected) {
  try {
    parse_notes(GetParam().text, "n.toml");
    FAIL() << "no error";
  } catch (const NotesError& e) {
    EXPECT_EQ(e.what(), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, MalformedNotesTest,
    ::testing::Values(
        MalformedCase{
            "not_toml", "[tables.Invoice]\ndescription = \"open\n",
            "n.toml:2: Error while parsing string: unescaped control characters other than TAB "
            "(U+0009) are explicitly prohibited"},
        MalformedCase{"misspelt_section", "\n[[glosary]]\nterm = \"x\"\n",
                      "n.toml:2: unknown key 'glosary' in the notes file; expected 'tables', "
                      "'glossary', 'examples', 'max_context_chars', 'max_examples'"},
        MalformedCase{"description_not_text", "[tables.Invoice]\ndescription = 3\n",
                      "n.toml:2: [tables.Invoice] description must be a text in quotes, not an "
                      "integer"},
        MalformedCase{"column_not_text", "[tables.Invoice.columns]\nTotal = [\"a\"]\n",
                      "n.toml:2: the description of column Invoice.Total must be a text in "
                      "quotes, not an array"},
        MalformedCase{"term_without_meaning", "[[glossary]]\nterm = \"big spender\"\n",
                      "n.toml:1: glossary term 'big spender' has no 'meaning'; expected meaning "
                      "= \"...\""},
        MalformedCase{"glossary_as_table", "[glossary]\nterm = \"x\"\n",
                      "n.toml:1: glossary must be written as [[glossary]] entries, not a table"},
        MalformedCase{"tables_not_a_list",
                      "[[glossary]]\nterm = \"t\"\nmeaning = \"m\"\ntables = \"Customer\"\n",
                      "n.toml:4: the tables of glossary term 't' must be a list of table names, "
                      "e.g. tables = [\"Customer\"]"},
        MalformedCase{"empty_sql", "[[examples]]\nquestion = \"q\"\nsql = \"  \"\n",
                      "n.toml:3: the example 'q''s sql is empty"},
        MalformedCase{"unknown_example_key", "[[examples]]\nquestion = \"q\"\nquery = \"x\"\n",
                      "n.toml:3: unknown key 'query' in an example; expected 'question', 'sql'"},
        MalformedCase{"negative_budget", "max_context_chars = -1\n",
                      "n.toml:1: max_context_chars must be a whole number of at least 0"}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace knowledge
