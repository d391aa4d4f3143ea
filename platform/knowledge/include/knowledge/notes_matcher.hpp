#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/export.hpp"
#include "sql_database/database_notes.hpp"

namespace knowledge {

// What of the notes concerns one question.
struct KNOWLEDGE_EXPORT NotesMatch {
  // Glossary entries the question mentions, in the order the question mentions them.
  std::vector<const sql_database::GlossaryTerm*> terms;
  // The verified examples closest to the question, closest first, at most max_examples; only
  // examples that share a word with the question beyond the most common ones.
  std::vector<const sql_database::VerifiedExample*> examples;
  std::vector<double> example_scores;  // cosine similarity, in (0, 1]

  bool empty() const noexcept { return terms.empty() && examples.empty(); }
};

// Matches questions against a database's notes, lexically: words are ASCII-lower-cased, split at
// anything that is not a letter or digit, and plurals folded ("spenders" is "spender"). A term
// matches when its words appear one after the other in the question; examples are ranked by the
// cosine similarity of their question's words to the question's, words weighted by how rare they
// are among the examples and the common question words (is_function_word) left out.
// The words of the notes are indexed once, so matching costs a pass over the question and the
// examples that share a word with it.
//
// Immutable after construction: safe to use from several threads at once.
class KNOWLEDGE_EXPORT NotesMatcher {
 public:
  explicit NotesMatcher(std::shared_ptr<const sql_database::DatabaseNotes> notes);
  ~NotesMatcher();
  NotesMatcher(const NotesMatcher&) = delete;
  NotesMatcher& operator=(const NotesMatcher&) = delete;

  NotesMatch match(std::string_view question) const;

  // The block added after the schemas of the question's tables: a blank line, then "--" comment
  // lines opened and closed by a marking line, holding the matched terms (with their meaning
  // and tables) and the closest examples (question and SQL), within max_context_chars
  // characters (the leading blank line included): whole entries only, terms before examples,
  // and those that do not fit left out. "" when nothing matched or nothing fits.
  std::string context_block(const NotesMatch& match) const;

  // Names the match points at, for ranking tables: the tables of matched terms, then the words
  // of the closest examples' SQL (which hold the table names they read). Not checked against
  // the database; each once, in that order.
  std::vector<std::string> table_hints(const NotesMatch& match) const;

  const sql_database::DatabaseNotes& notes() const noexcept { return *notes_; }

 private:
  struct Index;
  std::shared_ptr<const sql_database::DatabaseNotes> notes_;
  std::unique_ptr<Index> index_;
};

// Whether a lower-case word is one of the common words of English questions ("how", "many",
// "the", "show", ...), which say nothing about the data asked for.
KNOWLEDGE_EXPORT bool is_function_word(std::string_view lower_word);

// The words of a text as the matcher sees them (lower case, plurals folded), in order.
KNOWLEDGE_EXPORT std::vector<std::string> note_words(std::string_view text);

}  // namespace knowledge
