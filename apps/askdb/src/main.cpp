// askdb: answers questions about a relational database from the shell.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <string_view>
#include <vector>

#include "cli.hpp"

#ifndef ASKDB_VERSION
// Used when the build supplies no version.
#define ASKDB_VERSION "0.0.0"
#endif

namespace {

// Levenshtein distance kept in one row. Before row[j] is overwritten it holds the value from the
// row above, and diagonal holds the previous row's j-1 entry. "hsitory" against "history" gives 2,
// since a swap costs two substitutions.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The known name closest to `typed`, when it is close enough to be what was meant.
std::string closest(const std::string& typed, const std::vector<std::string>& known) {
  std::string best;
  // A guess must be closer than half the typed length plus one, so "chta" (4 letters) accepts
  // distance up to 2. The second test admits a first candidate exactly at that bound for very
  // short names: for "x" the bound is 1, and a one-edit name is taken if nothing was found before
  // it. Among equal distances the first in known's order wins.
  std::size_t best_distance = typed.size() / 2 + 1;
  for (const auto& k : known) {
    const std::size_t d = edit_distance(typed, k);
    if (d < best_distance || (d == best_distance && best.empty() && d <= 2)) {
      best = k;
      best_distance = d;
    }
  }
  return best;
}

// A message for the unknown command or option in `argv`, with the name that was probably meant;
// empty when every command and option is known (the parser's own message then stands).
std::string unknown_names(CLI::App& app, int argc, char** argv) {
  std::vector<std::string> commands;
  for (const CLI::App* sub : app.get_subcommands({})) commands.push_back(sub->get_name());
  if (argc < 2) return {};
  const std::string first = argv[1];
  // With no command, or an option in first place, the parser's own message stands.
  if (first.empty() || first[0] == '-') return {};
  CLI::App* sub = nullptr;
  try {
    sub = app.get_subcommand(first);
  } catch (const CLI::OptionNotFound&) {
    std::string message = "unknown command '" + first + "'";
    if (const std::string guess = closest(first, commands); !guess.empty())
      message += "; did you mean '" + guess + "'?";
    std::string all;
    for (const auto& c : commands) all += (all.empty() ? "" : ", ") + c;
    return message + " (commands: " + all + ")";
  }
  std::vector<std::string> flags;
  for (const CLI::Option* option : sub->get_options()) {
    for (const auto& name : option->get_lnames()) flags.push_back("--" + name);
    for (const auto& name : option->get_snames()) flags.push_back("-" + name);
  }
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") break;
    // Skipped: positionals, a lone "-", and negative numbers such as -5, which are values rather
    // than options.
    if (arg.size() < 2 || arg[0] != '-' || (arg[1] >= '0' && arg[1] <= '9')) continue;
    // "--limit=5" is checked as "--limit".
    const std::string name = arg.substr(0, arg.find('='));
    if (std::find(flags.begin(), flags.end(), name) != flags.end()) continue;
    // A single-dash word longer than two characters, such as "-vy", is a group of short flags and
    // is not checked here.
    if (name.rfind("--", 0) != 0 && name.size() > 2) continue;  // grouped short flags
    std::string message = "unknown option '" + name + "' for " + first;
    if (const std::string guess = closest(name, flags); !guess.empty())
      message += "; did you mean '" + guess + "'?";
    // Only the first unknown option is reported.
    return message + " (askdb " + first + " --help lists the options)";
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  askdb_cli::install_interrupt_handler();
  CLI::App app{
      "askdb answers natural-language questions about a relational database.\n"
      "Standard output carries only results; progress and warnings go to standard error."};
  app.set_version_flag("--version", "askdb " ASKDB_VERSION);
  app.require_subcommand(1);
  app.footer(
      "Exit status: 0 answered, 1 a model or database service failed, 2 usage or configuration "
      "error,\n3 the SQL path gave up (its answer is still printed), 130 interrupted.\n"
      "Run 'askdb COMMAND --help' for the options of a command.");
  // Every command's callback gets this by reference and sets it. It is returned only when parsing
  // and that callback finished without throwing.
  int exit_code = 0;
  askdb_cli::add_ask_command(app, exit_code);
  askdb_cli::add_chat_command(app, exit_code);
  askdb_cli::add_database_commands(app, exit_code);
  askdb_cli::add_graph_command(app, exit_code);
  askdb_cli::add_doctor_command(app, exit_code);
  askdb_cli::add_serve_command(app, exit_code);
  askdb_cli::add_eval_command(app, exit_code);
  askdb_cli::add_mcp_command(app, exit_code);
  askdb_cli::add_history_command(app, exit_code);
  askdb_cli::add_notes_command(app, exit_code);
  askdb_cli::add_config_command(app, exit_code);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version also arrive as a ParseError, with exit code 0; only real errors look
    // for a misspelt name.
    if (e.get_exit_code() != 0) {
      if (const std::string unknown = unknown_names(app, argc, argv); !unknown.empty()) {
        askdb_cli::warn(unknown);
        return askdb_cli::kUsageError;
      }
    }
    const int code = app.exit(e);
    // app.exit prints the help, version or parser message; every nonzero parser code becomes the
    // usage status.
    return code == 0 ? 0 : askdb_cli::kUsageError;
  } catch (const askdb_cli::CommandError& e) {
    // Results already written reach standard output before the error goes to standard error.
    std::cout << std::flush;
    askdb_cli::warn(e.what());
    return e.code();
  } catch (const std::exception& e) {
    std::cout << std::flush;
    askdb_cli::warn(e.what());
    // Any other failure counts as a service failure.
    return askdb_cli::kServiceFailure;
  }
  return exit_code;
}
