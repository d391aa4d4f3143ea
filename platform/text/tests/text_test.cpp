#include "text/text.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using namespace std::string_view_literals;

TEST(Text, TrimRemovesOnlyTheGivenCharactersAtTheEnds) {
  struct Case {
    std::string_view in;
    std::string_view chars;
    std::string_view both, start, end;
  };
  const Case cases[] = {
      {"  a b  ", text::kAsciiSpace, "a b", "a b  ", "  a b"},
      {"\t\n\v\f\r x \r\f\v\n\t", text::kAsciiSpace, "x", "x \r\f\v\n\t", "\t\n\v\f\r x"},
      {"", text::kAsciiSpace, "", "", ""},
      {" \n\t ", text::kAsciiSpace, "", "", ""},
      {"\xc2\xa0x\xc2\xa0", text::kAsciiSpace, "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0",
       "\xc2\xa0x\xc2\xa0"},  // no-break space is not ASCII blank
      {"\fx\f", " \t\n\r", "\fx\f", "\fx\f", "\fx\f"},
      {"SELECT 1;; ", " ;", "SELECT 1", "SELECT 1;; ", "SELECT 1"},
      {"https://h//", "/", "https://h", "https://h//", "https://h"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::trim(c.in, c.chars), c.both) << "[" << c.in << "]";
    EXPECT_EQ(text::trim_start(c.in, c.chars), c.start) << "[" << c.in << "]";
    EXPECT_EQ(text::trim_end(c.in, c.chars), c.end) << "[" << c.in << "]";
  }
}

TEST(Text, AsciiCaseLeavesOtherBytesAlone) {
  EXPECT_EQ(text::ascii_lower("SeLeCt Ä_1@[`{"), "select Ä_1@[`{");
  EXPECT_EQ(text::ascii_upper("SeLeCt ä_1@[`{"), "SELECT ä_1@[`{");
  EXPECT_EQ(text::ascii_lower(""), "");
  // Every byte outside the letters keeps its value.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z';
    EXPECT_EQ(text::ascii_lower(std::string(1, c))[0], upper ? c + 32 : c) << b;
    EXPECT_EQ(text::ascii_upper(std::string(1, c))[0], lower ? c - 32 : c) << b;
  }
}

TEST(Text, SplitKeepsEveryPieceAndJoinRebuildsTheText) {
  struct Case {
    std::string_view in;
    std::vector<std::string_view> pieces;
  };
  const Case cases[] = {
      {"a,b,c", {"a", "b", "c"}},
      {"a,,b", {"a", "", "b"}},
      {",a,", {"", "a", ""}},
      {"", {""}},
      {",", {"", ""}},
      {"no separator", {"no separator"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::split(c.in, ','), c.pieces) << c.in;
    EXPECT_EQ(text::join(text::split(c.in, ','), ","), c.in);
  }
  EXPECT_EQ(text::join(std::vector<std::string>{"orders", "customers"}, ", "), "orders, customers");
  EXPECT_EQ(text::join(std::vector<std::string>{}, ", "), "");
  EXPECT_EQ(text::join(std::array<const char*, 3>{"a", "b", "c"}, " | "), "a | b | c");
}

TEST(Text, ReplaceAllDoesNotSearchWhatItPutIn) {
  EXPECT_EQ(text::replace_all("{a} and {a}", "{a}", "x"), "x and x");
  EXPECT_EQ(text::replace_all("{a}", "{a}", "{a}{a}"), "{a}{a}");
  EXPECT_EQ(text::replace_all("none here", "{a}", "x"), "none here");
}

TEST(Text, AFencedDocumentIsUnwrappedOnlyWhenTheWholeTextIsTheBlock) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"```json\n{\"a\": 1}\n```", "{\"a\": 1}\n"},
      {"  \n```\n{}\n```\n ", "{}\n"},
      {"```json\n{\"s\": \"```\"}\n```", "{\"s\": \"```\"}\n"},  // a fence inside a string
      {"{\"s\": \"```x```\"}", "{\"s\": \"```x```\"}"},          // not fenced at all
      {"Here: ```json\n{}\n```", "Here: ```json\n{}\n```"},      // text before the block
      {"```json\n{}\n``` done", "```json\n{}\n``` done"},        // text after the block
      {"```{}```", "```{}```"},                                  // no line break
      {"``````", "``````"},
      {"```\n```", ""},
      {" {} ", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::unwrap_fenced_document(c.in), c.out) << c.in;
  // The blanks trimmed first are the caller's.
  EXPECT_EQ(text::unwrap_fenced_document("\f```\n{}\n```", " \t\r\n"), "\f```\n{}\n```");
}

