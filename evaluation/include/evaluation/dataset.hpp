#pragma once

// An evaluation set: questions with the query whose rows are the right answer ("gold"), each on a
// database. Two layouts are read:
//
//   JSON Lines, one object a line:
//     {"question": "...", "sql": "SELECT ...", "db": "shop"}      db optional
//   (also accepted: "query" or "SQL" for the gold query, "db_id" for db, "id" or "question_id").
//
//   The layout of the public text-to-SQL benchmarks' development sets: one JSON list of
//   {"question", "query" or "SQL", "db_id", "evidence"?, "question_id"?}, beside a directory of
//   SQLite databases DIR/<db_id>/<db_id>.sqlite.
//
// In either, a record's non-empty "evidence" is added to its question on a line of its own
// ("Hint: ..."), as those benchmarks intend.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "evaluation/export.hpp"

namespace evaluation {

// A dataset that cannot be read: the message names the file, the line or record, what was wrong
// and what a record must look like.
class EVALUATION_EXPORT DatasetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct EVALUATION_EXPORT EvalQuestion {
  std::size_t index = 0;  // position in the dataset, from 0
  std::string id;         // the record's id, else its 1-based position
  std::string question;   // evidence included
  std::string gold_sql;
  // The database as a URI ("sqlite:////abs/x.sqlite", "postgresql://..."), or "" for the
  // default database of the run.
  std::string db;
};

struct EVALUATION_EXPORT DatasetOptions {
  // Where databases named by a bare name live: DIR/<name>/<name>.sqlite, DIR/<name>.sqlite or
  // DIR/<name>.db. Empty: the directories "dev_databases", "databases" and "database" beside
  // the dataset file, the first that exists.
  std::string db_dir;
};

struct EVALUATION_EXPORT Dataset {
  std::string path;
  bool dev_set_layout = false;  // a JSON list rather than JSON Lines
  std::vector<EvalQuestion> questions;
};

// Reads the dataset at `path`. A record's database may be a URI (kept as it is), a path to a
// SQLite file (relative to the dataset's directory), or a name found in the database directory;
// every one is resolved here, so a missing database is reported before any question runs.
// Throws DatasetError.
EVALUATION_EXPORT Dataset load_dataset(const std::string& path, const DatasetOptions& options = {});

}  // namespace evaluation
