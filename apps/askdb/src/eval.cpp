// askdb eval DATASET: asks every question of an evaluation set and reports execution accuracy,
// model calls, tokens, cost and latency; with --report DIR also report.json, a CSV, an HTML page
// with charts, and results.jsonl, which an interrupted run resumes from.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>

#include "answer_graph/answer_graph.hpp"
#include "cli.hpp"
#include "evaluation/dataset.hpp"
#include "evaluation/evaluation.hpp"
#include "output_file.hpp"
#include "result_output.hpp"
#include "text/text.hpp"

namespace askdb_cli {
namespace {

namespace fs = std::filesystem;
using evaluation::QuestionRecord;
using state_graph::Value;

// The log is appended to inside the --report directory, one JSON record per line, and is what a
// later run resumes from.
constexpr const char* kResultsLog = "results.jsonl";
// The width of the progress bar in characters, '#' and '-' together.
constexpr int kBarWidth = 24;

// A limit of 0 means every question. concurrency is checked in run_eval, which rejects values
// below 1.
struct EvalOptions {
  std::string dataset;
  std::string db;
  std::string db_dir;
  int concurrency = 4;
  std::size_t limit = 0;
  std::string report;
  bool restart = false;
  std::vector<std::string> prices;
  double tolerance = evaluation::kDefaultTolerance;
  int max_pandas_iterations = 3;
  bool json = false;
  bool quiet = false;
  bool verbose = false;
  AnalysisFlags analysis;
};

// The prices: ASKDB_CHAT35_PRICE and ASKDB_CHAT4_PRICE for the two configured models, then each
// --price MODEL=IN,OUT[,CACHED], which wins.
evaluation::PriceList read_prices(const EvalOptions& o, const evaluation::ModelNames& models) {
  evaluation::PriceList prices;
  // A malformed price becomes a usage error naming where it came from: the variable, or the
  // --price argument.
  auto parse = [](const std::string& text, const std::string& where) {
    try {
      return evaluation::parse_price(text);
    } catch (const std::invalid_argument& e) {
      throw CommandError(kUsageError, where + ": " + e.what());
    }
  };
  // The environment is read first, so a --price for the same model name overwrites it. An unset or
  // empty variable is ignored.
  for (const auto& [variable, model] : {std::pair{"ASKDB_CHAT35_PRICE", models.smaller},
                                        std::pair{"ASKDB_CHAT4_PRICE", models.stronger}}) {
    const char* value = std::getenv(variable);
    if (value && *value) prices[model] = parse(value, variable);
  }
  for (const auto& p : o.prices) {
    // The split is at the last '=', so "m=x=2.5,10" gives model "m=x". A leading '=' is refused,
    // since it names no model.
    const auto eq = p.rfind('=');
    if (eq == std::string::npos || eq == 0) {
      throw CommandError(kUsageError, "--price " + p +
                                          ": write MODEL=IN,OUT[,CACHED], prices per million "
                                          "tokens (e.g. --price " +
                                          models.stronger + "=2.5,10)");
    }
    prices[p.substr(0, eq)] = parse(p.substr(eq + 1), "--price " + p);
  }
  return prices;
}

// The records results.jsonl holds for this dataset. A line cut short by a kill is dropped (and
// cut from the file, so the next record starts on a line of its own); a record of another
// question is refused, since mixing two datasets' results would make the figures wrong.
std::map<std::size_t, QuestionRecord> read_results_log(const fs::path& path,
                                                       const evaluation::Dataset& dataset) {
  std::map<std::size_t, QuestionRecord> done;
  std::ifstream in(path, std::ios::binary);
  // No log yet means nothing is done and every question is asked.
  if (!in) return done;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  // complete is the length up to and including the last newline. For "A\nB\npart" it is 4, so the
  // file is cut to "A\nB\n"; with no newline at all it is 0 and the whole file is cut.
  const std::size_t complete =
      content.rfind('\n') == std::string::npos ? 0 : content.rfind('\n') + 1;
  if (complete < content.size()) {
    std::error_code ec;
    fs::resize_file(path, complete, ec);
    if (ec) throw CommandError(kUsageError, "cannot repair " + path.string() + ": " + ec.message());
    content.resize(complete);
  }
  std::istringstream lines(content);
  std::size_t line_number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++line_number;
    // Blank lines are skipped, but they still count toward the line numbers given in messages.
    if (text::trim(line).empty()) continue;
    const std::string where = path.string() + " line " + std::to_string(line_number);
    QuestionRecord r;
    try {
      r = QuestionRecord::from_json(Value::parse(line));
    } catch (const std::exception& e) {
      throw CommandError(kUsageError, where + " is not a result askdb eval wrote (" + e.what() +
                                          "); remove the file or pass --restart");
    }
    // A question the model service failed is asked again: it says nothing about askdb.
    if (r.failure == evaluation::FailureClass::model_error) {
      // Erasing also drops an earlier record of the same index, so the latest line of a question
      // decides.
      done.erase(r.index);
      continue;
    }
    if (r.index >= dataset.questions.size() || dataset.questions[r.index].question != r.question ||
        dataset.questions[r.index].gold_sql != r.gold_sql) {
      throw CommandError(kUsageError,
                         where + " holds the result of a question that is not question " +
                             std::to_string(r.index + 1) + " of " + dataset.path +
                             "; use another --report directory, or --restart to discard the "
                             "earlier results");
    }
    // A later record of the same index replaces an earlier one.
    done[r.index] = std::move(r);
  }
  return done;
}

// The progress bar on standard error: redrawn in place on a terminal, a line per finished
// question otherwise. Called one at a time (run_evaluation serialises its callbacks).
class EvalProgress {
 public:
  // done and correct start at the resumed counts, so the bar covers the whole dataset. resumed_
  // remembers how many were resumed so the time estimate uses only questions finished in this run.
  // live_ depends on standard error being a terminal.
  EvalProgress(bool quiet, std::size_t total, std::size_t done, std::size_t correct)
      : quiet_(quiet),
        live_(::isatty(STDERR_FILENO) != 0),
        total_(total),
        done_(done),
        correct_(correct),
        started_(std::chrono::steady_clock::now()),
        resumed_(done) {}

