/*
 * Cuts SQL text into a flat run of tokens that covers every byte once, each token marked with how
 * many parentheses are open before it. tokenize reads the text in one pass, choosing a token's
 * kind from its first one or two characters and scanning to its end. Quoted tokens end through
 * quoted_end. unquote undoes the quoting of a name token, and is_keyword matches a word against an
 * upper-case keyword.
 */
#include "lexer.hpp"

#include "text/text.hpp"

namespace sql_text::detail {
namespace {

// Bytes above 0x7f count as letters, so a name in UTF-8 stays one word token.
bool word_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
// Digits and $ may continue a word but not open one: "t1" is one word, while "1t" is a number and
// then a word.
bool word_char(char c) { return word_start(c) || (c >= '0' && c <= '9') || c == '$'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool blank(char c) { return text::kAsciiSpace.find(c) != std::string_view::npos; }

// The end of a quoted token opened at `at` by `quote`; a doubled quote stays inside.
std::size_t quoted_end(std::string_view sql, std::size_t at, char quote) {
  std::size_t i = at + 1;
  while (i < sql.size()) {
    // For 'it''s' opened at 0, the pair of quotes at 3 and 4 is stepped over, and the quote at 6
    // returns 7.
    if (sql[i] == quote) {
      if (i + 1 < sql.size() && sql[i + 1] == quote) {
        i += 2;
        continue;
      }
      return i + 1;
    }
    // MySQL and SQLite strings may escape with a backslash; skipping the next character never
    // ends a string early in the others, where a backslash before a quote is rare.
    if (quote == '\'' && sql[i] == '\\' && i + 1 < sql.size()) {
      i += 2;
      continue;
    }
    ++i;
  }
  return sql.size();
}

}  // namespace

std::vector<Token> tokenize(std::string_view sql) {
  std::vector<Token> tokens;
  int depth = 0;
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    // Every token starts as one punct character at the current depth, and the branches below widen
    // it or change its kind; since end is at least i + 1, the loop always moves on.
    Token t{TokenKind::punct, i, i + 1, depth};
    if (blank(c)) {
      t.kind = TokenKind::space;
      while (t.end < sql.size() && blank(sql[t.end])) ++t.end;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      t.kind = TokenKind::comment;
      // The newline is left out of the comment, so it starts a space token that the checks for a
      // line break can see.
      const std::size_t nl = sql.find('\n', i);
      t.end = nl == std::string_view::npos ? sql.size() : nl;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      t.kind = TokenKind::comment;
      const std::size_t close = sql.find("*/", i + 2);
      t.end = close == std::string_view::npos ? sql.size() : close + 2;
    } else if (c == '\'') {
      t.kind = TokenKind::string;
      t.end = quoted_end(sql, i, '\'');
    } else if (c == '"') {
      t.kind = TokenKind::double_quoted;
      t.end = quoted_end(sql, i, '"');
    } else if (c == '`') {
      t.kind = TokenKind::backquoted;
      t.end = quoted_end(sql, i, '`');
    } else if (word_start(c)) {
      t.kind = TokenKind::word;
      while (t.end < sql.size() && word_char(sql[t.end])) ++t.end;
    } else if (digit(c) || (c == '.' && i + 1 < sql.size() && digit(sql[i + 1]))) {
      t.kind = TokenKind::number;
      while (t.end < sql.size() && (digit(sql[t.end]) || sql[t.end] == '.')) ++t.end;
      // An exponent is taken only when a digit follows: in "1e" the number stops before the e.
      if (t.end < sql.size() && (sql[t.end] == 'e' || sql[t.end] == 'E')) {
        std::size_t e = t.end + 1;
        if (e < sql.size() && (sql[e] == '+' || sql[e] == '-')) ++e;
        if (e < sql.size() && digit(sql[e])) {
          t.end = e;
          while (t.end < sql.size() && digit(sql[t.end])) ++t.end;
        }
      }
    } else if (c == '(') {
      // The ( itself keeps the outer depth; only the tokens after it count it.
      ++depth;
    } else if (c == ')') {
      if (depth > 0) --depth;
      // A ) takes the depth after closing, the same depth as its (; a stray ) leaves the depth at
      // zero.
      t.depth = depth;
    }
    tokens.push_back(t);
    i = t.end;
  }
  return tokens;
}

std::string unquote(std::string_view quoted) {
  if (quoted.size() < 2) return std::string();
  const char q = quoted.front();
  std::string_view inner = quoted.substr(1);
  // An unterminated quote has no closing character to drop.
  if (!inner.empty() && inner.back() == q) inner.remove_suffix(1);
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    out += inner[i];
    // Of a doubled quote only the first is kept: `a``b` gives a`b.
    if (inner[i] == q && i + 1 < inner.size() && inner[i + 1] == q) ++i;
  }
  return out;
}

bool is_keyword(std::string_view word, std::string_view keyword) {
  if (word.size() != keyword.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    // Only the word is raised to upper case, so `keyword` must be given in capitals.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != keyword[i]) return false;
  }
  return true;
}

}  // namespace sql_text::detail
