/*
 * Recovers a JSON object from a model's free-text answer and mends a parsed object toward a
 * schema. read_lenient_json first tries the whole text after unwrapping a fence. Failing that, it
 * scans up to eight '{' positions and cuts each balanced span with balanced_end. Each span is
 * tried as it stands, then through escape_controls, then through python_to_json, stopping at the
 * first that parses to an object. Each step is recorded in repairs only when its candidate is the
 * one accepted. fit_schema then reshapes a parsed value that failed validation, and
 * fenced_field_value reads a single-field answer straight from a code block.
 */
#include "lenient_json.hpp"

#include <cctype>
#include <cstdio>

#include "chat_model/errors.hpp"
#include "text/text.hpp"

namespace chat_model::detail {
namespace {

// Tries to read this many '{' positions before giving up on a text.
constexpr int kMaxObjectStarts = 8;

// A discarded value, the parser's failure marker, becomes nullopt so callers can chain tries with
// if (auto v = parse(...)).
std::optional<Value> parse(std::string_view s) {
  Value v = Value::parse(s.begin(), s.end(), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// The end (one past the closing brace) of the object opened at `open`, strings in double or
// single quotes skipped; npos when it never closes.
std::size_t balanced_end(std::string_view s, std::size_t open) {
  // Braces and brackets share one depth counter; the span ends at the closer that brings it back
  // to zero, and only a '}' there gives an end. Example: for {"a": "}"} the quoted '}' is skipped
  // and the end is one past the last brace.
  int depth = 0;
  char quote = 0;
  for (std::size_t i = open; i < s.size(); ++i) {
    const char c = s[i];
    if (quote) {
      // A backslash inside a string skips the next character, so an escaped quote does not end the
      // string.
      if (c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return c == '}' ? i + 1 : std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// Raw control characters inside double-quoted strings written as JSON escapes.
std::string escape_controls(std::string_view s, bool& changed) {
  std::string out;
  out.reserve(s.size() + 16);
  // in_string flips on each double quote outside an escape; single quotes are not tracked, so only
  // double-quoted strings get escapes.
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // An escape pair is copied whole so an escaped quote does not toggle in_string and an already
    // written \n stays as it is.
    if (in_string && c == '\\' && i + 1 < s.size()) {
      out += c;
      out += s[++i];
      continue;
    }
    if (c == '"') in_string = !in_string;
    if (in_string && static_cast<unsigned char>(c) < 0x20) {
      changed = true;
      switch (c) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default: {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        }
      }
      continue;
    }
    out += c;
  }
  return out;
}

// A Python literal of dicts, lists, texts, numbers, True, False and None written as JSON.
std::optional<std::string> python_to_json(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  std::size_t i = 0;
  // Matches a bare keyword only when no letter, digit or underscore follows, so a word such as
  // 'Trueish' is copied as it is.
  auto word_at = [&](std::string_view w) {
    return s.substr(i, w.size()) == w &&
           (i + w.size() == s.size() ||
            !(std::isalnum(static_cast<unsigned char>(s[i + w.size()])) || s[i + w.size()] == '_'));
  };
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\'' || c == '"') {
      // A Python text: escapes kept where JSON has them, the other quote unescaped.
      const char quote = c;
      out += '"';
      ++i;
      while (i < s.size() && s[i] != quote) {
        if (s[i] == '\\' && i + 1 < s.size()) {
          const char e = s[i + 1];
          // JSON has no \' escape, so an escaped single quote becomes a plain one; every other
          // escape is copied as written.
          if (e == '\'') {
            out += '\'';
          } else {
            out += '\\';
            out += e;
          }
          i += 2;
          continue;
        }
        // A double quote inside a single-quoted Python text must be escaped to stay inside the
        // JSON string.
        if (s[i] == '"') {
          out += "\\\"";
        } else if (static_cast<unsigned char>(s[i]) < 0x20) {
          // Raw newline, tab and carriage return become JSON escapes; any other control character
          // becomes a space.
          out += s[i] == '\n' ? "\\n" : s[i] == '\t' ? "\\t" : s[i] == '\r' ? "\\r" : " ";
        } else {
          out += s[i];
        }
        ++i;
      }
      // A text that never closes makes the whole conversion fail.
      if (i >= s.size()) return std::nullopt;
      out += '"';
      ++i;
      continue;
    }
    // Keywords are only replaced outside texts, since texts are consumed whole above. Example:
    // {'ok': True, 'x': None,} becomes {"ok": true, "x": null}.
    if (word_at("True")) {
      out += "true";
      i += 4;
    } else if (word_at("False")) {
      out += "false";
      i += 5;
    } else if (word_at("None")) {
      out += "null";
      i += 4;
    } else if (c == ',') {
      // A trailing comma before a closing bracket is Python's, not JSON's.
      std::size_t j = i + 1;
      while (j < s.size() && text::kAsciiSpace.find(s[j]) != std::string_view::npos) ++j;
      if (j < s.size() && (s[j] == '}' || s[j] == ']')) {
        ++i;
        continue;
      }
      out += c;
      ++i;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// Maps the lower-cased field name to a fence language: any name containing 'sql' gives sql,
// exactly 'code' or a name containing 'python' gives python, anything else gives none, in which
// case only a fence with empty info fits.
std::string language_of(const SchemaField& field) {
  const std::string name = text::ascii_lower(field.name);
  if (name.find("sql") != std::string::npos) return "sql";
  if (name == "code" || name.find("python") != std::string::npos) return "python";
  return "";
}

}  // namespace

LenientJson read_lenient_json(std::string_view content) {
  LenientJson out;
  // The fence is named as a repair only when unwrapping actually shortened the trimmed text.
  const std::string_view document = text::unwrap_fenced_document(content);
  if (auto v = parse(document)) {
    if (document.size() != text::trim(content).size())
      out.repairs.emplace_back("code fence removed");
    // found_object follows the parse result, so a text that is a JSON array or number returns that
    // value with found_object false.
    out.found_object = v->is_object();
    out.value = std::move(v);
    return out;
  }
  std::size_t from = 0;
  for (int tries = 0; tries < kMaxObjectStarts; ++tries) {
    const std::size_t open = content.find('{', from);
    if (open == std::string_view::npos) break;
    // Set as soon as any '{' is seen, even if no candidate parses, so the result separates text
    // with no object from an object that could not be read.
    out.found_object = true;
    // The next search starts just after this brace, so a nested '{' is tried when the outer one
    // fails. Example: in 'x {bad {"a":1}' the first brace never closes and the second gives
    // {"a":1}.
    from = open + 1;
    const std::size_t end = balanced_end(content, open);
    if (end == std::string_view::npos) continue;
    const std::string_view candidate = content.substr(open, end - open);
    std::vector<std::string> steps;
    // Compared against the trimmed whole text, so surrounding whitespace alone is not reported as
    // dropped text.
    if (text::trim(content).size() != candidate.size())
      steps.emplace_back("text around the JSON object dropped");
    std::optional<Value> v = parse(candidate);
    if (!v) {
      bool changed = false;
      const std::string escaped = escape_controls(candidate, changed);
      if (changed && (v = parse(escaped)))
        steps.emplace_back("raw control characters in texts escaped");
    }
    if (!v) {
      if (const auto converted = python_to_json(candidate); converted && (v = parse(*converted)))
        steps.emplace_back("a Python dict literal read as JSON");
    }
    // Steps are copied into repairs only for the accepted candidate; those of rejected tries are
    // discarded with their vector.
    if (v && v->is_object()) {
      out.value = std::move(v);
      out.repairs.insert(out.repairs.end(), steps.begin(), steps.end());
      return out;
    }
  }
  // Nothing fitted: value stays nullopt and repairs stays empty.
  return out;
}

Value fit_schema(const Value& parsed, const OutputSchema& schema,
                 std::vector<std::string>& repairs) {
  try {
    // The value is validated as sent first; mending starts only after validation fails, and only
    // for objects.
    return schema.validate(parsed);
  } catch (const ModelError& original) {
    if (!parsed.is_object()) throw;
    Value mended = parsed;
    std::vector<std::string> steps;
    // One outer key around the record: {"SQLQueryInput": {"sql_query": ...}}.
    if (mended.size() == 1 && mended.begin().value().is_object() &&
        !schema.field(mended.begin().key())) {
      steps.push_back("the record was unwrapped from the key '" + mended.begin().key() + "'");
      Value inner = mended.begin().value();
      mended = std::move(inner);
    }
    for (const auto& f : schema.fields()) {
      // Only text_list fields that arrived as a string are reshaped; other mismatches are left to
      // the second validation.
      if (f.type != FieldType::text_list || !mended.contains(f.name) || !mended[f.name].is_string())
        continue;
      const std::string text = mended[f.name].get<std::string>();
      Value list = Value::array();
      // A string holding a JSON array, such as ["Album"], is taken as that array.
      if (auto inner = parse(text); inner && inner->is_array()) {
        list = *inner;
      } else {
        std::string item;
        auto flush = [&] {
          // Each piece is trimmed of whitespace, quotes, backticks and brackets, and empty pieces
          // are dropped. Example: "Album, Artist;\n" gives ["Album", "Artist"].
          std::string_view name = text::trim(item, " \t\r\n\"'`[]");
          if (!name.empty()) list.push_back(std::string(name));
          item.clear();
        };
        for (char c : text) {
          if (c == ',' || c == '\n' || c == ';') {
            flush();
          } else {
            item += c;
          }
        }
        flush();
      }
      steps.push_back("the list field '" + f.name + "' given as one text was split");
      mended[f.name] = std::move(list);
    }
    // When no mending step applied, the first validation's error is rethrown unchanged.
    if (steps.empty()) throw;
    Value record;
    try {
      record = schema.validate(mended);
    } catch (const ModelError&) {
      // A mended record that still fails throws the error for the value as sent, so the message
      // describes what the model actually wrote.
      throw original;
    }
    // Repairs are appended to the caller's list only once the mended record has validated.
    repairs.insert(repairs.end(), steps.begin(), steps.end());
    return record;
  }
}

std::optional<std::string> fenced_field_value(std::string_view content,
                                              const OutputSchema& schema) {
  // Only a schema of exactly one text field can be answered by a bare code block.
  if (schema.fields().size() != 1 || schema.fields()[0].type != FieldType::text)
    return std::nullopt;
  const auto block = text::first_fenced_block(content);
  if (!block || !block->closed) return std::nullopt;
  const std::string info = text::ascii_lower(text::trim(block->info));
  const std::string language = language_of(schema.fields()[0]);
  // The fence may name the field's language, 'py' for python, or nothing. Example: field sql_query
  // with ```sql fits, with ```python it does not. The block must also report has_info_line.
  const bool fits = info.empty() || info == language || (language == "python" && info == "py");
  if (!fits || !block->has_info_line) return std::nullopt;
  const std::string_view body = text::trim(block->body);
  // An empty block gives nullopt rather than an empty field value.
  if (body.empty()) return std::nullopt;
  return std::string(body);
}

}  // namespace chat_model::detail
