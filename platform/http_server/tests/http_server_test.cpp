// The HTTP server over real loopback sockets, bytes on the wire as a client sends them: routing,
// keep-alive, streams driven from another thread, and every limit's refusal.
#include "http_server/http_server.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support/loopback.hpp"

namespace {

using http_server::Execution;
using http_server::Limits;
using http_server::Request;
using http_server::Response;
using http_server::Router;
using http_server::Server;
using testing::HasSubstr;

// A connected client socket, optionally from another loopback address (each is another client
// to the server's per-address limits).
class Client {
 public:
  // Connecting from `from` lets a test pose as a different client to the per-address limits. A
  // negative descriptor from the helper becomes an exception, so no test runs on a socket that
  // never connected.
  explicit Client(int port, const char* from = "127.0.0.1")
      : fd_(test_support::connect_loopback(port, from)) {
    if (fd_ < 0) throw std::runtime_error("cannot connect from " + std::string(from));
  }
  // Copying is deleted so two objects never close the same descriptor.
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // False once the server has closed or reset the connection.
  bool send(const std::string& bytes) { return test_support::send_all(fd_, bytes); }

  // Reads until the server closes the connection (or the read times out).
  std::string read_all() {
    // Bytes left over from earlier read_until or read_response calls are included, so read_all
    // after a partial read returns the rest of the stream.
    while (fill()) {
    }
    return std::exchange(pending_, std::string());
  }

  // Reads until `marker` has arrived; up to and including it, or what came when the
  // connection ended first.
  std::string read_until(const std::string& marker) {
    // The whole buffer is searched each round, so a marker split across two receives is found once
    // its second half arrives.
    while (pending_.find(marker) == std::string::npos && fill()) {
    }
    const auto at = pending_.find(marker);
    // If the marker never arrived, `end` covers the whole buffer and the caller gets everything
    // received. Otherwise the bytes after the marker stay in pending_ for the next read, which is
    // how pipelined responses are split: pending "A\r\n\r\nB" with marker "\r\n\r\n" returns
    // "A\r\n\r\n" and keeps "B".
    const std::size_t end = at == std::string::npos ? pending_.size() : at + marker.size();
    std::string out = pending_.substr(0, end);
    pending_.erase(0, end);
    return out;
  }

  // One whole response with a Content-Length body, leaving the connection open.
  std::string read_response() {
    // The headers are read first, then the body length. 16 is the length of "Content-Length: ",
    // and stoul stops at the CR, so "Content-Length: 5\r\n" gives 5. Without the header the length
    // is 0 and only the headers are returned.
    std::string out = read_until("\r\n\r\n");
    const auto at = out.find("Content-Length: ");
    const std::size_t length = at == std::string::npos ? 0 : std::stoul(out.substr(at + 16));
    while (pending_.size() < length && fill()) {
    }
    // If the connection ends early, only what arrived is taken, so a short body comes back as is.
    const std::size_t take = std::min(length, pending_.size());
    out += pending_.substr(0, take);
    pending_.erase(0, take);
    return out;
  }

  int fd() const { return fd_; }

 private:
  // Appends whatever arrives to pending_. False means the connection ended or the read timed out,
  // which ends every read loop above.
  bool fill() { return test_support::receive_some(fd_, pending_); }

