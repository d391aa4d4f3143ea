// The demo database is built from the committed seed text by the library.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "sql_database/custom_sql_database.hpp"
#include "sql_database/sql_tools.hpp"
#include "test_support/environment.hpp"
#include "test_support/files.hpp"
#include "test_support/process.hpp"
#include "test_support/python.hpp"

namespace sql_database {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using test_support::read_file;

// Suite-wide fixture: the demo database is built once from the seed file before the first test and
// removed after the last, so every test reads the same file.
class DemoDatabase : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The path lives on the heap from here until TearDownTestSuite deletes it, under a name from
    // unique_name in the gtest temp directory.
    path_ =
        new fs::path(fs::path(::testing::TempDir()) / (test_support::unique_name("demo_") + ".db"));
    // The seed text is read whole and executed by the library into a new SQLite file at that path.
    create_database_from_sql(path_->string(), read_file(ASKDB_DEMO_SEED));
  }
  static void TearDownTestSuite() {
    // The file is removed before the path object is freed, because the path is what names the
    // file.
    fs::remove(*path_);
    delete path_;
  }
  static CustomSQLDatabase open() {
    // Each call opens a fresh connection to the shared file through a sqlite URI.
    return CustomSQLDatabase::from_uri("sqlite:///" + path_->string());
  }
  static fs::path* path_;
};
fs::path* DemoDatabase::path_ = nullptr;

TEST_F(DemoDatabase, HasTheShopTablesAndAView) {
  const auto db = open();
  // The list is comma-joined in alphabetical order and includes the view order_totals next to the
  // five tables.
  EXPECT_EQ(ListSQLDatabaseTool(db)._run(),
            "categories, customers, order_items, order_totals, orders, products");
  // Two tables are named in one comma-separated argument; the text must carry the foreign-key
  // clause and a three-row sample.
  const std::string info = InfoSQLDatabaseTool(db)._run("orders,order_items");
  EXPECT_THAT(info, HasSubstr("REFERENCES customers (customer_id)"));
  EXPECT_THAT(info, HasSubstr("3 sample rows from order_items"));
}

TEST_F(DemoDatabase, HoldsAFewHundredOrdersOverTwoYearsWithNullsAndDecimals) {
  const auto db = open();
  // One row of four values: 420 orders, both date bounds true (1), and two distinct years taken
  // from the first four characters of order_date.
  EXPECT_EQ(
      db.run("SELECT COUNT(*), MIN(order_date) >= '2023-01-01', MAX(order_date) <= '2024-12-31', "
             "COUNT(DISTINCT substr(order_date, 1, 4)) FROM orders"),
      "[(420, 1, 1, 2)]");
  // NULLs where a shop has them, and prices with cents.
  const std::string nulls = db.run(
      "SELECT (SELECT COUNT(*) FROM customers WHERE email IS NULL) > 0, "
      "(SELECT COUNT(*) FROM orders WHERE shipped_date IS NULL) > 0, "
      "(SELECT COUNT(*) FROM products WHERE weight_kg IS NULL) > 0, "
      "(SELECT COUNT(*) FROM categories WHERE parent_id IS NULL) > 0, "
      "(SELECT COUNT(*) FROM products WHERE unit_price != CAST(unit_price AS INTEGER)) > 0");
  EXPECT_EQ(nulls, "[(1, 1, 1, 1, 1)]");
  // Every foreign key points at a row.
  EXPECT_EQ(db.run("SELECT COUNT(*) FROM order_items i LEFT JOIN orders o USING (order_id) "
                   "LEFT JOIN products p USING (product_id) "
                   "WHERE o.order_id IS NULL OR p.product_id IS NULL"),
            "[(0,)]");
  // Every order has at least one item row.
  EXPECT_EQ(db.run("SELECT COUNT(*) FROM orders WHERE order_id NOT IN "
                   "(SELECT order_id FROM order_items)"),
            "[(0,)]");
  // The view has exactly one row per order.
  EXPECT_EQ(db.run("SELECT COUNT(*) = (SELECT COUNT(*) FROM orders) FROM order_totals"), "[(1,)]");
}

TEST_F(DemoDatabase, TheSeedIsWhatTheGeneratorWrites) {
  const fs::path seed(ASKDB_DEMO_SEED);
  // The committed seed stays below one million bytes.
  EXPECT_LT(fs::file_size(seed), 1000000u);
  const test_support::ProcessResult generated = test_support::run_process(
      {test_support::kSystemPython, "-I", (seed.parent_path() / "make_seed.py").string()});
  // ASSERT stops the test before the comparison when the script fails, and shows its standard
  // error.
  ASSERT_EQ(generated.exit_code, 0) << generated.err;
  EXPECT_TRUE(generated.out == read_file(seed)) << "seed.sql differs from what make_seed.py writes";
}

}  // namespace
}  // namespace sql_database
