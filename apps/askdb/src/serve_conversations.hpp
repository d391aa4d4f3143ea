#pragma once

// The conversations of `askdb serve`: each question the page or an API client asks goes on from
// the earlier turns of its conversation, read from the history store (so that a conversation
// started on one server goes on on another that shares a PostgreSQL store) together with the
// turns this server answered and has not written yet.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "answer_graph/answer_graph.hpp"
#include "answer_graph/question_run.hpp"
#include "conversation/conversation.hpp"
#include "conversation/history_store.hpp"
#include "conversation/history_writer.hpp"
#include "state_graph/graph.hpp"
#include "state_graph/value.hpp"

namespace askdb_cli {

// Whether `id` has the form of a conversation id (1 to 64 letters, digits, '-' or '_').
bool is_conversation_id(const std::string& id);

// Thread-safe: the workers of the question board call answer() at once; the routes read.
class ConversationDesk {
 public:
  // `store` may be null (the history off or unusable): conversations then live in this process
  // only. `database` names the database in the kept turns.
  ConversationDesk(const answer_graph::AnswerGraph& graph,
                   std::shared_ptr<conversation::HistoryStore> store, std::string database);
  ~ConversationDesk();

  // The board's runner: asks the question in the conversation context["conversation_id"],
  // understood with its earlier turns when context["continues"] is true (an id that names no
  // conversation, here or in the store, then fails the question with that message), as the
  // first question of a new conversation with that id otherwise; leaves in `context` the
  // understood_as, turn_number and follow_up (whether a model call understood it).
  answer_graph::QuestionResult answer(const answer_graph::QuestionRequest& request,
                                      state_graph::RunObserver& observer,
                                      state_graph::Value& context);

  // {"conversations": [{conversation_id, first_question, last_question, started_at,
  // last_asked_at, turns}]}, the most recently continued first.
  state_graph::Value list(std::size_t limit);
  // {"conversation_id", "turns": [turn without the database and the chart's path]}, or
  // std::nullopt when no conversation has that id.
  std::optional<state_graph::Value> get(const std::string& id);

  // Writes what is still queued for the store.
  void flush();

 private:
  // The turns known of a conversation: the store's and this server's, each once; std::nullopt
  // when neither knows it.
  std::optional<conversation::Conversation> load(const std::string& id);

  const answer_graph::AnswerGraph& graph_;
  conversation::FollowUpResolver resolver_;
  std::shared_ptr<conversation::HistoryStore> store_;
  std::unique_ptr<conversation::HistoryWriter> writer_;
  std::string database_;
  std::mutex mutex_;
  // Turns this server answered, per conversation, until the store has them (or for good when
  // there is no store); bounded, the least recently used conversation forgotten first.
  std::map<std::string, conversation::Conversation> recent_;
  std::map<std::string, std::size_t> last_used_;
  std::size_t clock_ = 0;
  // One question at a time per conversation, so that follow-ups are numbered and understood in
  // the order they were asked.
  std::map<std::string, std::shared_ptr<std::mutex>> turn_locks_;
};

}  // namespace askdb_cli
