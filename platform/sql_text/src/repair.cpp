/*
 * Mends a query's dialect slips, reads its top-level row limit, and tests a question's words.
 * Repairer tokenizes the query once, and run calls its repairs in a fixed order. Each repair
 * records replacements of spans of the original text, together with a note for people, and apply
 * splices them in at the end. The repairs share one token vector: a quoted name that has been
 * rewritten is retagged and its start is kept in replaced_. collect_names must fill tables_,
 * columns_ and aliases_ before the steps that read them.
 */
#include <algorithm>
#include <cctype>
#include <set>

#include "lexer.hpp"
#include "sql_text/sql_text.hpp"
#include "text/text.hpp"

namespace sql_text {
namespace {

using detail::is_keyword;
using detail::Token;
using detail::TokenKind;

// Words that are never taken for a misspelt name: keywords and the common functions.
bool reserved(std::string_view word) {
  // The set is built once, on the first call. Lookups lower the word, so the entries must stay in
  // lower case; "COUNT" and "Count" are both reserved.
  static const std::set<std::string> kWords = {
      "all",      "and",        "any",       "as",        "asc",    "avg",       "between",
      "by",       "case",       "cast",      "coalesce",  "count",  "cross",     "current_date",
      "date",     "desc",       "distinct",  "else",      "end",    "except",    "exists",
      "false",    "fetch",      "first",     "from",      "full",   "group",     "having",
      "ilike",    "in",         "inner",     "intersect", "is",     "join",      "left",
      "like",     "limit",      "lower",     "max",       "min",    "natural",   "not",
      "null",     "nulls",      "offset",    "on",        "only",   "or",        "order",
      "outer",    "over",       "partition", "right",     "round",  "row",       "rows",
      "select",   "sum",        "then",      "true",      "union",  "upper",     "using",
      "when",     "where",      "with",      "year",      "month",  "day",       "top",
      "ties",     "recursive",  "interval",  "extract",   "substr", "substring", "length",
      "strftime", "date_trunc", "to_char",   "concat",    "ifnull", "nullif",    "window",
      "filter",   "percent"};
  return kWords.count(text::ascii_lower(word)) > 0;
}

bool is_punct(const Token& t, std::string_view s, char c) {
  return t.kind == TokenKind::punct && s[t.begin] == c;
}

// Index of the next / previous token that is neither blank nor a comment, or npos / npos.
std::size_t next_sig(const std::vector<Token>& tokens, std::size_t i) {
  // The search starts after i and never returns i itself; it gives npos when only blanks and
  // comments follow.
  for (++i; i < tokens.size(); ++i)
    if (tokens[i].kind != TokenKind::space && tokens[i].kind != TokenKind::comment) return i;
  return std::string_view::npos;
}
std::size_t prev_sig(const std::vector<Token>& tokens, std::size_t i) {
  while (i > 0) {
    --i;
    if (tokens[i].kind != TokenKind::space && tokens[i].kind != TokenKind::comment) return i;
  }
  return std::string_view::npos;
}

// The text of a name token: a word as written, a quoted name without its quotes.
std::string name_of(const Token& t, std::string_view s) {
  // A word keeps the case it was written in; callers lower it where case is to be ignored.
  if (t.kind == TokenKind::word) return std::string(t.text(s));
  return detail::unquote(t.text(s));
}

bool is_name_token(const Token& t) {
  return t.kind == TokenKind::word || t.kind == TokenKind::double_quoted ||
         t.kind == TokenKind::backquoted;
}

// Replacements of token spans, applied at the end in text order.
struct Edit {
  std::size_t begin;
  std::size_t end;
  std::string text;
};

// Edits are taken by copy and sorted by start, and an edit with begin == end inserts text. For
// "SELECT TOP 5 a FROM t", the edits {7, 13, ""} and {21, 21, " LIMIT 5"} give "SELECT a FROM t
// LIMIT 5".
std::string apply(std::string_view s, std::vector<Edit> edits) {
  std::sort(edits.begin(), edits.end(),
            [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(s.size() + 16);
  std::size_t at = 0;
  for (const auto& e : edits) {
    if (e.begin < at) continue;  // overlapping edits: the first one wins
    out.append(s.substr(at, e.begin - at));
    out.append(e.text);
    at = e.end;
  }
  out.append(s.substr(at));
  return out;
}

// `name` between `quote` characters, a quote inside it doubled.
std::string quoted(std::string_view name, char quote) {
  // A quote inside the name is doubled: a"b becomes "a""b".
  std::string out(1, quote);
  for (char c : name) {
    out += c;
    if (c == quote) out += quote;
  }
  return out + quote;
}
std::string double_quoted(std::string_view name) { return quoted(name, '"'); }
std::string backquoted(std::string_view name) { return quoted(name, '`'); }

// The catalog names that equal `name` when ASCII case is ignored, each spelling once.
std::vector<std::string> case_matches(const std::set<std::string>& names, std::string_view name) {
  // Results follow the set's order. With the names {Album, album}, "ALBUM" gives both, and the
  // callers, which want exactly one match, then leave the name alone.
  std::vector<std::string> out;
  const std::string lower = text::ascii_lower(name);
  for (const auto& n : names)
    if (text::ascii_lower(n) == lower) out.push_back(n);
  return out;
}

class Repairer {
 public:
  // The tokens are made once here, and every repair reads this same vector while some retag it.
  // All edits are offsets into sql, so sql and the catalog must outlive the Repairer.
  Repairer(std::string_view sql, Dialect dialect, const Catalog& catalog)
      : s_(sql), dialect_(dialect), catalog_(catalog), tokens_(detail::tokenize(sql)) {}

  Repaired run() {
    // TOP is mended for every dialect, `other` included. Backticks are rewritten before
    // identifier_case so that it sees them as double-quoted names, and collect_names runs before
    // both name repairs, which read the sets it fills.
    top_to_limit();
    if (dialect_ == Dialect::sqlite) ilike_to_like();
    if (dialect_ == Dialect::postgresql) backticks_to_double_quotes();
    if (dialect_ == Dialect::postgresql || dialect_ == Dialect::mysql) {
      collect_names();
      if (dialect_ == Dialect::mysql) mysql_double_quoted_names();
      identifier_case();
    }
    Repaired out;
    // Without edits, the query comes back as given.
    out.sql = edits_.empty() ? std::string(s_) : apply(s_, edits_);
    out.repairs = std::move(repairs_);
    return out;
  }

 private:
  void add(std::size_t begin, std::size_t end, std::string text, std::string kind,
           std::string detail) {
    // Each call adds one edit and one note. top_to_limit pushes its removal edit directly, so its
    // two edits give one note.
    edits_.push_back({begin, end, std::move(text)});
    repairs_.push_back({std::move(kind), std::move(detail)});
  }

  // SELECT [DISTINCT|ALL] TOP n ... -> ... LIMIT n, only for one SELECT at the top level that
  // has no LIMIT or FETCH of its own (elsewhere the limit's place would be a guess).
  void top_to_limit() {
    std::size_t select = std::string_view::npos;
    // Only depth-0 words count, so a SELECT, LIMIT or UNION inside a subquery does not stop the
    // repair.
    for (std::size_t i = 0; i < tokens_.size(); ++i) {
      const Token& t = tokens_[i];
      if (t.kind != TokenKind::word || t.depth != 0) continue;
      const std::string_view w = t.text(s_);
      if (is_keyword(w, "SELECT")) {
        if (select != std::string_view::npos) return;  // UNION and the like
        select = i;
      } else if (is_keyword(w, "LIMIT") || is_keyword(w, "FETCH") || is_keyword(w, "UNION") ||
                 is_keyword(w, "INTERSECT") || is_keyword(w, "EXCEPT")) {
        return;
      }
    }
    if (select == std::string_view::npos) return;
    std::size_t top = next_sig(tokens_, select);
    // TOP may follow DISTINCT or ALL, as in SELECT DISTINCT TOP 3 name.
    if (top != std::string_view::npos && tokens_[top].kind == TokenKind::word &&
        (is_keyword(tokens_[top].text(s_), "DISTINCT") || is_keyword(tokens_[top].text(s_), "ALL")))
      top = next_sig(tokens_, top);
    if (top == std::string_view::npos || tokens_[top].kind != TokenKind::word ||
        !is_keyword(tokens_[top].text(s_), "TOP"))
      return;
    std::size_t n = next_sig(tokens_, top);
    std::size_t last = n;
    bool parenthesised = false;
    // For TOP (5), n is the 5 and last is the ); otherwise both are the number's token.
    if (n != std::string_view::npos && is_punct(tokens_[n], s_, '(')) {
      parenthesised = true;
      n = next_sig(tokens_, n);
      last = n == std::string_view::npos ? n : next_sig(tokens_, n);
      if (last == std::string_view::npos || !is_punct(tokens_[last], s_, ')')) return;
    }
    if (n == std::string_view::npos || tokens_[n].kind != TokenKind::number) return;
    const std::string_view count = tokens_[n].text(s_);
    // A count with a decimal point or an exponent, such as TOP 1.5, is left alone.
    if (count.find_first_not_of("0123456789") != std::string_view::npos) return;
    const std::size_t after = next_sig(tokens_, last);
    // Nothing after the count means there is no select list, so nothing is changed.
    if (after == std::string_view::npos) return;
    // TOP n PERCENT and TOP n WITH TIES mean more than a row count, so the query is kept as it is.
    if (tokens_[after].kind == TokenKind::word && (is_keyword(tokens_[after].text(s_), "PERCENT") ||
                                                   is_keyword(tokens_[after].text(s_), "WITH")))
      return;
    (void)parenthesised;
    // Remove "TOP n " up to the next token; add the limit after the last token of the query.
    std::size_t last_sig = tokens_.size();
    // The limit goes after the last token that is neither blank nor comment, so a trailing --
    // comment cannot swallow it. tokens_ is not empty here, since a SELECT was found.
    while (last_sig > 0 && (tokens_[last_sig - 1].kind == TokenKind::space ||
                            tokens_[last_sig - 1].kind == TokenKind::comment))
      --last_sig;
    const std::size_t end = tokens_[last_sig - 1].end;
    // The removed span runs from TOP to the start of the next token, taking the count, any
    // parentheses and the blanks after them.
    edits_.push_back({tokens_[top].begin, tokens_[after].begin, ""});
    add(end, end, " LIMIT " + std::string(count), "top_to_limit",
        "TOP " + std::string(count) + " written as LIMIT " + std::string(count));
  }

  void ilike_to_like() {
    // Every ILIKE word is changed, at any depth; text in strings and comments belongs to other
    // token kinds and stays. NOT ILIKE becomes NOT LIKE.
    for (const Token& t : tokens_) {
      if (t.kind == TokenKind::word && is_keyword(t.text(s_), "ILIKE"))
        add(t.begin, t.end, "LIKE", "ilike_to_like", "ILIKE written as LIKE");
    }
  }

  void backticks_to_double_quotes() {
    for (Token& t : tokens_) {
      if (t.kind != TokenKind::backquoted) continue;
      const std::string name = detail::unquote(t.text(s_));
      add(t.begin, t.end, double_quoted(name), "backticks",
          std::string(t.text(s_)) + " written as " + double_quoted(name));
      // Later repairs see it as the double-quoted name it now is.
      t.kind = TokenKind::double_quoted;
      // A token's start is unique among the tokens, so it identifies this token for
      // identifier_case.
      replaced_.insert(t.begin);
    }
  }

  // The catalog's tables the query names, their columns, and the aliases it defines.
  void collect_names() {
    // tables_ holds every catalog table, while columns_ gets only the columns of the tables the
    // query names.
    for (const auto& t : catalog_.tables) tables_.insert(t);
    std::set<std::string> named_tables;
    for (std::size_t i = 0; i < tokens_.size(); ++i) {
      const Token& t = tokens_[i];
      if (!is_name_token(t)) continue;
      const std::string name = name_of(t, s_);
      // Any name token whose spelling matches a table, with case ignored, marks that table as
      // named, wherever it stands.
      for (const auto& table : case_matches(tables_, name)) named_tables.insert(table);
      // Aliases: the name after AS, and the name right after a table in FROM / JOIN.
      const std::size_t p = prev_sig(tokens_, i);
      if (p != std::string_view::npos && tokens_[p].kind == TokenKind::word &&
          is_keyword(tokens_[p].text(s_), "AS"))
        aliases_.insert(text::ascii_lower(name));
      // In "FROM album a", the word a follows a name that follows FROM, so it is an alias;
      // reserved words such as WHERE are not taken.
      if (p != std::string_view::npos && is_name_token(tokens_[p]) && t.kind == TokenKind::word &&
          !reserved(name)) {
        const std::size_t pp = prev_sig(tokens_, p);
        if (pp != std::string_view::npos && tokens_[pp].kind == TokenKind::word &&
            (is_keyword(tokens_[pp].text(s_), "FROM") || is_keyword(tokens_[pp].text(s_), "JOIN")))
          aliases_.insert(text::ascii_lower(name));
      }
    }
    for (const auto& table : named_tables) {
      // Columns are looked up by the catalog's own spelling of the table, which case_matches
      // returned; a table without a columns entry adds none.
      const auto it = catalog_.columns.find(table);
      if (it == catalog_.columns.end()) continue;
      for (const auto& c : it->second) columns_.insert(c);
    }
  }

  bool table_position(std::size_t i) const {
    // A table stands after FROM or JOIN, or before the dot of a qualified name such as t.col.
    const std::size_t p = prev_sig(tokens_, i);
    const std::size_t n = next_sig(tokens_, i);
    return (p != std::string_view::npos && tokens_[p].kind == TokenKind::word &&
            (is_keyword(tokens_[p].text(s_), "FROM") || is_keyword(tokens_[p].text(s_), "JOIN"))) ||
           (n != std::string_view::npos && is_punct(tokens_[n], s_, '.'));
  }

  // MySQL reads "Title" as a text; where it names a column of a table of the query (or a
  // table where a table belongs), the model meant the name.
  void mysql_double_quoted_names() {
    for (std::size_t i = 0; i < tokens_.size(); ++i) {
      Token& t = tokens_[i];
      if (t.kind != TokenKind::double_quoted) continue;
      const std::string name = detail::unquote(t.text(s_));
      std::vector<std::string> match = case_matches(columns_, name);
      const char* what = "column";
      // Columns are tried first, and tables only when no single column matches and the name stands
      // where a table belongs. With columns_ {Title}, "title" becomes `Title`.
      if (match.size() != 1 && table_position(i)) {
        match = case_matches(tables_, name);
        what = "table";
      }
      // With no match, or several, the quoted text stays a string literal, as MySQL reads it.
      if (match.size() != 1) continue;
      add(t.begin, t.end, backquoted(match[0]), "quoted_column",
          std::string(t.text(s_)) + " read as the " + what + " " + backquoted(match[0]));
      t.kind = TokenKind::backquoted;
      // Recorded so that identifier_case, which skips rewritten tokens on MySQL, does not edit the
      // same span twice.
      replaced_.insert(t.begin);
    }
  }

  // Names the database would not find, written as the one catalog name they match when case is
  // ignored.
  void identifier_case() {
    for (std::size_t i = 0; i < tokens_.size(); ++i) {
      const Token& t = tokens_[i];
      if (!is_name_token(t)) continue;
      // A name already rewritten: only PostgreSQL's backticks, now double quotes, may still be
      // in the wrong case.
      const bool rewritten = replaced_.count(t.begin) > 0;
      if (rewritten && dialect_ != Dialect::postgresql) continue;
      // A double-quoted token left on MySQL was not matched above, and it stays a string there.
      if (dialect_ == Dialect::mysql && t.kind == TokenKind::double_quoted) continue;
      const std::string name = name_of(t, s_);
      if (t.kind == TokenKind::word && reserved(name)) continue;
      // Aliases are names the query made, so an alias "a" is never matched to a table A.
      if (aliases_.count(text::ascii_lower(name))) continue;
      const std::size_t n = next_sig(tokens_, i);
      if (n != std::string_view::npos && is_punct(tokens_[n], s_, '(')) continue;  // a function
      const std::size_t p = prev_sig(tokens_, i);
      // The name after AS is one the query defines, not one the database must find.
      if (p != std::string_view::npos && tokens_[p].kind == TokenKind::word &&
          is_keyword(tokens_[p].text(s_), "AS"))
        continue;
      if (dialect_ == Dialect::postgresql) {
        // The search covers the tables and the columns of the named tables together.
        std::set<std::string> names = tables_;
        names.insert(columns_.begin(), columns_.end());
        // An unquoted name is folded to lower case; a quoted one is taken as written.
        const std::string looked_up = t.kind == TokenKind::word ? text::ascii_lower(name) : name;
        // For the word Album and a catalog holding album, the lookup finds it and nothing changes;
        // with only Album in the catalog, the word becomes "Album".
        if (names.count(looked_up)) continue;
        const auto match = case_matches(names, name);
        if (match.size() != 1) continue;
        // A name made only of lower-case letters, digits and underscores survives PostgreSQL's
        // folding without quotes; any other name is written in double quotes.
        const bool plain = match[0] == text::ascii_lower(match[0]) &&
                           match[0].find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") ==
                               std::string::npos;
        const std::string written = plain ? match[0] : double_quoted(match[0]);
        if (rewritten) {
          // A backtick name already has an edit on this span, and apply would drop a second one as
          // overlapping, so the existing edit's text is replaced instead.
          for (auto& e : edits_)
            if (e.begin == t.begin) e.text = written;
          repairs_.push_back({"identifier_case", double_quoted(name) + " written as " + written});
        } else {
          add(t.begin, t.end, written, "identifier_case",
              std::string(t.text(s_)) + " written as " + written);
        }
      } else {
        // MySQL compares column names without case; table names are compared as written.
        if (!table_position(i) || tables_.count(name)) continue;
        // Reached only for a name where a table belongs and no table has its exact spelling: FROM
        // ALBUM, with a table Album, becomes FROM Album.
        const auto match = case_matches(tables_, name);
        if (match.size() != 1) continue;
        // A backquoted name keeps its backquotes.
        const std::string written =
            t.kind == TokenKind::backquoted ? backquoted(match[0]) : match[0];
        add(t.begin, t.end, written, "identifier_case",
            std::string(t.text(s_)) + " written as " + written);
      }
    }
  }

  // A view of the caller's text; the tokens and edits hold offsets into it.
  std::string_view s_;
  Dialect dialect_;
  const Catalog& catalog_;
  std::vector<Token> tokens_;
  std::vector<Edit> edits_;
  std::vector<Repair> repairs_;
  std::set<std::string> tables_;
  std::set<std::string> columns_;
  std::set<std::string> aliases_;   // lower case
  std::set<std::size_t> replaced_;  // token starts already rewritten
};

// Unlike the lexer's word_char, _ and $ split words here, so "top_5" gives "top" and "5".
bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

}  // namespace

Dialect dialect_of(std::string_view name) {
  // Names are compared with ASCII case ignored: "PostgreSQL" is postgresql, and an empty name is
  // other.
  const std::string lower = text::ascii_lower(name);
  if (lower == "sqlite") return Dialect::sqlite;
  if (lower == "postgresql" || lower == "postgres") return Dialect::postgresql;
  if (lower == "mysql" || lower == "mariadb") return Dialect::mysql;
  return Dialect::other;
}

Repaired repair_dialect(std::string_view sql, Dialect dialect, const Catalog& catalog) {
  return Repairer(sql, dialect, catalog).run();
}

std::optional<long long> top_level_limit(std::string_view sql) {
  const std::vector<Token> tokens = detail::tokenize(sql);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    // Only depth 0 is read, so a subquery's LIMIT is never taken. A LIMIT not followed by a
    // number, such as LIMIT ALL or a parameter, is passed over and the scan goes on.
    if (t.kind != TokenKind::word || t.depth != 0) continue;
    std::size_t n = std::string_view::npos;
    if (is_keyword(t.text(sql), "LIMIT")) {
      n = next_sig(tokens, i);
    } else if (is_keyword(t.text(sql), "FETCH")) {
      // FETCH FIRST|NEXT n ROW|ROWS ONLY
      n = next_sig(tokens, i);
      // Steps over FIRST or NEXT to reach the count.
      if (n != std::string_view::npos) n = next_sig(tokens, n);
    }
    if (n == std::string_view::npos || tokens[n].kind != TokenKind::number) continue;
    const std::string_view digits = tokens[n].text(sql);
    // A count of at most 18 digits always fits a long long, so stoll cannot overflow on it; LIMIT
    // 2.5 gives nullopt.
    if (digits.empty() || digits.size() > 18 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    // LIMIT offset, count (MySQL, SQLite): the count is the second number.
    const std::size_t comma = next_sig(tokens, n);
    // LIMIT 10, 5 gives 5, while LIMIT 10 OFFSET 5 has no comma and gives 10.
    if (comma != std::string_view::npos && is_punct(tokens[comma], sql, ',')) {
      const std::size_t second = next_sig(tokens, comma);
      if (second == std::string_view::npos || tokens[second].kind != TokenKind::number)
        return std::nullopt;
      return std::stoll(std::string(tokens[second].text(sql)));
    }
    return std::stoll(std::string(digits));
  }
  return std::nullopt;
}

// The words of a question, lower case (ASCII letters and digits; other bytes separate words).
std::vector<std::string> words_of(std::string_view question) {
  // "Top-5 artists?" gives top, 5 and artists.
  std::vector<std::string> words;
  std::string word;
  for (char c : question) {
    if (word_char(c)) {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool asks_for_a_ranking(std::string_view question) {
  static const std::set<std::string> kRankingWords = {
      "most",     "least",    "top",      "best",     "worst",   "first",   "last",
      "highest",  "lowest",   "largest",  "smallest", "biggest", "longest", "shortest",
      "cheapest", "latest",   "earliest", "newest",   "oldest",  "fewest",  "greatest",
      "heaviest", "lightest", "fastest",  "slowest",  "richest", "poorest", "priciest"};
  // One word is enough: "Which tracks are longest?" counts as a ranking.
  for (const auto& w : words_of(question))
    if (kRankingWords.count(w)) return true;
  return false;
}

bool asks_for_a_number(std::string_view question) {
  static const std::set<std::string> kNumberWords = {
      "one",       "two",      "three",    "four",    "five",     "six",      "seven",   "eight",
      "nine",      "ten",      "eleven",   "twelve",  "thirteen", "fourteen", "fifteen", "sixteen",
      "seventeen", "eighteen", "nineteen", "twenty",  "thirty",   "forty",    "fifty",   "sixty",
      "seventy",   "eighty",   "ninety",   "hundred", "dozen"};
  // Any digit counts, a year in the question included.
  if (question.find_first_of("0123456789") != std::string_view::npos) return true;
  // Whole words only, so "someone" does not count as one.
  for (const auto& w : words_of(question))
    if (kNumberWords.count(w)) return true;
  return false;
}

}  // namespace sql_text
