/*
 * Matches a question against a database's notes by words. The constructor builds an Index once.
 * Every folded word gets a dense id. Glossary terms are keyed by their first word. Each example's
 * distinct content words are weighted log(1 + n/df), with a vector norm and a word-to-examples
 * list, and the identifiers of its SQL are stored. match maps the question's words to ids, finds
 * terms as consecutive id runs and ranks examples by cosine similarity. context_block and
 * table_hints then turn a match into prompt text and table names. The Index is written only in the
 * constructor.
 */
#include "knowledge/notes_matcher.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "text/text.hpp"

namespace knowledge {

namespace {

using sql_database::DatabaseNotes;
using sql_database::GlossaryTerm;
using sql_database::VerifiedExample;

// Bytes of 0x80 and above count as word characters, so UTF-8 letters stay inside a word;
// ascii_lower leaves them as they are.
bool is_word_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         static_cast<unsigned char>(c) >= 0x80;
}

// The identifiers of a SQL text, quotes taken off, each once: they include the table names it
// reads.
std::vector<std::string> sql_identifiers(std::string_view sql) {
  // Keywords and numbers are kept too: "SELECT COUNT(*) FROM Customer WHERE Country = 'Canada'"
  // gives SELECT, COUNT, FROM, Customer, WHERE, Country. Duplicates are dropped case-sensitively.
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '\'') {  // a string literal holds no name
      for (++i; i < sql.size(); ++i) {
        if (sql[i] != '\'') continue;
        // Inside a literal, a doubled quote is an escaped quote, so both characters are skipped
        // and the literal goes on.
        if (i + 1 < sql.size() && sql[i + 1] == '\'') {
          ++i;
          continue;
        }
        break;
      }
      // Steps past the closing quote; for an unterminated literal this moves i past the end, which
      // ends the scan.
      ++i;
      continue;
    }
    if (c == '"' || c == '`' || c == '[') {
      const char close = c == '[' ? ']' : c;
      // A quoted name with no closing mark runs to the end of the text.
      const std::size_t end = sql.find(close, i + 1);
      const std::string name(
          sql.substr(i + 1, (end == std::string_view::npos ? sql.size() : end) - i - 1));
      if (!name.empty() && seen.insert(name).second) out.push_back(name);
      i = end == std::string_view::npos ? sql.size() : end + 1;
      continue;
    }
    // '_' may start a name and '$' may continue one, but neither counts as a word character
    // elsewhere.
    if (is_word_char(c) || c == '_') {
      std::size_t end = i;
      while (end < sql.size() && (is_word_char(sql[end]) || sql[end] == '_' || sql[end] == '$'))
        ++end;
      const std::string name(sql.substr(i, end - i));
      if (seen.insert(name).second) out.push_back(name);
      i = end;
      continue;
    }
    ++i;
  }
  return out;
}

}  // namespace

namespace {

// The words of a text, ASCII-lower-cased, as written.
std::vector<std::string> lower_words(std::string_view text) {
  // '_' is not a word character here, so "Invoice_Line" gives "invoice" and "line".
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_word_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_word_char(text[end])) ++end;
    words.push_back(text::ascii_lower(text.substr(i, end - i)));
    i = end;
  }
  return words;
}

}  // namespace

bool is_function_word(std::string_view w) {
  static const char* const kWords[] = {
      "a",     "an",    "the",    "of",    "in",    "on",    "for",    "to",    "by",    "with",
      "from",  "and",   "or",     "is",    "are",   "was",   "were",   "be",    "been",  "what",
      "which", "who",   "whom",   "whose", "how",   "many",  "much",   "show",  "list",  "give",
      "me",    "my",    "our",    "we",    "you",   "i",     "all",    "each",  "every", "per",
      "do",    "does",  "did",    "has",   "have",  "had",   "there",  "their", "that",  "this",
      "these", "those", "it",     "its",   "as",    "at",    "than",   "into",  "about", "get",
      "find",  "tell",  "please", "can",   "could", "would", "should", "any",   "some",  "where",
      "when",  "why",   "not",    "no",    "one",   "more",  "most",   "less",  "least", "between"};
  // The comparison is exact, so callers pass the lower-cased word before plural folding, as the
  // constructor and match do.
  return std::any_of(std::begin(kWords), std::end(kWords), [&](const char* k) { return w == k; });
}

std::vector<std::string> note_words(std::string_view text) {
  std::vector<std::string> words = lower_words(text);
  for (auto& w : words) w = text::fold_plural(w);
  return words;
}

