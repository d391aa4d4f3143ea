#pragma once

// How an answered question is shown on the command line, the same in ask and chat: the answer,
// its chart and notes on standard output, the queries and rows on request, and the one-line
// summary (outcome, seconds, model calls, tokens) for standard error.

#include <string>

#include "answer_graph/question_run.hpp"

namespace askdb_cli {

// "answered in 9.0 s, 4 model calls, 1,234 tokens"; `extra_calls`, `extra_tokens` and
// `extra_seconds` are added to the run's own (a follow-up's understanding call).
std::string answer_summary(const answer_graph::QuestionResult& r, long long extra_calls = 0,
                           long long extra_tokens = 0, double extra_seconds = 0);

// "SQL:" and each query run (with the error of a failed one), then the result table.
void print_queries(const answer_graph::QuestionResult& r);

// The answer, "chart: PATH" when there is one, and "note: ..." lines, on standard output.
void print_answer(const answer_graph::QuestionResult& r);

}  // namespace askdb_cli
