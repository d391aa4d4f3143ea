// Descriptions placed beside the statements of each dialect's schema text.

#include "schema_comments.hpp"

#include <gtest/gtest.h>

namespace sql_database {
namespace {

struct AnnotateCase {
  std::string name;
  std::string statement;
  TableNote note;
  std::string expected;
};

class AnnotateTest : public ::testing::TestWithParam<AnnotateCase> {};

TEST_P(AnnotateTest, DescriptionsGoBesideTheirTableAndColumn) {
  EXPECT_EQ(annotate_statement(GetParam().statement, GetParam().note), GetParam().expected);
}

const TableNote kInvoiceNote{
    "Invoice",
    "One row per sale; Total includes tax.",
    {{"InvoiceDate", "When the sale was made (UTC).", 0}, {"Total", "With tax,\nin euros", 0}},
    0};

INSTANTIATE_TEST_SUITE_P(
    Statements, AnnotateTest,
    ::testing::Values(
        AnnotateCase{"sqlite_as_written",
                     "CREATE TABLE [Invoice]\n(\n    [InvoiceId] INTEGER NOT NULL,\n"
                     "    [InvoiceDate] DATETIME NOT NULL,\n    [Total] NUMERIC(10,2) NOT NULL\n)",
                     kInvoiceNote,
                     "-- One row per sale; Total includes tax.\n"
                     "CREATE TABLE [Invoice]\n(\n    [InvoiceId] INTEGER NOT NULL,\n"
                     "    [InvoiceDate] DATETIME NOT NULL, -- When the sale was made (UTC).\n"
                     "    [Total] NUMERIC(10,2) NOT NULL -- With tax, in euros\n)"},
        AnnotateCase{"postgresql_lower_case_and_comment_already_there",
                     "CREATE TABLE invoice (\n  invoicedate timestamp, -- catalog comment\n"
                     "  total numeric(10,2)\n)",
                     kInvoiceNote,
                     "-- One row per sale; Total includes tax.\n"
                     "CREATE TABLE invoice (\n  invoicedate timestamp, -- catalog comment -- When "
                     "the sale was made (UTC).\n  total numeric(10,2) -- With tax, in euros\n)"},
        AnnotateCase{
            "mysql_backquotes",
            "CREATE TABLE `Invoice` (\n  `InvoiceDate` datetime NOT NULL,\n"
            "  `TotalTax` decimal(10,2),\n  `Total` decimal(10,2)\n)",
            kInvoiceNote,
            "-- One row per sale; Total includes tax.\nCREATE TABLE `Invoice` (\n"
            "  `InvoiceDate` datetime NOT NULL, -- When the sale was made (UTC).\n"
            "  `TotalTax` decimal(10,2),\n  `Total` decimal(10,2) -- With tax, in euros\n)"},
        // A prefix of a column's name is not that column.
        AnnotateCase{"bare_prefix_is_not_the_column",
                     "CREATE TABLE Invoice (\n  TotalNet REAL,\n  Total REAL\n)",
                     TableNote{"Invoice", "", {{"Total", "Gross", 0}}, 0},
                     "CREATE TABLE Invoice (\n  TotalNet REAL,\n  Total REAL -- Gross\n)"},
        AnnotateCase{"one_line_statement", "CREATE TABLE Invoice (InvoiceDate TEXT, Total REAL)",
                     kInvoiceNote,
                     "-- One row per sale; Total includes tax.\n"
                     "CREATE TABLE Invoice (InvoiceDate TEXT, Total REAL)\n"
                     "-- InvoiceDate: When the sale was made (UTC).\n-- Total: With tax, in euros"},
        AnnotateCase{"unknown_and_empty_descriptions_left_out", "CREATE TABLE t (\n  a INT\n)",
                     TableNote{"t", "  \n  ", {{"a", "", 0}, {"zz", "Not a column", 0}}, 0},
                     "CREATE TABLE t (\n  a INT\n)"},
        AnnotateCase{"multi_line_table_description", "CREATE TABLE t (\n  a INT\n)",
                     TableNote{"t", "First line.\n\nSecond */", {}, 0},
                     "-- First line.\n-- Second */\nCREATE TABLE t (\n  a INT\n)"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(DatabaseNotesTest, TableNoteIsFoundByExactNameThenIgnoringCase) {
  DatabaseNotes notes;
  notes.tables = {{"Invoice", "a", {}, 1}, {"orders", "b", {}, 2}, {"ORDERS", "c", {}, 3}};
  ASSERT_NE(notes.table_note("Invoice"), nullptr);
  EXPECT_EQ(notes.table_note("invoice")->description, "a");
  EXPECT_EQ(notes.table_note("ORDERS")->description, "c");
  // Two notes that differ only in case: neither is meant by a third spelling.
  EXPECT_EQ(notes.table_note("Orders"), nullptr);
  EXPECT_EQ(notes.table_note("nope"), nullptr);
}

}  // namespace
}  // namespace sql_database
