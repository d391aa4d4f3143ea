// askdb history | history show N | history clear: the questions askdb has answered, kept in the
// history store (see history_options.hpp for where it is).
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "cli.hpp"
#include "history_options.hpp"
#include "result_output.hpp"
#include "text/text.hpp"

namespace askdb_cli {
namespace {

// Characters of a question in the listing; `history show` has it whole.
constexpr std::size_t kListedQuestionChars = 70;

// Shared by history, show and clear. Each level binds its own --history-store and --json to the
// same fields, so the value lands here whichever level it was written at.
struct HistoryOptions {
  std::string store;
  std::size_t limit = 20;
  bool json = false;
  std::int64_t id = 0;
  bool yes = false;
};

// Flattens line breaks to spaces, then steps through one UTF-8 sequence at a time, counting
// characters. If text remains after limit characters, it is cut there and "…" is appended. With
// limit 70, a 75-character question keeps 70 characters plus the ellipsis. One of exactly 70 comes
// back whole, because the loop ends before the count check runs again.
std::string one_line(const std::string& s, std::size_t limit) {
  std::string flat = text::replace_all(s, "\n", " ");
  std::size_t count = 0, end = 0;
  while (end < flat.size()) {
    if (count == limit) return flat.substr(0, end) + "…";
    // The max of 1 advances at least one byte even when the sequence length comes back as 0, so
    // the loop ends.
    end += std::max<std::size_t>(1, text::utf8_sequence_length(std::string_view(flat).substr(end)));
    ++count;
  }
  return flat;
}

// One decimal place: 2.345 becomes "2.3 s".
std::string seconds_text(double s) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(1) << s << " s";
  return out.str();
}

void list(const HistoryOptions& o) {
  auto store = open_history_for_reading(o.store);
  const auto turns = store->recent(o.limit);
  // JSON keeps the order the store returns; only the text listing below is reversed.
  if (o.json) {
    state_graph::Value out = state_graph::Value::array();
    for (const auto& t : turns) out.push_back(t.to_json());
    // The replace handler substitutes invalid UTF-8 in stored text instead of letting the dump
    // throw.
    std::cout << out.dump(2, ' ', false, state_graph::Value::error_handler_t::replace) << "\n";
    return;
  }
  if (turns.empty()) {
    // An empty history is reported on standard error. Standard output stays empty and the exit
    // status is still answered.
    warn("the history is empty (" + store->describe() + ")");
    return;
  }
  // Oldest first, so the latest question is next to the prompt.
  for (auto it = turns.rbegin(); it != turns.rend(); ++it) {
    const auto& t = *it;
    std::cout << std::setw(5) << t.id << "  " << t.asked_at << "  "
              << one_line(t.question, kListedQuestionChars);
    // Follow-ups (turn number above 1) and any outcome other than "answered" are marked at the end
    // of the row.
    if (t.turn_number > 1) std::cout << "  (follow-up " << t.turn_number << ")";
    if (t.outcome != "answered") std::cout << "  [" << t.outcome << "]";
    std::cout << "\n";
  }
  std::cout << std::flush;
}

void show(const HistoryOptions& o) {
  auto store = open_history_for_reading(o.store);
  const auto found = store->find(o.id);
  if (!found) {
    // A number not in the store is a usage error, pointing the user to the listing.
    throw CommandError(kUsageError, "no question " + std::to_string(o.id) + " in the history (" +
                                        store->describe() + "); askdb history lists the numbers");
  }
  const auto& t = *found;
  if (o.json) {
    std::cout << t.to_json().dump(2, ' ', false, state_graph::Value::error_handler_t::replace)
              << "\n";
    return;
  }
  std::cout << "Question " << t.id << ", " << t.asked_at << ", on " << t.database << "\n";
  std::cout << "Asked: " << t.question << "\n";
  // The rewritten question is shown only when it differs from what was asked.
  if (t.understood_as != t.question) std::cout << "Understood as: " << t.understood_as << "\n";
  std::cout << "Conversation: " << t.conversation_id << " (question " << t.turn_number << ")\n";
  if (!t.sql.empty()) std::cout << "\nSQL:\n" << t.sql << "\n";
  // The kept columns and rows are rebuilt into a QueryResult so that write_result draws them as a
  // table fitted to the terminal width. A column missing its name or type gets "".
  if (t.columns.is_array() && !t.columns.empty()) {
    sql_database::QueryResult result;
    for (const auto& c : t.columns)
      result.columns.push_back({c.value("name", ""), c.value("type", "")});
    for (const auto& r : t.rows) result.rows.push_back(r);
    result.row_count = t.row_count;
    std::cout << "\nResult:\n";
    write_result(std::cout, result, ResultFormat::table, terminal_width());
    // The store may keep fewer rows than the query returned: with row_count 500 and 100 rows kept,
    // this prints "(400 more rows not kept)". The comparison also keeps the unsigned subtraction
    // from wrapping.
    if (t.row_count > t.rows.size())
      std::cout << "(" << t.row_count - t.rows.size() << " more rows not kept)\n";
  }
  std::cout << "\n" << (t.outcome == "failed" ? "Failed: " : "") << t.answer << "\n";
  if (!t.chart_path.empty()) std::cout << "\nchart: " << t.chart_path << "\n";
  // Standard output is flushed before warn writes the summary to standard error, so on a shared
  // terminal the answer comes first.
  std::cout << std::flush;
  std::ostringstream summary;
  // Tokens are prompt plus completion; "model call" is singular only for exactly one.
  summary << t.outcome << " in " << seconds_text(t.seconds) << ", " << t.model_calls
          << (t.model_calls == 1 ? " model call, " : " model calls, ")
          << t.prompt_tokens + t.completion_tokens << " tokens";
  warn(summary.str());
}

void clear(const HistoryOptions& o) {
  auto store = open_history_for_reading(o.store);
  if (!o.yes) {
    // Without --yes and with no terminal on standard input, nobody can answer the prompt. The
    // command therefore stops with a usage error naming --yes instead of reading a reply.
    if (::isatty(STDIN_FILENO) == 0) {
      throw CommandError(kUsageError, "askdb history clear removes every kept question from " +
                                          store->describe() + "; add --yes to do so");
    }
    std::cerr << "Remove every question kept in " << store->describe() << "? [y/N] " << std::flush;
    std::string reply;
    std::getline(std::cin, reply);
    // The reply is trimmed and lowercased, so "Y" or " yes " confirm. Anything else, including an
    // empty line or end of input, removes nothing.
    const std::string r = text::ascii_lower(text::trim(reply));
    if (r != "y" && r != "yes") {
      warn("nothing removed");
      return;
    }
  }
  const std::size_t removed = store->clear();
  warn("removed " + std::to_string(removed) + (removed == 1 ? " question" : " questions") +
       " from " + store->describe());
}

}  // namespace

