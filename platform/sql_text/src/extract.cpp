#include <algorithm>
#include <array>

#include "lexer.hpp"
#include "sql_text/sql_text.hpp"
#include "text/text.hpp"

namespace sql_text {
namespace {

using detail::is_keyword;
using detail::Token;
using detail::TokenKind;

// Statements of other kinds than a query: taken when the text starts with one, so that the
// database's guard, not this reader, says what is wrong with them.
constexpr std::array<std::string_view, 37> kOtherStatements = {
    "INSERT", "UPDATE", "DELETE", "DROP",     "CREATE",  "ALTER",    "PRAGMA", "EXPLAIN",
    "VALUES", "TABLE",  "SHOW",   "DESCRIBE", "DESC",    "ATTACH",   "DETACH", "REPLACE",
    "MERGE",  "CALL",   "SET",    "GRANT",    "REVOKE",  "TRUNCATE", "BEGIN",  "COMMIT",
    "COPY",   "DO",     "LOAD",   "VACUUM",   "ANALYZE", "REINDEX",  "EXEC",   "EXECUTE",
    "USE",    "LOCK",   "KILL",   "PREPARE",  "HANDLER"};

// Words a line of prose after the statement starts with ("No mistakes found.", "This query
// lists ..."), none of which starts a clause of a query.
constexpr std::array<std::string_view, 24> kProseOpeners = {
    "this",    "the",    "these",  "it",    "note",      "explanation", "here",   "i",
    "we",      "you",    "no",     "looks", "that",      "above",       "please", "done",
    "correct", "result", "output", "there", "explained", "notes",       "query",  "verdict"};

// Words after SELECT that show a sentence, not a query ("select the rows").
constexpr std::array<std::string_view, 10> kProseAfterSelect = {
    "THE", "A", "AN", "THIS", "THESE", "THOSE", "STATEMENT", "QUERY", "CLAUSE", "WHICH"};

// Tokens after which a query goes on (a line never ends the statement right after them).
bool expects_more(const Token& t, std::string_view s) {
  if (t.kind == TokenKind::punct) {
    const char c = s[t.begin];
    return c == ',' || c == '(' || c == '=' || c == '<' || c == '>' || c == '+' || c == '-' ||
           c == '*' || c == '/' || c == '|' || c == '.';
  }
  if (t.kind != TokenKind::word) return false;
  const std::string_view w = t.text(s);
  for (std::string_view k :
       {"SELECT", "FROM", "WHERE", "AND",    "OR",   "ON",    "BY",    "JOIN",     "AS",
        "NOT",    "IN",   "LIKE",  "HAVING", "WITH", "UNION", "ALL",   "DISTINCT", "BETWEEN",
        "CASE",   "WHEN", "THEN",  "ELSE",   "IS",   "LIMIT", "OFFSET"})
    if (is_keyword(w, k)) return true;
  return false;
}

std::string_view trim(std::string_view s) { return text::trim(s); }

// The body of <sql_query>...</sql_query> (tag case ignored); nullopt without the tag.
std::optional<std::string_view> tagged_body(std::string_view s) {
  const std::string lower = text::ascii_lower(s);
  const std::size_t open = lower.find("<sql_query>");
  if (open == std::string::npos) return std::nullopt;
  const std::size_t from = open + std::string_view("<sql_query>").size();
  const std::size_t close = lower.find("</sql_query>", from);
  return s.substr(from, close == std::string::npos ? std::string_view::npos : close - from);
}

std::size_t next_significant(const std::vector<Token>& tokens, std::size_t i) {
  while (i < tokens.size() &&
         (tokens[i].kind == TokenKind::space || tokens[i].kind == TokenKind::comment))
    ++i;
  return i;
}

// Whether a CTE follows WITH at token i: WITH [RECURSIVE] name [(columns)] AS (
bool cte_follows(const std::vector<Token>& tokens, std::size_t i, std::string_view s) {
  i = next_significant(tokens, i + 1);
  if (i < tokens.size() && tokens[i].kind == TokenKind::word &&
      is_keyword(tokens[i].text(s), "RECURSIVE"))
    i = next_significant(tokens, i + 1);
  if (i >= tokens.size() ||
      (tokens[i].kind != TokenKind::word && tokens[i].kind != TokenKind::double_quoted &&
       tokens[i].kind != TokenKind::backquoted))
    return false;
  i = next_significant(tokens, i + 1);
  if (i < tokens.size() && tokens[i].kind == TokenKind::punct && s[tokens[i].begin] == '(') {
    const int depth = tokens[i].depth;
    ++i;
    while (i < tokens.size() && !(tokens[i].kind == TokenKind::punct && s[tokens[i].begin] == ')' &&
                                  tokens[i].depth == depth))
      ++i;
    i = next_significant(tokens, i + 1);
  }
  if (i >= tokens.size() || tokens[i].kind != TokenKind::word ||
      !is_keyword(tokens[i].text(s), "AS"))
    return false;
  i = next_significant(tokens, i + 1);
  return i < tokens.size() && tokens[i].kind == TokenKind::punct && s[tokens[i].begin] == '(';
}

// Where a statement starts: token index of SELECT or WITH, or of another statement's keyword
// when the text opens with it; npos when none.
std::size_t statement_start(const std::vector<Token>& tokens, std::string_view s) {
  const std::size_t first = next_significant(tokens, 0);
  if (first < tokens.size() && tokens[first].kind == TokenKind::word) {
    for (std::string_view k : kOtherStatements)
      if (is_keyword(tokens[first].text(s), k)) return first;
  }
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (t.kind != TokenKind::word || t.depth != 0) continue;
    const std::string_view w = t.text(s);
    const bool select = is_keyword(w, "SELECT");
    const bool with = is_keyword(w, "WITH");
    if (!select && !with) continue;
    // Where it stands: at the start of the text or a line, after a colon, or in capitals.
    bool placed = w == "SELECT" || w == "WITH";
    std::size_t before = i;
    while (before > 0 && tokens[before - 1].kind == TokenKind::space &&
           s.substr(tokens[before - 1].begin, tokens[before - 1].end - tokens[before - 1].begin)
                   .find('\n') == std::string_view::npos)
      --before;
    if (before == 0 || tokens[before - 1].kind == TokenKind::space) placed = true;
    if (before > 0 && tokens[before - 1].kind == TokenKind::punct &&
        (s[tokens[before - 1].begin] == ':' || s[tokens[before - 1].begin] == '>'))
      placed = true;
    if (!placed) continue;
    if (with && !cte_follows(tokens, i, s)) continue;
    if (select) {
      const std::size_t n = next_significant(tokens, i + 1);
      if (n >= tokens.size()) continue;
      if (tokens[n].kind == TokenKind::word) {
        const std::string_view next = tokens[n].text(s);
        if (std::any_of(kProseAfterSelect.begin(), kProseAfterSelect.end(),
                        [&](std::string_view p) { return is_keyword(next, p); }))
          continue;
      }
    }
    return i;
  }
  return std::string_view::npos;
}

// Whether the line that starts at token i (after a line break at depth 0) is prose, not more of
// the query. `blank_line_before`: an empty line separates it from the query.
bool prose_line(const std::vector<Token>& tokens, std::size_t i, std::string_view s,
                bool blank_line_before) {
  if (i >= tokens.size() || tokens[i].kind != TokenKind::word) return false;
  const std::string lower = text::ascii_lower(tokens[i].text(s));
  for (std::string_view k :
       {"select",    "from",     "where", "and",       "or",     "group",  "order",  "having",
        "limit",     "offset",   "join",  "inner",     "left",   "right",  "full",   "cross",
        "natural",   "on",       "union", "intersect", "except", "as",     "case",   "when",
        "then",      "else",     "end",   "with",      "fetch",  "window", "values", "using",
        "not",       "in",       "is",    "between",   "like",   "asc",    "desc",   "over",
        "partition", "distinct", "all",   "exists",    "by"})
    if (lower == k) return false;
  if (blank_line_before) return true;
  if (std::any_of(kProseOpeners.begin(), kProseOpeners.end(),
                  [&](std::string_view p) { return lower == p; }))
    return true;
  // A line ending like a sentence.
  std::size_t last = i;
  for (std::size_t j = i; j < tokens.size(); ++j) {
    if (tokens[j].kind == TokenKind::space &&
        tokens[j].text(s).find('\n') != std::string_view::npos)
      break;
    if (tokens[j].kind != TokenKind::space) last = j;
  }
  if (tokens[last].kind != TokenKind::punct) return false;
  const char c = s[tokens[last].begin];
  return c == '.' || c == '!' || c == '?' || c == ':';
}

// Whether a text without a recognised start is a query written wrongly ("SELEC name FROM t")
// rather than prose ("I don't know where it comes from."): it names FROM, its first word opens
// no sentence, and it does not end like one.
bool broken_query(const std::vector<Token>& tokens, std::string_view s) {
  const std::size_t first = next_significant(tokens, 0);
  if (first >= tokens.size() || tokens[first].kind != TokenKind::word) return false;
  const std::string lower = text::ascii_lower(tokens[first].text(s));
  if (std::any_of(kProseOpeners.begin(), kProseOpeners.end(),
                  [&](std::string_view p) { return lower == p; }))
    return false;
  bool from = false;
  const Token* last = nullptr;
  for (const Token& t : tokens) {
    if (t.kind == TokenKind::word && is_keyword(t.text(s), "FROM")) from = true;
    if (t.kind != TokenKind::space && t.kind != TokenKind::comment) last = &t;
  }
  if (!from || !last) return false;
  if (last->kind == TokenKind::punct) {
    const char c = s[last->begin];
    if (c == '.' || c == '!' || c == '?') return false;
  }
  return true;
}

}  // namespace

