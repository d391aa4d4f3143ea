// askdb chat [--db ...]: questions one after another in one conversation, follow-ups understood
// with the earlier turns. On a terminal a line-editing prompt with a history; Ctrl-C cancels the
// running question (or clears the line) without leaving, Ctrl-D leaves. From a pipe, one question
// per line, for scripts.
#include <editline/readline.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "answer_graph/answer_graph.hpp"
#include "answer_graph/question_run.hpp"
#include "answer_output.hpp"
#include "cli.hpp"
#include "conversation/conversation.hpp"
#include "conversation/follow_up.hpp"
#include "history_options.hpp"
#include "output_file.hpp"
#include "progress.hpp"
#include "result_output.hpp"
#include "text/text.hpp"

namespace askdb_cli {
namespace {

namespace fs = std::filesystem;

// Lines of the prompt's own history kept in its file.
constexpr int kPromptHistoryLines = 1000;
// How often the prompt looks for Ctrl-C while a question runs.
constexpr auto kInterruptPoll = std::chrono::milliseconds(20);
// How often the prompt, waiting for a key, looks for Ctrl-C.
constexpr int kPromptPollMs = 50;
constexpr int kReplacementCharacter = 0xFFFD;

volatile std::sig_atomic_t g_interrupted = 0;

void on_chat_interrupt(int) { g_interrupted = 1; }

// Ctrl-C sets a flag instead of ending the program; reads blocked on the terminal return so that
// the prompt can start over.
void install_chat_interrupt_handler() {
  struct sigaction action {};
  action.sa_handler = on_chat_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked read returns EINTR
  sigaction(SIGINT, &action, nullptr);
}

struct ChatOptions {
  std::string db;
  std::string save_path = "askdb-charts";
  int max_pandas_iterations = 3;
  std::string history_store;
  bool show_sql = false;
  bool verbose = false;
  bool quiet = false;
  AnalysisFlags analysis;
};

constexpr const char* kHelp =
    "Ask a question in plain words; a follow-up (\"and per country?\") is understood with the\n"
    "earlier questions of the conversation.\n"
    "  /new            start a new conversation\n"
    "  /sql            the last SQL run\n"
    "  /rows           the rows the last answer came from\n"
    "  /export FILE    write those rows to FILE (.csv, .tsv or .json)\n"
    "  /tables         the tables of the database\n"
    "  /help           this text\n"
    "Ctrl-C cancels the running question, Ctrl-D (or /quit) leaves.\n";

// The prompt's reads: one character (a whole UTF-8 sequence, as a code point) at a time, giving
// up as soon as Ctrl-C has been pressed. Waiting in poll() with a short timeout rather than in
// read() closes the gap in which a Ctrl-C arriving between two keys would leave the prompt blocked.
int read_prompt_character(FILE* in) {
  const int fd = fileno(in);
  auto next_byte = [fd]() -> int {
    for (;;) {
      if (g_interrupted) return EOF;
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, kPromptPollMs);
      if (ready < 0 && errno != EINTR) return EOF;
      if (ready <= 0) continue;
      unsigned char byte = 0;
      const ssize_t n = ::read(fd, &byte, 1);
      if (n == 1) return byte;
      if (n < 0 && errno == EINTR) continue;
      return EOF;
    }
  };
  const int lead = next_byte();
  if (lead == EOF || lead < 0x80) return lead;
  const int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (length == 1) return kReplacementCharacter;
  int code = lead & (0x3F >> (length - 1));
  for (int i = 1; i < length; ++i) {
    const int more = next_byte();
    if (more == EOF) return EOF;
    if ((more & 0xC0) != 0x80) return kReplacementCharacter;
    code = (code << 6) | (more & 0x3F);
  }
  return code;
}

// Reads a line: with line editing and the prompt's history on a terminal, plainly otherwise.
class LineReader {
 public:
  enum class Status { line, interrupted, end };

