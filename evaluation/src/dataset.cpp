/*
 * Reads a dataset file into EvalQuestions. The JSON list layout is chosen when the trimmed content
 * starts with '[', and JSON Lines otherwise. Each record passes through read_record, which takes
 * fields by their alternative names through text_field, folds the evidence into the question and
 * hands the database to one DatabaseResolver shared by all records. The resolver caches each
 * name's URI, so a database that repeats is looked up once. Every problem throws DatasetError
 * naming the file and the record or line.
 */
#include "evaluation/dataset.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "state_graph/value.hpp"
#include "text/text.hpp"

namespace evaluation {
namespace {

namespace fs = std::filesystem;
using state_graph::Value;

constexpr const char* kRecordShape =
    R"({"question": "...", "sql": "SELECT ...", "db": "optional name, path or URI"})";

// The first of `names` that the record holds as a non-empty string; "" when none does. A field
// of another kind is an error: a number where the gold query should be is a broken record.
std::string text_field(const Value& record, std::initializer_list<const char*> names,
                       const std::string& where) {
  // An absent field and a null field are treated alike. An empty string is skipped, so {"sql": "",
  // "query": "SELECT 1"} yields "SELECT 1". An integer is accepted only under a name containing
  // "id" ({"question_id": 7} gives "7"). Any other kind throws, even when a later name holds text.
  for (const char* name : names) {
    if (!record.contains(name) || record[name].is_null()) continue;
    const Value& v = record[name];
    if (v.is_string()) {
      if (!v.get<std::string>().empty()) return v.get<std::string>();
      continue;
    }
    if (v.is_number_integer() && std::string_view(name).find("id") != std::string_view::npos)
      return v.dump();
    throw DatasetError(where + ": \"" + name + "\" must be text, not " + v.dump());
  }
  return {};
}

class DatabaseResolver {
 public:
  // base_ is the dataset's absolute directory, so relative database paths do not depend on the
  // working directory. A given db_dir must exist. Without one, the first existing directory of the
  // three names is used; if none exists, db_dir_ stays empty and bare names cannot be found.
  DatabaseResolver(const fs::path& dataset, const DatasetOptions& options)
      : base_(fs::absolute(dataset).parent_path()) {
    if (!options.db_dir.empty()) {
      db_dir_ = fs::absolute(options.db_dir);
      std::error_code ec;
      if (!fs::is_directory(db_dir_, ec))
        throw DatasetError("the database directory " + db_dir_.string() + " does not exist");
      return;
    }
    for (const char* name : {"dev_databases", "databases", "database"}) {
      std::error_code ec;
      if (fs::is_directory(base_ / name, ec)) {
        db_dir_ = base_ / name;
        break;
      }
    }
  }

  std::string resolve(const std::string& db, const std::string& where) {
    if (db.empty()) return {};
    if (auto it = resolved_.find(db); it != resolved_.end()) return it->second;
    std::string uri;
    if (db.find("://") != std::string::npos) {
      uri = db;
    } else {
      std::vector<fs::path> tried;
      const bool is_path = db.find('/') != std::string::npos || fs::path(db).has_extension();
      if (is_path) {
        tried.push_back(fs::path(db).is_absolute() ? fs::path(db) : base_ / db);
      } else if (!db_dir_.empty()) {
        tried = {db_dir_ / db / (db + ".sqlite"), db_dir_ / (db + ".sqlite"),
                 db_dir_ / (db + ".db")};
      }
      for (const auto& candidate : tried) {
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) {
          uri = "sqlite:///" + fs::weakly_canonical(candidate).string();
          break;
        }
      }
      // The message depends on whether any location was tried, which tells a missing database
      // directory apart from a missing file.
      if (uri.empty()) {
        std::vector<std::string> names;
        for (const auto& t : tried) names.push_back(t.string());
        throw DatasetError(
            where + ": no database '" + db + "' " +
            (tried.empty() ? std::string("(no database directory: give --db-dir DIR, or put the "
                                         "databases in dev_databases/ beside the dataset)")
                           : "(looked for " + text::join(names, ", ") +
                                 "); give --db-dir, a path to a SQLite file or a URI"));
      }
    }
    resolved_.emplace(db, uri);
    return uri;
  }

