// Execution accuracy's comparison of two results, and when a gold query orders its rows.
#include "evaluation/comparison.hpp"

#include <gtest/gtest.h>

namespace {

using evaluation::compare_results;
using evaluation::FailureClass;
using sql_database::Json;
using sql_database::QueryResult;

// Builds a result whose columns are named c0, c1 and so on with the given types, and whose rows
// are the elements of a JSON array, with row_count set to match.
QueryResult result(std::vector<std::string> types, Json rows) {
  QueryResult r;
  for (std::size_t i = 0; i < types.size(); ++i)
    r.columns.push_back({"c" + std::to_string(i), types[i]});
  for (auto& row : rows) r.rows.push_back(row);
  r.row_count = r.rows.size();
  return r;
}

// Only an ORDER BY at the outer level counts, whatever its case or spacing, with a comment between
// ORDER and BY, or after a UNION. One inside a subquery, a window OVER, a CTE, a string, a quoted
// name or a comment does not, and words such as border or byline never match.
TEST(OrdersRows, OnlyAnOuterOrderByOrders) {
  const struct {
    const char* sql;
    bool orders;
  } cases[] = {
      {"SELECT a FROM t ORDER BY a", true},
      {"select a from t order   by a desc limit 3", true},
      {"SELECT a FROM t ORDER\n-- why\nBY a", true},
      {"SELECT a FROM (SELECT a FROM t ORDER BY a) s", false},
      {"SELECT a, RANK() OVER (ORDER BY b) FROM t", false},
      {"WITH x AS (SELECT a FROM t ORDER BY a LIMIT 2) SELECT a FROM x", false},
      {"SELECT 'ORDER BY' FROM t", false},
      {"SELECT \"order\" FROM t -- ORDER BY a", false},
      {"SELECT a FROM t /* ORDER BY a */", false},
      {"SELECT a FROM t UNION SELECT b FROM u ORDER BY 1", true},
      {"SELECT a AS \"x)\" FROM t ORDER BY a", true},
      {"SELECT border, byline FROM t", false},
      {"SELECT a FROM t GROUP BY a", false},
  };
  // Each failing statement is printed next to the mismatch.
  for (const auto& c : cases) EXPECT_EQ(evaluation::orders_rows(c.sql), c.orders) << c.sql;
}

// Each case pairs a gold and a predicted result with whether row order counts, and gives the
// expected match and failure class.
TEST(CompareResults, TableOfCases) {
  const struct {
    const char* name;
    QueryResult gold;
    QueryResult predicted;
    bool ordered;
    bool match;
    FailureClass failure;
  } cases[] = {
      {"same rows, other order, unordered", result({"integer"}, Json::parse("[[1],[2],[3]]")),
       result({"integer"}, Json::parse("[[3],[1],[2]]")), false, true, FailureClass::none},
      {"same rows, other order, ordered", result({"integer"}, Json::parse("[[1],[2],[3]]")),
       result({"integer"}, Json::parse("[[3],[1],[2]]")), true, false, FailureClass::wrong_order},
      {"duplicates count", result({"integer"}, Json::parse("[[1],[1],[2]]")),
       result({"integer"}, Json::parse("[[1],[2],[2]]")), false, false, FailureClass::wrong_values},
      {"more rows", result({"integer"}, Json::parse("[[1]]")),
       result({"integer"}, Json::parse("[[1],[1]]")), false, false, FailureClass::wrong_row_count},
      {"more columns", result({"text"}, Json::parse("[[\"a\"]]")),
       result({"text", "integer"}, Json::parse("[[\"a\", 1]]")), false, false,
       FailureClass::wrong_columns},
      {"integer equals float", result({"integer"}, Json::parse("[[3]]")),
       result({"real"}, Json::parse("[[3.0]]")), false, true, FailureClass::none},
      {"float within tolerance", result({"real"}, Json::parse("[[144.49791666666658]]")),
       result({"real"}, Json::parse("[[144.4979166667]]")), false, true, FailureClass::none},
      {"rounded float is another value", result({"real"}, Json::parse("[[144.4979]]")),
       result({"real"}, Json::parse("[[144.5]]")), false, false, FailureClass::wrong_values},
      {"decimal text equals number", result({"numeric"}, Json::parse("[[\"9.50\"]]")),
       result({"real"}, Json::parse("[[9.5]]")), false, true, FailureClass::none},
      {"text that looks like a number is text", result({"text"}, Json::parse("[[\"9.50\"]]")),
       result({"real"}, Json::parse("[[9.5]]")), false, false, FailureClass::wrong_values},
      {"null only equals null", result({"text"}, Json::parse("[[null]]")),
       result({"text"}, Json::parse("[[\"\"]]")), false, false, FailureClass::wrong_values},
      {"nulls match", result({"text", "integer"}, Json::parse("[[null, 1]]")),
       result({"text", "integer"}, Json::parse("[[null, 1]]")), true, true, FailureClass::none},
      {"booleans are 1 and 0", result({"boolean"}, Json::parse("[[true],[false]]")),
       result({"integer"}, Json::parse("[[0],[1]]")), false, true, FailureClass::none},
      {"column order matters", result({"text", "integer"}, Json::parse("[[\"a\", 1]]")),
       result({"integer", "text"}, Json::parse("[[1, \"a\"]]")), false, false,
       FailureClass::wrong_values},
      {"both empty", result({"integer"}, Json::array()), result({"text", "text"}, Json::array()),
       false, true, FailureClass::none},
      {"texts compare exactly", result({"text"}, Json::parse("[[\"Kitchen\"]]")),
       result({"text"}, Json::parse("[[\"kitchen\"]]")), false, false, FailureClass::wrong_values},
      // Sorting puts 1.0000000001 after 1.0 on one side and before it on the other; pairing
      // row by row still finds the match.
      {"near-equal numbers sort apart",
       result({"real", "text"}, Json::parse("[[1.0, \"b\"], [1.0000000001, \"a\"]]")),
       result({"real", "text"}, Json::parse("[[1.0000000001, \"b\"], [1.0, \"a\"]]")), false, true,
       FailureClass::none},
  };
  // Rows compare as multisets unless ordered is set, so [1,1,2] against [1,2,2] is wrong_values.
  // Extra rows give wrong_row_count and extra columns wrong_columns, while swapped columns of
  // equal count are wrong_values.
  for (const auto& c : cases) {
    // Numbers compare by value across types: 3 equals 3.0 and a difference far down the decimals
    // is within tolerance, but 144.4979 against 144.5 is not. Text typed numeric equals 9.5 while
    // text typed text does not, and booleans count as 1 and 0.
    const auto r = compare_results(c.gold, c.predicted, c.ordered);
    // Null equals only null, not the empty string; two results without rows match even with
    // different column counts, and texts that differ only in case do not match.
    EXPECT_EQ(r.match, c.match) << c.name << ": " << r.detail;
    EXPECT_EQ(r.failure, c.failure) << c.name << ": " << r.detail;
    // A detail string comes with every mismatch and only with a mismatch.
    EXPECT_EQ(r.detail.empty(), c.match) << c.name;
  }
}

// Pins the exact wording of the row-count and missing-row details.
TEST(CompareResults, DetailNamesWhatDiffers) {
  const auto rows = compare_results(result({"integer"}, Json::parse("[[1],[2]]")),
                                    result({"integer"}, Json::parse("[[1]]")), false);
  // The gold count comes first in the message.
  EXPECT_EQ(rows.detail, "expected 2 rows, got 1");
  const auto values = compare_results(result({"text"}, Json::parse("[[\"a\"],[\"b\"]]")),
                                      result({"text"}, Json::parse("[[\"a\"],[\"c\"]]")), false);
  // The gold row left without a partner is named, printed as JSON.
  EXPECT_EQ(values.detail, "expected row [\"b\"] is missing");
}

}  // namespace
