#pragma once

// Shared parts of the askdb subcommands: exit codes, opening the database and the model
// settings, the progress display. Each subcommand lives in its own file and stays thin; what a C++
// host could want as well (the graph, the run, the trace) lives in the libraries.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "answer_graph/answer_graph.hpp"
#include "answer_graph/model_settings.hpp"
#include "sql_database/custom_sql_database.hpp"

namespace CLI {
class App;
}

namespace config {
struct Config;
}

namespace askdb_cli {

enum ExitCode : int {
  kAnswered = 0,
  kServiceFailure = 1,  // a model or database service failed
  kUsageError = 2,      // bad arguments or configuration
  kSqlGaveUp = 3,       // the SQL path gave up; the terminal answer was still printed
  kAnswerFromRows = 4,  // the SQL answered but the model could not write the answer; it was
                        // written from the question, the SQL and its rows, and printed
  kInterrupted = 130,
};

// Failures that end a command with their exit code and one line on stderr.
class CommandError : public std::runtime_error {
 public:
  CommandError(ExitCode code, const std::string& message)
      : std::runtime_error(message), code_(code) {}
  ExitCode code() const noexcept { return code_; }

 private:
  ExitCode code_;
};

// Where the bundled demo database lives: $XDG_DATA_HOME/askdb/demo.db, else
// ~/.local/share/askdb/demo.db.
std::string demo_database_path();

// The configuration file (config/config.hpp), read once per process. Throws CommandError
// (kUsageError) naming the line of a malformed file.
const config::Config& loaded_config();

// Which database a --db value (possibly empty) means: the value, else ASKDB_DB, else the
// configuration's default_database, else the demo database (target ""). A target that the
// configuration names is that named database (with its notes file); any other target is a URI
// or a SQLite file, whose notes file ASKDB_NOTES may name.
struct DatabaseChoice {
  std::string target;  // as given: a name, a URI, a path, or "" for the demo database
  std::string source;  // where it came from, for people: "--db", "ASKDB_DB", ...
  std::string name;    // the configured name, "" when the target is not one
  std::string notes;   // the notes file to read, "" when none
};
DatabaseChoice choose_database(const std::string& db_option);

// Opens the database a command names (see choose_database): a configured name with the password
// from its source and its notes, a URI, or a SQLite file. The demo database is built on first
// use (saying where on stderr). A bare path to an existing file is taken as SQLite. A SQLite file
// that does not exist is an error: askdb never creates an empty database for a typo. Throws
// CommandError (kUsageError) with the driver's own words for bad URIs, for a password source
// that gives none, for a malformed notes or configuration file, and (kServiceFailure) for
// unreachable servers and wrong credentials.
sql_database::CustomSQLDatabase open_database(const std::string& db_option);
// The same for a choice already made; `with_notes` false leaves its notes file unread.
sql_database::CustomSQLDatabase open_database(const DatabaseChoice& choice, bool with_notes);
// Opens a URI or SQLite file as open_database does, with these options.
sql_database::CustomSQLDatabase open_database_uri(const std::string& uri,
                                                  sql_database::DatabaseOptions options);

// The two model settings from the environment. The model profile of the configuration file that
// ASKDB_MODEL (else default_model) names fills in the variables the environment leaves unset.
// Throws CommandError (kUsageError) naming the variables to set for Azure and for an
// OpenAI-compatible server when none is configured, or the profiles when the name is not one.
struct ModelSettings {
  answer_graph::AzureOpenAIChat35 config_35;
  answer_graph::AzureOpenAIChat4 config_4;
};
ModelSettings load_model_settings();

// "a privileged account (superuser, FILE privilege)": the reasons of a privileged account, or ""
// when the account may only read.
std::string privilege_summary(const sql_database::CustomSQLDatabase& db);

// The largest --max-pandas-iterations a run of at most `recursion_limit` steps always carries to
// the end, even when it needs every SQL correction and the rewrite first.
int largest_pandas_iterations(int recursion_limit);

// Log lines on stderr down to debug level with `verbose`, none otherwise.
void set_up_logging(bool verbose);

// Warnings and errors on stderr, "askdb: " first.
void warn(const std::string& message);

// Ctrl-C ends the program at once with exit status 130.
void install_interrupt_handler();

// The subcommands. Each registers itself on the app and runs through its callback, throwing
// CommandError to end with a code other than 0.
// The --db option of the commands that open one database.
void add_database_option(CLI::App* command, std::string& target);

// Where a question's analysis code runs, as ask and serve take it from the command line.
struct AnalysisFlags {
  bool in_process = false;
  bool unguarded = false;
  bool allow_incomplete_sandbox = false;
  std::size_t memory_limit_mib = 4096;
  int time_limit_seconds = 120;
};
void add_analysis_flags(CLI::App* command, AnalysisFlags& flags);
// The graph options the flags stand for. Warns on standard error about what a switch gives up.
answer_graph::GraphOptions graph_options_for(const AnalysisFlags& flags);

void add_ask_command(CLI::App& app, int& exit_code);
void add_database_commands(CLI::App& app, int& exit_code);  // tables, describe, sql
void add_graph_command(CLI::App& app, int& exit_code);
void add_doctor_command(CLI::App& app, int& exit_code);
void add_serve_command(CLI::App& app, int& exit_code);
void add_eval_command(CLI::App& app, int& exit_code);
void add_mcp_command(CLI::App& app, int& exit_code);
void add_chat_command(CLI::App& app, int& exit_code);
void add_history_command(CLI::App& app, int& exit_code);
void add_notes_command(CLI::App& app, int& exit_code);   // notes init, notes check
void add_config_command(CLI::App& app, int& exit_code);  // config show

}  // namespace askdb_cli
