// The event loop of http_server: Boost.Asio for sockets and timers, Boost.Beast's parser for
// the request syntax. Every connection lives on one loop thread, so the per-client counters and
// the connection registry need no lock; only handler results and stream wake-ups cross threads,
// through LoopGate.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "http_server/http_server.hpp"
#include "logging/logging.hpp"
#include "text/text.hpp"

namespace http_server {

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// A refused or closing connection reads and drops what the client still sends for this long
// before closing, so that closing with unread data does not reset the connection before the
// client has read the refusal.
constexpr std::chrono::milliseconds kLinger{1000};
// Lingering stops early once this many bytes have been dropped after the last response.
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
// Bytes asked of the socket per read.
constexpr std::size_t kReadChunk = 16 * 1024;
// A refused accept (out of file descriptors) is tried again after this.
constexpr std::chrono::milliseconds kAcceptPause{50};

// Formats a limit for refusal texts by trimming std::to_string's fixed decimals. For example,
// 10000 ms gives "10.000000", then "10.", then "10 s"; 1500 ms gives "1.5 s"; 0 ms gives "0 s".
std::string seconds_words(std::chrono::milliseconds ms) {
  const auto s = ms.count() / 1000.0;
  std::string t = std::to_string(s);
  t.erase(t.find_last_not_of('0') + 1);
  if (t.back() == '.') t.pop_back();
  return t + " s";
}

// The only way from other threads onto the loop. After the server stops, posts are dropped.
class LoopGate {
 public:
  explicit LoopGate(asio::io_context& io) : io_(&io) {}
  // The mutex keeps a post from racing close(): once close() has returned, no post reaches the
  // io_context. Callers hold the gate by shared_ptr, so late wakes still find it after the server
  // has gone.
  void post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (io_) asio::post(*io_, std::move(fn));
  }
  void close() {
    std::lock_guard lock(mutex_);
    io_ = nullptr;
  }

 private:
  std::mutex mutex_;
  asio::io_context* io_;
};

// Runs handlers that may block, off the loop.
class HandlerPool {
 public:
  // At least one thread is started, even when `threads` is 0.
  explicit HandlerPool(std::size_t threads) {
    for (std::size_t i = 0; i < std::max<std::size_t>(1, threads); ++i)
      threads_.emplace_back([this] { run(); });
  }
  ~HandlerPool() { stop(); }
  void post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
    ready_.notify_one();
  }
  // Drops the tasks not started and joins the threads (the running tasks finish).
  void stop() {
    // The dropped tasks are destroyed when stop() returns, after the join and outside the lock.
    // They may hold the last reference to a Connection.
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      dropped.swap(tasks_);
      ready_.notify_all();
    }
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
        if (stopping_) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

std::string status_line(int status) {
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return "HTTP/1.1 " + std::to_string(status) + " " +
         std::string(reason.empty() ? "Unknown" : std::string(reason.data(), reason.size())) +
         "\r\n";
}

// Writes the size in lowercase hex without leading zeros: 300 bytes give "12c", CRLF, the data,
// then CRLF. Empty data would give no size digits at all, so callers pass only non-empty data and
// write the final "0" chunk themselves.
std::string chunk_frame(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string size;
  for (std::size_t n = data.size(); n > 0; n >>= 4) size.insert(size.begin(), kHex[n & 0xF]);
  std::string out;
  out.reserve(size.size() + data.size() + 4);
  out.append(size).append("\r\n").append(data).append("\r\n");
  return out;
}

}  // namespace

class Connection;

class Server::Impl {
 public:
  Impl(Router r, Limits l) : router(std::move(r)), limits(l) {}

  void accept();
  void on_accept(tcp::socket socket);
  void close_all();

  // Declared before the io_context: connections that its destruction releases still count out.
  Router router;
  Limits limits;
  // These are atomic because open_connections() and open_streams() read them from other threads;
  // the per-address maps below are touched only on the loop.
  std::atomic<std::size_t> connection_count{0};
  std::atomic<std::size_t> stream_count{0};
  std::unordered_map<std::string, std::size_t> client_connections;  // loop only
  std::unordered_map<std::string, std::size_t> client_streams;      // loop only
  // Locked because a Connection may be destroyed on a handler thread while the loop walks the set
  // in close_all().
  std::mutex live_mutex;
  std::unordered_set<Connection*> live;  // every connection object, for stop()
  std::unique_ptr<HandlerPool> pool;