  LineReader(bool interactive, std::string history_file)
      : interactive_(interactive), history_file_(std::move(history_file)) {
    if (!interactive_) return;
    // libedit's own signal handling would send Ctrl-C on to the whole process group; ours sets
    // a flag and lets the read return.
    rl_catch_signals = 0;
    rl_getc_function = read_prompt_character;
    // Line editing works in the locale's characters: without a UTF-8 one, letters beyond ASCII
    // would be dropped from the line.
    const char* locale = std::setlocale(LC_CTYPE, "");
    if (locale == nullptr || std::string_view(nl_langinfo(CODESET)) != "UTF-8")
      std::setlocale(LC_CTYPE, "C.UTF-8");
    using_history();
    stifle_history(kPromptHistoryLines);
    if (!history_file_.empty()) read_history(history_file_.c_str());
  }
  ~LineReader() {
    if (interactive_ && !history_file_.empty()) {
      std::error_code ec;
      fs::create_directories(fs::path(history_file_).parent_path(), ec);
      write_history(history_file_.c_str());
    }
  }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  Status read(std::string& line) {
    g_interrupted = 0;
    if (!interactive_) {
      if (!std::getline(std::cin, line)) return Status::end;
      return Status::line;
    }
    std::cout << std::flush;
    char* raw = readline("askdb> ");
    if (raw == nullptr) {
      if (g_interrupted) {
        std::cout << "\n";
        return Status::interrupted;
      }
      std::cout << "\n";
      return Status::end;
    }
    line = raw;
    std::free(raw);
    if (g_interrupted) return Status::interrupted;
    if (!text::trim(line).empty()) add_history(line.c_str());
    return Status::line;
  }

 private:
  bool interactive_;
  std::string history_file_;
};

// The progress display of one question, which ends the run at the next step once the question is
// cancelled and shows nothing more from then on.
class TurnObserver final : public state_graph::RunObserver {
 public:
  TurnObserver(bool quiet, bool verbose) : progress_(quiet, verbose) {}
  void on_node_start(int step, const std::string& node) override {
    if (!cancelled) progress_.on_node_start(step, node);
  }
  void on_node_end(int step, const std::string& node, std::chrono::nanoseconds elapsed,
                   const state_graph::Update& update) override {
    if (!cancelled) progress_.on_node_end(step, node, elapsed, update);
  }
  void on_step_end(int, const state_graph::State&) override {
    if (cancelled) throw std::runtime_error("the question was cancelled");
  }
  void finish() { progress_.finish(); }

  std::atomic<bool> cancelled{false};

 private:
  Progress progress_;
};

// One question on its own thread, so that Ctrl-C can hand the prompt back at once: a cancelled
// question ends at its next step and its result is dropped.
struct RunningTurn {
  RunningTurn(conversation::Conversation c, bool quiet, bool verbose)
      : conversation(std::move(c)), observer(quiet, verbose) {}
  conversation::Conversation conversation;  // a copy: the prompt's own is not touched meanwhile
  TurnObserver observer;
  std::optional<conversation::TurnResult> result;
  std::exception_ptr error;
  std::atomic<bool> done{false};
};

class Chat {
 public:
  Chat(const ChatOptions& o, bool interactive)
      : o_(o),
        interactive_(interactive),
        settings_(load_model_settings()),
        db_(open_database(o.db)),
        label_(database_label(o.db)) {
    std::error_code ec;
    save_path_ = fs::absolute(o.save_path);
    fs::create_directories(save_path_, ec);
    if (ec || !fs::is_directory(save_path_)) {
      throw CommandError(kUsageError, "cannot create the chart directory " + save_path_.string() +
                                          (ec ? ": " + ec.message() : std::string()));
    }
    try {
      graph_.emplace(db_, settings_.config_35, settings_.config_4, graph_options_for(o.analysis));
    } catch (const std::invalid_argument& e) {
      throw CommandError(kUsageError, e.what());
    }
    resolver_.emplace(graph_->response_model());
    writer_ = history_writer_for(o.history_store);
  }

