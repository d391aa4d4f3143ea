#include "words.hpp"

#include <algorithm>
#include <cctype>

#include "knowledge/notes_matcher.hpp"
#include "text/text.hpp"

namespace table_picker::detail {
namespace {

bool is_alnum(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80;
}
bool is_upper(char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; }
bool is_lower(char c) { return std::islower(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::string fold_word(std::string_view w) { return text::fold_plural(w); }

namespace {

// Lower-case words of an identifier or a text, not yet folded.
std::vector<std::string> split_words(std::string_view id) {
  std::vector<std::string> words;
  std::string current;
  auto flush = [&] {
    const bool digits_only = std::all_of(current.begin(), current.end(), is_digit);
    if (!current.empty() && !digits_only) words.push_back(current);
    current.clear();
  };
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (!is_alnum(c)) {
      flush();
      continue;
    }
    if (!current.empty()) {
      const char prev = id[i - 1];
      const bool next_lower = i + 1 < id.size() && is_lower(id[i + 1]);
      const bool case_change =
          is_upper(c) &&
          (is_lower(prev) || (is_upper(prev) && next_lower));  // "orderItems", "SQLTable"
      const bool digit_change = is_digit(c) != is_digit(prev);
      if (case_change || digit_change) flush();
    }
    current += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  flush();
  return words;
}

}  // namespace

std::vector<std::string> identifier_words(std::string_view identifier) {
  std::vector<std::string> words = split_words(identifier);
  for (auto& w : words) w = fold_word(w);
  return words;
}

std::vector<std::string> question_words(std::string_view question) {
  std::vector<std::string> words;
  for (auto& w : split_words(question))
    if (!knowledge::is_function_word(w)) words.push_back(fold_word(w));
  return words;
}

}  // namespace table_picker::detail