  asio::io_context io{1};
  std::shared_ptr<LoopGate> gate = std::make_shared<LoopGate>(io);
  tcp::acceptor acceptor{io};
  asio::steady_timer accept_pause{io};
  std::thread thread;
  std::mutex stop_mutex;
  bool started = false;
  bool stopped = false;
};

// One client connection, from accept to close. Lives on the loop thread; kept alive by the
// asynchronous operations it has pending and by a handler running for it.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `counted`: it holds a place among the open connections (refused ones do not).
  Connection(Server::Impl& server, tcp::socket socket, std::string client, bool counted)
      : s_(server),
        socket_(std::move(socket)),
        timer_(server.io),
        write_timer_(server.io),
        client_(std::move(client)),
        counted_(counted) {
    std::lock_guard lock(s_.live_mutex);
    s_.live.insert(this);
  }
  // Also runs on a handler thread when the server stopped while a handler ran.
  ~Connection() {
    std::lock_guard lock(s_.live_mutex);
    s_.live.erase(this);
  }

  void start() {
    // The first request's header deadline starts at accept. A client that sends nothing is still
    // in the idle phase when it fires, so it is closed without a 408.
    arm(timer_, s_.limits.header_time);
    read();
  }

  // Refuses before any request was read (too many connections).
  void refuse_at_once(int status, const std::string& reason) { refuse(status, reason, nullptr); }

  void abort() { close(); }

 private:
  enum class Phase { idle, headers, body, handling, writing, streaming, closing, closed };

  // ---- timers -------------------------------------------------------------------------------

  void arm(asio::steady_timer& timer, std::chrono::milliseconds after) {
    timer.expires_after(after);
    // Each timer has its own generation: index 0 is timer_, 1 is write_timer_. A wait that had
    // already finished before a re-arm or disarm can still run without an error; its stale
    // generation makes it do nothing.
    const unsigned generation = ++generation_[&timer == &timer_ ? 0 : 1];
    // The wait holds a reference, so a pending timer keeps the Connection alive until it fires or
    // is cancelled.
    timer.async_wait([self = shared_from_this(), &timer, generation](const error_code& ec) {
      if (ec || self->generation_[&timer == &self->timer_ ? 0 : 1] != generation) return;
      if (&timer == &self->timer_) {
        self->on_timer();
      } else {
        self->close();  // the client did not take what was written in time
      }
    });
  }
  void disarm(asio::steady_timer& timer) {
    ++generation_[&timer == &timer_ ? 0 : 1];
    timer.cancel();
  }

  void on_timer() {
    switch (phase_) {
      case Phase::idle:
        close();
        return;
      case Phase::headers:
        refuse(
            408,
            "the request's headers did not arrive within " + seconds_words(s_.limits.header_time),
            nullptr);
        return;
      case Phase::body:
        refuse(408,
               "the request's body did not arrive within " + seconds_words(s_.limits.body_time),
               nullptr);
        return;
      case Phase::streaming:
        // The heartbeat is skipped while a write is under way. The timer is re-armed every
        // interval, whether or not stream data went out meanwhile.
        if (!writing_ && !stream_heartbeat_.empty()) write(chunk_frame(stream_heartbeat_));
        arm(timer_, s_.limits.stream_heartbeat);
        return;
      case Phase::closing:
        close();
        return;
      // No phase deadline applies while a handler runs or a response is being written; only
      // write_timer_ bounds the write.
      case Phase::handling:
      case Phase::writing:
      case Phase::closed:
        return;
    }
  }

  // ---- reading ------------------------------------------------------------------------------

  void read() {
    // At most one read is outstanding, and a closed connection starts no more.
    if (reading_ || phase_ == Phase::closed) return;
    reading_ = true;
    read_buffer_.resize(kReadChunk);
    socket_.async_read_some(asio::buffer(read_buffer_),
                            [self = shared_from_this()](const error_code& ec, std::size_t n) {
                              self->reading_ = false;
                              self->on_read(ec, n);
                            });
  }

  void on_read(const error_code& ec, std::size_t n) {
    if (phase_ == Phase::closed) return;
    // End of stream from the client arrives here as an error too, so a client that hangs up is
    // closed in any phase.
    if (ec) {
      close();
      return;
    }
    switch (phase_) {
      case Phase::closing:
        lingered_ += n;
        if (lingered_ > kLingerBytes) {
          close();
          return;
        }
        read();  // dropped: waiting for the client to close
        return;
      case Phase::streaming:
        read();  // dropped: waiting for the client to close
        return;
      case Phase::idle:
        phase_ = Phase::headers;
        // Later requests start their header deadline with their first byte; the first request
        // keeps the deadline set at accept.
        if (requests_ > 0) arm(timer_, s_.limits.header_time);
        [[fallthrough]];
      case Phase::headers:
      case Phase::body:
        in_.append(read_buffer_.data(), n);
        process();
        return;
      case Phase::handling:
      case Phase::writing:
      case Phase::closed:
        return;
    }
  }

  // Works through the bytes received; reads on when the request is not complete.
  void process() {
    // Bytes already buffered after the previous request (pipelined) start the next request here,
    // with a fresh header deadline.
    if (phase_ == Phase::idle && !in_.empty()) {
      phase_ = Phase::headers;
      arm(timer_, s_.limits.header_time);
    }
    if (phase_ == Phase::headers && !scan_headers()) return;
    if (phase_ == Phase::body && !take_body()) return;
    if (phase_ == Phase::idle || phase_ == Phase::headers || phase_ == Phase::body) read();
  }

  // Checks the header section as it arrives, before the parser sees it; hands it to the parser
  // once complete. False when the connection was answered (refused or the request dispatched).
  bool scan_headers() {
    const Limits& limits = s_.limits;
    for (;;) {
      const std::size_t end = in_.find("\r\n", scan_from_);
      if (end == std::string::npos) {
        // Stepping back one byte lets a CRLF split across two reads be found: if "\r" ended this
        // read, the next search starts on it.
        scan_from_ = in_.empty() ? 0 : in_.size() - 1;
        break;
      }
      if (request_line_end_ == std::string::npos) {
        request_line_end_ = end;
        // `end` is the request line's length without its CRLF. With the default 8192, a line of
        // 8193 bytes is refused with 414.
        if (end > limits.request_line_bytes) return refuse_line();
      } else if (end == line_start_) {
        // An empty line ends the section; header_end_ includes its CRLF, so it is the length of
        // the whole header block.
        header_end_ = end + 2;
        break;
      } else if (++header_lines_ > limits.header_count) {
        refuse(431,
               "the request has more than " + std::to_string(limits.header_count) + " header lines",
               nullptr);
        return false;
      }
      line_start_ = scan_from_ = end + 2;
      // The header lines so far, line breaks included, past the request line's.
      if (end - request_line_end_ > limits.header_bytes) return refuse_headers();
    }
    if (header_end_ == std::string::npos) {
      if (request_line_end_ == std::string::npos) {
        // The limits also apply before the terminating CRLF arrives, so a client cannot grow an
        // unfinished line or header block without bound.
        if (in_.size() > limits.request_line_bytes) return refuse_line();
      } else if (in_.size() - (request_line_end_ + 2) > limits.header_bytes) {
        return refuse_headers();
      }
      return true;
    }

    // A fresh parser is made for each request and fed exactly the header block. The bytes after it
    // stay in in_ for take_body().
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(limits.request_line_bytes + limits.header_bytes + 8, UINT32_MAX)));
    parser_->body_limit(limits.body_bytes);
    error_code ec;
    const std::size_t used = parser_->put(asio::buffer(in_.data(), header_end_), ec);
    // Beast reports a declared Content-Length above body_limit while parsing the header, so such a
    // request is refused before any body byte is read.
    if (ec == bhttp::error::body_limit) {
      refuse_body_too_large();
      return false;
    }
    if (ec || !parser_->is_header_done()) {
      refuse(400, "the request is not valid HTTP/1.1: " + (ec ? ec.message() : "no header"),
             nullptr);
      return false;
    }
    in_.erase(0, used);
    const auto& message = parser_->get();
    const auto expect = message[bhttp::field::expect];
    // Matched in any letter case. The 100 Continue goes out before the body is read; its
    // completion finds the body phase and leaves reading alone.
    if (!expect.empty() &&
        text::ascii_lower(std::string_view(expect.data(), expect.size())) == "100-continue") {
      write("HTTP/1.1 100 Continue\r\n\r\n");
    }
    phase_ = Phase::body;
    // The body gets its own deadline, counted from the end of the headers.
    arm(timer_, s_.limits.body_time);
    return true;
  }

  bool refuse_line() {
    refuse(414,
           "the request line is longer than " + std::to_string(s_.limits.request_line_bytes) +
               " bytes",
           nullptr);
    return false;
  }
  bool refuse_headers() {
    refuse(431,
           "the request's headers are larger than " + std::to_string(s_.limits.header_bytes) +
               " bytes",
           nullptr);
    return false;
  }
  void refuse_body_too_large() {
    refuse(413,
           "the request body is larger than " + std::to_string(s_.limits.body_bytes) + " bytes",
           nullptr);
  }

  // Feeds the body to the parser; dispatches the request when it is complete. False when the
  // connection was answered.
  bool take_body() {
    // A request without a body is already done after its header, so the loop is skipped and it is
    // dispatched at once.
    while (!parser_->is_done()) {
      if (in_.empty()) return true;
      error_code ec;
      const std::size_t used = parser_->put(asio::buffer(in_), ec);
      // Only what the parser consumed is erased; bytes past the end of this body stay in in_ for
      // the next request.
      in_.erase(0, used);
      if (ec == bhttp::error::need_more) {
        // A chunk header cut in two: more bytes will come, but never unboundedly many.
        if (in_.size() > kReadChunk) {
          refuse(400, "the request's chunked body is malformed (a chunk line is too long)",
                 nullptr);
          return false;
        }
        return true;
      }
      if (ec == bhttp::error::body_limit) {
        refuse_body_too_large();
        return false;
      }
      if (ec) {
        refuse(400, "the request's body is not valid HTTP/1.1: " + ec.message(), nullptr);
        return false;
      }
      if (used == 0) return true;
    }
    dispatch();
    // Returns false so that process() issues no read while the request is handled; reading resumes
    // after the response is written.
    return false;
  }

  // ---- handling -----------------------------------------------------------------------------

  void dispatch() {
    phase_ = Phase::handling;
    // timer_ puts no deadline on handlers; the write deadline applies once the response goes out.
    disarm(timer_);
    ++requests_;
    auto& message = parser_->get();
    auto request = std::make_shared<Request>();
    request->method = std::string(message.method_string());
    request->target = std::string(message.target());
    request->client_address = client_;
    for (const auto& field : message) {
      request->headers.push_back(
          Header{std::string(field.name_string()), std::string(field.value())});
    }
    request->body = std::move(message.body());
    keep_alive_ = message.keep_alive();
    head_ = request->method == "HEAD";
    // The parser and scan state are cleared before handling, so the next request on this
    // connection starts from nothing.
    parser_.reset();
    reset_scan();

    // The target is split at the first '?' and only the path is decoded: "/a%20b?x=1" gives path
    // "/a b" and query "x=1".
    const auto q = request->target.find('?');
    const std::string raw_path = request->target.substr(0, q);
    if (q != std::string::npos) request->query = request->target.substr(q + 1);
    auto decoded = text::percent_decode(raw_path);
    // A target such as "*", or one starting with a scheme, is answered 400 here. This goes out as
    // an ordinary response, not a refusal, so the connection stays open when keep-alive allows.
    if (raw_path.empty() || raw_path.front() != '/') {
      respond(s_.router.error(400,
                              "the request target must be a path starting with '/', not '" +
                                  text::to_valid_utf8(request->target.substr(0, 200)) + "'",
                              request.get()));
      return;
    }
    if (!decoded) {
      respond(s_.router.error(
          400, "the request path has a '%' that is not followed by two hex digits", request.get()));
      return;
    }
    request->path = std::move(*decoded);

    const auto execution = s_.router.execution_for(*request);
    // Requests that no route takes (404 or 405) and routes marked loop are handled synchronously
    // on the loop.
    if (!execution || *execution == Execution::loop) {
      respond(s_.router.handle(*request));
      return;
    }
    // The task holds the Connection, the request and the gate by shared_ptr. The router is held by
    // reference, which works because the pool is stopped before Impl is destroyed. If the gate has
    // closed by the time the handler returns, the response is dropped and the last reference may
    // go on the handler thread.
    s_.pool->post([self = shared_from_this(), request, gate = s_.gate, &router = s_.router] {
      auto response = std::make_shared<Response>(router.handle(*request));
      gate->post([self, response] { self->respond(std::move(*response)); });
    });
  }

  void respond(Response response) {
    if (phase_ == Phase::closed) return;
    if (response.stream) {
      // The per-address stream limit is checked once the response is ready. A refused stream
      // becomes a 429 with Retry-After and is sent as an ordinary response.
      auto& open = s_.client_streams[client_];
      if (open >= s_.limits.streams_per_client) {
        response =
            s_.router.error(429, "this address has " + std::to_string(open) +
                                     " event streams open already; close one first (at most " +
                                     std::to_string(s_.limits.streams_per_client) + ")");
        response.set_header("Retry-After", "5");
      }
    }
    const bool stream = response.stream != nullptr;
    std::string head = status_line(response.status);
    for (const auto& h : response.headers) head += h.name + ": " + h.value + "\r\n";
    if (!response.content_type.empty()) head += "Content-Type: " + response.content_type + "\r\n";
    // A stream always closes the connection and has no Content-Length. Its first chunk is pulled
    // only after this head has been written, when on_written calls pump() in the streaming phase.
    if (stream) {
      head += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
      phase_ = Phase::streaming;
      stream_ = std::move(response.stream);
      stream_heartbeat_ = std::move(response.stream_heartbeat);
      ++s_.client_streams[client_];
      ++s_.stream_count;
      stream_counted_ = true;
      write(std::move(head));
      // For HEAD, end_stream() gives back the count just taken, and the connection closes once the
      // head is written.
      if (head_) {
        // A HEAD request gets the stream's headers only.
        end_stream();
        close_after_write_ = true;
        phase_ = Phase::writing;
        return;
      }
      arm(timer_, s_.limits.stream_heartbeat);
      read();  // notices a client that goes away
      return;
    }
    // Content-Length is the body's size also for HEAD, which sends no body, so HEAD reports the
    // GET length.
    const bool keep = keep_alive_;
    head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    if (!keep) head += "Connection: close\r\n";
    head += "\r\n";
    if (!head_) head += response.body;
    phase_ = Phase::writing;
    close_after_write_ = !keep;
    write(std::move(head));
  }

  void pump() {
    // One chunk is pulled per completed write, so the stream is read only as fast as the client
    // takes it.
    if (phase_ != Phase::streaming || writing_ || !stream_) return;
    StreamSource::Chunk chunk = stream_->next();
    if (!chunk.data.empty()) write(chunk_frame(chunk.data));
    if (chunk.last) {
      finish_stream();
      return;
    }
    // waiting_ keeps only one wake registered at a time. The wake holds a weak reference: a
    // pending wake does not keep the connection alive, and once the connection is gone the posted
    // call does nothing.
    if (chunk.data.empty() && !waiting_) {
      waiting_ = true;
      std::weak_ptr<Connection> weak = weak_from_this();
      stream_->notify([weak, gate = s_.gate] {
        gate->post([weak] {
          if (auto self = weak.lock()) {
            self->waiting_ = false;
            self->pump();
          }
        });
      });
    }
  }

  void finish_stream() {
    write("0\r\n\r\n");
    end_stream();
    close_after_write_ = true;
    phase_ = Phase::writing;
    // The heartbeat stops. After the final chunk is written, on_written lingers and then closes.
    disarm(timer_);
  }

  void end_stream() {
    stream_.reset();
    // A stream is uncounted only once, so the calls from finish_stream() and close() do not
    // decrement twice. An address's entry is erased at zero, so the map holds only addresses with
    // open streams.
    if (!stream_counted_) return;
    stream_counted_ = false;
    --s_.stream_count;
    auto it = s_.client_streams.find(client_);
    if (it != s_.client_streams.end() && --it->second == 0) s_.client_streams.erase(it);
  }

  // ---- writing ------------------------------------------------------------------------------

  void write(std::string data) {
    if (phase_ == Phase::closed) return;
    // Only one async_write runs at a time. Data that arrives meanwhile is appended to queued_ and
    // sent as one write when the current one completes.
    if (writing_) {
      queued_ += data;
      return;
    }
    writing_ = true;
    // Kept in a member because async_write reads this buffer until it completes.
    out_ = std::move(data);
    // Each write gets the full write_time; if it runs out, the connection is closed.
    arm(write_timer_, s_.limits.write_time);
    asio::async_write(
        socket_, asio::buffer(out_),
        [self = shared_from_this()](const error_code& ec, std::size_t) { self->on_written(ec); });
  }

  void on_written(const error_code& ec) {
    writing_ = false;
    if (phase_ == Phase::closed) return;
    if (ec) {
      close();
      return;
    }
    if (!queued_.empty()) {
      write(std::exchange(queued_, std::string()));
      return;
    }
    disarm(write_timer_);
    if (phase_ == Phase::streaming) {
      pump();
      return;
    }
    if (phase_ != Phase::writing) return;  // a 100 Continue went out; the body is being read
    if (close_after_write_) {
      linger();
      return;
    }
    // Keep-alive: the idle deadline applies, and process() either starts on pipelined bytes
    // already in in_ or issues the next read.
    phase_ = Phase::idle;
    arm(timer_, s_.limits.keep_alive_time);
    process();
  }

  // ---- ending -------------------------------------------------------------------------------

  // Sends the refusal, then closes: the connection is not trusted with another request.
  void refuse(int status, const std::string& reason, const Request* request) {
    logging::debug("http: refused " + client_ + " with " + std::to_string(status) + ": " + reason);
    Response response = s_.router.error(status, reason, request);
    // Forces Connection: close, so the connection lingers and closes once the refusal is written.
    // head_ is cleared so that even a HEAD request gets the refusal text, and any unread input is
    // discarded.
    keep_alive_ = false;
    head_ = false;
    parser_.reset();
    in_.clear();
    respond(std::move(response));
  }

  // Half-closes and drops what the client still sends, for a moment.
  void linger() {
    phase_ = Phase::closing;
    error_code ec;
    // The send side is shut so the client sees the response end. Reading goes on until kLinger
    // passes, kLingerBytes have been dropped or the client closes.
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      close();
      return;
    }
    arm(timer_, kLinger);
    read();
  }

  void close() {
    // Idempotent: the timer, read and write completions that follow see the closed phase and
    // return, releasing their references.
    if (phase_ == Phase::closed) return;
    phase_ = Phase::closed;
    end_stream();
    disarm(timer_);
    disarm(write_timer_);
    error_code ec;
    socket_.close(ec);
    // Only counted connections give back a slot; refused ones never took one. The address's entry
    // is erased when its count reaches zero.
    if (counted_) {
      counted_ = false;
      --s_.connection_count;
      auto it = s_.client_connections.find(client_);
      if (it != s_.client_connections.end() && --it->second == 0) {
        s_.client_connections.erase(it);
      }
    }
  }

  void reset_scan() {
    scan_from_ = 0;
    line_start_ = 0;
    request_line_end_ = std::string::npos;
    header_end_ = std::string::npos;
    header_lines_ = 0;
  }

  Server::Impl& s_;
  tcp::socket socket_;
  asio::steady_timer timer_;         // the phase's deadline, or a stream's heartbeat
  asio::steady_timer write_timer_;   // the deadline of the write under way
  unsigned generation_[2] = {0, 0};  // of timer_ and write_timer_: a stale expiry is ignored
  std::string client_;
  bool counted_;
  Phase phase_ = Phase::idle;
  // Counts the requests dispatched so far. It only decides whether a header deadline starts at the
  // first byte or was already set at accept.
  std::size_t requests_ = 0;

  std::vector<char> read_buffer_;
  bool reading_ = false;
  std::size_t lingered_ = 0;  // bytes dropped after the last response
  std::string in_;            // received, not yet parsed
  // Scan state for the header block, as offsets into in_: where the next CRLF search starts, where
  // the current line starts, the end of the request line and of the whole block (npos until
  // found), and the number of header lines seen.
  std::size_t scan_from_ = 0;
  std::size_t line_start_ = 0;
  std::size_t request_line_end_ = std::string::npos;
  std::size_t header_end_ = std::string::npos;
  std::size_t header_lines_ = 0;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bool keep_alive_ = true;
  bool head_ = false;

  std::string out_;     // being written
  std::string queued_;  // to write after it
  bool writing_ = false;
  bool close_after_write_ = false;

  std::shared_ptr<StreamSource> stream_;
  std::string stream_heartbeat_;
  bool stream_counted_ = false;
  bool waiting_ = false;
};

