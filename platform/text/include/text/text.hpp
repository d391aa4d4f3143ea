#pragma once

// Small text helpers shared by the libraries: trimming, ASCII case, blanks, plural endings,
// splitting on one character, joining, percent escapes, and markdown code fences in model
// answers. Header-only and stateless: every function
// is pure and safe to call from several threads at once. Case and blank handling is ASCII only,
// whatever the process locale, so results never depend on what a host (or the embedded
// interpreter) set with setlocale.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace text {

// The blanks of the C locale's isspace: space, tab, line feed, vertical tab, form feed, return.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// `s` without the leading / trailing / leading and trailing characters that occur in `chars`.
constexpr std::string_view trim_start(std::string_view s,
                                      std::string_view chars = kAsciiSpace) noexcept {
  const std::size_t first = s.find_first_not_of(chars);
  return first == std::string_view::npos ? std::string_view() : s.substr(first);
}
constexpr std::string_view trim_end(std::string_view s,
                                    std::string_view chars = kAsciiSpace) noexcept {
  const std::size_t last = s.find_last_not_of(chars);
  return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
}
constexpr std::string_view trim(std::string_view s, std::string_view chars = kAsciiSpace) noexcept {
  return trim_end(trim_start(s, chars), chars);
}

// A copy with A-Z lowered / a-z raised; every other byte (UTF-8 included) is kept.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}
inline std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The text on one line: line breaks, tabs and runs of blanks become one blank, surrounding
// blanks go. "" for a text of blanks.
inline std::string collapse_blanks(std::string_view s) {
  std::string out;
  bool blank = false;
  for (char c : s) {
    if (kAsciiSpace.find(c) != std::string_view::npos) {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// A lower-case English word with a plural ending folded: "categories" -> "category", "boxes" ->
// "box", "orders" -> "order". Words of three letters or fewer and words that only look plural
// ("status", "analysis", "class") stay as they are.
inline std::string fold_plural(std::string_view w) {
  std::string s(w);
  if (s.size() <= 3) return s;
  if (s.ends_with("ies")) return s.substr(0, s.size() - 3) + "y";
  if (s.ends_with("sses") || s.ends_with("xes") || s.ends_with("ches") || s.ends_with("shes") ||
      s.ends_with("zzes"))
    return s.substr(0, s.size() - 2);
  if (s.ends_with("ss") || s.ends_with("us") || s.ends_with("is")) return s;
  if (s.ends_with("s")) return s.substr(0, s.size() - 1);
  return s;
}

// The length of the well-formed UTF-8 sequence at the start of `s` (1 to 4), or 0 when it does
// not start with one (a stray continuation byte, a cut sequence, an overlong form, a surrogate or
// a code point beyond U+10FFFF).
inline std::size_t utf8_sequence_length(std::string_view s) noexcept {
  if (s.empty()) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  std::size_t n = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return n;
}

inline bool is_valid_utf8(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence_length(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// `s` with every byte that is not part of well-formed UTF-8 replaced by U+FFFD, so that it can
// go into JSON or a terminal; valid text comes back unchanged.
inline std::string to_valid_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence_length(s.substr(i));
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// The pieces of `s` between the separators, empty pieces included: "a,,b" -> {"a", "", "b"},
// "" -> {""}. The views point into `s`.
inline std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> pieces;
  while (true) {
    const std::size_t at = s.find(separator);
    pieces.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    s.remove_prefix(at + 1);
  }
}

// The items (anything a std::string can be appended from) with `separator` between them.
template <typename Range>
std::string join(const Range& items, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.append(separator);
    first = false;
    out.append(item);
  }
  return out;
}

// The text with every occurrence of `from` replaced by `to`, left to right; what was put in is
// not searched again. `from` must not be empty.
inline std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The value of a hexadecimal digit (either letter case), or -1 for any other byte.
constexpr int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `s` with every byte but ASCII letters, digits, "-._~" and those in `keep` written as "%XX"
// (upper-case hex): a URI component ("p@ss" -> "p%40ss"), or a path with keep = "/".
inline std::string percent_encode(std::string_view s, std::string_view keep = "") {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' ||
                       keep.find(ch) != std::string_view::npos;
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// The bytes that "%XX" escapes stand for, every other byte as it is ('+' stays '+': this is a
// path, not a form). std::nullopt when a '%' is not followed by two hexadecimal digits.
inline std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Where a URI's authority ("scheme://user:password@host:port") stands: `begin` just after
// "://", `end` at the '/', '?' or '#' that closes it (or the URI's size), `at` the last '@'
// inside it. Every offset is npos for a text without "://"; `at` is npos without user
// information.
struct UriAuthority {
  std::size_t begin = std::string_view::npos;
  std::size_t end = std::string_view::npos;
  std::size_t at = std::string_view::npos;
};

inline UriAuthority uri_authority(std::string_view uri) {
  UriAuthority a;
  const std::size_t scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return a;
  a.begin = scheme_end + 3;
  a.end = uri.find_first_of("/?#", a.begin);
  if (a.end == std::string_view::npos) a.end = uri.size();
  const std::size_t at = uri.rfind('@', a.end);
  if (at != std::string_view::npos && at >= a.begin) a.at = at;
  return a;
}

// The password of a URI's user information: the offset just after its ':' and the offset of
// the '@' after it; std::nullopt when the URI carries none.
inline std::optional<std::pair<std::size_t, std::size_t>> uri_password(std::string_view uri) {
  const UriAuthority a = uri_authority(uri);
  if (a.at == std::string_view::npos) return std::nullopt;
  const std::size_t colon = uri.find(':', a.begin);
  if (colon == std::string_view::npos || colon > a.at) return std::nullopt;
  return std::pair{colon + 1, a.at};
}

// ---- Markdown code fences ------------------------------------------------------------------
//
// Models asked for plain text sometimes wrap it in a fence ("```sql\nSELECT 1\n```"). Two
// readings serve two kinds of answer, and they differ on purpose:
// - a document (JSON) is unwrapped only when the whole answer is one fenced block, so a "```"
//   inside one of its strings never cuts it;
// - a query is taken from the first fenced block wherever it stands, so chatty text around the
//   block ("Here is the query: ...") is dropped.

// When the text, trimmed of `blanks`, opens with "```", closes with "```" and holds a line
// break, the part between the end of the opening line and the closing fence (unchanged, line
// breaks included); otherwise the trimmed text.
constexpr std::string_view unwrap_fenced_document(std::string_view s,
                                                  std::string_view blanks = kAsciiSpace) noexcept {
  const std::string_view t = trim(s, blanks);
  if (t.size() < 6 || !t.starts_with("```") || !t.ends_with("```")) return t;
  const std::size_t newline = t.find('\n');
  if (newline == std::string_view::npos) return t;
  return t.substr(newline + 1, t.size() - 3 - newline - 1);
}

// The first fenced block of a text.
struct FencedBlock {
  // What follows the opening fence on its line ("sql", "json", ""), as it stands; empty when the
  // block has no line break after its opening fence (then the whole block is `body`).
  std::string_view info;
  bool has_info_line = false;  // whether the opening fence ended its line
  // From after the opening line (or fence) up to the closing fence, or to the end of the text
  // when the block is never closed.
  std::string_view body;
  bool closed = false;
};

// The first block opened by "```" anywhere in the text; nullopt when there is no fence.
constexpr std::optional<FencedBlock> first_fenced_block(std::string_view s) noexcept {
  const std::size_t open = s.find("```");
  if (open == std::string_view::npos) return std::nullopt;
  FencedBlock block;
  std::string_view rest = s.substr(open + 3);
  if (const std::size_t line_end = rest.find('\n'); line_end != std::string_view::npos) {
    block.info = rest.substr(0, line_end);
    block.has_info_line = true;
    rest.remove_prefix(line_end + 1);
  }
  if (const std::size_t close = rest.find("```"); close != std::string_view::npos) {
    rest = rest.substr(0, close);
    block.closed = true;
  }
  block.body = rest;
  return block;
}

// `bytes` in base64 (RFC 4648, standard alphabet, with "=" padding, no line breaks), as JSON
// messages carry binary data such as images.
inline std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const unsigned v = (at(i) << 16) | (rest == 2 ? at(i + 1) << 8 : 0u);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// `bytes` as two lower-case hex digits each ("\x00\xff" -> "00ff").
inline std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace text
