// askdb ask [options] QUESTION...: one question, answered on standard output.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>

#include "answer_graph/answer_graph.hpp"
#include "answer_graph/question_run.hpp"
#include "answer_output.hpp"
#include "cli.hpp"
#include "conversation/conversation.hpp"
#include "history_options.hpp"
#include "logging/logging.hpp"
#include "output_file.hpp"
#include "progress.hpp"
#include "result_output.hpp"
#include "text/text.hpp"

namespace askdb_cli {
namespace {

namespace fs = std::filesystem;
using state_graph::Value;

// Option values that CLI11 fills in while parsing the ask subcommand. The defaults given here are
// the ones shown in the help through capture_default_str.
struct AskOptions {
  std::vector<std::string> words;
  std::string db;
  std::string save_path = "askdb-charts";
  int max_pandas_iterations = 3;
  bool json = false;
  std::string trace_file;
  std::string output;
  std::string format = "table";
  bool show_sql = false;
  bool verbose = false;
  bool quiet = false;
  AnalysisFlags analysis;
  std::string history_store;
};

// Both limits give a usage error before any model call. A negative count is refused, and so is a
// count above what largest_pandas_iterations allows for the graph's recursion limit.
void check_iterations(int n, int recursion_limit) {
  const int largest = largest_pandas_iterations(recursion_limit);
  if (n < 0) {
    throw CommandError(kUsageError,
                       "--max-pandas-iterations must be 0 or more, got " + std::to_string(n));
  }
  if (n > largest) {
    throw CommandError(kUsageError,
                       "--max-pandas-iterations " + std::to_string(n) +
                           " is more than a run of at most " + std::to_string(recursion_limit) +
                           " steps can carry to the end (a question that needs every SQL retry "
                           "and every analysis retry would stop half-way); the largest that works "
                           "is " +
                           std::to_string(largest));
  }
}

// The question: the words after `ask` joined with blanks, or standard input for "-".
std::string read_question(const std::vector<std::string>& words) {
  // Only a lone "-" reads standard input; a "-" among other words is joined into the question as
  // text. The hint is shown only when standard input is a terminal, so piped input is read
  // silently.
  if (words.size() == 1 && words[0] == "-") {
    if (::isatty(STDIN_FILENO) != 0) warn("reading the question from standard input (end: Ctrl-D)");
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    return std::string(text::trim(text));
  }
  return text::join(words, " ");
}

void write_trace(const std::string& path, const Value& trace) {
  // The file is truncated. A failed write gives only a warning, so the command still answers and
  // keeps its exit status.
  std::ofstream out(path, std::ios::trunc);
  out << trace.dump(2, ' ', false, Value::error_handler_t::replace) << "\n";
  if (!out) warn("cannot write the trace file '" + path + "'");
}

int run_ask(const AskOptions& o) {
  const int recursion_limit = answer_graph::AnswerGraph::_config_graph().recursion_limit;
  // This runs first, before the question is read or anything is opened.
  check_iterations(o.max_pandas_iterations, recursion_limit);
  ResultFormat format = parse_result_format(o.format);
  // The output file's name can choose the format only while --format is still the default table.
  // An explicit csv, tsv or json is kept as given.
  if (!o.output.empty() && o.format == "table") format = format_for_file(o.output, format);

  // Everything that would make the answer unusable is checked before the first paid call.
  const std::string question = read_question(o.words);
  if (auto problem = answer_graph::question_problem(question))
    throw CommandError(kUsageError, *problem);
  if (!o.trace_file.empty()) check_writable(o.trace_file, "the trace file");
  std::optional<OutputFile> output;
  // The output file is opened here, before the paid calls, so a bad path stops the command early.
  // It is committed only after its rows are written.
  if (!o.output.empty()) output.emplace(o.output);

  set_up_logging(o.verbose);

  ModelSettings settings = load_model_settings();
  sql_database::CustomSQLDatabase db = open_database(o.db);
  // Privileges beyond reading only bring a warning; the command goes on.
  if (const std::string privileged = privilege_summary(db); !privileged.empty()) {
    warn("the database is opened with " + privileged +
         "; askdb refuses writes and server-side effects it knows, but give it an account that "
         "may only read (askdb doctor prints the statements)");
  }

  std::error_code ec;
  // A relative --save-path is resolved against the current directory. A create error, or a path
  // that exists but is not a directory, is a usage error.
  const fs::path save_path = fs::absolute(o.save_path);
  fs::create_directories(save_path, ec);
  if (ec || !fs::is_directory(save_path)) {
    throw CommandError(kUsageError, "cannot create the chart directory " + save_path.string() +
                                        (ec ? ": " + ec.message() : std::string()));
  }

  answer_graph::GraphOptions graph_options = graph_options_for(o.analysis);
  std::optional<answer_graph::AnswerGraph> graph;
  try {
    // An invalid_argument from building the graph is reported as a usage error, not as a service
    // failure.
    graph.emplace(db, settings.config_35, settings.config_4, graph_options);
  } catch (const std::invalid_argument& e) {
    throw CommandError(kUsageError, e.what());
  }

  answer_graph::QuestionRequest request;
  request.question = question;
  request.save_path = save_path.string();
  request.max_pandas_iterations = o.max_pandas_iterations;
  Progress progress(o.quiet, o.verbose);
  // The question is the first of a conversation of its own, kept in the history by a writer
  // that finishes after the answer is out.
  const auto history = history_writer_for(o.history_store);
  const conversation::FollowUpResolver resolver(graph->response_model());
  // A fresh Conversation means the question has no earlier turns to be understood with.
  conversation::TurnResult turn =
      conversation::Conversation().ask(*graph, resolver, request, database_label(o.db), &progress);
  // The record is submitted before the outcome is checked, so failed runs are kept in the history
  // too.
  if (history) history->submit(turn.record);
  const answer_graph::QuestionResult& r = turn.result;
  progress.finish();
  // The trace is written for every outcome, failed ones included, before the failure below throws.
  if (!o.trace_file.empty()) write_trace(o.trace_file, r.trace);

  // For a failed run, the JSON is still printed when asked for, and the summary goes to standard
  // error unless quiet. The kServiceFailure error then ends the command without writing the answer
  // or the output file.
  if (r.outcome == answer_graph::Outcome::failed) {
    if (o.json)
      std::cout << r.to_json().dump(2, ' ', false, Value::error_handler_t::replace) << std::endl;
    if (!o.quiet) warn(answer_summary(r));
    throw CommandError(kServiceFailure, r.failure_message());
  }
  // The record may name a chart that the run did not save. Here that only brings a warning.
  if (r.image_path.empty()) {
    const std::string named = r.record.value("image_path", "");
    if (!named.empty()) warn("the answer names a chart that was not saved: " + named);
  }
  // Without rows the output file is never committed.
  if (output) {
    if (r.result) {
      ResultWriter writer(output->stream(), format);
      writer.columns(r.result->columns);
      for (const auto& row : r.result->rows) writer.row(row);
      writer.finish();
      output->commit();
      warn("wrote " + std::to_string(r.result->rows.size()) + " rows to " + o.output);
    } else {
      warn("no query gave rows, so " + o.output + " was not written");
    }
  }

  // --json takes the place of both --show-sql and the plain answer.
  if (o.json) {
    std::cout << r.to_json().dump(2, ' ', false, Value::error_handler_t::replace) << std::endl;
  } else {
    if (o.show_sql) print_queries(r);
    print_answer(r);
  }
  if (!o.quiet) warn(answer_summary(r));
  // Gave-up is checked before answer_fallback, so a run that gave up and also used the fallback
  // returns kSqlGaveUp.
  if (r.outcome == answer_graph::Outcome::gave_up) {
    warn("no query of the SQL path gave rows; the answer above says so");
    return kSqlGaveUp;
  }
  if (!r.answer_fallback.empty()) {
    warn("the model could not write the answer (" + r.answer_fallback +
         "); the answer above was written from the question, the SQL and its rows");
    return kAnswerFromRows;
  }
  return kAnswered;
}

}  // namespace

void add_ask_command(CLI::App& app, int& exit_code) {
  // The options live behind a shared_ptr so that the callback lambda keeps them alive after this
  // function returns. CLI11 writes into them while parsing.
  auto options = std::make_shared<AskOptions>();
  CLI::App* ask = app.add_subcommand("ask", "Answer a question about the database");
  // The positional collects every remaining word, so an unquoted question arrives as several words
  // that read_question joins.
  ask->add_option("question", options->words,
                  "The question, in plain words (quoted or not); - reads it from standard input")
      ->required();
  add_database_option(ask, options->db);
  ask->add_option("--save-path", options->save_path, "Directory for charts, created when missing")
      ->capture_default_str();
  // No range check is attached here; run_ask's check_iterations refuses bad values with its own
  // message.
  ask->add_option("--max-pandas-iterations", options->max_pandas_iterations,
                  "Attempts the analysis code gets before the answer is given without it")
      ->capture_default_str();
  ask->add_flag("--json", options->json,
                "Print one JSON object: every field of the final record, the outcome, the "
                "result's columns and rows, the queries, the notes and the trace");
  ask->add_option("--trace", options->trace_file,
                  "Write the run's trace (nodes, model calls, tokens, totals) as JSON to FILE");
  ask->add_option("-o,--output", options->output,
                  "Write the rows the answer was written from to FILE (csv, tsv or json by the "
                  "name, or --format)");
  ask->add_option("--format", options->format, "Format of --output: table, csv, tsv or json")
      ->capture_default_str();
  ask->add_flag("--show-sql", options->show_sql,
                "Print the queries run (with the errors of failed ones) and the result table");
  ask->add_flag("-v,--verbose", options->verbose,
                "Show the log lines and node names on standard error");
  ask->add_flag("-q,--quiet", options->quiet, "Hide the progress lines and the summary");
  add_analysis_flags(ask, options->analysis);
  add_history_store_option(ask, options->history_store);
  // exit_code is set through the caller's reference. A CommandError thrown by run_ask leaves the
  // callback without setting it.
  ask->callback([options, &exit_code] { exit_code = run_ask(*options); });
}

}  // namespace askdb_cli
