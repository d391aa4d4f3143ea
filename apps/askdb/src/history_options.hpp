#pragma once

// The history store as the commands that answer questions (ask, chat, serve) and `askdb history`
// take it: an option, else the environment variable, else the SQLite file in askdb's data
// directory; "off" keeps none.

#include <memory>
#include <string>

#include "conversation/history_store.hpp"
#include "conversation/history_writer.hpp"

namespace CLI {
class App;
}

namespace askdb_cli {

// --history-store LOCATION.
void add_history_store_option(CLI::App* command, std::string& target);

// The location in force: the option's value, else $ASKDB_HISTORY_STORE, else "" (the default
// file).
std::string history_location(const std::string& option);

// The store for a server that answers questions and reads its conversations back, or nullptr
// when the history is off or the store cannot be opened: then a warning names the store and the
// error, and questions are still answered.
std::shared_ptr<conversation::HistoryStore> open_history_for_answers(const std::string& option);

// The store for `askdb history`: throws CommandError (usage for a location of the wrong form or
// a history that is off, service failure for a store that cannot be opened).
std::shared_ptr<conversation::HistoryStore> open_history_for_reading(const std::string& option);

// For a command that answers questions: a background writer that opens the store in force when
// the first turn comes (so that a store slow to reach delays no answer) and warns on standard
// error about every turn not kept; nullptr when the history is off.
std::unique_ptr<conversation::HistoryWriter> history_writer_for(const std::string& option);

// The database as the history names it: the --db value (the demo database's path when empty),
// without a password.
std::string database_label(const std::string& db_option);

}  // namespace askdb_cli