void Server::Impl::accept() {
  acceptor.async_accept([this](const error_code& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of file descriptors (or a connection reset before it was taken): try again shortly
      // rather than spinning.
      logging::warn("http: accepting a connection failed: " + ec.message());
      accept_pause.expires_after(kAcceptPause);
      accept_pause.async_wait([this](const error_code& e) {
        if (!e) accept();
      });
      return;
    }
    on_accept(std::move(socket));
    // The next accept is started only after this one is set up, so one accept is pending at a
    // time.
    accept();
  });
}

void Server::Impl::on_accept(tcp::socket socket) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  auto address = socket.remote_endpoint(ec).address();
  // An IPv4 client that reaches an IPv6 socket is counted under its IPv4 address, the same as over
  // IPv4.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  // When the peer's address cannot be read, all such clients share the one "unknown" count.
  const std::string client = ec ? std::string("unknown") : address.to_string();
  // The refused connection is neither counted nor started: it writes its refusal, lingers and
  // closes, kept alive only by its pending operations.
  if (connection_count >= limits.connections) {
    auto c = std::make_shared<Connection>(*this, std::move(socket), client, false);
    c->refuse_at_once(503, "the server has " + std::to_string(limits.connections) +
                               " connections open, its most; try again shortly");
    return;
  }
  auto& mine = client_connections[client];
  if (mine >= limits.connections_per_client) {
    auto c = std::make_shared<Connection>(*this, std::move(socket), client, false);
    c->refuse_at_once(429, "this address has " + std::to_string(mine) +
                               " connections open, its most; close some first");
    return;
  }
  ++mine;
  ++connection_count;
  std::make_shared<Connection>(*this, std::move(socket), client, true)->start();
}

