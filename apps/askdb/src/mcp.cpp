// askdb mcp: the database and its questions as tools for assistants and editors, over the Model
// Context Protocol on standard input and output (JSON-RPC 2.0, one message per line). Standard
// output carries protocol messages only: the process's file descriptor 1 is pointed at standard
// error at start-up, so nothing a library prints can break the stream.
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "cli.hpp"
#include "logging/logging.hpp"
#include "mcp_tools.hpp"
#include "text/text.hpp"

#ifndef ASKDB_VERSION
// Used when the build supplies no version.
#define ASKDB_VERSION "0.0.0"
#endif

namespace askdb_cli {
namespace {

namespace fs = std::filesystem;
using state_graph::Value;

// JSON-RPC 2.0 error codes.
enum RpcError : int {
  kParseError = -32700,
  kInvalidRequest = -32600,
  kMethodNotFound = -32601,
  kInvalidParams = -32602,
  kInternalError = -32603,
  kResourceNotFound = -32002,  // the protocol's code for a resource URI that names nothing
};

// A request that ends with a JSON-RPC error.
struct RpcFailure : std::runtime_error {
  // The code travels with the message; answer_database turns it into the error response for the
  // request.
  RpcFailure(int c, const std::string& message) : std::runtime_error(message), code(c) {}
  int code;
};

// Protocol revisions this server speaks, newest first. A client asking for one of them gets it;
// any other request is answered with the newest, and the client decides whether to go on.
constexpr const char* kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                             "2024-11-05"};
// Tool calls that may run at once; more are refused until one ends.
constexpr std::size_t kMaxRunningCalls = 8;
// Bytes asked of each read on standard input; a message may span many reads.
constexpr std::size_t kReadChunk = 64 * 1024;

struct McpOptions {
  std::string db;
  std::string save_path;
  // Defaults to 4 MiB. The option limits it to between 1024 bytes and 1 GiB.
  std::size_t max_message_bytes = 4 * 1024 * 1024;
  // Checked in run_mcp against the answer graph's recursion limit, since the upper bound is known
  // only there.
  int max_pandas_iterations = 3;
  bool verbose = false;
  AnalysisFlags analysis;
};

// Writes whole messages, one per line, to the protocol descriptor. Thread-safe.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}
  // False once the client has gone (a write failed).
  bool send(const Value& message) {
    // Serialised before the lock is taken, so only the write itself is serialised between threads
    // and two messages never interleave on the line.
    std::string line = message.dump(-1, ' ', false, Value::error_handler_t::replace);
    line += '\n';
    std::lock_guard lock(mutex_);
    if (broken_) return false;
    for (std::size_t done = 0; done < line.size();) {
      const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      // An interrupted write is retried, and a partial write continues from where it stopped.
      if (n < 0 && errno == EINTR) continue;
      // A write of zero bytes or an error marks the stream broken. Every later send then returns
      // false without writing. SIGPIPE is ignored in run_mcp, so a closed client shows up here as
      // an error rather than ending the process.
      if (n <= 0) {
        broken_ = true;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  std::mutex mutex_;
  bool broken_ = false;
};

// id is null when the request's own id could not be read or was not valid.
Value error_response(const Value& id, int code, const std::string& message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

Value result_response(const Value& id, Value result) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// A request id the protocol allows: a string or an integer.
bool valid_id(const Value& id) { return id.is_string() || id.is_number_integer(); }

class Server {
 public:
  Server(mcp::Tools& tools, Writer& writer, std::string instructions)
      : tools_(tools), writer_(writer), instructions_(std::move(instructions)) {}

  // One line as it came (without its line break).
  void handle_line(const std::string& line) {
    // Blank lines get no response at all.
    if (text::trim(line).empty()) return;
    Value message;
    try {
      message = Value::parse(line);
    } catch (const Value::parse_error& e) {
      writer_.send(error_response(nullptr, kParseError,
                                  std::string("Parse error: the line is not JSON (") + e.what() +
                                      "); send one JSON-RPC message per line"));
      return;
    }
    if (message.is_array()) {
      writer_.send(error_response(nullptr, kInvalidRequest,
                                  "Invalid Request: batches are not accepted; send each message "
                                  "on a line of its own"));
      return;
    }
    // The id is taken only from an object; otherwise it is a null Value, and it is echoed in
    // errors only when valid_id accepts it.
    const Value id = message.is_object() && message.contains("id") ? message["id"] : Value();
    const bool has_id = message.is_object() && message.contains("id");
    // Example: {"jsonrpc":"1.0","id":3,...} is answered with Invalid Request carrying id 3, while
    // the same message with id 3.5 gets a null id.
    if (!message.is_object() || message.value("jsonrpc", Value()) != "2.0") {
      writer_.send(error_response(valid_id(id) ? id : Value(), kInvalidRequest,
                                  "Invalid Request: a message must be a JSON object with "
                                  "\"jsonrpc\": \"2.0\""));
      return;
    }
    if (!message.contains("method")) {
      // A response from the client; this server sends no requests, so there is nothing to match.
      if (message.contains("result") || message.contains("error")) {
        logging::debug("mcp: ignored a response with id " + id.dump());
        return;
      }
      writer_.send(error_response(valid_id(id) ? id : Value(), kInvalidRequest,
                                  "Invalid Request: the message has no \"method\""));
      return;
    }
    if (!message["method"].is_string()) {
      writer_.send(error_response(valid_id(id) ? id : Value(), kInvalidRequest,
                                  "Invalid Request: \"method\" must be a string"));
      return;
    }
    const std::string method = message["method"];
    // An absent params counts as an empty object.
    const Value params = message.value("params", Value::object());
    // The notification test comes before the id and params checks, so a message without an id
    // never gets a reply, even when its params are malformed.
    if (!has_id) {
      handle_notification(method, params);
      return;
    }
    if (!valid_id(id)) {
      writer_.send(error_response(Value(), kInvalidRequest,
                                  "Invalid Request: \"id\" must be a string or an integer"));
      return;
    }
    // params given as an array or a scalar is refused; only objects are read by the handlers.
    if (!params.is_object()) {
      writer_.send(error_response(id, kInvalidParams,
                                  "Invalid params: \"params\" must be an "
                                  "object"));
      return;
    }
    handle_request(id, method, params);
  }

  // handle_line, with any failure of the server itself answered rather than ending the process.
  void handle_line_safely(const std::string& line) {
    try {
      handle_line(line);
    } catch (const std::exception& e) {
      // The reply carries a null id because the failure may have come before the id was read.
      writer_.send(error_response(nullptr, kInternalError,
                                  std::string("Internal error: askdb could not handle the "
                                              "message: ") +
                                      e.what()));
    }
  }

  // A line longer than the limit, which was not read.
  void refuse_oversized(std::size_t seen, std::size_t limit) {
    writer_.send(
        error_response(nullptr, kInvalidRequest,
                       "Invalid Request: a message of " + std::to_string(seen) +
                           " bytes was refused unread; askdb mcp takes messages of at most " +
                           std::to_string(limit) + " bytes (--max-message-bytes)"));
  }

  // Once input has ended: the database calls still running are answered; questions are
  // cancelled (a client closes our input to shut us down, and would wait minutes for an answer
  // it no longer reads). Returns when no call runs.
  void drain() {
    // Only ask calls are flagged; database tools run to their end and still send their answer. The
    // wait ends when run_call erases the last entry and notifies idle_.
    std::unique_lock lock(mutex_);
    for (auto& [id, call] : calls_) {
      if (call->is_question) call->cancelled = true;
    }
    idle_.wait(lock, [&] { return calls_.empty(); });
  }

 private:
  // Shared between the reader thread, which may flag a cancellation, and the call's worker thread.
  // cancelled is atomic because the worker reads it through CallContext without holding mutex_.
  struct Call {
    std::atomic<bool> cancelled{false};
    bool is_question = false;  // an ask call, which may take minutes
    Value progress_token;      // null when the client asked for no progress
    // Counts progress notifications sent for this call: 1, 2, 3 and so on.
    double progress = 0;
  };

  void handle_notification(const std::string& method, const Value& params) {
    if (method == "notifications/cancelled") {
      const Value request_id = params.is_object() ? params.value("requestId", Value()) : Value();
      std::lock_guard lock(mutex_);
      // Calls are keyed by the id's JSON text, so requestId 7 and "7" are different keys. An
      // unknown or already finished id is ignored without a reply.
      if (auto it = calls_.find(request_id.dump()); it != calls_.end()) {
        it->second->cancelled = true;
        warn("mcp: request " + request_id.dump() + " cancelled by the client" +
             (params.contains("reason") ? ": " + params["reason"].dump() : ""));
      }
      return;
    }
    // notifications/initialized and the others need no answer, and never get one.
    logging::debug("mcp: notification " + method);
  }

  void handle_request(const Value& id, const std::string& method, const Value& params) {
    if (method == "initialize") {
      // No initialization state is kept: initialize is answered whenever it comes, and other
      // requests are served before it too.
      writer_.send(result_response(id, initialize(params)));
    } else if (method == "ping") {
      writer_.send(result_response(id, Value::object()));
    } else if (method == "tools/list") {
      writer_.send(result_response(id, {{"tools", tools_.list()}}));
    } else if (method == "tools/call") {
      start_call(id, params);
    } else if (method == "resources/list") {
      // Resource requests run on the reader thread, so no further line is read until they finish.
      answer_database(id, [&] { return Value{{"resources", tools_.resources()}}; });
    } else if (method == "resources/templates/list") {
      // No resource templates are offered; the list is always empty.
      writer_.send(result_response(id, {{"resourceTemplates", Value::array()}}));
    } else if (method == "resources/read") {
      if (!params.contains("uri") || !params["uri"].is_string()) {
        writer_.send(error_response(id, kInvalidParams,
                                    "Invalid params: resources/read needs \"uri\", a string"));
        return;
      }
      const std::string uri = params["uri"];
      answer_database(id, [&] {
        auto contents = tools_.read_resource(uri);
        if (!contents) {
          throw RpcFailure(
              kResourceNotFound,
              "Resource not found: '" + uri +
                  "'; the tables are askdb://tables/NAME, as resources/list gives them");
        }
        return Value{{"contents", *contents}};
      });
    } else {
      writer_.send(error_response(id, kMethodNotFound,
                                  "Method not found: '" + method +
                                      "'; askdb mcp answers initialize, ping, tools/list, "
                                      "tools/call, resources/list and resources/read"));
    }
  }

  // Answers a request that reads the database on the reader's thread (catalog reads are quick).
  template <typename Fn>
  void answer_database(const Value& id, Fn&& fn) {
    try {
      writer_.send(result_response(id, fn()));
    } catch (const RpcFailure& e) {
      // A DatabaseError becomes an internal error for this id. Any other exception reaches
      // handle_line_safely, which answers with a null id.
      writer_.send(error_response(id, e.code, e.what()));
    } catch (const sql_database::DatabaseError& e) {
      writer_.send(
          error_response(id, kInternalError, std::string("the database failed: ") + e.what()));
    }
  }

  Value initialize(const Value& params) {
    const Value asked = params.value("protocolVersion", Value());
    // A client asking for "2025-06-18" gets it back, while one asking for any other value, or
    // none, gets "2025-11-25".
    std::string version = kProtocolVersions[0];
    for (const char* v : kProtocolVersions)
      if (asked == v) version = v;
    if (params.contains("clientInfo") && params["clientInfo"].is_object()) {
      logging::info("mcp: client " + params["clientInfo"].value("name", std::string("?")) +
                    " asked for protocol " + asked.dump() + ", speaking " + version);
    }
    return {{"protocolVersion", version},
            {"capabilities",
             {{"tools", {{"listChanged", false}}},
              {"resources", {{"listChanged", false}, {"subscribe", false}}}}},
            {"serverInfo", {{"name", "askdb"}, {"title", "askdb"}, {"version", ASKDB_VERSION}}},
            {"instructions", instructions_}};
  }

  void start_call(const Value& id, const Value& params) {
    if (!params.contains("name") || !params["name"].is_string()) {
      writer_.send(error_response(id, kInvalidParams,
                                  "Invalid params: tools/call needs \"name\", the tool's name"));
      return;
    }
    const std::string name = params["name"];
    const Value arguments = params.value("arguments", Value::object());
    try {
      // Arguments are checked on the reader thread, so invalid params are answered before any
      // worker thread starts.
      tools_.check(name, arguments);
    } catch (const mcp::InvalidArguments& e) {
      writer_.send(error_response(id, kInvalidParams, std::string("Invalid params: ") + e.what()));
      return;
    }
    auto call = std::make_shared<Call>();
    call->is_question = name == "ask";
    if (params.contains("_meta") && params["_meta"].is_object()) {
      const Value token = params["_meta"].value("progressToken", Value());
      // A token that is neither a string nor an integer is dropped, and the call then sends no
      // progress.
      if (valid_id(token)) call->progress_token = token;
    }
    {
      std::lock_guard lock(mutex_);
      // An id already running is refused. An id reused after its call has ended is accepted.
      if (calls_.count(id.dump()) != 0) {
        writer_.send(error_response(id, kInvalidRequest,
                                    "Invalid Request: a request with id " + id.dump() +
                                        " is still running; each request needs an id of its own"));
        return;
      }
      // With 8 calls running, a 9th is refused with an internal error and is not queued.
      if (calls_.size() >= kMaxRunningCalls) {
        writer_.send(
            error_response(id, kInternalError,
                           "too many tool calls at once: " + std::to_string(kMaxRunningCalls) +
                               " are running; send this one again when one has ended"));
        return;
      }
      // The call is registered under the lock before its thread starts, so a cancellation that
      // arrives right after this point finds it.
      calls_[id.dump()] = call;
    }
    // The thread copies id, name and arguments but uses this. The Server must outlive every call,
    // which drain ensures by waiting for calls_ to empty before run_mcp goes on.
    std::thread([this, id, name, arguments, call] {
      run_call(id, name, arguments, call);
    }).detach();
  }

  void run_call(const Value& id, const std::string& name, const Value& arguments,
                const std::shared_ptr<Call>& call) {
    mcp::CallContext context;
    context.cancelled = &call->cancelled;
    context.progress = [this, call](const std::string& message) {
      // Progress stops once the call is cancelled or when the client sent no token.
      if (call->progress_token.is_null() || call->cancelled) return;
      call->progress += 1;
      writer_.send({{"jsonrpc", "2.0"},
                    {"method", "notifications/progress"},
                    {"params",
                     {{"progressToken", call->progress_token},
                      {"progress", call->progress},
                      {"message", message}}}});
    };
    Value response;
    try {
      response = result_response(id, tools_.call(name, arguments, context));
    } catch (const std::exception& e) {
      response = error_response(id, kInternalError, std::string("askdb failed: ") + e.what());
    }
    // Holding mutex_ here makes the cancellation check, the send and the erase one step relative
    // to handle_notification and drain.
    std::lock_guard lock(mutex_);
    if (call->cancelled) {
      warn("mcp: request " + id.dump() + " (" + name +
           ") stopped after its cancellation; no answer sent");
    } else {
      writer_.send(response);
    }
    // Erased before notifying, so drain's predicate sees the call gone when it wakes.
    calls_.erase(id.dump());
    idle_.notify_all();
  }

  mcp::Tools& tools_;
  Writer& writer_;
  std::string instructions_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::map<std::string, std::shared_ptr<Call>> calls_;  // running calls by id (as JSON text)
};

// Reads standard input line by line; a line longer than `limit` is skipped unread and reported.
void serve(Server& server, std::size_t limit) {
  // pending holds the bytes of the current line. skipping is set once that line exceeds the limit,
  // and skipped counts all its bytes seen so far, across reads.
  std::string pending;
  bool skipping = false;
  std::size_t skipped = 0;
  char chunk[kReadChunk];
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // End of input or a read error ends the loop.
    if (n <= 0) break;
    std::string_view data(chunk, static_cast<std::size_t>(n));
    while (!data.empty()) {
      // piece runs to the next line break, or to the end of the chunk when there is none.
      const std::size_t end = data.find('\n');
      const std::string_view piece = data.substr(0, end);
      if (skipping) {
        skipped += piece.size();
      } else {
        pending.append(piece);
        // Example with limit 1024: a 3000-byte line in one chunk is appended, found to be over the
        // limit and dropped, and skipped starts at 3000. At its line break, refuse_oversized(3000,
        // 1024) is sent. Later pieces of a line spread over several reads only add to skipped.
        if (pending.size() > limit) {
          skipping = true;
          skipped = pending.size();
          pending.clear();
          // shrink_to_fit releases the oversized buffer instead of keeping its capacity.
          pending.shrink_to_fit();
        }
      }
      // No line break left in this chunk: the partial line waits in pending for the next read.
      if (end == std::string_view::npos) break;
      data.remove_prefix(end + 1);
      if (skipping) {
        server.refuse_oversized(skipped, limit);
        skipping = false;
      } else {
        // A trailing carriage return is dropped, so CRLF line endings are accepted.
        if (!pending.empty() && pending.back() == '\r') pending.pop_back();
        server.handle_line_safely(pending);
        pending.clear();
      }
    }
  }
  // Input ended in the middle of a line: an oversized one is still reported, and a short one is
  // handled as a message.
  if (skipping) {
    server.refuse_oversized(skipped, limit);
  } else if (!pending.empty()) {
    server.handle_line_safely(pending);  // a last message without its line break
  }
}

// The text is returned to the client as the instructions of the initialize result.
std::string instructions_for(const sql_database::CustomSQLDatabase& db, bool with_ask) {
  std::string text = "askdb reads the " + db.dialect() + " database '" + db.database_name() +
                     "' and never changes it. Call list_tables, then describe_tables for the "
                     "tables that matter, then run_sql with one read-only statement.";
  if (with_ask)
    text += " ask answers a question in plain words, with the SQL it ran, the rows and a chart.";
  return text;
}

int run_mcp(const McpOptions& o) {
  // The protocol gets its own descriptor; whatever else writes to standard output (a library,
  // the embedded interpreter) lands on standard error instead.
  const int protocol_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (protocol_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
    throw CommandError(kServiceFailure, "cannot set up standard output for the protocol");
  // With SIGPIPE ignored, writing to a client that has gone returns an error to Writer instead of
  // ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  set_up_logging(o.verbose);
  const int largest =
      largest_pandas_iterations(answer_graph::AnswerGraph::_config_graph().recursion_limit);
  if (o.max_pandas_iterations < 0 || o.max_pandas_iterations > largest) {
    throw CommandError(kUsageError, "--max-pandas-iterations must be between 0 and " +
                                        std::to_string(largest) + ", got " +
                                        std::to_string(o.max_pandas_iterations));
  }

  sql_database::CustomSQLDatabase db = open_database(o.db);
  // A privileged account is only warned about; serving goes on.
  if (const std::string privileged = privilege_summary(db); !privileged.empty()) {
    warn("the database is opened with " + privileged +
         "; askdb refuses writes and server-side effects it knows, but give it an account that "
         "may only read (askdb doctor prints the statements)");
  }

  std::optional<ModelSettings> models;
  try {
    models = load_model_settings();
  } catch (const CommandError& e) {
    // The first sentence: the rest lists the variables, which askdb ask --help gives too.
    std::string reason = e.what();
    // Keeps the text before the first line break or ". ", whichever comes first; if neither is
    // present, npos keeps the whole string. "X is not set. Set ..." becomes "X is not set".
    reason = reason.substr(0, std::min(reason.find('\n'), reason.find(". ")));
    warn("the ask tool is not offered: " + reason +
         " (the model variables are those of askdb ask; askdb ask --help)");
  }
  std::optional<mcp::Tools::AskSetup> ask;
  std::optional<fs::path> temporary_charts;
  // Without model settings there is no ask tool and no chart directory.
  if (models) {
    fs::path chart_root;
    if (!o.save_path.empty()) {
      chart_root = fs::absolute(o.save_path);
    } else {
      // mkdtemp replaces XXXXXX in place with a unique suffix and creates the directory.
      std::string pattern = (fs::temp_directory_path() / "askdb-mcp-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr)
        throw CommandError(kUsageError, "cannot create a temporary chart directory");
      chart_root = pattern;
      temporary_charts = chart_root;
    }
    std::error_code ec;
    // Creates --save-path when it does not exist yet; for the mkdtemp directory, which already
    // exists, this is not an error.
    fs::create_directories(chart_root, ec);
    if (ec) {
      throw CommandError(kUsageError, "cannot create the chart directory " + chart_root.string() +
                                          ": " + ec.message());
    }
    ask = mcp::Tools::AskSetup{std::move(*models), o.analysis, chart_root, o.max_pandas_iterations};
  }

  // The instructions are built before db is moved into the tools, since they read from it.
  const std::string instructions = instructions_for(db, ask.has_value());
  mcp::Tools tools(std::move(db), std::move(ask));
  Writer writer(protocol_fd);
  Server server(tools, writer, instructions);
  logging::info("mcp: serving on standard input and output");
  // serve returns at end of input and drain waits for the calls still running. Only then is the
  // temporary chart directory removed, so a running ask call keeps its directory.
  serve(server, o.max_message_bytes);
  server.drain();
  if (temporary_charts) {
    std::error_code ec;
    // A failure to remove the directory is ignored through the error code.
    fs::remove_all(*temporary_charts, ec);
  }
  return kAnswered;
}

}  // namespace

void add_mcp_command(CLI::App& app, int& exit_code) {
  auto options = std::make_shared<McpOptions>();
  CLI::App* mcp = app.add_subcommand(
      "mcp",
      "Serve the database to assistants and editors over the Model Context Protocol (standard "
      "input and output)");
  mcp->footer(
      "Tools: list_tables, describe_tables, run_sql (one read-only statement, under the same "
      "guard as askdb sql), and ask when a language model is configured (the environment "
      "variables askdb ask reads). Protocol messages go to standard output, logs to standard "
      "error. The process ends when standard input closes.");
  add_database_option(mcp, options->db);
  mcp->add_option("--save-path", options->save_path,
                  "Keep the charts of ask in this directory, one folder per call (default: a "
                  "temporary directory removed at exit; the charts are sent inline either way)");
  mcp->add_option("--max-message-bytes", options->max_message_bytes,
                  "Largest message accepted; longer lines are refused unread")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1024}, std::size_t{1} << 30));
  mcp->add_option("--max-pandas-iterations", options->max_pandas_iterations,
                  "Attempts the analysis code of ask gets before the answer is given without it")
      ->capture_default_str();
  mcp->add_flag("-v,--verbose", options->verbose, "Log on standard error down to debug level");
  add_analysis_flags(mcp, options->analysis);
  // A CommandError thrown by run_mcp propagates through parsing to main, which reports it with its
  // own exit status.
  mcp->callback([options, &exit_code] { exit_code = run_mcp(*options); });
}

}  // namespace askdb_cli