struct NotesMatcher::Index {
  // Ids are shared by term words and example words, so a question word is looked up once for both
  // uses.
  std::unordered_map<std::string, int> ids;
  // Terms by their first word; each term's words.
  std::unordered_map<int, std::vector<std::size_t>> terms_by_first_word;
  std::vector<std::vector<int>> term_words;
  // Examples: their question's distinct content words with weights, and the vector's length.
  std::vector<std::vector<std::pair<int, double>>> example_words;
  std::vector<double> example_norms;
  std::unordered_map<int, std::vector<std::size_t>> examples_by_word;
  std::unordered_map<int, double> weight;  // of the content words of the examples
  double unseen_weight = 0;                // of a question word no example has
  std::vector<std::vector<std::string>> example_identifiers;

  int id_of(const std::string& word) {
    // Returns the existing id for a known word; otherwise the new id is the map's size before
    // insertion, so ids run 0, 1, 2, and so on.
    return ids.emplace(word, static_cast<int>(ids.size())).first->second;
  }
  int find(const std::string& word) const {
    const auto it = ids.find(word);
    // -1 marks a word that appears nowhere in the notes; match uses only this lookup, so it never
    // adds ids.
    return it == ids.end() ? -1 : it->second;
  }
};

NotesMatcher::NotesMatcher(std::shared_ptr<const DatabaseNotes> notes)
    : notes_(notes ? std::move(notes) : std::make_shared<const DatabaseNotes>()),
      index_(std::make_unique<Index>()) {
  Index& x = *index_;
  for (std::size_t t = 0; t < notes_->glossary.size(); ++t) {
    std::vector<int> words;
    for (const auto& w : note_words(notes_->glossary[t].term)) words.push_back(x.id_of(w));
    // A term with no words, such as one made only of punctuation, is never indexed and so never
    // matches.
    if (!words.empty()) x.terms_by_first_word[words.front()].push_back(t);
    x.term_words.push_back(std::move(words));
  }
  std::unordered_map<int, std::size_t> document_frequency;
  std::vector<std::vector<int>> distinct(notes_->examples.size());
  for (std::size_t e = 0; e < notes_->examples.size(); ++e) {
    for (const auto& w : lower_words(notes_->examples[e].question)) {
      if (is_function_word(w)) continue;
      const int id = x.id_of(text::fold_plural(w));
      // Each word counts once per example, so an example's weights mark presence only.
      if (std::find(distinct[e].begin(), distinct[e].end(), id) != distinct[e].end()) continue;
      distinct[e].push_back(id);
      ++document_frequency[id];
    }
    x.example_identifiers.push_back(sql_identifiers(notes_->examples[e].sql));
  }
  const double n = static_cast<double>(notes_->examples.size());
  for (const auto& [id, df] : document_frequency)
    x.weight[id] = std::log(1.0 + n / static_cast<double>(df));
  // A question word no example has is weighted as if it were in one example; it only enlarges the
  // question's norm, lowering every score.
  x.unseen_weight = std::log(1.0 + n);
  for (std::size_t e = 0; e < distinct.size(); ++e) {
    std::vector<std::pair<int, double>> weighted;
    double sum = 0;
    for (int id : distinct[e]) {
      const double w = x.weight[id];
      weighted.emplace_back(id, w);
      sum += w * w;
      // Examples are appended in index order, so each word's list is ascending and holds no
      // repeats.
      x.examples_by_word[id].push_back(e);
    }
    x.example_words.push_back(std::move(weighted));
    x.example_norms.push_back(std::sqrt(sum));
  }
}

NotesMatcher::~NotesMatcher() = default;