void Server::Impl::close_all() {
  error_code ec;
  acceptor.close(ec);
  accept_pause.cancel();
  // close() may release the last reference; the set is copied first.
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(live_mutex);
    for (Connection* c : live) {
      // A connection whose last reference has already gone (its destructor waiting on live_mutex)
      // fails to lock and is skipped.
      if (auto p = c->weak_from_this().lock()) open.push_back(std::move(p));
    }
  }
  for (auto& c : open) c->abort();
}

Server::Server(Router router, Limits limits)
    : impl_(std::make_unique<Impl>(std::move(router), limits)) {}

Server::~Server() { stop(); }

int Server::listen(const std::string& host, int port) {
  error_code ec;
  asio::ip::address address;
  // "localhost" always means the IPv4 loopback here, without resolving.
  if (text::ascii_lower(host) == "localhost") {
    address = asio::ip::make_address("127.0.0.1");
  } else {
    address = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(impl_->io);
      // A host that is not a literal address is resolved, and its first result is used.
      auto results = resolver.resolve(host, std::to_string(port), ec);
      if (ec || results.empty()) {
        throw std::runtime_error("cannot listen on " + host + ": the name does not resolve (" +
                                 ec.message() + ")");
      }
      address = results.begin()->endpoint().address();
    }
  }
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  // reuse_address is set before bind, so a port left in TIME_WAIT can be bound again.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    throw std::runtime_error("cannot listen on " + host + " port " + std::to_string(port) + ": " +
                             ec.message());
  }
  return acceptor.local_endpoint().port();
}

void Server::start() {
  std::lock_guard lock(impl_->stop_mutex);
  if (impl_->started) return;
  impl_->started = true;
  impl_->pool = std::make_unique<HandlerPool>(impl_->limits.handler_threads);
  // The first accept is queued before the thread starts, so io.run() has work from the start.
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

void Server::stop() {
  std::lock_guard lock(impl_->stop_mutex);
  if (impl_->stopped) return;
  impl_->stopped = true;
  if (impl_->started) {
    // Closing happens on the loop, because connection state and the per-address maps are touched
    // only there. io.stop() then makes run() return, which lets the join below complete.
    asio::post(impl_->io, [impl = impl_.get()] {
      impl->close_all();
      impl->io.stop();
    });
    impl_->thread.join();
  }
  // The gate closes before the pool stops, so handlers still finishing post nothing to the stopped
  // loop and their responses are dropped.
  impl_->gate->close();
  if (impl_->pool) impl_->pool->stop();
}

std::size_t Server::open_connections() const { return impl_->connection_count; }
std::size_t Server::open_streams() const { return impl_->stream_count; }

}  // namespace http_server
