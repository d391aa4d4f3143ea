/*
 * ConversationDesk answers each question inside a conversation and keeps the turns. answer() takes
 * a per-conversation mutex, loads the earlier turns from the history store and from this process's
 * memory, asks through the graph, stores the updated conversation in recent_ and queues the new
 * turn for the history writer. list() and get() read the same two sources, with the store
 * consulted first and the memory filling in. recent_, last_used_, clock_ and turn_locks_ are
 * shared by all callers and are touched only under mutex_; reads from the store happen outside it,
 * so a slow store does not block the other workers.
 */
#include "serve_conversations.hpp"

#include <algorithm>
#include <set>

#include "cli.hpp"
#include "history_options.hpp"
#include "logging/logging.hpp"

namespace askdb_cli {
namespace {

using state_graph::Value;

// Conversations whose turns this server keeps in memory.
constexpr std::size_t kRememberedConversations = 1000;
// Upper bound used by is_conversation_id; the route pattern for /api/conversations/ID has no
// length limit of its own, so this check is what refuses a 65-character id.
constexpr std::size_t kLongestConversationId = 64;

// A turn as clients see it: no server paths, no database address.
Value public_turn(const conversation::TurnRecord& t) {
  // Starts from the full stored record, then drops the two keys that name the database and the
  // chart file on the server; every other key the record writes is kept.
  Value out = t.to_json();
  out.erase("database");
  out.erase("chart_path");
  return out;
}

}  // namespace

// Accepts only 1 to 64 ASCII letters, digits, '-' and '_'; for example "Q1_a-b" passes while "",
// "a.b" and a 65-character id fail. Because the class is checked byte by byte, a non-ASCII letter
// also fails.
bool is_conversation_id(const std::string& id) {
  if (id.empty() || id.size() > kLongestConversationId) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '_';
  });
}

// The writer exists only when a store was given; without it, flush() and the submit in answer() do
// nothing, and the turns live only in recent_.
ConversationDesk::ConversationDesk(const answer_graph::AnswerGraph& graph,
                                   std::shared_ptr<conversation::HistoryStore> store,
                                   std::string database)
    : graph_(graph),
      resolver_(graph.response_model()),
      store_(std::move(store)),
      database_(std::move(database)) {
  if (store_) {
    writer_ = std::make_unique<conversation::HistoryWriter>(
        store_, [](const std::string& message) { logging::warn("askdb serve: " + message); });
  }
}

ConversationDesk::~ConversationDesk() = default;

void ConversationDesk::flush() {
  if (writer_) writer_->flush();
}

// Reads from the store happen before mutex_ is taken. A read that throws is logged and treated as
// if the store knew nothing. A conversation the store returns with no turns counts as unknown, so
// nullopt comes back only when the store has no turns for it and recent_ has no entry. The
// in-memory copy is merged with the stored turns, which yields each turn once.
std::optional<conversation::Conversation> ConversationDesk::load(const std::string& id) {
  std::vector<conversation::TurnRecord> stored;
  bool stored_known = false;
  if (store_) {
    try {
      stored = store_->conversation(id);
      stored_known = !stored.empty();
    } catch (const std::exception& e) {
      logging::warn(std::string("askdb serve: reading conversation ") + id +
                    " from the history failed: " + e.what());
    }
  }
  std::lock_guard lock(mutex_);
  auto it = recent_.find(id);
  if (it == recent_.end() && !stored_known) return std::nullopt;
  conversation::Conversation out =
      it == recent_.end() ? conversation::Conversation(id, {}) : it->second;
  out.merge(stored);
  return out;
}

