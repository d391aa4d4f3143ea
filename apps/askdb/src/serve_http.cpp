/*
 * Builds the HTTP face of askdb serve. install_routes registers a check that runs before each
 * route (Host header, bearer token, Origin), an error builder that passes reasons through the
 * redactor, a decorator that adds headers to every response, and the routes for the page,
 * questions, event streams, conversations, tables, graph, health and charts. Every handler reaches
 * the board, graph, settings, redactor and conversations through the one ServeContext, which the
 * caller must keep alive while the router runs. is_loopback_host, tokens_equal and make_redactor
 * are also used by the serve command when it sets the server up.
 */
#include "serve_http.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "answer_graph/answer_graph.hpp"
#include "answer_graph/question_run.hpp"
#include "conversation/turn_record.hpp"
#include "logging/logging.hpp"
#include "serve_web.hpp"
#include "sql_database/custom_sql_database.hpp"
#include "text/text.hpp"

namespace askdb_cli {

namespace fs = std::filesystem;
using state_graph::Value;

namespace {

// Tables whose columns /api/tables describes; a database with more lists the rest by name only.
constexpr std::size_t kDescribedTables = 50;
// Conversations /api/conversations lists unless asked for another number, and the most.
constexpr std::size_t kListedConversations = 50;
// Upper bound for ?limit= on /api/conversations; a value from 1 to this number is accepted and
// anything else gets a 400.
constexpr std::size_t kLargestConversationList = 1000;

// Every text in `value` through the redactor: stored turns may name server paths or the model
// service in a failure's message.
Value redacted_texts(Value value, const std::function<std::string(const std::string&)>& redact) {
  // With no redactor the value comes back unchanged. Otherwise strings are replaced and arrays and
  // objects are walked recursively; object keys are left as they are, since only the values are
  // reassigned.
  if (!redact) return value;
  if (value.is_string()) return Value(redact(value.get<std::string>()));
  if (value.is_structured()) {
    for (auto& item : value) item = redacted_texts(std::move(item), redact);
  }
  return value;
}

// A query parameter's value as sent ("" when absent); the values read here are plain numbers.
std::string query_parameter(const http_server::Request& req, std::string_view name) {
  // The first parameter with that name wins, and nothing is percent-decoded. For example,
  // "limit=20&limit=5" gives "20", and a bare "limit" gives "".
  for (const auto part : text::split(req.query, '&')) {
    const auto eq = part.find('=');
    if (part.substr(0, eq) == name)
      return eq == std::string_view::npos ? "" : std::string(part.substr(eq + 1));
  }
  return "";
}

using http_server::Execution;
using http_server::Request;
using http_server::Response;

// Texts the run produced may hold bytes that are not UTF-8 (database values, program output);
// they are replaced rather than failing the response.
std::string dump(const Value& value) {
  // Compact output (indent -1) keeps each document on one line, which the "data:" line of an SSE
  // event relies on. Invalid UTF-8 bytes become U+FFFD instead of throwing.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Response json(int status, const Value& body) {
  Response res;
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.content_type = "application/json";
  res.body = dump(body);
  return res;
}

Response error_json(int status, const std::string& message) {
  return json(status, Value{{"error", message}});
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx); for example, "é" is 2 bytes
// and counts as 1 character.
std::size_t utf8_characters(const std::string& text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::string url_host(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Names under which a loopback-bound server may be addressed. Any other Host header comes from
// a page that had a name of its own resolve to this machine, and is refused.
bool host_header_allowed(const std::string& header, const HttpSettings& settings) {
  const std::string port = ":" + std::to_string(settings.port);
  const std::string h = lower(header);
  for (const std::string& name : {url_host(lower(settings.host)), std::string("localhost"),
                                  std::string("127.0.0.1"), std::string("[::1]")}) {
    if (h == name + port) return true;
  }
  return false;
}

// The page and its assets stay open so that a browser can load them and then ask for the token;
// only /api and the charts need it.
bool is_protected(const std::string& path) {
  return path == "/api" || starts_with(path, "/api/") || starts_with(path, "/charts/");
}

std::string bearer_token(const Request& req) {
  const std::string header = req.header_value("Authorization");
  // The scheme word is matched without regard to case and the spaces before the token are skipped.
  // Trailing spaces stay in the token and so make it fail the comparison.
  if (header.size() < 7 || lower(header.substr(0, 7)) != "bearer ") return "";
  std::string token = header.substr(7);
  const auto first = token.find_first_not_of(' ');
  return first == std::string::npos ? "" : token.substr(first);
}

// The checks run in this order: Host (only when bound to loopback), token (only when one is set
// and the path is protected), then Origin on requests that change state. The first failure becomes
// the response; nullopt lets the route run.
std::optional<Response> check_request(const Request& req, const HttpSettings& settings) {
  const std::string host = req.header_value("Host");
  if (settings.loopback && !host_header_allowed(host, settings)) {
    return error_json(403, "this server answers only requests addressed to 127.0.0.1:" +
                               std::to_string(settings.port) + " or localhost:" +
                               std::to_string(settings.port) + ", not to the host '" + host + "'");
  }
  if (!settings.token.empty() && is_protected(req.path) &&
      !tokens_equal(bearer_token(req), settings.token)) {
    Response res = error_json(
        401,
        "this server needs its access token: send 'Authorization: Bearer TOKEN' with the "
        "value of ASKDB_SERVE_TOKEN it was started with");
    res.set_header("WWW-Authenticate", "Bearer realm=\"askdb\"");
    return res;
  }
  if (req.method != "GET" && req.method != "HEAD" && req.header("Origin")) {
    // The scheme is left aside: behind a proxy that ends TLS the page's origin is https.
    std::string origin = lower(req.header_value("Origin"));
    for (const char* scheme : {"http://", "https://"}) {
      if (starts_with(origin, scheme)) origin.erase(0, std::string_view(scheme).size());
    }
    if (origin != lower(host)) {
      return error_json(403, "requests from the page of another site are refused (Origin " +
                                 req.header_value("Origin") + ")");
    }
  }
  return std::nullopt;
}

Response asset(std::string_view body, const std::string& type) {
  Response res;
  res.set_header("Cache-Control", "no-cache");
  // The page may load scripts, styles and images only from this server (and images from blob:
  // URLs), and may not be framed or post forms anywhere.
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; "
                 "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  res.content_type = type;
  res.body = std::string(body);
  return res;
}

// The request target as sent, without its query.
std::string raw_path(const Request& req) {
  // Unlike req.path, the target here has not been decoded, so the chart check compares the bytes
  // the client actually sent.
  const auto query = req.target.find('?');
  return query == std::string::npos ? req.target : req.target.substr(0, query);
}

std::string chart_type(const fs::path& file) {
  const std::string ext = lower(file.extension().string());
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  if (ext == ".svg") return "image/svg+xml";
  return "application/octet-stream";
}

// The route pattern accepts any path after /charts/. Only a name that re-encodes to exactly the
// sent path, and that the board still knows, is read from disk. A file that cannot be opened
// leaves the stream failed, which also gives a 404.
Response handle_chart(const Request& req, const QuestionBoard& board) {
  const std::string name = req.path_params.at(0);
  // Only the one spelling the server hands out: other encodings of the same bytes (%2F, %2e,
  // doubled slashes, backslashes) name nothing.
  if (raw_path(req) != "/charts/" + percent_encode_path(name))
    return error_json(404, "no such chart");
  const auto file = board.chart(name);
  if (!file) return error_json(404, "no such chart");
  std::ifstream in(*file, std::ios::binary);
  std::stringstream body;
  body << in.rdbuf();
  if (!in) return error_json(404, "no such chart");
  Response res;
  // Not kept by the browser: the server may forget the chart (kept questions are bounded).
  res.set_header("Cache-Control", "no-store");
  // "sandbox" makes a served SVG or HTML-like chart run without scripts and under a unique origin;
  // inline styles are still allowed for SVG.
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; style-src 'unsafe-inline'; sandbox");
  res.content_type = chart_type(*file);
  res.body = body.str();
  return res;
}

// The checks run in this order: content type (415), JSON syntax, object shape, unknown fields, the
// question text (type, question_problem, NUL, length), iterations and conversation id. Each
// failure returns a 400 before anything reaches the board.
Response handle_post_question(const Request& req, const ServeContext& ctx) {
  const std::string type = lower(req.header_value("Content-Type"));
  if (!starts_with(type, "application/json")) {
    return error_json(415,
                      "send the question as JSON with 'Content-Type: application/json', e.g. "
                      "{\"question\": \"How many orders were placed in 2024?\"}");
  }
  Value body;
  try {
    body = Value::parse(req.body);
  } catch (const nlohmann::json::parse_error& e) {
    return error_json(400, std::string("the request body is not valid JSON: ") + e.what());
  }
  if (!body.is_object()) {
    return error_json(400,
                      "the request body must be a JSON object: {\"question\": TEXT, "
                      "\"max_pandas_iterations\": NUMBER (optional)}");
  }
  for (const auto& [key, value] : body.items()) {
    if (key != "question" && key != "max_pandas_iterations" && key != "conversation_id") {
      return error_json(400, "unknown field '" + key +
                                 "'; a question has the fields 'question', "
                                 "'max_pandas_iterations' and 'conversation_id'");
    }
  }
  if (!body.contains("question") || !body["question"].is_string()) {
    return error_json(400, "the field 'question' is missing or not a text");
  }
  const std::string question = body["question"];
  if (auto problem = answer_graph::question_problem(question)) {
    return error_json(400, *problem);
  }
  if (question.find('\0') != std::string::npos) {
    return error_json(400, "the question contains a NUL character");
  }
  const std::size_t characters = utf8_characters(question);
  if (characters > kMaxQuestionCharacters) {
    return error_json(400, "the question has " + std::to_string(characters) +
                               " characters; at most " + std::to_string(kMaxQuestionCharacters) +
                               " are accepted");
  }
  int iterations = ctx.settings.default_pandas_iterations;
  if (body.contains("max_pandas_iterations")) {
    const Value& n = body["max_pandas_iterations"];
    const int largest = ctx.settings.largest_pandas_iterations;
    // The range is checked on the 64-bit value before narrowing to int, so a number such as
    // 10000000000 is refused instead of wrapping; the bounds run from 0 to the largest value serve
    // derived from the graph's recursion limit.
    if (!n.is_number_integer() || n.get<long long>() < 0 || n.get<long long>() > largest) {
      return error_json(400, "max_pandas_iterations must be a whole number from 0 to " +
                                 std::to_string(largest) + ", got " + dump(n));
    }
    iterations = n.get<int>();
  }
  // A follow-up names the conversation it goes on; a first question starts one.
  Value context{{"conversation_id", nullptr}, {"continues", false}};
  if (body.contains("conversation_id") && !body["conversation_id"].is_null()) {
    const Value& c = body["conversation_id"];
    if (!c.is_string() || !is_conversation_id(c.get<std::string>())) {
      return error_json(400,
                        "conversation_id must be the id of a conversation (as an answer "
                        "gives it), got " +
                            dump(c));
    }
    context["conversation_id"] = c;
    context["continues"] = true;
  } else {
    // The id is chosen here, before the board runs the question, so that the 202 response can
    // already name the conversation.
    context["conversation_id"] = conversation::new_id();
  }
  // Copied out before context is moved into submit, which leaves context unusable afterwards.
  const std::string conversation_id = context["conversation_id"];
  const auto submission = ctx.board.submit(question, iterations, std::move(context));
  switch (submission.admission) {
    case QuestionBoard::Admission::accepted: {
      const std::string url = "/api/questions/" + submission.id;
      Response res = json(202, Value{{"id", submission.id},
                                     {"conversation_id", conversation_id},
                                     {"status_url", url},
                                     {"events_url", url + "/events"}});
      res.set_header("Location", url);
      return res;
    }
    case QuestionBoard::Admission::queue_full: {
      Response res = error_json(429, "too many questions are waiting; ask again in " +
                                         std::to_string(submission.retry_after_seconds) + " s");
      res.set_header("Retry-After", std::to_string(submission.retry_after_seconds));
      return res;
    }
    case QuestionBoard::Admission::stopping:
      return error_json(503, "the server is stopping and takes no new questions");
  }
  // Reached only if admission holds a value outside the three cases handled above.
  return error_json(500, "the question was neither accepted nor refused");
}

// For example, event 3 named "step" becomes "id: 3\nevent: step\ndata: {...}\n\n". The id is what
// a reconnecting client sends back as Last-Event-ID.
std::string sse_event(std::size_t index, const QuestionEvent& event) {
  return "id: " + std::to_string(index) + "\nevent: " + event.name + "\ndata: " + dump(event.data) +
         "\n\n";
}

// A question's events as a server-sent event stream, read from the board whenever it has more;
// no thread waits for it. Counted among the question's open streams while it lives.
class QuestionStream : public http_server::StreamSource {
 public:
  QuestionStream(QuestionBoard& board, std::string id, std::size_t from)
      : board_(board), id_(std::move(id)), next_(from) {}
  // Drops any pending wake-up and releases the stream slot that handle_events took with
  // open_stream, however the stream ends.
  ~QuestionStream() override {
    if (ticket_) board_.cancel_wait(ticket_);
    board_.close_stream(id_);
  }

  // Never waits (0 ms). Each event is numbered with next_, which advances past it. A question the
  // board no longer knows ends the stream, as does one whose batch is finished.
  Chunk next() override {
    const auto batch = board_.events(id_, next_, std::chrono::milliseconds(0));
    Chunk chunk;
    if (!batch.known) {
      chunk.last = true;
      return chunk;
    }
    for (const auto& event : batch.events) chunk.data += sse_event(next_++, event);
    chunk.last = batch.finished;
    return chunk;
  }

  // Only one wake-up is pending at a time: the previous ticket is cancelled before a new one is
  // registered for events from next_ on.
  void notify(std::function<void()> wake) override {
    if (ticket_) board_.cancel_wait(ticket_);
    ticket_ = board_.when_events(id_, next_, std::move(wake));
  }

 private:
  QuestionBoard& board_;
  std::string id_;
  std::size_t next_;
  // 0 means that no wake-up is registered.
  std::uint64_t ticket_ = 0;
};

Response handle_events(const Request& req, ServeContext& ctx) {
  QuestionBoard& board = ctx.board;
  const std::string id = req.path_params.at(0);
  // The status lookup only checks that the question exists; its result is not used further.
  if (!board.status(id)) return error_json(404, "no question with the id '" + id + "'");
  // A client that reconnects says where it was.
  std::size_t from = 0;
  const std::string last = req.header_value("Last-Event-ID");
  // Only all-digit ids shorter than 10 characters are taken, so stoul cannot overflow. For
  // example, "41" resumes at event 42; anything else starts at 0.
  if (!last.empty() && last.size() < 10 && std::all_of(last.begin(), last.end(), ::isdigit)) {
    from = std::stoul(last) + 1;
  }
  if (!board.open_stream(id)) {
    Response res = error_json(429,
                              "this question has as many event streams open as it may; "
                              "read its state from /api/questions/" +
                                  id + " instead");
    res.set_header("Retry-After", "5");
    return res;
  }
  Response res;
  res.set_header("Cache-Control", "no-store");
  // Asks a buffering reverse proxy in front of the server to pass events through as they are
  // written.
  res.set_header("X-Accel-Buffering", "no");
  res.content_type = "text/event-stream";
  res.stream = std::make_shared<QuestionStream>(board, id, from);
  // A comment while nothing happens: a client that went away makes the write fail, which ends
  // the stream.
  res.stream_heartbeat = ": waiting\n\n";
  return res;
}

}  // namespace

bool is_loopback_host(const std::string& host) {
  if (lower(host) == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

bool tokens_equal(std::string_view presented, std::string_view expected) {
  // A difference in length marks a mismatch, but the loop still runs expected.size() times
  // whatever was presented. Missing presented bytes compare as 0, and an empty expected token
  // never matches.
  unsigned char diff = presented.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const unsigned char p = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
    diff |= static_cast<unsigned char>(p ^ static_cast<unsigned char>(expected[i]));
  }
  return diff == 0 && !expected.empty();
}

// Builds a function that rewrites texts for clients. Model service URLs become "the model
// service", then their host spellings do too, and then server paths shrink to their last
// component: "/srv/data/askdb-charts" becomes "askdb-charts". Each list is sorted longest first so
// that a longer entry is replaced before a shorter entry contained in it.
std::function<std::string(const std::string&)> make_redactor(std::vector<std::string> paths,
                                                             std::vector<std::string> urls) {
  auto longest_first = [](const std::string& a, const std::string& b) {
    return a.size() > b.size();
  };
  std::vector<std::pair<std::string, std::string>> path_names;
  for (std::string& p : paths) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    // Trailing slashes are stripped first; a path that is empty or only "/" is dropped, so the
    // redactor never rewrites every slash.
    if (p.size() <= 1) continue;
    path_names.emplace_back(p, fs::path(p).filename().string());
  }
  std::sort(path_names.begin(), path_names.end(),
            [&](const auto& a, const auto& b) { return longest_first(a.first, b.first); });
  std::erase_if(urls, [](const std::string& u) { return u.empty(); });
  std::sort(urls.begin(), urls.end(), longest_first);
  // The service's host as transfer errors name it: "HOST port PORT", "HOST:PORT", and a host
  // name of its own (not an address or localhost) wherever it stands.
  std::vector<std::string> hosts;
  for (const auto& url : urls) {
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) continue;
    // The authority runs from after "://" to the next '/', or to the end. With no explicit port,
    // https URLs get 443 and others 80. Addresses and localhost are replaced only together with
    // their port, while a host name of its own is also replaced standing alone.
    const std::string authority = url.substr(scheme + 3, url.find('/', scheme + 3) - scheme - 3);
    const auto colon = authority.rfind(':');
    const std::string host = colon == std::string::npos ? authority : authority.substr(0, colon);
    const std::string port = colon == std::string::npos
                                 ? (url.rfind("https", 0) == 0 ? "443" : "80")
                                 : authority.substr(colon + 1);
    if (host.empty()) continue;
    hosts.push_back(host + " port " + port);
    hosts.push_back(authority);
    in_addr v4{};
    const bool address = inet_pton(AF_INET, host.c_str(), &v4) == 1 || host.front() == '[' ||
                         lower(host) == "localhost";
    if (!address) hosts.push_back(host);
  }
  std::sort(hosts.begin(), hosts.end(), longest_first);
  return [path_names, urls, hosts](const std::string& original) {
    std::string out = original;
    for (const auto& url : urls) {
      // Each occurrence is replaced through to the next space, tab, newline, quote or angle
      // bracket, so a longer URL that starts with the configured one is hidden whole. The search
      // then resumes after the inserted name.
      for (auto at = out.find(url); at != std::string::npos; at = out.find(url, at)) {
        auto end = out.find_first_of(" \t\n'\"<>", at);
        if (end == std::string::npos) end = out.size();
        static constexpr std::string_view kName = "the model service";
        out.replace(at, end - at, kName);
        at += kName.size();
      }
    }
    for (const auto& host : hosts)
      out = text::replace_all(std::move(out), host, "the model service");
    for (const auto& [path, name] : path_names) out = text::replace_all(std::move(out), path, name);
    return out;
  };
}

void install_routes(http_server::Router& router, ServeContext& ctx) {
  // Runs before every route, the page included; a response returned here is sent in place of the
  // route's.
  router.set_check([&ctx](const Request& req) { return check_request(req, ctx.settings); });
  router.set_error_response([&ctx](int status, const std::string& reason) {
    // Reasons produced by the HTTP layer may include request or server details, so they pass
    // through the same redactor as the API answers.
    return error_json(status, ctx.redact ? ctx.redact(reason) : reason);
  });
  // Every response: its type is the one given (never sniffed), API answers and errors may not be
  // rendered as a page of their own, and nothing is cached unless the route says so.
  router.set_decorator([](const http_server::Request*, Response& res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    if (!res.header("Content-Security-Policy")) {
      res.set_header("Content-Security-Policy",
                     "default-src 'none'; frame-ancestors 'none'; base-uri 'none'; "
                     "form-action 'none'");
    }
    if (!res.header("Cache-Control")) res.set_header("Cache-Control", "no-store");
    res.set_header("Referrer-Policy", "no-referrer");
  });

  router.get(
      "/",
      [](const Request&) { return asset(askdb_web::index_html(), "text/html; charset=utf-8"); },
      Execution::loop);
  router.get(
      "/app.js",
      [](const Request&) { return asset(askdb_web::app_js(), "text/javascript; charset=utf-8"); },
      Execution::loop);
  router.get(
      "/style.css",
      [](const Request&) { return asset(askdb_web::style_css(), "text/css; charset=utf-8"); },
      Execution::loop);

  router.post(
      "/api/questions", [&ctx](const Request& req) { return handle_post_question(req, ctx); },
      Execution::loop);
  // Question ids are lowercase letters and digits. No Execution argument is given, so this route
  // runs with the router's default.
  router.get(R"(/api/questions/([0-9a-z]+))", [&ctx](const Request& req) {
    const std::string& id = req.path_params.at(0);
    const auto status = ctx.board.status(id);
    if (!status) return error_json(404, "no question with the id '" + id + "'");
    return json(200, *status);
  });
  router.get(R"(/api/questions/([0-9a-z]+)/events)",
             [&ctx](const Request& req) { return handle_events(req, ctx); }, Execution::loop);
  // The conversations, from the history store (shared by the servers that use one) and this
  // server's own turns; on a worker, since the store may be a remote database.
  router.get("/api/conversations", [&ctx](const Request& req) {
    std::size_t limit = kListedConversations;
    if (const std::string n = query_parameter(req, "limit"); !n.empty()) {
      try {
        // stoll parses a leading number and ignores what follows it, so "20x" gives 20. Text with
        // no number, or a value outside 1 to 1000, lands in the catch and gets a 400.
        const long long asked = std::stoll(n);
        if (asked < 1 || asked > static_cast<long long>(kLargestConversationList))
          throw std::out_of_range("limit");
        limit = static_cast<std::size_t>(asked);
      } catch (const std::exception&) {
        return error_json(400, "limit must be a whole number from 1 to " +
                                   std::to_string(kLargestConversationList) + ", got '" + n + "'");
      }
    }
    return json(200, redacted_texts(ctx.conversations.list(limit), ctx.redact));
  });
  router.get(R"(/api/conversations/([0-9A-Za-z_-]+))", [&ctx](const Request& req) {
    const std::string& id = req.path_params.at(0);
    // The route pattern has no length bound, so an id longer than 64 characters is answered with a
    // 404 without consulting the desk.
    const auto found = is_conversation_id(id) ? ctx.conversations.get(id) : std::nullopt;
    if (!found) return error_json(404, "no conversation with the id '" + id + "'");
    return json(200, redacted_texts(*found, ctx.redact));
  });
  router.get("/api/tables", [&ctx](const Request&) {
    try {
      const auto& db = ctx.graph.db();
      const std::vector<std::string> names = db.get_usable_table_names();
      // The page's list of tables and its example questions: each table's columns, no rows.
      Value details = Value::array();
      // Only the first 50 table names get column details; the "tables" list still names them all.
      for (std::size_t i = 0; i < names.size() && i < kDescribedTables; ++i) {
        Value columns = Value::array();
        for (const auto& c : db.describe_table(names[i], 0).columns)
          columns.push_back(Value{{"name", c.name}, {"type", c.type}});
        details.push_back(Value{{"name", names[i]}, {"columns", std::move(columns)}});
      }
      return json(200, Value{{"tables", names},
                             {"database_name", db.database_name()},
                             {"details", std::move(details)}});
    } catch (const sql_database::DatabaseError& e) {
      logging::warn(std::string("askdb serve: /api/tables: the database failed: ") + e.what());
      const std::string message = std::string("the database failed: ") + e.what();
      // The message is redacted because a database error can name server paths or the model
      // service.
      return error_json(503, ctx.redact ? ctx.redact(message) : message);
    }
  });
  router.get(
      "/api/graph",
      [&ctx](const Request&) {
        Response res;
        res.set_header("Cache-Control", "no-store");
        res.content_type = "text/plain; charset=utf-8";
        // The graph text was drawn once at startup by the serve command; each request returns that
        // same string.
        res.body = ctx.mermaid;
        return res;
      },
      Execution::loop);
  router.get(
      "/api/health",
      [&ctx](const Request&) {
        Value health = ctx.board.health();
        // The board's health is extended with the database's dialect and name.
        health["database"] = ctx.graph.db().dialect();
        health["database_name"] = ctx.graph.db().database_name();
        return json(200, health);
      },
      Execution::loop);
  // The pattern accepts slashes and encoded forms; handle_chart refuses every spelling other than
  // the canonical one.
  router.get(R"(/charts/(.+))",
             [&ctx](const Request& req) { return handle_chart(req, ctx.board); });
}

}  // namespace askdb_cli