TEST(Text, TheFirstFencedBlockIsFoundAnywhere) {
  struct Case {
    std::string_view in;
    bool found;
    std::string_view info;
    bool has_info_line;
    std::string_view body;
    bool closed;
  };
  const Case cases[] = {
      {"```sql\nSELECT 1\n```", true, "sql", true, "SELECT 1\n", true},
      {"Use this:\n```\nSELECT 2\n```\nand ```sql\nSELECT 3\n```", true, "", true, "SELECT 2\n",
       true},
      {"```sql SELECT 1```", true, "", false, "sql SELECT 1", true},
      {"```sql\nSELECT 1", true, "sql", true, "SELECT 1", false},
      {"```", true, "", false, "", false},
      {"SELECT 1", false, "", false, "", false},
  };
  for (const auto& c : cases) {
    const auto block = text::first_fenced_block(c.in);
    ASSERT_EQ(block.has_value(), c.found) << c.in;
    if (!block) continue;
    EXPECT_EQ(block->info, c.info) << c.in;
    EXPECT_EQ(block->has_info_line, c.has_info_line) << c.in;
    EXPECT_EQ(block->body, c.body) << c.in;
    EXPECT_EQ(block->closed, c.closed) << c.in;
  }
}

TEST(Text, TextThatIsNotUtf8HasEachBadByteReplaced) {
  struct Case {
    std::string_view in;
    bool valid;
    std::string_view out;
  };
  const Case cases[] = {
      {"plain ascii", true, "plain ascii"},
      {"caf\xC3\xA9 \xE2\x98\x95 \xF0\x9F\x98\x80", true,
       "caf\xC3\xA9 \xE2\x98\x95 \xF0\x9F\x98\x80"},
      {"caf\xE9", false, "caf\xEF\xBF\xBD"},                            // Latin-1
      {"\xC3", false, "\xEF\xBF\xBD"},                                  // cut sequence
      {"\x80x", false, "\xEF\xBF\xBDx"},                                // stray continuation byte
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong '/'
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xF4\x90\x80\x80", false,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // beyond U+10FFFF
      {""sv, true, ""sv},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(text::to_valid_utf8(c.in), c.out) << c.in;
  }
}

}  // namespace

TEST(Text, Base64IsTheStandardAlphabetWithPadding) {
  // The test vectors of RFC 4648, section 10, and bytes that use the last two letters and NUL.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string_view("\xFB\xFF\x00\x89PNG", 7), "+/8AiVBORw=="},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(text::base64(in), out) << in;
}

TEST(Text, PercentEncodingKeepsUnreservedBytesAndThoseAsked) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"plain-Text_1.2~", "", "plain-Text_1.2~"},
      {"p@ss:w/rd %", "", "p%40ss%3Aw%2Frd%20%25"},
      {"a/b c", "/", "a/b%20c"},
      {"caf\xc3\xa9", "", "caf%C3%A9"},
      {"", "", ""},
  };
  for (const auto& [in, keep, out] : cases) {
    EXPECT_EQ(text::percent_encode(in, keep), out) << in;
    EXPECT_EQ(text::percent_decode(out), in) << in;
  }
}

TEST(Text, BlanksCollapseToOneLine) {
  EXPECT_EQ(text::collapse_blanks("  One row\n\tper  sale.\r\n"), "One row per sale.");
  EXPECT_EQ(text::collapse_blanks(" \n\t "), "");
  EXPECT_EQ(text::collapse_blanks("x"), "x");
}

TEST(Text, PluralEndingsFold) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"categories", "category"}, {"boxes", "box"},        {"orders", "order"},
      {"matches", "match"},       {"status", "status"},    {"analysis", "analysis"},
      {"class", "class"},         {"bus", "bus"},          {"ids", "ids"},
      {"buzzes", "buzz"},         {"addresses", "address"}};
  for (const auto& [word, folded] : cases) EXPECT_EQ(text::fold_plural(word), folded) << word;
}

TEST(Text, PercentDecodingTakesBothLetterCasesAndRefusesBrokenEscapes) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"/api/health", "/api/health"},
      {"/a%20b", "/a b"},
      {"%2e%2E%2f", "../"},
      {"a+b", "a+b"},
      {"%00", std::string(1, '\0')},
      {"%C3%A9", "\xC3\xA9"},
      {"%", std::nullopt},
      {"%4", std::nullopt},
      {"ab%4", std::nullopt},
      {"%zz", std::nullopt},
      {"%4g", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(text::percent_decode(in), out) << in;
}

TEST(Text, AUrisPasswordIsFoundOnlyInItsAuthority) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"postgresql://ann:s3cret@db:5432/shop", "s3cret"},
      {"mysql://ann:p@ss@db/shop", "p@ss"},  // the last '@' of the authority ends it
      {"postgresql://ann:@db/shop", ""},
      {"postgresql://ann@db/shop?x=a:b@c", "-"},  // no password; '@' after the path is not one
      {"postgresql://db:5432/shop", "-"},
      {"sqlite:////tmp/a:b@c.db", "-"},
      {"shop.db", "-"},
  };
  for (const auto& [uri, password] : cases) {
    const auto span = text::uri_password(uri);
    EXPECT_EQ(span ? uri.substr(span->first, span->second - span->first) : "-", password) << uri;
  }
}
