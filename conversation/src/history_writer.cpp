#include "conversation/history_writer.hpp"

#include <exception>
#include <utility>

namespace conversation {

HistoryWriter::HistoryWriter(std::shared_ptr<HistoryStore> store,
                             std::function<void(const std::string&)> on_failure,
                             std::function<void(const TurnRecord&)> on_written)
    : store_(std::move(store)),
      on_failure_(std::move(on_failure)),
      on_written_(std::move(on_written)),
      thread_([this] { run(); }) {}

HistoryWriter::HistoryWriter(Opener open, std::function<void(const std::string&)> on_failure,
                             std::function<void(const TurnRecord&)> on_written)
    : open_(std::move(open)),
      on_failure_(std::move(on_failure)),
      on_written_(std::move(on_written)),
      thread_([this] { run(); }) {}

HistoryStore& HistoryWriter::store() {
  if (!store_ && open_) {
    try {
      store_ = open_();
    } catch (const std::exception& e) {
      open_error_ = e.what();
    }
    open_ = nullptr;
  }
  if (!store_) throw HistoryError(open_error_.empty() ? "no history store is open" : open_error_);
  return *store_;
}

HistoryWriter::~HistoryWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void HistoryWriter::submit(TurnRecord turn) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(turn));
    ++submitted_;
  }
  wake_.notify_one();
}

void HistoryWriter::flush() {
  std::unique_lock lock(mutex_);
  const std::size_t target = submitted_;
  idle_.wait(lock, [&] { return done_ >= target; });
}

std::size_t HistoryWriter::failures() const {
  std::lock_guard lock(mutex_);
  return failures_;
}

void HistoryWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything is written
    TurnRecord turn = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    std::string failure;
    try {
      store().add(turn);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure.empty()) {
      if (on_written_) on_written_(turn);
    } else if (on_failure_) {
      on_failure_("the question \"" + turn.question + "\" was answered but not kept in the " +
                  "history: " + failure);
    }
    lock.lock();
    if (!failure.empty()) ++failures_;
    ++done_;
    idle_.notify_all();
  }
}

}  // namespace conversation