  // Runs until the input ends; the exit status for a pipe (the worst outcome), 0 on a terminal.
  int run(LineReader& reader) {
    if (interactive_) {
      std::cerr << "askdb chat on " << label_
                << ": ask a question, /help for commands, Ctrl-D to leave\n";
    }
    std::string line;
    for (;;) {
      const auto status = reader.read(line);
      if (status == LineReader::Status::end) break;
      if (status == LineReader::Status::interrupted) continue;
      const std::string input(text::trim(line));
      if (input.empty()) continue;
      if (input == "/quit" || input == "/exit") break;
      if (input[0] == '/') {
        command(input);
      } else {
        ask(input);
      }
    }
    if (writer_) writer_->flush();
    return interactive_ ? kAnswered : worst_;
  }

  // Questions cancelled and still finishing their step use the graph; the program must not take
  // it down under them.
  bool has_unfinished_runs() const {
    for (const auto& t : abandoned_)
      if (!t->done) return true;
    return false;
  }

 private:
  void ask(const std::string& question) {
    if (auto problem = answer_graph::question_problem(question)) {
      warn(*problem);
      note_exit(kUsageError);
      return;
    }
    answer_graph::QuestionRequest request;
    request.question = question;
    request.save_path = save_path_.string();
    request.max_pandas_iterations = o_.max_pandas_iterations;
    auto turn = std::make_shared<RunningTurn>(conversation_, o_.quiet, o_.verbose);
    std::thread worker([turn, request, this] {
      try {
        turn->result =
            turn->conversation.ask(*graph_, *resolver_, request, label_, &turn->observer);
      } catch (...) {
        turn->error = std::current_exception();
      }
      turn->done = true;
    });
    g_interrupted = 0;
    while (!turn->done && !g_interrupted) std::this_thread::sleep_for(kInterruptPoll);
    if (!turn->done) {
      turn->observer.cancelled = true;
      turn->observer.finish();
      worker.detach();
      abandoned_.push_back(turn);
      warn("cancelled; the conversation goes on from the question before");
      note_exit(kInterrupted);
      return;
    }
    worker.join();
    turn->observer.finish();
    if (turn->error) {
      try {
        std::rethrow_exception(turn->error);
      } catch (const std::exception& e) {
        warn(e.what());
        note_exit(kUsageError);
        return;
      }
    }
    const conversation::TurnResult& t = *turn->result;
    conversation_ = std::move(turn->conversation);
    if (writer_) writer_->submit(t.record);
    show(t);
  }

  void show(const conversation::TurnResult& t) {
    const auto& r = t.result;
    if (t.understanding.from_model) warn("understood as: " + t.understanding.question);
    const long long extra_calls = t.understanding.from_model ? 1 : 0;
    const long long extra_tokens =
        t.understanding.usage.prompt_tokens + t.understanding.usage.completion_tokens;
    const double extra_seconds = std::chrono::duration<double>(t.understanding.elapsed).count();
    if (r.outcome == answer_graph::Outcome::failed) {
      warn(r.failure_message());
      if (!o_.quiet) warn(answer_summary(r, extra_calls, extra_tokens, extra_seconds));
      note_exit(kServiceFailure);
      return;
    }
    last_ = r;
    if (o_.show_sql) print_queries(r);
    print_answer(r);
    if (!interactive_) std::cout << std::endl;
    if (!o_.quiet) warn(answer_summary(r, extra_calls, extra_tokens, extra_seconds));
    if (r.outcome == answer_graph::Outcome::gave_up) {
      warn("no query of the SQL path gave rows; the answer above says so");
      note_exit(kSqlGaveUp);
    }
  }

  void command(const std::string& input) {
    const auto space = input.find_first_of(" \t");
    const std::string name = input.substr(0, space);
    const std::string argument(space == std::string::npos ? std::string_view()
                                                          : text::trim(input.substr(space)));
    if (name == "/help") {
      std::cout << kHelp << std::flush;
    } else if (name == "/new") {
      conversation_ = conversation::Conversation();
      last_.reset();
      warn("a new conversation: the next question starts afresh");
    } else if (name == "/sql") {
      if (!last_ || last_->queries.empty()) return warn("no SQL has run in this conversation yet");
      std::cout << last_->queries.back().sql << "\n" << std::flush;
    } else if (name == "/rows") {
      if (!last_ || !last_->result) return warn("the last answer came from no rows");
      write_result(std::cout, *last_->result, ResultFormat::table, terminal_width());
      std::cout << std::flush;
    } else if (name == "/export") {
      export_rows(argument);
    } else if (name == "/tables") {
      try {
        for (const auto& table : db_.get_usable_table_names()) std::cout << table << "\n";
        std::cout << std::flush;
      } catch (const std::exception& e) {
        warn(std::string("listing the tables failed: ") + e.what());
      }
    } else {
      warn("unknown command " + name +
           " (commands: /new, /sql, /rows, /export FILE, /tables, /help, /quit)");
    }
  }