  // On a non-terminal, a start prints nothing; only finished questions get a line.
  void started() {
    ++running_;
    if (live_) draw();
  }
  // The counts are updated before the quiet check, so they stay right even when nothing is
  // printed.
  void finished(const QuestionRecord& r) {
    --running_;
    ++done_;
    if (r.correct) ++correct_;
    if (quiet_) return;
    if (live_) {
      draw();
    } else {
      std::ostringstream line;
      line << "[" << done_ << "/" << total_ << "] " << (r.correct ? "✓" : "✗") << " " << r.id << " "
           << evaluation::path_name(r.path);
      if (!r.correct) line << " " << evaluation::failure_class_name(r.failure);
      line << " " << std::fixed << std::setprecision(1) << r.latency_seconds << " s";
      std::cerr << line.str() << std::endl;
    }
  }
  void finish() {
    // "\r\033[K" returns to the line start and clears it. This is done only when a bar was drawn,
    // so the summary does not overwrite text it should keep.
    if (live_ && !quiet_ && drawn_) std::cerr << "\r\033[K" << std::flush;
  }

 private:
  void draw() {
    if (quiet_) return;
    // An empty dataset counts as complete. The fill is truncated: 5 of 12 done gives 10 '#' and 14
    // '-'.
    const double fraction =
        total_ == 0 ? 1 : static_cast<double>(done_) / static_cast<double>(total_);
    const int filled = static_cast<int>(fraction * kBarWidth);
    std::ostringstream line;
    line << "\r\033[K[" << std::string(static_cast<std::size_t>(filled), '#')
         << std::string(static_cast<std::size_t>(kBarWidth - filled), '-') << "] " << done_ << "/"
         << total_ << "  correct " << correct_;
    // The percentage waits for the first finished question, so it never divides by zero.
    if (done_ > 0)
      line << " (" << std::fixed << std::setprecision(1)
           << 100.0 * static_cast<double>(correct_) / static_cast<double>(done_) << " %)";
    line << "  running " << running_;
    // The estimate is the time per fresh question times the questions left: 3 fresh questions in
    // 30 s with 7 left gives "about 70 s left". It is not shown before the first fresh question or
    // after the last.
    const std::size_t fresh = done_ - resumed_;
    if (fresh > 0 && done_ < total_) {
      const double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
      line << "  about "
           << static_cast<long long>(elapsed / static_cast<double>(fresh) *
                                     static_cast<double>(total_ - done_))
           << " s left";
    }
    std::cerr << line.str() << std::flush;
    drawn_ = true;
  }

  bool quiet_;
  bool live_;
  std::size_t total_;
  std::size_t done_;
  std::size_t correct_;
  std::size_t running_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::size_t resumed_;
  bool drawn_ = false;
};

// 0.8125 is printed as "81.3 %".
std::string percent(double fraction) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(1) << fraction * 100 << " %";
  return out.str();
}

