/*
 * Resolves where the answer history lives and opens it in the form each kind of caller needs. The
 * location comes from the --history-store value, else the environment variable named by
 * conversation::kHistoryStoreVariable, else "". Commands that answer questions get a store, or
 * nullptr plus a warning, so a bad store never stops an answer. askdb history gets a store or a
 * CommandError whose code separates a badly formed location (usage) from an unreachable store
 * (service failure). Background writing gets a writer that opens the store lazily.
 */
#include "history_options.hpp"

#include <CLI/CLI.hpp>
#include <cstdlib>

#include "cli.hpp"

namespace askdb_cli {

void add_history_store_option(CLI::App* command, std::string& target) {
  command->add_option("--history-store", target,
                      std::string("Where answered questions are kept: a SQLite file, sqlite:///"
                                  "path.db, or postgresql://user:pw@host:port/db (shared by "
                                  "several servers); off keeps none (default: $") +
                          conversation::kHistoryStoreVariable +
                          ", else history.db in askdb's data directory)");
}

std::string history_location(const std::string& option) {
  // A non-empty option wins even when the variable is set; an empty option counts as not given.
  if (!option.empty()) return option;
  const char* value = std::getenv(conversation::kHistoryStoreVariable);
  return value ? std::string(value) : std::string();
}

std::shared_ptr<conversation::HistoryStore> open_history_for_answers(const std::string& option) {
  const std::string location = history_location(option);
  if (conversation::history_disabled(location)) return nullptr;
  try {
    return conversation::open_history_store(location);
  } catch (const std::exception& e) {
    warn(std::string(e.what()) + "; questions are answered but not kept in the history");
    return nullptr;
  }
}

std::shared_ptr<conversation::HistoryStore> open_history_for_reading(const std::string& option) {
  const std::string location = history_location(option);
  if (conversation::history_disabled(location)) {
    throw CommandError(kUsageError, std::string("the history is off (") +
                                        conversation::kHistoryStoreVariable +
                                        " or "
                                        "--history-store is '" +
                                        location + "'); name a store to read");
  }
  try {
    return conversation::open_history_store(location);
  } catch (const std::invalid_argument& e) {
    throw CommandError(kUsageError, e.what());
  } catch (const conversation::HistoryError& e) {
    throw CommandError(kServiceFailure, e.what());
  }
}

std::unique_ptr<conversation::HistoryWriter> history_writer_for(const std::string& option) {
  const std::string location = history_location(option);
  if (conversation::history_disabled(location)) return nullptr;
  // The opener captures the location by value, so it stays valid inside the writer after this
  // function returns; nothing is opened here.
  return std::make_unique<conversation::HistoryWriter>(
      conversation::HistoryWriter::Opener(
          [location] { return conversation::open_history_store(location); }),
      [](const std::string& message) { warn(message); });
}

std::string database_label(const std::string& db_option) {
  if (db_option.empty()) return demo_database_path();
  return conversation::without_password(db_option);
}

}  // namespace askdb_cli