 private:
  fs::path base_;
  fs::path db_dir_;
  std::map<std::string, std::string> resolved_;
};

// The question and the gold query are required after trimming. The id falls back to the 1-based
// position (index 0 gives "1"). Evidence "x" turns "How many?" into "How many?\nHint: x". The
// database is resolved last, so a record's field errors are reported before its database error.
EvalQuestion read_record(const Value& record, std::size_t index, const std::string& where,
                         DatabaseResolver& databases) {
  if (!record.is_object())
    throw DatasetError(where + ": a record must be a JSON object like " + kRecordShape);
  EvalQuestion q;
  q.index = index;
  q.question = std::string(text::trim(text_field(record, {"question"}, where)));
  if (q.question.empty())
    throw DatasetError(where + ": no \"question\"; each record looks like " + kRecordShape);
  q.gold_sql = std::string(text::trim(text_field(record, {"sql", "query", "SQL"}, where)));
  if (q.gold_sql.empty())
    throw DatasetError(where +
                       ": no gold query (\"sql\", \"query\" or \"SQL\"); each record looks like " +
                       kRecordShape);
  const std::string evidence = std::string(text::trim(text_field(record, {"evidence"}, where)));
  if (!evidence.empty()) q.question += "\nHint: " + evidence;
  q.id = text_field(record, {"id", "question_id"}, where);
  if (q.id.empty()) q.id = std::to_string(index + 1);
  q.db = databases.resolve(text_field(record, {"db", "db_id"}, where), where);
  return q;
}

}  // namespace

// The whole file must be UTF-8 before any parsing starts.
Dataset load_dataset(const std::string& path, const DatasetOptions& options) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw DatasetError("cannot read the dataset " + path + ": no such file or not readable");
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!text::is_valid_utf8(content))
    throw DatasetError("the dataset " + path + " is not UTF-8 text");
  Dataset out;
  out.path = path;
  DatabaseResolver databases(path, options);
  const std::string_view body = text::trim(content);
  if (body.empty()) throw DatasetError("the dataset " + path + " holds no questions");
  if (body.front() == '[') {
    out.dev_set_layout = true;
    // Parsing without exceptions yields a discarded value on malformed JSON, which is reported
    // with the expected shapes.
    const Value list = Value::parse(body, nullptr, false);
    if (list.is_discarded() || !list.is_array())
      throw DatasetError("the dataset " + path +
                         " starts with '[' but is not a JSON list of records; write a list of " +
                         kRecordShape + " or one such object a line");
    for (std::size_t i = 0; i < list.size(); ++i) {
      out.questions.push_back(
          read_record(list[i], i, path + " record " + std::to_string(i + 1), databases));
    }
  } else {
    // Lines are split from the untrimmed content so that line numbers match the file. Blank lines
    // are skipped but still counted, and the index is the count of questions so far, so indices
    // have no gaps. A line holding valid JSON that is not an object is rejected by read_record.
    std::istringstream lines(content);
    std::size_t line_number = 0;
    for (std::string line; std::getline(lines, line);) {
      ++line_number;
      if (text::trim(line).empty()) continue;
      const std::string where = path + " line " + std::to_string(line_number);
      const Value record = Value::parse(line, nullptr, false);
      if (record.is_discarded())
        throw DatasetError(where + ": not a JSON object; each line holds one record like " +
                           kRecordShape);
      out.questions.push_back(read_record(record, out.questions.size(), where, databases));
    }
  }
  // Content that is blank after trimming is caught earlier; an empty list "[]" is caught here.
  if (out.questions.empty()) throw DatasetError("the dataset " + path + " holds no questions");
  return out;
}

}  // namespace evaluation
