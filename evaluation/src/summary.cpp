/*
 * Turns per-question records into the run's aggregate figures and into a flat table with one row
 * per question. summarize walks the records once, counting correctness, calls, path and
 * failure-class tallies and summing token usage per model. It then sorts the latencies to derive
 * percentiles, mean and maximum, and prices each model. question_table sorts its own copy of the
 * records by index and emits fixed columns. Both round latency to milliseconds and cost to
 * millionths, and both write an unpriced cost as null.
 */
#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "evaluation/evaluation.hpp"

namespace evaluation {
namespace {

// The p-th percentile (0..100) of sorted values, interpolating between the nearest ranks.
double percentile(const std::vector<double>& sorted, double p) {
  // No values gives 0, which keeps a run without records from indexing an empty list.
  if (sorted.empty()) return 0;
  // Fractional rank into the list: for {1,2,3,4} and p=95 it is 0.95*3=2.85, so below=2, above=3
  // and the result is 3+(4-3)*0.85=3.85; p=50 gives 2.5.
  const double rank = p / 100.0 * static_cast<double>(sorted.size() - 1);
  const auto below = static_cast<std::size_t>(std::floor(rank));
  // Clamped so p=100, or a single value, reads the last element instead of one past it.
  const std::size_t above = std::min(below + 1, sorted.size() - 1);
  return sorted[below] + (sorted[above] - sorted[below]) * (rank - static_cast<double>(below));
}

// Seconds and money to a precision people read; the raw figures stay in the per-question data.
double rounded(double x, double unit) { return std::round(x / unit) * unit; }
// With these units 1.23456 s rounds to 1.235 and a cost of 0.0000014 rounds to 0.000001.
constexpr double kSecondsUnit = 1e-3;
constexpr double kCostUnit = 1e-6;

// Null marks a cost that cost_of could not price, which the report shows as unknown.
Value cost_value(const std::optional<double>& cost) {
  return cost ? Value(rounded(*cost, kCostUnit)) : Value(nullptr);
}

}  // namespace

Value summarize(const std::vector<QuestionRecord>& records, const PriceList& prices) {
  std::size_t correct = 0;
  long long calls = 0;
  ModelUsage all;
  std::vector<double> latencies;
  // All five paths are seeded with zero counts so every one appears, and gets a bar in the report,
  // even when no question took it.
  Value by_path = Value::object();
  for (const char* p : {"first_try", "after_correction", "after_rewrite", "gave_up", "failed"})
    by_path[p] = Value{{"questions", 0}, {"correct", 0}};
  // Unlike by_path, only failure classes that occur get a key; value(failure, 0LL) starts each at
  // zero.
  Value by_failure = Value::object();
  // Ordered map, so models and unpriced_models come out sorted by model name.
  std::map<std::string, ModelUsage> models;
  for (const auto& r : records) {
    if (r.correct) ++correct;
    calls += r.model_calls();
    latencies.push_back(r.latency_seconds);
    Value& path = by_path[path_name(r.path)];
    path["questions"] = path["questions"].get<long long>() + 1;
    if (r.correct) path["correct"] = path["correct"].get<long long>() + 1;
    const char* failure = failure_class_name(r.failure);
    by_failure[failure] = by_failure.value(failure, 0LL) + 1;
    // Tokens go into both the model's own total and the run total; the run's call count comes from
    // model_calls above.
    for (const auto& [model, u] : r.usage) {
      ModelUsage& m = models[model];
      m.calls += u.calls;
      m.prompt_tokens += u.prompt_tokens;
      m.completion_tokens += u.completion_tokens;
      m.cached_tokens += u.cached_tokens;
      all.prompt_tokens += u.prompt_tokens;
      all.completion_tokens += u.completion_tokens;
      all.cached_tokens += u.cached_tokens;
    }
  }
  // Sorted once, for the percentiles and so back() is the maximum.
  std::sort(latencies.begin(), latencies.end());
  double total_latency = 0;
  for (double l : latencies) total_latency += l;
  const std::size_t n = records.size();

  Value model_figures = Value::object();
  Value unpriced = Value::array();
  // Each model is priced alone, so a missing price is put down to that model.
  for (const auto& [model, u] : models) {
    const auto cost = cost_of({{model, u}}, prices);
    if (!cost) unpriced.push_back(model);
    model_figures[model] = Value{{"calls", u.calls},
                                 {"prompt_tokens", u.prompt_tokens},
                                 {"completion_tokens", u.completion_tokens},
                                 {"cached_tokens", u.cached_tokens},
                                 {"cost", cost_value(cost)}};
  }
  // Figures that divide by the record count fall back to 0 when there are no records; tokens is
  // prompt plus completion, with cached tokens reported apart.
  return Value{
      {"questions", n},
      {"correct", correct},
      {"execution_accuracy", n == 0 ? 0.0 : static_cast<double>(correct) / static_cast<double>(n)},
      {"model_calls", calls},
      {"tokens", all.prompt_tokens + all.completion_tokens},
      {"prompt_tokens", all.prompt_tokens},
      {"completion_tokens", all.completion_tokens},
      {"cached_tokens", all.cached_tokens},
      {"cost", cost_value(cost_of(models, prices))},
      {"latency_seconds",
       Value{{"p50", rounded(percentile(latencies, 50), kSecondsUnit)},
             {"p95", rounded(percentile(latencies, 95), kSecondsUnit)},
             {"mean", rounded(n == 0 ? 0 : total_latency / static_cast<double>(n), kSecondsUnit)},
             {"max", rounded(latencies.empty() ? 0 : latencies.back(), kSecondsUnit)}}},
      {"calls_per_question", n == 0 ? 0.0 : static_cast<double>(calls) / static_cast<double>(n)},
      {"by_path", by_path},
      {"by_failure_class", by_failure},
      {"models", model_figures},
      {"unpriced_models", unpriced}};
}

// Takes the records by value so it can sort its own copy into index order.
sql_database::QueryResult question_table(std::vector<QuestionRecord> records,
                                         const PriceList& prices) {
  std::sort(records.begin(), records.end(),
            [](const QuestionRecord& a, const QuestionRecord& b) { return a.index < b.index; });
  sql_database::QueryResult t;
  // Column names only; each type string is left empty.
  for (const char* name : {"index", "id", "db", "question", "correct", "path", "failure_class",
                           "outcome", "model_calls", "prompt_tokens", "completion_tokens", "tokens",
                           "cost", "latency_seconds", "gold_sql", "predicted_sql", "detail"}) {
    t.columns.push_back({name, ""});
  }
  for (const auto& r : records) {
    // Token totals across all models this question used.
    std::int64_t prompt = 0, completion = 0;
    for (const auto& [model, u] : r.usage) {
      prompt += u.prompt_tokens;
      completion += u.completion_tokens;
    }
    // Values in the same order as the column names above; index is shown from 1 and an unpriced
    // cost becomes null.
    t.rows.push_back(sql_database::Json::array(
        {r.index + 1, r.id, r.db, r.question, r.correct, path_name(r.path),
         failure_class_name(r.failure), r.outcome, r.model_calls(), prompt, completion,
         prompt + completion, cost_value(cost_of(r.usage, prices)),
         rounded(r.latency_seconds, kSecondsUnit), r.gold_sql, r.predicted_sql, r.detail}));
  }
  t.row_count = t.rows.size();
  return t;
}

}  // namespace evaluation
