#pragma once

// An HTTP/1.1 server whose cost per connection is bounded by design. One event loop owns every
// connection: an idle, slow or streaming client holds a socket and a few kilobytes, never a
// thread. Route handlers run on a small pool of handler threads (or on the loop, for those that
// never block), take a plain Request and return a plain Response, so routes know nothing of the
// transport.
//
// What a client may send is bounded at every step, and each refusal is answered at once with its
// status and a short reason, then the connection is closed:
//   connections in all (503) and per client address (429); the request line (414); the number and
//   total bytes of header lines (431); the time to receive the headers and the body (408); the
//   body, also when chunked, refused as soon as it passes the limit (413); malformed requests
//   (400); event streams per client address (429).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_server/export.hpp"

namespace http_server {

struct Header {
  std::string name;
  std::string value;
};

// One request, whole: headers and body have been received and passed the limits.
struct HTTP_SERVER_EXPORT Request {
  std::string method;  // as sent ("GET", "POST", ...); HEAD is handled as GET by the router
  std::string target;  // as sent: the path and the query, not decoded
  std::string path;    // the target's path, percent-decoded
  std::string query;   // after '?', not decoded ("" when none)
  std::vector<Header> headers;
  std::string body;
  std::string client_address;            // the peer's IP address as text
  std::vector<std::string> path_params;  // the route pattern's groups, in order

  // The first header of that name (any letter case); std::nullopt when absent.
  std::optional<std::string> header(std::string_view name) const;
  // The first header of that name, or "" when absent.
  std::string header_value(std::string_view name) const;
};

// A streamed body (server-sent events): the server pulls text from it on its event loop whenever
// the client can take more, and waits without a thread in between.
class StreamSource {
 public:
  virtual ~StreamSource() = default;

  struct Chunk {
    std::string data;   // may be empty: nothing new yet
    bool last = false;  // the stream ends after `data`
  };
  // The text available now. Must not block: it runs on the server's event loop.
  virtual Chunk next() = 0;
  // Asks for `wake` to be called once, from any thread, when next() may have more. The server
  // calls it after next() gave nothing and the stream is not over. A source must not call
  // `wake` after it has been destroyed; `wake` itself is safe to call at any time, also after
  // the connection or the server has gone.
  virtual void notify(std::function<void()> wake) = 0;
};

struct HTTP_SERVER_EXPORT Response {
  int status = 200;
  std::string content_type;  // empty: no Content-Type
  std::vector<Header> headers;
  std::string body;
  // When set, the body is this stream (sent chunked) and `body` is ignored.
  std::shared_ptr<StreamSource> stream;
  // Sent on a stream that has been silent this long, so that a client that went away is noticed.
  std::string stream_heartbeat;

  // Sets a header, replacing any of the same name (any letter case).
  void set_header(std::string_view name, std::string value);
  std::optional<std::string> header(std::string_view name) const;
};

// Where a route's handler runs.
enum class Execution {
  pool,  // on a handler thread: may block (database, files, large documents)
  loop,  // on the event loop itself: only for handlers that return in microseconds
};

// Maps method and path to handlers, with hooks every response passes through. Set it up before
// handing it to a Server; afterwards it is only read (safe from several threads).
class HTTP_SERVER_EXPORT Router {
 public:
  using Handler = std::function<Response(const Request&)>;
  // Runs before routing; a response ends the request there (a refused check).
  using Check = std::function<std::optional<Response>(const Request&)>;
  // Builds the response for a refusal or an error: the status and a short reason in words.
  using ErrorResponse = std::function<Response(int status, const std::string& reason)>;
  // Applied to every response that leaves the server, refusals included (`request` is null when
  // the refusal came before a request could be read).
  using Decorator = std::function<void(const Request* request, Response& response)>;

  Router();

  // `pattern` is an ECMAScript regular expression matched against the whole decoded path; its
  // groups become Request::path_params. HEAD requests go to the GET route, without the body.
  void add(std::string method, const std::string& pattern, Handler handler,
           Execution execution = Execution::pool);
  void get(const std::string& pattern, Handler handler, Execution execution = Execution::pool);
  void post(const std::string& pattern, Handler handler, Execution execution = Execution::pool);

  void set_check(Check check);
  void set_error_response(ErrorResponse make);
  void set_decorator(Decorator decorate);

  // Where the request would go: its execution, or std::nullopt when the check or routing
  // answers it at once (handle() then gives that answer without calling a handler).
  std::optional<Execution> execution_for(const Request& request) const;
  // Check, route, call the handler: 404 for an unknown path, 405 for a known path with another
  // method, 500 with the exception's text when a handler throws. Fills path_params. Decorated.
  Response handle(Request& request) const;
  // The response for a refusal, decorated.
  Response error(int status, const std::string& reason, const Request* request = nullptr) const;

 private:
  struct Route;
  const Route* find(const Request& request, bool& path_known,
                    std::vector<std::string>* params) const;

  std::vector<std::shared_ptr<Route>> routes_;
  Check check_;
  ErrorResponse error_response_;
  Decorator decorate_;
};

struct HTTP_SERVER_EXPORT Limits {
  std::size_t connections = 4096;             // open connections in all; more get 503
  std::size_t connections_per_client = 256;   // per client address; more get 429
  std::size_t request_line_bytes = 8 * 1024;  // method, target and version; longer gets 414
  std::size_t header_count = 100;             // header lines; more get 431
  std::size_t header_bytes = 32 * 1024;       // all header lines together; more get 431
  std::size_t body_bytes = 64 * 1024;         // declared or chunked; more gets 413
  // From a request's first byte until its headers are complete, and from then until its body is;
  // a connection's first request counts from when it was accepted. Past it: 408.
  std::chrono::milliseconds header_time{10'000};
  std::chrono::milliseconds body_time{10'000};
  // An open connection with no request under way is closed after this.
  std::chrono::milliseconds keep_alive_time{5'000};
  // A response (or a stream's next piece) the client does not take within this closes it.
  std::chrono::milliseconds write_time{10'000};
  std::size_t streams_per_client = 32;  // open event streams per client address; more get 429
  std::chrono::milliseconds stream_heartbeat{15'000};
  std::size_t handler_threads = 4;
};

class Connection;

// Thread-safe: stop() and the counters may be called from any thread.
class HTTP_SERVER_EXPORT Server {
 public:
  Server(Router router, Limits limits);
  // Stops (as stop()).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on `host` (an IP address or "localhost") and `port` (0: any free port);
  // returns the port. Throws std::runtime_error naming the address and the system's reason.
  int listen(const std::string& host, int port);
  // Starts serving on a thread of its own; returns at once.
  void start();
  // Closes the listener and every connection (streams included) and joins the threads.
  void stop();

  std::size_t open_connections() const;
  std::size_t open_streams() const;

 private:
  friend class Connection;
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http_server