answer_graph::QuestionResult ConversationDesk::answer(const answer_graph::QuestionRequest& request,
                                                      state_graph::RunObserver& observer,
                                                      Value& context) {
  // A missing or malformed id gets a fresh one here, so a caller other than the POST handler,
  // which already validates the id, still gets a usable conversation.
  std::string id = context.value("conversation_id", "");
  if (!is_conversation_id(id)) id = conversation::new_id();
  const bool continues = context.value("continues", false);
  std::shared_ptr<std::mutex> turn_lock;
  {
    std::lock_guard lock(mutex_);
    // The slot is created on first use. The shared_ptr is copied out so that the mutex stays alive
    // even if eviction later erases the map entry while this call still holds the lock.
    auto& slot = turn_locks_[id];
    if (!slot) slot = std::make_shared<std::mutex>();
    turn_lock = slot;
  }
  // Held until the answer returns, so two follow-ups to one conversation run one after the other
  // and the second one sees the first one's turn.
  std::unique_lock in_order(*turn_lock);
  conversation::Conversation c(id, {});
  if (continues) {
    auto loaded = load(id);
    if (!loaded) {
      // An id that names nothing leaves nothing behind (clients choose what they send).
      in_order.unlock();
      {
        std::lock_guard lock(mutex_);
        // Only the entry this call created is removed, and only when no other caller holds it
        // (use_count 2 means the map plus the local copy) and recent_ has no turns for the id. Any
        // other state leaves the lock in place for callers that share it.
        auto it = turn_locks_.find(id);
        if (it != turn_locks_.end() && it->second == turn_lock && turn_lock.use_count() == 2 &&
            recent_.count(id) == 0)
          turn_locks_.erase(it);
      }
      answer_graph::QuestionResult missing;
      missing.outcome = answer_graph::Outcome::failed;
      missing.failed_step = "Finding the conversation";
      missing.error = "no conversation with the id '" + id + "'";
      missing.advice = "Start a new conversation (leave conversation_id out)";
      return missing;
    }
    c = std::move(*loaded);
  }
  // The conversation is a local copy, so a long model run holds only the turn lock and never
  // mutex_.
  conversation::TurnResult turn = c.ask(graph_, resolver_, request, database_, &observer);
  context.erase("continues");
  context["understood_as"] = turn.record.understood_as;
  context["turn_number"] = turn.record.turn_number;
  context["follow_up"] = turn.understanding.from_model;
  {
    std::lock_guard lock(mutex_);
    // Each answered conversation takes the next clock value. At more than 1000 entries the one
    // with the smallest value goes: its entries in recent_, turn_locks_ and last_used_ are all
    // removed. The search is a linear scan over last_used_.
    recent_.insert_or_assign(c.id(), c);
    last_used_[c.id()] = ++clock_;
    while (recent_.size() > kRememberedConversations) {
      auto oldest =
          std::min_element(last_used_.begin(), last_used_.end(),
                           [](const auto& a, const auto& b) { return a.second < b.second; });
      recent_.erase(oldest->first);
      turn_locks_.erase(oldest->first);
      last_used_.erase(oldest);
    }
  }
  // Submitted after mutex_ is released; any failure in the writer is reported through the warning
  // callback set in the constructor.
  if (writer_) writer_->submit(turn.record);
  return std::move(turn.result);
}

Value ConversationDesk::list(std::size_t limit) {
  std::map<std::string, conversation::ConversationSummary> by_id;
  if (store_) {
    try {
      // The store's summaries come first. A read that fails is logged, and the list then holds
      // only what this process remembers.
      for (auto& s : store_->conversations(limit)) by_id[s.conversation_id] = s;
    } catch (const std::exception& e) {
      logging::warn(std::string("askdb serve: listing conversations from the history failed: ") +
                    e.what());
    }
  }
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, c] : recent_) {
      if (c.turns().empty()) continue;
      auto& s = by_id[id];
      // The memory's summary replaces the store's only when the memory holds more turns. For
      // example, a store summary of 3 turns against 4 turns in memory takes the memory's values,
      // while 4 against 4 keeps the store's.
      if (static_cast<std::size_t>(s.turns) >= c.turns().size()) continue;
      s.conversation_id = id;
      s.turns = static_cast<int>(c.turns().size());
      s.first_question = c.turns().front().question;
      s.started_at = c.turns().front().asked_at;
      s.last_question = c.turns().back().question;
      s.last_asked_at = c.turns().back().asked_at;
    }
  }
  std::vector<conversation::ConversationSummary> all;
  for (auto& [id, s] : by_id) all.push_back(std::move(s));
  // Newest last_asked_at first; stable, so summaries with equal times keep the id order of the
  // map. The cut to `limit` comes after the merge because memory can add conversations the store
  // did not return.
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.last_asked_at > b.last_asked_at; });
  if (all.size() > limit) all.resize(limit);
  Value out = Value::array();
  for (const auto& s : all) out.push_back(s.to_json());
  return Value{{"conversations", std::move(out)}};
}

std::optional<Value> ConversationDesk::get(const std::string& id) {
  auto c = load(id);
  // A conversation known only with no turns is reported as missing, as an unknown one is.
  if (!c || c->turns().empty()) return std::nullopt;
  Value turns = Value::array();
  for (const auto& t : c->turns()) turns.push_back(public_turn(t));
  return Value{{"conversation_id", id}, {"turns", std::move(turns)}};
}

}  // namespace askdb_cli
