/*
 * Matches each request against the routes in the order they were added, with HEAD looked up as
 * GET. The first route whose pattern matches the whole decoded path and whose method matches is
 * the one used. find() also reports whether any pattern matched the path, which is how handle()
 * tells a 405 from a 404. handle() runs the check, the routing and the handler inside one try
 * block, so an exception from any of them becomes a 500, then passes the result through the
 * decorator. error() builds refusals with the same maker and decorator.
 */
#include <exception>
#include <regex>

#include "http_server/http_server.hpp"
#include "text/text.hpp"

namespace http_server {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  // Sizes are compared first, so names of different length skip the lowercasing.
  return a.size() == b.size() && text::ascii_lower(a) == text::ascii_lower(b);
}

Response plain_error(int status, const std::string& reason) {
  Response r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = reason + "\n";
  return r;
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (same_name(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::string Request::header_value(std::string_view name) const { return header(name).value_or(""); }

// Only the first header with a matching name gets the new value; when there is none, the header is
// appended after the others.
void Response::set_header(std::string_view name, std::string value) {
  for (auto& h : headers) {
    if (same_name(h.name, name)) {
      h.value = std::move(value);
      return;
    }
  }
  headers.push_back(Header{std::string(name), std::move(value)});
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (same_name(h.name, name)) return h.value;
  }
  return std::nullopt;
}

struct Router::Route {
  std::string method;
  std::regex pattern;
  Handler handler;
  Execution execution;
};

Router::Router() : error_response_(plain_error) {}

void Router::add(std::string method, const std::string& pattern, Handler handler,
                 Execution execution) {
  // The pattern is compiled here, once, so an invalid pattern throws std::regex_error from add().
  // Routes are tried in this order: an earlier pattern wins over a later one that matches the same
  // path.
  routes_.push_back(
      std::make_shared<Route>(Route{std::move(method), std::regex(pattern, std::regex::ECMAScript),
                                    std::move(handler), execution}));
}

void Router::get(const std::string& pattern, Handler handler, Execution execution) {
  add("GET", pattern, std::move(handler), execution);
}

void Router::post(const std::string& pattern, Handler handler, Execution execution) {
  add("POST", pattern, std::move(handler), execution);
}

void Router::set_check(Check check) { check_ = std::move(check); }
void Router::set_error_response(ErrorResponse make) { error_response_ = std::move(make); }
void Router::set_decorator(Decorator decorate) { decorate_ = std::move(decorate); }

const Router::Route* Router::find(const Request& request, bool& path_known,
                                  std::vector<std::string>* params) const {
  // HEAD looks up the GET route, while the request itself keeps HEAD as its method.
  const std::string& method = request.method == "HEAD" ? std::string("GET") : request.method;
  path_known = false;
  std::smatch match;
  for (const auto& route : routes_) {
    if (!std::regex_match(request.path, match, route->pattern)) continue;
    // Set for a pattern match under any method. For example, with only a GET route for
    // "/items/([0-9]+)", a POST to /items/42 returns nullptr with path_known true, and handle()
    // answers 405.
    path_known = true;
    if (route->method != method) continue;
    if (params) {
      params->clear();
      // Group 0 is the whole path and is skipped; a group that took no part in the match gives an
      // empty string. For GET /items/42, params become {"42"}.
      for (std::size_t i = 1; i < match.size(); ++i) params->push_back(match[i].str());
    }
    return route.get();
  }
  return nullptr;
}

std::optional<Execution> Router::execution_for(const Request& request) const {
  bool known = false;
  const Route* route = find(request, known, nullptr);
  if (!route) return std::nullopt;
  return route->execution;
}

Response Router::error(int status, const std::string& reason, const Request* request) const {
  Response r = error_response_(status, reason);
  // The status is set again after the maker, so an ErrorResponse cannot change it.
  r.status = status;
  if (decorate_) decorate_(request, r);
  return r;
}

Response Router::handle(Request& request) const {
  Response response;
  try {
    std::optional<Response> refused;
    if (check_) refused = check_(request);
    if (refused) {
      response = std::move(*refused);
    } else {
      bool known = false;
      const Route* route = find(request, known, &request.path_params);
      if (route) {
        response = route->handler(request);
      } else if (known) {
        response = error_response_(
            405, "the method " + request.method + " is not allowed for " + request.path);
        response.status = 405;
      } else {
        response = error_response_(404, "nothing here: " + request.path);
        response.status = 404;
      }
    }
  } catch (const std::exception& e) {
    response = error_response_(500, std::string("the server failed on this request: ") + e.what());
    response.status = 500;
  } catch (...) {
    response = error_response_(500, "the server failed on this request");
    response.status = 500;
  }
  // This runs outside the try block, so an exception from the decorator leaves handle().
  if (decorate_) decorate_(&request, response);
  return response;
}

}  // namespace http_server
