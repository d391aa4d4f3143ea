/*
 * Shared helpers for the askdb subcommands: they load the configuration, pick and open the
 * database, fill in the model settings from a configured profile, and set up logging, warnings and
 * Ctrl-C handling. A database request flows from choose_database (the --db value, then ASKDB_DB,
 * then default_database, else the demo) into open_database. That step turns a configured name into
 * its URI with the password and reads the notes file. open_database_uri then builds the demo on
 * first use, turns bare paths into sqlite URIs and maps driver exceptions to CommandError codes.
 * The one shared state is loaded_config's function-local static, read on the first call. The
 * second namespace block registers the --db and analysis options and turns the analysis flags into
 * graph options.
 */
#include "cli.hpp"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string_view>

#include "chat_model/errors.hpp"
#include "config/config.hpp"
#include "knowledge/notes_file.hpp"
#include "logging/logging.hpp"
#include "text/text.hpp"

// The SQL text that open_database_uri passes to create_database_from_sql when the demo database
// file is absent.
std::string_view askdb_demo_seed();

namespace askdb_cli {
namespace {

namespace fs = std::filesystem;

// Returns "" both for an unset variable and for one set to the empty string, so every empty()
// check below treats the two alike.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// Message of the usage error load_model_settings throws when neither AZURE_OPENAI_ENDPOINT nor
// OPENAI_BASE_URL is set; it lists the variables for both kinds of provider.
constexpr const char* kModelHelp =
    "no language model is configured. Set either\n"
    "  Azure OpenAI:       AZURE_OPENAI_ENDPOINT, AZURE_OPENAI_API_KEY,\n"
    "                      AZURE_OPENAI_CHAT35_DEPLOYMENT, AZURE_OPENAI_CHAT4_DEPLOYMENT\n"
    "  OpenAI-compatible (OpenAI, Ollama, vLLM, llama.cpp):\n"
    "                      ASKDB_CHAT_PROVIDER=openai_compatible, OPENAI_BASE_URL\n"
    "                      (e.g. http://127.0.0.1:11434/v1), ASKDB_CHAT35_MODEL, "
    "ASKDB_CHAT4_MODEL,\n"
    "                      and OPENAI_API_KEY when the server needs one";

// SIGINT handler installed by install_interrupt_handler; _exit ends the process with status
// kInterrupted (130) at once, running no destructors or atexit handlers.
void on_interrupt(int) {
  // sizeof kMessage - 1 leaves out the terminating NUL, so only the text reaches stderr.
  static constexpr char kMessage[] = "\naskdb: interrupted\n";
  // Only async-signal-safe calls here. Statements run read-only, so stopping mid-question leaves
  // the database as it was.
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  ::_exit(kInterrupted);
}

}  // namespace

// A non-empty XDG_DATA_HOME wins over HOME; for example, HOME=/home/u with XDG_DATA_HOME unset
// gives /home/u/.local/share/askdb/demo.db. With neither set it throws instead of falling back to
// a relative path.
std::string demo_database_path() {
  fs::path base;
  if (const std::string xdg = env("XDG_DATA_HOME"); !xdg.empty()) {
    base = xdg;
  } else if (const std::string home = env("HOME"); !home.empty()) {
    base = fs::path(home) / ".local" / "share";
  } else {
    throw CommandError(kUsageError,
                       "cannot find a data directory for the demo database: set HOME or "
                       "XDG_DATA_HOME, or pass --db");
  }
  return (base / "askdb" / "demo.db").string();
}

const config::Config& loaded_config() {
  // Read once: every command of one process sees the same settings.
  static const config::Config loaded = [] {
    try {
      return config::load_config(config::default_config_path());
    } catch (const config::ConfigError& e) {
      throw CommandError(kUsageError, std::string("the configuration file is wrong: ") + e.what());
    }
  }();
  return loaded;
}

// Each later step overwrites source only when it supplies the target. For example, with an empty
// --db, ASKDB_DB unset and default_database "shop", target becomes "shop" with source
// "default_database of <path>", then name and notes come from the configured entry. The demo
// choice returns before any notes lookup, so its notes stay "".
DatabaseChoice choose_database(const std::string& db_option) {
  DatabaseChoice choice;
  choice.target = db_option;
  choice.source = "--db";
  if (choice.target.empty()) {
    choice.target = env("ASKDB_DB");
    choice.source = "ASKDB_DB";
  }
  const config::Config& cfg = loaded_config();
  if (choice.target.empty() && !cfg.default_database.empty()) {
    choice.target = cfg.default_database;
    choice.source = "default_database of " + cfg.path;
  }
  if (choice.target.empty()) {
    choice.source = "the demo database";
    return choice;
  }
  // Configured names are tried before paths, so a name shadows a file of the same name in the
  // working directory.
  if (const config::DatabaseEntry* named = cfg.database(choice.target)) {
    choice.name = named->name;
    choice.notes = named->notes;
    return choice;
  }
  // ASKDB_NOTES is read only for targets that are not configured names; a configured database
  // takes its notes only from its entry.
  choice.notes = env("ASKDB_NOTES");
  return choice;
}

sql_database::CustomSQLDatabase open_database(const std::string& db_option) {
  return open_database(choose_database(db_option), true);
}

// A configured name is replaced by its URI with the password filled in; a ConfigError from that
// step, such as a password source that gives none, becomes a usage error.
sql_database::CustomSQLDatabase open_database(const DatabaseChoice& choice, bool with_notes) {
  std::string uri = choice.target;
  if (!choice.name.empty()) {
    try {
      uri = config::uri_with_password(*loaded_config().database(choice.name));
    } catch (const config::ConfigError& e) {
      throw CommandError(kUsageError, e.what());
    }
  } else if (!uri.empty() && uri.find("://") == std::string::npos && !fs::exists(uri) &&
             loaded_config().found) {
    // Without a configuration file the path's own error below says what is wrong.
    const config::Config& cfg = loaded_config();
    // Reached for a target without "://" that is no existing path while a configuration file was
    // found, so the message lists the configured names alongside the accepted forms.
    throw CommandError(
        kUsageError, "no database named '" + uri + "' (from " + choice.source + ") in " + cfg.path +
                         " (its databases: " + cfg.database_names() +
                         "), and no database file of that name (askdb never "
                         "creates an empty one); give a configured name, an "
                         "existing SQLite file or a URI: sqlite:///path.db, "
                         "postgresql://user@host:port/db, mysql://user@host:port/db");
  }
  sql_database::DatabaseOptions options;
  // The error_code overload of exists reports a failed check as false instead of throwing. The
  // suggested command uses --db for a configured name and -o with the notes path otherwise.
  if (with_notes && !choice.notes.empty()) {
    std::error_code ec;
    if (!fs::exists(choice.notes, ec))
      throw CommandError(
          kUsageError,
          "the notes file " + choice.notes + " does not exist; 'askdb notes init" +
              (choice.name.empty() ? std::string(" -o ") + choice.notes : " --db " + choice.name) +
              "' writes a skeleton there");
    try {
      options.notes = std::make_shared<const sql_database::DatabaseNotes>(
          knowledge::read_notes_file(choice.notes));
    } catch (const knowledge::NotesError& e) {
      throw CommandError(kUsageError, std::string("the notes file is wrong: ") + e.what() +
                                          " (askdb notes check names every problem)");
    }
  }
  // The demo target "" and bare paths are resolved inside open_database_uri.
  return open_database_uri(uri, std::move(options));
}

sql_database::CustomSQLDatabase open_database_uri(const std::string& uri_in,
                                                  sql_database::DatabaseOptions options) {
  std::string uri = uri_in;
  if (uri.empty()) {
    const fs::path path = demo_database_path();
    // The demo is built only when the file is absent, so later runs reuse it. create_directories
    // with an error_code reports failure through ec instead of throwing.
    if (!fs::exists(path)) {
      std::error_code ec;
      fs::create_directories(path.parent_path(), ec);
      if (ec) {
        throw CommandError(kUsageError,
                           "cannot create " + path.parent_path().string() + ": " + ec.message());
      }
      warn("building the demo shop database at " + path.string());
      try {
        sql_database::create_database_from_sql(path.string(), askdb_demo_seed());
      } catch (const std::exception& e) {
        throw CommandError(kUsageError, std::string("cannot build the demo database: ") + e.what());
      }
    }
    uri = "sqlite:///" + fs::absolute(path).string();
  } else if (uri.find("://") == std::string::npos) {
    // A bare path: an existing file is a SQLite database.
    if (!fs::is_regular_file(uri)) {
      throw CommandError(kUsageError,
                         "no database file '" + uri +
                             "' (askdb never creates an empty one); give an existing SQLite file "
                             "or a URI: sqlite:///path.db, postgresql://user:pw@host:port/db, "
                             "mysql://user:pw@host:port/db");
    }
    uri = "sqlite:///" + fs::absolute(uri).string();
  } else if (uri.rfind("sqlite:///", 0) == 0) {
    const std::string path = uri.substr(std::string_view("sqlite:///").size());
    if (path.empty() || !fs::is_regular_file(path)) {
      throw CommandError(kUsageError, "no SQLite database file '" + path +
                                          "' (askdb never creates an empty one; check the path; "
                                          "sqlite:///relative.db or sqlite:////absolute/path.db)");
    }
  }
  try {
    return sql_database::CustomSQLDatabase::from_uri(uri, std::move(options));
  } catch (const sql_database::DatabaseError& e) {
    // The settings may be right and the server down: a service failure, not a usage error.
    throw CommandError(kServiceFailure, std::string("cannot open the database: ") + e.what() +
                                            " (check that the server runs and the URI's host, "
                                            "port, user and password)");
  } catch (const std::invalid_argument& e) {
    throw CommandError(kUsageError, e.what());
  }
}

// ASKDB_MODEL beats default_model, and with neither set nothing happens. setenv changes this
// process's environment, which is how the later getenv calls in load_model_settings see profile
// values. A variable set to "" counts as set here and keeps its empty value.
void apply_model_profile() {
  const config::Config& cfg = loaded_config();
  std::string name = env("ASKDB_MODEL");
  const bool from_environment = !name.empty();
  if (name.empty()) name = cfg.default_model;
  if (name.empty()) return;
  const config::ModelProfile* profile = cfg.model(name);
  if (profile == nullptr) {
    std::string names;
    for (const auto& m : cfg.models) names += (names.empty() ? "" : ", ") + m.name;
    throw CommandError(kUsageError,
                       std::string(from_environment ? "ASKDB_MODEL" : "default_model") +
                           " names the model profile '" + name + "', which " +
                           (cfg.found ? cfg.path : config::default_config_path()) +
                           " does not define (its profiles: " + (names.empty() ? "none" : names) +
                           ")");
  }
  // The environment wins: a variable already set keeps its value.
  for (const auto& [variable, value] : profile->variables)
    if (std::getenv(variable.c_str()) == nullptr) ::setenv(variable.c_str(), value.c_str(), 0);
}

ModelSettings load_model_settings() {
  // The profile has to be applied first, so that its endpoint variables count in the checks below.
  apply_model_profile();
  const bool azure = !env("AZURE_OPENAI_ENDPOINT").empty();
  const bool compatible = !env("OPENAI_BASE_URL").empty();
  if (!azure && !compatible) throw CommandError(kUsageError, kModelHelp);
  try {
    return ModelSettings{answer_graph::AzureOpenAIChat35(), answer_graph::AzureOpenAIChat4()};
  } catch (const chat_model::SettingsError& e) {
    throw CommandError(kUsageError, std::string("the model settings are incomplete: ") + e.what());
  }
}

std::string privilege_summary(const sql_database::CustomSQLDatabase& db) {
  const auto& privileges = db.account_privileges();
  // For example, reasons {"superuser", "FILE privilege"} give "a privileged account (superuser,
  // FILE privilege)".
  if (!privileges.privileged) return "";
  return "a privileged account (" + text::join(privileges.reasons, ", ") + ")";
}

int largest_pandas_iterations(int recursion_limit) {
  // Steps of the longest run that still succeeds: every SQL correction and the rewrite (30 steps
  // to the successful execution), then analysis code failing each time, 3 steps an attempt, and
  // the final answer.
  constexpr int kStepsBeforeAnalysis = 31;
  constexpr int kStepsPerAnalysisAttempt = 3;
  // Worked values: a limit of 40 gives (40-31)/3 = 3, and 33 gives 0. A limit of 20 gives -11/3 =
  // -3 with truncation toward zero, and max clamps that to 0.
  return std::max(0, (recursion_limit - kStepsBeforeAnalysis) / kStepsPerAnalysisAttempt);
}

void set_up_logging(bool verbose) {
  // Without --verbose, warnings still reach the user (askdb never does less than asked silently).
  logging::to_stderr();
  // Level warn drops info and debug lines but keeps warnings and errors.
  logging::set_level(verbose ? logging::Level::debug : logging::Level::warn);
}

void warn(const std::string& message) { std::cerr << "askdb: " << message << std::endl; }

void install_interrupt_handler() {
  // Only SIGINT is handled, and other signals keep their default action. The zeroed struct leaves
  // sa_flags at 0, and the empty mask blocks no extra signals while the handler runs.
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
}

}  // namespace askdb_cli

