#pragma once

// The history store: every answered question, kept across runs. By default a SQLite file in
// askdb's data directory; a PostgreSQL URI instead lets several hosts (serve instances behind one
// load balancer) share conversations. askdb creates the store's tables itself and upgrades them
// when a newer askdb needs more (the store carries its schema version).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "conversation/export.hpp"
#include "conversation/turn_record.hpp"

namespace conversation {

// The store cannot be opened, read or written; the message names the store (without a
// password) and carries the driver's own words.
class CONVERSATION_EXPORT HistoryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The version of the store's tables this askdb writes. A store of an older version is upgraded
// when opened; one of a newer version is refused (HistoryError) rather than written wrongly.
inline constexpr int kHistorySchemaVersion = 1;

// One conversation in a listing.
struct CONVERSATION_EXPORT ConversationSummary {
  std::string conversation_id;
  std::string first_question;
  std::string last_question;
  std::string started_at;
  std::string last_asked_at;
  int turns = 0;
  Value to_json() const;
};

// The store's operations. Implementations serialise their own calls: one object may be used from
// several threads (the background writer and the host's readers).
class CONVERSATION_EXPORT HistoryStore {
 public:
  virtual ~HistoryStore() = default;

  // Keeps `turn` and sets its id. A turn whose turn_id is already kept is left as it is (and
  // gets that turn's id), so a write repeated after a lost acknowledgement does not double it.
  virtual void add(TurnRecord& turn) = 0;
  // The latest turns, newest first.
  virtual std::vector<TurnRecord> recent(std::size_t limit) = 0;
  // The turn with that id, if kept.
  virtual std::optional<TurnRecord> find(std::int64_t id) = 0;
  // The turns of one conversation, oldest first (by turn number, then time); empty when unknown.
  virtual std::vector<TurnRecord> conversation(const std::string& conversation_id) = 0;
  // The latest conversations, the most recently continued first.
  virtual std::vector<ConversationSummary> conversations(std::size_t limit) = 0;
  // Removes every turn; returns how many there were.
  virtual std::size_t clear() = 0;
  // The version of the store's tables (kHistorySchemaVersion once opened).
  virtual int schema_version() = 0;
  // "SQLite file /home/ann/.local/share/askdb/history.db" or "PostgreSQL postgresql://ann@h/db".
  virtual std::string describe() const = 0;
};

// Where the history is kept unless told otherwise: $XDG_DATA_HOME/askdb/history.db, else
// ~/.local/share/askdb/history.db.
CONVERSATION_EXPORT std::string default_history_location();

// The environment variable naming the store (a location as open_history_store takes it).
inline constexpr const char* kHistoryStoreVariable = "ASKDB_HISTORY_STORE";

// Whether `location` switches the history off: "off", "none" or "no" (any case).
CONVERSATION_EXPORT bool history_disabled(const std::string& location);

// Opens (creating or upgrading its tables) the store at `location`: a postgresql:// or
// postgres:// URI, a sqlite:/// URI, or a path of a SQLite file (its folder is made when
// missing). Empty: default_history_location(). Throws HistoryError naming the store and what went
// wrong; std::invalid_argument for a location of another kind (naming the forms taken).
CONVERSATION_EXPORT std::unique_ptr<HistoryStore> open_history_store(const std::string& location);

}  // namespace conversation