// The summary is read by key, so every key named here must be present in what
// evaluation::summarize returns. The by-path and by-failure-class tables follow that value's key
// order.
void print_summary(std::ostream& out, const Value& s) {
  auto row = [&](const std::string& name, const std::string& value) {
    out << std::left << std::setw(20) << name << value << "\n";
  };
  std::ostringstream calls, tokens, latency, cost;
  calls << s["model_calls"].get<long long>() << " (" << std::fixed << std::setprecision(1)
        << s["calls_per_question"].get<double>() << " per question)";
  tokens << s["tokens"].get<long long>() << " (prompt " << s["prompt_tokens"].get<long long>()
         << ", completion " << s["completion_tokens"].get<long long>() << ")";
  latency << std::fixed << std::setprecision(2) << "p50 "
          << s["latency_seconds"]["p50"].get<double>() << " s, p95 "
          << s["latency_seconds"]["p95"].get<double>() << " s";
  // A non-numeric cost means some model had no price, and the unpriced models are listed instead.
  if (s["cost"].is_number()) {
    cost << std::fixed << std::setprecision(4) << s["cost"].get<double>();
  } else {
    std::vector<std::string> models;
    for (const auto& m : s["unpriced_models"]) models.push_back(m.get<std::string>());
    cost << "unknown (no price for " << text::join(models, ", ") << ")";
  }
  row("Questions", std::to_string(s["questions"].get<long long>()));
  row("Correct", std::to_string(s["correct"].get<long long>()));
  row("Execution accuracy", percent(s["execution_accuracy"].get<double>()));
  row("Model calls", calls.str());
  row("Tokens", tokens.str());
  row("Cost", cost.str());
  row("Latency", latency.str());
  out << "\n"
      << std::left << std::setw(20) << "Path" << std::right << std::setw(10) << "Questions"
      << std::setw(10) << "Correct"
      << "\n";
  for (const auto& [path, figures] : s["by_path"].items()) {
    out << std::left << std::setw(20) << path << std::right << std::setw(10)
        << figures["questions"].get<long long>() << std::setw(10)
        << figures["correct"].get<long long>() << "\n";
  }
  out << "\n"
      << std::left << std::setw(20) << "Failure class" << std::right << std::setw(10) << "Questions"
      << "\n";
  for (const auto& [name, n] : s["by_failure_class"].items())
    out << std::left << std::setw(20) << name << std::right << std::setw(10) << n.get<long long>()
        << "\n";
  out << std::flush;
}

// Each file is published on its own commit. report.json and questions.csv are therefore already in
// place if building the HTML page throws; the page itself is then never committed and the run ends
// as a service failure.
void write_report(const fs::path& dir, const Value& summary,
                  const std::vector<QuestionRecord>& records, const evaluation::PriceList& prices,
                  const std::string& title) {
  {
    OutputFile json((dir / "report.json").string());
    // The replace handler substitutes invalid UTF-8 in the records instead of throwing.
    json.stream() << summary.dump(2, ' ', false, Value::error_handler_t::replace) << "\n";
    json.commit();
  }
  {
    OutputFile csv((dir / "questions.csv").string());
    write_result(csv.stream(), evaluation::question_table(records, prices), ResultFormat::csv);
    csv.commit();
  }
  OutputFile html((dir / "report.html").string());
  try {
    html.stream() << evaluation::report_page(summary, records, prices, title);
  } catch (const std::exception& e) {
    throw CommandError(kServiceFailure, e.what());
  }
  html.commit();
}

