/*
 * Tests how a model's answer text becomes a record. The table test passes each answer through
 * read_lenient_json, then fits the value it read to a schema with fit_schema, and checks both the
 * record and the repair notes that the two steps wrote, in order. The second test checks
 * fenced_field_value, which takes a fenced code block as the value of a schema's one field.
 */
#include "lenient_json.hpp"

#include <gtest/gtest.h>

#include "chat_model/errors.hpp"

namespace chat_model::detail {
namespace {

// A function-local static, so every case can point to the same schema by address; it has one
// required text field, sql_query.
const OutputSchema& sql_schema() {
  static const OutputSchema schema(
      "SQLQueryInput", "", {SchemaField{"sql_query", FieldType::text, "SQL", false, std::nullopt}});
  return schema;
}

// One required field of type text_list, used to see a single text split into a list.
const OutputSchema& tables_schema() {
  static const OutputSchema schema(
      "RelevantTablesOutput", "",
      {SchemaField{"relevant_tables", FieldType::text_list, "names", false, std::nullopt}});
  return schema;
}

// The answer texts models give for one record, and what is read from each.
TEST(LenientJson, ReadsTheRecordModelsMeant) {
  struct Case {
    const char* what;
    const OutputSchema* schema;
    std::string content;
    Value want;  // null: nothing can be read
    // The expected repair notes in order: those from reading come first, then those that fitting
    // adds.
    std::vector<std::string> repairs;
  };
  const std::vector<Case> cases = {
      {"clean JSON",
       &sql_schema(),
       R"({"sql_query": "SELECT 1"})",
       {{"sql_query", "SELECT 1"}},
       {}},
      {"a whole-answer fence",
       &sql_schema(),
       "```json\n{\"sql_query\": \"SELECT 1\"}\n```",
       {{"sql_query", "SELECT 1"}},
       {"code fence removed"}},
      {"a sentence before and after",
       &sql_schema(),
       "Sure! Here is the answer:\n{\"sql_query\": \"SELECT 1\"}\nLet me know if you need more.",
       {{"sql_query", "SELECT 1"}},
       {"text around the JSON object dropped"}},
      {"braces in prose before the object",
       &sql_schema(),
       "The set {a, b} is empty. {\"sql_query\": \"SELECT '}'\"}",
       {{"sql_query", "SELECT '}'"}},
       {"text around the JSON object dropped"}},
      {"raw line breaks inside a string",
       &sql_schema(),
       "{\"sql_query\": \"SELECT Name\nFROM Artist\tWHERE 1\"}",
       {{"sql_query", "SELECT Name\nFROM Artist\tWHERE 1"}},
       {"raw control characters in texts escaped"}},
      {"a Python dict",
       &sql_schema(),
       "{'sql_query': 'SELECT \"Name\" FROM Artist', }",
       {{"sql_query", "SELECT \"Name\" FROM Artist"}},
       {"a Python dict literal read as JSON"}},
      {"a Python dict with an escaped quote",
       &sql_schema(),
       R"(Answer: {'sql_query': 'SELECT * FROM t WHERE n = \'x\''})",
       {{"sql_query", "SELECT * FROM t WHERE n = 'x'"}},
       {"text around the JSON object dropped", "a Python dict literal read as JSON"}},
      {"a list given as one text",
       &tables_schema(),
       R"({"relevant_tables": "Album, Artist"})",
       {{"relevant_tables", {"Album", "Artist"}}},
       {"the list field 'relevant_tables' given as one text was split"}},
      {"a list given as the text of a JSON list",
       &tables_schema(),
       R"({"relevant_tables": "[\"Album\", \"Track\"]"})",
       {{"relevant_tables", {"Album", "Track"}}},
       {"the list field 'relevant_tables' given as one text was split"}},
      {"a record wrapped in the schema's name",
       &sql_schema(),
       R"({"SQLQueryInput": {"sql_query": "SELECT 2"}})",
       {{"sql_query", "SELECT 2"}},
       {"the record was unwrapped from the key 'SQLQueryInput'"}},
      {"free text", &sql_schema(), "I don't know.", nullptr, {}},
      {"an object without the field", &sql_schema(), R"({"query": "SELECT 1"})", nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const LenientJson read = read_lenient_json(c.content);
    // This is a copy because fit_schema appends its own notes to it; the Python-dict case with an
    // escaped quote expects one note from each step, in that order.
    std::vector<std::string> repairs = read.repairs;
    Value got;
    // When nothing can be read, as in the free-text case, got keeps its default value, which that
    // case expects to equal null.
    if (read.value) {
      try {
        got = fit_schema(*read.value, *c.schema, repairs);
      } catch (const ModelError& e) {
        // A schema mismatch becomes null, so an object lacking the field compares like unreadable
        // text; an error of any other kind fails this expectation.
        EXPECT_EQ(e.kind(), ModelErrorKind::schema_mismatch);
        got = nullptr;
      }
    }
    EXPECT_EQ(got, c.want);
    // Notes are compared only when a record is expected; cases that read nothing leave them
    // unchecked.
    if (!c.want.is_null()) {
      EXPECT_EQ(repairs, c.repairs);
    }
  }
}

TEST(LenientJson, AFencedBlockOfTheFieldsLanguageIsReadAsTheField) {
  const OutputSchema code("PythonCodeInput", "",
                          {SchemaField{"code", FieldType::text, "code", false, std::nullopt}});
  EXPECT_EQ(fenced_field_value("Here:\n```python\nprint(1)\n```\n", code), "print(1)");
  EXPECT_EQ(fenced_field_value("```sql\nSELECT 1\n```", sql_schema()), "SELECT 1");
  // An untagged fence is also taken as the field's value.
  EXPECT_EQ(fenced_field_value("```\nSELECT 1\n```", sql_schema()), "SELECT 1");
  // Another language, an unclosed block, or a schema of several fields: nothing.
  EXPECT_EQ(fenced_field_value("```python\nprint(1)\n```", sql_schema()), std::nullopt);
  EXPECT_EQ(fenced_field_value("```sql\nSELECT 1", sql_schema()), std::nullopt);
  // tables_schema has a single field, but it is a list, and no value is read even from an untagged
  // block.
  EXPECT_EQ(fenced_field_value("```\n[\"a\"]\n```", tables_schema()), std::nullopt);
}

}  // namespace
}  // namespace chat_model::detail