  void export_rows(const std::string& path) {
    if (path.empty()) return warn("/export needs a file name: /export rows.csv");
    if (!last_ || !last_->result) return warn("the last answer came from no rows to export");
    try {
      OutputFile file(path);
      const ResultFormat format = format_for_file(path, ResultFormat::csv);
      ResultWriter writer(file.stream(), format);
      writer.columns(last_->result->columns);
      for (const auto& row : last_->result->rows) writer.row(row);
      writer.finish();
      file.commit();
      warn("wrote " + std::to_string(last_->result->rows.size()) + " rows to " + path);
    } catch (const std::exception& e) {
      warn(e.what());
    }
  }

  void note_exit(int code) {
    if (code == kInterrupted) return;
    if (worst_ == kAnswered || (worst_ == kSqlGaveUp && code != kSqlGaveUp)) worst_ = code;
  }

  ChatOptions o_;
  bool interactive_;
  ModelSettings settings_;
  sql_database::CustomSQLDatabase db_;
  std::string label_;
  fs::path save_path_;
  std::optional<answer_graph::AnswerGraph> graph_;
  std::optional<conversation::FollowUpResolver> resolver_;
  std::unique_ptr<conversation::HistoryWriter> writer_;
  conversation::Conversation conversation_;
  std::optional<answer_graph::QuestionResult> last_;
  std::vector<std::shared_ptr<RunningTurn>> abandoned_;
  int worst_ = kAnswered;
};

std::string prompt_history_file() {
  return (fs::path(demo_database_path()).parent_path() / "chat_history").string();
}

int run_chat(const ChatOptions& o) {
  const bool interactive = ::isatty(STDIN_FILENO) != 0;
  set_up_logging(o.verbose);
  auto chat = std::make_unique<Chat>(o, interactive);
  install_chat_interrupt_handler();
  int code = kAnswered;
  {
    LineReader reader(interactive, prompt_history_file());
    code = chat->run(reader);
  }
  if (chat->has_unfinished_runs()) {
    // A cancelled question still waits on the model; its result is dropped anyway, and taking the
    // graph down under it would not be safe. The history is already written.
    std::cout << std::flush;
    std::cerr << std::flush;
    std::_Exit(code);
  }
  return code;
}

}  // namespace

void add_chat_command(CLI::App& app, int& exit_code) {
  auto options = std::make_shared<ChatOptions>();
  CLI::App* chat = app.add_subcommand(
      "chat", "Ask questions one after another; follow-ups are understood with the earlier ones");
  add_database_option(chat, options->db);
  chat->add_option("--save-path", options->save_path, "Directory for charts, created when missing")
      ->capture_default_str();
  chat->add_option("--max-pandas-iterations", options->max_pandas_iterations,
                   "Attempts the analysis code gets before the answer is given without it")
      ->capture_default_str()
      ->check(CLI::Range(0, largest_pandas_iterations(
                                answer_graph::AnswerGraph::_config_graph().recursion_limit)));
  add_history_store_option(chat, options->history_store);
  chat->add_flag("--show-sql", options->show_sql,
                 "Print the queries run and the result table before each answer");
  chat->add_flag("-v,--verbose", options->verbose,
                 "Show the log lines and node names on standard error");
  chat->add_flag("-q,--quiet", options->quiet, "Hide the progress lines and the summaries");
  add_analysis_flags(chat, options->analysis);
  chat->callback([options, &exit_code] { exit_code = run_chat(*options); });
}

}  // namespace askdb_cli