int run_eval(const EvalOptions& o) {
  set_up_logging(o.verbose);
  if (o.concurrency < 1)
    throw CommandError(kUsageError,
                       "--concurrency must be 1 or more, got " + std::to_string(o.concurrency));
  // Written as !(x >= 0) so that NaN is refused along with negatives.
  if (!(o.tolerance >= 0)) throw CommandError(kUsageError, "--tolerance must be 0 or more");
  // The largest allowed attempt count follows from the graph's recursion limit.
  const int largest =
      largest_pandas_iterations(answer_graph::AnswerGraph::_config_graph().recursion_limit);
  if (o.max_pandas_iterations < 0 || o.max_pandas_iterations > largest)
    throw CommandError(kUsageError,
                       "--max-pandas-iterations must be between 0 and " + std::to_string(largest));

  // Everything that can be checked without a model call is checked first: the dataset, its
  // databases, the report directory, the model settings and the prices.
  evaluation::Dataset dataset;
  try {
    dataset = evaluation::load_dataset(o.dataset, evaluation::DatasetOptions{o.db_dir});
  } catch (const evaluation::DatasetError& e) {
    throw CommandError(kUsageError, e.what());
  }
  // Keeps the first N questions in dataset order.
  if (o.limit > 0 && dataset.questions.size() > o.limit) dataset.questions.resize(o.limit);

  std::map<std::size_t, QuestionRecord> done;
  fs::path report_dir;
  fs::path save_root;
  std::optional<fs::path> temporary_root;
  if (!o.report.empty()) {
    report_dir = fs::absolute(o.report);
    std::error_code ec;
    fs::create_directories(report_dir, ec);
    if (ec || !fs::is_directory(report_dir))
      throw CommandError(kUsageError, "cannot create the report directory " + report_dir.string() +
                                          (ec ? ": " + ec.message() : ""));
    // Writability is checked before any model call, so an unwritable directory fails at once.
    check_writable((report_dir / kResultsLog).string(), "the results log");
    // --restart deletes the log before it is read, so nothing is resumed; an error from the
    // removal is not reported.
    if (o.restart) fs::remove(report_dir / kResultsLog, ec);
    done = read_results_log(report_dir / kResultsLog, dataset);
    save_root = report_dir / "charts";
  } else {
    // Without --report, charts go to a directory named by the process id, which is removed after
    // the run.
    temporary_root = fs::temp_directory_path() / ("askdb-eval-" + std::to_string(::getpid()));
    save_root = *temporary_root;
  }
  std::error_code ec;
  fs::create_directories(save_root, ec);
  if (ec)
    throw CommandError(kUsageError, "cannot create " + save_root.string() + ": " + ec.message());

  ModelSettings settings = load_model_settings();
  evaluation::EvaluationOptions options;
  options.concurrency = o.concurrency;
  options.tolerance = o.tolerance;
  options.max_pandas_iterations = o.max_pandas_iterations;
  options.save_root = save_root.string();
  options.models = {evaluation::model_name(settings.config_35),
                    evaluation::model_name(settings.config_4)};
  const evaluation::PriceList prices = read_prices(o, options.models);
  // A set, so when both configurations name the same model the warning is given once.
  for (const auto& model : std::set<std::string>{options.models.smaller, options.models.stronger}) {
    if (!prices.count(model))
      warn("no price for the model '" + model + "', so the cost is left out; give --price " +
           model + "=IN,OUT (per million tokens)");
  }

  std::vector<evaluation::EvalQuestion> pending;
  // Membership is by dataset index; done holds only questions that did not fail in the model
  // service.
  for (const auto& q : dataset.questions)
    if (!done.count(q.index)) pending.push_back(q);
  if (!done.empty() && !o.quiet) {
    warn("resuming: " + std::to_string(done.size()) + " of " +
         std::to_string(dataset.questions.size()) + " questions already done in " +
         (report_dir / kResultsLog).string());
  }

  // One graph per database the pending questions name ("" is --db, or the demo shop).
  std::map<std::string, std::unique_ptr<answer_graph::AnswerGraph>> owned;
  std::map<std::string, const answer_graph::AnswerGraph*> graphs;
  const answer_graph::GraphOptions graph_options = graph_options_for(o.analysis);
  for (const auto& q : pending) {
    // The key is the question's db; "" opens --db. The database is opened outside the try, so its
    // errors pass up unchanged, while an invalid_argument from building the graph is a usage
    // error.
    if (owned.count(q.db)) continue;
    sql_database::CustomSQLDatabase db = open_database(q.db.empty() ? o.db : q.db);
    try {
      owned[q.db] = std::make_unique<answer_graph::AnswerGraph>(db, settings.config_35,
                                                                settings.config_4, graph_options);
    } catch (const std::invalid_argument& e) {
      throw CommandError(kUsageError, e.what());
    }
    // graphs holds raw pointers into owned, which outlives run_evaluation.
    graphs[q.db] = owned[q.db].get();
  }

  std::ofstream log;
  if (!report_dir.empty()) {
    // Append mode keeps the resumed lines. The log is opened only after read_results_log has cut
    // any partial line.
    log.open(report_dir / kResultsLog, std::ios::app | std::ios::binary);
    if (!log)
      throw CommandError(kUsageError, "cannot write " + (report_dir / kResultsLog).string());
  }
  std::size_t correct_before = 0;
  for (const auto& [i, r] : done)
    if (r.correct) ++correct_before;
  // The bar's total is the whole dataset, with the resumed questions already counted as done.
  EvalProgress progress(o.quiet, dataset.questions.size(), done.size(), correct_before);
  std::vector<QuestionRecord> records;
  // The records are moved out, but done keeps its keys, and the later done.count checks rely on
  // the keys alone.
  for (auto& [i, r] : done) records.push_back(std::move(r));
  evaluation::run_evaluation(
      pending, graphs, options, [&](const evaluation::EvalQuestion&) { progress.started(); },
      [&](const QuestionRecord& r) {
        if (log.is_open()) {
          // A whole line in one write, flushed, so a kill loses at most the questions running.
          log << r.to_json().dump(-1, ' ', false, Value::error_handler_t::replace) + "\n"
              << std::flush;
          if (!log) throw CommandError(kServiceFailure, "cannot append to the results log");
        }
        records.push_back(r);
        progress.finished(r);
      });
  progress.finish();
  if (temporary_root) fs::remove_all(*temporary_root, ec);
  std::size_t service_failures = 0;
  // Only records of this run count: resumed records are skipped by index, and none of them is a
  // model error, since those were dropped when read.
  for (const auto& r : records)
    if (!done.count(r.index) && r.failure == evaluation::FailureClass::model_error)
      ++service_failures;

  // The figures cover resumed and fresh records together.
  const Value summary = evaluation::summarize(records, prices);
  if (o.json) {
    std::cout << summary.dump(2, ' ', false, Value::error_handler_t::replace) << std::endl;
  } else {
    print_summary(std::cout, summary);
  }
  if (!report_dir.empty()) {
    write_report(report_dir, summary, records, prices,
                 "askdb eval: " + fs::path(dataset.path).filename().string());
    if (!o.quiet)
      warn("wrote report.json, questions.csv and report.html to " + report_dir.string());
  }
  // When the model service failed every question asked, the figures measure the service, not
  // askdb: that is a failure of the run, not a score of 0.
  if (!pending.empty() && service_failures == pending.size()) {
    // The search always succeeds: service_failures equals a non-empty pending count, so at least
    // one model_error record exists.
    const auto first = std::find_if(records.begin(), records.end(), [](const QuestionRecord& r) {
      return r.failure == evaluation::FailureClass::model_error;
    });
    // This is thrown after the summary and report were written, so a later run with the same
    // --report re-asks these questions, since their model errors are dropped when the log is read.
    throw CommandError(kServiceFailure,
                       "the model service failed every question (" + first->detail +
                           "); the next run with the same --report asks them again");
  }
  return kAnswered;
}

}  // namespace

