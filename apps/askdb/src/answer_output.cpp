/*
 * Turns a finished question result into terminal text. answer_summary reads the totals object from
 * the run's trace and adds the caller's extra calls, tokens and seconds to give a one-line
 * summary. print_queries writes each query with its error and the kept result table. print_answer
 * writes the answer, the chart path and the notes, then flushes.
 */
#include "answer_output.hpp"

#include <iomanip>
#include <iostream>
#include <sstream>

#include "result_output.hpp"
#include "state_graph/value.hpp"

namespace askdb_cli {
namespace {

using state_graph::Value;

// Puts thousands commas into the decimal form of n.
std::string grouped(long long n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit that starts a group of three counted from the right, but
    // never right after the minus sign. For -1234567 the digits are "-1234567" (size 8), so commas
    // go at i=2 and i=5, giving "-1,234,567"; for -123 the only candidate is i=1, which follows
    // '-', so it stays "-123".
    if (i > 0 && digits[i - 1] != '-' && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

std::string answer_summary(const answer_graph::QuestionResult& r, long long extra_calls,
                           long long extra_tokens, double extra_seconds) {
  // When the trace is not an object or has no totals, every figure falls back to zero, and the
  // summary shows only the extras.
  const Value totals =
      r.trace.is_object() ? r.trace.value("totals", Value::object()) : Value::object();
  const double seconds = totals.value("seconds", 0.0) + extra_seconds;
  const long long calls = totals.value("model_calls", 0LL) + extra_calls;
  // The token count is prompt plus completion tokens, so grouped() prints their sum.
  const long long tokens =
      totals.value("prompt_tokens", 0LL) + totals.value("completion_tokens", 0LL) + extra_tokens;
  std::ostringstream out;
  switch (r.outcome) {
    case answer_graph::Outcome::answered:
      out << "answered in ";
      break;
    case answer_graph::Outcome::gave_up:
      out << "gave up after ";
      break;
    case answer_graph::Outcome::failed:
      out << "failed after ";
      break;
  }
  out << std::fixed << std::setprecision(1) << seconds << " s, " << calls
      << (calls == 1 ? " model call, " : " model calls, ") << grouped(tokens) << " tokens";
  return out.str();
}

void print_queries(const answer_graph::QuestionResult& r) {
  std::cout << "SQL:\n";
  for (const auto& q : r.queries) {
    std::cout << q.sql << "\n";
    if (!q.ok) std::cout << "  ✗ " << q.error << "\n";
  }
  if (r.result) {
    std::cout << "\nResult:\n";
    write_result(std::cout, *r.result, ResultFormat::table, terminal_width());
    // rows_left_out counts rows the result did not keep, so the table above is only part of what
    // the query returned.
    if (r.result->rows_left_out > 0)
      std::cout << "(" << r.result->rows_left_out << " more rows not kept)\n";
  }
  std::cout << "\n";
}

void print_answer(const answer_graph::QuestionResult& r) {
  std::cout << r.answer << "\n";
  if (!r.image_path.empty()) std::cout << "\nchart: " << r.image_path << "\n";
  for (const auto& note : r.notes) std::cout << "note: " << note << "\n";
  std::cout << std::flush;
}

}  // namespace askdb_cli
