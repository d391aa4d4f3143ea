#pragma once

// Execution accuracy: a predicted query is right when its rows equal the gold query's rows.
// Rows are compared as multisets (each row as many times as it occurs), and in order only when
// the gold query orders its result at the outermost level. Cells compare by value: numbers
// within a small relative tolerance (an integer equals the same float, a decimal written as text
// by the database equals the number it spells, true and false equal 1 and 0), texts exactly,
// NULL only NULL. Column names do not matter; column order does, since a row is a tuple.

#include <cstddef>
#include <string>
#include <string_view>

#include "evaluation/export.hpp"
#include "sql_database/query_result.hpp"

namespace evaluation {

// Why a question was not answered right; `none` when it was.
enum class FailureClass {
  none,
  wrong_columns,    // the rows have another number of columns
  wrong_row_count,  // another number of rows
  wrong_values,     // same shape, other values
  wrong_order,      // the right rows in another order where the gold query orders them
  gave_up,          // no query of the SQL path gave rows
  model_error,      // the model service failed
  database_error,   // the database failed during the run
  run_error,        // the run failed otherwise (a model answer that did not fit, ...)
  gold_error,       // the gold query itself failed: a fault of the dataset
};
EVALUATION_EXPORT const char* failure_class_name(FailureClass c) noexcept;
// The class a name stands for; throws std::invalid_argument for an unknown name.
EVALUATION_EXPORT FailureClass failure_class_from_name(std::string_view name);

// Whether `sql` orders its result: an ORDER BY outside every parenthesis (so not one inside a
// subquery or a window's OVER (...)), strings, quoted names and comments set aside.
EVALUATION_EXPORT bool orders_rows(std::string_view sql);

struct EVALUATION_EXPORT Comparison {
  bool match = false;
  FailureClass failure = FailureClass::none;
  // For a mismatch, what differs, for people ("expected 3 rows, got 5").
  std::string detail;
};

// Relative tolerance of numbers: a and b are equal when |a - b| <= tolerance * max(1, |a|, |b|).
inline constexpr double kDefaultTolerance = 1e-6;

EVALUATION_EXPORT Comparison compare_results(const sql_database::QueryResult& gold,
                                             const sql_database::QueryResult& predicted,
                                             bool ordered, double tolerance = kDefaultTolerance);

}  // namespace evaluation
