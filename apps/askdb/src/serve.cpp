// askdb serve: the question-answering graph behind an HTTP API and a web page.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>

#include "answer_graph/answer_graph.hpp"
#include "cli.hpp"
#include "history_options.hpp"
#include "logging/logging.hpp"
#include "serve_http.hpp"
#include "serve_questions.hpp"
#include "text/text.hpp"

namespace askdb_cli {
namespace {

namespace fs = std::filesystem;
using state_graph::Value;

// Filled by CLI11 in add_serve_command, with the defaults shown in the help text. check_options
// validates every numeric field before run_serve passes them to the board and the HTTP server.
struct ServeOptions {
  std::string db;
  std::string host = "127.0.0.1";
  int port = 8765;
  std::string save_path = "askdb-charts";
  // Passed to the board as its worker count; check_options allows 1 to 64.
  int workers = 4;
  // Passed as the board's queue capacity; check_options allows 0 to 10000.
  int queue = 32;
  // The number of seconds wait_until_idle gets after a stop signal; 0 is accepted and means no
  // waiting.
  int stop_timeout_seconds = 60;
  bool allow_privileged_db_user = false;
  // The HTTP layer's limits (http_server::Limits) and the board's memory.
  std::size_t max_connections = 4096;
  std::size_t max_connections_per_client = 256;
  std::size_t max_request_line = 8 * 1024;
  std::size_t max_header_count = 100;
  std::size_t max_header_bytes = 32 * 1024;
  // Must lie from 1024 bytes to 64 MiB, whatever kMaxRequestBodyBytes is.
  std::size_t max_body_bytes = kMaxRequestBodyBytes;
  // These three timeouts are seconds as doubles, each limited to 0.1 to 3600, and milliseconds_of
  // turns them into milliseconds for http_server::Limits.
  double header_timeout = 10;
  double body_timeout = 10;
  double keep_alive_timeout = 5;
  // Goes to the board, not to the HTTP limits.
  std::size_t max_streams_per_question = 256;
  std::size_t max_streams_per_client = 32;
  std::size_t kept_questions = 1000;
  // Turned into bytes for the board: the default 64 gives 67,108,864.
  std::size_t kept_megabytes = 64;
  std::size_t http_threads = 4;
  bool verbose = false;
  AnalysisFlags analysis;
  std::string history_store;
};

// The first signal asks for a graceful stop through the pipe; a second one ends at once.
int g_stop_pipe[2] = {-1, -1};
// Counts stop signals; the handler's fetch_add tells the first signal apart from later ones.
std::atomic<int> g_stop_signals{0};

// The first signal writes one byte to the pipe, which wakes wait_for_stop. Any later signal writes
// its message and calls _exit(kInterrupted) at once, with no destructors and no flushing. Only
// write and _exit are called here, both of which are async-signal-safe.
void on_stop_signal(int) {
  if (g_stop_signals.fetch_add(1) > 0) {
    static constexpr char kMessage[] = "\naskdb: stopped without waiting\n";
    [[maybe_unused]] auto w = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    ::_exit(kInterrupted);
  }
  // The byte's value does not matter; wait_for_stop only needs the read to return.
  const char byte = 's';
  [[maybe_unused]] auto w = ::write(g_stop_pipe[1], &byte, 1);
}

void install_stop_handlers() {
  // O_CLOEXEC keeps the pipe out of any program the process execs. On failure nothing is installed
  // and the command fails with kServiceFailure.
  if (::pipe2(g_stop_pipe, O_CLOEXEC) != 0) {
    throw CommandError(kServiceFailure,
                       std::string("cannot create a pipe: ") + std::strerror(errno));
  }
  // sa_flags stays 0, so there is no SA_RESTART: a read blocked when a signal arrives returns
  // EINTR, which wait_for_stop retries.
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A client that goes away mid-response must end that response, not the process.
  std::signal(SIGPIPE, SIG_IGN);
}

// Returns once the read gets a byte. It also returns on EOF or on any error other than EINTR,
// which starts the stop sequence as a signal would.
void wait_for_stop() {
  char byte = 0;
  while (::read(g_stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
}

// Throws a kUsageError CommandError for the first out-of-range value, before anything is opened or
// started.
void check_options(const ServeOptions& o) {
  if (o.port < 0 || o.port > 65535) {
    throw CommandError(kUsageError, "--port must be from 0 (any free port) to 65535, got " +
                                        std::to_string(o.port));
  }
  if (o.workers < 1 || o.workers > 64) {
    throw CommandError(kUsageError,
                       "--workers must be from 1 to 64, got " + std::to_string(o.workers));
  }
  if (o.queue < 0 || o.queue > 10000) {
    throw CommandError(kUsageError,
                       "--queue must be from 0 to 10000, got " + std::to_string(o.queue));
  }
  struct Count {
    const char* option;
    std::size_t value;
    std::size_t least;
    std::size_t most;
  };
  const Count counts[] = {
      {"--max-connections", o.max_connections, 1, 1'000'000},
      {"--max-connections-per-client", o.max_connections_per_client, 1, 1'000'000},
      {"--max-request-line", o.max_request_line, 64, 1024 * 1024},
      {"--max-header-count", o.max_header_count, 1, 10'000},
      {"--max-header-bytes", o.max_header_bytes, 256, 16 * 1024 * 1024},
      {"--max-body-bytes", o.max_body_bytes, 1024, 64 * 1024 * 1024},
      {"--max-streams-per-question", o.max_streams_per_question, 1, 1'000'000},
      {"--max-streams-per-client", o.max_streams_per_client, 1, 1'000'000},
      {"--kept-questions", o.kept_questions, 1, 1'000'000},
      {"--kept-megabytes", o.kept_megabytes, 1, 1024 * 1024},
      {"--http-threads", o.http_threads, 1, 256},
  };
  for (const auto& c : counts) {
    if (c.value < c.least || c.value > c.most) {
      throw CommandError(
          kUsageError, std::string(c.option) + " must be from " + std::to_string(c.least) + " to " +
                           std::to_string(c.most) + ", got " + std::to_string(c.value));
    }
  }
  struct Seconds {
    const char* option;
    double value;
  };
  for (const auto& t :
       {Seconds{"--header-timeout", o.header_timeout}, Seconds{"--body-timeout", o.body_timeout},
        Seconds{"--keep-alive-timeout", o.keep_alive_timeout}}) {
    // Written as a negated range so that NaN, for which every comparison is false, is refused too.
    if (!(t.value >= 0.1 && t.value <= 3600)) {
      throw CommandError(kUsageError, std::string(t.option) +
                                          " must be from 0.1 to 3600 seconds, got " +
                                          std::to_string(t.value));
    }
  }
  if (o.stop_timeout_seconds < 0) {
    throw CommandError(kUsageError, "--stop-timeout must be 0 or more seconds, got " +
                                        std::to_string(o.stop_timeout_seconds));
  }
}

// A database account that may do more than read is refused unless the user says otherwise:
// the server puts model-written SQL within reach of anyone who can open the page.
void check_account(const sql_database::CustomSQLDatabase& db, bool allowed) {
  // If the account is not privileged, nothing is reported. Otherwise a warning is logged when the
  // flag allows it, and a usage error is thrown when it does not.
  const auto& privileges = db.account_privileges();
  if (!privileges.privileged) return;
  const std::string reasons = text::join(privileges.reasons, ", ");
  if (allowed) {
    warn("the database account may do more than read (" + reasons +
         "); serving anyway because of --allow-privileged-db-user");
    return;
  }
  std::string message = "the database account may do more than read (" + reasons +
                        "); give askdb serve an account that may only read";
  if (!privileges.read_only_grants.empty()) {
    message += ", for example:\n" + privileges.read_only_grants;
    // Whether or not the grants text ends in a newline, exactly one newline separates it from the
    // closing "or pass ..." sentence.
    if (message.back() == '\n') message.pop_back();
    message += "\n";
  } else {
    message += "; ";
  }
  message += "or pass --allow-privileged-db-user to serve with it anyway";
  throw CommandError(kUsageError, message);
}

std::chrono::milliseconds milliseconds_of(double seconds) {
  // Rounds to the nearest millisecond by adding 0.5 before truncating. For example, 0.1 s gives
  // 100.5, which becomes 100 ms. check_options keeps the input positive, so the rounding is
  // correct.
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 + 0.5));
}

// Copies the HTTP layer's share of the options; the per-question stream limit and the memory
// limits go to the board instead.
http_server::Limits http_limits(const ServeOptions& o) {
  http_server::Limits limits;
  limits.connections = o.max_connections;
  limits.connections_per_client = o.max_connections_per_client;
  limits.request_line_bytes = o.max_request_line;
  limits.header_count = o.max_header_count;
  limits.header_bytes = o.max_header_bytes;
  limits.body_bytes = o.max_body_bytes;
  limits.header_time = milliseconds_of(o.header_timeout);
  limits.body_time = milliseconds_of(o.body_timeout);
  limits.keep_alive_time = milliseconds_of(o.keep_alive_timeout);
  limits.streams_per_client = o.max_streams_per_client;
  limits.handler_threads = o.http_threads;
  return limits;
}

// Each connection is a file descriptor: the soft limit (often 1024) is raised to the hard one so
// that the connection limits, not the descriptor limit, decide what is refused.
void raise_open_file_limit() {
  rlimit limit{};
  // The limit is left as it is if it cannot be read or is already at its maximum; a failing
  // setrlimit also leaves the soft limit unchanged.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::string url_of(const std::string& host, int port) {
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return "http://" + h + ":" + std::to_string(port) + "/";
}

// The order matters. Options are validated, the access rules set, the database account and chart
// directory checked and the graph built before any signal handler or socket exists. The board,
// routes and server come next; the process then waits for a stop signal and drains the work before
// returning.
int run_serve(const ServeOptions& o) {
  check_options(o);
  // The graph's recursion limit bounds how many pandas iterations a question may request; the
  // default stays at 3 unless that bound is lower.
  const int recursion_limit = answer_graph::AnswerGraph::_config_graph().recursion_limit;
  const int largest_iterations = largest_pandas_iterations(recursion_limit);

  HttpSettings http;
  http.host = o.host;
  // Loopback decides two things: whether the Host header is checked, and whether a token is
  // required.
  http.loopback = is_loopback_host(o.host);
  if (const char* token = std::getenv("ASKDB_SERVE_TOKEN")) http.token = token;
  if (!http.loopback && http.token.empty()) {
    throw CommandError(kUsageError,
                       "refusing to serve on " + o.host +
                           " without an access token: other machines could reach it. Set "
                           "ASKDB_SERVE_TOKEN to a long random secret (clients send "
                           "'Authorization: Bearer TOKEN'), or serve on 127.0.0.1");
  }
  if (!http.token.empty() && http.token.size() < 16) {
    warn("ASKDB_SERVE_TOKEN is shorter than 16 characters; a longer random secret is safer");
  }
  http.default_pandas_iterations = std::min(3, largest_iterations);
  http.largest_pandas_iterations = largest_iterations;

  set_up_logging(o.verbose);

  ModelSettings settings = load_model_settings();
  sql_database::CustomSQLDatabase db = open_database(o.db);
  check_account(db, o.allow_privileged_db_user);

  std::error_code ec;
  // The path is made absolute so that chart paths keep working if the working directory changes. A
  // path that exists as a regular file fails the is_directory check even when ec stays clear.
  const fs::path save_root = fs::absolute(o.save_path);
  fs::create_directories(save_root, ec);
  if (ec || !fs::is_directory(save_root)) {
    throw CommandError(kUsageError, "cannot create the chart directory " + save_root.string() +
                                        (ec ? ": " + ec.message() : std::string()));
  }

  // Held in an optional so that only this constructor's invalid_argument becomes a usage error,
  // while the graph still lives until run_serve returns.
  std::optional<answer_graph::AnswerGraph> graph;
  try {
    graph.emplace(db, settings.config_35, settings.config_4, graph_options_for(o.analysis));
  } catch (const std::invalid_argument& e) {
    throw CommandError(kUsageError, e.what());
  }

  // Until this point SIGINT and SIGTERM keep their earlier disposition.
  install_stop_handlers();

  QuestionBoard::Options board_options;
  board_options.workers = static_cast<std::size_t>(o.workers);
  board_options.queue_capacity = static_cast<std::size_t>(o.queue);
  board_options.save_root = save_root;
  board_options.kept_questions = o.kept_questions;
  board_options.kept_bytes = o.kept_megabytes * 1024 * 1024;
  board_options.streams_per_question = o.max_streams_per_question;
  // Clients learn neither where the server keeps its files nor where its model service is;
  // the log keeps both.
  std::vector<std::string> model_urls;
  // Collects base_url and azure_endpoint from both model configurations when they are strings, so
  // that the redactor can hide them.
  for (const Value* fields : {&settings.config_35.fields(), &settings.config_4.fields()}) {
    for (const char* key : {"base_url", "azure_endpoint"}) {
      if (fields->contains(key) && (*fields)[key].is_string())
        model_urls.push_back((*fields)[key].get<std::string>());
    }
  }
  // Both the absolute and the canonical spelling are given, since a symlinked save path shows up
  // in messages under either one.
  std::vector<std::string> server_paths = {save_root.string(),
                                           fs::weakly_canonical(save_root).string()};
  const auto redact = make_redactor(server_paths, model_urls);
  board_options.redact = redact;
  // Every question goes on from its conversation's earlier turns, kept in the history store
  // (outliving the board, whose workers use it).
  ConversationDesk conversations(*graph, open_history_for_answers(o.history_store),
                                 database_label(o.db));
  QuestionBoard board(
      [&conversations](const answer_graph::QuestionRequest& request,
                       state_graph::RunObserver& observer,
                       Value& context) { return conversations.answer(request, observer, context); },
      board_options);

  // The graph text is drawn once here, and /api/graph serves that same text for the life of the
  // server.
  ServeContext context{board, *graph, http, graph->draw_mermaid(), redact, conversations};
  raise_open_file_limit();
  http_server::Router router;
  install_routes(router, context);
  http_server::Server server(std::move(router), http_limits(o));
  int port = -1;
  try {
    // With --port 0 the chosen port comes back here; it is stored in settings.port before start()
    // so that Host checks compare against the real port.
    port = server.listen(o.host, o.port);
  } catch (const std::runtime_error& e) {
    throw CommandError(kUsageError, std::string(e.what()) +
                                        " (is another server using it? --port 0 picks a free one)");
  }
  context.settings.port = port;
  server.start();

  const std::string url = url_of(o.host, port);
  // Standard output carries only the URL; every other message goes to standard error.
  std::cout << url << std::endl;
  std::cerr << "askdb: serving the " << db.dialect() << " database on " << url << " with "
            << o.workers << " workers; Ctrl-C stops" << std::endl;
  if (!http.token.empty()) {
    std::cerr << "askdb: the page asks for the token of ASKDB_SERVE_TOKEN (or open " << url
              << "#token=TOKEN); API clients send 'Authorization: Bearer TOKEN'" << std::endl;
  }

  wait_for_stop();
  // Read only for the message; questions still running are handled by the wait below.
  const auto running = board.health()["running"].get<int>();
  std::cerr << "askdb: stopping; " << running << " running question" << (running == 1 ? "" : "s")
            << " may finish (at most " << o.stop_timeout_seconds << " s)" << std::endl;
  // New questions are refused from here on (503); the server keeps answering reads so that the
  // running questions' streams can deliver their results.
  board.stop_accepting();
  if (!board.wait_until_idle(std::chrono::seconds(o.stop_timeout_seconds))) {
    warn("questions still running after " + std::to_string(o.stop_timeout_seconds) +
         " s; stopping without them");
    conversations.flush();
    std::cout << std::flush;
    // std::_Exit ends the process without destructors, so the board and server are not torn down
    // under running questions. The history writer and stdout are flushed by hand just before.
    std::_Exit(kServiceFailure);
  }
  // Every stream now has its last event; give the clients a moment to take it.
  for (int i = 0; i < 250 && server.open_streams() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  server.stop();
  std::cerr << "askdb: stopped" << std::endl;
  // Reached only when every running question finished within the stop timeout.
  return kAnswered;
}

}  // namespace

void add_serve_command(CLI::App& app, int& exit_code) {
  // Held in a shared_ptr captured by the callback, because CLI11 runs the callback after this
  // function has returned and the bound options must still exist.
  auto options = std::make_shared<ServeOptions>();
  CLI::App* serve =
      app.add_subcommand("serve", "Answer questions over HTTP: a JSON API and a web page");
  add_database_option(serve, options->db);
  add_history_store_option(serve, options->history_store);
  serve
      ->add_option("--host", options->host,
                   "Address to listen on; any other than loopback needs ASKDB_SERVE_TOKEN")
      ->capture_default_str();
  serve->add_option("--port", options->port, "Port to listen on; 0 picks a free one")
      ->capture_default_str();
  serve
      ->add_option("--save-path", options->save_path,
                   "Directory for charts (one folder per question), created when missing")
      ->capture_default_str();
  serve->add_option("--workers", options->workers, "Questions answered at the same time")
      ->capture_default_str();
  serve
      ->add_option("--queue", options->queue,
                   "Questions that may wait for a worker; more are refused with 429")
      ->capture_default_str();
  serve
      ->add_option("--stop-timeout", options->stop_timeout_seconds,
                   "Seconds running questions get to finish after Ctrl-C or SIGTERM")
      ->capture_default_str();
  struct Limit {
    const char* name;
    std::size_t* value;
    const char* help;
  };
  const Limit limits[] = {
      {"--max-connections", &options->max_connections,
       "Open connections in all; more are refused with 503"},
      {"--max-connections-per-client", &options->max_connections_per_client,
       "Open connections from one client address; more are refused with 429"},
      {"--max-request-line", &options->max_request_line,
       "Bytes of a request line (method, path, version); longer gets 414"},
      {"--max-header-count", &options->max_header_count, "Header lines of a request; more get 431"},
      {"--max-header-bytes", &options->max_header_bytes,
       "Bytes of a request's header lines together; more get 431"},
      {"--max-body-bytes", &options->max_body_bytes,
       "Bytes of a request body, also chunked; more get 413 as soon as they pass the limit"},
      {"--max-streams-per-question", &options->max_streams_per_question,
       "Open event streams on one question; more get 429"},
      {"--max-streams-per-client", &options->max_streams_per_client,
       "Open event streams from one client address; more get 429"},
      {"--kept-questions", &options->kept_questions,
       "Finished questions remembered (results, events, charts), oldest forgotten first"},
      {"--kept-megabytes", &options->kept_megabytes,
       "MiB the remembered questions may take, oldest forgotten first"},
      {"--http-threads", &options->http_threads,
       "Threads for requests that may block (status, tables, charts); connections need none"},
  };
  // Each size_t limit is registered from the table with its default shown; check_options later
  // applies the matching range.
  for (const auto& l : limits) serve->add_option(l.name, *l.value, l.help)->capture_default_str();
  serve
      ->add_option("--header-timeout", options->header_timeout,
                   "Seconds a request's headers may take to arrive; slower gets 408")
      ->capture_default_str();
  serve
      ->add_option("--body-timeout", options->body_timeout,
                   "Seconds a request's body may take after its headers; slower gets 408")
      ->capture_default_str();
  serve
      ->add_option("--keep-alive-timeout", options->keep_alive_timeout,
                   "Seconds an idle connection stays open between requests")
      ->capture_default_str();
  serve->add_flag("--allow-privileged-db-user", options->allow_privileged_db_user,
                  "Serve even when the database account may do more than read");
  serve->add_flag("-v,--verbose", options->verbose, "Show the log lines on standard error");
  add_analysis_flags(serve, options->analysis);
  // Runs after parsing; a CommandError thrown by run_serve propagates out of CLI11's parse, and
  // exit_code must outlive that call.
  serve->callback([options, &exit_code] { exit_code = run_serve(*options); });
}

}  // namespace askdb_cli
