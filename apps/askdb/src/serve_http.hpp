#pragma once

// The routes of `askdb serve`: the JSON API, the event streams, the charts and the page, with
// the checks every request passes (host, token, origin) and the headers every response carries.
// The transport and its limits are http_server's.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http_server/http_server.hpp"
#include "serve_conversations.hpp"
#include "serve_questions.hpp"

namespace answer_graph {
class AnswerGraph;
}

namespace askdb_cli {

inline constexpr std::size_t kMaxRequestBodyBytes = 64 * 1024;
inline constexpr std::size_t kMaxQuestionCharacters = 4000;

struct HttpSettings {
  std::string host;  // as bound
  int port = 0;      // as bound (set before the server accepts)
  bool loopback = true;
  // When not empty, every request for /api/ or /charts/ must carry "Authorization: Bearer TOKEN".
  std::string token;
  int default_pandas_iterations = 3;
  int largest_pandas_iterations = 6;
};

// What the routes use; outlives the server.
struct ServeContext {
  QuestionBoard& board;
  const answer_graph::AnswerGraph& graph;
  HttpSettings settings;
  std::string mermaid;  // the graph's diagram, drawn once
  // Applied to error texts before clients see them (server paths, service addresses).
  std::function<std::string(const std::string&)> redact;
  // The conversations questions go on from (/api/conversations).
  ConversationDesk& conversations;
};

// A redactor for ServeContext::redact and QuestionBoard::Options::redact: each path prefix is
// replaced by the last name in it ("/srv/x/charts/ab/c.png" -> "charts/ab/c.png"), and each
// address that starts with one of `urls` (up to the next blank or quote) by "the model
// service".
std::function<std::string(const std::string&)> make_redactor(std::vector<std::string> paths,
                                                             std::vector<std::string> urls);

// Registers the routes, the request checks and the headers every response carries.
void install_routes(http_server::Router& router, ServeContext& context);

// 127.0.0.0/8, ::1 (also as ::ffff:127.x.y.z) and "localhost".
bool is_loopback_host(const std::string& host);

// Compares a presented token with the expected one in time that depends only on the expected
// token's length.
bool tokens_equal(std::string_view presented, std::string_view expected);

}  // namespace askdb_cli