  int fd_ = -1;
  std::string pending_;  // received, not yet returned
};

// Returns -1 for anything not starting with an HTTP/1.1 status line. Otherwise it returns the
// three digits at offset 9, so "HTTP/1.1 404 Not Found" gives 404; the size check guarantees those
// digits exist.
int status_of(const std::string& response) {
  if (response.rfind("HTTP/1.1 ", 0) != 0 || response.size() < 12) return -1;
  return std::stoi(response.substr(9, 3));
}

// Everything after the first blank line, or empty when the headers never completed. Chunked
// responses keep their chunk framing here.
std::string body_of(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// A stream the test feeds from its own thread.
class FedStream : public http_server::StreamSource {
 public:
  // State shared between the test thread that pushes text and the server that pulls it through
  // FedStream. Being held by shared_ptr, it outlives the stream, so the test can still read
  // `destroyed` after the server drops the source.
  struct Feed {
    std::mutex mutex;
    std::string pending;
    bool ended = false;
    // Callback the server registered while nothing was pending; each push takes and clears it, so
    // it fires at most once.
    std::function<void()> wake;
    // Counts destructor runs; tests poll it to see that the server released the source.
    std::atomic<int> destroyed{0};

    // The wake is taken under the lock but called after unlocking, so a callback that calls
    // next(), which locks the same mutex, can proceed.
    void push(const std::string& text, bool last = false) {
      std::function<void()> w;
      {
        std::lock_guard lock(mutex);
        pending += text;
        // Once ended the feed stays ended; a later push without `last` cannot reopen it.
        ended = ended || last;
        w = std::exchange(wake, nullptr);
      }
      if (w) w();
    }
  };

  explicit FedStream(std::shared_ptr<Feed> feed) : feed_(std::move(feed)) {}
  ~FedStream() override { ++feed_->destroyed; }

  // Hands over all pending text at once and empties the buffer. Final text and the end flag come
  // in one chunk when both are set.
  Chunk next() override {
    std::lock_guard lock(feed_->mutex);
    return Chunk{std::exchange(feed_->pending, std::string()), feed_->ended};
  }
  // Checking and storing under one lock means a push cannot land between the check and the store
  // and go unnoticed. If data or the end is already present, the wake runs at once, outside the
  // lock.
  void notify(std::function<void()> wake) override {
    std::unique_lock lock(feed_->mutex);
    if (!feed_->pending.empty() || feed_->ended) {
      lock.unlock();
      wake();
      return;
    }
    feed_->wake = std::move(wake);
  }

 private:
  std::shared_ptr<Feed> feed_;
};

// Builds a fresh router for each server and records each stream's feed in the order its handler
// ran.
class HttpServer : public testing::Test {
 protected:
  Router router() {
    Router r;
    r.get(
        "/hello",
        [](const Request&) {
          Response res;
          res.content_type = "text/plain";
          res.body = "hello";
          return res;
        },
        Execution::loop);
    // The capture group becomes path_params[0], already percent-decoded: "/items/a%20b?x=1" yields
    // "item a b query x=1", as the first test checks.
    r.get(R"(/items/([^/]+))", [](const Request& req) {
      Response res;
      res.body = "item " + req.path_params.at(0) + " query " + req.query;
      return res;
    });
    r.post("/echo", [](const Request& req) {
      Response res;
      res.body = req.body;
      res.set_header("X-Seen-Type", req.header_value("content-type"));
      return res;
    });
    // The thrown message surfaces in a 500 body, as the routing cases expect with "boom".
    r.get("/fails", [](const Request&) -> Response { throw std::runtime_error("boom"); });
    r.get(
        "/stream",
        [this](const Request&) {
          Response res;
          res.content_type = "text/event-stream";
          // Each /stream request gets its own feed. It is appended under feeds_mutex_ because
          // handlers run on server threads while feed() reads from the test thread.
          auto feed = std::make_shared<FedStream::Feed>();
          {
            std::lock_guard lock(feeds_mutex_);
            feeds_.push_back(feed);
          }
          res.stream = std::make_shared<FedStream>(feed);
          res.stream_heartbeat = ": beat\n\n";
          return res;
        },
        Execution::loop);
    // Every refusal's body becomes {"error":"<reason>"}, which is why the tests look for reason
    // substrings in the body; the status is not part of the body.
    r.set_error_response([](int status, const std::string& reason) {
      Response res;
      res.content_type = "application/json";
      res.body = "{\"error\":\"" + reason + "\"}";
      (void)status;
      return res;
    });
    // Marks every response, refusals included, which the routing test checks for each case.
    r.set_decorator([](const Request*, Response& res) { res.set_header("X-Decorated", "yes"); });
    return r;
  }

  // Port 0 lets the system pick a free port; listen returns it and every Client uses port_, so
  // serve must come first.
  void serve(const Limits& limits) {
    server_ = std::make_unique<Server>(router(), limits);
    port_ = server_->listen("127.0.0.1", 0);
    server_->start();
  }

  // Connection: close makes the server close after answering, which is what ends read_all.
  std::string get(const std::string& target, const std::string& extra = "") {
    Client c(port_);
    c.send("GET " + target + " HTTP/1.1\r\nHost: h\r\n" + extra + "Connection: close\r\n\r\n");
    return c.read_all();
  }

  // Polls up to 1000 × 5 ms = 5 s. Indices follow the order in which /stream handlers ran; a null
  // return is reported as a test failure.
  std::shared_ptr<FedStream::Feed> feed(std::size_t i) {
    for (int tries = 0; tries < 1000; ++tries) {
      {
        std::lock_guard lock(feeds_mutex_);
        if (feeds_.size() > i) return feeds_[i];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "stream " << i << " never opened";
    return nullptr;
  }

  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::mutex feeds_mutex_;
  std::vector<std::shared_ptr<FedStream::Feed>> feeds_;
};

TEST_F(HttpServer, RoutesMethodsAndHandlerFailures) {
  serve(Limits{});
  struct Case {
    std::string request;
    int status;
    std::string body;  // contained
  };
  const std::vector<Case> cases = {
      {"GET /hello HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 200, "hello"},
      {"GET /items/a%20b?x=1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 200,
       "item a b query x=1"},
      {"GET /items/%zz HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 400,
       "not followed by two hex digits"},
      {"GET /nothing HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 404, "nothing here"},
      {"POST /hello HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 405,
       "not allowed"},
      {"GET /fails HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 500, "boom"},
      {"POST /echo HTTP/1.1\r\nHost: h\r\nContent-Type: a/b\r\nContent-Length: 5\r\n"
       "Connection: close\r\n\r\nabcde",
       200, "abcde"},
      {"POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       200, "abcde"},
      {"GET http://elsewhere/hello HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 400,
       "must be a path"},
      {"NOT HTTP AT ALL\r\n\r\n", 400, "not valid HTTP/1.1"},
  };
  // Each case uses a fresh connection that asks to close, so read_all ends at the server's close.
  for (const auto& k : cases) {
    Client c(port_);
    c.send(k.request);
    const std::string response = c.read_all();
    EXPECT_EQ(status_of(response), k.status) << k.request << "\n" << response;
    EXPECT_THAT(body_of(response), HasSubstr(k.body)) << k.request;
    EXPECT_THAT(response, HasSubstr("X-Decorated: yes")) << "refusals are decorated too";
  }
  // HEAD: the GET route's headers, no body.
  const std::string head = [&] {
    Client c(port_);
    c.send("HEAD /hello HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    return c.read_all();
  }();
  EXPECT_EQ(status_of(head), 200);
  // HEAD reports the GET body's length, 5 for "hello", yet sends no body.
  EXPECT_THAT(head, HasSubstr("Content-Length: 5"));
  EXPECT_EQ(body_of(head), "");
}

TEST_F(HttpServer, KeepAliveServesSeveralRequestsAndPipelinesInOrder) {
  Limits limits;
  // The final read_all expects "" only because every earlier response was consumed in full and the
  // server then closes the idle connection after 300 ms.
  limits.keep_alive_time = std::chrono::milliseconds(300);
  serve(limits);
  Client c(port_);
  ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(body_of(c.read_response()), "hello");
  // Two at once: answered in order on the same connection.
  ASSERT_TRUE(
      c.send("GET /items/1 HTTP/1.1\r\nHost: h\r\n\r\nGET /items/2 HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Both requests went in one send; read_response leaves the second answer in the buffer for the
  // next call.
  EXPECT_EQ(body_of(c.read_response()), "item 1 query ");
  EXPECT_EQ(body_of(c.read_response()), "item 2 query ");
  // A body the client announces with Expect is asked for, then read.
  ASSERT_TRUE(
      c.send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n"
             "Expect: 100-continue\r\n\r\n"));
  // Only the interim response up to its blank line is consumed; the body is sent after it.
  EXPECT_THAT(c.read_until("\r\n\r\n"), HasSubstr("HTTP/1.1 100 Continue"));
  ASSERT_TRUE(c.send("ok"));
  EXPECT_EQ(body_of(c.read_response()), "ok");
  // Idle past the keep-alive time: closed without a word.
  EXPECT_EQ(c.read_all(), "");
}

TEST_F(HttpServer, EachLimitIsRefusedWithItsStatusAndReason) {
  Limits limits;
  // Each case below exceeds exactly one of these.
  limits.request_line_bytes = 256;
  limits.header_count = 10;
  limits.header_bytes = 1024;
  limits.body_bytes = 1024;
  limits.header_time = std::chrono::milliseconds(500);
  limits.body_time = std::chrono::milliseconds(500);
  serve(limits);
  std::string many_headers;
  // Eleven header lines, one more than header_count.
  for (int i = 0; i < 11; ++i) many_headers += "X-H" + std::to_string(i) + ": v\r\n";
  struct Case {
    std::string description;
    std::string request;
    int status;
    std::string reason;
  };
  // The "still arriving" cases never send the line's CRLF, so the refusal is triggered by byte
  // counts mid-line. The 408 cases rely on read_all waiting past the 500 ms timers.
  const std::vector<Case> cases = {
      {"a long target", "GET /" + std::string(300, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n", 414,
       "request line is longer than 256 bytes"},
      {"a long target still arriving", "GET /" + std::string(300, 'a'), 414,
       "request line is longer than 256 bytes"},
      {"11 header lines", "GET /hello HTTP/1.1\r\n" + many_headers + "\r\n", 431,
       "more than 10 header lines"},
      {"a header of 2 kB", "GET /hello HTTP/1.1\r\nX-Big: " + std::string(2000, 'b') + "\r\n\r\n",
       431, "larger than 1024 bytes"},
      {"headers of 2 kB still arriving", "GET /hello HTTP/1.1\r\nX-Big: " + std::string(2000, 'b'),
       431, "larger than 1024 bytes"},
      {"a Content-Length over the limit, body not sent",
       "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000000\r\n\r\n", 413,
       "larger than 1024 bytes"},
      {"headers that never end", "GET /hello HTTP/1.1\r\nHost: h\r\n", 408,
       "headers did not arrive within 0.5 s"},
      {"a body that never comes", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nab",
       408, "body did not arrive within 0.5 s"},
      {"a broken chunk",
       "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
       "not valid HTTP/1.1"},
  };
  for (const auto& k : cases) {
    Client c(port_);
    c.send(k.request);
    const std::string response = c.read_all();
    EXPECT_EQ(status_of(response), k.status) << k.description << "\n" << response.substr(0, 300);
    EXPECT_THAT(body_of(response), HasSubstr(k.reason)) << k.description;
    // Every refusal closes the connection.
    EXPECT_THAT(response, HasSubstr("Connection: close")) << k.description;
  }
}

// The chunked body is refused when it passes the limit, not when it ends: the client learns it
// while still sending, and the server stops taking it soon after.
TEST_F(HttpServer, AChunkedBodyIsRefusedAsSoonAsItPassesTheLimit) {
  Limits limits;
  limits.body_bytes = 64 * 1024;
  serve(limits);
  Client c(port_);
  std::atomic<bool> answered{false};
  std::string response;
  // The reader runs alongside the sender, so the 413 can be seen while chunks are still going out,
  // and `answered` stops the send loop.
  std::thread reader([&] {
    response = c.read_until("\r\n\r\n");
    answered = true;
  });
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // "400" is the hex size 1024, so each chunk carries 1 KiB and the 65th chunk passes body_bytes
  // of 64 KiB.
  const std::string chunk = "400\r\n" + std::string(1024, 'x') + "\r\n";
  const std::size_t total_chunks = 256 * 1024;  // 256 MiB offered
  std::size_t sent = 0;
  while (sent < total_chunks && !answered && c.send(chunk)) ++sent;
  reader.join();
  EXPECT_EQ(status_of(response), 413) << response;
  // `sent` stays below the total when a send fails or `answered` stops the loop before everything
  // was offered.
  EXPECT_LT(sent, total_chunks) << "the whole body was taken before the refusal";
}

TEST_F(HttpServer, ConnectionsArePerClientAddressAndInAll) {
  Limits limits;
  // Three connections in all, two per address.
  limits.connections = 3;
  limits.connections_per_client = 2;
  serve(limits);
  Client a1(port_, "127.0.0.1"), a2(port_, "127.0.0.1");
  // Both held: the server has accepted and counted them once a request has been answered.
  ASSERT_TRUE(a1.send("GET /hello HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_EQ(status_of(a1.read_response()), 200);
  ASSERT_TRUE(a2.send("GET /hello HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_EQ(status_of(a2.read_response()), 200);

  Client a3(port_, "127.0.0.1");
  const std::string third = a3.read_all();  // refused before it says anything
  EXPECT_EQ(status_of(third), 429) << third;
  EXPECT_THAT(body_of(third), HasSubstr("this address has 2 connections open"));

  // a1, a2 and b1 make three in all, so c1 from a new address gets 503 for the total limit.
  Client b1(port_, "127.0.0.2");
  ASSERT_TRUE(b1.send("GET /hello HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_EQ(status_of(b1.read_response()), 200);
  Client c1(port_, "127.0.0.3");
  const std::string fourth = c1.read_all();
  EXPECT_EQ(status_of(fourth), 503) << fourth;
  EXPECT_THAT(body_of(fourth), HasSubstr("3 connections open"));
}

TEST_F(HttpServer, StreamsAreFedFromAnotherThreadAndBoundedPerClient) {
  Limits limits;
  limits.streams_per_client = 1;
  // The 200 ms heartbeat fills the silence the next read waits on.
  limits.stream_heartbeat = std::chrono::milliseconds(200);
  serve(limits);
  Client first(port_);
  ASSERT_TRUE(first.send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_THAT(first.read_until("\r\n\r\n"), HasSubstr("Transfer-Encoding: chunked"));
  auto feed = this->feed(0);
  ASSERT_TRUE(feed);
  // Silence is filled with heartbeats.
  EXPECT_THAT(first.read_until(": beat"), HasSubstr(": beat"));

  // A second stream from the same address is refused while the first is open; another address
  // may have its own.
  Client second(port_);
  ASSERT_TRUE(second.send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n"));
  const std::string refused = second.read_response();
  EXPECT_EQ(status_of(refused), 429) << refused;
  EXPECT_THAT(body_of(refused), HasSubstr("event streams open"));
  Client other(port_, "127.0.0.2");
  ASSERT_TRUE(other.send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(status_of(other.read_until("\r\n\r\n")), 200);
  // Index 2 because this is the third /stream request to reach a handler.
  auto other_feed = this->feed(2);
  ASSERT_TRUE(other_feed);

  // The second push sets `last`, ending the stream while the main thread reads; read_all collects
  // until the connection ends or the read times out.
  std::thread producer([&] {
    feed->push("data: one\n\n");
    feed->push("data: two\n\n", true);
  });
  const std::string rest = first.read_all();
  producer.join();
  EXPECT_THAT(rest, HasSubstr("data: one"));
  EXPECT_THAT(rest, HasSubstr("data: two"));
  // The chunked terminator: a zero-size chunk followed by a blank line.
  EXPECT_THAT(rest, HasSubstr("\r\n0\r\n\r\n")) << "the stream's last chunk";

  // A client that goes away ends its stream: the source is released.
  ::shutdown(other.fd(), SHUT_RDWR);
  // Polls up to 200 × 10 ms = 2 s for the server to drop the source.
  for (int i = 0; i < 200 && other_feed->destroyed == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(other_feed->destroyed, 1);
  // The address's place is free again.
  Client again(port_);
  ASSERT_TRUE(again.send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(status_of(again.read_until("\r\n\r\n")), 200);
  server_->stop();
}

// Clients that hold connections without finishing a request, idle ones and open streams, many
// more than there are handler threads, leave the server answering everyone else.
TEST_F(HttpServer, SlowIdleAndStreamingClientsDoNotKeepOthersOut) {
  // Raises the soft descriptor limit to the hard one. The count is derived from it: a hard limit
  // of 1024 gives (1024 − 64) / 4 = 240, capped at 200.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  const int each = static_cast<int>(std::min<rlim_t>(200, (files.rlim_cur - 64) / 4));
  Limits limits;
  limits.handler_threads = 2;
  serve(limits);
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < each; ++i) {
    const std::string from = "127.0.1." + std::to_string(i % 250 + 1);
    auto slow = std::make_unique<Client>(port_, from.c_str());
    // The header line is left without its CRLF, so this request never completes.
    ASSERT_TRUE(slow->send("GET /hello HTTP/1.1\r\nHost: h\r\nX-Slow: a"));
    held.push_back(std::move(slow));
    held.push_back(std::make_unique<Client>(port_, from.c_str()));  // says nothing
    auto stream =
        std::make_unique<Client>(port_, ("127.0.2." + std::to_string(i % 250 + 1)).c_str());
    ASSERT_TRUE(stream->send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n"));
    held.push_back(std::move(stream));
  }
  // With only two handler threads, these requests must still be answered while 3 × each
  // connections are held.
  for (int i = 0; i < 20; ++i) {
    Client c(port_);
    ASSERT_TRUE(c.send("GET /items/" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(body_of(c.read_response()), "item " + std::to_string(i) + " query ") << i;
  }
  // All of them were held meanwhile, not refused or dropped.
  for (int i = 0; i < 500 && server_->open_streams() < static_cast<std::size_t>(each); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server_->open_streams(), static_cast<std::size_t>(each));
  // The slow, idle and streaming clients alone account for 3 × each connections.
  EXPECT_GE(server_->open_connections(), static_cast<std::size_t>(3 * each));
}

TEST_F(HttpServer, ListeningOnAPortInUseSaysWhich) {
  serve(Limits{});
  // This second server shares the first one's port; its listen must throw a runtime_error naming
  // that port.
  Server second(router(), Limits{});
  try {
    second.listen("127.0.0.1", port_);
    FAIL() << "a second server listened on the same port";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("port " + std::to_string(port_)));
  }
}

}  // namespace
