// Matching a question against a database's notes: 500 business terms and 200 verified examples,
// as a well-kept notes file of a large database might hold. The target is well under 1 ms a
// question for match() and for the whole block that follows the schemas.
//
//   build/bin/knowledge_bench
//
// Counters: terms and examples matched per question (so a run that matches nothing shows).

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "knowledge/notes_matcher.hpp"

namespace {

constexpr std::size_t kTerms = 500;
constexpr std::size_t kExamples = 200;

// Words of a business vocabulary; terms and questions are drawn from them, so that questions
// share words with many examples (the expensive case) and mention a few terms.
std::vector<std::string> vocabulary() {
  const char* const stems[] = {"customer", "order",   "invoice",  "revenue",   "churn",
                               "region",   "product", "category", "refund",    "shipment",
                               "margin",   "segment", "account",  "contract",  "renewal",
                               "discount", "ticket",  "agent",    "warehouse", "supplier"};
  const char* const suffixes[] = {"",     "_net", "_gross", "_active", "_late",
                                  "_big", "_new", "_lost",  "_top",    "_open",
                                  "_q1",  "_eu",  "_us",    "_vip",    "_trial"};
  std::vector<std::string> words;
  for (const char* s : stems)
    for (const char* x : suffixes) {
      std::string w = std::string(s) + x;
      for (char& c : w)
        if (c == '_') c = 'x';  // one word each: letters only
      words.push_back(w);
    }
  return words;
}

std::shared_ptr<sql_database::DatabaseNotes> large_notes() {
  const auto words = vocabulary();
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
  auto notes = std::make_shared<sql_database::DatabaseNotes>();
  for (std::size_t i = 0; i < kTerms; ++i) {
    const std::size_t length = 1 + i % 3;
    std::string term;
    for (std::size_t w = 0; w < length; ++w) term += (w ? " " : "") + words[pick(random)];
    notes->glossary.push_back({term,
                               "what " + term + " means in this database",
                               {"table_" + std::to_string(i % 40)},
                               static_cast<int>(i)});
  }
  for (std::size_t i = 0; i < kExamples; ++i) {
    std::string question = "How many";
    for (std::size_t w = 0; w < 8; ++w) question += " " + words[pick(random)];
    question += " were there last month?";
    notes->examples.push_back({question,
                               "SELECT COUNT(*) FROM table_" + std::to_string(i % 40) +
                                   " WHERE created_at >= date('now', '-1 month')",
                               static_cast<int>(i)});
  }
  return notes;
}

std::vector<std::string> questions() {
  const auto words = vocabulary();
  std::mt19937 random(11);
  std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
  std::vector<std::string> out;
  for (int q = 0; q < 64; ++q) {
    std::string question = "Which";
    for (int w = 0; w < 12; ++w) question += " " + words[pick(random)];
    out.push_back(question + " by region in 2024?");
  }
  return out;
}

void BM_Match(benchmark::State& state) {
  const knowledge::NotesMatcher matcher(large_notes());
  const auto qs = questions();
  std::size_t i = 0, terms = 0, examples = 0, runs = 0;
  for (auto _ : state) {
    const auto match = matcher.match(qs[i++ % qs.size()]);
    terms += match.terms.size();
    examples += match.examples.size();
    ++runs;
    benchmark::DoNotOptimize(match);
  }
  state.counters["terms_matched"] = static_cast<double>(terms) / static_cast<double>(runs);
  state.counters["examples_given"] = static_cast<double>(examples) / static_cast<double>(runs);
}
BENCHMARK(BM_Match)->Unit(benchmark::kMicrosecond);

// What the schema step adds per question: the match, the block and the picker's table hints.
void BM_MatchBlockAndHints(benchmark::State& state) {
  const knowledge::NotesMatcher matcher(large_notes());
  const auto qs = questions();
  std::size_t i = 0, chars = 0, runs = 0;
  for (auto _ : state) {
    const auto match = matcher.match(qs[i++ % qs.size()]);
    const std::string block = matcher.context_block(match);
    const auto hints = matcher.table_hints(match);
    chars += block.size();
    ++runs;
    benchmark::DoNotOptimize(hints);
  }
  state.counters["block_chars"] = static_cast<double>(chars) / static_cast<double>(runs);
}
BENCHMARK(BM_MatchBlockAndHints)->Unit(benchmark::kMicrosecond);

// Indexing the notes, once per graph (the schema node and the picker each build one).
void BM_BuildMatcher(benchmark::State& state) {
  const auto notes = large_notes();
  for (auto _ : state) {
    knowledge::NotesMatcher matcher(notes);
    benchmark::DoNotOptimize(matcher);
  }
}
BENCHMARK(BM_BuildMatcher)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