namespace askdb_cli {

// target is bound by reference and written during parsing, so it must outlive the parse; the
// config command keeps it in a shared_ptr captured by its callback.
void add_database_option(CLI::App* command, std::string& target) {
  command->add_option("--db", target,
                      "A database named in the configuration file, a URI (sqlite:///path.db, "
                      "postgresql://user@host:port/db, mysql://user@host:port/db) or a SQLite "
                      "file (default: ASKDB_DB, else the file's default_database, else the "
                      "bundled demo shop)");
}

void add_analysis_flags(CLI::App* command, AnalysisFlags& flags) {
  command->add_flag("--in-process-code", flags.in_process,
                    "Run analysis code inside askdb under the in-process guard instead of the "
                    "sandbox (weaker: only for models and data you trust)");
  command->add_flag("--unguarded-code", flags.unguarded,
                    "Run analysis code inside askdb with no guard at all (processes, network, "
                    "any file)");
  command->add_flag("--allow-incomplete-sandbox", flags.allow_incomplete_sandbox,
                    "On a kernel without Landlock or seccomp, run analysis code with the layers "
                    "there are (warned about) instead of refusing it");
  // The accepted memory runs from 512 MiB to 1<<22 MiB (4 TiB), and the timeout from 1 to 86400
  // seconds. capture_default_str shows the struct defaults (4096, 120) in --help.
  command
      ->add_option("--analysis-memory", flags.memory_limit_mib,
                   "Memory (address space) each analysis run may use, in MiB")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{512}, std::size_t{1} << 22));
  command
      ->add_option("--analysis-timeout", flags.time_limit_seconds,
                   "Seconds each analysis run may take before it is stopped")
      ->capture_default_str()
      ->check(CLI::Range(1, 86400));
}

answer_graph::GraphOptions graph_options_for(const AnalysisFlags& flags) {
  answer_graph::GraphOptions options;
  // --unguarded-code overrides --in-process-code: unguarded gives neither sandbox nor guard,
  // in-process alone gives the guard without the sandbox, and neither gives both.
  options.sandbox_analysis_code = !flags.in_process && !flags.unguarded;
  options.guard_analysis_code = !flags.unguarded;
  options.analysis_sandbox.allow_missing_layers = flags.allow_incomplete_sandbox;
  // MiB to bytes: 4096 << 20 = 4294967296.
  options.analysis_sandbox.memory_limit_bytes = flags.memory_limit_mib << 20;
  options.analysis_time_limit = std::chrono::seconds(flags.time_limit_seconds);
  if (flags.unguarded) {
    warn(
        "--unguarded-code: model-written analysis code runs inside askdb with every permission of "
        "this process (processes, network, any file, the model key in memory); use it only with "
        "a model and data you trust");
  } else if (flags.in_process) {
    warn(
        "--in-process-code: model-written analysis code runs inside askdb under the in-process "
        "guard, which native-level tricks can get past (the model key and other questions are in "
        "reach); use it only with a model and data you trust");
  }
  return options;
}

}  // namespace askdb_cli