Extraction extract_statement(std::string_view answer) {
  Extraction out;
  std::string_view s = trim(answer);
  if (const auto body = tagged_body(s)) {
    out.removed.emplace_back("<sql_query> tags");
    s = trim(*body);
  }
  if (const auto block = text::first_fenced_block(s)) {
    std::string_view body = block->body;
    // A block all on one line may still name the language: "```sql SELECT 1```".
    if (!block->has_info_line && text::ascii_lower(body.substr(0, 4)) == "sql ")
      body.remove_prefix(4);
    out.removed.emplace_back("a code fence");
    s = trim(body);
  }
  const std::vector<Token> tokens = detail::tokenize(s);
  std::size_t start = statement_start(tokens, s);
  if (start == std::string_view::npos) {
    if (!broken_query(tokens, s)) {
      out.removed.clear();
      return out;
    }
    // A query with a slip in its first word still goes to the database, whose error the
    // correction prompt then shows.
    start = next_significant(tokens, 0);
  }
  if (tokens[start].begin > 0) out.removed.emplace_back("text before the statement");

  std::size_t end = s.size();
  bool semicolon = false;
  const Token* previous = nullptr;  // the last significant token of the statement
  for (std::size_t i = start; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (t.depth == 0 && t.kind == TokenKind::punct && s[t.begin] == ';') {
      end = t.begin;
      semicolon = true;
      break;
    }
    if (t.kind == TokenKind::space && t.depth == 0) {
      const std::string_view blanks = t.text(s);
      const std::size_t breaks = std::count(blanks.begin(), blanks.end(), '\n');
      if (breaks > 0 && !(previous && expects_more(*previous, s)) &&
          prose_line(tokens, i + 1, s, breaks > 1)) {
        end = t.begin;
        break;
      }
    }
    if (t.kind != TokenKind::space && t.kind != TokenKind::comment) previous = &t;
  }
  out.sql = std::string(trim(s.substr(tokens[start].begin, end - tokens[start].begin)));
  const std::string_view after = trim(s.substr(std::min(s.size(), end + (semicolon ? 1 : 0))));
  if (semicolon) out.removed.emplace_back("a trailing semicolon");
  if (!after.empty() && !(semicolon && after.find_first_not_of(';') == std::string_view::npos))
    out.removed.emplace_back("text after the statement");
  return out;
}

}  // namespace sql_text