NotesMatch NotesMatcher::match(std::string_view question) const {
  const Index& x = *index_;
  NotesMatch out;
  const std::vector<std::string> words = lower_words(question);
  std::vector<int> ids;
  ids.reserve(words.size());
  for (const auto& w : words) ids.push_back(x.find(text::fold_plural(w)));

  // Terms: their words one after the other in the question.
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] < 0) continue;
    const auto it = x.terms_by_first_word.find(ids[i]);
    if (it == x.terms_by_first_word.end()) continue;
    for (std::size_t t : it->second) {
      const auto& tw = x.term_words[t];
      // The length check comes before std::equal so the comparison never reads past the question's
      // last word.
      if (i + tw.size() > ids.size() ||
          !std::equal(tw.begin(), tw.end(), ids.begin() + static_cast<std::ptrdiff_t>(i)))
        continue;
      // A term repeated in the question is kept once, at its first match; terms starting at the
      // same word follow glossary order.
      if (std::find(found.begin(), found.end(), t) == found.end()) found.push_back(t);
    }
  }
  for (std::size_t t : found) out.terms.push_back(&notes_->glossary[t]);

  // Examples: cosine similarity over the content words.
  if (notes_->examples.empty() || notes_->max_examples == 0) return out;
  std::vector<int> seen;
  double question_sum = 0;
  std::unordered_map<std::size_t, double> dot;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (is_function_word(words[i])) continue;
    // Known words count once, like the example weights; unknown words (id -1) are not deduplicated
    // and each adds to the norm.
    if (ids[i] >= 0 && std::find(seen.begin(), seen.end(), ids[i]) != seen.end()) continue;
    if (ids[i] >= 0) seen.push_back(ids[i]);
    const auto wit = ids[i] >= 0 ? x.weight.find(ids[i]) : x.weight.end();
    // This also covers words known only from glossary terms: they have an id but no example
    // weight.
    if (wit == x.weight.end()) {
      question_sum += x.unseen_weight * x.unseen_weight;
      continue;
    }
    question_sum += wit->second * wit->second;
    // A shared word adds its weight times itself, since the question and the example weigh it the
    // same. The .at cannot fail, because any weighted id came from an example.
    for (std::size_t e : x.examples_by_word.at(ids[i])) dot[e] += wit->second * wit->second;
  }
  std::vector<std::pair<double, std::size_t>> ranked;
  for (const auto& [e, d] : dot) {
    // With examples "Customers in Canada" and one other, the question "How many customers live in
    // Canada?" has content words customer, live and canada, each weighing log 3. The score is 2w²
    // / (√3·w · √2·w) = 2/√6 ≈ 0.82.
    const double denominator = std::sqrt(question_sum) * x.example_norms[e];
    if (denominator > 0) ranked.emplace_back(d / denominator, e);
  }
  // Equal scores are ordered by example index, so the result does not depend on unordered_map
  // iteration order.
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  for (std::size_t r = 0; r < ranked.size() && r < notes_->max_examples; ++r) {
    out.examples.push_back(&notes_->examples[ranked[r].second]);
    out.example_scores.push_back(ranked[r].first);
  }
  return out;
}

std::string NotesMatcher::context_block(const NotesMatch& match) const {
  if (match.empty()) return "";
  const std::string head =
      "\n\n-- Notes kept for this database: the business terms the question uses and verified "
      "examples of questions with the SQL that answers them.\n";
  const std::string tail = "-- End of the notes.";
  const std::size_t budget = notes_->max_context_chars;
  std::string body;
  auto add = [&](const std::string& entry) {
    // The head, the tail and the body so far all count against the budget. An entry that does not
    // fit is skipped, but a shorter later one may still be added.
    if (head.size() + body.size() + entry.size() + tail.size() <= budget) body += entry;
  };
  for (const GlossaryTerm* term : match.terms) {
    std::string entry = "-- Term \"" + text::collapse_blanks(term->term) +
                        "\": " + text::collapse_blanks(term->meaning);
    if (!term->tables.empty()) entry += " (tables: " + text::join(term->tables, ", ") + ")";
    add(entry + "\n");
  }
  for (const VerifiedExample* example : match.examples) {
    std::string entry = "-- Example question: " + text::collapse_blanks(example->question) + "\n";
    bool first = true;
    for (const std::string_view line : text::split(example->sql, '\n')) {
      const std::string_view trimmed = text::trim_end(line);
      if (trimmed.empty()) continue;
      // "--   SQL: " and "--        " are both 10 characters wide, so the lines of multi-line SQL
      // stay aligned inside the comment.
      entry += (first ? "--   SQL: " : "--        ") + std::string(trimmed) + "\n";
      first = false;
    }
    add(entry);
  }
  // body is empty when no entry fits the budget, and then no head or tail is written either.
  return body.empty() ? "" : head + body + tail;
}

std::vector<std::string> NotesMatcher::table_hints(const NotesMatch& match) const {
  std::vector<std::string> out;
  auto add = [&](const std::string& name) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  };
  for (const GlossaryTerm* term : match.terms)
    for (const auto& table : term->tables) add(table);
  for (const VerifiedExample* example : match.examples) {
    // The index is recovered from the pointer, so `match` must come from this matcher's match(),
    // whose pointers point into notes_->examples.
    const auto e = static_cast<std::size_t>(example - notes_->examples.data());
    for (const auto& name : index_->example_identifiers[e]) add(name);
  }
  return out;
}

}  // namespace knowledge
