#include "conversation/follow_up.hpp"

#include <algorithm>
#include <chrono>
#include <deque>

#include "chat_model/errors.hpp"
#include "text/text.hpp"

namespace conversation {
namespace {

constexpr const char* kSystemPrompt =
    "You help a user who asks questions about a relational database in a conversation. The user "
    "has just asked a follow-up question that may lean on the earlier turns (\"and by region?\", "
    "\"only those from 2024\", \"what about the second one?\"). Rewrite it as one standalone "
    "question that says in full what the user wants now, so that someone who has not seen the "
    "conversation can write the SQL for it: carry over the subject, filters, groupings and "
    "names it refers to from the earlier turns, and take the user's new wishes from the "
    "follow-up. If the follow-up is already complete on its own, give it back unchanged. Write "
    "in the user's language. Do not answer the question and do not write SQL. Answer with the "
    "standalone question in the field standalone_question.";

// `s` cut to at most `limit` characters (whole UTF-8 sequences), "…" marking a cut.
std::string cut(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return std::string(s);
  std::size_t end = 0;
  while (end < s.size()) {
    const std::size_t n = std::max<std::size_t>(1, text::utf8_sequence_length(s.substr(end)));
    if (end + n > limit) break;
    end += n;
  }
  return std::string(s.substr(0, end)) + "…";
}

std::string cell(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "NULL";
  return v.dump();
}

std::string preview(const TurnRecord& t, const FollowUpOptions& o) {
  if (!t.columns.is_array() || t.columns.empty()) return "";
  std::vector<std::string> names;
  for (const auto& c : t.columns) names.push_back(c.value("name", ""));
  std::string out = text::join(names, " | ") + "\n";
  std::size_t shown = 0;
  for (const auto& row : t.rows) {
    if (shown == o.preview_rows) break;
    std::vector<std::string> cells;
    for (const auto& v : row) cells.push_back(cell(v));
    out += text::join(cells, " | ") + "\n";
    ++shown;
  }
  if (t.row_count > shown)
    out += "(" + std::to_string(t.row_count - shown) + " more rows not shown)\n";
  return cut(out, o.max_field_chars);
}

std::string render_turn(const TurnRecord& t, std::size_t number, const FollowUpOptions& o) {
  std::string out = "<turn number=\"" + std::to_string(number) + "\">\n";
  out += "Question: " + cut(t.question, o.max_field_chars) + "\n";
  if (!t.understood_as.empty() && t.understood_as != t.question)
    out += "Understood as: " + cut(t.understood_as, o.max_field_chars) + "\n";
  if (!t.sql.empty()) out += "SQL:\n" + cut(t.sql, o.max_field_chars) + "\n";
  if (const std::string rows = preview(t, o); !rows.empty()) out += "Result:\n" + rows;
  if (!t.answer.empty()) out += "Answer: " + cut(t.answer, o.max_field_chars) + "\n";
  out += "</turn>\n";
  return out;
}

}  // namespace

const chat_model::OutputSchema& standalone_question_schema() {
  static const chat_model::OutputSchema schema(
      "StandaloneQuestionOutput", "The follow-up question rewritten so that it stands on its own",
      {chat_model::SchemaField{"standalone_question", chat_model::FieldType::text,
                               "The user's follow-up question, rewritten as a complete question "
                               "that can be understood without the earlier turns",
                               false, std::nullopt}});
  return schema;
}

std::vector<chat_model::ChatMessage> follow_up_prompt(const std::vector<TurnRecord>& earlier,
                                                      const std::string& follow_up,
                                                      const FollowUpOptions& options) {
  std::vector<const TurnRecord*> usable;
  for (const auto& t : earlier)
    if (t.usable_as_context()) usable.push_back(&t);
  const std::size_t first =
      usable.size() > options.max_turns ? usable.size() - options.max_turns : 0;
  // Newest first until the budget is spent, so that what is cut is the oldest.
  std::deque<std::string> rendered;
  std::size_t used = 0;
  for (std::size_t i = usable.size(); i > first; --i) {
    std::string turn = render_turn(*usable[i - 1], i, options);
    if (!rendered.empty() && used + turn.size() > options.max_context_chars) break;
    used += turn.size();
    rendered.push_front(std::move(turn));
  }
  std::string user = "<earlier_turns>\n";
  for (const auto& t : rendered) user += t;
  user += "</earlier_turns>\n\n<follow_up_question>\n" + follow_up + "\n</follow_up_question>";
  return {{"system", kSystemPrompt}, {"user", std::move(user)}};
}

FollowUpResolver::FollowUpResolver(chat_model::AzureChatOpenAI client, FollowUpOptions options)
    : client_(std::move(client)),
      model_(client_.with_structured_output(standalone_question_schema())),
      options_(options) {}

Understanding FollowUpResolver::understand(const std::vector<TurnRecord>& earlier,
                                           const std::string& follow_up) const {
  Understanding out;
  const bool has_context = std::any_of(earlier.begin(), earlier.end(),
                                       [](const TurnRecord& t) { return t.usable_as_context(); });
  if (!has_context) {
    out.question = follow_up;
    return out;
  }
  const auto started = std::chrono::steady_clock::now();
  const chat_model::StructuredAnswer answer =
      model_.complete(follow_up_prompt(earlier, follow_up, options_));
  out.elapsed = std::chrono::steady_clock::now() - started;
  out.usage = answer.completion.usage;
  out.from_model = true;
  const Value& field = answer.value["standalone_question"];
  out.question = field.is_string() ? std::string(text::trim(field.get<std::string>())) : "";
  if (out.question.empty()) {
    throw chat_model::ModelError(chat_model::ModelErrorKind::schema_mismatch,
                                 "StandaloneQuestionOutput: the model answered an empty "
                                 "standalone_question");
  }
  return out;
}

}  // namespace conversation
