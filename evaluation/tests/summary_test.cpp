// The figures of an evaluation: percentiles, cost from prices per million tokens, counts by path
// and failure class; records read back as they were written; prices as people write them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "evaluation/evaluation.hpp"

namespace {

using evaluation::FailureClass;
using evaluation::Path;
using evaluation::QuestionRecord;

// Builds a record whose id, question and gold SQL come from index (3 gives "q3", "question 3",
// "SELECT 3"). Outcome is "gave_up" only for Path::gave_up and "answered" otherwise. Usage maps a
// model name to ModelUsage, whose four fields the totals below read as calls, prompt, completion
// and cached tokens.
QuestionRecord record(std::size_t index, bool correct, Path path, FailureClass failure,
                      double seconds, std::map<std::string, evaluation::ModelUsage> usage) {
  QuestionRecord r;
  r.index = index;
  r.id = "q" + std::to_string(index);
  r.question = "question " + std::to_string(index);
  r.gold_sql = "SELECT " + std::to_string(index);
  r.outcome = path == Path::gave_up ? "gave_up" : "answered";
  r.correct = correct;
  r.path = path;
  r.failure = failure;
  r.latency_seconds = seconds;
  r.usage = std::move(usage);
  return r;
}

TEST(Summary, FiguresOfASmallRun) {
  // Cached tokens are counted inside prompt tokens: small's 1000 cached tokens in record 0 are
  // part of its 3000 prompt tokens. That gives small 6000 prompt tokens, 5000 of them uncached.
  const std::vector<QuestionRecord> records{
      record(0, true, Path::first_try, FailureClass::none, 1.0,
             {{"large", {1, 1000, 100, 0}}, {"small", {3, 3000, 300, 1000}}}),
      record(1, false, Path::after_correction, FailureClass::wrong_values, 2.0,
             {{"large", {2, 2000, 200, 0}}, {"small", {3, 3000, 300, 0}}}),
      record(2, true, Path::after_correction, FailureClass::none, 3.0, {{"large", {1, 0, 0, 0}}}),
      record(3, false, Path::gave_up, FailureClass::gave_up, 4.0, {{"large", {7, 0, 0, 0}}}),
      record(4, true, Path::first_try, FailureClass::none, 10.0, {{"large", {1, 0, 0, 0}}}),
  };
  // Each price is input, output and an optional cached rate per million tokens. Large has no
  // cached rate, which costs nothing here since it used no cached tokens.
  const evaluation::PriceList prices{{"large", {2.0, 8.0, std::nullopt}},
                                     {"small", {1.0, 4.0, 0.5}}};
  const auto s = evaluation::summarize(records, prices);
  EXPECT_EQ(s["questions"], 5);
  EXPECT_EQ(s["correct"], 3);
  EXPECT_DOUBLE_EQ(s["execution_accuracy"].get<double>(), 0.6);
  EXPECT_EQ(s["model_calls"], 1 + 3 + 2 + 3 + 1 + 7 + 1);
  EXPECT_EQ(s["prompt_tokens"], 9000);
  EXPECT_EQ(s["completion_tokens"], 900);
  // Tokens is prompt plus completion, 9000 + 900; cached tokens are not added again.
  EXPECT_EQ(s["tokens"], 9900);
  EXPECT_EQ(s["cached_tokens"], 1000);
  // large: 3000 prompt at 2, 300 completion at 8; small: 5000 uncached at 1, 1000 cached at 0.5,
  // 600 completion at 4.
  const double large = (3000 * 2.0 + 300 * 8.0) / 1e6;
  const double small = (5000 * 1.0 + 1000 * 0.5 + 600 * 4.0) / 1e6;
  EXPECT_NEAR(s["cost"].get<double>(), large + small, 1e-9);
  EXPECT_NEAR(s["models"]["small"]["cost"].get<double>(), small, 1e-9);
  // Latencies 1, 2, 3, 4, 10: the median is 3; p95 lies 80 % of the way from 4 to 10.
  EXPECT_DOUBLE_EQ(s["latency_seconds"]["p50"].get<double>(), 3.0);
  EXPECT_DOUBLE_EQ(s["latency_seconds"]["p95"].get<double>(), 8.8);
  EXPECT_DOUBLE_EQ(s["latency_seconds"]["max"].get<double>(), 10.0);
  // Each path holds a questions count and a correct count; first_try is records 0 and 4, both
  // correct.
  EXPECT_EQ(s["by_path"]["first_try"], (nlohmann::ordered_json{{"questions", 2}, {"correct", 2}}));
  EXPECT_EQ(s["by_path"]["after_correction"],
            (nlohmann::ordered_json{{"questions", 2}, {"correct", 1}}));
  // A path that no record took still appears, with zero questions.
  EXPECT_EQ(s["by_path"]["after_rewrite"]["questions"], 0);
  EXPECT_EQ(s["by_failure_class"]["none"], 3);
  EXPECT_EQ(s["by_failure_class"]["wrong_values"], 1);
  EXPECT_EQ(s["by_failure_class"]["gave_up"], 1);
  EXPECT_TRUE(s["unpriced_models"].empty());

  // Without a price for one model used, the total cost is unknown rather than understated.
  const auto partial = evaluation::summarize(records, {{"large", {2.0, 8.0, std::nullopt}}});
  EXPECT_TRUE(partial["cost"].is_null());
  EXPECT_EQ(partial["unpriced_models"], nlohmann::ordered_json::array({"small"}));
  // The priced model's own cost is still reported while the total stays null.
  EXPECT_NEAR(partial["models"]["large"]["cost"].get<double>(), large, 1e-9);

  // records[4] is passed before records[0], yet the first row's number is 1; column 4 holds
  // correctness, which is true for both.
  const auto table = evaluation::question_table({records[4], records[0]}, prices);
  ASSERT_EQ(table.rows.size(), 2u);
  EXPECT_EQ(table.rows[0][0], 1);  // dataset order, counted from 1
  EXPECT_EQ(table.columns[4].name, "correct");
  EXPECT_EQ(table.rows[1][4], true);
}

TEST(Summary, RecordsReadBackAsWritten) {
  auto r = record(7, false, Path::after_rewrite, FailureClass::wrong_order, 1.25,
                  {{"m", {2, 30, 4, 5}}});
  r.db = "sqlite:///x.db";
  r.predicted_sql = "SELECT 'é'";
  r.detail = "the right rows in another order";
  r.answer = "Answer: 3";
  // The record goes through text and back, including the non-ASCII 'é', and must serialize
  // identically.
  const auto back = QuestionRecord::from_json(nlohmann::ordered_json::parse(r.to_json().dump()));
  EXPECT_EQ(back.to_json(), r.to_json());
  // tokens() adds prompt and completion, 30 + 4, leaving out the 5 cached; model_calls() is the
  // first usage field, 2.
  EXPECT_EQ(back.tokens(), 34);
  EXPECT_EQ(back.model_calls(), 2);

  // A missing required key and an unknown failure class name both throw std::invalid_argument
  // rather than yielding a default.
  auto broken = r.to_json();
  broken.erase("path");
  EXPECT_THROW(QuestionRecord::from_json(broken), std::invalid_argument);
  broken = r.to_json();
  broken["failure_class"] = "no_such_class";
  EXPECT_THROW(QuestionRecord::from_json(broken), std::invalid_argument);
}

TEST(Prices, AsPeopleWriteThem) {
  // Prices are written "input,output[,cached]" with spaces around the numbers allowed; without a
  // third value, cached stays empty.
  const auto p = evaluation::parse_price(" 2.5, 10 ");
  EXPECT_DOUBLE_EQ(p.input, 2.5);
  EXPECT_DOUBLE_EQ(p.output, 10);
  EXPECT_FALSE(p.cached.has_value());
  EXPECT_DOUBLE_EQ(evaluation::parse_price("1,2,0.25").cached.value(), 0.25);
  // Rejected inputs are no value, one value, four values, words, a negative rate, an empty field,
  // trailing characters and NaN. The failing input is printed with the assertion.
  for (const char* bad : {"", "1", "1,2,3,4", "a,b", "-1,2", "1,,2", "1,2x", "nan,1"})
    EXPECT_THROW(evaluation::parse_price(bad), std::invalid_argument) << bad;
}

}  // namespace
