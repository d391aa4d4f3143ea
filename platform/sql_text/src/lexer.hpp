#pragma once

// A small SQL tokenizer: enough to tell words, quoted names, string literals, comments and
// punctuation apart, so that repairs and the statement's end are found outside quotes.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sql_text::detail {

enum class TokenKind {
  word,           // a name or keyword: letters, digits, _, $ and bytes above 0x7f
  number,         // digits, with a decimal point or exponent
  string,         // '...' ('' inside)
  double_quoted,  // "..." ("" inside)
  backquoted,     // `...` (`` inside)
  comment,        // -- to the end of the line, or /* ... */
  space,          // blanks and line breaks
  punct,          // any other single character
};

struct Token {
  TokenKind kind;
  std::size_t begin;
  std::size_t end;  // one past the last character
  int depth;        // parentheses open before the token
  // The source text of the token.
  std::string_view text(std::string_view sql) const { return sql.substr(begin, end - begin); }
};

// Every character of `sql` belongs to exactly one token. An unterminated quote or comment runs to
// the end of the text.
std::vector<Token> tokenize(std::string_view sql);

// The content of a quoted token, its doubled quote characters made single.
std::string unquote(std::string_view quoted);

// Whether a word token is `keyword` (ASCII case ignored).
bool is_keyword(std::string_view word, std::string_view keyword);

}  // namespace sql_text::detail