void add_eval_command(CLI::App& app, int& exit_code) {
  auto options = std::make_shared<EvalOptions>();
  CLI::App* eval = app.add_subcommand(
      "eval", "Measure accuracy, cost and latency on a set of questions with gold SQL");
  eval->add_option("dataset", options->dataset,
                   "JSON Lines of {\"question\", \"sql\", \"db\"?}, or a development set's JSON "
                   "list ({\"question\", \"query\" or \"SQL\", \"db_id\", \"evidence\"?})")
      ->required();
  eval->add_option("--db", options->db,
                   "Database of the questions that name none (URI or SQLite file; default: the "
                   "bundled demo shop)");
  eval->add_option("--db-dir", options->db_dir,
                   "Directory of the databases named by db or db_id: DIR/NAME/NAME.sqlite "
                   "(default: dev_databases/, databases/ or database/ beside the dataset)");
  eval->add_option("--concurrency", options->concurrency, "Questions asked at once")
      ->capture_default_str();
  eval->add_option("--limit", options->limit, "Only the first N questions (0: all)");
  eval->add_option("--report", options->report,
                   "Write report.json, questions.csv, report.html and results.jsonl to DIR; a run "
                   "with the same DIR resumes where an interrupted one stopped");
  eval->add_flag("--restart", options->restart,
                 "Discard the results an earlier run left in the --report directory");
  eval->add_option("--price", options->prices,
                   "MODEL=IN,OUT[,CACHED]: dollars per million prompt, completion (and cached "
                   "prompt) tokens of a model; also ASKDB_CHAT35_PRICE and ASKDB_CHAT4_PRICE");
  eval->add_option("--tolerance", options->tolerance,
                   "Relative tolerance when numbers are compared")
      ->capture_default_str();
  eval->add_option("--max-pandas-iterations", options->max_pandas_iterations,
                   "Attempts the analysis code gets per question")
      ->capture_default_str();
  eval->add_flag("--json", options->json, "Print the figures as report.json holds them");
  eval->add_flag("-q,--quiet", options->quiet, "No progress bar");
  eval->add_flag("-v,--verbose", options->verbose, "Log lines on standard error");
  add_analysis_flags(eval, options->analysis);
  // run_eval's return becomes the exit code. A CommandError it throws leaves the callback with
  // exit_code untouched.
  eval->callback([options, &exit_code] { exit_code = run_eval(*options); });
}

}  // namespace askdb_cli
