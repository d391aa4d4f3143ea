#pragma once

// Writes turns to a history store on a thread of its own, so that keeping the history never
// delays an answer. A store that fails is reported (once per failure, through the host's
// callback) and the turn is dropped; questions are answered all the same.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "conversation/export.hpp"
#include "conversation/history_store.hpp"
#include "conversation/turn_record.hpp"

namespace conversation {

// Thread-safe: submit and flush may be called from any thread.
class CONVERSATION_EXPORT HistoryWriter {
 public:
  // `on_failure` (may be empty) is called on the writer's thread with a message naming the
  // store and the error, for each turn that could not be kept. `on_written`, likewise, with each
  // turn once kept (its id set).
  HistoryWriter(std::shared_ptr<HistoryStore> store,
                std::function<void(const std::string&)> on_failure,
                std::function<void(const TurnRecord&)> on_written = {});
  // Opens the store with `open` on the writer's thread when the first turn comes, so that a
  // store that is slow to reach (a PostgreSQL server that does not answer) holds up no
  // question; when it throws, every turn is reported with its message.
  using Opener = std::function<std::unique_ptr<HistoryStore>()>;
  HistoryWriter(Opener open, std::function<void(const std::string&)> on_failure,
                std::function<void(const TurnRecord&)> on_written = {});
  // Writes what was submitted, then stops.
  ~HistoryWriter();
  HistoryWriter(const HistoryWriter&) = delete;
  HistoryWriter& operator=(const HistoryWriter&) = delete;

  // Queues the turn and returns at once.
  void submit(TurnRecord turn);
  // Waits until every turn submitted before the call is written or has failed.
  void flush();
  // Turns that could not be kept so far.
  std::size_t failures() const;

 private:
  void run();
  // The store, opened now if it was to be opened late; throws why there is none.
  HistoryStore& store();

  std::shared_ptr<HistoryStore> store_;  // used on the writer's thread only
  Opener open_;
  std::string open_error_;
  std::function<void(const std::string&)> on_failure_;
  std::function<void(const TurnRecord&)> on_written_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<TurnRecord> queue_;
  std::size_t submitted_ = 0;
  std::size_t done_ = 0;
  std::size_t failures_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace conversation
