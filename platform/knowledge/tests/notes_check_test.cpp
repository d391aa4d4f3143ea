// The notes check and the skeleton against real databases of each kind.

#include "knowledge/notes_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "knowledge/notes_file.hpp"
#include "test_support/test_database.hpp"

namespace knowledge {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fixture run once per database kind. SetUp builds two tables, customer and invoice, and inserts
// one customer row. The test is skipped when that kind of database cannot be made here.
class NotesCheckTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string skip;
    // When make_test_database returns null, it has filled `skip` with the reason, and that reason
    // is shown with the skip.
    db_ = test_support::make_test_database(GetParam(), skip);
    if (!db_) GTEST_SKIP() << skip;
    // The single customer row is what the delete example is later checked against: the count must
    // still be 1 afterwards.
    db_->exec_all({"CREATE TABLE customer (id INTEGER PRIMARY KEY, country VARCHAR(40))",
                   "CREATE TABLE invoice (id INTEGER PRIMARY KEY, customer_id INTEGER, "
                   "total DECIMAL(8, 2))",
                   "INSERT INTO customer VALUES (1, 'Canada')"});
  }
  std::unique_ptr<test_support::TestDatabase> db_;
};

// The lambda names each instance after its parameter, so the tests read as
// Databases/NotesCheckTest.sqlite and so on.
INSTANTIATE_TEST_SUITE_P(Databases, NotesCheckTest,
                         ::testing::Values("sqlite", "postgresql", "mysql"),
                         [](const auto& param_info) { return param_info.param; });

TEST_P(NotesCheckTest, UnknownNamesAndFailingExamplesAreFoundWithTheirLines) {
  const auto notes = parse_notes(R"([tables.invoice]
description = "One row per sale."
[tables.invoice.columns]
total = "With tax."
totl = "A typo."

[tables.invoices]
description = "No such table."

[[glossary]]
term = "big spender"
meaning = "more than 40"
tables = ["Customer", "payments"]

[[examples]]
question = "How many customers live in Canada?"
sql = "SELECT COUNT(*) FROM customer WHERE country = 'Canada'"

[[examples]]
question = "Customers by region"
sql = "SELECT region, COUNT(*) FROM customer GROUP BY region"

[[examples]]
question = "Delete the test customer"
sql = "DELETE FROM customer WHERE id = 1"
)",
                                 "notes.toml");
  const std::vector<NotesProblem> problems = check_notes(notes, db_->open());
  // Exactly five: the misspelt column, the unknown table, the glossary table 'payments' and the
  // two failing examples.
  ASSERT_EQ(problems.size(), 5u);
  EXPECT_EQ(problems[0].line, 5);
  // The known columns are listed in the order the CREATE TABLE declared them.
  EXPECT_EQ(problems[0].message,
            "unknown column 'totl' of table invoice; its columns are: id, customer_id, total");
  EXPECT_EQ(problems[1].line, 7);
  EXPECT_EQ(problems[1].message,
            "unknown table 'invoices'; the database's tables are: customer, invoice");
  EXPECT_EQ(problems[2].line, 10);
  EXPECT_EQ(problems[2].message,
            "glossary term 'big spender' names unknown table 'payments'; the database's tables "
            "are: customer, invoice");
  EXPECT_EQ(problems[3].line, 19);
  // The tail of the message is the database's own error text, which differs between kinds. Only
  // the prefix and the missing column's name are checked.
  EXPECT_THAT(problems[3].message,
              StartsWith("the SQL of the example 'Customers by region' fails: "));
  EXPECT_THAT(problems[3].message, HasSubstr("region"));
  // Examples run read-only: a write is a failing example, and nothing was changed.
  EXPECT_EQ(problems[4].line, 23);
  EXPECT_THAT(problems[4].message,
              StartsWith("the SQL of the example 'Delete the test customer' fails: "));
  // The DELETE example was reported as failing, and the customer row is still there.
  EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM customer"), "1");
}

// The skeleton holds an empty description for every table and every column, with columns in
// declaration order. Parsed back, it must give two tables, no glossary and no problems from
// check_notes.
TEST_P(NotesCheckTest, TheSkeletonNamesEveryTableAndColumnAndChecksClean) {
  const auto db = db_->open();
  const std::string skeleton = notes_skeleton(db);
  EXPECT_THAT(skeleton,
              HasSubstr("\n[tables.customer]\ndescription = \"\"\n[tables.customer.columns]\n"
                        "id = \"\"\ncountry = \"\"\n"));
  EXPECT_THAT(skeleton, HasSubstr("\n[tables.invoice.columns]\nid = \"\"\ncustomer_id = \"\"\n"
                                  "total = \"\"\n"));
  const auto notes = parse_notes(skeleton, "skeleton.toml");
  EXPECT_EQ(notes.tables.size(), 2u);
  EXPECT_TRUE(notes.glossary.empty());
  EXPECT_TRUE(check_notes(notes, db).empty());
}

// Runs on sqlite only. Names that TOML cannot write as bare keys are written as single-quoted
// literal keys, and parsing restores the raw names.
TEST(NotesSkeletonTest, NamesTomlCannotWriteBareAreQuoted) {
  std::string skip;
  auto db = test_support::make_test_database("sqlite", skip);
  // In SQL, "a""b" is the column named a"b, so the skeleton's key is 'a"b'.
  db->exec("CREATE TABLE \"order items\" (\"unit price\" REAL, \"a\"\"b\" TEXT)");
  const std::string skeleton = notes_skeleton(db->open());
  EXPECT_THAT(skeleton, HasSubstr("[tables.'order items']\n"));
  EXPECT_THAT(skeleton, HasSubstr("'unit price' = \"\"\n'a\"b' = \"\"\n"));
  const auto notes = parse_notes(skeleton, "s.toml");
  ASSERT_EQ(notes.tables.size(), 1u);
  EXPECT_EQ(notes.tables[0].table, "order items");
  // After parsing, the first column is a"b, although the skeleton writes 'unit price' first.
  EXPECT_EQ(notes.tables[0].columns[0].column, "a\"b");
}

}  // namespace
}  // namespace knowledge
