#pragma once

// Reading a structured answer the way models actually write it: JSON with a sentence before or
// after it, inside a fence, as a Python dict literal, with raw line breaks inside its strings, or
// with a list field given as one text. Every mending step is named, so the caller can log and
// count it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat_model/output_schema.hpp"

namespace chat_model::detail {

struct LenientJson {
  std::optional<Value> value;  // the first object the text holds, when one could be read
  bool found_object = false;   // whether the text holds a '{' at all
  std::vector<std::string> repairs;
};

// The answer as JSON: the whole text (or its one fenced block) when it parses; otherwise the
// first balanced {...} in it, read as JSON, then with raw control characters inside its strings
// escaped, then as a Python dict literal (quotes, True/False/None, trailing commas).
LenientJson read_lenient_json(std::string_view content);

// `parsed` made to fit `schema` where the intent is plain: a list-of-text field given as one text
// ("Album, Artist" or "[\"Album\"]") becomes the list, and a record wrapped in one outer key
// (the schema's name, say) is unwrapped. Returns the validated record or throws the validation's
// ModelError for the original value.
Value fit_schema(const Value& parsed, const OutputSchema& schema,
                 std::vector<std::string>& repairs);

// For a schema of one text field: the body of the answer's first code fence, when the fence
// names the field's language or none ("```sql" for a field named like sql_query, "```python"
// for code). nullopt otherwise.
std::optional<std::string> fenced_field_value(std::string_view content, const OutputSchema& schema);

}  // namespace chat_model::detail
