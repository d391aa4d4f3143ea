#pragma once

// Follow-up questions turned into standalone questions. A follow-up ("and by region?") means
// nothing to the answer graph on its own; one model call, shown the earlier turns of the
// conversation (their questions, their SQL and a short preview of their rows, bounded in size),
// writes the question the user means in full. A first question needs no call.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "chat_model/client.hpp"
#include "chat_model/output_schema.hpp"
#include "conversation/export.hpp"
#include "conversation/turn_record.hpp"

namespace conversation {

// How much of the earlier turns the follow-up call is shown.
struct CONVERSATION_EXPORT FollowUpOptions {
  // The most recent turns shown; older ones are left out.
  std::size_t max_turns = 6;
  // Rows of each turn's result shown.
  std::size_t preview_rows = 5;
  // Characters of one turn's SQL, answer or row preview shown; longer texts are cut with "…".
  std::size_t max_field_chars = 600;
  // Characters of all earlier turns together; the oldest turns go first when they pass it.
  std::size_t max_context_chars = 8000;
};

// The schema the follow-up call asks for: StandaloneQuestionOutput with one required text field,
// standalone_question.
CONVERSATION_EXPORT const chat_model::OutputSchema& standalone_question_schema();

// The messages of the follow-up call: a system message saying what to do, then one user message
// with the earlier turns (those usable as context, the last options.max_turns of them, within the
// size bounds) in <earlier_turns> and the follow-up in <follow_up_question>.
CONVERSATION_EXPORT std::vector<chat_model::ChatMessage> follow_up_prompt(
    const std::vector<TurnRecord>& earlier, const std::string& follow_up,
    const FollowUpOptions& options = {});

// What a question was understood as.
struct CONVERSATION_EXPORT Understanding {
  std::string question;     // the standalone question the graph is to run on
  bool from_model = false;  // false: the question as typed (a first question, no call made)
  std::chrono::nanoseconds elapsed{0};
  chat_model::TokenUsage usage;
};

// Turns follow-ups into standalone questions with one structured call of its client (read
// leniently: prose around the JSON, a Python dict, fences are all accepted by the client).
//
// Thread-safe: understand may be called from several threads at once.
class CONVERSATION_EXPORT FollowUpResolver {
 public:
  explicit FollowUpResolver(chat_model::AzureChatOpenAI client, FollowUpOptions options = {});

  // The question as typed, without any call, when no earlier turn is usable as context;
  // otherwise the model's standalone question (trimmed). Throws chat_model::ModelError when the
  // call fails or its answer has no usable standalone_question (an empty one included).
  Understanding understand(const std::vector<TurnRecord>& earlier,
                           const std::string& follow_up) const;

  const FollowUpOptions& options() const noexcept { return options_; }

 private:
  chat_model::AzureChatOpenAI client_;
  chat_model::StructuredChatModel model_;
  FollowUpOptions options_;
};

}  // namespace conversation