void add_history_command(CLI::App& app, int& exit_code) {
  auto options = std::make_shared<HistoryOptions>();
  CLI::App* history =
      app.add_subcommand("history", "List the questions askdb has answered, newest last");
  history->require_subcommand(0, 1);
  add_history_store_option(history, options->store);
  history->add_option("-n,--limit", options->limit, "How many of the latest questions to list")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, std::size_t{100000}));
  history->add_flag("--json", options->json, "Print the questions as JSON, every field");

  CLI::App* show_command = history->add_subcommand("show", "Show one answered question again");
  show_command->add_option("number", options->id, "Its number, as askdb history lists it")
      ->required();
  add_history_store_option(show_command, options->store);
  show_command->add_flag("--json", options->json, "Print it as JSON, every field");

  CLI::App* clear_command = history->add_subcommand("clear", "Remove every kept question");
  add_history_store_option(clear_command, options->store);
  clear_command->add_flag("-y,--yes", options->yes, "Do not ask for confirmation");

  show_command->callback([options, &exit_code] {
    show(*options);
    exit_code = kAnswered;
  });
  clear_command->callback([options, &exit_code] {
    clear(*options);
    exit_code = kAnswered;
  });
  // This callback runs for every history invocation, so it lists only when no subcommand was
  // given; show and clear do their work in their own callbacks.
  history->callback([options, history, &exit_code] {
    if (history->get_subcommands().empty()) list(*options);
    exit_code = kAnswered;
  });
}

}  // namespace askdb_cli
