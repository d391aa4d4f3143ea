#include "conversation/conversation.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <utility>

#include "chat_model/errors.hpp"

namespace conversation {
namespace {

void sort_turns(std::vector<TurnRecord>& turns) {
  std::stable_sort(turns.begin(), turns.end(), [](const TurnRecord& a, const TurnRecord& b) {
    if (a.turn_number != b.turn_number) return a.turn_number < b.turn_number;
    return a.asked_at < b.asked_at;
  });
}

double seconds_of(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

Conversation::Conversation() : id_(new_id()) {}

Conversation::Conversation(std::string id, std::vector<TurnRecord> turns)
    : id_(std::move(id)), turns_(std::move(turns)) {
  sort_turns(turns_);
}

void Conversation::merge(const std::vector<TurnRecord>& turns) {
  std::set<std::string> known;
  for (const auto& t : turns_) known.insert(t.turn_id);
  for (const auto& t : turns)
    if (known.insert(t.turn_id).second) turns_.push_back(t);
  sort_turns(turns_);
}

TurnResult Conversation::ask(const answer_graph::AnswerGraph& graph,
                             const FollowUpResolver& resolver,
                             answer_graph::QuestionRequest request, const std::string& database,
                             state_graph::RunObserver* observer) {
  // Refused questions cost nothing and are not turns.
  if (auto problem = answer_graph::question_problem(request.question))
    throw std::invalid_argument(*problem);
  std::error_code ec;
  if (!std::filesystem::is_directory(request.save_path, ec))
    throw std::invalid_argument("the chart directory '" + request.save_path +
                                "' does not exist; create it first");
  const std::string typed = request.question;
  TurnResult out;
  const std::string asked_at = utc_now();
  const auto started = std::chrono::steady_clock::now();
  bool understood = false;
  try {
    out.understanding = resolver.understand(turns_, typed);
    understood = true;
  } catch (const chat_model::ModelError& e) {
    out.result.outcome = answer_graph::Outcome::failed;
    out.result.failure = answer_graph::FailureKind::model_service;
    out.result.failed_step = kUnderstandingStep;
    out.result.error = std::string("the model service: ") + e.what();
    out.result.advice = "Check the model settings and the service (askdb doctor), then ask again";
  }
  if (understood) {
    request.question = out.understanding.question;
    request.follow_up_question = out.understanding.from_model ? typed : std::string();
    out.result = answer_graph::run_question(graph, request, observer);
  }
  out.record = record_of_result(out.result);
  out.record.turn_id = new_id();
  out.record.conversation_id = id_;
  out.record.turn_number = turns_.empty() ? 1 : turns_.back().turn_number + 1;
  out.record.asked_at = asked_at;
  out.record.database = without_password(database);
  out.record.question = typed;
  out.record.understood_as = understood ? out.understanding.question : typed;
  out.record.understanding_seconds = seconds_of(out.understanding.elapsed);
  out.record.seconds = seconds_of(std::chrono::steady_clock::now() - started);
  if (out.understanding.from_model) {
    out.record.model_calls += 1;
    out.record.prompt_tokens += out.understanding.usage.prompt_tokens;
    out.record.completion_tokens += out.understanding.usage.completion_tokens;
  }
  turns_.push_back(out.record);
  return out;
}

}  // namespace conversation
