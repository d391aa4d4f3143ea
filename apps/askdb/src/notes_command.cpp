// askdb notes init | notes check: a notes file's skeleton from the catalog, and its check against
// the catalog.
#include <CLI/CLI.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "cli.hpp"
#include "knowledge/notes_check.hpp"
#include "knowledge/notes_file.hpp"

namespace askdb_cli {
namespace {

// One instance serves both subcommands. `file` is filled by -o for init and by --notes for check,
// and only one subcommand runs per invocation.
struct NotesOptions {
  std::string db;
  std::string file;
  bool force = false;
};

// The notes file a command works on: the one given, else the database's own.
std::string notes_path(const NotesOptions& o, const DatabaseChoice& choice) {
  // `choice.notes` may itself be empty; each caller decides what an empty path means.
  if (!o.file.empty()) return o.file;
  return choice.notes;
}

// A failure to read the catalog becomes a service failure. An empty path or "-" sends the skeleton
// to standard output. An existing file is replaced only with --force.
void init(const NotesOptions& o) {
  const DatabaseChoice choice = choose_database(o.db);
  const auto db = open_database(choice, false);
  std::string skeleton;
  try {
    skeleton = knowledge::notes_skeleton(db);
  } catch (const sql_database::DatabaseError& e) {
    throw CommandError(kServiceFailure, std::string("reading the catalog failed: ") + e.what());
  }
  const std::string path = notes_path(o, choice);
  if (path.empty() || path == "-") {
    std::cout << skeleton;
    return;
  }
  std::error_code ec;
  // With the error_code overload, a path whose status cannot be read counts as absent instead of
  // throwing.
  if (std::filesystem::exists(path, ec) && !o.force)
    throw CommandError(kUsageError, path +
                                        " exists already; askdb keeps what is written there (give "
                                        "--force to replace it, or -o another file)");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << skeleton;
  // Closing before the check makes any failure of the final flush show up in the stream state.
  out.close();
  if (!out) throw CommandError(kUsageError, "cannot write " + path);
  // This message goes to standard error, so nothing is added to the file or to standard output.
  std::cerr << "askdb: wrote the notes skeleton of " << db.database_name() << " to " << path
            << "\n";
}

// Returns the exit code. The notes file is parsed before the database is opened, so a malformed
// file is reported, on standard output with kUsageError, without opening any database.
int check(const NotesOptions& o) {
  const DatabaseChoice choice = choose_database(o.db);
  const std::string path = notes_path(o, choice);
  if (path.empty())
    throw CommandError(kUsageError,
                       "no notes file to check: give --notes FILE, or a --db name whose "
                       "configuration has notes = \"...\", or set ASKDB_NOTES");
  sql_database::DatabaseNotes notes;
  try {
    notes = knowledge::read_notes_file(path);
  } catch (const knowledge::NotesError& e) {
    std::cout << e.what() << "\n";
    return kUsageError;
  }
  const auto db = open_database(choice, false);
  std::vector<knowledge::NotesProblem> problems;
  try {
    problems = knowledge::check_notes(notes, db);
  } catch (const sql_database::DatabaseError& e) {
    throw CommandError(kServiceFailure, std::string("reading the catalog failed: ") + e.what());
  }
  // Problems go to standard output as "path:line: message", one per line. The summary goes to
  // standard error, e.g. "1 problem" or "3 problems", followed by the counts of tables, terms and
  // examples.
  for (const auto& p : problems) std::cout << path << ":" << p.line << ": " << p.message << "\n";
  std::cerr << "askdb: " << path << ": "
            << (problems.empty() ? std::string("no problems")
                                 : std::to_string(problems.size()) +
                                       (problems.size() == 1 ? " problem" : " problems"))
            << " (" << notes.tables.size() << " tables, " << notes.glossary.size() << " terms, "
            << notes.examples.size() << " examples)\n";
  // The exit code is kAnswered only when no problem was found.
  return problems.empty() ? kAnswered : kUsageError;
}

}  // namespace

void add_notes_command(CLI::App& app, int& exit_code) {
  // Held in a shared_ptr because the callbacks copy it and run after this function has returned.
  auto options = std::make_shared<NotesOptions>();
  CLI::App* notes = app.add_subcommand(
      "notes", "Write or check a database's notes file (descriptions, business terms, examples)");
  // Exactly one of init or check must be given.
  notes->require_subcommand(1);

  CLI::App* init_command = notes->add_subcommand(
      "init",
      "Write a notes skeleton from the catalog: every table and column, descriptions empty");
  add_database_option(init_command, options->db);
  init_command->add_option("-o,--output", options->file,
                           "Where to write it (default: the database's configured notes file, "
                           "else standard output; '-' for standard output)");
  init_command->add_flag("--force", options->force, "Replace a file that exists");
  // init reports failure by throwing CommandError, so exit_code is set only when it returns
  // normally.
  init_command->callback([options, &exit_code] {
    init(*options);
    exit_code = kAnswered;
  });

  CLI::App* check_command = notes->add_subcommand(
      "check",
      "Check a notes file against the catalog: unknown tables and columns, examples whose SQL "
      "fails (run read-only); one line each, with its line in the file");
  add_database_option(check_command, options->db);
  check_command->add_option("--notes", options->file,
                            "The notes file (default: the database's configured notes file, "
                            "else ASKDB_NOTES)");
  // check reports problems through its return value, which becomes the exit code.
  check_command->callback([options, &exit_code] { exit_code = check(*options); });
}

}  // namespace askdb_cli
