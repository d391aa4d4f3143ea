#pragma once

// A conversation: questions asked one after another, each follow-up understood with the earlier
// turns, each answered by the one way of running a question, each turn handed to the history.

#include <functional>
#include <string>
#include <vector>

#include "answer_graph/answer_graph.hpp"
#include "answer_graph/question_run.hpp"
#include "conversation/export.hpp"
#include "conversation/follow_up.hpp"
#include "conversation/turn_record.hpp"
#include "state_graph/graph.hpp"

namespace conversation {

// One answered turn: the run's result (whose outcome is failed, with the step "Understanding the
// follow-up", when the follow-up call failed) and the turn as the history keeps it.
struct CONVERSATION_EXPORT TurnResult {
  answer_graph::QuestionResult result;
  TurnRecord record;
  Understanding understanding;
};

// The step a failed follow-up call is reported as.
inline constexpr const char* kUnderstandingStep = "Understanding the follow-up";

// The turns of one conversation, oldest first, and the way to ask the next question.
//
// Not thread-safe: one conversation takes one question at a time (hosts serving several
// conversations keep one object each).
class CONVERSATION_EXPORT Conversation {
 public:
  // A new conversation with a fresh id.
  Conversation();
  // A conversation going on from stored turns (of any order; kept by turn number).
  Conversation(std::string id, std::vector<TurnRecord> turns);

  const std::string& id() const noexcept { return id_; }
  const std::vector<TurnRecord>& turns() const noexcept { return turns_; }

  // Asks `request.question` (as typed) in this conversation: understood with the earlier turns
  // (a first question costs no call), run on `graph` with the standalone question and the typed
  // follow-up, and kept as the next turn. `database` names the database in the record (give it
  // without a password; without_password is applied again). Throws std::invalid_argument for a
  // request run_question refuses, before any model call; every failure of the run or of the
  // follow-up call is a result with outcome failed, also kept as a turn (not used as context).
  TurnResult ask(const answer_graph::AnswerGraph& graph, const FollowUpResolver& resolver,
                 answer_graph::QuestionRequest request, const std::string& database,
                 state_graph::RunObserver* observer = nullptr);

  // Adds turns another host answered (read back from a shared store), keeping each turn_id once
  // and the turns in order of turn number, then time.
  void merge(const std::vector<TurnRecord>& turns);

 private:
  std::string id_;
  std::vector<TurnRecord> turns_;
};

}  // namespace conversation
