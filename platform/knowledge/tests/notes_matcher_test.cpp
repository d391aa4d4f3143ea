// Matching a question against the glossary and the verified examples, and the block of notes
// that follows the schemas.

#include "knowledge/notes_matcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace knowledge {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Three glossary terms and three examples. The line numbers are only markers, so a test can tell
// which example came back.
std::shared_ptr<sql_database::DatabaseNotes> shop_notes() {
  auto notes = std::make_shared<sql_database::DatabaseNotes>();
  notes->glossary = {
      {"big spender",
       "a customer whose invoices add up to more than 40",
       {"Customer", "Invoice"},
       1},
      {"churned", "a customer with no invoice in the last year", {"Customer"}, 5},
      {"revenue", "the sum of Invoice.Total", {"Invoice"}, 9},
  };
  notes->examples = {
      {"How many customers live in Canada?",
       "SELECT COUNT(*) FROM Customer WHERE Country = 'Canada'", 20},
      {"Which artists have the most albums?",
       "SELECT a.Name, COUNT(*) FROM Artist a\nJOIN Album b ON b.ArtistId = a.ArtistId\nGROUP BY "
       "a.Name ORDER BY 2 DESC",
       24},
      {"What is the total revenue per country?",
       "SELECT BillingCountry, SUM(Total) FROM Invoice GROUP BY BillingCountry", 28},
  };
  return notes;
}

// Names of the matched terms, in the order match returned them.
std::vector<std::string> term_names(const NotesMatch& match) {
  std::vector<std::string> out;
  for (const auto* t : match.terms) out.push_back(t->term);
  return out;
}

struct TermCase {
  std::string question;
  std::vector<std::string> terms;
};

// Matching ignores case, folds plurals ("spenders") and splits on hyphens ("big-spenders").
// Results follow where each term appears in the question: "Revenue of churned big-spenders" gives
// revenue, churned, big spender, not the glossary's order. The words must be adjacent, and
// "bigspender" is one word, so neither matches.
TEST(NotesMatcherTest, TermsMatchWhenTheirWordsFollowEachOtherInTheQuestion) {
  const NotesMatcher matcher(shop_notes());
  const std::vector<TermCase> cases = {
      {"Who are our big spenders?", {"big spender"}},
      {"BIG SPENDER count", {"big spender"}},
      {"Revenue of churned big-spenders", {"revenue", "churned", "big spender"}},
      {"big orders from a spender", {}},  // the words, but not one after the other
      {"bigspender", {}},
      {"", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(term_names(matcher.match(c.question)), c.terms) << c.question;
}

TEST(NotesMatcherTest, TheClosestExamplesComeFirst) {
  const NotesMatcher matcher(shop_notes());
  NotesMatch match = matcher.match("how many customers are there in Brazil");
  ASSERT_FALSE(match.examples.empty());
  EXPECT_EQ(match.examples[0]->line, 20);
  match = matcher.match("Which artist has the most albums?");
  ASSERT_FALSE(match.examples.empty());
  EXPECT_EQ(match.examples[0]->line, 24);
  EXPECT_DOUBLE_EQ(match.example_scores[0], 1.0);
  // Sharing only the common words of questions is no likeness.
  EXPECT_TRUE(matcher.match("How many are there?").examples.empty());
}

// With max_examples set to 1, a question touching several examples still gets only one.
TEST(NotesMatcherTest, AtMostMaxExamplesAreGiven) {
  auto notes = shop_notes();
  notes->max_examples = 1;
  const NotesMatcher matcher(notes);
  EXPECT_EQ(matcher.match("customers and albums and revenue by country").examples.size(), 1u);
}

// The block starts with two newlines and a header line, lists the terms and then the examples, and
// ends with a closing line.
TEST(NotesMatcherTest, TheBlockHoldsTermsAndExamplesWithinTheBudget) {
  auto notes = shop_notes();
  const NotesMatcher matcher(notes);
  const NotesMatch match = matcher.match("How many big spenders live in Canada?");
  const std::string block = matcher.context_block(match);
  EXPECT_EQ(block,
            "\n\n-- Notes kept for this database: the business terms the question uses and "
            "verified examples of questions with the SQL that answers them.\n"
            "-- Term \"big spender\": a customer whose invoices add up to more than 40 (tables: "
            "Customer, Invoice)\n"
            "-- Example question: How many customers live in Canada?\n"
            "--   SQL: SELECT COUNT(*) FROM Customer WHERE Country = 'Canada'\n"
            "-- End of the notes.");

  // A budget that leaves room for the term alone: the examples go, whole.
  const std::size_t without_examples =
      block.find("-- Example") + std::string("-- End of the notes.").size();
  // The matcher holds the same shared notes, so changing the budget after construction affects the
  // next context_block call.
  notes->max_context_chars = without_examples;
  const std::string cut = matcher.context_block(match);
  EXPECT_LE(cut.size(), without_examples);
  EXPECT_THAT(cut, HasSubstr("big spender"));
  EXPECT_THAT(cut, Not(HasSubstr("Example")));
  // No room for anything: no block at all.
  notes->max_context_chars = 50;
  EXPECT_EQ(matcher.context_block(match), "");
  // Nothing matched: no block.
  EXPECT_EQ(matcher.context_block(matcher.match("zzz")), "");
}

// Each further line of an example's SQL is prefixed with "--" and spaces, aligned under the text
// after "SQL: ", so every line stays a comment.
TEST(NotesMatcherTest, ExampleSqlOfSeveralLinesStaysCommentedOut) {
  const NotesMatcher matcher(shop_notes());
  const std::string block = matcher.context_block(matcher.match("most albums by artist"));
  EXPECT_THAT(block, HasSubstr("--   SQL: SELECT a.Name, COUNT(*) FROM Artist a\n"
                               "--        JOIN Album b ON b.ArtistId = a.ArtistId\n"));
  // Loops once, over the block without its two leading newlines, and checks that no blank line
  // sits inside it.
  for (const std::string_view line : {block.substr(2)})
    EXPECT_EQ(line.find("\n\n"), std::string_view::npos);
}

// Hints take the tables of matched terms first ("churned" gives Customer), then words from the
// matched examples' SQL. Words inside quotes, such as 'Canada', are left out.
TEST(NotesMatcherTest, TableHintsNameTheTablesOfTermsThenExamples) {
  const NotesMatcher matcher(shop_notes());
  const auto hints = matcher.table_hints(matcher.match("churned customers in Canada"));
  ASSERT_GE(hints.size(), 2u);
  EXPECT_EQ(hints[0], "Customer");
  EXPECT_NE(std::find(hints.begin(), hints.end(), "Country"), hints.end());
  // String literals name nothing.
  EXPECT_EQ(std::find(hints.begin(), hints.end(), "Canada"), hints.end());
}

// A matcher built without notes matches nothing.
TEST(NotesMatcherTest, NoNotesMatchNothing) {
  const NotesMatcher matcher(nullptr);
  EXPECT_TRUE(matcher.match("big spenders").empty());
}

// Words are split on punctuation, spaces and hyphens and lower-cased. "ies" becomes "y" and "xes"
// becomes "x", and a trailing s is dropped, except in words like "status" and "analysis", which
// keep it.
TEST(NotesMatcherTest, WordsAreLowerCasedAndPluralsFolded) {
  EXPECT_THAT(note_words("Categories, boxes; SPENDERS status-analysis"),
              ElementsAre("category", "box", "spender", "status", "analysis"));
}

}  // namespace
}  // namespace knowledge
